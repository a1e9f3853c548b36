#pragma once
// The signalling service's password work (the slow key derivations of logins
// and registrations) on a few threads of its own: a peer's attempts never take
// a connection's work thread, and however many arrive, no more than the pool's
// threads hash at once. Owned by the service from start to stop.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class RtcHashPool {
public:
    static constexpr int kThreads = 2;
    // jobs waiting beyond the running ones; a burst past it is refused
    static constexpr size_t kMaxQueued = 256;

    RtcHashPool() = default;
    ~RtcHashPool() { stop(); }
    RtcHashPool(const RtcHashPool&) = delete;
    RtcHashPool& operator=(const RtcHashPool&) = delete;

    // false when no thread could be started
    bool start(int threads = kThreads);
    // waiting jobs are dropped, running ones finish, the threads are joined
    void stop();
    bool running();
    // false when not running or the queue is full: the job is not run
    bool submit(std::function<void()> job);

private:
    void work();

    // Lock order: alone; jobs run outside it.
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    std::vector<std::thread> m_threads;
    bool m_running{false};
};
