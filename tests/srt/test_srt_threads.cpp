// Threads that meet an SRT library error and then end, many at once: the
// library's per-thread error record must go with each thread without a hang
// or a heap fault (the server's SRT thread ends this way at every stop).
#include <gtest/gtest.h>
#include <srt/srt.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(SrtThreads, ThreadsThatRecordAnErrorEndCleanly) {
    ASSERT_GE(srt_startup(), 0);
    std::atomic<int> seen{0};
    for (int round = 0; round < 25; ++round) {
        std::vector<std::thread> threads;
        for (int i = 0; i < 16; ++i) {
            threads.emplace_back([&seen] {
                // an unknown socket, then a wait that times out: each leaves
                // an error, with its text, in this thread's record
                if (srt_getsockstate(SRTSOCKET(0x3fffff00)) == SRTS_NONEXIST) ++seen;
                (void)srt_getlasterror_str();
                const int eid = srt_epoll_create();
                if (eid < 0) return;
                srt_epoll_set(eid, SRT_EPOLL_ENABLE_EMPTY);
                SRTSOCKET ready[4];
                int n = 4;
                srt_epoll_wait(eid, ready, &n, nullptr, nullptr, 1, nullptr, nullptr, nullptr, nullptr);
                (void)srt_getlasterror_str();
                srt_epoll_release(eid);
            });
        }
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(seen.load(), 25 * 16);
    srt_cleanup();
}

}  // namespace
