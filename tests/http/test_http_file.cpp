/*
 * These tests drive the HTTP file reader and its path checks against small files in a fresh work
 * directory, which is also the current directory, so relative and absolute names reach the same
 * files. A body is sent by opening the file, optionally parsing a range, storing the resulting
 * length in bytes_left, seeking, and then reading pieces until the result is no longer 0. Result
 * 2009 marks a finished body and comes along with data, so callers take the bytes before looking
 * at the code. The piece size comes from the global Config::mHttpChunk, which tests set for
 * themselves when they depend on it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/ring_buffer.h"
#include "http/http_file.h"
#include "tests/http/file_test_sink.h"

using file_test::WorkDir;

namespace {

// One Range header, the file size it is applied to, and the expected answer. In refused rows
// length, content_range and start are fillers that are not compared.
struct RangeRow {
    const char* range;
    int64_t size;
    int rc;
    const char* code;
    const char* reason;
    int64_t length;
    const char* content_range;
    // A value of -1 skips the range_start check. The empty-file rows that succeed with 200 need
    // this, because they select no bytes.
    int64_t start;
};

// A suffix range counts from the end: "-200" of 1000 bytes starts at 1000 - 200 = 800 and ends at
// 999, and "-2000" is cut to the whole file. Ends past the file are clamped, even with more digits
// than 64 bits hold, while a start past byte 999 gives 416. A comma gives 501 even when nothing
// useful follows it.
const RangeRow kRangeRows[] = {
    {"bytes=0-499", 1000, 0, "206", "Partial Content", 500, "0-499", 0},
    {"bytes=500-", 1000, 0, "206", "Partial Content", 500, "500-999", 500},
    {"bytes=-200", 1000, 0, "206", "Partial Content", 200, "800-999", 800},
    {"bytes=-2000", 1000, 0, "206", "Partial Content", 1000, "0-999", 0},
    {"bytes=0-5000", 1000, 0, "206", "Partial Content", 1000, "0-999", 0},
    {"bytes=999-999", 1000, 0, "206", "Partial Content", 1, "999-999", 999},
    {"bytes=0-99999999999999999999999", 1000, 0, "206", "Partial Content", 1000, "0-999", 0},
    {"bytes=1000-", 1000, 2003, "416", "Requested range not satisfiable", -1, "", -1},
    {"bytes=1500-1600", 1000, 2003, "416", "Requested range not satisfiable", -1, "", -1},
    {"bytes=10-5", 1000, 2003, "416", "Requested range not satisfiable", -1, "", -1},
    {"bytes=-0", 1000, 2003, "416", "Requested range not satisfiable", -1, "", -1},
    {"bytes=99999999999999999999-", 1000, 2003, "416", "Requested range not satisfiable", -1, "", -1},
    {"bytes=0-1,5-6", 1000, 2003, "501", "Not Implemented", -1, "", -1},
    {"items=0-1", 1000, 2003, "400", "Bad Request(bytes)", -1, "", -1},
    {"=0-1", 1000, 2003, "400", "Bad Request(bytes)", -1, "", -1},
    {"bytes", 1000, 2003, "400", "Bad Request(bytes)", -1, "", -1},
    {"bytes=", 1000, 2003, "400", "Bad Request(rangeset)", -1, "", -1},
    {"bytes=a-1", 1000, 2003, "400", "Bad Request(number)", -1, "", -1},
    {"bytes= 0-1", 1000, 2003, "400", "Bad Request(number)", -1, "", -1},
    {"bytes=-", 1000, 2003, "400", "Bad Request(number)", -1, "", -1},
    {"bytes=5", 1000, 2003, "400", "Bad Request(number)", -1, "", -1},
    {"bytes=0-, ", 1000, 2003, "501", "Not Implemented", -1, "", -1},
    {"bytes=0-", 0, 0, "200", "OK", 0, "", -1},
    {"bytes=0-10", 0, 0, "200", "OK", 0, "", -1},
    {"bytes=-5", 0, 0, "200", "OK", 0, "", -1},
    {"bytes=3-", 0, 2003, "416", "Requested range not satisfiable", -1, "", -1},
};

TEST(HttpFile, RangeTable) {
    for (const RangeRow& row : kRangeRows) {
        SCOPED_TRACE(std::string(row.range) + " size " + std::to_string(row.size));
        HttpFile f;
        // The range is worked out from bytes_left alone, so no file has to be opened here.
        f.bytes_left = row.size;
        int64_t length = -1;
        std::string content_range;
        http_status st;
        EXPECT_EQ(row.rc, f.read_range(row.range, length, content_range, st));
        EXPECT_EQ(row.code, st.status_code);
        EXPECT_EQ(row.reason, st.status_reason);
        if (row.rc == 0) {
            EXPECT_EQ(row.length, length);
            EXPECT_EQ(row.content_range, content_range);
            if (row.start >= 0) {
                EXPECT_EQ(row.start, f.range_start);
            }
        }
        // the reader never narrows itself
        EXPECT_EQ(row.size, f.bytes_left);
    }
}

// Follows one suffix range from header to body, then checks what the reader answers once it is
// finished and after a reset.
TEST(HttpFile, RangeThenSeekSendsExactlyThoseBytes) {
    WorkDir wd;
    const std::string data = file_test::pattern(1000);
    wd.write("vod/a.bin", data);
    file_test::FakeSink sink;
    HttpFile& f = sink.reader;
    ASSERT_EQ(0, f.open("vod/a.bin"));
    EXPECT_EQ(1000, f.bytes_left);
    int64_t length = 0;
    std::string cr;
    http_status st;
    ASSERT_EQ(0, f.read_range("bytes=-200", length, cr, st));
    // Parsing leaves bytes_left at 1000, so the caller must store the 200 itself. Without this the
    // reader would still count the whole file as due.
    f.bytes_left = length;
    ASSERT_EQ(0, f.seek());
    EXPECT_EQ(data.substr(800), sink.pull_body());
    EXPECT_EQ(2009, sink.last_read);
    EXPECT_TRUE(f.at_end);
    EXPECT_FALSE(f.is_open());
    // finished stays finished until reset
    Ferrolite::tcp_send_data block;
    EXPECT_EQ(2009, f.read_data(&block));
    f.reset();
    // After a reset there is no file behind the reader: reading gives -1 instead of the remembered
    // 2009, and seeking gives 2020.
    EXPECT_EQ(-1, f.read_data(&block));
    EXPECT_EQ(2020, f.seek());
}

// Pieces follow the setting until it exceeds 262144 bytes. The 614400-byte file goes out as 75
// pieces of 8192, or with the larger setting as 262144, 262144 and 90112.
TEST(HttpFile, PieceSizeFollowsChunkSettingUpToBuffer) {
    WorkDir wd;
    const std::string data = file_test::pattern(600 * 1024);
    wd.write("vod/big.bin", data);
    for (int chunk : {8192, 1048576}) {
        SCOPED_TRACE(chunk);
        Config::mHttpChunk = chunk;
        HttpFile f;
        ASSERT_EQ(0, f.open("vod/big.bin"));
        ASSERT_EQ(0, f.seek());
        Ferrolite::tcp_send_data block;
        const int expected = chunk > 262144 ? 262144 : chunk;
        std::string got;
        int rc = 0;
        while (rc == 0) {
            // Clearing the length keeps a failed read from appending the previous piece again.
            block.length = 0;
            rc = f.read_data(&block);
            const size_t left = data.size() - got.size();
            EXPECT_EQ(std::min<size_t>(left, expected), static_cast<size_t>(block.length));
            // The bytes are taken before the loop tests rc, since the last piece arrives together
            // with 2009.
            got.append(block.data, block.length);
        }
        EXPECT_EQ(2009, rc);
        EXPECT_EQ(data, got);
    }
}

// The ring form adds to what the ring already holds. With a chunk of 4 the ten bytes arrive as 4,
// 4 and 2, behind the two bytes "ab", making 12.
TEST(HttpFile, RingFormAppendsAfterHeldBytes) {
    WorkDir wd;
    wd.write("vod/r.bin", "0123456789");
    Config::mHttpChunk = 4;
    HttpFile f;
    ASSERT_EQ(0, f.open("vod/r.bin"));
    f.seek();
    ring_buffer ring;
    ring.inital(4);
    ASSERT_TRUE(ring.append("ab", 2));
    EXPECT_EQ(0, f.read_data(ring));
    EXPECT_EQ(0, f.read_data(ring));
    EXPECT_EQ(2009, f.read_data(ring));
    std::string out(ring.stored, '\0');
    ASSERT_TRUE(ring.peek(out.data(), ring.stored, 0));
    EXPECT_EQ("ab0123456789", out);
}

// After 8192 of 100000 bytes the file is cut to exactly that size. The next read finds nothing
// although 91808 bytes are still due, and must report 2020 rather than 2009, so a short body is
// not taken for a complete one.
TEST(HttpFile, FileThatShrankStopsTheBody) {
    WorkDir wd;
    wd.write("vod/s.bin", file_test::pattern(100000));
    Config::mHttpChunk = 8192;
    HttpFile f;
    ASSERT_EQ(0, f.open("vod/s.bin"));
    f.seek();
    Ferrolite::tcp_send_data block;
    EXPECT_EQ(0, f.read_data(&block));
    ASSERT_EQ(0, truncate("vod/s.bin", 8192));
    // Without this the length of the first piece could remain and fail the zero check below.
    block.length = 0;
    EXPECT_EQ(2020, f.read_data(&block));
    EXPECT_EQ(0, block.length);
}

TEST(HttpFile, OpenRefusesMissingFilesAndDirectories) {
    WorkDir wd;
    HttpFile f;
    EXPECT_EQ(1006, f.open("vod/none.bin"));
    // POSIX allows a directory to be opened for reading, so a successful system open is not enough
    // to accept a path.
    EXPECT_EQ(1006, f.open("vod"));
    EXPECT_FALSE(f.is_open());
    Ferrolite::tcp_send_data block;
    EXPECT_EQ(-1, f.read_data(&block));
}

// An index line reads name|length|start, so "b.ts|50|100" is 50 bytes from offset 100 of the box.
// Lookup failures give 2017 from read_meta but 1006 from open.
TEST(HttpFile, BoxMemberIsFoundByExactName) {
    WorkDir wd;
    const std::string box = file_test::pattern(300);
    wd.write("rec/d1.ts", box);
    wd.write("rec/d1.info", "a.ts|100|0\r\nb.ts|50|100\r\nbad.ts|5\r\nfar.ts|100|250\r\nab.ts|1|x\r\n");
    file_test::FakeSink sink;
    HttpFile& f = sink.reader;

    // "a.t" begins a listed name and "ts" ends several, so neither a prefix nor a suffix may
    // match. The next two names are listed, but one line lacks its start and the other has a start
    // that is no number.
    EXPECT_EQ(2017, f.read_meta("rec/d1", "a.t"));
    EXPECT_EQ(2017, f.read_meta("rec/d1", "ts"));
    EXPECT_EQ(2017, f.read_meta("rec/d1", "bad.ts"));
    EXPECT_EQ(2017, f.read_meta("rec/d1", "ab.ts"));
    EXPECT_EQ(1006, f.read_meta("rec/none", "a.ts"));
    EXPECT_EQ(1006, f.open("rec/d1.ts", "rec/d1", "a.t"));
    // This member would end at 250 + 100 = 350, past the 300 bytes of the box.
    EXPECT_EQ(1006, f.open("rec/d1.ts", "rec/d1", "far.ts"));
    EXPECT_EQ(1006, f.open("rec/none.ts", "rec/d1", "a.ts"));
    EXPECT_FALSE(f.is_open());

    ASSERT_EQ(0, f.open("rec/d1.ts", "rec/d1", "b.ts"));
    EXPECT_EQ(50, f.bytes_left);
    EXPECT_EQ(100, f.range_start);
    EXPECT_EQ(box.substr(100, 50), sink.pull_body());
    EXPECT_EQ(2009, sink.last_read);
}

TEST(HttpPath, CleanAndInside) {
    // Two dots are refused only as a whole path segment, so "..a" and "a.." pass. A backslash
    // separates segments too, and control characters are refused.
    const struct {
        const char* path;
        bool clean;
    } rows[] = {
        {"/vod/a.mp4", true},      {"/vod/..a/b", true},     {"/vod/a..", true},
        {"/vod/../x", false},      {"..", false},            {"/vod/..", false},
        {"/vod/a\\..\\b", false},  {"/vod/a\x01", false},    {"/vod/a\x7f", false},
    };
    for (const auto& r : rows) EXPECT_EQ(r.clean, HttpPath::is_clean(r.path)) << r.path;
    // The explicit length of 8 keeps the zero byte and the "b" in the string. Built from the bare
    // literal it would end at "/vod/a", which is clean.
    EXPECT_FALSE(HttpPath::is_clean(std::string("/vod/a\0b", 8)));

    WorkDir wd;
    wd.write("vod/in.txt", "x");
    wd.write("secret.txt", "s");
    ASSERT_EQ(0, symlink((wd.path + "/secret.txt").c_str(), "vod/link.txt"));
    EXPECT_TRUE(HttpPath::usable(wd.path + "/vod", wd.path + "/vod/in.txt"));
    EXPECT_TRUE(HttpPath::usable(wd.path + "/vod", wd.path + "/vod"));
    EXPECT_FALSE(HttpPath::usable(wd.path + "/vod", wd.path + "/vod/link.txt"));
    EXPECT_FALSE(HttpPath::usable(wd.path + "/vod", wd.path + "/vod/missing.txt"));
    // "/vo" is a textual prefix of "/vod" but not a directory above the file, so comparing leading
    // characters is not enough.
    EXPECT_FALSE(HttpPath::usable(wd.path + "/vo", wd.path + "/vod/in.txt"));
}

// Opening below a root: links are followed while they stay inside, by a
// relative or an absolute name; anything that leaves, is no regular file or
// is missing is refused, and a FIFO does not block the opener.
TEST(HttpFile, OpenBelowFollowsOnlyLinksThatStayInside) {
    WorkDir wd;
    wd.write("vod/sub/in.bin", "inside");
    wd.write("secret.txt", "secret");
    const std::string root = wd.path + "/vod";
    // A relative target is resolved from the link's own directory, so this one leads to
    // vod/sub/in.bin, while "../secret.txt" below climbs out of vod.
    ASSERT_EQ(0, symlink("sub/in.bin", "vod/rel.bin"));
    ASSERT_EQ(0, symlink((root + "/sub/in.bin").c_str(), "vod/abs.bin"));
    ASSERT_EQ(0, symlink("../secret.txt", "vod/up.txt"));
    ASSERT_EQ(0, symlink((wd.path + "/secret.txt").c_str(), "vod/out.txt"));
    // A plain open of a FIFO for reading waits for a writer. None exists here, so a blocking open
    // would hang the test.
    ASSERT_EQ(0, mkfifo("vod/pipe", 0644));
    const struct {
        const char* rel;
        bool opens;
    } rows[] = {{"/sub/in.bin", true}, {"sub/in.bin", true},  {"/rel.bin", true},  {"/abs.bin", true},
                {"/up.txt", false},    {"/out.txt", false},   {"/../secret.txt", false},
                {"/sub", false},       {"/missing", false},   {"/pipe", false}};
    for (const auto& r : rows) {
        // Each row gets a new reader, so is_open cannot reflect an earlier row.
        HttpFile f;
        EXPECT_EQ(r.opens ? 0 : 1006, f.open_below(root, r.rel)) << r.rel;
        EXPECT_EQ(r.opens, f.is_open()) << r.rel;
        if (r.opens) {
            EXPECT_EQ(6, f.bytes_left) << r.rel;
            EXPECT_GT(f.modified, 0) << r.rel;
        }
    }
}

}  // namespace
