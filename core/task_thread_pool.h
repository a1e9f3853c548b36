#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include "core/thread.h"

namespace Ferrolite {

// A fixed group of workers that all run one user body; each learns its index
// from the param of its record and serves its own share of the work. No
// queue of its own: the body loops until its keep-running check returns 0.
class CTaskThreadPool {
public:
    CTaskThreadPool() = default;
    // stops workers still running, which would otherwise outlive the array
    virtual ~CTaskThreadPool() { stop(); }
    CTaskThreadPool(const CTaskThreadPool&) = delete;
    CTaskThreadPool& operator=(const CTaskThreadPool&) = delete;

    // 0, 2018 when n is outside 1..1024, 1005 when the workers cannot be made
    int start(int n, task_sink& sink);
    int stop();
    int process(_tagTaskRun& run);

    void setName(const std::string& name) { m_name = name; }
    const std::string& getName() const { return m_name; }
    bool isRun() const { return m_run.load() != 0; }
    int count() const { return m_count.load(); }

    static constexpr int kBadCount = 2018;
    static constexpr int kMaxWorkers = 1024;

private:
    std::atomic<uint8_t> m_run{0};
    std::atomic<int32_t> m_count{0};
    std::string m_name;
    CBaseThread* m_workers{nullptr};
    task_sink m_sink;
};

int task_thread_pool(_tagTaskRun& run);

}  // namespace Ferrolite
