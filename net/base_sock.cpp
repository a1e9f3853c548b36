#include "net/base_sock.h"

#include <deque>
#include <mutex>
#include <string>

#include "core/log.h"
#include "core/thread_pool_manager.h"
#include "net/address.h"

namespace Ferrolite {

std::atomic<int32_t> CBaseSock::s_nCount{0};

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
void CBaseSock::setMaxWriteRatio(int32_t ratio) { s_nMaxWriteRatio = ratio; }
void CBaseSock::setMaxReadRatio(int32_t ratio) { s_nMaxReadRatio = ratio; }
void CBaseSock::setTcpSendCache(int32_t bytes) { s_nTcpSendCache = bytes; }
void CBaseSock::setTcpRecvCache(int32_t bytes) { s_nTcpRecvCache = bytes; }
void CBaseSock::setMaxWriteBuffer(int32_t bytes) { s_nMaxWriteBuf = bytes; }
void CBaseSock::setMaxReadBuffer(int32_t bytes) { s_nMaxReadBuf = bytes; }
void CBaseSock::setUdpMtuSize(int32_t bytes) { s_nUdpMtuSize = bytes; }
void CBaseSock::setHeartbeat(int32_t seconds) { s_nHeartbeat = seconds < 6 ? 6 : seconds; }
void CBaseSock::setMaxIdle(int32_t seconds) { s_nMaxIdle = seconds < 18 ? 18 : seconds; }

namespace {
// orders the start and stop of the manager when two threads cross 0 together
std::mutex g_initLock;
}

int CBaseSock::inital() {
    std::lock_guard<std::mutex> guard(g_initLock);
    if (s_nCount.load() > 0) return ++s_nCount;
    ThreadPoolManager.start();
    int n = ++s_nCount;
    load_all_ip();
    std::deque<std::string> lines;
    dump_all_ip(lines);
    for (const auto& l : lines) log_info("%s", l.c_str());
    return n;
}

int CBaseSock::unInital() {
    std::lock_guard<std::mutex> guard(g_initLock);
    if (s_nCount.load() <= 0) return 0;
    int n = --s_nCount;
    if (n == 0) {
        ThreadPoolManager.stop();
        s_allAddr.clear();
    }
    return n;
}

}  // namespace Ferrolite
