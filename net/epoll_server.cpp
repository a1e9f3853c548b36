#ifndef _WIN32
#include "net/epoll_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/log.h"
#include "core/thread.h"
#include "core/result.h"
#include "net/address.h"
#include "net/base_sock.h"

namespace Ferrolite {

namespace {
// The work thread of this engine running here, while it handles the events
// of one wait: output it queues for itself is written by the flush pass that
// follows, without a wake-up through the pipe.
thread_local const void* t_eventEngine = nullptr;
thread_local int t_eventThread = -1;

constexpr int kClosedCode = 107;
constexpr int kParseAt = 262143;  // parse before reading on once this much is buffered
constexpr int kPipeRead = 256;
constexpr unsigned kMaxBatch = 1024;
constexpr int kSendRetryMs = 5;
constexpr char kWakeByte = 'w';

struct work_start {
    int index;
    CEpollServer* engine;
};

bool keep(const int r) { return r == kOk || r == kContinue; }

int64_t mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void close_fd(int fd) {
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

bool transient_accept_error(int e) {
    switch (e) {
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case EPROTO:
        case EPERM:
        case EMFILE:
        case ECONNABORTED:
        case EINTR:
            return true;
        default:
            return false;
    }
}
}  // namespace

void sock_handler::init(int32_t sock, CTcpHandler* h) {
    socket = sock;
    closed.store(0);
    handler = h;
    mode = 1;
    timer.store(0);
    recv_interval = 20;
    mask = 0;
    if (h) h->m_record = this;
}

CTcpHandler* sock_handler::empty() {
    CTcpHandler* h = handler;
    if (h && h->m_record.load() == this) h->m_record.store(nullptr);
    socket = -1;
    closed.store(0);
    handler = nullptr;
    mode = 0;
    timer.store(0);
    return h;
}

CEpollServer::CEpollServer() {
    m_plusPool = new (std::nothrow) CFifoQueue<_tagSockPlus>(512, true, "");
}

CEpollServer::~CEpollServer() {
    // a running engine is not stopped here; the owner calls stop() first
    if (m_events) {
        for (int i = 0; i < m_slots; ++i) delete[] m_events[i];
        delete[] m_events;
        m_events = nullptr;
    }
    delete m_plusPool;
    m_plusPool = nullptr;
    freeMaps();
}

CAppTcpServer::~CAppTcpServer() = default;

unsigned CEpollServer::setPoolCount(unsigned n) {
    if (n != 0) m_poolCount = n;
    return n;
}

int CEpollServer::threadOf(int sock) const {
    const int n = m_threadNum.load(std::memory_order_acquire);
    if (n <= 0) return -1;
    return std::abs(sock % n);
}

int CEpollServer::getSockCount() {
    int total = 0;
    const int n = m_threadNum.load(std::memory_order_acquire);
    for (int i = 0; i < n && i < m_mapCount; ++i) {
        CAutoLock g(m_locks[i]);
        total += static_cast<int>(m_maps[i].size());
    }
    return total;
}

void CEpollServer::freeMaps() {
    delete[] m_maps;
    delete[] m_locks;
    delete[] m_marked;
    delete[] m_sweep;
    delete[] m_flushes;
    delete[] m_flushRun;
    delete[] m_flushWoken;
    delete[] m_flushUrgent;
    delete[] m_flushPrompted;
    m_flushPrompted = nullptr;
    delete[] m_flushSince;
    m_flushUrgent = nullptr;
    m_flushSince = nullptr;
    m_flushes = nullptr;
    m_flushRun = nullptr;
    m_flushWoken = nullptr;
    m_sweep = nullptr;
    m_maps = nullptr;
    m_locks = nullptr;
    m_marked = nullptr;
    m_mapCount = 0;
}

bool CEpollServer::createMaps(int n) {
    freeMaps();
    m_maps = new (std::nothrow) std::unordered_map<int, _tagSockPlus*>[n];
    m_locks = new (std::nothrow) JMutex[n];
    m_marked = new (std::nothrow) std::vector<int>[n];
    m_sweep = new (std::nothrow) uint8_t[n]();
    m_flushes = new (std::nothrow) std::vector<_tagSockPlus*>[n];
    m_flushRun = new (std::nothrow) std::vector<_tagSockPlus*>[n];
    m_flushWoken = new (std::nothrow) uint8_t[n]();
    m_flushUrgent = new (std::nothrow) uint8_t[n]();
    m_flushPrompted = new (std::nothrow) uint8_t[n]();
    m_flushSince = new (std::nothrow) int64_t[n]();
    if (!m_maps || !m_locks || !m_marked || !m_sweep || !m_flushes || !m_flushRun || !m_flushWoken ||
        !m_flushUrgent || !m_flushPrompted || !m_flushSince) {
        freeMaps();
        return false;
    }
    for (int i = 0; i < n; ++i) {
        m_locks[i].init();  // one that fails is used unlocked
        try {
            m_maps[i].reserve(10);
            m_marked[i].reserve(64);
            m_flushes[i].reserve(64);
            m_flushRun[i].reserve(64);
        } catch (...) {
        }
    }
    m_mapCount = n;
    return true;
}

// ---- start / stop ----

std::string CEpollServer::start(unsigned threads) {
    const std::string& name = get_name();
    if (threads < 1 || threads > 1024) return name + " the thread number invalid!\r\n";
    std::string err = CTcpServer::start(threads);
    if (!err.empty()) {
        close();
        return err;
    }
    // one per processor the process may use: pinned to one, the work
    // threads would only take turns on it
    int n = usable_processors();
    if (n > 1000) n = 1000;
    // Work threads before the accept thread, so no connection arrives to an
    // engine that cannot take it.
    if (!createMaps(n)) {
        close();
        return name + " start work thread failed!\r\n";
    }
    if (!isInitSockPlusPool()) initSockPlusPool();
    if (startWorkThread(n) != 0) {
        close();
        freeMaps();
        return name + " start work thread failed!\r\n";
    }
    if (startListenThread() != 0) {
        close();
        stopWorkThread();
        unInitSockPlusPool();
        freeMaps();
        return name + " start listen thread failed!\r\n";
    }
    log_debug("%s successful !", name.c_str());
    return "";
}

std::string CEpollServer::stop() {
    stopListenThread();
    const int n = m_threadNum.load();
    for (int i = 0; i < n && i < m_mapCount; ++i) {
        {
            CAutoLock g(m_locks[i]);
            // the next recycle pass sweeps the whole map
            for (auto& kv : m_maps[i]) kv.second->sock.closed.store(1);
            m_sweep[i] = 1;
        }
        wakeThread(i);
    }
    stopWorkThread();
    // whatever a thread that never ran left behind is closed here
    for (int i = 0; i < m_mapCount; ++i) {
        std::vector<int> left;
        {
            CAutoLock g(m_locks[i]);
            for (auto& kv : m_maps[i]) left.push_back(kv.first);
        }
        for (int s : left) closeSock(i, s, false);
    }
    unInitSockPlusPool();
    m_threadNum.store(0);
    // the maps and locks stay until the next start or the destructor, so a
    // late putSendEvent from another thread meets a stopped engine, not freed memory
    log_debug("%s stop !", get_name().c_str());
    return "";
}

// ---- accept thread ----

int CEpollServer::startListenThread() {
    m_listenStop.store(0);
    m_listenThread.set_sink(task_sink(this, &CEpollServer::listenThread));
    m_listenThread.set_name("ts:epoll:listen");
    if (m_listenThread.start(0) != 0) {
        log_error("%s start listen thread failed", get_name().c_str());
        return -1;
    }
    return 0;
}

int CEpollServer::stopListenThread() {
    m_listenStop.store(1);
    // shutdown wakes a blocked accept; the descriptor is closed only after
    // the thread has left, so its number cannot be reused under it
    const int fd = static_cast<int>(*this);
    if (fd != -1) ::shutdown(fd, SHUT_RDWR);
    m_listenThread.stop();
    CTcpServer::stop();
    return 0;
}

int CEpollServer::listenThread(_tagTaskRun& run) {
    static_cast<CEpollServer*>(run.owner)->listenLoop(run);
    return 0;
}

void CEpollServer::listenLoop(_tagTaskRun& run) {
    const std::string name = get_name() + " listen thread";
    log_debug("%s has enter!", name.c_str());
    int64_t last_log = 0;
    int suppressed = 0;
    int backoff_ms = 0;
    while (m_listenStop.load() == 0 && run.check && run.check()) {
        sockaddr_storage peer;
        memset(&peer, 0, sizeof(peer));
        socklen_t len = sizeof(peer);
        const int fd = ::accept(static_cast<int>(*this), reinterpret_cast<sockaddr*>(&peer), &len);
        if (fd >= 0) {
            backoff_ms = 0;
            const bool known = peer.ss_family == AF_INET || peer.ss_family == AF_INET6;
            if (!known || is_tcp_filter(peer)) {
                close_fd(fd);
                continue;
            }
            onNewCmd(fd, peer);
            continue;
        }
        const int e = errno;
        if (m_listenStop.load() != 0) break;
        if (e == EINTR || e == ECONNABORTED) continue;
        // Resource shortages and unexpected errors alike: pause and try
        // again, logging at most once a second; only stop ends the loop.
        const int64_t now = mono_ms();
        if (now - last_log >= 1000) {
            if (e == EMFILE)
                log_error("%s accept has failed ( too many files )", name.c_str());
            else
                log_error("%s accept has failed [ %d ]", name.c_str(), e);
            if (suppressed > 0) log_error("%s accept failures suppressed( %d )", name.c_str(), suppressed);
            last_log = now;
            suppressed = 0;
        } else {
            ++suppressed;
        }
        backoff_ms = transient_accept_error(e) ? (backoff_ms ? std::min(backoff_ms * 2, 100) : 5) : 100;
        usleep(static_cast<useconds_t>(backoff_ms) * 1000);
    }
    log_debug("%s has exit!", name.c_str());
}

int CEpollServer::onNewCmd(int sock, const sockaddr_storage& peer) {
    set_sock_buffer(sock, false, CBaseSock::s_nMaxReadBuf);
    set_sock_buffer(sock, true, CBaseSock::s_nMaxWriteBuf);
    tcp_new rec{};
    rec.fd = sock;
    rec.handler = nullptr;
    const int r = handleNew(rec);
    // a listener that reports success without a handler cannot be served
    if (r != 0 || rec.handler == nullptr) {
        log_error("%s new connection has drop operation!", (get_name() + " onNewCmd").c_str());
        close_fd(sock);
        return -1;
    }
    memcpy(&rec.handler->m_peer, &peer, sizeof(peer));
    return appAddSock(sock, rec.handler, peer);
}

// ---- registration ----

_tagSockPlus* CEpollServer::getSockPlus() {
    if (!isInitSockPlusPool() || !m_plusPool) return nullptr;
    return m_plusPool->get_cache();
}

void CEpollServer::putSockPlus(_tagSockPlus* record) {
    if (!record) return;
    record->sock.empty();
    if (isInitSockPlusPool() && m_plusPool)
        m_plusPool->put_cache(record);
    else
        delete record;
}

void CEpollServer::initSockPlusPool() { m_poolEnabled.store(1); }

void CEpollServer::unInitSockPlusPool() {
    m_poolEnabled.store(0);
    // the pool deletes what it holds; a fresh one serves the next start
    delete m_plusPool;
    m_plusPool = new (std::nothrow) CFifoQueue<_tagSockPlus>(512, true, "");
}

int CEpollServer::appAddSock(int sock, CTcpHandler* handler, const sockaddr_storage& peer) {
    (void)peer;
    const std::string name = get_name() + " appAddSock";
    _tagSockPlus* plus = getSockPlus();
    const int i = threadOf(sock);
    if (!plus || i < 0 || i >= m_mapCount) {
        if (plus) putSockPlus(plus);
        log_error("%s handler accept not enough memory!", name.c_str());
        tcp_event ev{};
        ev.fd = sock;
        ev.handler = handler;
        handleClose(ev);
        close_fd(sock);
        return -1;
    }
    plus->sock.init(sock, handler);
    _tagSockPlus* old = nullptr;
    bool stored = true;
    // An app_close made before the record existed found nothing to mark, and
    // the connection's own closes wait for that mark: it is made once the
    // socket is registered. Read under the lock a later request takes, so a
    // close asked for after this finds the record itself.
    bool asked = false;
    {
        CAutoLock g(m_locks[i]);
        try {
            auto it = m_maps[i].find(sock);
            if (it != m_maps[i].end()) {
                old = it->second;
                it->second = plus;
            } else {
                m_maps[i].emplace(sock, plus);
            }
            asked = handler->is_closed();
        } catch (...) {
            stored = false;
        }
    }
    if (old) {
        log_error("%s accept socket repeat!", name.c_str());
        putSockPlus(old);
    }
    if (!stored) {
        putSockPlus(plus);
        log_error("%s handler accept not enough memory!", name.c_str());
        tcp_event ev{};
        ev.fd = sock;
        ev.handler = handler;
        handleClose(ev);
        close_fd(sock);
        return -1;
    }
    set_sock_nonblocking(sock, true);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = plus;
    {
        // the mask is written under the lock putSendEvent reads it under
        CAutoLock g(m_locks[i]);
        plus->sock.mask = ev.events;
    }
    if (m_epolls == nullptr || m_epolls[i] < 0 || epoll_ctl(m_epolls[i], EPOLL_CTL_ADD, sock, &ev) != 0) {
        closeSock(i, sock, false);
        log_error("%s epoll_ctl has failed!", name.c_str());
        return -2;
    }
    if (asked) appCloseSock(sock);
    return 0;
}

// ---- closing ----

int CEpollServer::markClosed(int thread, int sock, bool request) {
    if (thread < 0 || thread >= m_mapCount) return kSockUnknown;
    CAutoLock g(m_locks[thread]);
    auto it = m_maps[thread].find(sock);
    if (it == m_maps[thread].end()) return kSockUnknown;
    // The handler's closed flag is up: app_close runs on another thread and
    // still touches the handler. Its own request, its last step, does the
    // close; closing now (a writer stopped by the flag, a session refusing
    // input) would delete the handler under it.
    const CTcpHandler* h = it->second->sock.handler;
    if (!request && h && h->is_closed()) return 0;
    if (it->second->sock.closed.exchange(1) == 0) {
        try {
            m_marked[thread].push_back(sock);
        } catch (...) {
            m_sweep[thread] = 1;
        }
    }
    return 0;
}

int CEpollServer::onCloseCmd(int thread, int sock, int reason) {
    (void)reason;
    return markClosed(thread, sock, false);
}

void CEpollServer::wakeThread(int thread) {
    if (!m_pipes || thread < 0 || thread >= m_slots) return;
    const int fd = m_pipes[thread][1];
    if (fd < 0) return;
    const char b = kWakeByte;
    // a full pipe already holds a wake-up
    ssize_t w;
    do {
        w = ::write(fd, &b, 1);
    } while (w < 0 && errno == EINTR);
}

int CEpollServer::appCloseSock(int sock) {
    const int i = threadOf(sock);
    if (i < 0) return 0;
    if (markClosed(i, sock, true) == 0 && m_workStop.load() == 0) wakeThread(i);
    return 0;
}

int CEpollServer::recycleSock(int thread) {
    if (thread < 0 || thread >= m_mapCount) return 0;
    std::vector<int> socks;
    {
        CAutoLock g(m_locks[thread]);
        if (m_sweep[thread]) {
            // the list could not take an entry: fall back to the whole map
            m_sweep[thread] = 0;
            m_marked[thread].clear();
            try {
                for (auto& kv : m_maps[thread])
                    if (kv.second->sock.closed.load()) socks.push_back(kv.first);
            } catch (...) {
                m_sweep[thread] = 1;
            }
        } else {
            socks.swap(m_marked[thread]);
            // an entry whose socket was closed and reused meanwhile is skipped
            socks.erase(std::remove_if(socks.begin(), socks.end(),
                                       [&](int s) {
                                           auto it = m_maps[thread].find(s);
                                           return it == m_maps[thread].end() || !it->second->sock.closed.load();
                                       }),
                        socks.end());
        }
    }
    for (int s : socks) closeSock(thread, s, true);
    socks.clear();
    {
        // give the storage back so the next pass does not allocate
        CAutoLock g(m_locks[thread]);
        if (m_marked[thread].empty()) m_marked[thread].swap(socks);
    }
    return 0;
}

void CEpollServer::closeSock(int thread, int sock, bool unregister) {
    if (unregister && m_epolls && thread >= 0 && thread < m_slots && m_epolls[thread] >= 0)
        epoll_ctl(m_epolls[thread], EPOLL_CTL_DEL, sock, nullptr);
    _tagSockPlus* plus = nullptr;
    if (thread >= 0 && thread < m_mapCount) {
        CAutoLock g(m_locks[thread]);
        auto it = m_maps[thread].find(sock);
        if (it != m_maps[thread].end()) {
            plus = it->second;
            m_maps[thread].erase(it);
            // a flush queued from now on is refused; one queued before is dropped
            plus->sock.closed.store(1);
            auto& pending = m_flushes[thread];
            pending.erase(std::remove(pending.begin(), pending.end(), plus), pending.end());
        }
    }
    if (!plus) return;
    CTcpHandler* handler = plus->sock.handler;
    // Both ids whatever the bits say: a retry timer that ran while the next
    // registration waited for the table cleared the bit of that registration.
    // A running timer body finishes before this returns.
    delSockTimer(handler, kRecvTimer | kSendTimer);
    set_sock_linger(sock, 0, 0);
    tcp_event ev{};
    ev.fd = sock;
    ev.handler = handler;
    // the listener deletes the handler: neither side may reach the other after
    plus->sock.handler = nullptr;
    if (handler) handler->m_record = nullptr;
    handleClose(ev);
    putSockPlus(plus);
    close_fd(sock);
}

// ---- work threads ----

int CEpollServer::startWorkThread(int n) {
    const std::string name = get_name() + " start work thread";
    if (n < 1 || n > 1000) {
        log_error("%s the thread number invalid!", name.c_str());
        return -1;
    }
    m_threads = new (std::nothrow) CBaseThread[n];
    if (!m_threads) {
        log_error("%s allocate for thread failed!", name.c_str());
        return -2;
    }
    m_pipes = new (std::nothrow) int[n][2];
    if (!m_pipes) {
        log_error("%s allocate for pipe has failed!", name.c_str());
        delete[] m_threads;
        m_threads = nullptr;
        return -3;
    }
    m_epolls = new (std::nothrow) int[n];
    if (!m_epolls) {
        log_error("%s allocate for event handler failed!", name.c_str());
        delete[] m_pipes;
        delete[] m_threads;
        m_pipes = nullptr;
        m_threads = nullptr;
        return -4;
    }
    if (m_events) {
        for (int i = 0; i < m_slots; ++i) delete[] m_events[i];
        delete[] m_events;
    }
    m_events = new (std::nothrow) epoll_event*[n];
    if (!m_events) {
        log_error("%s allocate for event failed!", name.c_str());
        delete[] m_epolls;
        delete[] m_pipes;
        delete[] m_threads;
        m_epolls = nullptr;
        m_pipes = nullptr;
        m_threads = nullptr;
        return -5;
    }
    for (int i = 0; i < n; ++i) {
        m_pipes[i][0] = m_pipes[i][1] = -1;
        m_epolls[i] = -1;
        m_events[i] = nullptr;
    }
    m_slots = n;
    m_poolCount = kMaxBatch;
    m_workStop.store(0);
    // the threads may use N as soon as they run
    m_threadNum.store(n, std::memory_order_release);
    for (int i = 0; i < n; ++i) {
        auto* rec = new (std::nothrow) work_start{i, this};
        m_events[i] = new (std::nothrow) epoll_event[m_poolCount];
        if (!rec || !m_events[i]) {
            delete rec;
            continue;
        }
        m_epolls[i] = epoll_create1(EPOLL_CLOEXEC);
        if (m_epolls[i] < 0) {
            log_error("%s create epoll handler failed ( %d )!", name.c_str(), errno);
            delete rec;
            continue;
        }
        if (pipe2(m_pipes[i], O_NONBLOCK | O_CLOEXEC) != 0) {
            m_pipes[i][0] = m_pipes[i][1] = -1;
        } else {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLET;
            ev.data.ptr = &m_pipes[i];
            if (epoll_ctl(m_epolls[i], EPOLL_CTL_ADD, m_pipes[i][0], &ev) != 0)
                log_error("%s pipe epoll_ctl had been failed!", name.c_str());
        }
        m_threads[i].set_sink(task_sink(this, &CEpollServer::workThread));
        m_threads[i].task_run().payload = rec;
        m_threads[i].set_name("ts:epoll:work" + std::to_string(i));
        if (m_threads[i].start(i) != 0) {
            delete rec;
            continue;
        }
        m_threads[i].bind_cpu(i);
    }
    log_debug("%s success!", name.c_str());
    return 0;
}

int CEpollServer::stopWorkThread() {
    const std::string name = get_name();
    m_workStop.store(1);
    if (!m_threads) return 0;
    for (int i = 0; i < m_slots; ++i) {
        const char b = kWakeByte;
        if (m_pipes[i][1] >= 0) {
            ssize_t w = ::write(m_pipes[i][1], &b, 1);
            (void)w;
        }
        m_threads[i].stop();
        if (m_epolls[i] >= 0) ::close(m_epolls[i]);
        if (m_pipes[i][0] >= 0) ::close(m_pipes[i][0]);
        if (m_pipes[i][1] >= 0) ::close(m_pipes[i][1]);
        m_epolls[i] = -1;
        m_pipes[i][0] = m_pipes[i][1] = -1;
        log_debug("%s stop work thread ( %d ) !", name.c_str(), i);
    }
    delete[] m_threads;
    m_threads = nullptr;
    delete[] m_pipes;
    m_pipes = nullptr;
    delete[] m_epolls;
    m_epolls = nullptr;
    for (int i = 0; i < m_slots; ++i) delete[] m_events[i];
    delete[] m_events;
    m_events = nullptr;
    m_slots = 0;
    log_debug("%s stop work thread!", name.c_str());
    return 0;
}

int CEpollServer::workThread(_tagTaskRun& run) {
    auto* rec = static_cast<work_start*>(run.payload);
    run.payload = nullptr;
    if (!rec) return -1;
    const int index = rec->index;
    CEpollServer* self = rec->engine;
    delete rec;
    const std::string name = self->get_name() + " work thread";
    log_debug("%s ( %d ) has enter!", name.c_str(), index);
    while (self->m_workStop.load() == 0 && run.check && run.check()) {
        const int r = self->waitForEvent(index, -1);
        if (r != 0) {
            // the stop's wake-up ends the wait too: not an error
            if (self->m_workStop.load() == 0) log_error("%s ( %d ) wait event error ( %d ) !", name.c_str(), index, r);
            break;
        }
    }
    log_debug("%s ( %d ) has exit!", name.c_str(), index);
    return 0;
}

int CEpollServer::waitForEvent(int i, int timeout) {
    if (!m_events || i < 0 || i >= m_slots || !m_events[i]) return -1;
    epoll_event* evs = m_events[i];
    timeout = flushTimeout(i, timeout);
    const int got = epoll_wait(m_epolls[i], evs, static_cast<int>(m_poolCount), timeout);
    if (got < 0) return errno == EINTR ? 0 : -2;
    bool recycle = false;
    int result = 0;
    t_eventEngine = this;
    t_eventThread = i;
    for (int k = 0; k < got; ++k) {
        void* data = evs[k].data.ptr;
        const uint32_t events = evs[k].events;
        if (!data) continue;
        if (data == static_cast<void*>(&m_pipes[i])) {
            if (onPipeCmd(i, events) != 0) result = -1;
            recycle = true;
            continue;
        }
        auto* plus = static_cast<_tagSockPlus*>(data);
        sock_handler& rec = plus->sock;
        if (rec.closed.load()) {
            recycle = true;
            continue;
        }
        const int sock = rec.socket;
        if (events & EPOLLOUT) {
            const int r = onWriteCmd(i, plus, 0);
            if (r == 0) {
                CAutoLock g(m_locks[i]);
                // only when nothing re-armed meanwhile
                if ((rec.mask & EPOLLOUT) == 0) rec.mode &= static_cast<uint8_t>(~kModeWriteArmed);
            } else if (r == kWouldBlock) {
                // a reply pump may have dropped the interest before it blocked
                writeBlocked(plus);
            } else {
                onCloseCmd(i, sock, r);
                recycle = true;
            }
        }
        if (events & (EPOLLIN | EPOLLRDHUP)) {
            const int r = onReadCmd(i, plus, (events & EPOLLRDHUP) != 0);
            if (!keep(r)) {
                onCloseCmd(i, sock, r);
                recycle = true;
            }
        }
        if (events & (EPOLLERR | EPOLLHUP)) {
            onCloseCmd(i, sock, -1);
            recycle = true;
        }
    }
    t_eventEngine = nullptr;
    t_eventThread = -1;
    // after the pipe was drained: a flush queued later wakes the thread again
    if (result == 0) runFlushes(i, recycle);
    if (recycle) recycleSock(i);
    return result;
}

int CEpollServer::flushTimeout(int i, int timeout) {
    CAutoLock g(m_locks[i]);
    if (m_flushes[i].empty()) {
        // closes may have emptied it: the next entry must wake the thread
        m_flushWoken[i] = 0;
        m_flushUrgent[i] = 0;
        return timeout;
    }
    if (m_flushUrgent[i]) return timeout;
    if (m_flushPrompted[i]) return 0;
    const int64_t left = m_flushSince[i] + m_flushWindowMs.load(std::memory_order_relaxed) - mono_ms();
    const int wait = left > 0 ? static_cast<int>(left) : 0;
    return timeout < 0 || wait < timeout ? wait : timeout;
}

void CEpollServer::runFlushes(int i, bool& recycle) {
    std::vector<_tagSockPlus*>& run = m_flushRun[i];
    {
        CAutoLock g(m_locks[i]);
        std::vector<_tagSockPlus*>& list = m_flushes[i];
        if (list.empty()) {
            m_flushWoken[i] = 0;
            m_flushUrgent[i] = 0;
            m_flushPrompted[i] = 0;
            return;
        }
        // fan-out output alone waits out its window; the thread knows of it
        const bool all =
            m_flushUrgent[i] || mono_ms() - m_flushSince[i] >= m_flushWindowMs.load(std::memory_order_relaxed);
        if (!all && !m_flushPrompted[i]) return;
        m_flushPrompted[i] = 0;
        if (all) {
            run.swap(list);
            m_flushWoken[i] = 0;
            m_flushUrgent[i] = 0;
        } else {
            // the rest keeps its window, which began no later than theirs
            size_t kept = 0;
            for (_tagSockPlus* plus : list) {
                CTcpHandler* h = plus->sock.closed.load() ? nullptr : plus->sock.handler;
                if (h && h->m_flushPrompt.load(std::memory_order_relaxed))
                    run.push_back(plus);
                else
                    list[kept++] = plus;
            }
            list.resize(kept);
            if (list.empty()) m_flushWoken[i] = 0;
        }
    }
    // records are freed only by this thread's recycle pass, which comes after
    for (_tagSockPlus* plus : run) {
        sock_handler& rec = plus->sock;
        if (rec.closed.load()) continue;
        if (rec.handler) rec.handler->m_flushPrompt.store(0, std::memory_order_relaxed);
        const int r = onWriteCmd(i, plus, 0);
        if (r == kWouldBlock) {
            writeBlocked(plus);
        } else if (r != 0) {
            onCloseCmd(i, rec.socket, r);
            recycle = true;
        }
    }
    run.clear();
}

int CEpollServer::onPipeCmd(int i, uint32_t events) {
    if (events & EPOLLIN) {
        char buf[kPipeRead];
        for (;;) {
            const ssize_t n = ::read(m_pipes[i][0], buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n < static_cast<ssize_t>(sizeof(buf))) break;
        }
        return m_workStop.load() ? -1 : 0;
    }
    if (events & EPOLLOUT) return 0;
    log_error("%s ( %d ) pip bad event exit!", (get_name() + " work thread").c_str(), i);
    return -1;
}

int CEpollServer::onWriteCmd(int thread, _tagSockPlus* record, int reason) {
    (void)thread;
    (void)reason;
    if (record->sock.closed.load()) return kClosedCode;
    tcp_event ev{};
    ev.fd = record->sock.socket;
    ev.handler = record->sock.handler;
    return handleOutput(ev);
}

int CEpollServer::onReadCmd(int thread, _tagSockPlus* record, bool peer_closed) {
    (void)thread;
    sock_handler& rec = record->sock;
    CTcpHandler* h = rec.handler;
    tcp_event ev{};
    ev.fd = rec.socket;
    ev.handler = h;
    if (!h) return kClosedCode;
    ring_buffer& ring = h->in_buffer();
    const int fd = rec.socket;
    bool unparsed = false;  // bytes read since the listener last saw the ring
    for (;;) {
        if (m_workStop.load()) return 0;
        if (rec.closed.load()) return kClosedCode;
        if (h->hold_input()) return 0;
        uint8_t* span = nullptr;
        int room = ring.write_span(span);
        if (room <= 0) {
            if (!ring.grow()) return kClosedCode;
            room = ring.write_span(span);
            if (room <= 0) return kClosedCode;
        }
        for (;;) {
            const ssize_t n = ::read(fd, span, static_cast<size_t>(room));
            if (n == 0) {
                if (!h->quiet_end()) log_info("the sock( %d ) recv had been close by remote", fd);
                // what came before the end of stream is still handed on
                if (unparsed) handleInput(ev);
                return -1;
            }
            if (n < 0) {
                const int e = errno;
                // edge-triggered: an interrupted read must be retried, or the
                // bytes wait for an edge that may never come
                if (e == EINTR) continue;
                if (e == EAGAIN || e == EWOULDBLOCK) {
                    if (!unparsed) return 0;
                    const int r = handleInput(ev);
                    return keep(r) ? 0 : -1;
                }
                if (!h->quiet_end()) log_info("the sock( %d ) recv had been abort( %d )", fd, e);
                h->m_lastError = e;
                return -1;
            }
            ring.produced(static_cast<int>(n));
            unparsed = true;
            // a short read has drained the socket, unless the peer also
            // closed: then read on to see the end of stream, since no
            // further edge will come for it
            if (n < room && !peer_closed) {
                const int r = handleInput(ev);
                return keep(r) ? 0 : -1;
            }
            if (ring.stored > kParseAt) {
                const int r = handleInput(ev);
                if (!keep(r)) return -1;
                unparsed = false;
                break;
            }
            room = ring.write_span(span);
            if (room <= 0 && ring.grow()) room = ring.write_span(span);
            if (room <= 0) {
                const int r = handleInput(ev);
                if (!keep(r)) return -1;
                unparsed = false;
                break;
            }
        }
    }
}

// ---- write interest ----

int CEpollServer::putSendEvent(CTcpHandler* handler, sock_action action) {
    if (!handler || m_workStop.load()) return kSockUnknown;
    sock_handler* rec = handler->m_record;
    if (!rec || rec->closed.load()) return kSockUnknown;
    const int i = threadOf(rec->socket);
    if (i < 0 || i >= m_mapCount || !m_epolls || i >= m_slots) return kSockUnknown;
    CAutoLock g(m_locks[i]);
    epoll_event ev{};
    ev.data.ptr = reinterpret_cast<_tagSockPlus*>(rec);
    int r = 0;
    switch (action) {
        case kSockDisarmOut:
            // armed only after a full socket: most writes have nothing to undo
            if ((rec->mask & EPOLLOUT) == 0) {
                rec->mode &= static_cast<uint8_t>(~kModeWriteArmed);
                break;
            }
            if (handler->m_keepWriteInterest && !handler->m_tls) break;
            ev.events = rec->mask & ~static_cast<uint32_t>(EPOLLOUT);
            if (epoll_ctl(m_epolls[i], EPOLL_CTL_MOD, rec->socket, &ev) == 0) {
                rec->mode &= static_cast<uint8_t>(~kModeWriteArmed);
                rec->mask = ev.events;
            } else {
                r = kClosedCode;
            }
            break;
        case kSockRearmOut:
            ev.events = rec->mask | EPOLLOUT;
            if (epoll_ctl(m_epolls[i], EPOLL_CTL_MOD, rec->socket, &ev) == 0)
                rec->mask = ev.events;
            else
                r = kClosedCode;
            break;
        case kSockArmOut:
        case kSockForceArmOut:
            if (rec->closed.load()) {
                r = kClosedCode;
            } else if ((rec->mode & kModeWriteArmed) && action == kSockArmOut) {
                r = 0;
            } else {
                ev.events = rec->mask | EPOLLOUT;
                if (epoll_ctl(m_epolls[i], EPOLL_CTL_MOD, rec->socket, &ev) == 0) {
                    rec->mode |= kModeWriteArmed;
                    rec->mask = ev.events;
                } else {
                    r = kClosedCode;
                }
            }
            break;
        default:
            break;
    }
    return r;
}

// A write met a full socket. The edge of the socket draining resumes it:
// registering EPOLLOUT reports a socket that drained meanwhile, so no edge is
// missed and a plain connection needs no retry timer (nor its table lock).
// TLS keeps the timer: ciphertext can stay pending behind a write that saw
// no full socket, with the interest already dropped.
void CEpollServer::writeBlocked(_tagSockPlus* plus) {
    CTcpHandler* h = plus->sock.handler;
    if (!h) return;
    const sock_action a = h->m_shortFile ? kSockForceArmOut : kSockArmOut;
    h->m_shortFile = false;
    if (putSendEvent(h, a) != 0 || h->m_tls) addSockTimer(h, kSendTimer);
}

int CEpollServer::queueFlush(CTcpHandler* handler) {
    if (!handler || m_workStop.load()) return kSockUnknown;
    sock_handler* rec = handler->m_record;
    if (!rec || rec->closed.load()) return kSockUnknown;
    const int i = threadOf(rec->socket);
    if (i < 0 || i >= m_mapCount || !m_epolls || i >= m_slots) return kSockUnknown;
    // output queued inside a batch is fan-out and may wait for the window
    const bool fanout = handler->m_coalesce && flush_batch::open();
    bool wake = false;
    {
        CAutoLock g(m_locks[i]);
        if (rec->closed.load()) return kSockUnknown;
        const bool first = m_flushes[i].empty();
        try {
            m_flushes[i].push_back(reinterpret_cast<_tagSockPlus*>(rec));
        } catch (...) {
            return kNoMemory;
        }
        if (first) m_flushSince[i] = mono_ms();
        if (!fanout && !m_flushUrgent[i]) {
            m_flushUrgent[i] = 1;
            m_flushWoken[i] = 1;
            wake = true;
        } else if (!m_flushWoken[i]) {
            m_flushWoken[i] = 1;
            wake = true;
        }
    }
    // the thread queuing for itself in its event pass runs the flush pass next
    const bool own = t_eventEngine == this && t_eventThread == i;
    if (wake && !own && !flush_batch::hold(this, i)) wakeThread(i);
    return 0;
}

void CEpollServer::urgeFlush(CTcpHandler* handler) {
    if (!handler || m_workStop.load()) return;
    sock_handler* rec = handler->m_record;
    if (!rec || rec->closed.load()) return;
    const int i = threadOf(rec->socket);
    if (i < 0 || i >= m_mapCount || !m_epolls || i >= m_slots) return;
    {
        CAutoLock g(m_locks[i]);
        if (m_flushes[i].empty() || m_flushUrgent[i]) return;
        m_flushUrgent[i] = 1;
        m_flushWoken[i] = 1;
    }
    wakeThread(i);
}

bool CEpollServer::writeInterest(CTcpHandler* handler) {
    if (!handler) return false;
    sock_handler* rec = handler->m_record;
    if (!rec) return false;
    const int i = threadOf(rec->socket);
    if (i < 0 || i >= m_mapCount) return false;
    CAutoLock g(m_locks[i]);
    return (rec->mask & EPOLLOUT) != 0;
}

namespace {
struct held_wakes {
    int depth{0};
    bool prompt{false};
    std::vector<std::pair<CEpollServer*, int>> threads;
    std::vector<std::pair<CEpollServer*, int>> prompted;  // by a prompt batch
};
thread_local held_wakes t_held;

bool listed(const std::vector<std::pair<CEpollServer*, int>>& v, CEpollServer* engine, int thread) {
    for (auto it = v.rbegin(); it != v.rend(); ++it)
        if (it->first == engine && it->second == thread) return true;
    return false;
}
}  // namespace

flush_batch::flush_batch(bool prompt) {
    ++t_held.depth;
    if (prompt) t_held.prompt = true;
}

flush_batch::~flush_batch() {
    if (--t_held.depth > 0) return;
    for (auto& [engine, thread] : t_held.prompted) engine->promptFlushes(thread);
    for (auto& [engine, thread] : t_held.threads)
        if (!listed(t_held.prompted, engine, thread)) engine->wakeThread(thread);
    t_held.threads.clear();
    t_held.prompted.clear();
    t_held.prompt = false;
}

bool flush_batch::open() { return t_held.depth > 0; }

bool flush_batch::hold(CEpollServer* engine, int thread) {
    if (t_held.depth <= 0) return false;
    try {
        t_held.threads.emplace_back(engine, thread);
    } catch (...) {
        return false;
    }
    return true;
}

void flush_batch::note(CEpollServer* engine, CTcpHandler* handler) {
    if (!t_held.prompt || !engine || !handler) return;
    sock_handler* rec = handler->m_record;
    if (!rec) return;
    const int i = engine->threadOf(rec->socket);
    if (i < 0) return;
    handler->m_flushPrompt.store(1, std::memory_order_relaxed);
    if (listed(t_held.prompted, engine, i)) return;
    try {
        t_held.prompted.emplace_back(engine, i);
    } catch (...) {
        // its output then waits out the window, as any fan-out
    }
}

// The end of a prompt batch: its connections on thread i go now.
void CEpollServer::promptFlushes(int i) {
    if (m_workStop.load() || i < 0 || i >= m_mapCount || i >= m_slots) return;
    {
        CAutoLock g(m_locks[i]);
        if (m_flushes[i].empty()) return;
        m_flushPrompted[i] = 1;
        m_flushWoken[i] = 1;
    }
    // the thread may sleep out the window's rest: cut it short
    wakeThread(i);
}

int CEpollServer::putRecvEvent(_tagSockPlus* record) {
    if (!record || m_workStop.load()) return kClosedCode;
    sock_handler& rec = record->sock;
    const int i = threadOf(rec.socket);
    if (i < 0 || i >= m_mapCount || !m_epolls || i >= m_slots) return kClosedCode;
    CAutoLock g(m_locks[i]);
    epoll_event ev{};
    ev.data.ptr = record;
    ev.events = rec.mask | EPOLLIN;
    if (epoll_ctl(m_epolls[i], EPOLL_CTL_MOD, rec.socket, &ev) != 0) return kClosedCode;
    rec.mask = ev.events;
    return 0;
}

// ---- timers ----

int sock_event_timeout(task_time_item& item) {
    auto* engine = static_cast<CEpollServer*>(item.user);
    if (!engine) return 0;
    const int64_t id = item.kind == kSendTimer ? item.id - 1 : item.id;
    return engine->timeoutEvent(reinterpret_cast<CTcpHandler*>(id), item.kind);
}

int CEpollServer::addSockTimer(CTcpHandler* handler, int kind) {
    if (!handler || !handler->m_record) return kSockUnknown;
    sock_handler* rec = handler->m_record;
    _tagTaskTimer t;
    t.kind = static_cast<uint16_t>(kind);
    t.user = this;
    t.callback = &sock_event_timeout;
    gettimeofday(&t.last, nullptr);
    if (kind == kSendTimer) {
        t.id = reinterpret_cast<int64_t>(handler) + 1;
        t.interval = kSendRetryMs;
        // set before the timer can fire, so its own clearing is not undone
        rec->timer.fetch_or(kSendTimer);
        ThreadPoolManager.add_timer(t);  // refused when one is running: that one stays
        return 0;
    }
    if (kind == kRecvTimer) {
        const int i = threadOf(rec->socket);
        if (i < 0 || i >= m_mapCount || !m_epolls || i >= m_slots) return kClosedCode;
        {
            CAutoLock g(m_locks[i]);
            epoll_event ev{};
            ev.data.ptr = reinterpret_cast<_tagSockPlus*>(rec);
            ev.events = rec->mask & ~static_cast<uint32_t>(EPOLLIN);
            if (epoll_ctl(m_epolls[i], EPOLL_CTL_MOD, rec->socket, &ev) != 0) return kClosedCode;
            rec->mask = ev.events;
        }
        t.id = reinterpret_cast<int64_t>(handler);
        t.interval = static_cast<uint16_t>(rec->recv_interval > 0 ? rec->recv_interval : 20);
        rec->timer.fetch_or(kRecvTimer);
        ThreadPoolManager.add_timer(t);
        return 0;
    }
    return 0;
}

int CEpollServer::delSockTimer(CTcpHandler* handler, uint8_t bits) {
    if (!handler) return 0;
    const int64_t id = reinterpret_cast<int64_t>(handler);
    if (bits & kRecvTimer) ThreadPoolManager.del_timer(id);
    if (bits & kSendTimer) ThreadPoolManager.del_timer(id + 1);
    if (sock_handler* rec = handler->m_record.load()) rec->timer.fetch_and(static_cast<uint8_t>(~bits));
    return 0;
}

int CEpollServer::timeoutEvent(CTcpHandler* handler, uint16_t kind) {
    if (kind == kRecvTimer) return timeoutRecvEvent(handler);
    if (kind == kSendTimer) return timeoutSendEvent(handler);
    return 0;
}

// On the manager thread, under the timer table's lock.
int CEpollServer::timeoutSendEvent(CTcpHandler* handler) {
    sock_handler* rec = handler->m_record;
    if (!rec) return 0;
    if (!rec->closed.load()) {
        const int r = sock_can_readwrite(rec->socket, true, 0);
        if (r == kPollTimeout) return kContinue;
        if (r == kOkReady && putSendEvent(handler, kSockRearmOut) != kClosedCode) {
            rec->timer.fetch_and(static_cast<uint8_t>(~kSendTimer));
            return 0;
        }
    }
    rec->timer.fetch_and(static_cast<uint8_t>(~kSendTimer));
    appCloseSock(rec->socket);
    return 0;
}

int CEpollServer::timeoutRecvEvent(CTcpHandler* handler) {
    sock_handler* rec = handler->m_record;
    if (!rec) return 0;
    rec->timer.fetch_and(static_cast<uint8_t>(~kRecvTimer));
    if (rec->closed.load()) {
        const int i = threadOf(rec->socket);
        if (m_workStop.load() == 0) wakeThread(i);
    }
    return 0;
}

}  // namespace Ferrolite
#endif
