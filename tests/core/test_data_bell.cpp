#include "core/data_bell.h"

#include <gtest/gtest.h>

#include <atomic>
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
