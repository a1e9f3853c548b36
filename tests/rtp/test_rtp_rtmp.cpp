/*
 * Checks how RTP packets are turned into RTMP audio and video messages: times, reordering,
 * sequence headers and which payload types are taken. A test configures a bridge, feeds it packets
 * in arrival order and compares the messages its two callbacks collected, or the value returned.
 * Output lags behind input because frames are held back for reordering, so tests send more packets
 * than they check. Small helpers build the AAC, ADTS and program-stream payloads in memory. One
 * test sends real H.264 from ffmpeg through a relay and a UDP port instead.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "media/annexb.h"
#include "media/avc.h"
#include "rtp/rtp_rtmp.h"
#include "rtp/rtp_udp_server.h"
#include "rtp/sdp_parse.h"
#include "tests/media/media_test_util.h"
#include "tests/rtp/ps_test_util.h"
#include "tests/rtp/rtp_packet_util.h"
#include "tests/rtp/udp_test_util.h"
#include "tests/support/wait.h"

using namespace Ferrolite;
using test_support::wait_until;

namespace {

// Message times count from the first packet in milliseconds. Audio times and video pts are shifted
// up by this delay, which leaves room for dts to stay at or below pts when pictures arrive out of
// display order.
constexpr int64_t D = RTP_RTMP::kReorderDelay;

// One record serves both kinds of message. For audio, frame_type holds the FLV sound format and
// codec holds the rate code, because the audio callback fills the same positions with those
// values.
struct Msg {
    std::string body;
    int frame_type, codec, packet_type;
    int64_t pts, dts;
};

// Both callbacks capture this, so a Bridge has to stay where it was constructed; a copy or a move
// would leave them writing into the old object.
struct Bridge {
    RTP_RTMP b;
    std::vector<Msg> audio, video;
    uint16_t seq = 1;
    Bridge() {
        b.init_rtmp(
            [this](const char* p, size_t n, rtmp_audio_hdr& h) {
                // The body is copied into a string here, so the checks do not depend on how long
                // the bridge keeps its buffer.
                audio.push_back({std::string(p, n), h.format, h.rate, h.packet_type, h.pts, h.dts});
                return 0;
            },
            [this](const char* p, size_t n, rtmp_video_hdr& h) {
                video.push_back({std::string(p, n), h.frame_type, h.codec_id, h.packet_type, h.pts, h.dts});
                return 0;
            });
    }
    // Sends one packet under the next sequence number, so successive calls look like a stream
    // without loss. The result is the bridge's own: 1 when the payload type is one it is
    // configured for, 0 when it is not.
    int feed(uint8_t pt, uint32_t ts, const std::string& payload, bool marker = true) {
        rtptest::RtpFields s;
        s.pt = pt;
        s.seq = seq++;
        s.ts = ts;
        s.marker = marker;
        return b.rtp_rtmp(rtptest::event(rtptest::rtp(s, payload)));
    }
    // Leaves out the sequence headers, which have packet_type 0, so that index 0 is the first
    // coded picture.
    std::vector<Msg> frames() const {
        std::vector<Msg> out;
        for (const Msg& m : video)
            if (m.packet_type == 1) out.push_back(m);
        return out;
    }
};

// Packs access units as one RTP payload: a 16-bit length of the header section in bits, one 16-bit
// header for each unit, then the data. The unit size sits in the upper 13 bits, so it must stay
// below 8192. For three units of 2 bytes each header is 2 << 3 = 16, the length field is 48 and
// the payload is 14 bytes long.
std::string aac_payload(const std::vector<std::string>& aus) {
    std::string hdr, data;
    for (const std::string& a : aus) {
        char h[2];
        wr16(h, static_cast<uint16_t>(a.size() << 3));
        hdr.append(h, 2);
        data += a;
    }
    char len[2];
    wr16(len, static_cast<uint16_t>(hdr.size() * 8));
    return std::string(len, 2) + hdr + data;
}

// slice headers: first_mb 0, then slice_type as ue(v)
const std::string kI("\x65\x88\x84\x00", 4), kP("\x41\x9A\x02", 3), kB("\x01\x9E\x04", 3);
// The explicit lengths matter: the SPS contains a zero byte, at which a plain literal would end.
const std::string kSps("\x67\x64\x00\x1F\xAC\xD9\x40", 7), kPps("\x68\xEB\xE3\xCB", 4);

// The rule a player relies on: decode times rise strictly from frame to frame, and no frame is due
// for display before it is decoded.
void expect_clock(const std::vector<Msg>& f) {
    for (size_t i = 0; i < f.size(); ++i) {
        EXPECT_GE(f[i].pts, f[i].dts) << "frame " << i;
        if (i) {
            EXPECT_GT(f[i].dts, f[i - 1].dts) << "frame " << i;
        }
    }
}

}  // namespace

TEST(RtpRtmp, AacTimesAt48k) {
    Bridge t;
    audio_attr a;
    a.channels = 2;
    a.sample_rate = 48000;
    a.au_header_bits = 16;
    // The configuration is four bytes long, but the sequence header is expected to carry just the
    // first two.
    a.config = std::string("\x11\x90\x56\xE5", 4);
    t.b.set_aac(97, a);
    const uint32_t t0 = 0xFFFFF000;  // wraps inside the stream
    EXPECT_EQ(t.feed(97, t0, aac_payload({"a0"})), 1);
    ASSERT_EQ(t.audio.size(), 1u);  // the sequence header at once
    EXPECT_EQ(t.audio[0].body, std::string("\x11\x90", 2));
    EXPECT_EQ(t.audio[0].packet_type, 0);
    // 96000 ticks at 48 kHz are 2000 ms, and the 32-bit timestamp passes zero on the way, so
    // elapsed time has to come from a wrapping difference.
    t.feed(97, t0 + 96000, aac_payload({"b0", "b1", "b2"}));
    // Each of these packets is 3072 ticks, or three units of 1024, after the last. They continue
    // the clock without a gap and move it on far enough for the three units under test to be
    // released.
    for (uint32_t k = 1; k <= 4; ++k) t.feed(97, t0 + 96000 + 3072 * k, aac_payload({"c"}));
    ASSERT_GE(t.audio.size(), 5u);
    EXPECT_EQ(t.audio[1].dts, D);
    // Units in one packet share its timestamp and are spaced by 1024 samples, or 21.33 ms. The
    // offset is rounded from the packet's start: 2048 samples are 42.67 ms, giving 2043, whereas
    // adding a rounded 21 twice would drift to 2042.
    std::vector<int64_t> want = {2000 + D, 2021 + D, 2043 + D};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(t.audio[2 + i].dts, want[i]);
        EXPECT_EQ(t.audio[2 + i].pts, want[i]);
        EXPECT_EQ(t.audio[2 + i].body, "b" + std::to_string(i));
        EXPECT_EQ(t.audio[2 + i].frame_type, 10);
        EXPECT_EQ(t.audio[2 + i].codec, 3);  // 48 kHz rate code
    }
}

// An SDP rate FLV has no code for is no reason to refuse the audio: AAC's
// rate field is 3 and the AudioSpecificConfig tells the rate.
TEST(RtpRtmp, AacAtRatesWithoutAnFlvCodeIsCarried) {
    struct Case {
        uint32_t rate;
        std::string config;
    };
    // Each row pairs a rate with its AudioSpecificConfig, which has to come back unchanged as the
    // body of the sequence header.
    const Case cases[] = {{8000, std::string("\x15\x88", 2)},
                          {16000, std::string("\x14\x08", 2)},
                          {32000, std::string("\x12\x88", 2)},
                          {96000, std::string("\x10\x08", 2)}};
    for (const Case& c : cases) {
        Bridge t;
        audio_attr a;
        a.channels = 1;
        a.sample_rate = c.rate;
        a.au_header_bits = 16;
        a.config = c.config;
        t.b.set_aac(97, a);
        // Packets are one AAC frame of 1024 ticks apart, whatever the rate, so the same ticks mean
        // 128 ms at 8 kHz and about 10.7 ms at 96 kHz.
        for (uint32_t k = 0; k < 6; ++k) EXPECT_EQ(t.feed(97, 1024 * k, aac_payload({"u" + std::to_string(k)})), 1);
        ASSERT_GE(t.audio.size(), 3u) << c.rate;
        EXPECT_EQ(t.audio[0].packet_type, 0);
        EXPECT_EQ(t.audio[0].body, c.config);
        for (const Msg& m : t.audio) {
            EXPECT_EQ(m.frame_type, 10) << c.rate;
            EXPECT_EQ(m.codec, 3) << c.rate;  // the rate field
        }
        EXPECT_EQ(t.audio[1].body, "u0");
        // Times must still advance at 96 kHz, where a frame is shortest.
        EXPECT_GT(t.audio[2].dts, t.audio[1].dts) << c.rate;
    }
}

namespace {

// Puts a 7-byte ADTS header, the form without a checksum, before one raw frame. sfi is the
// sampling frequency index and fills four bits.
std::string adts(uint8_t sfi, const std::string& raw) {
    const size_t n = raw.size() + 7;
    std::string h(7, '\0');
    h[0] = '\xFF';
    h[1] = '\xF1';
    h[2] = static_cast<char>((1 << 6) | (sfi << 2));  // AAC LC, mono
    // The 13-bit frame length counts the header too and is spread over three bytes: two bits here,
    // eight in the next byte and three at the top of the one after. For a raw frame of 2 bytes n
    // is 9, so these bytes end in 0, then hold 1 and 0x3F.
    h[3] = static_cast<char>((1 << 6) | ((n >> 11) & 3));
    h[4] = static_cast<char>((n >> 3) & 0xFF);
    h[5] = static_cast<char>(((n & 7) << 5) | 0x1F);
    h[6] = '\xFC';
    return h + raw;
}

// one frame's pack: a key frame with its parameter sets, or an inter frame,
// with an audio PES after the video
std::string ps_pack(bool key, const std::string& audio) {
    std::string es = key ? pstest::annexb(kSps) + pstest::annexb(kPps) + pstest::annexb(kI) : pstest::annexb(kP);
    std::string p = pstest::pack_header();
    // The system header and stream map come before the first PES packet, as a receiver needs the
    // map to know which codecs the stream ids carry.
    if (key) p += pstest::system_header() + pstest::stream_map();
    // 0xE0 and 0xC0 are the first video and the first audio stream id of a program stream.
    p += pstest::pes(0xE0, es);
    if (!audio.empty()) p += pstest::pes(0xC0, audio);
    return p;
}

}  // namespace

// Program-stream audio in ADTS becomes AAC messages (its sequence header
// from the ADTS fields, rate field 3); audio that is not ADTS stays out.
TEST(RtpRtmp, ProgramStreamAdtsAudio) {
    struct Case {
        uint8_t sfi;
        uint32_t rate;
        bool adts;
    };
    // The rates are what the ADTS index of each row stands for. The last row sends bytes that are
    // not ADTS, so its rate is unused.
    const Case cases[] = {{11, 8000, true}, {8, 16000, true}, {5, 32000, true}, {0, 96000, true}, {0, 0, false}};
    for (const Case& c : cases) {
        Bridge t;
        // This configures audio on payload type 0, but every packet below uses 96, so all the
        // audio comes out of the program stream.
        t.b.set_pcm(0);
        t.b.set_ps_h264(96, video_attr{});
        for (uint32_t i = 0; i < 6; ++i) {
            const std::string a0 = "a" + std::to_string(i), a1 = "b" + std::to_string(i);
            // A run of 0xFF bytes matches the twelve sync bits of ADTS at every offset, so the
            // sync pattern alone must not be enough to accept audio.
            const std::string audio = c.adts ? adts(c.sfi, a0) + adts(c.sfi, a1) : std::string(160, '\xFF');
            t.feed(96, 3600 * i, ps_pack(i == 0, audio));
        }
        ASSERT_GE(t.frames().size(), 3u) << c.rate;
        if (!c.adts) {
            EXPECT_TRUE(t.audio.empty());
            continue;
        }
        ASSERT_GE(t.audio.size(), 5u) << c.rate;
        EXPECT_EQ(t.audio[0].packet_type, 0);
        audio_attr a;
        // The message body has no FLV tag bytes, so the two that mark an AAC sequence header are
        // put back before parsing.
        ASSERT_TRUE(rtmp_parse_aac_header(std::string("\xAF\x00", 2) + t.audio[0].body, a));
        EXPECT_EQ(a.sample_rate, c.rate);
        EXPECT_EQ(a.channels, 1);
        for (const Msg& m : t.audio) EXPECT_EQ(m.codec, 3) << c.rate;
        EXPECT_EQ(t.audio[1].body, "a0");
        EXPECT_EQ(t.audio[2].body, "b0");
        EXPECT_EQ(t.audio[3].body, "a1");
        // the second frame of a PES follows the first by one frame's duration
        EXPECT_EQ(t.audio[2].dts - t.audio[1].dts, 1024 * 1000 / static_cast<int64_t>(c.rate)) << c.rate;
        // The next PES is 40 ms later, but its audio may not go back behind the frame already
        // sent. At 8 kHz the second frame lies at 128 ms, so the third is held at 128 as well; at
        // 32 kHz it lies at 32 ms and the third keeps its own 40.
        EXPECT_EQ(t.audio[3].dts - t.audio[1].dts, std::max<int64_t>(40, t.audio[2].dts - t.audio[1].dts)) << c.rate;
    }
}

// G.711 needs no sequence header, so the first message is already sound. Its clock is 8 kHz: 16000
// ticks after the first packet make 2000 ms, and the starting value of 500 must not show in the
// times. The last two packets are there to release the earlier ones.
TEST(RtpRtmp, G711Times) {
    struct Case {
        int pt, format;
    } cases[] = {{8, 7}, {0, 8}};
    for (const Case& c : cases) {
        Bridge t;
        t.b.set_pcm(c.pt);
        t.feed(static_cast<uint8_t>(c.pt), 500, std::string(160, 'x'));
        t.feed(static_cast<uint8_t>(c.pt), 500 + 16000, std::string(160, 'y'));
        t.feed(static_cast<uint8_t>(c.pt), 500 + 16160, std::string(160, 'z'));
        t.feed(static_cast<uint8_t>(c.pt), 500 + 16320, std::string(160, 'z'));
        ASSERT_GE(t.audio.size(), 2u) << c.pt;
        EXPECT_EQ(t.audio[0].dts, D);
        EXPECT_EQ(t.audio[1].dts, 2000 + D);
        EXPECT_EQ(t.audio[1].frame_type, c.format);
    }
}

TEST(RtpRtmp, H264ReorderedFramesKeepPtsAboveDts) {
    Bridge t;
    video_attr v;
    v.sps = kSps;
    v.pps = kPps;
    t.b.set_h264(96, v);
    // I at 0, P at 10800 (120 ms), then its B frames at 40 and 80 ms
    const uint32_t t0 = 0x7FFFFFF0;
    // Offsets that are multiples of 10800 ticks go out as P slices and the others as B slices. At
    // 90 ticks to the millisecond the display times are 0, 120, 40, 80, 240, 160, 200, 360 and 400
    // ms, and the timestamps cross 0x80000000 on the way.
    for (uint32_t d : {0u, 10800u, 3600u, 7200u, 21600u, 14400u, 18000u, 32400u, 36000u})
        t.feed(96, t0 + d, d == 0 ? kI : (d % 10800 == 0 ? kP : kB));
    // Nine pictures went in: one header and seven frames are out, and the last two are still held.
    ASSERT_EQ(t.video.size(), 8u);
    EXPECT_EQ(t.video[0].packet_type, 0);  // one sequence header, first
    EXPECT_EQ(t.video[0].frame_type, 1);
    std::vector<Msg> f = t.frames();
    ASSERT_EQ(f.size(), 7u);
    EXPECT_EQ(f[0].frame_type, 1);
    EXPECT_EQ(f[1].frame_type, 2);
    std::vector<int64_t> pts = {0, 120, 40, 80, 240, 160, 200};
    for (size_t i = 0; i < pts.size(); ++i) EXPECT_EQ(f[i].pts, pts[i] + D) << i;
    // Decode time starts at the undelayed clock, so the first picture has pts D and dts 0.
    EXPECT_EQ(f[0].dts, 0);
    EXPECT_EQ(f[1].dts, 120);
    // The B picture at 40 ms follows a P whose dts is 120, so its own dts must exceed 120 and
    // still not pass 40 + D.
    expect_clock(f);
    // each message is the slice with a 4-byte length
    EXPECT_EQ(f[0].body, std::string("\x00\x00\x00\x04", 4) + kI);
}

TEST(RtpRtmp, H264ParameterSetsInBand) {
    Bridge t;
    t.b.set_h264(96, video_attr{});
    // a slice before any parameter set is dropped
    t.feed(96, 0, kP);
    // Both parameter sets and the slice share a timestamp, and the marker is set on the slice
    // alone, so the three form one access unit.
    t.feed(96, 3600, kSps, false);
    t.feed(96, 3600, kPps, false);
    t.feed(96, 3600, kI);
    t.feed(96, 7200, kP);
    t.feed(96, 10800, kP);
    t.feed(96, 14400, kP);
    ASSERT_GE(t.video.size(), 3u);
    EXPECT_EQ(t.video[0].packet_type, 0);
    std::string rec;
    ASSERT_TRUE(rtmp_write_avc_header(kSps, kPps, rec));
    EXPECT_EQ(t.video[0].body, rec);
    std::vector<Msg> f = t.frames();
    // The sets went into the sequence header and are not repeated here, and the slice sent at
    // timestamp 0 has left no message.
    EXPECT_EQ(f[0].body, std::string("\x00\x00\x00\x04", 4) + kI);
    size_t headers = 0;
    for (const Msg& m : t.video) headers += m.packet_type == 0;
    EXPECT_EQ(headers, 1u);
    EXPECT_EQ(t.b.video().sps, kSps);
}

TEST(RtpRtmp, H265KeyFrames) {
    const std::string vps("\x40\x01\x0C\x01\xFF\xFF", 6), sps("\x42\x01\x01\x01\x60\x00", 6),
        pps("\x44\x01\xC1\x72", 4), idr("\x26\x01\xAF\x06\x40", 5);
    for (bool known : {true, false}) {
        Bridge t;
        video_attr v;
        // The order of the fields is SPS, PPS, VPS, unlike the order on the wire, where the VPS
        // goes first.
        if (known) v = video_attr{sps, pps, vps, ""};
        t.b.set_h265(98, v);
        for (const std::string* n : {&vps, &sps, &pps}) t.feed(98, 1000, *n, false);
        t.feed(98, 1000, idr);
        t.feed(98, 4600, idr);
        t.feed(98, 8200, idr);
        ASSERT_GE(t.video.size(), 2u) << known;
        EXPECT_EQ(t.video[0].packet_type, 0);
        EXPECT_EQ(t.video[0].codec, Config::mCodecIdH265);
        std::string want;
        // Sets known beforehand leave all three in-band copies in the key frame. Without them the
        // body starts at the PPS, the unit with which the configuration becomes complete.
        for (const std::string* n : known ? std::vector<const std::string*>{&vps, &sps, &pps, &idr}
                                          : std::vector<const std::string*>{&pps, &idr}) {
            char l[4];
            wr32(l, static_cast<uint32_t>(n->size()));
            want += std::string(l, 4) + *n;
        }
        EXPECT_EQ(t.video[1].body, want) << known;
        EXPECT_EQ(t.video[1].frame_type, 1);
    }
}

TEST(RtpRtmp, ForeignPayloadTypeGivenBack) {
    Bridge t;
    t.b.set_h264(96, video_attr{});
    EXPECT_EQ(t.feed(97, 0, "x"), 0);
    EXPECT_EQ(t.feed(0, 0, "x"), 0);  // no audio configured: PT 0 is not PCMU
    // A result of 1 says the payload type belongs to the bridge, not that a message came out: this
    // slice has no parameter sets to go with it.
    EXPECT_EQ(t.feed(96, 0, kI), 1);
}

namespace {

// Relays datagrams from ffmpeg to the port: 0 as they come, 1 with
// neighbours swapped, 2 dropping one packet inside a frame.
struct Relay {
    int in = udptest::client(50), out = udptest::client();
    uint16_t to;
    int mode;
    std::atomic<bool> stop{false};
    std::thread th;
    // The thread starts in the constructor body, after stop has been initialised, since run()
    // reads it at once.
    Relay(uint16_t port, int m) : to(port), mode(m) { th = std::thread([this] { run(); }); }
    ~Relay() {
        // The thread must be joined before the sockets are closed, because run() uses both until
        // it sees stop. That happens between receives, so receiving has to give up with an empty
        // result when nothing arrives.
        stop = true;
        th.join();
        close(in);
        close(out);
    }
    void run() {
        std::string held, prev;
        bool dropped = false;
        size_t n = 0;
        while (!stop) {
            std::string d = udptest::recv(in);
            if (d.empty()) {
                // With no neighbour left to swap with, the held packet is sent anyway; otherwise a
                // swap at the end of the stream would turn into a loss.
                if (!held.empty()) udptest::send(out, to, held);
                held.clear();
                continue;
            }
            // The packet dropped has the timestamp of the one before it and no marker, so it lies
            // inside a frame, with neither its first nor its last packet affected. dropped limits
            // this to a single loss.
            if (mode == 2 && !dropped && !prev.empty() && d.size() > 12 && !(d[1] & 0x80) &&
                d.compare(4, 4, prev, 4, 4) == 0 && n > 20) {
                dropped = true;
                prev = d;
                continue;
            }
            prev = d;
            ++n;
            // Every fifth packet is kept until the next has been sent, so packets 5 and 6 arrive
            // as 6 and 5.
            if (mode == 1 && held.empty() && n % 5 == 0) {
                held = d;
                continue;
            }
            udptest::send(out, to, d);
            if (!held.empty()) udptest::send(out, to, held);
            held.clear();
        }
    }
};

}  // namespace

TEST(RtpRtmp, FfmpegIngestThroughPort) {
    mtest::TempDir dir;
    if (!mtest::have_encoder("libx264")) GTEST_SKIP() << "no libx264";
    std::string mp4 = dir.file("t.mp4");
    ASSERT_TRUE(mtest::run("ffmpeg -v error -y -f lavfi -i testsrc=size=640x360:rate=25 -t 2 -c:v libx264 "
                           "-pix_fmt yuv420p -g 25 -bf 2 '" + mp4 + "'"));
    // The frames are counted in the encoded file, and ffmpeg later sends them with a stream copy,
    // so this is the exact number to expect.
    const int source = std::atoi(mtest::capture("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                                "stream=nb_read_frames -of csv=p=0 '" + mp4 + "'").c_str());
    ASSERT_GT(source, 0);
    for (int mode : {0, 1, 2}) {
        RTPUdpServer port(false);
        port.getParse().setproxy(true);
        port.getParse().seth264(96);
        ASSERT_EQ(port.xstart("127.0.0.1", 0, 1), "");
        Relay relay(port.get_port(), mode);
        std::string sdp_file = dir.file("in" + std::to_string(mode) + ".sdp");
        std::string cmd = "timeout 20 ffmpeg -v error -nostdin -y -re -i '" + mp4 + "' -an -c:v copy -sdp_file '" +
                          sdp_file + "' -f rtp rtp://127.0.0.1:" + std::to_string(udptest::port_of(relay.in));
        std::atomic<bool> done{false};
        std::thread ff([&] {
            mtest::run(cmd);
            done = true;
        });

        Bridge t;
        // Events come from the port's parser and go back to it once the bridge is done with them.
        // The bridge is declared after the port and so destroyed first, which keeps the captured
        // reference valid.
        t.b.set_recycle([&](udp_event* ev) { port.getParse().put_data(ev); });
        bool configured = false;
        uint32_t ssrc = 0, ts = 0;
        auto pump = [&] {
            while (udp_event* ev = port.getParse().get_data()) {
                // ffmpeg itself writes the SDP file, so it is read when the first packet is there
                // rather than before the loop.
                if (!configured) {
                    SdpParse sdp;
                    video_attr v;
                    sdp.put_data(mtest::read_file(sdp_file));
                    sdp.get_2ps(v);
                    t.b.set_h264(96, v);
                    configured = true;
                }
                // The header fields are read before the bridge gets the event, as it may hand the
                // event back for reuse. The trailing packets below need them to continue the same
                // stream.
                ssrc = rd32(ev->data + 8);
                ts = std::max(ts, rd32(ev->data + 4));
                t.seq = static_cast<uint16_t>(rd16(ev->data + 2) + 1);
                t.b.rtp_rtmp(ev);
            }
        };
        while (!done) {
            pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ff.join();
        // Datagrams may still be in the relay or the socket when ffmpeg exits, so the queue is
        // drained once more after a pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        pump();
        // two later frames push the last ones out
        for (uint32_t k = 1; k <= 2; ++k) {
            rtptest::RtpFields s;
            s.seq = t.seq++;
            s.ts = ts + 3600 * k * 4;
            s.ssrc = ssrc;
            // The payload is an access unit delimiter, which moves the clock on by 160 ms each
            // time without adding a picture to the count.
            t.b.rtp_rtmp(rtptest::event(rtptest::rtp(s, "\x09\xF0")));
        }
        port.stop();
        std::vector<Msg> f = t.frames();
        // Swapped packets must cost nothing, while a lost packet costs exactly the frame it
        // belonged to.
        EXPECT_EQ(static_cast<int>(f.size()), mode == 2 ? source - 1 : source) << "mode " << mode;
        expect_clock(f);
        size_t headers = 0;
        for (const Msg& m : t.video) headers += m.packet_type == 0;
        EXPECT_EQ(headers, 1u);
        ASSERT_FALSE(f.empty());
        EXPECT_EQ(f[0].frame_type, 1);
        // Annex B of every frame splits back into its units
        std::deque<annex_data> units;
        std::string annexb = mtest::avcc_to_annexb(f[0].body, "", true);
        EXPECT_TRUE(avc_get_annexb(annexb.data(), annexb.size(), units));
    }
}

// A program stream becomes one video message per picture, at the picture's
// own time, whether the first frame's timestamp is 0 (released with the
// next) and whether the sender sets the marker or never does.
TEST(RtpRtmp, ProgramStreamPicturesBecomeOneMessageEach) {
    const std::string aud("\x09\xF0", 2);
    for (const uint32_t first : {0u, 90000u}) {
        for (const bool marker : {true, false}) {
            Bridge t;
            t.b.set_ps_h264(96, video_attr{});
            for (uint32_t i = 0; i < 8; ++i) {
                std::string es = pstest::annexb(aud);
                es += i == 0 ? pstest::annexb(kSps) + pstest::annexb(kPps) + pstest::annexb(kI) : pstest::annexb(kP);
                std::string p = pstest::pack_header();
                if (i == 0) p += pstest::system_header() + pstest::stream_map();
                t.feed(96, first + 3600 * i, p + pstest::pes(0xE0, es), marker);
            }
            const std::string what = "first ts " + std::to_string(first) + (marker ? ", marker" : ", no marker");
            const std::vector<Msg> f = t.frames();
            ASSERT_GE(f.size(), 4u) << what;
            for (size_t i = 0; i < f.size(); ++i) {
                // the slices of the message: one picture's, after its delimiter
                std::vector<int> slices;
                int last = 0;
                // Walks the units of the body by their 4-byte lengths; the low five bits of the
                // first byte are the H.264 type, 5 for a key slice and 1 for any other.
                for (size_t at = 0; at + 4 < f[i].body.size();) {
                    const size_t n = rd32(f[i].body.data() + at);
                    last = f[i].body[at + 4] & 0x1F;
                    if (last == 1 || last == 5) slices.push_back(last);
                    at += 4 + n;
                }
                // Two pictures merged into one message would show up here as two slices.
                EXPECT_EQ(slices, (std::vector<int>{i == 0 ? 5 : 1})) << what << " message " << i;
                // The slice must also be the last unit, which catches the next picture's delimiter
                // being attached to the end of this one.
                EXPECT_EQ(last, slices.empty() ? -1 : slices.back()) << what << " message " << i;
                EXPECT_EQ(f[i].frame_type, i == 0 ? 1 : 2) << what << " message " << i;
                if (i) {
                    // 3600 ticks of the 90 kHz clock are 40 ms, with or without markers.
                    EXPECT_EQ(f[i].dts - f[i - 1].dts, 40) << what << " message " << i;
                }
            }
        }
    }
}
