/*
 * Runs timers on one background thread. The thread sleeps for the current period, then makes a
 * pass that collects the due entries under m_lock, calls back without that lock and erases killed
 * entries. set_timer, kill_timer and the resets edit the table under the same lock, and a later
 * pass picks the edits up. All timers share the one period, which sets how finely their intervals
 * are kept. Sinks belong in place before start, and stop has to come from a thread other than the
 * timer's own.
 */
#include "core/task_scheduler.h"
#include <unistd.h>
#include <cerrno>
#include "core/log.h"
#include "core/wait_event.h"

namespace Ferrolite {

namespace {

int64_t now_us() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

}  // namespace

// Euclid's algorithm: (20, 15) becomes (15, 5), then (5, 0), and gives 5.
int gcd1(int a, int b) {
    while (b != 0) {
        const int r = a % b;
        a = b;
        b = r;
    }
    return a;
}

CTaskScheduler::CTaskThread::~CTaskThread() {
    stop();
}

void CTaskScheduler::CTaskThread::set_sink(const task_sink& sink) {
    m_sink.owner = sink.owner;
    m_sink.callback = sink.callback;
}

int CTaskScheduler::CTaskThread::start() {
    if (m_running) return 0;
    // A thread that ended by itself still has to be joined before its handle is overwritten, or
    // its resources would leak.
    if (m_handle != 0) {
        pthread_join(m_handle, nullptr);
        m_handle = 0;
    }
    m_stop = 0;
    pthread_t th{};
    const int err = pthread_create(&th, nullptr, &CTaskThread::thread_proc, this);
    if (err != 0) {
        log_error("%s start failed( %d )", "CTaskThread", err);
        m_handle = 0;
        return -1;
    }
    m_handle = th;
    // Polls for up to 64 * 20 ms = 1.28 s until the new thread reports itself running.
    for (int i = 0; i < 64; ++i) {
        if (m_running) return 0;
        usleep(20 * 1000);
    }
    if (m_running) return 0;
    stop();
    log_error("CTaskThread::Start - start failed. ( run )");
    return -2;
}

int CTaskScheduler::CTaskThread::stop() {
    // A thread that joined itself would never return, so a call from inside a callback is refused.
    if (m_self.load() == pthread_self() && m_running) {
        log_error("CTaskThread::stop - can not stop self!");
        return 0;
    }
    if (m_inited) {
        pthread_mutex_lock(&m_mutex);
        // Set under the mutex, so wait_period cannot test m_stop, miss the signal and then sleep
        // on.
        m_stop = 1;
        pthread_cond_signal(&m_cond);
        pthread_mutex_unlock(&m_mutex);
    } else {
        m_stop = 1;
    }
    // joined rather than detached: the pass touches the scheduler, which
    // may be destroyed right after stop returns
    if (m_handle != 0) pthread_join(m_handle, nullptr);
    m_handle = 0;
    return 0;
}

// A result other than 0 ends the thread loop, and a missing callback counts as such.
int CTaskScheduler::CTaskThread::run() {
    if (m_sink.callback == nullptr) return -1;
    return m_sink.callback(m_run);
}

void CTaskScheduler::CTaskThread::wait_period(int ms) {
    pthread_mutex_lock(&m_mutex);
    if (m_stop == 0) {
        if (ms < 1) {
            while (m_count == 0 && m_stop == 0) pthread_cond_wait(&m_cond, &m_mutex);
            if (m_count > 0) --m_count;
        } else {
            timeval now{};
            gettimeofday(&now, nullptr);
            const timespec deadline = wait_deadline(now, ms);
            // Timeout, signal and spurious wakeup are treated alike, because run_loop decides by
            // elapsed time what is due. One pass serves all pending wakeups, so the count is reset
            // rather than decreased.
            pthread_cond_timedwait(&m_cond, &m_mutex, &deadline);
            m_count = 0;
        }
    }
    pthread_mutex_unlock(&m_mutex);
}

void* CTaskScheduler::CTaskThread::thread_proc(void* self) {
    auto* t = static_cast<CTaskThread*>(self);
    t->enter_thread();
    {
        pthread_attr_t attr;
        size_t size = 0;
        if (pthread_attr_init(&attr) == 0) {
            pthread_attr_getstacksize(&attr, &size);
            pthread_attr_destroy(&attr);
        }
        log_debug("%s - stack size is : %d.", "task_thread", static_cast<int>(size));
    }
    for (;;) {
        // Waits before the first pass, and reads m_wait anew each round so that a changed period
        // takes effect with the next wait.
        t->wait_period(t->m_wait.load());
        if (t->m_stop) break;
        if (t->run() != 0 || t->m_stop) break;
    }
    // The last access to the object here; stop joins the handle before the owner may go away.
    t->m_running = 0;
    return nullptr;
}

CTaskScheduler::CTaskScheduler() {
    m_lock.init();
}

CTaskScheduler::~CTaskScheduler() {
    // Set first so that a pass still collecting breaks off. The join happens in this body, while
    // the members the pass uses still exist.
    m_stopping = 1;
    m_thread.stop();
}

int CTaskScheduler::set_timer(int64_t id, int ms, task_proc_t callback, void* arg) {
    if (ms < 1) {
        log_info("CTaskScheduler::set_timer - invalid param. ( id: %d, timeout: %d )", static_cast<int>(id), ms);
        return 0;
    }
    bool changed = false;
    {
        AutoLock guard(m_lock);
        auto it = m_table.find(id);
        if (it != m_table.end()) {
            _tagTaskSlice& s = it->second;
            // Counts uses of the id: two set_timer calls need two kill_timer calls. The last
            // firing time is kept, so the new interval runs from there.
            ++s.active;
            s.interval = s.maximum = ms;
            s.step = 20;
            s.callback = callback;
            s.arg = arg;
        } else {
            _tagTaskSlice s;
            s.id = id;
            s.step = 20;
            s.interval = s.maximum = ms;
            s.active = 1;
            s.callback = callback;
            s.arg = arg;
            gettimeofday(&s.last, nullptr);
            m_table.emplace(id, s);
        }
        const int period = m_period.load();
        int next = period;
        if (period == 0) {
            next = ms;
        } else if (ms < period) {
            // The shorter period must divide both values: 20 with a timer of 15 becomes 5. A timer
            // of 50 leaves 20 alone and fires at the first pass at or after 50, around 60.
            next = gcd1(period, ms);
        }
        if (next != period) {
            m_period = next;
            m_thread.m_wait = next;
            changed = true;
        }
    }
    // Without the wakeup the thread would sleep out the old period, or forever if that was 0.
    if (changed && !m_stopping) m_thread.wakeup();
    return 1;
}

int CTaskScheduler::kill_timer(int64_t id) {
    AutoLock guard(m_lock);
    auto it = m_table.find(id);
    // Only lowers the count; close_timer erases the entry at the end of a pass. Until then it can
    // still fire, and a new set_timer can bring it back.
    if (it != m_table.end()) --it->second.active;
    return 1;
}

// Starts a back-off: the maximum from set_timer stays, and reset_timer(id) then climbs towards it.
// The period is not recalculated, so an interval shorter than it fires once per pass.
int CTaskScheduler::reset_timer(int64_t id, int ms) {
    AutoLock guard(m_lock);
    auto it = m_table.find(id);
    if (it != m_table.end()) {
        it->second.interval = ms;
        it->second.step = 20;
    }
    return 1;
}

int CTaskScheduler::reset_timer(int64_t id) {
    AutoLock guard(m_lock);
    auto it = m_table.find(id);
    if (it != m_table.end()) {
        _tagTaskSlice& s = it->second;
        if (s.interval < s.maximum) {
            // Step doubles each time. With a maximum of 100 and an interval reset to 10,
            // successive calls give 30, 70, then 150 cut to 100.
            s.interval += s.step;
            s.step *= 2;
        }
        if (s.interval > s.maximum) s.interval = s.maximum;
    }
    return 1;
}

bool CTaskScheduler::has_timer(int64_t id) {
    AutoLock guard(m_lock);
    // Also true for a killed timer that no pass has erased yet.
    return m_table.find(id) != m_table.end();
}

void CTaskScheduler::set_timeout(int ms) {
    // Replaces the period without waking the thread, so a wait already begun runs to its old end.
    m_period = ms;
    m_thread.m_wait = ms;
}

// Once a callback is set here, all timers go to it and their own callbacks are not called.
void CTaskScheduler::set_sink(const task_sink& sink) {
    m_sink.owner = sink.owner;
    m_sink.callback = sink.callback;
}

int CTaskScheduler::start(int ms) {
    m_stopping = 0;
    // Overrides the period that earlier set_timer calls worked out.
    m_period = ms;
    m_thread.set_sink(task_sink(this, &CTaskScheduler::timer_proc));
    m_thread.m_run.owner = this;
    CTaskThread* t = &m_thread;
    // Handed to the callbacks through the run: each call stamps m_alive, and a result of 0 tells a
    // long task to give up because a stop was requested.
    m_thread.m_run.check = [t]() -> int {
        t->m_alive = now_us();
        return t->is_stop() ? 0 : 1;
    };
    m_thread.set_name(m_name);
    m_thread.m_wait = ms;
    m_thread.start();
    return 1;
}

int CTaskScheduler::stop() {
    m_stopping = 1;
    usleep(20 * 1000);
    // Must come before taking m_lock: the pass needs that lock to finish, and the join waits for
    // the pass.
    m_thread.stop();
    AutoLock guard(m_lock);
    m_table.clear();
    return 1;
}

int CTaskScheduler::timer_proc(_tagTaskRun& run) {
    auto* self = static_cast<CTaskScheduler*>(run.owner);
    if (self == nullptr) return -1;
    return self->run_loop(run.check);
}

int CTaskScheduler::run_loop(const std::function<int()>& check) {
    timeval now{};
    gettimeofday(&now, nullptr);
    m_thread.m_last_pass = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
    bool aborted = false;
    {
        AutoLock guard(m_lock);
        for (auto& [id, s] : m_table) {
            if (m_stopping) {
                aborted = true;
                break;
            }
            // The microsecond part may be negative: from 10.9 s to 12.1 s it is 2000 - 800 = 1200
            // ms.
            const int32_t elapsed = static_cast<int32_t>(static_cast<uint32_t>((now.tv_sec - s.last.tv_sec) * 1000)) +
                                    static_cast<int32_t>((now.tv_usec - s.last.tv_usec) / 1000);
            if (elapsed >= s.interval) {
                // Set to now rather than advanced by the interval, so missed intervals give one
                // firing, not a burst.
                s.last = now;
                m_due.push_back(due_item{id, s.callback, s.arg});
            }
        }
    }
    _tagTaskRun run;
    run.param = 0;
    run.payload = nullptr;
    run.check = check;
    // Runs without m_lock, so callbacks may set or kill timers and a slow one does not block other
    // callers. Entries collected before an abort are still run, and one killed meanwhile fires
    // this last time.
    for (const due_item& d : m_due) {
        run.id = d.id;
        if (m_sink.callback != nullptr) {
            run.owner = m_sink.owner;
            m_sink.callback(run);
        } else if (d.callback != nullptr) {
            run.owner = d.arg;
            d.callback(run);
        }
    }
    m_due.clear();
    // Comes after the callbacks, so a timer that kills itself is gone before the next pass.
    close_timer();
    return aborted ? -1 : 0;
}

void CTaskScheduler::close_timer() {
    AutoLock guard(m_lock);
    for (auto it = m_table.begin(); it != m_table.end();) {
        if (it->second.active <= 0) {
            it = m_table.erase(it);
        } else {
            ++it;
        }
    }
    if (m_table.empty()) {
        // set_timer only ever shortens the period; an empty table is the point where it returns to
        // a fixed 5 ms.
        m_period = 5;
        m_thread.m_wait = 5;
    }
}

std::string CTaskScheduler::dump() {
    const std::string bar = "~~~~~~~~~~~~~~~~~~~~~~~~~~~~CTaskScheduler~~~~~~~~~~~~~~~~~~~~~~~~~~~~\r\n";
    std::string out = bar;
    const int64_t last = m_thread.m_last_pass.load();
    const int64_t sec = last / 1000000;
    const int64_t usec = last % 1000000;
    // Clock time of the last pass in milliseconds, not a duration. It wraps at 32 bits and may
    // print as negative.
    const uint32_t runtime = static_cast<uint32_t>(sec) * 1000u + static_cast<uint32_t>(usec / 1000);
    out += "thread - state : ";
    out += m_thread.is_running() ? "run" : "stop";
    out += ", timeout : " + std::to_string(m_thread.m_wait.load());
    out += ", runtime : " + std::to_string(static_cast<int32_t>(runtime)) + "\r\n";
    {
        AutoLock guard(m_lock);
        for (const auto& [id, s] : m_table) {
            out += "task ( " + std::to_string(id) + ", " + std::to_string(s.interval) + " )\r\n";
        }
    }
    out += bar;
    return out;
}

}  // namespace Ferrolite
