/*
 * Converts a relative time-out into an absolute deadline and implements a counting event on a
 * mutex and condition variable. Until open() has run, wakeup() does nothing, wait_event() returns
 * -1 and pending() reports 0.
 */
#include "core/wait_event.h"
#include <cerrno>

namespace Ferrolite {

timespec wait_deadline(const timeval& now, int ms) {
    // Whole seconds of ms are added separately, so only the remainder can carry: 800,000 us +
    // 2,300 ms gives rest_us 1,100,000, hence 2 + 1 seconds and 100,000,000 ns.
    const long long rest_us = static_cast<long long>(now.tv_usec) + static_cast<long long>(ms % 1000) * 1000;
    timespec ts{};
    ts.tv_sec = now.tv_sec + ms / 1000 + static_cast<time_t>(rest_us / 1000000);
    ts.tv_nsec = static_cast<long>((rest_us % 1000000) * 1000);
    return ts;
}

}  // namespace Ferrolite

int CWaitEvent::open() {
    m_count = 0;
    pthread_cond_init(&m_cond, nullptr);
    pthread_mutex_init(&m_mutex, nullptr);
    m_open = true;
    return 0;
}

int CWaitEvent::close() {
    // Destroying a condition or mutex twice is undefined, so the flag makes a repeated close()
    // harmless.
    if (m_open) {
        pthread_cond_destroy(&m_cond);
        pthread_mutex_destroy(&m_mutex);
    }
    m_open = false;
    return 0;
}

void CWaitEvent::wakeup() {
    if (!m_open) return;
    pthread_mutex_lock(&m_mutex);
    if (m_count == 0) pthread_cond_signal(&m_cond);
    ++m_count;
    pthread_mutex_unlock(&m_mutex);
}

int CWaitEvent::wait_event(int ms) {
    if (!m_open) return -1;
    pthread_mutex_lock(&m_mutex);
    m_timeout = ms;
    int result = 0;
    if (ms <= 0) {
        while (m_count == 0) pthread_cond_wait(&m_cond, &m_mutex);
        --m_count;
    } else {
        timeval now{};
        // The condition was initialised with default attributes and so measures deadlines on the
        // real-time clock, which gettimeofday also reads.
        gettimeofday(&now, nullptr);
        const timespec deadline = Ferrolite::wait_deadline(now, ms);
        if (pthread_cond_timedwait(&m_cond, &m_mutex, &deadline) == ETIMEDOUT) result = -1;
        m_count = 0;
    }
    pthread_mutex_unlock(&m_mutex);
    return result;
}

int CWaitEvent::pending() {
    if (!m_open) return 0;
    pthread_mutex_lock(&m_mutex);
    const int n = m_count;
    pthread_mutex_unlock(&m_mutex);
    return n;
}
