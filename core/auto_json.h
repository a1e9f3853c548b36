#pragma once
#include <memory>
#include <string>

namespace Json {
class Value;
class CharReader;
}  // namespace Json

// true when text, read as the parser reads it (strings, comments), nests at
// most max_depth deep and holds at most max_values values; counts on the
// high side, never below
bool json_within(const std::string& text, size_t max_depth, size_t max_values);

// Owns one parsed JSON document; the reader is kept for later parses.
class AutoJson {
public:
    AutoJson();
    virtual ~AutoJson();
    AutoJson(const AutoJson&) = delete;
    AutoJson& operator=(const AutoJson&) = delete;

    // Null when there is no parsed document (before the first parse and after a failed one).
    Json::Value* root() { return root_.get(); }
    // 0 parsed; 1001 empty text (the previous document stays); 110 malformed,
    // too deep or out of memory (root() is null afterwards).
    int parse(const std::string& text);
    // Same, for text from a peer: 110 without parsing when it nests deeper
    // than max_depth or holds more than max_values values (a peer's small
    // text must not become a tree many times its size).
    int parse(const std::string& text, size_t max_depth, size_t max_values);

private:
    void drop();

    std::unique_ptr<Json::Value> root_;
};
