/*
 * Runs blocking questions on worker threads and hands each result to a callback. submit checks the
 * limits and queues an entry under m_lock; a worker takes the oldest, asks with the time left,
 * gives the key's place back, then answers. m_keys counts an entry from submit to release, queued
 * or running. stop takes queue and threads out under the lock, joins, and answers the leftovers
 * with false.
 */
#include "core/ask_pool.h"

#include <chrono>
#include <exception>
#include <new>
#include <utility>

#include "core/log.h"

int64_t AskPool::now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool AskPool::start(int threads) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_running) return true;
    // New workers block on m_lock until start returns, and would leave at once if they then found
    // this false.
    m_running = true;
    if (threads <= 0) threads = 1;
    for (int i = 0; i < threads; ++i) {
        try {
            m_threads.emplace_back([this] { work(); });
        } catch (const std::exception& e) {
            log_error("ask pool thread failed(%s)", e.what());
            // The pool goes on with the threads it already has; only with none does start fail.
            break;
        }
    }
    if (m_threads.empty()) m_running = false;
    return m_running;
}

void AskPool::stop() {
    std::deque<entry> dropped;
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_running = false;
        dropped.swap(m_jobs);
        threads.swap(m_threads);
    }
    m_wake.notify_all();
    // Joined without m_lock, since a worker finishing its job needs it in release.
    for (auto& t : threads)
        if (t.joinable()) t.join();
    for (auto& e : dropped) {
        release(e.key);
        if (e.answer) e.answer(false);
    }
}

bool AskPool::running() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_running;
}

int AskPool::outstanding(const std::string& key) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_keys.find(key);
    return it == m_keys.end() ? 0 : it->second;
}

AskPool::refusal AskPool::submit(const std::string& key, int limit_ms, ask_t ask, answer_t answer) {
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_running) return refusal::not_running;
        if (m_jobs.size() >= kMaxQueued) return refusal::queue_full;
        try {
            int& mine = m_keys[key];
            if (mine >= kPerKey) return refusal::key_over;
            m_jobs.push_back(entry{key, now_ms() + (limit_ms > 0 ? limit_ms : 1), std::move(ask), std::move(answer)});
            // Counted only once the entry is queued, so a failed push_back leaves the count as it
            // was.
            ++mine;
        } catch (const std::bad_alloc&) {
            auto it = m_keys.find(key);
            if (it != m_keys.end() && it->second == 0) m_keys.erase(it);
            return refusal::queue_full;
        }
    }
    m_wake.notify_one();
    return refusal::none;
}

void AskPool::release(const std::string& key) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_keys.find(key);
    // Dropping a key at zero keeps the map from growing with each key ever seen.
    if (it != m_keys.end() && --it->second <= 0) m_keys.erase(it);
}

void AskPool::work() {
    for (;;) {
        entry e;
        {
            std::unique_lock<std::mutex> g(m_lock);
            m_wake.wait(g, [this] { return !m_running || !m_jobs.empty(); });
            if (!m_running) return;
            e = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // Queueing uses up the limit: an ask given 3000 ms that waited 1200 has 1800 left.
        const int64_t left = e.deadline - now_ms();
        bool allowed = false;
        if (left > 0) {
            try {
                allowed = e.ask(static_cast<int>(left));
            } catch (const std::exception& x) {
                log_error("ask pool job failed(%s)", x.what());
            }
        }
        // the key's place is free before its answer lets the peer ask again
        release(e.key);
        try {
            if (e.answer) e.answer(allowed);
        } catch (const std::exception& x) {
            log_error("ask pool answer failed(%s)", x.what());
        }
    }
}
