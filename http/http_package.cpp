/*
 * Parses HTTP request and response heads into fields, and builds the heads this server sends.
 * Incoming text goes through parse_hdr, which hands the start line to parse_firstLine and every
 * later line to set_unknown; outgoing messages fill the same fields, and get_header turns them
 * back into text. Header names are matched without regard to case by lowercasing the stored names
 * during a lookup, so several getters change the object. A package may also own an open file,
 * which is closed and deleted from disk with it. The date and directory helpers at the end keep
 * their results in per-thread storage.
 */
#include "http/http_package.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <utility>

#include "core/files.h"
#include "core/log.h"
#include "core/os.h"
#include "core/thread_slot.h"
#include "http/http_parse.h"
#include "http/http_utils.h"

namespace {

void lower_in_place(std::string& s) {
    for (char& c : s) c = ascii_lower(c);
}

// leading decimal digits; saturates instead of wrapping
uint64_t leading_number(const std::string& s) {
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before the multiplication, because afterwards the wrapped value could look like a
        // small valid length.
        if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

HttpPackage::HttpPackage() = default;

HttpPackage::~HttpPackage() { file_close(); }

// Assignment runs file_close first, so the file fields must already hold their empty defaults when
// it is called here.
HttpPackage::HttpPackage(HttpPackage&& other) noexcept { *this = std::move(other); }

HttpPackage& HttpPackage::operator=(HttpPackage&& other) noexcept {
    // Without this check a self-move would close and delete the package's own file.
    if (this == &other) return *this;
    file_close();
    m_request = other.m_request;
    m_upgrade = other.m_upgrade;
    m_websocket = other.m_websocket;
    m_method = std::move(other.m_method);
    m_protocol = std::move(other.m_protocol);
    m_version = std::move(other.m_version);
    m_url = std::move(other.m_url);
    m_params = std::move(other.m_params);
    m_code = std::move(other.m_code);
    m_reason = std::move(other.m_reason);
    m_headers = std::move(other.m_headers);
    m_file = other.m_file;
    m_filePath = std::move(other.m_filePath);
    m_body = std::move(other.m_body);
    m_chunks = std::move(other.m_chunks);
    m_bodyRefused = other.m_bodyRefused;
    // Ownership of the file has moved. If the source kept the handle and path, its destructor
    // would close the same handle again and delete the file under the new owner.
    other.m_file = nullptr;
    other.m_filePath.clear();
    return *this;
}

// Path and query are split on the raw target and each part decoded once: a
// decoded "%26" or "%3F" must stay data, not become a separator.
void HttpPackage::set_url(const std::string& target) {
    const size_t q = target.find('?');
    HttpParse::get_query(target, m_params);
    // Without a '?' q is npos and substr takes the whole target. For "/a%3Fb?x=1" the cut is at
    // the real '?', and the path becomes "/a?b".
    m_url.value = HttpUtils::decode_url(target.substr(0, q));
}

namespace {

std::string trimmed_lower(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return {};
    const size_t b = s.find_last_not_of(" \t");
    std::string out = s.substr(a, b - a + 1);
    lower_in_place(out);
    return out;
}

// Connection is a token list: browsers send "keep-alive, Upgrade"
bool has_token(const std::string& value, const char* token) {
    size_t p = 0;
    // The bound is inclusive so that an empty value or a trailing comma still yields one last
    // empty token; the final token sets p to size + 1, which ends the loop.
    while (p <= value.size()) {
        size_t comma = value.find(',', p);
        if (comma == std::string::npos) comma = value.size();
        if (trimmed_lower(value.substr(p, comma - p)) == token) return true;
        p = comma + 1;
    }
    return false;
}

}  // namespace

void HttpPackage::set_unknown(const std::string& name, const std::string& value) {
    // header names and these values are case-insensitive on the wire
    if (ascii_iequals(name, "Upgrade") && trimmed_lower(value) == "websocket")
        m_websocket = true;
    else if (ascii_iequals(name, "Connection") && has_token(value, "upgrade"))
        m_upgrade = true;
    // Headers are appended as given, including the ones that set a flag above. Duplicates are
    // kept, and lookups return the first, so calling this twice with one name does not replace the
    // value.
    m_headers.push_back({name, value});
}

void HttpPackage::set_body(const std::string& body) {
    m_body = body;
    // An empty body leaves the headers as they are, so a length set earlier stays.
    if (body.empty()) return;
    const std::string size = std::to_string(body.size());
    // An existing length is overwritten in place, since a second Content-Length with another value
    // would make the message ambiguous to the receiver.
    for (auto& h : m_headers) {
        lower_in_place(h.name);
        if (h.name == "content-length") {
            h.value = size;
            return;
        }
    }
    m_headers.push_back({"Content-Length", size});
}

void HttpPackage::set_chunk(const std::string& chunk) {
    m_chunks.push_back(chunk);
    // once a body, when it passes the mark: the sender picks the chunk count
    if (m_chunks.size() == 1025) log_info("http-package chunk count too big(%d)!!!", static_cast<int>(m_chunks.size()));
}

// The package takes ownership of both: file_close, and with it the destructor, closes the handle
// and deletes the file at path. Pass only files that may disappear with the package.
void HttpPackage::set_file(FILE* file, const std::string& path) {
    m_file = file;
    m_filePath = path;
}

void HttpPackage::file_close() {
    // The handle is closed before the delete because some platforms refuse to remove an open file.
    // Both fields are reset, so a second call does nothing.
    if (m_file) {
        fclose(m_file);
        m_file = nullptr;
    }
    if (!m_filePath.empty()) {
        Ferrolite::delete_file(m_filePath);
        m_filePath.clear();
    }
}

// Rebuilt from the decoded parts, so the text can differ from the target that was received. A
// parameter with an empty value comes out as "name=".
std::string HttpPackage::get_url(bool with_query) const {
    std::string out = m_url.value;
    if (with_query && !m_params.empty()) {
        out += "?";
        bool first = true;
        for (const auto& p : m_params) {
            if (!first) out += "&";
            first = false;
            out += p.name + "=" + p.value;
        }
    }
    return out;
}

// Names are compared with case, and the first match wins. An absent parameter and one with an
// empty value both return an empty string.
std::string HttpPackage::get_param(const std::string& name) const {
    for (const auto& p : m_params)
        if (p.name == name) return p.value;
    return {};
}

// Not const: stored names are lowercased up to the match, and a later get_header writes them that
// way. The first of several equal headers is returned, and a missing one gives an empty string.
std::string HttpPackage::get_value(const std::string& name) {
    std::string key = name;
    lower_in_place(key);
    for (auto& h : m_headers) {
        lower_in_place(h.name);
        if (h.name == key) return h.value;
    }
    return {};
}

// 0 means either no Content-Length or one without leading digits. A number too large for 64 bits
// returns UINT64_MAX, so callers can still compare it with a limit.
uint64_t HttpPackage::get_length() {
    std::string key = "content-length";
    for (auto& h : m_headers) {
        lower_in_place(h.name);
        if (h.name == key) return leading_number(h.value);
    }
    return 0;
}

bool HttpPackage::is_chunked() { return get_value("Transfer-Encoding") == "chunked"; }

bool HttpPackage::has_param() const { return get_url(false).find('?') != std::string::npos; }

// The text is a whole "name=value" pair, matched without regard to case in both halves.
bool HttpPackage::has_param(const std::string& text) const {
    for (const auto& p : m_params)
        if (ascii_iequals(p.name + "=" + p.value, text)) return true;
    return false;
}

// m_request selects the start line. The version field already contains the "HTTP/" prefix, so a
// response reads "HTTP/1.1 200 OK". The closing empty line is included, and the body can follow
// directly.
std::string HttpPackage::get_header() const {
    std::string out;
    if (m_request)
        out = m_method.value + " " + get_url(true) + " " + m_version.value;
    else
        out = m_version.value + " " + m_code.value + " " + m_reason.value;
    out += "\r\n";
    for (const auto& h : m_headers) {
        out += h.name;
        out += ": ";
        out += h.value;
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

// Only m_body is appended; chunks and an attached file are not part of the result.
std::string HttpPackage::get_string() const { return get_header() + m_body; }

int HttpPackage::send(int) { return 1; }

// The position of "HTTP" tells the kinds apart: at the very start it is a response, anywhere later
// a request. The line is consumed as its fields are cut off.
bool HttpPackage::parse_firstLine(std::string& line) {
    const size_t tag = line.find("HTTP");
    if (tag == std::string::npos) {
        log_info("http-package first line not include http tag");
        return false;
    }
    if (tag != 0) {
        size_t sp = line.find(' ');
        if (sp == std::string::npos) {
            log_info("http-package first line request not include method");
            return false;
        }
        m_method.value = line.substr(0, sp);
        line.erase(0, sp + 1);
        sp = line.find(' ');
        if (sp == std::string::npos) {
            log_info("http-package first line request not include url");
            return false;
        }
        // For "GET /a?x=1 HTTP/1.1" the method is already gone, the target is "/a?x=1" and what
        // remains becomes the version.
        const std::string target = line.substr(0, sp);
        line.erase(0, sp + 1);
        set_url(target);
        m_version.value = line;
        return true;
    }
    m_request = false;
    size_t sp = line.find(' ');
    if (sp == std::string::npos) {
        log_info("http-package first line response not include version");
        return false;
    }
    m_version.value = line.substr(0, sp);
    line.erase(0, sp + 1);
    sp = line.find(' ');
    if (sp == std::string::npos) {
        log_info("http-package first line response not include status");
        return false;
    }
    m_code.value = line.substr(0, sp);
    // The reason is everything after the second space, so "HTTP/1.1 404 Not Found" keeps "Not
    // Found" whole. That second space is required even if the reason is empty.
    m_reason.value = line.substr(sp + 1);
    return true;
}

// Returns false on the first bad line, but fields and headers read before it stay set, so a failed
// package should not be used further.
bool HttpPackage::parse_hdr(std::string head) {
    size_t pos = 0;
    bool first = true;
    for (;;) {
        const size_t left = head.size() - pos;
        // The end is reached with nothing left, with the blank line that closes a head, or with
        // two of them. An empty head therefore returns true with no field set.
        if (left == 0 || (left == 2 && head.compare(pos, 2, "\r\n") == 0) ||
            (left == 4 && head.compare(pos, 4, "\r\n\r\n") == 0))
            return true;
        const size_t eol = head.find("\r\n", pos);
        if (eol == std::string::npos) {
            log_info("http-package header parse line failed");
            return false;
        }
        std::string line = head.substr(pos, eol - pos);
        // eol was found inside head, so pos never passes its size and the subtraction above cannot
        // wrap.
        pos = eol + 2;
        if (first) {
            first = false;
            if (!parse_firstLine(line)) return false;
            continue;
        }
        std::string name, value;
        if (!HttpParse::get_key_value(line, ":", name, value)) {
            log_info("http-package header parse head failed");
            return false;
        }
        // Only leading spaces are dropped; an all-space value becomes empty. Trailing blanks stay
        // in the stored value.
        const size_t lead = value.find_first_not_of(' ');
        value.erase(0, lead == std::string::npos ? value.size() : lead);
        set_unknown(name, value);
    }
}

// set_url splits and decodes the target, so it must be passed still percent-encoded. No Host
// header is added here, although HTTP/1.1 requires one in a request.
HttpRequest::HttpRequest(const std::string& method, const std::string& target) {
    m_request = true;
    m_method.value = method;
    set_url(target);
    m_version.value = "HTTP/1.1";
    set_unknown("User-Agent", "lumen_castd");
}

// An HTTP/1.0 peer is closed regardless of its Connection header; for others "close" may be one
// token among several.
bool HttpPackage::wants_close() { return is_http10() || has_token(get_value("Connection"), "close"); }

HttpResponse::HttpResponse(const std::string& version, bool close) : m_close(close) {
    m_request = false;
    m_version.value = version;
}

// Without an Origin the answer is open to any site by "*", and the method and header lists are
// left out.
void HttpResponse::add_cors(const std::string& origin) {
    if (origin.empty()) {
        set_unknown("Access-Control-Allow-Origin", "*");
        return;
    }
    // no Allow-Credentials with an echoed Origin: any site's page would get
    // the answer with this machine's cookies and credentials
    set_unknown("Access-Control-Allow-Origin", origin);
    set_unknown("Access-Control-Allow-Methods", "GET, POST, HEAD, PUT, DELETE");
    set_unknown("Access-Control-Allow-Headers", "Cache-Control,X-Proxy-Authorization,X-Requested-With,Content-Type");
}

// The init functions append headers rather than replace them, so call just one of them, once per
// response. The length is text because "chunked" is accepted in place of a number.
void HttpResponse::init_ok(const std::string& code, const std::string& type, const std::string& length,
                           const std::string& origin) {
    m_code.value = code;
    m_reason.value = code == "201" ? "Created" : "OK";
    set_unknown("Date", http_date());
    set_unknown("Server", "lumen_castd");
    if (is_http10() || m_close) set_unknown("Connection", "Close");
    set_unknown("Content-Type", type);
    // Exactly one of the two framings is sent; a message must not carry both a transfer encoding
    // and a length.
    if (length == "chunked")
        set_unknown("Transfer-Encoding", "chunked");
    else
        set_unknown("Content-Length", length);
    add_cors(origin);
}

void HttpResponse::init_failed(const std::string& code, const std::string& reason, const std::string& origin) {
    init_failed(code, reason, origin, 0);
}

// The length announces a plain-text body, which the caller has to supply itself with exactly that
// many bytes.
void HttpResponse::init_failed(const std::string& code, const std::string& reason, const std::string& origin,
                               size_t length) {
    m_code.value = code;
    m_reason.value = reason;
    set_unknown("Date", http_date());
    set_unknown("Server", "lumen_castd");
    if (length) set_unknown("Content-Type", "text/plain");
    // Sent for 0 as well: on a connection that stays open, the client would otherwise not know
    // that no body follows.
    set_unknown("Content-Length", std::to_string(length));
    if (is_http10() || m_close) set_unknown("Connection", "Close");
    add_cors(origin);
}

// Writes its own CORS headers instead of using add_cors, because the method list depends on the
// resource asked for. A 204 carries no body, so no length is sent.
void HttpResponse::init_preflight(const std::string& methods, const std::string& origin) {
    m_code.value = "204";
    m_reason.value = "No Content";
    set_unknown("Date", http_date());
    set_unknown("Server", "lumen_castd");
    if (is_http10() || m_close) set_unknown("Connection", "Close");
    // no Allow-Credentials, as for every other answer
    set_unknown("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
    set_unknown("Access-Control-Allow-Methods", methods);
    set_unknown("Access-Control-Allow-Headers", "content-type, authorization, if-match");
    // A script on another origin cannot read Location unless it is exposed.
    set_unknown("Access-Control-Expose-Headers", "Location");
}

// accept must already be the computed handshake value; it is sent unchanged.
void HttpResponse::init_websocket(const std::string& accept, const std::string& protocol,
                                  const std::string& origin) {
    m_code.value = "101";
    m_reason.value = "Switching Protocols";
    set_unknown("Date", http_date());
    set_unknown("Server", "lumen_castd");
    set_unknown("Connection", "Upgrade");
    set_unknown("Upgrade", "websocket");
    set_unknown("Sec-WebSocket-Accept", accept);
    // A client that offered no subprotocol must not be given one, so an empty choice leaves the
    // header out.
    if (!protocol.empty()) set_unknown("Sec-WebSocket-Protocol", protocol);
    add_cors(origin);
}

std::string http_date() { return http_date(time(nullptr)); }

std::string http_date(time_t when) {
    // Every reply carries the date of now, and a file's reply also its
    // modification date: each thread keeps the last two it formatted.
    struct held {
        time_t when[2] = {-1, -1};
        std::string text[2];
        int next = 0;
    };
    held& h = Ferrolite::thread_slot<held, struct date_tag>();
    // The text check keeps a never-filled slot from matching a time of -1, its initial value.
    for (int i = 0; i < 2; ++i)
        if (h.when[i] == when && !h.text[i].empty()) return h.text[i];
    // fixed English names: strftime would follow the process locale
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    tm t{};
    // A failed conversion returns an empty string and stores nothing, so the next call tries
    // again.
    if (!Ferrolite::os_utc_time(when, t)) return {};
    char buf[128];
    // The time value 0 gives "Thu, 01 Jan 1970 00:00:00 GMT": tm_year counts from 1900, and
    // tm_mday is already 1-based.
    snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday % 7], t.tm_mday,
             kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    h.when[h.next] = when;
    h.text[h.next] = buf;
    // Alternates between slots 0 and 1, so the entry written longest ago is replaced.
    h.next ^= 1;
    return buf;
}

// The parent directory with its trailing slash: "/a/b" and "/a/b/" both give "/a/", and "/" stays
// "/". The pointer refers to a per-thread buffer that the next call on the same thread overwrites,
// so copy the result to keep it. Only the first 256 bytes of the path are used.
const char* dir_up(const std::string& path) {
    thread_local char buf[257];
    const size_t n = std::min<size_t>(path.size(), 256);
    memcpy(buf, path.data(), n);
    buf[n] = '\0';
    if (n == 0) return buf;
    size_t end = n;
    // A trailing slash is left out of the search, or "/a/b/" would return itself. The end > 1 test
    // keeps the root's own slash.
    if (end > 1 && buf[end - 1] == '/') --end;
    size_t cut = std::string::npos;
    for (size_t i = end; i-- > 0;) {
        if (buf[i] == '/') {
            cut = i;
            break;
        }
    }
    if (cut == std::string::npos)
        buf[1] = '\0';
    else
        buf[cut + 1] = '\0';
    return buf;
}
