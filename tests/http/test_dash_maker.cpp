/*
 * Feeds made-up media to DashMakerImp and checks the files it leaves on disk: numbered segments
 * and fragments, the live playlist, the closed playlist of VOD mode and the dated backup chunks.
 * Data arrives through ts_data or m4s_data; a unit is listed when the call that starts the next
 * one closes it, so the newest file is open and unlisted. Live mode trims old files and removes
 * the directory at teardown, while VOD mode keeps them and moves the listed ones into a chunk. The
 * fixture sets the live path in the global Config before a maker is built.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/config.h"
#include "http/dash_maker.h"
#include "tests/core/helpers_support.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;

namespace {

// Opens up the lists behind the two playlists and the backup clock, which is moved back so that a
// minute seems to have passed without sleeping.
class Maker : public DashMakerImp {
public:
    using DashMakerImp::DashMakerImp;
    using DashMaker::live_list_;
    using DashMaker::vod_list_;
    void age_backup_clock(int seconds) { backup_clock_.tv_sec -= seconds; }
};

// A live path of its own and the segment settings of one case.
class DashMakerTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_path_ = Config::mHttpLivePath;
        saved_duration_ = Config::mHlsDuration;
        saved_segment_ = Config::mHlsSegment;
        live_ = tmp_ / "live";
        fs::create_directories(live_);
        Config::mHttpLivePath = live_ + "/";
        Config::mHlsDuration = 5;
        Config::mHlsSegment = 3;
    }
    void TearDown() override {
        Config::mHttpLivePath = saved_path_;
        Config::mHlsDuration = saved_duration_;
        Config::mHlsSegment = saved_segment_;
    }

    static media_url url(const std::string& host, const std::string& stream, const std::string& app = "live") {
        media_url u;
        u.address = host;
        u.app = app;
        u.stream = stream;
        return u;
    }

    static std::set<std::string> names(const std::string& dir) {
        std::set<std::string> out;
        // With the error code, a missing directory gives an empty set instead of an exception.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
        return out;
    }

    test_support::TempDir tmp_;
    std::string live_;
    std::string saved_path_;
    int saved_duration_ = 0, saved_segment_ = 0;
};

// The timestamp is the content, so the bytes of a segment tell which frames went into it and in
// what order.
std::string frame(long ts) { return "<" + std::to_string(ts) + ">"; }

std::string ts_list(const std::string& stream, int target, int seq, const std::vector<std::string>& entries) {
    std::string t = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-TARGETDURATION:" +
                    std::to_string(target) + "\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(seq) + "\n";
    // Entries are flat pairs of duration and file name: "6", "4.ts" becomes "#EXTINF:6," and then
    // "cam/4.ts" for stream cam.
    for (size_t i = 0; i + 1 < entries.size(); i += 2)
        t += "#EXTINF:" + entries[i] + ",\n" + stream + "/" + entries[i + 1] + "\n";
    return t;
}

struct Step {
    long ts;
    bool key;
};

std::vector<Step> keys_every(long step, long from, long to) {
    std::vector<Step> out;
    for (long t = from; t <= to; t += step) out.push_back({t, true});
    return out;
}

struct Chunk {
    std::string day, clock;  // names as written
};

// Finds the day folder and the name, without extension, of the .m4s in it. An empty day or clock
// means there was none; with several, whichever the iteration meets last is returned, so callers
// use it while at most one chunk exists.
Chunk only_chunk(const std::string& dir) {
    Chunk c;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_directory()) c.day = e.path().filename().string();
    if (c.day.empty()) return c;
    for (const auto& e : fs::directory_iterator(dir + "/" + c.day))
        if (e.path().extension() == ".m4s") c.clock = e.path().stem().string();
    return c;
}

TEST_F(DashMakerTest, TsCutsTrimsAndLivePlaylist) {
    struct Case {
        const char* label;
        int duration, segment;
        std::vector<Step> steps;
        std::set<std::string> files;
        std::string playlist;                        // empty: none written
        std::map<std::string, std::string> content;  // closed segment -> frames it holds
    };
    // A cut needs a key frame at least the target duration after the start of the current segment,
    // counted from 0 before the first one; frames before the first cut are dropped. In the first
    // case cuts fall at 6000, 12000 and so on up to 48000, so n.ts starts at 6000 * (n + 1) and
    // 7.ts is still open. The playlist holds the last three closed ones, 4 to 6, and 2.ts and 3.ts
    // stay on disk behind it. With fewer closed segments than the setting asks for, no playlist is
    // written.
    const Case cases[] = {
        {"key frames 2 s apart cut every 6 s; old files go",
         5, 3, keys_every(2000, 0, 48000),
         {"2.ts", "3.ts", "4.ts", "5.ts", "6.ts", "7.ts", "live.m3u8"},
         ts_list("cam", 6, 4, {"6", "4.ts", "6", "5.ts", "6", "6.ts"}),
         {{"6.ts", frame(42000) + frame(44000) + frame(46000)}}},
        {"nothing before a key frame at the target; non-key frames never cut",
         5, 3, {{0, true}, {3000, false}, {5000, false}, {5500, true}, {9000, true}, {10400, false}, {10500, true}},
         {"0.ts", "1.ts"}, "",
         {{"0.ts", frame(5500) + frame(9000) + frame(10400)}}},
        {"timestamps going back never cut",
         5, 3, {{6000, true}, {3000, true}, {10999, true}, {11000, true}},
         {"0.ts", "1.ts"}, "",
         {{"0.ts", frame(6000) + frame(3000) + frame(10999)}}},
        {"zero settings mean a 1 s target and a one-entry playlist",
         0, 0, {{0, true}, {1000, true}, {2000, true}, {2500, true}, {3000, true}},
         {"0.ts", "1.ts", "2.ts", "live.m3u8"}, ts_list("cam", 1, 1, {"1", "1.ts"}),
         {{"1.ts", frame(2000) + frame(2500)}}},
        {"durations in the shortest form of six digits",
         5, 3, {{5000, true}, {10005, true}, {20015, true}, {1254582, true}},
         {"0.ts", "1.ts", "2.ts", "3.ts", "live.m3u8"},
         ts_list("cam", 1235, 0, {"5.005", "0.ts", "10.01", "1.ts", "1234.57", "2.ts"}), {}},
    };
    // In the last case 1254582 - 20015 is 1234567 ms, which six digits turn into 1234.57, and the
    // target becomes 1235.
    for (const auto& c : cases) {
        Config::mHlsDuration = c.duration;
        Config::mHlsSegment = c.segment;
        media_url u = url("example.org", "cam");
        const std::string dir = live_ + "/example.org/cam";
        {
            // Lives in a block of its own so that the directory check after it sees the result of
            // the destructor.
            Maker m(u, false, 4096);
            EXPECT_EQ(dir, m.getUrl());
            for (const Step& s : c.steps) {
                const std::string f = frame(s.ts);
                m.ts_data(f.data(), unsigned(f.size()), s.ts, s.key);
            }
            EXPECT_EQ(c.files, names(dir)) << c.label;
            for (const auto& [name, bytes] : c.content)
                EXPECT_EQ(bytes, test_support::get_file(dir + "/" + name)) << c.label << " " << name;
            EXPECT_EQ(c.playlist, test_support::get_file(dir + "/live.m3u8")) << c.label;
        }
        EXPECT_FALSE(fs::exists(dir)) << c.label << ": teardown removes the directory";
    }
}

TEST_F(DashMakerTest, SegmentsHoldTheirFramesAndStaleFilesAreReplaced) {
    media_url u = url("example.org", "cam");
    const std::string dir = live_ + "/example.org/cam";
    fs::create_directories(dir);
    // Both leftovers are longer than what replaces them, so a file opened without truncation would
    // show old bytes at its end.
    test_support::put_file(dir + "/0.ts", std::string(10000, 'x'));
    test_support::put_file(dir + "/live.m3u8", std::string(10000, 'y'));
    Maker m(u, false, 64);
    std::string want0;
    // 10000, 15000 and 20000 each close a segment; the third closing is when the first live
    // playlist appears.
    for (long t : {5000L, 6000L, 7000L, 10000L, 15000L, 20000L}) {
        const std::string f = frame(t);
        m.ts_data(f.data(), unsigned(f.size()), t, true);
        if (t < 10000) want0 += f;
    }
    EXPECT_EQ(want0, test_support::get_file(dir + "/0.ts"));
    EXPECT_EQ(frame(10000), test_support::get_file(dir + "/1.ts"));
    const std::string first = ts_list("cam", 5, 0, {"5", "0.ts", "5", "1.ts", "5", "2.ts"});
    EXPECT_EQ(first, test_support::get_file(dir + "/live.m3u8"));

    // a reader holding the old playlist keeps it whole: the new text arrives by rename
    ASSERT_EQ(0, link((dir + "/live.m3u8").c_str(), (tmp_ / "held.m3u8").c_str()));
    const std::string f = frame(25000);
    m.ts_data(f.data(), unsigned(f.size()), 25000, true);
    // The hard link names the same inode, so writing into the playlist in place would have changed
    // this copy too.
    EXPECT_EQ(first, test_support::get_file(tmp_ / "held.m3u8"));
    EXPECT_EQ(ts_list("cam", 5, 1, {"5", "1.ts", "5", "2.ts", "5", "3.ts"}),
              test_support::get_file(dir + "/live.m3u8"));
    for (const auto& n : names(dir)) EXPECT_EQ(std::string::npos, n.find(".tmp.")) << n;
}

TEST_F(DashMakerTest, VodTsKeepsEverythingAndListsItClosed) {
    media_url u = url("10.0.0.5:1935", "cam_1", "rec");
    const std::string dir = live_ + "/10.0.0.5-1935/cam_1";
    {
        Maker m(u, true, 4096);
        EXPECT_TRUE(m.isVod());
        for (const Step& s : keys_every(2000, 0, 48000)) {
            const std::string f = frame(s.ts);
            m.ts_data(f.data(), unsigned(f.size()), s.ts, true);
        }
        std::set<std::string> want = {"live.m3u8", "vod.m3u8"};
        // VOD mode trims nothing: eight cuts from 6000 to 48000 leave 0.ts to 7.ts, where live
        // mode keeps six of them.
        for (int i = 0; i < 8; ++i) want.insert(std::to_string(i) + ".ts");
        EXPECT_EQ(want, names(dir));
        std::string vod = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:YES\n#EXT-X-TARGETDURATION:6\n"
                          "#EXT-X-MEDIA-SEQUENCE:0\n";
        // Ends at 6 because 7.ts is still open; the underscore of the stream name is
        // percent-encoded in this playlist.
        for (int i = 0; i < 7; ++i) vod += "#EXTINF:6,\ncam%5F1/" + std::to_string(i) + ".ts\n";
        vod += "#EXT-X-ENDLIST\n";
        EXPECT_EQ(vod, test_support::get_file(dir + "/vod.m3u8"));
        // the live playlist names the stream as it stands
        EXPECT_EQ(ts_list("cam_1", 6, 4, {"6", "4.ts", "6", "5.ts", "6", "6.ts"}),
                  test_support::get_file(dir + "/live.m3u8"));
        // an old backup clock only restarts for segments: no backup of them
        m.age_backup_clock(61);
        // An empty key frame 6 s after 48000 closes 7.ts, which gets it listed, and opens 8.ts.
        m.ts_data("", 0, 54000, true);
        EXPECT_TRUE(only_chunk(dir).day.empty());
    }
    // teardown in VOD mode moves the listed segments into a chunk and keeps the rest
    EXPECT_FALSE(fs::exists(dir + "/7.ts"));
    EXPECT_TRUE(fs::exists(dir + "/8.ts"));
    const Chunk c = only_chunk(dir);
    ASSERT_FALSE(c.clock.empty());
    std::string moved;
    // Frames from the first cut on, which are those of 0.ts to 7.ts in order; the chunk takes the
    // .m4s extension for segments too.
    for (long t = 6000; t <= 48000; t += 2000) moved += frame(t);
    EXPECT_EQ(moved, test_support::get_file(dir + "/" + c.day + "/" + c.clock + ".m4s"));
}

TEST_F(DashMakerTest, FragmentsListThePreviousOneAndAreTrimmed) {
    media_url u = url("example.org", "cam");
    const std::string dir = live_ + "/example.org/cam";
    Maker m(u, false, 4096);
    // Call i closes fragment i - 1 with its own duration and flag: 5.m4s gets 1006 and key 1 from
    // call 6, 6.m4s gets 1007 and 0 from call 7. 8.m4s stays open and unlisted.
    for (int i = 0; i < 9; ++i) {
        const std::string f = "frag" + std::to_string(i);
        m.m4s_data(f.data(), unsigned(f.size()), 1000 + i, i % 2 == 0);
    }
    EXPECT_EQ((std::set<std::string>{"3.m4s", "4.m4s", "5.m4s", "6.m4s", "7.m4s", "8.m4s"}), names(dir));
    // the duration and key flag handed with a fragment describe the one before it
    ASSERT_EQ(3u, m.live_list_.size());
    EXPECT_EQ("5.m4s", m.live_list_[0].name);
    EXPECT_EQ(1006, m.live_list_[0].duration);
    EXPECT_EQ(1, m.live_list_[0].key);
    EXPECT_EQ("6.m4s", m.live_list_[1].name);
    EXPECT_EQ(1007, m.live_list_[1].duration);
    EXPECT_EQ(0, m.live_list_[1].key);
    EXPECT_EQ("7.m4s", m.live_list_[2].name);
    EXPECT_EQ("frag6", test_support::get_file(dir + "/6.m4s"));
}

// A segment and a fragment open at once never share the one write buffer.
TEST_F(DashMakerTest, SegmentAndFragmentOpenTogetherKeepTheirBytes) {
    media_url u = url("example.org", "cam");
    const std::string dir = live_ + "/example.org/cam";
    Maker m(u, false, 4096);
    const std::string t0(500, 't'), f0(300, 'f');
    m.ts_data(t0.data(), unsigned(t0.size()), 5000, true);
    m.m4s_data(f0.data(), unsigned(f0.size()), 0, true);
    // Opens the next fragment and so closes 1.m4s; the ts_data call after it does the same for
    // 0.ts. Both files are read after that, when their bytes are complete.
    m.m4s_data("g", 1, 1000, true);
    m.ts_data("u", 1, 10000, true);
    EXPECT_EQ(t0, test_support::get_file(dir + "/0.ts"));
    EXPECT_EQ(f0, test_support::get_file(dir + "/1.m4s"));  // the two kinds share one counter
}

// Builds the expected closed playlist for fragments. An empty folder gives entries such as
// "cam/0.m4s", for the playlist beside the fragments; for a chunk the folder is put between, while
// the init segment stays directly under the stream in both.
std::string mp4_vod(const std::string& stream, const std::string& folder, int target, int seq,
                    const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string t = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-ALLOW-CACHE:YES\n#EXT-X-TARGETDURATION:" +
                    std::to_string(target) + "\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(seq) +
                    "\n#EXT-X-MAP:URI=\"" + stream + "/init.mp4\"\n";
    for (const auto& [secs, name] : entries)
        t += "#EXTINF:" + secs + ",\n" + stream + "/" + (folder.empty() ? "" : folder + "/") + name + "\n";
    return t + "#EXT-X-ENDLIST\n";
}

// Day and clock names hold digits, dashes and the slash between them, so the dash is all that
// needs escaping: 03-04-05 becomes 03%2D04%2D05.
std::string encoded(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '-' ? std::string("%2D") : std::string(1, c);
    return out;
}

TEST_F(DashMakerTest, VodBackupMovesFragmentsIntoADatedChunk) {
    media_url u = url("example.org", "cam");
    const std::string dir = live_ + "/example.org/cam";
    Maker m(u, true, 4096);
    // The test supplies the init segment itself, to see it copied into the day folder while the
    // original stays.
    test_support::put_file(m.getInitSegment(), "INIT");
    std::vector<std::string> frags;
    for (int i = 0; i < 5; ++i) {
        frags.push_back(std::string(size_t(3000 + i * 1000), char('a' + i)));  // some larger than a copy read
        // Durations shift by one: 0.m4s is listed with 1.002 s, from the call with i = 1. The
        // longest, 1.005 s, is rounded up to a target of 2.
        m.m4s_data(frags.back().data(), unsigned(frags.back().size()), 1001 + i, true);
    }
    EXPECT_EQ(mp4_vod("cam", "", 2, 0, {{"1.002", "0.m4s"}, {"1.003", "1.m4s"}, {"1.004", "2.m4s"},
                                        {"1.005", "3.m4s"}}),
              test_support::get_file(dir + "/vod.m3u8"));

    m.onWriteMp4Backup();
    const Chunk c = only_chunk(dir);
    ASSERT_FALSE(c.clock.empty());
    char today[32];
    const time_t now = time(nullptr);
    tm lt{};
    localtime_r(&now, &lt);
    strftime(today, sizeof today, "%Y-%m-%d", &lt);
    EXPECT_EQ(today, c.day);
    const std::string day = dir + "/" + c.day;
    EXPECT_EQ(frags[0] + frags[1] + frags[2] + frags[3], test_support::get_file(day + "/" + c.clock + ".m4s"));
    // Each line is name, size and offset in the chunk; offsets are running sums of the sizes: 0,
    // 3000, 3000 + 4000 = 7000, 7000 + 5000 = 12000.
    EXPECT_EQ("0.m4s|3000|0\r\n1.m4s|4000|3000\r\n2.m4s|5000|7000\r\n3.m4s|6000|12000\r\n",
              test_support::get_file(day + "/" + c.clock + ".info"));
    EXPECT_EQ(mp4_vod("cam", encoded(c.day + "/" + c.clock), 2, 0,
                      {{"1.002", "0.m4s"}, {"1.003", "1.m4s"}, {"1.004", "2.m4s"}, {"1.005", "3.m4s"}}),
              test_support::get_file(day + "/" + c.clock + ".m3u8"));
    EXPECT_EQ("INIT", test_support::get_file(day + "/init.mp4"));
    // moved fragments and the closed playlist are gone; the open fragment stays
    EXPECT_EQ((std::set<std::string>{c.day, "4.m4s", "init.mp4"}), names(dir));

    // the next closed playlist starts after the chunk
    m.m4s_data("x", 1, 1500, false);
    EXPECT_EQ(mp4_vod("cam", "", 2, 4, {{"1.5", "4.m4s"}}), test_support::get_file(dir + "/vod.m3u8"));
}

TEST_F(DashMakerTest, VodBackupRunsAfterAMinuteAndAtTeardown) {
    media_url u = url("example.org", "cam");
    const std::string dir = live_ + "/example.org/cam";
    {
        Maker m(u, true, 4096);
        m.m4s_data("a", 1, 1000, true);
        m.m4s_data("b", 1, 1000, true);
        EXPECT_TRUE(only_chunk(dir).day.empty());
        m.age_backup_clock(61);
        // Closes and lists the second fragment, then finds the clock 61 s old and backs up both;
        // the third is open and stays.
        m.m4s_data("c", 1, 1000, true);
        // Read after the chunk was made, so waiting for another value means a later second than
        // the one in its name.
        const time_t named = time(nullptr);
        const Chunk c = only_chunk(dir);
        ASSERT_FALSE(c.clock.empty());
        EXPECT_EQ("ab", test_support::get_file(dir + "/" + c.day + "/" + c.clock + ".m4s"));
        EXPECT_EQ((std::set<std::string>{c.day, "2.m4s"}), names(dir));
        // no init segment: its copy is skipped
        EXPECT_FALSE(fs::exists(dir + "/" + c.day + "/init.mp4"));
        // the teardown chunk gets a name of its own: a chunk is named by its second
        ASSERT_TRUE(test_support::wait_until([&] { return time(nullptr) != named; }, 3000));
        m.m4s_data("d", 1, 1000, true);
    }
    // teardown moves what the closed playlist lists and keeps the directory
    std::string all;
    for (const auto& day : fs::directory_iterator(dir)) {
        if (!day.is_directory()) continue;
        for (const auto& e : fs::directory_iterator(day.path()))
            if (e.path().extension() == ".m4s") all += test_support::get_file(e.path().string());
    }
    // Directory order is unspecified and there are two chunks by now, so the total size and a
    // search are compared instead of one string.
    EXPECT_EQ(3u, all.size());
    EXPECT_NE(std::string::npos, all.find("c"));
    EXPECT_TRUE(fs::exists(dir + "/3.m4s"));
    EXPECT_FALSE(fs::exists(dir + "/2.m4s"));
}

// A chunk that cannot be written leaves every fragment and the closed
// playlist in place, and the next backup takes them all.
TEST_F(DashMakerTest, FailedBackupLosesNothing) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    media_url u = url("example.org", "cam");
    const std::string dir = live_ + "/example.org/cam";
    Maker m(u, true, 4096);
    // The temporary string lives until the call returns, so its data pointer stays valid. Two
    // fragments are closed and listed, the third is open.
    for (int i = 0; i < 3; ++i) m.m4s_data(std::string(5000, char('a' + i)).data(), 5000, 2000, true);
    const std::string vod = test_support::get_file(dir + "/vod.m3u8");

    // every chunk name of the next seconds points at a device that is always full
    std::vector<std::string> traps;
    const time_t now = time(nullptr);
    // Covers four seconds starting now, so the backup meets a trap even if the clock ticks
    // meanwhile; the date is formatted for each second because the range can cross midnight.
    for (int s = 0; s < 4; ++s) {
        const time_t t = now + s;
        tm lt{};
        localtime_r(&t, &lt);
        char date[32], clock[32];
        strftime(date, sizeof date, "%Y-%m-%d", &lt);
        strftime(clock, sizeof clock, "%H-%M-%S", &lt);
        fs::create_directories(dir + "/" + date);
        traps.push_back(dir + "/" + date + "/" + clock + ".m4s");
        fs::create_symlink("/dev/full", traps.back());
    }
    m.onWriteMp4Backup();
    EXPECT_TRUE(fs::exists(dir + "/0.m4s"));
    EXPECT_TRUE(fs::exists(dir + "/1.m4s"));
    EXPECT_EQ(vod, test_support::get_file(dir + "/vod.m3u8"));
    EXPECT_EQ(2u, m.vod_list_.size());
    for (const auto& day : fs::directory_iterator(dir)) {
        if (!day.is_directory()) continue;
        for (const auto& e : fs::directory_iterator(day.path()))
            EXPECT_NE(".info", e.path().extension().string()) << e.path();
    }

    // Removes the links, not the device; left in place they could catch the retry too and would
    // count as chunks for only_chunk.
    for (const auto& t : traps) fs::remove(t);
    m.onWriteMp4Backup();
    const Chunk c = only_chunk(dir);
    ASSERT_FALSE(c.clock.empty());
    EXPECT_EQ(std::string(5000, 'a') + std::string(5000, 'b'),
              test_support::get_file(dir + "/" + c.day + "/" + c.clock + ".m4s"));
    EXPECT_TRUE(m.vod_list_.empty());
    EXPECT_FALSE(fs::exists(dir + "/0.m4s"));
}

// Host and stream name each stay one directory level below the live path.
TEST_F(DashMakerTest, AddressesThatLeaveTheLivePathWriteNothing) {
    const std::pair<const char*, const char*> cases[] = {
        {"..", "cam"}, {"example.org", ".."}, {"example.org", "."}, {"example.org", "a/b"},
        {"example.org", "a\\b"}, {"", "cam"}, {"example.org", ""}, {"a/b", "cam"},
    };
    for (const auto& [host, stream] : cases) {
        for (bool vod : {false, true}) {
            media_url u = url(host, stream);
            {
                Maker m(u, vod, 4096);
                // Enough of each kind to cut, list, trim and back up; the destructor also runs
                // before the checks.
                for (long t = 0; t <= 30000; t += 5000) m.ts_data("x", 1, t, true);
                for (int i = 0; i < 9; ++i) m.m4s_data("y", 1, 1000, true);
                m.onWriteMp4Backup();
            }
            // A host of ".." would resolve to the parent of the live path, so the temporary root
            // is checked as well as the live directory.
            EXPECT_EQ(std::set<std::string>{"live"}, names(tmp_.path())) << host << " " << stream;
            EXPECT_TRUE(names(live_).empty()) << host << " " << stream;
        }
    }
    media_url ok = url("[::1]:1935", "cam");
    Maker m(ok, false, 4096);
    // The constructor alone makes the directory; colons turn into dashes and the brackets stay.
    EXPECT_TRUE(fs::is_directory(live_ + "/[--1]-1935/cam"));
}

}  // namespace
