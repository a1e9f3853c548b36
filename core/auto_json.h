#pragma once
#include <memory>
#include <string>

namespace Json {
class Value;
class CharReader;
}  // namespace Json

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

private:
    void drop();

    std::unique_ptr<Json::Value> root_;
};
