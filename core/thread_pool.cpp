/*
 * Runs queued tasks on a set of worker threads that grows and shrinks with the load. When no
 * worker is busy and one is idle, a task goes straight into that worker's one-task slot, otherwise
 * into a queue chosen by its key. The manager's dispatch wakes or creates one worker at a time,
 * and a woken worker drains the queues before listing itself as idle again. Workers idle for too
 * long are joined and deleted from the dispatch. The pool must be started before tasks are put,
 * and stopping it unregisters it before workers are destroyed and queued tasks freed.
 */
#include "core/thread_pool.h"
#include <sys/time.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include "core/log.h"
#include "core/os.h"
#include "core/result.h"

namespace Ferrolite {

namespace {

int online_processors() { return os_online_processors(); }

int64_t to_us(const time_duration& t) {
    return t.sec * 1000000 + t.usec;
}

int64_t now_us() {
    return to_us(now_duration());
}

// Splits both stamps back into seconds and microseconds so that elapsed_ms alone decides rounding
// and 32-bit wrap.
int32_t elapsed_us_ms(int64_t from_us, int64_t to_us_) {
    time_duration a{from_us / 1000000, from_us % 1000000};
    time_duration b{to_us_ / 1000000, to_us_ % 1000000};
    return elapsed_ms(a, b);
}

bool remove_from(std::deque<CThreadPool::CThread*>& list, CThreadPool::CThread* w) {
    auto it = std::find(list.begin(), list.end(), w);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

}  // namespace

time_duration now_duration() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return time_duration{static_cast<int64_t>(tv.tv_sec), static_cast<int64_t>(tv.tv_usec)};
}

int32_t elapsed_ms(const time_duration& from, const time_duration& to) {
    // Multiplied as unsigned so that a huge gap wraps instead of overflowing a signed int. The
    // microsecond part may be negative and corrects the result: from 10.900 s to 12.100 s gives
    // 2000 - 800 = 1200.
    const int32_t sec = static_cast<int32_t>(static_cast<uint32_t>(to.sec - from.sec) * 1000u);
    return sec + static_cast<int32_t>((to.usec - from.usec) / 1000);
}

// ---- worker ----------------------------------------------------------------

CThreadPool::CThread::CThread(CThreadPool* pool) : m_pool(pool) {
    init();
}

// Joining first means the worker can no longer empty its slot at the same time. A task handed over
// but not yet taken goes to freeTask, a virtual of the pool, so the pool's subclass must still be
// alive here.
CThreadPool::CThread::~CThread() {
    stop();
    void* task = take_direct();
    if (task != nullptr && m_pool != nullptr) m_pool->freeTask(0, task);
}

void CThreadPool::CThread::stamp_idle() {
    m_idle_since.store(now_us());
}

int CThreadPool::CThread::start() {
    if (m_running) return 0;
    // A thread that left its loop by itself still has a handle to join before a new one takes its
    // place.
    if (m_handle != 0) {
        pthread_join(m_handle, nullptr);
        m_handle = 0;
    }
    m_stop = 0;
    stamp_idle();
    pthread_t th{};
    const int err = pthread_create(&th, nullptr, &CThread::thread_proc, this);
    if (err != 0) {
        log_error("%s start failed( %d )", "Thread", err);
        m_handle = 0;
        return -1;
    }
    m_handle = th;
    // polled finely so that growing the pool costs no fixed 20 ms per worker;
    // the bound is the same 64 x 20 ms
    for (int i = 0; i < 64 * 20; ++i) {
        if (m_running) return 0;
        usleep(1000);
    }
    // One last look, for a thread that came up during the final sleep; the polling adds up to
    // about 1.28 s.
    if (m_running) return 0;
    stop();
    log_error("CThread::Start - start failed. ( run )");
    return -2;
}

// m_stop is raised before the wake-up so that a worker leaving wait sees it and ends its loop. The
// join lasts until a task in progress returns, so the caller must be another thread and must not
// hold the idle-list or worker-list lock, which the worker may still need on its way out.
int CThreadPool::CThread::stop() {
    m_stop = 1;
    if (m_running) {
        wakeup();
        usleep(20 * 1000);
    }
    if (m_handle != 0) pthread_join(m_handle, nullptr);
    m_handle = 0;
    return 0;
}

// The low 32 bits of m_self as eight hex digits, so 0x7F12345678 reads as 12345678.
std::string CThreadPool::CThread::getName() const {
    char buf[32];
    snprintf(buf, sizeof(buf), "%08X",
             static_cast<unsigned>(static_cast<uint64_t>(m_self.load()) & 0xFFFFFFFFu));
    return buf;
}

void CThreadPool::CThread::updateState(long id, time_duration& t) {
    if (id != -1) m_task_start.store(to_us(t));
}

void* CThreadPool::CThread::thread_proc(void* self) {
    static_cast<CThread*>(self)->loop();
    return nullptr;
}

// A worker sleeps first and works only after a wake-up, so whoever creates one must either list it
// as idle or wake it. Once awake it calls runTask until that returns false, then goes back on the
// idle list. The stop flags are tested after the sleep and again after the work, so a stopping
// worker normally does not list itself again.
void CThreadPool::CThread::loop() {
    enter_thread();
    for (;;) {
        m_waiting = 1;
        wait(0);
        if (m_stop || !m_pool->isRun()) break;
        // measured from the wake-up too, so a worker that finds nothing to
        // do is not taken for one stuck since its last task
        m_task_start.store(now_us());
        // Cleared after the start time is stored: checkDelayThread skips waiting workers, and in
        // the other order it could measure from the previous task.
        m_waiting = 0;
        m_pool->updateRunThread(true);
        while (!m_stop && m_pool->isRun() && m_pool->runTask(this, true)) {
        }
        m_pool->updateRunThread(false);
        if (m_stop || !m_pool->isRun()) break;
        m_pool->putIdleThread(this);
    }
    m_running = 0;
}

// ---- pool ------------------------------------------------------------------

CThreadPool::CThreadPool() {
    m_max_threads = online_processors();
    m_load_lock.init();
    m_idle_lock.init();
    m_worker_lock.init();
}

CThreadPool::~CThreadPool() = default;

void CThreadPool::setMaxThreadCount(int n) {
    if (n > 0) m_max_threads = n;
}

void CThreadPool::setMaxIdleTime(int s) {
    if (s > 0) m_max_idle = s * 1000;
}

void CThreadPool::setMaxBlockTime(int s) {
    if (s > 0) m_max_block = s * 1000;
}

void CThreadPool::setMaxCanDropCount(int n) {
    if (n > 0) m_max_drop = n;
}

int CThreadPool::setMaxAccTaskCount(int n) {
    // A negative limit is stored as 0, and the caller gets back the value really in force.
    m_max_acc = n < 0 ? 0 : n;
    return m_max_acc;
}

// The two locks are taken one after the other, never nested, so the two counts can come from
// slightly different moments.
void CThreadPool::getWorkThreadCount(int& all, int& idle) {
    {
        AutoLock guard(m_worker_lock);
        all = static_cast<int>(m_workers.size());
    }
    AutoLock guard(m_idle_lock);
    idle = static_cast<int>(m_idle.size());
}

void CThreadPool::updateRunThread(bool up) {
    AutoLock guard(m_worker_lock);
    if (up)
        ++m_busy;
    else
        --m_busy;
}

int CThreadPool::start() {
    return start(1, m_max_threads);
}

int CThreadPool::start(int min, int max) {
    // A max of 0 keeps the current limit, which starts as the processor count. A min of 0 is valid
    // too: the first worker is then made by a dispatch that finds a task.
    if (max == 0) max = m_max_threads;
    if (min < 0 || max < 1 || max < min) {
        log_error("thread-pool( %s, min: %d, max: %d ) start failed.", m_name.c_str(), min, max);
        return kFailed;
    }
    m_max_threads = max;
    m_min_threads = min;
    m_peak = 0;
    // A dispatch may arrive as soon as the pool is registered. On a stopped pool it returns at
    // once, because m_stopped is cleared only after m_run is set.
    ThreadPoolManager.add_pool(this);
    m_run = 1;
    m_stopped = 0;
    // Drops workers left from an earlier run. startThread has to come after m_stopped is cleared,
    // since activeThread makes nothing while it is set.
    stopThread();
    startThread();
    {
        AutoLock guard(m_load_lock);
        m_msg_count = 0;
        m_max_time = 20;
        m_avg_time = 0;
    }
    log_debug("thread-pool( %s, min: %d, max: %d ) start success.", m_name.c_str(), min, max);
    return kOk;
}

int CThreadPool::stop() {
    // Set before anything else: new tasks are refused, activeThread makes no more workers, and a
    // worker still draining the queues frees tasks instead of running them.
    m_stopped = 1;
    // unregistered first: del_pool waits for a dispatch in progress, after
    // which no dispatch holds a worker that stopThread is about to destroy
    ThreadPoolManager.del_pool(this);
    usleep(20 * 1000);
    stopThread();
    // Done once the workers are joined, so no worker takes from the queues while the rest is
    // freed.
    clearTaskQueue();
    m_run = 0;
    log_debug("thread-pool( %s ) stop.", m_name.c_str());
    return kOk;
}

void CThreadPool::startThread() {
    // The minimum sets only this starting count. recycleIdleThread later shrinks the idle list
    // down to m_keep_idle, so a pool started with 4 workers can fall to 1.
    const int n = m_min_threads;
    for (int i = 0; i < n; ++i) {
        CThread* w = activeThread();
        if (w == nullptr) continue;
        w->stamp_idle();
        AutoLock guard(m_idle_lock);
        m_idle.push_back(w);
    }
}

// The list is swapped out so that deactiveThread, which takes both locks and joins, runs with
// neither held. It gets false because the swap has already unlisted the workers; with true it
// would return early and leave them undeleted.
void CThreadPool::stopThread() {
    {
        AutoLock guard(m_idle_lock);
        m_idle.clear();
    }
    std::deque<CThread*> all;
    {
        AutoLock guard(m_worker_lock);
        all.swap(m_workers);
    }
    for (CThread* w : all) deactiveThread(w, false);
}

// Returns a started worker that is counted in m_workers but not on the idle list, or null when the
// pool is stopped, full, or the thread fails to start. The worker-list lock is held while start
// polls, so updateRunThread calls of other workers wait meanwhile.
CThreadPool::CThread* CThreadPool::activeThread() {
    if (!m_run) return nullptr;
    AutoLock guard(m_worker_lock);
    // checked under the lock stopThread swaps the list under, so a worker
    // made here is either in the swapped list or not made at all
    if (m_stopped) return nullptr;
    if (static_cast<int>(m_workers.size()) >= m_max_threads) return nullptr;
    CThread* w = new (std::nothrow) CThread(this);
    if (w == nullptr) return nullptr;
    if (w->start() != 0) {
        delete w;
        return nullptr;
    }
    m_workers.push_back(w);
    const int n = static_cast<int>(m_workers.size());
    if (n > m_peak) m_peak = n;
    return w;
}

// Takes from the front, where putIdleThread puts the worker that finished last, so the longest
// idle ones gather at the back and expire. Workers whose thread has ended are deleted on the way
// until a live one turns up or the list is empty.
CThreadPool::CThread* CThreadPool::getIdleThread(bool create) {
    if (!m_run) return nullptr;
    for (;;) {
        CThread* w = nullptr;
        {
            AutoLock guard(m_idle_lock);
            if (!m_idle.empty()) {
                w = m_idle.front();
                m_idle.pop_front();
            }
        }
        if (w == nullptr) return create ? activeThread() : nullptr;
        if (w->is_running()) return w;
        deactiveThread(w, true);
    }
}

bool CThreadPool::wake_idle(void* direct) {
    AutoLock guard(m_idle_lock);
    if (m_stopped || !m_run || m_idle.empty()) return false;
    CThread* w = m_idle.front();
    // a dead worker is left for the dispatch to discard
    if (!w->is_running()) return false;
    m_idle.pop_front();
    // The slot is filled before the wake-up so that runTask finds the task. It holds one task and
    // is not overwritten, because the worker has just left the idle list and emptied its slot
    // before joining it.
    if (direct != nullptr) w->set_direct(direct);
    w->wakeup();
    return true;
}

bool CThreadPool::putIdleThread(CThread* worker) {
    // Stamped before it is listed, or recycleIdleThread could see the old time and retire a worker
    // that has just finished.
    worker->stamp_idle();
    AutoLock guard(m_idle_lock);
    m_idle.push_front(worker);
    return true;
}

// Removal from m_workers decides who deletes: with only_listed, a caller that finds the worker
// already unlisted leaves it alone, which prevents a second delete. Both locks are released before
// the join because the ending worker may need them in updateRunThread and putIdleThread.
void CThreadPool::deactiveThread(CThread* worker, bool only_listed) {
    if (worker == nullptr) return;
    {
        AutoLock guard(m_idle_lock);
        remove_from(m_idle, worker);
    }
    bool listed = false;
    {
        AutoLock guard(m_worker_lock);
        listed = remove_from(m_workers, worker);
    }
    if (only_listed && !listed) return;
    worker->stop();
    // it may have put itself back on the idle list before it saw the stop
    {
        AutoLock guard(m_idle_lock);
        remove_from(m_idle, worker);
    }
    delete worker;
}

void CThreadPool::recycleIdleThread() {
    {
        AutoLock guard(m_idle_lock);
        const size_t keep = static_cast<size_t>(m_keep_idle);
        if (m_idle.size() <= keep) return;
        const uint32_t max_idle = static_cast<uint32_t>(m_max_idle.load());
        bool again = true;
        while (again && m_idle.size() > keep) {
            again = false;
            for (auto it = m_idle.begin(); it != m_idle.end(); ++it) {
                CThread* w = *it;
                const int32_t idle = elapsed_us_ms(w->idle_since_us(), now_us());
                // unsigned: a clock set back counts as expired
                if (static_cast<uint32_t>(idle) >= max_idle || !w->is_running()) {
                    m_recycle.push_back(w);
                    m_idle.erase(it);
                    // The erase invalidates the deque's iterators, so the scan starts over from
                    // the front.
                    again = true;
                    break;
                }
            }
        }
    }
    // Deleted only after the idle-list lock is released, since deactiveThread takes it again.
    std::vector<CThread*> done;
    done.swap(m_recycle);
    for (CThread* w : done) deactiveThread(w, true);
}

// One call brings in at most one worker, so a backlog adds them step by step: with three tasks
// waiting and nobody idle, three dispatches are needed for three workers, fewer if the first ones
// drain the queues sooner. Idle workers are retired only when no task is found.
int CThreadPool::dispatchTask() {
    if (m_stopped) return 0;
    const int n = hasTask();
    if (n <= 0) {
        recycleIdleThread();
    } else {
        CThread* w = getIdleThread(true);
        if (w != nullptr) w->wakeup();
    }
    return n;
}

void CThreadPool::checkDelayThread() {
    if (m_mode.load() == kPoolPlain) return;
    const int64_t now = now_us();
    int blocked = 0;
    int all = 0;
    {
        AutoLock guard(m_worker_lock);
        all = static_cast<int>(m_workers.size());
        for (CThread* w : m_workers) {
            if (w->is_waiting()) continue;
            // execTask restarts this time for each task, so a worker busy with many short tasks is
            // not counted, while one on a single task for 3000 ms is.
            if (elapsed_us_ms(w->task_start_us(), now) >= kBlockedMs) ++blocked;
        }
    }
    if (blocked != 0) {
        const std::string text = getTaskDump();
        log_info("thread-pool ( %s ) - thread ( all=%d, block=%d )\r\n%s", m_name.c_str(), all, blocked,
                 text.c_str());
    }
}

std::string CThreadPool::dump() {
    if (!m_run) return std::string();
    std::string out = "[threadpool - " + m_name + "]\r\n";
    int all = 0;
    {
        AutoLock guard(m_worker_lock);
        all = static_cast<int>(m_workers.size());
        for (CThread* w : m_workers) {
            if (w->is_waiting()) out += "    thread          : id=" + w->getName() + ", status=idle\r\n";
        }
    }
    int idle = 0;
    {
        AutoLock guard(m_idle_lock);
        idle = static_cast<int>(m_idle.size());
    }
    // Busy here means not on the idle list, which is a different figure from the m_busy counter.
    out += "    pool_info       : max=" + std::to_string(m_max_threads.load()) +
           ", peak=" + std::to_string(m_peak.load()) + ", all=" + std::to_string(all) +
           ", busy=" + std::to_string(all - idle) + "\r\n";
    {
        AutoLock guard(m_load_lock);
        out += "    pool_load       : msg=" + std::to_string(m_msg_count) +
               ", max_time=" + std::to_string(m_max_time) + ", avg_time=" + std::to_string(m_avg_time) +
               "\r\n";
    }
    out += getTaskDump();
    return out;
}

// ---- plain pool --------------------------------------------------------------

CNThreadPool::CNThreadPool() : m_queue_count(online_processors()) {
    m_queues = new (std::nothrow) CTaskQueueN[static_cast<size_t>(m_queue_count)];
    // Without queues the count is 0: puts are refused and the loops over the queues do nothing.
    if (m_queues == nullptr) m_queue_count = 0;
}

CNThreadPool::~CNThreadPool() {
    // workers and the manager's dispatch would otherwise go on using us
    if (isRun()) stop();
    delete[] m_queues;
}

// Workers read these fields without a lock, so set them before the pool starts.
void CNThreadPool::setProcAddr(utask_sink& sink) {
    m_sink.owner = sink.owner;
    m_sink.run = sink.run;
    m_sink.free = sink.free;
}

_tagTaskRun CNThreadPool::make_run(void* task) {
    _tagTaskRun run;
    run.id = -1;
    run.param = 0;
    run.owner = m_sink.owner;
    run.payload = task;
    // Lets a long task ask whether to go on: 1 while the pool runs, 0 once stop has begun. It
    // captures the pool, so it must not be called after the pool is gone.
    run.check = [this]() -> int { return m_stopped.load() == 0 ? 1 : 0; };
    return run;
}

// On kFailed the task still belongs to the caller. A task handed directly to an idle worker starts
// without waiting for the next dispatch and is not counted in m_put; a queued one waits for a busy
// worker or a dispatch.
int CNThreadPool::putTaskToQueue(void* task) {
    if (task == nullptr || !m_run || m_stopped || m_queue_count == 0) {
        log_error("thread-pool( %s ) put task has failed [ bad param ] !", m_name.c_str());
        return kFailed;
    }
    if (getRunThreadCount() == 0 && wake_idle(task)) return kOk;
    const int32_t key = *static_cast<const int32_t*>(task);
    // The remainder takes the sign of the key, and abs brings it back into range: with 4 queues,
    // key -7 gives -3 and so queue 3, key 9 gives queue 1. Equal keys share a queue.
    const int idx = std::abs(key % m_queue_count);
    CTaskQueueN& q = m_queues[idx];
    AutoLock guard(q.m_lock);
    ++q.m_put;
    q.m_tasks.push_back(task);
    return kOk;
}

void CNThreadPool::putTaskToQueue(std::list<void*>& tasks) {
    for (void* t : tasks) putTaskToQueue(t);
    tasks.clear();
}

void* CNThreadPool::getTaskFromQueue() {
    if (m_queue_count == 0) return nullptr;
    const time_duration now = now_duration();
    const uint32_t ms = static_cast<uint32_t>(now.sec * 1000 + now.usec / 1000);
    // The clock picks the first queue so that low indexes are not favoured: at 1003 ms with 4
    // queues the order is 3, 0, 1, 2. The unsigned type keeps the index from going negative.
    const int first = static_cast<int>(ms % static_cast<uint32_t>(m_queue_count));
    for (int k = 0; k < m_queue_count; ++k) {
        CTaskQueueN& q = m_queues[(first + k) % m_queue_count];
        AutoLock guard(q.m_lock);
        if (!q.m_tasks.empty()) {
            void* t = q.m_tasks.front();
            q.m_tasks.pop_front();
            return t;
        }
    }
    return nullptr;
}

// The worker's own slot comes before the queues. False sends the worker back to the idle list;
// true means a task was taken, even if execTask only freed it because of a stop.
bool CNThreadPool::runTask(CThread* worker, bool) {
    void* task = worker->take_direct();
    if (task == nullptr) task = getTaskFromQueue();
    if (task == nullptr) return false;
    execTask(worker, task);
    return true;
}

void CNThreadPool::execTask(CThread* worker, void* task) {
    if (m_stopped) {
        // never run, and the run callback did not take it over
        freeTask(0, task);
        return;
    }
    time_duration now = now_duration();
    worker->updateState(0, now);
    _tagTaskRun run = make_run(task);
    if (m_sink.run != nullptr) m_sink.run(run);
}

int CNThreadPool::freeTask(long, void* task) {
    if (m_sink.free == nullptr) return kFailed;
    _tagTaskRun run = make_run(task);
    m_sink.free(run);
    return kOk;
}

// Gives the size of the first queue that is not empty, not the total: sizes 0, 3 and 5 give 3.
// Callers can rely on zero against non-zero only.
int CNThreadPool::hasTask() {
    for (int i = 0; i < m_queue_count; ++i) {
        AutoLock guard(m_queues[i].m_lock);
        if (!m_queues[i].m_tasks.empty()) return static_cast<int>(m_queues[i].m_tasks.size());
    }
    return 0;
}

void CNThreadPool::clearTaskQueue() {
    std::deque<void*> all;
    for (int i = 0; i < m_queue_count; ++i) {
        std::deque<void*> part;
        {
            AutoLock guard(m_queues[i].m_lock);
            // Swapped out under the lock so that the free callbacks below run without any queue
            // lock held.
            part.swap(m_queues[i].m_tasks);
        }
        all.insert(all.end(), part.begin(), part.end());
    }
    if (m_sink.free == nullptr) return;
    for (void* t : all) {
        _tagTaskRun run = make_run(t);
        m_sink.free(run);
    }
}

void CNThreadPool::queueFigures(int i, int& put, int& now) {
    put = 0;
    now = 0;
    if (i < 0 || i >= m_queue_count) return;
    AutoLock guard(m_queues[i].m_lock);
    // A running total that taking or clearing tasks does not lower, unlike the current size.
    put = m_queues[i].m_put;
    now = static_cast<int>(m_queues[i].m_tasks.size());
}

std::string CNThreadPool::getTaskDump() {
    std::string out;
    for (int i = 0; i < m_queue_count; ++i) {
        int put = 0;
        int now = 0;
        queueFigures(i, put, now);
        out += "    task_deque      : idx=" + std::to_string(i) + ", total=" + std::to_string(put) +
               ", now=" + std::to_string(now) + "\r\n";
    }
    out += "\r\n\r\n";
    return out;
}

}  // namespace Ferrolite
