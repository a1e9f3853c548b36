#pragma once
// The hand-over between the thread that receives a stream and the threads
// that deliver it (SwapOutTask, drained by the "swap:out" workers), and the
// own thread of one ingest stream (SwapInTask, "swap:in").
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "core/jmutex.h"
#include "core/thread.h"
#include "media/shared_buffer.h"
#include "rtmp/rtmp_registry_app.h"

class SwapOutTask : public Ferrolite::task_sink, public RTMPSwapConsumer {
public:
    using batch_fn = std::function<void(std::deque<SharedBuffer*>&)>;

    SwapOutTask();
    ~SwapOutTask() override;
    SwapOutTask(const SwapOutTask&) = delete;
    SwapOutTask& operator=(const SwapOutTask&) = delete;

    void init(const std::string& name, int limit);
    void start(const std::string& name, int limit, const batch_fn& consumer);
    // 0 when stopped (the frame stays the caller's), else 1: the task owns it.
    int producer(SharedBuffer* frame, SharedBufferCache& pool);
    // Queues a frame the task owns under its drop rule: 0 queued, -1 refused
    // (the frame stays the caller's). A key frame refused by the limit takes
    // the place of an older non-key frame, handed back in `removed`. Queues
    // also after stop: such frames go at destruction.
    int producer_bounded(SharedBuffer* frame, SharedBuffer*& removed);
    // 1 when at least one batch ran. Runs under the worker's slot lock.
    int consumer(std::function<int()>& check) override;
    // When it returns no consumer of this task runs; the frames left are destroyed.
    void stop();
    void recycle();
    void uninit() { m_initialised = false; }

    bool is_stopped() const { return m_stop.load(); }
    // The task's place in the order tasks first joined the "swap:out" pool,
    // taken on the first call and kept for the task's life; its slot is this
    // modulo the worker count, so tasks spread evenly on any count. Taken on
    // joining, not at construction: the outputs built on this class never
    // join, and their numbers would leave gaps.
    uint64_t pool_number() override;
    bool has_pool_number() const override { return m_poolNumber.load() != kNoNumber; }
    size_t queued();
    ShrinkPolicy& policy() { return m_policy; }

private:
    static constexpr uint64_t kNoNumber = ~uint64_t{0};
    static std::atomic<uint64_t> s_joined;
    std::atomic<uint64_t> m_poolNumber{kNoNumber};
    std::atomic<bool> m_stop{false};
    int m_fill{0};
    bool m_initialised{false};
    // Lock order: after an application's lock; only held to append one
    // frame, flip the fill index or move the queues out.
    JMutex m_lock;
    ShrinkPolicy m_policy;
    batch_fn m_consumer;
    std::deque<SharedBuffer*> m_queues[2];
};

class SwapInTask : public Ferrolite::task_sink {
public:
    using loop_fn = std::function<void(std::function<int()>&)>;

    SwapInTask();
    ~SwapInTask() override;
    SwapInTask(const SwapInTask&) = delete;
    SwapInTask& operator=(const SwapInTask&) = delete;

    void start(const loop_fn& loop);
    // Waits for the loop to return, then joins; the loop must watch `stopping`.
    void stop();

    std::atomic<bool> stopping{false};

    static int swap_incall_proc(Ferrolite::_tagTaskRun& run);

private:
    std::atomic<bool> m_finished{false};
    loop_fn m_loop;
    Ferrolite::CBaseThread m_thread;
};
