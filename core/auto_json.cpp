/*
 * Parses JSON text into a tree owned by the AutoJson object, with a reader that each thread keeps
 * for itself. The overload with limits first runs json_within, a single pass that builds no tree,
 * and then the plain parse. Empty text leaves the last document in place; other failures clear it.
 */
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
        // Messages left in errs count as a failure even when the reader reports success.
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

bool json_within(const std::string& text, size_t max_depth, size_t max_values) {
    size_t depth = 0;
    // the first value, then one more after every separator and opener
    size_t values = 1;
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '"') {
            // Brackets and commas inside a string do not count. A backslash skips the next
            // character, so an escaped quote does not end the string.
            for (++i; i < n && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            continue;
        }
        if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            while (i < n && text[i] != '\n') ++i;
            continue;
        }
        if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            const size_t end = text.find("*/", i + 2);
            // Nothing after an unclosed comment can add a value; judging the text is left to the
            // parser.
            if (end == std::string::npos) break;
            i = end + 1;
            continue;
        }
        if (c == '[' || c == '{') {
            if (++depth > max_depth) return false;
            // [1,[2,3]] goes 1, 2, 3, 4, 5, its exact number of values; an empty [] counts as 2,
            // one too many.
            ++values;
        } else if (c == ']' || c == '}') {
            // A stray closer must not take the unsigned depth below zero, where it would wrap and
            // exceed the limit.
            if (depth > 0) --depth;
        } else if (c == ',') {
            ++values;
        } else {
            continue;
        }
        if (values > max_values) return false;
    }
    return true;
}

int AutoJson::parse(const std::string& text, size_t max_depth, size_t max_values) {
    if (text.empty()) return kEmptyText;
    if (!json_within(text, max_depth, max_values)) {
        // The thread's reader has not been used here, so only the document goes.
        root_.reset();
        return kParseFailed;
    }
    return parse(text);
}
