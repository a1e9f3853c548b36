#pragma once
#include <atomic>
#include <cstdint>

namespace Ferrolite {

// Root of the socket layer. The process-wide socket defaults live here; they
// are written while the configuration loads, before any service thread
// exists, and read afterwards without a lock.
class CBaseSock {
public:
    // references taken by inital/unInital
    static std::atomic<int32_t> s_nCount;

    static int32_t s_nTimeoutWrite;    // s
    static int32_t s_nTimeoutRead;     // s
    static int32_t s_nTimeoutConnect;  // s
    static int32_t s_nMaxWriteRatio;
    static int32_t s_nMaxReadRatio;
    static int32_t s_nTcpSendCache;    // bytes queued before a connection counts as congested
    static int32_t s_nTcpRecvCache;    // bytes
    static int32_t s_nMaxWriteBuf;     // SO_SNDBUF of accepted sockets
    static int32_t s_nMaxReadBuf;      // SO_RCVBUF of accepted sockets
    static int32_t s_nUdpMtuSize;      // bytes
    static int32_t s_nHeartbeat;       // s
    static int32_t s_nMaxIdle;         // s

    static void setTimeoutWrite(int32_t seconds);
    static void setTimeoutRead(int32_t seconds);
    static void setTimeoutConnect(int32_t seconds);
    static void setMaxWriteRatio(int32_t ratio);
    static void setMaxReadRatio(int32_t ratio);
    static void setTcpSendCache(int32_t bytes);
    static void setTcpRecvCache(int32_t bytes);
    static void setMaxWriteBuffer(int32_t bytes);
    static void setMaxReadBuffer(int32_t bytes);
    static void setUdpMtuSize(int32_t bytes);
    static void setHeartbeat(int32_t seconds);
    static void setMaxIdle(int32_t seconds);

    // Process-wide, reference-counted start of the socket layer: the first
    // reference starts the thread and timer manager and loads the machine's
    // address list, the last one stops and forgets them. Both return the count.
    static int inital();
    static int unInital();
};

}  // namespace Ferrolite
