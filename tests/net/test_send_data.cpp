/*
 * Checks who disposes of a reference-counted send block: its owner's callback when one is set,
 * otherwise the last release itself, and the bounded cache for a block that no longer fits.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "net/send_data.h"

using Ferrolite::tcp_send_data;

namespace {
struct Owner {
    int returned = 0;
    static void back(void* owner, tcp_send_data* b) {
        auto* o = static_cast<Owner*>(owner);
        ++o->returned;
        // The block comes back already emptied but with its buffer kept, ready for another append.
        EXPECT_EQ(b->length, 0);
        EXPECT_GT(b->capacity, 0);  // data area survives the return
    }
};
}  // namespace

TEST(SendData, LastReleaseReturnsBlockToOwnerOnceAcrossThreads) {
    Owner o;
    tcp_send_data block;
    block.owner = &o;
    block.free_callback = &Owner::back;
    ASSERT_TRUE(block.append("abc", 3));
    // 64 references are dropped by 8 threads releasing 8 times, so the count reaches zero once, on
    // whichever thread happens to be last.
    const int refs = 64;
    for (int i = 0; i < refs; ++i) block.add_ref();
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&] { for (int i = 0; i < refs / 8; ++i) block.release(); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(o.returned, 1);
}

TEST(SendData, BlockWithoutOwnerIsDeletedAndAppendGrows) {
    auto* b = safe_new<tcp_send_data>();
    ASSERT_NE(b, nullptr);
    std::string big(100000, 'x');
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(b->append(big.data(), static_cast<int32_t>(big.size())));
    EXPECT_EQ(b->length, 300000);
    EXPECT_GE(b->capacity, 300000);
    b->add_ref();
    b->release();  // freed; ASan reports a leak or double free otherwise
}

TEST(FifoQueue, BoundedLifoThatDeletesOverflow) {
    CFifoQueue<tcp_send_data> q(2, true, "tcp send min");
    auto* a = q.get_cache();
    auto* b = q.get_cache();
    auto* c = q.get_cache();
    ASSERT_TRUE(a && b && c);
    q.put_cache(a);
    q.put_cache(b);
    q.put_cache(c);  // over the bound: deleted
    EXPECT_EQ(q.count(), 2);
    EXPECT_EQ(q.get_cache(), b);
    EXPECT_EQ(q.get_cache(), a);
    EXPECT_EQ(q.count(), 0);
    // Blocks taken out belong to the caller again, so a and b are deleted here, while c already
    // went with the overflow.
    delete a;
    delete b;
}
