#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <vector>
#include "core/jmutex.h"
#include "core/thread.h"
#include "core/thread_pool_manager.h"

namespace Ferrolite {

typedef int32_t threadPoolMode;
constexpr threadPoolMode kPoolPlain = 0;
constexpr threadPoolMode kPoolReportBlocked = 1;

struct time_duration {
    int64_t sec{0};
    int64_t usec{0};
};

time_duration now_duration();
// milliseconds from `from` to `to`, seconds in 32 bits as the reports do
int32_t elapsed_ms(const time_duration& from, const time_duration& to);

// Base of the pools whose worker count follows the load: the manager's
// dispatch creates workers on demand (at most one per dispatch), idle ones
// sleep on the idle list and are retired after the maximum idle time.
// Queues and tasks belong to the subclass.
//
// Lock order: the manager's pool-list lock, then the idle-list lock or the
// worker-list lock (never both), then a subclass queue lock.
class CThreadPool : public CDispatchPool {
public:
    class CThread : public CMetaThread {
    public:
        explicit CThread(CThreadPool* pool);
        ~CThread() override;

        // 0 running, -1 the thread could not be created, -2 it did not come up
        int start();
        int stop();
        std::string getName() const;
        void updateState(long id, time_duration& t);
        void dump() {}

        bool is_waiting() const { return m_waiting.load() != 0; }
        int64_t task_start_us() const { return m_task_start.load(); }
        int64_t idle_since_us() const { return m_idle_since.load(); }
        void stamp_idle();
        void set_direct(void* task) { m_direct.store(task); }
        void* take_direct() { return m_direct.exchange(nullptr); }

        std::deque<std::string> m_trace;

    private:
        static void* thread_proc(void* self);
        void loop();

        // written by the worker, read by the manager's blocked-worker report
        std::atomic<int64_t> m_task_start{0};
        std::atomic<uint8_t> m_waiting{0};
        std::atomic<int64_t> m_idle_since{0};
        std::atomic<void*> m_direct{nullptr};
        CThreadPool* m_pool;
    };

    CThreadPool();
    ~CThreadPool() override;
    CThreadPool(const CThreadPool&) = delete;
    CThreadPool& operator=(const CThreadPool&) = delete;

    int start(int min, int max);
    int start();
    int stop();

    void setName(const std::string& name) { m_name = name; }
    std::string getName() const override { return m_name; }
    void setEventID(unsigned id) override { m_event_id.store(id); }
    unsigned getEventID() const { return m_event_id.load(); }
    void setWorkMode(threadPoolMode mode) { m_mode.store(mode); }
    int getWorkMode() const override { return m_mode.load(); }

    void setMaxThreadCount(int n);
    void setMaxIdleTime(int s);
    void setMaxBlockTime(int s);
    void setMaxCanDropCount(int n);
    int setMaxAccTaskCount(int n);
    void setMaxIdleCount(int) {}

    bool isRun() const { return m_run.load() != 0; }
    bool isStopped() const { return m_stopped.load() != 0; }
    void getWorkThreadCount(int& all, int& idle);
    int getRunThreadCount() const { return m_busy.load(); }
    void updateRunThread(bool up);

    int dispatchTask() override;
    void checkDelayThread() override;

    CThread* activeThread();
    CThread* getIdleThread(bool create);
    bool putIdleThread(CThread* worker);
    void deactiveThread(CThread* worker, bool only_listed);
    void recycleIdleThread();
    void startThread();
    void stopThread();

    virtual std::string dump();
    virtual void clearTaskQueue() = 0;
    virtual std::string getTaskDump() = 0;
    virtual int hasTask() = 0;
    virtual bool runTask(CThread* worker, bool wait) = 0;
    virtual int freeTask(long id, void* task) = 0;

    // how long a worker may stay on one task before it is reported
    static constexpr int kBlockedMs = 3000;

protected:
    // Takes the front idle worker and wakes it, handing it `direct` first;
    // false when none is idle or the pool is stopping. Done under the
    // idle-list lock so that stop cannot destroy the worker in between.
    bool wake_idle(void* direct);
    int maxBlockTime() const { return m_max_block.load(); }
    int maxAccTaskCount() const { return m_max_acc.load(); }
    int maxCanDropCount() const { return m_max_drop.load(); }
    void setMaxAccTaskCountRaw(int n) { m_max_acc.store(n); }

    std::atomic<threadPoolMode> m_mode{kPoolPlain};
    std::string m_name;
    std::atomic<uint8_t> m_run{0};
    std::atomic<uint8_t> m_stopped{1};
    std::atomic<unsigned> m_event_id{0};
    std::atomic<int> m_max_threads{1};
    std::atomic<int> m_min_threads{1};
    int m_keep_idle{1};
    std::atomic<int> m_max_idle{60000};
    std::atomic<int> m_max_block{360};
    std::atomic<int> m_max_acc{64};
    std::atomic<int> m_max_drop{512};
    std::atomic<int> m_peak{0};

    JMutex m_load_lock;
    int32_t m_msg_count{0};
    int64_t m_max_time{20};
    int64_t m_avg_time{0};

    std::atomic<int> m_busy{0};
    JMutex m_idle_lock;
    JMutex m_worker_lock;
    std::deque<CThread*> m_idle;
    std::deque<CThread*> m_workers;
    std::vector<CThread*> m_recycle;
};

class utask_sink {
public:
    utask_sink() = default;
    virtual ~utask_sink() = default;
    utask_sink(const utask_sink&) = default;
    utask_sink& operator=(const utask_sink&) = default;

    void* owner{nullptr};
    task_proc_t run{nullptr};
    task_proc_t free{nullptr};
};

class CTaskQueueN {
public:
    CTaskQueueN() { m_lock.init(); }
    virtual ~CTaskQueueN() = default;

    int32_t m_put{0};
    JMutex m_lock;
    std::deque<void*> m_tasks;
};

// Untyped tasks whose first 32 bits are a signed key, spread over one FIFO
// queue per processor by that key.
class CNThreadPool : public CThreadPool {
public:
    CNThreadPool();
    ~CNThreadPool() override;

    void setProcAddr(utask_sink& sink);
    int putTaskToQueue(void* task);
    void putTaskToQueue(std::list<void*>& tasks);

    int hasTask() override;
    bool runTask(CThread* worker, bool wait) override;
    int freeTask(long id, void* task) override;
    void clearTaskQueue() override;
    std::string getTaskDump() override;

    int queueCount() const { return m_queue_count; }
    // put count and current size of queue i, for the report and its readers
    void queueFigures(int i, int& put, int& now);

private:
    void* getTaskFromQueue();
    void execTask(CThread* worker, void* task);
    _tagTaskRun make_run(void* task);

    utask_sink m_sink;
    int m_queue_count;
    CTaskQueueN* m_queues;
};

}  // namespace Ferrolite
