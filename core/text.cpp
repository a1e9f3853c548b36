/*
 * Encodes and decodes Base64 in caller buffers; the std::string forms size a buffer, call the
 * buffer form and trim the result. The named character-set functions only fix the pair of
 * encodings and pass the work to charset_convert or code2code.
 */
#include "core/text.h"

#include <cerrno>
#include <cstring>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for "=" as well, so the decoder has to stop at padding before it asks for a value.
int b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// At this bound the encoded length is 1431655764, which still fits an int.
constexpr int kMaxEncodeInput = 1073741822;

}  // namespace

char* b64_encode_into(char* out, int out_size, const uint8_t* in, int in_size) {
    if (in_size < 0 || in_size > kMaxEncodeInput || !out) return nullptr;
    if (in_size > 0 && !in) return nullptr;
    const int text_len = (in_size + 2) / 3 * 4;
    // Needs one char beyond the text for the NUL: 4 input bytes give 8 characters and need a
    // buffer of 9.
    if (out_size <= text_len) return nullptr;
    char* p = out;
    int i = 0;
    for (; i + 2 < in_size; i += 3) {
        // Three bytes become four 6-bit indexes: "Man" is 0x4D616E, split into 19, 22, 5, 46,
        // giving "TWFu".
        const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        *p++ = kAlphabet[(v >> 18) & 0x3F];
        *p++ = kAlphabet[(v >> 12) & 0x3F];
        *p++ = kAlphabet[(v >> 6) & 0x3F];
        *p++ = kAlphabet[v & 0x3F];
    }
    // One or two bytes remain; the absent ones count as zero bits and "=" fills the group, so "M"
    // gives "TQ==" and "Ma" gives "TWE=".
    if (i < in_size) {
        uint32_t v = uint32_t(in[i]) << 16;
        const bool two = i + 1 < in_size;
        if (two) v |= uint32_t(in[i + 1]) << 8;
        *p++ = kAlphabet[(v >> 18) & 0x3F];
        *p++ = kAlphabet[(v >> 12) & 0x3F];
        *p++ = two ? kAlphabet[(v >> 6) & 0x3F] : '=';
        *p++ = '=';
    }
    *p = '\0';
    return out;
}

int b64_decode_into(uint8_t* out, const char* in, int out_size) {
    if (!in) return -1;
    // Without a buffer the input is still checked for bad characters, but the result is 0 bytes.
    if (!out || out_size < 0) out_size = 0;
    int written = 0;
    uint32_t bits = 0;
    int nbits = 0;
    for (const char* p = in; *p && *p != '='; ++p) {
        const int v = b64_value(static_cast<unsigned char>(*p));
        if (v < 0) return -1;
        // At most 12 bits are ever pending, so the mask drops only bits already written out.
        bits = ((bits << 6) | uint32_t(v)) & 0xFFFFFF;
        nbits += 6;
        // For "TQ==", T brings 6 bits and Q makes 12: one byte, 0x4D, goes out and the 4 left over
        // are dropped at the end.
        if (nbits >= 8) {
            nbits -= 8;
            if (written < out_size) out[written++] = uint8_t(bits >> nbits);
        }
    }
    return written;
}

std::string base64_encode(const std::string& data) {
    if (data.empty() || data.size() > size_t(kMaxEncodeInput)) return {};
    const int n = int(data.size());
    std::string out(size_t((n + 2) / 3 * 4 + 11), '\0');
    if (!b64_encode_into(out.data(), int(out.size()), reinterpret_cast<const uint8_t*>(data.data()), n))
        return {};
    // Cutting at the first NUL loses nothing, as the alphabet has none.
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::string base64_decode(const std::string& text) {
    if (text.empty()) return {};
    const char* in = text.c_str();
    const size_t n = std::strlen(in);
    // Larger than the decoded size can be, so the decoder's limit never shortens the result.
    std::string out(3 * n / 4 + 10, '\0');
    const int got = b64_decode_into(reinterpret_cast<uint8_t*>(out.data()), in, int(out.size()));
    if (got <= 0) return {};
    out.resize(size_t(got));
    return out;
}

std::string gb2312_utf8(const std::string& text) {
    return charset_convert("GB2312", "UTF-8", text.data(), text.size());
}

std::string utf8_gb2312(const std::string& text) {
    return charset_convert("UTF-8", "GB2312", text.data(), text.size());
}

int unicode_gb2312(const char* in, unsigned long in_len, char* out, unsigned long out_len) {
    return code2code("unicode", "gb2312", in, in_len, out, out_len);
}

int gb2312_unicode(const char* in, unsigned long in_len, char* out, unsigned long out_len) {
    return code2code("gb2312", "unicode", in, in_len, out, out_len);
}

