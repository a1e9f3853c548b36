/*
 * Runs queued jobs on a small set of threads, lowest standing first. submit() adds a job or, when
 * the queue is full, weighs it against the worst one waiting; work() picks the best, takes it out
 * and runs it unlocked. The queue, the key counts and the running flag change only under m_lock,
 * and stop() empties them before it joins the threads.
 */
#include "rooms/rtc_hash_pool.h"

#include <exception>
#include <new>
#include <utility>

#include "core/log.h"

bool RtcHashPool::start(int threads) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_running) return true;
    m_running = true;
    if (threads <= 0) {
        // With 16 processors half is 8 and is cut to 4; with 2, or 0 for unknown, it is raised to
        // 2.
        const int half = static_cast<int>(std::thread::hardware_concurrency() / 2);
        threads = half < 2 ? 2 : half > kThreads ? kThreads : half;
    }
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
    // Swapped out so that the jobs are destroyed and the threads joined without the lock, which a
    // finishing worker needs. The dropped() callbacks are not called.
    std::deque<entry> dropped;
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_running = false;
        dropped.swap(m_jobs);
        m_keys.clear();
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

size_t RtcHashPool::queued() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_jobs.size();
}

size_t RtcHashPool::standing(const entry& e) const {
    if (e.key.empty()) return e.rank;
    auto it = m_keys.find(e.key);
    return e.rank + (it == m_keys.end() ? 0 : it->second);
}

// The caller holds the lock. A key's count goes down with its job and is erased at zero, so a
// running job no longer weighs on its key.
RtcHashPool::entry RtcHashPool::take(size_t i) {
    entry e = std::move(m_jobs[i]);
    m_jobs.erase(m_jobs.begin() + static_cast<std::ptrdiff_t>(i));
    if (!e.key.empty()) {
        auto it = m_keys.find(e.key);
        if (it != m_keys.end() && --it->second == 0) m_keys.erase(it);
    }
    return e;
}

bool RtcHashPool::submit(std::function<void()> job, int rank, std::function<void()> dropped, const std::string& key) {
    std::function<void()> evicted;
    bool queued = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_running) return false;
        try {
            entry e{std::move(job), std::move(dropped), rank < 0 ? 0 : static_cast<size_t>(rank), key};
            if (m_jobs.size() >= kMaxQueued) {
                // as it would stand once in
                const size_t mine = standing(e) + (key.empty() ? 0 : 1);
                size_t worst = 0;
                // The >= picks the newest among equals; work() compares with < and so takes the
                // oldest.
                for (size_t i = 1; i < m_jobs.size(); ++i)
                    if (standing(m_jobs[i]) >= standing(m_jobs[worst])) worst = i;
                // A newcomer of rank 1 whose key has 3 waiting stands at 1 + 3 + 1 = 5: a worst of
                // 6 gives way, a worst of 5 stays and the newcomer is refused.
                if (standing(m_jobs[worst]) <= mine) return false;
                evicted = std::move(take(worst).dropped);
            }
            m_jobs.push_back(std::move(e));
            if (!key.empty()) ++m_keys[key];
            queued = true;
        } catch (const std::bad_alloc&) {
        }
    }
    // the one given way is told even when the room made went unused
    if (evicted) evicted();
    if (queued) m_wake.notify_one();
    return queued;
}

void RtcHashPool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> g(m_lock);
            m_wake.wait(g, [this] { return !m_running || !m_jobs.empty(); });
            if (!m_running) return;
            size_t best = 0;
            for (size_t i = 1; i < m_jobs.size(); ++i)
                if (standing(m_jobs[i]) < standing(m_jobs[best])) best = i;
            job = std::move(take(best).job);
        }
        try {
            job();
        } catch (const std::exception& e) {
            log_error("rtc-manager hash job failed(%s)", e.what());
        }
    }
}
