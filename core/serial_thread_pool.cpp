/*
 * Runs the tasks of one object in order while different objects run in parallel. An id always maps
 * to the same queue, and there putTask files a new object in m_wait. A worker in runTask moves it
 * to m_busy, and execTask drains its tasks through the sink's run callback. An object that has run
 * dry is listed in m_finished for reuse, and one whose task returned kWouldBlock goes to m_block
 * until it is tried again. Each queue's m_lock guards its maps and lists; the sink's callbacks are
 * made without it.
 */
#include "core/serial_thread_pool.h"
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>
#include "core/os.h"
#include "core/result.h"

namespace Ferrolite {

namespace {

int online_processors() { return os_online_processors(); }

// an object resumed with more tasks than this goes to the head of the ready list
constexpr size_t kReadyFrontBacklog = 128;

// One queue's figures for the report, copied under its lock. The index is 0 for waiting, 1 for
// busy and 2 for blocked objects.
struct queue_figures {
    int32_t peak[3]{};
    int32_t count[3]{};
    int32_t longest[3]{};
};

// Length of the longest task list of a single object in the map, 0 for an empty map.
int32_t longest_list(const task_ob_map& m) {
    size_t n = 0;
    for (const auto& kv : m) n = std::max(n, kv.second.tasks.size());
    return static_cast<int32_t>(n);
}

int32_t tasks_in(const task_ob_map& m) {
    size_t n = 0;
    for (const auto& kv : m) n += kv.second.tasks.size();
    return static_cast<int32_t>(n);
}

}  // namespace

CSThreadPool::CSThreadPool() : m_queue_count(online_processors()) {
    m_mode = kPoolReportBlocked;
    setMaxAccTaskCountRaw(1600);
    // A failed allocation leaves a pool with zero queues. The methods that pick a queue test for
    // that, since a remainder by zero would be undefined.
    m_queues = new (std::nothrow) CTaskQueue[static_cast<size_t>(m_queue_count)];
    if (m_queues == nullptr) m_queue_count = 0;
}

CSThreadPool::~CSThreadPool() {
    // workers and the manager's dispatch would otherwise go on using us
    if (isRun()) stop();
    // The queues go last, because stop still clears their tasks through them.
    delete[] m_queues;
}

// The callbacks are copied, so the sink object itself may go away, but its owner must outlive the
// pool's work. The fields are written without a lock, so this belongs before the workers start.
void CSThreadPool::setProcAddr(ISTaskSink& sink) {
    m_sink.owner = sink.owner;
    m_sink.run = sink.run;
    m_sink.free = sink.free;
    m_sink.keep = sink.keep;
    m_sink.pick = sink.pick;
}

int CSThreadPool::queueIndex(int64_t id) const {
    if (m_queue_count == 0) return 0;
    const int32_t low = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(id) & 0xFFFFFFFFu));
    // The remainder is taken before abs, as abs of the smallest int32 would overflow. With 4
    // queues, id -5 gives -1 and so queue 1; id 4294967297 has the low half 1 and lands in queue 1
    // too.
    return std::abs(low % m_queue_count);
}

_tagTaskRun CSThreadPool::make_run(int64_t id, void* payload) {
    _tagTaskRun run;
    run.id = id;
    run.param = 0;
    run.owner = m_sink.owner;
    run.payload = payload;
    // Lets a long task ask whether to go on: 1 while the pool works, 0 once it is stopped. It
    // captures this, so the run must not be kept beyond the pool's life.
    run.check = [this]() -> int { return m_stopped.load() == 0 ? 1 : 0; };
    return run;
}

// Hands a payload that will not be run back to the sink. Callers must not hold the queue's lock,
// since the callback may use the pool again.
void CSThreadPool::free_payload(int64_t id, void* payload) {
    if (m_sink.free == nullptr) return;
    _tagTaskRun run = make_run(id, payload);
    m_sink.free(run);
}

// ---- putting -----------------------------------------------------------------

int CSThreadPool::putTaskToQueue(_tagRunTask& task) {
    // Id 0 and a null payload are refused; a null payload is what execTask passes to run as a
    // notice. On any result but kOk the payload was neither queued nor freed, so it stays with the
    // caller.
    if (task.id == 0 || task.payload == nullptr || !m_run || m_stopped || m_queue_count == 0) return kFailed;
    const int r = putTask(m_queues[queueIndex(task.id)], task);
    if (r != kOk) return r;
    if (getRunThreadCount() == 0) wake_idle(nullptr);
    return kOk;
}

int CSThreadPool::putTask(CTaskQueue& q, _tagRunTask& task) {
    // A limit of 0 switches the check off.
    const size_t limit = static_cast<size_t>(maxAccTaskCount());
    AutoLock guard(q.m_lock);
    // An object is in at most one of the three maps. Finding it first keeps a second entry from
    // being made, which would let two workers run the same object.
    task_ob_map* maps[3] = {&q.m_busy, &q.m_block, &q.m_wait};
    for (int m = 0; m < 3; ++m) {
        auto it = maps[m]->find(task.id);
        if (it == maps[m]->end()) continue;
        _tagTaskOb& ob = it->second;
        // Once a task marked last is queued, the object takes no more until its entry is gone or
        // its tasks are removed.
        if (ob.last) return 2;
        // the limit applies to objects that have started; a waiting one
        // takes any number
        if (limit != 0 && ob.tasks.size() >= limit && !task.last && m < 2) return 1;
        ob.last = task.last;
        ++q.m_put;
        ob.tasks.push_back(task.payload);
        return kOk;
    }
    // Only a new object gets here, and it starts in m_wait. Running out of memory gives -3 with
    // m_put unchanged.
    try {
        _tagTaskOb ob;
        ob.state = kObWaiting;
        ob.last = task.last;
        ob.tasks.push_back(task.payload);
        q.m_wait.emplace(task.id, std::move(ob));
    } catch (...) {
        return -3;
    }
    ++q.m_put;
    return kOk;
}

// ---- taking work ---------------------------------------------------------------

bool CSThreadPool::runTask(CThread* worker, bool) {
    if (m_queue_count == 0) return false;
    // A random first queue spreads the workers, so that they do not all contend for queue 0. Every
    // queue is still tried once.
    const int first = rand() % m_queue_count;
    for (int k = 0; k < m_queue_count; ++k) {
        if (runTaskQue(worker, m_queues[(first + k) % m_queue_count])) return true;
    }
    return false;
}

// Claims the first ready id whose object is finished and has tasks again.
// An id may be stale or repeated; claiming sets the object running, so a
// second copy of it is skipped.
bool CSThreadPool::claimReady(CTaskQueue& q, int64_t& id) {
    while (!q.m_ready.empty()) {
        const int64_t cand = q.m_ready.front();
        q.m_ready.pop_front();
        auto it = q.m_busy.find(cand);
        if (it == q.m_busy.end()) continue;
        _tagTaskOb& ob = it->second;
        // Skips ids whose object was claimed by another worker or emptied since it was listed.
        // Nothing is lost, because an object is listed in m_finished again when it next runs dry.
        if (ob.state != kObFinished || ob.tasks.empty()) continue;
        ob.state = kObRunning;
        id = cand;
        return true;
    }
    return false;
}

bool CSThreadPool::runTaskQue(CThread* worker, CTaskQueue& q) {
    int64_t id = 0;
    // Filled under the lock and used after it, so the sink can choose among the blocked objects
    // without holding up the queue.
    std::list<int64_t> blocked;
    int64_t due = 0;
    // a flag, not the id's sign: negative ids are valid objects
    bool has_due = false;
    {
        AutoLock guard(q.m_lock);
        int count = 0;
        bool found = claimReady(q, id);
        // Objects already known to the queue come before new ones: first the ready list, then
        // finished objects with new tasks, then m_wait. Blocked objects are looked at only when
        // all of these yield nothing.
        if (!found && !q.m_finished.empty()) found = getDelayTask(q, false, count, id) == kOk;
        if (!found && !q.m_wait.empty()) {
            auto it = q.m_wait.begin();
            id = it->first;
            _tagTaskOb ob = std::move(it->second);
            q.m_wait.erase(it);
            // The object is marked running before the lock is released, so that no other worker
            // can claim it in between.
            ob.state = kObRunning;
            q.m_busy[id] = std::move(ob);
            found = true;
        }
        if (found) {
            // execTask takes the same lock, so it has to be released first.
            guard.unlock();
            execTask(worker, q, id);
            return true;
        }
        if (q.m_block.empty()) return false;
        const time_duration now = now_duration();
        const uint32_t rest = static_cast<uint32_t>(maxBlockTime());
        for (const auto& kv : q.m_block) {
            blocked.push_back(kv.first);
            // Keeps the first object found that has rested for maxBlockTime. It is used when the
            // sink makes no choice.
            if (!has_due && static_cast<uint32_t>(elapsed_ms(kv.second.block_time, now)) >= rest) {
                due = kv.first;
                has_due = true;
            }
        }
    }
    int64_t chosen = due;
    // A pick that returns 0 selects the front of the list, even if that object has not rested long
    // enough. Otherwise the rested one is resumed, or none.
    if (m_sink.pick != nullptr && m_sink.pick(blocked, m_sink.owner) == 0 && !blocked.empty()) {
        chosen = blocked.front();
    } else if (!has_due) {
        return false;
    }
    {
        AutoLock guard(q.m_lock);
        auto it = q.m_block.find(chosen);
        // The lock was released during pick, so another worker may have resumed the object or it
        // may have been removed. The worker then has nothing from this queue.
        if (it == q.m_block.end()) return false;
        _tagTaskOb ob = std::move(it->second);
        q.m_block.erase(it);
        ob.state = kObRunning;
        q.m_busy[chosen] = std::move(ob);
    }
    execTask(worker, q, chosen);
    return true;
}

// Walks the finished objects in one of two modes. Without hand_out it claims the first one that
// has tasks again and returns its id; with hand_out it moves all such ids to the ready list and
// counts them. Along the way it drops stale ids and objects idle for too long. The caller must
// hold the queue's lock.
int CSThreadPool::getDelayTask(CTaskQueue& q, bool hand_out, int& count, int64_t& id) {
    int result = kNothing;
    const time_duration now = now_duration();
    for (auto fit = q.m_finished.begin(); fit != q.m_finished.end();) {
        auto it = q.m_busy.find(*fit);
        // The list holds bare ids, so the object may have been removed or be running by now. Such
        // an id is dropped, not an error.
        if (it == q.m_busy.end() || it->second.state != kObFinished) {
            fit = q.m_finished.erase(fit);
            continue;
        }
        _tagTaskOb& ob = it->second;
        if (ob.tasks.empty()) {
            // An idle entry is kept for kFinishedKeepMs, so an object that gets tasks at short
            // intervals does not have to be built anew each time.
            if (static_cast<uint32_t>(elapsed_ms(ob.state_time, now)) > kFinishedKeepMs) {
                q.m_busy.erase(it);
                fit = q.m_finished.erase(fit);
            } else {
                ++fit;
            }
            continue;
        }
        const int64_t cand = *fit;
        // The id is copied before the erase, which ends the life of the node that fit points to.
        fit = q.m_finished.erase(fit);
        if (!hand_out) {
            // claimed here, under the lock, so no other worker can take it
            ob.state = kObRunning;
            id = cand;
            return kOk;
        }
        ++count;
        // 129 waiting tasks put the object at the head, 128 at the tail. An object with
        // postponements behind it goes to the tail whatever its backlog.
        if (ob.tasks.size() > kReadyFrontBacklog && ob.retries == 0)
            q.m_ready.push_front(cand);
        else
            q.m_ready.push_back(cand);
        result = kOk;
    }
    return result;
}

// ---- running -----------------------------------------------------------------

void CSThreadPool::execTask(CThread* worker, CTaskQueue& q, int64_t id) {
    bool first = true;
    // Runs the object's tasks one after the other until none is left, one is postponed or the pool
    // stops. The lock is held only to take a task and to file the outcome, so new tasks can be put
    // meanwhile and are picked up by the next round.
    for (;;) {
        // The entry stays in m_busy as running. Clearing the queues after a stop removes such
        // entries with their tasks.
        if (m_stopped) return;
        time_duration now = now_duration();
        void* payload = nullptr;
        int retries = 0;
        size_t backlog = 0;
        {
            AutoLock guard(q.m_lock);
            auto it = q.m_busy.find(id);
            // The entry can vanish between the claim and this point when the queue is cleared, and
            // then there is nothing to run.
            if (it == q.m_busy.end()) return;
            _tagTaskOb& ob = it->second;
            // A removal that came before this task was taken has already emptied the list, so the
            // mark must not hit the task taken now.
            ob.dropped = 0;
            // a task that ran ends the postponements in a row, also when it
            // was the last one: a later single postponement must not count
            // the old run
            if (!first) ob.retries = 0;
            if (ob.tasks.empty()) {
                if (ob.state == kObFinished) {
                    q.m_busy.erase(it);
                } else {
                    // Run dry: the entry is kept as finished, where putTask finds it and
                    // getDelayTask either resumes or expires it.
                    ob.state = kObFinished;
                    ob.state_time = now;
                    q.m_finished.push_back(id);
                }
                return;
            }
            retries = ob.retries;
            first = false;
            backlog = ob.tasks.size();
            payload = ob.tasks.front();
            // The running task is no longer in the list, so getTaskCount does not include it and a
            // removal cannot free it under the worker.
            ob.tasks.pop_front();
            ob.state = kObRunning;
            ob.state_time = now;
            ++q.m_run;
        }
        _tagTaskRun run = make_run(id, payload);
        // After a postponement with a long backlog the sink may give the task up: a 0 from keep
        // frees it without running. backlog still counts the task itself, so with a limit of 10
        // the question first comes up at 11.
        if (retries != 0 && backlog > static_cast<size_t>(maxCanDropCount()) && m_sink.keep != nullptr &&
            m_sink.keep(run) == 0) {
            free_payload(id, payload);
            continue;
        }
        worker->m_trace.clear();
        worker->updateState(static_cast<long>(id), now);
        task_stack_trace trace;
        trace.flag = 0;
        trace.trace = &worker->m_trace;
        const int r = m_sink.run != nullptr ? m_sink.run(run, trace) : kOk;
        // Only this result brings the payload back to the pool. After any other the pool does not
        // touch or free it again, so run must have dealt with it.
        if (r == kWouldBlock) {
            bool kept = false;
            int before = 0;
            {
                AutoLock guard(q.m_lock);
                auto it = q.m_busy.find(id);
                if (it != q.m_busy.end() && it->second.dropped) {
                    // removed while this task ran: the task goes with it; tasks
                    // that came afterwards are handed out as usual
                    _tagTaskOb& ob = it->second;
                    ob.dropped = 0;
                    if (ob.tasks.empty()) {
                        q.m_busy.erase(it);
                    } else {
                        ob.state = kObFinished;
                        ob.state_time = now;
                        q.m_finished.push_back(id);
                    }
                } else if (it != q.m_busy.end()) {
                    // The object moves to m_block with the task back at the front, so later tasks
                    // cannot overtake it. m_run goes down again, since the same task will be
                    // counted when it is taken next time.
                    _tagTaskOb ob = std::move(it->second);
                    q.m_busy.erase(it);
                    ob.state = kObPostponed;
                    before = ob.retries;
                    ++ob.retries;
                    // first_block marks the start of a row of postponements and block_time the
                    // latest one; runTaskQue measures the rest from the latter.
                    if (before == 0) ob.first_block = now;
                    ob.block_time = now;
                    ob.tasks.push_front(payload);
                    q.m_block[id] = std::move(ob);
                    --q.m_run;
                    kept = true;
                }
            }
            if (kept) {
                // before is the count without this postponement, so with a limit of 3 the notice
                // first goes out on the fifth in a row. The null payload tells it apart from a
                // task, and its result is ignored.
                if (before > m_retry_limit && m_sink.run != nullptr) {
                    _tagTaskRun notice = make_run(id, nullptr);
                    m_sink.run(notice, trace);
                }
            } else {
                // The object was removed while the task ran, so no list holds the payload any more
                // and it has to be freed here.
                free_payload(id, payload);
            }
            return;
        }
        if (m_stopped || !m_run) return;
    }
}

// ---- dispatch figures ------------------------------------------------------------

int CSThreadPool::hasTask(CTaskQueue& q) {
    // Estimates how many workers the queue could use: one for waiting objects, one for blocked
    // ones and one per ready id. It also samples the peaks, so a peak reached and gone between two
    // calls does not show.
    AutoLock guard(q.m_lock);
    q.m_wait_peak = std::max<int32_t>(q.m_wait_peak, static_cast<int32_t>(q.m_wait.size()));
    q.m_busy_peak = std::max<int32_t>(q.m_busy_peak, static_cast<int32_t>(q.m_busy.size()));
    q.m_block_peak = std::max<int32_t>(q.m_block_peak, static_cast<int32_t>(q.m_block.size()));
    int n = (q.m_wait.empty() ? 0 : 1) + (q.m_block.empty() ? 0 : 1);
    // The ready list is refilled only once it is empty. Refilling it each time would add ids still
    // waiting there a second time.
    if (q.m_ready.empty()) {
        int count = 0;
        int64_t id = 0;
        if (getDelayTask(q, true, count, id) == kOk) n += count;
    } else {
        // ids still waiting in the ready list need a worker too
        n += static_cast<int>(q.m_ready.size());
    }
    return n;
}

int CSThreadPool::hasTask() {
    for (int i = 0; i < m_queue_count; ++i) {
        const int n = hasTask(m_queues[i]);
        // Stops at the first queue with work, so the result is that queue's figure and not a
        // total, and the peaks of the queues after it are not sampled in this call.
        if (n > 0) return n;
    }
    return 0;
}

// ---- removing ------------------------------------------------------------------

int CSThreadPool::removeTaskQueue(CTaskQueue& q, int64_t id, bool erase_running) {
    // The tasks are swapped out under the lock and freed after it, so the sink's free callback can
    // call the pool without a deadlock.
    std::deque<void*> tasks;
    {
        AutoLock guard(q.m_lock);
        bool found = false;
        auto it = q.m_block.find(id);
        if (it != q.m_block.end()) {
            tasks.swap(it->second.tasks);
            q.m_block.erase(it);
            found = true;
        }
        if (!found) {
            it = q.m_busy.find(id);
            if (it != q.m_busy.end()) {
                _tagTaskOb& ob = it->second;
                tasks.swap(ob.tasks);
                if (ob.state == kObRunning && !erase_running) {
                    // its worker is inside a task: erasing the entry would let
                    // a new task of the object start on another worker at once
                    ob.last = 0;
                    ob.retries = 0;
                    // The entry stays and is only marked: if the running task returns kWouldBlock,
                    // execTask frees it instead of keeping it. Tasks put from now on wait in the
                    // same entry.
                    ob.dropped = 1;
                } else {
                    q.m_busy.erase(it);
                }
                found = true;
            }
        }
        if (!found) {
            it = q.m_wait.find(id);
            if (it != q.m_wait.end()) {
                tasks.swap(it->second.tasks);
                q.m_wait.erase(it);
                found = true;
            }
        }
        if (!found) return kFailed;
        // Only tasks that were still queued are counted; one that is running is not among them.
        q.m_del += static_cast<int32_t>(tasks.size());
    }
    for (void* t : tasks) free_payload(id, t);
    return kOk;
}

int CSThreadPool::freeTask(long id, void*) {
    if (m_queue_count == 0) return kFailed;
    // Passes false, as workers may be running: a running object is marked, not erased. kFailed
    // means the id is unknown.
    return removeTaskQueue(m_queues[queueIndex(id)], id, false);
}

// Number of tasks still queued for the object, without the one being run. An unknown id gives 0,
// just as an object with an empty list does.
int CSThreadPool::getTaskCount(CTaskQueue& q, int64_t id) {
    AutoLock guard(q.m_lock);
    const task_ob_map* maps[3] = {&q.m_wait, &q.m_busy, &q.m_block};
    for (const task_ob_map* m : maps) {
        auto it = m->find(id);
        if (it != m->end()) return static_cast<int>(it->second.tasks.size());
    }
    return 0;
}

int CSThreadPool::getTaskCount(long id) {
    if (m_queue_count == 0) return 0;
    return getTaskCount(m_queues[queueIndex(id)], id);
}

void CSThreadPool::clearTaskQueue(CTaskQueue& q, bool erase_running) {
    // The ids are collected first because removeTaskQueue takes the lock itself and erases from
    // these maps, which would break a loop over them.
    std::vector<int64_t> ids;
    {
        AutoLock guard(q.m_lock);
        for (const auto& kv : q.m_busy) ids.push_back(kv.first);
        for (const auto& kv : q.m_wait) ids.push_back(kv.first);
        for (const auto& kv : q.m_block) ids.push_back(kv.first);
    }
    for (int64_t id : ids) removeTaskQueue(q, id, erase_running);
    AutoLock guard(q.m_lock);
    // These lists hold only ids and own no payloads, so clearing them frees nothing.
    q.m_ready.clear();
    q.m_finished.clear();
}

void CSThreadPool::clearTaskQueue() {
    // called by stop once every worker is joined, so running entries go too
    const bool erase_running = m_stopped.load() != 0;
    for (int i = 0; i < m_queue_count; ++i) clearTaskQueue(m_queues[i], erase_running);
}

// ---- report ------------------------------------------------------------------

std::string CSThreadPool::getTaskDump() {
    _tagTaskDump d;
    std::vector<queue_figures> per(static_cast<size_t>(m_queue_count));
    for (int i = 0; i < m_queue_count; ++i) {
        CTaskQueue& q = m_queues[i];
        // One queue is locked at a time and the text is built later without a lock. The figures of
        // different queues may thus stem from slightly different moments.
        AutoLock guard(q.m_lock);
        queue_figures& f = per[static_cast<size_t>(i)];
        const task_ob_map* maps[3] = {&q.m_wait, &q.m_busy, &q.m_block};
        const int32_t peaks[3] = {q.m_wait_peak, q.m_busy_peak, q.m_block_peak};
        for (int m = 0; m < 3; ++m) {
            f.peak[m] = peaks[m];
            f.count[m] = static_cast<int32_t>(maps[m]->size());
            f.longest[m] = longest_list(*maps[m]);
            d.total += tasks_in(*maps[m]);
        }
        d.put += q.m_put;
        d.run += q.m_run;
        d.del += q.m_del;
    }
    static const char* const titles[3] = {"    task_wait       : idx=", "    task_busy       : idx=",
                                          "    task_block      : idx="};
    std::string out;
    for (int m = 0; m < 3; ++m) {
        int32_t longest = 0;
        for (int i = 0; i < m_queue_count; ++i) {
            const queue_figures& f = per[static_cast<size_t>(i)];
            // the longest list is carried from queue to queue
            longest = std::max(longest, f.longest[m]);
            out += titles[m] + std::to_string(i) + ", peak=" + std::to_string(f.peak[m]) +
                   ", count=" + std::to_string(f.count[m]) + ", que_max=" + std::to_string(longest) + "\r\n";
        }
    }
    // put_all, fin_all and del_all add up the queues' running counters, while cur_all is the
    // number of tasks queued at the time of the dump.
    out += "    task_deque      : put_all=" + std::to_string(d.put) + ", fin_all=" + std::to_string(d.run) +
           ", del_all=" + std::to_string(d.del) + ", cur_all=" + std::to_string(d.total) + "\r\n\r\n";
    return out;
}

}  // namespace Ferrolite
