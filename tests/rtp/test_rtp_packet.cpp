/*
 * Checks how a raw RTP datagram is split into its fixed header, an optional CSRC list and
 * extension, and the payload. init_rtp_packet comes first and takes the 12-byte header off the
 * length, then init_rtp_payload finds where the payload starts, and the payload accessors build on
 * that. The last test covers the compare and dump helpers.
 */
#include <gtest/gtest.h>

#include "rtp/rtp_packet.h"
#include "tests/rtp/rtp_packet_util.h"

using namespace Ferrolite;
using rtptest::RtpFields;

TEST(RtpPacket, InitConvertsHeaderInPlace) {
    RtpFields s;
    s.pt = 97;
    s.marker = true;
    s.seq = 0xABCD;
    s.ts = 0x01020304;
    s.ssrc = 0xDEADBEEF;
    std::string d = rtptest::rtp(s, "xyz");
    rtp_package_t p;
    EXPECT_EQ(init_rtp_packet(d.data(), d.size(), &p), 0x01020304u);
    EXPECT_EQ(p.length, 3);
    EXPECT_EQ(rtp_seq(&p), 0xABCD);
    EXPECT_EQ(rtp_timestamp(&p), 0x01020304u);
    EXPECT_EQ(rtp_ssrc(&p), 0xDEADBEEFu);
    EXPECT_EQ(rtp_payload_type(&p), 97);
    EXPECT_TRUE(rtp_marker(&p));
    EXPECT_EQ(rtp_version(&p), 2);
    EXPECT_EQ(init_rtp_payload(&p), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rtp_payload(&p)), rtp_payload_size(&p)), "xyz");
}

TEST(RtpPacket, ShortOrOversizedPacketIsRefused) {
    for (size_t len : {size_t(0), size_t(11), kRtpMaxPacket + 1}) {
        std::string d(len, '\x80');
        rtp_package_t p;
        // The stale 999 shows that a refusal writes 0 instead of leaving the field alone. Of the
        // lengths tried, 11 is one byte short of the fixed header.
        p.length = 999;
        init_rtp_packet(d.data(), d.size(), &p);
        EXPECT_EQ(p.length, 0) << len;
        EXPECT_EQ(rtp_payload_offset(&p), kRtpNoPayload) << len;
    }
}

// Offsets count from the end of the fixed header: 4 per CSRC, then 4 for the extension header and
// 4 per word. With two CSRCs and three announced words that is 24, so a packet with only two of
// the words holds 20 bytes and is not located.
TEST(RtpPacket, PayloadOffsetTable) {
    struct Case {
        int cc;
        bool ext;
        int ext_words;     // announced words
        int ext_present;   // words actually present
        int payload;
        int offset;        // expected, -1 = not located
    } cases[] = {
        {0, false, 0, 0, 10, 0},
        {2, false, 0, 0, 10, 8},
        {2, true, 3, 3, 10, 24},     // 8 + 4 + 12
        {2, true, 3, 3, 0, 24},      // empty payload still locates
        {2, true, 3, 2, 0, -1},      // extension cut short
        {2, true, 0, 0, 0, 12},
        {15, false, 0, 0, 0, 60},
        {0, true, 0xFFFF, 0, 8, -1}, // announced length far past the end
    };
    for (const Case& c : cases) {
        std::string d(12, '\0');
        d[0] = static_cast<char>(0x80 | (c.ext ? 0x10 : 0) | c.cc);
        d.append(size_t(c.cc) * 4, '\x01');
        if (c.ext) {
            d += rtptest::bytes({0xBE, 0xDE, (c.ext_words >> 8) & 0xFF, c.ext_words & 0xFF});
            d.append(size_t(c.ext_present) * 4, '\x02');
        }
        d.append(size_t(c.payload), '\x03');
        rtp_package_t p = rtptest::packet(d);
        int off = init_rtp_payload(&p);
        if (c.offset < 0) {
            EXPECT_EQ(off, kRtpNoPayload) << c.cc << "/" << c.ext_present;
        } else {
            EXPECT_EQ(off, c.offset);
            EXPECT_EQ(rtp_payload_size(&p), size_t(c.payload));
        }
    }
}

// 0x8F announces 15 CSRCs, or 60 bytes, and only 4 follow the header.
TEST(RtpPacket, CsrcListLongerThanPacketIsNotLocated) {
    std::string d = rtptest::bytes({0x8F, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 2, 3, 4});
    rtp_package_t p = rtptest::packet(d);
    EXPECT_EQ(init_rtp_payload(&p), kRtpNoPayload);
}

TEST(RtpPacket, DebugHelpers) {
    char a[] = "abcd", b[] = "abce";
    EXPECT_EQ(compare_byte_array(a, b, 3), 1);
    EXPECT_EQ(compare_byte_array(a, b, 4), 0);
    EXPECT_EQ(compare_byte_array(a, b, 0), 1);
    testing::internal::CaptureStdout();
    uint8_t m[17] = {0};
    m[16] = 0xAB;
    // 17 bytes are one more than a row of 16, so the last one is printed on a second line.
    print_hex_memory(m, 17);
    print_hex_memory(m, 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.substr(0, 5), "0x00 ");
    EXPECT_NE(out.find("0x00 \n0xab \n\n"), std::string::npos);
    uint8_t nal4[] = {0, 0, 0, 1, 0x65, 1, 2};
    uint8_t nal3[] = {0, 0, 1, 0x67};
    uint8_t none[] = {1, 2, 3};
    // These calls check only that four-byte, three-byte and missing start codes, and a null unit,
    // are survived; nothing is asserted.
    h264_nalu_dump(nal4, sizeof nal4);
    h264_nalu_dump(nal3, sizeof nal3);
    h264_nalu_dump(none, sizeof none);
    h264_nal_unit_free(nullptr);
}
