/*
 * Checks how RTMPPortPool hands out ports from the range in Config::mRtpMinPort and
 * Config::mRtpMaxPort. get_port() steps upward by two from the minimum, wraps to look for returned
 * ports, and gives 0 when none is free; put_port() makes a port available again. The range is
 * static state read at each call, so the fixture sets it before and after every test.
 */
#include "rtmp/port_pool.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/config.h"

namespace {

class PortPool : public ::testing::Test {
protected:
    void SetUp() override { range(30000, 60000); }
    void TearDown() override { range(30000, 60000); }
    static void range(uint16_t lo, uint16_t hi) {
        Config::mRtpMinPort = lo;
        Config::mRtpMaxPort = hi;
    }
    // Zeros stay in the list, so the expected values can show where the pool runs dry.
    std::vector<uint16_t> take(RTMPPortPool& pool, int n) {
        std::vector<uint16_t> out;
        for (int i = 0; i < n; ++i) out.push_back(pool.get_port());
        return out;
    }
};

// A port p is handed out only if p + 1 is still within the range. With 30000 to 30002 the next
// candidate 30002 would need 30003, so the second call gives 0. The range up to 65535 also checks
// the step after 65534, which does not fit in 16 bits.
TEST_F(PortPool, CyclesInStepsOfTwoInsideTheRange) {
    struct Case {
        uint16_t lo, hi;
        std::vector<uint16_t> want;
    } cases[] = {
        {30000, 60000, {30000, 30002, 30004}},
        // the last port keeps port + 1 inside the range: 30009 is the top
        {30001, 30010, {30001, 30003, 30005, 30007, 30009, 0}},
        {30000, 30002, {30000, 0, 0}},
        {30000, 30003, {30000, 30002, 0}},
        {30000, 30001, {30000, 0}},
        {65530, 65535, {65530, 65532, 65534, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.lo << "-" << c.hi);
        range(c.lo, c.hi);
        RTMPPortPool pool;
        EXPECT_EQ(take(pool, static_cast<int>(c.want.size())), c.want);
    }
}

TEST_F(PortPool, CapacityIsWhatAFreshPoolHandsOut) {
    const std::pair<uint16_t, uint16_t> ranges[] = {
        {30000, 30001}, {30000, 30002}, {30000, 30003}, {30001, 30010}, {30000, 30064}, {65530, 65535}, {30000, 30000},
    };
    for (const auto& [lo, hi] : ranges) {
        SCOPED_TRACE(::testing::Message() << lo << "-" << hi);
        range(lo, hi);
        RTMPPortPool pool;
        size_t handed = 0;
        while (pool.get_port() != 0) ++handed;
        // For 30000 to 30064 both sides should be 32: the ports 30000, 30002 and so on up to
        // 30062.
        EXPECT_EQ(pool.capacity(), handed);
    }
}

TEST_F(PortPool, DefaultsHandOutEveryPortOnceAndNeverTheMaximum) {
    RTMPPortPool pool;
    std::set<uint16_t> seen;
    for (;;) {
        uint16_t p = pool.get_port();
        if (p == 0) break;
        ASSERT_TRUE(seen.insert(p).second) << p;
        ASSERT_GE(p, 30000);
        ASSERT_LE(p + 1, 60000);
        ASSERT_EQ(p % 2, 0);
    }
    // From 30000 to 59998 in steps of two: 29998 / 2 + 1 = 15000.
    EXPECT_EQ(seen.size(), 15000u);
    EXPECT_EQ(*seen.rbegin(), 59998);
    // the minimum comes once only: after the wrap the cycle starts at min + 2
    pool.put_port(30000);
    pool.put_port(30002);
    EXPECT_EQ(pool.get_port(), 30002);
    EXPECT_EQ(pool.get_port(), 0);
}

TEST_F(PortPool, ReturnedPortWaitsForTheWrap) {
    range(30000, 30010);  // 30000, then 30002 .. 30008
    RTMPPortPool pool;
    EXPECT_EQ(take(pool, 3), (std::vector<uint16_t>{30000, 30002, 30004}));
    pool.put_port(30002);
    // The search goes on from 30004, so 30002 comes back only after 30006 and 30008, although it
    // was free earlier.
    EXPECT_EQ(take(pool, 3), (std::vector<uint16_t>{30006, 30008, 30002}));
    EXPECT_EQ(pool.get_port(), 0);
}

TEST_F(PortPool, ReturningUnknownPortsChangesNothing) {
    RTMPPortPool pool;
    pool.get_port();
    pool.get_port();
    pool.put_port(0);
    pool.put_port(12345);
    // 30004 is inside the range but has not been handed out yet, so returning it must neither
    // lower the count nor move the next port.
    pool.put_port(30004);
    EXPECT_EQ(pool.in_use(), 2u);
    EXPECT_EQ(pool.get_port(), 30004);
}

TEST_F(PortPool, ChangedRangeIsObeyedAtTheNextCall) {
    RTMPPortPool pool;
    EXPECT_EQ(pool.get_port(), 30000);
    range(40000, 40010);
    for (int i = 0; i < 6; ++i) {
        uint16_t p = pool.get_port();
        // An early 0 is accepted: the test fixes which ports may appear after the change, not how
        // many.
        if (p == 0) break;
        EXPECT_GE(p, 40000);
        EXPECT_LE(p + 1, 40010);
    }
}

TEST_F(PortPool, ConcurrentCallersNeverShareAPort) {
    JMutex lock;
    lock.init();
    RTMPPortPool pool(&lock);
    // The four vectors exist before the threads start and each thread writes only to its own, so
    // the results need no lock.
    std::vector<std::vector<uint16_t>> got(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                uint16_t p = pool.get_port();
                got[t].push_back(p);
                if (i % 3 == 0) pool.put_port(p);
            }
        });
    for (auto& th : threads) th.join();
    // ports still held by different threads are distinct
    std::set<uint16_t> held;
    size_t count = 0;
    for (auto& v : got)
        for (size_t i = 0; i < v.size(); ++i)
            if (i % 3 != 0) {
                // The 2000 calls stay far below the 15000 ports of the default range, so 0 would
                // be an error here. Indexes divisible by 3 were returned and may have been reused
                // by another thread, so they are left out.
                ASSERT_NE(v[i], 0);
                held.insert(v[i]);
                ++count;
            }
    EXPECT_EQ(held.size(), count);
    EXPECT_EQ(pool.in_use(), count);
}

}  // namespace
