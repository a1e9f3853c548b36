/*
 * Tests how HlsMaker cuts a stream into .ts segments and which playlists, deletions and recordings
 * follow. FakeMaker replaces the file side and notes what the cutting logic asks for, while the
 * HlsFiles tests run HlsMakerImp in a temporary directory and read back what landed on disk. A
 * test calls addNewTs with a time in milliseconds, then passes the bytes of the segment just
 * opened to onWriteTsData. Destroying the maker matters too: it clears the live files and writes
 * the last chunk of a recording.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "http/hls_maker.h"
#include "http_test_util.h"

namespace fs = std::filesystem;

namespace {

// Settings this file changes, put back after each test.
struct ConfigGuard {
    // The member initialisers take the copy, so a guard must exist before the first setting is
    // changed. The destructor also runs when an ASSERT leaves the test early.
    int duration = Config::mHlsDuration, segment = Config::mHlsSegment, cache = Config::mHlsLiveCache,
        recmode = Config::mRecMode, recduration = Config::mRecDuration, reccache = Config::mHlsRecCache;
    std::string live = Config::mHttpLivePath;
    std::deque<std::string> paths = Config::mRecordPath;
    ~ConfigGuard() {
        Config::mHlsDuration = duration;
        Config::mHlsSegment = segment;
        Config::mHlsLiveCache = cache;
        Config::mRecMode = recmode;
        Config::mRecDuration = recduration;
        Config::mHlsRecCache = reccache;
        Config::mHttpLivePath = live;
        Config::mRecordPath = paths;
    }
};

swapio_meta meta_for(const std::string& stream, bool record = false) {
    swapio_meta m;
    m.record = record;
    m.address.parse("rtmp://127.0.0.1:1935/live/" + stream);
    // Set again after parsing, so that a name like ".." arrives exactly as the test wrote it.
    m.address.stream = stream;
    return m;
}

// The bookkeeping alone: what the file side is asked to do.
class FakeMaker : public HlsMaker {
public:
    explicit FakeMaker(const swapio_meta& m) : HlsMaker(m) {}
    void onWriteTsRecord(bool) override { ++copies; }
    void onWriteHlsLive(const std::string& text) override { lists.push_back(text); }
    void onWriteTsData(const char*, int) override {}
    void onWriteHlsRec(const std::string&, const std::string&) override {}
    std::string onOpenTs(int number) override {
        opened.push_back(number);
        return std::to_string(number) + ".ts";
    }
    void onDelTs(int number) override { deleted.push_back(number); }

    std::vector<int> opened, deleted;
    std::vector<std::string> lists;
    int copies = 0;
};

std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

TEST(HlsMaker, LivePlaylistTextAfterSeventhCut) {
    ConfigGuard g;
    Config::mHlsDuration = 5;
    Config::mHlsSegment = 3;
    Config::mHlsLiveCache = 4;
    FakeMaker m(meta_for("cam1"));
    // Time 0 is taken as 1, so 5000 is only 4999 ms on and does not cut. Segments start at 1,
    // 10000, 15000, 20000, 25000, 31006 and 36006, and the last cut lists 3, 4 and 5. The longest
    // lasts 6006 ms, which rounds up to a target duration of 7.
    const long keys[] = {0, 5000, 10000, 15000, 20000, 25000, 31006, 36006};
    for (long t : keys) m.addNewTs(t, false);
    // segments 3, 4, 5 lasted 5000, 6006, 5000 (segment 0 began at 1)
    ASSERT_FALSE(m.lists.empty());
    EXPECT_EQ(m.lists.back(),
              "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-TARGETDURATION:7\n#EXT-X-MEDIA-SEQUENCE:3\n"
              "#EXTINF:5,\ncam1/3.ts\n#EXTINF:6.006,\ncam1/4.ts\n#EXTINF:5,\ncam1/5.ts\n");
}

TEST(HlsMaker, CutsTrimsAndDeletes) {
    // opened and deleted hold segment numbers in the order the maker asked for them, and lists is
    // the number of playlists written. The first list needs as many finished segments as the
    // segment setting says, so with 3 there are as many lists as openings minus 3, and none below
    // that.
    struct Case {
        const char* name;
        // In the rows that delete, cache + 1 finished files stay. With cache 1 and segments 0 to 3
        // finished, 0 and 1 go although the list still names 1. With cache 4 the first deletion
        // comes when segment 5 is finished. Recording in mode 0 turns deletion off; the record
        // flag in mode 1 does not.
        int duration, segment, cache, recmode;
        bool record;
        std::vector<long> times;
        std::vector<int> opened;
        std::vector<int> deleted;
        size_t lists;
        std::string first_list_has;
    };
    // With keys every 2 s and a 5 s target, the first cut is at 6000, 5999 ms after the start,
    // then at 12000, 18000 and 24000. In the row where time goes back, 3000 and 9000 lie before
    // the segment start at 10000, 14999 is 1 ms short, and 15000 cuts.
    const Case cases[] = {
        // start 1: the key frame at 5000 is 4999 ms on, short of the target
        {"first segment from 1", 5, 3, 4, 0, false, {0, 5000, 10000}, {0, 1}, {}, 0, ""},
        {"fourth cut writes the first list", 5, 3, 4, 0, false, {0, 10000, 15000, 20000}, {0, 1, 2, 3}, {}, 1,
         "#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:9.999,\ncam1/0.ts\n"},
        {"seventh cut deletes segment 0", 5, 3, 4, 0, false, {0, 5000, 10000, 15000, 20000, 25000, 30000, 35000},
         {0, 1, 2, 3, 4, 5, 6}, {0}, 4, ""},
        {"2 s keys, 5 s target: 6 s segments", 5, 3, 4, 0, false, {0, 2000, 4000, 6000, 8000, 10000, 12000, 14000,
                                                                     16000, 18000, 20000, 22000, 24000},
         {0, 1, 2, 3, 4}, {}, 2, "#EXT-X-TARGETDURATION:6\n"},
        {"time going back never cuts", 5, 3, 4, 0, false, {0, 10000, 3000, 9000, 14999, 15000}, {0, 1, 2}, {}, 0, ""},
        {"live cache 1 deletes the oldest listed", 1, 3, 1, 0, false, {1000, 2000, 3000, 4000, 5000}, {0, 1, 2, 3, 4},
         {0, 1}, 2, ""},
        {"live cache 2 deletes the one just dropped", 1, 3, 2, 0, false, {1000, 2000, 3000, 4000, 5000, 6000},
         {0, 1, 2, 3, 4, 5}, {0, 1}, 3, ""},
        {"recording deletes nothing", 1, 3, 1, 0, true, {1000, 2000, 3000, 4000, 5000, 6000}, {0, 1, 2, 3, 4, 5}, {}, 3,
         ""},
        {"record flag without hls mode deletes", 1, 3, 1, 1, true, {1000, 2000, 3000, 4000, 5000}, {0, 1, 2, 3, 4},
         {0, 1}, 2, ""},
    };
    for (const Case& c : cases) {
        ConfigGuard g;
        Config::mHlsDuration = c.duration;
        Config::mHlsSegment = c.segment;
        Config::mHlsLiveCache = c.cache;
        Config::mRecMode = c.recmode;
        Config::mRecDuration = 1000;
        FakeMaker m(meta_for("cam1", c.record));
        for (long t : c.times) m.addNewTs(t, true);
        EXPECT_EQ(m.opened, c.opened) << c.name;
        EXPECT_EQ(m.deleted, c.deleted) << c.name;
        EXPECT_EQ(m.lists.size(), c.lists) << c.name;
        if (!c.first_list_has.empty() && !m.lists.empty()) {
            EXPECT_NE(m.lists[0].find(c.first_list_has), std::string::npos) << c.name << "\n" << m.lists[0];
        }
        EXPECT_EQ(m.copies, 0) << c.name;
    }
}

TEST(HlsMaker, DurationNumberForms) {
    // The form has at most six significant digits and no trailing zeros, so 1234.567 becomes
    // 1234.57 and 10.010 becomes 10.01.
    const std::pair<int64_t, const char*> cases[] = {
        {5000, "5"}, {5005, "5.005"}, {10010, "10.01"}, {9999, "9.999"}, {1234567, "1234.57"}, {0, "0"}};
    for (auto [ms, text] : cases) EXPECT_EQ(HlsMaker::seconds_text(ms), text) << ms;
}

TEST(HlsMaker, LongSegmentRaisesTargetDuration) {
    ConfigGuard g;
    Config::mHlsDuration = 1;
    Config::mHlsSegment = 1;
    FakeMaker m(meta_for("cam1"));
    m.addNewTs(1, true);
    // The segment lasts 1234568 - 1 = 1234567 ms. Its text is rounded to 1234.57, while the target
    // duration goes up to the next whole second, 1235. With mHlsSegment at 1, one finished segment
    // is enough for a list.
    m.addNewTs(1234568, true);
    ASSERT_EQ(m.lists.size(), 1u);
    EXPECT_NE(m.lists[0].find("#EXT-X-TARGETDURATION:1235\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:1234.57,\n"),
              std::string::npos);
}

TEST(HlsMaker, ForcedCutIgnoresTargetButNotTimeGoingBack) {
    ConfigGuard g;
    Config::mHlsDuration = 5;
    FakeMaker m(meta_for("cam1"));
    EXPECT_TRUE(m.addNewTs(1000, true));
    EXPECT_FALSE(m.addNewTs(2000, true));
    // The third argument forces the cut: 1000 ms are short of the 5 s target, so the plain call
    // refuses and this one opens a segment. Going back from 2000 to 1000 is refused even when
    // forced, as the finished segment would get a negative length.
    EXPECT_TRUE(m.addNewTs(2000, true, true));
    EXPECT_FALSE(m.addNewTs(1000, true, true));
}

// ---- the file side ----

class HlsFiles : public ::testing::Test {
protected:
    // guard and wd are members, so the old settings are already saved when this runs. mRecordPath
    // is emptied so that recordings go to rec/ in the work directory unless a test names another
    // place.
    void SetUp() override {
        ASSERT_FALSE(wd.path().empty());
        Config::mHttpLivePath = wd.path() + "/live/";
        Config::mHlsDuration = 1;
        Config::mHlsSegment = 2;
        Config::mHlsLiveCache = 4;
        Config::mRecMode = 0;
        Config::mRecDuration = 1000;
        Config::mHlsRecCache = 20;
        Config::mRecordPath.clear();
    }
    std::string live_dir() const { return wd.path() + "/live/127.0.0.1/cam1"; }
    // every chunk of a day directory: name without extension
    static std::vector<std::string> chunks(const std::string& dir) {
        // A chunk is a .ts, an .info and an .m3u8 sharing one stem, so the .info files count the
        // chunks. Directory order is unspecified, hence the sort. A missing directory sets ec and
        // gives an empty list.
        std::vector<std::string> out;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(dir, ec))
            if (e.path().extension() == ".info") out.push_back(e.path().stem().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Finds the day directory without knowing its name. It returns the first directory it meets,
    // so the caller must expect just one; an empty string means there is none.
    static std::string only_subdir(const std::string& dir) {
        std::error_code ec;
        for (auto& e : fs::directory_iterator(dir, ec))
            if (e.is_directory()) return e.path().string();
        return std::string();
    }

    ConfigGuard guard;
    http_test::TempWorkDir wd;
};

TEST_F(HlsFiles, LiveFilesAndTeardown) {
    {
        HlsMakerImp m(meta_for("cam1"));
        EXPECT_TRUE(fs::is_directory(live_dir()));
        for (int i = 0; i < 4; ++i) {
            // The cut comes before the write, because the bytes go into the segment opened last.
            // Segment 1 gets 188 * 2 = 376 bytes, the size checked below.
            m.addNewTs(1000 + i * 1000, true);
            const std::string bytes(188 * (i + 1), 'x');
            m.onWriteTsData(bytes.data(), static_cast<int>(bytes.size()));
        }
        EXPECT_EQ(slurp(live_dir() + "/live.m3u8"),
                  "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:1\n"
                  "#EXTINF:1,\ncam1/1.ts\n#EXTINF:1,\ncam1/2.ts\n");
        EXPECT_FALSE(fs::exists(live_dir() + "/live.tmp.m3u8"));
        EXPECT_EQ(fs::file_size(live_dir() + "/1.ts"), 376u);
        // keep.txt was not written by the maker and must survive teardown. The stray temporary
        // list carries a name the maker uses itself, so it has to go along with the segments and
        // live.m3u8.
        std::ofstream(live_dir() + "/keep.txt") << "x";
        std::ofstream(live_dir() + "/live.tmp.m3u8") << "stray";
    }
    EXPECT_TRUE(fs::is_directory(live_dir()));
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(live_dir())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"keep.txt"});
}

TEST_F(HlsFiles, StreamNamedParentGetsNoFiles) {
    {
        HlsMakerImp m(meta_for(".."));
        EXPECT_FALSE(m.usable());
        m.addNewTs(1000, true);
        m.addNewTs(3000, true);
        m.addNewTs(5000, true);
    }
    std::error_code ec;
    EXPECT_FALSE(fs::exists(wd.path() + "/live", ec) && !fs::is_empty(wd.path() + "/live", ec));
    EXPECT_FALSE(fs::exists(wd.path() + "/0.ts"));
}

TEST_F(HlsFiles, RecordChunksIndexAndPlaylists) {
    std::string day;
    {
        HlsMakerImp m(meta_for("cam1", true));
        ASSERT_TRUE(m.is_rec());
        // A size and a letter per segment show where each one landed. The copy at i == 2 takes the
        // finished segments 0 and 1 and leaves out 2, which is still open; 2 and 3 go into the
        // chunk written at the closing brace.
        const int sizes[] = {376, 564, 188, 940};
        for (int i = 0; i < 4; ++i) {
            m.addNewTs(1000 + i * 1000, true);
            const std::string bytes(sizes[i], static_cast<char>('a' + i));
            m.onWriteTsData(bytes.data(), static_cast<int>(bytes.size()));
            // a periodic copy after segments 0 and 1 are finished
            if (i == 2) m.onWriteTsRecord(false);
        }
        // the final copy follows in the same second: a chunk of its own
    }
    const std::string rec = wd.path() + "/rec/127.0.0.1/cam1";
    day = only_subdir(rec);
    ASSERT_FALSE(day.empty());
    const std::vector<std::string> names = chunks(day);
    ASSERT_EQ(names.size(), 2u);
    struct Expect {
        std::vector<std::string> members;
        std::vector<int> sizes;
    };
    // the open segment's buffered bytes reach the final chunk
    const Expect expect[] = {{{"0.ts", "1.ts"}, {376, 564}}, {{"2.ts", "3.ts"}, {188, 940}}};
    for (size_t c = 0; c < 2; ++c) {
        const std::string info = slurp(day + "/" + names[c] + ".info");
        const std::string data = slurp(day + "/" + names[c] + ".ts");
        std::string want;
        int offset = 0;
        for (size_t i = 0; i < expect[c].members.size(); ++i) {
            // An index line is name, size and offset in the chunk, the offset being the sum of the
            // sizes before it: 0.ts|376|0, then 1.ts|564|376.
            want += expect[c].members[i] + "|" + std::to_string(expect[c].sizes[i]) + "|" + std::to_string(offset) + "\r\n";
            EXPECT_EQ(data.substr(offset, expect[c].sizes[i]), std::string(expect[c].sizes[i], char('a' + 2 * c + i)));
            offset += expect[c].sizes[i];
        }
        EXPECT_EQ(info, want) << names[c];
        EXPECT_EQ(data.size(), size_t(offset));
        const std::string list = slurp(day + "/" + names[c] + ".m3u8");
        const std::string folder = fs::path(day).filename().string() + "/" + names[c];
        EXPECT_EQ(list.rfind("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:YES\n", 0), 0u);
        EXPECT_NE(list.find("#EXTINF:1,\ncam1/" + folder + "/" + expect[c].members[0] + "\n"), std::string::npos) << list;
        EXPECT_EQ(list.substr(list.size() - 15), "#EXT-X-ENDLIST\n");
    }
    EXPECT_FALSE(fs::exists(live_dir() + "/0.ts"));
}

TEST_F(HlsFiles, ParallelRecordDirectoryGetsDataAndRecGetsPlaylist) {
    const std::string par = wd.path() + "/par/";
    fs::create_directories(par);
    Config::mRecordPath = {par};
    {
        swapio_meta meta = meta_for("cam1", true);
        // Index 0 picks par from mRecordPath. Data and index go there, while the playlist is
        // expected under rec/ with the same day and chunk name.
        meta.path_index = 0;
        HlsMakerImp m(meta);
        m.addNewTs(1000, true);
        m.onWriteTsData(std::string(188, 'z').data(), 188);
        m.addNewTs(2000, true);
    }
    const std::string day = only_subdir(par + "127.0.0.1/cam1");
    ASSERT_FALSE(day.empty());
    const std::vector<std::string> names = chunks(day);
    ASSERT_EQ(names.size(), 1u);
    // Segment 1 was opened but got no bytes; it is still listed, with size 0 at offset 188.
    EXPECT_EQ(slurp(day + "/" + names[0] + ".info"), "0.ts|188|0\r\n1.ts|0|188\r\n");
    const std::string list = wd.path() + "/rec/127.0.0.1/cam1/" + fs::path(day).filename().string() + "/" + names[0] + ".m3u8";
    EXPECT_TRUE(fs::exists(list)) << list;
}

// The stop's final copy lists the open segment with the length the stream
// really had, also when the recording never finished a segment.
TEST_F(HlsFiles, FinalCopyListsTheOpenSegmentWithItsOwnLength) {
    struct Case {
        const char* stream;
        std::vector<long> cuts;
        long end;
        std::string entries;  // EXTINF lines with their segment names
    };
    // The open segment's length is the end time minus its cut: 2400 - 2000 gives 0.4 s and 1700 -
    // 1000 gives 0.7 s. An end of 0 means set_end is not called at all.
    const Case cases[] = {
        {"cam1", {1000, 2000}, 2400, "#EXTINF:1,\n0.ts\n#EXTINF:0.4,\n1.ts\n"},
        {"cam2", {1000}, 1700, "#EXTINF:0.7,\n0.ts\n"},
        // no frame after the cut: as long as the segment before
        {"cam3", {1000, 2000}, 0, "#EXTINF:1,\n0.ts\n#EXTINF:1,\n1.ts\n"},
    };
    for (const Case& c : cases) {
        {
            HlsMakerImp m(meta_for(c.stream, true));
            for (long t : c.cuts) {
                m.addNewTs(t, true);
                m.onWriteTsData(std::string(188, 'v').data(), 188);
            }
            // This has to happen before the closing brace, because the destructor writes the final
            // copy.
            if (c.end) m.set_end(c.end);
        }
        const std::string day = only_subdir(wd.path() + "/rec/127.0.0.1/" + c.stream);
        ASSERT_FALSE(day.empty()) << c.stream;
        const std::vector<std::string> names = chunks(day);
        ASSERT_EQ(names.size(), 1u) << c.stream;
        std::string list = slurp(day + "/" + names[0] + ".m3u8");
        // keep the EXTINF lines and the bare segment names
        std::string got;
        std::istringstream in(list);
        for (std::string line; std::getline(in, line);) {
            // rfind with position 0 tests whether the line starts with the tag. Below, a name
            // without a slash is kept whole, since npos + 1 is 0.
            if (line.rfind("#EXTINF:", 0) == 0) got += line + "\n";
            else if (!line.empty() && line[0] != '#') got += line.substr(line.rfind('/') + 1) + "\n";
        }
        EXPECT_EQ(got, c.entries) << c.stream << "\n" << list;
        EXPECT_EQ(list.substr(list.size() - 15), "#EXT-X-ENDLIST\n") << c.stream;
    }
}

// ---- a full disk ----

namespace {

// Refuses the writes that `refuse` names as a full disk does: half the bytes
// land, then ENOSPC.
class DiskFullMaker : public HlsMakerImp {
public:
    using HlsMakerImp::HlsMakerImp;
    std::function<bool(const std::string&)> refuse;

protected:
    bool writeAt(int fd, const char* data, size_t len, int64_t offset, const std::string& path) override {
        if (refuse && refuse(path)) {
            // Half the bytes really reach the file, so the tests can tell whether a partial write
            // is left behind. errno is set afterwards because the real write may change it.
            HlsMakerImp::writeAt(fd, data, len / 2, offset, path);
            errno = ENOSPC;
            return false;
        }
        return HlsMakerImp::writeAt(fd, data, len, offset, path);
    }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

TEST_F(HlsFiles, SegmentThatFailedToWriteIsListedNowhereAndWritingResumes) {
    testing::internal::CaptureStdout();
    std::vector<std::string> lists;
    bool full = false;
    {
        DiskFullMaker m(meta_for("cam1"));
        m.refuse = [&](const std::string&) { return full; };
        for (int i = 0; i < 6; ++i) {
            m.addNewTs(1000 + i * 1000, true);
            // Entry i is the playlist as it stands right after cut i. Before the first list is
            // written the file is missing and slurp returns an empty string.
            lists.push_back(slurp(live_dir() + "/live.m3u8"));
            // segment 2's bytes meet a full disk; space is back at the next cut
            full = i == 2;
            // 4136 bytes are 22 packets of 188, handed over in two halves. For segment 2 both
            // calls fall while the disk is full, yet the log must hold a single failure line.
            const std::string bytes(4136, static_cast<char>('a' + i));
            m.onWriteTsData(bytes.data(), 2068);
            m.onWriteTsData(bytes.data(), 2068);
            full = false;
            if (i == 3) {
                EXPECT_FALSE(fs::exists(live_dir() + "/2.ts"));
            }
        }
    }
    const std::string log = testing::internal::GetCapturedStdout();
    for (const std::string& l : lists) EXPECT_FALSE(has(l, "2.ts")) << l;
    // the media sequence counts what was listed: 3.ts keeps its place
    EXPECT_EQ(lists.back(),
              "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:2\n"
              "#EXTINF:1,\ncam1/3.ts\n#EXTINF:1,\ncam1/4.ts\n");
    // Cut 4 finishes segment 3, and as 2 is left out, the two newest are 1 and 3. Counting only
    // listed segments, 0, 1, 3 and 4 take places 0 to 3, which is why the last list starts at
    // sequence 2.
    EXPECT_TRUE(has(lists[4], "#EXT-X-MEDIA-SEQUENCE:1\n#EXTINF:1,\ncam1/1.ts\n#EXTINF:1,\ncam1/3.ts\n")) << lists[4];
    EXPECT_EQ(count_of(log, "failed(No space left on device)"), 1u) << log;
    EXPECT_TRUE(has(log, "write ts file(" + live_dir() + "/2.ts)")) << log;
    EXPECT_EQ(count_of(log, "resumed"), 1u) << log;
}

// What a kill leaves of a recording: the chunk on disk, its index and its
// playlist naming exactly the segments whose bytes it holds.
TEST_F(HlsFiles, RecordChunkOnDiskListsOnlyWhatItHolds) {
    struct Case {
        const char* name;
        const char* refused;  // path ending refused while full
        // full_from is included and full_to is not: 3, 4 means cut 3 alone, and 0, 0 means never.
        // Cut i finishes segment i - 1, so a range from 3 on hits segment 2 first.
        int full_from, full_to;  // cuts during which the disk is full
        std::vector<std::string> data;  // segments in the chunk's bytes
        std::vector<std::string> listed;  // segments the index and the playlist name
    };
    const Case cases[] = {
        {"nothing full", ".ts", 0, 0, {"0.ts", "1.ts", "2.ts", "3.ts", "4.ts"}, {"0.ts", "1.ts", "2.ts", "3.ts", "4.ts"}},
        // segment 2 waits for space and joins at the next cut
        {"chunk full for a cut", ".ts", 3, 4, {"0.ts", "1.ts", "2.ts", "3.ts", "4.ts"},
         {"0.ts", "1.ts", "2.ts", "3.ts", "4.ts"}},
        {"chunk stays full", ".ts", 3, 99, {"0.ts", "1.ts"}, {"0.ts", "1.ts"}},
        // the old index stays whole: it names less than the chunk holds
        {"index stays full", "part", 3, 99, {"0.ts", "1.ts", "2.ts", "3.ts", "4.ts"}, {"0.ts", "1.ts"}},
    };
    const int sizes[] = {376, 564, 188, 940, 752, 188};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row number in the name gives each case its own recording directory, so only_subdir
        // cannot pick up the day of an earlier row.
        const std::string stream = std::string("rec") + std::to_string(&c - cases);
        const std::string rec = wd.path() + "/rec/127.0.0.1/" + stream;
        int cut = 0;
        testing::internal::CaptureStdout();
        {
            DiskFullMaker m(meta_for(stream, true));
            m.refuse = [&](const std::string& p) {
                // Live segments also end in .ts but lie outside /rec/, so they are still written
                // while the recording is refused.
                return has(p, "/rec/") && p.size() > strlen(c.refused) &&
                       p.compare(p.size() - strlen(c.refused), std::string::npos, c.refused) == 0 && cut >= c.full_from &&
                       cut < c.full_to;
            };
            for (int i = 0; i < 6; ++i) {
                // Set before addNewTs, so that writes made during the cut already see its number.
                cut = i;
                m.addNewTs(1000 + i * 1000, true);
                const std::string bytes(sizes[i], static_cast<char>('a' + i));
                m.onWriteTsData(bytes.data(), sizes[i]);
            }
            // as a kill leaves it: nothing more is written
            const std::string day = only_subdir(rec);
            ASSERT_FALSE(day.empty());
            const std::vector<std::string> names = chunks(day);
            ASSERT_EQ(names.size(), 1u);
            const std::string data = slurp(day + "/" + names[0] + ".ts");
            std::string want_data, want_info;
            // Segment names here have one digit, so their first character serves as the index into
            // sizes. The comparison is exact: with segments 0 and 1 the chunk holds 376 + 564 =
            // 940 bytes, and nothing of a half-finished write may remain after them. Segment 5 is
            // still open and expected nowhere.
            for (const std::string& s : c.data) want_data += std::string(sizes[s[0] - '0'], char('a' + s[0] - '0'));
            EXPECT_EQ(data, want_data);
            int64_t offset = 0;
            for (const std::string& s : c.listed) {
                want_info += s + "|" + std::to_string(sizes[s[0] - '0']) + "|" + std::to_string(offset) + "\r\n";
                offset += sizes[s[0] - '0'];
            }
            EXPECT_EQ(slurp(day + "/" + names[0] + ".info"), want_info);
            const std::string list = slurp(day + "/" + names[0] + ".m3u8");
            std::string got;
            std::istringstream in(list);
            for (std::string line; std::getline(in, line);) {
                if (!line.empty() && line[0] != '#') got += line.substr(line.rfind('/') + 1) + " ";
            }
            std::string want_list;
            for (const std::string& s : c.listed) want_list += s + " ";
            EXPECT_EQ(got, want_list) << list;
            // The end tag must be there while the maker is still running, so that what a kill
            // leaves behind reads as a finished recording.
            EXPECT_TRUE(has(list, "#EXT-X-ENDLIST\n")) << list;
            // cut is still 5 here, inside a range that runs to 99, so the refusal is lifted before
            // the maker goes out of scope.
            m.refuse = nullptr;
        }
        const std::string log = testing::internal::GetCapturedStdout();
        // One line is logged however long the disk stays full: the range 3 to 99 covers cuts 3, 4
        // and 5 and still gives 1.
        EXPECT_EQ(count_of(log, "failed(No space left on device)"), c.full_to > c.full_from ? 1u : 0u) << log;
    }
}
