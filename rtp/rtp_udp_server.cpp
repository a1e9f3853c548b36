#include "rtp/rtp_udp_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#ifndef _WIN32
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#endif
#include <atomic>

#include "core/log.h"

using namespace Ferrolite;

namespace {

thread_local const udp_local* t_arrival = nullptr;

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

RTPUdpServer::RTPUdpServer(bool callback_mode) : CAppUdpServer(callback_mode), m_callbackMode(callback_mode) {
    m_name = "rtp udp-server";
    m_lock.init();
    m_peerLock.init();
    if (!callback_mode) m_decoder.setrecycle([this](udp_event* ev) { put_cache(ev); });
}

RTPUdpServer::~RTPUdpServer() {
    // the work threads call into the decoder and the maps: end them first
    stop();
}

void RTPUdpServer::unbind_key(uint64_t key) {
    bool found = false;
    sockaddr_storage addr{};
    m_bound.for_each([&](const sockaddr_storage& a, rtp_callback1& cb) {
        if (!found && cb.key == key) {
            found = true;
            addr = a;
        }
    });
    if (found) m_bound.erase(addr);
}

void RTPUdpServer::add_rtp_callback(uint64_t key, const rtp_callback0& cb) {
    CAutoLock g(m_lock);
    m_registered[key] = cb;
    unbind_key(key);
}

void RTPUdpServer::del_rtp_callback(uint64_t key) {
    CAutoLock g(m_lock);
    m_registered.erase(key);
    unbind_key(key);
}

size_t RTPUdpServer::bound_count() {
    CAutoLock g(m_lock);
    return m_bound.size();
}

size_t RTPUdpServer::registered_count() {
    CAutoLock g(m_lock);
    return m_registered.size();
}

void RTPUdpServer::set_peer(const sockaddr_storage& peer) {
    CAutoLock g(m_peerLock);
    m_peer = peer;
    m_hasPeer = true;
}

int RTPUdpServer::handleInput(udp_event& ev) { return m_callbackMode ? handle_callback(ev) : handle_queue(ev); }

int RTPUdpServer::handle_callback(udp_event& ev) {
    CAutoLock g(m_lock);
    if (rtp_callback1* bound = m_bound.find(ev.peer)) {
        if (bound->fn) bound->fn(ev, false);
        return 0;
    }
    for (auto it = m_registered.begin(); it != m_registered.end(); ++it) {
        if (!it->second.fn || it->second.fn(ev, true) != 0) continue;
        rtp_callback1 cb{it->first, it->second.fn};
        m_registered.erase(it);
        m_bound.insert(ev.peer, std::move(cb));
        break;
    }
    return 0;
}

// Only the peer we stream with gets its keep-alive back, and not faster than
// the interval: an echo to anyone would let a forged source, or two of our
// own ports, bounce datagrams forever.
bool RTPUdpServer::may_echo(const sockaddr_storage& from) {
    CAutoLock g(m_peerLock);
    if (!m_hasPeer || !addr_equal(m_peer, from)) return false;
    const int64_t now = now_ms();
    if (m_lastEcho != 0 && now - m_lastEcho < kEchoIntervalMs) return false;
    m_lastEcho = now;
    return true;
}

int RTPUdpServer::handle_queue(udp_event& ev) {
    if (ev.length < kRtpHeaderSize) {
        if (may_echo(ev.peer)) send_to(ev.data, ev.length, ev.peer, 0);
    } else {
        CAutoLock g(m_peerLock);
        if (!m_hasPeer) {
            m_peer = ev.peer;
            m_hasPeer = true;
        }
    }
    return m_decoder.put_data(ev);
}

// ---- arrival addresses (callback mode)

const udp_local* RTPUdpServer::arrival() { return t_arrival; }

std::string RTPUdpServer::start(unsigned threads) {
    if (!m_callbackMode) return CUnionUdpServer::start(threads);
    std::string text = CUdpServer::start(threads);
    if (!text.empty()) return text;
    sockaddr_storage self{};
    socklen_t len = sizeof(self);
    m_family = getsockname(m_sock, reinterpret_cast<sockaddr*>(&self), &len) == 0 ? self.ss_family : 0;
#ifndef _WIN32
    int on = 1;
    // v4 datagrams on a dual-stack socket report through either option
    setsockopt(m_sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    if (m_family == AF_INET6) setsockopt(m_sock, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on));
#endif
    releaseReadBuffer();
    allocateReadBuffer(static_cast<int>(threads));
    if (m_arrivalWork.start(threads, m_sock, m_name, this, &RTPUdpServer::read_pkt) != 0) {
        m_arrivalWork.stop();
        close();
        releaseReadBuffer();
        return m_name + " start udp-server work thread failed!\r\n";
    }
    return std::string();
}

std::string RTPUdpServer::stop() {
    // threads first: they read the socket and the records
    m_arrivalWork.stop();
    return CUnionUdpServer::stop();
}

int RTPUdpServer::read_pkt(void* server, unsigned thread) {
    return static_cast<RTPUdpServer*>(server)->read_arrivals(thread);
}

#ifdef _WIN32
// The Windows build reads without the arrival address: answers leave from
// the address the system picks, as from a socket bound to one address.
int RTPUdpServer::receive_arrival(udp_event& ev, udp_local& local) {
    local = udp_local{};
    return receive(ev);
}
#else
int RTPUdpServer::receive_arrival(udp_event& ev, udp_local& local) {
    iovec iov{ev.data, static_cast<size_t>(udp_event::kMaxDatagram)};
    alignas(cmsghdr) char control[128];
    msghdr msg{};
    msg.msg_name = &ev.peer;
    msg.msg_namelen = sizeof(ev.peer);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    // MSG_TRUNC: a longer datagram is seen and dropped, not handed on cut
    const ssize_t n = ::recvmsg(m_sock, &msg, MSG_TRUNC);
    if (n < 0) return -1;
    if (n > udp_event::kMaxDatagram) {
        m_oversize.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    if (is_udp_filter(ev.peer)) {
        m_filtered.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    ev.length = static_cast<uint16_t>(n);
    local = udp_local{};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof(info));
            auto& a = reinterpret_cast<sockaddr_in6&>(local.addr);
            a.sin6_family = AF_INET6;
            a.sin6_addr = info.ipi6_addr;
            local.ifindex = static_cast<int>(info.ipi6_ifindex);
            break;  // the v6 form suits a dual-stack socket's send
        }
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof(info));
            local = udp_local{};
            if (m_family == AF_INET6) {
                auto& a = reinterpret_cast<sockaddr_in6&>(local.addr);
                a.sin6_family = AF_INET6;
                a.sin6_addr.s6_addr[10] = 0xff;
                a.sin6_addr.s6_addr[11] = 0xff;
                memcpy(&a.sin6_addr.s6_addr[12], &info.ipi_addr, 4);
            } else {
                auto& a = reinterpret_cast<sockaddr_in&>(local.addr);
                a.sin_family = AF_INET;
                a.sin_addr = info.ipi_addr;
            }
            local.ifindex = info.ipi_ifindex;
        }
    }
    return 1;
}
#endif

int RTPUdpServer::read_arrivals(unsigned i) {
    if (i >= m_singles.size() || !m_singles[i]) return -1;
    udp_event* ev = m_singles[i];
    udp_local local;
#ifndef _WIN32
    // what the callbacks held back leaves on every way out
    const udp_drain_scope drain(m_sock);
#endif
    for (;;) {
        ev->thread = static_cast<uint16_t>(i);
        const int r = receive_arrival(*ev, local);
#ifdef _WIN32
        if (r < 0) return sock_would_block(sock_errno()) ? 1 : -1;
#else
        if (r < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 1 : -1;
#endif
        if (r == 0) continue;
        t_arrival = local.known() ? &local : nullptr;
        handleInput(*ev);
        t_arrival = nullptr;
    }
}

size_t RTPUdpServer::source_control(const udp_local& local, void* buf, size_t capacity) const {
#ifdef _WIN32
    (void)local;
    (void)buf;
    (void)capacity;
    return 0;
#else
    if (!local.known() || !buf) return 0;
    auto* msg_buf = static_cast<char*>(buf);
    msghdr msg{};
    if (local.addr.ss_family == AF_INET6 && m_family == AF_INET6) {
        if (capacity < CMSG_SPACE(sizeof(in6_pktinfo))) return 0;
        memset(buf, 0, CMSG_SPACE(sizeof(in6_pktinfo)));
        msg.msg_control = msg_buf;
        msg.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
        in6_pktinfo info{};
        info.ipi6_addr = reinterpret_cast<const sockaddr_in6&>(local.addr).sin6_addr;
        // the address alone picks the source; an interface would also pin
        // the route, which a moved peer may not share
        memcpy(CMSG_DATA(c), &info, sizeof(info));
        return CMSG_SPACE(sizeof(in6_pktinfo));
    }
    if (local.addr.ss_family == AF_INET && m_family == AF_INET) {
        if (capacity < CMSG_SPACE(sizeof(in_pktinfo))) return 0;
        memset(buf, 0, CMSG_SPACE(sizeof(in_pktinfo)));
        msg.msg_control = msg_buf;
        msg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst = reinterpret_cast<const sockaddr_in&>(local.addr).sin_addr;
        memcpy(CMSG_DATA(c), &info, sizeof(info));
        return CMSG_SPACE(sizeof(in_pktinfo));
    }
    return 0;
#endif
}

int RTPUdpServer::send_from(const char* data, int len, const sockaddr_storage& peer, const udp_local& local) {
#ifdef _WIN32
    (void)local;
    return send_to(const_cast<char*>(data), len, peer, 0);
#else
    alignas(cmsghdr) char control[kSourceControlSize];
    const size_t clen = source_control(local, control, sizeof(control));
    iovec iov{const_cast<char*>(data), len > 0 ? static_cast<size_t>(len) : 0};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_storage*>(&peer);
    msg.msg_namelen = addrlength(peer);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (clen) {
        msg.msg_control = control;
        msg.msg_controllen = clen;
    }
    mmsghdr one{};
    one.msg_hdr = msg;
    return udp_send_batch(m_sock, &one, 1) == 1 ? static_cast<int>(one.msg_len) : -1;
#endif
}

#ifndef _WIN32
namespace {

std::atomic<udp_sendmmsg_fn> g_sendmmsg{nullptr};
std::atomic<bool> g_gso{true};

// A full send buffer: waits for room within the call's one bound (started by
// the first wait); false once the bound is over or the wait fails.
bool wait_writable(int fd, int64_t& deadline, int wait_ms) {
    const int64_t now = now_ms();
    if (deadline < 0) deadline = now + wait_ms;
    if (now >= deadline) return false;
    pollfd p{fd, POLLOUT, 0};
    const int w = ::poll(&p, 1, static_cast<int>(deadline - now));
    return w >= 0 || errno == EINTR;
}

int sys_sendmmsg(int fd, mmsghdr* msg, unsigned count) {
    const udp_sendmmsg_fn fn = g_sendmmsg.load(std::memory_order_relaxed);
    return fn ? fn(fd, msg, count, 0) : ::sendmmsg(fd, msg, count, 0);
}

// The segment size a message asks for, 0 for a plain datagram.
uint16_t segment_of(const msghdr& m) {
    if (!m.msg_control || m.msg_controllen < sizeof(cmsghdr)) return 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT && c->cmsg_len >= CMSG_LEN(sizeof(uint16_t))) {
            uint16_t size;
            memcpy(&size, CMSG_DATA(c), sizeof(size));
            return size;
        }
    }
    return 0;
}

// Errors by which the kernel (or the route's device) refuses segmentation
// itself rather than the datagram. EINVAL is not one: it means a segment
// longer than the path to this peer allows, which says nothing of the others.
bool gso_refused(int err) { return err == EIO || err == ENOPROTOOPT || err == EOPNOTSUPP; }

// A train's datagrams one by one: its control without the segment request
// (which goes last), one iovec a datagram.
unsigned send_segments(int fd, const msghdr& train, int wait_ms) {
    mmsghdr one[kUdpMaxSegments];
    const size_t n = std::min<size_t>(train.msg_iovlen, kUdpMaxSegments);
    size_t clen = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&train); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&train), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) break;
        clen = static_cast<size_t>(reinterpret_cast<char*>(c) - static_cast<char*>(train.msg_control)) +
               CMSG_SPACE(c->cmsg_len - CMSG_LEN(0));
    }
    for (size_t k = 0; k < n; ++k) {
        one[k] = mmsghdr{};
        one[k].msg_hdr.msg_name = train.msg_name;
        one[k].msg_hdr.msg_namelen = train.msg_namelen;
        one[k].msg_hdr.msg_iov = train.msg_iov + k;
        one[k].msg_hdr.msg_iovlen = 1;
        if (clen) {
            one[k].msg_hdr.msg_control = train.msg_control;
            one[k].msg_hdr.msg_controllen = clen;
        }
    }
    return udp_send_batch(fd, one, static_cast<unsigned>(n), wait_ms);
}

thread_local udp_drain t_drain;

}  // namespace

void udp_set_sendmmsg(udp_sendmmsg_fn fn) { g_sendmmsg.store(fn); }

bool udp_gso_enabled() { return g_gso.load(std::memory_order_relaxed); }

void udp_set_gso_enabled(bool on) { g_gso.store(on); }

size_t udp_segment_control(uint16_t size, void* buf, size_t capacity) {
    static_assert(CMSG_SPACE(sizeof(uint16_t)) <= kUdpSegmentControlSize, "segment control");
    if (!buf || capacity < CMSG_SPACE(sizeof(uint16_t))) return 0;
    memset(buf, 0, CMSG_SPACE(sizeof(uint16_t)));
    auto* c = static_cast<cmsghdr*>(buf);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    memcpy(CMSG_DATA(c), &size, sizeof(size));
    return CMSG_SPACE(sizeof(uint16_t));
}

unsigned udp_send_trains(int fd, mmsghdr* msg, unsigned count, int wait_ms) {
    unsigned next = 0, taken = 0;
    int64_t deadline = -1;
    // a train one datagram at a time, within the call's one bound, which a
    // waiting train starts
    auto one_by_one = [&](const msghdr& train) {
        const int64_t start = now_ms();
        const int64_t budget = deadline < 0 ? wait_ms : std::max<int64_t>(0, deadline - start);
        taken += send_segments(fd, train, static_cast<int>(budget));
        if (deadline < 0 && now_ms() > start) deadline = start + wait_ms;
    };
    while (next < count) {
        const bool gso = udp_gso_enabled();
        if (!gso && segment_of(msg[next].msg_hdr)) {
            one_by_one(msg[next].msg_hdr);
            ++next;
            continue;
        }
        // without segmentation, plain messages up to the next train
        unsigned end = count;
        if (!gso)
            for (end = next + 1; end < count && !segment_of(msg[end].msg_hdr);) ++end;
        const int r = sys_sendmmsg(fd, msg + next, end - next);
        if (r > 0) {
            for (unsigned k = next; k < next + static_cast<unsigned>(r); ++k)
                taken += segment_of(msg[k].msg_hdr) ? static_cast<unsigned>(msg[k].msg_hdr.msg_iovlen) : 1u;
            next += static_cast<unsigned>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_writable(fd, deadline, wait_ms)) break;
            continue;
        }
        if (r < 0 && errno == EINVAL && segment_of(msg[next].msg_hdr)) {
            // segments over this path's size: the kernel fragments them
            // one by one as it would any datagram; segmentation stays on
            one_by_one(msg[next].msg_hdr);
            ++next;
            continue;
        }
        if (r < 0 && gso_refused(errno) && segment_of(msg[next].msg_hdr)) {
            // the train goes again, one datagram at a time
            if (g_gso.exchange(false))
                log_error("rtp udp-server segmentation offload refused( %s ), datagrams leave one by one.",
                          strerror(errno));
            continue;
        }
        ++next;
    }
    return taken;
}

udp_drain& udp_thread_drain() { return t_drain; }

void udp_flush_pending() {
    if (void (*fn)() = t_drain.pending) {
        t_drain.pending = nullptr;
        fn();
    }
}

udp_drain_scope::udp_drain_scope(int fd) : m_prev(t_drain.fd) {
    udp_flush_pending();
    t_drain.fd = fd;
}

udp_drain_scope::~udp_drain_scope() {
    udp_flush_pending();
    t_drain.fd = m_prev;
}

unsigned udp_send_batch(int fd, mmsghdr* msg, unsigned count, int wait_ms) {
    unsigned next = 0, taken = 0;
    int64_t deadline = -1;
    while (next < count) {
        const int r = sys_sendmmsg(fd, msg + next, count - next);
        if (r > 0) {
            next += static_cast<unsigned>(r);
            taken += static_cast<unsigned>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_writable(fd, deadline, wait_ms)) break;
            continue;
        }
        // sendmmsg reports the first datagram's error: skip that one
        ++next;
    }
    return taken;
}
#endif
