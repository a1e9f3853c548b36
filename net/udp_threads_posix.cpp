/*
 * Gives each work thread its own epoll set, holding the shared socket and a private pipe, so that
 * a thread blocked without a timeout can be woken. start builds the sets and launches the threads,
 * wait turns one epoll event into a read callback or an order to end, and stop raises the flag,
 * writes to the pipes, joins and then frees the arrays.
 */
#ifndef _WIN32
#include <sched.h>
#include <sys/epoll.h>

#include <cerrno>
#include <new>

#include "core/log.h"
#include "core/platform.h"
#include "net/udp_server.h"

namespace Ferrolite {

int udp_work_threads::start(unsigned threads, int sock, const std::string& name, void* server, read_fn on_read) {
    if (threads < 1 || threads > 1000) return -1;
    m_stop.store(false);
    m_sock = sock;
    m_server = server;
    m_onRead = on_read;
    m_threads = new (std::nothrow) CBaseThread[threads];
    if (!m_threads) return -2;
    m_pipes = new (std::nothrow) int[threads][2];
    if (!m_pipes) {
        delete[] m_threads;
        m_threads = nullptr;
        return -3;
    }
    m_epolls = new (std::nothrow) int[threads];
    if (!m_epolls) {
        delete[] m_pipes;
        m_pipes = nullptr;
        delete[] m_threads;
        m_threads = nullptr;
        return -4;
    }
    // Set before the first thread starts, because wait refuses an index that is not below m_count.
    m_count = threads;
    for (unsigned i = 0; i < threads; ++i) {
        m_pipes[i][0] = m_pipes[i][1] = -1;
        m_epolls[i] = epoll_create1(EPOLL_CLOEXEC);
        if (m_epolls[i] < 0) {
            m_epolls[i] = -1;
            continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLERR | EPOLLHUP;
        if (pipe2(m_pipes[i], O_CLOEXEC) != 0) m_pipes[i][0] = m_pipes[i][1] = -1;
        // wait compares this value to tell the wake-up pipe from the socket.
        ev.data.fd = m_pipes[i][0];
        if (m_pipes[i][0] < 0 || epoll_ctl(m_epolls[i], EPOLL_CTL_ADD, m_pipes[i][0], &ev) != 0)
            log_error("epoll-userver ( %s ) epoll_ctl pipe has failed!", name.c_str());
        ev.data.fd = sock;
        if (epoll_ctl(m_epolls[i], EPOLL_CTL_ADD, sock, &ev) != 0)
            log_error("epoll-userver ( %s ) epoll_ctl sock has failed!", name.c_str());
        m_threads[i].set_sink(task_sink(this, &udp_work_threads::body));
        m_threads[i].set_name("us:epoll:work" + std::to_string(i));
        m_threads[i].start(static_cast<int>(i));
    }
    return 0;
}

int udp_work_threads::stop() {
    if (!m_threads) return 0;
    // The flag goes up before the byte is written, so a thread woken by the pipe finds m_stop set.
    m_stop.store(true);
    sched_yield();
    for (unsigned i = 0; i < m_count; ++i)
        if (m_pipes[i][1] >= 0) {
            // One byte is enough: wait does not read it, so the level-triggered pipe stays
            // readable.
            ssize_t w = ::write(m_pipes[i][1], "w", 1);
            (void)w;
        }
    // join before closing anything the threads still wait on or read from
    for (unsigned i = 0; i < m_count; ++i) m_threads[i].stop();
    for (unsigned i = 0; i < m_count; ++i) {
        if (m_epolls[i] >= 0) ::close(m_epolls[i]);
        if (m_pipes[i][0] >= 0) ::close(m_pipes[i][0]);
        if (m_pipes[i][1] >= 0) ::close(m_pipes[i][1]);
    }
    delete[] m_pipes;
    m_pipes = nullptr;
    delete[] m_threads;
    m_threads = nullptr;
    delete[] m_epolls;
    m_epolls = nullptr;
    m_count = 0;
    return 0;
}

int udp_work_threads::wait(unsigned i, int timeout_ms) {
    if (i >= m_count || m_epolls[i] < 0) return -1;
    epoll_event ev{};
    int n = epoll_wait(m_epolls[i], &ev, 1, timeout_ms);
    // An interrupted wait counts as a pass without events, so the thread's loop goes on.
    if (n < 0) return errno == EINTR ? 0 : -1;
    if (n == 0) return 0;
    if (ev.data.fd == m_pipes[i][0]) return -1;
    // The callback's result is not passed on, so an error from it does not end the thread's loop.
    if ((ev.events & EPOLLIN) && m_onRead) m_onRead(m_server, i);
    return 0;
}

}  // namespace Ferrolite
#endif
