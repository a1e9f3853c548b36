/*
 * Converts text between named character sets on Windows, with UTF-16 in a wide string as the
 * middle step. convert looks both names up in kCharsets, to_wide decodes the source and from_wide
 * encodes the target; a failure in one of them fails the whole conversion. The callers outside the
 * namespace get an empty string or -1. The two GB2312 functions skip the lookup and use page 936
 * directly.
 */
#ifdef _WIN32
#include "core/platform.h"

#include <cctype>
#include <cstring>

#include "core/text.h"

namespace {

// The Windows conversion calls do not take these two pages, so to_wide and from_wide handle them
// byte by byte.
constexpr unsigned kUtf16Le = 1200;
constexpr unsigned kUtf16Be = 1201;

struct Charset {
    const char* name;
    unsigned page;
};

// The character-set names the server's callers use, on Windows code pages.
// "unicode" is what Windows means by it: UTF-16 little-endian, no mark.
const Charset kCharsets[] = {
    {"UTF-8", CP_UTF8},        {"UTF8", CP_UTF8},        {"GB2312", 936},        {"GBK", 936},
    {"CP936", 936},            {"GB18030", 54936},       {"BIG5", 950},          {"UNICODE", kUtf16Le},
    {"UTF-16LE", kUtf16Le},    {"UTF-16BE", kUtf16Be},   {"UCS-2LE", kUtf16Le},  {"UCS-2BE", kUtf16Be},
    {"ASCII", 20127},          {"US-ASCII", 20127},      {"ISO-8859-1", 28591},  {"LATIN1", 28591},
    {"CP1252", 1252},          {"WINDOWS-1252", 1252},
};

bool same_name(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b))) return false;
    // At least one name has ended here, so they match only if both have: "gb" against "GBK"
    // compares the zero byte with 'K'.
    return *a == *b;
}

// page is left untouched when the name is null or not in the table.
bool code_page(const char* name, unsigned& page) {
    if (!name) return false;
    for (const Charset& c : kCharsets) {
        if (same_name(name, c.name)) {
            page = c.page;
            return true;
        }
    }
    return false;
}

// Like iconv, a byte that is not a character of the set fails the whole text.
bool to_wide(unsigned page, const char* data, size_t len, std::wstring& out) {
    out.clear();
    if (len == 0) return true;
    if (page == kUtf16Le || page == kUtf16Be) {
        // A UTF-16 unit is two bytes, so an odd length means a cut text.
        if (len % 2 != 0) return false;
        out.resize(len / 2);
        for (size_t i = 0; i < out.size(); ++i) {
            const auto lo = static_cast<unsigned char>(data[2 * i + (page == kUtf16Le ? 0 : 1)]);
            const auto hi = static_cast<unsigned char>(data[2 * i + (page == kUtf16Le ? 1 : 0)]);
            // Little-endian bytes 2D 4E give lo 0x2D and hi 0x4E, so 0x4E2D; big-endian holds the
            // same unit as 4E 2D.
            out[i] = wchar_t(lo | (hi << 8));
        }
        return true;
    }
    // The Windows call takes its length as an int.
    if (len > 0x7FFFFFFF) return false;
    // With no output buffer the call returns the size needed. The flag makes it return 0 on an
    // invalid byte instead of putting in a replacement.
    const int n = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, data, int(len), nullptr, 0);
    if (n <= 0) return false;
    out.resize(size_t(n));
    return MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, data, int(len), out.data(), n) == n;
}

bool from_wide(unsigned page, const std::wstring& text, std::string& out) {
    out.clear();
    if (text.empty()) return true;
    if (page == kUtf16Le || page == kUtf16Be) {
        out.resize(text.size() * 2);
        for (size_t i = 0; i < text.size(); ++i) {
            const auto v = static_cast<unsigned>(text[i]);
            out[2 * i + (page == kUtf16Le ? 0 : 1)] = char(v & 0xFF);
            out[2 * i + (page == kUtf16Le ? 1 : 0)] = char((v >> 8) & 0xFF);
        }
        return true;
    }
    if (text.size() > 0x7FFFFFFF) return false;
    // UTF-8 and GB18030 take no substitute; the others report one.
    const bool strict = page == CP_UTF8 || page == 54936;
    BOOL substituted = FALSE;
    // For UTF-8 the call fails unless this pointer is null.
    BOOL* used = strict ? nullptr : &substituted;
    // Without WC_NO_BEST_FIT_CHARS a character missing from the page could become a similar one
    // without being reported as substituted.
    const DWORD flags = strict ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    const int n = WideCharToMultiByte(page, flags, text.data(), int(text.size()), nullptr, 0, nullptr, used);
    if (n <= 0 || substituted) return false;
    out.resize(size_t(n));
    return WideCharToMultiByte(page, flags, text.data(), int(text.size()), out.data(), n, nullptr, used) == n &&
           !substituted;
}

bool convert(const char* from, const char* to, const char* data, size_t len, std::string& out) {
    unsigned src = 0, dst = 0;
    if (!code_page(from, src) || !code_page(to, dst)) return false;
    std::wstring wide;
    return to_wide(src, data, len, wide) && from_wide(dst, wide, out);
}

}  // namespace

std::string charset_convert(const std::string& from, const std::string& to, const char* data,
                            unsigned long len) {
    if (len == 0 || !data) return {};
    std::string out;
    if (!convert(from.c_str(), to.c_str(), data, len, out)) return {};
    return out;
}

int code2code(const char* from, const char* to, const char* in, unsigned long in_len, char* out,
              unsigned long out_len) {
    if (!from || !to || !out || out_len == 0 || (!in && in_len > 0)) return -1;
    // Cleared before converting, so each failure below leaves an empty text in out.
    std::memset(out, 0, out_len);
    std::string text;
    if (!convert(from, to, in, in_len, text)) return -1;
    // the zero fill is the caller's terminator, so it must survive a full buffer
    if (text.size() > out_len - 1) return -1;
    std::memcpy(out, text.data(), text.size());
    return 0;
}

std::string unicode_gb2312(const std::wstring& text) {
    std::string out;
    return from_wide(936, text, out) ? out : std::string();
}

std::wstring gb2312_unicode(const std::string& text) {
    std::wstring out;
    return to_wide(936, text.data(), text.size(), out) ? out : std::wstring();
}
#endif
