/*
 * Turns the JSON body of a forward order into a checked plan without touching any running state.
 * Faults come in two grades: one in the body, the id or a member's type ends the whole request
 * with a code, while a bad target or rewrite only marks its own entry with a refusal and the loop
 * goes on. The wrapper at the end hands out either a complete plan or an empty one, and target
 * checking is split into host and port helpers.
 */
#include "api/api_forward.h"

#include "core/platform.h"

#include "rtmp/rtmp_policy.h"

namespace api_body {

namespace {

outcome fail(int code, std::string reason) { return outcome{code, std::move(reason)}; }
outcome type_error(const std::string& what) { return fail(500, "Json type error: " + what); }

bool name_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
           c == '_';
}

bool valid_name(const std::string& host) {
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
    bool numeric = true;
    for (unsigned char c : host) {
        if (!name_char(c)) return false;
        numeric = numeric && ((c >= '0' && c <= '9') || c == '.');
    }
    if (host.find("..") != std::string::npos) return false;
    if (!numeric) return true;
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1;  // digits and dots only: a whole IPv4 address
}

bool valid_port(const std::string& port) {
    // Five digits at most keep the sum within 99999, so it cannot overflow. Leading zeros are
    // accepted: "00080" counts as 80.
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (unsigned char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535;
}

}  // namespace

bool forward_target_valid(const std::string& target) {
    if (target.empty() || target.size() > 300) return false;
    std::string host, port;
    bool has_port = false;
    if (target[0] == '[') {
        const size_t end = target.find(']');
        if (end == std::string::npos) return false;
        // For "[::1]:1935" the bracket closes at index 4, so the host is "::1" and the port text
        // starts at index 6.
        host = target.substr(1, end - 1);
        in6_addr v6{};
        if (host.empty() || inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
        if (end + 1 < target.size()) {
            if (target[end + 1] != ':') return false;
            port = target.substr(end + 2);
            has_port = true;
        }
    } else {
        // The first colon splits, so an IPv6 address without brackets fails: "::1" leaves an empty
        // host, and "fe80::1" leaves ":1" as its port.
        const size_t colon = target.find(':');
        host = target.substr(0, colon);
        if (colon != std::string::npos) {
            port = target.substr(colon + 1);
            has_port = true;
        }
        if (!valid_name(host)) return false;
    }
    // has_port keeps "host" apart from "host:"; the second has an empty port and is refused.
    return !has_port || valid_port(port);
}

namespace {

outcome read_plan(const std::string& body, const std::string& own_id, forward_plan& plan) {
    if (body.empty()) return fail(400, "Bad Request");
    Json::Value root;
    // isObject must come before isMember, which JsonCpp does not allow on an array or a scalar.
    if (!parse_json(body, root) || !root.isObject() || !root.isMember("id") || !root.isMember("streams"))
        return fail(400, "Parse json failed");
    if (!scalar_text(root, "id", plan.id)) return type_error("id is not a text");
    if (has_control(plan.id)) return fail(400, "Bad Request");
    if (plan.id == own_id) return fail(400, "Center id loopback");

    const Json::Value& streams = root["streams"];
    if (streams.isNull()) return outcome{};
    if (!streams.isArray()) return type_error("streams is not an array");
    // One slot per array element, skipped ones included, because HTTPApi::forward uses the slot's
    // index as the index of its result. A skipped slot keeps present at false.
    plan.entries.resize(streams.size());
    for (Json::ArrayIndex i = 0; i < streams.size(); ++i) {
        const Json::Value& item = streams[i];
        forward_entry& e = plan.entries[i];
        if (item.isNull()) continue;
        if (!item.isObject()) return type_error("streams entry is not an object");
        if (!item.isMember("url") || !item.isMember("forward")) continue;
        if (!scalar_text(item, "url", e.url)) return type_error("url is not a text");
        if (!scalar_text(item, "forward", e.forward)) return type_error("forward is not a text");
        if (!scalar_text(item, "rewrite", e.rewrite)) return type_error("rewrite is not a text");
        const Json::Value& ssl = item.get("ssl", Json::Value());
        if (!ssl.isNull() && !ssl.isBool()) return type_error("ssl is not a boolean");
        // A missing or null "ssl" means false; a number or a text has already failed the whole
        // request.
        e.ssl = ssl.isBool() && ssl.asBool();
        if (has_control(e.url)) return fail(400, "Bad Request");
        // Set before the target and rewrite checks, so that a refused entry is still answered.
        e.present = true;
        if (!forward_target_valid(e.forward)) {
            e.refusal = "bad target";
            continue;
        }
        if (!e.rewrite.empty()) {
            rtmp_fwdurl f;
            f.rewrite = e.rewrite;
            std::string unused;
            if (!f.valid_rewrite(false, unused)) {
                e.refusal = "bad rewrite";
                continue;
            }
            // valid_rewrite may change the text it checks, so the checked form is copied back.
            // After a refusal the entry keeps the caller's text, which the command logs.
            e.rewrite = f.rewrite;
        }
    }
    return outcome{};
}

}  // namespace

outcome forward_read(const std::string& body, const std::string& own_id, forward_plan& plan) {
    plan = forward_plan{};
    outcome r = read_plan(body, own_id, plan);
    if (!r.ok()) plan = forward_plan{};  // nothing of a refused body is acted on
    return r;
}

}  // namespace api_body
