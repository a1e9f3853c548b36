/*
 * Checks the bytes that RTMPEncoder writes for one message against output worked out by hand, then
 * checks build_send1 against that encoder. The tests set the message fields, call out_data to
 * append chunks to a tcp_send_data block, and compare the contents, the length and the size that
 * out_size promised. Refused or failed calls must leave the block as it was, because it may
 * already hold earlier messages.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/result.h"
#include "media/shared_buffer.h"
#include "net/send_data.h"
#include "rtmp/rtmp_encoder.h"
#include "tests/support/frames.h"

using Ferrolite::tcp_send_data;

namespace {

// Takes integers so that zero bytes survive; a string built from a plain literal would stop at the
// first zero, and these headers are full of them.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
}

std::string contents(const tcp_send_data& b) { return std::string(b.data, static_cast<size_t>(b.length)); }

RTMPEncoder encoder(uint8_t type, uint32_t sid, uint32_t ts, uint32_t csid, uint32_t cs) {
    RTMPEncoder e;
    e.msg_type = type;
    e.msg_stream_id = sid;
    e.timestamp = ts;
    e.chunk_stream_id = csid;
    e.chunk_size = cs;
    return e;
}

// A block that cannot grow, as when realloc fails.
class NoGrowEncoder : public RTMPEncoder {
protected:
    bool grow(tcp_send_data*, int32_t) override { return false; }
};

using test_support::frame_of;

}  // namespace

TEST(RTMPEncoder, TypeZeroThenTypeThreeChunks) {
    RTMPEncoder e = encoder(9, 1, 0x010203, 7, 4);
    tcp_send_data b;
    ASSERT_EQ(e.out_data(10, "ABCDEFGHIJ", &b), Ferrolite::kOk);
    // The header is fmt 0 with id 7, a big-endian timestamp and length, the type, then the stream
    // id in little-endian order. Ten bytes at chunk size 4 give 4 + 4 + 2, so two 0xC7 bytes (fmt
    // 3, id 7) separate them. They stay separate literals because E and F would be read as part of
    // the hex escape.
    EXPECT_EQ(contents(b), bytes({0x07, 0x01, 0x02, 0x03, 0x00, 0x00, 0x0A, 0x09, 0x01, 0x00, 0x00, 0x00}) +
                               "ABCD" + "\xC7" + "EFGH" + "\xC7" + "IJ");
}

TEST(RTMPEncoder, ExtendedTimestampOnEveryChunk) {
    struct Case {
        uint32_t ts;
        std::string expect;
    };
    // From 0xFFFFFF upwards the 24-bit field holds the mark 0xFFFFFF and the real value follows in
    // four bytes, repeated after each type-3 header.
    const std::string ext_ff = bytes({0x00, 0xFF, 0xFF, 0xFF});
    const std::string ext_big = bytes({0x12, 0x34, 0x56, 0x78});
    const Case cases[] = {
        // just below the mark: a plain 24-bit timestamp, no extension
        {0xFFFFFE, bytes({0x06, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x06, 0x08, 0x02, 0x01, 0x00, 0x00}) + "ABCD" + "\xC6" +
                       "EF"},
        {0xFFFFFF, bytes({0x06, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x06, 0x08, 0x02, 0x01, 0x00, 0x00}) + ext_ff + "ABCD" +
                       "\xC6" + ext_ff + "EF"},
        {0x12345678, bytes({0x06, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x06, 0x08, 0x02, 0x01, 0x00, 0x00}) + ext_big +
                         "ABCD" + "\xC6" + ext_big + "EF"},
    };
    for (const Case& c : cases) {
        RTMPEncoder e = encoder(8, 0x102, c.ts, 6, 4);
        tcp_send_data b;
        ASSERT_EQ(e.out_data(6, "ABCDEF", &b), Ferrolite::kOk) << std::hex << c.ts;
        EXPECT_EQ(contents(b), c.expect) << std::hex << c.ts;
        EXPECT_EQ(e.out_size(6), b.length) << std::hex << c.ts;
    }
}

TEST(RTMPEncoder, OutSizeIsExactlyWhatIsWritten) {
    struct Case {
        uint32_t n, chunk, ts;
        int size;
    };
    // The size is the body plus 12, plus one byte for each further chunk. 300 bytes at 128 make
    // three chunks, so 300 + 12 + 2 = 314; an extended timestamp adds four bytes to each of the
    // three headers.
    const Case cases[] = {
        {0, 128, 0, 12},                   // header only
        {128, 128, 0, 140},                // exactly one chunk: no trailing type-3 header
        {129, 128, 0, 142},                // one started chunk more
        {300, 128, 0, 314},
        {300, 128, 0xFFFFFF, 300 + 16 + 2 * 5},
        {4096, 4096, 0x7FFFFFFF, 4096 + 16},
        {5, 1, 0, 5 + 12 + 4},
    };
    for (const Case& c : cases) {
        RTMPEncoder e = encoder(9, 1, c.ts, 7, c.chunk);
        EXPECT_EQ(e.out_size(c.n), c.size) << c.n << "/" << c.chunk;
        std::string body(c.n, 'x');
        tcp_send_data b;
        ASSERT_EQ(e.out_data(c.n, body.data(), &b), Ferrolite::kOk);
        EXPECT_EQ(b.length, c.size) << c.n << "/" << c.chunk;
    }
    // A chunk size of zero gives no chunk count, so out_size answers -1 instead of a length.
    RTMPEncoder zero = encoder(9, 1, 0, 7, 0);
    EXPECT_EQ(zero.out_size(10), -1);
}

TEST(RTMPEncoder, AppendsAfterExistingBytesAndMasksBasicHeader) {
    // Unmasked, 0x43 would go out as fmt 1, and a reader would expect a shorter message header.
    RTMPEncoder e = encoder(20, 0, 0, 3 | 0x40, 128);  // bits above the low 6 are not ours to send
    tcp_send_data b;
    ASSERT_TRUE(b.append("pre", 3));
    ASSERT_EQ(e.out_data(1, "z", &b), Ferrolite::kOk);
    EXPECT_EQ(contents(b), "pre" + bytes({0x03, 0, 0, 0, 0, 0, 1, 20, 0, 0, 0, 0}) + "z");
}

TEST(RTMPEncoder, RefusesBadInputAndLeavesBlockWhole) {
    tcp_send_data b;
    ASSERT_TRUE(b.reserve(4));  // full: any message needs the block to grow
    ASSERT_TRUE(b.append("keep", 4));
    ASSERT_EQ(b.capacity, 4);
    const std::string before = contents(b);

    RTMPEncoder e = encoder(9, 1, 0, 7, 128);
    EXPECT_EQ(e.out_data(4, nullptr, &b), Ferrolite::kRefused);
    EXPECT_EQ(e.out_data(4, "abcd", nullptr), Ferrolite::kRefused);
    // The buffer holds four bytes here, so the length has to be refused before the body is read.
    EXPECT_EQ(e.out_data(0x1000000, "abcd", &b), Ferrolite::kRefused);  // longer than the 24-bit length
    RTMPEncoder no_chunk = encoder(9, 1, 0, 7, 0);
    EXPECT_EQ(no_chunk.out_data(4, "abcd", &b), Ferrolite::kRefused);

    // a failed growth returns 1005 and writes nothing, whatever the size
    NoGrowEncoder fail;
    fail.chunk_size = 4;
    fail.chunk_stream_id = 7;
    // With a chunk size of 4 these lengths fall below, on and just above one chunk, and far beyond
    // it.
    for (uint32_t n : {1u, 4u, 5u, 1000u}) {
        std::string body(n, 'q');
        EXPECT_EQ(fail.out_data(n, body.data(), &b), Ferrolite::kNoMemory) << n;
        EXPECT_EQ(contents(b), before) << n;
    }
    // room already there: no growth needed, so the same encoder succeeds
    ASSERT_TRUE(b.reserve(b.length + fail.out_size(5)));
    EXPECT_EQ(fail.out_data(5, "12345", &b), Ferrolite::kOk);
    EXPECT_EQ(b.length, 4 + fail.out_size(5));
}

TEST(RTMPEncoder, BuildSend1SerialisesOnceWithStreamChunkIds) {
    struct Case {
        uint8_t type;
        uint32_t csid;
    };
    for (Case c : {Case{8, 6}, Case{9, 7}, Case{18, 7}}) {
        // The timestamp set below is above 0xFFFFFF, so the extended form is covered too: 300 + 16
        // + 2 * 5 = 326 bytes.
        std::unique_ptr<SharedBuffer> f(frame_of(c.type, 0, std::string(300, 'm')));
        f->timestamp = 0x01000000;
        tcp_send_data block;
        ASSERT_EQ(build_send1(f.get(), 128, 1, &block), Ferrolite::kOk);
        EXPECT_EQ(f->kind, 2);

        RTMPEncoder e;
        e.msg_type = c.type;
        e.msg_stream_id = 1;
        e.timestamp = 0x01000000;
        e.chunk_stream_id = c.csid;
        e.chunk_size = 128;
        tcp_send_data expect;
        // The frame's own data is encoded again here, so build_send1 must leave the payload
        // readable after it has marked the frame as kind 2.
        ASSERT_EQ(e.out_data(300, f->data, &expect), Ferrolite::kOk);
        ASSERT_EQ(block.length, expect.length);
        EXPECT_EQ(std::string(block.data, block.length), std::string(expect.data, expect.length));
        EXPECT_EQ(block.capacity, e.out_size(300));  // sized once, exactly
    }
    SharedBuffer bare;
    tcp_send_data block;
    EXPECT_EQ(build_send1(&bare, 128, 1, &block), Ferrolite::kRefused);
    std::unique_ptr<SharedBuffer> f(frame_of(9, 0, "x"));
    EXPECT_EQ(build_send1(f.get(), 128, 1, nullptr), Ferrolite::kRefused);
}
