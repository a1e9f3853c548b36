#pragma once
// Records handed to the connection and datagram events of the listeners.
#include "core/platform.h"

#include <cstdint>

namespace Ferrolite {

class CTcpHandler;

// 0 arm write interest once, 1 disarm it; the engine also knows 2 (arm
// EPOLLOUT without touching the write-interest bit) and 3 (arm it afresh)
using sock_action = int;

// An accepted connection; handleNew must set handler. A non-zero result of
// handleNew makes the engine close the socket.
struct tcp_new {
    int32_t fd{-1};
    CTcpHandler* handler{nullptr};
};

struct tcp_event {
    int32_t fd{-1};
    CTcpHandler* handler{nullptr};
};

// One received datagram; also the packet buffer the RTP layer sends from.
struct udp_event {
    static constexpr int kCapacity = 1540;
    // what a receive may fill; the tail stays free for the RTP layer
    static constexpr int kMaxDatagram = 1536;

    char data[kCapacity];
    uint16_t length{0};
    // the RTP layer keeps its payload offset here
    int16_t mark{-1};
    // the work thread that received it; picks the free list it returns to
    uint16_t thread{0};
    sockaddr_storage peer{};
};

}  // namespace Ferrolite
