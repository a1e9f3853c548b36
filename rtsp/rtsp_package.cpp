/*
 * Parses and prints the text parts of RTSP messages: URLs with their queries, header fields, the
 * body length and the status code. A raw URL is split at its separators first and percent-decoded
 * afterwards, so an encoded separator stays data. Header fields sit in a list in arrival order;
 * lookups ignore case and return the first match, while the strict length check walks every match.
 * Responses are filled through one routine and printed by the same method as requests.
 */
#include "rtsp/rtsp_package.h"

#include <cerrno>
#include <cstdlib>
#include <strings.h>

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string rtsp_decode_url(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a "%4" at the end is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%2F" gives 2 and 15, joined to 0x2F, a slash. Skipping the digits means the
                // result is not decoded again: "%2541" becomes "%41".
                out += static_cast<char>((hi << 4) | lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool rtsp_has_control(const std::string& text) {
    // Unsigned, because with a signed char the bytes of UTF-8 text would be negative and pass for
    // control bytes.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

bool rtsp_key_value(const std::string& text, const std::string& sep, std::string& name, std::string& value) {
    if (text.empty() || sep.empty()) return false;
    size_t p = text.find(sep);
    if (p == std::string::npos) return false;
    name = text.substr(0, p);
    value = text.substr(p + sep.size());
    return true;
}

bool rtsp_get_query(const std::string& raw_url, std::vector<rtsp_attr>& list) {
    size_t q = raw_url.find('?');
    if (q == std::string::npos) return false;
    size_t p = q + 1;
    // p may equal the size, as after a trailing "?" or "&"; substr then yields an empty piece,
    // which adds nothing. "u?a=1&b" appends only the pair a and 1.
    while (p <= raw_url.size()) {
        size_t amp = raw_url.find('&', p);
        if (amp == std::string::npos) amp = raw_url.size();
        std::string name, value;
        if (rtsp_key_value(raw_url.substr(p, amp - p), "=", name, value))
            list.emplace_back(rtsp_decode_url(name), rtsp_decode_url(value));
        p = amp + 1;
    }
    return true;
}

void RTSPPackage::set_url(const std::string& raw) {
    m_raw_url = raw;
    // decoded once, after the split: an encoded "?" or "%25" stays what it says
    size_t q = raw.find('?');
    m_url = {"url", rtsp_decode_url(raw.substr(0, q))};
    rtsp_get_query(raw, m_query);
}

void RTSPPackage::set_field(const std::string& name, const std::string& value) {
    if (name.empty() || value.empty()) return;
    m_fields.emplace_back(name, value);
}

std::string RTSPPackage::get_url(bool with_query) const {
    if (!with_query || m_query.empty()) return m_url.value;
    std::string out = m_url.value;
    out += '?';
    for (size_t i = 0; i < m_query.size(); ++i) {
        if (i) out += '&';
        out += m_query[i].name;
        out += '=';
        out += m_query[i].value;
    }
    return out;
}

std::string RTSPPackage::get_field(const std::string& name) const {
    for (const auto& f : m_fields)
        if (same_name(f.name, name)) return f.value;
    return {};
}

std::string RTSPPackage::get_query(const std::string& name) const {
    for (const auto& q : m_query)
        if (q.name == name) return q.value;
    return {};
}

long RTSPPackage::get_length() const {
    std::string v = get_field("Content-Length");
    if (v.empty()) return 0;
    // strtol stops at the first non-digit, so "12abc" reads as 12 here while content_length
    // refuses it.
    return std::strtol(v.c_str(), nullptr, 10);
}

int RTSPPackage::content_length(int64_t& length) const {
    length = 0;
    bool seen = false;
    for (const auto& f : m_fields) {
        if (!same_name(f.name, "Content-Length")) continue;
        // trailing blanks are tolerated, nothing else beside the digits
        size_t end = f.value.find_last_not_of(" \t");
        std::string v = f.value.substr(0, end == std::string::npos ? 0 : end + 1);
        // Eighteen digits always fit in an int64_t, so the sum below cannot overflow.
        if (v.empty() || v.size() > 18) return -1;
        int64_t n = 0;
        for (char c : v) {
            if (c < '0' || c > '9') return -1;
            n = n * 10 + (c - '0');
        }
        // Repeated fields are accepted when they agree: 5 and 5 pass, 5 and 6 fail. After a
        // failure length may still hold the first value, so callers must check the return.
        if (seen && n != length) return -1;
        seen = true;
        length = n;
    }
    return 0;
}

int RTSPPackage::status_code() const {
    const std::string& s = m_status.value;
    // At most three digits and no range check: "99" returns 99.
    if (s.empty() || s.size() > 3) return -1;
    int n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

std::string RTSPPackage::to_string(bool first_line_only) const {
    std::string out;
    out.reserve(128 + m_fields.size() * 32);
    if (m_type) {
        out += m_method.value;
        out += ' ';
        out += m_url.value;
        out += ' ';
        out += m_version.value;
    } else {
        out += m_version.value;
        out += ' ';
        out += m_status.value;
        out += ' ';
        out += m_reason.value;
    }
    out += "\r\n";
    if (first_line_only) return out;
    for (const auto& f : m_fields) {
        out += f.name;
        out += ": ";
        out += f.value;
        out += "\r\n";
    }
    // The blank line ends the header block and is written even when there are no fields.
    out += "\r\n";
    return out;
}

void RTSPResponse::init_ok(const std::string& cseq) { init_failed("200", "OK", cseq); }

// Fields are appended, not replaced, so call this once per response; a second call would repeat
// Server and CSeq.
void RTSPResponse::init_failed(const std::string& status, const std::string& reason, const std::string& cseq) {
    set_version("RTSP/1.0");
    set_status(status);
    set_reason(reason);
    set_field("Server", "lumen_castd");
    set_field("CSeq", cseq);
}
