/*
 * Feeds hand-built bytes to the parsers for RTP header extensions and codec payload descriptors.
 * For H.264, RtpFields and a payload become a packet, the payload is located, and h264_payload
 * looks at both the frame marking and the NAL types; the other parsers get their bytes directly.
 * The tables check key frame and layer results, also after input that breaks off early.
 */
#include <gtest/gtest.h>

#include <string>

#include "rtp/rtp_extension.h"
#include "tests/rtp/rtp_packet_util.h"

using namespace Ferrolite;
using rtptest::bytes;
using rtptest::RtpFields;

namespace {

rtp_package_t located(const RtpFields& s, const std::string& payload) {
    std::string d = rtptest::rtp(s, payload);
    rtp_package_t p = rtptest::packet(d);
    init_rtp_payload(&p);
    return p;
}

RtpFields with_ext(uint16_t profile, const std::string& data) {
    RtpFields s;
    s.ext = true;
    s.ext_profile = profile;
    s.ext_data = data;
    return s;
}

// h264_payload has to return 0 even for empty or cut payloads; those only show up as a key flag of
// 0.
uint8_t h264_key(const RtpFields& s, const std::string& payload, h264_payloadDescriptor* out = nullptr) {
    rtp_package_t p = located(s, payload);
    h264_payloadDescriptor d;
    EXPECT_EQ(h264_payload(&p, &d), 0);
    if (out) *out = d;
    return d.IsKeyFrame();
}

}  // namespace

// The low four bits of a 0x100x profile are free, so 0x1000 to 0x100F all mean two-byte elements
// and 0x1010 is neither form.
TEST(RtpExtension, LocatingAndProfiles) {
    struct Case {
        uint16_t profile;
        bool one, two;
    } cases[] = {{0xBEDE, true, false}, {0x1000, false, true}, {0x100F, false, true}, {0x1010, false, false}};
    for (const Case& c : cases) {
        RtpFields s = with_ext(c.profile, bytes({0x10, 0xAA}));
        s.csrcs = {1};
        rtp_package_t p = located(s, "x");
        rtp_exthdr_t* ext = nullptr;
        size_t len = 0;
        ASSERT_TRUE(get_rtp_exthdr(&p, &ext, len));
        EXPECT_EQ(len, 4u);
        EXPECT_EQ(reinterpret_cast<char*>(ext), p.data + 16);
        EXPECT_EQ(get_rtp_exthdr_id(&p), c.profile);
        EXPECT_EQ(HasOneByteExtensions(&p), c.one);
        EXPECT_EQ(HasTwoBytesExtensions(&p), c.two);
    }
    // extension length past the payload: none
    std::string d = rtptest::rtp(with_ext(0xBEDE, ""), "");
    // Byte 15 is the low byte of the length field: 9 words announce 36 bytes where none follow. A
    // failed lookup must leave len as it was.
    d[15] = 9;
    rtp_package_t p = rtptest::packet(d);
    rtp_exthdr_t* ext = nullptr;
    size_t len = 77;
    EXPECT_FALSE(get_rtp_exthdr(&p, &ext, len));
    EXPECT_EQ(len, 77u);
    EXPECT_EQ(get_rtp_exthdr_id(&p), 0);
    RtpFields plain;
    p = located(plain, "x");
    EXPECT_FALSE(get_rtp_exthdr(&p, &ext, len));
}

TEST(RtpExtension, H264FrameMarkingAndPayload) {
    const std::string idr = bytes({0x65, 0x88}), sps = bytes({0x67, 0x42}), slice = bytes({0x41, 0x9A});
    // 0xA0 is start (0x80) plus independent (0x20), which marks a key frame although the slice is
    // of type 1. A one-byte element stores its length minus one, so 0x70 is ID 7 with 1 byte and
    // 0x73 is ID 7 with 4. ID 6 counts only when ID 7 is absent or empty: behind the 4-byte ID 7
    // its marking has no effect. ID 15 ends the search.
    struct Case {
        const char* name;
        RtpFields packet;
        // Without a marking the SPS decides, not the IDR slice. In a STAP-A (0x78) each unit
        // follows a two-byte size, and a size past the end, such as 40, stops the walk before the
        // SPS behind it. In an FU-A (0x7C) only the start fragment counts: 0x87 is start plus type
        // 7, 0x07 is a later piece.
        std::string payload;
        uint8_t key;
    } cases[] = {
        {"ID 7 S+I", with_ext(0xBEDE, bytes({0x70, 0xA0})), slice, 1},
        {"ID 6 S+I", with_ext(0xBEDE, bytes({0x60, 0xA0})), slice, 1},
        {"ID 7 wins over 6", with_ext(0xBEDE, bytes({0x60, 0xA0, 0x70, 0x80})), slice, 0},
        {"two-byte ID 7", with_ext(0x1000, bytes({7, 1, 0xA0})), slice, 1},
        {"two-byte empty 7, then 6", with_ext(0x1000, bytes({7, 0, 6, 1, 0xA0})), slice, 1},
        {"long element ignored", with_ext(0xBEDE, bytes({0x73, 0xA0, 0, 0, 0, 0x60, 0xA0})), slice, 0},
        {"after ID 15 unseen", with_ext(0xBEDE, bytes({0xF0, 0x70, 0xA0})), slice, 0},
        {"padding then element", with_ext(0xBEDE, bytes({0x00, 0x00, 0x70, 0xA0})), slice, 1},
        {"cut element", with_ext(0xBEDE, bytes({0x00, 0x00, 0x00, 0x73})), slice, 0},
        {"SPS", RtpFields{}, sps, 1},
        {"IDR alone", RtpFields{}, idr, 0},
        {"STAP-A with SPS", RtpFields{}, bytes({0x78, 0, 2, 0x67, 0x42, 0, 2, 0x68, 0xCE, 0, 2, 0x65, 0x88}), 1},
        {"STAP-A SPS second", RtpFields{}, bytes({0x78, 0, 2, 0x06, 0x05, 0, 2, 0x67, 0x42}), 1},
        {"STAP-A overrun", RtpFields{}, bytes({0x78, 0, 40, 0x06, 0x05, 0, 2, 0x67, 0x42}), 0},
        {"FU-A SPS start", RtpFields{}, bytes({0x7C, 0x87, 1}), 1},
        {"FU-A SPS middle", RtpFields{}, bytes({0x7C, 0x07, 1}), 0},
        {"FU-A one byte", RtpFields{}, bytes({0x7C}), 0},
        {"empty", RtpFields{}, "", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(h264_key(c.packet, c.payload), c.key) << c.name;

    h264_payloadDescriptor d;
    // 0x72 is ID 7 with 3 bytes. 0x4B splits into end (0x40), base layer sync (0x08) and temporal
    // id 3; the next two bytes are the layer id and TL0PICIDX.
    h264_key(with_ext(0xBEDE, bytes({0x72, 0x4B, 0x05, 0x09})), slice, &d);
    EXPECT_EQ(d.e, 1);
    EXPECT_EQ(d.b, 1);
    EXPECT_EQ(d.tid, 3);
    EXPECT_EQ(d.lid, 5);
    EXPECT_EQ(d.tl0picidx, 9);
    EXPECT_TRUE(d.has_tl0picidx);
    EXPECT_EQ(d.GetTemporalLayer(), 3);
}

TEST(RtpExtension, H264Svc) {
    h264svc_payloadDescriptor d;
    EXPECT_EQ(h264svc_payload(reinterpret_cast<const uint8_t*>("\x65"), 1, nullptr, 0, &d), -1);
    std::string prefix = bytes({0x6E, 0xC0, 0x20, 0x40});  // type 14: idr, sid 2, tid 2
    h264svc_payloadDescriptor p;
    EXPECT_EQ(h264svc_payload(reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size(), nullptr, 0, &p), 0);
    EXPECT_EQ(p.idr, 1);
    EXPECT_EQ(p.key_frame, 1);
    EXPECT_EQ(p.sid, 2);
    EXPECT_EQ(p.tid, 2);
    EXPECT_TRUE(p.has_sid);
    std::string cut = bytes({0x6E, 0xC0, 0x20});
    h264svc_payloadDescriptor c;
    EXPECT_EQ(h264svc_payload(reinterpret_cast<const uint8_t*>(cut.data()), cut.size(), nullptr, 0, &c), -1);
    // A prefix one byte short fails, yet fields read before the cut stay filled in, so callers
    // have to look at the result code first.
    EXPECT_EQ(c.idr, 1);
    FrameMarking fm{0xA3, 0x30, 0x07};
    h264svc_payloadDescriptor m;
    std::string slice = bytes({0x41, 0x9A});
    EXPECT_EQ(h264svc_payload(reinterpret_cast<const uint8_t*>(slice.data()), slice.size(), &fm, 3, &m), 0);
    EXPECT_EQ(m.key_frame, 1);
    EXPECT_EQ(m.sid, 3);
    EXPECT_EQ(m.tl0picidx, 7);
    std::string stap = bytes({0x78, 0, 2, 0x41, 0x9A, 0, 2, 0x65, 0x88});
    h264svc_payloadDescriptor s;
    EXPECT_EQ(h264svc_payload(reinterpret_cast<const uint8_t*>(stap.data()), stap.size(), nullptr, 0, &s), 0);
    // An IDR slice is enough for a key frame here, unlike in h264_payload, where a lone IDR slice
    // is not.
    EXPECT_EQ(s.key_frame, 1);
}

TEST(RtpExtension, Vp8Descriptor) {
    // A VP8 key frame needs the start bit 0x10, partition 0 and an even first payload byte. The
    // temporal id sits in the top two bits of its byte, so 0x80 is 2.
    struct Case {
        const char* name;
        std::string payload;
        int result;
        uint8_t key;
        uint8_t tid;
    } cases[] = {
        {"no X", bytes({0x10, 0x00}), -1, 0, 0},
        {"X only", bytes({0x90}), -1, 0, 0},
        {"I M L T, no payload", bytes({0x90, 0xE0, 0x81, 0x02, 0x05, 0x80}), 0, 0, 2},
        {"I M L T, key payload", bytes({0x90, 0xE0, 0x81, 0x02, 0x05, 0x80, 0x00}), 0, 1, 2},
        {"inter frame", bytes({0x90, 0x00, 0x01}), 0, 0, 0},
        {"not partition start", bytes({0x80, 0x00, 0x00}), 0, 0, 0},
        {"partition 1", bytes({0x91, 0x00, 0x00}), 0, 0, 0},
        {"picture id cut", bytes({0x90, 0x80, 0x81}), -1, 0, 0},
        {"tid byte missing", bytes({0x90, 0x20}), -1, 0, 0},
    };
    for (const Case& c : cases) {
        vp8_payloadDescriptor d;
        EXPECT_EQ(vp8_payload(reinterpret_cast<const uint8_t*>(c.payload.data()), c.payload.size(), &d), c.result)
            << c.name;
        EXPECT_EQ(d.IsKeyFrame(), c.key) << c.name;
        EXPECT_EQ(d.GetTemporalLayer(), c.tid) << c.name;
    }
    vp8_payloadDescriptor d;
    std::string p = bytes({0x90, 0xE0, 0x81, 0x02, 0x05, 0x80, 0x00});
    vp8_payload(reinterpret_cast<const uint8_t*>(p.data()), p.size(), &d);
    EXPECT_EQ(d.picture_id, 0x0102);
    EXPECT_TRUE(d.two_bytes_picture_id);
    EXPECT_EQ(d.tl0picidx, 5);
}

TEST(RtpExtension, Vp9AndOpusDescriptors) {
    struct Case {
        const char* name;
        std::string payload;
        int result;
        // A VP9 key frame needs B (0x08) set, P (0x40) clear and spatial layer 0. The layer byte
        // has tid in its top three bits and sid in bits 1 to 3, so 0x42 is tid 2, sid 1. A
        // TL0PICIDX byte must follow it here, or the parse fails.
        uint8_t key, sid, tid;
    } cases[] = {
        {"B, no layers", bytes({0x08}), 0, 1, 0, 0},
        {"B, SID 1", bytes({0x28, 0x42, 0x00}), 0, 0, 1, 2},
        {"B, SID 0 TID 3", bytes({0x28, 0x60, 0x07}), 0, 1, 0, 3},
        {"P set", bytes({0x48}), 0, 0, 0, 0},
        {"picture id 15 bits", bytes({0x88, 0x81, 0x02}), 0, 1, 0, 0},
        {"picture id cut", bytes({0x88, 0x81}), -1, 0, 0, 0},
        {"layer without tl0", bytes({0x28, 0x00}), -1, 0, 0, 0},
        {"empty", "", -1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        vp9_payloadDescriptor d;
        EXPECT_EQ(vp9_payload(reinterpret_cast<const uint8_t*>(c.payload.data()), c.payload.size(), &d), c.result)
            << c.name;
        EXPECT_EQ(d.IsKeyFrame(), c.key) << c.name;
        EXPECT_EQ(d.GetSpatialLayer(), c.sid) << c.name;
        EXPECT_EQ(d.GetTemporalLayer(), c.tid) << c.name;
    }
    opus_payloadDescriptor o;
    EXPECT_EQ(opus_payload(nullptr, 1, &o), 0);
    EXPECT_EQ(o.toc_only, 1);
    EXPECT_EQ(o.GetSpatialLayer() + o.GetTemporalLayer() + o.IsKeyFrame(), 0);
    opus_payloadDescriptor o2;
    opus_payload(nullptr, 20, &o2);
    EXPECT_EQ(o2.toc_only, 0);
}
