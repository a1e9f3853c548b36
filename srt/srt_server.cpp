/*
 * Runs the SRT listener: a worker thread takes callers from one listening socket, has them
 * authorised and reads or closes their connections. Each pass waits on the epoll set, accepts
 * callers or drains ready sockets, then takes the authorisation answers, then sweeps if asked. A
 * caller goes from accept_one, by way of m_pending when the hook answers later, to admit, which
 * enters it in the registry and in one of the two socket maps. The maps have no lock: the worker
 * uses them while it runs, and stop() touches them after ending it. The hook's threads reach the
 * worker through the locked answer box.
 */
#include "srt/srt_server.h"

#include "core/platform.h"
#include <srt/srt.h>
#ifndef _WIN32
#include <syslog.h>  // the log levels; libsrt brings its own on Windows
#endif

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "http/http_manager.h"
#include "media/media_url.h"
#include "net/address.h"
#include "net/conn_ticket.h"
#include "net/server_base.h"
#include "srt/srt_connection.h"
#include "srt/srt_manager.h"

namespace {

// a burst of callers (encoders restarting together) waits here until the
// next event pass takes them all
constexpr int kBacklog = 1024;
// Sockets taken per wait. A level-triggered set reports the unhandled ones again, so a larger
// crowd costs more passes, not lost events.
constexpr int kEvents = 16;
// Serves both as a buffer size in bytes and, for SRTO_MAXBW, as bytes per second. It fits an int,
// so the casts in start() lose nothing.
constexpr int64_t kBigBuffer = 125829120;  // 120 MiB

// a delimiter at the start is skipped, each later one ends an item (two in
// a row give an empty one), a non-empty tail is one more item
std::vector<std::string> split_items(const std::string& text, char delim) {
    // With '/', "/live/cam" and "live/cam/" both give 2 items, while "live//cam" gives 3 with an
    // empty middle one. is_srt_url decides by this count.
    std::vector<std::string> items;
    size_t from = 0;
    if (!text.empty() && text[0] == delim) from = 1;
    while (true) {
        const auto at = text.find(delim, from);
        if (at == std::string::npos) {
            if (from < text.size()) items.push_back(text.substr(from));
            break;
        }
        items.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    return items;
}

// the library's warnings and errors, from its own threads; throttled as
// LogHuge throttles (the 1st, 1001st, ... line), with a counter they share
void srt_log_handler(void*, int level, const char*, int, const char* area, const char* message) {
    // One counter for all the library's threads. Relaxed order is enough, since no other data
    // depends on it.
    static std::atomic<uint32_t> calls{0};
    if (calls.fetch_add(1, std::memory_order_relaxed) % 1000 != 0) return;
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    log_info("srt-library(%d, %s) %s", level, area ? area : "", text.c_str());
}

// The value's size must match the option's type in the library: int here, int64_t for the
// bandwidth options through set_i64.
void set_int(int sock, SRT_SOCKOPT opt, int value) { srt_setsockflag(sock, opt, &value, sizeof value); }
void set_i64(int sock, SRT_SOCKOPT opt, int64_t value) { srt_setsockflag(sock, opt, &value, sizeof value); }

// A socket the library has already forgotten reports NONEXIST, so it counts as broken too and its
// session still gets released.
bool broken(int sock) {
    const SRT_SOCKSTATUS st = srt_getsockstate(sock);
    return st == SRTS_BROKEN || st == SRTS_CLOSED || st == SRTS_NONEXIST;
}

// the system's words where the library failed on a system call
std::string listen_failure(const std::string& ip, uint16_t port) {
    // sys stays 0 when the library itself failed; its own error text is used then. Call this
    // before any further srt call on the thread, which could replace the error.
    int sys = 0;
    srt_getlasterror(&sys);
    return Ferrolite::listen_failure_text("srt server", ip, port, sys ? strerror(sys) : srt_getlasterror_str());
}

}  // namespace

void srt_library_log_setup() {
    srt_setloglevel(LOG_WARNING);
    srt_setloghandler(nullptr, &srt_log_handler);
}

// Three items are taken as host, app and stream and left as they are. Two get the local address in
// front: "live/cam" and "/live/cam" both become "host:9000/live/cam" for port 9000. Any other
// count is refused with url untouched.
bool is_srt_url(std::string& url, const std::string& host, const std::string& port) {
    if (url.empty()) return false;
    const std::vector<std::string> parts = split_items(url, '/');
    if (parts.size() == 3) return true;
    if (parts.size() != 2) return false;
    url = host + ":" + port + (url[0] == '/' ? "" : "/") + url;
    return true;
}

// Example: "live/cam,m=Publisher,token=x,y=1" gives url "host:port/live/cam", role "publisher" and
// params "token=x&y=1". The outputs may be partly written when the result is false, so use them on
// true.
bool split_srt_url(const std::string& streamid, const std::string& host, const std::string& port, std::string& url,
                   std::string& role, std::string& params, const char** reason) {
    // why aliases the caller's pointer or this local, so the code below can set a reason without
    // testing for null.
    const char* unused = nullptr;
    const char*& why = reason ? *reason : unused;
    why = nullptr;
    const std::vector<std::string> items = split_items(streamid, ',');
    if (items.size() < 2) {
        why = "no role";
        return false;
    }
    url = items[0];
    if (!is_srt_url(url, host, port)) {
        why = "address must be [host:port/]app/stream";
        return false;
    }
    // names become registry keys, log text and hub streams (the host one of
    // its address); a "?" would cut the key short (parameters come as items
    // of the id, not as a query)
    media_url check;
    if (url.find('?') != std::string::npos || !check.parse("srt://" + url)) {
        why = "bad host, app or stream name";
        return false;
    }
    const std::string named = check.host();
    if (named == "." || named == "..") {
        why = "bad host, app or stream name";
        return false;
    }
    // The key before "=" is not looked at. An item without "=" gives an empty role and still
    // returns true; accept_one then turns the caller away.
    const auto eq = items[1].find('=');
    role = eq == std::string::npos ? std::string() : items[1].substr(eq + 1);
    // tolower is undefined for negative values, which a plain char above 0x7F can be; hence the
    // cast to unsigned char.
    for (char& c : role) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // the rule of every ingest: the hub takes no name its files cannot carry
    if (role == "publisher" && !stream_name_fits_file(check.stream)) {
        why = "the stream name is too long for a file";
        return false;
    }
    params.clear();
    for (size_t i = 2; i < items.size(); ++i) {
        if (i > 2) params += "&";
        params += items[i];
    }
    return true;
}

// "host:9000/live/cam" with "token=x" gives "/live/cam?token=x". A url without a slash is used
// whole.
std::string srt_auth_path(const std::string& url, const std::string& params) {
    const auto slash = url.find('/');
    std::string path = "/" + (slash == std::string::npos ? url : url.substr(slash + 1));
    if (!params.empty()) path += "?" + params;
    return path;
}

// "live/cam,m=player,token=abc,xyz" becomes "live/cam,m=player,token=***,***": a parameter's key
// stays, its value goes, and an item without "=" is hidden whole.
std::string mask_srt_streamid(const std::string& streamid) {
    // address and role stay readable; parameters may carry credentials
    std::string out;
    size_t item = 0;
    size_t from = 0;
    while (true) {
        const auto comma = streamid.find(',', from);
        std::string text = streamid.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (item >= 2) {
            const auto eq = text.find('=');
            text = eq == std::string::npos ? std::string("***") : text.substr(0, eq + 1) + "***";
        }
        // The id is the caller's own text; a line break left in it would split the log line. Bytes
        // above 0x7F pass, so UTF-8 names stay readable.
        for (char& c : text)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
        out += text;
        if (comma == std::string::npos) break;
        out += ',';
        from = comma + 1;
        ++item;
    }
    return out;
}

CSrtServer::CSrtServer() { m_thread.init(); }

// Empties the maps without deleting the sessions or closing their sockets. Ending the service is
// the work of stop().
CSrtServer::~CSrtServer() {
    m_players.clear();
    m_publishers.clear();
}

std::string CSrtServer::get_ip() { return !m_ip.empty() ? m_ip : Ferrolite::get_host_ip(""); }

// Returns an empty string on success, otherwise the text of the failure. Each failing step closes
// what was opened before it.
std::string CSrtServer::start(const std::string& ip, uint16_t port) {
    try {
        // A new box for each start: a late answer from an earlier run still holds the old, closed
        // box and cannot meet a new socket of the same number.
        m_box = std::make_shared<answer_box>();
    } catch (const std::bad_alloc&) {
        return "srt start no memory.";
    }
    const int sock = srt_create_socket();
    if (sock == SRT_INVALID_SOCK) return "srt create socket failed.";
    srt_library_log_setup();
    // Non-blocking mode is what ends the loops in accept_one's caller, receive and read_player; a
    // blocking call would hold up every other connection on the worker.
    set_int(sock, SRTO_SNDSYN, 0);
    set_int(sock, SRTO_RCVSYN, 0);
    set_int(sock, SRTO_RCVLATENCY, 3000);
    set_int(sock, SRTO_SNDBUF, static_cast<int>(kBigBuffer));
    set_int(sock, SRTO_RCVBUF, static_cast<int>(kBigBuffer));
    set_int(sock, SRTO_UDP_SNDBUF, static_cast<int>(kBigBuffer));
    set_int(sock, SRTO_UDP_RCVBUF, static_cast<int>(kBigBuffer));
    set_i64(sock, SRTO_MAXBW, kBigBuffer);
    set_i64(sock, SRTO_INPUTBW, 33554432);
    // With these two off, late packets are not dropped and messages are handed over as they arrive
    // instead of at their timestamps.
    set_int(sock, SRTO_TLPKTDROP, 0);
    set_int(sock, SRTO_TSBPDMODE, 0);
    // srt/maxidle has no bound of its own
    const int64_t idle_ms = static_cast<int64_t>(Config::mSrtIdle) * 1000;
    // Computed in 64 bits before the clamp: 0 seconds becomes 1000 ms, and 3000000 seconds, or
    // 3000000000 ms, is cut to 2147483647 instead of overflowing the int.
    set_int(sock, SRTO_PEERIDLETIMEO, static_cast<int>(std::clamp<int64_t>(idle_ms, 1000, INT32_MAX)));
    // Must come before the bind. 0 lets a socket bound to the IPv6 wildcard take IPv4 callers as
    // well.
    if (Config::mHasIPv6) set_int(sock, SRTO_IPV6ONLY, 0);

    sockaddr_storage addr{};
    if (!Ferrolite::str2addr(ip, port, addr)) {
        srt_close(sock);
        return "srt config bad ip address";
    }
    if (srt_bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == SRT_ERROR) {
        log_info("srt bind socket failed(%s)", srt_getlasterror_str());
        // Built before srt_close, which could replace the library's last error.
        const std::string text = listen_failure(ip, port);
        srt_close(sock);
        m_listen = -1;
        return text;
    }
    if (srt_listen(sock, kBacklog) == SRT_ERROR) {
        log_info("srt listen socket failed(%s)", srt_getlasterror_str());
        const std::string text = listen_failure(ip, port);
        srt_close(sock);
        m_listen = -1;
        return text;
    }
    m_eid = srt_epoll_create();
    if (m_eid < 0) {
        log_info("srt create epoll failed(%s)", srt_getlasterror_str());
        srt_close(sock);
        m_listen = -1;
        m_eid = -1;
        return "srt create epoll failed.";
    }
    // Lets a wait on a set without sockets run instead of failing at once.
    srt_epoll_set(m_eid, SRT_EPOLL_ENABLE_EMPTY);
    const int in = SRT_EPOLL_IN;
    srt_epoll_add_usock(m_eid, sock, &in);
    // Set before the thread starts: the worker compares ready sockets with it, and stop() does
    // nothing while it is -1, so the thread-failure path below relies on it.
    m_listen = sock;
    sockaddr_storage bound{};
    int blen = sizeof bound;
    // With port 0 the system picks the port, so the real one is read back from the socket. It
    // stays 0 if that fails.
    m_boundPort = 0;
    if (srt_getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &blen) == 0) {
        if (bound.ss_family == AF_INET)
            m_boundPort = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        else if (bound.ss_family == AF_INET6)
            m_boundPort = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    }
    if (startWorkThread() != 0) {
        stop();
        return "srt start listen thread failed.";
    }
    m_ip = ip;
    m_port = port;
    return std::string();
}

// Does nothing when the listener is not up, so a second call is harmless. The order matters:
// worker, answer box, waiting callers, epoll set, then the listening socket.
std::string CSrtServer::stop() {
    if (m_listen == -1) return std::string();
    // the thread may be inside a wait on the set: it ends first
    stopWorkThread();
    {
        // put() tests open under this same lock, so once this block ends no answer can be added.
        // The hook's callbacks keep the box itself alive.
        std::lock_guard<std::mutex> g(m_box->lock);
        m_box->open = false;
        m_box->answers.clear();
    }
    // Waiting callers are not in the registry yet, so nothing else would delete their connections.
    for (auto& [sock, c] : m_pending) {
        delete c.conn;
        srt_close(sock);
    }
    m_pending.clear();
    if (m_eid >= 0) {
        srt_epoll_clear_usocks(m_eid);
        srt_epoll_release(m_eid);
        m_eid = -1;
    }
    const int r = srt_close(m_listen);
    m_listen = -1;
    m_boundPort = 0;
    // the registry releases the sessions with their applications
    m_players.clear();
    m_publishers.clear();
    // The sessions left by clearing the maps, not through handleClose, so the counter has to be
    // reset by hand.
    m_sockCount.store(0, std::memory_order_relaxed);
    return r == SRT_ERROR ? "srt close socket failed." : std::string();
}

int CSrtServer::startWorkThread() {
    // Cleared before the thread starts; left set by an earlier stop, it would end the new worker's
    // loop at once.
    m_stop.store(false);
    m_thread.set_name("srt:server");
    m_thread.set_sink(Ferrolite::task_sink(this, &CSrtServer::workThread));
    if (m_thread.start(-1) != 0) return -1;
    m_thread.bind_spread_cpu();
    return 0;
}

int CSrtServer::stopWorkThread() {
    // The flag goes up first so that the worker leaves between two events or messages. A wait
    // already under way may still last its timeout, up to 600 ms.
    m_stop.store(true);
    m_thread.stop();
    return 0;
}

int CSrtServer::workThread(Ferrolite::_tagTaskRun& run) {
    auto* self = static_cast<CSrtServer*>(run.owner);
    if (!self) return -1;
    while (!self->m_stop.load() && (!run.check || run.check())) {
        // an answer waiting for the hook is taken soon after it comes
        if (self->waitForEvent(self->m_pending.empty() ? 600 : 20) != 0) break;
        self->take_answers();
        // The exchange clears the request before the sweep runs, so one made during the sweep
        // leads to another pass instead of being lost.
        if (self->m_sweep.exchange(false, std::memory_order_acq_rel) && !self->m_stop.load()) self->sweep();
    }
    return -1;
}

int CSrtServer::waitForEvent(int ms) {
    SRTSOCKET ready[kEvents];
    int n = kEvents;
    const int r = srt_epoll_wait(m_eid, ready, &n, nullptr, nullptr, ms, nullptr, nullptr, nullptr, nullptr);
    if (r <= 0 || m_stop.load()) return 0;
    // Keeps the loop inside the array, whatever count the library hands back.
    if (n > kEvents) n = kEvents;
    for (int i = 0; i < n && !m_stop.load(); ++i) {
        const int sock = ready[i];
        if (sock == m_listen) {
            // every caller waiting, in this pass
            int taken = 0;
            while (taken < kBacklog && !m_stop.load() && accept_one()) ++taken;
            // the library turns callers away silently past its queue
            if (taken >= kBacklog && m_fullLog.first())
                log_info("srt listener queue(%d) found full: callers past it were refused", kBacklog);
            continue;
        }
        // The library reports a socket in error as readable too, so its state is checked before
        // any read.
        if (broken(sock)) {
            handleClose(sock);
            continue;
        }
        if (auto it = m_publishers.find(sock); it != m_publishers.end()) {
            // A failed read ends the pass without closing the socket. The next wait or sweep
            // closes it once the library calls it broken, and the other ready sockets are reported
            // again.
            if (!receive(sock, it->second)) return 0;
            continue;
        }
        if (m_players.count(sock)) {
            read_player(sock);
            continue;
        }
        // In the set but in neither map: no session would read it, and left there it would keep
        // waking the wait.
        handleClose(sock);
    }
    return 0;
}

// fmt must hold exactly two %s, the masked id first and the reason second.
void CSrtServer::refuse(const char* fmt, const std::string& id, const char* reason) {
    ++m_refused;
    log_info(fmt, mask_srt_streamid(id).c_str(), reason);
}

// True also for a caller that was refused or failed, so that waitForEvent goes on to the next one;
// false ends its loop.
bool CSrtServer::accept_one() {
    sockaddr_storage peer{};
    int plen = sizeof peer;
    const int sock = srt_accept(m_listen, reinterpret_cast<sockaddr*>(&peer), &plen);
    if (sock == SRT_INVALID_SOCK) {
        // SRT_EASYNCRCV just means the queue is empty, the normal end of the loop, and is not
        // logged.
        if (srt_getlasterror(nullptr) != SRT_EASYNCRCV) log_info("srt accept socket failed ( %s )", srt_getlasterror_str());
        return false;
    }
    set_int(sock, SRTO_SNDSYN, 0);
    set_int(sock, SRTO_RCVSYN, 0);
    set_int(sock, SRTO_SNDDROPDELAY, 3000);
    set_i64(sock, SRTO_INPUTBW, 16777216);

    sockaddr_storage local{};
    int llen = sizeof local;
    char host[1025] = {0};
    char port[32] = {0};
    // The local address completes ids given as plain app/stream. The numeric flags avoid a name
    // lookup, which would stall the worker.
    if (srt_getsockname(sock, reinterpret_cast<sockaddr*>(&local), &llen) == 0)
        getnameinfo(reinterpret_cast<sockaddr*>(&local), static_cast<socklen_t>(llen), host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);

    char id[1025] = {0};
    // One less than the array, so the id stays zero-terminated. The string is built from the
    // length, which is clamped first.
    int idlen = 1024;
    if (srt_getsockflag(sock, SRTO_STREAMID, id, &idlen) == SRT_ERROR) {
        srt_close(sock);
        return true;
    }
    if (idlen < 0) idlen = 0;
    if (idlen > 1024) idlen = 1024;
    const std::string streamid(id, static_cast<size_t>(idlen));
    std::string url, role, params;
    const char* reason = nullptr;
    if (!split_srt_url(streamid, host, port, url, role, params, &reason)) {
        refuse("srt client bad url(%s), %s", streamid, reason ? reason : "malformed");
        srt_close(sock);
        return true;
    }
    if (role != "publisher" && role != "player") {
        refuse("srt client bad url(%s), %s", streamid, "role must publisher or player");
        srt_close(sock);
        return true;
    }
    // Without memory this one caller is dropped and the worker goes on; a throw would leave the
    // loop.
    auto* s = new (std::nothrow) SRTConnection();
    if (!s) {
        handleClose(sock);
        return true;
    }
    s->set_url(url);
    s->set_sock(sock);
    std::shared_ptr<answer_box> box = m_box;
    // The callback holds the box and the socket number, not this object. It may run before the
    // caller is in m_pending: answers are taken later on this same thread, so none is looked up
    // too early.
    const HTTPManager::auth_ask asked =
        httpManager.auth_async("srt", role, srt_auth_path(url, params), Ferrolite::peer_key(peer),
                               [box, sock](bool allowed) { box->put(sock, allowed); });
    if (asked == HTTPManager::auth_ask::asked) {
        // joins the set once allowed: its bytes wait in the library meanwhile
        try {
            m_pending.emplace(sock, pending_caller{s, role});
            return true;
        } catch (const std::bad_alloc&) {
            // the answer finds no caller and is dropped
        }
    }
    // Reached on a refusal and also when the waiting caller could not be stored; either way the
    // connection is still owned here.
    if (asked != HTTPManager::auth_ask::allowed) {
        ++m_refused;  // the authoriser's refusal has its own line
        delete s;
        handleClose(sock);
        return true;
    }
    // admit now owns both connection and socket and releases them itself on refusal, so its result
    // needs no handling.
    admit(sock, s, role);
    return true;
}

void CSrtServer::answer_box::put(int sock, bool allowed) {
    std::lock_guard<std::mutex> g(lock);
    if (!open) return;
    try {
        answers.emplace_back(sock, allowed);
    } catch (const std::bad_alloc&) {
        // the caller is closed when the box closes
    }
}

void CSrtServer::take_answers() {
    std::vector<std::pair<int, bool>> got;
    {
        std::lock_guard<std::mutex> g(m_box->lock);
        // Swapped out so that the lock is not held during admit, which enters the registry and
        // takes its locks.
        got.swap(m_box->answers);
    }
    for (const auto& [sock, allowed] : got) {
        auto it = m_pending.find(sock);
        if (it == m_pending.end()) continue;
        const pending_caller c = std::move(it->second);
        // Erased before the verdict is acted on, since either branch may delete the connection and
        // close the socket; a kept entry would be freed again by stop().
        m_pending.erase(it);
        if (!allowed) {
            ++m_refused;
            delete c.conn;
            handleClose(sock);
            continue;
        }
        admit(sock, c.conn, c.role);
    }
}

// Takes over s and sock. The socket enters a map after the registry has accepted it, so on refusal
// handleClose finds no entry, does not call the registry and does not delete s a second time.
bool CSrtServer::admit(int sock, SRTConnection* s, const std::string& role) {
    const int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
    if (srt_epoll_add_usock(m_eid, sock, &events) == SRT_ERROR) {
        delete s;
        handleClose(sock);
        return false;
    }
    if (role == "publisher") {
        // The role is set before the registry sees the connection.
        s->set_player(false);
        if (srtManager.add_publish(s)) {
            m_publishers.emplace(sock, s);
            m_sockCount.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
    } else {
        s->set_player(true);
        if (srtManager.add_player(s)) {
            m_players.emplace(sock, s);
            m_sockCount.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
    }
    ++m_refused;  // the registry's refusal has its own line
    delete s;
    handleClose(sock);
    return false;
}

// Drains the socket until the library has no more messages, handing each one to the connection.
// Messages are read even when no cache buffer is free, so the library's queue does not back up.
bool CSrtServer::receive(int sock, SRTConnection* s) {
    char scratch[kSrtMessageSize];
    bool media = false;
    while (!m_stop.load()) {
        cache_buffer* b = s->get_cache();
        if (b) {
            const int n = srt_recvmsg(sock, b->data, static_cast<int>(b->capacity));
            if (n <= 0) {
                // Nothing was read, so the buffer goes back here; after a good read it is
                // handle_input's to deal with.
                s->put_cache(b);
                break;
            }
            // The first message that gets a buffer again closes the burst: it logs how many went
            // without one and resets the count.
            if (s->unbuffered > 0) {
                log_info("%s drop packet count(%d)", s->get_info(false).c_str(), s->unbuffered);
                s->unbuffered = 0;
            }
            b->length = n;
            // handle_input stands on the left of || so that it runs for each message; the other
            // way round it would be skipped once media is true.
            media = s->handle_input(b) || media;
        } else {
            const int n = srt_recvmsg(sock, scratch, sizeof scratch);
            if (n <= 0) break;
            // one line per burst: the count comes with "drop packet count"
            if (s->unbuffered++ == 0) log_info("%s no buffer cache!!!", s->get_info(false).c_str());
            media = s->handle_input(scratch, n) || media;
        }
    }
    // once per drain, not per message; null packets and tables alone (an
    // encoder whose input died) do not count
    if (media) s->touch();
    // Judges the error left by the srt_recvmsg that ended the loop, so no other srt call may come
    // between. SRT_EASYNCRCV means drained; anything else ends the caller's pass.
    return srt_getlasterror(nullptr) == SRT_EASYNCRCV;
}

void CSrtServer::read_player(int sock) {
    // a player's data means nothing here; left unread it would keep the
    // level-triggered wait returning
    char scratch[kSrtMessageSize];
    while (!m_stop.load()) {
        // An error ends the loop just as an empty queue does; a broken socket is closed by a later
        // pass or sweep.
        if (srt_recvmsg(sock, scratch, sizeof scratch) <= 0) break;
    }
}

int CSrtServer::sweep() {
    if (m_refused > 0) log_info("srt listener refused %u callers since the last pass", m_refused);
    m_refused = 0;
    if (const uint32_t n = m_fullLog.take_more()) log_info("srt listener queue found full %u more times", n);
    std::vector<int> gone;
    for (const auto& [sock, s] : m_publishers) {
        // Tested before the idle rule, so a connection that is already gone is not logged as
        // closed for idleness.
        if (broken(sock)) {
            gone.push_back(sock);
        } else if (s && s->idle_expired()) {
            log_info("%s had been closed(max idle).", s->get_info(false).c_str());
            gone.push_back(sock);
        }
    }
    for (const auto& [sock, s] : m_players) {
        if (broken(sock)) {
            gone.push_back(sock);
        } else if (s && s->idle_expired()) {
            log_info("%s had been closed(max idle).", s->get_info(false).c_str());
            gone.push_back(sock);
        }
    }
    // handleClose changes the maps
    for (int sock : gone) handleClose(sock);
    return static_cast<int>(gone.size());
}

// Also serves sockets in neither map, such as refused callers: s stays null and only the socket is
// released. For a session the order counts: out of the epoll set and the map, then out of the
// registry, and deleted after that, so the registry is not left with a dangling pointer.
int CSrtServer::handleClose(int sock) {
    if (m_eid >= 0) srt_epoll_remove_usock(m_eid, sock);
    SRTConnection* s = nullptr;
    if (auto it = m_players.find(sock); it != m_players.end()) {
        s = it->second;
        m_players.erase(it);
        m_sockCount.fetch_sub(1, std::memory_order_relaxed);
        if (s) srtManager.del_player(s);
    } else if (auto it2 = m_publishers.find(sock); it2 != m_publishers.end()) {
        s = it2->second;
        m_publishers.erase(it2);
        m_sockCount.fetch_sub(1, std::memory_order_relaxed);
        if (s) srtManager.del_publish(s);
    }
    delete s;
    srt_close(sock);
    return 0;
}
