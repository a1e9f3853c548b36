/*
 * Implements the socket helpers on POSIX calls, for the most part as thin wrappers that return the
 * system's result and leave errno for the caller. The two address functions append to the caller's
 * vector and add nothing when their first system call fails. No state is kept between calls.
 */
#ifndef _WIN32
#include "net/sock_os.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>

#include <cerrno>
#include <cstring>

namespace Ferrolite {

ssize_t os_send_vec(int fd, iovec* iov, int count) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE would
    // end the process by default.
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

ssize_t os_send_file(int fd, int file_fd, int64_t offset, size_t len) {
    // sendfile advances this local copy, so the caller has to move its own offset on by the
    // returned count.
    off_t at = static_cast<off_t>(offset);
    return ::sendfile(fd, file_fd, &at, len);
}

ssize_t os_recv_nowait(int fd, void* buf, size_t len, bool peek) {
    return ::recv(fd, buf, len, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
}

int os_poll(pollfd* fds, size_t n, int timeout_ms) { return ::poll(fds, n, timeout_ms); }

bool os_set_sock_timeout(int fd, bool send, int ms) {
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 us; 0 ms means no time-out at all, so the call may block.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return setsockopt(fd, SOL_SOCKET, send ? SO_SNDTIMEO : SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
}

bool os_set_sock_cork(int fd, bool on) {
    int v = on ? 1 : 0;
    return setsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, sizeof(v)) == 0;
}

int os_set_port_reuse(int fd, bool stream, bool share) {
    // A stream listener that does not share still gets SO_REUSEADDR, which lets it bind while old
    // connections sit in TIME_WAIT.
    int addr_on = (share || stream) ? 1 : 0;
    int port_on = share ? 1 : 0;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &addr_on, sizeof(addr_on)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &port_on, sizeof(port_on)) != 0)
        return errno;
    return 0;
}

void os_local_addresses(std::vector<sockaddr_storage>& out) {
    ifaddrs* ifa = nullptr;
    if (getifaddrs(&ifa) != 0) return;
    for (ifaddrs* p = ifa; p; p = p->ifa_next) {
        if (!p->ifa_addr) continue;
        int fam = p->ifa_addr->sa_family;
        if (fam != AF_INET && fam != AF_INET6) continue;
        sockaddr_storage s{};
        memcpy(&s, p->ifa_addr, fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        out.push_back(s);
    }
    freeifaddrs(ifa);
}

void os_interface_ip4(std::vector<os_card>& out) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return;
    alignas(ifreq) char buf[1024];
    ifconf conf{};
    conf.ifc_len = sizeof(buf);
    conf.ifc_buf = buf;
    if (ioctl(fd, SIOCGIFCONF, &conf) == 0) {
        // ifc_len comes back as the bytes filled in, so 80 bytes of 40-byte records make two
        // entries.
        int count = conf.ifc_len / static_cast<int>(sizeof(ifreq));
        const ifreq* recs = reinterpret_cast<const ifreq*>(buf);
        for (int i = 0; i < count; ++i) {
            // The flags share a union with the address, so querying into the record itself would
            // overwrite the address copied below.
            ifreq flags{};
            memcpy(flags.ifr_name, recs[i].ifr_name, IFNAMSIZ);
            if (ioctl(fd, SIOCGIFFLAGS, &flags) != 0) continue;
            if (!(flags.ifr_flags & IFF_UP) || (flags.ifr_flags & IFF_LOOPBACK)) continue;
            if (recs[i].ifr_addr.sa_family != AF_INET) continue;
            os_card card;
            memcpy(&card.addr, &recs[i].ifr_addr, sizeof(card.addr));
            // A name that fills IFNAMSIZ may lack its terminator, hence the bounded length.
            card.name.assign(recs[i].ifr_name, strnlen(recs[i].ifr_name, IFNAMSIZ));
            out.push_back(std::move(card));
        }
    }
    close(fd);
}

ssize_t os_recv_datagram(int fd, char* buf, size_t len, sockaddr_storage& peer, socklen_t& peer_len) {
    // MSG_TRUNC reports the datagram's real size, so a longer one is seen
    // and dropped instead of being handed on cut short
    return ::recvfrom(fd, buf, len, MSG_TRUNC, reinterpret_cast<sockaddr*>(&peer), &peer_len);
}

void os_udp_setup(int) {}

std::string os_sock_error_text(int err) { return strerror(err); }

}  // namespace Ferrolite
#endif
