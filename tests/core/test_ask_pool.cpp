#include "core/ask_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A pool whose asks wait for the test's word, so that outstanding asks stay
// outstanding as long as a case needs.
struct GatedPool {
    std::mutex m;
    std::condition_variable cv;
    bool open{false};
    int asked{0};
    std::vector<std::pair<std::string, bool>> answers;
    // last: stopped before what its asks touch goes
    AskPool pool;

    AskPool::refusal ask(const std::string& key, int limit_ms = 10000, bool verdict = true) {
        return pool.submit(
            key, limit_ms,
            [this, verdict](int left_ms) {
                std::unique_lock<std::mutex> g(m);
                ++asked;
                cv.notify_all();
                cv.wait_for(g, std::chrono::milliseconds(left_ms), [this] { return open; });
                return verdict && open;
            },
            [this, key](bool allowed) {
                std::lock_guard<std::mutex> g(m);
                answers.emplace_back(key, allowed);
                cv.notify_all();
            });
    }
    bool wait_asked(int n) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(10), [&] { return asked >= n; });
    }
    bool wait_answers(size_t n) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(10), [&] { return answers.size() >= n; });
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
};

}  // namespace

// One address cannot take more than its share, whether its asks run or
// wait; the others keep theirs, and an answer gives the place back.
TEST(AskPool, EachAddressHasABoundedShareOfOutstandingAsks) {
    GatedPool p;
    ASSERT_TRUE(p.pool.start(2));
    for (int i = 0; i < AskPool::kPerKey; ++i) EXPECT_EQ(p.ask("10.0.0.1"), AskPool::refusal::none) << i;
    EXPECT_EQ(p.ask("10.0.0.1"), AskPool::refusal::key_over);
    EXPECT_EQ(p.pool.outstanding("10.0.0.1"), AskPool::kPerKey);
    EXPECT_EQ(p.ask("10.0.0.2"), AskPool::refusal::none);
    ASSERT_TRUE(p.wait_asked(2));
    p.release();
    ASSERT_TRUE(p.wait_answers(AskPool::kPerKey + 1));
    EXPECT_EQ(p.pool.outstanding("10.0.0.1"), 0);
    EXPECT_EQ(p.ask("10.0.0.1"), AskPool::refusal::none);
    ASSERT_TRUE(p.wait_answers(AskPool::kPerKey + 2));
    for (const auto& a : p.answers) EXPECT_TRUE(a.second) << a.first;
}

// An ask that waited in the queue past its deadline is answered false
// without being put; one that runs gets only what is left of its time.
TEST(AskPool, DeadlineBoundsWaitingAndAsking) {
    GatedPool p;
    ASSERT_TRUE(p.pool.start(1));
    // holds the one thread for its 300 ms, then is answered false
    ASSERT_EQ(p.ask("a", 300), AskPool::refusal::none);
    ASSERT_TRUE(p.wait_asked(1));
    // its deadline passes while the first holds the thread
    ASSERT_EQ(p.ask("b", 50), AskPool::refusal::none);
    ASSERT_TRUE(p.wait_answers(2));
    EXPECT_EQ(p.asked, 1);
    EXPECT_EQ(p.answers[0], std::make_pair(std::string("a"), false));
    EXPECT_EQ(p.answers[1], std::make_pair(std::string("b"), false));
}

// Refused asks are never answered; accepted ones are answered exactly once,
// those still waiting by stop itself.
TEST(AskPool, EveryAcceptedAskIsAnsweredOnceEvenAtStop) {
    GatedPool p;
    EXPECT_EQ(p.ask("a"), AskPool::refusal::not_running);
    ASSERT_TRUE(p.pool.start(1));
    ASSERT_EQ(p.ask("a"), AskPool::refusal::none);
    ASSERT_TRUE(p.wait_asked(1));
    ASSERT_EQ(p.ask("b"), AskPool::refusal::none);
    ASSERT_EQ(p.ask("c"), AskPool::refusal::none);
    std::thread opener([&] {
        // the running ask ends once stop has taken the waiting ones
        while (p.pool.running()) std::this_thread::yield();
        p.release();
    });
    p.pool.stop();
    opener.join();
    ASSERT_EQ(p.answers.size(), 3u);
    EXPECT_EQ(p.asked, 1);
    EXPECT_EQ(p.pool.outstanding("b"), 0);
    EXPECT_EQ(p.ask("d"), AskPool::refusal::not_running);
}

TEST(AskPool, FullQueueRefuses) {
    GatedPool p;
    ASSERT_TRUE(p.pool.start(1));
    ASSERT_EQ(p.ask("k0"), AskPool::refusal::none);
    ASSERT_TRUE(p.wait_asked(1));
    for (size_t i = 1; i <= AskPool::kMaxQueued; ++i)
        ASSERT_EQ(p.ask("k" + std::to_string(i)), AskPool::refusal::none) << i;
    EXPECT_EQ(p.ask("another"), AskPool::refusal::queue_full);
    p.release();
    ASSERT_TRUE(p.wait_answers(AskPool::kMaxQueued + 1));
}
