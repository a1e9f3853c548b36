#include "rooms/rtc_hash_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

// One thread held by a first job, so that what follows waits in the queue.
struct HeldPool {
    std::mutex m;
    std::condition_variable cv;
    bool release{false};
    bool holding{false};
    std::vector<std::string> ran;   // under m
    std::vector<std::string> gone;  // submitting thread only
    // last: stopped before what its jobs touch goes
    RtcHashPool pool;

    HeldPool() {
        EXPECT_TRUE(pool.start(1));
        EXPECT_TRUE(pool.submit([this] {
            std::unique_lock<std::mutex> g(m);
            holding = true;
            cv.notify_all();
            cv.wait(g, [this] { return release; });
        }));
        std::unique_lock<std::mutex> g(m);
        EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [this] { return holding; }));
    }
    bool add(const std::string& name, int rank, const std::string& key = std::string()) {
        return pool.submit(
            [this, name] {
                std::lock_guard<std::mutex> g(m);
                ran.push_back(name);
                cv.notify_all();
            },
            rank, [this, name] { gone.push_back(name); }, key);
    }
    std::vector<std::string> finish(size_t expect) {
        std::unique_lock<std::mutex> g(m);
        release = true;
        cv.notify_all();
        EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return ran.size() >= expect; }));
        return ran;
    }
};

}  // namespace

// Lower ranks run first, each rank in its order of arrival.
TEST(RtcHashPool, LowerRanksRunFirst) {
    HeldPool p;
    ASSERT_TRUE(p.add("flood-4a", 4));
    ASSERT_TRUE(p.add("fresh-0a", 0));
    ASSERT_TRUE(p.add("flood-4b", 4));
    ASSERT_TRUE(p.add("some-2", 2));
    ASSERT_TRUE(p.add("fresh-0b", 0));
    ASSERT_TRUE(p.add("past-the-last", 99));
    EXPECT_EQ(p.finish(6), (std::vector<std::string>{"fresh-0a", "fresh-0b", "some-2", "flood-4a", "flood-4b",
                                                     "past-the-last"}));
    EXPECT_TRUE(p.gone.empty());
}

// A full queue gives the newest of its highest rank's places to a lower
// rank, telling the one dropped; a job of no lower rank than the highest
// waiting is refused and nobody is dropped.
TEST(RtcHashPool, AFullQueueGivesWayToLowerRanksOnly) {
    HeldPool p;
    for (size_t i = 0; i + 2 < RtcHashPool::kMaxQueued; ++i) ASSERT_TRUE(p.add("mid", 3)) << i;
    ASSERT_TRUE(p.add("high-old", 4));
    ASSERT_TRUE(p.add("high-new", 4));
    EXPECT_EQ(p.pool.queued(), RtcHashPool::kMaxQueued);
    EXPECT_FALSE(p.add("same-as-highest", 4));
    EXPECT_FALSE(p.add("higher", 6));
    EXPECT_TRUE(p.gone.empty());
    EXPECT_TRUE(p.add("fresh", 0));
    EXPECT_EQ(p.gone, std::vector<std::string>{"high-new"});
    EXPECT_TRUE(p.add("second-fresh", 0));
    EXPECT_EQ(p.gone, (std::vector<std::string>{"high-new", "high-old"}));
    EXPECT_TRUE(p.add("third-fresh", 1));
    EXPECT_EQ(p.gone.back(), "mid");
    EXPECT_EQ(p.pool.queued(), RtcHashPool::kMaxQueued);
    const auto ran = p.finish(RtcHashPool::kMaxQueued);
    EXPECT_EQ(std::vector<std::string>(ran.begin(), ran.begin() + 3),
              (std::vector<std::string>{"fresh", "second-fresh", "third-fresh"}));
    p.pool.stop();
}

// A key's waiting jobs add to the standing of each: an address that sent
// many at once waits behind one that sent a single attempt after a failure
// of its own, and gives way to it when the queue is full.
TEST(RtcHashPool, AKeyWithManyWaitingStandsBehind) {
    HeldPool p;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(p.add("flood" + std::to_string(i), i, "flooder"));
    ASSERT_TRUE(p.add("owner-after-typo", 1, "owner"));
    ASSERT_TRUE(p.add("fresh", 0, "fresh"));
    const auto ran = p.finish(7);
    EXPECT_EQ(std::vector<std::string>(ran.begin(), ran.begin() + 2),
              (std::vector<std::string>{"fresh", "owner-after-typo"}));
    EXPECT_EQ(ran[2], "flood0");

    HeldPool q;
    for (size_t i = 0; i < RtcHashPool::kMaxQueued; ++i) ASSERT_TRUE(q.add("flood", 0, "f" + std::to_string(i % 64)));
    EXPECT_FALSE(q.add("another-of-a-flooder", 0, "f1"));
    EXPECT_TRUE(q.add("owner", 1, "owner"));
    EXPECT_EQ(q.gone.size(), 1u);
    q.finish(RtcHashPool::kMaxQueued);
    q.pool.stop();
}
