/*
 * Finds the handler for a management path and holds the checks that handlers share. process asks
 * match for the table entry and runs it; a local-only handler then calls refuse_remote, which
 * tests the peer, the Host (through trusted_host) and the Origin in turn.
 */
#include "api/http_api.h"

#include "core/platform.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/config.h"
#include "core/result.h"
#include "http/http_package.h"
#include "http/http_session.h"

namespace {

// tried in this order; the first word found anywhere in the path wins
const HTTPApi::command kCommands[] = {
    {"status", &HTTPApi::status},     {"live", &HTTPApi::stream},        {"whip", &HTTPApi::whiplist},
    {"rec", &HTTPApi::reclist},       {"vod", &HTTPApi::vodlist},        {"policy", &HTTPApi::policy},
    {"config", &HTTPApi::config},     {"ipblack", &HTTPApi::ipblack},    {"gb28181", &HTTPApi::gb28181},
    {"forward", &HTTPApi::forward},   {"version", &HTTPApi::version},    {"statistics", &HTTPApi::statistics},
};

bool numeric_host(const std::string& name) {
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, name.c_str(), &v4) == 1 || inet_pton(AF_INET6, name.c_str(), &v6) == 1;
}

// the host part of a "host[:port]" or "[v6][:port]" text
std::string host_part(const std::string& host) {
    if (!host.empty() && host[0] == '[') {
        size_t end = host.find(']');
        // "[::1]:8080" gives "::1"; a missing bracket gives an empty name, which trusted_host
        // refuses.
        return end == std::string::npos ? std::string() : host.substr(1, end - 1);
    }
    size_t colon = host.find(':');
    if (colon != std::string::npos && host.find(':', colon + 1) != std::string::npos) return host;  // bare v6
    return host.substr(0, colon);
}

bool same_name(const std::string& a, const std::string& b) {
    // Empty names do not match even each other, so an unset nat or centre address lets nothing
    // through.
    if (a.size() != b.size() || a.empty()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

const HTTPApi::command* HTTPApi::commands(size_t& count) {
    count = sizeof(kCommands) / sizeof(kCommands[0]);
    return kCommands;
}

const HTTPApi::command* HTTPApi::match(const std::string& path) {
    // The search covers the whole path, so "/api/config/status" runs status, which stands earlier
    // in the table than config.
    for (const command& c : kCommands)
        if (path.find(c.word) != std::string::npos) return &c;
    return nullptr;
}

int HTTPApi::process(const std::string& path, HTTPSession* session, HttpPackage& request) {
    const command* c = match(path);
    if (!c) return Ferrolite::kNoCommand;
    // The handler's own result is dropped: kOk says only that a command ran.
    c->handler(session, request);
    return Ferrolite::kOk;
}

bool HTTPApi::trusted_host(const std::string& host) {
    std::string name = host_part(host);
    if (name.empty()) return false;
    if (numeric_host(name) || same_name(name, "localhost")) return true;
    // One zero byte is kept back, so a name that fills the buffer still ends.
    char self[256] = {0};
    if (gethostname(self, sizeof(self) - 1) == 0 && same_name(name, self)) return true;
    // host_part cuts the port here too, so a configured "media:1935" accepts the Host
    // "media:8080".
    for (const std::string* nat : {&Config::mNatRtmp, &Config::mNatRtsp, &Config::mNatHttp, &Config::mNatHttps,
                                   &Config::mNatSrt, &Config::mNatSip, &Config::mNatTurn, &Config::mNatRtp,
                                   &Config::mCenterRtmp, &Config::mCenterHttp})
        if (same_name(name, host_part(*nat))) return true;
    return false;
}

bool HTTPApi::refuse_remote(HTTPSession* session, HttpPackage& request) {
    bool ok = session->is_local_peer();
    const std::string host = request.get_value("host");
    if (ok) ok = trusted_host(host);
    const std::string origin = session->response_origin();
    if (ok && !origin.empty()) ok = origin == "http://" + host || origin == "https://" + host;
    if (!ok) session->send_failed("403", "Forbidden");
    return !ok;
}

std::string HTTPApi::log_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // The backslash is escaped as well; otherwise a typed "\x0a" would look the same in the
        // log as a real line feed.
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

