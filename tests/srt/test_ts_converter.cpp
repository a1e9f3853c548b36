// The hub-to-TS converter: tracks, headers, frame bounds and the cutting of
// its output into 1316-byte messages that a joining player can start on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "media/avc.h"
#include "media/flv.h"
#include "core/config.h"
#include "media/hevc.h"
#include "rtp/ts_demux.h"
#include "srt/ts_converter.h"
#include "tests/media/aac_rates.h"
#include "tests/support/flv_fixture.h"
#include "tests/support/frames.h"

namespace {

// One message as on_chunk() delivered it. The bytes are copied into a string, so a test can look
// at them after the callback has returned.
struct Chunk {
    std::string bytes;
    uint8_t type;
    bool key;
};

// Stands in for a real output: it keeps the messages the converter cuts, and the listening flag
// decides what has_listener() answers.
class Capture : public RtmpTsConverter {
public:
    bool listening = true;
    std::vector<Chunk> chunks;
    // Counts finished messages and the packets still waiting in the converter, so output shows
    // before the first message is full. One finished message and a fill of 376 bytes give 7 + 2 =
    // 9.
    size_t packets() const { return chunks.size() * kChunkPackets + size_t(fill()) / kTsPacket; }
    // Joins the finished messages. Packets of a partial message are left out, which is why tests
    // feed extra frames after the ones they want to read back.
    std::string stream() const {
        std::string s;
        for (const Chunk& c : chunks) s += c.bytes;
        return s;
    }

protected:
    bool has_listener() override { return listening; }
    void on_chunk(const uint8_t* chunk, int bytes, uint8_t type, bool key) override {
        chunks.push_back({std::string(reinterpret_cast<const char*>(chunk), size_t(bytes)), type, key});
    }
};

// Takes ownership of the buffer that frame_of() returns and stamps it with a time in milliseconds.
std::unique_ptr<SharedBuffer> frame(uint8_t type, const std::string& body, uint32_t ts = 0) {
    std::unique_ptr<SharedBuffer> f(test_support::frame_of(type, 2, body));
    f->timestamp = ts;
    return f;
}

// The length is given because the second byte is zero: without it the string would end after one
// byte.
const std::string kAacLc44Stereo("\xAF\x00\x12\x10", 4);

// The two FLV bytes (AAC, raw data) come on top of raw, so the body is raw + 2 bytes long.
std::string aac_body(size_t raw) { return std::string("\xAF\x01", 2) + std::string(raw, '\x21'); }

// FLV AVC sequence header of an SPS and a PPS (4-byte lengths)
std::string avc_header(const std::string& sps, const std::string& pps) {
    // Five tag bytes come first: key frame with codec AVC, packet type 0 for a sequence header,
    // and a zero composition time of three bytes.
    std::string out("\x17\x00\x00\x00\x00", 5);
    EXPECT_TRUE(rtmp_write_avc_header(sps, pps, out));
    return out;
}

// The two SPS differ from their second byte on, so a search for one in a frame cannot match the
// other.
const std::string kSpsA("\x67\x42\xC0\x1E\xDA\x02\x80\xBF\xE5\x84", 10);
const std::string kSpsB("\x67\x4D\x40\x1F\xEC\xA0\x50\x17\xFC\xB8", 10);
const std::string kPps("\x68\xCE\x3C\x80", 4);

// FLV AVC NALU body of one length-prefixed unit
std::string avc_frame(bool key, const std::string& nal, int32_t cts = 0) {
    // The high four bits of the first byte are the frame type, 1 for key and 2 for inter; the low
    // four are the codec, 7 for AVC. The 1 after it marks NAL units rather than a sequence header.
    std::string b;
    b += char(key ? 0x17 : 0x27);
    b += char(1);
    // The composition time is a signed 24-bit big-endian number. A negative one keeps its two's
    // complement bytes: -40 is written as FF FF D8.
    b += char((cts >> 16) & 0xFF);
    b += char((cts >> 8) & 0xFF);
    b += char(cts & 0xFF);
    // The length prefix is four bytes, big-endian, and does not count itself: the 302 bytes of
    // idr() give 00 00 01 2E.
    const uint32_t n = uint32_t(nal.size());
    b += char(n >> 24);
    b += char(n >> 16);
    b += char(n >> 8);
    b += char(n);
    b += nal;
    return b;
}

// The low five bits of the first byte are the NAL type: 5 here for an IDR picture, 1 in slice()
// for an inter picture. The filler is not zero, so it cannot form a start code. Both return n + 2
// bytes.
std::string idr(size_t n = 300) { return std::string("\x65\x88", 2) + std::string(n, '\x5A'); }
std::string slice(size_t n = 300) { return std::string("\x41\x9A", 2) + std::string(n, '\x3C'); }

// The elementary frames of a TS byte stream, as the ingest demuxer reads them.
std::vector<ts_media_data> demux(const std::string& ts) {
    ts_parser p;
    // The parser gets a writable copy, so the caller's stream stays as it was.
    std::string copy = ts;
    ts_parse_data(copy.data(), int(copy.size()), p);
    std::vector<ts_media_data> out;
    // Frames are copied by value because ts_parser_free() follows. Those in ready come first, in
    // the order the parser completed them.
    for (ts_media_data* m : p.ready) out.push_back(*m);
    // The last frame of a stream has no successor to complete it, so it is still held per codec.
    // These leftovers are added in the fixed order AAC, H.264, H.265, which need not be their
    // order in the stream.
    for (ts_media_data* m : {p.aac, p.h264, p.h265})
        if (m && !m->data.empty()) out.push_back(*m);
    ts_parser_free(p);
    return out;
}

// The PID is 13 bits: the low five of the packet's second byte, then the whole third byte. Packet
// 2 is read at offsets 377 and 378; bytes 1F FF there give 0x1FFF, a null packet. The string must
// hold the packet asked for.
uint16_t pid_of(const std::string& ts, size_t packet) {
    return uint16_t((uint8_t(ts[packet * 188 + 1]) & 0x1F) << 8 | uint8_t(ts[packet * 188 + 2]));
}

}  // namespace

// add_track() takes an audio and a video codec and returns 0 even when it adds nothing, so the
// outcome is read from the track numbers, where -1 means no track.
TEST(TsConverter, TracksFollowTheCodecs) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> calls;
        bool audio, video;
    };
    const Case cases[] = {
        {"aac and h264", {{CODEC_AAC, CODEC_H264}}, true, true},
        {"g711 gets no track", {{CODEC_G711A, CODEC_H264}}, false, true},
        {"audio only", {{CODEC_AAC, CODEC_NONE}}, true, false},
        {"nothing named", {{CODEC_NONE, CODEC_NONE}}, false, false},
        {"repeated pair adds nothing", {{CODEC_AAC, CODEC_H264}, {CODEC_AAC, CODEC_H264}}, true, true},
        {"a second video codec keeps the first track", {{CODEC_NONE, CODEC_H264}, {CODEC_NONE, CODEC_H265}}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Capture cv;
        ASSERT_TRUE(cv.can_mux());
        // -2 means that no video track has been seen yet; -1 is taken, as it is the converter's
        // own value for no track.
        int first_video = -2;
        for (auto [a, v] : c.calls) {
            EXPECT_EQ(cv.add_track(a, v), 0);
            if (first_video == -2 && cv.video_track() != -1) first_video = cv.video_track();
        }
        EXPECT_EQ(cv.audio_track() != -1, c.audio);
        EXPECT_EQ(cv.video_track() != -1, c.video);
        if (c.video) {
            EXPECT_EQ(cv.video_track(), first_video);
        }
        if (c.audio && c.video) {
            EXPECT_NE(cv.audio_track(), cv.video_track());
        }
    }
    // The form with a single codec argument, called twice, must leave the video track as the first
    // call set it.
    Capture cv;
    cv.add_track(CODEC_H264);
    const int track = cv.video_track();
    cv.add_track(CODEC_H264);
    EXPECT_EQ(cv.video_track(), track);
}

// A body outside the bounds is dropped without an error: the call still returns 0, and the lack of
// packets is what shows it.
TEST(TsConverter, AacBodyBounds) {
    struct Case {
        size_t body;
        bool muxed;
    };
    // Sizes count the two FLV bytes. 2 leaves no AAC data and 3 leaves one byte; 2050 carries 2048
    // bytes, the largest frame taken, and 2051 is one too many.
    const Case cases[] = {{2, false}, {3, true}, {200, true}, {2050, true}, {2051, false}, {5000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Capture cv;
        ASSERT_EQ(cv.put_aachdr(kAacLc44Stereo), 0);
        auto f = frame(kMsgAudio, aac_body(c.body - 2));
        EXPECT_EQ(cv.rtmp_to_ts_audio(f.get()), 0);
        EXPECT_EQ(cv.packets() > 0, c.muxed);
    }
}

// Each refusal has its own place in the converter's checks, and the return codes tell them apart.
// The first table varies what the converter has been told, the second varies the frame.
TEST(TsConverter, RefusesWhatItCannotCarry) {
    struct Case {
        const char* name;
        bool meta, aac, video, listening;
        int audio_rc, video_rc;
        bool muxed;
    };
    // With metadata only, audio returns 0 and still gives no packet, so a return of 0 does not
    // prove that a frame was muxed. The case without a listener has both headers set, so its -2
    // cannot come from a missing header.
    const Case cases[] = {
        {"no headers", false, false, false, true, -1, -1, false},
        // codecs named by metadata give tracks, but no ADTS template or
        // parameter sets to mux with
        {"metadata only", true, false, false, true, 0, -7, false},
        {"nobody listens", false, true, true, false, -2, -2, false},
        {"headers, listening", false, true, true, true, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Capture cv;
        cv.listening = c.listening;
        if (c.meta) cv.add_track(CODEC_AAC, CODEC_H264);
        if (c.aac) {
            ASSERT_EQ(cv.put_aachdr(kAacLc44Stereo), 0);
        }
        if (c.video) {
            ASSERT_EQ(cv.put_spspps(kFlvCodecAvc, avc_header(kSpsA, kPps)), 0);
        }
        // The audio frame goes in before any key frame. In the last case it is accepted but held
        // out of the output, so the packets counted come from the key frame.
        auto a = frame(kMsgAudio, aac_body(50));
        auto v = frame(kMsgVideo, avc_frame(true, idr()));
        EXPECT_EQ(cv.rtmp_to_ts_audio(a.get()), c.audio_rc);
        EXPECT_EQ(cv.rtmp_to_ts_video(v.get()), c.video_rc);
        EXPECT_EQ(cv.packets() > 0, c.muxed);
    }
    // video frames that do not fit, in the order they are checked
    struct Bad {
        const char* name;
        std::string body;
        int rc;
    };
    // Each body passes the checks before the one it is meant to fail. The second is exactly the
    // five bytes of the AVC offset. The third has frame type 5 in its high four bits. The last
    // announces a unit of 0x1000 = 4096 bytes where one byte follows.
    const Bad bad[] = {
        {"codec 2 has no payload offset", std::string("\x22\x01\x00\x00\x00\x00", 6), -3},
        {"no payload after the offset", std::string("\x17\x01\x00\x00\x00", 5), -4},
        {"video info frame", std::string("\x57\x01\x00\x00\x00\x00\x00", 7), -6},
        {"lengths that run past the body", std::string("\x17\x01\x00\x00\x00\x00\x00\x10\x00\x65", 10), -7},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        Capture cv;
        // A good header goes in first, so the code returned is due to the frame and not to missing
        // parameter sets.
        ASSERT_EQ(cv.put_spspps(kFlvCodecAvc, avc_header(kSpsA, kPps)), 0);
        auto v = frame(kMsgVideo, b.body);
        EXPECT_EQ(cv.rtmp_to_ts_video(v.get()), b.rc);
        EXPECT_EQ(cv.packets(), 0u);
    }
}

// A refused header must leave no trace: the codec stays CODEC_NONE, the sent flag stays false and
// no parameter sets are kept.
TEST(TsConverter, HeadersSetCodecAndFlags) {
    struct Case {
        const char* name;
        uint32_t codec;
        std::string header;
        int rc;
    };
    // The cut at 14 bytes ends inside the SPS: five tag bytes, eight of the decoder configuration
    // up to and including the SPS length, then one byte of the SPS. The VP6 case carries a good
    // AVC header, so the codec number alone causes the refusal.
    const Case cases[] = {
        {"h264", kFlvCodecAvc, avc_header(kSpsA, kPps), 0},
        {"h264 cut short", kFlvCodecAvc, avc_header(kSpsA, kPps).substr(0, 14), -1},
        {"empty h264 header", kFlvCodecAvc, "", -1},
        {"vp6 is not carried", 4, avc_header(kSpsA, kPps), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Capture cv;
        EXPECT_EQ(cv.put_spspps(c.codec, c.header), c.rc);
        EXPECT_EQ(cv.video_sent.load(), c.rc == 0);
        EXPECT_EQ(cv.video_codec, c.rc == 0 ? CODEC_H264 : CODEC_NONE);
        if (c.rc == 0) {
            // Parameter sets are kept ready for the TS, each behind a four-byte start code in
            // place of its length. The size of the length prefixes in later frames is taken from
            // the header.
            EXPECT_EQ(cv.parameter_sets(), std::string("\0\0\0\1", 4) + kSpsA + std::string("\0\0\0\1", 4) + kPps);
            EXPECT_EQ(cv.nal_length_size(), 4);
        } else {
            EXPECT_TRUE(cv.parameter_sets().empty());
        }
    }
    Capture cv;
    // Three bytes hold half of the two-byte AudioSpecificConfig. The refusal must not stop the
    // good header that follows from being taken.
    EXPECT_EQ(cv.put_aachdr(std::string("\xAF\x00\x12", 3)), -1);
    EXPECT_EQ(cv.audio_codec, CODEC_NONE);
    EXPECT_EQ(cv.put_aachdr(kAacLc44Stereo), 0);
    EXPECT_EQ(cv.audio_codec, CODEC_AAC);
    EXPECT_TRUE(cv.audio_sent.load());
    // Resetting takes back both what put_aachdr() set: the codec and the sent flag.
    cv.reset_codecs();
    EXPECT_EQ(cv.audio_codec, CODEC_NONE);
    EXPECT_FALSE(cv.audio_sent.load());
}

// 0x12 0x10: AAC LC, 44100 Hz, two channels; each frame gets the ADTS header
// made of it, with the frame's own length.
TEST(TsConverter, AudioSpecificConfigBecomesAdts) {
    Capture cv;
    ASSERT_EQ(cv.put_aachdr(kAacLc44Stereo), 0);
    // Eight frames are enough to fill a message, without which stream() would be empty. Their
    // sizes differ, so a length kept from an earlier frame would show. 23 ms is about the 1024
    // samples of one frame at 44.1 kHz.
    for (uint32_t i = 0; i < 8; ++i) {
        auto f = frame(kMsgAudio, aac_body(100 + i), i * 23);
        ASSERT_EQ(cv.rtmp_to_ts_audio(f.get()), 0);
    }
    const auto frames = demux(cv.stream());
    ASSERT_FALSE(frames.empty());
    for (const ts_media_data& m : frames) {
        ASSERT_GE(m.data.size(), 7u);
        const auto* h = reinterpret_cast<const uint8_t*>(m.data.data());
        EXPECT_EQ(h[0], 0xFF);
        // MPEG-4 with no checksum, which makes the ADTS header seven bytes long.
        EXPECT_EQ(h[1], 0xF1);
        EXPECT_EQ(h[2], 0x50);  // profile LC, index 4, channels high bit 0
        // The channel count is split over two bytes; its low two bits are at the top of this one,
        // 2 for stereo.
        EXPECT_EQ(h[3] >> 6, 2);
        // The 13-bit length lies across three bytes and includes the header. 100 bytes of AAC make
        // 107: the fifth byte is 13, the top three bits of the sixth are 3, and 13 * 8 + 3 = 107.
        const size_t len = size_t(h[3] & 3) << 11 | size_t(h[4]) << 3 | h[5] >> 5;
        EXPECT_EQ(len, m.data.size());
        EXPECT_EQ(m.PTS, m.DTS);
    }
}

// The header's rate field says 44.1 kHz whatever the rate: the ADTS
// sampling index comes from the AudioSpecificConfig.
TEST(TsConverter, AdtsRateFromTheAudioSpecificConfig) {
    for (const aactest::Rate& r : aactest::rates()) {
        Capture cv;
        ASSERT_EQ(cv.put_aachdr(aactest::flv_header(r)), 0) << r.hz;
        for (uint32_t i = 0; i < 8; ++i) {
            auto f = frame(kMsgAudio, aac_body(100 + i), i * 23);
            ASSERT_EQ(cv.rtmp_to_ts_audio(f.get()), 0);
        }
        const auto frames = demux(cv.stream());
        ASSERT_FALSE(frames.empty()) << r.hz;
        for (const ts_media_data& m : frames) {
            ASSERT_GE(m.data.size(), 7u);
            const auto* h = reinterpret_cast<const uint8_t*>(m.data.data());
            // The index is the four bits between the profile and the high channel bit: 0x50 would
            // give 4, the index of 44100 Hz.
            EXPECT_EQ((h[2] >> 2) & 0x0F, r.index) << r.hz;
            EXPECT_EQ(((h[2] & 1) << 2) | (h[3] >> 6), 1) << r.hz;  // mono
        }
    }
}

// A message must leave as soon as its seventh packet is complete, with nothing left behind in the
// buffer.
TEST(TsConverter, FirstChunkAtTheSeventhPacket) {
    Capture cv;
    ASSERT_EQ(cv.put_aachdr(kAacLc44Stereo), 0);
    // each small frame takes one packet; the first also brings PAT and PMT
    size_t frames = 0;
    while (cv.chunks.empty()) {
        // If seven packets pile up and no message has come out, the test fails here instead of
        // going on feeding frames.
        ASSERT_LT(cv.packets(), size_t(RtmpTsConverter::kChunkPackets));
        auto f = frame(kMsgAudio, aac_body(40), uint32_t(frames * 23));
        ASSERT_EQ(cv.rtmp_to_ts_audio(f.get()), 0);
        ++frames;
    }
    // Two table packets and five audio packets make the seven.
    EXPECT_EQ(frames, 5u);
    ASSERT_EQ(cv.chunks.size(), 1u);
    EXPECT_EQ(cv.fill(), 0);
    for (int i = 0; i < 60; ++i) {
        // The AAC data grows from 40 to 453 bytes, so frames of one packet and of several are cut
        // into messages.
        auto f = frame(kMsgAudio, aac_body(size_t(40 + i * 7)), uint32_t((frames + size_t(i)) * 23));
        cv.rtmp_to_ts_audio(f.get());
    }
    for (const Chunk& c : cv.chunks) {
        ASSERT_EQ(c.bytes.size(), 1316u);
        // A sync byte at each multiple of 188 shows that messages hold whole packets, with none
        // split between two.
        for (size_t p = 0; p < 7; ++p) EXPECT_EQ(uint8_t(c.bytes[p * 188]), 0x47);
    }
    // the tables open the first message; an audio-only stream renews them
    EXPECT_TRUE(cv.chunks[0].key);
    EXPECT_EQ(pid_of(cv.chunks[0].bytes, 0), 0);
}

// Once a video header is known, output starts at a key frame. Audio and inter frames before it are
// accepted with 0 but give no packet, not even tables.
TEST(TsConverter, AudioWaitsForVideo) {
    Capture cv;
    ASSERT_EQ(cv.put_aachdr(kAacLc44Stereo), 0);
    ASSERT_EQ(cv.put_spspps(kFlvCodecAvc, avc_header(kSpsA, kPps)), 0);
    for (uint32_t i = 0; i < 20; ++i) {
        auto a = frame(kMsgAudio, aac_body(300), i * 23);
        EXPECT_EQ(cv.rtmp_to_ts_audio(a.get()), 0);
        auto v = frame(kMsgVideo, avc_frame(false, slice()), i * 40);
        EXPECT_EQ(cv.rtmp_to_ts_video(v.get()), 0);
    }
    EXPECT_EQ(cv.packets(), 0u);
    auto k = frame(kMsgVideo, avc_frame(true, idr()), 800);
    ASSERT_EQ(cv.rtmp_to_ts_video(k.get()), 0);
    auto a = frame(kMsgAudio, aac_body(300), 810);
    ASSERT_EQ(cv.rtmp_to_ts_audio(a.get()), 0);
    // These slices push the key frame and the audio frame out into finished messages, where
    // stream() can see them.
    for (uint32_t i = 0; i < 10; ++i) {
        auto v = frame(kMsgVideo, avc_frame(false, slice()), 840 + i * 40);
        cv.rtmp_to_ts_video(v.get());
    }
    const auto frames = demux(cv.stream());
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0].stream_type, kTsStreamH264);
    bool audio = false;
    for (const auto& m : frames) audio |= m.stream_type == kTsStreamAac;
    EXPECT_TRUE(audio);
}

// A key frame's tables open a message: the partial one before is completed
// with null packets, and only the message that starts at the tables is key.
TEST(TsConverter, KeyFrameOpensAMessage) {
    Capture cv;
    ASSERT_EQ(cv.put_aachdr(kAacLc44Stereo), 0);
    ASSERT_EQ(cv.put_spspps(kFlvCodecAvc, avc_header(kSpsA, kPps)), 0);
    uint32_t t = 0;
    // Sizes and frame counts change from one group to the next, so the key frames meet partial
    // messages of different lengths.
    for (int gop = 0; gop < 3; ++gop) {
        auto k = frame(kMsgVideo, avc_frame(true, idr(900 + size_t(gop) * 77)), t);
        ASSERT_EQ(cv.rtmp_to_ts_video(k.get()), 0);
        for (int i = 0; i < 8 + gop; ++i) {
            t += 40;
            auto a = frame(kMsgAudio, aac_body(size_t(150 + i * 11)), t);
            cv.rtmp_to_ts_audio(a.get());
            auto v = frame(kMsgVideo, avc_frame(false, slice(size_t(200 + i * 13))), t);
            cv.rtmp_to_ts_video(v.get());
        }
        t += 40;
    }
    int keys = 0;
    for (size_t i = 0; i < cv.chunks.size(); ++i) {
        const Chunk& c = cv.chunks[i];
        // With a video track the messages are typed as video, whether or not audio packets are
        // among them.
        EXPECT_EQ(c.type, kMsgVideo);
        if (!c.key) continue;
        ++keys;
        EXPECT_EQ(pid_of(c.bytes, 0), 0) << i;
        // the PES after PAT and PMT is the key frame's, starting its payload
        EXPECT_TRUE(uint8_t(c.bytes[2 * 188 + 1]) & 0x40) << i;
    }
    EXPECT_EQ(keys, 3);
    // PID 0x1FFF marks the null packets used as filling. A partial message lacks at most six
    // packets, so three key frames must cost fewer than 3 * 7; none at all would mean that the
    // padding was never exercised.
    size_t fill = 0;
    for (const Chunk& c : cv.chunks)
        for (size_t p = 0; p < 7; ++p) fill += pid_of(c.bytes, p) == 0x1FFF;
    EXPECT_GT(fill, 0u);
    EXPECT_LT(fill, 3u * 7);
    // a player joining at any key message reads the key frame first
    for (size_t i = 0; i < cv.chunks.size(); ++i) {
        if (!cv.chunks[i].key) continue;
        std::string from;
        // Demuxing from this message with a new parser gives it no more than a joining player
        // would have.
        for (size_t j = i; j < cv.chunks.size(); ++j) from += cv.chunks[j].bytes;
        const auto frames = demux(from);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames[0].stream_type, kTsStreamH264);
        // The SPS travels inside the key frame, as a player joining here has not seen the earlier
        // ones.
        EXPECT_NE(frames[0].data.find(kSpsA), std::string::npos);
    }
}

// Parameter sets go out with key frames, so a new header shows in the next key frame and not
// before. The first frame carries the old SPS, the inter frame neither, the second key frame the
// new one alone.
TEST(TsConverter, NewSequenceHeaderAfterSpsChange) {
    Capture cv;
    ASSERT_EQ(cv.put_spspps(kFlvCodecAvc, avc_header(kSpsA, kPps)), 0);
    auto k1 = frame(kMsgVideo, avc_frame(true, idr()), 0);
    ASSERT_EQ(cv.rtmp_to_ts_video(k1.get()), 0);
    auto p1 = frame(kMsgVideo, avc_frame(false, slice()), 40);
    ASSERT_EQ(cv.rtmp_to_ts_video(p1.get()), 0);
    ASSERT_EQ(cv.put_spspps(kFlvCodecAvc, avc_header(kSpsB, kPps)), 0);
    auto k2 = frame(kMsgVideo, avc_frame(true, idr()), 80);
    ASSERT_EQ(cv.rtmp_to_ts_video(k2.get()), 0);
    for (uint32_t i = 0; i < 8; ++i) {
        auto p = frame(kMsgVideo, avc_frame(false, slice()), 120 + i * 40);
        cv.rtmp_to_ts_video(p.get());
    }
    const auto frames = demux(cv.stream());
    ASSERT_GE(frames.size(), 3u);
    EXPECT_NE(frames[0].data.find(kSpsA), std::string::npos);
    EXPECT_EQ(frames[1].data.find(kSpsA), std::string::npos);
    EXPECT_EQ(frames[1].data.find(kSpsB), std::string::npos);
    EXPECT_NE(frames[2].data.find(kSpsB), std::string::npos);
    EXPECT_EQ(frames[2].data.find(kSpsA), std::string::npos);
    // 80 ms is 7200 ticks, which confirms that the third frame is the second key frame.
    EXPECT_EQ(frames[2].DTS, 80 * 90);
}

TEST(TsConverter, TimesAreMillisecondsAt90kHz) {
    Capture cv;
    ASSERT_EQ(cv.put_spspps(kFlvCodecAvc, avc_header(kSpsA, kPps)), 0);
    struct Case {
        bool key;
        uint32_t ts;
        int32_t cts;
        int64_t pts, dts;
    };
    // One millisecond is 90 ticks, and PTS is the timestamp plus the composition time: 1000 and 80
    // give PTS 97200 and DTS 90000. At 1080 with -40 the PTS is held at the DTS instead of falling
    // to 1040 * 90.
    const Case cases[] = {
        {true, 1000, 80, 1080 * 90, 1000 * 90},
        {false, 1040, 0, 1040 * 90, 1040 * 90},
        // a negative composition time would put PTS before DTS
        {false, 1080, -40, 1080 * 90, 1080 * 90},
        {false, 1120, 120, 1240 * 90, 1120 * 90},
    };
    for (const Case& c : cases) {
        auto f = frame(kMsgVideo, avc_frame(c.key, c.key ? idr() : slice(), c.cts), c.ts);
        ASSERT_EQ(cv.rtmp_to_ts_video(f.get()), 0);
    }
    // A key frame's tables must open a message, so this one forces out the partial message before
    // it and makes all four frames readable in stream().
    auto last = frame(kMsgVideo, avc_frame(true, idr()), 2000);
    cv.rtmp_to_ts_video(last.get());
    const auto frames = demux(cv.stream());
    ASSERT_GE(frames.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].PTS, cases[i].pts);
        EXPECT_EQ(frames[i].DTS, cases[i].dts);
    }
}

// H.265: the parameter sets come in VPS, SPS, PPS order and the PMT names
// the codec; a publisher switching codec gets its new stream type.
TEST(TsConverter, H265HeaderAndCodecSwitch) {
    video_attr attr;
    attr.vps = std::string("\x40\x01\x0C\x01\xFF\xFF\x01\x60\x00\x00\x03\x00\x00\x03\x00\x00\x03\x00\x00\x03\x00\x5D\xAC\x09", 24);
    attr.sps = std::string("\x42\x01\x01\x01\x60\x00\x00\x03\x00\x00\x03\x00\x00\x03\x00\x00\x03\x00\x5D\xA0\x02\x80\x80\x2D\x16", 25);
    attr.pps = std::string("\x44\x01\xC1\x72\xB4\x62\x40", 7);
    std::string header("\x1C\x00\x00\x00\x00", 5);
    ASSERT_EQ(rtmp_write_hevc_header(attr, header), 1);
    const std::string sc("\0\0\0\1", 4);

    Capture cv;
    // The converter starts as H.264 so that the next header is a codec switch. The track number
    // stays; the codec and the parameter sets are replaced.
    ASSERT_EQ(cv.put_spspps(kFlvCodecAvc, avc_header(kSpsA, kPps)), 0);
    const int track = cv.video_track();
    ASSERT_EQ(cv.put_spspps(uint32_t(Config::mCodecIdH265), header), 0);
    EXPECT_EQ(cv.video_codec, CODEC_H265);
    EXPECT_EQ(cv.video_track(), track);
    EXPECT_EQ(cv.parameter_sets(), sc + attr.vps + sc + attr.sps + sc + attr.pps);
    EXPECT_EQ(cv.nal_length_size(), 4);
    const std::string nal = std::string("\x26\x01", 2) + std::string(400, '\x11');  // IDR_W_RADL
    std::string body("\x1C\x01\x00\x00\x00", 5);
    // The length prefix is built by hand: 402 bytes give 00 00 01 92.
    body += std::string("\0\0", 2) + char(nal.size() >> 8) + char(nal.size() & 0xFF) + nal;
    auto k = frame(kMsgVideo, body, 0);
    ASSERT_EQ(cv.rtmp_to_ts_video(k.get()), 0);
    // The same key frame again, six times, to push the first one out into finished messages.
    for (int i = 0; i < 6; ++i) cv.rtmp_to_ts_video(k.get());
    const auto frames = demux(cv.stream());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].stream_type, kTsStreamH265);
    const std::string& au = frames[0].data;
    // A set that is not found gives npos, the largest value, so a missing SPS or PPS fails the
    // comparison that has it on the left.
    const size_t v = au.find(sc + attr.vps), sp = au.find(sc + attr.sps), pp = au.find(sc + attr.pps);
    ASSERT_NE(v, std::string::npos);
    EXPECT_LT(v, sp);
    EXPECT_LT(sp, pp);
    EXPECT_LT(pp, au.find(nal));
}

// Real frames: an ffmpeg clip through the converter decodes without an error,
// and every message a player may join at opens with PAT, PMT and an IDR.
TEST(TsConverter, EncodedClipDecodes) {
    if (!flvfix::have_tools()) GTEST_SKIP() << "ffmpeg not installed";
    flvfix::TempDir dir;
    flvfix::Options o;
    o.seconds = 6;
    o.keyint = 25;
    const auto tags = flvfix::make_clip(dir.path(), o);
    ASSERT_FALSE(tags.empty());
    Capture cv;
    for (const flvfix::Tag& t : tags) {
        std::unique_ptr<SharedBuffer> f(flvfix::frame_of(t));
        // Sequence headers configure the converter and are not muxed as frames; they must come
        // before the media that depends on them.
        if (t.sequence_header()) {
            if (t.video()) {
                ASSERT_EQ(cv.put_spspps(kFlvCodecAvc, t.body), 0);
            } else {
                ASSERT_EQ(cv.put_aachdr(t.body), 0);
            }
            continue;
        }
        if (t.video()) {
            EXPECT_EQ(cv.rtmp_to_ts_video(f.get()), 0);
        } else {
            EXPECT_EQ(cv.rtmp_to_ts_audio(f.get()), 0);
        }
    }
    ASSERT_GT(cv.chunks.size(), 50u);
    ASSERT_TRUE(cv.chunks[0].key);
    size_t keys = 0;
    for (const Chunk& c : cv.chunks) keys += c.key;
    EXPECT_GE(keys, 5u);
    const std::string path = dir.path() + "/out.ts";
    {
        // The inner scope closes the file, and so flushes it, before ffmpeg and ffprobe read it.
        std::ofstream out(path, std::ios::binary);
        const std::string s = cv.stream();
        out.write(s.data(), std::streamsize(s.size()));
    }
    EXPECT_EQ(flvfix::decode_errors("cat '" + path + "'"), "");
    // Error text is captured along with the codec names, so a failed probe shows its reason in the
    // test output.
    const std::string probe = flvfix::capture("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                                              path + "' 2>&1");
    EXPECT_NE(probe.find("h264"), std::string::npos) << probe;
    EXPECT_NE(probe.find("aac"), std::string::npos) << probe;
}
