/*
 * Runs a SIP endpoint on osip's transaction machines: it owns the sockets, cuts TCP streams into
 * messages, tracks the dialogs of outgoing calls and queues what happens for its caller.
 * ua_event_wait reads bytes, on_message parses and refuses or hands them to a transaction, and
 * run_fsm runs the machines, whose callbacks queue an Event that the wait then returns. Requests
 * and answers travel the other way as osip events and leave through cb_send, apart from ACKs of a
 * 2xx and stateless answers, which go straight to send_raw. Context holds the shared state behind
 * one recursive mutex. A context is made by ua_malloc, then initialised, then given a listener,
 * and ends with ua_quit.
 */
#include "sip/sip_ua.h"

#include "core/platform.h"
#include <osip2/osip.h>
#include <osip2/osip_dialog.h>
#ifndef _WIN32
#include <netinet/ip.h>
#endif

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/sock_os.h"
#include "core/log.h"
#include "core/thread_slot.h"

namespace sipua {

namespace {

constexpr const char* kUserAgent = "lumen_castd";

using Clock = std::chrono::steady_clock;

#ifdef _WIN32
// the descriptors are non-blocking already: Winsock has no flag for it
constexpr int kDontWait = 0;
#else
constexpr int kDontWait = MSG_DONTWAIT;
#endif
// Winsock's pollfd holds a SOCKET
pollfd watch(int fd, short events) {
    pollfd p{};
    p.fd = static_cast<decltype(p.fd)>(fd);
    p.events = events;
    return p;
}
int fd_of(const pollfd& p) { return static_cast<int>(p.fd); }

// A blocking connect bounded by ms: SO_SNDTIMEO bounds it on Linux, Winsock
// needs a non-blocking connect and a wait for it.
bool connect_within(int fd, const sockaddr_storage& to, socklen_t len, int ms) {
#ifdef _WIN32
    // Non-blocking has to come first, or connect would wait for the system's own timeout and
    // ignore ms.
    if (Ferrolite::set_nonblocking(fd, true) != 0) return false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), len) == 0) return true;
    if (!Ferrolite::sock_would_block(Ferrolite::sock_errno())) return false;
    fd_set wr, ex;
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    FD_SET(static_cast<SOCKET>(fd), &wr);
    FD_SET(static_cast<SOCKET>(fd), &ex);
    // Split into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    // a refusal shows in the exception set
    return select(0, nullptr, &wr, &ex, &tv) > 0 && FD_ISSET(static_cast<SOCKET>(fd), &wr) &&
           !FD_ISSET(static_cast<SOCKET>(fd), &ex);
#else
    Ferrolite::os_set_sock_timeout(fd, true, ms);
    return connect(fd, reinterpret_cast<const sockaddr*>(&to), len) == 0;
#endif
}

// One TCP connection, accepted or opened by us, stored in Context::conns under its descriptor.
// close_conn closes the descriptor and drops the entry together, so the two never part.
struct Conn {
    int fd = -1;
    sockaddr_storage peer{};
    std::string key;  // "host:port" of the peer
    // Bytes received but not yet cut into messages; read_tcp leaves a partial message here until
    // the rest arrives.
    std::string in;
};

// One outgoing call, from the INVITE until its end has been reported. It owns invite, dialog and
// ack through plain pointers with no destructor, so copying the struct only copies the pointers
// and forget_call is what frees them.
struct Call {
    int cid = 0;
    // Stays 0 until the first 2xx creates the dialog; call_by_did relies on that to tell whether a
    // call id may still be used.
    int did = 0;
    osip_message_t* invite = nullptr;  // copy of what we sent
    osip_dialog_t* dialog = nullptr;
    osip_message_t* ack = nullptr;     // last ACK sent, sent again for each repeated 2xx
    // The caller's pointer, handed back in the ua_call_released event and not freed here.
    void* reference = nullptr;
    // Transaction of our own BYE, 0 while none was sent; cb_nict_final ends the call when that
    // transaction finishes.
    int bye_tid = 0;
    // Set when the release event is queued. It keeps the end from being reported twice and lets
    // run_fsm erase the call.
    bool released = false;
};

// What we remember of an incoming request so that it can be answered by transaction id. An entry
// goes when osip kills the transaction or when run_fsm ages it out.
struct ServerTr {
    osip_transaction_t* tr = nullptr;
    Clock::time_point created;
    // Made once and reused, so that a provisional and a final answer to the same request carry the
    // same To tag.
    std::string to_tag;
    std::string conn_key;  // TCP: the peer whose connection carried the request
    // Set by a final answer; from then on osip's own timers end the transaction and the ageing in
    // run_fsm leaves it alone.
    bool answered = false;
};

// Random lower-case letters and digits for tags, Call-IDs and Via branches.
std::string rand_token(size_t n) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::vector<unsigned char> raw(n);
    if (RAND_bytes(raw.data(), static_cast<int>(n)) != 1)
        for (auto& c : raw) c = static_cast<unsigned char>(rand());
    std::string s;
    // The remainder by 36 picks the character: byte 46 gives 10, which is 'a'.
    for (auto c : raw) s += digits[c % 36];
    return s;
}

// Text form "host:port" used to identify a peer. IPv6 hosts get no brackets, as in "::1:5060", so
// callers must split at the last colon and not the first.
std::string addr_key(const sockaddr_storage& ss) {
    char host[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        port = ntohs(a->sin6_port);
    } else {
        auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        port = ntohs(a->sin_port);
    }
    return std::string(host) + ":" + std::to_string(port);
}

// Fills out and len with an address that fits a socket of the given family. Literal addresses are
// tried first and need no look-up; a null or empty host fails.
bool resolve(const char* host, int port, int family, sockaddr_storage& out, socklen_t& len) {
    if (!host || !*host) return false;
    std::string h = host;
    // An IPv6 host in a URI comes in brackets, which inet_pton does not take: "[::1]" becomes
    // "::1".
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    memset(&out, 0, sizeof out);
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&out);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET6, h.c_str(), &a->sin6_addr) == 1) {
            len = sizeof *a;
            return true;
        }
        in_addr v4{};
        if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {  // v4-mapped on a v6 socket
            a->sin6_addr.s6_addr[10] = a->sin6_addr.s6_addr[11] = 0xff;
            memcpy(&a->sin6_addr.s6_addr[12], &v4, 4);
            len = sizeof *a;
            return true;
        }
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&out);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, h.c_str(), &a->sin_addr) == 1) {
            len = sizeof *a;
            return true;
        }
    }
    // host names: a plain A/AAAA look-up, no SRV or NAPTR
    addrinfo hints{}, *res = nullptr;
    // Restricting the answer to the socket's family is what makes the casts below valid.
    hints.ai_family = family;
    // Only the address is used, for TCP as well; naming one socket type avoids the same address
    // being listed once per type.
    hints.ai_socktype = SOCK_DGRAM;
    if (getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    // This overwrites the whole address, port included, and no service was asked for, so the port
    // has to be written again afterwards. Only the first result is used.
    memcpy(&out, res->ai_addr, res->ai_addrlen);
    len = static_cast<socklen_t>(res->ai_addrlen);
    if (family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&out)->sin6_port = htons(static_cast<uint16_t>(port));
    else
        reinterpret_cast<sockaddr_in*>(&out)->sin_port = htons(static_cast<uint16_t>(port));
    freeaddrinfo(res);
    return true;
}

// A missing, non-numeric or out-of-range port falls back to the SIP default: no port, "abc" and
// "70000" each give 5060.
int uri_port(const osip_uri_t* u) {
    if (!u || !u->port || !*u->port) return 5060;
    int p = atoi(u->port);
    return p > 0 && p < 65536 ? p : 5060;
}

}  // namespace

// Messages refused before any transaction: the first of a source and reason
// is logged, the rest counted and summed up once a minute.
struct Refusals {
    // Both the address and parts of the reason come from the message, so without a bound the map
    // could grow with each new sender or text.
    static constexpr size_t kMaxKeys = 256;
    std::map<std::string, uint64_t> more;  // "ip: reason" -> refusals after the first
    uint64_t others = 0;                   // past kMaxKeys
    Clock::time_point since = Clock::now();
};

// All state of one user agent. The mutex is recursive because callbacks that run under it call
// public functions that lock it again, as cb_server_request does to answer a BYE.
struct Context {
    std::recursive_mutex mu;
    Refusals refusals;
    osip_t* osip = nullptr;
    int rport = 0;
    int dscp = 0;
    // SIP's base retransmission time in milliseconds; the transaction lifetimes below are 64 times
    // this. 500 is also osip's built-in value, which is why shorten_timers skips it.
    int t1 = 500;
    size_t max_tr = 4096, max_dialogs = 4096, max_conns = 1024;
    size_t max_tr_per_source = 32;
    // server transactions not answered yet: their source, and how many each source has
    std::map<int, std::string> tr_source;
    // An entry is removed when its count falls to zero, so the map only holds sources with a
    // request still open.
    std::map<std::string, size_t> unanswered;
    bool inited = false;
    int transport = ua_transport_udp;
    int family = AF_INET;
    int fd = -1;  // UDP socket or TCP listener
    int port = 0;
    std::map<int, Conn> conns;
    // Events belong to the queue until ua_event_wait hands them out; ua_quit frees those nobody
    // fetched.
    std::deque<Event*> events;
    std::map<int, ServerTr> servers;  // by transaction id
    std::map<int, Call> calls;        // by call id
    // Transactions off osip's lists and waiting to be freed. A callback cannot free its own
    // transaction while the machine is still working on it, so run_fsm does it afterwards.
    std::vector<osip_transaction_t*> dead;
    // Ids start at 1, which leaves 0 and negative values free to mean none or failure.
    int next_cid = 1, next_did = 1;
    int in_fsm = 0;  // callbacks queue their sends; the outer pass runs them
};

namespace {

// The parser's own complaints, caught while one datagram is read so they
// become that datagram's reason instead of console lines.
thread_local std::string* t_parse_reason = nullptr;

// Keeps the first complaint of a message and drops the later ones, since those tend to follow from
// the first. With no message being parsed, the text goes to the debug log.
void osip_trace_to_log(const char* file, int line, osip_trace_level_t, const char* fmt, va_list ap) {
    if (t_parse_reason && !t_parse_reason->empty()) return;
    // Longer complaints are cut to 255 characters, which also bounds the refusal keys built from
    // them.
    char buf[256];
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::string text = buf;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
    if (t_parse_reason)
        *t_parse_reason = text;
    else
        log_debug("sip-stack %s (%s:%d)", text.c_str(), file ? file : "", line);
}

std::string source_ip(const sockaddr_storage& from) {
    std::string key = addr_key(from);
    std::string ip = key.substr(0, key.rfind(':'));
    if (ip.rfind("::ffff:", 0) == 0) ip = ip.substr(7);
    return ip;
}

// Logs a source and reason once and then counts. Three equal refusals within a minute give one
// line at once and a later "refused 2 more".
void refuse(Context* c, const sockaddr_storage& from, const std::string& reason) {
    const std::string ip = source_ip(from);
    const std::string key = ip + ": " + reason;
    auto it = c->refusals.more.find(key);
    if (it != c->refusals.more.end()) {
        ++it->second;
        return;
    }
    // With the table full, new pairs are neither stored nor logged by name; pairs already known
    // keep counting above.
    if (c->refusals.more.size() >= Refusals::kMaxKeys) {
        ++c->refusals.others;
        return;
    }
    c->refusals.more.emplace(key, 0);
    log_info("sip-server refused a message from %s: %s", ip.c_str(), reason.c_str());
}

// the transaction was answered or is gone: its source may open another
void source_done(Context* c, int tid) {
    // Called when a request is answered, killed or aged out, and a single transaction can pass
    // through more than one of these. Erasing its tr_source entry makes the later calls do
    // nothing, so the source's count drops just once.
    auto it = c->tr_source.find(tid);
    if (it == c->tr_source.end()) return;
    auto n = c->unanswered.find(it->second);
    if (n != c->unanswered.end() && --n->second == 0) c->unanswered.erase(n);
    c->tr_source.erase(it);
}

// Writes the sums and starts a new period, at most once in 60 seconds unless now is set, as
// ua_quit does so that the last counts are not lost.
void report_refusals(Context* c, bool now) {
    Refusals& r = c->refusals;
    if (!now && Clock::now() - r.since < std::chrono::seconds(60)) return;
    for (const auto& [key, n] : r.more)
        if (n) log_info("sip-server refused %llu more messages from %s", static_cast<unsigned long long>(n), key.c_str());
    if (r.others)
        log_info("sip-server refused %llu more messages from other sources", static_cast<unsigned long long>(r.others));
    // Forgetting the keys means a refusal that continues is logged in full again in the next
    // period.
    r.more.clear();
    r.others = 0;
    r.since = Clock::now();
}

// The pointer is set right after a transaction is created, by on_message or start_client, and must
// be there before the machines run, because the callbacks reach their state through it.
Context* ctx_of(osip_transaction_t* tr) {
    return static_cast<Context*>(osip_transaction_get_your_instance(tr));
}

// Queues an event with its own copies of the messages, since the originals belong to transactions
// or calls that may be gone when the caller reads it. ref is passed on as it is.
void push(Context* c, EventType t, int tid, int cid, int did, osip_message_t* req, osip_message_t* resp,
          void* ref = nullptr) {
    auto* e = new Event{t, tid, cid, did, nullptr, nullptr, ref};
    if (req) osip_message_clone(req, &e->request);
    if (resp) osip_message_clone(resp, &e->response);
    c->events.push_back(e);
}

void set_tos(Context* c, int fd) {
    // The DSCP takes the upper six bits of the byte: 46 becomes 184.
    int tos = c->dscp << 2;
    if (c->family == AF_INET6)
        Ferrolite::set_sockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
    else
        Ferrolite::set_sockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
}

// Does nothing for an unknown descriptor. The erased Conn is destroyed, so a caller must not use a
// reference to it afterwards.
void close_conn(Context* c, int fd) {
    auto it = c->conns.find(fd);
    if (it == c->conns.end()) return;
    Ferrolite::close_socket(fd);
    c->conns.erase(it);
}

// Finds a connection to the peer in three steps: one with the same address and port, one with the
// same address, then a new one. The connect can take up to two seconds, during which the caller's
// lock stays held. Returns -1 when nothing works.
int tcp_conn_for(Context* c, const sockaddr_storage& to, socklen_t len) {
    std::string key = addr_key(to);
    for (auto& [fd, conn] : c->conns)
        if (conn.key == key) return fd;
    // a device that connected to us is reached over its connection: its
    // source port is not the one its Via names
    std::string ip = key.substr(0, key.rfind(':'));
    // The last match wins, and as the map is ordered by descriptor that is the highest-numbered
    // one.
    int newest = -1;
    for (auto& [fd, conn] : c->conns)
        if (conn.key.compare(0, conn.key.rfind(':'), ip) == 0 && conn.key.rfind(':') == ip.size()) newest = fd;
    if (newest >= 0) return newest;
    // The limit covers accepted and opened connections together; reusing one above is still
    // possible when it is reached.
    if (c->conns.size() >= c->max_conns) return -1;
    int fd = socket(c->family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    set_tos(c, fd);
    if (!connect_within(fd, to, len, 2000)) {
        Ferrolite::close_socket(fd);
        return -1;
    }
    int one = 1;
    // A message is written in one go, so holding back small segments would only delay it.
    Ferrolite::set_sockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // On Linux connect_within leaves the descriptor blocking; from here on it must behave like an
    // accepted one, whose reads and writes return when they cannot proceed.
    Ferrolite::set_nonblocking(fd, true);
    Conn conn;
    conn.fd = fd;
    conn.peer = to;
    conn.key = key;
    c->conns[fd] = conn;
    return fd;
}

// Writes the full buffer or fails. After a failure part of the message may already be on the
// stream, so the peer could no longer find the next start; send_raw closes the connection for that
// reason.
bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = Ferrolite::sock_send(fd, p, n, 0);
        const int err = w < 0 ? Ferrolite::sock_errno() : 0;
        if (w < 0 && Ferrolite::sock_interrupted(err)) continue;
        if (w < 0 && Ferrolite::sock_would_block(err)) {
            pollfd pf = watch(fd, POLLOUT);
            // The second applies to each wait for buffer space, not to the whole message.
            if (Ferrolite::os_poll(&pf, 1, 1000) <= 0) return false;
            continue;
        }
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Where an answer goes: the top Via's received (else host) and rport
// (else port, else 5060).
bool answer_target(osip_message_t* m, std::string& host, int& port) {
    osip_via_t* via = nullptr;
    if (osip_message_get_via(m, 0, &via) < 0 || !via || !via->host) return false;
    host = via->host;
    port = via->port && *via->port ? atoi(via->port) : 5060;
    osip_generic_param_t* p = nullptr;
    if (osip_via_param_get_byname(via, const_cast<char*>("received"), &p) == 0 && p && p->gvalue) host = p->gvalue;
    p = nullptr;
    // An rport without a value is only the sender's wish for one, so it does not replace the port.
    if (osip_via_param_get_byname(via, const_cast<char*>("rport"), &p) == 0 && p && p->gvalue && *p->gvalue)
        port = atoi(p->gvalue);
    return port > 0 && port < 65536;
}

// Serialises and sends one message; m stays the caller's. On TCP, out_fd is used while it is still
// a known connection, else one is found or opened by address. Returns 0 when the complete message
// went out, -1 otherwise.
int send_raw(Context* c, osip_message_t* m, const char* host, int port, int out_fd) {
    // also the ACK the INVITE transaction builds for a failure
    osip_header_t* ua = nullptr;
    if (osip_message_get_user_agent(m, 0, &ua) < 0) osip_message_set_user_agent(m, kUserAgent);
    char* text = nullptr;
    size_t len = 0;
    if (osip_message_to_str(m, &text, &len) != 0 || !text) return -1;
    int rc = -1;
    // The limit for received messages holds for our own too; a longer one is not sent and counts
    // as a failure.
    if (len <= ua_max_message) {
        sockaddr_storage to{};
        socklen_t tolen = 0;
        if (c->transport == ua_transport_tcp) {
            int fd = out_fd >= 0 && c->conns.count(out_fd) ? out_fd : -1;
            if (fd < 0 && resolve(host, port, c->family, to, tolen)) fd = tcp_conn_for(c, to, tolen);
            if (fd >= 0) {
                if (write_all(fd, text, len))
                    rc = 0;
                else
                    close_conn(c, fd);
            }
        } else if (resolve(host, port, c->family, to, tolen)) {
            // A datagram goes out whole or not at all, so any other count is a failure.
            rc = sendto(c->fd, text, static_cast<Ferrolite::io_len>(len), 0, reinterpret_cast<sockaddr*>(&to), tolen) ==
                         static_cast<ssize_t>(len)
                     ? 0
                     : -1;
        }
    }
    osip_free(text);
    return rc;
}

// osip's way out for messages of a transaction. Responses are routed afresh from their top Via;
// requests go to the host and port given by the machine. A non-zero result makes the machine treat
// it as a transport error.
int cb_send(osip_transaction_t* tr, osip_message_t* m, char* host, int port, int out_socket) {
    Context* c = ctx_of(tr);
    if (MSG_IS_RESPONSE(m)) {
        std::string h;
        int p = 0;
        if (!answer_target(m, h, p)) return -1;
        // the request's connection, unless it closed and its descriptor now
        // belongs to another peer
        auto st = c->servers.find(tr->transactionid);
        auto conn = c->conns.find(out_socket);
        if (st != c->servers.end() && conn != c->conns.end() && conn->second.key != st->second.conn_key)
            out_socket = -1;
        return send_raw(c, m, h.c_str(), p, out_socket);
    }
    return send_raw(c, m, host, port, out_socket);
}

// Finds the call a message belongs to by comparing Call-IDs as text. The search is linear over the
// calls and ignores tags, so a caller that needs the exact dialog has to match it as well.
Call* call_by_tr_invite(Context* c, osip_message_t* m) {
    if (!m || !m->call_id) return nullptr;
    char* cid = nullptr;
    osip_call_id_to_str(m->call_id, &cid);
    Call* found = nullptr;
    for (auto& [id, call] : c->calls) {
        char* other = nullptr;
        osip_call_id_to_str(call.invite->call_id, &other);
        bool same = cid && other && strcmp(cid, other) == 0;
        osip_free(other);
        if (same) {
            found = &call;
            break;
        }
    }
    osip_free(cid);
    return found;
}

// by dialog id, else by call id (ids of both kinds can be equal)
Call* call_by_did(Context* c, int did) {
    // Dialog ids take precedence because both counters start at 1. If call 2 is answered first it
    // gets dialog id 1, and from then on id 1 means that call and not call 1.
    if (did <= 0) return nullptr;
    for (auto& [id, call] : c->calls)
        if (call.did == did) return &call;
    auto it = c->calls.find(did);
    // A call id counts only while the call has no dialog; once answered, it is reached by its
    // dialog id.
    return it != c->calls.end() && it->second.did == 0 ? &it->second : nullptr;
}

// Reports the end of a call once, whatever ends it. The entry stays in the map until the end of
// run_fsm, so pointers and loops over the calls in the callbacks remain valid.
void release_call(Context* c, Call& call) {
    if (call.released) return;
    call.released = true;
    push(c, ua_call_released, 0, call.cid, call.did, nullptr, nullptr, call.reference);
}

// Frees what the call owns and erases it, without an event and without touching the reference. An
// id already gone is ignored, which lets callers use it after run_fsm may have removed the call.
void forget_call(Context* c, int cid) {
    auto it = c->calls.find(cid);
    if (it == c->calls.end()) return;
    osip_message_free(it->second.invite);
    if (it->second.ack) osip_message_free(it->second.ack);
    if (it->second.dialog) osip_dialog_free(it->second.dialog);
    c->calls.erase(it);
}

void resend_ack(Context* c, Call& call) {
    // The first ACK is the caller's to send; until it has done so there is nothing to repeat.
    if (!call.ack) return;
    osip_message_t* copy = nullptr;
    if (osip_message_clone(call.ack, &copy) != 0) return;
    // destination as first sent: the Route when loose, else the request-URI
    osip_route_t* r = nullptr;
    osip_uri_t* dest = call.ack->req_uri;
    if (osip_message_get_route(call.ack, 0, &r) >= 0 && r && r->url) dest = r->url;
    send_raw(c, copy, dest ? dest->host : nullptr, uri_port(dest), -1);
    osip_message_free(copy);
}

// Handles a 2xx to an INVITE, both from the transaction's callback and from on_message when the
// transaction has already ended. The existing dialog is what tells a repeat from the first one.
void on_2xx(Context* c, osip_message_t* resp) {
    Call* call = call_by_tr_invite(c, resp);
    if (!call || call->released) return;
    if (call->dialog) {  // repeated 2xx: ACK again
        resend_ack(c, *call);
        return;
    }
    // This call is already in the map and counts itself, hence > here where
    // ua_call_send_initial_invite uses >=.
    if (c->calls.size() > c->max_dialogs) return;
    if (osip_dialog_init_as_uac(&call->dialog, resp) != 0) {
        call->dialog = nullptr;
        return;
    }
    // The id is given out only once the dialog exists. The answered event carries it, and the
    // caller needs it to build and send the ACK.
    call->did = c->next_did++;
    push(c, ua_call_answered, 0, call->cid, call->did, call->invite, resp);
}

void cb_ict_2xx(int, osip_transaction_t* tr, osip_message_t* m) { on_2xx(ctx_of(tr), m); }

void cb_ict_fail(int, osip_transaction_t* tr, osip_message_t* m) {
    Context* c = ctx_of(tr);
    Call* call = call_by_tr_invite(c, m ? m : tr->orig_request);
    // A call that already has a dialog is left alone: a late failure must not end an answered
    // call.
    if (call && !call->dialog) release_call(c, *call);
}

void cb_ict_timeout(int, osip_transaction_t* tr, osip_message_t*) {
    Context* c = ctx_of(tr);
    Call* call = call_by_tr_invite(c, tr->orig_request);
    if (call && !call->dialog) release_call(c, *call);
}

// Final result of a request other than INVITE. Any final answer to our BYE, refusal and timeout
// included, ends the call, since the peer can do no more about it.
void cb_nict_final(int type, osip_transaction_t* tr, osip_message_t* m) {
    Context* c = ctx_of(tr);
    for (auto& [id, call] : c->calls)
        if (call.bye_tid == tr->transactionid) {
            release_call(c, call);
            return;
        }
    // A BYE whose call is no longer listed is not reported as an ordinary message result.
    if (tr->orig_request && MSG_IS_BYE(tr->orig_request)) return;
    bool ok = m && MSG_IS_STATUS_2XX(m);
    // Only a 2xx counts as answered. On a timeout the event has no response, which is how the
    // caller can tell silence from a refusal. It finds its request by the transaction id, as call
    // and dialog ids are 0.
    push(c, ok ? ua_message_answered : ua_message_requestfailure, tr->transactionid, 0, 0, tr->orig_request,
         type == OSIP_NICT_STATUS_TIMEOUT ? nullptr : m);
}

// First sight of a new request. It is recorded, then either settled here, for a BYE of a known
// dialog, or passed on as ua_message_new for the caller to answer.
void cb_server_request(int, osip_transaction_t* tr, osip_message_t* m) {
    Context* c = ctx_of(tr);
    ServerTr st;
    st.tr = tr;
    st.created = Clock::now();
    auto conn = c->conns.find(tr->out_socket);
    if (conn != c->conns.end()) st.conn_key = conn->second.key;
    // Must be stored before anything below, because ua_message_build_answer and
    // ua_message_send_answer look the transaction up here.
    c->servers[tr->transactionid] = st;
    // an in-dialog BYE of one of our calls: 200, then the call ends
    osip_to_t* to = osip_message_get_to(m);
    osip_generic_param_t* tag = nullptr;
    if (MSG_IS_BYE(m) && to && osip_from_param_get_byname(to, const_cast<char*>("tag"), &tag) == 0 && tag) {
        Call* call = call_by_tr_invite(c, m);
        // A matching Call-ID is not enough: with foreign tags the BYE belongs to another dialog
        // and goes to the caller like any other request.
        if (call && call->dialog && osip_dialog_match_as_uas(call->dialog, m) != 0) call = nullptr;
        if (call && call->dialog) {
            osip_message_t* ok = nullptr;
            if (ua_message_build_answer(c, tr->transactionid, 200, &ok) == 0)
                ua_message_send_answer(c, tr->transactionid, 200, ok);
            // The caller sees only the released event for such a BYE, not the request itself.
            release_call(c, *call);
            return;
        }
    }
    push(c, ua_message_new, tr->transactionid, 0, 0, m, nullptr);
}

// The machine has finished with the transaction. It is taken off osip's list and off our books now
// but freed later through dead, as osip still holds it when this returns.
void cb_kill(int, osip_transaction_t* tr) {
    Context* c = ctx_of(tr);
    osip_remove_transaction(c->osip, tr);
    c->servers.erase(tr->transactionid);
    source_done(c, tr->transactionid);
    c->dead.push_back(tr);
}

// An INVITE that cannot be sent will get no answer, so its call ends here instead of waiting for
// the timeout.
void cb_transport_error(int type, osip_transaction_t* tr, int) {
    Context* c = ctx_of(tr);
    if (type == OSIP_ICT_TRANSPORT_ERROR) {
        Call* call = call_by_tr_invite(c, tr->orig_request);
        if (call && !call->dialog) release_call(c, *call);
    }
}

// Drives the machines one full round, then cleans up. The caller holds the lock. A call from
// inside a callback returns at once, and what it queued is picked up by the second round of the
// outer call.
void run_fsm(Context* c) {
    if (c->in_fsm) return;
    c->in_fsm++;
    // Timers go first: those that have expired only queue events, which the execute calls below
    // then handle.
    osip_timers_ict_execute(c->osip);
    osip_timers_ist_execute(c->osip);
    osip_timers_nict_execute(c->osip);
    osip_timers_nist_execute(c->osip);
    osip_ict_execute(c->osip);
    osip_ist_execute(c->osip);
    osip_nict_execute(c->osip);
    osip_nist_execute(c->osip);
    // what the callbacks queued
    osip_ict_execute(c->osip);
    osip_nict_execute(c->osip);
    osip_ist_execute(c->osip);
    osip_nist_execute(c->osip);
    c->in_fsm--;
    report_refusals(c, false);
    // unanswered server transactions go after 64*T1
    auto limit = std::chrono::milliseconds(64L * c->t1);
    auto now = Clock::now();
    for (auto it = c->servers.begin(); it != c->servers.end();) {
        if (!it->second.answered && now - it->second.created >= limit) {
            osip_transaction_t* tr = it->second.tr;
            // Needs the id from the entry, so it comes before the erase.
            source_done(c, it->first);
            it = c->servers.erase(it);
            osip_remove_transaction(c->osip, tr);
            c->dead.push_back(tr);
        } else {
            ++it;
        }
    }
    // No machine is running at this point, so the transactions can be freed.
    for (auto* tr : c->dead) osip_transaction_free(tr);
    c->dead.clear();
    // calls whose end was reported and that nothing waits on
    for (auto it = c->calls.begin(); it != c->calls.end();) {
        // Taken beforehand because forget_call erases the entry that it points to.
        auto next = std::next(it);
        if (it->second.released) forget_call(c, it->first);
        it = next;
    }
}

// Applies the configured T1 to a new client transaction, whose timers osip has set up for 500 ms.
// With T1 at 50, resending starts after 50 ms and the request is given up after 3200 ms. It must
// run before the first pass of the machines.
void shorten_timers(Context* c, osip_transaction_t* tr) {
    if (c->t1 == 500) return;
    timeval now{};
    // osip compares its timers with this clock, so the new start points have to come from it too.
    osip_gettimeofday(&now, nullptr);
    auto at = [&](timeval& tv, int ms) {
        tv = now;
        add_gettimeofday(&tv, ms);
    };
    if (tr->ict_context) {
        auto* x = tr->ict_context;
        // On a reliable transport osip switches resending off with a length that is not positive,
        // and it must stay off; the timeout below applies to both transports.
        if (x->timer_a_length > 0) {
            x->timer_a_length = c->t1;
            at(x->timer_a_start, c->t1);
        }
        x->timer_b_length = 64 * c->t1;
        at(x->timer_b_start, 64 * c->t1);
    }
    if (tr->nict_context) {
        auto* x = tr->nict_context;
        if (x->timer_e_length > 0) {
            x->timer_e_length = c->t1;
            at(x->timer_e_start, c->t1);
        }
        x->timer_f_length = 64 * c->t1;
        at(x->timer_f_start, 64 * c->t1);
    }
}

// An answer outside any transaction, for a request no transaction can hold;
// sent where its Via says, when it has one.
void answer_stateless(Context* c, osip_message_t* req, int status, int conn_fd) {
    // Without a Via there is no address to answer to.
    if (osip_list_size(&req->vias) < 1) return;
    osip_message_t* m = nullptr;
    if (osip_message_init(&m) != 0) return;
    osip_message_set_version(m, osip_strdup("SIP/2.0"));
    osip_message_set_status_code(m, status);
    const char* reason = osip_message_get_reason(status);
    osip_message_set_reason_phrase(m, osip_strdup(reason ? reason : "Unknown"));
    for (int i = 0; i < osip_list_size(&req->vias); i++) {
        osip_via_t* v = nullptr;
        if (osip_via_clone(static_cast<osip_via_t*>(osip_list_get(&req->vias, i)), &v) == 0)
            osip_list_add(&m->vias, v, -1);
    }
    // Used for requests that lack a header, so each one is copied only if it exists.
    if (req->from) osip_from_clone(req->from, &m->from);
    if (req->to) {
        osip_to_clone(req->to, &m->to);
        osip_generic_param_t* tag = nullptr;
        // Answers carry a To tag; nothing is stored, so a repeated request gets a new one.
        if (m->to && (osip_to_get_tag(m->to, &tag) != 0 || !tag))
            osip_to_set_tag(m->to, osip_strdup(rand_token(10).c_str()));
    }
    if (req->call_id) osip_call_id_clone(req->call_id, &m->call_id);
    if (req->cseq) osip_cseq_clone(req->cseq, &m->cseq);
    std::string h;
    int p = 0;
    if (answer_target(req, h, p)) send_raw(c, m, h.c_str(), p, conn_fd);
    osip_message_free(m);
}

// Takes one complete message and decides whether it is refused, matched to a transaction or starts
// a new one. conn_fd is the TCP connection, or -1. Returns -1 if the message is empty, too long or
// unreadable and 0 otherwise, even when it was refused or dropped. The event is freed here unless
// a transaction took it.
int on_message(Context* c, const char* data, size_t len, const sockaddr_storage& from, int conn_fd) {
    if (len == 0 || len > ua_max_message) {
        if (len) refuse(c, from, "message over 64 KiB");
        return -1;
    }
    std::string why;
    // Points at a local string, so it is cleared straight after the parse, before any way out of
    // this function.
    t_parse_reason = &why;
    osip_event_t* evt = osip_parse(data, len);
    t_parse_reason = nullptr;
    if (!evt || !evt->sip) {
        if (evt) osip_free(evt);
        refuse(c, from, why.empty() ? "unreadable message" : why);
        return -1;
    }
    osip_message_t* m = evt->sip;
    if (MSG_IS_REQUEST(m)) {
        char host[INET6_ADDRSTRLEN] = {};
        std::string key = addr_key(from);
        std::string h = key.substr(0, key.rfind(':'));
        int p = atoi(key.c_str() + key.rfind(':') + 1);
        snprintf(host, sizeof host, "%s", h.c_str());
        // Completes the top Via with the real source address and port; answer_target reads them
        // back when the answer is sent.
        osip_message_fix_last_via_header(m, host, p);
    }
    // every message needs the headers the machines match on
    const char* missing = osip_list_size(&m->vias) < 1 ? "Via"
                          : !m->from                   ? "From"
                          : !m->to                     ? "To"
                          : !m->call_id                ? "Call-ID"
                          : !m->cseq                   ? "CSeq"
                                                       : nullptr;
    if (missing) {
        refuse(c, from, std::string(MSG_IS_REQUEST(m) ? "request" : "response") + " without " + missing);
        // An ACK is never answered in SIP, not even a broken one.
        if (MSG_IS_REQUEST(m) && !MSG_IS_ACK(m)) answer_stateless(c, m, 400, conn_fd);
        osip_event_free(evt);
        return 0;
    }
    if (MSG_IS_REQUEST(m) && (!m->sip_version || strcmp(m->sip_version, "SIP/2.0") != 0)) {
        refuse(c, from, std::string("version ") + (m->sip_version ? m->sip_version : "none"));
        if (!MSG_IS_ACK(m)) answer_stateless(c, m, 505, conn_fd);
        osip_event_free(evt);
        return 0;
    }
    // Success means an existing transaction matched and now owns the event: a repeated request, a
    // response to ours, or the ACK of a failure.
    if (osip_find_transaction_and_add_event(c->osip, evt) == 0) return 0;
    // The INVITE transaction ends with its first 2xx, so repeats of it arrive here without one and
    // need their ACK sent again. Other stray responses are dropped.
    if (MSG_IS_RESPONSE(m)) {
        if (MSG_IS_STATUS_2XX(m) && m->cseq->method && strcmp(m->cseq->method, "INVITE") == 0) on_2xx(c, m);
        osip_event_free(evt);
        return 0;
    }
    if (MSG_IS_ACK(m)) {  // ACK of a 2xx: nothing to do here
        osip_event_free(evt);
        return 0;
    }
    // Dropped without an answer or a log line; a sender that repeats its request can get through
    // once there is room.
    if (c->servers.size() >= c->max_tr) {
        osip_event_free(evt);
        return 0;
    }
    // a source's requests the gateway leaves unanswered (a REGISTER for an
    // id nobody configured) each hold a transaction for 64*T1: a flood from
    // one address must not take them all
    const std::string ip = source_ip(from);
    auto pending = c->unanswered.find(ip);
    // With the default of 32, the 33rd open request of an address is refused until one is answered
    // or ages out.
    if (pending != c->unanswered.end() && pending->second >= c->max_tr_per_source) {
        refuse(c, from, "too many unanswered requests");
        osip_event_free(evt);
        return 0;
    }
    osip_transaction_t* tr = osip_create_transaction(c->osip, evt);
    if (!tr) {
        osip_event_free(evt);
        return 0;
    }
    c->tr_source[tr->transactionid] = ip;
    ++c->unanswered[ip];
    // Has to be set before the event is processed, since the callbacks find the context through
    // it.
    osip_transaction_set_your_instance(tr, c);
    // Lets cb_send answer over the connection that brought the request.
    if (conn_fd >= 0) osip_transaction_set_out_socket(tr, conn_fd);
    // Only queues the event; ua_event_wait and ua_inject run the machines after this returns.
    osip_transaction_add_event(tr, evt);
    return 0;
}

// One byte more than the limit, so that an oversized datagram shows as longer than allowed instead
// of passing as one of exactly the maximum length.
void read_udp(Context* c) {
    auto& buf = Ferrolite::thread_slot<std::vector<char>, struct read_tag>(ua_max_message + 1);
    // A bounded batch, so a busy socket cannot keep the timers from running; poll reports what is
    // left in the next round.
    for (int i = 0; i < 64; i++) {
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(c->fd, buf.data(), static_cast<Ferrolite::io_len>(buf.size()), kDontWait,
                             reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) return;
        if (static_cast<size_t>(n) > ua_max_message) continue;
        on_message(c, buf.data(), static_cast<size_t>(n), from, -1);
    }
}

// Reads once, then handles each complete message the buffer holds, since one read may bring
// several messages or part of one.
void read_tcp(Context* c, int fd) {
    auto it = c->conns.find(fd);
    if (it == c->conns.end()) return;
    char buf[16384];
    ssize_t n = Ferrolite::sock_recv(fd, buf, sizeof buf, kDontWait);
    const int err = n < 0 ? Ferrolite::sock_errno() : 0;
    // Zero means the peer closed the connection. Having nothing to read or being interrupted is no
    // error, and the connection stays.
    if (n == 0 || (n < 0 && !Ferrolite::sock_would_block(err) && !Ferrolite::sock_interrupted(err))) {
        close_conn(c, fd);
        return;
    }
    if (n < 0) return;
    Conn& conn = it->second;
    conn.in.append(buf, static_cast<size_t>(n));
    for (;;) {
        size_t skip = 0;  // keep-alive CRLFs between messages
        while (skip < conn.in.size() && (conn.in[skip] == '\r' || conn.in[skip] == '\n')) skip++;
        if (skip) conn.in.erase(0, skip);
        long len = ua_frame_length(conn.in.data(), conn.in.size());
        // The length is unusable, so the start of the next message cannot be found and the stream
        // is given up.
        if (len < 0) {
            close_conn(c, fd);
            return;
        }
        if (len == 0) return;
        std::string one = conn.in.substr(0, static_cast<size_t>(len));
        conn.in.erase(0, static_cast<size_t>(len));
        // Copied, like the message itself, because a failed answer inside on_message can close
        // this connection and destroy conn.
        sockaddr_storage peer = conn.peer;
        on_message(c, one.data(), one.size(), peer, fd);
        // The connection may have been closed meanwhile; conn would then refer to an erased entry.
        if (!c->conns.count(fd)) return;
    }
}

// Accepts until the non-blocking listener has no more to give.
void accept_tcp(Context* c) {
    for (;;) {
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
#ifdef _WIN32
        int fd = static_cast<int>(accept(c->fd, reinterpret_cast<sockaddr*>(&from), &fl));
        if (fd < 0) return;
        Ferrolite::set_nonblocking(fd, true);
#else
        int fd = accept4(c->fd, reinterpret_cast<sockaddr*>(&from), &fl, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
#endif
        // Accepted and closed at once. Left in the backlog, it would make poll report the listener
        // again and again.
        if (c->conns.size() >= c->max_conns) {
            Ferrolite::close_socket(fd);
            continue;
        }
        set_tos(c, fd);
        Conn conn;
        conn.fd = fd;
        conn.peer = from;
        conn.key = addr_key(from);
        c->conns[fd] = conn;
    }
}

// the local address a datagram to host would leave from
std::string local_towards(Context* c, const char* host, int port) {
    sockaddr_storage to{};
    socklen_t len = 0;
    std::string out;
    if (!resolve(host, port, c->family, to, len)) return out;
    int fd = socket(c->family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return out;
    // Connecting a UDP socket sends nothing; the system only picks a route and with it the source
    // address that getsockname reads. An empty result means no route or no address.
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), len) == 0) {
        sockaddr_storage me{};
        socklen_t ml = sizeof me;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&me), &ml) == 0) {
            std::string k = addr_key(me);
            out = k.substr(0, k.rfind(':'));
            if (out.rfind("::ffff:", 0) == 0) out = out.substr(7);
        }
    }
    Ferrolite::close_socket(fd);
    return out;
}

std::string host_for_uri(const std::string& ip) {
    // Without brackets the colons of an IPv6 address would run into the one before the port.
    return ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
}

// Via, Call-ID-independent common headers of a request we originate
bool add_via(Context* c, osip_message_t* m, const char* dest_host, int dest_port) {
    // The address depends on the destination, since a host with several interfaces leaves from
    // different ones.
    std::string ip = local_towards(c, dest_host, dest_port);
    if (ip.empty()) ip = c->family == AF_INET6 ? "::1" : "127.0.0.1";
    std::string via = std::string("SIP/2.0/") + (c->transport == ua_transport_tcp ? "TCP " : "UDP ") +
                      host_for_uri(ip) + ":" + std::to_string(c->port) + (c->rport ? ";rport" : "") +
                      ";branch=z9hG4bK" + rand_token(16);
    return osip_message_set_via(m, via.c_str()) == 0;
}

// The next hop: the first Route if there is one, else the request-URI. The result points into m
// and lives only as long as it does.
osip_uri_t* dest_of(osip_message_t* m) {
    osip_route_t* r = nullptr;
    if (osip_message_get_route(m, 0, &r) >= 0 && r && r->url) return r->url;
    return m->req_uri;
}

// Builds a request that starts its own exchange, with a new From tag, Call-ID and branch. On
// success the caller owns the message; on failure out stays null.
int build_request(Context* c, osip_message_t** out, const char* method, const char* to, const char* from,
                  const char* route) {
    *out = nullptr;
    if (!method || !to || !from) return -1;
    osip_message_t* m = nullptr;
    if (osip_message_init(&m) != 0) return -1;
    osip_message_set_method(m, osip_strdup(method));
    osip_message_set_version(m, osip_strdup("SIP/2.0"));
    osip_uri_t* uri = nullptr;
    osip_uri_init(&uri);
    std::string target = to;
    if (target.find('<') != std::string::npos) {
        auto b = target.find('<'), e = target.find('>', b);
        target = target.substr(b + 1, e == std::string::npos ? std::string::npos : e - b - 1);
    }
    if (osip_uri_parse(uri, target.c_str()) != 0 || !uri->host) {
        osip_uri_free(uri);
        osip_message_free(m);
        return -1;
    }
    // The message owns uri from here on, so later failures free only the message.
    osip_message_set_uri(m, uri);
    if (osip_message_set_to(m, to) != 0 || osip_message_set_from(m, from) != 0 || !m->to || !m->from) {
        osip_message_free(m);
        return -1;
    }
    osip_from_set_tag(m->from, osip_strdup(rand_token(10).c_str()));
    // The Route has to be in place before dest_of, which decides the next hop and so the address
    // in the Via.
    if (route && *route && osip_message_set_route(m, route) != 0) {
        osip_message_free(m);
        return -1;
    }
    osip_uri_t* dest = dest_of(m);
    std::string callid = rand_token(20);
    // Numbering starts at 20 and the dialog takes it over, so the first request sent inside a
    // call, normally the BYE, has 21.
    std::string cseq = std::string("20 ") + method;
    if (!add_via(c, m, dest->host, uri_port(dest)) || osip_message_set_call_id(m, callid.c_str()) != 0 ||
        osip_message_set_cseq(m, cseq.c_str()) != 0) {
        osip_message_free(m);
        return -1;
    }
    osip_message_set_max_forwards(m, "70");
    osip_message_set_user_agent(m, kUserAgent);
    *out = m;
    return 0;
}

// Starts a client transaction and sends its first message. It takes over req whatever the result.
// Returns the transaction id, or -1 if the limit is reached or osip cannot create the transaction;
// a failed send is not reported through the result.
int start_client(Context* c, osip_message_t* req, osip_fsm_type_t type) {
    if (osip_list_size(&c->osip->osip_ict_transactions) + osip_list_size(&c->osip->osip_nict_transactions) >=
        static_cast<int>(c->max_tr)) {
        osip_message_free(req);
        return -1;
    }
    osip_transaction_t* tr = nullptr;
    if (osip_transaction_init(&tr, type, c->osip, req) != 0) {
        osip_message_free(req);
        return -1;
    }
    osip_transaction_set_your_instance(tr, c);
    osip_uri_t* dest = dest_of(req);
    if (type == ICT)
        osip_ict_set_destination(tr->ict_context, osip_strdup(dest->host), uri_port(dest));
    else
        osip_nict_set_destination(tr->nict_context, osip_strdup(dest->host), uri_port(dest));
    shorten_timers(c, tr);
    osip_event_t* evt = osip_new_outgoing_sipmessage(req);
    evt->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, evt);
    // Saved first, because run_fsm may end and free the transaction when sending fails.
    int id = tr->transactionid;
    run_fsm(c);
    return id;
}

// Builds a request inside an answered call from the dialog's URIs, tags, Call-ID and routes. It
// goes to the Contact the peer gave, or to its plain address if it gave none.
int build_in_dialog(Context* c, Call& call, const char* method, osip_message_t** out) {
    *out = nullptr;
    osip_dialog_t* d = call.dialog;
    if (!d) return -1;
    osip_message_t* m = nullptr;
    if (osip_message_init(&m) != 0) return -1;
    osip_message_set_method(m, osip_strdup(method));
    osip_message_set_version(m, osip_strdup("SIP/2.0"));
    osip_uri_t* uri = nullptr;
    osip_uri_t* src = d->remote_contact_uri && d->remote_contact_uri->url ? d->remote_contact_uri->url
                                                                          : d->remote_uri->url;
    if (osip_uri_clone(src, &uri) != 0) {
        osip_message_free(m);
        return -1;
    }
    osip_message_set_uri(m, uri);
    osip_from_clone(d->local_uri, &m->from);
    osip_to_clone(d->remote_uri, &m->to);
    // the dialog's URIs may carry their tags already: a second one would
    // leave the peer unable to match its dialog
    osip_generic_param_t* tag = nullptr;
    if (d->local_tag && osip_from_get_tag(m->from, &tag) != 0) osip_from_set_tag(m->from, osip_strdup(d->local_tag));
    tag = nullptr;
    if (d->remote_tag && osip_to_get_tag(m->to, &tag) != 0) osip_to_set_tag(m->to, osip_strdup(d->remote_tag));
    osip_message_set_call_id(m, d->call_id);
    bool ack = strcmp(method, "ACK") == 0;
    // The ACK must repeat the number of its INVITE; any other method takes the next one. The
    // counter moves on when the request is built, even if it is never sent, and SIP allows such
    // gaps.
    int num = ack ? atoi(call.invite->cseq->number) : ++d->local_cseq;
    std::string cseq = std::to_string(num) + " " + method;
    osip_message_set_cseq(m, cseq.c_str());
    for (int i = 0; i < osip_list_size(&d->route_set); i++) {
        auto* r = static_cast<osip_route_t*>(osip_list_get(&d->route_set, i));
        osip_route_t* copy = nullptr;
        if (osip_route_clone(r, &copy) == 0) osip_list_add(&m->routes, copy, -1);
    }
    // Comes after the routes are copied, as the first of them is the next hop.
    osip_uri_t* dest = dest_of(m);
    if (!add_via(c, m, dest->host, uri_port(dest))) {
        osip_message_free(m);
        return -1;
    }
    osip_message_set_max_forwards(m, "70");
    osip_message_set_user_agent(m, kUserAgent);
    *out = m;
    return 0;
}

}  // namespace

// Returns null when memory runs out. No socket or osip state exists yet; ua_init and
// ua_listen_addr add those.
Context* ua_malloc() { return new (std::nothrow) Context; }

// value must point to an int for each option. Limits and T1 must be positive. The DSCP is applied
// when a socket is created, so it has to be set before ua_listen_addr to reach the listener.
int ua_set_option(Context* c, int option, const void* value) {
    if (!c || !value) return -1;
    int v = *static_cast<const int*>(value);
    switch (option) {
    case ua_opt_use_rport: c->rport = v ? 1 : 0; return 0;
    // Accepted without effect, as resolve does plain address look-ups.
    case ua_opt_dns_capabilities: return 0;
    case ua_opt_dscp: c->dscp = v & 0x3f; return 0;
    case ua_opt_t1_ms: if (v <= 0) return -1; c->t1 = v; return 0;
    case ua_opt_max_transactions: if (v <= 0) return -1; c->max_tr = static_cast<size_t>(v); return 0;
    case ua_opt_max_dialogs: if (v <= 0) return -1; c->max_dialogs = static_cast<size_t>(v); return 0;
    case ua_opt_max_connections: if (v <= 0) return -1; c->max_conns = static_cast<size_t>(v); return 0;
    case ua_opt_max_transactions_per_source:
        if (v <= 0) return -1;
        c->max_tr_per_source = static_cast<size_t>(v);
        return 0;
    default: return -1;
    }
}

// Creates the osip instance and connects its callbacks. It works once per context; a second call
// fails and leaves the first set-up untouched.
int ua_init(Context* c) {
    if (!c || c->inited) return -1;
    // the parser's complaints, errors and warnings only, become reasons
    static std::once_flag traced;
    // The trace function is shared by the whole process, so it is installed once however many
    // contexts there are.
    std::call_once(traced, [] { osip_trace_initialize_func(OSIP_INFO1, &osip_trace_to_log); });
    if (osip_init(&c->osip) != 0) return -1;
    osip_set_application_context(c->osip, c);
    osip_set_cb_send_message(c->osip, cb_send);
    osip_set_message_callback(c->osip, OSIP_ICT_STATUS_2XX_RECEIVED, cb_ict_2xx);
    // The first 2xx and its repeats share a handler, which tells them apart by the dialog.
    osip_set_message_callback(c->osip, OSIP_ICT_STATUS_2XX_RECEIVED_AGAIN, cb_ict_2xx);
    for (int t : {OSIP_ICT_STATUS_3XX_RECEIVED, OSIP_ICT_STATUS_4XX_RECEIVED, OSIP_ICT_STATUS_5XX_RECEIVED,
                  OSIP_ICT_STATUS_6XX_RECEIVED})
        osip_set_message_callback(c->osip, t, cb_ict_fail);
    osip_set_message_callback(c->osip, OSIP_ICT_STATUS_TIMEOUT, cb_ict_timeout);
    // The timeout shares the handler of the final answers, which recognises it by the event type.
    for (int t : {OSIP_NICT_STATUS_2XX_RECEIVED, OSIP_NICT_STATUS_3XX_RECEIVED, OSIP_NICT_STATUS_4XX_RECEIVED,
                  OSIP_NICT_STATUS_5XX_RECEIVED, OSIP_NICT_STATUS_6XX_RECEIVED, OSIP_NICT_STATUS_TIMEOUT})
        osip_set_message_callback(c->osip, t, cb_nict_final);
    for (int t : {OSIP_IST_INVITE_RECEIVED, OSIP_NIST_REGISTER_RECEIVED, OSIP_NIST_BYE_RECEIVED,
                  OSIP_NIST_OPTIONS_RECEIVED, OSIP_NIST_INFO_RECEIVED, OSIP_NIST_CANCEL_RECEIVED,
                  OSIP_NIST_NOTIFY_RECEIVED, OSIP_NIST_SUBSCRIBE_RECEIVED, OSIP_NIST_UNKNOWN_REQUEST_RECEIVED})
        osip_set_message_callback(c->osip, t, cb_server_request);
    // Without these, finished transactions would stay on osip's lists, as nothing else there
    // removes an answered one.
    for (int t : {OSIP_ICT_KILL_TRANSACTION, OSIP_IST_KILL_TRANSACTION, OSIP_NICT_KILL_TRANSACTION,
                  OSIP_NIST_KILL_TRANSACTION})
        osip_set_kill_transaction_callback(c->osip, t, cb_kill);
    for (int t : {OSIP_ICT_TRANSPORT_ERROR, OSIP_IST_TRANSPORT_ERROR, OSIP_NICT_TRANSPORT_ERROR,
                  OSIP_NIST_TRANSPORT_ERROR})
        osip_set_transport_error_callback(c->osip, t, cb_transport_error);
    c->inited = true;
    return 0;
}

// Opens the single listener of the context. The address argument is ignored and the socket binds
// to all interfaces. Secure transports, unknown families and a second listener are refused.
int ua_listen_addr(Context* c, int transport, const char*, int port, int family, int secure) {
    if (!c || !c->inited || secure || c->fd >= 0) return -1;
    if (family != AF_INET && family != AF_INET6) return -1;
    if (transport != ua_transport_udp && transport != ua_transport_tcp) return -1;
    c->transport = transport;
    c->family = family;
    int fd = socket(family, (transport == ua_transport_tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
#ifndef _WIN32
    int one = 1;
    // a restart binds past lingering connections; on UDP the option would
    // let another socket share the port and its datagrams (Winsock binds past
    // them without it, and with it would share a port another listener holds)
    if (transport == ua_transport_tcp) Ferrolite::set_sockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
    set_tos(c, fd);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
        int zero = 0;
        // Lets the v6 socket take v4 peers too, which then appear as mapped addresses; resolve
        // creates that form and source_ip removes it.
        Ferrolite::set_sockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        a->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        (transport == ua_transport_tcp && listen(fd, 128) != 0)) {
        // the caller reports why
        const int err = errno;
        Ferrolite::close_socket(fd);
        errno = err;
        return -1;
    }
    // accept_tcp loops until accept would block, so a blocking listener would hang there.
    Ferrolite::set_nonblocking(fd, true);
    sockaddr_storage me{};
    socklen_t ml = sizeof me;
    getsockname(fd, reinterpret_cast<sockaddr*>(&me), &ml);
    // Read back because port 0 lets the system choose, and the Via and Contact headers must name
    // the real one.
    c->port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&me)->sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in*>(&me)->sin_port);
    // Set last, so after a failed bind the context still counts as having no listener and the
    // caller can try another port.
    c->fd = fd;
    return 0;
}

int ua_bound_port(Context* c) { return c ? c->port : 0; }
int ua_socket(Context* c) { return c ? c->fd : -1; }

// Ends the context and frees what it holds. Open calls are dropped with no BYE and no released
// event, so references not yet handed back remain the caller's to free. No other thread may still
// be using the context.
void ua_quit(Context* c) {
    if (!c) return;
    {
        std::lock_guard lk(c->mu);
        report_refusals(c, true);
        for (auto* e : c->events) ua_event_free(e);
        c->events.clear();
        while (!c->calls.empty()) forget_call(c, c->calls.begin()->first);
        for (auto& [fd, conn] : c->conns) Ferrolite::close_socket(fd);
        c->conns.clear();
        if (c->fd >= 0) Ferrolite::close_socket(c->fd);
        if (c->osip) {
            for (auto* list : {&c->osip->osip_ict_transactions, &c->osip->osip_ist_transactions,
                               &c->osip->osip_nict_transactions, &c->osip->osip_nist_transactions})
                while (osip_list_size(list) > 0) {
                    auto* tr = static_cast<osip_transaction_t*>(osip_list_get(list, 0));
                    // Each pass shortens the list by its first entry, which is what ends the loop.
                    osip_remove_transaction(c->osip, tr);
                    osip_transaction_free(tr);
                }
            // Already off the lists, so the loop above has not freed them.
            for (auto* tr : c->dead) osip_transaction_free(tr);
            osip_release(c->osip);
        }
    }
    // Outside the block, so the guard has released the mutex before it is destroyed with the
    // context.
    delete c;
}

// Lets a caller make several calls as one step. The calls lock again on the same thread, which the
// recursive mutex allows; each lock needs its ua_unlock.
void ua_lock(Context* c) { c->mu.lock(); }
void ua_unlock(Context* c) { c->mu.unlock(); }

// Finds the address used for outside traffic by connecting a UDP socket to a public address, which
// sends nothing. On failure after the argument and socket checks it returns -1 but still writes
// the loopback address.
int ua_guess_localip(Context* c, int family, char* address, int size) {
    if (!c || !address || size <= 0) return -1;
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage to{};
    socklen_t len;
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&to);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, "2001:4860:4860::8888", &a->sin6_addr);
        a->sin6_port = htons(53);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&to);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, "217.12.3.11", &a->sin_addr);
        a->sin_port = htons(53);
        len = sizeof *a;
    }
    int rc = -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), len) == 0) {
        sockaddr_storage me{};
        socklen_t ml = sizeof me;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&me), &ml) == 0) {
            std::string k = addr_key(me);
            std::string ip = k.substr(0, k.rfind(':'));
            // Strictly smaller, to leave room for the terminating zero copied below.
            if (static_cast<int>(ip.size()) < size) {
                memcpy(address, ip.c_str(), ip.size() + 1);
                rc = 0;
            }
        }
    }
    Ferrolite::close_socket(fd);
    if (rc != 0) snprintf(address, static_cast<size_t>(size), "%s", family == AF_INET6 ? "::1" : "127.0.0.1");
    return rc;
}

// Returns the next event, which the caller then owns and frees with ua_event_free, or null once
// the time is up. This is also where sockets are read and timers run, so it must be called
// regularly even when no event is expected.
Event* ua_event_wait(Context* c, int tv_s, int tv_ms) {
    if (!c) return nullptr;
    auto deadline = Clock::now() + std::chrono::milliseconds(tv_s * 1000L + tv_ms);
    for (;;) {
        std::vector<pollfd> fds;
        {
            std::lock_guard lk(c->mu);
            // A waiting event is returned at once, without reading sockets or running the
            // machines.
            if (!c->events.empty()) {
                Event* e = c->events.front();
                c->events.pop_front();
                return e;
            }
            if (c->fd >= 0) fds.push_back(watch(c->fd, POLLIN));
            for (auto& [fd, conn] : c->conns) fds.push_back(watch(fd, POLLIN));
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) left = 0;
        // wake for the next timer too
        long next_timer = 100;
        {
            std::lock_guard lk(c->mu);
            timeval tv{1, 0};
            osip_timers_gettimeout(c->osip, &tv);
            // Rounded up so the wait does not end just before the timer is due: 250400 us gives
            // 251 ms. The minimum of 1 avoids spinning.
            next_timer = std::max<long>(1, tv.tv_sec * 1000L + tv.tv_usec / 1000 + 1);
            // server transactions age out on our own clock
            if (!c->servers.empty()) next_timer = std::min<long>(next_timer, std::max(1, c->t1 / 4));
        }
        // The shortest of the three wins: 5000 ms left and a timer in 251 ms still wait 100.
        // Nothing wakes the poll when another thread queues an event or opens a connection, so the
        // cap bounds the delay until it is noticed.
        int wait = static_cast<int>(std::min<long>({static_cast<long>(left), next_timer, 100L}));
        // With no descriptor to watch, as when messages come in through ua_inject alone, it just
        // sleeps.
        int n = fds.empty() ? (usleep(static_cast<useconds_t>(wait) * 1000), 0)
                            : Ferrolite::os_poll(fds.data(), fds.size(), wait);
        {
            // The lock was free during the poll, so a connection in the list may be gone by now;
            // read_tcp looks it up again and ignores it if so.
            std::lock_guard lk(c->mu);
            if (n > 0)
                for (auto& p : fds) {
                    if (!(p.revents & (POLLIN | POLLERR | POLLHUP))) continue;
                    if (fd_of(p) == c->fd)
                        c->transport == ua_transport_tcp ? accept_tcp(c) : read_udp(c);
                    else
                        read_tcp(c, fd_of(p));
                }
            // Runs after the reads, so a message that has just arrived can yield its event in the
            // same pass.
            run_fsm(c);
            if (!c->events.empty()) {
                Event* e = c->events.front();
                c->events.pop_front();
                return e;
            }
        }
        // Checked at the end, so even a zero timeout reads the sockets and runs the machines once.
        if (Clock::now() >= deadline) return nullptr;
    }
}

// Frees the event and its message copies. The reference is not freed; it belongs to the caller.
void ua_event_free(Event* e) {
    if (!e) return;
    if (e->request) osip_message_free(e->request);
    if (e->response) osip_message_free(e->response);
    delete e;
}

// Runs due timers, queued sends and the ageing without reading any socket or returning an event.
void ua_automatic_action(Context* c) {
    if (!c) return;
    std::lock_guard lk(c->mu);
    run_fsm(c);
}

// Prepares an answer to the request held by transaction tid; the caller owns it and may add to it
// before sending. It fails once the transaction has been killed or has aged out.
int ua_message_build_answer(Context* c, int tid, int status, osip_message_t** answer) {
    if (!c || !answer || status < 100 || status > 699) return -1;
    *answer = nullptr;
    std::lock_guard lk(c->mu);
    auto it = c->servers.find(tid);
    if (it == c->servers.end() || !it->second.tr->orig_request) return -1;
    osip_message_t* req = it->second.tr->orig_request;
    osip_message_t* m = nullptr;
    if (osip_message_init(&m) != 0) return -1;
    osip_message_set_version(m, osip_strdup("SIP/2.0"));
    osip_message_set_status_code(m, status);
    const char* reason = osip_message_get_reason(status);
    osip_message_set_reason_phrase(m, osip_strdup(reason ? reason : "Unknown"));
    // A response repeats the Vias of its request in the same order, which is how it finds its way
    // back.
    for (int i = 0; i < osip_list_size(&req->vias); i++) {
        osip_via_t* v = nullptr;
        osip_via_clone(static_cast<osip_via_t*>(osip_list_get(&req->vias, i)), &v);
        osip_list_add(&m->vias, v, -1);
    }
    osip_from_clone(req->from, &m->from);
    osip_to_clone(req->to, &m->to);
    osip_call_id_clone(req->call_id, &m->call_id);
    osip_cseq_clone(req->cseq, &m->cseq);
    osip_generic_param_t* tag = nullptr;
    // A 100 carries no tag of ours, and a request inside a dialog already has one, which must stay
    // as it is.
    if (status > 100 && m->to && (osip_from_param_get_byname(m->to, const_cast<char*>("tag"), &tag) != 0 || !tag)) {
        if (it->second.to_tag.empty()) it->second.to_tag = rand_token(10);
        osip_to_set_tag(m->to, osip_strdup(it->second.to_tag.c_str()));
    }
    // Accepting an INVITE creates a dialog, and the peer needs a Contact to address its later
    // requests to.
    if (MSG_IS_INVITE(req) && status >= 200 && status < 300) {
        std::string h;
        int p = 0;
        answer_target(req, h, p);
        std::string contact = "<sip:" + host_for_uri(local_towards(c, h.c_str(), p)) + ":" +
                              std::to_string(c->port) + (c->transport == ua_transport_tcp ? ";transport=tcp" : "") +
                              ">";
        osip_message_set_contact(m, contact.c_str());
    }
    osip_message_set_user_agent(m, kUserAgent);
    *answer = m;
    return 0;
}

// Sends an answer and takes it over, also when the transaction is gone. With a null answer, a
// plain one is built from status.
int ua_message_send_answer(Context* c, int tid, int status, osip_message_t* answer) {
    if (!c) return -1;
    std::lock_guard lk(c->mu);
    auto it = c->servers.find(tid);
    if (it == c->servers.end()) {
        if (answer) osip_message_free(answer);
        return -1;
    }
    if (!answer && ua_message_build_answer(c, tid, status, &answer) != 0) return -1;
    // The code in the message decides, not the status argument. A provisional answer leaves the
    // request open, so it still counts against its source and still ages out.
    if (answer->status_code >= 200) {
        it->second.answered = true;
        source_done(c, tid);
    }
    osip_event_t* evt = osip_new_outgoing_sipmessage(answer);
    evt->transactionid = tid;
    osip_transaction_add_event(it->second.tr, evt);
    run_fsm(c);
    return 0;
}

int ua_message_build_request(Context* c, osip_message_t** request, const char* method, const char* to,
                             const char* from, const char* route) {
    if (!c || !request) return -1;
    std::lock_guard lk(c->mu);
    return build_request(c, request, method, to, from, route);
}

// Sends a request outside any call and takes it over. The id returned comes back in the
// ua_message_answered or ua_message_requestfailure event. An INVITE needs a call entry and an ACK
// has no transaction, so both are refused here.
int ua_message_send_request(Context* c, osip_message_t* request) {
    if (!c || !request) return -1;
    std::lock_guard lk(c->mu);
    if (MSG_IS_INVITE(request) || MSG_IS_ACK(request)) {
        osip_message_free(request);
        return -1;
    }
    return start_client(c, request, NICT);
}

int ua_call_build_initial_invite(Context* c, osip_message_t** invite, const char* to, const char* from,
                                 const char* route, const char* subject) {
    if (!c || !invite) return -1;
    std::lock_guard lk(c->mu);
    if (build_request(c, invite, "INVITE", to, from, route) != 0) return -1;
    osip_message_t* m = *invite;
    if (subject && *subject) osip_message_set_subject(m, subject);
    osip_via_t* via = nullptr;
    osip_message_get_via(m, 0, &via);
    std::string user = m->from->url && m->from->url->username ? m->from->url->username : "";
    // Reuses the local address that add_via worked out for this destination, so the peer sends its
    // requests within the call to an address on the right interface.
    std::string contact = "<sip:" + (user.empty() ? "" : user + "@") + via->host + ":" + std::to_string(c->port) +
                          (c->transport == ua_transport_tcp ? ";transport=tcp" : "") + ">";
    osip_message_set_contact(m, contact.c_str());
    return 0;
}

// Sends an INVITE and takes it over. Returns a positive call id, valid until the call is answered;
// after that the dialog id from the event is used.
int ua_call_send_initial_invite(Context* c, osip_message_t* invite) {
    if (!c || !invite) return -1;
    std::lock_guard lk(c->mu);
    if (!MSG_IS_INVITE(invite) || c->calls.size() >= c->max_dialogs) {
        osip_message_free(invite);
        return -1;
    }
    Call call;
    call.cid = c->next_cid++;
    // The transaction consumes the original, while the copy serves to match responses by Call-ID,
    // to number the ACK and to fill the answered event.
    if (osip_message_clone(invite, &call.invite) != 0) {
        osip_message_free(invite);
        return -1;
    }
    int cid = call.cid;
    // Stored before sending, because run_fsm inside start_client can already report a transport
    // error and has to find the call.
    c->calls[cid] = call;
    if (start_client(c, invite, ICT) < 0) {
        forget_call(c, cid);
        return -1;
    }
    return cid;
}

int ua_call_build_ack(Context* c, int did, osip_message_t** ack) {
    if (!c || !ack) return -1;
    std::lock_guard lk(c->mu);
    Call* call = call_by_did(c, did);
    if (!call || !call->dialog) return -1;
    return build_in_dialog(c, *call, "ACK", ack);
}

// Sends the ACK of a 2xx, which belongs to no transaction, directly to its next hop. The call
// takes over ack, and resend_ack sends it again when the peer repeats its 2xx.
int ua_call_send_ack(Context* c, int did, osip_message_t* ack) {
    if (!c || !ack) return -1;
    std::lock_guard lk(c->mu);
    Call* call = call_by_did(c, did);
    if (!call || !call->dialog) {
        osip_message_free(ack);
        return -1;
    }
    if (call->ack) osip_message_free(call->ack);
    call->ack = ack;
    osip_uri_t* dest = dest_of(ack);
    osip_message_t* copy = nullptr;
    // A copy is sent because send_raw may add a header, and the stored message should stay as the
    // caller built it.
    osip_message_clone(ack, &copy);
    int rc = copy ? send_raw(c, copy, dest->host, uri_port(dest), -1) : -1;
    if (copy) osip_message_free(copy);
    return rc;
}

// Accepts the call id before the answer and the dialog id after it. A reference set earlier is
// replaced without being freed.
int ua_call_set_reference(Context* c, int id, void* reference) {
    if (!c) return -1;
    std::lock_guard lk(c->mu);
    Call* call = call_by_did(c, id);
    if (!call) return -1;
    call->reference = reference;
    return 0;
}

int ua_call_build_request(Context* c, int did, const char* method, osip_message_t** request) {
    if (!c || !request || !method) return -1;
    std::lock_guard lk(c->mu);
    Call* call = call_by_did(c, did);
    if (!call || !call->dialog || call->released) return -1;
    return build_in_dialog(c, *call, method, request);
}

// Sends a request within a call and takes it over, also on failure. A BYE does not end the call by
// itself; the call is released when the BYE's transaction finishes.
int ua_call_send_request(Context* c, int did, osip_message_t* request) {
    if (!c || !request) return -1;
    std::lock_guard lk(c->mu);
    Call* call = call_by_did(c, did);
    if (!call || !call->dialog || call->released) {
        osip_message_free(request);
        return -1;
    }
    bool bye = MSG_IS_BYE(request);
    // Kept because run_fsm inside start_client may erase the call, after which the pointer is
    // invalid; the call is looked up again by this id.
    int cid = call->cid;
    int tid = start_client(c, request, NICT);
    auto it = c->calls.find(cid);
    if (bye && it != c->calls.end()) {
        // If the BYE could not even be started, no result will ever come, so the call is released
        // now.
        if (tid > 0)
            it->second.bye_tid = tid;
        else
            release_call(c, it->second);
    }
    return tid;
}

// Feeds a message in as if it had arrived as a datagram from the given address, and runs the
// machines at once. It needs ua_init but no listener; resulting events wait in the queue for
// ua_event_wait.
int ua_inject(Context* c, const char* data, size_t size, const char* from_ip, int from_port) {
    if (!c || !data || !c->inited) return -1;
    std::lock_guard lk(c->mu);
    sockaddr_storage from{};
    socklen_t len = 0;
    if (!resolve(from_ip, from_port, c->family, from, len)) return -1;
    int rc = on_message(c, data, size, from, -1);
    run_fsm(c);
    return rc;
}

// Tells how many bytes the first message in a stream takes: its length when complete, 0 when more
// bytes are needed, -1 when it cannot be framed. A 300-byte head with Content-Length 120 gives 420
// once that many bytes are there, and 0 at 350.
long ua_frame_length(const char* data, size_t size) {
    std::string_view s(data, size);
    size_t end = s.find("\r\n\r\n");
    // A head that never ends must not fill the buffer without limit.
    if (end == std::string_view::npos) return size > ua_max_message ? -1 : 0;
    size_t head = end + 4;
    if (head > ua_max_message) return -1;
    long body = 0;
    size_t pos = 0;
    while (pos < end) {
        size_t eol = s.find("\r\n", pos);
        if (eol == std::string_view::npos || eol > end) eol = end;
        std::string_view line = s.substr(pos, eol - pos);
        pos = eol + 2;
        size_t colon = line.find(':');
        // Lines without a colon cannot be the header sought. The start line may contain one, but
        // the text before it does not match the names below.
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        for (auto& ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        // "l" is the short form of Content-Length. If neither is present, the body counts as
        // empty.
        if (name != "content-length" && name != "l") continue;
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        // Six digits are enough for the limit and keep the number at 999999 or below, so it cannot
        // overflow.
        if (v.empty() || v.size() > 6) return -1;
        long n = 0;
        for (char ch : v) {
            // Only digits pass, so a sign or a list of values makes the message unframable and the
            // length is never negative.
            if (ch < '0' || ch > '9') return -1;
            n = n * 10 + (ch - '0');
        }
        body = n;
        // The first such header decides; later ones are not looked at.
        break;
    }
    if (head + static_cast<size_t>(body) > ua_max_message) return -1;
    if (size < head + static_cast<size_t>(body)) return 0;
    return static_cast<long>(head + static_cast<size_t>(body));
}

}  // namespace sipua
