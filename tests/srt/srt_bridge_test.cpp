// The ingest bridge fed real encoder output (ffmpeg), in messages cut
// anywhere: FLV times against one base across the 33-bit wrap, B-frames,
// audio waiting for video, parameter-set changes, losses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "srt/srt_bridge.h"
#include "tests/support/scratch.h"

namespace {

constexpr int64_t kWrap = int64_t{1} << 33;

struct Sent {
    bool video;
    int frame_type;  // video: 1 key, 2 inter; audio: 0
    int packet_type;
    int64_t pts;
    int64_t dts;
    std::string body;
};

class Collect : public SRTBridgeSink {
public:
    void set_acodec(codec_id c) override { acodec = c; }
    void set_vcodec(codec_id c) override { vcodec = c; }
    void send_audio(const char* d, size_t n, rtmp_audio_hdr& h) override {
        sent.push_back({false, 0, h.packet_type, h.pts, h.dts, std::string(d, n)});
        audio_rate = h.rate;
        audio_stereo = h.channel;
    }
    void send_video(const char* d, size_t n, rtmp_video_hdr& h) override {
        sent.push_back({true, h.frame_type, h.packet_type, h.pts, h.dts, std::string(d, n)});
        video_codec_id = h.codec_id;
    }
    std::vector<Sent> sent;
    int acodec{-1}, vcodec{-1};
    int audio_rate{-1}, audio_stereo{-1}, video_codec_id{-1};
};

int64_t ts_time(const uint8_t* p) {
    return (int64_t{(p[0] >> 1) & 7} << 30) | (int64_t{p[1]} << 22) | (int64_t{p[2] >> 1} << 15) |
           (int64_t{p[3]} << 7) | (p[4] >> 1);
}

// PES times in file order, read here without the server's demuxer.
struct PesTimes {
    std::vector<std::pair<int64_t, int64_t>> video;  // pts, dts (raw 33-bit)
    std::vector<int64_t> audio;                      // dts
};

PesTimes read_pes_times(const std::string& ts) {
    PesTimes out;
    int pmt = -1;
    std::map<int, int> types;
    for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
        const auto* p = reinterpret_cast<const uint8_t*>(ts.data() + off);
        if (p[0] != 0x47 || !(p[1] & 0x40)) continue;
        const int pid = ((p[1] & 0x1F) << 8) | p[2];
        const int afc = (p[3] >> 4) & 3;
        size_t at = 4 + ((afc & 2) ? 1 + p[4] : 0);
        if (!(afc & 1) || at >= 188) continue;
        const uint8_t* pl = p + at;
        if (pid == 0) {
            const uint8_t* s = pl + 1 + pl[0];
            pmt = ((s[10] & 0x1F) << 8) | s[11];
        } else if (pid == pmt) {
            const uint8_t* s = pl + 1 + pl[0];
            const int len = ((s[1] & 0x0F) << 8) | s[2];
            int e = 12 + (((s[10] & 0x0F) << 8) | s[11]);
            while (e + 5 <= 3 + len - 4) {
                types[((s[e + 1] & 0x1F) << 8) | s[e + 2]] = s[e];
                e += 5 + (((s[e + 3] & 0x0F) << 8) | s[e + 4]);
            }
        } else if (types.count(pid) && pl[0] == 0 && pl[1] == 0 && pl[2] == 1) {
            const int flags = pl[7] >> 6;
            const int64_t pts = ts_time(pl + 9);
            const int64_t dts = flags == 3 ? ts_time(pl + 14) : pts;
            if (types[pid] == 0x0F)
                out.audio.push_back(dts);
            else
                out.video.emplace_back(pts, dts);
        }
    }
    return out;
}

// unwrapped over 33 bits, each against the previous
std::vector<int64_t> unwrap_all(const std::vector<int64_t>& raw) {
    std::vector<int64_t> out;
    int64_t last = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (i == 0) {
            last = raw[0];
        } else {
            int64_t d = (raw[i] - (last & (kWrap - 1))) & (kWrap - 1);
            if (d >= kWrap / 2) d -= kWrap;
            last += d;
        }
        out.push_back(last);
    }
    return out;
}

class BridgeFixture : public ::testing::Test {
protected:
    std::string encode(const std::string& args) {
        const std::string out = dir_.file("src" + std::to_string(n_++) + ".ts");
        const std::string cmd = "ffmpeg -v error -nostdin -y " + args + " -f mpegts " + out;
        if (!scratch::run(cmd)) return std::string();
        return scratch::read_file(out);
    }

    // the stream in messages of random length: TS packets cut anywhere
    static void feed(SRTBridge& bridge, std::string ts, unsigned seed, size_t most = 1456) {
        std::mt19937 rng(seed);
        size_t off = 0;
        while (off < ts.size()) {
            size_t n = std::uniform_int_distribution<size_t>(1, most)(rng);
            if (n > ts.size() - off) n = ts.size() - off;
            bridge.input(&ts[off], n);
            off += n;
        }
    }

    scratch::TempDir dir_;
    int n_{0};
};

const char* kWrapSource =
    "-f lavfi -i testsrc2=size=320x240:rate=30 -f lavfi -i sine=sample_rate=44100 -t 4 "
    "-c:v libx264 -preset veryfast -bf 3 -g 30 -pix_fmt yuv420p -c:a aac -ac 2 -output_ts_offset 95441";

TEST_F(BridgeFixture, OneBaseAcrossTheWrapWithBFramesInCutMessages) {
    const std::string ts = encode(kWrapSource);
    ASSERT_FALSE(ts.empty()) << "ffmpeg could not encode";
    const PesTimes pes = read_pes_times(ts);
    ASSERT_GT(pes.video.size(), 100u);

    std::vector<int64_t> vdts, vpts;
    for (auto& [p, d] : pes.video) {
        vdts.push_back(d);
        vpts.push_back(p);
    }
    // the fixture must cross the wrap, or the test proves nothing
    bool wrapped = false;
    for (size_t i = 1; i < vdts.size(); ++i) wrapped |= vdts[i] < vdts[i - 1];
    ASSERT_TRUE(wrapped);

    const std::vector<int64_t> dts_u = unwrap_all(vdts);
    const int64_t base = dts_u[0];  // the first frame is the key frame

    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        Collect sink;
        {
            SRTBridge bridge(sink, "test");
            feed(bridge, ts, seed);
        }
        EXPECT_EQ(sink.vcodec, CODEC_H264);
        EXPECT_EQ(sink.acodec, CODEC_AAC);
        EXPECT_EQ(sink.video_codec_id, 7);
        std::vector<const Sent*> video, audio;
        for (const Sent& s : sink.sent) (s.video ? video : audio).push_back(&s);

        // the sequence header, then every frame but the last, still open
        ASSERT_EQ(video.size(), pes.video.size());
        EXPECT_EQ(video[0]->packet_type, 0);
        EXPECT_EQ(video[0]->frame_type, 1);
        EXPECT_EQ(video[0]->dts, 0);
        EXPECT_EQ(video[1]->frame_type, 1);
        for (size_t i = 1; i < video.size(); ++i) {
            const size_t k = i - 1;
            const int64_t pts_u = dts_u[k] + ((vpts[k] - vdts[k] + kWrap / 2) & (kWrap - 1)) - kWrap / 2;
            ASSERT_EQ(video[i]->dts, (dts_u[k] - base) / 90) << k;
            ASSERT_EQ(video[i]->pts, (pts_u - base) / 90) << k;
            ASSERT_GE(video[i]->pts, video[i]->dts) << k;
            ASSERT_EQ(video[i]->packet_type, 1);
        }

        // audio: the AudioSpecificConfig of AAC LC 44100 Hz stereo first,
        // nothing before the base, times from the same base
        ASSERT_GT(audio.size(), 100u);
        EXPECT_EQ(audio[0]->packet_type, 0);
        EXPECT_EQ(audio[0]->body, std::string("\x12\x10", 2));
        EXPECT_EQ(sink.audio_rate, 3);
        EXPECT_EQ(sink.audio_stereo, 1);
        const std::vector<int64_t> adts_u = unwrap_all(pes.audio);
        // the first forwarded audio is one of the first PES at or after the
        // base (those the demuxer finished before the key frame wait)
        size_t at = 0;
        for (int64_t t : adts_u) {
            if (t < base) continue;
            if ((t - base) / 90 == audio[1]->dts) break;
            ++at;
        }
        EXPECT_LT(at, 4u);
        for (size_t i = 1; i < audio.size(); ++i) {
            ASSERT_GE(audio[i]->dts, 0);
            ASSERT_EQ(audio[i]->pts, audio[i]->dts);
            if (i > 1) {
                ASSERT_GE(audio[i]->dts, audio[i - 1]->dts);
            }
        }
        // the last audio frame lands near the last video frame: no drift
        EXPECT_LT(std::abs(audio.back()->dts - video.back()->dts), 200);
    }
}

TEST_F(BridgeFixture, AudioWaitsForTheFirstKeyFrame) {
    // audio-only first: nothing reaches the hub until video with its
    // parameter sets comes
    const std::string audio_only = encode("-f lavfi -i sine=sample_rate=44100 -t 1 -c:a aac");
    ASSERT_FALSE(audio_only.empty());
    Collect sink;
    SRTBridge bridge(sink, "test");
    feed(bridge, audio_only, 7);
    EXPECT_TRUE(sink.sent.empty());
    EXPECT_FALSE(bridge.video_header_sent());
}

TEST_F(BridgeFixture, NewSequenceHeaderAfterAParameterSetChange) {
    const std::string a = encode("-f lavfi -i testsrc2=size=320x240:rate=30 -t 1 -c:v libx264 -preset ultrafast -g 10");
    const std::string b = encode("-f lavfi -i testsrc2=size=640x360:rate=30 -t 1 -c:v libx264 -preset ultrafast -g 10");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    Collect sink;
    {
        SRTBridge bridge(sink, "test");
        feed(bridge, a + b, 9);
    }
    std::vector<size_t> headers;
    for (size_t i = 0; i < sink.sent.size(); ++i)
        if (sink.sent[i].video && sink.sent[i].packet_type == 0) headers.push_back(i);
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_NE(sink.sent[headers[0]].body, sink.sent[headers[1]].body);
    ASSERT_LT(headers[1] + 1, sink.sent.size());
    EXPECT_EQ(sink.sent[headers[1] + 1].frame_type, 1);
    EXPECT_EQ(sink.sent[headers[1] + 1].packet_type, 1);
}

TEST_F(BridgeFixture, ResyncsAfterGarbageAndLostBytes) {
    const std::string ts = encode("-f lavfi -i testsrc2=size=320x240:rate=30 -t 2 -c:v libx264 -preset ultrafast -g 15");
    ASSERT_FALSE(ts.empty());
    Collect clean;
    {
        SRTBridge bridge(clean, "test");
        feed(bridge, ts, 4);
    }
    // bytes lost in the middle of one packet, and noise between packets
    std::string hurt = ts.substr(0, 188 * 200 + 50) + ts.substr(188 * 201 + 90, 188 * 400) + "noise\x47noise" +
                       ts.substr(188 * 601);
    Collect sink;
    {
        SRTBridge bridge(sink, "test");
        feed(bridge, hurt, 5);
    }
    size_t clean_video = 0, hurt_video = 0;
    for (const Sent& s : clean.sent) clean_video += s.video;
    for (const Sent& s : sink.sent) hurt_video += s.video;
    // a frame or two lost at each hurt place, the rest decoded
    EXPECT_GT(hurt_video + 6, clean_video);
    EXPECT_LE(hurt_video, clean_video);
    for (size_t i = 2; i < sink.sent.size(); ++i) ASSERT_GE(sink.sent[i].dts, sink.sent[i - 1].dts);
}

TEST_F(BridgeFixture, APesThatNeverEndsIsDroppedAtTheBound) {
    const std::string ts = encode("-f lavfi -i testsrc2=size=160x120:rate=30 -t 0.2 -c:v libx264 -preset ultrafast");
    ASSERT_FALSE(ts.empty());
    ts_parser parser;
    parser.name = "test";
    // the tables of a real stream, then a video PES of our own that keeps
    // growing without a next start
    std::string tables = ts.substr(0, 188 * 3);
    ts_parse_data(tables.data(), static_cast<int>(tables.size()), parser);
    int pid = -1;
    for (auto& [p, type] : parser.pmt.pid_type)
        if (type == static_cast<int>(kTsStreamH264)) pid = p;
    ASSERT_GE(pid, 0);
    int cc = 0;
    auto packet = [&](bool start) {
        std::string pk(188, '\xff');
        pk[0] = 0x47;
        pk[1] = static_cast<char>((start ? 0x40 : 0) | (pid >> 8));
        pk[2] = static_cast<char>(pid & 0xFF);
        pk[3] = static_cast<char>(0x10 | (cc++ & 0x0F));
        if (start) {
            const char pes[] = {0, 0, 1, '\xe0', 0, 0, '\x80', '\x80', 5, 0x21, 0, 1, 0, 1, 0, 0, 0, 1, 0x09};
            pk.replace(4, sizeof pes, pes, sizeof pes);
        }
        return pk;
    };
    std::string start = packet(true);
    ts_parse_data(start.data(), 188, parser);
    size_t most = 0;
    const size_t packets = kTsMaxVideoPes / 184 + 1000;
    for (size_t i = 0; i < packets; ++i) {
        std::string pk = packet(false);
        ts_parse_data(pk.data(), 188, parser);
        if (parser.h264) most = std::max(most, parser.h264->data.size());
    }
    EXPECT_LE(most, kTsMaxVideoPes);
    EXPECT_EQ(parser.h264, nullptr);  // dropped, waiting for the next start
    EXPECT_TRUE(parser.ready.empty());
    // the next PES starts afresh and is delivered when the one after begins
    for (int i = 0; i < 3; ++i) {
        std::string pk = packet(i != 1);
        ts_parse_data(pk.data(), 188, parser);
    }
    ASSERT_EQ(parser.ready.size(), 1u);
    EXPECT_LT(parser.ready.front()->data.size(), 400u);
    ts_parser_free(parser);
}

}  // namespace

// FLV has no rate code for most AAC rates: the rate field says 3 whatever
// the rate, and the sequence header carries the real one.
TEST_F(BridgeFixture, AacAtEveryRateGoesOutWithRateCodeThree) {
    for (int rate : {8000, 16000, 32000, 44100, 96000}) {
        const std::string ts = encode("-f lavfi -i testsrc2=size=160x120:rate=30 -f lavfi -i sine=sample_rate=" +
                                      std::to_string(rate) +
                                      " -t 2 -c:v libx264 -preset ultrafast -g 10 -c:a aac -ac 1");
        ASSERT_FALSE(ts.empty()) << rate;
        Collect sink;
        SRTBridge bridge(sink, "test");
        feed(bridge, ts, 3);
        EXPECT_EQ(sink.audio_rate, 3) << rate;
        auto seq = std::find_if(sink.sent.begin(), sink.sent.end(),
                                [](const Sent& s) { return !s.video && s.packet_type == 0; });
        ASSERT_NE(seq, sink.sent.end()) << rate;
        audio_attr a;
        ASSERT_TRUE(rtmp_parse_aac_header(std::string("\xAF\x00", 2) + seq->body, a)) << rate;
        EXPECT_EQ(a.sample_rate, static_cast<uint32_t>(rate));
        EXPECT_GT(std::count_if(sink.sent.begin(), sink.sent.end(),
                                [](const Sent& s) { return !s.video && s.packet_type == 1; }),
                  3)
            << rate;
    }
}

// The program map names the AAC stream long before its first ADTS frame (an
// encoder's audio may start seconds after its video): the hub learns of it
// from the map, so outputs can wait for its header.
TEST_F(BridgeFixture, ProgramMapAnnouncesAacBeforeItsFirstFrame) {
    struct Case {
        const char* name;
        const char* args;
        int acodec;
    };
    const Case cases[] = {
        {"video and AAC", "-f lavfi -i testsrc2=size=320x240:rate=30 -f lavfi -i sine -t 1 -c:v libx264 -c:a aac",
         CODEC_AAC},
        {"video only", "-f lavfi -i testsrc2=size=320x240:rate=30 -t 1 -c:v libx264", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ts = encode(c.args);
        ASSERT_GE(ts.size(), 188u * 4);
        // the tables only: PAT and the PMT ffmpeg puts on PID 0x1000
        std::string tables;
        for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
            const int pid = ((uint8_t(ts[i + 1]) & 0x1F) << 8) | uint8_t(ts[i + 2]);
            if (pid == 0 || pid == 0x1000) tables += ts.substr(i, 188);
        }
        Collect sink;
        SRTBridge bridge(sink, "test");
        bridge.input(tables.data(), tables.size());
        EXPECT_EQ(sink.acodec, c.acodec);
        EXPECT_TRUE(sink.sent.empty());
    }
}

// An encoder puts many AAC frames in one PES (tens at high rates): each
// frame's time comes from the samples before it, within a millisecond of
// its true time, and no two frames share a time.
TEST_F(BridgeFixture, AacFrameTimesFollowTheirSampleCounts) {
    for (int rate : {48000, 96000}) {
        const std::string ts = encode("-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=sample_rate=" +
                                      std::to_string(rate) +
                                      " -t 3 -c:v libx264 -preset ultrafast -g 25 -c:a aac -ac 1");
        ASSERT_FALSE(ts.empty()) << rate;
        Collect sink;
        SRTBridge bridge(sink, "test");
        feed(bridge, ts, 5);
        std::vector<int64_t> times;
        for (const Sent& s : sink.sent)
            if (!s.video && s.packet_type == 1) times.push_back(s.dts);
        ASSERT_GT(times.size(), static_cast<size_t>(rate / 1024)) << rate;
        for (size_t i = 1; i < times.size(); ++i) {
            const double want = static_cast<double>(times[0]) + static_cast<double>(i) * 1024000.0 / rate;
            ASSERT_NEAR(static_cast<double>(times[i]), want, 1.0) << rate << " frame " << i;
            ASSERT_GT(times[i], times[i - 1]) << rate << " frame " << i;
        }
    }
}
