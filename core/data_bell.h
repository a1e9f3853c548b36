#pragma once
// Wakes a thread that waits for queued data. A ring is kept until the next
// wait takes it, so data queued between the consumer's last look at its queue
// and its wait is never left waiting out the time-out. Any thread rings; one
// thread waits.
//
// A ring while nobody waits costs two atomics and no lock: ports ring for
// every datagram of a busy stream. Both sides write their own flag, then read
// the other's, all seq_cst, so at least one sees the other: a ringer that
// sees no waiter leaves m_rung for the waiter's look before it sleeps; a
// waiter that saw no ring holds the lock until it sleeps, so the ringer's
// notify, taken under the lock, comes after.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

class DataBell {
public:
    void ring() {
        m_rung.store(true);
        if (!m_waiting.load()) return;
        { std::lock_guard<std::mutex> g(m_lock); }
        m_cv.notify_one();
    }
    // true when rung (now or since the last wait), false after ms without
    bool wait(int ms) {
        std::unique_lock<std::mutex> g(m_lock);
        m_waiting.store(true);
        m_cv.wait_for(g, std::chrono::milliseconds(ms), [this] { return m_rung.load(); });
        m_waiting.store(false);
        return m_rung.exchange(false);
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::atomic<bool> m_rung{false};
    std::atomic<bool> m_waiting{false};
};
