// Serial-pool task latency, put to run, with one producer pacing about
// 10,000 tasks/s over 64 objects (the shape of the IM service's load).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/serial_thread_pool.h"

namespace {

using Clock = std::chrono::steady_clock;

// latency_ns stays at -1 until the task has run, which is how the collecting loop leaves out tasks
// that were refused.
struct Task {
    Clock::time_point put;
    int64_t latency_ns{-1};
};

struct Sink {
    // Atomic because pool threads increment it while the producer polls it.
    std::atomic<int> done{0};
};

// The latency is stored before done is incremented, so a producer that sees the new count also
// sees the latency. A run without a payload is not counted.
int run_task(Ferrolite::_tagTaskRun& run, Ferrolite::task_stack_trace&) {
    if (run.payload == nullptr) return 0;
    auto* t = static_cast<Task*>(run.payload);
    t->latency_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t->put).count();
    ++static_cast<Sink*>(run.owner)->done;
    return 0;
}

// Nothing to release: payloads point into the round's tasks vector, which owns them.
int free_task(Ferrolite::_tagTaskRun&) {
    return 0;
}

void BM_SerialPoolLatency(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    constexpr int kObjects = 64;
    const int per_round = rate;  // one second of load per iteration
    // At 10000 tasks/s the gap is 100000 ns, or 100 us.
    const auto gap = std::chrono::nanoseconds(1000000000LL / rate);

    Ferrolite::ThreadPoolManager.start();
    Sink sink;
    Ferrolite::ISTaskSink s;
    s.owner = &sink;
    s.run = &run_task;
    s.free = &free_task;
    Ferrolite::CSThreadPool pool;
    pool.setName("bench_task");
    pool.setProcAddr(s);
    pool.start(1, 4);

    std::vector<int64_t> all;
    int refused = 0;
    for (auto _ : state) {
        // Sized once and never grown, so the pointers given out as payloads stay valid during the
        // round.
        std::vector<Task> tasks(static_cast<size_t>(per_round));
        sink.done = 0;
        auto next = Clock::now();
        for (int i = 0; i < per_round; ++i) {
            // Spin rather than sleep, since a sleep could easily overshoot a 100 us gap.
            while (Clock::now() < next) {
            }
            // The deadline moves by a fixed gap, not from the current time, so a late put is
            // caught up and the average rate holds.
            next += gap;
            Task& t = tasks[static_cast<size_t>(i)];
            t.put = Clock::now();
            Ferrolite::_tagRunTask r;
            // Ids run from 1 to 64 and repeat: i = 63 gives 64 and i = 64 gives 1 again.
            r.id = 1 + i % kObjects;
            r.payload = &t;
            if (pool.putTaskToQueue(r) != 0) ++refused;
        }
        while (sink.done.load() + refused < per_round) std::this_thread::sleep_for(std::chrono::microseconds(200));
        for (const Task& t : tasks)
            if (t.latency_ns >= 0) all.push_back(t.latency_ns);
    }
    pool.stop();
    Ferrolite::ThreadPoolManager.stop();

    std::sort(all.begin(), all.end());
    auto pct = [&](double q) -> double {
        if (all.empty()) return 0;
        // With 30000 sorted samples, 0.99 picks index 29700. The min keeps the index inside the
        // array for q near 1.
        const size_t i = std::min(all.size() - 1, static_cast<size_t>(q * static_cast<double>(all.size())));
        return static_cast<double>(all[i]) / 1000.0;
    };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["max_us"] = all.empty() ? 0 : static_cast<double>(all.back()) / 1000.0;
    state.counters["refused"] = refused;
    state.SetItemsProcessed(static_cast<int64_t>(all.size()));
}

// Three iterations of one second each make 30000 tasks. Real time is used because the load is
// paced by the wall clock.
BENCHMARK(BM_SerialPoolLatency)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
