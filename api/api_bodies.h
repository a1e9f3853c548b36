#pragma once
// Body checks and in-memory file rewrites of the policy, ipblack and gb28181
// write commands. Each one validates the whole request before it touches the
// document, so a refused request leaves file and running state alone; the
// handler saves the document and applies the plan only after a good save.
#include <string>
#include <vector>

#include <json/value.h>

#include "core/markup.h"
#include "net/address.h"
#include "rtmp/rtmp_policy.h"

namespace api_body {

// code 200 means go on; anything else is answered with reason as it stands
struct outcome {
    int code{200};
    std::string reason;
    bool ok() const { return code == 200; }
};

// JSON text of a scalar member ("" for a missing or null one); false for an
// object or array, which the request may not carry there.
bool scalar_text(const Json::Value& parent, const char* key, std::string& out);
// A request body as JSON, nesting bounded; false when it does not parse.
bool parse_json(const std::string& body, Json::Value& root);
// Control bytes and '\\' as \\xNN, and with `ascii` every byte above 0x7f.
std::string hex_escaped(const std::string& text, bool ascii);
// Request text fit for one log line: hex_escaped, UTF-8 kept.
std::string printable(const std::string& text);
// Any byte below 0x20 or 0x7f.
bool has_control(const std::string& text);
// Well-formed UTF-8: no stray, overlong or surrogate sequences.
bool valid_utf8(const std::string& text);
// 1-64 letters, digits, '_' or '-'.
bool valid_identifier(const std::string& text);

struct policy_plan {
    bool has_vhosts{false};
    bool has_urls{false};
    rtmp_rule_map vhosts;
    rtmp_rule_map urls;
    Json::Value reply;  // refused rules per kind, [] when none
};
// `doc` as loaded from policy.xml.
outcome policy_rewrite(const std::string& body, CMarkup& doc, policy_plan& plan);

struct ipblack_plan {
    bool has[2]{false, false};  // tcp, udp
    Ferrolite::black_list v4[2];
    Ferrolite::black_list v6[2];
};
outcome ipblack_rewrite(const std::string& body, CMarkup& doc, ipblack_plan& plan);
// The GET answer from the file; false when it has no root "ipblack".
bool ipblack_read(CMarkup& doc, Json::Value& out);

struct gb_platform {
    std::string name, id, devid, realm, passwd;
};
constexpr const char* kSecretMask = "******";
// `running` supplies the passwords behind masked entries.
outcome gb28181_rewrite(const std::string& body, CMarkup& doc, const std::vector<gb_platform>& running,
                        std::vector<gb_platform>& next);
// GET answer: passwords masked; null for no platform.
Json::Value gb28181_document(const std::vector<gb_platform>& list);

}  // namespace api_body
