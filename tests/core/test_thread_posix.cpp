/*
 * Checks the names and counted wake-ups of CMetaThread, and the start, stop and restart of
 * CBaseThread. A CBaseThread is set up with init and set_sink before start; body_proc then runs on
 * the new thread, notes in Body what it saw, and loops until check() turns false after a stop. The
 * tests poll those notes with wait_until instead of relying on fixed delays. The last test pins a
 * running thread to a processor and reads its mask back.
 */
#include <gtest/gtest.h>
#include "tests/support/wait.h"
#include <sched.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include "core/config.h"
#include "core/thread.h"

namespace {

using Ferrolite::CBaseThread;
using Ferrolite::CMetaThread;
using Ferrolite::_tagTaskRun;
using Ferrolite::task_sink;

// -100 is neither a parameter nor a stop result used here, so a field that still holds it was
// never written.
struct Body {
    std::atomic<int> entries{0};
    std::atomic<int> param{-100};
    std::atomic<int> loops{0};
    std::atomic<int> self_stop{-100};
    CBaseThread* thread{nullptr};
    bool try_self_stop{false};
    bool return_at_once{false};
    char sys_name[32]{};
};

int body_proc(_tagTaskRun& run) {
    auto* b = static_cast<Body*>(run.owner);
    b->param = run.param;
    pthread_getname_np(pthread_self(), b->sys_name, sizeof(b->sys_name));
    // Raised after param and sys_name are filled. sys_name is a plain array, so a test must see
    // the new count, or a later loops value, before it reads the name.
    ++b->entries;
    if (b->try_self_stop) b->self_stop = b->thread->stop();
    if (b->return_at_once) return 7;
    while (run.check()) {
        ++b->loops;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

using test_support::wait_until;

TEST(CMetaThread, NameCutToFifteen) {
    struct Case {
        const char* in;
        const char* want;
    };
    // Linux gives a thread name 16 bytes including the ending NUL, so 15 characters fit: the
    // 16-digit name loses its last digit.
    const Case cases[] = {
        {"", ""},
        {"swap:out.3", "swap:out.3"},
        {"123456789012345", "123456789012345"},
        {"1234567890123456", "123456789012345"},
        {"thread:manager-and-more", "thread:manager-"},
    };
    for (const Case& c : cases) {
        CMetaThread t;
        t.set_name(c.in);
        EXPECT_EQ(t.get_name(), c.want) << c.in;
    }
}

TEST(CMetaThread, WakeupCounting) {
    CMetaThread t;
    t.init();
    // several wake-ups before a waiter count several
    t.wakeup();
    t.wakeup();
    EXPECT_EQ(t.pending(), 2);
    // Each of these waits uses up one pending wake-up, from 2 to 1 to 0. One more would block,
    // since 0 means no time limit.
    EXPECT_EQ(t.wait(0), 0);
    EXPECT_EQ(t.wait(0), 0);
    EXPECT_EQ(t.pending(), 0);

    // a limited wait ignores pending wake-ups and clears them
    t.wakeup();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(t.wait(40), 1);
    // The bound is 5 ms below the requested 40, which leaves room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(35));
    EXPECT_EQ(t.pending(), 0);

    // so a later wake-up still ends the next limited wait early
    std::thread poster([&] {
        // The delay lets the wait begin first. A wake-up sent earlier would be cleared by the
        // limited wait, which would then run its full 5 seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        t.wakeup();
    });
    EXPECT_EQ(t.wait(5000), 0);
    poster.join();
    EXPECT_EQ(t.pending(), 0);

    // an unlimited wait blocks until a wake-up from another thread
    std::thread poster2([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        t.wakeup();
    });
    EXPECT_EQ(t.wait(0), 0);
    poster2.join();
    t.uninit();
}

TEST(CBaseThread, RunsBodyUntilStopAndStartsAgain) {
    Body b;
    CBaseThread t;
    t.init();
    t.set_name("a-thread-name-longer-than-15");
    b.thread = &t;
    t.set_sink(task_sink(&b, &body_proc));

    ASSERT_EQ(t.start(3), 0);
    EXPECT_TRUE(t.is_running());
    ASSERT_TRUE(wait_until([&] { return b.loops.load() > 2; }));
    EXPECT_EQ(b.param.load(), 3);
    // start on a running thread changes nothing
    EXPECT_EQ(t.start(9), 0);
    // The second start reported success but did not enter the body again, so its parameter 9 was
    // dropped.
    EXPECT_EQ(b.entries.load(), 1);
    EXPECT_STREQ(b.sys_name, "a-thread-name-l");
    EXPECT_NE(t.last_alive(), 0);

    EXPECT_EQ(t.stop(), 0);
    EXPECT_FALSE(t.is_running());
    EXPECT_EQ(t.handle(), 0u);

    // same object, same body and name, again
    memset(b.sys_name, 0, sizeof(b.sys_name));
    ASSERT_EQ(t.start(4), 0);
    ASSERT_TRUE(wait_until([&] { return b.entries.load() == 2; }));
    EXPECT_EQ(b.param.load(), 4);
    EXPECT_STREQ(b.sys_name, "a-thread-name-l");
    t.stop();
    EXPECT_FALSE(t.is_running());
    // a second stop is harmless
    EXPECT_EQ(t.stop(), 0);
}

TEST(CBaseThread, StopFromInsideIsRefused) {
    Body b;
    b.try_self_stop = true;
    CBaseThread t;
    t.init();
    b.thread = &t;
    t.set_sink(task_sink(&b, &body_proc));
    ASSERT_EQ(t.start(0), 0);
    ASSERT_TRUE(wait_until([&] { return b.loops.load() > 2; }));
    // The refused stop also returns 0, so the result does not tell the caller that the thread goes
    // on; is_running does.
    EXPECT_EQ(b.self_stop.load(), 0);
    EXPECT_TRUE(t.is_running());
    t.stop();
    EXPECT_FALSE(t.is_running());
}

TEST(CBaseThread, BodyThatEndsOnItsOwnCanBeStartedAgain) {
    Body b;
    b.return_at_once = true;
    CBaseThread t;
    t.init();
    b.thread = &t;
    t.set_sink(task_sink(&b, &body_proc));
    ASSERT_EQ(t.start(0), 0);
    ASSERT_TRUE(wait_until([&] { return !t.is_running(); }));
    // the finished thread's handle is joined before a new one is made
    ASSERT_EQ(t.start(1), 0);
    ASSERT_TRUE(wait_until([&] { return b.entries.load() == 2; }));
    t.stop();
    EXPECT_EQ(t.handle(), 0u);
}

TEST(CBaseThread, StartWithoutBodyIsRefused) {
    CBaseThread t;
    t.init();
    // No sink was set, so start and a direct run both return -1, while stop still returns 0.
    EXPECT_EQ(t.start(0), -1);
    EXPECT_FALSE(t.is_running());
    EXPECT_EQ(t.run(), -1);
    EXPECT_EQ(t.stop(), 0);
}

TEST(BindCpu, OffDoesNothingOnPinsModuloOnlineCount) {
    // The setting is shared by the whole program, so the old value is kept to be put back at the
    // end.
    const bool saved = Config::mBindCPU;
    Body b;
    CBaseThread t;
    t.init();
    b.thread = &t;
    t.set_sink(task_sink(&b, &body_proc));
    ASSERT_EQ(t.start(0), 0);

    Config::mBindCPU = false;
    EXPECT_EQ(t.bind_cpu(-1), 0);

    Config::mBindCPU = true;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // The index -1 counts as the unsigned value 4294967295. With 8 processors online the remainder
    // is 7, with 6 it is 3, so this is not always the last one.
    const unsigned want = 4294967295u % static_cast<unsigned>(online);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Read before the pin, because it decides whether bind_cpu has to succeed or may return -1.
    sched_getaffinity(0, sizeof(allowed), &allowed);
    const int r = t.bind_cpu(-1);
    // outside the process's mask a pin may still be granted (a mask set by
    // taskset can be widened); only a cpuset refuses it
    if (CPU_ISSET(want, &allowed)) {
        ASSERT_EQ(r, 0);
    }
    if (r == 0) {
        cpu_set_t got;
        CPU_ZERO(&got);
        ASSERT_EQ(pthread_getaffinity_np(t.handle(), sizeof(got), &got), 0);
        EXPECT_EQ(CPU_COUNT(&got), 1);
        EXPECT_TRUE(CPU_ISSET(want, &got));
    } else {
        EXPECT_EQ(r, -1);
    }
    Config::mBindCPU = saved;
    t.stop();
}

}  // namespace
