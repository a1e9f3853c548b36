/*
 * Drives CSThreadPool through its public calls and checks that tasks of one object id run in put
 * order and on one worker at a time, through postponement, freeing, backlog limits, thinning and
 * stop. Each test wires a Probe into an ISTaskSink, and the pool hands that Probe back as owner to
 * the callbacks, which keep counters and records. The test thread waits on the atomics with
 * wait_until and then compares. Sequence numbers carried by the tasks turn a wrong order into a
 * count, so no callback has to assert on a worker thread. The sink is set before the pool starts.
 */
#include <gtest/gtest.h>
#include "tests/support/wait.h"
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "core/result.h"
#include "core/serial_thread_pool.h"

namespace {

using Ferrolite::CSThreadPool;
using Ferrolite::ISTaskSink;
using Ferrolite::ThreadPoolManager;
using Ferrolite::_tagRunTask;
using Ferrolite::_tagTaskRun;
using Ferrolite::task_stack_trace;
using test_support::wait_until;
using Clock = std::chrono::steady_clock;

// What is remembered about one object between its tasks: inside is 1 while a worker is in run_task
// for it, and last_seq starts at -1 so that the first number expected is 0.
struct Object {
    std::atomic<int> inside{0};
    std::atomic<int> last_seq{-1};
};

// The test owns the task and the pool carries its address, so a task must stay in place until it
// has run or been freed. The runs vector has no lock; it relies on the pool keeping an object on
// one worker at a time.
struct Task {
    int obj{0};
    int seq{0};
    int postpone{0};  // answers 111 this many times first
    std::atomic<bool>* gate{nullptr};
    std::vector<Clock::time_point> runs;
};

// Shared by the test thread and the workers. The mutex guards notices and order; keep_answer,
// pick_first, pool and free_on_notice are plain fields, so tests set them before the pool starts.
struct Probe {
    std::vector<Object> objects;
    std::atomic<int> done{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> out_of_order{0};
    std::atomic<int> freed{0};
    std::atomic<int> postponed{0};
    std::mutex m;
    std::vector<std::pair<int64_t, int>> notices;  // id, postponements seen by then
    std::vector<int> order;                        // seq of object 0 as run
    std::atomic<int> keep_asked{0};
    int keep_answer{1};
    bool pick_first{false};
    CSThreadPool* pool{nullptr};
    bool free_on_notice{false};
    explicit Probe(size_t n = 1) : objects(n) {}
};

// Objects 0, 1, 2, 3 become ids 1, -2, 3, -4. No two objects share an id and none gets 0, which
// the pool refuses.
int64_t id_of(int obj) {
    // negative ids are objects too
    return obj % 2 == 0 ? obj + 1 : -(obj + 1);
}

// Serves two kinds of call: a null payload is the notice about an object postponed too often,
// anything else is a Task to run. Returning kWouldBlock makes the pool run the same task again
// later, while 0 finishes it.
int run_task(_tagTaskRun& run, task_stack_trace& trace) {
    auto* p = static_cast<Probe*>(run.owner);
    if (run.payload == nullptr) {
        std::lock_guard<std::mutex> g(p->m);
        p->notices.emplace_back(run.id, p->postponed.load());
        // Called with the mutex held, so free_task must not lock it: freeTask can call back before
        // it returns.
        if (p->free_on_notice) p->pool->freeTask(static_cast<long>(run.id), nullptr);
        return 0;
    }
    // Each run must start with an empty trace and a zero flag. The entry pushed below makes a
    // trace carried over from an earlier run show up here as an error.
    if (trace.trace == nullptr || !trace.trace->empty() || trace.flag != 0) ++p->out_of_order;
    trace.trace->push_back("ran");
    auto* t = static_cast<Task*>(run.payload);
    Object& o = p->objects[static_cast<size_t>(t->obj)];
    // The exchange marks the object busy and tests it in one step, so of two workers arriving
    // together at least one sees 1 and counts an overlap.
    if (o.inside.exchange(1) != 0) ++p->overlaps;
    t->runs.push_back(Clock::now());
    if (t->gate != nullptr)
        while (!t->gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int r = 0;
    // A postponed pass leaves last_seq and done alone. A task with seq 0 and postpone 2 goes
    // through here twice and meets the order check on its third run, still against -1.
    if (t->postpone > 0) {
        --t->postpone;
        ++p->postponed;
        r = Ferrolite::kWouldBlock;
    } else {
        // a task rerun after a postponement keeps its number
        if (o.last_seq.load() + 1 != t->seq) ++p->out_of_order;
        o.last_seq = t->seq;
        if (t->obj == 0) {
            std::lock_guard<std::mutex> g(p->m);
            p->order.push_back(t->seq);
        }
        // Raised after last_seq and order are written, so a test that has seen the full count may
        // read those results without the lock.
        ++p->done;
    }
    o.inside = 0;
    return r;
}

// Counts the call and releases nothing, since the tasks belong to the test.
int free_task(_tagTaskRun& run) {
    ++static_cast<Probe*>(run.owner)->freed;
    return 0;
}

// An answer of 0 lets the pool drop the offered task, and the default of 1 keeps it.
int keep_task(_tagTaskRun& run) {
    auto* p = static_cast<Probe*>(run.owner);
    ++p->keep_asked;
    return p->keep_answer;
}

// Returning 0 resumes a postponed object at once; returning 1 leaves it to wait out its rest.
int pick_first(std::list<int64_t>&, void* owner) {
    return static_cast<Probe*>(owner)->pick_first ? 0 : 1;
}

// The sink stores the address of the probe, so the probe has to outlive the pool's use of it.
// Tests may still change a callback before handing the sink over.
ISTaskSink sink_of(Probe& p) {
    ISTaskSink s;
    s.owner = &p;
    s.run = &run_task;
    s.free = &free_task;
    s.keep = &keep_task;
    s.pick = &pick_first;
    return s;
}

_tagRunTask put_of(int64_t id, Task* t, bool last = false) {
    _tagRunTask r;
    r.id = id;
    r.payload = t;
    r.last = last ? 1 : 0;
    return r;
}

// The manager creates workers for started pools, so it runs around each test. Two tests stop it
// themselves, which means TearDown also has to work on a manager already stopped.
class SerialPool : public testing::Test {
protected:
    void SetUp() override { ThreadPoolManager.start(); }
    void TearDown() override { ThreadPoolManager.stop(); }
};

TEST_F(SerialPool, BadPutsAreRefused) {
    Probe p;
    ISTaskSink s = sink_of(p);
    CSThreadPool pool;
    pool.setProcAddr(s);
    Task t;
    _tagRunTask before = put_of(1, &t);
    EXPECT_EQ(pool.putTaskToQueue(before), -1) << "not started";
    ASSERT_EQ(pool.start(1, 2), 0);
    _tagRunTask no_id = put_of(0, &t);
    // A null payload is how run_task recognises a notice, so a put without one could not be told
    // apart from it.
    _tagRunTask no_payload = put_of(1, nullptr);
    EXPECT_EQ(pool.putTaskToQueue(no_id), -1);
    EXPECT_EQ(pool.putTaskToQueue(no_payload), -1);
    EXPECT_EQ(pool.freeTask(12345, nullptr), -1);
    EXPECT_EQ(pool.getTaskCount(12345), 0);
    pool.stop();
    EXPECT_EQ(pool.putTaskToQueue(before), -1) << "stopped";
    // A refused task is neither run nor freed: it stays with the caller.
    EXPECT_EQ(p.done.load() + p.freed.load(), 0);
}

// 8 producers, each with its own objects, put tasks round-robin; every object
// must see its tasks in put order and never on two workers at once. A few
// tasks postpone themselves, and producers pause now and then so objects
// finish and come back through the finished list.
TEST_F(SerialPool, EightProducersKeepPerObjectOrderAndNeverOverlap) {
    constexpr int kProducers = 8;
    constexpr int kObjectsEach = 40;
    constexpr int kTasksEach = 120;
    constexpr int kObjects = kProducers * kObjectsEach;
    // 8 producers with 40 objects each make 320 objects, and 120 tasks for each make 38400 runs to
    // wait for.
    Probe p(kObjects);
    ISTaskSink s = sink_of(p);
    // Without a keep callback nothing is offered for dropping, so the test can demand that all
    // tasks run and none is freed.
    s.keep = nullptr;
    CSThreadPool pool;
    pool.setName("stress");
    pool.setProcAddr(s);
    ASSERT_EQ(pool.start(1, 4), 0);
    std::vector<std::unique_ptr<Task>> tasks;
    tasks.reserve(static_cast<size_t>(kObjects) * kTasksEach);
    for (int o = 0; o < kObjects; ++o) {
        for (int k = 0; k < kTasksEach; ++k) {
            auto t = std::make_unique<Task>();
            t->obj = o;
            t->seq = k;
            // Picks objects 5, 42, 79 and so on up to 301, nine in all, at tasks 10, 60 and 110:
            // 27 postponements in the whole run.
            t->postpone = (o % 37 == 5 && k % 50 == 10) ? 1 : 0;
            tasks.push_back(std::move(t));
        }
    }
    std::atomic<int> refused{0};
    std::vector<std::thread> producers;
    for (int w = 0; w < kProducers; ++w) {
        // The producer number is captured by value because the loop changes it while earlier
        // threads are running; the rest is shared by reference.
        producers.emplace_back([&, w] {
            for (int k = 0; k < kTasksEach; ++k) {
                for (int j = 0; j < kObjectsEach; ++j) {
                    const int o = w * kObjectsEach + j;
                    _tagRunTask r = put_of(id_of(o), tasks[static_cast<size_t>(o * kTasksEach + k)].get());
                    if (pool.putTaskToQueue(r) != 0) ++refused;
                }
                if (k % 30 == 29) std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
    }
    for (auto& t : producers) t.join();
    // One object never has more than 120 tasks, far below the 1600 at which a put is turned away,
    // so a refusal here is an error.
    EXPECT_EQ(refused.load(), 0);
    EXPECT_TRUE(wait_until([&] { return p.done.load() == kObjects * kTasksEach; }, 12000))
        << p.done.load() << " of " << kObjects * kTasksEach;
    EXPECT_EQ(p.overlaps.load(), 0);
    EXPECT_EQ(p.out_of_order.load(), 0);
    EXPECT_GT(p.postponed.load(), 0);
    pool.stop();
    EXPECT_EQ(p.freed.load(), 0);
}

TEST_F(SerialPool, PostponedTaskRestsAndRunsBeforeLaterOnes) {
    Probe p;
    ISTaskSink s = sink_of(p);
    CSThreadPool pool;
    pool.setProcAddr(s);
    ASSERT_EQ(pool.start(1, 2), 0);
    Task a, b, c;
    a.seq = 0;
    a.postpone = 2;
    b.seq = 1;
    c.seq = 2;
    for (Task* t : {&a, &b, &c}) {
        _tagRunTask r = put_of(77, t);
        ASSERT_EQ(pool.putTaskToQueue(r), 0);
    }
    ASSERT_TRUE(wait_until([&] { return p.done.load() == 3; }, 5000));
    // Two postponed passes and the one that finishes.
    ASSERT_EQ(a.runs.size(), 3u);
    // every postponement rests the object, not only the first; the pool keeps
    // millisecond stamps, so allow for their rounding against this clock
    for (size_t i = 1; i < a.runs.size(); ++i)
        EXPECT_GE(a.runs[i] - a.runs[i - 1], std::chrono::milliseconds(358)) << i;
    ASSERT_EQ(b.runs.size(), 1u);
    EXPECT_GT(b.runs[0], a.runs.back());
    EXPECT_EQ(p.order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(p.out_of_order.load(), 0);
    pool.stop();
}

TEST_F(SerialPool, TooOftenPostponedIsAnnouncedFromThe34thOn) {
    Probe p;
    p.pick_first = true;  // resume at once instead of resting
    ISTaskSink s = sink_of(p);
    CSThreadPool pool;
    pool.setProcAddr(s);
    p.pool = &pool;
    p.free_on_notice = true;
    ASSERT_EQ(pool.start(1, 1), 0);
    Task t;
    // Far more postponements than the test waits for, so the task ends through the freeTask call
    // made on the notice and not by finishing.
    t.postpone = 1000;
    _tagRunTask r = put_of(5, &t);
    ASSERT_EQ(pool.putTaskToQueue(r), 0);
    ASSERT_TRUE(wait_until([&] { return p.freed.load() == 1; }, 5000));
    {
        // The free count rises while run_task still holds this mutex, so taking it waits until the
        // notice call has let go.
        std::lock_guard<std::mutex> g(p.m);
        ASSERT_EQ(p.notices.size(), 1u);
        EXPECT_EQ(p.notices[0].first, 5);
        EXPECT_EQ(p.notices[0].second, 34);
    }
    EXPECT_EQ(pool.getTaskCount(5), 0);
    pool.stop();
}

TEST_F(SerialPool, BacklogLimitAndLastTask) {
    Probe p;
    ISTaskSink s = sink_of(p);
    CSThreadPool pool;
    pool.setProcAddr(s);
    ASSERT_EQ(pool.start(1, 1), 0);
    std::atomic<bool> gate{false};
    std::vector<Task> tasks(1604);
    for (size_t i = 0; i < tasks.size(); ++i) tasks[i].seq = static_cast<int>(i);
    tasks[0].gate = &gate;
    _tagRunTask first = put_of(9, &tasks[0]);
    ASSERT_EQ(pool.putTaskToQueue(first), 0);
    // The first task must have left the queue and be held at its gate before the others are put;
    // otherwise it could still be counted among the 1600 waiting.
    ASSERT_TRUE(wait_until([&] { return p.objects[0].inside.load() == 1; }));
    for (size_t i = 1; i <= 1600; ++i) {
        _tagRunTask r = put_of(9, &tasks[i]);
        ASSERT_EQ(pool.putTaskToQueue(r), 0) << i;
    }
    EXPECT_EQ(pool.getTaskCount(9), 1600);
    struct Case {
        size_t task;
        bool last;
        int result;
    };
    // With 1600 waiting, an ordinary put gets 1, yet the same task marked last is accepted as
    // number 1601. After a last task the answer is 2, even for another one marked last.
    const Case cases[] = {{1601, false, 1}, {1601, true, 0}, {1602, false, 2}, {1603, true, 2}};
    for (const Case& c : cases) {
        _tagRunTask r = put_of(9, &tasks[c.task], c.last);
        EXPECT_EQ(pool.putTaskToQueue(r), c.result) << c.task;
    }
    gate = true;
    // The gated task, the 1600 behind it and the accepted last one make 1602.
    EXPECT_TRUE(wait_until([&] { return p.done.load() == 1602; }, 10000));
    EXPECT_EQ(p.out_of_order.load(), 0);
    pool.stop();
}

TEST_F(SerialPool, WaitingObjectTakesAnyBacklogAndStopFreesIt) {
    Probe p;
    ISTaskSink s = sink_of(p);
    CSThreadPool pool;
    pool.setProcAddr(s);
    // the manager would create a worker; without it the object stays waiting
    ThreadPoolManager.stop();
    ASSERT_EQ(pool.start(0, 1), 0);
    // 100 more than the backlog limit of a running object. All are accepted because no worker has
    // taken this object.
    std::vector<Task> tasks(1700);
    for (Task& t : tasks) {
        _tagRunTask r = put_of(3, &t);
        ASSERT_EQ(pool.putTaskToQueue(r), 0);
    }
    EXPECT_EQ(pool.getTaskCount(3), 1700);
    pool.stop();
    EXPECT_EQ(p.freed.load(), 1700);
    EXPECT_EQ(p.done.load(), 0);
}

TEST_F(SerialPool, FreeWhileRunningKeepsTheObjectOnItsWorker) {
    Probe p;
    ISTaskSink s = sink_of(p);
    CSThreadPool pool;
    pool.setProcAddr(s);
    ASSERT_EQ(pool.start(2, 4), 0);
    std::atomic<bool> gate{false};
    Task a, b, c;
    a.gate = &gate;
    a.seq = 0;
    b.seq = 1;
    c.seq = 1;  // a new life of the object continues after a
    _tagRunTask ra = put_of(11, &a), rb = put_of(11, &b);
    ASSERT_EQ(pool.putTaskToQueue(ra), 0);
    ASSERT_TRUE(wait_until([&] { return p.objects[0].inside.load() == 1; }));
    // Put while the first task sits at its gate, so this one is waiting and can be freed, whereas
    // the running one cannot.
    ASSERT_EQ(pool.putTaskToQueue(rb), 0);
    EXPECT_EQ(pool.freeTask(11, nullptr), 0);
    // The free callback has run by the time freeTask returns, so no wait is needed.
    EXPECT_EQ(p.freed.load(), 1);
    _tagRunTask rc = put_of(11, &c);
    ASSERT_EQ(pool.putTaskToQueue(rc), 0);
    // give an idle worker every chance to start c beside a
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        EXPECT_TRUE(c.runs.empty());
    }
    gate = true;
    EXPECT_TRUE(wait_until([&] { return p.done.load() == 2; }));
    EXPECT_EQ(p.overlaps.load(), 0);
    EXPECT_EQ(p.out_of_order.load(), 0);
    pool.stop();
}

TEST_F(SerialPool, ResumedLongBacklogIsThinnedThroughKeep) {
    Probe p;
    p.keep_answer = 0;
    ISTaskSink s = sink_of(p);
    CSThreadPool pool;
    pool.setProcAddr(s);
    pool.setMaxCanDropCount(4);
    ASSERT_EQ(pool.start(1, 1), 0);
    std::atomic<bool> gate{false};
    // All eight keep seq 0, so out_of_order rises during this test and is not checked.
    std::vector<Task> tasks(8);
    tasks[0].gate = &gate;
    // The gate holds the first pass until all eight are queued; the postponement then makes the
    // pool resume the object with its whole backlog.
    tasks[0].postpone = 1;
    for (size_t i = 0; i < tasks.size(); ++i) {
        _tagRunTask r = put_of(21, &tasks[i]);
        ASSERT_EQ(pool.putTaskToQueue(r), 0);
    }
    gate = true;
    // resumed with 8 tasks > 4: the first task of the resumed run is offered
    // to keep, which drops it; the rest run
    ASSERT_TRUE(wait_until([&] { return p.done.load() == 7; }, 5000));
    // Seven tasks still exceed the limit of 4 after the drop, yet keep is asked just once per
    // resumed run.
    EXPECT_EQ(p.keep_asked.load(), 1);
    EXPECT_EQ(p.freed.load(), 1);
    EXPECT_TRUE(tasks[0].runs.size() == 1u);
    pool.stop();
}

TEST_F(SerialPool, ReportListsEveryQueueOfEachMap) {
    Probe p;
    ISTaskSink s = sink_of(p);
    CSThreadPool pool;
    pool.setProcAddr(s);
    ThreadPoolManager.stop();
    ASSERT_EQ(pool.start(0, 1), 0);
    Task t1, t2, t3;
    _tagRunTask r1 = put_of(1, &t1), r2 = put_of(1, &t2), r3 = put_of(2, &t3);
    ASSERT_EQ(pool.putTaskToQueue(r1), 0);
    ASSERT_EQ(pool.putTaskToQueue(r2), 0);
    ASSERT_EQ(pool.putTaskToQueue(r3), 0);
    pool.hasTask();  // raises the peaks
    // Report lines end in a carriage return and a line feed. getline removes the line feed, so the
    // expected texts below still carry the carriage return.
    std::istringstream in(pool.getTaskDump());
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    const int n = pool.queueCount();
    // One line for each queue of the three maps, then the totals and a closing blank line.
    ASSERT_EQ(lines.size(), static_cast<size_t>(3 * n + 2));
    const char* heads[3] = {"    task_wait       : idx=", "    task_busy       : idx=", "    task_block      : idx="};
    // The queues of one map are listed together, so queue i of map m is at m * n + i. Comparing
    // rfind at position 0 with 0 tests for a prefix.
    for (int m = 0; m < 3; ++m)
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(lines[static_cast<size_t>(m * n + i)].rfind(heads[m] + std::to_string(i) + ", peak=", 0), 0u)
                << lines[static_cast<size_t>(m * n + i)];
    const std::string q1 = lines[static_cast<size_t>(pool.queueIndex(1))];
    // count is objects and que_max is tasks: id 1 is one object holding two. The figure also needs
    // id 2 to fall into another queue.
    EXPECT_EQ(q1, std::string(heads[0]) + std::to_string(pool.queueIndex(1)) + ", peak=1, count=1, que_max=2\r");
    EXPECT_EQ(lines[static_cast<size_t>(3 * n)], "    task_deque      : put_all=3, fin_all=0, del_all=0, cur_all=3\r");
    EXPECT_EQ(lines.back(), "\r");
    pool.stop();
}

}  // namespace
