/*
 * Runs one user callback on n threads. start gives each worker the free function task_thread_pool
 * as its body, with the pool as owner; that function passes the record to process, which calls the
 * user callback with a fresh record for that worker. stop joins the workers, then frees them.
 */
#include "core/task_thread_pool.h"
#include <new>
#include "core/result.h"

namespace Ferrolite {

int task_thread_pool(_tagTaskRun& run) {
    auto* pool = static_cast<CTaskThreadPool*>(run.owner);
    return pool != nullptr ? pool->process(run) : kOk;
}

int CTaskThreadPool::start(int n, task_sink& sink) {
    // The subtraction wraps, so one comparison covers both ends: 0 becomes 4294967295 and is
    // refused, 1024 becomes 1023 and passes.
    if (static_cast<unsigned>(n) - 1u > static_cast<unsigned>(kMaxWorkers - 1)) return kBadCount;
    m_count = n;
    m_workers = new (std::nothrow) CBaseThread[static_cast<size_t>(n)];
    if (m_workers == nullptr) {
        m_count = 0;
        m_run = 0;
        m_sink = task_sink();
        return kNoMemory;
    }
    for (int i = 0; i < n; ++i) {
        m_workers[i].init();
        m_workers[i].task_run().id = -1;
        m_workers[i].task_run().param = 0;
    }
    // Stored before the first worker starts, since process reads m_sink without a lock.
    m_sink.owner = sink.owner;
    m_sink.callback = sink.callback;
    for (int i = 0; i < n; ++i) {
        CBaseThread& w = m_workers[i];
        w.set_name(m_name + "." + std::to_string(i));
        // set_sink installs the standard keep-running check
        w.set_sink(task_sink(this, &task_thread_pool));
        w.start(i);
        // spread over the processors: workers started together must not
        // all land on the same one
        if (w.handle() != 0) w.bind_cpu(i);
    }
    m_run = 1;
    return kOk;
}

int CTaskThreadPool::process(_tagTaskRun& run) {
    if (m_sink.callback == nullptr) return kOk;
    const int i = run.param;
    if (i < 0 || i >= m_count) return kOk;
    CBaseThread* self = &m_workers[i];
    _tagTaskRun mine;
    mine.id = -1;
    mine.param = static_cast<int16_t>(i);
    mine.owner = m_sink.owner;
    mine.payload = nullptr;
    // Reads the stop flag of this worker alone, not the state of the pool.
    mine.check = [self]() -> int { return self->is_stop() ? 0 : 1; };
    m_sink.callback(mine);
    return kOk;
}

int CTaskThreadPool::stop() {
    m_run = 0;
    const int n = m_count;
    m_count = 0;
    if (m_workers != nullptr) {
        // The joins come before delete[] because process and its check hold pointers into this
        // array.
        for (int i = 0; i < n; ++i) m_workers[i].stop();
        // destroyed in reverse order by delete[]
        delete[] m_workers;
        m_workers = nullptr;
    }
    return kOk;
}

}  // namespace Ferrolite
