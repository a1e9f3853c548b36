/*
 * Exercises a growable byte ring, the traffic counter inside it and a small copying buffer. Bytes
 * enter the ring in two ways: write_span lends the free contiguous span and produced commits what
 * was written, or append copies the bytes in and enlarges the area itself. On the first way the
 * caller has to call grow when the span is 0 and then ask for the span again. consume and
 * read_erase take bytes out, while peek only looks. Both ways share the positions and the stored
 * count, whose rules expect_invariants checks.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "core/ring_buffer.h"

namespace {

// Byte i is (from + i) * 7 + 1 cut to 8 bits. As 7 is odd, the pattern repeats only after 256
// bytes, so lost or swapped pieces show up. seq(400, 1000) carries on where seq(1000) stops.
std::vector<uint8_t> seq(int n, int from = 0) {
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<uint8_t>((from + i) * 7 + 1);
    return v;
}

// what a socket read would do: fill the free span with the next bytes
int socket_fill(ring_buffer& r, const std::vector<uint8_t>& src, size_t& at, int max = 1 << 30) {
    uint8_t* p = nullptr;
    // One call fills one contiguous span at most. When the free space wraps around the area end it
    // takes two calls, which is why callers loop.
    int span = r.write_span(p);
    int k = std::min<int>(span, std::min<int>(max, static_cast<int>(src.size() - at)));
    // Zero means that the ring is full, the source is used up or max is zero; the filling loops
    // end on it.
    if (k <= 0) return 0;
    memcpy(p, src.data() + at, static_cast<size_t>(k));
    at += static_cast<size_t>(k);
    r.produced(k);
    return k;
}

// Peeks rather than reads, so a test can look at the content midway and go on with the same ring.
std::vector<uint8_t> held(const ring_buffer& r) {
    std::vector<uint8_t> out(static_cast<size_t>(r.stored));
    if (r.stored) {
        EXPECT_TRUE(r.peek(out.data(), r.stored, 0));
    }
    return out;
}

// A position that reaches area_end wraps to area, so both stay strictly below the end. Equal
// positions can mean full or empty, and only stored tells which. An emptied ring puts both back at
// the start, so the next free span is the whole area.
void expect_invariants(const ring_buffer& r) {
    // A fatal assertion leaves only this helper; it spares the pointer checks below a null area.
    ASSERT_NE(r.area, nullptr);
    EXPECT_EQ(r.area_end, r.area + r.size);
    EXPECT_GE(r.read_pos, r.area);
    EXPECT_LT(r.read_pos, r.area_end);
    EXPECT_GE(r.write_pos, r.area);
    EXPECT_LT(r.write_pos, r.area_end);
    EXPECT_GE(r.stored, 0);
    EXPECT_LE(r.stored, r.size);
    if (r.stored == 0) {
        EXPECT_EQ(r.read_pos, r.area);
        EXPECT_EQ(r.write_pos, r.area);
    }
}

}  // namespace

TEST(RingBuffer, InitalIgnoresNonPositiveAndKeepsExistingArea) {
    ring_buffer r;
    EXPECT_EQ(r.size, 0);
    EXPECT_EQ(r.area, nullptr);
    EXPECT_EQ(r.rate.total, 0u);
    r.inital(0);
    r.inital(-5);
    EXPECT_EQ(r.size, 0);
    EXPECT_EQ(r.area, nullptr);

    r.inital(1024);
    uint8_t* area = r.area;
    ASSERT_NE(area, nullptr);
    ASSERT_TRUE(r.append(seq(300).data(), 300));
    // Moves the read position off the start, so that the reset by the second inital is visible:
    // same area, nothing stored, both positions back.
    r.consume(10);
    r.inital(1024);
    EXPECT_EQ(r.area, area);
    EXPECT_EQ(r.stored, 0);
    EXPECT_EQ(r.read_pos, area);
    EXPECT_EQ(r.write_pos, area);
    r.inital(0);
    EXPECT_EQ(r.size, 1024);
}

TEST(RingBuffer, SocketGrowthKeepsOrderAcrossWrap) {
    // The grown sizes fit the larger of twice the size and 16384: 1024 goes to 16384, 12288 to
    // 24576. That floor belongs to grow; append goes from 1024 to 2048 in a later test.
    struct Case {
        int initial;
        int consume_then_refill;  // bytes taken and read again so the data wraps
        int grown;
    };
    const Case cases[] = {
        {1024, 0, 16384},
        {1024, 100, 16384},
        {1024, 1023, 16384},
        {12288, 0, 24576},
        {20000, 0, 40000},
        {20000, 7000, 40000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.initial);
        SCOPED_TRACE(c.consume_then_refill);
        ring_buffer r;
        r.inital(c.initial);
        // Three times the capacity is enough for the first fill, the refill after consuming and
        // the reads after growth.
        const auto src = seq(c.initial * 3);
        size_t at = 0;
        while (socket_fill(r, src, at) > 0) {
        }
        ASSERT_EQ(r.stored, c.initial);
        if (c.consume_then_refill) {
            // With 20000 and 7000, the full ring has its write position back at 0. Taking 7000
            // moves the read position there, and the refill brings the write position to 7000 as
            // well: full again, with the oldest byte in mid-area.
            r.consume(c.consume_then_refill);
            while (socket_fill(r, src, at) > 0) {
            }
            ASSERT_EQ(r.stored, c.initial);
        }
        uint8_t* p = nullptr;
        EXPECT_EQ(r.write_span(p), 0);  // full: no span
        const uint64_t counted = r.rate.total;
        ASSERT_TRUE(r.grow());
        EXPECT_EQ(r.size, c.grown);
        expect_invariants(r);
        // Growth lays the two parts out in one piece from the start of the new area. Copying the
        // old area as it lay would put the newest bytes first.
        EXPECT_EQ(r.read_pos, r.area);
        // The oldest byte still held is the one after those consumed, so 7000 taken means
        // src[7000] up to src[26999].
        const size_t first = static_cast<size_t>(c.consume_then_refill);
        std::vector<uint8_t> want(src.begin() + static_cast<long>(first),
                                  src.begin() + static_cast<long>(first) + c.initial);
        EXPECT_EQ(held(r), want);
        EXPECT_EQ(r.rate.total, counted);  // growth counts nothing

        // reading on after growth continues in order
        while (socket_fill(r, src, at, 500) > 0 && r.stored < c.initial + 1000) {
        }
        std::vector<uint8_t> all(held(r));
        // The loop can end at the stored limit or with the source, so the length compared is
        // whatever is held.
        std::vector<uint8_t> expect(src.begin() + static_cast<long>(first),
                                    src.begin() + static_cast<long>(first + all.size()));
        EXPECT_EQ(all, expect);
    }
}

TEST(RingBuffer, FreeSpanFollowsPositions) {
    ring_buffer r;
    r.inital(100);
    uint8_t* p = nullptr;
    EXPECT_EQ(r.write_span(p), 100);
    EXPECT_EQ(p, r.area);
    r.produced(60);
    EXPECT_EQ(r.write_span(p), 40);  // write ahead of read: to the area end
    EXPECT_EQ(p, r.area + 60);
    // Read is now at 50 and write at 60. The next 40 bytes bring write to 100, which wraps to 0
    // with 50 bytes held.
    r.consume(50);
    r.produced(40);  // reaches the end: wraps to the start
    EXPECT_EQ(r.write_pos, r.area);
    EXPECT_EQ(r.write_span(p), 50);  // write behind read: up to the read position
    EXPECT_EQ(p, r.area);
    // Write catches up with read at 50 and stored is 100. The positions alone would look empty,
    // yet the span is 0 and the pointer is null.
    r.produced(50);
    EXPECT_EQ(r.write_span(p), 0);
    EXPECT_EQ(p, nullptr);
    r.consume(100);
    expect_invariants(r);
}

TEST(RingBuffer, CopyProducerGrowsGeometrically) {
    ring_buffer r;
    r.inital(1024);
    const auto a = seq(1000);
    ASSERT_TRUE(r.append(a.data(), 600));
    r.consume(400);  // read position moves on so the next bytes wrap
    ASSERT_TRUE(r.append(a.data() + 600, 400));
    // An empty append succeeds and changes nothing.
    ASSERT_TRUE(r.append(a.data(), 0));
    ASSERT_EQ(r.stored, 600);
    const auto more = seq(400, 1000);
    // Read is at 400 and write at 1000, so 24 bytes go to the area end and 376 to the start. The
    // total of 1000 still fits in 1024, so the area stays.
    ASSERT_TRUE(r.append(more.data(), 400));
    ASSERT_EQ(r.stored, 1000);
    EXPECT_EQ(r.size, 1024);

    const auto extra = seq(100, 5000);
    // 1000 + 100 passes 1024, and doubling to 2048 is enough.
    ASSERT_TRUE(r.append(extra.data(), 100));
    EXPECT_EQ(r.size, 2048);
    EXPECT_EQ(r.stored, 1100);
    expect_invariants(r);
    std::vector<uint8_t> want(a.begin() + 400, a.end());
    want.insert(want.end(), more.begin(), more.end());
    want.insert(want.end(), extra.begin(), extra.end());
    EXPECT_EQ(held(r), want);
    // The counter adds up what came in, including the 400 bytes already consumed: 1500 counted,
    // 1100 held.
    EXPECT_EQ(r.rate.total, 600u + 400u + 400u + 100u);

    // more than doubling asks for: exactly what is needed
    const auto big = seq(5000, 7000);
    // 1100 + 5000 needs 6100, more than twice 2048, so the size becomes 6100.
    ASSERT_TRUE(r.append(big.data(), 5000));
    EXPECT_EQ(r.size, 6100);
    want.insert(want.end(), big.begin(), big.end());
    EXPECT_EQ(held(r), want);
}

// A 15 MB message that waits whole in the ring, read in socket-sized pieces
// or decrypted in TLS-record-sized appends: the area is replaced a few dozen
// times at most and the bytes copied by growth stay within twice the input.
TEST(RingBuffer, LargeInputGrowsInFewSteps) {
    // Doubling from 1024 reaches 16777216 after 14 steps by append; by grow, with its jump to
    // 16384, it takes 11. Growing by a fixed amount instead would break both the step bound and
    // the copy bound.
    const int total = 15 * 1000 * 1000;
    for (const bool copying : {false, true}) {
        SCOPED_TRACE(copying ? "append" : "socket");
        ring_buffer r;
        r.inital(1024);
        std::vector<uint8_t> piece(copying ? 2014 : 65536);
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 13 + 5);
        int regrows = 0;
        int64_t copied = 0;
        uint8_t* area = r.area;
        while (r.stored < total) {
            const int before = r.stored;
            const int n = std::min<int>(static_cast<int>(piece.size()), total - r.stored);
            if (copying) {
                ASSERT_TRUE(r.append(piece.data(), n));
            } else {
                uint8_t* p = nullptr;
                int span = r.write_span(p);
                if (span <= 0) {
                    ASSERT_TRUE(r.grow());
                    // The area was replaced, so the earlier pointer and span are stale and have to
                    // be fetched again.
                    span = r.write_span(p);
                }
                ASSERT_GT(span, 0);
                const int k = std::min(span, n);
                memcpy(p, piece.data(), static_cast<size_t>(k));
                r.produced(k);
            }
            // A changed address reveals a growth, and the bytes held just before it are what had
            // to be moved.
            if (r.area != area) {
                ++regrows;
                copied += before;
                area = r.area;
            }
        }
        EXPECT_EQ(r.stored, total);
        EXPECT_LE(regrows, 16);
        EXPECT_LE(copied, 2LL * total);
        EXPECT_LE(r.size, 2 * total);
        expect_invariants(r);
    }
}

TEST(RingBuffer, ProducersOnRingWithoutArea) {
    // as after a failed allocation: a size but no area
    ring_buffer r;
    r.size = 1024;
    uint8_t* p = reinterpret_cast<uint8_t*>(&r);
    EXPECT_EQ(r.write_span(p), 0);
    const auto a = seq(10);
    // append takes the missing area as a reason to allocate, whatever size says.
    ASSERT_TRUE(r.append(a.data(), 10));
    ASSERT_NE(r.area, nullptr);
    EXPECT_EQ(held(r), a);

    // a freed ring holds nothing that could be read
    r.uninital();
    EXPECT_EQ(r.area, nullptr);
    EXPECT_EQ(r.stored, 0);
    uint8_t dst[4];
    EXPECT_EQ(r.read_erase(dst, 4, 0), 0);
    // With the old area gone, inital allocates anew and takes the new size.
    r.inital(64);
    ASSERT_NE(r.area, nullptr);
    EXPECT_EQ(r.size, 64);
}

TEST(RingBuffer, ReadErase) {
    ring_buffer r;
    r.inital(8);
    const uint8_t nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_TRUE(r.append(nine, 9));  // grows (to twice its size)
    EXPECT_EQ(r.size, 16);
    ring_buffer s;
    s.inital(16);
    ASSERT_TRUE(s.append(nine, 9));
    uint8_t dst[16] = {0};
    uint8_t* rp = s.read_pos;
    // Nine bytes are held. Refused are 10 bytes, 4 bytes from offset 6 (which would need 10), a
    // zero length and negative arguments. A refusal returns 0 and leaves the ring and dst
    // untouched, which the later partial take from s relies on.
    EXPECT_EQ(s.read_erase(dst, 10, 0), 0);
    EXPECT_EQ(s.read_erase(dst, 0, 0), 0);
    EXPECT_EQ(s.read_erase(dst, 4, 6), 0);
    EXPECT_EQ(s.read_erase(dst, -1, 0), 0);
    EXPECT_EQ(s.read_erase(dst, 2, -1), 0);
    EXPECT_EQ(s.stored, 9);
    EXPECT_EQ(s.read_pos, rp);
    EXPECT_EQ(dst[0], 0);

    // exactly 6 held, wrapped around the area end
    ring_buffer w;
    w.inital(8);
    const uint8_t pad[5] = {0, 0, 0, 0, 0};
    ASSERT_TRUE(w.append(pad, 5));
    w.consume(5);  // empties: back to the start
    ASSERT_TRUE(w.append(pad, 5));
    w.consume(4);
    const uint8_t six[5] = {1, 2, 3, 4, 5};
    // Read is at 4 and write at 5 with one 0 held. Three of the new bytes fill slots 5 to 7 and
    // two go to slots 0 and 1, so write ends at 2, behind read.
    ASSERT_TRUE(w.append(six, 5));  // held: 0,1,2,3,4,5 across the end
    ASSERT_EQ(w.stored, 6);
    ASSERT_LT(w.write_pos, w.read_pos);
    // The 2 bytes skipped by the offset are erased together with the 4 copied, so all 6 go and the
    // positions return to the start.
    EXPECT_EQ(w.read_erase(dst, 4, 2), 1);
    EXPECT_EQ(std::vector<uint8_t>(dst, dst + 4), (std::vector<uint8_t>{2, 3, 4, 5}));
    EXPECT_EQ(w.stored, 0);
    EXPECT_EQ(w.read_pos, w.area);
    EXPECT_EQ(w.write_pos, w.area);

    // partial take leaves the rest in order
    EXPECT_EQ(s.read_erase(dst, 3, 1), 1);
    EXPECT_EQ(std::vector<uint8_t>(dst, dst + 3), (std::vector<uint8_t>{2, 3, 4}));
    EXPECT_EQ(s.stored, 5);
    EXPECT_EQ(held(s), (std::vector<uint8_t>{5, 6, 7, 8, 9}));
}

TEST(RateData, AddRestartsPastTwoToThe31) {
    rate_data r;
    r.add(2147483647);
    r.add(1);
    EXPECT_EQ(r.total, 2147483648u);  // reaching the bound still counts
    // Shifts the start into the past, so that a restart can be told from a start time left alone.
    r.start_sec -= 100;
    r.add(1);
    // The total had already passed 2147483647, so this call restarts the count and its own byte is
    // not included.
    EXPECT_EQ(r.total, 0u);
    int64_t s, us;
    rate_data::now(s, us);
    // One second of slack covers a clock that ticks over between the restart and this reading.
    EXPECT_GE(r.start_sec, s - 1);  // restarted now
    r.add(-5);
    EXPECT_EQ(r.total, 0u);
}

TEST(RateData, DisplayCutsToTwoDecimals) {
    struct Case {
        uint64_t total;
        int64_t ms;
        const char* text;
    };
    // The texts fit 40 bytes added for each started 1460, then bits per second in steps of 1024.
    // 1460 bytes in 1 s give (1460 + 40) * 8 = 12000 b/s, or 11.718 Kb/s, cut to 11.71 and not
    // rounded. 88 bytes give 128 * 8 = 1024, which stays in b/s.
    const Case cases[] = {
        {1460, 1000, "11.71 Kb/s"},
        {0, 1000, "0.00 b/s"},
        {0, 0, "0.00 b/s"},
        {2041191, 8000, "1.99 Mb/s"},   // 1.999999 Mb/s
        {88, 1000, "1024.00 b/s"},      // strictly above 1024 for Kb/s
        {1, 0, "320.31 Kb/s"},          // no elapsed time counts as 1 ms
        {2000000000, 1000, "15.30 Gb/s"},
    };
    for (const auto& c : cases) {
        rate_data r;
        r.total = c.total;
        r.start_sec = 1000;
        r.start_usec = 500000;
        // The clock is passed in, so the results do not depend on real time: start 1000.5 s plus
        // 1000 ms is 1001 s and 500000 us.
        int64_t now_ms = 1000 * 1000 + 500 + c.ms;
        EXPECT_EQ(r.display_at(now_ms / 1000, (now_ms % 1000) * 1000), c.text) << c.total << "/" << c.ms;
    }
}

TEST(RateData, IsMaxAgainstMeanRate) {
    struct Case {
        uint64_t total;
        int64_t ms;
        int32_t limit;
        bool over;
    };
    // The limit is in plain bytes per second, without the additions the display makes: 999 in 1 s
    // stays under 1000. Equality counts as over, and 1 byte in 0.001 s is exactly 1000.
    const Case cases[] = {
        {2000, 1000, 1000, true},
        {999, 1000, 1000, false},
        {1000, 1000, 1000, true},
        {1, 0, 1000, true},  // no elapsed time: 0.001 s
        {0, 0, 1, false},
    };
    for (const auto& c : cases) {
        rate_data r;
        r.total = c.total;
        r.start_sec = 50;
        r.start_usec = 0;
        EXPECT_EQ(r.is_max_at(c.limit, 50 + c.ms / 1000, (c.ms % 1000) * 1000), c.over)
            << c.total << "/" << c.ms;
    }
    rate_data fresh;
    EXPECT_EQ(fresh.display().substr(0, 4), "0.00");
}

TEST(AutoBuffer, CopiesBytes) {
    // The explicit length keeps the bytes behind the NUL; a copy that stopped there would hold 2
    // instead of 5.
    const std::string text("ab\0cd", 5);
    auto_buffer b(text);
    ASSERT_NE(b.data(), nullptr);
    EXPECT_EQ(b.size(), 5u);
    EXPECT_EQ(std::string(b.data(), b.size()), text);
    auto_buffer e{std::string()};
    EXPECT_EQ(e.size(), 0u);
}
