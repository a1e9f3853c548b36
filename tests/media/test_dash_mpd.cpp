/*
 * Runs an FLV clip through the DASH writer and checks what it delivers. feed() turns FLV tags into
 * adaptation sets, samples and segment cuts; the writer hands finished files to Sink::cb, which
 * stores them on disk and records names and times. The clip tests read the segments back with
 * external tools and compare them with the same source tags, then search the playlist text. The
 * segment still open is delivered only by the destroy, so it matters when a test takes its
 * playlist or counts files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "media/dash_mpd.h"
#include "tests/media/media_test_util.h"
#include "tests/support/flv_fixture.h"

namespace fs = std::filesystem;
using flvfix::Tag;

namespace {

// 24 s with a key frame every second, B-frames on; made once
const std::vector<Tag>& clip() {
    // The directory is made before the tags so that it exists while the clip is encoded. An empty
    // result is cached too; SetUp reports it.
    static mtest::TempDir dir;
    static std::vector<Tag> tags = [] {
        flvfix::Options o;
        o.seconds = 24;
        o.keyint = 25;
        return flvfix::make_clip(dir.path(), o);
    }();
    return tags;
}

struct Written {
    std::string name;
    int set = 0;
    int64_t start = 0, duration = 0;
};

// Files land below dir as the names say; flush ends are counted.
struct Sink {
    std::string dir;
    std::vector<Written> files;
    int flush_ends = 0;

    static int cb(void* p, int set, const void* data, size_t bytes, int64_t, int64_t dts, int64_t duration,
                  const char* name) {
        auto* s = static_cast<Sink*>(p);
        // Null data marks the end of a flush and brings no file, so this returns before the name
        // is used.
        if (!data) {
            ++s->flush_ends;
            return 0;
        }
        // Names carry a prefix such as cam1/, so the parent directory must exist before the file
        // can be opened.
        fs::path f = fs::path(s->dir) / name;
        fs::create_directories(f.parent_path());
        std::ofstream(f, std::ios::binary).write(static_cast<const char*>(data), std::streamsize(bytes));
        s->files.push_back({name, set, dts, duration});
        return 0;
    }
};

// Set numbers stay -1 until the first sequence header of that kind has been added. avcc keeps the
// video configuration for checking the codecs string.
struct Feed {
    int audio = -1, video = -1;
    std::string avcc;
};

// Sets from the sequence headers, then every frame; a cut at the first key
// frame at least cut_ms after the open segment's start (every key frame when 0).
Feed feed(dash_mpd_t* mpd, const std::vector<Tag>& tags, int64_t cut_ms) {
    Feed f;
    bool open = false;
    int64_t start = 0;
    for (const Tag& t : tags) {
        if (t.sequence_header()) {
            if (t.video() && f.video < 0) {
                // The five bytes dropped are the FLV video head: frame type and codec, packet
                // type, and a 24-bit composition time. Audio drops two, its format byte and packet
                // type.
                f.avcc = t.body.substr(5);
                f.video = dash_mpd_add_video_adaptation_set(mpd, "cam1/", 0x21, 320, 240, f.avcc.data(), f.avcc.size());
            } else if (!t.video() && f.audio < 0) {
                f.audio = dash_mpd_add_audio_adaptation_set(mpd, "cam1/", 0x40, 1, 16, 44100, t.body.data() + 2,
                                                            t.body.size() - 2);
            }
            continue;
        }
        if (t.video()) {
            // With cut_ms 3000 and key frames at 0, 1000, 2000 and 3000, the first opens the
            // segment, the next two lie only 1000 and 2000 past its start, and the one at 3000
            // cuts.
            if (t.key() && (!open || t.timestamp - start >= cut_ms)) {
                // The cut goes in before the key frame, at its time, so the key frame becomes the
                // first sample of the new segment.
                if (open) dash_mpd_input(mpd, f.video, nullptr, 0, t.timestamp, t.timestamp, kDashSegmentCut);
                open = true;
                start = t.timestamp;
            }
            // Frames ahead of the first key frame are dropped, audio included, so that the first
            // segment begins with a picture that decodes alone.
            if (open)
                dash_mpd_input(mpd, f.video, t.body.data() + 5, t.body.size() - 5, t.timestamp + t.cts(), t.timestamp, 0);
        } else if (open) {
            dash_mpd_input(mpd, f.audio, t.body.data() + 2, t.body.size() - 2, t.timestamp, t.timestamp, 0);
        }
    }
    return f;
}

std::string playlist(dash_mpd_t* mpd) {
    std::vector<char> buf(262144);
    int n = dash_mpd_playlist(mpd, buf.data(), buf.size());
    return n < 0 ? std::string() : std::string(buf.data(), size_t(n));
}

// start times of the S elements of the adaptation set of that content type
std::vector<int64_t> timeline(const std::string& mpd, const std::string& kind) {
    std::vector<int64_t> out;
    size_t a = mpd.find("contentType=\"" + kind + "\"");
    if (a == std::string::npos) return out;
    size_t end = mpd.find("</AdaptationSet>", a);
    // A search that finds nothing returns npos, the largest size_t, so p < end also stops the loop
    // then. The marker is 6 characters long, and stoll reads digits up to the closing quote.
    for (size_t p = mpd.find("<S t=\"", a); p < end; p = mpd.find("<S t=\"", p + 1))
        out.push_back(std::stoll(mpd.substr(p + 6)));
    return out;
}

class DashMpd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!flvfix::have_tools()) GTEST_SKIP() << "ffmpeg not installed";
        ASSERT_FALSE(clip().empty()) << "ffmpeg could not make the clip";
        sink.dir = dir.path();
    }
    mtest::TempDir dir;
    Sink sink;
};

TEST_F(DashMpd, SegmentsDecodeWithTheSourceTimes) {
    dash_mpd_t* mpd = dash_mpd_create(kDashDynamic, &Sink::cb, &sink);
    ASSERT_NE(mpd, nullptr);
    Feed f = feed(mpd, clip(), 3000);
    ASSERT_EQ(f.video, 0);
    ASSERT_EQ(f.audio, 1);
    // Taken before the destroy, which flushes the segment still open: the video file at 21000
    // expected below comes from that flush.
    const std::string text = playlist(mpd);
    dash_mpd_destroy(mpd);

    // init segments first, then a segment per set at each cut (3 s apart on 1 s key frames)
    ASSERT_GE(sink.files.size(), 4u);
    EXPECT_EQ(sink.files[0].name, "cam1/init.m4v");
    EXPECT_EQ(sink.files[1].name, "cam1/init.m4a");
    std::vector<int64_t> video_starts;
    for (const Written& w : sink.files)
        if (w.name.size() > 4 && w.name.compare(w.name.size() - 4, 4, ".m4v") == 0 && w.name != "cam1/init.m4v") {
            EXPECT_EQ(w.name, "cam1/" + std::to_string(w.start) + ".m4v");
            video_starts.push_back(w.start);
        }
    EXPECT_EQ(video_starts, (std::vector<int64_t>{0, 3000, 6000, 9000, 12000, 15000, 18000, 21000}));

    // each video segment decodes after the init segment with the source's
    // decode and presentation times and 40 ms per frame
    for (size_t i = 0; i < video_starts.size(); ++i) {
        const int64_t from = video_starts[i], to = i + 1 < video_starts.size() ? video_starts[i + 1] : 1 << 30;
        // A media segment holds no track setup, so the init segment has to come first in the
        // stream.
        const std::string cat = "cat '" + dir.file("cam1/init.m4v") + "' '" + dir.file("cam1/" + std::to_string(from) + ".m4v") + "'";
        EXPECT_EQ(flvfix::decode_errors(cat), "") << from;
        std::istringstream rows(flvfix::capture(cat + " | ffprobe -v error -show_entries packet=pts,dts,duration -of csv=p=0 -"));
        std::vector<std::string> got, want;
        for (std::string line; std::getline(rows, line);)
            if (!line.empty()) got.push_back(line);
        // Times go from milliseconds to a 90 kHz clock: a frame at 40 ms with a composition offset
        // of 80 is expected as 10800,3600,3600, the last being its 40 ms duration.
        for (const Tag& t : clip())
            if (t.video() && !t.sequence_header() && t.timestamp >= from && t.timestamp < to)
                want.push_back(std::to_string((t.timestamp + t.cts()) * 90) + "," + std::to_string(t.timestamp * 90) + ",3600");
        // ffprobe lists packets in decode order
        EXPECT_EQ(got, want) << "segment " << from;
    }
    // audio segments are named by their first frame, which follows the cut
    std::vector<int64_t> audio_starts;
    for (const Written& w : sink.files)
        if (w.set == f.audio && w.name != "cam1/init.m4a") {
            EXPECT_EQ(w.name, "cam1/" + std::to_string(w.start) + ".m4a");
            audio_starts.push_back(w.start);
        }
    ASSERT_EQ(audio_starts.size(), video_starts.size());
    for (size_t i = 0; i < audio_starts.size(); ++i) {
        EXPECT_GE(audio_starts[i], video_starts[i]);
        EXPECT_LT(audio_starts[i], video_starts[i] + 100);  // the encoder's priming delays the first
        const std::string cat = "cat '" + dir.file("cam1/init.m4a") + "' '" +
                                dir.file("cam1/" + std::to_string(audio_starts[i]) + ".m4a") + "'";
        EXPECT_EQ(flvfix::decode_errors(cat), "");
    }

    // the MPD before teardown: every set, codecs from the configurations
    const std::string path = dir.file("live.mpd");
    std::ofstream(path) << text;
    EXPECT_TRUE(flvfix::xml_well_formed(path)) << text;
    EXPECT_NE(text.find("type=\"dynamic\""), std::string::npos);
    char codecs[32];
    // Bytes 1 to 3 of the configuration are profile, compatibility flags and level; 64 00 1F gives
    // avc1.64001F. The casts keep a char of 0x80 or more from going negative and printing as eight
    // digits.
    snprintf(codecs, sizeof codecs, "avc1.%02X%02X%02X", uint8_t(f.avcc[1]), uint8_t(f.avcc[2]), uint8_t(f.avcc[3]));
    EXPECT_NE(text.find(std::string("codecs=\"") + codecs + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("codecs=\"mp4a.40.2\""), std::string::npos);
    EXPECT_NE(text.find("media=\"cam1/$Time$.m4v\""), std::string::npos);
    EXPECT_NE(text.find("initialization=\"cam1/init.m4a\""), std::string::npos);
}

TEST_F(DashMpd, DynamicListsTheLatestFiveStaticListsAll) {
    for (int flags : {kDashDynamic, kDashStatic}) {
        SCOPED_TRACE(flags);
        Sink s;
        s.dir = dir.path() + "/" + std::to_string(flags);
        dash_mpd_t* mpd = dash_mpd_create(flags, &Sink::cb, &s);
        feed(mpd, clip(), 0);  // a segment per second
        const std::string text = playlist(mpd);
        const std::string path = s.dir + "/live.mpd";
        std::ofstream(path) << text;
        EXPECT_TRUE(flvfix::xml_well_formed(path));
        std::vector<int64_t> all;
        // 24 key frames make 23 cuts, so segments 0 to 22000 are complete. The dynamic list is
        // then 18000 to 22000.
        for (int64_t t = 0; t < 23000; t += 1000) all.push_back(t);  // the open one is not listed yet
        const std::vector<int64_t> expect =
            flags == kDashDynamic ? std::vector<int64_t>(all.end() - 5, all.end()) : all;
        EXPECT_EQ(timeline(text, "video"), expect);
        // Only the count is compared, because audio segments start at their first frame and not
        // exactly at the cut.
        EXPECT_EQ(timeline(text, "audio").size(), expect.size());
        EXPECT_EQ(s.flush_ends, 23);  // the destroy's flush comes later
        if (flags == kDashStatic) {
            EXPECT_NE(text.find("type=\"static\""), std::string::npos);
            // a player reads both tracks from it
            std::string probe = flvfix::capture("cd '" + s.dir + "' && timeout 60 ffprobe -v error -show_entries "
                                                "stream=codec_name -of csv=p=0 live.mpd");
            EXPECT_NE(probe.find("h264"), std::string::npos) << probe;
            EXPECT_NE(probe.find("aac"), std::string::npos) << probe;
        }
        dash_mpd_destroy(mpd);
    }
}

TEST(DashMpdArgs, RefusesWhatItCannotWrite) {
    Sink s;
    mtest::TempDir dir;
    s.dir = dir.path();
    dash_mpd_t* mpd = dash_mpd_create(kDashDynamic, &Sink::cb, &s);
    // 0x12 0x10 reads as object type 2, rate index 4 (44100 Hz) and 2 channels, which matches the
    // arguments. The audio refusals thus come from the type 0x41 and from the zero length.
    const std::string asc = mtest::bytes({0x12, 0x10});
    const std::string avcc = mtest::bytes({1, 0x64, 0, 0x1f, 0xff, 0xe1, 0});
    EXPECT_EQ(dash_mpd_add_audio_adaptation_set(mpd, "s/", 0x41, 2, 16, 44100, asc.data(), asc.size()), -1);
    EXPECT_EQ(dash_mpd_add_audio_adaptation_set(mpd, "s/", 0x40, 2, 16, 44100, asc.data(), 0), -1);
    EXPECT_EQ(dash_mpd_add_video_adaptation_set(mpd, "s/", 0x24, 320, 240, avcc.data(), avcc.size()), -1);
    EXPECT_EQ(dash_mpd_add_video_adaptation_set(mpd, "s/", 0x21, 320, 240, avcc.data(), 3), -1);
    // A refused set must not write an init segment, nor use up a number: the next accepted one is
    // set 0.
    EXPECT_TRUE(s.files.empty());
    EXPECT_EQ(dash_mpd_add_video_adaptation_set(mpd, "s/", 0x21, 320, 240, avcc.data(), avcc.size()), 0);
    EXPECT_EQ(dash_mpd_input(mpd, 7, "x", 1, 0, 0, 0), -1);
    EXPECT_EQ(dash_mpd_input(mpd, 0, nullptr, 0, 0, 0, 0), -1);
    char tiny[16];
    EXPECT_EQ(dash_mpd_playlist(mpd, tiny, sizeof tiny), -1);
    EXPECT_EQ(dash_mpd_create(kDashDynamic, nullptr, nullptr), nullptr);
    // a cut without pending samples writes no segment but still ends the flush
    EXPECT_EQ(dash_mpd_input(mpd, 0, nullptr, 0, 5, 5, kDashSegmentCut), 0);
    // The single file is the init segment written when the video set was added.
    EXPECT_EQ(s.files.size(), 1u);
    EXPECT_EQ(s.flush_ends, 1);
    dash_mpd_destroy(mpd);
}

}  // namespace
