/*
 * Holds the process-wide socket defaults with their setters, the counted start and stop of the
 * socket layer, and the handle and transfer helpers. Start and stop share one count and one lock:
 * the first caller brings up the thread manager and the address list, the last one takes them
 * down. In a transfer, send tries the socket first and waits only when it would block, while recv
 * waits before it reads. Both wait in short slices that are counted against the configured limit.
 */
#include "net/base_sock.h"

#include "core/platform.h"
#include "net/sock_os.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "core/result.h"
#include "core/thread_pool_manager.h"
#include "net/address.h"

namespace Ferrolite {

std::atomic<int32_t> CBaseSock::s_nCount{0};

// Seconds; send and recv multiply by 1000, so 3 becomes a limit of 3000 ms.
int32_t CBaseSock::s_nTimeoutWrite = 3;
int32_t CBaseSock::s_nTimeoutRead = 3;
int32_t CBaseSock::s_nTimeoutConnect = 6;
int32_t CBaseSock::s_nMaxWriteRatio = 512;
int32_t CBaseSock::s_nMaxReadRatio = 512;
int32_t CBaseSock::s_nTcpSendCache = 8388608;
int32_t CBaseSock::s_nTcpRecvCache = 2097152;
int32_t CBaseSock::s_nMaxWriteBuf = 65536;
int32_t CBaseSock::s_nMaxReadBuf = 65536;
int32_t CBaseSock::s_nUdpMtuSize = 1500;
int32_t CBaseSock::s_nHeartbeat = 30;
int32_t CBaseSock::s_nMaxIdle = 120;

// The time-outs fall back to 6, not to their initial 3.
void CBaseSock::setTimeoutWrite(int32_t seconds) { s_nTimeoutWrite = seconds <= 0 ? 6 : seconds; }
void CBaseSock::setTimeoutRead(int32_t seconds) { s_nTimeoutRead = seconds <= 0 ? 6 : seconds; }
void CBaseSock::setTimeoutConnect(int32_t seconds) { s_nTimeoutConnect = seconds <= 0 ? 6 : seconds; }
// The ratios and sizes are stored as given, with no lower bound, unlike the time-outs before and
// the two intervals after them.
void CBaseSock::setMaxWriteRatio(int32_t ratio) { s_nMaxWriteRatio = ratio; }
void CBaseSock::setMaxReadRatio(int32_t ratio) { s_nMaxReadRatio = ratio; }
void CBaseSock::setTcpSendCache(int32_t bytes) { s_nTcpSendCache = bytes; }
void CBaseSock::setTcpRecvCache(int32_t bytes) { s_nTcpRecvCache = bytes; }
void CBaseSock::setMaxWriteBuffer(int32_t bytes) { s_nMaxWriteBuf = bytes; }
void CBaseSock::setMaxReadBuffer(int32_t bytes) { s_nMaxReadBuf = bytes; }
void CBaseSock::setUdpMtuSize(int32_t bytes) { s_nUdpMtuSize = bytes; }
// A floor, not a fallback value: 0 and 5 both become 6, while 30 stays 30.
void CBaseSock::setHeartbeat(int32_t seconds) { s_nHeartbeat = seconds < 6 ? 6 : seconds; }
void CBaseSock::setMaxIdle(int32_t seconds) { s_nMaxIdle = seconds < 18 ? 18 : seconds; }

namespace {
// orders the start and stop of the manager when two threads cross 0 together
std::mutex g_initLock;
}

// The lock is held for the whole start, so a second caller gets its count only after the manager
// has started and the address list is loaded. Each call needs its own unInital.
int CBaseSock::inital() {
    std::lock_guard<std::mutex> guard(g_initLock);
    if (s_nCount.load() > 0) return ++s_nCount;
#ifdef _WIN32
    WSADATA wsa{};
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) log_error("start up the socket layer failed( %d )", WSAGetLastError());
#endif
    ThreadPoolManager.start();
    int n = ++s_nCount;
    load_all_ip();
    std::deque<std::string> lines;
    dump_all_ip(lines);
    for (const auto& l : lines) log_info("%s", l.c_str());
    return n;
}

// A call without a matching inital returns 0 and changes nothing. After two starts the first call
// returns 1 and the second, returning 0, does the teardown.
int CBaseSock::unInital() {
    std::lock_guard<std::mutex> guard(g_initLock);
    if (s_nCount.load() <= 0) return 0;
    int n = --s_nCount;
    if (n == 0) {
        // The manager stops before the list is cleared because s_allAddr has no lock of its own.
        ThreadPoolManager.stop();
        s_allAddr.clear();
#ifdef _WIN32
        WSACleanup();
#endif
    }
    return n;
}

}  // namespace Ferrolite

namespace Ferrolite {

// Overwrites m_sock, so an earlier socket must be closed first. A failure is stored as exactly -1,
// the value the other methods test for.
int CBaseSock::open(int type, int protocol) {
    m_sock = ::socket(Config::mHasIPv6 ? AF_INET6 : AF_INET, type, protocol);
    if (m_sock < 0) {
        log_error("open a socket has been failed( %d )", sock_errno());
        m_sock = -1;
        return -1;
    }
    return 0;
}

int CBaseSock::close() {
    close(m_sock);
    m_sock = -1;
    return 0;
}

// The shutdown ends the connection itself, even where a duplicate of the descriptor is still open;
// closing alone would not.
int CBaseSock::close(int fd) {
    if (fd == -1) return 0;
    // shutdown fails on a socket that was never connected; errno stays as the
    // caller left it so error texts built afterwards still name the real cause
    int saved = errno;
#ifdef _WIN32
    const int saved_sock = WSAGetLastError();
#endif
    ::shutdown(fd, SHUT_RDWR);
    close_socket(fd);
    errno = saved;
#ifdef _WIN32
    WSASetLastError(saved_sock);
#endif
    return 0;
}

bool CBaseSock::setSendTimeOut(int ms, int fd) { return set_sock_timeout(fd == -1 ? m_sock : fd, true, ms); }
bool CBaseSock::setRecvTimeOut(int ms, int fd) { return set_sock_timeout(fd == -1 ? m_sock : fd, false, ms); }
bool CBaseSock::setSendBuffer(int bytes, int fd) { return set_sock_buffer(fd == -1 ? m_sock : fd, true, bytes); }
bool CBaseSock::setRecvBuffer(int bytes, int fd) { return set_sock_buffer(fd == -1 ? m_sock : fd, false, bytes); }

int CBaseSock::can_read(int ms) const { return sock_can_readwrite(m_sock, false, ms); }
int CBaseSock::can_write(int ms) const { return sock_can_readwrite(m_sock, true, ms); }
int CBaseSock::can_read(int fd, int ms) { return sock_can_readwrite(fd, false, ms); }
int CBaseSock::can_write(int fd, int ms) { return sock_can_readwrite(fd, true, ms); }
int CBaseSock::can_write(std::deque<int>& fds, int ms) { return socks_can_readwrite(fds, true, ms); }

int CBaseSock::isValidSock(int fd) { return sock_is_closed(fd) ? 1 : 0; }

// The address is initialised first, so a failed call does not leave random bytes in it. The result
// is that of getsockname, 0 on success.
int CBaseSock::getSockName(int fd, sockaddr_storage& addr) {
    initaddr(addr);
    socklen_t len = sizeof(addr);
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
}

std::string CBaseSock::err_str() {
    // Read before anything else, since the calls that build the text may change the error value.
    int e = sock_errno();
    if (e == 0) return std::string();
    char text[300];
    snprintf(text, sizeof(text), "%d: %s", e, os_sock_error_text(e).c_str());
    return text;
}

// On entry len is the number of bytes to write. With a len of 0 the socket is not touched and the
// result is 0.
int CBaseSock::send(int fd, const char* data, int& len, int& err, bool wait) {
    const int want = len;
    int written = 0;
    int waited = 0;
    const int limit = s_nTimeoutWrite * 1000;
    for (;;) {
        if (written >= want) {
            len = written;
            return 0;
        }
        // MSG_NOSIGNAL: a reset peer must cost a return code, not the process
        ssize_t n = sock_send(fd, data + written, static_cast<size_t>(want - written), 0);
        if (n > 0) {
            written += static_cast<int>(n);
            // Progress restarts the clock: the limit bounds one stall, not the whole transfer, so
            // a large block may take much longer than s_nTimeoutWrite.
            waited = 0;
            continue;
        }
        err = sock_errno();
        if (sock_interrupted(err)) continue;
        if (!sock_would_block(err)) {
            log_info("the sock( %s ) send had been abort( %s )", std::to_string(fd).c_str(),
                     std::to_string(err).c_str());
            return kSockWriteFailed;
        }
        if (!wait) {
            // Tells the caller where to resume: with 60 of 100 bytes written, len becomes 60.
            len = written;
            return kWouldBlock;
        }
        for (;;) {
            int r = sock_can_readwrite(fd, true, 20);
            if (r == kOkReady) break;
            if (r == kPollTimeout) {
                // With a limit of 3000 ms, 150 slices reach 3000 and still pass; the 151st gives
                // 3020 and ends the wait.
                waited += 20;
                if (waited > limit) return kSockTimeout;
                continue;
            }
            log_info("the sock( %s ) send had been abort( %s )", std::to_string(fd).c_str(),
                     std::to_string(err).c_str());
            return kSockWriteFailed;
        }
    }
}

int CBaseSock::recv(int fd, char* buf, int& len, int timeout_ms) {
    if (!buf || len <= 0) return kSockBadArgs;
    const int read_limit = s_nTimeoutRead * 1000;
    // The configured limit caps the caller's: 10000 with s_nTimeoutRead at 3 gives 3000. Only -1
    // waits without end; 0 still waits one slice.
    const int limit = timeout_ms == -1 ? -1 : std::min(timeout_ms, read_limit);
    int steps = 0;
    for (;;) {
        int r = sock_can_readwrite(fd, false, 120);
        if (r == kPollTimeout) {
            if (limit == -1) continue;
            ++steps;
            // Whole slices are counted, so 500 ms ends after the fifth (600) and 3000 ms after the
            // 26th (3120). len keeps the buffer size here, so check the result before using it.
            if (static_cast<int64_t>(limit) < static_cast<int64_t>(steps) * 120) return kSockTimeout;
            continue;
        }
        if (r != kOkReady) return kSockFailed;
        ssize_t n = sock_recv(fd, buf, static_cast<size_t>(len), 0);
        if (n > 0) {
            // Returns after the first successful read, which may be shorter than the buffer; a
            // caller that needs a full message has to loop.
            len = static_cast<int>(n);
            return 0;
        }
        if (n == 0) {
            len = 0;
            log_info("the sock( %s ) recv had been close by remote", std::to_string(fd).c_str());
            return kSockPeerClosed;
        }
        const int e = sock_errno();
        // Readiness can be gone by the time of the read, so this goes back to waiting with the
        // slices counted so far.
        if (sock_would_block(e) || sock_interrupted(e)) continue;
        len = 0;
        log_info("the sock( %s ) recv had been abort( %s )", std::to_string(fd).c_str(),
                 std::to_string(e).c_str());
        return kSockFailed;
    }
}

}  // namespace Ferrolite
