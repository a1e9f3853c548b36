#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/config.h"
#include "sip/sip_gb.h"
#include "sip/sip_manager.h"
#include "sip/sip_server.h"
#include "sip/sip_ua.h"

// The user agent's reader and the gateway's handlers behind it. The first
// byte picks datagram or TCP stream (bit 0) and what reads the events
// (bit 1: the gateway's handlers with a registry of its own, else a plain
// 200 for every new request); the second is where a stream is cut. A
// stream is framed by Content-Length; datagrams are split at "\0\0". Every
// message goes through the parser, the transaction machines and the events.
//
// Nothing leaves the process: answers follow the fuzzed Via to any
// address, so the sends are swallowed here, keeping the last INVITE and
// challenge sent. In a message "$v", "$b", "$c" and "$f" become the top
// Via, branch, Call-ID and From tag of that INVITE, "$n" the nonce and "$r" the digest
// response for it, so inputs can answer our INVITE, end its call and pass
// the registration.

namespace {

constexpr const char* kPlatform = "34020000002000000001";
constexpr const char* kDevice = "34020000001320000001";
constexpr const char* kRealm = "3402000000";
constexpr const char* kPasswd = "12345678";

std::string g_invite;
std::string g_nonce;

void keep(const void* buf, size_t len) {
    const char* p = static_cast<const char*>(buf);
    if (len > 7 && std::memcmp(p, "INVITE ", 7) == 0) g_invite.assign(p, len);
    if (len > 12 && std::memcmp(p, "SIP/2.0 401 ", 12) == 0) {
        std::string t(p, len);
        size_t at = t.find("nonce=\"");
        if (at != std::string::npos) {
            size_t end = t.find('"', at + 7);
            if (end != std::string::npos) g_nonce = t.substr(at + 7, end - at - 7);
        }
    }
}

// value after `key` in the first line holding `line`, up to ; , > or a line end
std::string field(const std::string& msg, const char* line, const char* key) {
    size_t l = msg.find(line);
    if (l == std::string::npos) return {};
    size_t eol = msg.find("\r\n", l + 2);
    size_t at = msg.find(key, l + 2);
    if (at == std::string::npos || (eol != std::string::npos && at > eol)) return {};
    at += std::strlen(key);
    size_t end = msg.find_first_of(";,>\r\n", at);
    return msg.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// the whole value of the first `line` header
std::string value(const std::string& msg, const char* line) {
    size_t l = msg.find(line);
    if (l == std::string::npos) return {};
    l += std::strlen(line);
    size_t eol = msg.find("\r\n", l);
    return msg.substr(l, eol == std::string::npos ? std::string::npos : eol - l);
}

std::string substitute(std::string m) {
    if (m.find('$') == std::string::npos) return m;
    const std::string uri = std::string("sip:") + kPlatform + "@" + kRealm;
    const std::pair<const char*, std::string> tokens[] = {
        {"$v", value(g_invite, "\r\nVia: ")},
        {"$b", field(g_invite, "\r\nVia:", "branch=")},
        {"$c", field(g_invite, "\r\nCall-ID:", "Call-ID: ")},
        {"$f", field(g_invite, "\r\nFrom:", "tag=")},
        {"$n", g_nonce},
        {"$r", gb_digest_expected("", kDevice, kRealm, kPasswd, g_nonce, "", "", "", "REGISTER", uri, "")},
    };
    for (const auto& [tok, value] : tokens)
        for (size_t at = m.find(tok); at != std::string::npos; at = m.find(tok, at + value.size()))
            m.replace(at, 2, value);
    return m;
}

struct StubMedia : SipMedia {
    int inital(const std::string&) override { return 0; }
    void unInital(const std::string&) override {}
    uint16_t get_rtp_port() override { return 20000; }
    void set_sdp(const std::string&, const std::string&) override {}
    bool timeout() override { return false; }
};

struct Gateway {
    sipua::Context* ctx = nullptr;
    SIPServer* server = nullptr;
    SIPManager* manager = nullptr;
};

Gateway& gateway() {
    static Gateway g = [] {
        Gateway w;
        Config::mSipEnable = true;
        w.ctx = sipua::ua_malloc();
        sipua::ua_init(w.ctx);
        sipua::ua_listen_addr(w.ctx, sipua::ua_transport_udp, nullptr, 0, AF_INET, 0);
        w.server = new SIPServer;
        w.manager = new SIPManager;
        w.server->attach(w.ctx, static_cast<uint16_t>(sipua::ua_bound_port(w.ctx)));
        w.server->set_manager(w.manager);
        w.manager->set_agent(w.server);
        w.manager->set_media_factory([] { return new StubMedia; });
        return w;
    }();
    return g;
}

// a registry with the one platform and its device registered from loopback
void reset_registry(SIPManager& m) {
    m.reset_for_test();
    m.load_config_text(std::string("<gb28181><regtimeout>60</regtimeout><calltimeout>2</calltimeout><platforms>"
                                   "<platform id=\"") +
                       kPlatform + "\" name=\"cam\" devid=\"" + kDevice + "\" realm=\"" + kRealm + "\" passwd=\"" +
                       kPasswd + "\"/></platforms></gb28181>");
    sip_device d;
    d.id = kDevice;
    d.host = "127.0.0.1";
    d.port = "9";
    d.domain = kRealm;
    d.source = "127.0.0.1";
    m.add_device(d);
}

void drain(Gateway& g, bool handlers) {
    while (sipua::Event* e = sipua::ua_event_wait(g.ctx, 0, 0)) {
        if (handlers)
            g.server->handle(e);
        else if (e->type == sipua::ua_message_new)
            sipua::ua_message_send_answer(g.ctx, e->tid, 200, nullptr);
        sipua::ua_event_free(e);
    }
}

void feed(Gateway& g, const std::string& msg, bool handlers) {
    const std::string m = handlers ? substitute(msg) : msg;
    sipua::ua_inject(g.ctx, m.data(), m.size(), "127.0.0.1", 9);  // discard port
    drain(g, handlers);
}

}  // namespace

extern "C" ssize_t sendto(int, const void* buf, size_t len, int, const struct sockaddr*, socklen_t) {
    keep(buf, len);
    return static_cast<ssize_t>(len);
}

extern "C" ssize_t send(int, const void* buf, size_t len, int) {
    keep(buf, len);
    return static_cast<ssize_t>(len);
}

extern "C" int connect(int, const struct sockaddr*, socklen_t) {
    errno = ENETUNREACH;
    return -1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Gateway& g = gateway();
    if (size < 2) return 0;
    const bool handlers = (data[0] & 2) != 0;
    if (handlers) reset_registry(*g.manager);
    g_invite.clear();
    g_nonce.clear();
    const char* p = reinterpret_cast<const char*>(data) + 2;
    size_t n = size - 2;
    if (data[0] & 1) {
        const std::string all(p, n);
        for (size_t from = 0;;) {
            size_t cut = all.find(std::string("\0\0", 2), from);
            feed(g, all.substr(from, cut == std::string::npos ? std::string::npos : cut - from), handlers);
            if (cut == std::string::npos) break;
            from = cut + 2;
        }
    } else {
        std::string stream;
        size_t step = data[1] ? data[1] : 1;
        for (size_t off = 0; off < n; off += step) {
            stream.append(p + off, std::min(step, n - off));
            for (;;) {
                long len = sipua::ua_frame_length(stream.data(), stream.size());
                if (len < 0) {
                    stream.clear();
                    break;
                }
                if (len == 0) break;
                feed(g, stream.substr(0, static_cast<size_t>(len)), handlers);
                stream.erase(0, static_cast<size_t>(len));
            }
        }
    }
    drain(g, handlers);
    return 0;
}
