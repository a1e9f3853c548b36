/*
 * Serves TCP connections through I/O completion ports. The accept thread gives an accepted socket
 * a handler and a record and binds it to one slot, which has its own port, lock, map and work
 * thread, and there it stays until release. On that thread a finished receive runs handleInput and
 * posts the next one, queued output goes from the flush list to handleOutput, and full sockets are
 * polled with select. Closing first marks the record; recycle releases it once its outstanding
 * receive has come back. The slot lock guards what other threads share, and handler events run
 * outside it. stop ends the accept thread before the work threads, so no connection arrives while
 * closeAll frees the rest.
 */
#ifdef _WIN32
#include "net/iocp_server_win.h"

#include <mswsock.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "core/log.h"
#include "core/result.h"
#include "net/address.h"
#include "net/base_sock.h"

namespace Ferrolite {

namespace {

// Also what postRecv returns when no receive could be started; its callers then mark the record
// closed.
constexpr int kClosedCode = 107;
// start fills the pool up to this number. Beyond it, records come from the heap and go back there.
constexpr unsigned kPoolCapacity = 256;
// The other completions carry a record's address as their key, and no record can live at address
// 1.
constexpr ULONG_PTR kWakeKey = 1;  // an empty completion: scan the slot
constexpr DWORD kIdleWaitMs = 20;
constexpr DWORD kBlockedWaitMs = 2;  // a full socket is tested again this soon
// With less room than this the ring is grown first, as long as it is below its wanted size.
constexpr int kMinRecvSpan = 4096;
constexpr int kRecvRing = 65536;   // the ring of a connection that fills its receives
constexpr int kQuietRing = 16384;  // and of one that does not
// how long stop waits for the cancelled receives to come back
constexpr int64_t kDrainMs = 500;
constexpr int kBatch = 64;

// Set by workLoop for the life of a work thread, so queueFlush and putRecvEvent can tell that they
// run on the connection's own thread. Both values are compared, because slot numbers repeat from
// one engine to the next.
thread_local const CIocpServer* t_engine = nullptr;
thread_local int t_slot = -1;
// A depth instead of a flag: the end of an inner batch leaves the outer one open.
thread_local int t_batchDepth = 0;

// Made on the heap by start and deleted by the thread that receives it; if that thread cannot be
// started, start deletes it.
struct work_start {
    int index;
    CIocpServer* engine;
};

// select() beyond the default set size: Winsock reads fd_count entries
struct big_fd_set {
    // The same layout as fd_set, so a pointer to it can be cast; testBlocked puts at most 1024
    // sockets into one set.
    u_int fd_count;
    SOCKET fd_array[1024];
};

// Any other result of handleInput closes the connection.
bool keep(int r) { return r == kOk || r == kContinue; }

// A steady clock, so a change of the system time can neither stretch the drain deadline nor
// silence the accept log.
int64_t mono_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// These errors start with a short pause in acceptBackoff; the others get the full 100 ms at once.
// Neither kind ends the accept loop.
bool transient_accept_error(int e) {
    switch (e) {
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAEMFILE:
        case WSAENOBUFS:
        case WSAEINTR:
        case WSAEINPROGRESS:
        case WSAENETDOWN:
        case WSAEWOULDBLOCK:
            return true;
        default:
            return false;
    }
}

// A zero linger makes closesocket drop unsent data and reset the connection, so stopping the
// engine does not wait for slow peers.
void reset_linger(int fd) {
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    set_sockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
}

}  // namespace

// Repeated transient errors pause for 5, 10, 20, 40, 80 and then 100 ms. listenLoop sets the
// previous value back to 0 after a successful accept, so the next shortage starts at 5 again.
int CIocpServer::acceptBackoff(int err, int previous_ms) {
    if (!transient_accept_error(err)) return 100;
    return previous_ms > 0 ? std::min(previous_ms * 2, 100) : 5;
}

flush_batch::flush_batch(bool) { ++t_batchDepth; }
flush_batch::~flush_batch() { --t_batchDepth; }
bool flush_batch::open() { return t_batchDepth > 0; }

CIocpServer::CIocpServer() { m_poolLock.init(); }

CIocpServer::~CIocpServer() {
    // the owner stops a running engine first
    if (isRun()) stop();
    // closeAll kept this array for late callers, so it is freed here, when no other thread may
    // call the engine any more.
    delete[] m_slots;
    m_slots = nullptr;
    for (_tagSockPlus* p : m_pool) delete p;
    m_pool.clear();
    if (m_listenEvent) CloseHandle(m_listenEvent);
    if (m_stopEvent) CloseHandle(m_stopEvent);
}

CAppTcpServer::~CAppTcpServer() = default;

// Gives the slot of a socket, or -1 for a negative socket or a stopped engine. With 8 slots,
// handle 292 gives 292 >> 2 = 73 and 73 mod 8 = slot 1; without the shift, multiples of four would
// reach only slots 0 and 4. The count stays fixed during a run, so a socket keeps its slot from
// accept to release.
int CIocpServer::slotOf(int sock) const {
    const int n = m_slotCount.load(std::memory_order_acquire);
    if (n <= 0 || sock < 0) return -1;
    // handles are multiples of four
    return static_cast<int>((static_cast<unsigned>(sock) >> 2) % static_cast<unsigned>(n));
}

// The slots are locked one after another, so the sum is not a picture of one moment. Connections
// marked closed still count until recycle takes them off the map.
int CIocpServer::getSockCount() {
    int total = 0;
    const int n = m_slotCount.load();
    for (int i = 0; i < n; ++i) {
        CAutoLock g(m_slots[i].lock);
        total += static_cast<int>(m_slots[i].map.size());
    }
    return total;
}

// ---- record pool ----

_tagSockPlus* CIocpServer::getSockPlus() {
    CAutoLock g(m_poolLock);
    // Before start has filled the pool and after closeAll has emptied it there are no records, and
    // onNewSock drops the connection.
    if (!m_poolReady) return nullptr;
    _tagSockPlus* p = nullptr;
    if (!m_pool.empty()) {
        p = m_pool.front();
        m_pool.pop_front();
    } else {
        p = new (std::nothrow) _tagSockPlus();
    }
    return p;
}

// The record must be off the map and off every list of its slot by now. The marks are cleared
// because the next connection relies on them: a leftover cancelled, for one, would keep recycle
// from cancelling its receive.
void CIocpServer::putSockPlus(_tagSockPlus* plus) {
    if (!plus) return;
    sock_handler& r = plus->sock;
    r.socket = -1;
    r.closed.store(0);
    r.handler = nullptr;
    r.want_write = r.blocked = r.recv_posted = r.cancelled = r.listed = r.app_request = r.resume = 0;
    r.busy = 0;
    r.recv_len = 0;
    CAutoLock g(m_poolLock);
    // A pool that is closed or full, or a push_back that throws, falls through to the delete
    // below.
    if (m_poolReady && m_pool.size() <= kPoolCapacity) {
        try {
            m_pool.push_back(plus);
            return;
        } catch (...) {
        }
    }
    delete plus;
}

// ---- start / stop ----

std::string CIocpServer::start(unsigned threads) {
    // Returns an empty string on success and a message otherwise. The order is ports, listening
    // socket, record pool, work threads, accept thread, and a failing step takes back what the
    // earlier ones built.
    const std::string& name = get_name();
    if (threads < 1 || threads > 100) return name + " the thread number invalid!\r\n";
    if (isRun()) return name + " start work thread failed!\r\n";  // already running
    // the processor count, whatever was asked for
    SYSTEM_INFO si{};
    GetSystemInfo(&si);
    // One slot and one work thread for each processor, held between 1 and 1000. The requested
    // number is checked for its range and passed on to CTcpServer::start.
    int n = static_cast<int>(si.dwNumberOfProcessors);
    if (n < 1) n = 1;
    if (n > 1000) n = 1000;

    // the slots of an earlier run stayed for late callers; none is left now
    delete[] m_slots;
    m_slotsMade = 0;
    m_slots = new (std::nothrow) slot[n];
    if (!m_slots) return name + " start work thread failed!\r\n";
    m_slotsMade = n;
    // The ports are closed before the array that holds their handles goes. The zeroed count and
    // pointer make a later wake do nothing.
    auto undo_slots = [this] {
        for (int k = 0; k < m_slotsMade; ++k)
            if (m_slots[k].port) CloseHandle(m_slots[k].port);
        delete[] m_slots;
        m_slots = nullptr;
        m_slotsMade = 0;
    };
    for (int i = 0; i < n; ++i) {
        m_slots[i].lock.init();
        // Makes a port with no socket bound yet; onNewSock binds them one by one. The concurrency
        // of 1 matches the single work thread that serves each port.
        m_slots[i].port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
        if (!m_slots[i].port) {
            const DWORD e = GetLastError();
            undo_slots();
            return name + " create io has failed!(" + std::to_string(e) + ")\r\n";
        }
    }

    std::string err = CTcpServer::start(threads);
    if (!err.empty()) {
        close();
        undo_slots();
        return err;
    }
    {
        CAutoLock g(m_poolLock);
        // closeAll clears this flag together with the pool, so a restart fills it anew.
        if (!m_poolReady) {
            for (unsigned k = m_pool.size(); k < kPoolCapacity; ++k) {
                auto* p = new (std::nothrow) _tagSockPlus();
                if (p) m_pool.push_back(p);
            }
            m_poolReady = true;
        }
    }

    // work threads before the accept thread, so no connection meets an
    // engine that cannot take it
    m_threads = new (std::nothrow) CBaseThread[n];
    if (!m_threads) {
        close();
        undo_slots();
        return name + " start work thread failed!\r\n";
    }
    // Both values must be in place before the first thread runs: a stop flag left at 1 by an
    // earlier run would end workLoop at once, and with a count of 0 slotOf would find no slot.
    m_workStop.store(0);
    m_slotCount.store(n, std::memory_order_release);
    for (int i = 0; i < n; ++i) {
        auto* rec = new (std::nothrow) work_start{i, this};
        if (!rec) continue;
        m_threads[i].set_sink(task_sink(this, &CIocpServer::workThread));
        m_threads[i].task_run().payload = rec;
        m_threads[i].set_name("ts:iocp:work" + std::to_string(i));
        if (m_threads[i].start(i) != 0) {
            delete rec;
            // The flag is set before the wake-ups, so a thread that wakes sees it and leaves; then
            // the i threads already started are joined before the slots they use are freed.
            m_workStop.store(1);
            for (int k = 0; k < i; ++k) wake(k);
            for (int k = 0; k < i; ++k) m_threads[k].stop();
            delete[] m_threads;
            m_threads = nullptr;
            m_slotCount.store(0);
            close();
            undo_slots();
            return name + " start work thread failed!\r\n";
        }
        m_threads[i].bind_cpu(i);
    }

    // Both events are kept across stop and start, and closed by the destructor.
    if (!m_listenEvent) m_listenEvent = WSACreateEvent();
    if (!m_stopEvent) m_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool listening = m_listenEvent && m_stopEvent;
    if (listening) {
        // The event is manual-reset and still signalled after an earlier stop; left so, the new
        // accept thread would leave at its first wait.
        ResetEvent(m_stopEvent);
        WSAResetEvent(m_listenEvent);
        // Selecting events also makes the listening socket non-blocking, which is why listenLoop
        // meets WSAEWOULDBLOCK when nobody is waiting.
        listening = WSAEventSelect(static_cast<SOCKET>(m_sock), m_listenEvent, FD_ACCEPT) == 0;
    }
    m_listenStop.store(0);
    m_listenThread.set_sink(task_sink(this, &CIocpServer::listenThread));
    m_listenThread.set_name("ts:iocp:listen");
    if (!listening || m_listenThread.start(0) != 0) {
        m_listenStop.store(1);
        // The work threads are running by now, so the full shutdown is needed here and not just
        // undo_slots.
        closeAll();
        close();
        return name + " start listen thread failed!\r\n";
    }
    log_debug("%s successful !", name.c_str());
    return "";
}

std::string CIocpServer::stop() {
    if (!isRun()) {
        CTcpServer::stop();
        return "";
    }
    // The flag goes first, so that the accept thread, woken by the event, finds it set.
    m_listenStop.store(1);
    if (m_stopEvent) SetEvent(m_stopEvent);
    m_listenThread.stop();
    // closed only after the thread left, so its handle cannot be reused under it
    CTcpServer::stop();
    closeAll();
    log_debug("%s stop !", get_name().c_str());
    return "";
}

// Ends the work threads, then resets every connection and frees it once its
// cancelled receive has come back from the kernel.
void CIocpServer::closeAll() {
    const int n = m_slotsMade;
    // From here on slotOf returns -1, which turns away calls from other threads; this function
    // goes by m_slotsMade, which keeps the real size.
    m_slotCount.store(0);
    m_workStop.store(1);
    if (m_threads) {
        for (int i = 0; i < n; ++i)
            if (m_slots[i].port) PostQueuedCompletionStatus(m_slots[i].port, 0, kWakeKey, nullptr);
        for (int i = 0; i < n; ++i) m_threads[i].stop();
        delete[] m_threads;
        m_threads = nullptr;
    }
    // the work threads are gone: this thread alone touches the records now
    std::vector<_tagSockPlus*> all;
    int pending = 0;
    for (int i = 0; i < n; ++i) {
        slot& s = m_slots[i];
        CAutoLock g(s.lock);
        for (auto& kv : s.map) {
            _tagSockPlus* p = kv.second;
            p->sock.closed.store(1);
            reset_linger(p->sock.socket);
            // Until the completion of a cancelled receive is taken, the kernel may still use the
            // ring and recv_ov. So the receive is counted here and the record is freed only after
            // the drain below.
            if (p->sock.recv_posted) {
                CancelIoEx(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(p->sock.socket)), &p->recv_ov);
                ++pending;
            }
            all.push_back(p);
        }
        s.map.clear();
        s.flushes.clear();
        s.closing.clear();
        s.resumes.clear();
        s.blocked.clear();
    }
    const int64_t deadline = mono_ms() + kDrainMs;
    // Each round polls every port without waiting and sleeps 1 ms when nothing came, until all
    // cancelled receives are back or kDrainMs has passed.
    while (pending > 0) {
        const int64_t left = deadline - mono_ms();
        if (left <= 0) break;
        bool any = false;
        for (int i = 0; i < n && pending > 0; ++i) {
            OVERLAPPED_ENTRY es[kBatch];
            ULONG got = 0;
            if (!GetQueuedCompletionStatusEx(m_slots[i].port, es, kBatch, &got, 0, FALSE)) continue;
            for (ULONG k = 0; k < got; ++k) {
                auto* p = reinterpret_cast<_tagSockPlus*>(es[k].lpCompletionKey);
                // Wake-ups that no thread took are skipped. The other keys still point to live
                // records, since none is deleted before this loop has ended.
                if (es[k].lpCompletionKey == kWakeKey || !p || es[k].lpOverlapped != &p->recv_ov) continue;
                if (p->sock.recv_posted) {
                    p->sock.recv_posted = 0;
                    --pending;
                }
                any = true;
            }
        }
        if (!any) Sleep(1);
    }
    for (_tagSockPlus* p : all) {
        if (p->sock.recv_posted) {
            // the kernel may still write into its ring: leave it allocated
            log_error("%s the sock( %d ) receive did not end, left", get_name().c_str(), p->sock.socket);
            ::closesocket(static_cast<SOCKET>(p->sock.socket));
            continue;
        }
        CTcpHandler* h = p->sock.handler;
        const int fd = p->sock.socket;
        // Unlinked before handleClose, so that a handler which queues output while it ends finds
        // no record.
        if (h) h->m_record.store(nullptr);
        p->sock.handler = nullptr;
        if (h) {
            tcp_event ev{};
            ev.fd = fd;
            ev.handler = h;
            handleClose(ev);
        }
        ::shutdown(static_cast<SOCKET>(fd), SD_BOTH);
        ::closesocket(static_cast<SOCKET>(fd));
        // Deleted instead of given back, because the pool itself is emptied just below.
        delete p;
    }
    for (int i = 0; i < n; ++i) {
        if (m_slots[i].port) CloseHandle(m_slots[i].port);
        m_slots[i].port = nullptr;
    }
    m_slotCount.store(0);
    {
        CAutoLock g(m_poolLock);
        for (_tagSockPlus* p : m_pool) delete p;
        m_pool.clear();
        m_poolReady = false;
    }
    // the slots themselves stay until the destructor or the next start, so a
    // late call from another thread meets a stopped engine, not freed memory
}

// ---- accept thread ----

int CIocpServer::listenThread(_tagTaskRun& run) {
    static_cast<CIocpServer*>(run.owner)->listenLoop();
    return 0;
}

void CIocpServer::listenLoop() {
    const std::string name = get_name() + " listen thread";
    log_debug("%s has enter!", name.c_str());
    int64_t last_log = 0;
    int suppressed = 0;
    int backoff_ms = 0;
    // When both events are signalled the wait reports the lower index, so stop comes before a
    // pending connection.
    HANDLE waits[2] = {m_stopEvent, m_listenEvent};
    while (m_listenStop.load() == 0 && m_sock != -1) {
        sockaddr_storage peer;
        memset(&peer, 0, sizeof(peer));
        int len = sizeof(peer);
        const SOCKET fd = WSAAccept(static_cast<SOCKET>(m_sock), reinterpret_cast<sockaddr*>(&peer), &len, nullptr, 0);
        if (fd != INVALID_SOCKET) {
            backoff_ms = 0;
            // an accepted socket inherits the listener's event selection
            WSAEventSelect(fd, nullptr, 0);
            const int s = static_cast<int>(fd);
            // A peer that is not IPv4 or IPv6, or that the filter matches, is closed before a
            // handler is made for it.
            if ((peer.ss_family != AF_INET && peer.ss_family != AF_INET6) || is_tcp_filter(peer)) {
                ::shutdown(fd, SD_BOTH);
                ::closesocket(fd);
                continue;
            }
            onNewSock(s, peer);
            continue;
        }
        const int e = WSAGetLastError();
        if (m_listenStop.load() != 0) break;
        if (e == WSAEWOULDBLOCK) {
            // nothing pending: the next connection or stop ends the wait
            const DWORD w = WSAWaitForMultipleEvents(2, waits, FALSE, 200, FALSE);
            if (w == WSA_WAIT_EVENT_0) break;
            WSANETWORKEVENTS ne{};
            // Reading the network events also resets m_listenEvent; without this the next wait
            // would return at once and the loop would spin. After a 200 ms timeout it does no
            // harm, and the stop flag is tested again.
            WSAEnumNetworkEvents(static_cast<SOCKET>(m_sock), m_listenEvent, &ne);
            continue;
        }
        // shortages and the unexpected alike: pause and try again, logging
        // at most once a second; only stop ends the loop
        const int64_t now = mono_ms();
        // Failures within the same second are counted, and the count is logged with the next line
        // that gets through.
        if (now - last_log >= 1000) {
            log_error("%s accept has failed [ %d ]", name.c_str(), e);
            if (suppressed > 0) log_error("%s accept failures suppressed( %d )", name.c_str(), suppressed);
            last_log = now;
            suppressed = 0;
        } else {
            ++suppressed;
        }
        backoff_ms = acceptBackoff(e, backoff_ms);
        // The pause waits on the stop event, so that stop need not sit out a backoff of up to 100
        // ms.
        if (WaitForSingleObject(m_stopEvent, static_cast<DWORD>(backoff_ms)) == WAIT_OBJECT_0) break;
    }
    log_debug("%s has exit!", name.c_str());
}

// For a connection that has a handler but did not get into the map. The caller has already
// unlinked and returned any record, so just the handler and the socket are left to end.
void CIocpServer::dropNew(int sock, CTcpHandler* handler) {
    if (handler) {
        tcp_event ev{};
        ev.fd = sock;
        ev.handler = handler;
        handleClose(ev);
    }
    ::shutdown(static_cast<SOCKET>(sock), SD_BOTH);
    ::closesocket(static_cast<SOCKET>(sock));
}

// Runs on the accept thread. Once the first receive is posted, the slot's thread handles the
// connection. If a step fails after the handler exists, dropNew tells the handler and closes the
// socket.
void CIocpServer::onNewSock(int sock, const sockaddr_storage& peer) {
    const std::string name = get_name() + " onNewCmd";
    if (CBaseSock::s_nMaxReadBuf > 0) set_sock_buffer(sock, false, CBaseSock::s_nMaxReadBuf);
    if (CBaseSock::s_nMaxWriteBuf > 0) set_sock_buffer(sock, true, CBaseSock::s_nMaxWriteBuf);
    tcp_new rec{};
    rec.fd = sock;
    const int r = handleNew(rec);
    if (r != 0 || rec.handler == nullptr) {
        log_error("%s new connection has drop operation!", name.c_str());
        ::shutdown(static_cast<SOCKET>(sock), SD_BOTH);
        ::closesocket(static_cast<SOCKET>(sock));
        return;
    }
    CTcpHandler* h = rec.handler;
    memcpy(&h->m_peer, &peer, sizeof(peer));
    // One work thread writes for many connections, so a send to a full socket must return instead
    // of holding up the others.
    set_nonblocking(sock, true);
    const int i = slotOf(sock);
    _tagSockPlus* plus = i < 0 || m_workStop.load() ? nullptr : getSockPlus();
    if (!plus) {
        dropNew(sock, h);
        return;
    }
    slot& s = m_slots[i];
    // Filled in before m_record is published, because queueFlush on another thread reads the
    // socket through it to find the slot.
    plus->sock.socket = sock;
    plus->sock.handler = h;
    h->m_record.store(&plus->sock);
    // The record's address becomes the completion key, which is how onCompletion gets back to the
    // connection. The binding must come before the first WSARecv, or its completion would not
    // reach this port.
    if (CreateIoCompletionPort(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(sock)), s.port,
                               reinterpret_cast<ULONG_PTR>(plus), 0) == nullptr) {
        log_error("%s bind completion port failed( %lu )!", name.c_str(), GetLastError());
        h->m_record.store(nullptr);
        putSockPlus(plus);
        dropNew(sock, h);
        return;
    }
    _tagSockPlus* old = nullptr;
    bool posted = false;
    {
        CAutoLock g(s.lock);
        try {
            auto it = s.map.find(sock);
            if (it != s.map.end()) {
                old = it->second;
                it->second = plus;
            } else {
                s.map.emplace(sock, plus);
            }
        } catch (...) {
            // Unlocked first, because dropNew calls the handler and handler events run without the
            // slot lock.
            g.unlock();
            h->m_record.store(nullptr);
            putSockPlus(plus);
            dropNew(sock, h);
            return;
        }
        // the first receive under the lock: the slot's thread sees it
        // outstanding before it could release the connection
        posted = postRecv(plus) == 0;
        // a close asked for before the record existed found nothing to mark
        if (!posted || h->is_closed()) {
            // The close request may have come while there was no record to note it on. Without
            // this mark recycle would keep waiting for a request that is already past.
            if (h->is_closed()) plus->sock.app_request = 1;
            markClosed(s, plus);
        }
    }
    if (old) {
        // a record the system's handle reuse left behind is not ours to free:
        // its own thread still owns it
        log_error("%s accept socket repeat!", name.c_str());
    }
    // Lets the slot's thread recycle the record now instead of after its idle wait.
    if (!posted || h->is_closed()) wake(i);
}

// ---- receive ----

int CIocpServer::postRecv(_tagSockPlus* plus) {
    sock_handler& rec = plus->sock;
    // Call with the slot lock held. One recv_ov allows one receive at a time, and callers test
    // recv_posted beforehand, since they take a nonzero result as a reason to close. Returns 0
    // once a receive is outstanding.
    if (rec.closed.load() || !rec.handler || rec.recv_posted) return kClosedCode;
    ring_buffer& ring = rec.handler->in_buffer();
    uint8_t* span = nullptr;
    int room = ring.write_span(span);
    // Each receive costs a completion: a small ring is read a little at a
    // time. An empty one is made larger, 64 KiB once a receive has filled
    // all it was given, so quiet connections keep less.
    const int want = rec.busy ? kRecvRing : kQuietRing;
    // The storage is replaced only while the ring holds no input, which would be lost otherwise,
    // and while no receive is writing into it. A first ring gets 16384 bytes; once the connection
    // is busy, an empty ring of 16384 is exchanged for one of 65536.
    if (ring.stored == 0 && ring.size < want) {
        ring.uninital();
        ring.inital(want);
        room = ring.write_span(span);
    } else if (room < kMinRecvSpan && ring.size < want) {
        // For a ring that still holds input. With 13000 of 16384 bytes stored, at most 3384 are
        // free, so a busy connection grows its ring here while a quiet one, already at its wanted
        // size, reads into what is left.
        if (ring.grow()) room = ring.write_span(span);
    }
    // A full ring may grow past the wanted size. If it cannot, the connection is given up: a
    // receive with no room would complete with 0 bytes and look like the peer's end.
    if (room <= 0 && ring.grow()) room = ring.write_span(span);
    if (room <= 0 || !span) return kClosedCode;
    // The structure must be zeroed before each use and stay in place until the completion, so it
    // lives in the record and not on the stack.
    memset(&plus->recv_ov, 0, sizeof(plus->recv_ov));
    WSABUF buf;
    buf.len = static_cast<ULONG>(room);
    buf.buf = reinterpret_cast<char*>(span);
    DWORD flags = 0;
    // A receive that succeeds at once still sends its completion to the port, so success and
    // WSA_IO_PENDING are treated alike and the data is handled in onCompletion.
    if (WSARecv(static_cast<SOCKET>(rec.socket), &buf, 1, nullptr, &flags, &plus->recv_ov, nullptr) == SOCKET_ERROR) {
        const int e = WSAGetLastError();
        if (e != WSA_IO_PENDING) {
            rec.handler->m_lastError = e;
            return kClosedCode;
        }
    }
    rec.recv_posted = 1;
    rec.recv_len = static_cast<int32_t>(room);
    return 0;
}

// Starts receiving again after the handler held its input. Returns 0 as well when a receive is
// already outstanding or the request is already listed.
int CIocpServer::putRecvEvent(_tagSockPlus* plus) {
    if (!plus || m_workStop.load()) return kClosedCode;
    const int i = slotOf(plus->sock.socket);
    if (i < 0) return kClosedCode;
    slot& s = m_slots[i];
    bool need_wake = false;
    int r = 0;
    {
        CAutoLock g(s.lock);
        if (plus->sock.closed.load()) return kClosedCode;
        if (plus->sock.recv_posted) return 0;
        // On the connection's own thread nobody else can be using the ring, so the receive is
        // posted directly.
        if (t_engine == this && t_slot == i) {
            r = postRecv(plus);
            if (r != 0) markClosed(s, plus);
        } else if (!plus->sock.resume) {
            // the ring is its thread's: that thread posts the receive
            try {
                s.resumes.push_back(plus);
                plus->sock.resume = 1;
                need_wake = true;
            } catch (...) {
                return kNoMemory;
            }
        }
    }
    if (need_wake) wake(i);
    return r;
}

void CIocpServer::onCompletion(int i, const OVERLAPPED_ENTRY& e) {
    if (e.lpCompletionKey == kWakeKey || e.lpCompletionKey == 0) return;
    // The pointer is still good: recycle does not release a record while recv_posted is set.
    auto* plus = reinterpret_cast<_tagSockPlus*>(e.lpCompletionKey);
    if (e.lpOverlapped != &plus->recv_ov) return;
    slot& s = m_slots[i];
    sock_handler& rec = plus->sock;
    const int fd = rec.socket;
    DWORD bytes = 0;
    DWORD flags = 0;
    // Asked for without waiting, as the operation has ended; on failure it makes the Winsock error
    // available to WSAGetLastError.
    const bool ok = WSAGetOverlappedResult(static_cast<SOCKET>(fd), &plus->recv_ov, &bytes, FALSE, &flags) != FALSE;
    const int err = ok ? 0 : WSAGetLastError();
    {
        CAutoLock g(s.lock);
        // From here recycle may release the record, but it runs on this same thread after the
        // whole batch, so the record lasts to the end of this call.
        rec.recv_posted = 0;
    }
    if (rec.closed.load()) {
        // our own cancel (or a close meanwhile): the record can go now
        CAutoLock g(s.lock);
        markClosed(s, plus);
        return;
    }
    CTcpHandler* h = rec.handler;
    if (!ok) {
        if (h) h->m_lastError = err;
        if (!h || !h->quiet_end()) log_info("the sock( %d ) recv had been abort( %d )", fd, err);
        CAutoLock g(s.lock);
        markClosed(s, plus);
        return;
    }
    // postRecv never posts an empty buffer, so 0 bytes mean that the peer has ended its side.
    if (bytes == 0) {
        if (!h || !h->quiet_end()) log_info("the sock( %d ) recv had been close by remote", fd);
        CAutoLock g(s.lock);
        markClosed(s, plus);
        return;
    }
    if (!h) return;
    // A receive that filled all its room suggests more is waiting, so the next time the ring is
    // empty it is made 64 KiB. The mark lasts until the record goes back to the pool.
    if (static_cast<int32_t>(bytes) >= rec.recv_len) rec.busy = 1;
    h->in_buffer().produced(static_cast<int>(bytes));
    if (m_workStop.load()) return;
    tcp_event ev{};
    ev.fd = fd;
    ev.handler = h;
    // Called without the slot lock, because output queued or input resumed by the handler takes
    // it.
    const int r = handleInput(ev);
    CAutoLock g(s.lock);
    if (!keep(r)) {
        markClosed(s, plus);
        return;
    }
    // resume_input inside the handler may have posted it already
    if (rec.closed.load() || h->hold_input() || rec.recv_posted) return;
    // A handler that holds its input does not get here: no receive stays outstanding, the unread
    // data slows the peer down, and putRecvEvent starts it again.
    if (postRecv(plus) != 0) markClosed(s, plus);
}

// ---- writes ----

int CIocpServer::queueFlush(CTcpHandler* handler) {
    if (!handler || m_workStop.load()) return kSockUnknown;
    sock_handler* rec = handler->m_record.load();
    if (!rec || rec->closed.load()) return kSockUnknown;
    const int i = slotOf(rec->socket);
    if (i < 0) return kSockUnknown;
    slot& s = m_slots[i];
    bool need_wake = false;
    {
        CAutoLock g(s.lock);
        if (rec->closed.load()) return kSockUnknown;
        // The mark stands for the entry in the flush list. Ten frames queued before the thread's
        // next pass make one entry, and the same record is not listed twice.
        if (!rec->want_write) {
            try {
                // The cast needs sock to be the first member of _tagSockPlus.
                s.flushes.push_back(reinterpret_cast<_tagSockPlus*>(rec));
            } catch (...) {
                return kNoMemory;
            }
            rec->want_write = 1;
        }
        // the thread queuing for itself scans after this event anyway
        if (!s.woken && !(t_engine == this && t_slot == i)) {
            // One wake-up serves every connection queued before the next pass. sendScan clears the
            // flag under the same lock with which it takes the list, so a later entry gets a
            // wake-up of its own.
            s.woken = true;
            need_wake = true;
        }
    }
    if (need_wake) wake(i);
    return 0;
}

int CIocpServer::putSendEvent(CTcpHandler* handler, sock_action action) {
    if (!handler || m_workStop.load()) return kSockUnknown;
    sock_handler* rec = handler->m_record.load();
    if (!rec) return kSockUnknown;
    if (action == kSockDisarmOut) {
        // the handler found its queues empty: nothing to undo here, the
        // flush list entry went when its write began
        return rec->closed.load() ? kClosedCode : 0;
    }
    // There is no write event to arm here, so all three actions put the connection on the flush
    // list; a full socket is found out by trying to write.
    if (action == kSockArmOut || action == kSockRearmOut || action == kSockForceArmOut) {
        if (rec->closed.load()) return kClosedCode;
        return queueFlush(handler);
    }
    return 0;
}

// True from the moment handleOutput met a full socket until testBlocked finds room or drops the
// connection.
bool CIocpServer::writeInterest(CTcpHandler* handler) {
    if (!handler) return false;
    sock_handler* rec = handler->m_record.load();
    if (!rec) return false;
    const int i = slotOf(rec->socket);
    if (i < 0) return false;
    CAutoLock g(m_slots[i].lock);
    return rec->blocked != 0;
}

// Checked against m_slotsMade, so it can also wake threads while a failed start is undone. If the
// post fails, the thread still comes round when its wait times out.
void CIocpServer::wake(int i) {
    if (i >= 0 && i < m_slotsMade && m_slots && m_slots[i].port)
        PostQueuedCompletionStatus(m_slots[i].port, 0, kWakeKey, nullptr);
}

// One handleOutput on the slot's thread.
void CIocpServer::writeOne(int i, _tagSockPlus* plus) {
    slot& s = m_slots[i];
    sock_handler& rec = plus->sock;
    if (rec.closed.load() || !rec.handler) return;
    tcp_event ev{};
    ev.fd = rec.socket;
    ev.handler = rec.handler;
    // 0 means nothing is left to do, kWouldBlock that the socket is full, and anything else closes
    // the connection. The lock is not held during the call.
    const int r = handleOutput(ev);
    if (r == 0) return;
    CAutoLock g(s.lock);
    if (r == kWouldBlock) {
        if (!rec.blocked && !rec.closed.load()) {
            rec.blocked = 1;
            try {
                s.blocked.push_back(plus);
            } catch (...) {
                // Without a list entry nobody would try this socket again, so the connection is
                // closed instead of left hanging.
                rec.blocked = 0;
                markClosed(s, plus);
            }
        }
        return;
    }
    markClosed(s, plus);
}

// true when more output was queued meanwhile
bool CIocpServer::sendScan(int i) {
    slot& s = m_slots[i];
    std::vector<_tagSockPlus*> run;
    {
        CAutoLock g(s.lock);
        // The flag, the list and the marks change under one lock, so output queued during the
        // writes below goes into the fresh list and is not lost.
        s.woken = false;
        run.swap(s.flushes);
        for (_tagSockPlus* p : run) p->sock.want_write = 0;
    }
    for (_tagSockPlus* p : run) {
        // a blocked one waits for its socket to drain
        if (p->sock.blocked) continue;
        writeOne(i, p);
    }
    // The blocked list is used by the slot's own thread alone while the engine runs, so it is read
    // here without the lock.
    if (!s.blocked.empty()) testBlocked(i);
    CAutoLock g(s.lock);
    // hand the storage back so the next pass does not allocate
    if (s.flushes.empty()) {
        run.clear();
        s.flushes.swap(run);
        return false;
    }
    return true;
}

// The blocked sockets that have room again are written.
void CIocpServer::testBlocked(int i) {
    slot& s = m_slots[i];
    std::vector<_tagSockPlus*> list;
    // Taken out first, because writeOne may add to s.blocked while this list is walked.
    list.swap(s.blocked);
    std::vector<_tagSockPlus*> still;
    // 2500 blocked sockets are tested as 0 to 1023, 1024 to 2047 and 2048 to 2499.
    for (size_t at = 0; at < list.size(); at += 1024) {
        const size_t end = std::min(list.size(), at + 1024);
        big_fd_set wr{};
        big_fd_set ex{};
        for (size_t k = at; k < end; ++k) {
            if (list[k]->sock.closed.load()) continue;
            wr.fd_array[wr.fd_count++] = static_cast<SOCKET>(list[k]->sock.socket);
            ex.fd_array[ex.fd_count++] = static_cast<SOCKET>(list[k]->sock.socket);
        }
        if (wr.fd_count > 0) {
            timeval tv{0, 0};
            if (::select(0, nullptr, reinterpret_cast<fd_set*>(&wr), reinterpret_cast<fd_set*>(&ex), &tv) ==
                SOCKET_ERROR) {
                // After a failed select nothing counts as ready, so the whole group stays blocked
                // and is tested on the next pass.
                wr.fd_count = 0;
                ex.fd_count = 0;
            }
        }
        // select leaves just the ready sockets in a set, so finding the handle there is the
        // answer.
        auto in = [](const big_fd_set& set, int fd) {
            for (u_int k = 0; k < set.fd_count; ++k)
                if (set.fd_array[k] == static_cast<SOCKET>(fd)) return true;
            return false;
        };
        for (size_t k = at; k < end; ++k) {
            _tagSockPlus* p = list[k];
            if (p->sock.closed.load()) {
                p->sock.blocked = 0;
                continue;
            }
            const int fd = p->sock.socket;
            // Tested before writability, so a socket in both sets is closed and not written.
            if (in(ex, fd)) {
                CAutoLock g(s.lock);
                p->sock.blocked = 0;
                markClosed(s, p);
            } else if (in(wr, fd)) {
                {
                    CAutoLock g(s.lock);
                    // Cleared before writeOne, which lists a record as blocked only when the mark
                    // is off; otherwise a socket that fills up again would drop out of the list.
                    p->sock.blocked = 0;
                }
                writeOne(i, p);
            } else {
                try {
                    still.push_back(p);
                } catch (...) {
                    CAutoLock g(s.lock);
                    p->sock.blocked = 0;
                    markClosed(s, p);
                }
            }
        }
    }
    // writeOne may have listed some again meanwhile
    for (_tagSockPlus* p : still) s.blocked.push_back(p);
}

// ---- closing ----

void CIocpServer::markClosed(slot& s, _tagSockPlus* plus) {
    // Call with the slot lock held. The mark is set even when the record is already listed; the
    // listing itself happens once, since a second entry would have recycle release the record
    // twice.
    plus->sock.closed.store(1);
    if (plus->sock.listed) return;
    try {
        s.closing.push_back(plus);
        plus->sock.listed = 1;
    } catch (...) {
        // left marked: its next completion or the stop releases it
    }
}

// Can be called from any thread: it marks the connection and leaves the release to the slot's
// thread. Returns 0 for the first close, kClosedCode when the record was already marked and
// kSockNotMapped when the socket is not in the map.
int CIocpServer::appCloseSock(int sock) {
    const int i = slotOf(sock);
    if (i < 0 || !m_slots) return kSockNotMapped;
    slot& s = m_slots[i];
    bool was = false;
    {
        CAutoLock g(s.lock);
        auto it = s.map.find(sock);
        if (it == s.map.end()) return kSockNotMapped;
        _tagSockPlus* plus = it->second;
        was = plus->sock.closed.load() != 0;
        plus->sock.app_request = 1;
        // also lists again a record that waited for this request
        markClosed(s, plus);
    }
    if (m_workStop.load() == 0) wake(i);
    return was ? kClosedCode : 0;
}

void CIocpServer::recycle(int i) {
    slot& s = m_slots[i];
    std::vector<_tagSockPlus*> list;
    std::vector<_tagSockPlus*> gone;
    {
        CAutoLock g(s.lock);
        if (s.closing.empty()) return;
        list.swap(s.closing);
        for (_tagSockPlus* p : list) {
            sock_handler& rec = p->sock;
            // Cleared for every entry, so a record passed over below can be listed again by its
            // completion or by appCloseSock.
            rec.listed = 0;
            if (rec.recv_posted) {
                // its completion comes back to this thread and lists it again
                if (!rec.cancelled) {
                    // The cancel is asked for once, even if the record is listed again before the
                    // completion arrives. The socket stays open until then.
                    rec.cancelled = 1;
                    CancelIoEx(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(rec.socket)), &p->recv_ov);
                }
                continue;
            }
            // app_close on another thread still touches the handler: its
            // own request, its last step, lists the record again
            if (rec.handler && rec.handler->is_closed() && !rec.app_request) continue;
            auto it = s.map.find(rec.socket);
            // The system may have reused the handle and onNewSock put a newer record under it;
            // that entry must stay.
            if (it != s.map.end() && it->second == p) s.map.erase(it);
            // no list of the slot may keep a record that goes back to the pool
            if (rec.want_write) s.flushes.erase(std::remove(s.flushes.begin(), s.flushes.end(), p), s.flushes.end());
            if (rec.blocked) s.blocked.erase(std::remove(s.blocked.begin(), s.blocked.end(), p), s.blocked.end());
            if (rec.resume) s.resumes.erase(std::remove(s.resumes.begin(), s.resumes.end(), p), s.resumes.end());
            gone.push_back(p);
        }
    }
    // Released after the lock is dropped, because handleClose calls into the handler.
    for (_tagSockPlus* p : gone) release(i, p);
}

// Off the map already: ends the connection on the slot's thread.
void CIocpServer::release(int i, _tagSockPlus* plus) {
    (void)i;
    sock_handler& rec = plus->sock;
    CTcpHandler* h = rec.handler;
    const int fd = rec.socket;
    // The link is cut on both sides before handleClose, so a late queueFlush finds no record. The
    // socket is closed after it, so its number cannot go to a new connection while the handler is
    // still ending.
    rec.handler = nullptr;
    if (h) h->m_record.store(nullptr);
    if (h) {
        tcp_event ev{};
        ev.fd = fd;
        ev.handler = h;
        handleClose(ev);
    }
    // no zero linger: what was written still reaches the peer, then its FIN
    ::shutdown(static_cast<SOCKET>(fd), SD_SEND);
    ::closesocket(static_cast<SOCKET>(fd));
    // Comes last: once in the pool, the record may be handed to the accept thread at once.
    putSockPlus(plus);
}

// ---- work threads ----

int CIocpServer::workThread(_tagTaskRun& run) {
    // Takes over the work_start and clears the payload, so it is deleted exactly once.
    auto* rec = static_cast<work_start*>(run.payload);
    run.payload = nullptr;
    if (!rec) return -1;
    const int index = rec->index;
    CIocpServer* self = rec->engine;
    delete rec;
    self->workLoop(index);
    return 0;
}

void CIocpServer::workLoop(int i) {
    const std::string name = get_name() + " work thread";
    log_debug("%s ( %d ) has enter!", name.c_str(), i);
    t_engine = this;
    t_slot = i;
    slot& s = m_slots[i];
    DWORD timeout = kIdleWaitMs;
    OVERLAPPED_ENTRY es[kBatch];
    while (m_workStop.load() == 0) {
        ULONG got = 0;
        // A timeout is not an error: the pass goes on without completions and still serves
        // resumes, output and closings.
        if (!GetQueuedCompletionStatusEx(s.port, es, kBatch, &got, timeout, FALSE)) {
            const DWORD e = GetLastError();
            if (e != WAIT_TIMEOUT) {
                log_error("%s ( %d ) wait event error ( %lu ) !", name.c_str(), i, e);
                break;
            }
            got = 0;
        }
        if (m_workStop.load()) break;
        for (ULONG k = 0; k < got; ++k) onCompletion(i, es[k]);
        // input asked for again from other threads
        std::vector<_tagSockPlus*> resumes;
        {
            CAutoLock g(s.lock);
            if (!s.resumes.empty()) {
                resumes.swap(s.resumes);
                for (_tagSockPlus* p : resumes) {
                    // Cleared together with the list, so recycle does not look for the record
                    // there. One that was closed or got its receive meanwhile is passed over.
                    p->sock.resume = 0;
                    if (!p->sock.closed.load() && !p->sock.recv_posted && postRecv(p) != 0) markClosed(s, p);
                }
            }
        }
        const bool more = sendScan(i);
        // Last in the pass, so no earlier step works on a record that has gone back to the pool.
        recycle(i);
        // Output queued by this thread for itself sends no wake-up, so a flush list that is not
        // empty means no wait at all. Otherwise the wait is 2 ms while sockets are blocked, since
        // no completion announces room, and 20 ms when idle.
        timeout = more ? 0 : (s.blocked.empty() ? kIdleWaitMs : kBlockedWaitMs);
    }
    t_engine = nullptr;
    t_slot = -1;
    log_debug("%s ( %d ) has exit!", name.c_str(), i);
}

}  // namespace Ferrolite
#endif
