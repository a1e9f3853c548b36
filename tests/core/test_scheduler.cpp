/*
 * Exercises a timer table run by a scheduler thread between start and stop. Tests that do not call
 * start check the table, the period and the back-off through getters and dump. The others pass a
 * Counter as owner to count_proc and wait for its counts, since the moment of a pass is not
 * predictable. A kill takes effect in the table at a pass, so code that needs the timer gone has
 * to wait for has_timer to turn false.
 */
#include <gtest/gtest.h>
#include "tests/support/wait.h"
#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include "core/task_scheduler.h"

namespace {

using Ferrolite::CTaskScheduler;
using Ferrolite::_tagTaskRun;

using test_support::wait_until;

// the interval the report shows for one timer, -1 when absent
int interval_of(CTaskScheduler& s, long id) {
    const std::string d = s.dump();
    std::smatch m;
    // The parentheses are escaped, and the line end is part of the pattern so that a whole entry
    // has to match.
    const std::regex re("task \\( " + std::to_string(id) + ", (-?\\d+) \\)\\r\\n");
    if (!std::regex_search(d, m, re)) return -1;
    return std::stoi(m[1].str());
}

TEST(TaskScheduler, Gcd) {
    struct Case {
        int a, b, want;
    };
    // The zero rows matter for a scheduler without a period yet: the result is the other number,
    // not 0.
    const Case cases[] = {{10, 4, 2}, {4, 10, 2}, {12, 18, 6}, {7, 13, 1}, {10, 10, 10}, {65535, 1000, 5}, {0, 5, 5}, {9, 0, 9}};
    for (const Case& c : cases) EXPECT_EQ(Ferrolite::gcd1(c.a, c.b), c.want) << c.a << "," << c.b;
}

TEST(TaskScheduler, PeriodShrinksToGcdOfShorterInterval) {
    struct Case {
        int period, ms, want;
    };
    const Case cases[] = {
        {10, 4, 2},    // shorter: gcd
        {10, 15, 10},  // longer: kept though it does not divide 15
        {10, 10, 10},
        {0, 7, 7},     // no period yet: taken as is
        {12, 8, 4},
        {10, 3, 1},
    };
    for (const Case& c : cases) {
        CTaskScheduler s;
        s.set_timeout(c.period);
        EXPECT_EQ(s.set_timer(1, c.ms, nullptr, nullptr), 1);
        EXPECT_EQ(s.get_timeout(), c.want) << c.period << " / " << c.ms;
    }
    // a sequence: 4 after 10 gives 2, a later 15 leaves 2
    CTaskScheduler s;
    // A new scheduler has a period of 10, and gcd(10, 4) is 2. Taking 4 itself would leave
    // multiples of 10 off the beat.
    s.set_timer(1, 4, nullptr, nullptr);
    s.set_timer(2, 15, nullptr, nullptr);
    EXPECT_EQ(s.get_timeout(), 2);
}

TEST(TaskScheduler, NonPositiveIntervalRefused) {
    CTaskScheduler s;
    // Returns 0, adds no entry and leaves the period at 10. A zero let through to the gcd would
    // say nothing about how long to wait.
    EXPECT_EQ(s.set_timer(1, 0, nullptr, nullptr), 0);
    EXPECT_EQ(s.set_timer(2, -5, nullptr, nullptr), 0);
    EXPECT_FALSE(s.has_timer(1));
    EXPECT_FALSE(s.has_timer(2));
    EXPECT_EQ(s.get_timeout(), 10);
}

TEST(TaskScheduler, BackOffDoublesStepUpToMaximum) {
    CTaskScheduler s;
    s.set_timer(5, 1000, nullptr, nullptr);
    // Sets the current interval below the 1000 given to set_timer, which remains the ceiling.
    s.reset_timer(5, 100);
    EXPECT_EQ(interval_of(s, 5), 100);
    // The added step starts at 20 and doubles: 100 + 20, + 40, + 80, + 160, + 320 gives 720. The
    // next, 640, would reach 1360 and is capped at 1000.
    const int want_large[] = {120, 160, 240, 400, 720, 1000, 1000};
    for (int w : want_large) {
        s.reset_timer(5);
        EXPECT_EQ(interval_of(s, 5), w);
    }
    // a small ceiling caps the first step that would pass it
    s.set_timer(6, 150, nullptr, nullptr);
    s.reset_timer(6, 100);
    // 120 + 40 would be 160, so the ceiling of 150 applies.
    const int want_small[] = {120, 150, 150};
    for (int w : want_small) {
        s.reset_timer(6);
        EXPECT_EQ(interval_of(s, 6), w);
    }
    // set_timer again restores interval, ceiling and step
    s.set_timer(6, 300, nullptr, nullptr);
    EXPECT_EQ(interval_of(s, 6), 300);
    s.reset_timer(6, 100);
    s.reset_timer(6);
    // 120 again shows that the step is back at 20; a step carried over would have gone further.
    EXPECT_EQ(interval_of(s, 6), 120);
    // unknown ids change nothing
    EXPECT_EQ(s.reset_timer(99), 1);
    EXPECT_EQ(s.reset_timer(99, 5), 1);
    EXPECT_EQ(s.kill_timer(99), 1);
    EXPECT_FALSE(s.has_timer(99));
}

// The counts are atomic because the scheduler thread writes them while the test reads. sched and
// kill_self are plain, so they have to be set before start.
struct Counter {
    std::atomic<int> calls{0};
    std::atomic<long> last_id{0};
    CTaskScheduler* sched{nullptr};
    bool kill_self{false};
};

int count_proc(_tagTaskRun& run) {
    auto* c = static_cast<Counter*>(run.owner);
    ++c->calls;
    c->last_id = static_cast<long>(run.id);
    // The kill comes from inside the pass that runs this timer, so kill_timer has to be callable
    // from a callback without blocking on that pass.
    if (c->kill_self) c->sched->kill_timer(static_cast<long>(run.id));
    return 0;
}

TEST(TaskScheduler, RunsDueTimersAndRemovesKilledAfterPass) {
    CTaskScheduler s;
    s.set_name("sched:test");
    Counter c;
    c.sched = &s;
    s.set_timer(42, 20, &count_proc, &c);
    // The same id does not make a second entry; it raises the count, so two kills are needed to
    // remove it.
    s.set_timer(42, 20, &count_proc, &c);  // active count 2
    s.start(10);
    ASSERT_TRUE(wait_until([&] { return c.calls.load() >= 3; }));
    EXPECT_EQ(c.last_id.load(), 42);
    EXPECT_NE(s.dump().find("thread - state : run"), std::string::npos);

    s.kill_timer(42);
    // two more runs: a whole pass went by after the kill
    const int killed_at = c.calls.load();
    ASSERT_TRUE(wait_until([&] { return c.calls.load() >= killed_at + 2; }));
    EXPECT_TRUE(s.has_timer(42));  // one kill of two
    s.kill_timer(42);
    EXPECT_TRUE(s.has_timer(42));  // still there until the next pass
    ASSERT_TRUE(wait_until([&] { return !s.has_timer(42); }));
    // an empty table drops the period to 5 ms
    EXPECT_EQ(s.get_timeout(), 5);
    s.stop();
    EXPECT_NE(s.dump().find("thread - state : stop"), std::string::npos);
}

TEST(TaskScheduler, CallbackMayKillItsOwnTimer) {
    CTaskScheduler s;
    Counter c, beat;
    c.sched = &s;
    c.kill_self = true;
    s.set_timer(7, 5, &count_proc, &c);
    // A second timer keeps the passes going and serves as their clock once timer 7 is gone.
    s.set_timer(8, 5, &count_proc, &beat);
    s.start(5);
    ASSERT_TRUE(wait_until([&] { return !s.has_timer(7); }));
    // passes that run the other timer do not run the removed one
    const int beats = beat.calls.load();
    ASSERT_TRUE(wait_until([&] { return beat.calls.load() >= beats + 3; }));
    EXPECT_EQ(c.calls.load(), 1);
    s.stop();
}

TEST(TaskScheduler, SinkReceivesEveryTimerAndStopEmptiesTable) {
    CTaskScheduler s;
    Counter own, sink;
    // With a sink set, due timers go to it and not to their own callback, which is why own stays
    // at 0.
    s.set_sink(Ferrolite::task_sink(&sink, &count_proc));
    s.set_timer(1, 10, &count_proc, &own);
    s.start(10);
    ASSERT_TRUE(wait_until([&] { return sink.calls.load() >= 2; }));
    EXPECT_EQ(own.calls.load(), 0);
    EXPECT_EQ(s.stop(), 1);
    EXPECT_FALSE(s.has_timer(1));
    const int after = sink.calls.load();
    // 40 ms spans four periods of 10 ms, enough for a thread still running to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(sink.calls.load(), after);
    // and it starts again
    s.set_timer(2, 10, nullptr, nullptr);
    s.start(10);
    ASSERT_TRUE(wait_until([&] { return sink.calls.load() > after; }));
    s.stop();
}

TEST(TaskScheduler, DumpLayout) {
    CTaskScheduler s;
    s.set_timer(5, 40, nullptr, nullptr);
    const std::string bar = "~~~~~~~~~~~~~~~~~~~~~~~~~~~~CTaskScheduler~~~~~~~~~~~~~~~~~~~~~~~~~~~~\r\n";
    const std::string d = s.dump();
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(d.rfind(bar, 0), 0u);
    EXPECT_EQ(d.substr(d.size() - bar.size()), bar);
    // The interval of 40 is longer than the period, so the timeout stays 10. The runtime varies,
    // hence a pattern in its place.
    EXPECT_TRUE(std::regex_search(d, std::regex("thread - state : stop, timeout : 10, runtime : -?\\d+\\r\\n")));
    EXPECT_NE(d.find("task ( 5, 40 )\r\n"), std::string::npos);
}

}  // namespace
