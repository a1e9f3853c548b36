/*
 * Exercises the RTCP readers and writers against hand-built byte layouts. The reader tests build
 * packets with rtcp(), which announces a length matching the buffer, then damage one field or pass
 * a smaller size to reach a rejection. Readers rewrite the length field inside the buffer, so a
 * packet goes through a reader once and is rebuilt for another try. The writer tests compare exact
 * bytes in network order, and also check how full queues, oversized lists and unknown tree keys
 * are handled.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "core/platform.h"
#include "rtp/rtcp_packet.h"
#include "rtp/rtp_packet.h"
#include "tests/rtp/rtp_packet_util.h"

using namespace Ferrolite;

namespace {

// An RTCP packet of `len` bytes announcing its own length.
std::string rtcp(int first, int type, size_t len, uint8_t fill = 0) {
    // A nonzero fill makes it visible when a reader picks up body bytes it should have ignored.
    // The length is counted in 32-bit words less one, so 28 bytes announce 6. It comes out right
    // only when len is a multiple of 4, and below 4 bytes no length is written.
    std::string p(len, static_cast<char>(fill));
    if (len >= 1) p[0] = static_cast<char>(first);
    if (len >= 2) p[1] = static_cast<char>(type);
    if (len >= 4) wr16(&p[2], static_cast<uint16_t>(len / 4 - 1));
    return p;
}

using Reader = int (*)(char*, int);
// Gives rtcp_read_psfb the two-argument Reader shape so it can sit in the same tables as the
// others; the format and SSRCs it reports are dropped here and checked in PsfbPliSsrcs.
int read_psfb(char* d, int n) {
    uint8_t fmt;
    rtcp_feedback_t fb;
    return rtcp_read_psfb(d, n, fmt, fb);
}

}  // namespace

TEST(Rtcp, ReaderLengthRules) {
    // Each row pairs a first byte, whose low five bits hold the count, subtype or format, with a
    // size that just fits or falls short. An SR with one block needs 8 + 20 + 24 = 52 bytes, so 40
    // fails. A BYE with three identifiers needs 4 + 3 * 4 = 16, so 8 fails. TMMBR entries take 8
    // bytes after the first 12, so 20 passes and 16 does not.
    struct Case {
        const char* name;
        Reader reader;
        int first;
        int type;
        size_t len;
        int expect;
    } cases[] = {
        {"SR no block", rtcp_read_sr, 0x80, 200, 28, 0},
        {"SR one block", rtcp_read_sr, 0x81, 200, 52, 0},
        {"SR half block", rtcp_read_sr, 0x81, 200, 40, -1},
        {"RR empty", rtcp_read_rr, 0x80, 201, 8, 0},
        {"RR one block", rtcp_read_rr, 0x81, 201, 32, 0},
        {"RR 20", rtcp_read_rr, 0x81, 201, 20, -1},
        {"BYE bare", rtcp_read_bye, 0x80, 203, 4, 0},
        {"BYE one id", rtcp_read_bye, 0x81, 203, 8, 0},
        {"BYE ids missing", rtcp_read_bye, 0x83, 203, 8, -1},
        {"APP subtype 0", rtcp_read_app, 0x80, 204, 4, 0},
        {"APP subtype 3", rtcp_read_app, 0x83, 204, 16, 0},
        {"APP subtype 3 short", rtcp_read_app, 0x83, 204, 12, -1},
        {"NACK", rtcp_read_rtpfb, 0x81, 205, 16, 0},
        {"NACK short", rtcp_read_rtpfb, 0x81, 205, 12, -1},
        {"TMMBR", rtcp_read_rtpfb, 0x83, 205, 20, 0},
        {"TMMBR odd", rtcp_read_rtpfb, 0x83, 205, 16, -1},
        {"FMT 8", rtcp_read_rtpfb, 0x88, 205, 32, 0},
        {"FMT 8 odd", rtcp_read_rtpfb, 0x88, 205, 28, -1},
        {"RTPFB 8", rtcp_read_rtpfb, 0x8F, 205, 8, -1},
        {"PLI", read_psfb, 0x81, 206, 12, 0},
        {"PSFB FMT 0", read_psfb, 0x80, 206, 12, -1},
        {"PSFB FMT 4", read_psfb, 0x84, 206, 20, 0},
        {"PSFB FMT 15", read_psfb, 0x8F, 206, 20, 0},
        {"PSFB FMT 10", read_psfb, 0x8A, 206, 20, -1},
        {"XR", rtcp_read_xr, 0x80, 207, 12, 0},
        {"XR 4", rtcp_read_xr, 0x80, 207, 4, -1},
    };
    for (const Case& c : cases) {
        std::string p = rtcp(c.first, c.type, c.len);
        // Rows that expect -1 go on to the length check as well, so a reader has to convert the
        // length before it rejects the body.
        EXPECT_EQ(c.reader(p.data(), static_cast<int>(p.size())), c.expect) << c.name;
        // the length field is in host order afterwards
        uint16_t words;
        std::memcpy(&words, p.data() + 2, 2);
        EXPECT_EQ(words, c.len / 4 - 1) << c.name;
    }
    for (Reader r : {rtcp_read_sr, rtcp_read_rr, rtcp_read_sdes, rtcp_read_bye, rtcp_read_app, rtcp_read_rtpfb,
                     rtcp_read_xr, read_psfb}) {
        // With three bytes the length field is only half there. Swapping it would bring in a byte
        // from outside the array, so the reader must return before it touches byte 2.
        char three[3] = {char(0x80), char(201), 0};
        EXPECT_EQ(r(three, 3), -1);
        EXPECT_EQ(three[2], 0);
    }
}

TEST(Rtcp, AnnouncedLengthIsTrustedOnlyAsFarAsTheBytes) {
    // an RR announcing one block but cut to its header: never read past 8
    std::string rr = rtcp(0x81, 201, 32);
    // The result is 0 although the count says one block, so success does not tell a caller that
    // every counted block was present.
    EXPECT_EQ(rtcp_read_rr(rr.data(), 8), 0);
    // a compound: an RR of 8 followed by an SDES; the RR reader sees only its 8
    std::string compound = rtcp(0x80, 201, 8) + rtcp(0x81, 202, 12);
    EXPECT_EQ(rtcp_read_rr(compound.data(), static_cast<int>(compound.size())), 0);
    // an SDES item whose length runs past what the caller has
    std::string sdes = rtcp(0x81, 202, 12);
    // The chunk's SSRC fills bytes 4 to 7, so byte 8 is the item type and byte 9 its length. Forty
    // bytes of text from byte 10 would end at 50 in a 12-byte packet.
    sdes[8] = 1;
    sdes[9] = 40;
    EXPECT_EQ(rtcp_read_sdes(sdes.data(), static_cast<int>(sdes.size())), -1);
    // a BYE reason longer than the packet
    std::string bye = rtcp(0x81, 203, 12);
    // Byte 8, after the header and one identifier, is the reason length. Ten bytes would run to
    // 19, while the 3 used below fill bytes 9 to 11 exactly.
    bye[8] = 10;
    EXPECT_EQ(rtcp_read_bye(bye.data(), 12), -1);
    // Built again because the first read left the length in host order.
    bye = rtcp(0x81, 203, 12);
    bye[8] = 3;
    EXPECT_EQ(rtcp_read_bye(bye.data(), 12), 0);
}

TEST(Rtcp, SdesChunks) {
    // The body must be a multiple of 4 bytes, padding included, or the announced length would fall
    // short of it. sc goes into the low five bits of the first byte.
    auto sdes = [](int sc, const std::string& body) {
        std::string p = rtcp(0x80 | sc, 202, 4 + body.size());
        p.replace(4, body.size(), body);
        return p;
    };
    // The chunk count and the bytes have to agree in both directions. In "garbage after", one
    // chunk ends at body byte 8 and leaves 4 unclaimed bytes; in "missing chunk", the count asks
    // for a second chunk when the body is used up. "no terminator" ends right after its item text,
    // without the zero that closes a chunk.
    struct Case {
        const char* name;
        int sc;
        std::string body;
        int expect;
    } cases[] = {
        {"no chunks", 0, "", 0},
        {"cname", 1, rtptest::bytes({1, 2, 3, 4, 1, 5, 'a', 'b', 'c', 'd', 'e', 0}), 0},
        {"cname and name", 1, rtptest::bytes({1, 2, 3, 4, 1, 1, 'a', 2, 2, 'b', 'c', 0}), 0},
        {"two chunks", 2, rtptest::bytes({1, 2, 3, 4, 1, 1, 'a', 0, 5, 6, 7, 8, 0, 0, 0, 0}), 0},
        {"no terminator", 1, rtptest::bytes({1, 2, 3, 4, 1, 2, 'a', 'b'}), -1},
        {"garbage after", 1, rtptest::bytes({1, 2, 3, 4, 0, 0, 0, 0, 9, 0, 0, 0}), -1},
        {"missing chunk", 2, rtptest::bytes({1, 2, 3, 4, 0, 0, 0, 0}), -1},
    };
    for (const Case& c : cases) {
        std::string p = sdes(c.sc, c.body);
        EXPECT_EQ(rtcp_read_sdes(p.data(), static_cast<int>(p.size())), c.expect) << c.name;
    }
}

TEST(Rtcp, PsfbPliSsrcs) {
    std::string pli = rtcp(0x81, 206, 12);
    wr32(&pli[4], 0x01020304);
    wr32(&pli[8], 0x0A0B0C0D);
    uint8_t fmt = 0;
    rtcp_feedback_t fb;
    ASSERT_EQ(rtcp_read_psfb(pli.data(), 12, fmt, fb), 0);
    EXPECT_EQ(fmt, 1);
    EXPECT_EQ(fb.sender_ssrc, 0x01020304u);
    EXPECT_EQ(fb.media_ssrc, 0x0A0B0C0Du);

    // A PLI of 16 bytes instead of 12 is accepted, but its SSRCs come back as zero: neither the
    // 0x55 fill nor the earlier 7 and 8 may survive.
    std::string pli16 = rtcp(0x81, 206, 16, 0x55);
    pli16[0] = char(0x81);
    pli16[1] = char(206);
    wr16(&pli16[2], 3);
    fb = {7, 8};
    ASSERT_EQ(rtcp_read_psfb(pli16.data(), 16, fmt, fb), 0);
    EXPECT_EQ(fmt, 1);
    EXPECT_EQ(fb.sender_ssrc, 0u);
    EXPECT_EQ(fb.media_ssrc, 0u);

    // For FIR the reader reports the format and leaves sender_ssrc alone. The packet holds zero
    // there, so the 7 can only be the caller's old value; use fb according to fmt.
    std::string fir = rtcp(0x84, 206, 20);
    fb = {7, 8};
    ASSERT_EQ(rtcp_read_psfb(fir.data(), 20, fmt, fb), 0);
    EXPECT_EQ(fmt, 4);
    EXPECT_EQ(fb.sender_ssrc, 7u);
}

// Every report becomes an RR packet of its own, 8 bytes of header and sender SSRC plus a 24-byte
// block. One call takes at most 53 from the queue, 53 * 32 = 1696 bytes, so a caller repeats until
// count is 0.
TEST(Rtcp, ReceiverReportsAreWrittenFiftyThreeAtATime) {
    std::deque<ReceiverReport*> q;
    for (int i = 0; i < 60; ++i) {
        auto* r = new ReceiverReport();
        r->ssrc = 0x1000 + i;
        r->fraction_lost = 0x40;
        r->lost[0] = 0;
        r->lost[1] = 1;
        r->lost[2] = 2;
        r->last_seq = 0x00010005;
        r->jitter = 9;
        r->lsr = 0xAABBCCDD;
        r->dlsr = 0x00018000;
        q.push_back(r);
    }
    std::vector<uint8_t> buf(ReceiverReportPacket::kBufferSize);
    int count = 0;
    size_t size = 0;
    ReceiverReportPacket::write(q, count, buf.data(), size);
    EXPECT_EQ(count, 53);
    EXPECT_EQ(size, 1696u);
    EXPECT_EQ(q.size(), 7u);
    const uint8_t first[] = {0x81, 201, 0, 7, 0, 0, 0, 0, 0, 0, 0x10, 0x00, 0x40, 0, 1, 2,
                             0, 1, 0, 5, 0, 0, 0, 9, 0xAA, 0xBB, 0xCC, 0xDD, 0, 1, 0x80, 0};
    EXPECT_EQ(std::memcmp(buf.data(), first, 32), 0);
    // The SSRC of the last report in the batch, at offset 1672, shows that reports leave the queue
    // in the order they were added.
    EXPECT_EQ(rd32(buf.data() + 32 * 52 + 8), 0x1000u + 52);
    // count and size are set afresh by each call, not added to: the 7 reports left give 7 * 32 =
    // 224 bytes.
    ReceiverReportPacket::write(q, count, buf.data(), size);
    EXPECT_EQ(count, 7);
    EXPECT_EQ(size, 224u);
    EXPECT_TRUE(q.empty());
    ReceiverReportPacket::write(q, count, buf.data(), size);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(size, 0u);
}

TEST(Rtcp, PliAndFirWriters) {
    // These writers copy SSRCs as they stand, so the caller supplies network order. rtcp_read_psfb
    // returns host order, so its result needs htonl before it is written back.
    rtcp_feedback_t fb{htonl(0x01020304), htonl(0x05060708)};
    uint8_t buf[1400];
    size_t size = 0;
    FeedbackPsPliPacket::write(fb, buf, size);
    const uint8_t pli[] = {0x81, 206, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(size, 12u);
    EXPECT_EQ(std::memcmp(buf, pli, 12), 0);

    std::deque<rtcp_psfir_t> entries;
    rtcp_psfir_t e;
    e.ssrc = htonl(0x0A0B0C0D);
    e.seq = 3;
    entries.push_back(e);
    FeedbackPsFirPacket::write(fb, entries, buf, size);
    const uint8_t fir[] = {0x84, 206, 0, 4, 1, 2, 3, 4, 5, 6, 7, 8, 0x0A, 0x0B, 0x0C, 0x0D, 3, 0, 0, 0};
    ASSERT_EQ(size, 20u);
    EXPECT_EQ(std::memcmp(buf, fir, 20), 0);

    // A FIR takes 12 + 8 * n bytes: 160 entries make 1292. One more would make 1300, which is
    // refused with size 0 although buf has room for it. The entries stay in the deque either way,
    // unlike the queue of receiver reports.
    entries.assign(160, e);
    FeedbackPsFirPacket::write(fb, entries, buf, size);
    EXPECT_EQ(size, 1292u);
    EXPECT_EQ(rd16(buf + 2), 1292 / 4 - 1);
    entries.push_back(e);
    FeedbackPsFirPacket::write(fb, entries, buf, size);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(entries.size(), 161u);
}

TEST(Rtcp, HeaderAndCopy) {
    rtcp_hdr_t h;
    // A stale length shows that init_rtcp_hdr clears the field; the first byte becomes version 2
    // with a zero count.
    h.length = 9;
    EXPECT_EQ(init_rtcp_hdr(h, 201), 0);
    EXPECT_EQ(h.first, 0x80);
    EXPECT_EQ(h.type, 201);
    EXPECT_EQ(h.length, 0);
    rtcp_package_t pkt;
    std::string p = rtcp(0x80, 200, 28, 7);
    EXPECT_EQ(init_rtcp_packet(p.data(), p.size(), &pkt), 0);
    // The stored length leaves out the 4-byte header: 28 - 4 = 24.
    EXPECT_EQ(pkt.length, 24u);
    std::string big(1501, '\0');
    EXPECT_EQ(init_rtcp_packet(big.data(), big.size(), &pkt), -1);
}

TEST(Rtcp, Usec2Ntp) {
    EXPECT_EQ(usec2ntp(0), 0u);
    uint32_t half = usec2ntp(500000);
    EXPECT_GT(half, 0x80000000u);
    EXPECT_LT(half, 0x80000000u + 0x100000u);
    uint32_t top = usec2ntp(999999);
    EXPECT_GT(top, 0xFFF00000u);
    // The result counts units of 1/2^32 second, about 4294.967 per microsecond, and 4352 - 1825/32
    // = 4294.96875 comes close using integers. For 1000 that is 4352000 - 57031 = 4294969.
    EXPECT_EQ(usec2ntp(1000), 1000u * 4352u - ((1000u * 1825u) >> 5));
}

TEST(Rtcp, TreeWriters) {
    // RR: sender SSRC and one block
    node_t blk[7] = {};
    const char* keys[] = {"ssrc", "fraction", "lost", "last_seq", "jit", "lsr", "dlsr"};
    int64_t vals[] = {0x11223344, 0x20, 0x010203, 0x00010002, 5, 6, 7};
    // The last node keeps the null next pointer from the zero initialisation, which ends the list.
    for (int i = 0; i < 7; ++i) {
        blk[i].key = keys[i];
        blk[i].value = vals[i];
        if (i < 6) blk[i].next = &blk[i + 1];
    }
    // Nodes are declared from the tail forward because each holds the address of its next sibling,
    // then of its first child. A node without a key stands for one report block, and the "RR" node
    // adds no bytes.
    node_t group{nullptr, &blk[0], nullptr, 0, nullptr};
    node_t ssrc{&group, nullptr, "ssrc", 0xCAFEBABE, nullptr};
    node_t name{&ssrc, nullptr, "RR", 0, nullptr};
    char out[1500];
    ASSERT_EQ(rtcp_write_rr(&name, out), 32);
    const uint8_t rr[] = {0x81, 201, 0, 7, 0xCA, 0xFE, 0xBA, 0xBE, 0x11, 0x22, 0x33, 0x44, 0x20, 1, 2, 3,
                          0, 1, 0, 2, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 7};
    EXPECT_EQ(std::memcmp(out, rr, 32), 0);

    // SDES: one chunk with a 5-character cname is 12 bytes of chunk
    node_t cname{nullptr, nullptr, "cname", 0, "abcde"};
    node_t src{&cname, nullptr, "src", 0x01020304, nullptr};
    node_t chunk{nullptr, &src, nullptr, 0, nullptr};
    ASSERT_EQ(rtcp_write_sdes(&chunk, out), 16);
    const uint8_t sd[] = {0x81, 202, 0, 3, 1, 2, 3, 4, 1, 5, 'a', 'b', 'c', 'd', 'e', 0};
    EXPECT_EQ(std::memcmp(out, sd, 16), 0);
    EXPECT_EQ(rtcp_read_sdes(out, 16), 0);
    node_t empty{nullptr, nullptr, nullptr, 0, nullptr};
    // A chunk without children still takes 8 bytes after the 4-byte header.
    EXPECT_EQ(rtcp_write_sdes(&empty, out), 12);

    // BYE: two identifiers, the second without an ssrc child; explicit count
    node_t id{nullptr, nullptr, "ssrc", 0x0A0B0C0D, nullptr};
    node_t second{nullptr, nullptr, nullptr, 0, nullptr};
    node_t first{&second, &id, nullptr, 0, nullptr};
    node_t count{&first, nullptr, "count", 5, nullptr};
    node_t pad{&count, nullptr, "p", 1, nullptr};
    // The explicit count of 5 replaces the two identifiers in the first byte, 0x80 | 0x20 | 5 =
    // 0xA5, while the size still follows what was written: 4 + 2 * 4 = 12. The identifier without
    // an ssrc is written as zero.
    ASSERT_EQ(rtcp_write_bye(&pad, out), 12);
    const uint8_t bye[] = {0xA5, 203, 0, 2, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(out, bye, 12), 0);

    // explicit length, unknown keys, too small an output
    node_t len{nullptr, nullptr, "len", 0x10009, nullptr};
    ASSERT_EQ(rtcp_write_bye(&len, out), 4);
    EXPECT_EQ(rd16(out + 2), 9);
    // Capture starts before both failing calls because an unknown key beside the blocks and one
    // inside a block print different messages.
    testing::internal::CaptureStderr();
    node_t bad{nullptr, nullptr, "bogus", 0, nullptr};
    EXPECT_EQ(rtcp_write_rr(&bad, out), -1);
    node_t badchild{nullptr, nullptr, "bogus", 0, nullptr};
    node_t badgroup{nullptr, &badchild, nullptr, 0, nullptr};
    EXPECT_EQ(rtcp_write_rr(&badgroup, out), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Invalid RTCP type bogus\n"), std::string::npos);
    EXPECT_NE(err.find("Invalid RTCP RR type bogus\n"), std::string::npos);
    // One block needs 32 bytes, so a limit of 20 gives -1 and not a shortened packet.
    EXPECT_EQ(rtcp_write_rr(&group, out, 20), -1);
    EXPECT_EQ(rtcp_write_app(&group, out), 0);
}
