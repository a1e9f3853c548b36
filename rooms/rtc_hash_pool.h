#pragma once
// The signalling service's password work (the slow key derivations of logins
// and registrations) on a few threads of its own: a peer's attempts never take
// a connection's work thread, and however many arrive, no more than the pool's
// threads hash at once. A job carries a rank (its address's failures, say)
// and a key (its address): it stands at its rank plus the jobs of its key
// waiting, lower first, and a full queue makes room for a lower standing by
// dropping the newest of the highest, so those who send many at once or
// fail often wait behind, or give way to, those who do not. Owned by the
// service from start to stop.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class RtcHashPool {
public:
    // at most; half the processors, two at least: a wave of first attempts
    // from many addresses is through sooner, and the I/O threads keep theirs
    static constexpr int kThreads = 4;
    // jobs waiting beyond the running ones; a burst past it is refused
    static constexpr size_t kMaxQueued = 256;

    RtcHashPool() = default;
    ~RtcHashPool() { stop(); }
    RtcHashPool(const RtcHashPool&) = delete;
    RtcHashPool& operator=(const RtcHashPool&) = delete;

    // false when no thread could be started; 0 threads: as many as fit
    bool start(int threads = 0);
    // waiting jobs are dropped, running ones finish, the threads are joined
    void stop();
    bool running();
    // false when not running, or the queue is full of standings no higher:
    // the job is not run. A job dropped later for a lower standing has
    // dropped() called instead, on the submitting thread, never under the
    // pool's lock. An empty key is a key of its own.
    bool submit(std::function<void()> job, int rank = 0, std::function<void()> dropped = {},
                const std::string& key = std::string());
    size_t queued();

private:
    void work();

    // Lock order: alone; jobs run outside it.
    std::mutex m_lock;
    std::condition_variable m_wake;
    struct entry {
        std::function<void()> job;
        std::function<void()> dropped;
        size_t rank{0};
        std::string key;
    };
    size_t standing(const entry& e) const;
    // takes the entry at i out of the queue
    entry take(size_t i);
    std::deque<entry> m_jobs;
    // waiting jobs by key
    std::unordered_map<std::string, size_t> m_keys;
    std::vector<std::thread> m_threads;
    bool m_running{false};
};
