/*
 * Runs the receive side of a UDP server on Windows with one worker thread and two events, index 0
 * for stop and index 1 for the socket. start() ties the socket to its event and launches the
 * thread; wait() blocks on both events and calls the read callback when data is signalled. stop()
 * raises event 0, joins the thread and only then closes the events.
 */
#ifdef _WIN32
#include <new>

#include "core/log.h"
#include "core/platform.h"
#include "net/udp_server.h"

namespace Ferrolite {

// One socket can signal one event, so one thread receives; it drains the
// socket on each signal as the epoll threads do.
int udp_work_threads::start(unsigned threads, int sock, const std::string& name, void* server, read_fn on_read) {
    // The count is only checked for range: 8 is accepted and still gives one thread.
    if (threads < 1 || threads > 1000) return -1;
    m_stop.store(false);
    m_sock = sock;
    m_server = server;
    m_onRead = on_read;
    m_threads = new (std::nothrow) CBaseThread[1];
    if (!m_threads) return -2;
    // Manual reset: once stop() sets it, it stays set, so a later wait() ends with -1 too.
    m_events[0] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_events[1] = WSACreateEvent();
    if (!m_events[0] || m_events[1] == WSA_INVALID_EVENT) {
        if (m_events[0]) CloseHandle(m_events[0]);
        if (m_events[1] != WSA_INVALID_EVENT) WSACloseEvent(m_events[1]);
        m_events[0] = m_events[1] = nullptr;
        delete[] m_threads;
        m_threads = nullptr;
        return -3;
    }
    if (WSAEventSelect(static_cast<SOCKET>(sock), m_events[1], FD_READ) != 0)
        log_error("udp-server ( %s ) event select sock has failed( %d )!", name.c_str(), WSAGetLastError());
    m_count = 1;
    m_threads[0].set_sink(task_sink(this, &udp_work_threads::body));
    m_threads[0].set_name("us:event:work0");
    m_threads[0].start(0);
    return 0;
}

int udp_work_threads::stop() {
    if (!m_threads) return 0;
    m_stop.store(true);
    if (m_events[0]) SetEvent(m_events[0]);
    // join before closing anything the thread still waits on
    m_threads[0].stop();
    if (m_sock != -1) WSAEventSelect(static_cast<SOCKET>(m_sock), nullptr, 0);
    if (m_events[0]) CloseHandle(m_events[0]);
    if (m_events[1]) WSACloseEvent(m_events[1]);
    m_events[0] = m_events[1] = nullptr;
    delete[] m_threads;
    m_threads = nullptr;
    m_count = 0;
    return 0;
}

int udp_work_threads::wait(unsigned i, int timeout_ms) {
    if (i >= m_count || !m_events[0]) return -1;
    const DWORD r = WSAWaitForMultipleEvents(2, m_events, FALSE, timeout_ms < 0 ? WSA_INFINITE : DWORD(timeout_ms),
                                             FALSE);
    if (r == WSA_WAIT_TIMEOUT) return 0;
    // With both events set the lowest index is reported, so stop wins over waiting data.
    if (r == WSA_WAIT_EVENT_0) return -1;
    if (r != WSA_WAIT_EVENT_0 + 1) return -1;
    WSANETWORKEVENTS events{};
    // This call also resets the socket's event, which is manual-reset; left set, it would end the
    // next wait at once.
    if (WSAEnumNetworkEvents(static_cast<SOCKET>(m_sock), m_events[1], &events) != 0) return -1;
    if ((events.lNetworkEvents & FD_READ) && m_onRead) m_onRead(m_server, i);
    return 0;
}

}  // namespace Ferrolite
#endif
