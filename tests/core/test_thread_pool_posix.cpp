/*
 * Runs CNThreadPool with small tasks whose callbacks count in a Probe, and checks start limits,
 * queueing, growth and retirement of workers, and the text reports. A pool gets its sink through
 * setProcAddr before start; the sink carries the Probe as owner, and a callback finds its Task in
 * the payload. Tests on ManualDispatch run with the manager stopped, so queued work waits for
 * their own dispatchTask calls; ManagerDispatch leaves that to the manager's thread. Tasks and
 * gates are locals, often declared after the pool, so the pool is stopped before they go out of
 * scope.
 */
#include <gtest/gtest.h>
#include "tests/support/wait.h"
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include "core/result.h"
#include "core/thread_pool.h"

namespace {

using Ferrolite::CNThreadPool;
using Ferrolite::ThreadPoolManager;
using Ferrolite::_tagTaskRun;
using Ferrolite::utask_sink;
using test_support::wait_until;

// The test keeps ownership of its tasks; the pool gets a bare pointer, so a task must stay alive
// until it has run or the pool has stopped.
struct Task {
    int32_t key;
    int hold_ms{0};
    std::atomic<bool>* gate{nullptr};  // when set, the task runs until it opens
};

// The fields are atomic because workers write them while the test thread polls. inside is the
// number of callbacks running now, most_inside the highest value it has reached.
struct Probe {
    std::atomic<int> ran{0};
    std::atomic<int> freed{0};
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
};

int run_task(_tagTaskRun& run) {
    auto* p = static_cast<Probe*>(run.owner);
    auto* t = static_cast<Task*>(run.payload);
    const int now = ++p->inside;
    int seen = p->most_inside.load();
    // Raises the peak without a lock. A failed exchange reloads seen, so the loop ends once the
    // stored peak is at least now: if one worker has stored 3, another that holds 2 reads 3 and
    // leaves it alone.
    while (now > seen && !p->most_inside.compare_exchange_weak(seen, now)) {
    }
    if (t->hold_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(t->hold_ms));
    if (t->gate != nullptr)
        while (!t->gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // inside falls before ran rises, so a test that sees the final ran knows that those tasks no
    // longer count as running.
    --p->inside;
    ++p->ran;
    return 0;
}

// Counts and releases nothing, because the tasks are locals of the test.
int free_task(_tagTaskRun& run) {
    ++static_cast<Probe*>(run.owner)->freed;
    return 0;
}

// The sink keeps the address of p, so the Probe has to outlive the pool's use of it.
utask_sink sink_of(Probe& p) {
    utask_sink s;
    s.owner = &p;
    s.run = &run_task;
    s.free = &free_task;
    return s;
}

// sysconf returns -1 on failure; the result is kept at 1 or more.
int online() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : static_cast<int>(n);
}

// Tests that drive dispatchTask themselves keep the manager's thread away.
class ManualDispatch : public testing::Test {
protected:
    void SetUp() override {
        if (ThreadPoolManager.is_started()) ThreadPoolManager.stop();
    }
};

class ManagerDispatch : public testing::Test {
protected:
    void SetUp() override { ThreadPoolManager.start(); }
    void TearDown() override { ThreadPoolManager.stop(); }
};

TEST_F(ManualDispatch, StartBounds) {
    struct Case {
        int min, max, result, workers;
    };
    // A minimum above the maximum and negative values are refused, while 0,0 is accepted and
    // starts nobody. An accepted start creates just the minimum: {2, 3} gives two workers.
    const Case cases[] = {{2, 1, -1, 0}, {-1, 2, -1, 0}, {0, -1, -1, 0}, {0, 0, 0, 0}, {2, 3, 0, 2}, {1, 1, 0, 1}};
    for (const Case& c : cases) {
        Probe p;
        utask_sink s = sink_of(p);
        CNThreadPool pool;
        pool.setName("bounds");
        pool.setProcAddr(s);
        testing::internal::CaptureStdout();
        EXPECT_EQ(pool.start(c.min, c.max), c.result) << c.min << "," << c.max;
        const std::string out = testing::internal::GetCapturedStdout();
        // Starting from -1 shows that getWorkThreadCount writes both values, even for a pool whose
        // start failed.
        int all = -1, idle = -1;
        pool.getWorkThreadCount(all, idle);
        EXPECT_EQ(all, c.workers);
        EXPECT_EQ(idle, c.workers);
        if (c.result != 0) {
            const std::string line = "thread-pool( bounds, min: " + std::to_string(c.min) +
                                     ", max: " + std::to_string(c.max) + " ) start failed.";
            EXPECT_NE(out.find(line), std::string::npos) << out;
            EXPECT_FALSE(pool.isRun());
        } else {
            EXPECT_TRUE(pool.isRun());
            EXPECT_NE(pool.getEventID(), 0u);
        }
        pool.stop();
        EXPECT_FALSE(pool.isRun());
    }
}

TEST_F(ManualDispatch, ZeroMaxKeepsProcessorCountAndFirstDispatchCreatesAWorker) {
    Probe p;
    utask_sink s = sink_of(p);
    CNThreadPool pool;
    pool.setName("lazy");
    pool.setProcAddr(s);
    ASSERT_EQ(pool.start(0, 0), 0);
    // A maximum of 0 is replaced by the number of online processors, so on a machine with 8 the
    // dump shows max=8. No worker exists yet, hence peak=0 and all=0.
    EXPECT_NE(pool.dump().find("pool_info       : max=" + std::to_string(online()) + ", peak=0, all=0"),
              std::string::npos);
    Task t{7};
    ASSERT_EQ(pool.putTaskToQueue(&t), 0);
    // With no worker and nobody dispatching, the task cannot have run, so this check does not
    // race.
    EXPECT_EQ(p.ran.load(), 0);
    EXPECT_EQ(pool.dispatchTask(), 1);
    EXPECT_TRUE(wait_until([&] { return p.ran.load() == 1; }));
    int all = 0, idle = 0;
    pool.getWorkThreadCount(all, idle);
    EXPECT_EQ(all, 1);
    pool.stop();
    // A task that has run is not passed to the free callback as well.
    EXPECT_EQ(p.freed.load(), 0);
}

TEST_F(ManualDispatch, KeysOfEitherSignShareTheirQueue) {
    Probe p;
    utask_sink s = sink_of(p);
    CNThreadPool pool;
    pool.setProcAddr(s);
    ASSERT_EQ(pool.start(0, 2), 0);  // no worker: every put is queued
    const int n = pool.queueCount();
    // The keys cover both signs, values just past the queue count, and INT32_MIN, whose absolute
    // value does not fit in an int32_t.
    Task tasks[] = {{5}, {-5}, {n + 1}, {-(n + 1)}, {INT32_MIN}};
    for (Task& t : tasks) ASSERT_EQ(pool.putTaskToQueue(&t), 0);
    int want[64] = {};
    // The remainder is taken before abs, which keeps INT32_MIN in range. With 8 queues, 5 and -5
    // go to queue 5, 9 and -9 to queue 1, and INT32_MIN to queue 0.
    for (Task& t : tasks) ++want[std::abs(t.key % n)];
    for (int i = 0; i < n && i < 64; ++i) {
        int put = -1, now = -1;
        pool.queueFigures(i, put, now);
        EXPECT_EQ(put, want[i]) << i;
        EXPECT_EQ(now, want[i]) << i;
    }
    // queued tasks that never ran reach the free callback at stop
    pool.stop();
    EXPECT_EQ(p.freed.load(), 5);
    EXPECT_EQ(p.ran.load(), 0);
}

TEST_F(ManualDispatch, PutWithIdleWorkerHandsTaskStraightOver) {
    Probe p;
    utask_sink s = sink_of(p);
    CNThreadPool pool;
    pool.setProcAddr(s);
    // One worker is there from the start, so the put needs no dispatchTask to get the task
    // running.
    ASSERT_EQ(pool.start(1, 2), 0);
    Task t{3};
    ASSERT_EQ(pool.putTaskToQueue(&t), 0);
    EXPECT_TRUE(wait_until([&] { return p.ran.load() == 1; }));
    for (int i = 0; i < pool.queueCount(); ++i) {
        int put = -1, now = -1;
        pool.queueFigures(i, put, now);
        // The put counter stays 0 because the task went to the idle worker without passing through
        // a queue.
        EXPECT_EQ(put, 0) << i;
    }
    pool.stop();
    // After stop a valid task is refused just like a null one.
    Task u{4};
    testing::internal::CaptureStdout();
    EXPECT_EQ(pool.putTaskToQueue(&u), -1);
    EXPECT_EQ(pool.putTaskToQueue(nullptr), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    // The pool was never given a name, so nothing stands between the two spaces in the brackets.
    EXPECT_NE(out.find("thread-pool(  ) put task has failed [ bad param ] !"), std::string::npos) << out;
}

TEST_F(ManagerDispatch, NeverMoreWorkersThanTheMaximum) {
    Probe p;
    utask_sink s = sink_of(p);
    CNThreadPool pool;
    pool.setName("cap");
    pool.setProcAddr(s);
    ASSERT_EQ(pool.start(0, 3), 0);
    constexpr int kTasks = 40;
    std::vector<Task> tasks(kTasks);
    // Forty tasks of 15 ms on three workers take about 14 rounds, some 210 ms, which leaves time
    // for the pool to grow to its maximum.
    for (int i = 0; i < kTasks; ++i) {
        tasks[static_cast<size_t>(i)].key = i;
        tasks[static_cast<size_t>(i)].hold_ms = 15;
    }
    for (Task& t : tasks) ASSERT_EQ(pool.putTaskToQueue(&t), 0);
    int most = 0;
    // Polling can miss a short peak in the worker count, so the callbacks' own most_inside and the
    // peak in the dump are checked too.
    ASSERT_TRUE(wait_until(
        [&] {
            int all = 0, idle = 0;
            pool.getWorkThreadCount(all, idle);
            most = std::max(most, all);
            return p.ran.load() == kTasks;
        },
        10000));
    EXPECT_LE(most, 3);
    EXPECT_LE(p.most_inside.load(), 3);
    EXPECT_NE(pool.dump().find("max=3, peak=3"), std::string::npos) << pool.dump();
    pool.stop();
}

TEST_F(ManualDispatch, IdleWorkersRetireButTheLastStays) {
    Probe p;
    utask_sink s = sink_of(p);
    CNThreadPool pool;
    pool.setName("retire");
    pool.setProcAddr(s);
    pool.setMaxIdleTime(1);
    ASSERT_EQ(pool.start(0, 3), 0);
    // The closed gate keeps a worker busy with its task. Otherwise one worker could finish all
    // three in turn and inside would never reach 3.
    std::atomic<bool> gate{false};
    Task tasks[3] = {{1, 0, &gate}, {2, 0, &gate}, {3, 0, &gate}};
    for (Task& t : tasks) ASSERT_EQ(pool.putTaskToQueue(&t), 0);
    // one new worker per dispatch until all three hold a task
    ASSERT_TRUE(wait_until([&] {
        pool.dispatchTask();
        return p.inside.load() == 3;
    }));
    gate = true;
    // A worker leaves the callback a little before it is counted as idle, so the test waits for
    // the pool's own figure.
    ASSERT_TRUE(wait_until([&] {
        int all = 0, idle = 0;
        pool.getWorkThreadCount(all, idle);
        return idle == 3;
    }));
    // just gone idle: nobody is retired yet
    EXPECT_EQ(pool.dispatchTask(), 0);
    int all = 0, idle = 0;
    pool.getWorkThreadCount(all, idle);
    EXPECT_EQ(all, 3);
    ASSERT_TRUE(wait_until(
        [&] {
            pool.dispatchTask();
            pool.getWorkThreadCount(all, idle);
            return all == 1;
        },
        5000));
    // More passes give the pool the chance to retire the last worker too; it keeps one although it
    // was started with a minimum of 0.
    for (int i = 0; i < 20; ++i) pool.dispatchTask();
    pool.getWorkThreadCount(all, idle);
    EXPECT_EQ(all, 1);
    EXPECT_EQ(idle, 1);
    // the one left still works
    Task t{9};
    ASSERT_EQ(pool.putTaskToQueue(&t), 0);
    // Three gated tasks and this one make four.
    EXPECT_TRUE(wait_until([&] { return p.ran.load() == 4; }));
    pool.stop();
}

TEST_F(ManualDispatch, BlockedWorkerIsReportedWithTheDump) {
    Probe p;
    utask_sink s = sink_of(p);
    CNThreadPool pool;
    pool.setName("slow");
    pool.setProcAddr(s);
    pool.setWorkMode(Ferrolite::kPoolReportBlocked);
    ASSERT_EQ(pool.start(1, 1), 0);
    std::atomic<bool> gate{false};
    Task t{1, 0, &gate};
    ASSERT_EQ(pool.putTaskToQueue(&t), 0);
    ASSERT_TRUE(wait_until([&] { return p.inside.load() == 1; }));
    const std::string line = "thread-pool ( slow ) - thread ( all=1, block=1 )\r\n    task_deque      : idx=0";
    testing::internal::CaptureStdout();
    // The task has only just begun, so it is below the blocked limit and nothing may be printed.
    pool.checkDelayThread();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("thread-pool ( slow )"), std::string::npos) << out;
    // Sleeps 100 ms beyond the limit, so the next check finds the task overdue.
    std::this_thread::sleep_for(std::chrono::milliseconds(Ferrolite::CThreadPool::kBlockedMs + 100));
    testing::internal::CaptureStdout();
    // Two checks share one capture, so the report has to appear twice; the second search starts
    // behind the first hit.
    pool.checkDelayThread();
    pool.checkDelayThread();
    out = testing::internal::GetCapturedStdout();
    const size_t first = out.find(line);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find(line, first + 1), std::string::npos) << "reported at every check";
    gate = true;
    // Until the worker counts as idle again, the check could still find it blocked.
    ASSERT_TRUE(wait_until([&] {
        int all = 0, idle = 0;
        pool.getWorkThreadCount(all, idle);
        return idle == 1;
    }));
    testing::internal::CaptureStdout();
    pool.checkDelayThread();
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("thread-pool ( slow )"), std::string::npos) << out;
    pool.stop();
}

TEST_F(ManualDispatch, DumpOfStoppedPoolIsEmptyAndOfRunningListsIdleWorkers) {
    Probe p;
    utask_sink s = sink_of(p);
    CNThreadPool pool;
    pool.setName("dump");
    pool.setProcAddr(s);
    EXPECT_EQ(pool.dump(), "");
    ASSERT_EQ(pool.start(2, 4), 0);
    // New workers may take a moment to show up as idle, so the dump is read again until it lists
    // two of them.
    ASSERT_TRUE(wait_until([&] {
        const std::string d = pool.dump();
        size_t n = 0;
        for (size_t at = d.find("status=idle"); at != std::string::npos; at = d.find("status=idle", at + 1)) ++n;
        return n == 2;
    }));
    const std::string d = pool.dump();
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(d.rfind("[threadpool - dump]\r\n    thread          : id=", 0), 0u) << d;
    EXPECT_NE(d.find("    pool_info       : max=4, peak=2, all=2, busy=0\r\n"
                     "    pool_load       : msg=0, max_time=20, avg_time=0\r\n"
                     "    task_deque      : idx=0, total=0, now=0\r\n"),
              std::string::npos)
        << d;
    EXPECT_EQ(d.substr(d.size() - 6), "\r\n\r\n\r\n");
    pool.stop();
    EXPECT_EQ(pool.dump(), "");
}

}  // namespace
