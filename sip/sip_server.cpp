/*
 * Runs the SIP side of the gateway: a user agent context polled by one "sip:server" thread, which
 * hands each event to a handler by type and method. A device gets in through a digest challenge, a
 * second REGISTER that answers it, and a Catalog query sent back to it; its keepalives and catalog
 * items then arrive as MESSAGEs and go to the manager. Outgoing calls are tied together by the
 * Subject text: it is built as "device.channel" for the INVITE, split again when the answer comes,
 * and kept as the call's reference until the release. The context exists only between start and
 * stop, and the thread is joined before the context is torn down.
 */
#include "sip/sip_server.h"

#include <pthread.h>
#include "core/platform.h"
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "net/server_base.h"
#include "sip/sip_gb.h"
#include "sip/sip_manager.h"
#include "sip/sip_ua.h"

using namespace sipua;

SIPServer sipServer;

namespace {

// Takes off one surrounding pair of double quotes, as digest parameters carry them: "abc" in
// quotes becomes abc, while a bare token such as MD5 stays as it is. Null, meaning the parameter
// was absent, gives an empty string, so callers test for empty only.
std::string unquote(const char* s) {
    if (!s) return {};
    std::string t = s;
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    return t;
}

std::string from_user(osip_message_t* m) {
    return m && m->from && m->from->url && m->from->url->username ? m->from->url->username : std::string();
}

// where the request came from: the reader marks the top Via with received=
// whenever the sent-by host is not the source
std::string source_ip(osip_message_t* m) {
    osip_via_t* via = nullptr;
    if (osip_message_get_via(m, 0, &via) != 0 || !via) return {};
    osip_generic_param_t* p = nullptr;
    // A received parameter may stand without a value; then, as when it is absent, the sent-by host
    // is used.
    if (osip_via_param_get_byname(via, const_cast<char*>("received"), &p) == 0 && p && p->gvalue) return p->gvalue;
    return via->host ? via->host : std::string();
}

int add_route(osip_message_t* m, const std::string& proxy) {
    std::string r = "<" + proxy + ";lr>";
    if (r.size() > 254) r.resize(254);
    osip_list_special_free(&m->routes, reinterpret_cast<void (*)(void*)>(&osip_route_free));
    osip_list_init(&m->routes);
    return osip_message_set_route(m, r.c_str());
}

std::string header(osip_message_t* m, const char* name) {
    osip_header_t* h = nullptr;
    // The lookup returns the position of the header it found, so 0 is a hit and only a negative
    // result means none.
    if (osip_message_header_get_byname(m, name, 0, &h) < 0 || !h || !h->hvalue) return {};
    return h->hvalue;
}

// the digest's uri names the Request-URI (compared as the parser writes both)
bool same_uri(const std::string& text, osip_uri_t* req) {
    // Both sides are written out by the same parser before the comparison, so the outcome does not
    // hang on how the device spelled the text. A text that does not parse counts as different.
    if (text.empty() || !req) return false;
    osip_uri_t* u = nullptr;
    if (osip_uri_init(&u) != 0) return false;
    bool same = false;
    char* a = nullptr;
    char* b = nullptr;
    if (osip_uri_parse(u, text.c_str()) == 0 && osip_uri_to_str(u, &a) == 0 && osip_uri_to_str(req, &b) == 0)
        same = a && b && std::strcmp(a, b) == 0;
    osip_free(a);
    osip_free(b);
    osip_uri_free(u);
    return same;
}

int64_t wall_ms() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

}  // namespace

SIPServer::~SIPServer() {
    // The thread has to be joined before its member is destroyed: destroying a joinable
    // std::thread ends the program.
    if (m_running.load()) stop();
}

SIPManager& SIPServer::manager() const { return m_manager ? *m_manager : sipManager; }

// Nonce ages and the refusal report run on this clock, which can be replaced; the Date header of a
// REGISTER answer reads the system time directly.
int64_t SIPServer::now_ms() const { return m_now ? m_now() : wall_ms(); }

// Returns an empty string on success, otherwise the reason as text. On a failure after the
// allocation the context is released here and m_ctx stays unset, so sip_call_start and
// sip_call_stop return -1 instead of using it.
std::string SIPServer::start(const std::string& ip, uint16_t port) {
    const int transport = Config::mSipMode == "tcp" ? ua_transport_tcp : ua_transport_udp;
    const int family = Config::mHasIPv6 ? AF_INET6 : AF_INET;
    Context* ctx = ua_malloc();
    if (!ctx) return "exosip malloc failed!";
    int dns = 2, rport = 1, dscp = 26;
    ua_set_option(ctx, ua_opt_dns_capabilities, &dns);
    ua_set_option(ctx, ua_opt_use_rport, &rport);
    ua_set_option(ctx, ua_opt_dscp, &dscp);
    int n = ua_init(ctx);
    if (n != 0) {
        ua_quit(ctx);
        return "exosip initialize failed(" + std::to_string(n) + ")";
    }
    // Cleared so that an error left by an earlier call is not reported as the cause of a failed
    // listen; if it is still 0 afterwards, the text falls back to the return code.
    errno = 0;
    n = ua_listen_addr(ctx, transport, nullptr, port, family, 0);
    if (n != 0) {
        // Saved before ua_quit, whose own system calls could overwrite errno.
        const int err = errno;
        ua_quit(ctx);
        // the agent binds the any-address whatever the configured one
        return Ferrolite::listen_failure_text("sip server", std::string(), port,
                                              err ? strerror(err) : "listen failed(" + std::to_string(n) + ")");
    }
    m_ctx = ctx;
    m_ip = ip;
    // With port 0 the system picks one, so the real number is read back; the From URIs of later
    // requests carry it.
    m_port = port ? port : static_cast<uint16_t>(ua_bound_port(ctx));
    // Set before the thread starts, because loop tests it first and would return at once if it
    // were still false.
    m_running.store(true);
    m_thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "sip:server");
        loop();
    });
    return {};
}

// The order matters: the flag ends the loop, the join makes sure no handler still uses the
// context, and only then is the context closed. The reference strings are freed last because calls
// inside the context still point at them. A second stop finds nothing joinable, no context and no
// references, and does nothing.
std::string SIPServer::stop() {
    m_running.store(false);
    if (m_thread.joinable()) m_thread.join();
    if (m_ctx) ua_quit(m_ctx);
    m_ctx = nullptr;
    // calls alive at the stop are never released
    for (char* ref : m_refs) std::free(ref);
    m_refs.clear();
    return {};
}

// The configured address wins, then the local address the user agent guesses, then the one given
// to start. The peer argument is ignored, so the result is the same for each device.
std::string SIPServer::get_ip(const std::string&) {
    if (!Config::mNatSip.empty()) return Config::mNatSip;
    if (m_ctx) {
        char buf[128] = {0};
        if (ua_guess_localip(m_ctx, Config::mHasIPv6 ? AF_INET6 : AF_INET, buf, sizeof buf) == 0 && buf[0]) return buf;
    }
    return m_ip;
}

void SIPServer::loop() {
    while (m_running.load()) {
        // The 200 ms limit bounds how long an idle thread takes to notice that stop has cleared
        // the flag.
        Event* ev = ua_event_wait(m_ctx, 0, 200);
        if (!ev) {
            report_refusals();
            continue;  // the wait itself runs the timers
        }
        ua_lock(m_ctx);
        ua_automatic_action(m_ctx);
        ua_unlock(m_ctx);
        handle(ev);
        ua_event_free(ev);
    }
}

// Logs a refusal text when it is new to m_refusals; repeats are left to report_refusals, so a
// device that keeps failing does not fill the log.
void SIPServer::refused(const std::string& text) {
    if (m_refusals.first(text)) log_info("%s", text.c_str());
}

void SIPServer::report_refusals() {
    const int64_t now = now_ms();
    // At most one report a minute: after one at 100000 ms, a call at 159999 returns and one at
    // 160000 reports. A clock set back, say to 90000, reports at once and starts a new minute,
    // instead of staying silent until the old time is reached again.
    if (now - m_refusalsReported < 60000 && now >= m_refusalsReported) return;
    m_refusalsReported = now;
    for (const auto& [text, n] : m_refusals.take_more())
        log_info("%s: %llu more", text.c_str(), static_cast<unsigned long long>(n));
}

// Runs on the "sip:server" thread, so a slow handler delays the events behind it. A BYE matches
// none of the method branches and gets no answer from here.
void SIPServer::handle(Event* ev) {
    report_refusals();
    switch (ev->type) {
    case ua_call_answered: call_answered(ev); break;
    case ua_call_released: call_release(ev); break;
    case ua_message_new: {
        const char* method = ev->request ? ev->request->sip_method : nullptr;
        if (!method) break;
        if (std::strcmp(method, "REGISTER") == 0) proc_register(ev);
        else if (std::strcmp(method, "MESSAGE") == 0) proc_message(ev);
        else if (std::strcmp(method, "OPTIONS") == 0) answer(ev, 200);
        else if (std::strcmp(method, "CANCEL") == 0) answer(ev, 481);  // nothing of ours to cancel
        else if (std::strcmp(method, "BYE") != 0) refuse_method(ev, method);
        break;
    }
    default: break;
    }
}

void SIPServer::refuse_method(Event* ev, const char* method) {
    // methods of RFC 3261 and its extensions the gateway does not serve, an
    // INVITE to it among them: 405; any other is unknown here: 501
    static const char* const kKnown[] = {"INVITE", "ACK", "SUBSCRIBE", "NOTIFY", "INFO", "REFER",
                                         "UPDATE", "PRACK", "PUBLISH"};
    int status = 501;
    for (const char* k : kKnown)
        if (std::strcmp(method, k) == 0) status = 405;
    osip_message_t* a = nullptr;
    if (ua_message_build_answer(m_ctx, ev->tid, status, &a) != 0 || !a) return;
    osip_message_set_allow(a, "REGISTER, MESSAGE, OPTIONS, ACK, BYE");
    ua_message_send_answer(m_ctx, ev->tid, status, a);
}

// Sends an answer without a body of our own; if it cannot be built, nothing is sent.
void SIPServer::answer(Event* ev, int status) {
    osip_message_t* a = nullptr;
    if (ua_message_build_answer(m_ctx, ev->tid, status, &a) != 0 || !a) return;
    ua_message_send_answer(m_ctx, ev->tid, status, a);
}

// Sends a 401 with a new nonce that is booked under the device id, so that the next REGISTER can
// be checked against it. With `stale` the device learns that only its nonce was out of date and
// that it may retry with the same password.
void SIPServer::challenge(Event* ev, const std::string& device, bool stale) {
    const std::string realm = gb_id_valid(device) ? manager().get_realm(device) : std::string();
    if (realm.empty()) return;  // no platform for it: no answer at all
    const std::string nonce = gb_make_nonce();
    if (nonce.empty()) return;
    m_nonces.issue(device, nonce, now_ms());
    osip_message_t* a = nullptr;
    if (ua_message_build_answer(m_ctx, ev->tid, 401, &a) != 0 || !a) return;
    std::string w = "Digest realm=\"" + realm + "\", nonce=\"" + nonce + "\"";
    if (stale) w += ", stale=true";
    osip_message_set_www_authenticate(a, w.c_str());
    osip_message_set_content_type(a, "Application/MANSCDP+xml");
    ua_message_send_answer(m_ctx, ev->tid, 401, a);
}

// Handles a REGISTER in stages, each ending the request on failure: Authorization present, realm
// matching the configured one, nonce still usable, addresses well formed, digest correct. Only
// after all of them does the manager's registry change.
void SIPServer::proc_register(Event* ev) {
    osip_message_t* m = ev->request;
    osip_authorization_t* auth = nullptr;
    if (osip_message_get_authorization(m, 0, &auth) != 0 || !auth) {
        // Without credentials the From user is the only name there is; from here on the digest
        // username identifies the device.
        challenge(ev, from_user(m), false);
        return;
    }
    const std::string alg = unquote(auth->algorithm), user = unquote(auth->username), realm = unquote(auth->realm),
                      nonce = unquote(auth->nonce), nc = unquote(auth->nonce_count),
                      cnonce = unquote(auth->cnonce), qop = unquote(auth->message_qop), uri = unquote(auth->uri),
                      response = unquote(auth->response);
    const std::string cfg_realm = gb_id_valid(user) ? manager().get_realm(user) : std::string();
    if (user.empty() || realm.empty() || nonce.empty() || cfg_realm.empty() || realm != cfg_realm) {
        answer(ev, 401);
        return;
    }
    // 0 stands for a digest without qop, which has no nonce count. With qop the count starts at 1
    // (nc=00000001), so a 0 there is malformed and refused.
    const uint32_t ncv = qop.empty() ? 0 : gb_parse_nc(nc);
    if (!qop.empty() && ncv == 0) {
        answer(ev, 401);
        return;
    }
    const NonceBook::Verdict verdict = m_nonces.check(user, nonce, ncv, now_ms());
    if (verdict != NonceBook::kFresh) {
        // A nonce the book does not know gets a plain challenge; any other verdict short of fresh
        // marks it stale.
        challenge(ev, user, verdict != NonceBook::kUnknown);
        return;
    }
    osip_via_t* via = nullptr;
    if (osip_message_get_via(m, 0, &via) != 0 || !via || !via->host) {
        answer(ev, 401);
        return;
    }
    sip_device dev;
    dev.id = user;
    // The Via sent-by host and port are where requests to the device go; `source` is the address
    // the packet came from, and the two can differ. MESSAGEs are later matched against `source`.
    dev.host = via->host;
    dev.port = via->port ? via->port : "";
    dev.domain = m->req_uri && m->req_uri->host ? m->req_uri->host : "";
    dev.source = source_ip(m);
    // These values are pasted into the SIP URIs of later requests, so they are checked before
    // being stored. An empty port passes, since the Catalog query then uses 5060.
    if (!gb_host_valid(dev.host) || !gb_host_valid(dev.domain) || (!dev.port.empty() && !gb_id_valid(dev.port))) {
        refused("sip-server register(" + user + ") refused: bad address");
        answer(ev, 401);
        return;
    }
    osip_body_t* body = nullptr;
    std::string text;
    // The body is part of the input because the auth-int form of digest covers it.
    if (osip_message_get_body(m, 0, &body) == 0 && body && body->body) text.assign(body->body, body->length);
    const std::string expected = gb_digest_expected(alg, user, realm, manager().get_passwd(user), nonce, nc, cnonce,
                                                    qop, m->sip_method, uri, text);
    // a response counts for this request only, and a nonce serves one
    // attempt: guesses against it would otherwise be free
    if (response != expected || !same_uri(uri, m->req_uri)) {
        m_nonces.forget(user);
        answer(ev, 401);
        return;
    }
    // The count is recorded only once the response has matched, so a failed attempt does not use
    // it up.
    m_nonces.accept(user, ncv);
    // Expires 0 is how SIP asks to unregister: the device gets its 200, then it is removed and its
    // nonce dropped.
    if (header(m, "expires") == "0") {
        answer(ev, 200);
        manager().del_device(user);
        m_nonces.forget(user);
        return;
    }
    osip_message_t* a = nullptr;
    if (ua_message_build_answer(m_ctx, ev->tid, 200, &a) == 0 && a) {
        // The lifetime told to the device is the configured one, whatever the request asked for,
        // and its Contact is echoed back.
        osip_message_set_header(a, "Expires", std::to_string(static_cast<uint32_t>(Config::mSipRegTimeout)).c_str());
        osip_contact_t* contact = nullptr;
        if (osip_message_get_contact(m, 0, &contact) == 0 && contact) {
            char* c = nullptr;
            if (osip_contact_to_str(contact, &c) == 0 && c) {
                osip_message_set_contact(a, c);
                osip_free(c);
            }
        }
        timeval tv{};
        gettimeofday(&tv, nullptr);
        osip_message_set_header(a, "Date", gb_date(tv).c_str());
        ua_message_send_answer(m_ctx, ev->tid, 200, a);
    }
    // The device is entered before its catalog is asked for, because proc_message takes items only
    // from a registered device. This runs for every accepted REGISTER, so a renewal refreshes the
    // channel list too.
    manager().add_device(dev);
    sip_catalog("1", dev.id, dev.host, dev.port, dev.domain);
}

void SIPServer::proc_message(Event* ev) {
    osip_message_t* m = ev->request;
    const std::string user = from_user(m);
    // only a registered device, from where it registered
    const std::string src = gb_id_valid(user) ? manager().device_source(user) : std::string();
    if (src.empty() || src != source_ip(m)) {
        answer(ev, 403);
        return;
    }
    osip_body_t* body = nullptr;
    if (osip_message_get_body(m, 0, &body) != 0 || !body || !body->body || body->length == 0) {
        answer(ev, 200);
        return;
    }
    gb_manscdp doc;
    gb_parse_manscdp(gb_body_utf8(std::string(body->body, body->length)), doc);
    if (!doc.document) {
        // unanswered, the device would repeat it for 32 s
        answer(ev, 400);
        return;
    }
    if (doc.cmd == "Keepalive") {
        // False means the device is no longer registered, so the keepalive is refused with 403.
        answer(ev, manager().heartbeat_device(user) ? 200 : 403);
    } else if (doc.cmd == "Catalog") {
        for (auto& item : doc.items) {
            // An item without a parent belongs to the sender. If device A sends items with parents
            // A, none and B, the first two are added and the third is skipped.
            const std::string parent = item.parent.empty() ? user : item.parent;
            if (parent != user) continue;  // items count only for their sender
            // The id becomes part of the INVITE's URI and Subject, so a bad one must not enter the
            // registry.
            if (!gb_id_valid(item.channel.id)) {
                refused("sip-server catalog(" + user + ") item skipped: bad channel id");
                continue;
            }
            // The result is not looked at: a channel the manager turns down does not change the
            // 200 for the whole message.
            manager().add_channel(user, item.channel);
        }
        answer(ev, 200);
    } else {
        // answers, notices and commands the gateway does not act on are
        // still taken: a device repeats what gets no final answer
        answer(ev, 200);
    }
}

// Asks the device for its channels. The list does not come back in the response to this request
// but in separate MESSAGEs, handled by proc_message. A request that cannot be built is dropped and
// 0 is returned all the same.
int SIPServer::sip_catalog(const std::string& sn, const std::string& device, const std::string& host,
                           const std::string& port, const std::string& domain) {
    const std::string body = gb_catalog_query(sn, device);
    const std::string to = "sip:" + device + "@" + host + ":" + (port.empty() ? "5060" : port);
    const std::string from = "sip:" + manager().get_id(device) + "@" + domain + ":" + std::to_string(m_port);
    osip_message_t* req = nullptr;
    if (ua_message_build_request(m_ctx, &req, "MESSAGE", to.c_str(), from.c_str(), nullptr) != 0 || !req) return 0;
    osip_message_set_content_type(req, "Application/MANSCDP+xml");
    osip_message_set_body(req, body.data(), body.size());
    ua_message_send_request(m_ctx, req);
    return 0;
}

// Sends the INVITE and returns 0 once it is handed to the user agent; whether the device accepts
// shows later in call_answered. -1 means nothing was sent.
int SIPServer::sip_call_start(const sip_call& call) {
    if (!m_ctx) return -1;
    const std::string to = "sip:" + call.channel + "@" + call.host + ":" + std::to_string(call.port ? call.port : 5060);
    const std::string from =
        "sip:" + manager().get_id(call.device) + "@" + call.domain + ":" + std::to_string(m_port);
    // The only link from the answer back to the channel: call_answered reads this header from the
    // request and splits it into the two ids again.
    const std::string subject = call.device + "." + call.channel;
    log_info("sip-server make call(%s -> %s)", from.c_str(), to.c_str());
    osip_message_t* inv = nullptr;
    if (ua_call_build_initial_invite(m_ctx, &inv, to.c_str(), from.c_str(), nullptr, subject.c_str()) != 0 || !inv)
        return -1;
    // the address the media goes to, not the domain code devices put in URIs,
    // nor the default route's address: on a host with several interfaces the
    // device may not reach that one
    std::string addr = !Config::mNatRtp.empty() ? Config::mNatRtp : call.media_host;
    if (addr.empty()) addr = get_ip(call.host);
    // SDP writes an IPv6 address without brackets, so [2001:db8::1] becomes 2001:db8::1.
    if (addr.size() > 2 && addr.front() == '[' && addr.back() == ']') addr = addr.substr(1, addr.size() - 2);
    const std::string sdp = gb_offer(call.channel, addr, call.rtp_port);
    osip_message_set_body(inv, sdp.data(), sdp.size());
    osip_message_set_content_type(inv, "APPLICATION/SDP");
    ua_call_send_initial_invite(m_ctx, inv);
    return 0;
}

int SIPServer::sip_call_stop(const sip_call& call) {
    // A dialog id exists only after an answer, so a call still holding the initial 0 has no dialog
    // to send a BYE in.
    if (!m_ctx || call.did <= 0) return -1;
    osip_message_t* bye = nullptr;
    if (ua_call_build_request(m_ctx, call.did, "BYE", &bye) != 0 || !bye) return -1;
    if (!call.route.empty()) add_route(bye, call.route);
    ua_call_send_request(m_ctx, call.did, bye);
    return 0;
}

// Completes a call the device has accepted: the manager is told the call ids, route and media
// address, the ACK is sent, and the reference is attached for the later release. If the manager
// does not want the call, it is acknowledged and then ended.
void SIPServer::call_answered(Event* ev) {
    osip_message_t* inv = ev->request;
    if (!inv) return;
    std::string route;
    if (inv->to && inv->to->url && inv->to->url->host)
        route = std::string("sip:") + inv->to->url->host + ":" + (inv->to->url->port ? inv->to->url->port : "5060");
    const std::string subject = header(inv, "subject");
    char* reference = nullptr;
    // Starts as true so that an answer whose request has no Subject, and so names no channel, is
    // ended as well.
    bool gone = true;
    if (!subject.empty()) {
        sip_call call;
        gb_split_subject(subject, call.device, call.channel);
        osip_body_t* body = nullptr;
        if (osip_message_get_body(inv, 0, &body) == 0 && body && body->body) call.sdp.assign(body->body, body->length);
        call.route = route;
        osip_body_t* answer = nullptr;
        if (ev->response && osip_message_get_body(ev->response, 0, &answer) == 0 && answer && answer->body)
            call.media_source = gb_sdp_connection(std::string(answer->body, answer->length));
        call.cid = ev->cid;
        call.did = ev->did;
        gone = manager().gb28181_call_update(call) != 0;
        if (!gone) {
            // The call keeps a raw pointer, so it needs a heap copy that outlives this function.
            // m_refs lists each such copy until call_release or stop frees it.
            reference = strdup(subject.c_str());
            if (reference) m_refs.insert(reference);
        }
    }
    osip_message_t* ack = nullptr;
    if (ua_call_build_ack(m_ctx, ev->did, &ack) == 0 && ack) {
        add_route(ack, route);
    } else {
        ack = nullptr;
    }
    ua_lock(m_ctx);
    if (ack) ua_call_send_ack(m_ctx, ev->did, ack);
    // If the reference cannot be attached, no release event will carry it, so the copy is freed
    // here.
    if (reference && ua_call_set_reference(m_ctx, ev->did, reference) != 0) {
        m_refs.erase(reference);
        std::free(reference);
    }
    ua_unlock(m_ctx);
    if (gone) {
        // nobody takes this stream any more: end the call at once
        sip_call bye;
        bye.did = ev->did;
        bye.route = route;
        sip_call_stop(bye);
    }
}

void SIPServer::call_release(Event* ev) {
    // Without a reference the call was never tied to a channel, so the manager has nothing to
    // finish.
    if (!ev->reference) return;
    char* ref = static_cast<char*>(ev->reference);
    std::string device, channel;
    gb_split_subject(ref, device, channel);
    // Taken out of m_refs before being freed, so that stop does not free it a second time. The ids
    // were split out above, while the text was still valid.
    m_refs.erase(ref);
    std::free(ref);
    manager().gb28181_call_finish(device, channel);
}
