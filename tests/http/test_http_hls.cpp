/*
 * Runs real encoded clips through HTTPHls and inspects the transport stream segments it leaves on
 * disk. ffmpeg makes an FLV clip, flv_tags cuts it into tags, and feed passes these on as headers
 * and frames. The tests then parse packets by hand or let ffmpeg and ffprobe read the result. The
 * fixture points the global Config at a temporary directory with one-second segments, and skips
 * the test where ffmpeg is missing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "http/http_hls.h"
#include "http_test_util.h"
#include "media/flv.h"
#include "media/shared_buffer.h"

namespace fs = std::filesystem;

namespace {

struct Tag {
    uint8_t type;
    uint32_t ts;
    std::string body;
};

std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<Tag> flv_tags(const std::string& flv) {
    std::vector<Tag> out;
    // Skips the 9-byte FLV file header and the 4-byte size field after it.
    size_t at = 13;
    while (at + 11 <= flv.size()) {
        const auto b = [&](size_t i) { return static_cast<uint8_t>(flv[at + i]); };
        const uint32_t size = b(1) << 16 | b(2) << 8 | b(3);
        // The fourth time byte is the top one: 02 03 04 01 reads as 0x01020304. It is widened
        // before the shift, since a value from 0x80 up would overflow int.
        const uint32_t ts = (b(4) << 16 | b(5) << 8 | b(6)) | (uint32_t(b(7)) << 24);
        if (at + 11 + size > flv.size()) break;
        out.push_back({b(0), ts, flv.substr(at + 11, size)});
        at += 11 + size + 4;
    }
    return out;
}

// Takes the global values when constructed, before SetUp replaces them, and writes them back when
// destroyed, so a failed or skipped test does not leak its settings into the next one.
struct Settings {
    int duration = Config::mHlsDuration, segment = Config::mHlsSegment, cache = Config::mHlsLiveCache;
    std::string live = Config::mHttpLivePath;
    ~Settings() {
        Config::mHlsDuration = duration;
        Config::mHlsSegment = segment;
        Config::mHlsLiveCache = cache;
        Config::mHttpLivePath = live;
    }
};

// Feeds FLV tags the way the fan-out does: headers first, then every frame.
void feed(HTTPHls& hls, const std::vector<Tag>& tags, uint32_t offset = 0) {
    SharedBuffer f;
    for (const Tag& t : tags) {
        f.auto_size(t.body.size());
        memcpy(f.data, t.body.data(), t.body.size());
        f.length = t.body.size();
        f.kind = 2;
        f.msg_type = t.type;
        // The offset lets a second clip follow the first on one timeline.
        f.timestamp = t.ts + offset;
        if (t.type == kMsgAudio) {
            // Codec data is handed over before the tag carrying it is processed, because audio
            // frames are refused until a header has been accepted.
            if (f.is_audio_sequence_header()) hls.put_aachdr(t.body);
            else if ((uint8_t(t.body[0]) >> 4) == 7 || (uint8_t(t.body[0]) >> 4) == 8) hls.put_pcmhdr(uint8_t(t.body[0]) >> 4);
            hls.ts_process_audio(&f);
        } else if (t.type == kMsgVideo) {
            if (f.is_video_sequence_header()) hls.put_spspps(7, t.body);
            hls.ts_process_video(&f);
        }
    }
}

// The 13-bit PID is the low five bits of byte 1 and the whole of byte 2: 0x41 0x01 gives 0x101.
int pid_of(const std::string& s, size_t at) { return (uint8_t(s[at + 1]) & 0x1F) << 8 | uint8_t(s[at + 2]); }

// Returns the sorted stream types of the first packet on PID 0x1000, or an empty list if there is
// none. It expects the section to fit in that packet, directly after the 4-byte header and a zero
// pointer byte.
std::vector<int> pmt_types(const std::string& seg) {
    for (size_t at = 0; at + 188 <= seg.size(); at += 188) {
        if (pid_of(seg, at) != 0x1000) continue;
        const size_t s = at + 5;
        const int sl = (uint8_t(seg[s + 1]) & 0x0F) << 8 | uint8_t(seg[s + 2]);
        std::vector<int> types;
        // Entries start 12 bytes into the section and end before its 4-byte CRC; stepping by 5
        // assumes no descriptors. With two streams the section length is 23, so entries lie at s +
        // 12 and s + 17 and the loop ends at s + 22.
        for (size_t e = s + 12; e + 5 <= s + 3 + sl - 4; e += 5) types.push_back(uint8_t(seg[e]));
        std::sort(types.begin(), types.end());
        return types;
    }
    return {};
}

class HttpHls : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg not installed";
        Config::mHttpLivePath = wd.path() + "/live/";
        Config::mHlsDuration = 1;
        Config::mHlsSegment = 3;
        Config::mHlsLiveCache = 100;  // nothing is deleted while the test looks
    }
    // Three seconds at 25 frames with a key frame every 25 frames give key frames at 0, 1 and 2
    // seconds; without B-frames the tags are in display order. aac_rate is ignored for other
    // codecs, which are made 8 kHz mono.
    std::vector<Tag> clip(const std::string& audio, int aac_rate = 44100) {
        const std::string out = wd.path() + "/clip.flv";
        const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=sample_rate=" +
                                std::string(audio == "aac" ? std::to_string(aac_rate) : "8000") +
                                " -t 3 -c:v libx264 -preset ultrafast -g 25 -bf 0 -pix_fmt yuv420p -c:a " + audio +
                                (audio == "aac" ? "" : " -ar 8000 -ac 1") + " -f flv '" + out + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return flv_tags(slurp(out));
    }
    std::string dir() const { return wd.path() + "/live/127.0.0.1/cam1/"; }
    static std::string run(const std::string& cmd) {
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
        return out;
    }

    Settings settings;
    http_test::TempWorkDir wd;
};

}  // namespace

TEST_F(HttpHls, SegmentsStartWithTablesAndDelimitedKeyFramesAndDecode) {
    swapio_meta meta;
    meta.address.parse("rtmp://127.0.0.1/live/cam1");
    const std::vector<Tag> tags = clip("aac");
    ASSERT_GT(tags.size(), 100u);
    {
        // The inner block destroys the output before the last check, which expects its files to be
        // gone.
        HTTPHls hls(meta);
        hls.set_has_video([] { return true; });
        hls.add_track(CODEC_AAC, CODEC_H264);
        feed(hls, tags);
        EXPECT_TRUE(hls.has_audio_header() && hls.has_video_header());
        EXPECT_EQ(hls.get_url(), hls.get_url());
        // key frames a second apart: segments 0 and 1 are finished
        std::string all;
        for (int n = 0; n < 2; ++n) {
            const std::string seg = slurp(dir() + std::to_string(n) + ".ts");
            ASSERT_GT(seg.size(), 188u * 10) << n;
            ASSERT_EQ(seg.size() % 188, 0u);
            EXPECT_EQ(pid_of(seg, 0), 0);
            EXPECT_EQ(pid_of(seg, 188), 0x1000);
            EXPECT_EQ(pmt_types(seg), (std::vector<int>{0x0F, 0x1B}));
            // the first frame is the key frame, delimiter first, random access marked
            const size_t p = 376;
            // Packets 0 and 1 hold the tables, so the first media packet starts at 376.
            EXPECT_EQ(pid_of(seg, p), 0x101) << n;
            // Bit 0x40 of the adaptation flags is the random access indicator; the byte before
            // them is the length of the field.
            EXPECT_TRUE(uint8_t(seg[p + 5]) & 0x40) << n;
            const size_t es = p + 5 + uint8_t(seg[p + 4]);
            // A PES header is 9 bytes plus the count in its ninth byte; a count of 10 puts the
            // video data at es + 19.
            const size_t body = es + 9 + uint8_t(seg[es + 8]);
            EXPECT_EQ(seg.substr(body, 6), std::string("\x00\x00\x00\x01\x09\xF0", 6)) << n;
            all += seg;
        }
        const std::string joined = wd.path() + "/joined.ts";
        std::ofstream(joined, std::ios::binary) << all;
        const std::string cmd = "ffmpeg -v error -i '" + joined + "' -f null - 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        std::string errors;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) errors.append(buf, n);
        pclose(p);
        EXPECT_EQ(errors, "");
    }
    // the live files go with the output
    EXPECT_FALSE(fs::exists(dir() + "0.ts"));
}

// FLV tags say 44.1 kHz for AAC at any rate: the ADTS headers of the
// segments carry the rate of the AudioSpecificConfig, and they decode.
TEST_F(HttpHls, AdtsRateFromTheAudioSpecificConfig) {
    swapio_meta meta;
    meta.address.parse("rtmp://127.0.0.1/live/cam1");
    for (int rate : {8000, 16000, 32000, 96000}) {
        const std::vector<Tag> tags = clip("aac", rate);
        ASSERT_GT(tags.size(), 100u);
        for (const Tag& t : tags) {
            if (t.type == kMsgAudio) {
                // 0xAF holds the AAC format and the 44.1 kHz rate index, so the true rate has to
                // come from the configuration record.
                ASSERT_EQ(uint8_t(t.body[0]), 0xAF);
            }
        }
        HTTPHls hls(meta);
        hls.set_has_video([] { return true; });
        hls.add_track(CODEC_AAC, CODEC_H264);
        feed(hls, tags);
        const std::string seg = dir() + "0.ts";
        ASSERT_TRUE(fs::exists(seg)) << rate;
        // the stream as the program lists it and as itself: one line each
        const std::string seen = run("ffprobe -v error -select_streams a -show_entries stream=codec_name,sample_rate "
                                     "-of csv=p=0 '" + seg + "' 2>&1");
        EXPECT_EQ(seen.substr(0, seen.find('\n')), "aac," + std::to_string(rate)) << seen;
        EXPECT_EQ(run("ffmpeg -v error -i '" + seg + "' -f null - 2>&1"), "") << rate;
    }
}

TEST_F(HttpHls, AudioCodecChangeCutsAndRebuildsPmt) {
    swapio_meta meta;
    meta.address.parse("rtmp://127.0.0.1/live/cam1");
    const std::vector<Tag> aac = clip("aac");
    const std::vector<Tag> alaw = clip("pcm_alaw");
    HTTPHls hls(meta);
    hls.set_has_video([] { return true; });
    feed(hls, aac);
    // a republish with G.711 on the same output, times going on
    feed(hls, alaw, 3000);
    // the first segment after the change carries only the new type
    bool seen_old = false, seen_new = false;
    // Stops before the last segment, which has no successor yet and may still be open.
    for (int n = 0;; ++n) {
        const std::string path = dir() + std::to_string(n) + ".ts";
        if (!fs::exists(path) || !fs::exists(dir() + std::to_string(n + 1) + ".ts")) break;
        const std::vector<int> types = pmt_types(slurp(path));
        if (types == std::vector<int>{0x0F, 0x1B}) {
            EXPECT_FALSE(seen_new) << "old type after the change in " << n;
            seen_old = true;
        } else {
            // A segment listing both 0x0F and 0x90 would fail here, which is how a missing cut
            // would show.
            EXPECT_EQ(types, (std::vector<int>{0x1B, 0x90})) << n;
            seen_new = true;
        }
    }
    EXPECT_TRUE(seen_old);
    EXPECT_TRUE(seen_new);
}

TEST_F(HttpHls, BadHeadersRefuseFrames) {
    swapio_meta meta;
    meta.address.parse("rtmp://127.0.0.1/live/cam1");
    HTTPHls hls(meta);
    // One configuration byte is too short; an AudioSpecificConfig takes at least two.
    EXPECT_EQ(hls.put_aachdr(std::string("\xAF\x00\x12", 3)), -1);
    SharedBuffer f;
    f.auto_size(10);
    memcpy(f.data, "\xAF\x01xxxxxxxx", 10);
    f.length = 10;
    f.msg_type = kMsgAudio;
    f.timestamp = 40;
    EXPECT_EQ(hls.ts_process_audio(&f), -1);
    EXPECT_EQ(hls.put_spspps(7, std::string("\x17\x00\x00\x00\x00", 5)), -1);
    EXPECT_EQ(hls.put_spspps(2, std::string("\x22\x00\x00\x00\x00", 5)), -1);
    EXPECT_EQ(hls.put_pcmhdr(3), -1);
    EXPECT_EQ(hls.put_pcmhdr(8), 0);
    // The same bytes pass once put_pcmhdr has accepted 8: an accepted header opens the way, not
    // the format bits of the frame itself.
    EXPECT_EQ(hls.ts_process_audio(&f), 0);
}
