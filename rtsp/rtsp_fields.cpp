#include "rtsp/rtsp_fields.h"

#include <openssl/rand.h>
#include <strings.h>

#include <cstdio>

#include "core/digest.h"
#include "core/text.h"

namespace {

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return {};
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

bool parse_number(const std::string& s, int lo, int hi, int& out) {
    if (s.empty() || s.size() > 6) return false;
    int n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n < lo || n > hi) return false;
    out = n;
    return true;
}

bool key_is(const std::string& piece, const char* key, std::string& value) {
    size_t eq = piece.find('=');
    std::string k = trim(piece.substr(0, eq));
    if (strcasecmp(k.c_str(), key) != 0) return false;
    value = eq == std::string::npos ? std::string() : trim(piece.substr(eq + 1));
    return true;
}

std::string unquote(const std::string& s) {
    std::string t = trim(s);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') return t.substr(1, t.size() - 2);
    return t;
}

}  // namespace

bool rtsp_parse_pair(const std::string& text, int lo, int hi, int& first, int& second) {
    std::string t = trim(text);
    size_t dash = t.find('-');
    int a = 0, b = 0;
    if (dash == std::string::npos) {
        if (!parse_number(t, lo, hi, a) || a + 1 > hi) return false;
        b = a + 1;
    } else if (!parse_number(t.substr(0, dash), lo, hi, a) || !parse_number(t.substr(dash + 1), lo, hi, b)) {
        return false;
    }
    first = a;
    second = b;
    return true;
}

int rtsp_parse_transport(const std::string& value, rtsp_transport& out) {
    out = rtsp_transport{};
    // alternatives are separated by ","; the first is the one answered
    std::string spec = value.substr(0, value.find(','));
    size_t p = 0;
    while (p <= spec.size()) {
        size_t semi = spec.find(';', p);
        if (semi == std::string::npos) semi = spec.size();
        std::string piece = spec.substr(p, semi - p);
        if (!trim(piece).empty()) out.pieces.push_back(piece);
        p = semi + 1;
    }
    if (out.pieces.empty()) return kRtspBadRequest;
    const std::string& proto = out.pieces[0];
    if (proto.find("RTP/AVP/TCP") != std::string::npos)
        out.tcp = true;
    else if (proto.find("RTP/AVP") == std::string::npos)
        return kRtspBadRequest;
    for (size_t i = 1; i < out.pieces.size(); ++i) {
        std::string v;
        const std::string& piece = out.pieces[i];
        if (key_is(piece, "multicast", v)) {
            out.multicast = true;
        } else if (key_is(piece, "client_port", v)) {
            if (!rtsp_parse_pair(v, 1, 65535, out.client_port[0], out.client_port[1]))
                return kRtspUnsupportedTransport;
        } else if (key_is(piece, "interleaved", v)) {
            if (!rtsp_parse_pair(v, 0, 255, out.interleaved[0], out.interleaved[1]))
                return kRtspUnsupportedTransport;
        }
    }
    return 0;
}

std::string rtsp_session_id(const std::string& value) { return trim(value.substr(0, value.find(';'))); }

std::string rtsp_url::hostport() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return h + ":" + std::to_string(port);
}

std::string rtsp_url::plain() const {
    std::string out = scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
    if (port != 554) out += ":" + std::to_string(port);
    return out + path;
}

bool rtsp_split_url(const std::string& text, rtsp_url& out) {
    out = rtsp_url{};
    size_t sep = text.find("://");
    if (sep == std::string::npos) return false;
    out.scheme = text.substr(0, sep);
    if (strcasecmp(out.scheme.c_str(), "rtsp") != 0 && strcasecmp(out.scheme.c_str(), "rtsps") != 0) return false;
    size_t start = sep + 3;
    size_t slash = text.find('/', start);
    std::string authority = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    out.path = slash == std::string::npos ? "/" : text.substr(slash);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        std::string info = authority.substr(0, at);
        authority = authority.substr(at + 1);
        out.has_userinfo = true;
        size_t colon = info.find(':');
        out.user = rtsp_decode_url(info.substr(0, colon));
        if (colon != std::string::npos) out.password = rtsp_decode_url(info.substr(colon + 1));
    }
    std::string port;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        out.host = authority.substr(1, close - 1);
        std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            port = rest.substr(1);
        }
    } else {
        size_t colon = authority.find(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
    }
    if (out.host.empty()) return false;
    if (!port.empty()) {
        int n = 0;
        if (!parse_number(port, 1, 65535, n)) return false;
        out.port = static_cast<uint16_t>(n);
    }
    return true;
}

std::string rtsp_strip_userinfo(const std::string& text) {
    size_t sep = text.find("://");
    if (sep == std::string::npos) return text;
    size_t start = sep + 3;
    size_t slash = text.find('/', start);
    size_t at = text.rfind('@', slash == std::string::npos ? std::string::npos : slash);
    if (at == std::string::npos || at < start) return text;
    return text.substr(0, start) + text.substr(at + 1);
}

std::string rtsp_md5_hex(const std::string& text) {
    MY_MD5_CTX ctx;
    unsigned char digest[16];
    MY_MD5Init(&ctx);
    MY_MD5Update(&ctx, reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()));
    MY_MD5Final(digest, &ctx);
    static const char* hex = "0123456789abcdef";
    std::string out(32, '0');
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    return out;
}

std::vector<rtsp_attr> rtsp_auth_params(const std::string& text) {
    std::vector<rtsp_attr> out;
    size_t p = 0;
    while (p < text.size()) {
        size_t end = p;
        bool quoted = false;
        while (end < text.size() && (quoted || text[end] != ',')) {
            if (text[end] == '"') quoted = !quoted;
            if (quoted && text[end] == '\\' && end + 1 < text.size()) ++end;
            ++end;
        }
        std::string item = text.substr(p, end - p);
        size_t eq = item.find('=');
        if (eq != std::string::npos) {
            std::string name = trim(item.substr(0, eq));
            if (!name.empty()) out.emplace_back(name, unquote(item.substr(eq + 1)));
        }
        p = end + 1;
    }
    return out;
}

std::string rtsp_auth::basic_auth() const { return "Basic " + base64_encode(user + ":" + password); }

std::string rtsp_auth::digest_auth(const std::string& method, const std::string& uri) {
    const std::string ha1 = rtsp_md5_hex(user + ":" + realm + ":" + password);
    const std::string ha2 = rtsp_md5_hex(method + ":" + uri);
    std::string response;
    char count[9] = {0};
    if (!qop.empty()) {
        ++nc;
        snprintf(count, sizeof(count), "%08x", nc);
        if (cnonce.empty()) {
            unsigned char r[8] = {0};
            RAND_bytes(r, sizeof(r));
            static const char* hex = "0123456789abcdef";
            for (unsigned char c : r) {
                cnonce += hex[c >> 4];
                cnonce += hex[c & 15];
            }
        }
        response = rtsp_md5_hex(ha1 + ":" + nonce + ":" + count + ":" + cnonce + ":" + qop + ":" + ha2);
    } else {
        response = rtsp_md5_hex(ha1 + ":" + nonce + ":" + ha2);
    }
    std::string out = "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" +
                      uri + "\", response=\"" + response + "\"";
    if (!algorithm.empty()) out += ", algorithm=" + algorithm;
    if (!opaque.empty()) out += ", opaque=\"" + opaque + "\"";
    if (!qop.empty()) out += ", qop=" + qop + ", nc=" + count + ", cnonce=\"" + cnonce + "\"";
    return out;
}

std::string rtsp_auth::auth_value(const std::string& method, const std::string& uri) {
    return nonce.empty() ? basic_auth() : digest_auth(method, uri);
}

int rtsp_auth::challenge(const std::string& value) {
    std::string v = trim(value);
    if (v.size() >= 5 && strncasecmp(v.c_str(), "Basic", 5) == 0 && (v.size() == 5 || v[5] == ' ')) {
        for (const auto& a : rtsp_auth_params(v.substr(5)))
            if (strcasecmp(a.name.c_str(), "realm") == 0) realm = a.value;
        nonce.clear();
        enabled = true;
        return 1;
    }
    if (v.size() < 7 || strncasecmp(v.c_str(), "Digest", 6) != 0 || v[6] != ' ') return -1;
    std::string r, n, o, alg, q;
    for (const auto& a : rtsp_auth_params(v.substr(7))) {
        const char* name = a.name.c_str();
        if (strcasecmp(name, "realm") == 0) r = a.value;
        else if (strcasecmp(name, "nonce") == 0) n = a.value;
        else if (strcasecmp(name, "opaque") == 0) o = a.value;
        else if (strcasecmp(name, "algorithm") == 0) alg = a.value;
        else if (strcasecmp(name, "qop") == 0) q = a.value;
    }
    if (r.empty() || n.empty()) return -1;
    if (!alg.empty() && strcasecmp(alg.c_str(), "MD5") != 0) return -1;
    // qop is a list; "auth" is the only one answered, none answers in the old form
    std::string chosen;
    for (size_t p = 0; p <= q.size();) {
        size_t c = q.find(',', p);
        if (c == std::string::npos) c = q.size();
        if (strcasecmp(trim(q.substr(p, c - p)).c_str(), "auth") == 0) chosen = "auth";
        p = c + 1;
    }
    realm = r;
    nonce = n;
    opaque = o;
    algorithm = alg;
    qop = chosen;
    nc = 0;
    cnonce.clear();
    enabled = true;
    return 2;
}
