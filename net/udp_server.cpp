/*
 * Binds a UDP socket and runs work threads that turn its datagrams into handleInput calls. Control
 * goes from udp_work_threads::body through wait to the static read_cmd, then to onReadCmd, receive
 * and handleInput. Records come from m_singles, one per thread, or from the per-thread lists in
 * m_lists, which put_cache refills. The records must exist before the threads start, and the
 * threads must end before the socket closes or the records go; the start and stop methods keep
 * that order.
 */
#include "net/udp_server.h"

#include "core/platform.h"
#include "net/sock_os.h"
#ifndef _WIN32
#include <netinet/ip.h>
#endif

#include <cerrno>
#include <cstring>
#include <new>

#include "core/config.h"
#include "core/log.h"
#include "core/text.h"
#include "net/address.h"

namespace Ferrolite {

namespace {
constexpr int kUdpKernelBuffer = 8388608;
// The DSCP fills the upper six bits of the byte, so 46 is shifted left by two: 46 * 4 = 184, with
// the two ECN bits zero.
constexpr int kExpeditedTos = 184;  // DSCP 46
}  // namespace

CUdpServer::CUdpServer(bool single) : m_single(single) {}

CUdpServer::~CUdpServer() { releaseReadBuffer(); }

std::string CUdpServer::start(unsigned /*threads*/) {
    if (open(SOCK_DGRAM, 0) != 0) return ta2w(m_name + " create udp-server failed!\r\n");
    int tos = kExpeditedTos;
    // The result is not checked: if the system refuses the marking, the server starts without it.
    if (Config::mHasIPv6)
        set_sockopt(m_sock, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof(tos));
    else
        set_sockopt(m_sock, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
    os_udp_setup(m_sock);
    set_sock_nonblocking(m_sock, true);
    set_sock_buffer(m_sock, false, kUdpKernelBuffer);
    set_sock_buffer(m_sock, true, kUdpKernelBuffer);
    if (bind_addr() != 0) {
        std::string text = listen_failure(m_bindErr);
        close();
        return ta2w(text);
    }
    if (m_port == 0) m_port = random_port();
    return std::string();
}

std::string CUdpServer::stop() {
    if (m_sock != -1) {
        set_sock_nonblocking(m_sock, true);
        close();
    }
    return std::string();
}

int CUdpServer::handleInput(udp_event&) { return 0; }
int CUdpServer::handleOutput(udp_event&) { return 0; }

int CUdpServer::send_to(char* data, int len, const sockaddr_storage& peer, int flags) {
    ssize_t r = -1;
    // Only a full socket is tried again, without a pause, so a lasting shortage ends in -1 after
    // four attempts. Success or another error leaves the loop at once. A negative len becomes 0
    // and sends an empty datagram.
    for (int attempt = 0; attempt < 4; ++attempt) {
        r = ::sendto(m_sock, data, static_cast<io_len>(len > 0 ? len : 0), flags,
                     reinterpret_cast<const sockaddr*>(&peer), sizeof(sockaddr_storage));
        if (r != -1 || !sock_would_block(sock_errno())) break;
    }
    return static_cast<int>(r);
}

udp_event* CUdpServer::get_cache(int thread) {
    if (thread < 0 || thread >= static_cast<int>(m_lists.size())) return nullptr;
    CFifoQueue<udp_event>* list = m_lists[thread];
    return list ? list->get_cache() : nullptr;
}

void CUdpServer::put_cache(udp_event* ev) {
    if (!ev) return;
    // The record goes back to the list of the thread that received it, whichever thread calls
    // this. Once releaseReadBuffer has emptied m_lists the index no longer fits, and the record is
    // deleted instead.
    if (ev->thread < m_lists.size() && m_lists[ev->thread]) {
        m_lists[ev->thread]->put_cache(ev);  // deletes it when the list is full
        return;
    }
    delete ev;
}

// Appends, so index i belongs to thread i only if the vectors were empty before; the start methods
// call releaseReadBuffer first for this.
void CUdpServer::allocateReadBuffer(int threads) {
    for (int i = 0; i < threads; ++i) {
        if (m_single) {
            // a failed allocation leaves a hole so indices stay per thread
            m_singles.push_back(safe_new<udp_event>());
        } else {
            m_lists.push_back(new (std::nothrow) CFifoQueue<udp_event>(Config::mRtpMaxCount, true, std::string()));
        }
    }
}

// Clearing the vectors leaves a second call nothing to delete, which matters because stop and the
// destructors both come here.
void CUdpServer::releaseReadBuffer() {
    for (udp_event* ev : m_singles) delete ev;
    m_singles.clear();
    for (auto* list : m_lists) delete list;
    m_lists.clear();
}

int CUdpServer::accept(const sockaddr_storage& local, const sockaddr_storage& peer) {
    if (m_sock == -1) return -1;
    int fd = ::socket(Config::mHasIPv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    // Port sharing has to be set before the bind, because the server's own socket may already hold
    // that address. For UDP, connect sends nothing; it fixes the peer, so this descriptor receives
    // that peer's datagrams alone. The chain stops at the first failure.
    if (os_set_port_reuse(fd, false, true) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), addrlength(local)) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), addrlength(peer)) != 0) {
        CBaseSock::close(fd);
        return -1;
    }
    return fd;
}

int CUdpServer::receive(udp_event& ev) {
    socklen_t alen = sizeof(ev.peer);
    // the datagram's real size, so a longer one is seen and dropped instead
    // of being handed on cut short
    ssize_t n = os_recv_datagram(m_sock, ev.data, udp_event::kMaxDatagram, ev.peer, alen);
    if (n < 0) return -1;
    // n can exceed the buffer because it is the full datagram length, not the bytes copied. An
    // empty datagram passes both size tests and, unless filtered, is handed on with length 0.
    if (n > udp_event::kMaxDatagram) {
        m_oversize.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    if (is_udp_filter(ev.peer)) {
        m_filtered.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    ev.length = static_cast<uint16_t>(n);
    return 1;
}

// ---------------------------------------------------------------------------

int udp_work_threads::body(_tagTaskRun& run) {
    auto* self = static_cast<udp_work_threads*>(run.owner);
    const unsigned i = static_cast<unsigned>(run.param);
    // A timeout of -1 blocks without limit, so m_stop alone would not end an idle thread; the
    // wake-up pipe makes wait return -1.
    while (run.check() && !self->m_stop.load()) {
        if (self->wait(i, -1) < 0) break;
    }
    return 0;
}

// ---------------------------------------------------------------------------

CUnionUdpServer::CUnionUdpServer(bool single) : CUdpServer(single) {}

// Threads still running would read records and the object being destroyed.
CUnionUdpServer::~CUnionUdpServer() {
    stopWorkThread();
    releaseReadBuffer();
}

std::string CUnionUdpServer::start(unsigned threads) {
    std::string text = CUdpServer::start(threads);
    if (!text.empty()) return text;
    releaseReadBuffer();
    allocateReadBuffer(static_cast<int>(threads));
    // A count outside 1..1000 is refused here, after the socket is bound, so the failure path
    // undoes both socket and records. With threads = 0 no record is made, the call returns -1 and
    // the caller gets the error text.
    if (startWorkThread(threads) != 0) {
        close();
        releaseReadBuffer();
        return ta2w(m_name + " start udp-server work thread failed!\r\n");
    }
    log_debug("udp-server ( %s ) start successful !", m_name.c_str());
    return std::string();
}

std::string CUnionUdpServer::stop() {
    // threads first: a thread still reading would otherwise receive on a
    // closed (and perhaps already reused) descriptor
    stopWorkThread();
    CUdpServer::stop();
    releaseReadBuffer();
    return std::string();
}

int CUnionUdpServer::startWorkThread(unsigned threads) {
    return m_work.start(threads, m_sock, m_name, this, &CUnionUdpServer::read_cmd);
}

int CUnionUdpServer::stopWorkThread() { return m_work.stop(); }

int CUnionUdpServer::waitForEvent(unsigned thread, int timeout_ms) {
    if (m_sock == -1) return -1;
    return m_work.wait(thread, timeout_ms);
}

int CUnionUdpServer::onWriteCmd(unsigned, int) { return 0; }
int CUnionUdpServer::onCloseCmd(unsigned, int) { return 0; }

int CUnionUdpServer::read_cmd(void* server, unsigned thread) {
    return static_cast<CUnionUdpServer*>(server)->onReadCmd(thread);
}

int CUnionUdpServer::onReadCmd(unsigned i) {
    udp_event* ev;
    if (m_single) {
        if (i >= m_singles.size() || !m_singles[i]) return -1;
        ev = m_singles[i];
    } else {
        ev = get_cache(static_cast<int>(i));
        // With no record the datagram stays in the socket, and level-triggered epoll reports it
        // again on the next wait.
        if (!ev) return 0;
    }
    for (;;) {
        ev->thread = static_cast<uint16_t>(i);
        int r = receive(*ev);
        if (r < 0) {
            // The error is saved first, because put_cache may free memory and change errno.
            // Would-block is the normal end of a drain, also when another thread sharing the
            // socket took the datagram first.
            int e = sock_errno();
            if (!m_single) put_cache(ev);
            return sock_would_block(e) ? 1 : -1;
        }
        if (r == 0) continue;  // dropped; the record is filled again
        handleInput(*ev);
        // handleInput now owns the record and may already have given it back, so ev must not be
        // touched again and the loop needs another.
        if (!m_single) {
            ev = get_cache(static_cast<int>(i));
            if (!ev) return 0;
        }
    }
}

// ---------------------------------------------------------------------------

CMulticastServer::CMulticastServer() : CUdpServer(true) {
    m_name = "multicast server";
    // receivers of one group share its port; each gets every group datagram
    m_reuse = true;
}

CMulticastServer::~CMulticastServer() {
    // m_work would stop the threads in its own destructor, but that runs after this body, when the
    // records they read into are already deleted.
    stopWorkThread();
    releaseReadBuffer();
}

void CMulticastServer::set_addr(const std::string& group, unsigned short port) {
    m_group = group;
    m_port = port;
}

std::string CMulticastServer::start(unsigned threads) {
    std::string text = CUdpServer::start(threads);
    if (!text.empty()) return text;
    sockaddr_storage group{};
    if (!str2addr(m_group, m_port, group)) {
        close();
        return ta2w(m_name + " ready multicast ip failed!\r\n");
    }
    int joined;
    if (Config::mHasIPv6) {
        ipv6_mreq req{};
        req.ipv6mr_multiaddr = reinterpret_cast<sockaddr_in6&>(group).sin6_addr;
        // Index 0, like INADDR_ANY below, leaves the choice of interface to the system.
        req.ipv6mr_interface = 0;
        joined = set_sockopt(m_sock, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &req, sizeof(req));
    } else {
        ip_mreq req{};
        req.imr_multiaddr = reinterpret_cast<sockaddr_in&>(group).sin_addr;
        req.imr_interface.s_addr = htonl(INADDR_ANY);
        joined = set_sockopt(m_sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof(req));
    }
    if (joined != 0) {
        close();
        return ta2w(m_name + " join multicast group failed!\r\n");
    }
    // On Linux this option acts on the sending socket: what is sent through it is not looped back
    // to receivers on the same host.
    int off = 0;
    int looped = Config::mHasIPv6 ? set_sockopt(m_sock, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &off, sizeof(off))
                                  : set_sockopt(m_sock, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof(off));
    if (looped != 0) return ta2w(m_name + " disable multicast loop failed!\r\n");
    releaseReadBuffer();
    allocateReadBuffer(static_cast<int>(threads));
    if (startWorkThread(threads) != 0) {
        close();
        releaseReadBuffer();
        return ta2w(m_name + " start udp-server work thread failed!\r\n");
    }
    return std::string();
}

std::string CMulticastServer::stop() {
    stopWorkThread();
    CUdpServer::stop();
    releaseReadBuffer();
    return std::string();
}

int CMulticastServer::startWorkThread(unsigned threads) {
    return m_work.start(threads, m_sock, m_name, this, &CMulticastServer::read_cmd);
}

int CMulticastServer::stopWorkThread() { return m_work.stop(); }

int CMulticastServer::waitForEvent(unsigned thread, int timeout_ms) {
    if (m_sock == -1) return -1;
    return m_work.wait(thread, timeout_ms);
}

int CMulticastServer::onWriteCmd(unsigned, int) { return 0; }
int CMulticastServer::onCloseCmd(unsigned, int) { return 0; }

int CMulticastServer::read_cmd(void* server, unsigned thread) {
    return static_cast<CMulticastServer*>(server)->onReadCmd(thread);
}

// Reads once per wake-up instead of draining: ten queued datagrams take ten passes through wait,
// with the stop flag checked between them. A dropped datagram also returns 0.
int CMulticastServer::onReadCmd(unsigned i) {
    if (i >= m_singles.size() || !m_singles[i]) return -1;
    udp_event* ev = m_singles[i];
    ev->thread = static_cast<uint16_t>(i);
    int r = receive(*ev);
    if (r < 0) {
        int e = sock_errno();
        if (sock_would_block(e)) return 1;
        log_error("udp-server ( %s ) - recvfrom has been error ( \x1b[1m\x1b[0;31m%d\x1b[0m )", m_name.c_str(), e);
        return -1;
    }
    if (r > 0) handleInput(*ev);
    return 0;
}

}  // namespace Ferrolite
