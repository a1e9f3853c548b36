/*
 * These tests cover handing frames from producers to a delivery callback through SwapOutTask, the
 * looping SwapInTask, and how tasks are spread over the workers of rtmpManager. A frame that
 * producer() accepts belongs to the task until it is delivered, and the callback must then delete
 * it; stop() destroys what is still queued. Some tests call consumer() themselves, while those
 * that hold a Pool let real worker threads do it. Callbacks capture local variables, so a task has
 * to be stopped before those go out of scope.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "hub/swap_task.h"
#include "rtmp/rtmp_manager.h"
#include "tests/support/wait.h"

namespace {

// Runs the shared worker pool for the length of one test. Declared first, it is destroyed last, so
// the workers are still there when the tasks of the test are stopped.
struct Pool {
    Pool() { rtmpManager.init_swap(); }
    ~Pool() { rtmpManager.uninit_swap(); }
};

}  // namespace

TEST(SwapOutTask, FramesOfAStoppedOrNeverStartedTaskAreDestroyed) {
    SharedBufferCache pool;
    // The buffer count is global to the process, so the test compares it with its value at the
    // start and doesn't expect 0.
    const uint32_t before = PayloadBuffer::bufcount.load();
    SwapOutTask t;
    // A result of 1 means the task took the frame over, even though it was never started; the
    // caller must not delete it any more.
    EXPECT_EQ(t.producer(new SharedBuffer(), pool), 1);
    EXPECT_EQ(t.producer(new SharedBuffer(), pool), 1);
    t.stop();
    EXPECT_EQ(PayloadBuffer::bufcount.load(), before);
    SharedBuffer* f = new SharedBuffer();
    EXPECT_EQ(t.producer(f, pool), 0);  // stopped: the frame stays the caller's
    delete f;
}

TEST(SwapOutTask, ConsumerDrainsInBatchesOutsideTheLock) {
    SharedBufferCache pool;
    SwapOutTask t;
    std::function<int()> check = [] { return 1; };
    int batches = 0, frames = 0;
    t.init("t", 10);
    // start registers nowhere without the pool, so the test drives consumer()
    t.start("t", 10, [&](std::deque<SharedBuffer*>& b) {
        ++batches;
        frames += static_cast<int>(b.size());
        // a frame offered during delivery makes the next batch of this pass
        if (batches == 1) t.producer(new SharedBuffer(), pool);
        // Delivery passes ownership of the frames, so each callback has to delete what it
        // receives.
        for (SharedBuffer* f : b) delete f;
    });
    EXPECT_EQ(t.consumer(check), 0);
    t.producer(new SharedBuffer(), pool);
    t.producer(new SharedBuffer(), pool);
    // The first batch holds the two frames queued above, the second the one offered from inside
    // the callback: 2 batches, 3 frames, and still a result of 1 for the whole pass. The empty
    // pass before it returned 0 without calling the callback.
    EXPECT_EQ(t.consumer(check), 1);
    EXPECT_EQ(batches, 2);
    EXPECT_EQ(frames, 3);
    t.stop();
}

TEST(SwapOutTask, InitLimits) {
    struct Case {
        int limit;
        // 0 is stored as 16, 1 and 1024 are kept, and -3 ends up as 1025, the same value that 1025
        // itself stores.
        uint32_t stored;
    } cases[] = {{0, 16}, {1, 1}, {1024, 1024}, {1025, 1025}, {-3, 1025}};
    SwapOutTask t;
    for (const Case& c : cases) {
        t.init("x", c.limit);
        EXPECT_EQ(t.policy().limit, c.stored) << c.limit;
    }
}

TEST(SwapOutTask, WorkersRunTheTaskUntilStopReturns) {
    Pool p;
    ASSERT_GT(rtmpManager.swap_count(), 0);
    SharedBufferCache pool;
    SwapOutTask t;
    // Atomic because the callback runs on a worker thread while the test thread reads the counter.
    std::atomic<int> got{0};
    std::atomic<bool> after_stop{false};
    t.start("w", 10, [&](std::deque<SharedBuffer*>& b) {
        EXPECT_FALSE(after_stop.load());
        got += static_cast<int>(b.size());
        for (SharedBuffer* f : b) delete f;
    });
    for (int i = 0; i < 100; ++i) t.producer(new SharedBuffer(), pool);
    // Wait for all frames before stopping, since stop() would destroy those still queued. All 100
    // are expected although the limit is 10, so these frames must not be dropped by it.
    EXPECT_TRUE(test_support::wait_until([&] { return got.load() == 100; }));
    t.stop();
    // Set only after stop() has returned, so a callback that runs later fails its first check.
    after_stop = true;
    EXPECT_TRUE(rtmpManager.delete_swap(&t));  // not registered: nothing happens
}

TEST(SwapInTask, StopWaitsForTheLoopAndStartsAgain) {
    SwapInTask t;
    t.stop();  // never started: returns at once
    std::atomic<int> runs{0};
    for (int round = 0; round < 2; ++round) {
        t.start([&](std::function<int()>&) {
            ++runs;
            while (!t.stopping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        // Waiting until the loop body has been entered makes the final count exact; a stop that
        // came too early could end a round before it was counted.
        EXPECT_TRUE(test_support::wait_until([&] { return runs.load() == round + 1; }));
        t.stop();
        // A second stop on a stopped task must return and not wait for a loop that has already
        // ended.
        t.stop();
    }
    EXPECT_EQ(runs.load(), 2);
}

// Heap blocks share their low address bits: a slot taken from the address put
// every task on slot 0 whenever the worker count divided the alignment.
TEST(SwapOutTask, SlotsOfConsecutiveTasksSpreadEvenlyOnEveryWorkerCount) {
    for (int workers = 1; workers <= 32; ++workers) {
        // not a multiple of the count, so "within one" is really tested
        const int n = workers * 3 + workers / 2 + 1;
        // Keeps every task of the round alive, so no heap address is used twice while the slots
        // are counted. With 4 workers there are 12 + 2 + 1 = 15 tasks, and an even spread is 4, 4,
        // 4 and 3.
        std::vector<std::unique_ptr<SwapOutTask>> tasks;
        std::vector<int> per_slot(static_cast<size_t>(workers), 0);
        for (int i = 0; i < n; ++i) {
            tasks.push_back(std::make_unique<SwapOutTask>());
            const int k = RTMPManager::slot_of(tasks.back().get(), workers);
            ASSERT_GE(k, 0);
            ASSERT_LT(k, workers);
            ++per_slot[static_cast<size_t>(k)];
        }
        const auto [lo, hi] = std::minmax_element(per_slot.begin(), per_slot.end());
        EXPECT_GE(*lo, 1) << workers << " workers";
        EXPECT_LE(*hi - *lo, 1) << workers << " workers";
        // fixed for the task's life
        for (auto& t : tasks) EXPECT_EQ(RTMPManager::slot_of(t.get(), workers), RTMPManager::slot_of(t.get(), workers));
    }
}

TEST(SwapOutTask, RestartedTaskKeepsItsSlotAndAnUnjoinedOneTakesNone) {
    Pool p;
    ASSERT_GT(rtmpManager.swap_count(), 0);
    auto never = std::make_unique<SwapOutTask>();
    never->stop();  // leaving without having joined takes no number
    EXPECT_FALSE(never->has_pool_number());
    SwapOutTask t;
    auto noop = [](std::deque<SharedBuffer*>& b) {
        for (SharedBuffer* f : b) delete f;
    };
    t.start("r", 10, noop);
    ASSERT_TRUE(t.has_pool_number());
    // The number is kept across stop() and start(), so a restarted task goes back to the same
    // worker and doesn't disturb the spread of the others.
    const uint64_t first = t.pool_number();
    t.stop();
    t.start("r", 10, noop);
    EXPECT_EQ(t.pool_number(), first);
    t.stop();
}
