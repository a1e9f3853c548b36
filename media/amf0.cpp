/*
 * Holds AMF0 values and converts them to and from bytes. An AMFValue owns its string or object on
 * the heap, and its type decides which payload is live and gets freed. The writers recurse through
 * an object's members and append to the encoder's data. The reader walks the decoder's data by
 * moving its position, builds the same value tree, and reports failure as an AMF_ERROR value with
 * a text in the decoder's error.
 */
#include "media/amf0.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/log.h"
#include "core/result.h"

// ---- AMFValue --------------------------------------------------------------
// Allocation failure leaves a null payload (kind kept); readers of the value
// treat it as empty, so no exception leaves these constructors.

namespace {

std::string* new_string(const char* p, size_t n) {
    try {
        return new std::string(p, n);
    } catch (...) {
        return nullptr;
    }
}

AMFObject* new_object(const AMFObject* src) {
    try {
        return src ? new AMFObject(*src) : new AMFObject();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

// Containers start with an empty object so that members can be added at once; a string kind starts
// without a payload.
AMFValue::AMFValue(AMFType kind) : type(kind) {
    value.number = 0;
    if (kind == AMF_OBJECT || kind == AMF_ECMA_ARRAY) value.object = new_object(nullptr);
}

AMFValue::AMFValue(double v) : type(AMF_NUMBER) { value.number = v; }
AMFValue::AMFValue(int v) : type(AMF_INTEGER) {
    value.number = 0;
    value.integer = v;
}
AMFValue::AMFValue(bool v) : type(AMF_BOOLEAN) {
    value.number = 0;
    value.boolean = v;
}
// A null pointer becomes an empty string, not AMF_NULL.
AMFValue::AMFValue(const char* v) : type(AMF_STRING) {
    value.number = 0;
    value.string = new_string(v ? v : "", v ? std::strlen(v) : 0);
}
AMFValue::AMFValue(const std::string& v) : type(AMF_STRING) {
    value.number = 0;
    value.string = new_string(v.data(), v.size());
}
AMFValue::AMFValue(const AMFObject& v) : type(AMF_OBJECT) {
    value.number = 0;
    value.object = new_object(&v);
}

AMFValue::AMFValue(const AMFValue& other) : type(other.type) {
    value.number = 0;
    copy_from(other);
}

// Takes over the payload pointer. The source keeps its type, so its pointer must be cleared or
// both destructors would free the same block; a moved-from string or object then reads as empty.
AMFValue::AMFValue(AMFValue&& other) noexcept : type(other.type), value(other.value) {
    other.value.number = 0;
    if (other.type == AMF_STRING) other.value.string = nullptr;
    if (other.type == AMF_OBJECT || other.type == AMF_ECMA_ARRAY) other.value.object = nullptr;
}

AMFValue& AMFValue::operator=(AMFValue&& other) noexcept {
    if (this == &other) return *this;
    // Has to run before type changes, because destroy() picks what to delete by the old type.
    destroy();
    type = other.type;
    value = other.value;
    other.value.number = 0;
    if (other.type == AMF_STRING) other.value.string = nullptr;
    if (other.type == AMF_OBJECT || other.type == AMF_ECMA_ARRAY) other.value.object = nullptr;
    return *this;
}

AMFValue& AMFValue::operator=(const AMFValue& other) {
    // On self-assignment destroy() would free the very payload that is about to be copied.
    if (this == &other) return *this;
    destroy();
    type = other.type;
    copy_from(other);
    return *this;
}

AMFValue::~AMFValue() { destroy(); }

// Makes a deep copy, so the two values never share a string or object. It does not free what value
// held before, which is why assignment calls destroy() first. A null payload stays null.
void AMFValue::copy_from(const AMFValue& other) {
    switch (other.type) {
        case AMF_STRING:
            value.string = other.value.string ? new_string(other.value.string->data(), other.value.string->size()) : nullptr;
            break;
        case AMF_OBJECT:
        case AMF_ECMA_ARRAY:
            value.object = other.value.object ? new_object(other.value.object) : nullptr;
            break;
        default:
            value = other.value;
            break;
    }
}

// Leaves type as it is and clears the pointer, so a second call deletes nothing.
void AMFValue::destroy() {
    if (type == AMF_STRING) {
        delete value.string;
    } else if (type == AMF_OBJECT || type == AMF_ECMA_ARRAY) {
        delete value.object;
    }
    value.number = 0;
    if (type == AMF_STRING) value.string = nullptr;
    if (type == AMF_OBJECT || type == AMF_ECMA_ARRAY) value.object = nullptr;
}

RtmpEncoder::~RtmpEncoder() = default;
RtmpDecoder::~RtmpDecoder() = default;

// ---- writer ------------------------------------------------------------------
// Appends go through one guard so a failed allocation drops the write
// instead of throwing into the sender.

namespace {

// The exception stops here and the caller gets no sign of it; later writes still append to what is
// there.
void put(RtmpEncoder* enc, const void* p, size_t n) {
    try {
        enc->data.append(static_cast<const char*>(p), n);
    } catch (...) {
    }
}

void put_u8(RtmpEncoder* enc, uint8_t v) { put(enc, &v, 1); }

// Lengths are 16-bit; a longer text is cut so the message stays decodable.
void put_text(RtmpEncoder* enc, const char* s, size_t n) {
    if (n > 0xFFFF) {
        log_info("amf_write string too long(%llu, %s), truncated", static_cast<unsigned long long>(n), enc->name.c_str());
        n = 0xFFFF;
    }
    // High byte first: length 300 is sent as 01 2c. A text of 70000 bytes has been cut to 65535 by
    // now and is sent with ff ff.
    uint8_t len[2] = {uint8_t(n >> 8), uint8_t(n)};
    put(enc, len, 2);
    put(enc, s, n);
}

void put_double(RtmpEncoder* enc, double v) {
    uint64_t bits;
    // Copies the bit pattern, since a cast would convert the number instead. 1.0 goes out as 00 3f
    // f0 and six zero bytes, the first 00 being the number marker.
    std::memcpy(&bits, &v, 8);
    uint8_t b[9];
    b[0] = 0x00;
    for (int i = 0; i < 8; ++i) b[1 + i] = uint8_t(bits >> (56 - 8 * i));
    put(enc, b, 9);
}

// A key of length 0 followed by the end marker 0x09. The reader recognises the end of a container
// by that zero length.
const uint8_t kEnd[3] = {0x00, 0x00, 0x09};

}  // namespace

namespace amf_write {

void write(RtmpEncoder* enc, const std::string& s) {
    put_u8(enc, 0x02);
    put_text(enc, s.data(), s.size());
}

void write(RtmpEncoder* enc, const char* s) {
    put_u8(enc, 0x02);
    put_text(enc, s ? s : "", s ? std::strlen(s) : 0);
}

void write(RtmpEncoder* enc, double v) { put_double(enc, v); }

void write(RtmpEncoder* enc, bool v) {
    uint8_t b[2] = {0x01, uint8_t(v ? 1 : 0)};
    put(enc, b, 2);
}

// Keys carry no type marker, only length and text; an ordinary string has 0x02 in front.
void write_key(RtmpEncoder* enc, const std::string& key) { put_text(enc, key.data(), key.size()); }

void object_begin(RtmpEncoder* enc) { put_u8(enc, 0x03); }
void object_end(RtmpEncoder* enc) { put(enc, kEnd, 3); }

void ecma_begin(RtmpEncoder* enc) {
    // The four bytes after the marker are the member count, sent as 0 because it is not known
    // here. The reader skips the count and relies on the end marker.
    uint8_t b[5] = {0x08, 0, 0, 0, 0};
    put(enc, b, 5);
}
void ecma_end(RtmpEncoder* enc) { put(enc, kEnd, 3); }

void write_null(RtmpEncoder* enc) { put_u8(enc, 0x05); }
void write_undefined(RtmpEncoder* enc) { put_u8(enc, 0x06); }

void object_write(RtmpEncoder* enc, const std::string& name, const AMFValue& v) {
    write_key(enc, name);
    write(enc, v);
}

void ecma_write(RtmpEncoder* enc, const std::string& name, const AMFValue& v) {
    write_key(enc, name);
    write(enc, v);
}

// Nested containers recurse through object_write and the AMFValue overload. Nothing limits the
// depth here; the limit is on the reading side.
void write(RtmpEncoder* enc, const AMFObject& obj) {
    object_begin(enc);
    for (const auto& [k, v] : obj) object_write(enc, k, v);
    object_end(enc);
}

void write_ecma(RtmpEncoder* enc, const AMFObject& obj) {
    ecma_begin(enc);
    for (const auto& [k, v] : obj) ecma_write(enc, k, v);
    ecma_end(enc);
}

// Picks the writer by type. A string or object whose allocation failed has a null payload and is
// written as empty, so its key still gets a value and the message stays decodable.
void write(RtmpEncoder* enc, const AMFValue& v) {
    static const AMFObject kEmpty;
    switch (v.type) {
        case AMF_NUMBER: write(enc, v.value.number); break;
        // AMF0 has no integer, so 7 is sent as 7.0 and reads back as AMF_NUMBER.
        case AMF_INTEGER: write(enc, double(v.value.integer)); break;
        case AMF_BOOLEAN: write(enc, v.value.boolean); break;
        case AMF_STRING: write(enc, v.value.string ? *v.value.string : std::string()); break;
        case AMF_OBJECT: write(enc, v.value.object ? *v.value.object : kEmpty); break;
        case AMF_NULL: write_null(enc); break;
        case AMF_UNDEFINED: write_undefined(enc); break;
        case AMF_ECMA_ARRAY: write_ecma(enc, v.value.object ? *v.value.object : kEmpty); break;
        case AMF_ERROR: break;
    }
}

}  // namespace amf_write

// Appends nothing and fails on each call.
int amf_write111(RtmpEncoder* enc, int) {
    log_error("AMF0 does not have integers(%s)", enc->name.c_str());
    return Ferrolite::kFailed;
}

// ---- reader ------------------------------------------------------------------

namespace {

// A cursor over the decoder's data. The helpers only look; the loading code checks left(), reads,
// then moves position itself.
struct Reader {
    RtmpDecoder* d;
    // Set once a value failed: its text is the reason, the enclosing
    // containers unwind without a text of their own.
    bool failed = false;

    // A position at or past the end gives 0 rather than an unsigned wrap to a huge count.
    size_t left() const { return d->position < d->data.size() ? d->data.size() - d->position : 0; }
    // Has no bounds check: callers compare left() with the bytes they need first.
    uint8_t byte_at(size_t i) const { return uint8_t(d->data[d->position + i]); }
    // Reads big-endian without moving position: 01 2c gives 300. The result has 32 bits, so n must
    // not exceed 4.
    uint32_t be(size_t n) const {
        uint32_t v = 0;
        for (size_t i = 0; i < n; ++i) v = (v << 8) | byte_at(i);
        return v;
    }

    // The first failure sets the text, so the innermost cause survives while the containers around
    // it unwind. With a decoder named x, a short number reads "not enough data(number, x)". A text
    // already in d->error is kept as well.
    AMFValue fail(const char* what) {
        if (!failed && d->error.empty()) {
            try {
                d->error = std::string(what) + d->name + ")";
            } catch (...) {
            }
        }
        failed = true;
        return AMFValue(AMF_ERROR);
    }
    AMFValue fail_limit(const char* what) { return fail(what); }
    // A member failed: the member's text already says why.
    AMFValue fail_member(const char* what) { return fail(what); }

    AMFValue load(int depth);
    AMFValue properties(int depth, bool ecma);
};

// Reads key and value pairs up to the end marker; the caller has already consumed the type marker
// and, for an ECMA array, its count. Both kinds come back as AMF_OBJECT, so an ECMA array that is
// read and written again goes out as a plain object. An early return frees the members read so far
// along with result.
AMFValue Reader::properties(int depth, bool ecma) {
    AMFValue result(AMF_OBJECT);
    if (!result.value.object) return fail("out of memory(");
    AMFObject& obj = *result.value.object;
    for (;;) {
        if (left() < 2) return fail("not enough data(key0, ");
        size_t n = be(2);
        d->position += 2;
        if (left() < n) return fail("not enough data(key1, ");
        // 00 00 is no name but the announcement of the end, and 0x09 must follow. The empty object
        // 03 00 00 09 passes through here on the first round.
        if (n == 0) {
            if (left() < 1) return fail("not enough data(peek, ");
            if (byte_at(0) != 0x09) return fail(ecma ? "amf ecma bad end(" : "amf object bad end(");
            d->position += 1;
            return result;
        }
        std::string key(d->data, d->position, n);
        d->position += n;
        // Recurses for the value; one level deeper, so the depth limit in load() also stops
        // containers nested through members.
        AMFValue v = load(depth + 1);
        if (v.type == AMF_ERROR) return fail_member(ecma ? "amf ecma exception(" : "amf object exception(");
        try {
            obj.emplace(std::move(key), std::move(v));  // the first of a repeated name wins
        } catch (...) {
            return fail("out of memory(");
        }
    }
}

// Reads one value of whatever type its marker names. depth is the number of containers around it.
// Each supported case steps over the marker first and then checks left() again for its own
// payload.
AMFValue Reader::load(int depth) {
    if (left() < 1) return fail("not enough data(peek, ");
    uint8_t marker = byte_at(0);
    switch (marker) {
        case 0x00: {
            d->position += 1;
            if (left() < 8) return fail("not enough data(number, ");
            // Reads the high half first. The cast comes before the shift because be() returns 32
            // bits, and shifting those by 32 would be undefined.
            uint64_t bits = (uint64_t(be(4)) << 32);
            d->position += 4;
            bits |= be(4);
            d->position += 4;
            double v;
            std::memcpy(&v, &bits, 8);
            return AMFValue(v);
        }
        case 0x01: {
            d->position += 1;
            if (left() < 1) return fail("not enough data(peek, ");
            bool v = byte_at(0) != 0;
            d->position += 1;
            return AMFValue(v);
        }
        case 0x02: {
            d->position += 1;
            if (left() < 2) return fail("not enough data(string, ");
            size_t n = be(2);
            d->position += 2;
            if (left() < n) return fail("not enough data1(string, ");
            AMFValue v(std::string(d->data, d->position, n));
            d->position += n;
            // The AMFValue constructor swallows a failed allocation, so the null payload is the
            // only sign of it.
            if (!v.value.string) return fail("out of memory(");
            return v;
        }
        case 0x03:
            d->position += 1;
            // Bounds the recursion between load() and properties(), and with it the stack that
            // nested input can use. Plain values are still accepted at the limit; only a further
            // container is refused.
            if (depth >= amf_read::kMaxDepth) return fail_limit("amf nesting too deep(");
            return properties(depth, false);
        case 0x05:
            d->position += 1;
            return AMFValue(AMF_NULL);
        case 0x06:
            d->position += 1;
            return AMFValue(AMF_UNDEFINED);
        case 0x08:
            d->position += 1;
            if (left() < 4) return fail("amf ecma bad size(");
            // The declared count is skipped and never compared: members are read until the end
            // marker, whatever the count said.
            d->position += 4;
            if (depth >= amf_read::kMaxDepth) return fail_limit("amf nesting too deep(");
            return properties(depth, true);
        case 0x0A: {
            d->position += 1;
            if (left() < 4) return fail("amf strict array bad size(");
            int32_t count = int32_t(be(4));
            d->position += 4;
            if (depth >= amf_read::kMaxDepth) return fail_limit("amf nesting too deep(");
            // A strict array becomes an object with decimal keys: two elements a and b are stored
            // under "0" and "1". Unlike the other containers it has no end marker, so the count
            // alone says where it stops.
            AMFValue result(AMF_OBJECT);
            if (!result.value.object) return fail("out of memory(");
            // The count is taken as signed; zero or a negative number gives an empty object
            // without reading any element.
            if (count <= 0) return result;
            // Every element takes at least its marker byte; a larger count is
            // a lie that would otherwise size our work by the attacker's number.
            if (size_t(count) > left()) return fail_limit("amf strict array too large(");
            for (int32_t i = 0; i < count; ++i) {
                // A nested array uses the same data, so the check above bounds the count but not
                // the bytes each element needs; load() checks those itself.
                AMFValue v = load(depth + 1);
                if (v.type == AMF_ERROR) return fail_member("amf strict array exception(");
                char key[16];
                std::snprintf(key, sizeof key, "%d", i);
                try {
                    result.value.object->emplace(key, std::move(v));
                } catch (...) {
                    return fail("out of memory(");
                }
            }
            return result;
        }
        default: {
            char what[48];
            // Position stays on the unknown marker. The longest text, with 255, fits the buffer,
            // and fail() copies it before the buffer goes away.
            std::snprintf(what, sizeof what, "unsupported AMF0 type: %u (", unsigned(marker));
            return fail(what);
        }
    }
}

}  // namespace

namespace amf_read {

// Reads a single value and leaves position behind it, so repeated calls walk through consecutive
// values. After a failure position is not rewound; callers must test for AMF_ERROR before reading
// on.
AMFValue load(RtmpDecoder* dec) {
    Reader r{dec};
    return r.load(0);
}

}  // namespace amf_read
