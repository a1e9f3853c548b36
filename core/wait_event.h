#pragma once
#include <pthread.h>
#include <sys/time.h>
#include <ctime>

namespace Ferrolite {

// Absolute real-time deadline ms milliseconds after now, with the carry from
// microseconds into seconds done right (999,500 us + 1 ms is the next second
// + 500,000 ns).
timespec wait_deadline(const timeval& now, int ms);

}  // namespace Ferrolite

// Counting event. The unlimited wait consumes one posted wake-up; the limited
// wait ignores pending ones, blocks for a signal or the deadline and then
// drops every pending wake-up.
class CWaitEvent {
public:
    CWaitEvent() = default;
    virtual ~CWaitEvent() = default;
    CWaitEvent(const CWaitEvent&) = delete;
    CWaitEvent& operator=(const CWaitEvent&) = delete;

    int open();
    int close();
    void wakeup();
    // 0 woken, -1 time-out or not open
    int wait_event(int ms);

    int pending();

private:
    int m_count{0};
    int m_timeout{0};
    bool m_open{false};
    pthread_cond_t m_cond{};
    pthread_mutex_t m_mutex{};
};
