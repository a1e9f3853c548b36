#include "core/auto_json.h"

#include <json/json.h>

#include <exception>
#include <new>

#include "core/log.h"

namespace {
constexpr int kEmptyText = 1001;
constexpr int kParseFailed = 110;
}  // namespace

AutoJson::AutoJson() = default;
AutoJson::~AutoJson() = default;

void AutoJson::drop() {
    root_.reset();
    reader_.reset();
}

int AutoJson::parse(const std::string& text) {
    if (text.empty()) return kEmptyText;
    try {
        if (!reader_) {
            Json::CharReaderBuilder builder;
            reader_.reset(builder.newCharReader());
        }
        if (!root_) root_.reset(new (std::nothrow) Json::Value());
        if (!reader_ || !root_) {
            drop();
            return kParseFailed;
        }
        std::string errs;
        const char* begin = text.data();
        const bool ok = reader_->parse(begin, begin + text.size(), root_.get(), &errs);
        if (ok && errs.empty()) return 0;
        drop();
        return kParseFailed;
    } catch (const std::exception& e) {
        log_info("parse json failed(%s)", e.what());
    } catch (...) {
        log_info("parse json failed(%s)", "unknown");
    }
    drop();
    return kParseFailed;
}
