/*
 * Exercises the static helpers of HTTPApi with tables of inputs: choosing a command from a path,
 * version text, host checks, log escaping, and the splitting and checking of stream names and file
 * paths. No server is started and no state passes between the tests. Most tables pair one input
 * with its expected result, and where a helper fills output arguments these are compared only for
 * accepted input.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/http_api.h"

namespace {

// Turns a missing command into a null word, so the table can state both results in one column.
const char* word_for(const std::string& path) {
    const HTTPApi::command* c = HTTPApi::match(path);
    return c ? c->word : nullptr;
}

TEST(HttpApiMatch, FirstWordInTableOrderWins) {
    struct Case {
        const char* path;
        const char* word;  // nullptr: no command
    };
    // A word matches anywhere in the path, even inside a longer one, and the table's order decides
    // between several. /api/vod/record contains vod and, within record, rec; rec stands earlier in
    // the table, so it wins.
    const Case cases[] = {
        {"/api/status", "status"},       {"/api/live", "live"},           {"/api/whip", "whip"},
        {"/api/rec", "rec"},             {"/api/vod", "vod"},             {"/api/policy", "policy"},
        {"/api/config", "config"},       {"/api/ipblack", "ipblack"},     {"/api/gb28181", "gb28181"},
        {"/api/forward", "forward"},     {"/api/version", "version"},     {"/api/statistics", "statistics"},
        // an earlier word anywhere in the path takes it
        {"/api/vod/status", "status"},   {"/api/vod/live", "live"},       {"/api/rec/live", "live"},
        {"/api/rec/whip", "whip"},       {"/api/vod/record", "rec"},      {"/api/vod/a/b", "vod"},
        {"/api/vod/../rec", "rec"},      {"/api/rec/x", "rec"},
        // matching is case-sensitive
        {"/api/Status", nullptr},        {"/api/vod2", "vod"},            {"/api/nothing", nullptr},
    };
    for (const Case& c : cases) {
        const char* got = word_for(c.path);
        if (c.word == nullptr) EXPECT_EQ(got, nullptr) << c.path;
        else {
            ASSERT_NE(got, nullptr) << c.path;
            EXPECT_STREQ(got, c.word) << c.path;
        }
    }
}

// The order is part of the behaviour, because matching takes the first word that fits; moving an
// entry changes which command a path with two words reaches.
TEST(HttpApiMatch, TableHoldsTwelveCommandsInOrder) {
    size_t n = 0;
    const HTTPApi::command* t = HTTPApi::commands(n);
    const char* words[] = {"status",  "live",    "whip",    "rec",     "vod",        "policy",
                           "config",  "ipblack", "gb28181", "forward", "version",    "statistics"};
    // Must be fatal: the loop indexes words by n, so a longer table would read past its end.
    ASSERT_EQ(n, 12u);
    for (size_t i = 0; i < n; ++i) {
        EXPECT_STREQ(t[i].word, words[i]);
        EXPECT_NE(t[i].handler, nullptr);
    }
}

TEST(HttpApiVersion, TextFromCompilerDates) {
    struct Case {
        const char* date;
        const char* time;
        const char* text;
    };
    // __DATE__ pads a one-digit day with a space, which has to become a zero: "Jan  5 2026" gives
    // 2026-01-05. A month name that is not known gives 00.
    const Case cases[] = {
        {"Jan  5 2026", "09:07:03", "build time : 2026-01-05 09:07:03"},
        {"Dec 31 1999", "23:59:59", "build time : 1999-12-31 23:59:59"},
        {"Sep 10 2025", "00:00:00", "build time : 2025-09-10 00:00:00"},
        {"Xyz 10 2025", "12:00:00", "build time : 2025-00-10 12:00:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(HTTPApi::version_text(c.date, c.time), c.text) << c.date;
    // the program's own text has the fixed shape and no line break
    std::string own = HTTPApi::version_text(__DATE__, __TIME__);
    EXPECT_EQ(own.size(), std::string("build time : YYYY-MM-DD HH:MM:SS").size());
    EXPECT_EQ(own.find('\n'), std::string::npos);
}

TEST(HttpApiAccess, TrustedHosts) {
    struct Case {
        const char* host;
        bool trusted;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", true}, {"127.0.0.1", true},         {"[::1]:8080", true},  {"[::1]", true},
        {"localhost:80", true},   {"LOCALHOST", true},         {"10.1.2.3", true},    {"rebind.example", false},
        {"rebind.example:80", false}, {"", false},             {"[::1", false},       {"127.0.0.1.evil", false},
    };
    for (const Case& c : cases) EXPECT_EQ(HTTPApi::trusted_host(c.host), c.trusted) << c.host;
}

TEST(HttpApiLog, ControlCharactersEscaped) {
    EXPECT_EQ(HTTPApi::log_text("cam1"), "cam1");
    EXPECT_EQ(HTTPApi::log_text("a\r\nb"), "a\\x0d\\x0ab");
    // The length is given because construction from a plain char pointer would stop at the NUL.
    EXPECT_EQ(HTTPApi::log_text(std::string("x\0y", 3)), "x\\x00y");
    // The backslash is escaped as well, so a literal \x0d in the input cannot be confused with an
    // escaped carriage return.
    EXPECT_EQ(HTTPApi::log_text("a\\b\x7f"), "a\\x5cb\\x7f");
}

}  // namespace

namespace {

TEST(HttpApiWhip, SplitRule) {
    struct Case {
        const char* text;
        bool ok;
        const char* app;
        const char* name;
    };
    // One empty piece at the front or the end is ignored, and then exactly two non-empty pieces
    // must remain. ";cam1" leaves one piece and "live;;cam1" has three, so both fail.
    const Case cases[] = {
        {"live;cam1", true, "live", "cam1"},
        {";live;cam1", true, "live", "cam1"},   // a leading separator adds nothing
        {"live;cam1;", true, "live", "cam1"},   // nor a trailing empty piece
        {"live;;cam1", false, "", ""},          // an empty piece between two
        {";cam1", false, "", ""},
        {"live;a;b", false, "", ""},
        {"live", false, "", ""},
        {"", false, "", ""},
        {"live;", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string app, name;
        EXPECT_EQ(HTTPApi::whip_split(c.text, app, name), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(app, c.app) << c.text;
            EXPECT_EQ(name, c.name) << c.text;
        }
    }
}

TEST(HttpApiFiles, RecordHostWord) {
    struct Case {
        const char* vhost;
        const char* host;
        bool ok;
        const char* word;
    };
    // A non-empty vhost is used as it stands, colon included, and host is then not looked at.
    // Otherwise the port is cut from host and the colons inside brackets become dashes: [::1]:8080
    // gives [--1]. Since the word names a directory, slashes, backslashes, ".." and control
    // characters are refused; an empty word is allowed.
    const Case cases[] = {
        // a recording's directory is its publish host: no port, whatever RTMP listens on
        {"", "127.0.0.1:8080", true, "127.0.0.1"},
        {"", "[::1]:8080", true, "[--1]"},
        {"", "[::1", false, ""},
        {"", "", true, ""},
        {"", "example.com", true, "example.com"},
        {"my:host", "ignored:1", true, "my:host"},  // taken unchanged
        {"a/b", "", false, ""},
        {"a\\b", "", false, ""},
        {"..", "", false, ""},
        {"", "..", false, ""},
        {"a\nb", "", false, ""},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(HTTPApi::rec_host(c.vhost, c.host, out), c.ok) << c.vhost << "|" << c.host;
        if (c.ok) {
            EXPECT_EQ(out, c.word) << c.vhost << "|" << c.host;
        }
    }
}

TEST(HttpApiFiles, UploadPathStaysInTree) {
    struct Case {
        const char* path;
        bool escapes;
    };
    // Only a segment that is exactly ".." counts, so "..a" and "a.." are ordinary names. A
    // backslash separates segments like a slash does, which is why a\..\x escapes.
    const Case cases[] = {
        {"/api/vod", false},        {"/api/vod/", false},        {"/api/vod/a/b", false},
        {"/api/vod/../log", true},  {"/api/vod/a/../../x", true}, {"/api/vod/a\\..\\x", true},
        {"/api/vod/..", true},      {"/api/vod/..a", false},      {"/api/vod/a..", false},
    };
    for (const Case& c : cases) EXPECT_EQ(HTTPApi::vod_escapes(c.path), c.escapes) << c.path;
}

}  // namespace
