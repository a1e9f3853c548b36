/*
 * Checks CTaskThreadPool, which runs one body on a fixed number of workers until stop. Each worker
 * calls body with its index in param; body reports through a shared Body and then polls
 * run.check() until the pool tells it to end. The tests wait for the counters, look at thread
 * names under /proc and processor masks from the kernel, and then stop the pool. A body waiting
 * for go does not look at check, so go has to be true before stop, which joins the workers.
 */
#include <gtest/gtest.h>
#include "tests/support/wait.h"
#include <sched.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "core/config.h"
#include "core/result.h"
#include "core/task_thread_pool.h"

namespace {

using Ferrolite::CTaskThreadPool;
using Ferrolite::_tagTaskRun;
using Ferrolite::task_sink;
using test_support::wait_until;

// Shared by all workers of a pool. The mutex guards params and cpus; go and the counters are
// atomic, and at_once is set before start.
struct Body {
    std::mutex m;
    std::set<int> params;
    std::vector<int> cpus;  // per worker index: its single allowed processor, -1 several
    std::atomic<int> entered{0};
    std::atomic<int> left{0};
    std::atomic<bool> go{false};
    bool at_once{false};
    std::atomic<int> bad_records{0};
};

int body(_tagTaskRun& run) {
    auto* b = static_cast<Body*>(run.owner);
    // These workers serve no object, so the record must carry id -1 and no payload.
    if (run.id != -1 || run.payload != nullptr) ++b->bad_records;
    {
        std::lock_guard<std::mutex> g(b->m);
        b->params.insert(run.param);
    }
    ++b->entered;
    if (b->at_once) {
        ++b->left;
        return 0;
    }
    while (!b->go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cpu_set_t set;
    CPU_ZERO(&set);
    int cpu = -1;
    // Thread id 0 means the calling worker. A mask with several processors leaves cpu at -1, which
    // reads as not pinned.
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) == 1) {
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpu = c;
    }
    {
        std::lock_guard<std::mutex> g(b->m);
        // Most tests leave cpus empty, so the index is checked before it is used.
        if (static_cast<size_t>(run.param) < b->cpus.size()) b->cpus[static_cast<size_t>(run.param)] = cpu;
    }
    while (run.check()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++b->left;
    return 0;
}

// A multiset, because several threads may carry the same name. A thread that ends between the
// listing and the open adds an empty name.
std::multiset<std::string> thread_names() {
    std::multiset<std::string> names;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        std::getline(in, n);
        names.insert(n);
    }
    closedir(d);
    return names;
}

TEST(CTaskThreadPool, CountOutsideOneTo1024IsRefused) {
    struct Case {
        int n;
        int expect;
    };
    // Both ends of the range, 1 and 1024, are accepted, and their neighbours 0 and 1025 are not.
    const Case cases[] = {{0, 2018}, {-1, 2018}, {1025, 2018}, {INT32_MIN, 2018}, {1, 0}, {1024, 0}};
    for (const Case& c : cases) {
        Body b;
        b.at_once = true;
        CTaskThreadPool pool;
        pool.setName("cnt");
        task_sink sink(&b, &body);
        EXPECT_EQ(pool.start(c.n, sink), c.expect) << c.n;
        // The pool counts as running until stop, even when all its bodies have already returned.
        EXPECT_EQ(pool.isRun(), c.expect == 0) << c.n;
        if (c.expect == 0) {
            EXPECT_EQ(pool.count(), c.n);
            // bodies that return at once leave finished workers; stop joins them
            EXPECT_TRUE(wait_until([&] { return b.left.load() == c.n; }, 10000)) << c.n;
        } else {
            EXPECT_EQ(pool.count(), 0);
            EXPECT_EQ(b.entered.load(), 0);
        }
        // Stop also answers 0 for a pool whose start was refused.
        EXPECT_EQ(pool.stop(), 0);
        EXPECT_FALSE(pool.isRun());
        EXPECT_EQ(pool.count(), 0);
    }
}

TEST(CTaskThreadPool, WorkersNamedByIndexAndStopEndsEveryBody) {
    Body b;
    b.go = true;
    CTaskThreadPool pool;
    pool.setName("swap:out");
    task_sink sink(&b, &body);
    ASSERT_EQ(pool.start(4, sink), 0);
    ASSERT_TRUE(wait_until([&] { return b.entered.load() == 4; }));
    const std::multiset<std::string> names = thread_names();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(names.count("swap:out." + std::to_string(i)), 1u) << i;
    {
        std::lock_guard<std::mutex> g(b.m);
        EXPECT_EQ(b.params, (std::set<int>{0, 1, 2, 3}));
    }
    EXPECT_EQ(b.bad_records.load(), 0);
    EXPECT_EQ(pool.stop(), 0);
    // Read without waiting: stop returns after the last body has left.
    EXPECT_EQ(b.left.load(), 4);
    // a joined thread can stay listed in /proc while the kernel ends it
    EXPECT_TRUE(wait_until([] { return thread_names().count("swap:out.0") == 0; }));
}

TEST(CTaskThreadPool, LongNamesAreCutToFifteen) {
    Body b;
    b.go = true;
    CTaskThreadPool pool;
    // Sixteen characters, one more than Linux keeps for a thread name, so the index added at the
    // end is lost as well.
    pool.setName("a-very-long-pool");
    task_sink sink(&b, &body);
    ASSERT_EQ(pool.start(2, sink), 0);
    ASSERT_TRUE(wait_until([&] { return b.entered.load() == 2; }));
    // both names cut to the same first fifteen characters
    EXPECT_EQ(thread_names().count("a-very-long-poo"), 2u);
    pool.stop();
}

TEST(CTaskThreadPool, BoundWorkersAreSpreadOverProcessors) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online < 2) GTEST_SKIP() << "one processor";
    const int n = 4;
    Body b;
    // -2 marks a worker that has not reported yet, apart from the -1 written for a mask of several
    // processors.
    b.cpus.assign(n, -2);
    // A process-wide switch, read by the pool, so it is put back after stop to keep later tests
    // unpinned.
    Config::mBindCPU = true;
    CTaskThreadPool pool;
    pool.setName("bind");
    task_sink sink(&b, &body);
    ASSERT_EQ(pool.start(n, sink), 0);
    // the pins are set after each start; read them only once all are set
    b.go = true;
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(b.m);
        for (int c : b.cpus)
            if (c == -2) return false;
        return true;
    }));
    pool.stop();
    Config::mBindCPU = false;
    int checked = 0;
    for (int i = 0; i < n; ++i) {
        // Worker i goes to processor i modulo the number online: with two processors the four
        // workers get 0, 1, 0, 1.
        const int want = static_cast<int>(i % online);
        if (!CPU_ISSET(want, &allowed)) continue;  // outside our cpuset the pin is refused
        EXPECT_EQ(b.cpus[static_cast<size_t>(i)], want) << i;
        ++checked;
    }
    if (checked == 0) GTEST_SKIP() << "no processor of the spread is allowed here";
}

}  // namespace
