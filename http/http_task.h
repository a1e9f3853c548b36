#pragma once
// The "http:task" workers: per worker one queue of stream output sets and one
// queue of sessions waiting for an answer, each under its own lock.
#include <atomic>
#include <cstdint>
#include <deque>
#include <shared_mutex>
#include <string>

#include "core/jmutex.h"
#include "core/task_thread_pool.h"
#include "core/thread.h"

class RTMPSwapIo;
class HTTPSession;

class HTTPTask {
public:
    HTTPTask() { init(); }
    virtual ~HTTPTask();
    HTTPTask(const HTTPTask&) = delete;
    HTTPTask& operator=(const HTTPTask&) = delete;

    void init();
    // 0, 2017 bad record directory, 1005 no memory, 2022 threads not started
    int start();
    void stop();
    // 1 when the pass did work (a session answered counts), else 0: a session
    // that only waits for its time leaves the worker to its idle sleep
    int exec(int worker);

    void add_swapio(RTMPSwapIo* io);
    void del_swapio(RTMPSwapIo* io);
    void add_m3u8(HTTPSession* session);
    void del_m3u8(HTTPSession* session);
    std::string dump();

    bool is_run() const { return m_pool.isRun(); }
    int count() const { return m_count; }

    static int cache_write_thread(Ferrolite::_tagTaskRun& run);

    // The stream hub's output sets are opaque here: the hub installs how one
    // is drained and which record directory it writes to.
    static int (*s_swapProcess)(RTMPSwapIo* io);
    static int (*s_swapIndex)(RTMPSwapIo* io);

    static constexpr int kBadPath = 2017;
    static constexpr int kNoThread = 2022;

private:
    void free_arrays();
    int worker_of(HTTPSession* session) const;

    // Held shared by every caller from outside the workers for as long as it
    // uses the arrays, and exclusively by start and stop while they make or
    // free them: a session ending on a work thread while the pool stops never
    // meets a freed lock or queue. The workers need no hold: stop joins them
    // before it frees anything.
    // Lock order: this, then an output or a waiting lock, then a connection's
    // send lock; the two locks of one worker are never held together.
    mutable std::shared_mutex m_arrays;
    JMutex* m_waitLocks{nullptr};
    JMutex* m_ioLocks{nullptr};
    std::deque<HTTPSession*>* m_waits{nullptr};
    std::deque<RTMPSwapIo*>* m_ios{nullptr};
    std::atomic<int64_t>* m_alive{nullptr};  // ms, stamped at each keep-running check
    int m_count{0};
    Ferrolite::CTaskThreadPool m_pool;
};
