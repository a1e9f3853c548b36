/*
 * Checks how SharedBuffer reads and writes FLV tag bodies: codec and frame queries, presentation
 * time, stored parameter sets, tag writers, and extraction of H.264 and HEVC units. Most tests are
 * tables of bodies built byte by byte, which body() wraps as messages of a chosen type, with the
 * expected answers in the same row. The helpers avcc() and be32() build length-prefixed units,
 * while kS4 and kS3 are Annex B start codes. The last test asks the same questions in stream order
 * over a file made by ffmpeg and compares the answers with ffprobe and a decoder.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "media/avc.h"
#include "media/codec.h"
#include "media/flv.h"
#include "tests/media/media_test_util.h"
#include "media/shared_buffer.h"

using mtest::bytes;

namespace {

// Wraps the bytes as a message: type 8 is audio, 9 video and 18 data. An empty string still gets a
// one-byte buffer but a length of 0, so queries must go by the length and not by the pointer.
std::unique_ptr<SharedBuffer> body(uint8_t type, const std::string& b, uint32_t ts = 0) {
    auto f = std::make_unique<SharedBuffer>();
    EXPECT_TRUE(f->auto_size(b.size() ? b.size() : 1));
    if (!b.empty()) memcpy(f->data, b.data(), b.size());
    f->length = b.size();
    f->msg_type = type;
    f->timestamp = ts;
    return f;
}

std::string be32(size_t n) {
    return bytes({static_cast<int>((n >> 24) & 0xFF), static_cast<int>((n >> 16) & 0xFF),
                  static_cast<int>((n >> 8) & 0xFF), static_cast<int>(n & 0xFF)});
}

// Joins units as they lie in an AVCC body, each after a 4-byte big-endian length: 41 9A 01 becomes
// 00 00 00 03 41 9A 01.
std::string avcc(std::initializer_list<std::string> units) {
    std::string s;
    for (const auto& u : units) s += be32(u.size()) + u;
    return s;
}

// The explicit lengths are needed: from a plain literal the string would end at the first zero
// byte and be empty.
const std::string kS4("\0\0\0\1", 4);
const std::string kS3("\0\0\1", 3);

}  // namespace

TEST(FlvBody, VideoQueriesLegacyAndExtended) {
    // Expected answers for one body. vid is the FLV codec id or a fourcc, with 0 for none; offset
    // is where the payload starts, with -1 where none is given.
    struct Case {
        const char* name;
        std::string b;
        uint32_t ts;
        int vid, frame_type;
        bool key;
        int offset;
        bool seq;
        int pts;
    };
    // A legacy first byte holds frame type and codec: 0x27 is type 2, codec 7. In the extended
    // form the top bit is set, then come 3 bits of frame type and 4 of packet type, so 0x91 is
    // type 1, packet type 1. Some literals are split because a hex escape would swallow a
    // following letter a to f.
    const Case cases[] = {
        {"avc ct +200", bytes({0x27, 0x01, 0x00, 0x00, 0xC8, 0x41}), 1000, 7, 2, false, 5, false, 1200},
        {"avc ct -200", bytes({0x17, 0x01, 0xFF, 0xFF, 0x38, 0x65}), 1000, 7, 1, true, 5, false, 800},
        {"avc ct below zero", bytes({0x27, 0x01, 0xFF, 0xFF, 0xEC, 0x41}), 10, 7, 2, false, 5, false, -10},
        {"avc sequence header", bytes({0x17, 0x00, 0, 0, 0, 1, 0x64, 0, 0x1F}), 40, 7, 1, true, 5, true, 40},
        {"avc of 4 bytes", bytes({0x17, 0x01, 0x00, 0x00}), 1000, 7, 1, true, 5, false, 0},
        {"hevc by configured id", bytes({0x1C, 0x01, 0x00, 0x00, 0x05, 0x26}), 10, 12, 1, true, 5, false, 15},
        {"hevc id sequence header", bytes({0x1C, 0x00, 0, 0, 0, 1}), 10, 12, 1, true, 5, true, 10},
        {"other legacy codec", bytes({0x12, 0x00, 0, 0, 0, 1}), 10, 2, 1, true, -1, false, 10},
        {"hvc1 coded frames", "\x91hvc1" + bytes({0x00, 0x00, 0x0A, 0x26}), 100, kFourCCHevc, 1, true, 8, false, 110},
        {"hvc1 sequence start", "\x90hvc1" + bytes({0x01}), 100, kFourCCHevc, 1, true, 5, true, 100},
        {"hvc1 inter sequence start", "\xA0hvc1" + bytes({0x01}), 100, kFourCCHevc, 2, false, 5, false, 100},
        {"av01 sequence start", "\x90" "av01" + bytes({0x81}), 100, kFourCCAv1, 1, true, 5, false, 100},
        {"vp09 coded, ct cut short", "\x91vp09" + bytes({0x00, 0x00}), 100, kFourCCVp9, 1, true, 8, false, 0},
        {"vp09 coded", "\xA1vp09" + bytes({0xFF, 0xFF, 0xFF}), 100, kFourCCVp9, 2, false, 8, false, 99},
        {"unknown fourcc", "\x91" "abcd" + bytes({0, 0, 1, 2}), 100, 0, 1, true, -1, false, 100},
        {"extended of 4 bytes", "\x91hvc", 100, 0, 1, true, -1, false, 0},
        {"empty", "", 100, 0, 0, false, -1, false, 0},
    };
    // Composition time is a signed 24-bit number added to the timestamp: 00 00 C8 gives 1000 +
    // 200, and FF FF EC gives 10 - 20 = -10. A video body too short to hold it answers 0, not the
    // timestamp. The payload starts at 5, or at 8 when a fourcc and a composition time precede it.
    for (const Case& c : cases) {
        auto f = body(9, c.b, c.ts);
        EXPECT_EQ(f->get_codec_vid(), c.vid) << c.name;
        EXPECT_EQ(f->get_frame_type(), c.frame_type) << c.name;
        EXPECT_EQ(f->is_video_keyframe(), c.key) << c.name;
        EXPECT_EQ(f->get_video_offset(), c.offset) << c.name;
        EXPECT_EQ(f->is_video_sequence_header(), c.seq) << c.name;
        EXPECT_EQ(f->get_pts_time(), c.pts) << c.name;
    }
    // the same bytes as another message type are no video frame
    auto audio = body(8, bytes({0x17, 0x01, 0x00, 0x00, 0xC8}), 5000);
    EXPECT_EQ(audio->get_codec_vid(), 0);
    EXPECT_EQ(audio->get_video_offset(), -1);
    EXPECT_FALSE(audio->is_video_sequence_header());
    EXPECT_EQ(audio->get_pts_time(), 5000);  // audio carries no composition time
    auto data = body(18, bytes({0x02, 0x00, 0x0A}), 5000);
    EXPECT_EQ(data->get_pts_time(), 0);
}

TEST(FlvBody, AudioQueries) {
    struct Case {
        std::string b;
        int aid;
        bool aac, seq;
    };
    // The codec is the high half of the first byte: 0xAF gives 10, 0x72 gives 7. An empty body
    // gives -1 here, where the video query gives 0. The second byte counts as a packet type only
    // for AAC, so 0x2F 0x00 is no sequence header.
    const Case cases[] = {
        {"", -1, false, false},
        {bytes({0xAF, 0x00, 0x12, 0x10}), 10, true, true},
        {bytes({0xAF, 0x01, 0x21}), 10, true, false},
        {bytes({0xAF}), 10, true, false},
        {bytes({0x72, 0xD5}), 7, false, false},
        {bytes({0x2F, 0x00}), 2, false, false},
    };
    for (const Case& c : cases) {
        auto f = body(8, c.b, 5000);
        EXPECT_EQ(f->get_codec_aid(), c.aid) << c.b.size();
        EXPECT_EQ(f->is_audio_aac(), c.aac) << c.b.size();
        EXPECT_EQ(f->is_audio_sequence_header(), c.seq) << c.b.size();
    }
    EXPECT_EQ(body(8, bytes({0xAF, 0x01, 0x21}), 5000)->get_pts_time(), 5000);
}

TEST(FlvBody, ParameterChangeDetection) {
    struct Case {
        const char* name;
        std::string b;
        bool stored;
    };
    // Eight bytes, which after a 5-byte head make a 13-byte body that AVC and hvc1 accept; the
    // 7-byte filler gives 12 and is refused. With the legacy HEVC id 6 bytes are enough.
    const std::string rest12(8, '\x01');
    const Case cases[] = {
        {"avc header of 12 bytes", bytes({0x17, 0, 0, 0, 0}) + std::string(7, '\x01'), false},
        {"avc header of 13 bytes", bytes({0x17, 0, 0, 0, 0}) + rest12, true},
        {"hvc1 of 13 bytes", "\x90hvc1" + rest12, true},
        {"hvc1 of 12 bytes", "\x90hvc1" + std::string(7, '\x01'), false},
        {"av01", "\x90" "av01" + rest12, false},
        {"vp09", "\x90vp09" + rest12, false},
        {"hevc id of 6 bytes", bytes({0x1C, 0, 0, 0, 0, 1}), true},
        {"hevc id of 5 bytes", bytes({0x1C, 0, 0, 0, 0}), false},
        {"other codec", bytes({0x12, 0, 0, 0, 0}) + rest12, false},
    };
    for (const Case& c : cases) {
        auto f = body(9, c.b);
        // A value that no body equals, so a refused header can be seen to leave the stored copy
        // untouched.
        std::string stored = "old";
        EXPECT_EQ(f->is_sps_change(stored), c.stored) << c.name;
        EXPECT_EQ(stored, c.stored ? c.b : "old") << c.name;
        if (c.stored) {
            EXPECT_FALSE(f->is_sps_change(stored)) << c.name;  // same body again
        }
    }
    auto not_video = body(8, bytes({0x17, 0, 0, 0, 0}) + rest12);
    std::string stored;
    EXPECT_FALSE(not_video->is_sps_change(stored));

    std::string aac;
    // Three bytes are one short of two head bytes and a two-byte configuration, so aac is still
    // empty when the next body counts as a change.
    EXPECT_FALSE(body(8, bytes({0xAF, 0x00, 0x12}))->is_aac_change(aac));
    auto asc = body(8, bytes({0xAF, 0x00, 0x12, 0x10}));
    EXPECT_TRUE(asc->is_aac_change(aac));
    EXPECT_EQ(aac, bytes({0xAF, 0x00, 0x12, 0x10}));
    EXPECT_FALSE(asc->is_aac_change(aac));
    EXPECT_TRUE(body(8, bytes({0xAF, 0x00, 0x11, 0x90}))->is_aac_change(aac));
    EXPECT_EQ(asc->get_aac_hdr(), bytes({0xAF, 0x00, 0x12, 0x10}));
}

TEST(FlvBody, WritersBuildHeadersAndRespectCapacity) {
    auto f = body(8, "");
    ASSERT_TRUE(f->auto_size(64));
    // Format 10, rate 3, size 1 and channel 1 pack into 0xAF; the A-law header below has 7, 1, 1,
    // 0 and so gives 0x76.
    rtmp_audio_hdr aac{10, 3, 1, 1, 0, 0, 0};
    EXPECT_TRUE(f->write_audio(aac, "\x12\x10", 2));
    rtmp_audio_hdr alaw{7, 1, 1, 0, 1, 0, 0};
    EXPECT_TRUE(f->write_audio(alaw, "\xD5", 1));  // no packet-type byte
    EXPECT_EQ(std::string(f->data, f->length), bytes({0xAF, 0x00, 0x12, 0x10, 0x76, 0xD5}));

    struct Case {
        int64_t pts, dts;
        std::string ct;
    };
    // The writer stores pts minus dts in 24 bits: 1040 - 1000 is 00 00 28, and 990 - 1000 is -10,
    // written as FF FF F6.
    const Case cts[] = {{1040, 1000, bytes({0, 0, 0x28})}, {990, 1000, bytes({0xFF, 0xFF, 0xF6})}, {5, 5, bytes({0, 0, 0})}};
    for (const Case& c : cts) {
        auto v = body(9, "");
        ASSERT_TRUE(v->auto_size(8));
        rtmp_video_hdr h{1, 7, 1, c.pts, c.dts};
        EXPECT_TRUE(v->write_video(h, "\x65\x88\x80", 3));
        EXPECT_EQ(std::string(v->data, v->length), bytes({0x17, 0x01}) + c.ct + "\x65\x88\x80") << c.pts;
    }

    // header + payload that do not fit write nothing
    auto tight = body(9, "");
    // The video head takes 5 bytes, so 5 + 3 is one too many and 5 + 2 fits. A refusal must leave
    // length at 0, or the next write would start in the wrong place.
    ASSERT_TRUE(tight->auto_size(7));
    rtmp_video_hdr h{2, 7, 1, 0, 0};
    EXPECT_FALSE(tight->write_video(h, "abc", 3));
    EXPECT_EQ(tight->length, 0u);
    EXPECT_TRUE(tight->write_video(h, "ab", 2));
    EXPECT_EQ(tight->length, 7u);
    EXPECT_FALSE(tight->write_video(h, "", 0));  // already full
    auto small = body(8, "");
    ASSERT_TRUE(small->auto_size(2));
    EXPECT_FALSE(small->write_audio(aac, "x", 1));
    EXPECT_TRUE(small->write_audio(aac, "", 0));
    SharedBuffer bare;
    EXPECT_FALSE(bare.write_audio(alaw, "x", 1));
    EXPECT_EQ(bare.length, 0u);
}

// Each field keeps to its bits: a rate of -1 (a rate FLV has no code for)
// must not turn the sound format into 0xF.
TEST(FlvBody, AudioTagByteMasksEachField) {
    struct Case {
        uint8_t format, rate, size, channel;
        uint8_t byte;
    };
    // Four bits of format, two of rate, one of size and one of channel. A rate of 4 masks to 0 and
    // gives 0xA3; 0x1A, 3, 2, 3 masks to 10, 3, 0, 1 and gives 0xAD.
    const Case cases[] = {
        {10, kFlvRateAac, 1, 1, 0xAF},  // AAC, every rate
        {10, kFlvRateAac, 0, 0, 0xAC},  // AAC mono
        {7, 0, 1, 0, 0x72},             // G.711 A-law
        {8, 0, 1, 0, 0x82},             // G.711 mu-law
        {2, 1, 0, 1, 0x25},             // MP3 11 kHz
        {10, 0xFF, 1, 1, 0xAF},         // -1 as a rate code
        {10, 4, 1, 1, 0xA3},            // a rate past the two bits
        {0x1A, 3, 2, 3, 0xAD},          // every field past its bits
    };
    for (const Case& c : cases) {
        auto f = body(8, "");
        ASSERT_TRUE(f->auto_size(8));
        rtmp_audio_hdr h{c.format, c.rate, c.size, c.channel, 1, 0, 0};
        ASSERT_TRUE(f->write_audio(h, "\x21", 1));
        // Where char is signed, 0xAF would read as -81 and not match without the cast.
        EXPECT_EQ(static_cast<uint8_t>(f->data[0]), c.byte)
            << int(c.format) << "/" << int(c.rate) << "/" << int(c.size) << "/" << int(c.channel);
    }
}

TEST(FlvBody, AvccExtractionToAnnexB) {
    // The low five bits of the first byte are the H.264 unit type: 0x67 is 7, 0x68 is 8, 0x06 is
    // 6, 0x65 is 5 and 0x41 is 1.
    const std::string sps = bytes({0x67, 0x64, 0x00, 0x1F}), pps = bytes({0x68, 0xEE, 0x3C});
    const std::string sei = bytes({0x06, 0x05, 0x01}), idr = bytes({0x65, 0x88, 0x80, 0x10});
    const std::string p1 = bytes({0x41, 0x9A, 0x01}), p2 = bytes({0x41, 0x9A, 0x02});
    // The sets handed to the extraction, already in Annex B form. HEVC rows use the same string,
    // since what is inserted is this argument and not the sets found in the body.
    const std::string ps = kS4 + sps + kS4 + pps;
    const std::string avc_key = bytes({0x17, 0x01, 0, 0, 0});
    const std::string avc_inter = bytes({0x27, 0x01, 0, 0, 0});
    const std::string hvc = "\x91hvc1" + bytes({0, 0, 0});
    // HEVC keeps its type in bits 1 to 6: 0x40 is 32, 0x42 is 33, 0x26 is 19, 0x2A is 21 and 0x02
    // is 1.
    const std::string vps_h = bytes({0x40, 0x01, 0x0C}), sps_h = bytes({0x42, 0x01, 0x01});
    const std::string idr_h = bytes({0x26, 0x01, 0xAF}), cra_h = bytes({0x2A, 0x01, 0xAD});
    const std::string trail_h = bytes({0x02, 0x01, 0xD0});
    struct Case {
        const char* name;
        std::string b;
        int length_size;
        bool ok;
        std::string out;
    };
    // Key units follow a 4-byte start code, and the sets go in once, before the first of them.
    // Other units get a 4-byte code when they open the output and a 3-byte code after that. A bad
    // length ends the walk: the call still succeeds if a unit was already taken, and fails if none
    // was. 0x80000001 is negative as a signed 32-bit length.
    const Case cases[] = {
        {"parameter sets skipped, inserted once", avc_key + avcc({sps, pps, idr}), 4, true, ps + kS4 + idr},
        {"sei kept before the key unit", avc_key + avcc({sps, sei, idr, idr}), 4, true,
         kS4 + sei + ps + kS4 + idr + kS4 + idr},
        {"two slices", avc_inter + avcc({p1, p2}), 4, true, kS4 + p1 + kS3 + p2},
        {"two-byte lengths", avc_inter + std::string("\0\3", 2) + p1 + std::string("\0\3", 2) + p2, 2, true,
         kS4 + p1 + kS3 + p2},
        {"first length past the body", avc_inter + be32(100) + p1, 4, false, ""},
        {"second length past the body: first kept", avc_inter + avcc({p1}) + be32(9) + p2, 4, true, kS4 + p1},
        {"zero length stops", avc_inter + avcc({p1}) + be32(0) + avcc({p2}), 4, true, kS4 + p1},
        {"negative length stops", avc_inter + be32(0x80000001) + p1, 4, false, ""},
        {"only parameter sets", avc_key + avcc({sps, pps}), 4, false, ""},
        {"hvc1: vps/sps skipped, cra is key", hvc + avcc({vps_h, sps_h, cra_h, trail_h}), 4, true,
         ps + kS4 + cra_h + kS3 + trail_h},
        {"hevc by id", bytes({0x1C, 0x01, 0, 0, 0}) + avcc({vps_h, idr_h}), 4, true, ps + kS4 + idr_h},
        {"length size out of range", avc_inter + avcc({p1}), 0, false, ""},
        {"av01 payload is not walked as avc", "\x91" "av01" + bytes({0, 0, 0}) + avcc({sps}), 4, true, kS4 + sps},
    };
    for (const Case& c : cases) {
        auto f = body(9, c.b);
        // Prefilled to show that units are appended, and that a failing call leaves the text as it
        // was.
        std::string out = "keep";
        EXPECT_EQ(f->getAvccData(c.length_size, ps, out), c.ok) << c.name;
        EXPECT_EQ(out, "keep" + c.out) << c.name;
    }
    std::string out;
    EXPECT_FALSE(body(8, avc_inter + avcc({p1}))->getAvccData(4, ps, out));
    EXPECT_FALSE(body(9, "\x91" "abcd" + bytes({0, 0, 0}) + avcc({p1}))->getAvccData(4, ps, out));
    EXPECT_TRUE(out.empty());
}

TEST(FlvBody, NaluSlicesPointIntoTheFrame) {
    const std::string sps = bytes({0x67, 0x64}), pps = bytes({0x68, 0xEE}), sei = bytes({0x06, 0x05});
    const std::string idr = bytes({0x65, 0x88, 0x80}), p1 = bytes({0x41, 0x9A});
    // The slices hold pointers into this buffer, so f has to outlive both vectors.
    auto f = body(9, bytes({0x17, 0x01, 0, 0, 0}) + avcc({sps, pps, sei, idr, p1}));
    std::vector<rtmp_buffer> plain, prefixed;
    ASSERT_TRUE(f->getNaluData(4, false, plain));
    // With the flag set, a slice starts at the 4-byte length before the unit: the 3-byte IDR gives
    // a slice of 7.
    ASSERT_TRUE(f->getNaluData(4, true, prefixed));
    ASSERT_EQ(plain.size(), 2u);  // sei skipped here, unlike the Annex B extraction
    EXPECT_EQ(std::string(plain[0].start, plain[0].length), idr);
    EXPECT_EQ(std::string(plain[1].start, plain[1].length), p1);
    ASSERT_EQ(prefixed.size(), 2u);
    EXPECT_EQ(std::string(prefixed[0].start, prefixed[0].length), be32(3) + idr);
    EXPECT_GE(prefixed[0].start, f->data);
    EXPECT_LE(prefixed[1].start + prefixed[1].length, f->data + f->length);

    std::vector<rtmp_buffer> none;
    // Unlike getAvccData, this returns true when no unit was found, so callers must look at the
    // vector. The message that is not video does return false.
    EXPECT_TRUE(body(9, bytes({0x17, 0x01, 0, 0, 0}) + avcc({sps, pps}))->getNaluData(4, false, none));
    EXPECT_TRUE(body(9, bytes({0x27, 0x01, 0, 0, 0}) + be32(50) + p1)->getNaluData(4, false, none));
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(body(8, bytes({0x17, 0x01, 0, 0, 0}) + avcc({idr}))->getNaluData(4, false, none));

    const std::string vps_h = bytes({0x40, 0x01}), idr_h = bytes({0x26, 0x01, 0xAF});
    std::vector<rtmp_buffer> hevc;
    auto h = body(9, "\x91hvc1" + bytes({0, 0, 0}) + avcc({vps_h, idr_h}));  // slices point into it
    ASSERT_TRUE(h->getNaluData(4, false, hevc));
    ASSERT_EQ(hevc.size(), 1u);
    EXPECT_EQ(std::string(hevc[0].start, hevc[0].length), idr_h);
}

TEST(FlvBody, AnnexBPayloadExtraction) {
    const std::string sps = bytes({0x67, 0x64, 0x1F}), pps = bytes({0x68, 0xEE});
    const std::string idr = bytes({0x65, 0x88, 0x80}), p1 = bytes({0x41, 0x9A, 0x03});
    // Not a real parameter set, only a marker that shows where the sets were inserted.
    const std::string ps = "PS";
    struct Case {
        const char* name;
        std::string b;
        bool ok;
        std::string out;
    };
    // Sets go before each IDR unit, not once per frame, and the output uses 4-byte codes even
    // where the input had 3. The first code must be 4 bytes long or the body is refused. HEVC type
    // 19 gets the sets; type 21 does not, though getAvccData treats it as key.
    const Case cases[] = {
        {"avc: sets before every idr", bytes({0x17, 0x01, 0, 0, 0}) + kS4 + sps + kS4 + pps + kS4 + idr + kS3 + idr,
         true, ps + kS4 + idr + ps + kS4 + idr},
        {"avc inter", bytes({0x27, 0x01, 0, 0, 0}) + kS4 + p1, true, kS4 + p1},
        {"three-byte first start code", bytes({0x27, 0x01, 0, 0, 0}) + kS3 + p1 + kS3 + p1, false, ""},
        {"too short", bytes({0x27, 0x01, 0, 0, 0}) + kS4, false, ""},
        {"only parameter sets", bytes({0x17, 0x01, 0, 0, 0}) + kS4 + sps + kS4 + pps, false, ""},
        {"hevc: idr 19 gets sets, cra does not",
         bytes({0x1C, 0x01, 0, 0, 0}) + kS4 + bytes({0x40, 0x01}) + kS4 + bytes({0x26, 0x01, 0xAF}) + kS4 +
             bytes({0x2A, 0x01, 0xAD}),
         true, ps + kS4 + bytes({0x26, 0x01, 0xAF}) + kS4 + bytes({0x2A, 0x01, 0xAD})},
        {"not video", "", false, ""},
    };
    for (const Case& c : cases) {
        auto f = body(c.b.empty() ? 8 : 9, c.b);
        std::string out;
        EXPECT_EQ(f->getAnnexbData(ps, out), c.ok) << c.name;
        EXPECT_EQ(out, c.out) << c.name;
    }
}

// ---- a real FLV made by ffmpeg ------------------------------------------------

namespace {

struct Tag {
    uint8_t type;
    uint32_t ts;
    std::string body;
};

// FLV file header, then tags each followed by the previous-tag-size field.
std::vector<Tag> read_tags(const std::string& file) {
    std::vector<Tag> tags;
    if (file.size() < 13 || file.compare(0, 3, "FLV") != 0) return tags;
    auto u8 = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(file[i])); };
    // Bytes 5 to 8 hold the header size, and 4 more skip the first size field; the usual 9 puts
    // the first tag at 13.
    size_t pos = (u8(5) << 24 | u8(6) << 16 | u8(7) << 8 | u8(8)) + 4;
    while (pos + 11 <= file.size()) {
        const uint32_t size = u8(pos + 1) << 16 | u8(pos + 2) << 8 | u8(pos + 3);
        // The fourth timestamp byte holds the top 8 bits: 00 00 28 followed by 01 is 0x01000028.
        const uint32_t ts = u8(pos + 7) << 24 | u8(pos + 4) << 16 | u8(pos + 5) << 8 | u8(pos + 6);
        if (pos + 11 + size > file.size()) break;
        tags.push_back({static_cast<uint8_t>(u8(pos) & 0x1F), ts, file.substr(pos + 11, size)});
        pos += 11 + size + 4;
    }
    return tags;
}

// A packet as ffprobe lists it. FLV streams count in milliseconds, so the times compare directly
// with tag timestamps.
struct Packet {
    int pts, dts;
    bool key;
};

std::vector<Packet> probe_packets(const std::string& path, const char* stream) {
    std::vector<Packet> out;
    std::string csv = mtest::capture(std::string("ffprobe -v error -select_streams ") + stream +
                                     " -show_entries packet=pts,dts,flags -of csv=p=0 '" + path + "'");
    std::istringstream in(csv);
    std::string line;
    while (std::getline(in, line)) {
        int pts = 0, dts = 0;
        char flags[16] = {};
        if (sscanf(line.c_str(), "%d,%d,%15s", &pts, &dts, flags) == 3)
            out.push_back({pts, dts, strchr(flags, 'K') != nullptr});
    }
    return out;
}

}  // namespace

TEST(FlvBody, AnswersMatchAnFfmpegFile) {
    if (!mtest::have_encoder("libx264") || !mtest::have_encoder("aac")) GTEST_SKIP() << "ffmpeg lacks libx264/aac";
    mtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string flv = dir.file("av.flv");
    // -bf 2 allows B-frames, so some pictures need a composition time, and -g 10 makes several key
    // frames in the 25 pictures.
    ASSERT_TRUE(mtest::run("ffmpeg -nostdin -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine -t 1 "
                           "-c:v libx264 -bf 2 -g 10 -c:a aac -f flv '" + flv + "'"));
    std::vector<Tag> tags = read_tags(mtest::read_file(flv));
    std::vector<Packet> vpk = probe_packets(flv, "v:0"), apk = probe_packets(flv, "a:0");
    ASSERT_FALSE(vpk.empty());
    ASSERT_FALSE(apk.empty());

    // Each index moves only on a tag that carries media, because ffprobe lists no packet for
    // sequence headers. Tag and packet pair up by order alone.
    size_t vi = 0, ai = 0;
    int length_size = 0;
    std::string stored_sps, stored_aac, ps, annexb;
    bool saw_video_header = false, saw_audio_header = false, saw_negative_ct = false, saw_ct = false;
    for (const Tag& t : tags) {
        if (t.type != 8 && t.type != 9) continue;
        auto f = body(t.type, t.body, t.ts);
        if (t.type == 9) {
            EXPECT_EQ(f->get_codec_vid(), 7);
            EXPECT_EQ(f->get_video_offset(), 5);
            if (f->is_video_sequence_header()) {
                EXPECT_TRUE(f->is_video_keyframe());
                EXPECT_TRUE(f->is_sps_change(stored_sps));
                EXPECT_FALSE(f->is_sps_change(stored_sps));
                video_attr attr;
                // Fills in the length size and the parameter sets that later frames are extracted
                // with, so the header must come before its frames.
                ASSERT_EQ(get_rtmp_sps_pps(f->get_sps_pps(), length_size, attr), 0);
                ps = mtest::start_coded(attr.sps) + mtest::start_coded(attr.pps);
                saw_video_header = true;
                continue;
            }
            if (t.body.size() > 1 && t.body[1] == 2) {  // end of sequence: no picture
                std::string none;
                EXPECT_FALSE(f->getAvccData(length_size, ps, none));
                continue;
            }
            ASSERT_LT(vi, vpk.size());
            EXPECT_EQ(f->is_video_keyframe(), vpk[vi].key) << "video packet " << vi;
            EXPECT_EQ(static_cast<int>(f->timestamp), vpk[vi].dts) << "video packet " << vi;
            EXPECT_EQ(f->get_pts_time(), vpk[vi].pts) << "video packet " << vi;
            saw_negative_ct |= f->get_pts_time() < static_cast<int>(f->timestamp);
            saw_ct |= f->get_pts_time() > static_cast<int>(f->timestamp);
            std::string units;
            EXPECT_TRUE(f->getAvccData(length_size, ps, units)) << "video packet " << vi;
            // the parameter sets go right before the IDR slice, and only on key frames
            const size_t at = units.find(ps + kS4);
            EXPECT_EQ(at != std::string::npos, vpk[vi].key) << "video packet " << vi;
            if (at != std::string::npos) {
                // Steps over the sets and the 4-byte start code to the first byte of the unit;
                // type 5 is an IDR slice.
                EXPECT_EQ(units[at + ps.size() + 4] & 0x1F, 5) << "video packet " << vi;
            }
            annexb += units;
            std::vector<rtmp_buffer> slices;
            EXPECT_TRUE(f->getNaluData(length_size, false, slices));
            EXPECT_FALSE(slices.empty());
            ++vi;
        } else {
            EXPECT_TRUE(f->is_audio_aac());
            EXPECT_EQ(f->get_codec_vid(), 0);
            if (f->is_audio_sequence_header()) {
                EXPECT_TRUE(f->is_aac_change(stored_aac));
                audio_attr a;
                EXPECT_TRUE(rtmp_parse_aac_header(f->get_aac_hdr(), a));
                EXPECT_EQ(a.sample_rate, 44100u);
                saw_audio_header = true;
                continue;
            }
            ASSERT_LT(ai, apk.size());
            EXPECT_EQ(f->get_pts_time(), apk[ai].pts) << "audio packet " << ai;
            ++ai;
        }
    }
    // Without these, a file lacking one kind of header would pass with its checks never run.
    EXPECT_TRUE(saw_video_header);
    EXPECT_TRUE(saw_audio_header);
    EXPECT_EQ(vi, vpk.size());
    EXPECT_EQ(ai, apk.size());
    EXPECT_TRUE(saw_ct);            // B-frames give composition times
    EXPECT_FALSE(saw_negative_ct);  // and presentation never before decoding

    // the extracted Annex B stream decodes to every frame
    const std::string h264 = dir.file("av.h264");
    {
        // The block closes the stream, so all data is written before the decoder reads the file.
        std::ofstream o(h264, std::ios::binary);
        o.write(annexb.data(), static_cast<std::streamsize>(annexb.size()));
    }
    std::string errors;
    EXPECT_EQ(mtest::decoded_frames(h264, errors), static_cast<int>(vpk.size()));
    EXPECT_EQ(errors, "");
}
