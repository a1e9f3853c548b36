/*
 * Connects TCP clients, optionally with TLS, and serves the registered ones from one shared poll
 * thread. startPollThread creates the epoll set and the thread for the first client, and
 * stopPollThread removes them with the last. The thread finds the client by descriptor and runs
 * its handlers under s_mutexEpollClient. Input goes from onReadCmd through handleInput, where TLS
 * data is processed, to recv_data. Output waits in two queues: out_flush asks for write readiness,
 * handleOutput drains one queue while the other takes new blocks, and wakeup ends the request once
 * both are empty.
 */
#include "net/client_sock.h"

#include "core/platform.h"
#include <poll.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "core/log.h"
#include "core/result.h"
#include "net/address.h"
#include "net/server_base.h"
#include "net/ssl_socket.h"


namespace Ferrolite {

// Atomic because putSendEvent reads it without taking the client lock; -1 means there is no poll
// set.
std::atomic<int> CEpollClient::s_epollHandle{-1};
int CEpollClient::s_pipeEvent[2] = {-1, -1};
// Keyed by descriptor and not owning: a client must leave through stopPollThread before it is
// destroyed. Guarded by s_mutexEpollClient.
std::unordered_map<int, CEpollClient*> CEpollClient::s_hashEpollClient;
JMutex CEpollClient::s_mutexEpollClient;
CBaseThread CEpollClient::s_PollThread;

namespace {

// Milliseconds; the upper bound for one connection attempt, whatever the caller asks for.
constexpr int kMaxConnectWait = 15000;
constexpr int kReadPiece = 16384;

std::once_flag g_lockInit;
// Serialises registration with the removal of the poll set: the last stop
// releases the client lock to join the poll thread, and a registration in
// that moment must wait for the new set. Taken before s_mutexEpollClient;
// the poll thread never takes it.
std::mutex g_lifeLock;

// The steady clock keeps measured connect times right when the system time is changed.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool set_keepalive(int fd) {
    int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0;
}

// the binding's session once its handshake has succeeded
CSSLSocket* tls_session(ssl_handler* h) {
    CSSLSocket* s = h ? h->ssl_sock() : nullptr;
    return s && s->has_session() ? s : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------

CEpollClient::CEpollClient() {
    std::call_once(g_lockInit, [] { s_mutexEpollClient.init(); });
}

// Connects without blocking and then polls for the result. The socket stays non-blocking
// afterwards, and each failure after open closes it, so a failed attempt leaves m_sock at -1.
int CEpollClient::connectX(const std::string& host, unsigned short port, int timeout_ms) {
    if (host.empty() || port == 0) return kClientNoTarget;
    if (open(SOCK_STREAM, 0) != 0) return kClientNoSocket;
    set_sock_nonblocking(m_sock, true);
    set_sock_linger(m_sock, 0, 0);
    sockaddr_storage addr{};
    if (!str2addr(host, port, addr)) {
        close();
        return kClientNoResolve;
    }
    if (::connect(m_sock, reinterpret_cast<sockaddr*>(&addr), addrlength(addr)) != 0) {
        if (errno != EINPROGRESS) {
            close();
            return kSockFailed;
        }
        // a negative limit would make the wait endless
        const int limit = std::clamp(timeout_ms, 0, kMaxConnectWait);
        // Values are clamped to 0..15000: 20000 waits 15 s, and -1 checks once without waiting.
        pollfd p{m_sock, POLLOUT, 0};
        int r;
        do {
            p.revents = 0;
            r = ::poll(&p, 1, limit);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            close();
            return kSockFailed;
        }
        if (r == 0 || !(p.revents & (POLLOUT | POLLERR | POLLHUP))) {
            close();
            return kSockTimeout;
        }
        // Poll also reports a refused connection as ready; only SO_ERROR tells success from
        // failure.
        int soerr = 0;
        socklen_t len = sizeof(soerr);
        if (getsockopt(m_sock, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
            close();
            return kClientConnectFailed;
        }
    }
    m_connected = true;
    m_peerName = host;
    set_sock_nodelay(m_sock, true);
    set_keepalive(m_sock);
    return 0;
}

// Joins the poll thread when this was the last client, so it must not be called from a handler
// running on that thread.
int CEpollClient::disconnect() {
    stopPollThread();
    m_stopped = true;
    m_connected = false;
    return 0;
}

// Action 0 adds write readiness to the watched events and action 1 takes it away; other values do
// nothing.
int CEpollClient::putSendEvent(sock_action action) {
    epoll_event ev{};
    ev.data.fd = m_sock;
    if (action == 0) {
        int expected = 0;
        // Only the caller that turns 0 into 1 changes the poll set; later requests find it armed
        // and return at once.
        if (!m_wantWrite.compare_exchange_strong(expected, 1)) return 0;
        ev.events = EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP;
        if (epoll_ctl(s_epollHandle.load(), EPOLL_CTL_MOD, m_sock, &ev) != 0) {
            // Undone so that a later request can try again instead of taking the socket for armed.
            m_wantWrite = 0;
            return kSockFailed;
        }
        return 0;
    }
    if (action == 1) {
        m_wantWrite = 0;
        ev.events = EPOLLIN | EPOLLERR | EPOLLHUP;
        return epoll_ctl(s_epollHandle.load(), EPOLL_CTL_MOD, m_sock, &ev) != 0 ? kSockFailed : 0;
    }
    return 0;
}

// Defaults for clients without handlers of their own. A result of 0 from handleInput keeps the
// connection open; any other makes onReadCmd close it.
int CEpollClient::handleClose() { return 0; }
int CEpollClient::handleOutput() { return 0; }
int CEpollClient::handleInput(const char*, int) { return 0; }

// Needs a connected m_sock. Results -1 to -4 mean that the shared set, pipe or thread could not be
// created, and -5 that this socket could not be added, in which case it is closed.
int CEpollClient::startPollThread() {
    std::lock_guard<std::mutex> life(g_lifeLock);
    CAutoLock guard(s_mutexEpollClient);
    if (s_epollHandle.load() <= 0) {
        int ep = epoll_create1(EPOLL_CLOEXEC);
        if (ep < 0) return -1;
        if (pipe2(s_pipeEvent, O_CLOEXEC) != 0) {
            ::close(ep);
            s_pipeEvent[0] = s_pipeEvent[1] = -1;
            return -2;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLERR | EPOLLHUP;
        ev.data.fd = s_pipeEvent[0];
        if (epoll_ctl(ep, EPOLL_CTL_ADD, s_pipeEvent[0], &ev) != 0) {
            ::close(s_pipeEvent[0]);
            ::close(s_pipeEvent[1]);
            s_pipeEvent[0] = s_pipeEvent[1] = -1;
            ::close(ep);
            return -3;
        }
        // Stored before the thread starts, because pollThread copies the handle once on entry.
        s_epollHandle = ep;
        s_PollThread.set_sink(task_sink(nullptr, &CEpollClient::pollThread));
        if (s_PollThread.start(-1) != 0) {
            ::close(s_pipeEvent[0]);
            ::close(s_pipeEvent[1]);
            s_pipeEvent[0] = s_pipeEvent[1] = -1;
            ::close(ep);
            s_epollHandle = -1;
            return -4;
        }
    }
    set_sock_nonblocking(m_sock, true);
    set_sock_nodelay(m_sock, false);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLERR | EPOLLHUP;
    ev.data.fd = m_sock;
    m_wantWrite = 0;
    if (epoll_ctl(s_epollHandle.load(), EPOLL_CTL_ADD, m_sock, &ev) != 0) {
        close();
        return -5;
    }
    // An event may arrive as soon as the socket is in the set, but the poll thread needs the lock
    // held here before its lookup, so it finds the entry.
    s_hashEpollClient.emplace(m_sock, this);
    m_registered = true;
    m_stopped = false;
    return 0;
}

int CEpollClient::stopPollThread() {
    // Linger on with zero seconds makes the close below drop unsent data and reset the connection.
    if (m_sock != -1) set_sock_linger(m_sock, 1, 0);
    std::lock_guard<std::mutex> life(g_lifeLock);
    CAutoLock guard(s_mutexEpollClient);
    if (m_registered) {
        m_registered = false;
        m_stopped = true;
        // already gone when the peer closed
        epoll_ctl(s_epollHandle.load(), EPOLL_CTL_DEL, m_sock, nullptr);
        auto it = s_hashEpollClient.find(m_sock);
        if (it != s_hashEpollClient.end() && it->second == this) s_hashEpollClient.erase(it);
    }
    if (s_hashEpollClient.empty() && s_epollHandle.load() > 0) {
        // The poll thread may be waiting for this lock to serve an event; joining it with the lock
        // held would never finish.
        guard.unlock();
        CEpollClient::wakeup();
        s_PollThread.stop();
        ::close(s_pipeEvent[0]);
        ::close(s_pipeEvent[1]);
        s_pipeEvent[0] = s_pipeEvent[1] = -1;
        ::close(s_epollHandle.exchange(-1));
        fprintf(stderr, "CEpollClient::stopPollThread - exit!\r\n");
    }
    // Closed only after the entry has left the map, so a new socket that gets the same number
    // cannot be matched to this client.
    close();
    return 0;
}

// The byte ends pollThread rather than just waking it, so it is meant for the final stop.
int CEpollClient::wakeup() {
    if (s_pipeEvent[1] >= 0) {
        ssize_t w = ::write(s_pipeEvent[1], "w", 1);
        (void)w;
    }
    return 0;
}

// Includes clients whose peer has closed: close_out leaves their entry in place until
// stopPollThread.
size_t CEpollClient::registered_count() {
    CAutoLock guard(s_mutexEpollClient);
    return s_hashEpollClient.size();
}

// Leaving the set stops the hang-up from being reported again and again. The descriptor and the
// map entry stay until the owner disconnects.
void CEpollClient::close_out(CEpollClient& client) {
    epoll_ctl(s_epollHandle.load(), EPOLL_CTL_DEL, client.m_sock, nullptr);
    onCloseCmd(client);
}

// Runs on the poll thread with the client lock held. The buffer has spare room so that the zero
// after a full piece of 16384 bytes still fits.
int CEpollClient::onReadCmd(CEpollClient& client) {
    char buf[kReadPiece + 4];
    memset(buf, 0, sizeof(buf));
    for (;;) {
        ssize_t n = ::recv(client.m_sock, buf, kReadPiece, 0);
        if (n == 0) {
            log_info("the sock( %s ) recv had been close by remote!", std::to_string(client.m_sock).c_str());
            close_out(client);
            return 0;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            log_info("the sock( %s ) recv had been abort(%s)!", std::to_string(client.m_sock).c_str(),
                     std::to_string(errno).c_str());
            close_out(client);
            return 0;
        }
        buf[n] = 0;
        if (client.handleInput(buf, static_cast<int>(n)) != 0) {
            close_out(client);
            return -1;
        }
        // A short read has most likely emptied the socket. If more arrives, the level-triggered
        // set reports it again, so nothing is lost by returning.
        if (n < kReadPiece) return 0;
    }
}

int CEpollClient::onWriteCmd(CEpollClient& client) { return client.handleOutput(); }

int CEpollClient::onCloseCmd(CEpollClient& client) {
    client.handleClose();
    return 0;
}

int CEpollClient::pollThread(_tagTaskRun& run) {
    epoll_event events[1024];
    const int ep = s_epollHandle.load();
    const int wake = s_pipeEvent[0];
    bool ending = false;
    while (!ending && run.check()) {
        // The wait is limited to 6 s so that run.check() is consulted even when no socket is
        // active.
        int n = epoll_wait(ep, events, 1024, 6000);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == wake) {
                char drain[64];
                while (::read(wake, drain, sizeof(drain)) == static_cast<ssize_t>(sizeof(drain))) {
                }
                ending = true;
                break;
            }
            // Held through the handler, so stopPollThread cannot remove the client while it is
            // being served. A descriptor missing from the map was removed after epoll_wait
            // returned and is skipped.
            CAutoLock guard(s_mutexEpollClient);
            auto it = s_hashEpollClient.find(fd);
            if (it == s_hashEpollClient.end()) continue;
            CEpollClient& client = *it->second;
            const uint32_t e = events[i].events;
            // Reading goes first: a hang-up reported together with input still delivers the
            // remaining bytes before recv returns 0 and closes. Write readiness reported alongside
            // comes up again in a later round.
            if (e & EPOLLIN)
                onReadCmd(client);
            else if (e & EPOLLOUT)
                onWriteCmd(client);
            else
                close_out(client);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------

CClientSock::CClientSock(bool tls) {
    gettimeofday(&m_active, nullptr);
    // without memory for the binding the client stays plain
    if (tls) m_ssl = new (std::nothrow) ssl_handler();
}

CClientSock::CClientSock(bool tls, const std::string& name) : CClientSock(tls) { set_name(name); }

CClientSock::~CClientSock() {
    drop_tls();
    m_out.queues[0].drop();
    m_out.queues[1].drop();
}

// Leaves the client plain, because a null m_ssl is what selects the unencrypted paths.
void CClientSock::drop_tls() {
    if (m_ssl) {
        m_ssl->closeSSL();
        delete m_ssl;
    }
    m_ssl = nullptr;
}

int CClientSock::connect(const std::string& host, unsigned short port, int timeout_ms) {
    if (host.empty()) {
        close();
        return kSockBadArgs;
    }
    // Kept for connect(int), which repeats the attempt with the same target.
    m_host = host;
    m_port = port;
    return connectX(host, port, timeout_ms);
}

int CClientSock::connect(int timeout_ms) { return connect(m_host, m_port, timeout_ms); }

// Tries the hosts one after another and keeps the fastest. If the first takes 80 ms, the next gets
// a limit of 80; if it connects in 30 it replaces the first, and the limit falls to 30.
int CClientSock::connect(std::deque<std::string>& hosts, unsigned short port, std::string& chosen, int timeout_ms) {
    chosen.clear();
    int64_t best = 0;
    int timeout = timeout_ms;
    for (const std::string& host : hosts) {
        const int64_t t0 = now_ms();
        // attach takes over the probe's TLS binding, so a plain probe would turn a TLS client
        // plain.
        CClientSock probe(m_ssl != nullptr, m_name);
        if (probe.connect(host, port, timeout) != 0) continue;
        const int64_t e = now_ms() - t0;
        if (best == 0 || e < best) {
            chosen = host;
            attach(probe);
            // Nothing can beat 0 ms, and a best of 0 would read as no winner yet.
            if (e == 0) return 0;
            best = e;
            timeout = static_cast<int>(e);
        } else {
            probe.disconnect();
        }
    }
    return chosen.empty() ? kClientConnectFailed : 0;
}

int CClientSock::connect(const std::string& servers, std::string& chosen, int timeout_ms) {
    std::deque<std::string> hosts;
    uint16_t port = 0;
    from_server(servers, hosts, port);
    std::string host;
    int r = connect(hosts, port, host, timeout_ms);
    if (r != 0) return r;
    // Only the winning host goes through the handshake; the probes of the race measure the TCP
    // connection alone.
    if (m_ssl && openSSL() != 0) return kClientConnectFailed;
    // Needed because attaching the winner runs disconnect, which clears the flag.
    m_connected = true;
    chosen = to_server(host, port);
    return 0;
}

int CClientSock::connect(const char* servers, int timeout_ms) {
    std::string chosen;
    return connect(std::string(servers ? servers : ""), chosen, timeout_ms);
}

int CClientSock::connect(const std::string& servers, int timeout_ms) {
    std::string chosen;
    return connect(servers, chosen, timeout_ms);
}

// Each entry is a whole server text, so the time compared covers the race among its hosts and,
// with TLS, the handshake too.
int CClientSock::connect(std::deque<std::string>& groups, std::string& chosen, int timeout_ms) {
    chosen.clear();
    int64_t best = 0;
    int timeout = timeout_ms;
    for (const std::string& text : groups) {
        const int64_t t0 = now_ms();
        CClientSock probe(m_ssl != nullptr, m_name);
        std::string out;
        if (probe.connect(text, out, timeout) != 0) continue;
        const int64_t e = now_ms() - t0;
        if (best == 0 || e < best) {
            chosen = out;
            attach(probe);
            // attach cleared it; the connection is this client's now
            m_connected = true;
            if (e == 0) return 0;
            best = e;
            timeout = static_cast<int>(e);
        } else {
            probe.disconnect();
        }
    }
    return chosen.empty() ? kClientConnectFailed : 0;
}

int CClientSock::pingTime(const char* text, int timeout_ms) {
    std::string host;
    uint16_t port = 0;
    if (!text || !from_server(text, host, port)) return -1;
    return pingTime(host.c_str(), port, timeout_ms);
}

// Measures name lookup plus TCP connect in milliseconds, without TLS; -1 means no connection.
int CClientSock::pingTime(const char* host, unsigned short port, int timeout_ms) {
    CClientSock probe(false);
    const int64_t t0 = now_ms();
    int r = probe.connectX(host ? host : "", port, timeout_ms);
    const int64_t e = now_ms() - t0;
    probe.close();
    return r == 0 ? static_cast<int>(e) : -1;
}

// The first send over TLS performs the handshake if none has succeeded yet; recv does not and
// reports an error instead.
int CClientSock::send(char* data, int len) {
    if (m_ssl) {
        if (openSSL() != 0) return kClientConnectFailed;
        CSSLSocket* s = tls_session(m_ssl);
        if (!s) return kClientConnectFailed;
        return s->bioWriteData(data, len, true);
    }
    return CBaseSock::send(m_sock, data, len, m_lastErr, true);
}

int CClientSock::recv(char* buf, int& len, int timeout_ms) {
    if (m_ssl) {
        CSSLSocket* s = tls_session(m_ssl);
        if (!s) {
            // no handshake yet: nothing can be decrypted
            len = 0;
            return kClientNoResolve;
        }
        return s->bioReadData(buf, len, timeout_ms);
    }
    return CBaseSock::recv(m_sock, buf, len, timeout_ms);
}

// Returns 0 without work for a plain client or an established session, so it may be called before
// each send.
int CClientSock::openSSL() {
    if (!m_ssl || tls_session(m_ssl)) return 0;
    // a session left closed by a failed handshake is made afresh
    m_ssl->closeSSL();
    // the name the server's certificate must prove (and SNI for names)
    return m_ssl->openSSL(true, m_sock, &m_lastErr, m_peerName);
}

// Overwrites the old handle without closing it, so the caller must do that first. The client is
// plain afterwards.
void CClientSock::attach(int fd) {
    drop_tls();
    m_sock = fd;
    m_peerName.clear();
}

// Closes this client's own connection, then moves socket, TLS binding and peer name over. The
// other client must not be registered with the poll thread, since its map entry would still point
// to it.
void CClientSock::attach(CClientSock& other) {
    disconnect();
    drop_tls();
    m_sock = other.m_sock;
    m_ssl = other.m_ssl;
    m_peerName = other.m_peerName;
    // Emptied so that the other client's destructor does not delete the binding that now belongs
    // here.
    other.m_sock = -1;
    other.m_ssl = nullptr;
}

CSSLSocket* CClientSock::ssl_sock() const { return tls_session(m_ssl); }

int CClientSock::flush_send(sock_action action) {
    if (action == 0 || action == 1) return putSendEvent(action);
    return 0;
}

// Many producers may call this; only the one that turns m_flushArmed from true to false requests
// write readiness, until wakeup sets it again.
int CClientSock::out_flush() {
    bool armed = true;
    if (m_flushArmed.compare_exchange_strong(armed, false)) return putSendEvent(0);
    return 0;
}

int CClientSock::wakeup() {
    // Write readiness goes off before the flag comes back. In the other order a producer's new
    // request could be cancelled by this call and its blocks left waiting.
    int r = putSendEvent(1);
    m_flushArmed = true;
    return r;
}

int CClientSock::handleInput(const char* data, int len) {
    if (!m_ssl) return recv_data(data, len);
    CSSLSocket* s = tls_session(m_ssl);
    if (!s) return -1;
    int r = s->bioHandleData(data, len, [this](int n, const char* bytes) { return recv_data(bytes, n); });
    // Results other than 0 and 117 are folded into -1.
    return (r == 0 || r == 117) ? r : -1;
}

// Unsent bytes of a queue, where offset is the part of the first block already sent: blocks of 100
// and 50 with offset 30 give 120. A negative length or an offset beyond the first block gives -1.
int64_t CClientSock::waiting(const send_queue& q) {
    int64_t total = 0;
    for (uint32_t i = 0; i < q.fifo.size(); ++i) {
        const tcp_send_data* b = q.fifo.at(i);
        if (b->length < 0) return -1;
        if (i == 0) {
            if (b->length < q.offset) return -1;
            total += b->length - q.offset;
        } else {
            total += b->length;
        }
    }
    return total;
}

// index names the queue open to new blocks. Taking queue 0 sets index to 1, so appends go to queue
// 1 while queue 0 is sent.
int CClientSock::handleOutput() {
    CAutoLock guard(m_out.lock);
    send_queue* q;
    // The last call stopped inside a queue, which is the one index does not name; finishing it
    // first keeps the byte order.
    if (m_out.retry) {
        m_out.retry = false;
        q = &m_out.queues[1 - m_out.index];
    } else {
        q = &m_out.queues[m_out.index];
        m_out.index = 1 - m_out.index;
    }
    int64_t left = waiting(*q);
    if (left < 0) return kClientBadBlock;
    if (left == 0) return wakeup();
    // Sending needs no lock, since new blocks now go to the other queue; producers are not held up
    // by a slow socket.
    guard.unlock();

    CSSLSocket* tls = tls_session(m_ssl);
    for (;;) {
        left = waiting(*q);
        if (left < 0) return kClientBadBlock;
        if (left == 0) {
            // Blocks queued while this queue drained would otherwise wait for
            // a flush request that may never come (the producer saw the flush
            // already armed); under the lock an append either shows here or
            // finds the flush re-armed.
            CAutoLock again(m_out.lock);
            send_queue& other = m_out.queues[m_out.index];
            const int64_t more = waiting(other);
            if (more < 0) return kClientBadBlock;
            if (more == 0) return wakeup();
            q = &other;
            m_out.index = 1 - m_out.index;
            continue;
        }
        tcp_send_data* b = q->fifo.front();
        const int rest = b->length - q->offset;
        // A zero-length block ends up here as an error, so producers must not queue one.
        if (rest <= 0) return kClientBadBlock;
        int n = rest;
        // n goes in as the bytes offered and comes back as the bytes taken, which may be above
        // zero even with kWouldBlock.
        int r = tcp_send(tls, m_sock, b->data + q->offset, n, m_lastErr);
        if (r != 0 && r != kWouldBlock) return r;
        if (n > 0) {
            if (n >= rest) {
                q->fifo.pop_front();
                q->offset = 0;
                // bytes counts whole blocks and drops only when one is finished. This has to come
                // before release, after which the block must not be read.
                q->bytes -= b->length;
                b->release();
            } else {
                q->offset += n;
            }
        }
        // Write readiness stays requested, so the poll thread calls again once the socket can take
        // more.
        if (r == kWouldBlock) break;
    }
    if (waiting(*q) > 0) {
        CAutoLock again(m_out.lock);
        // the queue to continue with next time
        m_out.retry = true;
        // Keeps the rule the retry branch relies on: the unfinished queue must not be the one
        // named by index.
        if (q == &m_out.queues[m_out.index]) m_out.index = 1 - m_out.index;
    }
    return kWouldBlock;
}

// Neutral defaults; recv_data accepts the input and drops it.
int CClientSock::handleInput(tcp_event&) { return 0; }
int CClientSock::wait_send() { return 0; }
int CClientSock::send_data() { return 0; }
int CClientSock::recv_data(const char*, int) { return 0; }

}  // namespace Ferrolite
