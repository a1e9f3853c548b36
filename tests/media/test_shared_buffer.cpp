/*
 * Covers the frame buffer, the cache that pools such buffers, the small per-stream state and the
 * rule that drops frames when a queue grows too long. A frame gets storage from auto_size, may
 * hold a reference to a chunk block, and goes back to the cache, which sorts it by capacity and
 * hands it out again cleared. The live-frame counter and the Config bounds are shared by the whole
 * process, so tests compare the counter with a base value and restore the bounds they change.
 * BlockPool counts chunk blocks coming back, which makes a missing or doubled release visible.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/result.h"
#include "media/shared_buffer.h"
#include "net/send_data.h"
#include "tests/support/frames.h"

#if !defined(__SANITIZE_ADDRESS__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC defines this macro by itself, while Clang offers only __has_feature; defining it here lets
// one check below serve both.
#define __SANITIZE_ADDRESS__ 1
#endif
#endif
#ifdef __SANITIZE_ADDRESS__
// the failure path of auto_size needs malloc to give null for an absurd size
extern "C" __attribute__((weak)) const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

using Ferrolite::tcp_send_data;

namespace {

// Stands in for a stream's send-block pool: counts returns, owns the blocks.
struct BlockPool {
    // Atomic because the last reference to a block may be dropped on another thread.
    std::atomic<int> returned{0};
    // take() appends without a lock, so blocks are taken on one thread only; returns touch just
    // the counter.
    std::vector<tcp_send_data*> blocks;
    // Counts but does not delete. A block returned twice therefore shows as a wrong count instead
    // of a use after free.
    static void back(void* owner, tcp_send_data*) { ++static_cast<BlockPool*>(owner)->returned; }
    // The caller receives the block with one reference; storing it in chunk_data passes that
    // reference to the frame.
    tcp_send_data* take() {
        auto* b = new tcp_send_data();
        b->owner = this;
        b->free_callback = &BlockPool::back;
        b->add_ref();
        blocks.push_back(b);
        return b;
    }
    // The blocks die here, so the pool has to outlive each frame and cache that still holds one.
    ~BlockPool() {
        for (auto* b : blocks) delete b;
    }
};

// Saves the bounds when created and puts them back in the destructor, which runs even when a
// failed ASSERT leaves the test early.
struct RecvBounds {
    int min = Config::mRecvMinMemory, mid = Config::mRecvMidMemory, max = Config::mRecvMaxMemory;
    ~RecvBounds() {
        Config::mRecvMinMemory = min;
        Config::mRecvMidMemory = mid;
        Config::mRecvMaxMemory = max;
    }
};

// The caller owns the result. EXPECT is used because ASSERT returns without a value and does not
// compile in a function that must return one.
SharedBuffer* sized(size_t n) {
    auto* f = new SharedBuffer();
    EXPECT_TRUE(f->auto_size(n));
    return f;
}

using test_support::frame_of;

}  // namespace

TEST(PayloadBuffer, ReadAndWritePointersStayInsideCapacity) {
    SharedBuffer empty;
    EXPECT_EQ(empty.read_buffer(0), nullptr);
    // Without storage both pointers are null, even for offset 0.
    EXPECT_EQ(empty.write_buffer(), nullptr);

    SharedBuffer f;
    ASSERT_TRUE(f.auto_size(8));
    EXPECT_EQ(f.read_buffer(7), f.data + 7);  // against the capacity, not the length
    EXPECT_EQ(f.read_buffer(8), nullptr);
    EXPECT_EQ(f.write_buffer(), f.data);
    // The write pointer is data + length; at length 8 of 8 there is no room left, so it becomes
    // null.
    f.length = 8;
    EXPECT_EQ(f.write_buffer(), nullptr);
}

TEST(PayloadBuffer, AutoSizeGrowsExactlyKeepsBytesAndTracksMax) {
    SharedBuffer f;
    ASSERT_TRUE(f.auto_size(4));
    memcpy(f.data, "abcd", 4);
    f.length = 4;
    // Kept to show that a request the storage already covers does not move it.
    char* before = f.data;
    EXPECT_TRUE(f.auto_size(2));  // smaller: nothing changes
    EXPECT_EQ(f.capacity, 4u);
    EXPECT_EQ(f.data, before);
    // An odd size shows that capacity is what was asked for, not rounded up. Growing leaves length
    // alone and carries the bytes over to the new storage.
    ASSERT_TRUE(f.auto_size(100003));
    EXPECT_EQ(f.capacity, 100003u);
    EXPECT_EQ(f.length, 4u);
    EXPECT_EQ(std::string(f.data, 4), "abcd");
    // The maximum belongs to the process and an earlier test may have raised it, so only a lower
    // bound can be checked.
    EXPECT_GE(PayloadBuffer::bufmax.load(), 100003u);
}

TEST(PayloadBuffer, FailedGrowthSetsMemoryFlagUntilNextSuccess) {
    SharedBuffer f;
    ASSERT_TRUE(f.auto_size(16));
    memcpy(f.data, "0123456789abcdef", 16);
    f.length = 16;
    // Cleared first, so that the flag seen below can only come from the failed call.
    Config::mMaxMemory = false;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(f.auto_size(SIZE_MAX / 2));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("payload-buffer auto size --- max: "), std::string::npos) << out;
    EXPECT_TRUE(Config::mMaxMemory.load());
    EXPECT_EQ(f.capacity, 16u);  // old storage untouched
    EXPECT_EQ(std::string(f.data, 16), "0123456789abcdef");
    // Growing from 16 to 32 succeeds and takes the flag back.
    EXPECT_TRUE(f.auto_size(32));
    EXPECT_FALSE(Config::mMaxMemory.load());
}

TEST(SharedBuffer, CountsLiveFramesAndCopiesBodyOnly) {
    // Other frames may be alive in the process, so the counts below are relative to this one.
    const uint32_t base = PayloadBuffer::bufcount.load();
    auto* a = frame_of(9, 2, "hello");
    {
        SharedBuffer b;
        EXPECT_EQ(PayloadBuffer::bufcount.load(), base + 2);
        a->timestamp = 77;
        a->gop_hold = 3;
        // The pool ends with this block while a lives on, so a has to give its block back before
        // then; the reset() below does that.
        BlockPool pool;
        a->chunk_data = pool.take();
        ASSERT_TRUE(b.copy(a));
        EXPECT_EQ(std::string(b.data, b.length), "hello");
        EXPECT_EQ(b.kind, 2);
        EXPECT_EQ(b.msg_type, 9);
        EXPECT_EQ(b.timestamp, 77u);
        EXPECT_EQ(b.gop_hold, 0);  // neither the GOP holds nor the chunk block come along
        EXPECT_EQ(b.chunk_data, nullptr);
        EXPECT_FALSE(b.copy(nullptr));
        // Clears the fields and releases the chunk block but keeps the storage: capacity is still
        // 5 afterwards.
        a->reset();
        EXPECT_EQ(pool.returned, 1);
    }
    EXPECT_EQ(PayloadBuffer::bufcount.load(), base + 1);
    EXPECT_EQ(a->length, 0u);
    // The OR is 0 only if each of the four fields is 0.
    EXPECT_EQ(a->kind | a->msg_type | a->timestamp | static_cast<uint32_t>(a->gop_hold), 0u);
    EXPECT_EQ(a->capacity, 5u);
    delete a;
    EXPECT_EQ(PayloadBuffer::bufcount.load(), base);
}

TEST(SharedBufferCache, SizeClassBoundaries) {
    struct Case {
        size_t size;
        int pool;  // 0 min, 1 mid, 2 max
    };
    // The classes meet at 770 and 10240: 769 is still min, 10239 still mid. Size 0 stands for a
    // frame that never got storage.
    const Case cases[] = {{0, 0}, {1, 0}, {769, 0}, {770, 1}, {10239, 1}, {10240, 2}, {1 << 20, 2}};
    for (const Case& c : cases) {
        // A new cache for each case, so the counts show this one frame alone.
        SharedBufferCache cache;
        CFifoQueue<SharedBuffer>* pools[] = {&cache.recv_min, &cache.recv_mid, &cache.recv_max};

        // return side: by capacity
        cache.put_cache(c.size ? sized(c.size) : new SharedBuffer());
        for (int p = 0; p < 3; ++p) EXPECT_EQ(pools[p]->count(), p == c.pool ? 1 : 0) << c.size;
        // Empties the pools, so that the three marks below are the only idle frames.
        cache.free_cache();

        // take side: by requested size, the pooled frame of that class comes back
        SharedBuffer* marks[3] = {sized(100), sized(5000), sized(20000)};
        for (auto* m : marks) cache.put_cache(m);
        // The request picks the pool, not a fitting frame: asking for 769 returns the mark with
        // 100 bytes. A caller therefore still has to call auto_size before writing.
        SharedBuffer* got = cache.get_cache(c.size);
        EXPECT_EQ(got, marks[c.pool]) << c.size;
        // A frame taken out belongs to the caller; the other two marks stay with the cache.
        delete got;
    }
}

TEST(SharedBufferCache, LifoReuseResetsFrameAndBoundsDeleteOverflow) {
    RecvBounds saved;
    Config::mRecvMaxMemory = 8;
    Config::mRecvMidMemory = 0;
    SharedBufferCache cache;
    // The numbers are the idle frames in the min, mid and max pools, in that order, behind the
    // given prefix.
    EXPECT_EQ(cache.get_info("task: "), "task: 0.0.0");

    std::vector<SharedBuffer*> big;
    for (int i = 0; i < 9; ++i) big.push_back(sized(20000));
    const uint32_t live = PayloadBuffer::bufcount.load();
    for (int i = 0; i < 8; ++i) cache.put_cache(big[i]);
    // Idle frames still count as live; only deletion lowers the counter.
    EXPECT_EQ(PayloadBuffer::bufcount.load(), live);
    cache.put_cache(big[8]);  // ninth while eight are idle: deleted
    EXPECT_EQ(PayloadBuffer::bufcount.load(), live - 1);
    EXPECT_EQ(cache.recv_max.count(), 8);

    cache.put_cache(sized(5000));  // a bound of 0 keeps nothing
    EXPECT_EQ(cache.recv_mid.count(), 0);
    EXPECT_EQ(PayloadBuffer::bufcount.load(), live - 1);

    cache.put_cache(sized(10));
    cache.put_cache(sized(20));
    EXPECT_EQ(cache.get_info(", fwd: "), ", fwd: 2.0.8");

    // big[7] is already idle in the pool. Fields made dirty there can only be cleared on the way
    // out, by get_cache.
    big[7]->msg_type = 9;
    big[7]->kind = 2;
    big[7]->length = 123;
    big[7]->timestamp = 5;
    big[7]->gop_hold = 1;
    SharedBuffer* again = cache.get_cache(30000);
    ASSERT_EQ(again, big[7]);  // most recently returned first
    EXPECT_EQ(again->length, 0u);
    EXPECT_EQ(again->kind | again->msg_type | again->timestamp | static_cast<uint32_t>(again->gop_hold), 0u);
    EXPECT_EQ(again->capacity, 20000u);  // storage kept for reuse
    cache.put_cache(again);
    // A null frame is ignored; the counts below do not change because of it.
    cache.put_cache(nullptr);

    cache.free_cache();
    EXPECT_EQ(cache.get_info(""), "0.0.0");
    // live included the nine big frames, so live - 9 means that they and the three smaller ones
    // made later are gone.
    EXPECT_EQ(PayloadBuffer::bufcount.load(), live - 9);
}

TEST(SharedBufferCache, ChunkBlockGoesBackOnReturnResetAndDestruction) {
    RecvBounds saved;
    // Room for one idle small frame, so the second one returned is deleted.
    Config::mRecvMinMemory = 1;
    BlockPool pool;  // outlives the cache, as the owner's member order guarantees
    {
        SharedBufferCache cache;
        SharedBuffer* kept = sized(10);
        SharedBuffer* overflow = sized(10);
        kept->chunk_data = pool.take();
        overflow->chunk_data = pool.take();
        // A separate pointer is needed, because put_cache clears the frame's own.
        tcp_send_data* shared = kept->chunk_data;
        shared->add_ref();  // a connection still queues it

        cache.put_cache(kept);  // pooled: reference given back at once
        EXPECT_EQ(kept->chunk_data, nullptr);
        // The frame gave up its reference, but the connection's remains, so the block is not back
        // yet.
        EXPECT_EQ(pool.returned, 0);
        shared->release();  // the connection is done: last reference
        EXPECT_EQ(pool.returned, 1);

        cache.put_cache(overflow);  // deleted because the pool is full
        EXPECT_EQ(pool.returned, 2);

        // Takes kept out again, which leaves the min pool empty and makes room for the last frame
        // below.
        SharedBuffer* f = cache.get_cache(10);
        f->chunk_data = pool.take();
        f->reset();
        EXPECT_EQ(pool.returned, 3);
        f->chunk_data = pool.take();
        delete f;  // destroyed holding a block
        EXPECT_EQ(pool.returned, 4);

        SharedBuffer* last = sized(10);
        last->chunk_data = pool.take();
        // Pooled, not deleted, and its block still goes back at once: an idle frame holds no
        // block.
        cache.put_cache(last);
        EXPECT_EQ(pool.returned, 5);
    }
    // Destroying the cache frees the idle frame but returns nothing more, as its block went back
    // earlier.
    EXPECT_EQ(pool.returned, 5);
}

TEST(SharedBufferCache, FramesCrossThreadsAndSharedBlocksReturnOnce) {
    const uint32_t base = PayloadBuffer::bufcount.load();
    BlockPool pool;
    {
        SharedBufferCache cache;
        constexpr int kRounds = 2000;
        // Full size from the start, so the threads read fixed slots and nothing moves while they
        // run.
        std::vector<SharedBuffer*> handoff(kRounds, nullptr);
        std::vector<tcp_send_data*> blocks;
        for (int i = 0; i < kRounds; ++i) {
            // Requests of 0, 6000 and 12000 bytes in turn, which use all three pools.
            SharedBuffer* f = cache.get_cache(static_cast<size_t>(i % 3) * 6000);
            ASSERT_NE(f, nullptr);
            // A pooled frame may be smaller than asked for, hence the explicit growth.
            ASSERT_TRUE(f->auto_size(static_cast<size_t>(i % 3) * 6000 + 1));
            f->chunk_data = pool.take();
            f->chunk_data->add_ref();  // a player's reference besides the frame's
            blocks.push_back(f->chunk_data);
            handoff[i] = f;
        }
        std::thread players([&] {
            // Races with the returners for the same blocks. Each block has two references, and
            // whichever side drops the second one triggers the single return.
            for (auto* b : blocks) b->release();
        });
        std::vector<std::thread> returners;
        for (int t = 0; t < 4; ++t)
            returners.emplace_back([&, t] {
                // Thread t takes t, t + 4, t + 8 and so on, so no frame is put back twice.
                for (int i = t; i < kRounds; i += 4) cache.put_cache(handoff[i]);
            });
        // All threads must end before the count is read and before the cache they use is
        // destroyed.
        for (auto& t : returners) t.join();
        players.join();
        // A lost return would make this lower than 2000, a doubled one higher.
        EXPECT_EQ(pool.returned, kRounds);
    }
    EXPECT_EQ(PayloadBuffer::bufcount.load(), base);
}

TEST(RTMPStream, StartsAndEmptiesToZero) {
    RTMPStream s;
    SharedBuffer f;
    s.ext_timestamp = 1;
    s.timestamp_delta = 2;
    s.msg_type = 3;
    s.msg_length = 4;
    s.msg_stream_id = 5;
    s.timestamp = 6;
    // The frame is on the stack: empty() may only forget the pointer, since deleting it would
    // crash.
    s.payload = &f;
    s.empty();
    // The values set above are positive, so one left in place beside zeros makes the sum non-zero.
    EXPECT_EQ(s.ext_timestamp + s.timestamp_delta + s.msg_type + s.msg_length + static_cast<int>(s.msg_stream_id) +
                  s.timestamp,
              0);
    EXPECT_EQ(s.payload, nullptr);
}

// ---- drop rule -----------------------------------------------------------------

namespace {

enum What { kAudio, kVideoKey, kVideo, kData, kOneOffVideo };

// One call of maxcount: the frame kind, the queue length passed with it and the expected answer.
struct Step {
    What what;
    uint32_t queued;
    bool drop;
};

// The first argument is the message type: 8 audio, 9 video, 18 data. The second is the kind; 2 may
// be dropped, 1 may not. For video the first body byte tells a key frame (0x17) from another
// (0x27).
std::unique_ptr<SharedBuffer> make(What w) {
    switch (w) {
        case kAudio: return std::unique_ptr<SharedBuffer>(frame_of(8, 2, "\xAF\x01x"));
        case kVideoKey: return std::unique_ptr<SharedBuffer>(frame_of(9, 2, "\x17\x01\0\0\0x"));
        case kVideo: return std::unique_ptr<SharedBuffer>(frame_of(9, 2, "\x27\x01\0\0\0x"));
        case kData: return std::unique_ptr<SharedBuffer>(frame_of(18, 2, "\x02"));
        case kOneOffVideo: return std::unique_ptr<SharedBuffer>(frame_of(9, 1, "\x27\x01\0\0\0x"));
    }
    return nullptr;
}

}  // namespace

TEST(ShrinkPolicy, MaxCountDropsVideoUntilKeyAndAudioOnlyOverLimit) {
    struct Scenario {
        const char* name;
        std::vector<Step> steps;
        uint32_t dropped_audio, dropped_video;
        // A drop is first pending and moves to the dropped total when a frame of that type passes.
        // In the fourth scenario no video frame passes after the key frame is refused, so it stays
        // pending: 0 dropped, 1 pending.
        int pending_audio, pending_video;
    };
    const Scenario scenarios[] = {
        {"new queue waits for a key frame",
         {{kVideo, 0, true}, {kAudio, 0, false}, {kVideoKey, 0, false}, {kVideo, 0, false}}, 0, 1, 0, 0},
        {"limit is inclusive", {{kVideoKey, 16, false}, {kAudio, 16, false}, {kAudio, 17, true}, {kAudio, 1, false}},
         1, 0, 0, 0},
        {"a dropped video frame drops the rest until a key frame",
         {{kVideoKey, 0, false}, {kVideo, 17, true}, {kVideo, 0, true}, {kAudio, 0, false}, {kVideo, 0, true},
          {kVideoKey, 0, false}, {kVideo, 0, false}},
         0, 3, 0, 0},
        {"over the limit even a key frame goes, other types uncounted",
         {{kVideoKey, 17, true}, {kData, 17, true}, {kData, 0, false}}, 0, 0, 0, 1},
        {"frames of kind 0 and 1 are never dropped",
         {{kOneOffVideo, 1000, false}, {kOneOffVideo, 0, false}}, 0, 0, 0, 0},
    };
    for (const Scenario& s : scenarios) {
        // A new policy per scenario, since it starts out waiting for a key frame and keeps state
        // between steps.
        ShrinkPolicy p;
        for (size_t i = 0; i < s.steps.size(); ++i) {
            auto f = make(s.steps[i].what);
            EXPECT_EQ(p.maxcount(f.get(), s.steps[i].queued), s.steps[i].drop) << s.name << " step " << i;
        }
        EXPECT_EQ(p.dropped_audio, s.dropped_audio) << s.name;
        EXPECT_EQ(p.dropped_video, s.dropped_video) << s.name;
        EXPECT_EQ(p.pending_audio, s.pending_audio) << s.name;
        EXPECT_EQ(p.pending_video, s.pending_video) << s.name;
    }
    ShrinkPolicy p;
    auto plain = frame_of(9, 0, "\x27\x01\0\0\0x");
    // Kind 0 passes whatever the load, and although this policy is still waiting for a key frame.
    EXPECT_FALSE(p.maxcount(plain, 1u << 31));
    EXPECT_FALSE(p.maxbytes(plain, 1u << 31));
    delete plain;
}

TEST(ShrinkPolicy, ByteLimitedDecisions) {
    ShrinkPolicy p;
    p.limit = 1000;
    auto key = make(kVideoKey);
    auto video = make(kVideo);
    auto audio = make(kAudio);
    EXPECT_TRUE(p.maxbytes(video.get(), 10));  // still waiting for a key frame
    // Exactly at the limit still passes, and the key frame ends the wait.
    EXPECT_FALSE(p.maxbytes(key.get(), 1000));
    EXPECT_TRUE(p.maxbytes(audio.get(), 1001));
    EXPECT_FALSE(p.maxbytes(audio.get(), 0));
    EXPECT_EQ(p.dropped_audio, 1u);

    // the tag form: key frames never dropped for size
    ShrinkPolicy t;
    t.limit = 1000;
    // The tag form gets flags in place of a frame, and one policy runs through all rows, so their
    // order matters.
    struct Case {
        bool audio, key;
        uint32_t bytes;
        bool drop;
    };
    const Case cases[] = {
        {false, false, 0, true},     // waits for a key frame
        {false, true, 5000, false},  // over the limit but a key frame
        {false, true, 0, false},     // passes the wait
        {false, false, 1000, false},
        {true, false, 1001, true},
        {false, false, 1001, true},  // starts a new wait
        {false, false, 0, true},
        {true, false, 0, false},     // moves the pending audio drop
        {false, true, 0, false},     // ends the wait
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(t.maxbytes(cases[i].audio, cases[i].key, cases[i].bytes), cases[i].drop) << "case " << i;
    EXPECT_EQ(t.dropped_audio, 1u);
    // One drop before the first key frame and two after the limit is passed; the closing key frame
    // moves those two over.
    EXPECT_EQ(t.dropped_video, 3u);
    EXPECT_FALSE(t.wait_key);
}

TEST(ShrinkPolicy, ReportsDropsAtMostEvery180Seconds) {
    ShrinkPolicy p;
    p.name = "rtmp-session(obj: 1)";
    auto key = make(kVideoKey);
    auto audio = make(kAudio);
    ASSERT_FALSE(p.maxcount(key.get(), 0));
    // 100 is above the count limit, so both audio frames are dropped and stay pending until one
    // passes.
    ASSERT_TRUE(p.maxcount(audio.get(), 100));
    ASSERT_TRUE(p.maxcount(audio.get(), 100));

    testing::internal::CaptureStdout();
    EXPECT_FALSE(p.maxcount(audio.get(), 0));  // drops counted, but too soon to report
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(p.dropped_audio, 2u);

    // Moves the last report back 181 seconds instead of waiting for the interval to pass.
    p.last_report.tv_sec -= 181;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(p.maxcount(audio.get(), 0));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("rtmp-session(obj: 1) drop frame(audio:2, video:0)"), std::string::npos) << out;
    // Reporting starts the totals again from 0.
    EXPECT_EQ(p.dropped_audio, 0u);

    // a period without drops moves the report time but logs nothing
    p.last_report.tv_sec -= 181;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(p.maxcount(audio.get(), 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    timeval now{};
    gettimeofday(&now, nullptr);
    // One second is allowed for the clock ticking over between the two readings.
    EXPECT_LE(now.tv_sec - p.last_report.tv_sec, 1);

    // a clock set back counts as elapsed
    p.dropped_video = 1;
    // The last report now lies an hour ahead, so the elapsed time is negative; the report must
    // still come.
    p.last_report.tv_sec += 3600;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(p.maxcount(audio.get(), 0));
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("drop frame(audio:0, video:1)"), std::string::npos) << out;
}
