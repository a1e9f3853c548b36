/*
 * These tests push hand-made frames through an RTMPSwapIo and check which of them it queues, which
 * writers it builds and what ends up in the mp4 recordings. Frames enter through put(), wait in a
 * queue limited by Config::mIoShrink, and reach the writers when process() runs or the object is
 * deleted. Config is shared by the whole process, so a test that changes it holds a Settings
 * object. Tests that record change into a scratch directory first, set Config before build(), and
 * delete the RTMPSwapIo before they look at its files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "http/rtmp_swap_io.h"
#include "hub_test_util.h"
#include "tests/media/aac_rates.h"
#include "tests/support/scratch.h"

namespace {

struct App : RTMPApplication {
    App() { inital("rtmp://127.0.0.1/rec/cam1"); }
};

// Takes a copy of the shared Config values when constructed and puts them back when destroyed, so
// one case can't leak its settings into the next. Declare it before the first Config assignment;
// declared first in a scope, it is also destroyed last, after the objects that ran under the
// changed values.
struct Settings {
    int shrink = Config::mIoShrink, recmode = Config::mRecMode;
    bool hls = Config::mHasHls, dash = Config::mHasDash, http = Config::mHttpEnable, ssl = Config::mHttpSSL;
    ~Settings() {
        Config::mIoShrink = shrink;
        Config::mRecMode = recmode;
        Config::mHasHls = hls;
        Config::mHasDash = dash;
        Config::mHttpEnable = http;
        Config::mHttpSSL = ssl;
    }
};

// k key, p inter, a audio; the timestamp names the frame
int put(RTMPSwapIo& io, App& app, char kind, uint32_t ts) {
    // Only k, p and a are meaningful: another letter would get an AAC body here but be sent as a
    // video message by the next line.
    const std::string body = kind == 'k' ? hubtest::avc_key() : kind == 'p' ? hubtest::avc_inter() : hubtest::aac_frame();
    SharedBuffer* f = hubtest::make_frame(app, kind == 'a' ? kMsgAudio : kMsgVideo, ts, body);
    const int rc = io.put_data(f);
    // The frame goes back to the application's cache whether it was queued or refused, so put()
    // leaves its callers nothing to release.
    app.put_shared_cache(f);
    return rc;
}

}  // namespace

TEST(RTMPSwapIo, RecordPathIndexOfStreamName) {
    struct Case {
        const char* name;
        size_t paths;
        int index;
    };
    // The index must be usable for the given number of paths: no paths gives -1, a single path can
    // only give 0, and an empty name still gets index 0. The name with two 0xFF bytes checks that
    // characters above 127 don't produce an index outside 0 to 2.
    const Case cases[] = {{"ab", 2, 1}, {"", 2, 0}, {"ab", 0, -1}, {"\xFF\xFF", 3, 2}, {"cam1", 1, 0}};
    for (const Case& c : cases) EXPECT_EQ(RTMPSwapIo::path_index_of(c.name, c.paths), c.index) << c.name;
}

TEST(RTMPSwapIo, DropRuleKeepsKeyFrames) {
    struct Case {
        const char* name;
        int limit;
        std::string frames;  // one letter per frame, timestamps 1, 2, ...
        std::vector<int> results;
        std::deque<uint32_t> queued;
    };
    // audio weighs a slot per eight frames (a TS encoder's PES bursts)
    const std::string burst(17, 'a');
    // Expected results for 18 audio frames at limit 2. Before the 17th frame 16 are queued, which
    // weigh 16 / 8 = 2 slots and are still within the limit; before the 18th the 17 queued ones
    // weigh more than 2, so it is refused.
    std::vector<int> burst_over(17, 0);
    burst_over.push_back(-1);
    // Holds the timestamps 1 to 18, from which the cases cut their expected queues: without the
    // last it is 1 to 17, without the first 2 to 18, and the first ten are 1 to 10.
    std::deque<uint32_t> upto;
    for (uint32_t t = 1; t <= 18; ++t) upto.push_back(t);
    // A non-key frame is refused once the queued weight is above the limit, not when it reaches
    // it: with limit 2, "kpppp" takes a third frame at weight 2 and refuses the fourth at weight
    // 3. A key frame is always taken and may push out another frame first. In "kppk" that is frame
    // 3, the newest inter frame, so frame 2 can still be decoded from frame 1. In "kaak" the
    // weight is only 1.25, so nothing has to go.
    const Case cases[] = {
        // video waits for a key frame at the start
        {"start waits for a key frame", 8, "ppkp", {-1, -1, 0, 0}, {3, 4}},
        {"full queue drops non-key frames", 2, "kpppp", {0, 0, 0, -1, -1}, {1, 2, 3}},
        {"full queue drops audio past its slots", 2, burst + "a", burst_over, {upto.begin(), upto.end() - 1}},
        {"an audio burst beside video fits", 2, "k" + std::string(10, 'a'),
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1}, {upto.begin(), upto.begin() + 10}},
        {"key evicts the oldest non-key", 2, burst + "k", std::vector<int>(18, 0), {upto.begin() + 1, upto.end()}},
        {"key evicts the newest inter frame", 2, "kppk", {0, 0, 0, 0}, {1, 2, 4}},
        {"key evicts nothing after a key and audio", 2, "kaak", {0, 0, 0, 0}, {1, 2, 3, 4}},
        {"limit 0 queues into an empty queue only", 0, "kpak", {0, -1, -1, 0}, {1, 4}},
    };
    for (const Case& c : cases) {
        Settings s;
        Config::mIoShrink = c.limit;
        App app;
        // Each case needs a new object, because waiting for the first key frame is state that
        // lasts beyond a single frame. Without build() there are no writers, so only the queue is
        // under test.
        RTMPSwapIo io;
        std::vector<int> results;
        for (size_t i = 0; i < c.frames.size(); ++i)
            results.push_back(put(io, app, c.frames[i], static_cast<uint32_t>(i + 1)));
        EXPECT_EQ(results, c.results) << c.name;
        EXPECT_EQ(io.queued_times(), c.queued) << c.name;
        // a batch empties the queue whatever the writers
        EXPECT_EQ(io.process(), static_cast<int>(c.queued.size())) << c.name;
        EXPECT_EQ(io.queued_frames(), 0u) << c.name;
    }
}

TEST(RTMPSwapIo, WritersNeedHttpAndRecordingNeedsRecordStream) {
    struct Case {
        const char* name;
        bool http, record;
        int recmode;
        bool hls, recording;
    };
    // HTTP is the outer switch: with it off, neither HLS nor a recording is built, even for a
    // record stream. With it on, HLS follows its own setting, while a recording needs both the
    // record flag and the recording mode.
    const Case cases[] = {
        {"http off: no writers", false, true, 0, false, false},
        {"live stream never records", true, false, 1, true, false},
        {"record stream in mp4 mode", true, true, 1, true, true},
    };
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/lumen-swapio-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // Recordings are written below the current directory, so the test moves into the scratch
    // directory before it builds anything.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    for (const Case& c : cases) {
        Settings s;
        Config::mHttpEnable = c.http;
        Config::mHttpSSL = false;
        Config::mHasHls = true;
        Config::mHasDash = false;
        Config::mRecMode = c.recmode;
        App app;
        RTMPSwapIo io;
        swapio_meta meta;
        meta.record = c.record;
        meta.address.parse("rtmp://127.0.0.1/rec/cam1");
        meta.app = &app;
        io.build(meta);
        EXPECT_EQ(io.hls() != nullptr, c.hls) << c.name;
        EXPECT_EQ(io.recording(), c.recording) << c.name;
        EXPECT_EQ(meta.path_index, -1) << c.name;
    }
    // Go back before the removal, or the process would be left standing in a deleted directory and
    // later relative paths would fail.
    EXPECT_EQ(chdir(old), 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

namespace {

// Adds up the sizes of the files below root whose extension is ext, written with its dot as in
// ".mp4". A root that doesn't exist counts as 0 bytes, so a recording that was never made shows up
// as a size and not as an exception.
uintmax_t total_size(const std::string& root, const std::string& ext) {
    uintmax_t n = 0;
    std::error_code ec;
    if (!std::filesystem::exists(root, ec)) return 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec))
        if (e.is_regular_file() && e.path().extension() == ext) n += e.file_size();
    return n;
}

}  // namespace

// A stream torn down before the HTTP worker drained its queue (the server's
// stop) still gets the queued frames into the recording: the file is the
// same as one whose frames were written before the teardown.
TEST(RTMPSwapIo, TeardownWritesQueuedFramesIntoTheRecording) {
    char tmpl[] = "/tmp/lumen-swapio-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // Indexed by drained: entry 0 is the stream deleted with 50 frames still queued, entry 1 the
    // one whose frames were processed first.
    uintmax_t sizes[2] = {0, 0};
    for (int drained = 0; drained < 2; ++drained) {
        Settings s;
        Config::mHttpEnable = true;
        Config::mHttpSSL = false;
        Config::mHasHls = false;
        Config::mHasDash = false;
        Config::mRecMode = 1;
        // High enough that nothing is dropped: 50 audio frames weigh only 50 / 8 = 6.25 slots. A
        // dropped frame would make the two files differ for another reason than the teardown.
        Config::mIoShrink = 1000;
        const std::string stream = "cam" + std::to_string(drained);
        {
            App app;
            // Allocated with new so that the test picks the moment of teardown; the application it
            // points to through meta must live until then.
            auto* io = new RTMPSwapIo();
            swapio_meta meta;
            meta.record = true;
            meta.address.parse("rtmp://127.0.0.1/rec/" + stream);
            meta.app = &app;
            io->build(meta);
            ASSERT_TRUE(io->recording());
            io->put_aachdr(10, false, hubtest::aac_header());
            for (uint32_t ts = 1; ts <= 50; ++ts) ASSERT_EQ(put(*io, app, 'a', ts * 23), 0);
            if (drained) {
                EXPECT_EQ(io->process(), 50);
            } else {
                EXPECT_EQ(io->queued_frames(), 50u);
            }
            // For the undrained stream this is the step under test, since no process() call has
            // written its frames. It also has to come before the size is read, because the
            // recording is finished here.
            delete io;
        }
        sizes[drained] = total_size(dir + "/rec/127.0.0.1/" + stream, ".mp4");
    }
    // Equal sizes alone would also hold for two missing files, so the drained recording must first
    // be larger than 500 bytes.
    EXPECT_GT(sizes[1], 50u * 10u);
    EXPECT_EQ(sizes[0], sizes[1]);
    EXPECT_EQ(chdir(old), 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// The recording's audio track runs on the rate of the AudioSpecificConfig,
// not on the 44.1 kHz that the tag's rate field says for every AAC rate.
TEST(RTMPSwapIo, RecordedAacTrackTakesTheConfigRate) {
    char tmpl[] = "/tmp/lumen-swapio-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    for (const aactest::Rate& r : aactest::rates()) {
        Settings s;
        Config::mHttpEnable = true;
        Config::mHttpSSL = false;
        Config::mHasHls = false;
        Config::mHasDash = false;
        Config::mRecMode = 1;
        Config::mIoShrink = 1000;
        const std::string stream = "r" + std::to_string(r.hz);
        {
            App app;
            auto* io = new RTMPSwapIo();
            swapio_meta meta;
            meta.record = true;
            meta.address.parse("rtmp://127.0.0.1/rec/" + stream);
            meta.app = &app;
            io->build(meta);
            ASSERT_TRUE(io->recording());
            io->put_aachdr(10, false, aactest::flv_header(r));
            // The 64 ms spacing is the same for every rate, so the expected time base can only
            // come from the config header and not from the timestamps.
            for (uint32_t ts = 1; ts <= 20; ++ts) ASSERT_EQ(put(*io, app, 'a', ts * 64), 0);
            EXPECT_EQ(io->process(), 20);
            delete io;
        }
        // the frames are not real AAC: only the track's time base is asked for
        std::string file;
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir + "/rec/127.0.0.1/" + stream, ec))
            if (e.is_regular_file() && e.path().extension() == ".mp4") file = e.path().string();
        ASSERT_FALSE(file.empty()) << r.hz;
        // ffprobe prints one line per stream, for example 1/48000 for a 48000 Hz config. Comparing
        // the whole output therefore also shows that the file holds one track only. The test needs
        // ffprobe on the search path.
        EXPECT_EQ(scratch::capture("ffprobe -v error -show_entries stream=time_base -of csv=p=0 '" + file + "' 2>/dev/null"),
                  "1/" + std::to_string(r.hz) + "\n");
    }
    EXPECT_EQ(chdir(old), 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

namespace {

// A real AVC sequence header (320x240, baseline): the recording reads the
// picture size from its SPS.
const std::string kAvcHeader(
    "\x17\x00\x00\x00\x00\x01\x42\xc0\x0d\xff\xe1\x00\x18\x67\x42\xc0\x0d\xd9\x01\x41\xfb\x01\x10\x00\x00\x03\x00\x10"
    "\x00\x00\x03\x03\x20\xf1\x42\xa4\x80\x01\x00\x05\x68\xcb\x83\xcb\x20",
    45);

// the number of track boxes in each recording below root, by file name
std::vector<int> tracks_per_file(const std::string& root) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec))
        if (e.is_regular_file() && e.path().extension() == ".mp4") files.push_back(e.path().string());
    // Directory iteration has no defined order. File names carry the second in which a recording
    // began, so sorting them puts the files of one stream in the order they were written.
    std::sort(files.begin(), files.end());
    std::vector<int> out;
    for (const std::string& f : files) {
        const std::string data = scratch::read_file(f);
        int n = 0;
        // Searches the raw bytes for the box type and steps over the four characters of each
        // match. Frame bodies used with this helper must not contain that word, or they would be
        // counted as tracks.
        for (size_t at = data.find("trak"); at != std::string::npos; at = data.find("trak", at + 4)) ++n;
        out.push_back(n);
    }
    return out;
}

}  // namespace

// Audio that starts seconds after the video: a track the stream announced
// is waited for and gets into the first file; one nobody announced starts
// the next file, at a key frame, with both tracks.
TEST(RTMPSwapIo, LateAudioGetsIntoTheRecording) {
    // The tracks list has one entry per expected file: {2} is a single file with both tracks, {1,
    // 2} a video-only file followed by one with video and audio.
    struct Case {
        const char* name;
        bool announced;
        std::vector<int> tracks;
    };
    const Case cases[] = {{"announced", true, {2}}, {"not announced", false, {1, 2}}};
    char tmpl[] = "/tmp/lumen-swapio-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    int n = 0;
    for (const Case& c : cases) {
        Settings s;
        Config::mHttpEnable = true;
        Config::mHttpSSL = false;
        Config::mHasHls = false;
        Config::mHasDash = false;
        Config::mRecMode = 1;
        Config::mIoShrink = 1000;
        const std::string stream = "late" + std::to_string(n++);
        {
            App app;
            auto* io = new RTMPSwapIo();
            swapio_meta meta;
            meta.record = true;
            meta.address.parse("rtmp://127.0.0.1/rec/" + stream);
            meta.app = &app;
            io->build(meta);
            ASSERT_TRUE(io->recording());
            // The announcement comes before any header or frame, so the recording knows about the
            // audio track before it could start a file without it.
            if (c.announced) io->add_track(CODEC_AAC, CODEC_H264);
            io->put_spspps(7, false, kAvcHeader);
            // 3 s of video, a key frame a second; then audio joins
            for (uint32_t ts = 0; ts < 3000; ts += 40) ASSERT_EQ(put(*io, app, ts % 1000 ? 'p' : 'k', ts), 0);
            // Emptying the queue here hands all the early video to the recording before the audio
            // header arrives; otherwise the audio wouldn't be late from the writer's point of
            // view.
            EXPECT_EQ(io->process(), 75);
            // recordings are named by the second they begin
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            io->put_aachdr(10, false, hubtest::aac_header());
            // The first frame of this part, at 3000, is a key frame, so a second file has a place
            // to begin as soon as audio is known. Each audio frame lies 20 ms after its video
            // frame, which keeps the timestamps rising; 75 of each kind make the 150 expected
            // below.
            for (uint32_t ts = 3000; ts < 6000; ts += 40) {
                ASSERT_EQ(put(*io, app, ts % 1000 ? 'p' : 'k', ts), 0);
                ASSERT_EQ(put(*io, app, 'a', ts + 20), 0);
            }
            EXPECT_EQ(io->process(), 150);
            delete io;
        }
        EXPECT_EQ(tracks_per_file(dir + "/rec/127.0.0.1/" + stream), c.tracks) << c.name;
    }
    EXPECT_EQ(chdir(old), 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
