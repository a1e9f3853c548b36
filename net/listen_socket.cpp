/*
 * Opens one TCP or UDP socket, binds it and, for TCP, puts it in the listening state, without
 * accepting or reading anything. The descriptor is stored in m_fd only after every step has
 * succeeded, so a failed open leaves the object closed.
 */
#include "net/listen_socket.h"

#include "core/platform.h"
#include "net/sock_os.h"
#include <cerrno>
#include <cstring>

#include "core/config.h"

namespace Ferrolite {

std::string CListenSocket::open(std::string& ip, uint16_t port) {
    // Reopening drops the previous socket first, even if the new open then fails.
    close();
    const bool v6 = Config::mHasIPv6;
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_any;
        if (!ip.empty() && inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1)
            return m_name + " invalid address( " + ip + " )";
        len = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        if (!ip.empty() && inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1)
            return m_name + " invalid address( " + ip + " )";
        len = sizeof(sockaddr_in);
    }
    int fd = ::socket(ss.ss_family, (m_tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return m_name + " socket failed( " + os_sock_error_text(sock_errno()) + " )";
    if (m_tcp) os_set_port_reuse(fd, true, false);
    if (v6) {
        int off = 0;  // dual stack: IPv4 clients arrive v4-mapped
        set_sockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        // The text is built before close_socket, which may overwrite the socket error.
        std::string err = m_name + " bind( " + (ip.empty() ? (v6 ? "::" : "0.0.0.0") : ip) + ":" +
                          std::to_string(port) + " ) failed( " + os_sock_error_text(sock_errno()) + " )";
        close_socket(fd);
        return err;
    }
    if (m_tcp && ::listen(fd, 1024) != 0) {
        std::string err = m_name + " listen failed( " + os_sock_error_text(sock_errno()) + " )";
        close_socket(fd);
        return err;
    }
    char text[INET6_ADDRSTRLEN] = {0};
    if (v6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text, sizeof(text));
    else
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof(text));
    ip = text;
    m_fd = fd;
    return {};
}

void CListenSocket::close() {
    if (m_fd >= 0) {
        close_socket(m_fd);
        // The -1 makes a repeated close, such as the destructor's after an explicit one, do
        // nothing.
        m_fd = -1;
    }
}

}  // namespace Ferrolite
