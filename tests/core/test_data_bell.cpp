#include "core/data_bell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

// A ring that comes before the wait is kept for it; a wait without one times out.
TEST(DataBell, RingBeforeTheWaitIsNotLost) {
    DataBell bell;
    EXPECT_FALSE(bell.wait(1));
    bell.ring();
    bell.ring();
    EXPECT_TRUE(bell.wait(10000));
    EXPECT_FALSE(bell.wait(1));  // two rings, one wake-up
    std::atomic<bool> up{false};
    std::thread t([&] {
        up = true;
        EXPECT_TRUE(bell.wait(10000));
    });
    while (!up) std::this_thread::yield();
    bell.ring();
    t.join();
}

// Two threads in lock step: the waiter says it is about to wait, the ringer
// queues an item and rings at once. A random spin before the wait moves the
// ring across the waiter's window between its look at the bell and its sleep.
// A lost ring is still seen when the wait runs out, so it shows as a wait
// that lasted its whole bound: the ringer rings microseconds after the call.
TEST(DataBell, RingRacingTheWaitIsNotLost) {
    DataBell bell;
    constexpr int kItems = 20000;
    constexpr int kBoundMs = 3000;
    std::atomic<int> ready{-1}, queued{0};
    std::atomic<bool> lost{false};
    std::thread waiter([&] {
        uint32_t seed = 12345;
        std::atomic<uint32_t> spun{0};
        for (int i = 0; i < kItems; ++i) {
            ready.store(i);
            seed = seed * 1664525u + 1013904223u;
            for (uint32_t k = (seed >> 24) * 2; k > 0; --k) spun.fetch_add(1, std::memory_order_relaxed);
            const auto start = std::chrono::steady_clock::now();
            const bool rung = bell.wait(kBoundMs);
            const bool ran_out = std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(kBoundMs);
            if (!rung || ran_out || queued.load() <= i) {
                lost = true;
                ready.store(kItems);
                return;
            }
        }
    });
    for (int i = 0; i < kItems; ++i) {
        while (ready.load() < i) std::this_thread::yield();
        if (ready.load() >= kItems) break;
        queued.store(i + 1);
        bell.ring();
    }
    waiter.join();
    EXPECT_FALSE(lost.load()) << "after " << queued.load() << " items";
}
