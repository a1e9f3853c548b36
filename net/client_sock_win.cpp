/*
 * Connects a TCP socket without blocking past a bounded wait, then serves it from a private thread
 * built around one event object. Callers connect first, start polling second, and disconnect from
 * another thread. Producers only raise a flag and signal the event; the loop gives output its
 * turn, then reads input and hands it to the virtual handlers. A negative result from a pass
 * travels up to the thread body, which ends the loop and reports the close. The stop flag, the
 * write flag and the event are what the two sides share.
 */
#ifdef _WIN32
#include "net/client_sock_win.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

#include "core/log.h"
#include "core/result.h"
#include "net/address.h"
#include "net/client_sock.h"

namespace Ferrolite {

namespace {
// Set while a poll loop runs on the current thread and null elsewhere, so a stop can tell whether
// it would be waiting for itself.
thread_local const CWinClient* t_pollOwner = nullptr;
}  // namespace

int random_processor() {
    // one generator for the process: reseeding with the time on every call
    // gave every client started within the same second the same processor
    static std::mutex lock;
    static std::mt19937 gen(static_cast<std::mt19937::result_type>(time(nullptr)));
    SYSTEM_INFO si{};
    GetSystemInfo(&si);
    const int n = si.dwNumberOfProcessors > 0 ? static_cast<int>(si.dwNumberOfProcessors) : 1;
    std::uniform_int_distribution<int> pick(0, n - 1);
    // The generator is shared and changes with each draw, so the lock must cover the pick.
    std::lock_guard<std::mutex> g(lock);
    return pick(gen);
}

CWinClient::~CWinClient() {
    // a thread that ended by itself still holds its handle
    if (t_pollOwner != this) m_thread.stop();
    if (m_event) WSACloseEvent(m_event);
    m_event = nullptr;
}

// Out-of-range values are pulled in: -1 becomes 0, which checks the socket once without waiting,
// and 60000 becomes 15000.
int CWinClient::connectWait(int timeout_ms) { return std::clamp(timeout_ms, 0, kMaxConnectWait); }

int CWinClient::connectX(const std::string& host, unsigned short port, int timeout_ms) {
    if (host.empty() || port == 0) return kClientNoTarget;
    // CBaseSock::open logs the failure
    if (open(SOCK_STREAM, 0) != 0) {
        m_sock = -1;
        return kClientNoSocket;
    }
    // Must come before the connect: a blocking socket would sit in connect itself and the select
    // below could not limit the wait.
    if (set_nonblocking(m_sock, true) != 0) {
        close();
        return kClientRefused;
    }
    int on = 1;
    set_sockopt(m_sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    const std::string what = "client(" + get_name() + ") connect server(" + host + ":" + std::to_string(port) + ")";
    sockaddr_storage addr{};
    if (!str2addr(host, port, addr)) {
        close();
        return kClientConnectFailed;
    }
    if (::connect(static_cast<SOCKET>(m_sock), reinterpret_cast<sockaddr*>(&addr), addrlength(addr)) != 0) {
        const int e = WSAGetLastError();
        if (e != WSAEWOULDBLOCK) {
            close();
            return kClientConnectFailed;
        }
        // Windows reports a failed connect in the exception set, not as
        // writable: without it a refusal would wait out the whole time-out
        const int wait = connectWait(timeout_ms);
        fd_set wr;
        fd_set ex;
        FD_ZERO(&wr);
        FD_ZERO(&ex);
        FD_SET(static_cast<SOCKET>(m_sock), &wr);
        FD_SET(static_cast<SOCKET>(m_sock), &ex);
        timeval tv{};
        // Splits milliseconds for select: 1500 gives 1 second and 500000 microseconds.
        tv.tv_sec = wait / 1000;
        tv.tv_usec = (wait % 1000) * 1000;
        const int r = ::select(0, nullptr, &wr, &ex, &tv);
        if (r == SOCKET_ERROR) {
            close();
            return kClientSelectFailed;
        }
        if (r == 0) {
            close();
            return kSockTimeout;
        }
        int soerr = 0;
        socklen_t len = sizeof(soerr);
        if (get_sockopt(m_sock, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) {
            log_error("%s has failed2( %d )!", what.c_str(), WSAGetLastError());
            close();
            return kClientRefused;
        }
        // Either sign of failure is enough, since the exception set can flag a socket whose error
        // code reads 0.
        if (soerr != 0 || FD_ISSET(static_cast<SOCKET>(m_sock), &ex)) {
            close();
            return kClientRefused;
        }
    }
    m_connected = true;
    m_peerName = host;
    set_sock_nodelay(m_sock, true);
    return 0;
}

// The poll thread is stopped before the socket is closed, so a pass never works on a closed
// handle.
int CWinClient::disconnect() {
    m_stopped = true;
    wakeup();
    stopPollThread();
    if (m_sock != -1) {
        linger l{};
        l.l_onoff = 0;
        set_sockopt(m_sock, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        ::shutdown(static_cast<SOCKET>(m_sock), SD_BOTH);
        ::closesocket(static_cast<SOCKET>(m_sock));
    }
    m_sock = -1;
    m_connected = false;
    return 0;
}

// The flag is raised before the event is signalled, so the woken pass already sees that output is
// pending.
int CWinClient::putSendEvent(sock_action action) {
    if (action == 0) {
        m_wantWrite = 1;
        // the next pass writes without waiting out its time-out
        if (m_event) WSASetEvent(m_event);
        return 0;
    }
    if (action == 1) m_wantWrite = 0;
    return 0;
}

int CWinClient::handleClose() { return 0; }
int CWinClient::handleOutput() { return 0; }
int CWinClient::handleInput(const char*, int) { return 0; }

int CWinClient::wakeup() {
    if (m_event) WSASetEvent(m_event);
    return 0;
}

// A non-null event marks polling as taken. It outlives a loop that ended by itself, so
// stopPollThread must run before another start succeeds. FD_WRITE is not selected because each
// pass calls handleOutput anyway.
int CWinClient::startPollThread() {
    if (m_event) return -1;
    m_event = WSACreateEvent();
    if (m_event == WSA_INVALID_EVENT || m_event == nullptr ||
        WSAEventSelect(static_cast<SOCKET>(m_sock), m_event, FD_READ | FD_CLOSE) != 0) {
        const int e = WSAGetLastError();
        if (m_event && m_event != WSA_INVALID_EVENT) WSACloseEvent(m_event);
        m_event = nullptr;
        log_error("client ( %s ) sock start poll thread has faied( %d )", get_name().c_str(), e);
        return -2;
    }
    // Cleared before the thread starts; left over from an earlier stop, it would end the new loop
    // at once.
    m_stopped = false;
    set_sock_nodelay(m_sock, true);
    set_nonblocking(m_sock, true);
    // a thread object that ran before is joined first
    m_thread.stop();
    m_thread.set_sink(task_sink(this, &CWinClient::pollThread));
    m_thread.set_name(get_name().empty() ? std::string("client:poll") : get_name());
    m_polling = true;
    if (m_thread.start(0) != 0) {
        m_polling = false;
        WSAEventSelect(static_cast<SOCKET>(m_sock), nullptr, 0);
        WSACloseEvent(m_event);
        m_event = nullptr;
        return -2;
    }
    m_thread.bind_cpu(random_processor());
    return 0;
}

int CWinClient::stopPollThread() {
    m_stopped = true;
    wakeup();
    if (m_event) WSASetEvent(m_event);
    // from its own thread: the loop ends after this pass, the caller returns first
    if (t_pollOwner == this) return 0;
    // Joined before the event is closed, because the loop waits on that handle.
    m_thread.stop();
    if (m_event) {
        if (m_sock != -1) WSAEventSelect(static_cast<SOCKET>(m_sock), nullptr, 0);
        WSACloseEvent(m_event);
        m_event = nullptr;
    }
    return 0;
}

int CWinClient::pollThread(_tagTaskRun& run) {
    auto* self = static_cast<CWinClient*>(run.owner);
    if (!self) return 1001;
    t_pollOwner = self;
    self->m_polling = true;
    int last = 0;
    while (run.check && run.check() && !self->m_stopped.load() && last >= 0) last = self->pollPass();
    // Runs however the loop ended, a requested stop included, and on the poll thread.
    self->handleClose();
    self->m_polling = false;
    t_pollOwner = nullptr;
    return -1;
}

int CWinClient::pollPass() {
    HANDLE ev = m_event;
    if (WSAWaitForMultipleEvents(1, &ev, FALSE, m_waitMs, FALSE) == WSA_WAIT_FAILED) return -1;
    const int out = handleOutput();
    // A full socket is no failure: the output gets another try on the next pass.
    if (out != 0 && out != kWouldBlock) return -2;
    // Even without a signal the next pass comes within 10 or 20 ms. That bounds the delay when a
    // wake-up arrives after handleOutput and is cleared by the WSAEnumNetworkEvents call below,
    // which resets the event.
    m_waitMs = m_wantWrite.load() != 0 ? 10 : 20;
    WSANETWORKEVENTS ne{};
    if (WSAEnumNetworkEvents(static_cast<SOCKET>(m_sock), m_event, &ne) != 0) return -3;
    if (ne.lNetworkEvents & FD_READ) {
        if (ne.iErrorCode[FD_READ_BIT] != 0) printf("FD_READ failed with error %d\n", ne.iErrorCode[FD_READ_BIT]);
        const int r = readAll((ne.lNetworkEvents & FD_CLOSE) != 0);
        if (r != 0) return r;
        // the peer's close came with the data: it is reported only once
        return (ne.lNetworkEvents & FD_CLOSE) ? -3 : 0;
    }
    if (ne.lNetworkEvents & FD_CLOSE) {
        if (ne.iErrorCode[FD_CLOSE_BIT] != 0) printf("FD_CLOSE failed with error %d\n", ne.iErrorCode[FD_CLOSE_BIT]);
        // what came before the close is still handed on
        const int r = readAll(true);
        return r != 0 ? r : -3;
    }
    return 0;
}

int CWinClient::readAll(bool closing) {
    char buf[kReadPiece + 4];
    memset(buf, 0, sizeof(buf));
    for (;;) {
        const int n = ::recv(static_cast<SOCKET>(m_sock), buf, kReadPiece, 0);
        if (n < 0) {
            const int e = WSAGetLastError();
            if (e == WSAEWOULDBLOCK) return 0;
            // a time-out on a non-blocking socket is the keep-alive giving up
            log_info("the sock( %d ) recv had been abort(%d)!", m_sock, e);
            return -4;
        }
        if (n == 0) {
            log_info("the sock( %d ) recv had been close by remote!", m_sock);
            return -5;
        }
        if (m_stopped.load()) return -1;
        // At most kReadPiece bytes were read and the buffer is 4 longer, so the terminator fits
        // even after a full read.
        buf[n] = 0;
        if (handleInput(buf, n) != 0) return -6;
        // A short read means the socket is drained for now: 20000 waiting bytes come as 16384,
        // then 3616, and the loop returns. When closing it reads on until the end of stream, an
        // error or nothing left.
        if (n < kReadPiece && !closing) return 0;
    }
}

}  // namespace Ferrolite
#endif
