#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include "core/jmutex.h"
#include "core/thread_pool.h"

namespace Ferrolite {

// What a caller puts: one task of one object.
struct _tagRunTask {
    int64_t id{0};  // the object; never 0
    int16_t param{0};
    void* owner{nullptr};
    void* payload{nullptr};  // never null
    std::function<int()> fn;  // not used by the pool
    // the object's final task: accepted beyond the backlog limit, and every
    // later task of the object is refused
    uint8_t last{0};
};

struct task_stack_trace {
    uint8_t flag{0};
    std::deque<std::string>* trace{nullptr};
};

typedef int (*stask_run_t)(_tagTaskRun&, task_stack_trace&);
typedef int (*stask_pick_t)(std::list<int64_t>& ids, void* owner);

class ISTaskSink {
public:
    ISTaskSink() = default;
    virtual ~ISTaskSink() = default;
    ISTaskSink(const ISTaskSink&) = default;
    ISTaskSink& operator=(const ISTaskSink&) = default;

    void* owner{nullptr};
    // 111 postpones the task; a null payload is the notice that the object
    // has been postponed too often
    stask_run_t run{nullptr};
    task_proc_t free{nullptr};
    // optional: 0 drops a task of a resumed object with a long backlog
    task_proc_t keep{nullptr};
    // optional: 0 resumes the first id of the (possibly reordered) list
    stask_pick_t pick{nullptr};
};

// One object's entry.
struct _tagTaskOb {
    int32_t state{0};  // 0 waiting, 1 running, 2 postponed, 3 finished
    uint8_t last{0};
    int32_t retries{0};
    time_duration first_block{};
    time_duration state_time{};
    // latest postponement: each one rests the object for the block time
    time_duration block_time{};
    // emptied by freeTask while its worker was inside a task
    uint8_t dropped{0};
    std::deque<void*> tasks;
};

constexpr int32_t kObWaiting = 0;
constexpr int32_t kObRunning = 1;
constexpr int32_t kObPostponed = 2;
constexpr int32_t kObFinished = 3;

struct _tagTaskDump {
    int32_t total{0};
    int32_t put{0};
    int32_t run{0};
    int32_t del{0};
    int32_t wait_peak{0}, wait_count{0}, wait_max{0};
    int32_t busy_peak{0}, busy_count{0}, busy_max{0};
    int32_t block_peak{0}, block_count{0}, block_max{0};
};

typedef std::unordered_map<int64_t, _tagTaskOb> task_ob_map;

class CTaskQueue {
public:
    CTaskQueue() { m_lock.init(); }
    virtual ~CTaskQueue() = default;

    int32_t m_wait_peak{0};
    int32_t m_busy_peak{0};
    int32_t m_block_peak{0};
    int32_t m_put{0};
    int32_t m_run{0};
    int32_t m_del{0};
    JMutex m_lock;
    std::deque<int64_t> m_ready;
    std::deque<int64_t> m_finished;
    task_ob_map m_wait;
    task_ob_map m_busy;
    task_ob_map m_block;
};

// Tasks that belong to objects: one object's tasks run strictly one after
// another and never on two workers at once, different objects in parallel.
// Callbacks run without any queue lock.
class CSThreadPool : public CThreadPool {
public:
    CSThreadPool();
    ~CSThreadPool() override;

    void setProcAddr(ISTaskSink& sink);
    // 0 accepted; -1 bad task or pool not running; 1 backlog at the limit;
    // 2 the object's last task was accepted already; -3 no entry
    int putTaskToQueue(_tagRunTask& task);
    int freeTask(long id, void* task) override;
    int getTaskCount(long id);

    int hasTask() override;
    bool runTask(CThread* worker, bool wait) override;
    void clearTaskQueue() override;
    std::string getTaskDump() override;

    int queueCount() const { return m_queue_count; }
    int queueIndex(int64_t id) const;

    static constexpr int kNothing = 2017;
    // a finished object keeps its entry this long for tasks arriving late
    static constexpr uint32_t kFinishedKeepMs = 599;

private:
    int putTask(CTaskQueue& q, _tagRunTask& task);
    bool runTaskQue(CThread* worker, CTaskQueue& q);
    void execTask(CThread* worker, CTaskQueue& q, int64_t id);
    // queue lock held
    int getDelayTask(CTaskQueue& q, bool hand_out, int& count, int64_t& id);
    bool claimReady(CTaskQueue& q, int64_t& id);
    // erase_running: also entries a worker holds (only once no worker runs)
    int removeTaskQueue(CTaskQueue& q, int64_t id, bool erase_running);
    int hasTask(CTaskQueue& q);
    int getTaskCount(CTaskQueue& q, int64_t id);
    void clearTaskQueue(CTaskQueue& q, bool erase_running);
    _tagTaskRun make_run(int64_t id, void* payload);
    void free_payload(int64_t id, void* payload);

    ISTaskSink m_sink;
    int32_t m_retry_limit{32};
    int m_queue_count;
    CTaskQueue* m_queues;
};

}  // namespace Ferrolite
