/*
 * Turns the JSON bodies of policy, ipblack and gb28181 requests into edits of a loaded CMarkup
 * document, and renders blacklist and platform answers as JSON. A rewrite parses the body, checks
 * its shape, then replaces sections of the document and fills a plan or list with matching
 * content. Shape errors refuse the whole request, while a policy rule that merely fails its own
 * checks is left out and handed back in the reply. The helpers share the document's one cursor:
 * whoever enters an element must leave it again, or later searches start at the wrong level.
 */
#include "api/api_bodies.h"

#include <json/reader.h>

#include <memory>

#include "core/log.h"

namespace api_body {

namespace {

outcome fail(int code, std::string reason) { return outcome{code, std::move(reason)}; }

// A type error is the client's: it names the member and stays one line.
outcome type_error(const std::string& what) { return fail(400, "Json type error: " + what); }

// Empty, exactly "{}", or not JSON.
outcome parse_body(const std::string& body, Json::Value& root) {
    if (body.empty() || body == "{}") return fail(400, "Bad Request");
    if (!parse_json(body, root)) return fail(400, "Parse json failed");
    return outcome{};
}

// Under the current parent: drop the first element `name` and put an empty one
// in its place, or append one when there is none; the cursor enters it.
void fresh_section(CMarkup& doc, const char* name) {
    // FindElem searches on from the cursor, so it is put before the first child; otherwise an
    // element ahead of it would be missed and a second one of that name added.
    doc.ResetMainPos();
    if (doc.FindElem(name)) {
        doc.RemoveElem();
    } else {
        doc.ResetMainPos();
        while (doc.FindElem()) {
        }
    }
    doc.AddElem(name);
    doc.IntoElem();
}

bool enter_root(CMarkup& doc, const char* root) {
    doc.ResetMainPos();
    if (!doc.FindElem(root)) return false;
    return doc.IntoElem();
}

// Checks the shape of one policy kind: an array (or null) of rule objects
// whose name and targets are scalars and whose "forward" is null or an array
// of objects.
outcome check_rules(const Json::Value& list, const char* kind, const char* key) {
    // Null passes as an empty list, so "vhosts": null empties that section instead of being
    // refused.
    if (list.isNull()) return outcome{};
    if (!list.isArray()) return type_error(std::string(kind) + " is not an array");
    for (const Json::Value& rule : list) {
        if (!rule.isObject()) return type_error(std::string(kind) + " entry is not an object");
        std::string t;
        // write_rules calls scalar_text on the same members without looking at its result, which
        // works only because a wrong type has been turned away here.
        if (!scalar_text(rule, key, t)) return type_error(std::string(key) + " is not a text");
        const Json::Value& fw = rule.get("forward", Json::Value());
        if (fw.isNull()) continue;
        if (!fw.isArray()) return type_error("forward is not an array");
        for (const Json::Value& f : fw) {
            if (!f.isObject()) return type_error("forward entry is not an object");
            if (!scalar_text(f, "host", t) || !scalar_text(f, "rewrite", t))
                return type_error("host or rewrite is not a text");
        }
    }
    return outcome{};
}

// Writes one kind (already validated) and fills its table and the reply.
void write_rules(CMarkup& doc, const Json::Value& list, bool full, policy_plan& plan) {
    const char* section = full ? "urls" : "vhosts";
    const char* elem = full ? "url" : "vhost";
    rtmp_rule_map& table = full ? plan.urls : plan.vhosts;
    fresh_section(doc, section);
    for (const Json::Value& item : list) {
        rtmp_vhost rule;
        scalar_text(item, elem, rule.name);
        rule.full_url = full;
        if (!rule.valid()) {
            plan.reply[section].append(item);
            log_info("filter bad policy %s(%s)", elem, printable(rule.name).c_str());
            continue;
        }
        doc.AddElem(elem);
        doc.SetAttrib("name", rule.name);
        doc.IntoElem();
        const Json::Value& fw = item.get("forward", Json::Value());
        for (const Json::Value& f : fw) {
            rtmp_fwdurl target;
            scalar_text(f, "host", target.url);
            scalar_text(f, "rewrite", target.rewrite);
            bool host_ok = target.valid_host(full);
            if (host_ok && target.valid_rewrite(full, rule.name)) {
                doc.AddElem("forward", target.url);
                doc.SetAttrib("rewrite", target.rewrite);
                rule.forwards.push_back(std::move(target));
                continue;
            }
            // The whole rule goes into the reply once per refused forward, yet stays in the
            // document and the table with the forwards that passed. With three forwards of which
            // one fails, the rule is written with two and reported once.
            plan.reply[section].append(item);
            if (host_ok)
                log_info("filter bad policy %s(%s) rewrite %s", elem, printable(rule.name).c_str(),
                         printable(target.rewrite).c_str());
            else
                log_info("filter bad policy %s(%s) host %s", elem, printable(rule.name).c_str(),
                         target.url.empty() ? "empty" : "loopback");
        }
        doc.OutOfElem();
        table.emplace(rule.name, std::move(rule));
    }
    doc.OutOfElem();
}

}  // namespace

bool parse_json(const std::string& body, Json::Value& root) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    // Without a bound on nesting, a body of many thousand opening brackets could exhaust the stack
    // of the recursive parser. jsoncpp throws when the limit is passed rather than returning
    // false, hence the catch.
    builder["stackLimit"] = 64;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errs;
    try {
        return reader->parse(body.data(), body.data() + body.size(), &root, &errs);
    } catch (const Json::Exception&) {
        return false;  // nested deeper than the limit
    }
}

// The tests run from null to number, and out is changed only when the result is true. Policy and
// platform texts pass through here, so a number or boolean given in place of a text is accepted:
// 1935 reads as "1935" and true as "true".
bool scalar_text(const Json::Value& parent, const char* key, std::string& out) {
    const Json::Value& v = parent.get(key, Json::Value());
    if (v.isNull()) {
        out.clear();
        return true;
    }
    if (v.isObject() || v.isArray()) return false;
    if (v.isBool()) {
        out = v.asBool() ? "true" : "false";
        return true;
    }
    if (v.isString()) {
        out = v.asString();
        return true;
    }
    if (v.isInt64()) {
        out = std::to_string(v.asInt64());
        return true;
    }
    if (v.isUInt64()) {
        out = std::to_string(v.asUInt64());
        return true;
    }
    out = v.asString();
    return true;
}

// Escapes byte by byte into \x and two hex digits: a newline (0x0a) becomes \x0a from its high
// half 0 and low half a. A backslash is escaped as well, so a literal \x0a in the input cannot be
// mistaken for an escaped newline.
std::string hex_escaped(const std::string& text, bool ascii) {
    static const char* kHex = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    // unsigned matters: with a signed char, bytes from 0x80 up would be negative and count as
    // below 0x20, so UTF-8 text would be escaped throughout.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '\\' || (ascii && c > 0x7f)) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string printable(const std::string& text) { return hex_escaped(text, false); }

bool has_control(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Decodes one sequence per round: the lead byte gives the length and the first bits, and each
// following byte adds six more. For e2 82 ac the code point grows from 0x2 to 0x82 to 0x20ac. The
// empty text is valid.
bool valid_utf8(const std::string& text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t len = 0;
        unsigned cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            len = 2;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            const unsigned char t = static_cast<unsigned char>(text[i + k]);
            if ((t & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (t & 0x3f);
        }
        // overlong forms, surrogates and code points past U+10FFFF
        static const unsigned kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        // kMin is indexed by length and holds the smallest code point that needs it. c0 af decodes
        // to 0x2f in two bytes, below 0x80, so it is overlong; f4 90 80 80 gives 0x110000, one
        // past the top.
        if (cp < kMin[len] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return false;
        i += len;
    }
    return true;
}

bool valid_identifier(const std::string& text) {
    if (text.empty() || text.size() > 64) return false;
    for (unsigned char c : text) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Both kinds are checked before either is written, so a type error in urls cannot leave vhosts
// already replaced in the document. A kind the body lacks keeps its section in the file and its
// has flag false.
outcome policy_rewrite(const std::string& body, CMarkup& doc, policy_plan& plan) {
    Json::Value root;
    outcome r = parse_body(body, root);
    if (!r.ok()) return r;
    if (!root.isObject()) return type_error("policy is not an object");
    plan.has_vhosts = root.isMember("vhosts");
    plan.has_urls = root.isMember("urls");
    if (plan.has_vhosts && !(r = check_rules(root["vhosts"], "vhosts", "vhost")).ok()) return r;
    if (plan.has_urls && !(r = check_rules(root["urls"], "urls", "url")).ok()) return r;
    if (!enter_root(doc, "policy")) return fail(500, "Open policy file failed");
    if (plan.has_vhosts) write_rules(doc, root["vhosts"], false, plan);
    if (plan.has_urls) write_rules(doc, root["urls"], true, plan);
    doc.OutOfElem();
    // the refused rules of each kind, [] when none was refused
    for (const char* kind : {"urls", "vhosts"})
        if (!plan.reply.isMember(kind)) plan.reply[kind] = Json::Value(Json::arrayValue);
    return outcome{};
}

namespace {

// A numeric address only: a name would need a resolver on the caller's thread.
bool numeric_address(const std::string& text) {
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// The texts of one list as the file holds them; false when it has no element.
bool file_list(CMarkup& doc, const char* proto, const char* fam, std::vector<std::string>& out) {
    out.clear();
    doc.ResetMainPos();
    if (!doc.FindElem(proto)) return false;
    doc.IntoElem();
    bool found = doc.FindElem(fam);
    if (found) {
        doc.IntoElem();
        while (doc.FindElem("ip")) out.push_back(doc.GetData());
        doc.OutOfElem();
    }
    doc.OutOfElem();
    // An element without any ip and a missing element both give an empty list; the result tells
    // them apart, so the rewrite can put back an empty element and not invent a new one.
    return found;
}

}  // namespace

// First the body is read into given and lists without touching the document, then each named
// protocol is rebuilt. For a body of {"tcp":{"ipv4":null}} the tcp ipv4 list is emptied, tcp ipv6
// is carried over from the file and udp stays as it is.
outcome ipblack_rewrite(const std::string& body, CMarkup& doc, ipblack_plan& plan) {
    Json::Value root;
    outcome r = parse_body(body, root);
    if (!r.ok()) return r;
    if (!root.isObject()) return type_error("ipblack is not an object");
    static const char* kProto[2] = {"tcp", "udp"};
    static const char* kFamily[2] = {"ipv4", "ipv6"};
    // per protocol and family: given by the body, and the texts it gives
    bool given[2][2] = {{false, false}, {false, false}};
    std::vector<std::string> lists[2][2];
    for (int p = 0; p < 2; ++p) {
        // null is what a GET gives for a protocol the file lacks
        const Json::Value& proto = root.get(kProto[p], Json::Value());
        if (proto.isNull()) continue;
        if (!proto.isObject()) return type_error(std::string(kProto[p]) + " is not an object");
        for (int f = 0; f < 2; ++f) {
            if (!proto.isMember(kFamily[f])) continue;
            // given is set before the null test, so that a null list still counts as given and
            // empties the family.
            given[p][f] = true;
            const Json::Value& list = proto[kFamily[f]];
            const std::string where = std::string(kProto[p]) + "." + kFamily[f];
            if (list.isNull()) continue;  // a GET's empty list
            if (!list.isArray()) return type_error(where + " is not an array");
            for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
                const Json::Value& e = list[i];
                // the bare text a GET gives, or an object with "ip"
                const Json::Value& text = e.isObject() ? e.get("ip", Json::Value()) : e;
                if (!text.isString())
                    return type_error(where + " entry " + std::to_string(i) + " is not an address text");
                std::string ip = text.asString();
                if (!numeric_address(ip))
                    return fail(400, where + " entry " + std::to_string(i) + " is not an IPv4 or IPv6 address");
                lists[p][f].push_back(std::move(ip));
            }
        }
        plan.has[p] = given[p][0] || given[p][1];
    }
    if (!plan.has[0] && !plan.has[1]) return fail(400, "no tcp or udp list given");
    if (!enter_root(doc, "ipblack")) return fail(500, "Open ipblack file failed");
    for (int p = 0; p < 2; ++p) {
        if (!plan.has[p]) continue;
        // a family the body leaves out keeps what the file holds
        bool keep_elem[2] = {false, false};
        // The kept lists must be read now, because fresh_section below removes the whole protocol
        // element with them.
        for (int f = 0; f < 2; ++f)
            if (!given[p][f]) keep_elem[f] = file_list(doc, kProto[p], kFamily[f], lists[p][f]);
        fresh_section(doc, kProto[p]);
        for (int f = 0; f < 2; ++f) {
            if (!given[p][f] && !keep_elem[f]) continue;
            doc.AddElem(kFamily[f]);
            doc.IntoElem();
            for (const std::string& ip : lists[p][f]) {
                doc.AddElem("ip", ip);
                // a kept name that does not resolve stays in the file only
                Ferrolite::black_insert(ip.c_str(), plan.v4[p], plan.v6[p]);
            }
            doc.OutOfElem();
        }
        doc.OutOfElem();
    }
    doc.OutOfElem();
    return outcome{};
}

// Fills in null first and replaces it on finding content, so a missing protocol, a missing family
// and a family without addresses all show as null. ipblack_rewrite accepts that null in turn.
bool ipblack_read(CMarkup& doc, Json::Value& out) {
    if (!enter_root(doc, "ipblack")) return false;
    out = Json::Value(Json::objectValue);
    for (const char* proto : {"tcp", "udp"}) {
        out[proto] = Json::Value();
        doc.ResetMainPos();
        if (!doc.FindElem(proto)) continue;
        doc.IntoElem();
        Json::Value& section = out[proto];
        section = Json::Value(Json::objectValue);
        for (const char* fam : {"ipv4", "ipv6"}) {
            section[fam] = Json::Value();
            doc.ResetMainPos();
            if (!doc.FindElem(fam)) continue;
            doc.IntoElem();
            while (doc.FindElem("ip")) section[fam].append(doc.GetData());
            doc.OutOfElem();
        }
        doc.OutOfElem();
    }
    doc.OutOfElem();
    return true;
}

// The body is the complete new list: a running platform that it does not name is dropped, and []
// leaves none. next is filled while checking goes on, so after a refusal it may hold the entries
// before the bad one and must not be used.
outcome gb28181_rewrite(const std::string& body, CMarkup& doc, const std::vector<gb_platform>& running,
                        std::vector<gb_platform>& next) {
    Json::Value root;
    outcome r = parse_body(body, root);
    if (!r.ok()) return r;
    if (!root.isArray()) return type_error("gb28181 is not an array of platforms");
    next.clear();
    for (Json::ArrayIndex i = 0; i < root.size(); ++i) {
        const Json::Value& e = root[i];
        const std::string where = "platform " + std::to_string(i);
        if (!e.isObject()) return type_error(where + " is not an object");
        gb_platform p;
        if (!scalar_text(e, "id", p.id) || !scalar_text(e, "name", p.name) || !scalar_text(e, "devid", p.devid) ||
            !scalar_text(e, "realm", p.realm) || !scalar_text(e, "passwd", p.passwd))
            return type_error(where + " field is not a text");
        // These three must be present, since a missing member reads as "" and valid_identifier
        // refuses that; they are not taken over from the running platform.
        if (!valid_identifier(p.id) || !valid_identifier(p.devid) || !valid_identifier(p.realm))
            return fail(400, where + ": id, devid and realm must be 1-64 letters, digits, '_' or '-'");
        if (has_control(p.name) || has_control(p.passwd) || !valid_utf8(p.name) || !valid_utf8(p.passwd))
            return fail(400, where + ": name or passwd holds control bytes or is not UTF-8");
        // Both id and devid have to match before name or passwd is taken from a running platform,
        // so a password is not carried over to another device id.
        const gb_platform* same = nullptr;
        for (const gb_platform& q : running)
            if (q.id == p.id && q.devid == p.devid) same = &q;
        // a field left out of a platform that runs keeps its value
        if (same && !e.isMember("name")) p.name = same->name;
        if (same && !e.isMember("passwd")) p.passwd = same->passwd;
        // The mask is what gb28181_document shows for a password. Sent back unchanged it means the
        // running one, and it must not be stored as a password itself.
        if (p.passwd == kSecretMask) {
            if (!same) return fail(400, where + ": a masked passwd needs a running platform of that id and devid");
            p.passwd = same->passwd;
        }
        next.push_back(std::move(p));
    }
    if (!enter_root(doc, "gb28181")) return fail(500, "Open gb28181 file failed");
    fresh_section(doc, "platforms");
    for (const gb_platform& p : next) {
        doc.AddElem("platform");
        doc.SetAttrib("id", p.id);
        doc.SetAttrib("name", p.name);
        doc.SetAttrib("devid", p.devid);
        doc.SetAttrib("realm", p.realm);
        doc.SetAttrib("passwd", p.passwd);
    }
    doc.OutOfElem();
    doc.OutOfElem();
    return outcome{};
}

Json::Value gb28181_document(const std::vector<gb_platform>& list) {
    Json::Value out;
    for (const gb_platform& p : list) {
        Json::Value e(Json::objectValue);
        e["id"] = p.id;
        e["name"] = p.name;
        e["devid"] = p.devid;
        e["realm"] = p.realm;
        // An empty password is shown as empty rather than masked, so it can be told from one that
        // is set, and posting the answer back leaves it empty.
        e["passwd"] = p.passwd.empty() ? std::string() : std::string(kSecretMask);
        out.append(e);
    }
    return out;
}

}  // namespace api_body
