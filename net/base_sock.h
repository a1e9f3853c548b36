#pragma once
#include "core/platform.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

namespace Ferrolite {

// Codes of the socket layer beside those of core/result.h
constexpr int kSockWriteFailed = 104;
constexpr int kSockPeerClosed = 106;
constexpr int kSockFailed = 107;      // read, poll or epoll failure
constexpr int kSockTimeout = 112;
constexpr int kSockBadArgs = 1001;
constexpr int kSockNoScatter = 2003;  // scatter writes are not supported
constexpr int kSockBindFailed = 2022;

// Root of the socket layer: one socket handle and a name. The process-wide
// socket defaults live here too; they are written while the configuration
// loads, before any service thread exists, and read afterwards without a lock.
class CBaseSock {
public:
    CBaseSock() = default;
    // Does not close the socket: owners call stop or close first.
    virtual ~CBaseSock() = default;
    CBaseSock(const CBaseSock&) = delete;
    CBaseSock& operator=(const CBaseSock&) = delete;

    // A socket in the configured family (IPv6 when Config::mHasIPv6); 0 or -1.
    virtual int open(int type, int protocol);
    // Shuts down both ways and closes; the handle becomes -1. Always 0.
    virtual int close();
    static int close(int fd);

    operator int() const { return m_sock; }
    void set_name(const std::string& name) { m_name = name; }
    const std::string& get_name() const { return m_name; }

    // fd -1 means the object's own socket; sizes <= 0 set nothing
    bool setSendTimeOut(int ms, int fd = -1);
    bool setRecvTimeOut(int ms, int fd = -1);
    bool setSendBuffer(int bytes, int fd = -1);
    bool setRecvBuffer(int bytes, int fd = -1);

    // 0 ready, 112 time-out, 107 error; the set form gives 108 and keeps only
    // the ready sockets
    int can_read(int ms) const;
    int can_write(int ms) const;
    static int can_read(int fd, int ms);
    static int can_write(int fd, int ms);
    static int can_write(std::deque<int>& fds, int ms);

    // non-zero when the peer has closed the socket or it is broken
    static int isValidSock(int fd);
    static int getSockName(int fd, sockaddr_storage& addr);
    // "errno: text", empty when errno is 0
    static std::string err_str();

    // Writes all of data. 0 all written (len = written); 111 would block and
    // !wait (len = written so far); 112 stayed unwritable for longer than
    // s_nTimeoutWrite (len unchanged); 104 the connection failed.
    static int send(int fd, const char* data, int& len, int& err, bool wait);
    // One receive of at most len bytes, waiting at most the smaller of
    // timeout_ms and s_nTimeoutRead (-1: no limit). 0 (len = received),
    // 1001 bad arguments, 112 nothing arrived, 106 peer closed, 107 failed.
    static int recv(int fd, char* buf, int& len, int timeout_ms);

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

protected:
    int32_t m_sock{-1};
    std::string m_name;
};

}  // namespace Ferrolite
