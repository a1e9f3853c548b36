/*
 * Gives tests IPv4 UDP sockets on the loopback address. A test opens one with client, learns its
 * number through port_of, then exchanges whole datagrams with send and recv. The descriptor is a
 * plain int that the caller has to close.
 */
#pragma once
// Loopback UDP sockets for the RTP port tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace udptest {

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// bound to a loopback port of its own, receive time-out in ms
inline int client(int timeout_ms = 300) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // Port 0 lets the kernel pick a free port, which port_of reads back.
    sockaddr_in a = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // 1500 ms becomes 1 s and 500000 us; 0 would switch the time-out off and let recv block.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

inline uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
}

inline void send(int fd, uint16_t port, const std::string& bytes) {
    sockaddr_in a = loopback(port);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// "" on time-out
inline std::string recv(int fd) {
    char buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace udptest
