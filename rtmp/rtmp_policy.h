#pragma once
#include <deque>
#include <string>
#include <unordered_map>

// One forward target of a rule in policy.xml.
struct rtmp_fwdurl {
    bool rtmps{false};    // set only from the scheme of a valid rewrite
    std::string url;      // host or host:port of the server to push to
    std::string rewrite;  // publish URL at the target; empty keeps the source's

    // Normalises `rewrite` in place; `name` does not change the result.
    bool valid_rewrite(bool full, std::string& name);
    // Trims `url` in place; refuses an empty target or one that is this server.
    bool valid_host(bool flag);
};

// One forwarding rule: by virtual host (an application URL) or by stream URL.
struct rtmp_vhost {
    std::string name;
    bool full_url{false};
    std::deque<rtmp_fwdurl> forwards;

    // Normalises `name` in place.
    bool valid();
};

// Validates a rule URL; the normalised text is left in `url` either way.
bool rtmp_url_valid(bool full, std::string& url);
// The server text a forward to `target` dials: "host:port", an IPv6 host
// bracketed, the RTMP port when none is given.
std::string rtmp_forward_address(const std::string& target);
// Would a push to `target` come back to this server or go to the centre?
bool is_loopback_forward(std::string target);

using rtmp_rule_map = std::unordered_map<std::string, rtmp_vhost>;

// Drops the targets that name this host at its own RTMP port; a bare own
// address while the server is not on 1935 gets ":1935" and stays.
void filter_loopback(const std::deque<std::string>& addresses, std::unordered_map<std::string, rtmp_vhost>& rules);
