/*
 * Starts, wakes, pins and stops threads. CBaseThread::start creates the thread and blocks in
 * wait(0); the new thread marks itself running, and run calls wakeup to release the starter before
 * it enters the callback. The callback is expected to loop on its check, which turns 0 once stop
 * sets m_stop, and stop then joins. m_count, guarded by m_mutex, remembers wake-ups that come
 * before an unlimited wait.
 */
#include "core/thread.h"
#include <sched.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <ctime>
#include "core/config.h"
#include "core/log.h"
#include "core/os.h"
#include "core/wait_event.h"

namespace Ferrolite {

namespace {

int64_t now_us() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Reads the default from a fresh attribute object, which is what CBaseThread's threads get, being
// created with null attributes. Logs 0 if the object cannot be set up.
void log_stack_size(const char* who) {
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_attr_init(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    log_debug("%s - stack size is : %d.", who, static_cast<int>(size));
}

}  // namespace

int usable_processors() { return os_usable_processors(); }

int _bind_cpu(unsigned long thread, int n) {
    if (!Config::mBindCPU) return 0;
    // The unsigned cast keeps the index in range for a negative n too; with 8 processors online, n
    // = 10 gives 2.
    const uint32_t index = static_cast<uint32_t>(n) % static_cast<uint32_t>(os_online_processors());
    return os_pin_thread(static_cast<pthread_t>(thread), index);
}

CMetaThread::~CMetaThread() {
    uninit();
}

int CMetaThread::init() {
    // Reset on repeated calls as well, which discards pending wake-ups.
    m_count = 0;
    if (!m_inited) {
        pthread_cond_init(&m_cond, nullptr);
        pthread_mutex_init(&m_mutex, nullptr);
        m_inited = true;
    }
    return 0;
}

int CMetaThread::uninit() {
    if (m_inited) {
        pthread_cond_destroy(&m_cond);
        pthread_mutex_destroy(&m_mutex);
        m_inited = false;
    }
    return 0;
}

void CMetaThread::set_name(const std::string& name) {
    m_name = name.size() > 15 ? name.substr(0, 15) : name;
}

int CMetaThread::wakeup() {
    if (!m_inited) return 0;
    pthread_mutex_lock(&m_mutex);
    // Signals only when the count leaves 0; later calls just add to it until a wait takes it down.
    if (m_count == 0) pthread_cond_signal(&m_cond);
    ++m_count;
    pthread_mutex_unlock(&m_mutex);
    return 0;
}

int CMetaThread::wait(int ms) {
    if (!m_inited) return 1;
    int result = 0;
    pthread_mutex_lock(&m_mutex);
    // Below 1 means no time limit: the loop sleeps until the count is above 0, then takes one. The
    // limited form sleeps without looking at the count first.
    if (ms < 1) {
        while (m_count == 0) pthread_cond_wait(&m_cond, &m_mutex);
        --m_count;
    } else {
        timeval now{};
        gettimeofday(&now, nullptr);
        const timespec deadline = wait_deadline(now, ms);
        // Anything but a time-out reports 0, a spurious wake-up included, so 0 does not prove that
        // wakeup was called.
        if (pthread_cond_timedwait(&m_cond, &m_mutex, &deadline) == ETIMEDOUT) result = 1;
        // cleared on time-out too: wakeup signals only at a zero count, so
        // a count left behind would keep every later limited wait asleep
        m_count = 0;
    }
    pthread_mutex_unlock(&m_mutex);
    return result;
}

// Leaves the count alone: it can end a limited wait, but an unlimited one finds the count still 0
// and sleeps on.
int CMetaThread::signal() {
    sched_yield();
    if (!m_inited) return 0;
    pthread_mutex_lock(&m_mutex);
    pthread_cond_signal(&m_cond);
    pthread_mutex_unlock(&m_mutex);
    return 0;
}

int CMetaThread::pending() {
    if (!m_inited) return 0;
    pthread_mutex_lock(&m_mutex);
    const int n = m_count;
    pthread_mutex_unlock(&m_mutex);
    return n;
}

void CMetaThread::enter_thread() {
    m_running = 1;
    m_self = pthread_self();
    if (!m_name.empty()) pthread_setname_np(pthread_self(), m_name.c_str());
}

void CBaseThread::set_sink(const task_sink& sink) {
    m_sink.owner = sink.owner;
    m_sink.callback = sink.callback;
    m_arg.owner = sink.owner;
    // The check also stamps m_alive, so last_alive moves only as often as the body asks. It
    // captures this, so the object must outlive the body.
    m_arg.check = [this]() -> int {
        m_alive = now_us();
        return m_stop.load() == 0 ? 1 : 0;
    };
}

int CBaseThread::start(int param) {
    if (m_running) return 0;
    // without a body the new thread would never release us
    if (m_sink.callback == nullptr) return -1;
    if (!m_inited) init();
    // a body that ended on its own leaves a handle nobody joined
    if (m_handle != 0) {
        pthread_join(m_handle, nullptr);
        m_handle = 0;
    }
    m_arg.param = static_cast<int16_t>(param);
    // Cleared before creation, or a flag left by an earlier stop would end the new body at its
    // first check.
    m_stop = 0;
    pthread_t th{};
    const int err = pthread_create(&th, nullptr, &CBaseThread::thread_proc, this);
    if (err != 0) {
        log_error("%s start failed( %d )", "CBaseThread", err);
        m_handle = 0;
        return -1;
    }
    m_handle = th;
    // Returns once run has called wakeup, even if that came first, because the count holds it. By
    // then m_running and m_self have been set.
    wait(0);
    return 0;
}

int CBaseThread::stop() {
    // A thread cannot join itself, so the call is refused and m_stop stays as it was.
    if (m_self.load() == pthread_self() && m_running) {
        log_error("CBaseThread::stop - can not stop self!!!");
        return 0;
    }
    if (m_running) {
        m_stop = 1;
        usleep(20 * 1000);
    }
    // Also joins a body that ended on its own, where m_running is already 0 but the handle
    // remains.
    if (m_handle != 0) pthread_join(m_handle, nullptr);
    m_handle = 0;
    return 0;
}

int CBaseThread::run() {
    if (m_sink.callback == nullptr) return -1;
    // Must come before the callback, which may run until stop; start would otherwise block that
    // long.
    wakeup();
    return m_sink.callback(m_arg);
}

int CBaseThread::bind_cpu(int n) {
    return _bind_cpu(static_cast<unsigned long>(m_handle), n);
}

int CBaseThread::bind_spread_cpu() {
    // minimal-standard generator seeded by the clock
    long seed = static_cast<long>(time(nullptr) % 2147483647L);
    // A seed of 0 would make the product, and so the draw, 0.
    if (seed == 0) seed = 1;
    const long draw = static_cast<long>((16807LL * seed) % 2147483647LL);
    const long cpus = os_online_processors();
    return bind_cpu(static_cast<int>(draw % cpus));
}

void* CBaseThread::thread_proc(void* self) {
    auto* t = static_cast<CBaseThread*>(self);
    t->enter_thread();
    log_stack_size(t->m_name.c_str());
    t->run();
    // Cleared last, after the body has returned; the handle stays for the next start or stop to
    // join.
    t->m_running = 0;
    return nullptr;
}

}  // namespace Ferrolite
