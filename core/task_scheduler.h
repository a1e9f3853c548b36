#pragma once
#include <sys/time.h>
#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>
#include "core/jmutex.h"
#include "core/thread.h"

namespace Ferrolite {

int gcd1(int a, int b);

// One timer of the scheduler.
struct _tagTaskSlice {
    int64_t id{0};
    int step{20};      // back-off increment, doubled by each back-off
    int interval{0};
    int maximum{0};    // back-off ceiling: the interval given to set_timer
    int active{1};     // set_timer raises it, kill_timer lowers it; 0 = removed after the pass
    task_proc_t callback{nullptr};
    void* arg{nullptr};
    timeval last{};
};

// A periodic timer thread: the table is walked every period and the due
// timers are called outside the table lock, so a callback may set or kill
// timers of its own scheduler.
class CTaskScheduler {
public:
    class CTaskThread : public CMetaThread {
    public:
        CTaskThread() { init(); }
        ~CTaskThread() override;

        // 0 running, -1 creation refused, -2 the thread did not come up
        int start();
        int stop();
        void set_sink(const task_sink& sink);
        virtual int run();

        std::atomic<int> m_wait{10};
        std::atomic<int64_t> m_alive{0};
        task_sink m_sink;
        std::atomic<int64_t> m_last_pass{0};  // microseconds, written by the pass
        _tagTaskRun m_run;

    private:
        static void* thread_proc(void* self);
        // a limited wait that cannot miss a stop request posted just before it
        void wait_period(int ms);
    };

    CTaskScheduler();
    virtual ~CTaskScheduler();
    CTaskScheduler(const CTaskScheduler&) = delete;
    CTaskScheduler& operator=(const CTaskScheduler&) = delete;

    // 0 refused (ms < 1), else 1
    int set_timer(int64_t id, int ms, task_proc_t callback, void* arg);
    int kill_timer(int64_t id);
    int reset_timer(int64_t id, int ms);
    int reset_timer(int64_t id);
    bool has_timer(int64_t id);
    void set_timeout(int ms);
    int get_timeout() const { return m_period.load(); }
    void set_name(const std::string& name) { m_name = name; }
    void set_sink(const task_sink& sink);

    int start(int ms);
    int stop();
    std::string dump();

    static int timer_proc(_tagTaskRun& run);
    int run_loop(const std::function<int()>& check);
    void close_timer();

private:
    struct due_item {
        int64_t id;
        task_proc_t callback;
        void* arg;
    };

    task_sink m_sink;
    CTaskThread m_thread;
    // guards m_table and nothing else; callbacks run without it
    JMutex m_lock;
    std::unordered_map<int64_t, _tagTaskSlice> m_table;
    // copies, not pointers into the table: a stop from inside a callback
    // empties the table while the pass is still walking this list
    std::vector<due_item> m_due;
    std::string m_name;
    std::atomic<int> m_period{10};
    std::atomic<uint8_t> m_stopping{0};
};

}  // namespace Ferrolite
