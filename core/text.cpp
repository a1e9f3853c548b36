#include "core/text.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

constexpr int kMaxEncodeInput = 1073741822;

struct IconvHandle {
    iconv_t cd;
    IconvHandle(const char* from, const char* to) : cd(iconv_open(to, from)) {}
    ~IconvHandle() {
        if (ok()) iconv_close(cd);
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
    bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

}  // namespace

char* b64_encode_into(char* out, int out_size, const uint8_t* in, int in_size) {
    if (in_size < 0 || in_size > kMaxEncodeInput || !out) return nullptr;
    if (in_size > 0 && !in) return nullptr;
    const int text_len = (in_size + 2) / 3 * 4;
    if (out_size <= text_len) return nullptr;
    char* p = out;
    int i = 0;
    for (; i + 2 < in_size; i += 3) {
        const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        *p++ = kAlphabet[(v >> 18) & 0x3F];
        *p++ = kAlphabet[(v >> 12) & 0x3F];
        *p++ = kAlphabet[(v >> 6) & 0x3F];
        *p++ = kAlphabet[v & 0x3F];
    }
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
    if (!out || out_size < 0) out_size = 0;
    int written = 0;
    uint32_t bits = 0;
    int nbits = 0;
    for (const char* p = in; *p && *p != '='; ++p) {
        const int v = b64_value(static_cast<unsigned char>(*p));
        if (v < 0) return -1;
        bits = ((bits << 6) | uint32_t(v)) & 0xFFFFFF;
        nbits += 6;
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
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::string base64_decode(const std::string& text) {
    if (text.empty()) return {};
    const char* in = text.c_str();
    const size_t n = std::strlen(in);
    std::string out(3 * n / 4 + 10, '\0');
    const int got = b64_decode_into(reinterpret_cast<uint8_t*>(out.data()), in, int(out.size()));
    if (got <= 0) return {};
    out.resize(size_t(got));
    return out;
}

std::string charset_convert(const std::string& from, const std::string& to, const char* data,
                            unsigned long len) {
    if (len == 0 || !data) return {};
    IconvHandle conv(from.c_str(), to.c_str());
    if (!conv.ok()) return {};
    std::string result;
    char buf[4096];
    char* in = const_cast<char*>(data);
    size_t in_left = len;
    for (;;) {
        char* out = buf;
        size_t out_left = sizeof(buf);
        const size_t rc = iconv(conv.cd, &in, &in_left, &out, &out_left);
        const int err = errno;
        if (rc == size_t(-1) && err != E2BIG) {
            // A cut text would pass for a converted one; give nothing instead.
            return {};
        }
        result.append(buf, sizeof(buf) - out_left);
        if (rc != size_t(-1) || in_left == 0) break;
    }
    // Stateful encodings end with a shift back to the initial state.
    for (;;) {
        char* out = buf;
        size_t out_left = sizeof(buf);
        const size_t rc = iconv(conv.cd, nullptr, nullptr, &out, &out_left);
        result.append(buf, sizeof(buf) - out_left);
        if (rc != size_t(-1) || errno != E2BIG) break;
    }
    return result;
}

std::string gb2312_utf8(const std::string& text) {
    return charset_convert("GB2312", "UTF-8", text.data(), text.size());
}

std::string utf8_gb2312(const std::string& text) {
    return charset_convert("UTF-8", "GB2312", text.data(), text.size());
}

int code2code(const char* from, const char* to, const char* in, unsigned long in_len, char* out,
              unsigned long out_len) {
    if (!from || !to || !out || out_len == 0 || (!in && in_len > 0)) return -1;
    IconvHandle conv(from, to);
    if (!conv.ok()) return -1;
    std::memset(out, 0, out_len);
    char* src = const_cast<char*>(in);
    size_t src_left = in_len;
    char* dst = out;
    // The zero fill is the caller's terminator, so it must survive a full buffer.
    size_t dst_left = out_len - 1;
    if (iconv(conv.cd, &src, &src_left, &dst, &dst_left) == size_t(-1)) return -1;
    if (iconv(conv.cd, nullptr, nullptr, &dst, &dst_left) == size_t(-1)) return -1;
    return 0;
}

int unicode_gb2312(const char* in, unsigned long in_len, char* out, unsigned long out_len) {
    return code2code("unicode", "gb2312", in, in_len, out, out_len);
}

int gb2312_unicode(const char* in, unsigned long in_len, char* out, unsigned long out_len) {
    return code2code("gb2312", "unicode", in, in_len, out, out_len);
}

std::string unicode_gb2312(const std::wstring&) { return {}; }
std::wstring gb2312_unicode(const std::string&) { return {}; }

std::string ta2w(const std::string& text) { return text; }
std::string tw2a(const std::string& text) { return text; }
std::string tu2w(const std::string& text) { return text; }
std::string tw2u(const std::string& text) { return text; }
