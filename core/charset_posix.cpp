/*
 * Converts text between named character sets with iconv on systems other than Windows. Both
 * converting functions open a handle for the one call, convert, then flush the closing shift
 * sequence. charset_convert collects the result in 4096-byte pieces, while code2code writes to the
 * caller's buffer and fails when it is too small.
 */
#ifndef _WIN32
#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "core/text.h"

namespace {

struct IconvHandle {
    iconv_t cd;
    // iconv_open takes the target set first, the reverse of this constructor's order.
    IconvHandle(const char* from, const char* to) : cd(iconv_open(to, from)) {}
    ~IconvHandle() {
        if (ok()) iconv_close(cd);
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
    bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

}  // namespace

std::string charset_convert(const std::string& from, const std::string& to, const char* data,
                            unsigned long len) {
    // Empty input and a failed conversion both give an empty string, so a caller cannot tell them
    // apart.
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
        // E2BIG only means that buf is full: in and in_left have moved on, and the next round
        // continues from there.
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
    // On failure out may already hold the first part of the text, so only the return value tells.
    if (iconv(conv.cd, &src, &src_left, &dst, &dst_left) == size_t(-1)) return -1;
    if (iconv(conv.cd, nullptr, nullptr, &dst, &dst_left) == size_t(-1)) return -1;
    return 0;
}

std::string unicode_gb2312(const std::wstring&) { return {}; }
std::wstring gb2312_unicode(const std::string&) { return {}; }
#endif
