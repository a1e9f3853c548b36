#pragma once
// Wakes a thread that waits for queued data. A ring is kept until the next
// wait takes it, so data queued between the consumer's last look at its queue
// and its wait is never left waiting out the time-out. Any thread rings; one
// thread waits.
#include <chrono>
#include <condition_variable>
#include <mutex>

class DataBell {
public:
    void ring() {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_rung = true;
        }
        m_cv.notify_one();
    }
    // true when rung (now or since the last wait), false after ms without
    bool wait(int ms) {
        std::unique_lock<std::mutex> g(m_lock);
        const bool rung = m_cv.wait_for(g, std::chrono::milliseconds(ms), [this] { return m_rung; });
        m_rung = false;
        return rung;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_rung{false};
};
