/*
 * Drives HttpFiles::handle_rec with a FakeSink in place of a connection and real files laid out
 * under rec by host and then by path. Listings and playlists take two steps: handle_rec fills the
 * sink's target and flags and queues it, then send_rec_query or rec_playlist produces the content.
 * Segments and MP4 files are answered at once, with their bytes pulled through the sink. The host
 * selects a directory, so bad hosts are refused along with bad paths.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>

#include "http/http_package.h"
#include "http/http_record.h"
#include "tests/http/file_test_sink.h"

using file_test::FakeSink;
using file_test::WorkDir;

namespace {

HttpRequest get(const std::string& target) { return HttpRequest("GET", target); }

// newCharReader gives ownership to its caller, hence the unique_ptr.
Json::Value parse_json(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string err;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    r->parse(text.data(), text.data() + text.size(), &v, &err);
    return v;
}

std::vector<std::string> names(const Json::Value& arr) {
    std::vector<std::string> out;
    for (const auto& v : arr) out.push_back(v.asString());
    return out;
}

// A queued listing answered as the task worker would answer it.
Json::Value listing(const std::string& path, const std::string& host, FakeSink& s) {
    auto rq = get(path);
    EXPECT_EQ(0, HttpFiles::handle_rec(s, path, host, rq));
    EXPECT_EQ(1, s.queued) << path;
    // Nothing may be sent before send_rec_query runs, and that call works from the sink alone
    // because it is not given the request.
    EXPECT_TRUE(s.sent.empty());
    EXPECT_FALSE(s.hls || s.dash);
    HttpFiles::send_rec_query(s);
    EXPECT_EQ("200", s.reply().code);
    EXPECT_EQ("application/json", s.reply().headers["content-type"]);
    return parse_json(s.reply().body);
}

TEST(HttpRecord, ListsDirectoriesAndFilesOfTheHostTree) {
    WorkDir wd;
    for (const char* f : {"rec/10.0.0.5/live/cam1/a.m3u8", "rec/10.0.0.5/live/cam1/b.mp4", "rec/10.0.0.5/live/cam1/c.mpd",
                          "rec/10.0.0.5/live/cam1/d.txt", "rec/10.0.0.5/live/cam2/x.mp4", "rec/10.0.0.5/other/s/y.mp4",
                          "rec/10.0.0.6/live/cam9/z.mp4"})
        wd.write(f, "x");

    FakeSink root;
    Json::Value v = listing("/rec/", "10.0.0.5:8080", root);
    auto dirs = names(v["dirs"]);
    std::sort(dirs.begin(), dirs.end());
    EXPECT_EQ((std::vector<std::string>{"live", "other"}), dirs);
    EXPECT_EQ(wd.path + "/rec/10.0.0.5/", root.target);
    EXPECT_EQ("", root.listing);

    FakeSink app;
    v = listing("/rec/live", "10.0.0.5", app);
    dirs = names(v["dirs"]);
    std::sort(dirs.begin(), dirs.end());
    EXPECT_EQ((std::vector<std::string>{"cam1", "cam2"}), dirs);

    FakeSink stream;
    v = listing("/rec/live/cam1", "10.0.0.5:8080", stream);
    EXPECT_EQ("cam1", stream.listing);
    // The order is part of the check: MP4, then MPD, then M3U8, with d.txt left out.
    EXPECT_EQ((std::vector<std::string>{"b.mp4", "c.mpd", "a.m3u8"}), names(v["files"]));
    EXPECT_FALSE(v.isMember("dirs"));

    FakeSink missing;
    v = listing("/rec/nothing", "10.0.0.5", missing);
    // isMember has to come before v["dirs"], because jsoncpp's operator[] adds a null member when
    // the key is absent.
    EXPECT_TRUE(v.isMember("dirs"));
    EXPECT_TRUE(v["dirs"].isNull());
}

TEST(HttpRecord, HostAndPathNeverLeaveTheTree) {
    WorkDir wd;
    wd.write("rec/h/live/a.mp4", "x");
    wd.write("outside/live/cam/secret.mp4", "s");
    // The link name is relative, so it relies on the WorkDir directory being the current one and
    // on the write above having created rec.
    ASSERT_EQ(0, symlink((wd.path + "/outside").c_str(), "rec/linked"));
    // Paths climb with "..", hosts climb with ".." or bring in a slash, and a control byte or an
    // empty host is refused too.
    const struct {
        const char* path;
        const char* host;
    } refused[] = {{"/rec/../config.xml", "h"}, {"/rec/live/../../x", "h"}, {"/rec/", ".."},
                   {"/rec/", "../.."},           {"/rec/", "a/b"},            {"/rec/live", "h\x01"},
                   {"/rec/live", ""}};
    for (const auto& r : refused) {
        FakeSink s;
        auto rq = get(r.path);
        HttpFiles::handle_rec(s, r.path, r.host, rq);
        EXPECT_EQ(0, s.queued) << r.path << " " << r.host;
        EXPECT_EQ("400", s.reply().code) << r.path << " " << r.host;
        EXPECT_EQ("Bad Request", s.reply().reason);
    }
    // a link out of the record tree lists as missing and downloads as missing
    FakeSink l;
    // outside/live really holds cam, so a null dirs means the link was refused, not that the
    // directory was empty.
    Json::Value v = listing("/rec/live", "linked", l);
    EXPECT_TRUE(v["dirs"].isNull());
    FakeSink d;
    auto rq = get("/rec/live/cam/secret.mp4");
    HttpFiles::handle_rec(d, "/rec/live/cam/secret.mp4", "linked", rq);
    EXPECT_EQ("500", d.reply().code);
    EXPECT_EQ("open file failed", d.reply().reason);
}

TEST(HttpRecord, PlaylistsAreQueuedAndAuthorised) {
    WorkDir wd;
    wd.write("rec/10.0.0.5/live/cam1/2024.m3u8", "#EXTM3U\n");
    wd.write("rec/10.0.0.5/live/cam1/2024.mpd", "<MPD/>");

    const struct {
        const char* path;
        bool dash;
        const char* file;
        const char* type;
        const char* body;
    } rows[] = {{"/rec/live/cam1/2024.m3u8", false, "/rec/10.0.0.5/live/cam1/2024.m3u8",
                 "application/vnd.apple.mpegurl", "#EXTM3U\n"},
                {"/rec/live/cam1/2024.mpd", true, "/rec/10.0.0.5/live/cam1/2024.mpd", "application/xml+dash", "<MPD/>"}};
    for (const auto& r : rows) {
        FakeSink s;
        auto rq = get(r.path);
        HttpFiles::handle_rec(s, r.path, "10.0.0.5:8080", rq);
        EXPECT_EQ(1, s.queued);
        EXPECT_EQ(r.dash, s.dash);
        EXPECT_EQ(!r.dash, s.hls);
        EXPECT_EQ(wd.path + r.file, s.target);
        std::string body, type;
        // The target and dash flag that handle_rec stored are enough to read the playlist later.
        ASSERT_TRUE(HttpFiles::rec_playlist(s.target, s.dash, body, type));
        EXPECT_EQ(r.body, body);
        EXPECT_EQ(r.type, type);
    }
    std::string body, type;
    EXPECT_FALSE(HttpFiles::rec_playlist(wd.path + "/rec/10.0.0.5/live/cam1/none.m3u8", false, body, type));
    EXPECT_FALSE(HttpFiles::rec_playlist(wd.path + "/config.xml", false, body, type));

    FakeSink refused;
    refused.local = false;
    refused.allow = false;
    // The query is in the request but not in the path argument, so auth_url has to come from the
    // request. This refusal still returns 0; the 401 and the empty queue show it.
    auto rq = get("/rec/live/cam1/2024.m3u8?k=v");
    EXPECT_EQ(0, HttpFiles::handle_rec(refused, "/rec/live/cam1/2024.m3u8", "10.0.0.5", rq));
    EXPECT_EQ("401", refused.reply().code);
    EXPECT_EQ("Unauthorized(third)", refused.reply().reason);
    EXPECT_EQ("player", refused.auth_role);
    EXPECT_EQ("/rec/live/cam1/2024.m3u8?k=v", refused.auth_url);
    EXPECT_EQ(0, refused.queued);
}

TEST(HttpRecord, SegmentsComeOutOfTheBoxFile) {
    WorkDir wd;
    const std::string box = file_test::pattern(700);
    wd.write("rec/h/live/cam1/d1.ts", box);
    // Index fields are name, size and offset: seg7.ts|376|188 selects bytes 188 to 563 of the
    // 700-byte box.
    wd.write("rec/h/live/cam1/d1.info", "seg6.ts|188|0\r\nseg7.ts|376|188\r\n");
    wd.write("rec/h/live/cam1/d2/plain.ts", "plain");

    FakeSink s;
    // The URL needs two levels, here x and y, between stream and box name, yet they are dropped
    // from the file path: this opens cam1/d1.ts.
    auto rq = get("/rec/live/cam1/x/y/d1/seg7.ts");
    HttpFiles::handle_rec(s, "/rec/live/cam1/x/y/d1/seg7.ts", "h:8080", rq);
    auto r = s.reply();
    EXPECT_EQ("200", r.code);
    EXPECT_EQ("video/MP2T", r.headers["content-type"]);
    EXPECT_EQ("376", r.headers["content-length"]);
    EXPECT_EQ(2, s.kind);
    EXPECT_EQ(box.substr(188, 376), s.pull_body());

    // A segment missing from the index and a missing box both give 500. One level too few or too
    // many gives 400. d2 is a directory with no box beside it, so it gives 501 although plain.ts
    // exists.
    const struct {
        const char* path;
        const char* code;
        const char* reason;
    } rows[] = {{"/rec/live/cam1/x/y/d1/seg.ts", "500", "open box file failed"},
                {"/rec/live/cam1/x/y/none/seg7.ts", "500", "open box file failed"},
                {"/rec/live/cam1/x/d1/seg7.ts", "400", "Bad Request"},
                {"/rec/live/cam1/x/y/z/d1/seg7.ts", "400", "Bad Request"},
                {"/rec/live/cam1/x/y/d2/plain.ts", "501", "Not Implemented"}};
    for (const auto& row : rows) {
        FakeSink f;
        auto q = get(row.path);
        HttpFiles::handle_rec(f, row.path, "h", q);
        EXPECT_EQ(row.code, f.reply().code) << row.path;
        EXPECT_EQ(row.reason, f.reply().reason) << row.path;
        EXPECT_FALSE(f.reader.is_open()) << row.path;
    }
}

TEST(HttpRecord, Mp4IsADownloadWithRanges) {
    WorkDir wd;
    const std::string data = file_test::pattern(1000, 5);
    wd.write("rec/10.0.0.5/live/cam1/a.mp4", data);
    FakeSink s;
    s.local = false;
    s.allow = false;  // no authorisation for record MP4 files
    auto rq = get("/rec/live/cam1/a.mp4");
    // Both range ends are inclusive, so 0-99 is 100 bytes.
    rq.set_unknown("Range", "bytes=0-99");
    HttpFiles::handle_rec(s, "/rec/live/cam1/a.mp4", "10.0.0.5", rq);
    EXPECT_EQ("206", s.reply().code);
    EXPECT_EQ("bytes 0-99/1000", s.reply().headers["content-range"]);
    EXPECT_EQ(data.substr(0, 100), s.pull_body());
}

}  // namespace
