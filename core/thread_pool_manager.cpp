/*
 * Drives the registered worker pools and the millisecond timers from one scheduler thread. The
 * scheduler calls back with an event id, which leads either to a pass over the pools or to a pass
 * over the timers. Each list has its own lock, held for the whole pass, so removing an entry from
 * another thread waits until the pass is over. Pools are kept as borrowed pointers and must be
 * removed before they are destroyed, while timers are stored as copies.
 */
#include "core/thread_pool_manager.h"
#include <algorithm>
#include "core/log.h"
#include "core/result.h"

namespace Ferrolite {

namespace {
constexpr int64_t kPoolEvent = 1000;
constexpr int64_t kTimerEvent = 1003;
}  // namespace

// Built before the logger (which registers a timer here) and so destroyed after it.
CThreadPoolManager ThreadPoolManager __attribute__((init_priority(200)));

CThreadPoolManager::CThreadPoolManager() {
    m_pool_lock.init();
    m_timer_lock.init();
}

CThreadPoolManager::~CThreadPoolManager() {
    // a thread left running would dispatch into a destroyed object at exit
    if (m_started) stop();
    AutoLock guard(m_timer_lock);
    m_timers.clear();
}

int CThreadPoolManager::start() {
    if (m_started) return kOk;
    m_sched.set_name("thread:manager");
    // The sink carries this object as owner, which is how the static run_thread_proc finds its way
    // back to it.
    m_sched.set_sink(task_sink(this, &CThreadPoolManager::run_thread_proc));
    m_sched.set_timer(kPoolEvent, 10, nullptr, nullptr);
    m_sched.set_timer(kTimerEvent, m_timer_period, nullptr, nullptr);
    m_sched.start(10);
    m_started = 1;
    log_debug("thread-manager has been start!");
    return kOk;
}

int CThreadPoolManager::stop() {
    m_sched.kill_timer(kTimerEvent);
    m_sched.stop();
    m_started = 0;
    {
        AutoLock guard(m_pool_lock);
        if (!m_pools.empty()) {
            log_info("thread-manager queue pool size: %d", static_cast<int>(m_pools.size()));
            m_pools.clear();
        }
    }
    {
        AutoLock guard(m_timer_lock);
        if (!m_timers.empty()) {
            log_info("thread-manager task pool size: %d", static_cast<int>(m_timers.size()));
            m_timers.clear();
        }
    }
    log_debug("thread-manager has been stop!");
    return kOk;
}

void CThreadPoolManager::add_pool(CDispatchPool* pool) {
    if (pool == nullptr) return;
    AutoLock guard(m_pool_lock);
    // A pool already registered keeps its event id; one removed and added again gets a new one.
    if (std::find(m_pools.begin(), m_pools.end(), pool) != m_pools.end()) return;
    pool->setEventID(m_next_event++);
    m_pools.push_back(pool);
    // m_count covers pools and timers together, so the logged number is not the pool count: 2
    // pools and 3 timers give 5.
    const int all = ++m_count;
    log_debug("thread-pool ( %s ) has been add_pool, all : %d!", pool->getName().c_str(), all);
}

void CThreadPoolManager::del_pool(CDispatchPool* pool) {
    if (pool == nullptr) return;
    AutoLock guard(m_pool_lock);
    auto it = std::find(m_pools.begin(), m_pools.end(), pool);
    if (it == m_pools.end()) return;
    m_pools.erase(it);
    const int all = --m_count;
    log_debug("thread-pool ( %s ) has been del_pool, all : %d!", pool->getName().c_str(), all);
}

// A taken id returns false and leaves the stored timer as it is. Later changes to the caller's
// struct have no effect on the copy. A timer whose last time is still zero is due on the next
// pass, since the time since 1970 exceeds any 16-bit interval.
bool CThreadPoolManager::add_timer(_tagTaskTimer& timer) {
    AutoLock guard(m_timer_lock);
    if (m_timers.find(timer.id) != m_timers.end()) return false;
    m_timers.emplace(timer.id, timer);
    ++m_count;
    return true;
}

// Removes also while stopped, so a timer added and deleted meanwhile does
// not come back at the next start.
bool CThreadPoolManager::del_timer(int64_t id) {
    AutoLock guard(m_timer_lock);
    if (m_timers.erase(id) == 0) return false;
    --m_count;
    return true;
}

bool CThreadPoolManager::has_timer(int64_t id) {
    AutoLock guard(m_timer_lock);
    return m_timers.find(id) != m_timers.end();
}

// The lock stays held while dispatchTask runs, so a pool that is slow to start a worker delays the
// other pools and any add_pool or del_pool.
int CThreadPoolManager::run_pool() {
    AutoLock guard(m_pool_lock);
    for (CDispatchPool* pool : m_pools) {
        pool->dispatchTask();
        if (pool->getWorkMode() == 1) pool->checkDelayThread();
    }
    return m_pools.empty() ? kOk : kContinue;
}

int CThreadPoolManager::run_timer() {
    bool ran = false;
    bool any = false;
    {
        AutoLock guard(m_timer_lock);
        for (auto it = m_timers.begin(); it != m_timers.end();) {
            task_time_item& t = it->second;
            timeval now{};
            gettimeofday(&now, nullptr);
            const int64_t elapsed = static_cast<int64_t>(now.tv_sec - t.last.tv_sec) * 1000 +
                                    static_cast<int64_t>(now.tv_usec - t.last.tv_usec) / 1000;
            // unsigned: a clock set back makes the timer due
            if (static_cast<uint64_t>(t.interval) <= static_cast<uint64_t>(elapsed)) {
                // Restamped before the callback, so its running time counts towards the next
                // interval. The stamp is the moment of firing, not the due time: with checks every
                // 10 ms, a 25 ms timer fires at 30 and is next measured from there.
                gettimeofday(&t.last, nullptr);
                ran = true;
                const int r = t.callback != nullptr ? t.callback(t) : kOk;
                if (r == 0) {
                    // erase returns the next entry, so the loop must skip its own increment or it
                    // would pass over a timer.
                    it = m_timers.erase(it);
                    --m_count;
                    continue;
                }
            }
            ++it;
        }
        any = !m_timers.empty();
    }
    // Polls at the shorter setting of 3 while timers remain, and at 10 once none are left.
    m_sched.set_timeout(any ? 3 : 10);
    return ran ? kContinue : kOk;
}

int CThreadPoolManager::run_event(int64_t id, const std::function<int()>&) {
    if (id == kPoolEvent) return run_pool();
    if (id == kTimerEvent) return run_timer();
    return kOk;
}

// The result of run_event is dropped here, so the scheduler gets kOk whatever the pass returned.
int CThreadPoolManager::run_thread_proc(_tagTaskRun& run) {
    auto* self = static_cast<CThreadPoolManager*>(run.owner);
    if (self != nullptr) self->run_event(run.id, run.check);
    return kOk;
}

}  // namespace Ferrolite
