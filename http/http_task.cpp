/*
 * Runs a pool of workers, one per record directory, that drain stream output sets and answer
 * sessions whose reply had to wait. start builds the per-worker arrays and then launches the pool,
 * whose threads enter through cache_write_thread and hand their loop to httpManager; exec makes
 * one pass over the two queues of a given worker. Other threads add and remove entries under a
 * shared hold on the arrays, and stop joins the workers before it frees anything.
 */
#include "http/http_task.h"

#include <sys/time.h>

#include <algorithm>
#include <new>

#include "core/config.h"
#include "core/files.h"
#include "core/log.h"
#include "core/result.h"
#include "core/text.h"
#include "http/http_manager.h"
#include "http/http_session.h"

int (*HTTPTask::s_swapProcess)(RTMPSwapIo* io) = nullptr;
int (*HTTPTask::s_swapIndex)(RTMPSwapIo* io) = nullptr;

namespace {

int64_t now_ms() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

}  // namespace

HTTPTask::~HTTPTask() { stop(); }

void HTTPTask::init() {
    // Only forgets the pointers and frees nothing, so it belongs in the constructor and after the
    // deletes in free_arrays; on live arrays it would leak them.
    m_waitLocks = nullptr;
    m_ioLocks = nullptr;
    m_waits = nullptr;
    m_ios = nullptr;
    m_alive = nullptr;
    m_count = 0;
}

void HTTPTask::free_arrays() {
    // Some pointers are still null when start ran out of memory halfway, which delete[] accepts.
    // The init at the end nulls them all, so a second stop deletes nothing twice.
    delete[] m_waitLocks;
    delete[] m_ioLocks;
    delete[] m_waits;
    delete[] m_ios;
    delete[] m_alive;
    init();
}

int HTTPTask::start() {
    // Checked before anything is allocated, so a bad directory returns with nothing to undo.
    for (const auto& dir : Config::mRecordPath) {
        if (!Ferrolite::is_directory(dir)) {
            log_info("the http server start failed(invalid path)");
            return kBadPath;
        }
    }
    // Three record directories give three workers, and an empty list still gives one, which dump
    // reports as the default path.
    const int n = Config::mRecordPath.empty() ? 1 : static_cast<int>(Config::mRecordPath.size());
    std::unique_lock<std::shared_mutex> arrays(m_arrays);
    m_waitLocks = new (std::nothrow) JMutex[n];
    m_ioLocks = new (std::nothrow) JMutex[n];
    m_waits = new (std::nothrow) std::deque<HTTPSession*>[n];
    m_ios = new (std::nothrow) std::deque<RTMPSwapIo*>[n];
    m_alive = new (std::nothrow) std::atomic<int64_t>[n];
    if (!m_waitLocks || !m_ioLocks || !m_waits || !m_ios || !m_alive) {
        log_info("the http task start failed(no memory)");
        free_arrays();
        return Ferrolite::kNoMemory;
    }
    const int64_t now = now_ms();
    for (int i = 0; i < n; ++i) {
        m_waitLocks[i].init();
        m_ioLocks[i].init();
        // Seeded with the start time so that dump does not report a worker as blocked before its
        // first check.
        m_alive[i].store(now);
    }
    // Must be set before the pool starts: cache_write_thread tests its index against the count and
    // would return at once if it still read 0.
    m_count = n;
    m_pool.setName("http:task");
    Ferrolite::task_sink sink(this, &HTTPTask::cache_write_thread);
    if (m_pool.start(n, sink) != 0) {
        log_info("the http task start failed(task)");
        // Threads that did start have to be gone before the arrays they index are freed.
        m_pool.stop();
        free_arrays();
        return kNoThread;
    }
    return Ferrolite::kOk;
}

void HTTPTask::stop() {
    // the workers first, without the hold: a pass they are in may end a
    // session or queue one
    m_pool.stop();
    std::unique_lock<std::shared_mutex> arrays(m_arrays);
    free_arrays();
}

int HTTPTask::cache_write_thread(Ferrolite::_tagTaskRun& run) {
    auto* self = static_cast<HTTPTask*>(run.owner);
    const int i = run.param;
    if (!self || i < 0 || i >= self->m_count) return 0;
    std::atomic<int64_t>* stamp = &self->m_alive[i];
    std::function<int()> check = run.check;
    // Captures the stamp and a copy of the check by value, so the wrapper stays valid wherever the
    // loop keeps it. With no check given the answer is 0.
    auto stamped = [stamp, check]() -> int {
        stamp->store(now_ms());
        return check ? check() : 0;
    };
    httpManager.exec_cache(i, stamped);
    return 0;
}

int HTTPTask::exec(int worker) {
    if (worker < 0 || worker >= m_count || !m_ioLocks) return 1;
    bool worked = false;
    // Taken before the lock, so the logged delay includes the time spent waiting for it.
    int64_t t0 = now_ms();
    bool hadIo = false;
    {
        // Held for the whole drain: a del_swapio on this queue waits until the pass has finished
        // with the set it wants to remove.
        CAutoLock lock(m_ioLocks[worker]);
        hadIo = !m_ios[worker].empty();
        if (s_swapProcess) {
            for (RTMPSwapIo* io : m_ios[worker])
                if (s_swapProcess(io) > 0) worked = true;
        }
    }
    int64_t spent = now_ms() - t0;
    if (hadIo && spent > 480) log_info("http-manager cache io delay time %d ms", static_cast<int>(spent));

    t0 = now_ms();
    int removed = 0;
    {
        CAutoLock lock(m_waitLocks[worker]);
        std::deque<HTTPSession*>& q = m_waits[worker];
        for (auto it = q.begin(); it != q.end();) {
            // 0 means the session needs no further turn and leaves the queue; any other result
            // keeps it in place for the next pass.
            if ((*it)->send_m3u8() == 0) {
                it = q.erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
    }
    spent = now_ms() - t0;
    if (removed > 0 && spent > 480) log_info("http-manager m3u8 delay time %d ms", static_cast<int>(spent));
    // A session still waiting is no work: the idle sleep of the loop is its
    // timer (at most 20 ms late on a 2 s wait), where a pass per turn would
    // keep the worker spinning for the whole wait.
    return (worked || removed > 0) ? 1 : 0;
}

void HTTPTask::add_swapio(RTMPSwapIo* io) {
    std::shared_lock<std::shared_mutex> arrays(m_arrays);
    if (!(Config::mHttpEnable || Config::mHttpSSL) || !m_pool.isRun() || !m_ioLocks) return;
    // A missing hook or a negative index falls back to worker 0, while an index past the last
    // worker queues nothing.
    int idx = s_swapIndex ? s_swapIndex(io) : -1;
    if (idx >= m_count) return;
    if (idx < 0) idx = 0;
    CAutoLock lock(m_ioLocks[idx]);
    m_ios[idx].push_back(io);
}

void HTTPTask::del_swapio(RTMPSwapIo* io) {
    std::shared_lock<std::shared_mutex> arrays(m_arrays);
    if (!(Config::mHttpEnable || Config::mHttpSSL) || !m_pool.isRun() || !m_ioLocks) return;
    // The hook has to give the same index here as it gave in add_swapio, since only that one queue
    // is searched.
    int idx = s_swapIndex ? s_swapIndex(io) : -1;
    if (idx >= m_count) return;
    if (idx < 0) idx = 0;
    CAutoLock lock(m_ioLocks[idx]);
    auto& q = m_ios[idx];
    auto it = std::find(q.begin(), q.end(), io);
    if (it != q.end()) q.erase(it);
}

int HTTPTask::worker_of(HTTPSession* session) const {
    // Derived from the address alone, so add and del find the same queue without storing anything:
    // address 1000 with 3 workers gives worker 1. The count must not be 0, which both callers
    // check first.
    return static_cast<int>(reinterpret_cast<uintptr_t>(session) % static_cast<uintptr_t>(m_count));
}

void HTTPTask::add_m3u8(HTTPSession* session) {
    std::shared_lock<std::shared_mutex> arrays(m_arrays);
    if (!m_pool.isRun() || !m_waitLocks || m_count <= 0) return;
    const int w = worker_of(session);
    CAutoLock lock(m_waitLocks[w]);
    m_waits[w].push_back(session);
}

void HTTPTask::del_m3u8(HTTPSession* session) {
    std::shared_lock<std::shared_mutex> arrays(m_arrays);
    if (!m_pool.isRun() || !m_waitLocks || m_count <= 0) return;
    const int w = worker_of(session);
    CAutoLock lock(m_waitLocks[w]);
    auto& q = m_waits[w];
    // Finding nothing is normal, because exec has already erased a session that it answered.
    auto it = std::find(q.begin(), q.end(), session);
    if (it != q.end()) q.erase(it);
}

std::string HTTPTask::dump() {
    std::string out = "the exec_cache thread state is : \r\n";
    std::shared_lock<std::shared_mutex> arrays(m_arrays);
    const int64_t now = now_ms();
    for (int i = 0; i < m_count && m_alive; ++i) {
        std::string name = i < static_cast<int>(Config::mRecordPath.size()) ? tw2a(Config::mRecordPath[static_cast<size_t>(i)])
                                                                           : std::string("default rec path");
        // a worker that asked its keep-running check lately is idling in its
        // loop; one that has not for 6 s is stuck in a pass
        const bool recent = now - m_alive[i].load() <= 6000;
        // The limit is inclusive: a stamp 6000 ms old still reads as normal, one of 6001 ms as
        // block.
        out += "  " + name + (recent ? " is normal\r\n" : " is block\r\n");
        size_t waits = 0, ios = 0;
        {
            // The two locks are taken one after the other, so the two counts may belong to
            // slightly different moments.
            CAutoLock lock(m_waitLocks[i]);
            waits = m_waits[i].size();
        }
        {
            CAutoLock lock(m_ioLocks[i]);
            ios = m_ios[i].size();
        }
        out += "  the m3u8 cache count: " + std::to_string(waits) + "\r\n";
        out += "  the swap io count: " + std::to_string(ios) + "\r\n";
    }
    return out;
}
