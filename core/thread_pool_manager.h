#pragma once
#include <sys/time.h>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include "core/jmutex.h"
#include "core/task_scheduler.h"

namespace Ferrolite {

struct _tagTaskTimer;
typedef _tagTaskTimer task_time_item;

// A millisecond timer. The callback gets the manager's stored copy; it returns
// 0 to have the timer removed, anything else (by convention 2023) keeps it.
struct _tagTaskTimer {
    int64_t id{0};  // callers use an object's address (+1 for a second timer)
    uint16_t kind{0};
    void* user{nullptr};
    std::function<int()> fn;  // carried along, never called
    uint16_t interval{0};     // ms
    timeval last{};           // restamped whenever the timer fires
    int (*callback)(task_time_item&){nullptr};
};

// What the manager's 10 ms dispatch needs of a worker pool; the elastic
// pools implement it.
class CDispatchPool {
public:
    virtual ~CDispatchPool() = default;
    virtual std::string getName() const = 0;
    virtual void setEventID(unsigned id) = 0;
    virtual int getWorkMode() const = 0;  // 1: report blocked workers after each dispatch
    virtual int dispatchTask() = 0;
    virtual void checkDelayThread() = 0;
};

// Owns the "thread:manager" thread: dispatches the registered pools every
// 10 ms and runs the millisecond timers.
//
// Lock order: pool-list lock, then the pools' own locks. Timer callbacks run
// with the timer lock held and may take the logger's queue lock or an
// engine's work-thread lock after it; they never add, delete or query
// timers (the lock is not recursive), and del_timer returning means the
// timer's callback is not running.
class CThreadPoolManager {
public:
    CThreadPoolManager();
    virtual ~CThreadPoolManager();
    CThreadPoolManager(const CThreadPoolManager&) = delete;
    CThreadPoolManager& operator=(const CThreadPoolManager&) = delete;

    int start();
    int stop();
    bool is_started() const { return m_started.load() != 0; }

    void add_pool(CDispatchPool* pool);
    void del_pool(CDispatchPool* pool);

    bool add_timer(_tagTaskTimer& timer);
    bool del_timer(int64_t id);
    bool has_timer(int64_t id);

    int run_pool();
    int run_timer();
    int run_event(int64_t id, const std::function<int()>& check);
    static int run_thread_proc(_tagTaskRun& run);

    int registrations() const { return m_count.load(); }
    CTaskScheduler& scheduler() { return m_sched; }

private:
    std::atomic<uint8_t> m_started{0};
    unsigned m_next_event{1010};
    // changed under two different locks (pools and timers)
    std::atomic<int> m_count{0};
    int m_timer_period{10};
    CTaskScheduler m_sched;
    JMutex m_pool_lock;
    std::deque<CDispatchPool*> m_pools;
    JMutex m_timer_lock;
    std::unordered_map<int64_t, task_time_item> m_timers;
};

extern CThreadPoolManager ThreadPoolManager;

}  // namespace Ferrolite
