/*
 * Performs HTTP requests, each on a fresh connection. The call methods of HTTPClient all end in
 * http_call(), which checks the URL and headers, sends the request and reads until the response is
 * complete, using a local client rather than the object the method was called on. The head is
 * collected first, because it decides who finds the end of the body: HttpParse for a length or
 * chunked coding, the server's close otherwise. A response of any status counts as success there;
 * only call() turns a status other than 200 into an error.
 */
#include "http/http_client.h"

#include <chrono>
#include <cstdlib>
#include <strings.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/config.h"
#include "core/log.h"
#include "core/result.h"
#include "http/http_parse.h"
#include "http/http_utils.h"
#include "net/base_sock.h"
#include "net/ssl_socket.h"

using Ferrolite::CSSLSocket;

namespace {

constexpr int kConnectTimeoutMs = 3000;
constexpr int kReadPiece = 8192;

// The steady clock doesn't jump when the system time is set, so deadlines hold.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// host text of the URL to a name and port; false for a malformed port
bool split_host(const std::string& host, bool tls, std::string& name, uint16_t& port) {
    port = tls ? 443 : 80;
    std::string port_text;
    // An IPv6 literal has colons of its own, so the port is looked for only after the bracket.
    // "[v6]:8443" gives the name v6 and port 8443.
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos) return false;
        name = host.substr(1, close - 1);
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') return false;
            port_text = host.substr(close + 2);
            if (port_text.empty()) return false;
        }
    } else {
        const size_t colon = host.find(':');
        name = host.substr(0, colon);
        if (colon != std::string::npos) {
            port_text = host.substr(colon + 1);
            if (port_text.empty()) return false;
        }
    }
    if (!port_text.empty()) {
        // At most five digits keeps strtol at 99999 or below, far from overflow; the range test
        // then refuses 0 and anything above 65535.
        if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) return false;
        const long v = strtol(port_text.c_str(), nullptr, 10);
        if (v <= 0 || v > 65535) return false;
        port = static_cast<uint16_t>(v);
    }
    // ":80" has a valid port but no name, and fails here.
    return !name.empty();
}

// the target goes on the wire as the caller wrote it, only blanks and bytes
// above 0x7e escaped; control bytes would split the request line
bool wire_target(const std::string& path, std::string& out) {
    static const char kHex[] = "0123456789ABCDEF";
    for (char ch : path) {
        // Where char is signed, a byte above 0x7f would be negative and the shift below would
        // index outside kHex.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) return false;
        if (c == ' ' || c > 0x7e) {
            // A space becomes %20, byte 0xC3 becomes %C3. A percent sign passes as it is, so a
            // path already escaped isn't escaped twice.
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        } else {
            out += ch;
        }
    }
    return true;
}

// A CR or LF inside a value would end its line and start another one in the request.
bool clean_text(const std::string& s) {
    for (char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\r' || c == '\n' || c == 0) return false;
    }
    return true;
}

// a response that has neither length nor chunked coding runs to the close
bool close_delimited(HttpPackage& head) {
    const std::string code = head.get_code();
    // These statuses never carry a body, so a missing length doesn't mean reading on to the close.
    if (code == "204" || code == "304" || (!code.empty() && code[0] == '1')) return false;
    for (const auto& h : head.get_headers()) {
        if (strcasecmp(h.name.c_str(), "content-length") == 0 || strcasecmp(h.name.c_str(), "transfer-encoding") == 0)
            return false;
    }
    return true;
}

}  // namespace

// Every client, TLS or not, calls inital() once here and unInital() once in its destructor.
HTTPClient::HTTPClient(bool tls) : Ferrolite::CClientSock(tls) { CSSLSocket::inital(); }

HTTPClient::~HTTPClient() {
    disconnect();
    close();
    CSSLSocket::unInital();
}

// On entry len is the room in buf, on success the bytes read. For TLS, timeout_ms limits each wait
// for the socket, not the whole call.
int HTTPClient::read_some(char* buf, int& len, int timeout_ms) {
    if (!m_ssl) return Ferrolite::CBaseSock::recv(m_sock, buf, len, timeout_ms);
    CSSLSocket* s = ssl_sock();
    if (!s || !s->session()) {
        len = 0;
        return Ferrolite::kSockFailed;
    }
    // SSL_read hands out what one record holds, so a kept-alive server
    // cannot hold us up once the message is complete
    for (;;) {
        // SSL_get_error also looks at the thread's error queue; an old entry would make this read
        // seem failed.
        ERR_clear_error();
        const int n = SSL_read(s->session(), buf, len);
        if (n > 0) {
            len = n;
            return 0;
        }
        const int err = SSL_get_error(s->session(), n);
        if (err == SSL_ERROR_WANT_READ) {
            // SSL_read has too few bytes for a record: fetch more from the socket, then try again.
            const int r = s->bioSockRecv(timeout_ms);
            if (r == 0) continue;
            len = 0;
            return r;
        }
        ERR_clear_error();
        len = 0;
        // Zero return is the peer's orderly TLS close. http_call() relies on the difference to
        // tell a body that ran to the close from one cut short.
        return err == SSL_ERROR_ZERO_RETURN ? Ferrolite::kSockPeerClosed : Ferrolite::kSockFailed;
    }
}

// The body may lie in one string, in chunks or in a file; a non-empty string wins, otherwise
// chunks and file are joined.
std::string HTTPClient::body_of(const HttpPackage& response) {
    if (!response.get_body().empty()) return response.get_body();
    std::string out;
    for (const auto& c : response.get_chunks()) out += c;
    if (FILE* f = response.get_file()) {
        // The position may stand anywhere in the file; reading must start at its beginning.
        rewind(f);
        char buf[8192];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    }
    return out;
}

int http_call(const std::string& url, const std::string& method, const std::string& body, HttpPackage& response,
              const std::list<_tagHttpHead>* headers, int limit_ms, bool* by_close) {
    // a caller's own limit is how long it will wait for the other server;
    // without one, a silence of kReadTimeoutMs ends the call
    const bool own_limit = limit_ms > 0;
    if (!own_limit) limit_ms = HTTPClient::kCallLimitMs;
    // Set before the first return, so an early failure reports false too.
    if (by_close) *by_close = false;
    try {
        bool tls = false;
        std::string host, path;
        if (HttpUtils::parse_url(url, tls, host, path) != 0) return kHttpBadScheme;
        std::string target;
        if (!wire_target(path, target) || !clean_text(host) || !clean_text(method)) return kHttpBadScheme;
        std::string name;
        uint16_t port = 0;
        if (!split_host(host, tls, name, port)) return kHttpCallNotOpened;

        HttpRequest req(method, path);
        req.set_unknown("Host", host);
        // One request per connection; asking for the close also brings the end of a body that has
        // no length.
        req.set_unknown("Connection", "close");
        if (headers)
            for (const auto& h : *headers) {
                if (!clean_text(h.name) || !clean_text(h.value)) return kHttpBadScheme;
                req.set_unknown(h.name, h.value);
            }
        if (!body.empty()) req.set_body(body);
        std::string text = req.get_header();
        // Replaces the request line made by get_header(), up to its first CRLF, with one carrying
        // the escaped target, and puts the body after the headers.
        text = method + " " + target + " HTTP/1.1\r\n" + text.substr(text.find("\r\n") + 2) + body;

        HTTPClient client(tls);
        // Taken before connecting, so the time spent on connect, handshake and send shortens what
        // is left for reading.
        const int64_t deadline = now_ms() + limit_ms;
        if (client.connect(name, port, std::min(kConnectTimeoutMs, limit_ms)) != 0 || (tls && client.openSSL() != 0))
            return kHttpCallNotOpened;
        if (client.send(text.data(), static_cast<int>(text.size())) != 0) return kHttpCallNotSent;

        // A zero or negative setting means the default of 64 MiB; cast directly, a negative one
        // would become a huge limit.
        const uint64_t max_body = Config::mHttpMaxBody > 0 ? static_cast<uint64_t>(Config::mHttpMaxBody) : 67108864u;
        const size_t max_header = Config::mHttpMaxHeader > 0 ? static_cast<size_t>(Config::mHttpMaxHeader) : 8192u;
        HttpParse parse;
        parse.set_max(static_cast<uint32_t>(max_header), max_body);
        std::string head;        // bytes until the head is complete
        HttpPackage probe;       // the head, to tell how the body ends
        bool decided = false, to_close = false;
        std::string raw;         // a body that runs to the close
        char buf[kReadPiece];
        int failed = 0;
        for (;;) {
            const int64_t left = deadline - now_ms();
            if (left <= 0) {
                failed = Ferrolite::kSockTimeout;
                break;
            }
            int len = kReadPiece;
            const int r = client.read_some(buf, len, static_cast<int>(std::min<int64_t>(left, HTTPClient::kReadTimeoutMs)));
            if (r == Ferrolite::kSockTimeout && own_limit) continue;
            if (r != 0) {
                // The server's close arrives here as well; whether it is an error is decided after
                // the loop.
                failed = r;
                break;
            }
            const char* feed = buf;
            size_t feed_len = static_cast<size_t>(len);
            if (!decided) {
                // The blank line that ends the head may be split between two reads, so the search
                // runs over all bytes so far.
                head.append(buf, static_cast<size_t>(len));
                const size_t end = head.find("\r\n\r\n");
                if (end == std::string::npos) {
                    if (head.size() > max_header) return kHttpCallBadResponse;
                    continue;
                }
                // The limit counts the head with its blank line, not body bytes that came in the
                // same read. A message that parses as a request is refused.
                if (end + 4 > max_header || !probe.parse_hdr(head.substr(0, end + 4)) || probe.is_request())
                    return kHttpCallBadResponse;
                decided = true;
                to_close = close_delimited(probe);
                if (to_close) {
                    // Body bytes that arrived together with the head are the start of raw.
                    raw = head.substr(end + 4);
                    feed_len = 0;
                } else {
                    // HttpParse has seen nothing yet, so it gets the head and all that came with
                    // it in one go; later pieces come straight from buf.
                    feed = head.data();
                    feed_len = head.size();
                }
            } else if (to_close) {
                raw.append(buf, static_cast<size_t>(len));
                feed_len = 0;
            }
            if (to_close) {
                // This body bypasses HttpParse, so the size limit is applied here.
                if (raw.size() > max_body) return kHttpCallBadResponse;
                continue;
            }
            const int pr = parse.put_data(feed, feed_len);
            // Looked at before pr: once a packet is complete it is returned, whatever code
            // put_data() gave.
            if (parse.get_packCount() > 0) {
                HttpPackage* got = parse.get_packet();
                response = std::move(*got);
                // get_packet() hands over ownership, so the emptied package is deleted here.
                delete got;
                return 0;
            }
            if (pr != 0 && pr != Ferrolite::kContinue) return kHttpCallBadResponse;
        }
        client.disconnect();
        client.close();
        if (decided && to_close) {
            if (by_close) *by_close = true;
            // The body read so far is handed over even when the read failed; the return code tells
            // whether it is whole, and only the peer's close counts as its end.
            response = std::move(probe);
            response.set_body(raw);
            return failed == Ferrolite::kSockPeerClosed ? 0 : kHttpCallReadFailed;
        }
        // With a length or chunked coding, a close or timeout before completion means a broken
        // response; response is left untouched.
        return kHttpCallBadResponse;
    } catch (const std::bad_alloc&) {
        return Ferrolite::kNoMemory;
    } catch (...) {
        return kHttpCallBadResponse;
    }
}

int HTTPClient::call_get(const std::string& url, std::string& body, std::list<_tagHttpHead>* headers,
                         int limit_ms) {
    return call("GET", url, "", body, headers, limit_ms);
}

int HTTPClient::call(const std::string& method, const std::string& url, const std::string& data, std::string& body,
                     std::list<_tagHttpHead>* headers, int limit_ms) {
    HttpPackage response;
    const int r = http_call(url, method, data, response, headers, limit_ms);
    // Filled before the status is checked, so the text of an error page reaches the caller along
    // with kHttpCallStatus.
    body = body_of(response);
    if (r != 0) return r;
    // Exactly 200: a 201 or 204 is reported as a failure too.
    if (response.get_code() != "200") {
        // the query may carry credentials: never in the log
        const size_t q = url.find('?');
        const std::string shown = q == std::string::npos ? url : url.substr(0, q) + "?***";
        std::string verb = method;
        for (char& c : verb) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        log_info("http( %s ) %s call return failed( %s:%s )", shown.c_str(), verb.c_str(), response.get_code().c_str(),
                 body.c_str());
        return kHttpCallStatus;
    }
    return 0;
}

// Returns 0 for any status; the caller must look at the response's code itself.
int HTTPClient::call_get(const std::string& url, HttpPackage& response, std::list<_tagHttpHead>* headers) {
    return http_call(url, "GET", "", response, headers);
}

int HTTPClient::call_post(const std::string& url, const std::string& data, std::string& body,
                          std::list<_tagHttpHead>* headers) {
    // The default type comes first, then the caller's headers. The overload that returns an
    // HttpPackage adds no such default.
    std::list<_tagHttpHead> all{{"Content-Type", "text/plain;charset=UTF-8"}};
    if (headers) all.insert(all.end(), headers->begin(), headers->end());
    HttpPackage response;
    const int r = http_call(url, "POST", data, response, &all);
    // Unlike call(), body keeps its old content on failure, and the status is not checked.
    if (r == 0) body = body_of(response);
    return r;
}

int HTTPClient::call_post(const std::string& url, const std::string& data, HttpPackage& response,
                          std::list<_tagHttpHead>* headers) {
    return http_call(url, "POST", data, response, headers);
}

// As with the string form of call_post(), 0 means that a response came, not that the server
// accepted the deletion.
int HTTPClient::call_delete(const std::string& url, std::string& body, std::list<_tagHttpHead>* headers) {
    HttpPackage response;
    const int r = http_call(url, "DELETE", "", response, headers);
    if (r == 0) body = body_of(response);
    return r;
}

int HTTPClient::call_delete(const std::string& url, HttpPackage& response, std::list<_tagHttpHead>* headers) {
    return http_call(url, "DELETE", "", response, headers);
}
