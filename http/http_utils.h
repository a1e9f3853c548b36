/*
 * Declares the shared HTTP helpers as static members of one class, along with their result codes
 * and a few inline ASCII functions. Results come back through reference arguments or
 * caller-supplied buffers where a return code is needed. The digest functions write 32 digits and
 * a NUL, so their out arrays need 33 bytes. For chunked output, chunk_data fills a send block
 * while chunk_end appends its terminator to a string.
 */
#pragma once
// Stateless HTTP helpers: path classifiers, web-home mapping and deny rules,
// percent-coding, chunk framing, stream URL grammar, URL splitting, RFC 2617
// digests and multipart/form-data.
#include <cstdint>
#include <cstdio>
#include <list>
#include <string>
#include <string_view>

namespace Ferrolite {
// A forward declaration is enough because the header uses only a pointer to it.
class tcp_send_data;
}

// result codes of the helpers
constexpr int kHttpBadScheme = 2003;
// From url_dir: a ".." segment, a directory that cannot be made, no filename, or no free name.
constexpr int kHttpNoTarget = 2018;
// From parse_boundary when the target cannot be opened for writing.
constexpr int kHttpFileOpen = 1006;
// From parse_boundary for a null file or a failed read.
constexpr int kHttpFileRead = 1007;

// 16-byte digest as 32 lower-case hexadecimal digits and a NUL
void bin_hex(const unsigned char digest[16], char out[33]);

// Header names and tokens are ASCII: folded without a library call per byte.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
// Only A to Z are folded; bytes outside ASCII must be identical.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

class HttpUtils {
public:
    // All members are static, so no object is ever needed.
    HttpUtils() = delete;

    static bool web_live(const std::string& path);
    static bool web_rec(const std::string& path);
    static bool web_vod(const std::string& path);
    static bool web_ims(const std::string& path);
    static bool web_api(const std::string& path);
    static bool web_wsrtc(const std::string& path);
    static bool web_whip(const std::string& path);
    static bool web_whep(const std::string& path);
    static bool web_iptv(const std::string& path);
    static bool web_rtc(const std::string& path);

    static std::string web_path(const std::string& path);
    static bool web_deny(const std::string& path);

    static std::string encode_url(const std::string& text);
    static std::string decode_url(const std::string& text);
    static char dec2hexChar(int16_t n);
    static int16_t hexChar2dec(char c);

    // Returns 0 whether or not the data was appended.
    static int chunk_data(const char* data, uint64_t length, Ferrolite::tcp_send_data* block);
    static int chunk_data(const std::string& text, Ferrolite::tcp_send_data* block);
    static int chunk_end(std::string& text);

    // path is both input and output, rewritten only on true.
    static bool handle_url(std::string& path, bool& is_rec, std::string& app);
    // 0, or 2003 (out-parameters untouched) for a scheme other than http/https
    static int parse_url(const std::string& url, bool& tls, std::string& host, std::string& path);
    // 0 or 2018
    static int url_dir(const std::string& dir, const std::string& head, std::string& name_tail,
                       std::string& target);

    static void digest_ha1(const char* alg, const char* user, const char* realm, const char* password,
                           const char* nonce, const char* cnonce, char out[33]);
    // ha1 is the hex text, of which at most 32 characters are read.
    static void digest_response(const char* ha1, const char* nonce, const char* nc, const char* cnonce,
                                const char* qop, uint32_t aka, const char* method, const char* uri,
                                const char* entity, char out[33]);

    // Works on a body in memory, while parse_boundary reads from a file and stores the parts.
    static std::list<std::string> get_boundary(const std::string& body, const std::string& boundary);
    static int set_boundary(const std::string& type, const std::string& disposition, std::string& text);
    // 0, 1005, 1006 or 1007
    static int parse_boundary(FILE* file, const std::string& dir, const std::string& boundary,
                              std::string& stored);
    // Loads nothing and reports success.
    static int load_mime() { return 0; }
};
