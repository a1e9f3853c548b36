#include "hub/swap_task.h"

#include <algorithm>
#include <ctime>

#include "core/log.h"
#include "core/platform.h"
#include "net/epoll_server.h"
#include "rtmp/rtmp_manager.h"

namespace {

void destroy(std::deque<SharedBuffer*>& frames) {
    for (SharedBuffer* f : frames) delete f;
    frames.clear();
}

}  // namespace

std::atomic<uint64_t> SwapOutTask::s_joined{0};

SwapOutTask::SwapOutTask() = default;

uint64_t SwapOutTask::pool_number() {
    uint64_t n = m_poolNumber.load();
    if (n != kNoNumber) return n;
    const uint64_t fresh = s_joined.fetch_add(1);
    // a task joins from one thread at a time; should two race, one number
    // is skipped and both use the winner's
    return m_poolNumber.compare_exchange_strong(n, fresh) ? fresh : n;
}

SwapOutTask::~SwapOutTask() { m_initialised = false; }

void SwapOutTask::init(const std::string& name, int limit) {
    if (!m_initialised) {
        m_initialised = true;
        if (!m_lock.is_init()) m_lock.init();
    }
    m_policy.name = name;
    if (limit < 1) return;
    m_policy.limit = static_cast<uint32_t>(limit);
    if (limit > 1024) log_info("shrink policy count(%u) too big!!!", static_cast<unsigned>(limit));
}

void SwapOutTask::start(const std::string& name, int limit, const batch_fn& consumer) {
    m_consumer = consumer;
    init(name, limit);
    m_stop.store(false, std::memory_order_seq_cst);
    rtmpManager.add_swap(this);
}

int SwapOutTask::producer(SharedBuffer* frame, SharedBufferCache&) {
    if (m_stop.load(std::memory_order_seq_cst)) return 0;
    CAutoLock g(m_lock);
    m_queues[m_fill].push_back(frame);
    return 1;
}

int SwapOutTask::producer_bounded(SharedBuffer* frame, SharedBuffer*& removed) {
    removed = nullptr;
    if (!frame) return -1;
    const auto is_key = [](const SharedBuffer* f) { return f->msg_type == 9 && f->is_video_keyframe(); };
    CAutoLock g(m_lock);
    std::deque<SharedBuffer*>& q = m_queues[m_fill];
    if (!m_policy.maxcount(frame, static_cast<uint32_t>(q.size()))) {
        q.push_back(frame);
        return 0;
    }
    if (!is_key(frame)) return -1;
    // a key frame is worth more than an older non-key frame
    if (!q.empty() && !is_key(q.front())) {
        removed = q.front();
        q.pop_front();
    } else if (!q.empty() && q.back()->msg_type == 9 && !q.back()->is_video_keyframe()) {
        removed = q.back();
        q.pop_back();
    }
    q.push_back(frame);
    return 0;
}

int SwapOutTask::consumer(std::function<int()>&) {
    int result = 0;
    while (!m_stop.load(std::memory_order_seq_cst)) {
        CAutoLock g(m_lock);
        std::deque<SharedBuffer*>& taken = m_queues[m_fill];
        if (taken.empty()) return result;
        m_fill ^= 1;
        g.unlock();
        // players wait for video: a batch with a frame of it is written at
        // its end, audio alone waits (at most the engine's window) to leave
        // with the next one in the same write
        const bool video =
            std::any_of(taken.begin(), taken.end(), [](const SharedBuffer* f) { return f->msg_type == 9; });
        {
            // every player's share of the batch is queued before its writer wakes
            Ferrolite::flush_batch batch(video);
            if (m_consumer) m_consumer(taken);
        }
        // the callback owns the frames now; libstdc++ keeps one node, so a
        // steady stream allocates nothing here
        taken.clear();
        result = 1;
    }
    return result;
}

void SwapOutTask::stop() {
    m_stop.store(true, std::memory_order_seq_cst);
    rtmpManager.delete_swap(this);
    if (!m_initialised) {
        // frames queued before any start still belong to the task
        recycle();
        return;
    }
    std::deque<SharedBuffer*> a, b;
    {
        CAutoLock g(m_lock);
        a.swap(m_queues[0]);
        b.swap(m_queues[1]);
    }
    destroy(a);
    destroy(b);
    m_initialised = false;
}

void SwapOutTask::recycle() {
    for (auto& q : m_queues) {
        std::deque<SharedBuffer*> out;
        {
            CAutoLock g(m_lock);
            out.swap(q);
        }
        destroy(out);
    }
}

size_t SwapOutTask::queued() {
    CAutoLock g(m_lock);
    return m_queues[0].size() + m_queues[1].size();
}

SwapInTask::SwapInTask() { m_thread.init(); }

SwapInTask::~SwapInTask() = default;

int SwapInTask::swap_incall_proc(Ferrolite::_tagTaskRun& run) {
    auto* self = static_cast<SwapInTask*>(run.owner);
    if (!self) return 0;
    if (self->m_loop) self->m_loop(run.check);
    self->m_finished.store(true, std::memory_order_seq_cst);
    return 0;
}

void SwapInTask::start(const loop_fn& loop) {
    stopping.store(false, std::memory_order_seq_cst);
    m_finished.store(false, std::memory_order_seq_cst);
    m_loop = loop;
    if (m_loop) m_thread.set_sink(Ferrolite::task_sink(this, &SwapInTask::swap_incall_proc));
    m_thread.set_name("swap:in");
    m_thread.start(-1);
    m_thread.bind_spread_cpu();
}

void SwapInTask::stop() {
    stopping.store(true, std::memory_order_seq_cst);
    if (m_loop && m_thread.is_running()) {
        while (!m_finished.load(std::memory_order_seq_cst)) {
#ifdef _WIN32
            // Winsock's select refuses empty sets instead of sleeping
            Sleep(20);
#else
            timeval tv{0, 20 * 1000};
            select(0, nullptr, nullptr, nullptr, &tv);
#endif
        }
    }
    m_thread.stop();
}
