/*
 * Checks how CThreadPoolManager runs timers and serves pools from its own thread. A timer carries
 * an id, an interval and a Probe; probe_proc counts the call there and returns either kContinue,
 * which keeps the timer, or 0, which removes it. FakePool stands in for a real pool and counts the
 * passes that reach it. Timers and pools can be registered before start or while the manager runs,
 * and stop drops whatever is left.
 */
#include <gtest/gtest.h>
#include "tests/support/wait.h"
#include <sys/time.h>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include "core/result.h"
#include "core/thread_pool_manager.h"

namespace {

using Ferrolite::CThreadPoolManager;
using Ferrolite::task_time_item;

using test_support::wait_until;

// The manager's thread writes the atomics while the test polls them. inside is never reset, so it
// means that a call has begun at some time; result and sleep_ms are set before add_timer.
struct Probe {
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
    std::atomic<bool> done{false};
    std::atomic<bool> hold{false};  // the callback does not return while set
    int result{Ferrolite::kContinue};
    int sleep_ms{0};
};

int probe_proc(task_time_item& item) {
    auto* p = static_cast<Probe*>(item.user);
    p->inside = true;
    ++p->calls;
    if (p->sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(p->sleep_ms));
    wait_until([p] { return !p->hold.load(); });
    // Set after the sleep and the hold, so a test that sees it knows the callback has nothing left
    // but to return.
    p->done = true;
    return p->result;
}

Ferrolite::_tagTaskTimer make_timer(int64_t id, uint16_t interval, Probe* p, bool last_now) {
    Ferrolite::_tagTaskTimer t;
    t.id = id;
    t.user = p;
    t.interval = interval;
    // With the current time as last run, the first call is due one full interval from now.
    if (last_now) gettimeofday(&t.last, nullptr);
    t.callback = &probe_proc;
    return t;
}

// The counters are atomic because the manager's thread raises them. event is a plain field; the
// tests read it right after add_pool on their own thread.
struct FakePool : Ferrolite::CDispatchPool {
    explicit FakePool(const char* n, int m = 0) : name(n), mode(m) {}
    std::string getName() const override { return name; }
    void setEventID(unsigned id) override { event = id; }
    int getWorkMode() const override { return mode; }
    int dispatchTask() override { return ++dispatched; }
    void checkDelayThread() override { ++checked; }
    std::string name;
    int mode;
    unsigned event{0};
    std::atomic<int> dispatched{0};
    std::atomic<int> checked{0};
};

TEST(TimerManager, ThousandMsTimerFiresTenTimesInTenSeconds) {
    CThreadPoolManager m;
    m.start();
    Probe p;
    auto t = make_timer(1, 1000, &p, true);
    ASSERT_TRUE(m.add_timer(t));
    // Calls fall due at 1, 2 and so on up to 10 seconds. The tenth coincides with the end of the
    // sleep and may be missed, so 9 to 11 are accepted.
    std::this_thread::sleep_for(std::chrono::milliseconds(10000));
    const int n = p.calls.load();
    EXPECT_GE(n, 9);
    EXPECT_LE(n, 11);
    EXPECT_TRUE(m.del_timer(1));
    m.stop();
}

TEST(TimerManager, ZeroResultRunsOnceAndIsRemoved) {
    CThreadPoolManager m;
    m.start();
    Probe p;
    p.result = 0;
    p.hold = true;  // registered until the test has seen it
    auto t = make_timer(2, 10, &p, false);  // last run 0: due at once
    ASSERT_TRUE(m.add_timer(t));
    EXPECT_EQ(m.registrations(), 1);
    p.hold = false;
    ASSERT_TRUE(wait_until([&] { return !m.has_timer(2); }));
    // 60 ms is six intervals, enough for a timer that was still active to fire again.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(p.calls.load(), 1);
    EXPECT_EQ(m.registrations(), 0);
    m.stop();
}

TEST(TimerManager, DelTimerWaitsForRunningCallback) {
    CThreadPoolManager m;
    m.start();
    Probe p;
    // The long callback leaves time to call del_timer while it is still running.
    p.sleep_ms = 300;
    auto t = make_timer(3, 10, &p, false);
    ASSERT_TRUE(m.add_timer(t));
    ASSERT_TRUE(wait_until([&] { return p.inside.load(); }));
    EXPECT_TRUE(m.del_timer(3));
    // del_timer came back only after the callback had finished
    EXPECT_TRUE(p.done.load());
    // Taken after the deletion; in the next 50 ms a timer of 10 ms would have added calls.
    const int calls = p.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(p.calls.load(), calls);
    m.stop();
}

TEST(TimerManager, RegistrationRules) {
    CThreadPoolManager m;
    Probe a, b;
    auto t1 = make_timer(10, 1000, &a, true);
    // The same id comes with another interval and Probe, and the first registration must stay in
    // place.
    auto t1b = make_timer(10, 50, &b, true);
    EXPECT_TRUE(m.add_timer(t1));       // accepted while stopped
    EXPECT_FALSE(m.add_timer(t1b));     // same id: first one kept
    EXPECT_TRUE(m.has_timer(10));
    EXPECT_FALSE(m.has_timer(11));
    EXPECT_FALSE(m.del_timer(11));
    EXPECT_TRUE(m.del_timer(10));       // removed also while stopped
    EXPECT_FALSE(m.has_timer(10));
    EXPECT_FALSE(m.del_timer(10));
    m.start();
    // 80 ms is longer than the refused timer's 50 ms interval, so it would have fired had it been
    // kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_EQ(a.calls.load() + b.calls.load(), 0);
    m.stop();
}

// Timer ids are object addresses, wider than 32 bits on 64-bit Windows too:
// ids equal in their low half stay apart and each one can be deleted.
TEST(TimerManager, IdsKeepAllSixtyFourBits) {
    static int object;
    const int64_t address = static_cast<int64_t>(reinterpret_cast<intptr_t>(&object));
    // The twin is the id's low half: 0x00007ff612345678 and 0x12345678 would be one timer if ids
    // were cut to 32 bits. -2 is 0xfffffffffffffffe, so its low half is 0xfffffffe.
    const struct {
        int64_t id, twin;
    } cases[] = {
        {0x00007ff612345678LL, 0x0000000012345678LL},
        {0x0000000100000001LL, 1},
        {-2, 0x00000000fffffffeLL},
        {address, address & 0xffffffffLL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        if (c.id == c.twin) continue;  // a low address: no twin to tell apart
        // This manager is never started, so no callback runs and the rows test the registration
        // alone.
        CThreadPoolManager m;
        Probe a, b;
        auto t = make_timer(c.id, 1000, &a, true);
        auto twin = make_timer(c.twin, 1000, &b, true);
        ASSERT_TRUE(m.add_timer(t));
        EXPECT_FALSE(m.has_timer(c.twin));
        ASSERT_TRUE(m.add_timer(twin));
        EXPECT_TRUE(m.del_timer(c.id));
        EXPECT_FALSE(m.has_timer(c.id));
        EXPECT_TRUE(m.has_timer(c.twin));
        EXPECT_TRUE(m.del_timer(c.twin));
        EXPECT_EQ(m.registrations(), 0);
    }
}

TEST(TimerManager, PassesQuickenWhileTimersExist) {
    CThreadPoolManager m;
    m.start();
    EXPECT_EQ(m.scheduler().get_timeout(), 10);
    Probe p;
    // An interval of 60000 still fits in 16 bits and is far longer than the test, so the timer is
    // present but does not fire.
    auto t = make_timer(4, 60000, &p, true);
    m.add_timer(t);
    ASSERT_TRUE(wait_until([&] { return m.scheduler().get_timeout() == 3; }));
    m.del_timer(4);
    ASSERT_TRUE(wait_until([&] { return m.scheduler().get_timeout() == 10; }));
    m.stop();
}

TEST(TimerManager, PoolsGetEventIdsAndDispatch) {
    CThreadPoolManager m;
    FakePool p1("pool.a"), p2("pool.b", 1), p3("pool.c");
    m.add_pool(&p1);
    m.add_pool(&p2);
    m.add_pool(&p3);
    m.add_pool(&p1);  // already listed
    m.add_pool(nullptr);
    // Ids are given in the order of adding, from 1010. The repeated and the null add take none,
    // which the 1013 further down confirms.
    EXPECT_EQ(p1.event, 1010u);
    EXPECT_EQ(p2.event, 1011u);
    EXPECT_EQ(p3.event, 1012u);
    EXPECT_EQ(m.registrations(), 3);

    m.start();
    ASSERT_TRUE(wait_until([&] { return p3.dispatched.load() >= 3; }));
    EXPECT_GE(p2.checked.load(), 1);  // mode 1 gets the blocked-worker check
    EXPECT_EQ(p1.checked.load(), 0);

    m.del_pool(&p3);
    EXPECT_EQ(m.registrations(), 2);
    // Read once del_pool has returned. The manager goes on making passes, so a pool still on its
    // list would be dispatched again within 50 ms.
    const int seen = p3.dispatched.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(p3.dispatched.load(), seen);

    // leftovers are reported and dropped at stop
    Probe a, b, c;
    auto ta = make_timer(20, 60000, &a, true);
    auto tb = make_timer(21, 60000, &b, true);
    auto tc = make_timer(22, 60000, &c, true);
    m.add_timer(ta);
    m.add_timer(tb);
    m.add_timer(tc);
    // Only the output of stop is captured. Two pools, p1 and p2, and three timers are still
    // registered at that point.
    testing::internal::CaptureStdout();
    m.stop();
    const std::string out = testing::internal::GetCapturedStdout();
#ifndef _WIN32  // log lines go to the debugger output there
    EXPECT_NE(out.find("thread-manager queue pool size: 2"), std::string::npos) << out;
    EXPECT_NE(out.find("thread-manager task pool size: 3"), std::string::npos) << out;
#endif
    EXPECT_FALSE(m.has_timer(20));

    // the id sequence survives a stop
    m.add_pool(&p3);
    // p3 gets a new number and not its former 1012.
    EXPECT_EQ(p3.event, 1013u);
    // p3 is declared after m and is destroyed before it, so it is removed while it still exists.
    m.del_pool(&p3);
}

}  // namespace
