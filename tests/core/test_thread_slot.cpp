#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_slot.h"

namespace {

std::atomic<int> g_made{0}, g_gone{0}, g_spoilt{0};

// owns heap memory, as the per-thread scratch strings do, and notices being
// destroyed on storage that is no longer its own
struct counted {
    static constexpr unsigned kMagic = 0x5eed5eedu;
    unsigned magic = kMagic;
    std::string text;
    explicit counted(int seed = -1) : text(std::string(100, 'x') + std::to_string(seed)) { ++g_made; }
    ~counted() {
        if (magic != kMagic) ++g_spoilt;
        magic = 0;
        ++g_gone;
    }
};

counted& first(int seed) { return Ferrolite::thread_slot<counted, struct first_tag>(seed); }
counted& second() { return Ferrolite::thread_slot<counted, struct second_tag>(); }

}  // namespace

TEST(ThreadSlot, OneObjectPerThreadAndSiteFreedAtThreadExit) {
    g_made = g_gone = g_spoilt = 0;
    std::atomic<int> wrong{0};
    constexpr int kRounds = 40, kWidth = 24;
    for (int r = 0; r < kRounds; ++r) {
        std::vector<std::thread> threads;
        for (int i = 0; i < kWidth; ++i)
            threads.emplace_back([&wrong, i] {
                counted& a = first(i);
                // a later call's argument is ignored: the thread keeps its object
                if (&first(i + 1000) != &a || a.text.substr(100) != std::to_string(i)) ++wrong;
                if (&second() == &a || second().text.substr(100) != "-1") ++wrong;
                for (int k = 0; k < 20; ++k) {
                    std::string churn(64 + k, 'y');  // reuses what other threads released
                    a.text.append(churn, 0, 1);
                }
            });
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(g_made.load(), 2 * kRounds * kWidth);
    EXPECT_EQ(g_gone.load(), g_made.load());
    EXPECT_EQ(g_spoilt.load(), 0);
}
