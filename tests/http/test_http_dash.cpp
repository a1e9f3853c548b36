/*
 * Feeds generated FLV clips to the DASH writer and checks the files it leaves: segments, init
 * files, the live.mpd manifest and the recording backup. feed() plays the publisher's part,
 * passing sequence headers and frames in clip order, and ffprobe and decoding checks confirm that
 * the output can be played. The Dash fixture points the static live path at a temporary directory
 * and puts the settings back afterwards. Several tests keep the writer in an inner block, because
 * its destructor does the cleanup or the final backup that they examine next.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "core/config.h"
#include "http/http_dash.h"
#include "hub/rtmp_application.h"
#include "media/flv.h"
#include "rtmp/flv_codec.h"
#include "tests/http/http_test_util.h"
#include "tests/support/flv_fixture.h"

namespace fs = std::filesystem;
using flvfix::Tag;

namespace {

// made once for the whole program
struct Clips {
    flvfix::TempDir scratch;
    std::vector<Tag> av40;   // 40 s, a key frame every 2 s
    std::vector<Tag> av10;   // 10 s, the same
    std::vector<Tag> audio;  // 10 s of AAC alone

    // The options carry over from one clip to the next, so the audio clip keeps the 10 s set for
    // av10 and only turns video off.
    Clips() {
        flvfix::Options o;
        o.seconds = 40;
        av40 = flvfix::make_clip(scratch.path(), o);
        o.seconds = 10;
        av10 = flvfix::make_clip(scratch.path(), o);
        o.video = false;
        audio = flvfix::make_clip(scratch.path(), o);
    }
};

// Built on the first call and not at program start. SetUp() looks for the tools before calling it,
// so nothing is generated on a machine without ffmpeg.
Clips& clips() {
    static Clips c;
    return c;
}

// Sequence headers go to put_spspps() or put_aachdr(), and everything else becomes a frame with
// its timestamp moved by shift. Frames are made and deleted here, one per call. Return values are
// ignored, so a test that cares about them calls the writer itself.
void feed(HTTPDash& d, const std::vector<Tag>& tags, uint32_t shift) {
    for (const Tag& t : tags) {
        if (t.sequence_header()) {
            if (t.video())
                d.put_spspps(kFlvCodecAvc, t.body);
            else
                d.put_aachdr(t.body);
            continue;
        }
        SharedBuffer* f = flvfix::frame_of(t, shift);
        if (t.video())
            d.dash_process_video(f);
        else
            d.dash_process_audio(f);
        delete f;
    }
}

// With the error code, a missing directory gives an empty set instead of an exception.
std::set<std::string> files_in(const std::string& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

// A segment's file name is its start time in milliseconds, and stoll() stops at the dot. Init
// files are left out because stoll() would throw on them. Sorting by number matters, since the set
// is in text order, where "12040" comes before "4040". The extension must be four characters long,
// dot included.
std::vector<int64_t> starts(const std::set<std::string>& names, const std::string& ext) {
    std::vector<int64_t> out;
    for (const std::string& n : names)
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ext) == 0 && n.rfind("init", 0) != 0)
            out.push_back(std::stoll(n));
    std::sort(out.begin(), out.end());
    return out;
}

// ffprobe decodes and counts the frames of what cat writes to the pipe. If it prints nothing,
// atoi() turns that into 0 and the comparison fails.
int decoded_video_frames(const std::string& cat) {
    return std::atoi(flvfix::capture(cat + " | ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                           "stream=nb_read_frames -of csv=p=0 -").c_str());
}

class Dash : public ::testing::Test {
protected:
    void SetUp() override {
        if (!flvfix::have_tools()) GTEST_SKIP() << "ffmpeg not installed";
        ASSERT_FALSE(clips().av40.empty());
        ASSERT_FALSE(clips().audio.empty());
        saved_live = Config::mHttpLivePath;
        Config::mHttpLivePath = work.path() + "/live/";
        meta.address.parse("rtmp://127.0.0.1:1935/live/cam1");
        // The directory is made of host and stream name; the application name "live" from the URL
        // is not part of it.
        dir = Config::mHttpLivePath + "127.0.0.1/cam1";
    }
    // These settings are static and would leak into other tests. Only the live path returns to its
    // saved value, the others to fixed ones; the duration of 3 is what the cut times in these
    // tests rest on.
    void TearDown() override {
        Config::mHttpLivePath = saved_live;
        Config::mDashDuration = 3;
        Config::mRecMode = 0;
        Config::mRecDuration = 1;
        Config::mHttpSSL = false;
    }
    // The init file goes first because a media segment does not carry the codec setup that a
    // decoder needs.
    std::string cat(const std::string& init, const std::string& seg) const {
        return "cat '" + dir + "/" + init + "' '" + dir + "/" + seg + "'";
    }

    http_test::TempWorkDir work;
    std::string saved_live;
    // Passed to the writer's constructor, so tests change it before they create an HTTPDash.
    swapio_meta meta;
    std::string dir;
};

TEST_F(Dash, CutsAtKeyFramesRecyclesAndListsTheLatestFive) {
    {
        HTTPDash d(meta);
        feed(d, clips().av40, 40);
        const auto names = files_in(dir);
        // key frames every 2 s from 40: a cut at the first one 3 s or more
        // after the segment's start; 9 closed, the oldest recycled
        EXPECT_EQ(starts(names, ".m4v"), (std::vector<int64_t>{4040, 8040, 12040, 16040, 20040, 24040, 28040, 32040}));
        const auto audio = starts(names, ".m4a");
        // Audio is cut along with video. An AAC frame of 1024 samples lasts about 23 ms at 44.1
        // kHz, so the first one at or after the cut at 4040 must start less than 30 ms later.
        ASSERT_EQ(audio.size(), 8u);
        EXPECT_GE(audio.front(), 4040);
        EXPECT_LT(audio.front(), 4040 + 30);
        EXPECT_TRUE(names.count("init.m4v") && names.count("init.m4a") && names.count("live.mpd"));
        EXPECT_FALSE(names.count("live.tmp.mpd"));

        const std::string mpd = dir + "/live.mpd";
        EXPECT_TRUE(flvfix::xml_well_formed(mpd));
        const std::string text = flvfix::slurp(mpd);
        EXPECT_NE(text.find("type=\"dynamic\""), std::string::npos);
        // Five entries for video and five for audio. The video segments from 4040 to 12040 are
        // still on disk but no longer listed.
        EXPECT_EQ(flvfix::count_of(text, "<S t="), 10u);
        for (int64_t t : {16040, 20040, 24040, 28040, 32040})
            EXPECT_NE(text.find("<S t=\"" + std::to_string(t) + "\" d=\"4000\"/>"), std::string::npos) << t;
        EXPECT_NE(text.find("media=\"cam1/$Time$.m4a\""), std::string::npos);
        EXPECT_EQ(flvfix::decode_errors(cat("init.m4v", "32040.m4v")), "");
        // 4 s at 25 frames per second.
        EXPECT_EQ(decoded_video_frames(cat("init.m4v", "32040.m4v")), 100);
        EXPECT_EQ(flvfix::decode_errors(cat("init.m4a", std::to_string(audio.back()) + ".m4a")), "");
        // Stands in for a file of the HLS writer, which shares this directory, so that the check
        // after the block can show it survives.
        std::ofstream(dir + "/live.m3u8") << "#EXTM3U\n";
    }
    // teardown takes the DASH files and leaves the HLS writer's
    EXPECT_EQ(files_in(dir), (std::set<std::string>{"live.m3u8"}));
}

TEST_F(Dash, TimestampZeroOpensASegmentAndStaleFilesAreReplaced) {
    fs::create_directories(dir);
    // Left where the first segment will be written; any x still found afterwards would mean that
    // the old content was not cut off.
    std::ofstream(dir + "/0.m4v") << std::string(5000, 'x');
    HTTPDash d(meta);
    feed(d, clips().av10, 0);
    // the key frame at 0 opens the first segment: all 100 frames up to the
    // cut at 4000 are in it, and nothing of the stale file is
    EXPECT_EQ(flvfix::decode_errors(cat("init.m4v", "0.m4v")), "");
    EXPECT_EQ(decoded_video_frames(cat("init.m4v", "0.m4v")), 100);
    EXPECT_EQ(flvfix::slurp(dir + "/0.m4v").find("xxxx"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir + "/4000.m4v"));
}

TEST_F(Dash, AudioOnlyStreamCutsOnAudio) {
    RTMPApplication app;  // has seen no video
    // Set before the writer is created. The application is also declared before the writer, so it
    // outlives it.
    meta.app = &app;
    HTTPDash d(meta);
    feed(d, clips().audio, 0);
    const auto names = files_in(dir);
    EXPECT_TRUE(starts(names, ".m4v").empty());
    const auto audio = starts(names, ".m4a");
    ASSERT_EQ(audio.size(), 3u);  // 10 s in 3 s pieces, the last one still open
    EXPECT_LT(audio[0], 100);
    for (size_t i = 1; i < audio.size(); ++i) {
        // Without video there is no key frame to wait for, so a cut falls on the first audio frame
        // at 3 s or later, at most about one frame late.
        EXPECT_GE(audio[i] - audio[i - 1], 3000);
        EXPECT_LT(audio[i] - audio[i - 1], 3030);
    }
    const std::string text = flvfix::slurp(dir + "/live.mpd");
    EXPECT_EQ(text.find("contentType=\"video\""), std::string::npos);
    EXPECT_EQ(flvfix::count_of(text, "<S t="), 3u);
    EXPECT_EQ(flvfix::decode_errors(cat("init.m4a", std::to_string(audio[1]) + ".m4a")), "");
}

// FLV tags say 44.1 kHz for AAC at any rate: the audio set, its track and
// the decoded segments take the rate of the AudioSpecificConfig.
TEST_F(Dash, AudioRateFromTheAudioSpecificConfig) {
    for (int rate : {8000, 16000, 32000, 96000}) {
        flvfix::TempDir scratch;
        flvfix::Options o;
        o.seconds = 4;
        o.video = false;
        o.audio_rate = rate;
        const std::vector<Tag> tags = flvfix::make_clip(scratch.path(), o);
        ASSERT_FALSE(tags.empty()) << rate;
        // 0xAF is the FLV tag byte for AAC at 44 kHz, 16 bit, stereo. It is the same at every rate
        // in the loop, so the right rate can only come from the config that follows.
        ASSERT_EQ(uint8_t(tags.front().body[0]), 0xAF);
        std::error_code ec;
        // Removes the segments of the previous rate, so audio[0] belongs to this one.
        fs::remove_all(dir, ec);
        RTMPApplication app;
        meta.app = &app;
        {
            HTTPDash d(meta);
            feed(d, tags, 0);
            const auto audio = starts(files_in(dir), ".m4a");
            ASSERT_FALSE(audio.empty()) << rate;
            const std::string text = flvfix::slurp(dir + "/live.mpd");
            EXPECT_NE(text.find("audioSamplingRate=\"" + std::to_string(rate) + "\""), std::string::npos) << text;
            const std::string seg = cat("init.m4a", std::to_string(audio[0]) + ".m4a");
            // Error output is merged in, so a warning breaks the exact comparison too.
            EXPECT_EQ(flvfix::capture(seg + " | ffprobe -v error -show_entries stream=codec_name,sample_rate -of "
                                            "csv=p=0 - 2>&1"),
                      "aac," + std::to_string(rate) + "\n");
            EXPECT_EQ(flvfix::decode_errors(seg), "") << rate;
        }
        // The application ends with this pass of the loop, so the pointer to it must not stay
        // behind in the fixture.
        meta.app = nullptr;
    }
}

TEST_F(Dash, HeadersItCannotUseAreRefused) {
    HTTPDash d(meta);
    const Tag* aac = nullptr;
    for (const Tag& t : clips().av10)
        if (t.sequence_header() && !t.video()) aac = &t;
    ASSERT_NE(aac, nullptr);
    // Both ways of naming H.265 are refused, by its four-character code and by the configured id.
    // The short header gives its length of 7 explicitly, because a string built from the bare
    // literal would end at the first zero byte.
    const struct {
        unsigned codec;
        std::string hdr;
        int result;
    } video[] = {
        {kFourCCHvc1, std::string(40, '\x01'), -1},
        {unsigned(Config::mCodecIdH265), std::string(40, '\x01'), -1},
        {2, std::string(40, '\x01'), -1},                  // not AVC
        {kFlvCodecAvc, std::string("\x17\x00\x00\x00\x00\x01\x64", 7), -1},  // too short
    };
    for (const auto& c : video) EXPECT_EQ(d.put_spspps(c.codec, c.hdr), c.result) << c.codec;
    EXPECT_FALSE(d.has_video_header());
    // Two bytes of tag header leave only one for the AudioSpecificConfig, which needs at least
    // two.
    EXPECT_EQ(d.put_aachdr(std::string("\xaf\x00\x12", 3)), -1);
    EXPECT_EQ(d.put_aachdr(aac->body), 0);
    EXPECT_TRUE(d.has_audio_header());

    // H.265 beside AAC: audio waits for a video key frame that never comes
    for (const Tag& t : clips().av10) {
        if (t.video() || t.sequence_header()) continue;
        SharedBuffer* f = flvfix::frame_of(t);
        // Waiting is not an error: each frame returns 0 and no segment is written, so init.m4a
        // from the accepted header stays the only file.
        EXPECT_EQ(d.dash_process_audio(f), 0);
        delete f;
    }
    EXPECT_EQ(files_in(dir), (std::set<std::string>{"init.m4a"}));
    EXPECT_EQ(d.reset(), 1);
    EXPECT_FALSE(d.has_audio_header());
}

// A stream name of ".." would lead out of the host's directory. The fields are set one by one here
// instead of going through parse(), and the check is that not even the live directory was created.
TEST_F(Dash, NamesThatLeaveTheLiveTreeTouchNothing) {
    for (const char* bad : {"..", "."}) {
        swapio_meta m;
        m.address.address = "127.0.0.1";
        m.address.app = "live";
        m.address.stream = bad;
        {
            HTTPDash d(m);
            feed(d, clips().av10, 0);
        }
        std::error_code ec;
        EXPECT_FALSE(fs::exists(Config::mHttpLivePath, ec)) << bad;
    }
}

// Scheme and port follow the SSL setting. Recording shows as "yes" only when the stream asks for
// it and the mode is 2; mode 1 with the same flag gives "no".
TEST_F(Dash, InfoAndUrl) {
    const uint16_t http = Config::mHttpPort, https = Config::mHttpsPort;
    const struct {
        bool ssl;
        bool record;
        int mode;
        std::string want;
    } cases[] = {
        {false, false, 0, "http://127.0.0.1:" + std::to_string(http) + "/live/cam1.mpd, rec: no)"},
        {true, true, 2, "https://127.0.0.1:" + std::to_string(https) + "/live/cam1.mpd, rec: yes)"},
        {true, true, 1, "https://127.0.0.1:" + std::to_string(https) + "/live/cam1.mpd, rec: no)"},
    };
    for (const auto& c : cases) {
        Config::mHttpSSL = c.ssl;
        Config::mRecMode = c.mode;
        meta.record = c.record;
        HTTPDash d(meta);
        const std::string info = d.get_info(true);
        EXPECT_EQ(info.rfind(c.ssl ? "https-dash(obj: " : "http-dash(obj: ", 0), 0u) << info;
        EXPECT_NE(info.find(", url: " + c.want), std::string::npos) << info;
        // Cuts the expected text after ", rec: ", which is 7 characters long, so that get_url() is
        // compared exactly against the URL part of the row.
        EXPECT_EQ(", url: " + d.get_url() + ", rec: ", ", url: " + c.want.substr(0, c.want.find(", rec: ") + 7));
        EXPECT_EQ(d.get_info(false).find("rec:"), std::string::npos);
    }
}

TEST_F(Dash, RecordingKeepsEverySegmentAndBacksThemUp) {
    Config::mRecMode = 2;
    Config::mRecDuration = 60;  // only the final backup
    meta.record = true;
    const std::string rec = work.path() + "/rec/127.0.0.1/cam1";
    {
        HTTPDash d(meta);
        feed(d, clips().av40, 40);
        const std::string text = flvfix::slurp(dir + "/live.mpd");
        // Nine closed segments each for video and audio; without recording, the same clip lists
        // five of each.
        EXPECT_EQ(flvfix::count_of(text, "<S t="), 18u);  // nothing recycled, every segment listed
    }
    EXPECT_TRUE(starts(files_in(dir), ".m4v").empty());
    std::vector<fs::path> days;
    for (const auto& e : fs::directory_iterator(rec)) days.push_back(e.path());
    ASSERT_EQ(days.size(), 1u);
    std::string chunk;
    // The backup files share one base name inside a directory per day. It is taken from the .info
    // file, as the test cannot know it beforehand.
    for (const auto& e : fs::directory_iterator(days[0]))
        if (e.path().extension() == ".info") chunk = (days[0] / e.path().stem()).string();
    ASSERT_FALSE(chunk.empty());
    for (const char* ext : {".m4a", ".m4v", ".mpd", ".dash"}) EXPECT_TRUE(fs::exists(chunk + ext)) << ext;
    EXPECT_NE(flvfix::slurp(chunk + ".mpd").find("type=\"static\""), std::string::npos);

    // index: audio lines first, offsets the running sum of the sizes
    const std::string box = flvfix::slurp(chunk + ".dash");
    std::istringstream index(flvfix::slurp(chunk + ".info"));
    int64_t offset = 0;
    size_t lines = 0;
    bool seen_video = false;
    std::string last_video;
    for (std::string line; std::getline(index, line);) {
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.back(), '\r');
        line.pop_back();
        // A line reads name|size|offset, so the size lies between the first and the last bar.
        const size_t a = line.find('|'), b = line.rfind('|');
        const std::string name = line.substr(0, a);
        const int64_t size = std::stoll(line.substr(a + 1, b - a - 1));
        EXPECT_EQ(std::stoll(line.substr(b + 1)), offset);
        const bool video = name.find(".m4v") != std::string::npos;
        EXPECT_TRUE(video || !seen_video) << "audio after video: " << name;
        seen_video = seen_video || video;
        if (video) {
            // Each video member overwrites the one before, so after the loop the file holds the
            // last one, the segment named in last_video.
            std::ofstream(work.path() + "/member.m4v", std::ios::binary) << box.substr(size_t(offset), size_t(size));
            last_video = name;
        }
        offset += size;
        ++lines;
    }
    EXPECT_EQ(lines, 18u);
    // The sizes add up to the whole box file, so it holds nothing outside the index.
    EXPECT_EQ(int64_t(box.size()), offset);
    // a member cut out of the box file decodes after the copied init segment
    EXPECT_EQ(last_video, "32040.m4v");
    EXPECT_EQ(flvfix::decode_errors("cat '" + chunk + ".m4v' '" + work.path() + "/member.m4v'"), "");
}

}  // namespace
