/*
 * Checks how tcp_send_cache pools send blocks in three size classes. A returned block is filed by
 * the capacity it has now, and one that its class has no room for is deleted. Shared blocks come
 * back through free_callback when their last reference is released.
 */
#include <gtest/gtest.h>

#include "core/config.h"
#include "hub/send_cache.h"

using Ferrolite::tcp_send_cache;
using Ferrolite::tcp_send_data;

TEST(SendCache, PrefillTwoThirdsOfMinAndMid) {
    tcp_send_cache c;
    c.prefill();
    EXPECT_EQ(c.send_min.count(), 341);
    EXPECT_EQ(c.send_mid.count(), 42);
    EXPECT_EQ(c.send_max.count(), 0);
    tcp_send_data* b = c.get_cache(100);
    ASSERT_NE(b, nullptr);
    // A prefilled block arrives with memory already reserved, unlike the fresh one from an empty
    // pool further down, whose capacity is 0.
    EXPECT_EQ(b->capacity, 682);
    c.put_cache(b);
}

TEST(SendCache, ReturnGoesByCapacityClass) {
    struct Case {
        int32_t capacity;
        int min, mid, max;
    } cases[] = {{1023, 1, 0, 0}, {1024, 0, 1, 0}, {24575, 0, 1, 0}, {24576, 0, 0, 1}};
    for (const Case& k : cases) {
        // A new cache for each case starts the three counts at zero. The cases sit on both sides
        // of the class borders at 1024 and 24576.
        tcp_send_cache c;
        auto* b = new tcp_send_data();
        ASSERT_TRUE(b->reserve(k.capacity));
        // a block that grew moves to the larger class, wherever it came from
        tcp_send_cache::tcp_send_data_free(&c, b);
        EXPECT_EQ(c.send_min.count(), k.min) << k.capacity;
        EXPECT_EQ(c.send_mid.count(), k.mid) << k.capacity;
        EXPECT_EQ(c.send_max.count(), k.max) << k.capacity;
    }
}

TEST(SendCache, FullOrDisabledPoolDeletesReturnedBlocks) {
    const int saved = Config::mSendMaxMemory;
    Config::mSendMaxMemory = 2;
    {
        tcp_send_cache c;
        for (int i = 0; i < 5; ++i) {
            auto* b = new tcp_send_data();
            // 30000 is above 24576, so the blocks belong to the largest class: two of the five are
            // kept.
            b->reserve(30000);
            c.put_cache(b);
        }
        EXPECT_EQ(c.send_max.count(), 2);
    }
    Config::mSendMaxMemory = 0;
    {
        tcp_send_cache c;
        auto* b = new tcp_send_data();
        b->reserve(30000);
        c.put_cache(b);
        EXPECT_EQ(c.send_max.count(), 0);
        tcp_send_data* fresh = c.get_cache(40000);
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(fresh->capacity, 0);
        delete fresh;
    }
    Config::mSendMaxMemory = saved;
}

TEST(SendCache, LastReleaseReturnsSharedBlock) {
    tcp_send_cache c;
    tcp_send_data* b = c.get_cache(5000);
    b->free_callback = &tcp_send_cache::tcp_send_data_free;
    b->owner = &c;
    // Capacity decides the class, not the 5000 asked for: 2000 lands in the middle one.
    b->reserve(2000);
    b->add_ref();
    b->add_ref();  // a second connection queued it
    b->release();
    EXPECT_EQ(c.send_mid.count(), 0);
    b->release();
    EXPECT_EQ(c.send_mid.count(), 1);
    EXPECT_EQ(c.get_cache(5000), b);
    // get_cache took the block out of the pool again, so the test owns it.
    delete b;
}
