#pragma once
// AMF0 values and the byte cursors that RTMP commands and metadata travel in.

#include <cstddef>
#include <map>
#include <string>

enum AMFType {
    AMF_NUMBER = 0,
    AMF_INTEGER = 1,  // kept as an int, written as an AMF0 number
    AMF_BOOLEAN = 2,
    AMF_STRING = 3,
    AMF_OBJECT = 4,
    AMF_NULL = 5,
    AMF_UNDEFINED = 6,
    AMF_ECMA_ARRAY = 7,
    AMF_ERROR = 8,  // what the reader yields when decoding failed
};

class AMFValue;
// Ordered by name: members are always written in ascending byte order.
using AMFObject = std::map<std::string, AMFValue>;

class AMFValue {
public:
    AMFType type;
    union {
        double number;
        int integer;
        bool boolean;
        std::string* string;
        AMFObject* object;  // kinds 4 and 7
    } value;

    explicit AMFValue(AMFType kind);
    AMFValue(double v);
    AMFValue(int v);
    AMFValue(bool v);
    AMFValue(const char* v);
    AMFValue(const std::string& v);
    AMFValue(const AMFObject& v);
    AMFValue(const AMFValue& other);
    AMFValue& operator=(const AMFValue& other);
    // Moves hand the payload over so decoded trees are not deep-copied per level.
    AMFValue(AMFValue&& other) noexcept;
    AMFValue& operator=(AMFValue&& other) noexcept;
    virtual ~AMFValue();

    void destroy();

private:
    void copy_from(const AMFValue& other);
};

struct RtmpEncoder {
    std::string data;
    std::string name;  // context for error texts
    ~RtmpEncoder();
};

struct RtmpDecoder {
    std::string data;
    size_t position = 0;
    std::string name;  // every error text ends with it
    // Why the first failed load failed ("not enough data(peek, <name>)"),
    // empty while none failed. The reader logs nothing itself: a peer can
    // send bad values at will, so its owner decides what reaches the log.
    std::string error;
    ~RtmpDecoder();
};

namespace amf_write {
void write(RtmpEncoder* enc, const std::string& s);
// Without this a string literal would convert to bool and go out as a boolean.
void write(RtmpEncoder* enc, const char* s);
void write(RtmpEncoder* enc, double v);
void write(RtmpEncoder* enc, bool v);
void write_key(RtmpEncoder* enc, const std::string& key);
void object_begin(RtmpEncoder* enc);
void object_end(RtmpEncoder* enc);
void ecma_begin(RtmpEncoder* enc);
void ecma_end(RtmpEncoder* enc);
void write_null(RtmpEncoder* enc);
void write_undefined(RtmpEncoder* enc);
void object_write(RtmpEncoder* enc, const std::string& name, const AMFValue& v);
void ecma_write(RtmpEncoder* enc, const std::string& name, const AMFValue& v);
void write(RtmpEncoder* enc, const AMFObject& obj);
void write_ecma(RtmpEncoder* enc, const AMFObject& obj);
void write(RtmpEncoder* enc, const AMFValue& v);
}  // namespace amf_write

// AMF0 has no integer type: writes nothing, logs and returns -1.
int amf_write111(RtmpEncoder* enc, int v);

namespace amf_read {
// Containers nested deeper than this fail the read.
constexpr int kMaxDepth = 32;

// Decodes the value at `position` and moves past it; AMF_ERROR on failure,
// with `position` left where the failure was found and its reason in `error`.
AMFValue load(RtmpDecoder* dec);
}  // namespace amf_read
