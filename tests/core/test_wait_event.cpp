/*
 * Exercises the deadline arithmetic of a timed wait and the open, post, wait and close cycle of
 * CWaitEvent. A wait of zero or less blocks and takes one posted wake-up per call, while a
 * positive limit in milliseconds ignores wake-ups posted earlier and needs one that arrives during
 * the wait. Results are 0 for woken and -1 for timed out or not open, and pending() shows what is
 * left over.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>
#include "core/wait_event.h"

namespace {

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

TEST(WaitDeadline, CarriesMicrosecondsIntoSeconds) {
    struct Case {
        long sec, usec;
        int ms;
        long want_sec, want_nsec;
    };
    // Expected values follow from the sum in microseconds: 999999 us + 999 ms is 1998999 us, so
    // second 10 becomes 11 with 998999000 ns left.
    const Case cases[] = {
        {10, 999500, 1, 11, 500000},
        {10, 999000, 1, 11, 0},
        {10, 998999, 1, 10, 999999000},
        {10, 0, 1500, 11, 500000000},
        {10, 999999, 999, 11, 998999000},
        {10, 500000, 2500, 13, 0},
        {0, 0, 65535, 65, 535000000},
    };
    for (const Case& c : cases) {
        timeval now{};
        now.tv_sec = c.sec;
        now.tv_usec = c.usec;
        const timespec ts = Ferrolite::wait_deadline(now, c.ms);
        EXPECT_EQ(ts.tv_sec, c.want_sec) << c.sec << "." << c.usec << " + " << c.ms;
        EXPECT_EQ(ts.tv_nsec, c.want_nsec) << c.sec << "." << c.usec << " + " << c.ms;
    }
}

TEST(CWaitEvent, UnlimitedWaitConsumesOnePostedWakeupEach) {
    CWaitEvent ev;
    ev.open();
    ev.wakeup();
    ev.wakeup();
    EXPECT_EQ(ev.wait_event(0), 0);
    EXPECT_EQ(ev.wait_event(-5), 0);
    EXPECT_EQ(ev.pending(), 0);

    // a third wait blocks until someone posts
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        EXPECT_EQ(ev.wait_event(0), 0);
        returned = true;
    });
    // Gives the waiter 50 ms in which a wait that failed to block would have set the flag.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load());
    ev.wakeup();
    waiter.join();
    EXPECT_TRUE(returned.load());
    ev.close();
}

TEST(CWaitEvent, LimitedWaitTimesOutAndDropsPendingWakeups) {
    CWaitEvent ev;
    ev.open();
    auto t0 = Clock::now();
    EXPECT_EQ(ev.wait_event(50), -1);
    // ms_since truncates to whole milliseconds, so the bound sits a little under the 50 ms limit.
    EXPECT_GE(ms_since(t0), 45);
    EXPECT_EQ(ev.pending(), 0);

    // a pending wake-up does not end a limited wait, and is gone afterwards
    ev.wakeup();
    ev.wakeup();
    t0 = Clock::now();
    EXPECT_EQ(ev.wait_event(50), -1);
    EXPECT_GE(ms_since(t0), 45);
    EXPECT_EQ(ev.pending(), 0);
    ev.close();
}

TEST(CWaitEvent, LimitedWaitEndsOnSignalFromAnotherThread) {
    CWaitEvent ev;
    ev.open();
    // The delay lets the main thread enter its wait first; a wake-up posted before that would be
    // dropped and the wait would run its full 5000 ms.
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ev.wakeup();
    });
    EXPECT_EQ(ev.wait_event(5000), 0);
    poster.join();
    EXPECT_EQ(ev.pending(), 0);
    ev.close();
}

TEST(CWaitEvent, ClosedOrNeverOpenedReturnsAtOnce) {
    CWaitEvent never;
    never.wakeup();
    EXPECT_EQ(never.wait_event(0), -1);
    EXPECT_EQ(never.wait_event(10000), -1);

    CWaitEvent closed;
    closed.open();
    closed.wakeup();
    closed.close();
    closed.wakeup();
    EXPECT_EQ(closed.wait_event(0), -1);
    EXPECT_EQ(closed.wait_event(10000), -1);
}

}  // namespace
