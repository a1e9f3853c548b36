#pragma once
#include <pthread.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace Ferrolite {

// Argument of every thread body, pool task and timer callback.
struct _tagTaskRun {
    int64_t id{-1};  // -1: the record stands for a thread, not a task
    int16_t param{0};
    void* owner{nullptr};
    void* payload{nullptr};
    std::function<int()> check;  // non-zero while the thread or pool should go on
};

typedef int (*task_proc_t)(_tagTaskRun&);

class task_sink {
public:
    task_sink() = default;
    task_sink(void* o, task_proc_t cb) : owner(o), callback(cb) {}
    virtual ~task_sink() = default;
    task_sink(const task_sink&) = default;
    task_sink& operator=(const task_sink&) = default;

    void* owner{nullptr};
    task_proc_t callback{nullptr};
};

// Processors this process may run on (its affinity mask, as taskset or a
// cpuset leaves it); the online count when the mask cannot be read.
int usable_processors();

// Pins a thread to processor n modulo the online count; does nothing unless
// Config::mBindCPU is on.
int _bind_cpu(unsigned long thread, int n);

// What every thread object needs: running/stop flags, a name and a counting
// wake-up on a condition variable.
class CMetaThread {
public:
    CMetaThread() = default;
    virtual ~CMetaThread();
    CMetaThread(const CMetaThread&) = delete;
    CMetaThread& operator=(const CMetaThread&) = delete;

    int init();
    int uninit();
    // the system accepts at most 15 characters
    void set_name(const std::string& name);
    const std::string& get_name() const { return m_name; }

    int wakeup();
    // 0 woken, 1 a limited wait ran out
    int wait(int ms);
    int signal();
    int pending();

    bool is_running() const { return m_running.load() != 0; }
    bool is_stop() const { return m_stop.load() != 0; }
    pthread_t handle() const { return m_handle; }

protected:
    // first acts of a new thread: running flag, self id, system name
    void enter_thread();

    std::atomic<uint8_t> m_running{0};
    std::atomic<uint8_t> m_stop{0};
    std::string m_name;
    pthread_t m_handle{0};
    std::atomic<pthread_t> m_self{0};
    int m_count{0};
    bool m_inited{false};
    pthread_cond_t m_cond{};
    pthread_mutex_t m_mutex{};
};

// The one thread type of the system: its body is a task_sink callback that
// loops while the keep-running check of its _tagTaskRun returns non-zero.
class CBaseThread : public CMetaThread {
public:
    CBaseThread() = default;
    ~CBaseThread() override = default;

    void set_sink(const task_sink& sink);
    // 0 running (or already ran), -1 creation refused or no body installed
    int start(int param);
    int stop();
    virtual int run();
    int bind_cpu(int n);
    // a processor drawn from the clock: threads of one kind spread out
    int bind_spread_cpu();
    static void* thread_proc(void* self);

    _tagTaskRun& task_run() { return m_arg; }
    // microseconds of the real-time clock at the body's last keep-running check
    int64_t last_alive() const { return m_alive.load(); }

protected:
    task_sink m_sink;
    _tagTaskRun m_arg;
    std::atomic<int64_t> m_alive{0};
};

}  // namespace Ferrolite
