/*
 * Pins down how stream addresses are taken apart, checked and rewritten between RTMP, RTSP, SRT,
 * HTTP and file path forms. Most tests walk a table of inputs and expected texts, then change a
 * setting and repeat a call. The builders read static Config members when they are called, so the
 * fixture resets those members around each test. Several functions also change the strings passed
 * to them, which is why the loops copy each table text into new variables. The last test needs no
 * settings and checks only the length of stream names.
 */
#include "media/media_url.h"

#include <gtest/gtest.h>

#include "core/config.h"

namespace {

// Builders read these settings; every test starts from the defaults.
class MediaUrl : public ::testing::Test {
protected:
    // Config members are static and outlive a test, so each setting that a test here may change
    // has to be assigned again. A builder that starts to read another setting needs it added to
    // this list, or results could depend on the order of the tests.
    void SetUp() override {
        Config::mRtmpPort = 1935;
        Config::mRtspPort = 554;
        Config::mSrtPort = 9000;
        Config::mHttpPort = 8080;
        Config::mHttpsPort = 8181;
        Config::mRtmpSSL = false;
        Config::mRtmpIP.clear();
        Config::mAppLive = "live";
        Config::mNatRtmp.clear();
        Config::mNatRtsp.clear();
        Config::mNatSrt.clear();
        Config::mNatHttp.clear();
        Config::mNatHttps.clear();
    }
    // Running the same assignments afterwards keeps a changed port or NAT address from reaching
    // tests outside this fixture in the same process.
    void TearDown() override { SetUp(); }
};

// valid is the result of parse() and also of rtmp_valid_url() with an empty app list. The other
// texts are the fields left after construction, including those filled before a broken URL was
// given up.
struct ParseCase {
    const char* url;
    bool valid;
    const char *scheme, *user, *password, *address, *app, *stream, *params;
};

TEST_F(MediaUrl, GrammarTable) {
    // The last @ before the path ends the credentials, so a@b:c@h has user a@b and host h, and
    // u:p@w@h has password p@w. Only the first ? starts the parameters. An empty address passes
    // after a user name but not without one. The scheme keeps its case and is not limited to RTMP.
    // The literal a\x01 is split before the b because a hex escape would otherwise take the b as
    // another digit.
    const ParseCase cases[] = {
        {"rtmp://192.0.2.10/live/cam1", true, "rtmp", "", "", "192.0.2.10", "live", "cam1", ""},
        {"rtmp://u:p@h:1936/live/s?k=v&x=1", true, "rtmp", "u", "p", "h:1936", "live", "s", "k=v&x=1"},
        {"rtmp://a@b:c@h/live/s", true, "rtmp", "a@b", "c", "h", "live", "s", ""},
        {"rtmp://u:p@w@h/live/s", true, "rtmp", "u", "p@w", "h", "live", "s", ""},
        {"rtmp://u@/live/s", true, "rtmp", "u", "", "", "live", "s", ""},
        {"RTSP://[2001:db8::1]:8554/a.b/c..d?x?y", true, "RTSP", "", "", "[2001:db8::1]:8554", "a.b", "c..d", "x?y"},
        {"srt://h/.app/.s", true, "srt", "", "", "h", ".app", ".s", ""},
        // broken structure: fields past the failing step stay empty
        {"rtmp://192.0.2.10/live", false, "rtmp", "", "", "192.0.2.10", "", "", ""},
        {"rtmp://192.0.2.10//x", false, "rtmp", "", "", "192.0.2.10", "", "", ""},
        {"rtmp://192.0.2.10/live/x/y", false, "rtmp", "", "", "192.0.2.10", "live", "", ""},
        {"rtmp://192.0.2.10/live/?a=1", false, "rtmp", "", "", "192.0.2.10", "live", "", ""},
        {"rtmp:/192.0.2.10/live/x", false, "", "", "", "", "", "", ""},
        {"://h/live/x", false, "", "", "", "", "", "", ""},
        {"rtmp:///live/x", false, "rtmp", "", "", "", "", "", ""},
        {"rtmp://h", false, "rtmp", "", "", "", "", "", ""},
        {"", false, "", "", "", "", "", "", ""},
        // names that would act as relative paths or carry control bytes
        {"rtmp://h/./x", false, "rtmp", "", "", "h", "", "", ""},
        {"rtmp://h/../x", false, "rtmp", "", "", "h", "", "", ""},
        {"rtmp://h/live/.", false, "rtmp", "", "", "h", "live", "", ""},
        {"rtmp://h/live/..", false, "rtmp", "", "", "h", "live", "", ""},
        {"rtmp://h/live/..?a=1", false, "rtmp", "", "", "h", "live", "", ""},
        {"rtmp://h/li\\ve/x", false, "rtmp", "", "", "h", "", "", ""},
        {"rtmp://h/live/..\\..\\etc", false, "rtmp", "", "", "h", "live", "", ""},
        {"rtmp://h/live/a\x01" "b", false, "rtmp", "", "", "h", "live", "", ""},
        {"rtmp://h/live/a\tb", false, "rtmp", "", "", "h", "live", "", ""},
        {"rtmp://h/li\x7fve/x", false, "rtmp", "", "", "h", "", "", ""},
        {"rtmp://h/live/cam\n", false, "rtmp", "", "", "h", "live", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        media_url u(c.url);
        EXPECT_EQ(u.scheme, c.scheme);
        EXPECT_EQ(u.user, c.user);
        EXPECT_EQ(u.password, c.password);
        EXPECT_EQ(u.address, c.address);
        EXPECT_EQ(u.app, c.app);
        EXPECT_EQ(u.stream, c.stream);
        EXPECT_EQ(u.params, c.params);
        // The constructor cannot report failure, so a second object is used to get the result of
        // parse().
        media_url p;
        EXPECT_EQ(p.parse(c.url), c.valid);
        EXPECT_EQ(rtmp_valid_url(c.url, ""), c.valid);
    }
}

TEST_F(MediaUrl, GrammarNulByteInStreamIsRefused) {
    // The length has to be given: seven characters of scheme, "h/live/a" with eight, the NUL and
    // the b make 17. Without it the string would end at the NUL and be a valid URL for stream a.
    const std::string url("rtmp://h/live/a\0b", 17);
    EXPECT_FALSE(rtmp_valid_url(url, ""));
    EXPECT_TRUE(media_url(url).stream.empty());
}

TEST_F(MediaUrl, ReparseReplacesEveryPartOfTheNewUrl) {
    media_url u("rtmp://u:p@h/live/a?k=v");
    // The second URL has no credentials or parameters, so the old ones must be cleared and not
    // left to mix with the new host.
    ASSERT_TRUE(u.parse("rtmp://h2/rec/b"));
    EXPECT_EQ(u.user, "");
    EXPECT_EQ(u.password, "");
    EXPECT_EQ(u.params, "");
    EXPECT_EQ(u.address, "h2");
    EXPECT_TRUE(u.is_rec());
    // a failed parse reports false and keeps what the grammar did not reach
    EXPECT_FALSE(u.parse("rtmp://h3/live"));
    EXPECT_EQ(u.address, "h3");
    EXPECT_EQ(u.stream, "b");
}

TEST_F(MediaUrl, HostAndPortRules) {
    // Fields are set directly, which lets the table hold addresses the grammar would refuse.
    // Default ports depend on the exact lower-case scheme, so RTMP gets none, and http gets 80
    // although mHttpPort is 8080. Colons inside brackets belong to the IPv6 address; only one
    // after the closing bracket starts a port. An empty port, as in "h:", falls back to the
    // default.
    struct {
        const char *scheme, *address, *host, *port;
    } cases[] = {
        {"rtmp", "192.0.2.10", "192.0.2.10", "1935"},
        {"rtmps", "h:443", "h", "443"},
        {"rtsp", "h", "h", "554"},
        {"http", "h", "h", "80"},
        {"sip", "h", "h", "5060"},
        {"srt", "h", "h", ""},
        {"https", "h", "h", ""},
        {"RTMP", "h", "h", ""},
        {"rtmp", "[2001:db8::1]:1936", "[2001:db8::1]", "1936"},
        {"rtmp", "[2001:db8::1]", "[2001:db8::1]", "1935"},
        {"rtmp", "[::1", "[::1", "1935"},
        {"rtmp", ":1936", ":1936", "1936"},
        {"rtmp", "h:", "h", "1935"},
        {"rtmp", "", "", "1935"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + " " + c.address);
        media_url u;
        u.scheme = c.scheme;
        u.address = c.address;
        EXPECT_EQ(u.host(), c.host);
        EXPECT_EQ(u.port(), c.port);
    }
    media_url d("rtmp://192.0.2.10/live/cam1");
    EXPECT_FALSE(d.is_rec());

    struct {
        const char *in, *out;
    } hu[] = {{"h:80", "h"}, {"[::1]:80", "[::1]"}, {"[::1", ""}, {"", ""}, {":80", ":80"}};
    for (const auto& c : hu) {
        std::string h = c.in;
        // host_url strips the port from its argument and returns the same text, so h is checked as
        // well. An unclosed bracket gives an empty result.
        EXPECT_EQ(media_url::host_url(h), c.out) << c.in;
        EXPECT_EQ(h, c.out);
    }
}

TEST_F(MediaUrl, AppListMatchesWholeNames) {
    // Names such as "liv", "ive" and "e,r" are all substrings of this list, so a plain substring
    // search would wrongly accept them. An entry has to match between commas or the ends of the
    // list, and an empty list accepts any app.
    const std::string apps = "live,rec";
    struct {
        const char* url;
        bool ok;
    } cases[] = {
        {"rtmp://192.0.2.10/live/x", true},
        {"rtmp://192.0.2.10/rec/x", true},
        {"rtmp://192.0.2.10/liv/x", false},
        {"rtmp://192.0.2.10/ive/x", false},
        {"rtmp://192.0.2.10/e,r/x", false},
        {"rtmp://192.0.2.10/live,rec/x", false},
        {"rtmp://192.0.2.10/vod/x", false},
        {"rtmp://192.0.2.10/live", false},
    };
    for (const auto& c : cases) EXPECT_EQ(rtmp_valid_url(c.url, apps), c.ok) << c.url;
    EXPECT_TRUE(rtmp_valid_url("rtmp://h/b/x", "a,b"));
    EXPECT_TRUE(rtmp_valid_url("rtmp://h/anything/x", ""));
}

TEST_F(MediaUrl, RtmpTextHelpers) {
    struct {
        const char* text;
        bool rtmps;
        bool tcurl;
    } cases[] = {
        {"rtmp://192.0.2.10/live", false, true},
        {"rtmp://192.0.2.10:1936/live?vhost=a", false, true},
        {"rtmps://192.0.2.10/live", true, true},
        {"rtmp://192.0.2.10/live/x", false, false},
        {"rtmp://192.0.2.10/", false, false},
        {"rtmp://192.0.2.10", false, false},
        {"rtmp://192.0.2.10//live", false, false},
        {"rtmp://192.0.2.10/..", false, false},
        {"rtmp://192.0.2.10/.?a", false, false},
        {"rtmps://h/x rtmp://h/y", false, false},
        {"http://h/live", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_rtmps_url(c.text), c.rtmps) << c.text;
        EXPECT_EQ(rtmp_valid_tcurl(c.text), c.tcurl) << c.text;
    }

    std::string key;
    EXPECT_TRUE(rtmp_parse_path("rtmp://192.0.2.10/live/cam1?t=1", key));
    EXPECT_EQ(key, "live/cam1");
    EXPECT_TRUE(rtmp_parse_path("rtmps://192.0.2.10:443/live/cam1?k=v", key));
    EXPECT_EQ(key, "live/cam1");
    // Unlike the URL grammar, the path key may have more than two segments; just the host and the
    // query are removed.
    EXPECT_TRUE(rtmp_parse_path("rtmp://h/a/b/c", key));
    EXPECT_EQ(key, "a/b/c");
    // On failure key receives the whole input, so a caller that ignores the result would go on
    // with a full URL as its key.
    EXPECT_FALSE(rtmp_parse_path("rtsp://192.0.2.10/live/cam1", key));
    EXPECT_EQ(key, "rtsp://192.0.2.10/live/cam1");

    std::string tc = "old", st = "old";
    EXPECT_TRUE(rtmp_parse_url("rtmp://192.0.2.10/live/cam1?k=v", tc, st));
    EXPECT_EQ(tc, "rtmp://192.0.2.10/live");
    EXPECT_EQ(st, "cam1?k=v");
    tc = st = "old";
    // Here failure leaves both outputs as they were, in contrast to rtmp_parse_path.
    EXPECT_FALSE(rtmp_parse_url("rtmp://192.0.2.10/live", tc, st));
    EXPECT_FALSE(rtmp_parse_url("rtsp://192.0.2.10/live/x", tc, st));
    EXPECT_EQ(tc, "old");
    EXPECT_EQ(st, "old");

    std::string scheme, host, app;
    EXPECT_TRUE(rtmp_parse_tcurl("rtmp://192.0.2.10:1936/live?vhost=x", scheme, host, app));
    EXPECT_EQ(scheme, "rtmp://");
    EXPECT_EQ(host, "192.0.2.10:1936");
    EXPECT_EQ(app, "live?vhost=x");
    // The scheme is already written when the missing app makes the call fail, so outputs are only
    // meaningful after true.
    EXPECT_FALSE(rtmp_parse_tcurl("rtmps://h", scheme, host, app));
    EXPECT_EQ(scheme, "rtmps://");
    EXPECT_FALSE(rtmp_parse_tcurl("srt://h/live", scheme, host, app));

    std::string name = "cam1", q = "keep";
    // Without a ? neither argument is touched, so q keeps its earlier content. With one, the split
    // is at the first, and the second ? stays in the parameters.
    rtmp_parse_param(name, q);
    EXPECT_EQ(name, "cam1");
    EXPECT_EQ(q, "keep");
    name = "cam1?a=1?b=2";
    rtmp_parse_param(name, q);
    EXPECT_EQ(name, "cam1");
    EXPECT_EQ(q, "a=1?b=2");

    // Both functions must agree. They add the port to a plain host and leave an existing one
    // alone, but a bracketed IPv6 address comes back without a port.
    struct {
        const char *in, *out;
    } hp[] = {{"192.0.2.10", "192.0.2.10:1935"}, {"192.0.2.10:1936", "192.0.2.10:1936"}, {"[::1]", "[::1]"}};
    for (const auto& c : hp) {
        std::string h = c.in, w = c.in;
        ansi_host_port(h, 1935);
        host_port(w, 1935);
        EXPECT_EQ(h, c.out);
        EXPECT_EQ(w, c.out);
    }
}

// Only the app "rec" is replaced, by whatever mAppLive holds at the time; credentials, port and
// query are kept. Another app returns the URL unchanged, and a URL that does not parse gives an
// empty string.
TEST_F(MediaUrl, ToLiveUrl) {
    EXPECT_EQ(to_live_url("rtsp://u:p@192.0.2.20:8554/rec/cam?x=1"), "rtsp://u:p@192.0.2.20:8554/live/cam?x=1");
    EXPECT_EQ(to_live_url("rtmp://u@h/rec/cam"), "rtmp://u@h/live/cam");
    EXPECT_EQ(to_live_url("rtmp://h/vod/cam?k"), "rtmp://h/vod/cam?k");
    EXPECT_EQ(to_live_url("rtmp://h/rec"), "");
    EXPECT_EQ(to_live_url("rtmp://h/rec/.."), "");
    Config::mAppLive = "tv";
    EXPECT_EQ(to_live_url("rtmp://h/rec/c"), "rtmp://h/tv/c");
}

TEST_F(MediaUrl, RtmpFormOfForeignStreams) {
    media_url u("RTSP://192.0.2.20:554/cam/x");
    // The foreign port 554 and app "cam" are dropped for the RTMP default port and the live app.
    // The call also lowers the case of the scheme in the object, since the parser itself keeps
    // "RTSP" as written.
    EXPECT_EQ(u.rtmp_url(), "rtmp://192.0.2.20/live/x");
    EXPECT_EQ(u.scheme, "rtsp");

    media_url r("rtmp://192.0.2.10/live/cam1");
    Config::mRtmpPort = 1936;
    EXPECT_EQ(r.rtmp_tcurl(), "rtmp://192.0.2.10:1936/live");
    Config::mRtmpSSL = true;
    EXPECT_EQ(r.rtmp_tcurl().rfind("rtmps://", 0), 0u);
    Config::mRtmpSSL = false;
    // The NAT address replaces host and port together: mRtmpPort is still 1936, yet no port is
    // added to 203.0.113.5.
    Config::mNatRtmp = "203.0.113.5";
    EXPECT_EQ(r.rtmp_tcurl(), "rtmp://203.0.113.5/live");

    // an SRT publisher behind NAT is registered under the RTMP listening address
    Config::mNatRtmp.clear();
    Config::mRtmpPort = 1935;
    Config::mNatSrt = "203.0.113.9:9000";
    media_url s("srt://192.0.2.30/live/feed");
    const std::string internal = s.rtmp_url();
    // The host is empty here, so the result is no valid URL, but its path still gives the key
    // live/feed under which the stream can be looked up.
    EXPECT_EQ(internal, "rtmp:///live/feed");
    EXPECT_FALSE(rtmp_valid_url(internal, ""));
    std::string key;
    EXPECT_TRUE(rtmp_parse_path(internal, key));
    EXPECT_EQ(key, "live/feed");
}

TEST_F(MediaUrl, RtspAndSrtForms) {
    media_url u("rtmp://192.0.2.10:1936/live/cam1");
    // The RTMP port 1936 of the source is not carried over. RTSP leaves out its default 554 and
    // writes other ports, while the SRT form has no scheme and shows port 9000.
    EXPECT_EQ(u.rtsp_url(), "rtsp://192.0.2.10/live/cam1");
    EXPECT_EQ(u.srt_url(), "192.0.2.10:9000/live/cam1");
    Config::mRtspPort = 8554;
    EXPECT_EQ(u.rtsp_url(), "rtsp://192.0.2.10:8554/live/cam1");
    Config::mNatRtsp = "203.0.113.5:554";
    Config::mNatSrt = "203.0.113.5:9001";
    EXPECT_EQ(u.rtsp_url(), "rtsp://203.0.113.5:554/live/cam1");
    EXPECT_EQ(u.srt_url(), "203.0.113.5:9001/live/cam1");
    Config::mNatRtsp.clear();
    Config::mNatSrt.clear();

    media_url v6("rtmp://[2001:db8::1]:1935/live/c");
    EXPECT_EQ(v6.srt_url(), "[2001:db8::1]:9000/live/c");
    media_url noHost("rtmp://u@/live/c");
    // mRtspPort is still 8554 from above; only the two NAT settings were cleared.
    EXPECT_EQ(noHost.rtsp_url(), "rtsp://:8554/live/c");
    EXPECT_EQ(noHost.srt_url(), ":9000/live/c");
    media_url bad;
    // An address with an unclosed bracket cannot be split into host and port, so both builders
    // return it as it stands, without app or stream.
    bad.address = "[::1:80";
    bad.app = "live";
    bad.stream = "c";
    EXPECT_EQ(bad.rtsp_url(), "[::1:80");
    EXPECT_EQ(bad.srt_url(), "[::1:80");
}

TEST_F(MediaUrl, FilePathsTakeOnlyRealHosts) {
    // The host becomes a directory name, so it has to be a plain name or a bracketed address, with
    // a valid port if any. The port is removed and the colons of IPv6 turn into dashes: [::1]:8080
    // becomes [--1]. These rules are stricter than those of host(), which accepts "h:". A refused
    // host gives an empty path.
    struct {
        const char* host;
        const char* rec;   // "" = refused
        const char* file;
        const char* word;  // host after the call, when accepted
    } cases[] = {
        {"192.0.2.10:8080", "/rec/192.0.2.10/live/cam1/index.m3u8", "192.0.2.10/live/cam1.m3u8", "192.0.2.10"},
        {"[::1]:8080", "/rec/[--1]/live/cam1/index.m3u8", "[--1]/live/cam1.m3u8", "[--1]"},
        {"[2001:db8::1]", "/rec/[2001-db8--1]/live/cam1/index.m3u8", "[2001-db8--1]/live/cam1.m3u8", "[2001-db8--1]"},
        {"my-host.example", "/rec/my-host.example/live/cam1/index.m3u8", "my-host.example/live/cam1.m3u8",
         "my-host.example"},
        {"../../etc", "", "", nullptr},
        {"..", "", "", nullptr},
        {".hidden", "", "", nullptr},
        {"a/b", "", "", nullptr},
        {"a\\b", "", "", nullptr},
        {"[::1", "", "", nullptr},
        {"[::1]/x", "", "", nullptr},
        {"[zz]", "", "", nullptr},
        {"[]", "", "", nullptr},
        {"x y", "", "", nullptr},
        {"", "", "", nullptr},
        {"h:80x", "", "", nullptr},
        {"h:99999", "", "", nullptr},
        {"h:", "", "", nullptr},
        {"h:80:81", "", "", nullptr},
        {"h%2f..", "", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        std::string h = c.host, path = "/rec/live/cam1/index.m3u8";
        EXPECT_EQ(media_url::rec_url(h, path), c.rec);
        if (c.word) {
            EXPECT_EQ(h, c.word);
        }
        std::string h2 = c.host, p2 = "/live/cam1.m3u8";
        EXPECT_EQ(media_url::file_url(h2, p2), c.file);
    }
    // The explicit length keeps the NUL inside the host; a C string would end there and look like
    // the valid host "h".
    std::string nul("h\0x", 3), p = "/live/a";
    EXPECT_EQ(media_url::file_url(nul, p), "");

    // the record insert point is fixed, so other paths are refused
    std::string h = "h", shortPath = "/re";
    EXPECT_EQ(media_url::rec_url(h, shortPath), "");

    // With a NAT address set, its host names the directory in place of the request's host. The
    // request's host must still pass the check, as the "../x" case below shows.
    Config::mNatRtmp = "203.0.113.5:1935";
    h = "192.0.2.10:8080";
    p = "/rec/live/c.mp4";
    EXPECT_EQ(media_url::rec_url(h, p), "/rec/203.0.113.5/live/c.mp4");
    h = "../x";
    EXPECT_EQ(media_url::file_url(h, p), "");
}

TEST_F(MediaUrl, RtmpUrlFromHttpRequest) {
    // The HTTP port of the request is dropped, since the result points at the RTMP port, which is
    // left out when it is 1935. The suffix is removed once and only from the end, so a.flv.flv
    // becomes a.flv, and a path without it is used as it is.
    struct {
        const char *host, *path, *suffix, *out;
    } cases[] = {
        {"192.0.2.10:8080", "/live/cam1.flv", ".flv", "rtmp://192.0.2.10/live/cam1"},
        {"[::1]:8080", "/live/cam1.flv", ".flv", "rtmp://[::1]/live/cam1"},
        {"h", "/live/a.flv.flv", ".flv", "rtmp://h/live/a.flv"},
        {"h", "/live/cam1", ".flv", "rtmp://h/live/cam1"},
        {"[::1", "/live/cam1.flv", ".flv", ""},
    };
    for (const auto& c : cases) {
        std::string h = c.host, p = c.path;
        EXPECT_EQ(media_url::rtmp_url(h, p, c.suffix), c.out) << c.host << c.path;
    }
    Config::mRtmpPort = 1940;
    Config::mRtmpSSL = true;
    std::string h = "h:80", p = "/live/x.flv";
    EXPECT_EQ(media_url::rtmp_url(h, p, ".flv"), "rtmps://h:1940/live/x");
    // The NAT value brings its own port, so 1940 disappears, but mRtmpSSL still decides the
    // scheme.
    Config::mNatRtmp = "203.0.113.5:1935";
    h = "h:80";
    p = "/live/x.flv";
    EXPECT_EQ(media_url::rtmp_url(h, p, ".flv"), "rtmps://203.0.113.5:1935/live/x");
}

TEST_F(MediaUrl, HttpUrlOfOutputFiles) {
    // The input has the form file_url produces, and the URL prefix goes in between host and path.
    // Dashes turn back into colons only inside brackets, so [--1] becomes [::1] while my-host
    // keeps its dash. A port in the input gives way to the configured one, and text without a
    // slash gets only the scheme.
    struct {
        bool ssl;
        const char *url, *out;
    } cases[] = {
        {false, "192.0.2.10/cam1", "http://192.0.2.10:8080/live/cam1"},
        {true, "192.0.2.10/cam1", "https://192.0.2.10:8181/live/cam1"},
        {false, "[--1]/cam1", "http://[::1]:8080/live/cam1"},
        {false, "my-host/cam1", "http://my-host:8080/live/cam1"},
        {false, "h:99/cam1", "http://h:8080/live/cam1"},
        {false, "nohost", "http://nohost"},
        {false, "[--1/cam1", ""},
    };
    for (const auto& c : cases) {
        std::string u = c.url;
        EXPECT_EQ(media_url::http_url(c.ssl, u, "/live"), c.out) << c.url;
    }
    Config::mNatHttp = "203.0.113.5";
    std::string u = "192.0.2.10/cam1";
    EXPECT_EQ(media_url::http_url(false, u, "/live"), "http://203.0.113.5/live/cam1");
    // The result is also stored in the argument, so the original text is gone after the call.
    EXPECT_EQ(u, "http://203.0.113.5/live/cam1");
}

TEST_F(MediaUrl, FlvUrlOfRtmpStreams) {
    // The ssl and ws flags choose among http, https, ws and wss, and ssl alone chooses between
    // ports 8080 and 8181. The RTMP port is not used. Input that is not RTMP, has no path or has
    // an unclosed bracket gives an empty string.
    struct {
        bool ssl, ws;
        const char *url, *out;
    } cases[] = {
        {false, false, "rtmp://192.0.2.10:1935/live/cam1", "http://192.0.2.10:8080/live/cam1.flv"},
        {false, false, "rtmps://192.0.2.10/live/x", "http://192.0.2.10:8080/live/x.flv"},
        {true, false, "rtmp://192.0.2.10/live/x", "https://192.0.2.10:8181/live/x.flv"},
        {false, true, "rtmp://192.0.2.10/live/x", "ws://192.0.2.10:8080/live/x.flv"},
        {true, true, "rtmp://[::1]:1935/live/x", "wss://[::1]:8181/live/x.flv"},
        {false, false, "rtsp://192.0.2.10/live/x", ""},
        {false, false, "rtmp://192.0.2.10", ""},
        {false, false, "rtmp://h:1935", ""},
        {false, false, "rtmp://[::1/live/x", ""},
    };
    for (const auto& c : cases) {
        std::string u = c.url;
        EXPECT_EQ(media_url::flv_url(c.ssl, u, c.ws, ".flv"), c.out) << c.url;
    }
    // The NAT value replaces host and port as a unit, so 8080 is not added after its own port 80.
    Config::mNatHttp = "203.0.113.5:80";
    std::string u = "rtmp://192.0.2.10:1935/live/cam1";
    EXPECT_EQ(media_url::flv_url(false, u, false, ".flv"), "http://203.0.113.5:80/live/cam1.flv");
}

// the stream's directory under live/ is named with the whole name
TEST(StreamName, FitsAFileNameUpToTheNameLimit) {
    // Common file systems allow at most 255 bytes in one name, so 255 passes and 256 fails.
    const struct {
        size_t length;
        bool fits;
    } cases[] = {{1, true}, {255, true}, {256, false}, {488, false}};
    for (const auto& c : cases) EXPECT_EQ(stream_name_fits_file(std::string(c.length, 'a')), c.fits) << c.length;
    // bytes, not characters: the file system counts bytes
    std::string wide;
    // Each of the 128 characters takes two bytes in UTF-8, which makes 256 bytes: over the limit,
    // although a count of characters would pass.
    for (int i = 0; i < 128; ++i) wide += "\xc3\xa9";
    EXPECT_FALSE(stream_name_fits_file(wide));
}

}  // namespace
