/*
 * Checks a posted configuration and writes it into a loaded CMarkup document, and renders the
 * running configuration as JSON. One table, keys(), ties a JSON member to its section, XML
 * element, value form, range and port kind, and both passes of config_rewrite work from it. The
 * first pass checks the values the body gives and collects write_op entries; the second writes
 * them, once the port and TLS tests have passed too. A refusal therefore leaves the document's
 * content as it was and the plan reset. The members config_document shows are known to
 * config_rewrite, so an answer can be edited and posted back.
 */
#include "api/api_config.h"

#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "net/ssl_socket.h"

namespace api_body {

namespace {

enum class Form { Int, Bool, Text };
enum class Port { None, Tcp, Udp };

// One key of a POST section and the element it writes. `elem` is a path below
// the section's element ("sock/ipv6"); `attr` names an attribute of it instead
// of its text. `alt` is the GET spelling taken when the POST one is absent.
struct Key {
    const char* section;
    const char* key;
    const char* alt;
    const char* elem;
    const char* attr;
    Form form;
    // Both ends are inclusive and are looked at only for Form::Int; rows of the other forms carry
    // zeros.
    long long lo, hi;
    // A row whose port is not None takes part in the clash test and needs clash and running
    // filled, because config_rewrite then reads *running.
    Port port;
    // The reason is put together from this start, the number and an ending, for instance "rtmp
    // port(1935) is used".
    const char* clash;         // "rtmp port("
    uint16_t* running;         // running port
};

// 31,536,000, the top of the duration and idle ranges. It is a long long because value_text
// multiplies it by 1000, and 31,536,000,000 does not fit 32 bits.
constexpr long long kBig = 86400LL * 365;

// The vector is built on the first call and never changes afterwards, so pointers to its rows stay
// valid; write_op and the port lists keep such pointers. A new setting needs a row here and, to be
// shown, a line in config_document. Two ims rows share the member "port": one posted number writes
// both tcpport and udpport and is tested once as TCP and once as UDP.
const std::vector<Key>& keys() {
    static const std::vector<Key> k = {
        {"global", "rtp_min", nullptr, "rtp", "min", Form::Int, 0, 65535, Port::None, nullptr, nullptr},
        {"global", "rtp_max", nullptr, "rtp", "max", Form::Int, 0, 65535, Port::None, nullptr, nullptr},
        {"global", "auth_url", nullptr, "authurl", nullptr, Form::Text, 0, 0, Port::None, nullptr, nullptr},
        {"global", "ipv6", nullptr, "sock/ipv6", nullptr, Form::Bool, 0, 0, Port::None, nullptr, nullptr},
        {"nat", "rtmp", nullptr, "rtmp", nullptr, Form::Text, 0, 0, Port::None, nullptr, nullptr},
        {"nat", "rtsp", nullptr, "rtsp", nullptr, Form::Text, 0, 0, Port::None, nullptr, nullptr},
        {"nat", "turn", nullptr, "turn", nullptr, Form::Text, 0, 0, Port::None, nullptr, nullptr},
        {"nat", "http", nullptr, "http", nullptr, Form::Text, 0, 0, Port::None, nullptr, nullptr},
        {"nat", "https", nullptr, "https", nullptr, Form::Text, 0, 0, Port::None, nullptr, nullptr},
        {"nat", "srt", nullptr, "srt", nullptr, Form::Text, 0, 0, Port::None, nullptr, nullptr},
        {"nat", "sip", nullptr, "sip", nullptr, Form::Text, 0, 0, Port::None, nullptr, nullptr},
        {"nat", "ims", nullptr, "ims", nullptr, Form::Text, 0, 0, Port::None, nullptr, nullptr},
        {"nat", "rtp", nullptr, "rtp", nullptr, Form::Text, 0, 0, Port::None, nullptr, nullptr},
        {"ssl", "server_ca", nullptr, "serverca", nullptr, Form::Text, 0, 0, Port::None, nullptr, nullptr},
        {"ssl", "server_key", nullptr, "serverkey", nullptr, Form::Text, 0, 0, Port::None, nullptr, nullptr},
        {"ssl", "server_cert", nullptr, "servercert", nullptr, Form::Text, 0, 0, Port::None, nullptr, nullptr},
        {"ssl", "client_ca", nullptr, "clientca", nullptr, Form::Text, 0, 0, Port::None, nullptr, nullptr},
        {"ssl", "client_key", nullptr, "clientkey", nullptr, Form::Text, 0, 0, Port::None, nullptr, nullptr},
        {"ssl", "client_cert", nullptr, "clientcert", nullptr, Form::Text, 0, 0, Port::None, nullptr, nullptr},
        {"rtmp", "port", nullptr, "port", nullptr, Form::Int, 0, 65535, Port::Tcp, "rtmp port(", &Config::mRtmpPort},
        {"rtmp", "ssl", nullptr, "ssl", nullptr, Form::Bool, 0, 0, Port::None, nullptr, nullptr},
        {"rtmp", "gop_enable", "gop_cache", "gopenable", nullptr, Form::Bool, 0, 0, Port::None, nullptr, nullptr},
        {"rtmp", "chunk_size", nullptr, "chunksize", nullptr, Form::Int, 0, 16777215, Port::None, nullptr, nullptr},
        {"rtmp", "has_rtsp", nullptr, "hasrtsp", nullptr, Form::Bool, 0, 0, Port::None, nullptr, nullptr},
        {"rtmp", "has_hls", nullptr, "hashls", nullptr, Form::Bool, 0, 0, Port::None, nullptr, nullptr},
        {"rtmp", "has_dash", nullptr, "hasdash", nullptr, Form::Bool, 0, 0, Port::None, nullptr, nullptr},
        {"rtmp", "has_webrtc", nullptr, "haswebrtc", nullptr, Form::Bool, 0, 0, Port::None, nullptr, nullptr},
        {"rtmp", "has_srt", nullptr, "hassrt", nullptr, Form::Bool, 0, 0, Port::None, nullptr, nullptr},
        {"rtmp", "max_idle", nullptr, "maxidle", nullptr, Form::Int, 0, kBig, Port::None, nullptr, nullptr},
        {"rtsp", "port", nullptr, "port", nullptr, Form::Int, 0, 65535, Port::Tcp, "rtsp port(", &Config::mRtspPort},
        {"rtsp", "ssl", nullptr, "ssl", nullptr, Form::Bool, 0, 0, Port::None, nullptr, nullptr},
        {"rtsp", "enable", nullptr, "enable", nullptr, Form::Bool, 0, 0, Port::None, nullptr, nullptr},
        {"rtsp", "max_idle", nullptr, "maxidle", nullptr, Form::Int, 0, kBig, Port::None, nullptr, nullptr},
        {"rtsp", "has_rtmp", nullptr, "hasrtmp", nullptr, Form::Bool, 0, 0, Port::None, nullptr, nullptr},
        {"http", "port", nullptr, "port", nullptr, Form::Int, 0, 65535, Port::Tcp, "http port(", &Config::mHttpPort},
        {"http", "sport", nullptr, "sport", nullptr, Form::Int, 0, 65535, Port::Tcp, "https port(", &Config::mHttpsPort},
        {"http", "ssl", nullptr, "ssl", nullptr, Form::Bool, 0, 0, Port::None, nullptr, nullptr},
        {"http", "io_shrink", nullptr, "ioshrink", nullptr, Form::Int, 0, 512, Port::None, nullptr, nullptr},
        {"http", "hls_segment", nullptr, "hlssegment", nullptr, Form::Int, 0, kBig, Port::None, nullptr, nullptr},
        {"http", "hls_duration", nullptr, "hlsduration", nullptr, Form::Int, 0, kBig, Port::None, nullptr, nullptr},
        {"http", "hls_cache", nullptr, "hlslivecache", nullptr, Form::Int, 0, kBig, Port::None, nullptr, nullptr},
        {"http", "dashduration", "dash_duration", "dashduration", nullptr, Form::Int, 0, kBig, Port::None, nullptr, nullptr},
        {"http", "dash_cache", nullptr, "dashlivecache", nullptr, Form::Int, 0, kBig, Port::None, nullptr, nullptr},
        {"http", "rec_mode", nullptr, "recmode", nullptr, Form::Int, 0, 2, Port::None, nullptr, nullptr},
        {"http", "rec_duration", nullptr, "recduration", nullptr, Form::Int, 0, kBig, Port::None, nullptr, nullptr},
        {"turn", "port", nullptr, "port", nullptr, Form::Int, 0, 65535, Port::Tcp, "turn port(", &Config::mTurnPort},
        {"turn", "enable", nullptr, "enable", nullptr, Form::Bool, 0, 0, Port::None, nullptr, nullptr},
        {"srt", "port", nullptr, "port", nullptr, Form::Int, 0, 65535, Port::Udp, "srt port(", &Config::mSrtPort},
        {"srt", "enable", nullptr, "enable", nullptr, Form::Bool, 0, 0, Port::None, nullptr, nullptr},
        {"srt", "has_rtmp", nullptr, "hasrtmp", nullptr, Form::Bool, 0, 0, Port::None, nullptr, nullptr},
        {"sip", "port", nullptr, "port", nullptr, Form::Int, 0, 65535, Port::Udp, "sip port(", &Config::mSipPort},
        {"sip", "enable", nullptr, "enable", nullptr, Form::Bool, 0, 0, Port::None, nullptr, nullptr},
        {"sip", "ssl", nullptr, "ssl", nullptr, Form::Bool, 0, 0, Port::None, nullptr, nullptr},
        {"sip", "max_idle", nullptr, "maxidle", nullptr, Form::Int, 0, kBig, Port::None, nullptr, nullptr},
        {"sip", "has_rtmp", nullptr, "hasrtmp", nullptr, Form::Bool, 0, 0, Port::None, nullptr, nullptr},
        {"ims", "port", nullptr, "tcpport", nullptr, Form::Int, 0, 65535, Port::Tcp, "ims tcp port(", &Config::mImTcpPort},
        {"ims", "port", nullptr, "udpport", nullptr, Form::Int, 0, 65535, Port::Udp, "ims udp port(", &Config::mImUdpPort},
        {"ims", "enable", nullptr, "enable", nullptr, Form::Bool, 0, 0, Port::None, nullptr, nullptr},
    };
    return k;
}

// The sections a body may hold, in the order in which they are read and written, whatever order
// the body has. A row in keys() whose section is missing here would not be reached.
const char* kSections[] = {"global", "nat", "ssl", "rtmp", "rtsp", "http", "turn", "srt", "sip", "ims"};

outcome fail(int code, std::string reason) { return outcome{code, std::move(reason)}; }

// Cursor onto the element of `path` below the current parent, searched from
// each level's first child; `depth` counts the levels entered for leave().
// With `create`, a missing level is appended to its parent.
bool find_path(CMarkup& doc, const std::string& path, int& depth, bool create = false) {
    // For "sock/ipv6" the first round finds sock and enters it, depth becomes 1 and start 5; the
    // second finds ipv6 and returns with the cursor on it, not inside. On failure depth still
    // counts the levels entered, so a caller with a deeper path has to call leave() either way.
    depth = 0;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        doc.ResetMainPos();
        if (!doc.FindElem(name)) {
            if (!create) return false;
            doc.ResetMainPos();
            while (doc.FindElem()) {
            }
            if (!doc.AddElem(name)) return false;
        }
        if (slash == std::string::npos) return true;
        doc.IntoElem();
        ++depth;
        start = slash + 1;
    }
}

void leave(CMarkup& doc, int depth) {
    while (depth-- > 0) doc.OutOfElem();
}

// The section's element: global is the root itself, turn lives in "rtc".
std::string section_elem(const std::string& section) { return section == "turn" ? "rtc" : section; }

// On true the cursor is inside the section and leave_section must follow. Section elements hold no
// slash, so a failed search has entered nothing and depth can be dropped. For global the cursor
// already stands in the root, so nothing is entered and leave_section leaves nothing.
bool enter_section(CMarkup& doc, const std::string& section, bool create = false) {
    if (section == "global") return true;
    int depth = 0;
    if (!find_path(doc, section_elem(section), depth, create)) return false;
    return doc.IntoElem();
}

void leave_section(CMarkup& doc, const std::string& section) {
    if (section != "global") doc.OutOfElem();
}

// The element's text (or attribute) as the file holds it; empty when absent.
std::string file_text(CMarkup& doc, const Key& k) {
    std::string out;
    if (!enter_section(doc, k.section)) return out;
    int depth = 0;
    if (find_path(doc, k.elem, depth)) out = k.attr ? doc.GetAttrib(k.attr) : doc.GetData();
    // leave() runs even when the element was not found, because a path may fail halfway down;
    // after that the section is left, which puts the cursor back in the root.
    leave(doc, depth);
    leave_section(doc, k.section);
    return out;
}

// The member that gives `k` in its section, or null when the body gives none.
const char* given_name(const Key& k, const Json::Value& sec) {
    // The POST spelling wins when the body holds both, and the other is then not read.
    if (sec.isMember(k.key)) return k.key;
    if (k.alt && sec.isMember(k.alt)) return k.alt;
    return nullptr;
}

// The value of one key as its element's text; a value of the wrong kind or
// out of range is the client's mistake, answered with the key it concerns.
outcome value_text(const Key& k, const Json::Value& sec, const char* name, std::string& out, long long& number) {
    const Json::Value& v = sec[name];
    std::string where = std::string(k.section) + "." + name;
    auto range = [&]() {
        return fail(400, where + " is out of range (" + std::to_string(k.lo) + "-" + std::to_string(k.hi) + ")");
    };
    number = 0;
    switch (k.form) {
        case Form::Int:
            if (!v.isIntegral()) {
                // a whole double (4096.0) counts; anything far out is refused before converting
                if (!v.isDouble()) return fail(400, "Json type error: " + where + " is not an integer");
                double d = v.asDouble();
                // The limits keep the cast to long long defined, and their negated form also
                // catches NaN. 4096.5 is cast to 4096, differs from it and is refused; 4096.0
                // passes.
                if (!(d >= -1e15 && d <= 1e15) || d != static_cast<double>(static_cast<long long>(d)))
                    return fail(400, "Json type error: " + where + " is not an integer");
                number = static_cast<long long>(d);
                if (number < k.lo || number > k.hi) return range();
                out = std::to_string(number);
                return outcome{};
            }
            // asInt64 throws for values above the signed range, so they are replaced by kBig *
            // 1000, which is above each hi in the table and ends in the range reason.
            number = v.isUInt64() && !v.isInt64() ? kBig * 1000 : v.asInt64();
            if (number < k.lo || number > k.hi) return range();
            out = std::to_string(number);
            return outcome{};
        case Form::Bool:
            // Only true and false count: 0, 1 or "true" are refused, so the text is one of the two
            // words that the later comparisons with "true" expect.
            if (!v.isBool()) return fail(400, "Json type error: " + where + " is not a boolean");
            out = v.asBool() ? "true" : "false";
            return outcome{};
        case Form::Text:
            if (!v.isString()) return fail(400, "Json type error: " + where + " is not a text");
            out = v.asString();
            if (has_control(out) || !valid_utf8(out))
                return fail(400, where + " holds control bytes or is not UTF-8");
            return outcome{};
    }
    return outcome{};
}

// A request's word fit for a reason line: bytes outside printable ASCII as \xNN.
std::string ascii_text(const std::string& text) { return hex_escaped(text.substr(0, 64), true); }

// A key of the section, or one the GET document shows that is not written.
bool known_member(const std::string& section, const std::string& member) {
    // config_document shows these two but no row writes them. Accepting them lets its answer be
    // posted back; they are passed over, so a body with nothing else ends in "no setting given".
    if ((section == "http" && member == "enable") || (section == "ims" && member == "ssl")) return true;
    for (const Key& k : keys())
        if (section == k.section && (member == k.key || (k.alt && member == k.alt))) return true;
    return false;
}

struct write_op {
    const Key* key;
    std::string text;
};

}  // namespace

bool auth_url_acceptable(const std::string& url) {
    if (url.empty()) return true;
    size_t scheme = 0;
    if (url.compare(0, 7, "http://") == 0)
        scheme = 7;
    else if (url.compare(0, 8, "https://") == 0)
        scheme = 8;
    else
        return false;
    return url.size() > scheme && url[scheme] != '/' && url[scheme] != ':' && !has_control(url);
}

// Once the root is entered, the outcome is held in result so that a refusal runs through one exit,
// which leaves the root and resets the plan. When several things are wrong, a bad name, type or
// range is reported ahead of a port clash, and a clash ahead of missing TLS.
outcome config_rewrite(const std::string& body, CMarkup& doc, const config_probes& probes, config_plan& plan) {
    if (body.empty() || body == "{}") return fail(400, "Bad Request");
    Json::Value root;
    if (!parse_json(body, root)) return fail(400, "Parse json failed");
    if (!root.isObject()) return fail(400, "Json type error: config is not an object");
    for (const std::string& member : root.getMemberNames()) {
        bool known = false;
        for (const char* section : kSections) known = known || member == section;
        if (!known) return fail(400, ascii_text(member) + " is not a section");
    }
    doc.ResetMainPos();
    if (!doc.FindElem("config")) return fail(500, "Open config failed");
    doc.IntoElem();

    // first pass: read every value the body gives; nothing is written. A key
    // the body leaves out keeps what the file holds.
    std::vector<write_op> ops;
    std::string clash;
    // has_key and has_cert tell a given empty text from one left out: "server_key": "" must fail
    // the TLS test and not fall back on the file.
    bool tls_wanted = false, has_key = false, has_cert = false;
    std::string tls_key, tls_cert;
    // ports this request writes, to catch two services given one port
    std::vector<std::pair<long long, const Key*>> tcp_ports, udp_ports;
    outcome result;
    for (const char* section : kSections) {
        if (!root.isMember(section)) continue;
        const Json::Value& sec = root[section];
        if (!sec.isObject()) {
            result = fail(400, std::string("Json type error: ") + section + " is not an object");
            break;
        }
        // a misspelt key must not pass for a write that was done
        for (const std::string& member : sec.getMemberNames()) {
            if (known_member(section, member)) continue;
            result = fail(400, std::string(section) + "." + ascii_text(member) + " is not a setting");
            break;
        }
        // The break above left only the member loop; this one leaves the section loop.
        if (!result.ok()) break;
        for (const Key& k : keys()) {
            if (std::string(k.section) != section) continue;
            const char* name = given_name(k, sec);
            if (!name) continue;
            std::string text;
            long long number = 0;
            result = value_text(k, sec, name, text, number);
            if (!result.ok()) break;
            if (std::string(k.key) == "auth_url") {
                if (!auth_url_acceptable(text)) {
                    // the query may carry a secret: never logged
                    log_info("set auth url failed( bad url: %s )", printable(text.substr(0, text.find('?'))).c_str());
                    result = fail(400, "global.auth_url is neither empty nor an http:// or https:// URL");
                    break;
                }
                // The plan is filled while later keys may still fail, which is why the refusal
                // below resets it.
                plan.has_auth_url = true;
                plan.auth_url = text;
            }
            if (std::string(section) == "turn" && std::string(k.key) == "enable") {
                plan.has_turn_enable = true;
                plan.turn_enable = text == "true";
            }
            if (std::string(section) == "ssl" && std::string(k.key) == "server_key") {
                has_key = true;
                tls_key = text;
            }
            if (std::string(section) == "ssl" && std::string(k.key) == "server_cert") {
                has_cert = true;
                tls_cert = text;
            }
            if (std::string(k.key) == "ssl" && text == "true") tls_wanted = true;
            if (k.port != Port::None) {
                // The port rows have the range 0-65535, already checked by value_text, so the cast
                // loses nothing.
                auto port = static_cast<uint16_t>(number);
                // TCP and UDP ports are separate number spaces, so rtmp on TCP 5060 and sip on UDP
                // 5060 do not clash.
                auto& mine = k.port == Port::Tcp ? tcp_ports : udp_ports;
                // Port 0 is left out of both tests, so several services may have it.
                bool twice = false;
                for (auto& p : mine)
                    if (number != 0 && p.first == number) twice = true;
                mine.emplace_back(number, &k);
                // A body giving rtmp and rtsp both 1935 fails at the second with "rtsp port(1935)
                // is used". A port equal to the running one is not probed, since the service
                // itself may hold it and resending the current value has to pass. Without a
                // port_used probe only the first test applies.
                if (twice || (number != 0 && port != *k.running && probes.port_used && probes.port_used(port, k.port == Port::Udp)))
                    clash = std::string(k.clash) + std::to_string(number) + ") is used";
            }
            if (std::string(section) == "http" && std::string(k.key) == "port" && number != 0)
                plan.reply["http_port"] = static_cast<int>(number);
            ops.push_back({&k, text});
        }
        if (!result.ok()) break;
    }
    // TLS turned on is tested with the key and certificate the file will name
    if (result.ok() && tls_wanted) {
        // What the body leaves out comes from the file, as the second pass will not change it
        // there. file_text returns with the cursor in the root, as the next search needs.
        for (const Key& k : keys()) {
            if (std::string(k.section) != "ssl") continue;
            if (!has_key && std::string(k.key) == "server_key") tls_key = file_text(doc, k);
            if (!has_cert && std::string(k.key) == "server_cert") tls_cert = file_text(doc, k);
        }
    }
    // Reached by bodies such as {"rtmp":{}} that hold a section but no key with a row.
    if (result.ok() && ops.empty()) result = fail(400, "no setting given");
    if (result.ok() && !clash.empty()) result = fail(400, clash);
    // The test covers the pair that will be in the file after the write. Unlike port_used, a
    // missing tls_ok refuses the request: TLS is not turned on untested.
    if (result.ok() && tls_wanted &&
        (tls_key.empty() || tls_cert.empty() || !probes.tls_ok || !probes.tls_ok(tls_key, tls_cert)))
        result = fail(400, "ssl no config");
    // Nothing has been written yet, so the document needs only its cursor put back, while the plan
    // loses what earlier keys had set.
    if (!result.ok()) {
        doc.OutOfElem();
        plan = config_plan{};
        return result;
    }
    // second pass: write, adding an element the file lacks
    for (const write_op& op : ops) {
        const Key& k = *op.key;
        // Each op starts and ends with the cursor in the root, so the ops do not depend on one
        // another's place in the document.
        enter_section(doc, k.section, true);
        int depth = 0;
        if (find_path(doc, k.elem, depth, true)) {
            if (k.attr)
                doc.SetAttrib(k.attr, op.text);
            else
                doc.SetData(op.text);
        }
        leave(doc, depth);
        leave_section(doc, k.section);
    }
    doc.OutOfElem();
    // Covers a body without http.port as well as one that gives 0.
    if (!plan.reply.isMember("http_port")) plan.reply["http_port"] = static_cast<int>(Config::mHttpPort);
    plan.reply["bak_config"] = "apicall.xml";
    return outcome{};
}

// Shows the values in use, not the file, so a setting that was written but not yet taken over
// still appears here with its old value.
Json::Value config_document() {
    using Ferrolite::CSSLSocket;
    Json::Value d(Json::objectValue);
    Json::Value& g = d["global"];
    g["rtp_min"] = Config::mRtpMinPort;
    g["rtp_max"] = Config::mRtpMaxPort;
    g["auth_url"] = get_auth_url();
    g["ipv6"] = Config::mHasIPv6;
    Json::Value& n = d["nat"];
    n["rtmp"] = Config::mNatRtmp;
    n["rtsp"] = Config::mNatRtsp;
    n["turn"] = Config::mNatTurn;
    n["http"] = Config::mNatHttp;
    n["https"] = Config::mNatHttps;
    n["srt"] = Config::mNatSrt;
    n["sip"] = Config::mNatSip;
    n["ims"] = Config::mNatIms;
    n["rtp"] = Config::mNatRtp;
    Json::Value& s = d["ssl"];
    s["server_ca"] = CSSLSocket::s_sServerCa;
    s["server_key"] = CSSLSocket::s_sServerKey;
    s["server_cert"] = CSSLSocket::s_sServerCert;
    s["client_ca"] = CSSLSocket::s_sClientCa;
    s["client_key"] = CSSLSocket::s_sClientKey;
    s["client_cert"] = CSSLSocket::s_sClientCert;
    Json::Value& r = d["rtmp"];
    r["port"] = Config::mRtmpPort;
    r["ssl"] = Config::mRtmpSSL;
    // gop_cache here and dash_duration below are the alt spellings in keys(), which given_name
    // takes when the POST spelling is absent.
    r["gop_cache"] = Config::mEnableGop;
    r["chunk_size"] = Config::mOutChunkSize;
    r["has_rtsp"] = Config::mHasRtsp;
    r["has_hls"] = Config::mHasHls;
    r["has_dash"] = Config::mHasDash;
    r["has_webrtc"] = Config::mHasWebRtc;
    r["has_srt"] = Config::mHasSrt;
    r["max_idle"] = Config::mRtmpIdle;
    Json::Value& t = d["rtsp"];
    t["port"] = Config::mRtspPort;
    t["ssl"] = Config::mRtspSSL;
    t["enable"] = Config::mRtspEnable;
    t["max_idle"] = Config::mRtspIdle;
    t["has_rtmp"] = Config::mHasRtspRtmp;
    Json::Value& h = d["http"];
    h["port"] = Config::mHttpPort;
    h["enable"] = Config::mHttpEnable;
    h["sport"] = Config::mHttpsPort;
    h["ssl"] = Config::mHttpSSL;
    h["io_shrink"] = Config::mIoShrink;
    h["hls_segment"] = Config::mHlsSegment;
    h["hls_duration"] = Config::mHlsDuration;
    h["hls_cache"] = Config::mHlsLiveCache;
    h["dash_duration"] = Config::mDashDuration;
    h["dash_cache"] = Config::mDashLiveCache;
    h["rec_mode"] = Config::mRecMode;
    h["rec_duration"] = Config::mRecDuration;
    Json::Value& u = d["turn"];
    u["port"] = Config::mTurnPort;
    u["enable"] = static_cast<bool>(Config::mTurnEnable);
    Json::Value& x = d["srt"];
    x["port"] = Config::mSrtPort;
    x["enable"] = Config::mSrtEnable;
    x["has_rtmp"] = Config::mHasSrtRtmp;
    Json::Value& p = d["sip"];
    p["port"] = Config::mSipPort;
    p["enable"] = Config::mSipEnable;
    p["ssl"] = Config::mSipSSL;
    p["max_idle"] = Config::mSipIdle;
    p["has_rtmp"] = Config::mHasSipRtmp;
    Json::Value& m = d["ims"];
    m["port"] = Config::mImTcpPort;
    m["enable"] = Config::mImsEnable;
    // A constant, since no row writes it; known_member lets it pass when the answer is posted
    // back.
    m["ssl"] = false;
    return d;
}

}  // namespace api_body
