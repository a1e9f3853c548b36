/*
 * Splits stream URLs into the fields of media_url and builds from them, or from a request's host
 * and path, the addresses under which a stream is reached by other protocols. Parsing runs through
 * one function, split_url, which the constructor, parse and two of the free functions share. The
 * builders read ports and public NAT addresses from Config, and a NAT address, when set, takes the
 * place of host and port together. Several builders take their arguments by reference and rewrite
 * them, so a caller must not expect its host, path or url to be unchanged afterwards.
 */
#include "media/media_url.h"

#include "core/config.h"
#include "core/platform.h"

#include <climits>

namespace {

constexpr auto npos = std::string::npos;

// Names become path levels of the stream registry and of file trees, so the
// relative-path words and anything a terminal or a file system treats
// specially are refused.
bool valid_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    // Read as unsigned so that bytes from 0x80 up do not turn negative and fail the
    // control-character test; UTF-8 names pass.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    }
    return true;
}

bool valid_port_text(const std::string& p) {
    // Five digits cap v at 99999, so the sum cannot overflow before the range check: 65535 passes,
    // 65536 fails.
    if (p.empty() || p.size() > 5) return false;
    unsigned v = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + unsigned(c - '0');
    }
    return v <= 65535;
}

// The Host header of a request ends up as a directory name; only real host
// forms may pass so a request cannot move the path elsewhere.
bool valid_http_host(const std::string& h) {
    if (h.empty()) return false;
    std::string rest;
    if (h[0] == '[') {
        auto rb = h.find(']');
        if (rb == npos || rb == 1) return false;
        std::string inner = h.substr(1, rb - 1);
        for (char c : inner) {
            // This check also refuses an embedded NUL, at which inet_pton would stop reading and
            // so accept only the front part, and a zone suffix starting with '%'.
            bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            if (!hex && c != ':' && c != '.') return false;
        }
        in6_addr a{};
        if (inet_pton(AF_INET6, inner.c_str(), &a) != 1) return false;
        rest = h.substr(rb + 1);
    } else {
        auto c = h.find(':');
        std::string name = h.substr(0, c);
        // Refusing a leading dot rules out "." and ".." as directory names, while dots further on
        // stay allowed.
        if (name.empty() || name[0] == '.') return false;
        for (char ch : name) {
            bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                      ch == '.' || ch == '-';
            if (!ok) return false;
        }
        if (c == npos) return true;
        // The colon stays in rest, so a host ending in a bare ":" reaches valid_port_text with an
        // empty string and fails.
        rest = h.substr(c);
    }
    if (rest.empty()) return true;
    return rest[0] == ':' && valid_port_text(rest.substr(1));
}

// Host without port by the rule of host(); false for "[" without "]".
bool bare_host(const std::string& address, std::string& out) {
    if (address.empty()) {
        out.clear();
        return true;
    }
    if (address[0] == '[') {
        auto rb = address.find(']');
        if (rb == npos) {
            // The output is filled even on failure: host() ignores the result and hands this text
            // on, while host_url clears it.
            out = address;
            return false;
        }
        out = address.substr(0, rb + 1);
        return true;
    }
    auto c = address.find(':');
    out = (c != npos && c > 0) ? address.substr(0, c) : address;
    return true;
}

// Host directory word shared by the record and live file paths.
bool dir_host(std::string& host) {
    if (!valid_http_host(host)) return false;
    auto lb = host.find('[');
    if (lb != npos) {
        auto rb = host.find(']', lb);
        if (rb == npos) return false;
        host = host.substr(lb, rb - lb + 1);
        // Colons become dashes for the directory name, so "[::1]:80" ends as "[--1]"; http_url
        // turns them back, and the two must stay in step.
        for (auto& ch : host) {
            if (ch == ':') ch = '-';
        }
    } else {
        auto c = host.find(':');
        if (c != npos) host.erase(c);
    }
    // The configured host replaces the request's only after the checks above, so a malformed host
    // is refused even when its text would not be used.
    if (!Config::mNatRtmp.empty()) host = Config::mNatRtmp.substr(0, Config::mNatRtmp.find(':'));
    return true;
}

// Fills the fields step by step; a step that fails leaves the later fields alone.
bool split_url(const std::string& url, media_url& u) {
    auto p = url.find("://");
    if (p == npos) return false;
    u.scheme = url.substr(0, p);
    if (u.scheme.empty()) return false;
    std::string rest = url.substr(p + 3);

    p = rest.find('/');
    if (p == npos) return false;
    std::string auth = rest.substr(0, p);
    u.address = auth;
    if (auth.empty()) return false;
    rest.erase(0, p + 1);

    // The last '@' separates the credentials, so a password may contain one: "u:p@x@h" gives user
    // "u", password "p@x" and address "h".
    auto at = auth.rfind('@');
    if (at != npos) {
        std::string up = auth.substr(0, at);
        u.address = auth.substr(at + 1);
        auto c = up.find(':');
        u.user = up.substr(0, c);
        u.password = c == npos ? std::string() : up.substr(c + 1);
    } else {
        // An object can be parsed again, and credentials from the earlier URL must not survive.
        u.user.clear();
        u.password.clear();
    }

    p = rest.find('/');
    if (p == npos) return false;
    std::string app = rest.substr(0, p);
    rest.erase(0, p + 1);
    if (!valid_name(app)) return false;
    u.app = app;
    // Exactly two path levels are allowed. The query is still attached here, so a slash inside the
    // parameters fails the URL too.
    if (rest.find('/') != npos) return false;

    p = rest.find('?');
    std::string stream = rest.substr(0, p);
    if (!valid_name(stream)) return false;
    u.stream = stream;
    u.params = p == npos ? std::string() : rest.substr(p + 1);
    return true;
}

// Fixed-length scheme drop shared by the tcUrl helpers: the scheme is searched
// anywhere but cut at the front.
bool drop_rtmp_scheme(std::string& s) {
    // Neither scheme text contains the other, so the order of the two tests does not matter, and a
    // match guarantees there are enough characters to cut.
    if (s.find("rtmp://") != npos) {
        s.erase(0, 7);
        return true;
    }
    if (s.find("rtmps://") != npos) {
        s.erase(0, 8);
        return true;
    }
    return false;
}

std::string port_suffix(uint16_t port, uint16_t dflt) {
    return port == dflt ? std::string() : ":" + std::to_string(port);
}

}  // namespace

// Callers treat a bad text as an empty stream, never as an exception.
media_url::media_url(const std::string& url) {
    // The result can be ignored because stream is assigned only after the last check. The clear
    // covers an allocation failure while params is filled, when stream is already set.
    try {
        split_url(url, *this);
    } catch (...) {
        stream.clear();
    }
}

// On false the fields may mix new values with those of an earlier parse, so they are usable only
// after true.
bool media_url::parse(const std::string& url) {
    try {
        return split_url(url, *this);
    } catch (...) {
        return false;
    }
}

bool media_url::is_rec() const { return app == Config::mAppRec; }

std::string media_url::host() const {
    std::string h;
    bare_host(address, h);
    return h;
}

std::string media_url::port() const {
    std::string p;
    if (!address.empty() && address[0] == '[') {
        // Searching for the colon after the bracket keeps those inside an IPv6 address from being
        // taken for the port separator.
        auto rb = address.find(']');
        if (rb != npos) {
            auto c = address.find(':', rb);
            if (c != npos) p = address.substr(c + 1);
        }
    } else {
        auto c = address.find(':');
        if (c != npos) p = address.substr(c + 1);
    }
    // An explicit port is returned as written, without a range check. A trailing colon with
    // nothing after it falls through to the scheme's default, and the scheme must be lower case to
    // match.
    if (!p.empty()) return p;
    if (scheme == "rtmp" || scheme == "rtmps") return "1935";
    if (scheme == "rtsp") return "554";
    if (scheme == "http") return "80";
    if (scheme == "sip") return "5060";
    return std::string();
}

std::string media_url::rtmp_tcurl() {
    std::string r = Config::mRtmpSSL ? "rtmps://" : "rtmp://";
    if (!Config::mNatRtmp.empty()) {
        r += Config::mNatRtmp;
    } else {
        // This lowers the member itself, which is why the method is not const; the comparisons
        // below and later calls of port() rely on lower case.
        for (auto& ch : scheme) {
            if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
        }
        if ((scheme == "rtsp" && !Config::mNatRtsp.empty()) || (scheme == "srt" && !Config::mNatSrt.empty()))
            r += Config::mRtmpIP;
        else
            r += host();
        r += port_suffix(Config::mRtmpPort, 1935);
    }
    // The application is the configured live one, whatever app holds, so a recording's URL also
    // yields a live address here.
    return r + "/" + Config::mAppLive;
}

std::string media_url::rtmp_url() { return rtmp_tcurl() + "/" + stream; }

std::string media_url::rtsp_url() const {
    if (!Config::mNatRtsp.empty()) return "rtsp://" + Config::mNatRtsp + "/" + app + "/" + stream;
    std::string h;
    // With an unclosed bracket the raw address comes back without a scheme, not an empty string.
    if (!bare_host(address, h)) return address;
    return "rtsp://" + h + port_suffix(Config::mRtspPort, 554) + "/" + app + "/" + stream;
}

std::string media_url::srt_url() const {
    if (!Config::mNatSrt.empty()) return Config::mNatSrt + "/" + app + "/" + stream;
    std::string h;
    if (!bare_host(address, h)) return address;
    // The port is written even when it is a common one, and no scheme is put in front.
    return h + ":" + std::to_string(Config::mSrtPort) + "/" + app + "/" + stream;
}

std::string media_url::rec_url(std::string& host, std::string& path) {
    // the record tree is "/rec/<host>/..." and the insert point is fixed
    if (path.compare(0, 5, "/rec/") != 0) return std::string();
    if (!dir_host(host)) return std::string();
    std::string r = path;
    // Five is the length of "/rec/": path "/rec/live/a.mp4" with host "h" gives
    // "/rec/h/live/a.mp4". The caller's path stays as it was, but host now holds the directory
    // form.
    r.insert(5, host + "/");
    return r;
}

std::string media_url::file_url(std::string& host, std::string& path) {
    if (!dir_host(host)) return std::string();
    // No separator is added, so path has to begin with a slash.
    return host + path;
}

std::string media_url::rtmp_url(std::string& host, std::string& path, const std::string& suffix) {
    std::string word = Config::mRtmpSSL ? "rtmps" : "rtmp";
    auto lb = host.find('[');
    if (lb != npos) {
        auto rb = host.find(']', lb);
        if (rb == npos) return std::string();
        auto c = host.find(':', rb);
        if (c != npos) host.erase(c);
    } else {
        auto c = host.find(':');
        if (c != npos) host.erase(c);
    }
    if (!suffix.empty()) {
        // Cuts from the last occurrence to the end, so "/live/a.flv" with suffix ".flv" becomes
        // "/live/a", and a query behind the suffix goes with it.
        auto s = path.rfind(suffix);
        if (s != npos) path.erase(s);
    }
    if (!Config::mNatRtmp.empty()) return word + "://" + Config::mNatRtmp + path;
    return word + "://" + host + port_suffix(Config::mRtmpPort, 1935) + path;
}

std::string media_url::host_url(std::string& host) {
    std::string h;
    if (!bare_host(host, h)) h.clear();
    host = h;
    return host;
}

std::string media_url::http_url(bool ssl, std::string& url, const std::string& prefix) {
    // Work happens on a copy, so the failure return below leaves the caller's url untouched. The
    // input is "host/path" without a scheme; with no slash in it, prefix and port are not applied.
    std::string u = url;
    auto slash = u.find('/');
    if (slash != npos) {
        const std::string& nat = ssl ? Config::mNatHttps : Config::mNatHttp;
        if (!nat.empty()) {
            u = nat + prefix + u.substr(slash);
        } else {
            std::string hp = u.substr(0, slash);
            std::string tail = prefix + u.substr(slash);
            // Undoes the dashes made by dir_host, only inside brackets because ordinary host names
            // may contain real ones. With port 8080, "[--1]/x" becomes "[::1]:8080/x".
            if (!hp.empty() && hp[0] == '[') {
                for (auto& ch : hp) {
                    if (ch == '-') ch = ':';
                }
            }
            size_t c = npos;
            if (!hp.empty() && hp[0] == '[') {
                auto rb = hp.find(']');
                if (rb == npos) return std::string();
                c = hp.find(':', rb);
            } else {
                c = hp.find(':');
            }
            if (c != npos) hp.erase(c);
            hp += ":" + std::to_string(ssl ? Config::mHttpsPort : Config::mHttpPort);
            u = hp + tail;
        }
    }
    url = (ssl ? "https://" : "http://") + u;
    return url;
}

std::string media_url::flv_url(bool ssl, std::string& url, bool websocket, const std::string& suffix) {
    std::string u;
    if (url.compare(0, 7, "rtmp://") == 0)
        u = url.substr(4);
    else if (url.compare(0, 8, "rtmps://") == 0)
        u = url.substr(5);
    else
        return std::string();

    const std::string& nat = ssl ? Config::mNatHttps : Config::mNatHttp;
    if (!nat.empty()) {
        // The text still starts with "://", so searching from index 3 skips those slashes and
        // finds the start of the path.
        auto slash = u.find('/', 3);
        if (slash != npos) u = "://" + nat + u.substr(slash);
    } else {
        std::string port = ":" + std::to_string(ssl ? Config::mHttpsPort : Config::mHttpPort);
        // Index 0 is the colon of "://"; starting at 1 finds the port's colon, and for a bracketed
        // address the search moves past the bracket.
        size_t from = 1;
        if (u.find('[') != npos) {
            auto rb = u.find(']');
            if (rb == npos) return std::string();
            from = rb + 1;
        }
        auto c = u.find(':', from);
        if (c != npos) {
            auto slash = u.find('/', c);
            if (slash == npos) return std::string();
            // Swaps the RTMP port for the HTTP one: "://h:1935/live/a" with port 8080 becomes
            // "://h:8080/live/a".
            u.replace(c, slash - c, port);
        } else {
            auto slash = u.find('/', 3);
            if (slash == npos) return std::string();
            u.insert(slash, port);
        }
    }
    const char* word = websocket ? (ssl ? "wss" : "ws") : (ssl ? "https" : "http");
    url = word + u;
    // The suffix is only in the returned string; url receives the address without it.
    return url + suffix;
}

bool rtmp_valid_url(const std::string& url, const std::string& apps) {
    media_url u;
    if (!split_url(url, u)) return false;
    if (apps.empty()) return true;
    size_t from = 0;
    while (true) {
        auto comma = apps.find(',', from);
        // Items must match whole and spaces are not trimmed. For "live,rec" the first round
        // compares "live", the second starts at 5 and compares "rec". An empty item cannot match,
        // as app is never empty here.
        if (apps.compare(from, comma == npos ? npos : comma - from, u.app) == 0) return true;
        if (comma == npos) return false;
        from = comma + 1;
    }
}

bool stream_name_fits_file(const std::string& stream) {
#ifdef NAME_MAX
    constexpr size_t kNameMax = NAME_MAX;
#else
    constexpr size_t kNameMax = 255;
#endif
    // The length is in bytes, so a name in UTF-8 reaches the limit with fewer characters.
    return stream.size() <= kNameMax;
}

bool is_rtmps_url(const std::string& url) {
    return url.find("rtmp://") == npos && url.find("rtmps://") != npos;
}

bool rtmp_valid_tcurl(const std::string& tcurl) {
    std::string s = tcurl;
    if (!drop_rtmp_scheme(s)) return false;
    auto slash = s.find('/');
    if (slash == npos) return false;
    s.erase(0, slash + 1);
    if (s.find('/') != npos) return false;
    // The query is cut before the name check, so its characters are not held to the name rules,
    // apart from the slash refused above.
    return valid_name(s.substr(0, s.find('?')));
}

bool rtmp_parse_path(const std::string& url, std::string& key) {
    // The output is also the work buffer, so after false it holds the whole or partly cut URL.
    key = url;
    if (!drop_rtmp_scheme(key)) return false;
    auto slash = key.find('/');
    if (slash == npos) return false;
    key.erase(0, slash + 1);
    auto q = key.find('?');
    if (q != npos) key.erase(q);
    return true;
}

bool rtmp_parse_url(const std::string& url, std::string& tcurl, std::string& stream) {
    std::string s = url;
    if (!drop_rtmp_scheme(s)) return false;
    auto slash = s.find('/');
    if (slash == npos) return false;
    s.erase(0, slash + 1);
    slash = s.find('/');
    if (slash == npos) return false;
    s.erase(0, slash + 1);
    stream = s;
    // What is left in s is the tail of url, so the lengths give the split; the extra one drops the
    // slash between application and stream. The scheme stays in tcurl, and the query stays in
    // stream.
    tcurl = url.substr(0, url.size() - s.size() - 1);
    return true;
}

bool rtmp_parse_tcurl(const std::string& tcurl, std::string& scheme, std::string& host, std::string& app) {
    if (tcurl.find("rtmp://") != npos)
        scheme = "rtmp://";
    else if (tcurl.find("rtmps://") != npos)
        scheme = "rtmps://";
    else
        return false;
    std::string s = tcurl.substr(scheme.size());
    auto slash = s.find('/');
    if (slash == npos) return false;
    host = s.substr(0, slash);
    // Everything after the first slash is taken, including further levels and a query.
    app = s.substr(slash + 1);
    return true;
}

void rtmp_parse_param(std::string& url, std::string& params) {
    auto q = url.find('?');
    // Without a '?' params keeps its earlier content, so the caller has to start with it empty.
    if (q == npos) return;
    params = url.substr(q + 1);
    url.erase(q);
}

std::string to_live_url(const std::string& url) {
    media_url u;
    if (!split_url(url, u)) return std::string();
    // Only recording URLs are rebuilt; others come back exactly as given, and a malformed one
    // gives an empty string.
    if (u.app != Config::mAppRec) return url;
    std::string r = u.scheme + "://";
    if (!u.user.empty()) r += u.password.empty() ? u.user + "@" : u.user + ":" + u.password + "@";
    r += u.address + "/" + Config::mAppLive + "/" + u.stream;
    if (!u.params.empty()) r += "?" + u.params;
    return r;
}

void host_port(std::string& host, int port) { ansi_host_port(host, port); }

void ansi_host_port(std::string& host, int port) {
    // Any colon counts as a port already present, so repeated calls append it once.
    if (host.find(':') == npos) host += ":" + std::to_string(unsigned(port));
}
