/*
 * Decides which push targets and rewrite urls a forwarding rule may carry, and loads, copies and
 * swaps the rule maps of RTMPManager. Loading goes from policy.xml through read_rules, which puts
 * the texts through the validators here; these tidy them in place, so the stored form is the
 * normalised one. Targets that lead to the configured centre or NAT address, or back to this
 * server, are dropped there, and loadConfig then removes those naming one of the host's own
 * addresses. The policy lock guards both maps, and loadPolicy leaves taking it to its caller.
 */
#include "rtmp/rtmp_policy.h"

#include <algorithm>

#include "core/config.h"
#include "core/log.h"
#include "core/markup.h"
#include "rtmp/rtmp_manager.h"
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
    // npos stands for "no port": substr(0, npos) then keeps the whole text as host. "[::1]:1936"
    // gives "[::1]" and "1936"; "::1" has several colons outside brackets, so it stays whole and
    // gets 1935.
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

// A port text as the forwarder reads it: its leading digits, cut to 16 bits.
uint16_t port_number(const std::string& text) {
    uint32_t v = 0;
    // Stops at the first non-digit, so "1935/live" reads as 1935 and a text without leading digits
    // as 0; the cut to 16 bits turns 65537 into 1.
    for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + uint32_t(text[i] - '0');
    return uint16_t(v);
}

// Where a push to `target` goes, read as the forwarder reads it: the RTMP
// port appended to a target without one, then a server text of hosts and
// one port.
bool forward_hosts(const std::string& target, std::deque<std::string>& hosts, uint16_t& port) {
    port = 0;
    return Ferrolite::from_server(rtmp_forward_address(target), hosts, port);
}

// Each host resolved as the forwarder's connect resolves it (numeric forms
// included, the configured family).
std::deque<sockaddr_storage> resolve_hosts(const std::deque<std::string>& hosts, uint16_t port) {
    std::deque<sockaddr_storage> out;
    for (const auto& h : hosts) {
        sockaddr_storage a{};
        // A host that does not resolve is skipped, so the result may be shorter than the input, or
        // empty.
        if (Ferrolite::str2addr(h, port, a)) out.push_back(a);
    }
    return out;
}

bool same_host(const sockaddr_storage& x, const sockaddr_storage& y) {
    sockaddr_storage a, b;
    Ferrolite::addr_unmap(x, a);
    Ferrolite::addr_unmap(y, b);
    return Ferrolite::addr_equal(a, b);
}

// Equal texts, or the same port and an address both hosts resolve to.
bool same_address(const std::string& a, const std::string& b) {
    std::string ah, ap, bh, bp;
    split_target(a, ah, ap);
    split_target(b, bh, bp);
    if (port_number(ap) != port_number(bp)) return false;
    // Equal host texts settle it without a lookup: "cdn" and "cdn:1935" match even when the name
    // cannot be resolved.
    if (ah == bh) return true;
    if (ah.empty() || bh.empty()) return false;
    std::deque<std::string> xh, yh;
    uint16_t px = 0, py = 0;
    // The ports are compared again because from_server parses them here, not port_number.
    if (!forward_hosts(a, xh, px) || !forward_hosts(b, yh, py) || px != py) return false;
    for (const auto& i : resolve_hosts(xh, px))
        for (const auto& j : resolve_hosts(yh, py))
            if (same_host(i, j)) return true;
    return false;
}

// The unspecified address connects to this machine too.
bool connects_here(const sockaddr_storage& a) {
    sockaddr_storage u;
    Ferrolite::addr_unmap(a, u);
    if (u.ss_family == AF_INET && reinterpret_cast<const sockaddr_in&>(u).sin_addr.s_addr == htonl(INADDR_ANY))
        return true;
    if (u.ss_family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(u).sin6_addr))
        return true;
    return Ferrolite::is_localhost_ip(u);
}

bool is_localhost_name(const std::string& host) {
    std::string h = host;
    for (auto& ch : h) {
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    }
    return h == "localhost";
}

}  // namespace

std::string rtmp_forward_address(const std::string& target) {
    std::string host, port;
    split_target(target, host, port);
    // A bare IPv6 host needs brackets before a port can follow: "::1" becomes "[::1]:1935", while
    // "[::1]" is left as it is.
    if (host.find(':') != npos && host[0] != '[') host = "[" + host + "]";
    return host + ":" + port;
}


bool rtmp_url_valid(bool full, std::string& url) {
    trim_spaces(url);
    // the text goes into policy.xml, a publish command and log lines
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f) return false;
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
    // An empty rewrite is valid and leaves `rtmps` unchanged; otherwise the flag is taken from the
    // normalised text.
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

// True when a push to `target` would reach the centre, the NAT address or this server's own RTMP
// port. The text comparisons come first and the lookups last; a target that cannot be parsed or
// resolved counts as not loopback, so valid_host keeps it.
bool is_loopback_forward(std::string target) {
    if (target == Config::mCenterRtmp) return true;
    if (!Config::mCenterRtmp.empty() && same_address(target, Config::mCenterRtmp)) return true;
    if (same_address(target, Config::mNatRtmp)) return true;
    std::string host, port;
    split_target(target, host, port);
    if ((is_localhost_name(host) || Ferrolite::is_localhost_ip(host)) && port_number(port) == Config::mRtmpPort)
        return true;
    // and the spellings the forwarder's resolver reads as this machine
    std::deque<std::string> hosts;
    uint16_t to_port = 0;
    if (!forward_hosts(target, hosts, to_port) || to_port != Config::mRtmpPort) return false;
    for (const auto& a : resolve_hosts(hosts, to_port))
        if (connects_here(a)) return true;
    return false;
}

void filter_loopback(const std::deque<std::string>& addresses, std::unordered_map<std::string, rtmp_vhost>& rules) {
    const std::string port = std::to_string(Config::mRtmpPort);
    for (const auto& a : addresses) {
        const std::string own = a + ":" + port;
        for (auto& kv : rules) {
            auto& targets = kv.second.forwards;
            for (auto it = targets.begin(); it != targets.end();) {
                if ((it->url == a && Config::mRtmpPort == 1935) || it->url == own) {
                    log_info("%s is loopback address & skip it!", it->url.c_str());
                    // erase returns the next element, so the increment below must be skipped; the
                    // log line comes first because it reads the erased entry.
                    it = targets.erase(it);
                    continue;
                }
                if (it->url == a) it->url += ":1935";
                ++it;
            }
        }
    }
}

namespace {

// Reads every `item` element of the first `section` child of the root.
void read_rules(CMarkup& xml, const char* section, const char* item, bool full, RTMPManager::rule_map& rules) {
    // Starts again from the first child, so the two sections may stand in either order in the
    // file.
    xml.ResetMainPos();
    if (!xml.FindElem(section)) return;
    xml.IntoElem();
    while (xml.FindElem(item)) {
        rtmp_vhost rule;
        rule.full_url = full;
        rule.name = xml.GetAttrib("name");
        // Skipping happens before IntoElem, which keeps the IntoElem and OutOfElem calls paired.
        // valid() has also normalised the name, which becomes the key below.
        if (!rule.valid()) continue;
        xml.IntoElem();
        while (xml.FindElem("forward")) {
            rtmp_fwdurl target;
            target.url = xml.GetData();
            target.rewrite = xml.GetAttrib("rewrite");
            // A rejected target is left out without dropping its rule, so a rule can end up with
            // no forwards. valid_host runs first and trims the url that is stored.
            if (target.valid_host(full) && target.valid_rewrite(full, rule.name)) rule.forwards.push_back(target);
        }
        xml.OutOfElem();
        // emplace keeps the first rule when two names normalise to the same key; the later one is
        // discarded.
        rules.emplace(rule.name, std::move(rule));
    }
    xml.OutOfElem();
}

}  // namespace

void RTMPManager::loadPolicy() {
    m_urlRules.clear();
    m_vhostRules.clear();
    CMarkup xml;
    // The maps are already empty here, so a missing file or root element leaves no policy rather
    // than the previous one.
    if (!xml.Load("policy.xml") || !xml.FindElem("policy")) return;
    xml.IntoElem();
    read_rules(xml, "vhosts", "vhost", false, m_vhostRules);
    read_rules(xml, "urls", "url", true, m_urlRules);
    xml.OutOfElem();
}

void RTMPManager::loadConfig() {
    // Held for the whole load, including the host lookups made while targets are checked, so
    // getPolicy and setPolicy never see half-filled maps.
    CAutoLock g(m_policyLock);
    loadPolicy();
    for (auto it = m_urlRules.begin(); it != m_urlRules.end();) {
        if (!rtmp_valid_url(it->first, "")) {
            log_info("vhosts url(%s) invalid & skip it.", it->first.c_str());
            it = m_urlRules.erase(it);
        } else {
            ++it;
        }
    }
    std::deque<std::string> all;
    Ferrolite::get_host_ip(all);
    std::deque<std::string> own;
    for (const auto& a : all) {
        // Keeps the first occurrence of each address, so the filter makes one pass per distinct
        // address.
        if (std::find(own.begin(), own.end(), a) == own.end()) own.push_back(a);
    }
    filter_loopback(own, m_urlRules);
    filter_loopback(own, m_vhostRules);
}

void RTMPManager::getPolicy(rule_map& url_rules, rule_map& vhost_rules) {
    CAutoLock g(m_policyLock);
    for (const auto& kv : m_urlRules) url_rules.emplace(kv.first, kv.second);
    for (const auto& kv : m_vhostRules) vhost_rules.emplace(kv.first, kv.second);
}

// Publishing applications get the new rules before the swap, because afterwards the arguments hold
// the old ones.
void RTMPManager::setPolicy(rule_map& url_rules, rule_map& vhost_rules) {
    // the registry lock keeps publishers from being installed mid-swap
    CAutoLock g(m_registryLock);
    for (auto& kv : m_applications)
        if (kv.second->has_publisher()) kv.second->refresh_forward(url_rules, vhost_rules);
    // Taken after the loop, so it is not held during refresh_forward, and after the registry lock,
    // as the lock order demands.
    CAutoLock p(m_policyLock);
    m_urlRules.swap(url_rules);
    m_vhostRules.swap(vhost_rules);
}
