#pragma once
// Socket calls whose POSIX and Winsock forms differ beyond core/platform.h:
// scatter and file sends, readiness polls, interface lists, option shapes.
// Bodies in sock_os_posix.cpp and sock_os_win.cpp.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/platform.h"

#ifndef _WIN32
#include <poll.h>
#endif

namespace Ferrolite {

// Sends the blocks in one call without waiting.
ssize_t os_send_vec(int fd, iovec* iov, int count);
// Sends len bytes of file_fd from offset without waiting; what was sent, 0 at
// the file's end, -1 with the socket error set.
ssize_t os_send_file(int fd, int file_fd, int64_t offset, size_t len);
// recv that never waits, on a blocking socket as well.
ssize_t os_recv_nowait(int fd, void* buf, size_t len, bool peek);
// poll(2) over sockets; retries are the caller's.
int os_poll(pollfd* fds, size_t n, int timeout_ms);

bool os_set_sock_timeout(int fd, bool send, int ms);
// false where the system has no corking
bool os_set_sock_cork(int fd, bool on);
// A port is the socket's alone unless share; a stream listener may still
// bind past connections of an earlier run. 0, or the system's error.
int os_set_port_reuse(int fd, bool stream, bool share);

// Addresses of every interface, IPv4 and IPv6.
void os_local_addresses(std::vector<sockaddr_storage>& out);
struct os_card {
    std::string name;
    sockaddr_in addr;
};
// IPv4 addresses of the interfaces that are up, loopback left out.
void os_interface_ip4(std::vector<os_card>& out);

// One datagram with its sender; the datagram's full length even when longer
// than len (the bytes past len are lost), -1 with the socket error set.
ssize_t os_recv_datagram(int fd, char* buf, size_t len, sockaddr_storage& peer, socklen_t& peer_len);
// What a UDP server socket needs beyond the POSIX defaults.
void os_udp_setup(int fd);

// Text of a socket error number.
std::string os_sock_error_text(int err);

}  // namespace Ferrolite
