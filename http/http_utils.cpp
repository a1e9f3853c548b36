/*
 * Sorts request paths by prefix, maps and denies web files, converts percent codes, frames chunks,
 * splits URLs, computes digests and takes multipart bodies apart. The functions keep nothing
 * between calls, and path and deny rules read their names from Config. For an upload,
 * parse_boundary cuts a file into parts, asks url_dir for a target for each and streams the bytes
 * there. Digest work runs in two steps, with the hex text of digest_ha1 as the ha1 argument of
 * digest_response. A chunked body is a run of chunk_data calls closed by chunk_end.
 */
#include "http/http_utils.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>
#include <vector>

#include "core/config.h"
#include "core/os.h"
#include "core/digest.h"
#include "core/files.h"
#include "core/result.h"
#include "core/text.h"
#include "net/send_data.h"

namespace {

// An empty p matches every string; an s shorter than p does not match.
bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

bool ends_with(const std::string& s, const std::string& p) {
    // The size test has to come first, since the unsigned subtraction would wrap for a short s.
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// every piece between commas, the last and empty ones included
std::vector<std::string> split_commas(const std::string& s) {
    // "a," gives "a" and "", and an empty string gives one empty piece, so the result is never
    // empty.
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        const size_t c = s.find(',', pos);
        if (c == std::string::npos) {
            out.push_back(s.substr(pos));
            return out;
        }
        out.push_back(s.substr(pos, c - pos));
        pos = c + 1;
    }
}

// Pieces match as prefixes, so "ph" covers "php". An empty piece matches every text, which is why
// web_deny tests for an empty setting before calling.
bool any_prefix(const std::string& setting, const std::string& text) {
    for (const std::string& piece : split_commas(setting))
        if (starts_with(text, piece)) return true;
    return false;
}

// Compares whole segments, with backslash as a separator too: "/vod/../x" is caught, "/vod/a..b"
// is not.
bool has_dotdot_segment(const std::string& path) {
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find_first_of("/\\", pos);
        if (end == std::string::npos) end = path.size();
        if (path.compare(pos, end - pos, "..") == 0 && end - pos == 2) return true;
        pos = end + 1;
    }
    return false;
}

// A null field adds nothing to the hash, so it counts as empty text.
void md5_update(MY_MD5_CTX& ctx, const char* s) {
    if (s) MY_MD5Update(&ctx, reinterpret_cast<const unsigned char*>(s), static_cast<unsigned int>(strlen(s)));
}

// Takes an explicit length because raw digest bytes may contain zeros.
void md5_update(MY_MD5_CTX& ctx, const char* s, size_t n) {
    MY_MD5Update(&ctx, reinterpret_cast<const unsigned char*>(s), static_cast<unsigned int>(n));
}

bool icase(const char* a, const char* b) { return a && strcasecmp(a, b) == 0; }

// Cutting at either separator turns "C:\a\b.mp4" into "b.mp4"; a trailing separator leaves an
// empty name.
std::string last_component(const std::string& path) {
    const size_t at = path.find_last_of("/\\");
    return at == std::string::npos ? path : path.substr(at + 1);
}

}  // namespace

void bin_hex(const unsigned char digest[16], char out[33]) {
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        // High half first: 0x3f becomes "3f".
        out[i * 2] = kHex[digest[i] >> 4];
        out[i * 2 + 1] = kHex[digest[i] & 0x0f];
    }
    out[32] = '\0';
}

// The closing slash keeps longer names out: with the application "live", "/live2/a" does not
// match.
bool HttpUtils::web_live(const std::string& path) { return starts_with(path, "/" + Config::mAppLive + "/"); }
bool HttpUtils::web_rec(const std::string& path) { return starts_with(path, "/" + Config::mAppRec + "/"); }
bool HttpUtils::web_vod(const std::string& path) { return path == "/vod" || starts_with(path, "/vod/"); }
bool HttpUtils::web_ims(const std::string& path) { return path == "/ims" || starts_with(path, "/ims/"); }

// Names match exactly, so "/api/status/" fails; just the vod and rec entries accept paths below
// them.
bool HttpUtils::web_api(const std::string& path) {
    static const char* const kApi[] = {"/api/status",  "/api/live",   "/api/whip",       "/api/policy",
                                       "/api/version", "/api/config", "/api/ipblack",    "/api/forward",
                                       "/api/gb28181", "/api/vod",    "/api/statistics", "/api/rec"};
    for (const char* a : kApi)
        if (path == a) return true;
    return starts_with(path, "/api/vod/") || starts_with(path, "/api/rec/");
}

// This prefix and the two below have no closing slash, so "/whip/v10" passes as "/whip/v1" does.
bool HttpUtils::web_wsrtc(const std::string& path) { return starts_with(path, "/webrtc/socket"); }
bool HttpUtils::web_whip(const std::string& path) { return starts_with(path, "/whip/v1"); }
bool HttpUtils::web_whep(const std::string& path) { return starts_with(path, "/whep/v1"); }
bool HttpUtils::web_iptv(const std::string& path) { return starts_with(path, "/iptv/"); }
bool HttpUtils::web_rtc(const std::string& path) { return ends_with(path, ".wms"); }

std::string HttpUtils::web_path(const std::string& path) {
    return tw2a(Config::mHttpHome) + (path == "/" ? std::string("/index.html") : path);
}

// Extension and directory are checked independently, and one hit is enough to deny.
bool HttpUtils::web_deny(const std::string& path) {
    if (!Config::mHttpDenyFile.empty()) {
        std::string ext = Ferrolite::get_file_ext(path);
        const size_t dot = ext.find('.');
        // Drops everything through the first dot, so the setting lists "php" rather than ".php".
        if (dot != std::string::npos) ext.erase(0, dot + 1);
        if (any_prefix(Config::mHttpDenyFile, ext)) return true;
    }
    if (!Config::mHttpDenyPath.empty()) {
        std::string dir;
        if (Ferrolite::get_file_path(path, dir)) {
            const size_t slash = dir.find('/');
            // Drops everything through the first slash, so "/private/x" is compared as
            // "private/x".
            if (slash != std::string::npos) dir.erase(0, slash + 1);
            if (any_prefix(Config::mHttpDenyPath, dir)) return true;
        }
    }
    return false;
}

std::string HttpUtils::encode_url(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Without the unsigned cast, bytes above 0x7f could be negative and yield no valid hex
        // digit.
        const unsigned char c = static_cast<unsigned char>(ch);
        // The range from '.' to '9' also holds '/', so path separators survive. Other punctuation
        // is escaped, and a space becomes "%20".
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '.' && c <= '9')) {
            out += ch;
        } else {
            out += '%';
            out += dec2hexChar(static_cast<int16_t>(c >> 4));
            out += dec2hexChar(static_cast<int16_t>(c & 0x0f));
        }
    }
    return out;
}

// "%" too near the end to carry two digits is copied as it is
std::string HttpUtils::decode_url(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A '+' is copied like other bytes, not turned into a space.
        if (text[i] != '%' || i + 2 >= text.size()) {
            out += text[i];
            continue;
        }
        int hi = hexChar2dec(text[i + 1]);
        int lo = hexChar2dec(text[i + 2]);
        // A character that is no hex digit does not stop decoding: "%4G" gives (64 + 255) & 0xff =
        // 63, which is '?'.
        if (hi < 0) hi = 15;
        if (lo < 0) lo = 255;
        out += static_cast<char>(((hi << 4) + lo) & 0xff);
        i += 2;
    }
    return out;
}

char HttpUtils::dec2hexChar(int16_t n) {
    if (n >= 0 && n <= 9) return static_cast<char>('0' + n);
    if (n >= 10 && n <= 15) return static_cast<char>('A' + n - 10);
    return 0;
}

int16_t HttpUtils::hexChar2dec(char c) {
    if (c >= '0' && c <= '9') return static_cast<int16_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int16_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int16_t>(c - 'A' + 10);
    return -1;
}

// Appends size line, data and CRLF to what the block already holds. The result is 0 even when
// nothing was appended. A length of 0 writes "0\r\n\r\n", which ends a chunked body.
int HttpUtils::chunk_data(const char* data, uint64_t length, Ferrolite::tcp_send_data* block) {
    if (!block) return 0;
    char line[24];
    const int n = snprintf(line, sizeof(line), "%llx\r\n", static_cast<unsigned long long>(length));
    // Bounding length first keeps the signed sum below from overflowing or turning negative.
    if (length > static_cast<uint64_t>(INT32_MAX - 64)) return 0;
    // For 26 bytes the size line is "1a\r\n", so n is 4 and the block needs 4 + 26 + 2 = 32 more.
    const int64_t need = static_cast<int64_t>(block->length) + n + static_cast<int64_t>(length) + 2;
    if (need > INT32_MAX) return 0;
    // the block grows once to the whole chunk; a part that fits no more is left out
    block->reserve(static_cast<int32_t>(need));
    // Clips each copy to the remaining capacity, so a reserve that fell short cannot cause a write
    // past the buffer.
    auto put = [block](const char* p, int64_t k) {
        const int64_t room = static_cast<int64_t>(block->capacity) - block->length;
        if (room <= 0 || !p) return;
        if (k > room) k = room;
        memcpy(block->data + block->length, p, static_cast<size_t>(k));
        block->length += static_cast<int32_t>(k);
    };
    put(line, n);
    if (length) put(data, static_cast<int64_t>(length));
    put("\r\n", 2);
    return 0;
}

int HttpUtils::chunk_data(const std::string& text, Ferrolite::tcp_send_data* block) {
    // An empty text must be skipped, since a zero-length chunk would end the body early.
    if (text.empty()) return 0;
    return chunk_data(text.data(), text.size(), block);
}

int HttpUtils::chunk_end(std::string& text) {
    text += "0\r\n\r\n";
    return 0;
}

// Takes the application name out of a stream path. "live/cam" leaves "cam" and "/h/live/c/a"
// leaves "h/c/a", given the application "live". On false the arguments are unchanged.
bool HttpUtils::handle_url(std::string& path, bool& is_rec, std::string& app) {
    std::vector<std::string> segs;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        // Empty segments are dropped, so leading, doubled and trailing slashes do not shift the
        // positions.
        if (end > pos) segs.push_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    if (segs.size() < 2) return false;
    // With two segments the application comes first; with more it must be second, after a leading
    // host-like segment.
    const size_t ai = segs.size() == 2 ? 0 : 1;
    const std::string& name = segs[ai];
    if (name != Config::mAppRec && name != Config::mAppLive) return false;
    std::string rebuilt;
    for (size_t i = 0; i < segs.size(); ++i) {
        if (i == ai) continue;
        if (!rebuilt.empty()) rebuilt += "/";
        rebuilt += segs[i];
    }
    is_rec = name == Config::mAppRec;
    // Appends, so the caller passes an empty app to get the bare name.
    app += name;
    path = rebuilt;
    return true;
}

int HttpUtils::parse_url(const std::string& url, bool& tls, std::string& host, std::string& path) {
    size_t skip;
    bool secure;
    if (starts_with(url, "http://")) {
        skip = 7;
        secure = false;
    } else if (starts_with(url, "https://")) {
        skip = 8;
        secure = true;
    } else {
        return kHttpBadScheme;
    }
    const size_t slash = url.find('/', skip);
    tls = secure;
    host = url.substr(skip, slash == std::string::npos ? std::string::npos : slash - skip);
    path = slash == std::string::npos ? std::string("/") : url.substr(slash);
    return 0;
}

// Builds the storage path for one part from dir and the filename in head. On success name_tail
// holds the head text after "filename=", less an opening quote.
int HttpUtils::url_dir(const std::string& dir, const std::string& head, std::string& name_tail,
                       std::string& target) {
    if (has_dotdot_segment(dir)) return kHttpNoTarget;
    target = Ferrolite::get_work_path(false) + dir;
    // Directories of up to five characters, such as "/vod/", are not created here; "/ims/x" has
    // six and is.
    if (dir.size() > 5 && !Ferrolite::create_directory(target)) return kHttpNoTarget;
    if (dir.empty() || dir.back() != '/') target += "/";
    const size_t at = head.find("filename=");
    name_tail = at == std::string::npos ? std::string() : head.substr(at + 9);
    if (name_tail.empty()) return kHttpNoTarget;
    std::string name;
    if (name_tail[0] == '"') {
        name_tail.erase(0, 1);
        const size_t q = name_tail.find('"');
        // Only the last component of a quoted name is used, so directories sent by the client have
        // no effect. An unquoted name leaves name empty and gets a numbered file.
        if (q != std::string::npos) name = last_component(name_tail.substr(0, q));
    }
    // These two would name a directory, so they fall through to numbering.
    if (name == "." || name == "..") name.clear();
    if (!name.empty()) {
        target = Ferrolite::unique_file_name(target + ta2w(name));
        return target.empty() ? kHttpNoTarget : 0;
    }
    // no usable name: the first free "(n)" of the directory
    for (int n = 1; n < 100000; ++n) {
        const std::string candidate = target + "(" + std::to_string(n) + ")";
        if (Ferrolite::exists_path(candidate)) continue;
        // A number counts only if unique_file_name hands back the same path; otherwise the next
        // one is tried.
        if (Ferrolite::unique_file_name(candidate) == candidate) {
            target = candidate;
            return 0;
        }
    }
    return kHttpNoTarget;
}

// Hashes user:realm:password and writes it as hex. The colons go in even when a field is null.
void HttpUtils::digest_ha1(const char* alg, const char* user, const char* realm, const char* password,
                           const char* nonce, const char* cnonce, char out[33]) {
    unsigned char ha1[16];
    MY_MD5_CTX ctx;
    MY_MD5Init(&ctx);
    md5_update(ctx, user);
    md5_update(ctx, ":", 1);
    md5_update(ctx, realm);
    md5_update(ctx, ":", 1);
    md5_update(ctx, password);
    MY_MD5Final(ha1, &ctx);
    if (icase(alg, "md5-sess")) {
        MY_MD5_CTX sess;
        MY_MD5Init(&sess);
        // The session variant hashes the raw 16 bytes, not their hex text, followed by nonce and
        // cnonce.
        md5_update(sess, reinterpret_cast<const char*>(ha1), 16);
        md5_update(sess, ":", 1);
        md5_update(sess, nonce);
        md5_update(sess, ":", 1);
        md5_update(sess, cnonce);
        MY_MD5Final(ha1, &sess);
    }
    bin_hex(ha1, out);
}

// Hashes ha1:nonce:ha2, with nc:cnonce:qop before ha2 when qop is "auth" or "auth-int" and aka is
// 0. Other qop values count as absent.
void HttpUtils::digest_response(const char* ha1, const char* nonce, const char* nc, const char* cnonce,
                                const char* qop, uint32_t aka, const char* method, const char* uri,
                                const char* entity, char out[33]) {
    const bool auth_int = icase(qop, "auth-int");
    unsigned char ha2[16];
    char ha2_hex[33];
    MY_MD5_CTX c2;
    MY_MD5Init(&c2);
    md5_update(c2, method);
    md5_update(c2, ":", 1);
    md5_update(c2, uri);
    if (auth_int) {
        md5_update(c2, ":", 1);
        // strnlen stops at 32, the length of an MD5 in hex, so the entity hash need not end in a
        // NUL.
        if (entity) md5_update(c2, entity, strnlen(entity, 32));
    }
    MY_MD5Final(ha2, &c2);
    bin_hex(ha2, ha2_hex);

    unsigned char resp[16];
    MY_MD5_CTX c;
    MY_MD5Init(&c);
    if (ha1) md5_update(c, ha1, strnlen(ha1, 32));
    md5_update(c, ":", 1);
    md5_update(c, nonce);
    md5_update(c, ":", 1);
    if (qop && (auth_int || icase(qop, "auth"))) {
        if (aka == 0) {
            md5_update(c, nc);
            md5_update(c, ":", 1);
            md5_update(c, cnonce);
            md5_update(c, ":", 1);
            // qop is hashed as the caller spelled it, although it was compared without regard to
            // case.
            md5_update(c, qop);
            md5_update(c, ":", 1);
        }
    }
    md5_update(c, ha2_hex, 32);
    MY_MD5Final(resp, &c);
    bin_hex(resp, out);
}

// Splits at "--boundary" lines without trimming: for boundary "b", "--b\r\nX\r\n--b\r\nY" gives
// "X\r\n" and "Y". A body with no such line comes back as one part.
std::list<std::string> HttpUtils::get_boundary(const std::string& body, const std::string& boundary) {
    std::list<std::string> parts;
    const std::string delim = "--" + boundary + "\r\n";
    size_t at = body.find(delim);
    if (at == std::string::npos) {
        parts.push_back(body);
    } else {
        // Text before the first delimiter becomes a part of its own.
        if (at > 0) parts.push_back(body.substr(0, at));
        size_t pos = at + delim.size();
        for (;;) {
            const size_t next = body.find(delim, pos);
            if (next == std::string::npos) {
                parts.push_back(body.substr(pos));
                break;
            }
            parts.push_back(body.substr(pos, next - pos));
            pos = next + delim.size();
        }
    }
    // The closing marker is dropped only when it is the whole last part, with no CRLF after it.
    if (!parts.empty() && parts.back() == "--" + boundary + "--") parts.pop_back();
    return parts;
}

int HttpUtils::set_boundary(const std::string& type, const std::string& disposition, std::string& text) {
    // Puts the two header lines and the blank line before text; the delimiter line is left to the
    // caller.
    text = "Content-Type:" + type + "\r\n" + "Content-Disposition:" + disposition + "\r\n\r\n" + text;
    return 0;
}

// Stores the parts of a spilled body as files and lists their names in stored. At the top of the
// outer loop, pending is empty or must start with a delimiter. Names already listed remain when a
// later part fails.
int HttpUtils::parse_boundary(FILE* file, const std::string& dir, const std::string& boundary,
                              std::string& stored) {
    if (!file) return kHttpFileRead;
    constexpr size_t kPiece = 2 * 1024 * 1024;
    // The caller may have left the position at the end; rewind also clears an old error flag that
    // read_more would report.
    rewind(file);
    char* buf = static_cast<char*>(malloc(kPiece + 4));
    if (!buf) return Ferrolite::kNoMemory;
    // Frees the buffer on every return below.
    struct Release {
        char* p;
        ~Release() { free(p); }
    } release{buf};
    // Without a trailing CRLF this also matches the closing "--boundary--". No header end follows
    // that marker, so reading runs to the end of input and returns 0.
    const std::string delim = "--" + boundary;
    std::string pending;
    // 1 read something, 0 end of input, -1 error
    auto read_more = [&]() -> int {
        const size_t n = fread(buf, 1, kPiece, file);
        if (n > 0) {
            pending.append(buf, n);
            return 1;
        }
        // Bytes read before an error are delivered first; the error shows on a call that reads
        // nothing.
        return ferror(file) ? -1 : 0;
    };
    try {
        for (;;) {
            if (pending.empty()) {
                const int r = read_more();
                if (r < 0) return kHttpFileRead;
                if (r == 0) return 0;
            }
            // The delimiter may be split between two reads, so a matching start asks for more
            // data.
            if (pending.size() < delim.size() && delim.compare(0, pending.size(), pending) == 0) {
                const int r = read_more();
                if (r < 0) return kHttpFileRead;
                if (r == 0) return 0;
                continue;
            }
            // Text that does not open with the delimiter ends the parse without an error.
            if (pending.compare(0, delim.size(), delim) != 0) return 0;
            const size_t hend = pending.find("\r\n\r\n");
            if (hend == std::string::npos) {
                const int r = read_more();
                if (r < 0) return kHttpFileRead;
                if (r == 0) return 0;
                continue;
            }
            const std::string head = pending.substr(0, hend);
            pending.erase(0, hend + 4);
            std::string tail, target;
            // A part without a target ends the parse with 0, so stored is what tells the caller
            // which parts were kept.
            if (url_dir(dir, head, tail, target) != 0) return 0;
            // Taken from target, since the stored name can differ from the one sent.
            const std::string name = tw2a(last_component(target));
            size_t p = pending.find(delim);
            if (p != std::string::npos) {
                // The CRLF before a delimiter belongs to the delimiter: in "data\r\n--b" p is 6
                // and four bytes are written. The test on p prevents unsigned wrap for an empty
                // part.
                Ferrolite::write_file_data(target, pending.substr(0, p < 2 ? p : p - 2));
                pending.erase(0, p);
                stored += name + "\r\n";
                continue;
            }
            FILE* out = Ferrolite::os_fopen(target, "wb");
            if (!out) return kHttpFileOpen;
            // Room for CRLF plus delimiter, five bytes for boundary "b". Holding these back lets a
            // delimiter split across reads be found and its CRLF be left out.
            const size_t keep = delim.size() + 2;
            for (;;) {
                const int r = read_more();
                if (r < 0) {
                    fclose(out);
                    return kHttpFileRead;
                }
                p = pending.find(delim);
                if (p != std::string::npos) {
                    const size_t n = p < 2 ? p : p - 2;
                    fwrite(pending.data(), 1, n, out);
                    // Leaves the delimiter at the front, where the outer loop expects it.
                    pending.erase(0, p);
                    stored += name + "\r\n";
                    fclose(out);
                    break;
                }
                if (r == 0) {
                    // the body ended before its closing delimiter: keep what came
                    fwrite(pending.data(), 1, pending.size(), out);
                    fclose(out);
                    stored += name + "\r\n";
                    return 0;
                }
                // Writing the surplus each round keeps a large part from piling up in memory.
                if (pending.size() > keep) {
                    const size_t n = pending.size() - keep;
                    fwrite(pending.data(), 1, n, out);
                    pending.erase(0, n);
                }
            }
        }
    } catch (const std::bad_alloc&) {
        return Ferrolite::kNoMemory;
    }
}
