#include "rooms/rtc_hash_pool.h"

#include <exception>
#include <new>
#include <utility>

#include "core/log.h"

bool RtcHashPool::start(int threads) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_running) return true;
    m_running = true;
    for (int i = 0; i < threads; ++i) {
        try {
            m_threads.emplace_back([this] { work(); });
        } catch (const std::exception& e) {
            log_error("rtc-manager hash thread failed(%s)", e.what());
            break;
        }
    }
    if (m_threads.empty()) m_running = false;
    return m_running;
}

void RtcHashPool::stop() {
    std::deque<std::function<void()>> dropped;
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_running = false;
        dropped.swap(m_jobs);
        threads.swap(m_threads);
    }
    m_wake.notify_all();
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

bool RtcHashPool::running() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_running;
}

bool RtcHashPool::submit(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_running || m_jobs.size() >= kMaxQueued) return false;
        try {
            m_jobs.push_back(std::move(job));
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    m_wake.notify_one();
    return true;
}

void RtcHashPool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> g(m_lock);
            m_wake.wait(g, [this] { return !m_running || !m_jobs.empty(); });
            if (!m_running) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        try {
            job();
        } catch (const std::exception& e) {
            log_error("rtc-manager hash job failed(%s)", e.what());
        }
    }
}
