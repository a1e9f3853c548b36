#pragma once
// What differs between the POSIX and the Windows build at the socket and
// system-call level, in one place. Everything above core/ and net/ includes
// this instead of the POSIX or Winsock headers.

#include <cerrno>
#include <cstddef>
#include <sys/types.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <io.h>
#include <sys/time.h>
#include <unistd.h>
// macros of the Windows headers that collide with our own names
#undef DELETE
#undef ERROR
#undef IN
#undef OUT
#undef OPTIONAL
#undef interface
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif
#ifndef SHUT_RD
#define SHUT_RD SD_RECEIVE
#define SHUT_WR SD_SEND
#define SHUT_RDWR SD_BOTH
#endif
// no such flag in Winsock: the type stays as given
#ifndef SOCK_CLOEXEC
#define SOCK_CLOEXEC 0
#endif
// the scatter record of the POSIX calls, for code that builds one
struct iovec {
    void* iov_base;
    size_t iov_len;
};
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace Ferrolite {

#ifdef _WIN32
inline int close_socket(int fd) { return ::closesocket(static_cast<SOCKET>(fd)); }
inline int sock_errno() { return ::WSAGetLastError(); }
inline bool sock_would_block(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS; }
inline bool sock_interrupted(int err) { return err == WSAEINTR; }
inline int set_nonblocking(int fd, bool on) {
    u_long mode = on ? 1 : 0;
    return ::ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &mode) == 0 ? 0 : -1;
}
#else
inline int close_socket(int fd) { return ::close(fd); }
inline int sock_errno() { return errno; }
inline bool sock_would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS; }
inline bool sock_interrupted(int err) { return err == EINTR; }
inline int set_nonblocking(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return -1;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags);
}
#endif

// Winsock takes option values as char pointers and lengths as int
inline int set_sockopt(int fd, int level, int name, const void* value, socklen_t len) {
    return ::setsockopt(fd, level, name, static_cast<const char*>(value), len);
}
inline int get_sockopt(int fd, int level, int name, void* value, socklen_t* len) {
    return ::getsockopt(fd, level, name, static_cast<char*>(value), len);
}
#ifdef _WIN32
using io_len = int;
#else
using io_len = size_t;
#endif
inline ssize_t sock_send(int fd, const void* data, size_t len, int flags) {
    return ::send(fd, static_cast<const char*>(data), static_cast<io_len>(len), flags | MSG_NOSIGNAL);
}
inline ssize_t sock_recv(int fd, void* data, size_t len, int flags) {
    return ::recv(fd, static_cast<char*>(data), static_cast<io_len>(len), flags);
}

}  // namespace Ferrolite
