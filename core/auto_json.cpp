#include "core/auto_json.h"

#include <json/json.h>

#include <exception>
#include <new>

#include "core/log.h"
#include "core/thread_slot.h"

namespace {
constexpr int kEmptyText = 1001;
constexpr int kParseFailed = 110;
}  // namespace

AutoJson::AutoJson() = default;
AutoJson::~AutoJson() = default;

namespace {
std::unique_ptr<Json::CharReader>& thread_reader() {
    return Ferrolite::thread_slot<std::unique_ptr<Json::CharReader>, struct reader_tag>();
}
}  // namespace

// a failure drops the thread's reader as well: the next parse starts afresh
void AutoJson::drop() {
    root_.reset();
    thread_reader().reset();
}

int AutoJson::parse(const std::string& text) {
    if (text.empty()) return kEmptyText;
    try {
        // one reader per thread: building one costs a settings tree and its
        // stacks, more than parsing a short frame
        auto& reader = thread_reader();
        if (!reader) reader.reset(Json::CharReaderBuilder().newCharReader());
        if (!root_) root_.reset(new (std::nothrow) Json::Value());
        if (!reader || !root_) {
            drop();
            return kParseFailed;
        }
        std::string errs;
        const char* begin = text.data();
        const bool ok = reader->parse(begin, begin + text.size(), root_.get(), &errs);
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
