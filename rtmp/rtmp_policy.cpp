#include "rtmp/rtmp_policy.h"

#include "core/config.h"
#include "media/media_url.h"
#include "net/address.h"

namespace {

constexpr auto npos = std::string::npos;

void trim_spaces(std::string& s) {
    auto b = s.find_first_not_of(' ');
    if (b == npos) {
        s.clear();
        return;
    }
    s = s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// "host", "host:port", "[v6]" or "[v6]:port"; an unbracketed text with more
// than one ":" is a bare IPv6 address. The port defaults to the RTMP one.
void split_target(const std::string& t, std::string& host, std::string& port) {
    size_t c = npos;
    if (!t.empty() && t[0] == '[') {
        auto rb = t.find(']');
        if (rb != npos) c = t.find(':', rb);
    } else if (t.find(':') == t.rfind(':')) {
        c = t.find(':');
    }
    host = t.substr(0, c);
    port = c == npos ? std::string() : t.substr(c + 1);
    if (port.empty()) port = "1935";
}

bool same_address(const std::string& a, const std::string& b) {
    std::string ah, ap, bh, bp;
    split_target(a, ah, ap);
    split_target(b, bh, bp);
    return ah == bh && ap == bp;
}

bool is_localhost_name(const std::string& host) {
    std::string h = host;
    for (auto& ch : h) {
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    }
    return h == "localhost";
}

}  // namespace

bool rtmp_url_valid(bool full, std::string& url) {
    trim_spaces(url);
    static const std::string kDefaultPort = ":1935/";
    for (auto p = url.find(kDefaultPort); p != npos; p = url.find(kDefaultPort, p + 1))
        url.replace(p, kDefaultPort.size(), "/");
    if (full) return !url.empty() && rtmp_valid_url(url, "");
    if (url.size() >= 2 && url.compare(url.size() - 2, 2, "/*") == 0) url.erase(url.size() - 2);
    if (!url.empty() && url.back() == '/') url.pop_back();
    return !url.empty() && rtmp_valid_tcurl(url);
}

bool rtmp_vhost::valid() { return rtmp_url_valid(full_url, name); }

bool rtmp_fwdurl::valid_rewrite(bool full, std::string& /*name*/) {
    if (rewrite.empty()) return true;
    if (!rtmp_url_valid(full, rewrite)) return false;
    rtmps = is_rtmps_url(rewrite);
    return true;
}

bool rtmp_fwdurl::valid_host(bool /*flag*/) {
    trim_spaces(url);
    if (url.empty()) return false;
    return !is_loopback_forward(url);
}

bool is_loopback_forward(std::string target) {
    if (target == Config::mCenterRtmp) return true;
    if (!Config::mCenterRtmp.empty() && same_address(target, Config::mCenterRtmp)) return true;
    if (same_address(target, Config::mNatRtmp)) return true;
    std::string host, port;
    split_target(target, host, port);
    if (!is_localhost_name(host) && !Ferrolite::is_localhost_ip(host)) return false;
    return port == std::to_string(Config::mRtmpPort);
}
