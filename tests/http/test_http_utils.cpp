/*
 * Table-driven checks of the HttpUtils helpers, from path tests and percent coding to digest
 * answers and multipart uploads. Most tests loop over a local array of cases and stream the input
 * into the expectation, so a failure names its row. Two kinds of state reach beyond a single call:
 * the deny rules sit in static Config members that ConfigGuard puts back, and upload paths resolve
 * against the directory held by TempWorkDir, which must exist before anything is created in it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/config.h"
#include "core/files.h"
#include "http/http_utils.h"
#include "net/send_data.h"
#include "tests/http/http_test_util.h"

namespace {

// Copies both deny settings when constructed and writes them back on scope exit, even when an
// assertion leaves the test early. It must be declared before the first assignment, or it would
// save the changed values.
struct ConfigGuard {
    std::string file = Config::mHttpDenyFile, path = Config::mHttpDenyPath;
    ~ConfigGuard() {
        Config::mHttpDenyFile = file;
        Config::mHttpDenyPath = path;
    }
};

}  // namespace

// The rows pin where a prefix has to end: "/vod" matches by itself and "/vodx" does not, while
// "/live" needs something after it. For the "/api" rows the name must match whole and in case, so
// "/api/Status" is refused.
TEST(HttpUtils, PathClassifiers) {
    struct Case {
        bool (*fn)(const std::string&);
        const char* path;
        bool yes;
    } cases[] = {
        {HttpUtils::web_live, "/live/a", true},      {HttpUtils::web_live, "/live", false},
        {HttpUtils::web_rec, "/rec/x", true},        {HttpUtils::web_vod, "/vod", true},
        {HttpUtils::web_vod, "/vodx", false},        {HttpUtils::web_ims, "/ims/a", true},
        {HttpUtils::web_api, "/api/vod", true},      {HttpUtils::web_api, "/api/vodx", false},
        {HttpUtils::web_api, "/api/vod/x", true},    {HttpUtils::web_api, "/api/Status", false},
        {HttpUtils::web_wsrtc, "/webrtc/socket?", true}, {HttpUtils::web_whip, "/whip/v1/x", true},
        {HttpUtils::web_whep, "/whep/v", false},     {HttpUtils::web_iptv, "/iptv/", true},
        {HttpUtils::web_rtc, "/a/b.wms", true},      {HttpUtils::web_rtc, "/a/b.wmsx", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.fn(c.path), c.yes) << c.path;
}

// A file rule is compared with the start of the extension, case included: "ph" denies ".phtml",
// but "php" lets ".PHP" through. A path rule is compared from just after the leading slash, so
// "admin" denies "/administrator/x.html" and not "/pub/admin/x".
TEST(HttpUtils, DenyRulesArePrefixes) {
    ConfigGuard guard;
    struct Case {
        const char* files;
        const char* paths;
        const char* path;
        bool denied;
    } cases[] = {
        {"php,", "", "/a/b.html", true},  // the empty last piece matches everything
        {"php,", "", "/a/noext", true},
        {"php", "", "/a/b.PHP", false},
        {"php", "", "/a/b.php", true},
        {"php", "", "/a/noext", false},
        {"ph", "", "/a/b.phtml", true},
        {"", "admin", "/administrator/x.html", true},
        {"", "admin", "/x.html", false},
        {"", "admin/tools", "/admin/tools/x", true},
        {"", "admin", "/pub/admin/x", false},
        {"", "", "/anything.php", false},
    };
    // Both settings are assigned for every row, so a rule from one row cannot decide the next.
    for (const auto& c : cases) {
        Config::mHttpDenyFile = c.files;
        Config::mHttpDenyPath = c.paths;
        EXPECT_EQ(HttpUtils::web_deny(c.path), c.denied) << c.files << " | " << c.paths << " | " << c.path;
    }
}

TEST(HttpUtils, PercentCoding) {
    // Slash and dot pass through, so a path keeps its shape, while '-', '~' and '_' are escaped
    // too. Hex digits come out in upper case.
    EXPECT_EQ(HttpUtils::encode_url("a b-c/1.txt"), "a%20b%2Dc/1.txt");
    EXPECT_EQ(HttpUtils::encode_url("\xc3\xa9~_"), "%C3%A9%7E%5F");
    // Malformed escapes have fixed results. A bad digit counts as -1, so "%zz" gives -1 * 16 - 1 =
    // -17, the byte 0xef, and "%%4" gives -16 + 4 = -12, the byte 0xf4. An escape cut short by the
    // end of the text is kept as it is.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"%41%4a+", "AJ+"}, {"%zz", "\xef"}, {"a%", "a%"}, {"a%4", "a%4"}, {"%%41", std::string(1, '\xf4') + "1"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(HttpUtils::decode_url(c.in), c.out) << c.in;
    // Every byte value must survive encoding and decoding. The count constructor keeps the zero
    // byte as a one-character string.
    for (int i = 0; i < 256; ++i) {
        const std::string s(1, static_cast<char>(i));
        EXPECT_EQ(HttpUtils::decode_url(HttpUtils::encode_url(s)), s) << i;
    }
    EXPECT_EQ(HttpUtils::dec2hexChar(11), 'B');
    EXPECT_EQ(HttpUtils::dec2hexChar(16), 0);
    EXPECT_EQ(HttpUtils::hexChar2dec('f'), 15);
    EXPECT_EQ(HttpUtils::hexChar2dec('g'), -1);
}

// Each call appends to the same block, so the offsets add up: 300 is 12c in hex, and the first
// chunk takes 5 + 300 + 2 = 307 bytes.
TEST(HttpUtils, ChunkFraming) {
    Ferrolite::tcp_send_data block;
    const std::string data(300, 'd');
    EXPECT_EQ(HttpUtils::chunk_data(data, &block), 0);
    EXPECT_EQ(std::string(block.data, block.length), "12c\r\n" + data + "\r\n");
    // An empty string must add nothing, because a chunk of size zero ends the body. Ending it
    // takes the explicit null pointer with length 0.
    EXPECT_EQ(HttpUtils::chunk_data(std::string(), &block), 0);
    EXPECT_EQ(block.length, 5 + 300 + 2);
    EXPECT_EQ(HttpUtils::chunk_data(nullptr, 0, &block), 0);
    EXPECT_EQ(std::string(block.data + 307, block.length - 307), "0\r\n\r\n");
    std::string t = "x";
    HttpUtils::chunk_end(t);
    EXPECT_EQ(t, "x0\r\n\r\n");
}

// The application segment is cut out of the path, and what stood before it stays in front:
// "/host1/live/cam1/index.m3u8" gives "/live" and "host1/cam1/index.m3u8". Repeated slashes count
// as one.
TEST(HttpUtils, StreamUrls) {
    struct Case {
        const char* in;
        bool ok;
        const char* path;
        const char* app;
        bool rec;
    } cases[] = {
        {"/live/cam1", true, "cam1", "/live", false},
        {"/host1/live/cam1/index.m3u8", true, "host1/cam1/index.m3u8", "/live", false},
        {"/rec/a", true, "a", "/rec", true},
        {"/a/b/c/d", false, "/a/b/c/d", "/", false},
        {"/live", false, "/live", "/", false},
        {"//live//x", true, "x", "/live", false},
    };
    for (const auto& c : cases) {
        // The preset values double as markers: a refused URL must leave path, app and rec as they
        // were.
        std::string path = c.in, app = "/";
        bool rec = false;
        EXPECT_EQ(HttpUtils::handle_url(path, rec, app), c.ok) << c.in;
        EXPECT_EQ(path, c.path) << c.in;
        EXPECT_EQ(app, c.app) << c.in;
        EXPECT_EQ(rec, c.rec) << c.in;
    }
}

// The host keeps its port and the path keeps its query; a missing path becomes "/". The scheme is
// matched in lower case, and a refusal returns 2003 without touching the outputs.
TEST(HttpUtils, AbsoluteUrls) {
    struct Case {
        const char* url;
        int result;
        bool tls;
        const char* host;
        const char* path;
    } cases[] = {
        {"https://10.0.0.2", 0, true, "10.0.0.2", "/"},
        {"http://10.0.0.2:8080/a?b=1", 0, false, "10.0.0.2:8080", "/a?b=1"},
        {"ftp://x/y", 2003, false, "keep", "keep"},
        {"HTTP://x/", 2003, false, "keep", "keep"},
    };
    for (const auto& c : cases) {
        bool tls = false;
        std::string host = "keep", path = "keep";
        EXPECT_EQ(HttpUtils::parse_url(c.url, tls, host, path), c.result) << c.url;
        EXPECT_EQ(tls, c.tls) << c.url;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
    }
}

// RFC 2617 section 3.5
TEST(HttpUtils, DigestRfc2617Example) {
    // An MD5 digest is 32 hex digits, plus one byte for the terminator.
    char ha1[33], resp[33];
    HttpUtils::digest_ha1("MD5", "Mufasa", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                          "0a4f113b", ha1);
    EXPECT_STREQ(ha1, "939e7578ed9e3c518a452acee763bce9");
    HttpUtils::digest_response(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth", 0, "GET",
                               "/dir/index.html", nullptr, resp);
    EXPECT_STREQ(resp, "6629fae49393a05397450978507c4ef1");
    // Capitals in the qop must not count as unknown, which would give the same digest as passing
    // no qop.
    char upper[33];
    HttpUtils::digest_response(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "AUTH", 0, "GET",
                               "/dir/index.html", nullptr, upper);
    char short_form[33];
    HttpUtils::digest_response(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", nullptr, 0, "GET",
                               "/dir/index.html", nullptr, short_form);
    EXPECT_STRNE(upper, short_form);
    // an unknown qop falls back to the RFC 2069 form, the same as none
    char token[33], none[33];
    HttpUtils::digest_response(ha1, "n", "1", "c", "token", 0, "GET", "/", nullptr, token);
    HttpUtils::digest_response(ha1, "n", "1", "c", nullptr, 0, "GET", "/", nullptr, none);
    EXPECT_STREQ(token, none);
    EXPECT_STRNE(token, resp);
    // Plain MD5 ignores both nonces in this hash, so a different result shows that the session
    // variant mixed them in.
    char sess[33];
    HttpUtils::digest_ha1("MD5-sess", "Mufasa", "testrealm@host.com", "Circle Of Life", "n", "c", sess);
    EXPECT_STRNE(sess, ha1);
    EXPECT_EQ(strlen(sess), 32u);
}

TEST(HttpUtils, MultipartInMemory) {
    std::string text = "data";
    HttpUtils::set_boundary("text/plain", "form-data; name=\"a\"", text);
    EXPECT_EQ(text, "Content-Type:text/plain\r\nContent-Disposition:form-data; name=\"a\"\r\n\r\ndata");

    // Only the delimiter followed by a line break splits the body. The text before the first one
    // is a piece of its own, and the closing "--B--" stays attached to "two".
    const std::string body = "pre--B\r\none\r\n--B\r\n\r\n--B\r\ntwo\r\n--B--";
    const auto parts = HttpUtils::get_boundary(body, "B");
    std::vector<std::string> got(parts.begin(), parts.end());
    EXPECT_EQ(got, (std::vector<std::string>{"pre", "one\r\n", "\r\n", "two\r\n--B--"}));
    EXPECT_EQ(HttpUtils::get_boundary("none here", "B").size(), 1u);
    // Here the empty piece in front and the last piece, which is nothing but the closing
    // delimiter, are both dropped.
    EXPECT_EQ(HttpUtils::get_boundary("--B\r\nx\r\n--B\r\n--B--", "B"), (std::list<std::string>{"x\r\n"}));
}

TEST(HttpUtils, UploadTargets) {
    http_test::TempWorkDir dir;
    ASSERT_TRUE(Ferrolite::create_directory(dir.path() + "/vod"));
    // Row order matters: the first row takes "a.txt", so the second gets "a(1).txt" although the
    // test itself writes no file. Only the last component of a file name counts, after either kind
    // of slash. A ".." in the directory, or a header without a file name, gives 2018.
    struct Case {
        const char* dir;
        const char* head;
        int result;
        const char* stored;  // relative to the work dir, "" when none
    } cases[] = {
        {"/vod", "form-data; name=\"f\"; filename=\"a.txt\"", 0, "vod/a.txt"},
        {"/vod", "form-data; filename=\"a.txt\"", 0, "vod/a(1).txt"},
        {"/vod", "form-data; filename=\"../../etc/x\"", 0, "vod/x"},
        {"/vod/sub/deep", "filename=\"c:\\dir\\b.bin\"", 0, "vod/sub/deep/b.bin"},
        {"/vod/../x", "filename=\"a\"", 2018, ""},
        {"/vod", "form-data; name=\"f\"", 2018, ""},
        {"/vod", "filename=\"..\"", 0, "vod/(1)"},
    };
    for (const auto& c : cases) {
        std::string tail, target;
        EXPECT_EQ(HttpUtils::url_dir(c.dir, c.head, tail, target), c.result) << c.dir << " " << c.head;
        if (c.result == 0) {
            EXPECT_EQ(target, dir.path() + "/" + c.stored) << c.head;
        }
    }
}

TEST(HttpUtils, SpilledMultipartBodies) {
    http_test::TempWorkDir dir;
    ASSERT_TRUE(Ferrolite::create_directory(dir.path() + "/vod"));
    const std::string big(3 * 1024 * 1024 + 17, 'z');  // crosses a read piece
    struct Case {
        const char* what;
        std::string body;
        std::vector<std::pair<std::string, std::string>> files;
    } cases[] = {
        {"two parts",
         "--XB\r\nContent-Disposition: form-data; filename=\"one.txt\"\r\n\r\nfirst\r\n--XB\r\n"
         "Content-Disposition: form-data; filename=\"two.txt\"\r\n\r\nsecond\r\n--XB--\r\n",
         {{"one.txt", "first"}, {"two.txt", "second"}}},
        {"large part", "--XB\r\nContent-Disposition: form-data; filename=\"big.bin\"\r\n\r\n" + big + "\r\n--XB--\r\n",
         {{"big.bin", big}}},
        {"no closing delimiter", "--XB\r\nContent-Disposition: form-data; filename=\"cut.txt\"\r\n\r\npartial",
         {{"cut.txt", "partial"}}},
        {"part without file name ends it",
         "--XB\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n--XB\r\n"
         "Content-Disposition: form-data; filename=\"never.txt\"\r\n\r\nx\r\n--XB--\r\n",
         {}},
    };
    for (const auto& c : cases) {
        // A file left by an earlier row would change the count below and could make a repeated
        // name come out numbered.
        std::filesystem::remove_all(dir.path() + "/vod");
        ASSERT_TRUE(Ferrolite::create_directory(dir.path() + "/vod"));
        FILE* f = tmpfile();
        ASSERT_NE(f, nullptr);
        // The position is left at the end of the data, so parse_boundary has to seek before it
        // reads. It must also leave the handle open, since the test closes it.
        fwrite(c.body.data(), 1, c.body.size(), f);
        std::string stored;
        EXPECT_EQ(HttpUtils::parse_boundary(f, "/vod", "XB", stored), 0) << c.what;
        fclose(f);
        std::string expect_stored;
        for (const auto& [name, content] : c.files) {
            expect_stored += name + "\r\n";
            EXPECT_EQ(Ferrolite::read_file_data(dir.path() + "/vod/" + name), content) << c.what << " " << name;
        }
        EXPECT_EQ(stored, expect_stored) << c.what;
        // The loop above finds missing or damaged files; the count finds extra ones, such as
        // "never.txt" after the part that ends parsing.
        size_t count = 0;
        for (auto& e : std::filesystem::directory_iterator(dir.path() + "/vod")) {
            (void)e;
            ++count;
        }
        EXPECT_EQ(count, c.files.size()) << c.what;
    }
}
