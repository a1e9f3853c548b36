/*
 * Feeds JSON request bodies to config_rewrite and compares the XML document and the plan that come
 * back, then tests the start-up handling of the backup file. The fixture loads the shipped
 * configuration before each test and supplies fake probes, so answers about ports and certificates
 * come from the test, not from the machine. Config's ports are process-wide statics, so a test
 * that depends on one sets it first. The backup test uses no XML document at all and works on real
 * files in a scratch directory.
 */
#include "api/api_config.h"

#include <gtest/gtest.h>

#include "core/platform.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/config.h"
#include "core/files.h"
#include "tests/support/scratch.h"

using namespace api_body;

namespace {

// Copies the stream buffer whole, whitespace included. PartialWriteKeepsEveryOtherValue quotes
// texts from this file, so editing the shipped configuration can break that test.
std::string shipped_config() {
    std::ifstream in(std::string(LUMEN_SOURCE_DIR) + "/conf/config.xml");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ApiConfigBody : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a document
        // that did not parse.
        ASSERT_TRUE(doc.SetDoc(shipped_config()));
        // Taken from GetDoc() and not from the file's text, so later comparisons set one
        // serialisation against another.
        before = doc.GetDoc();
        // The lambda reads busy and busy_udp through this at call time, so a test can set them
        // after SetUp. Port and protocol must both match; with the defaults only TCP port 0 counts
        // as used.
        probes.port_used = [this](uint16_t port, bool udp) { return port == busy && udp == busy_udp; };
        // Only the pair k.pem and c.pem passes, and no file is opened.
        probes.tls_ok = [](const std::string& key, const std::string& cert) { return key == "k.pem" && cert == "c.pem"; };
    }
    CMarkup doc;
    std::string before;
    config_probes probes;
    config_plan plan;
    uint16_t busy{0};
    bool busy_udp{false};
};

// Each key lands in its element; the table of the config file's layout.
TEST_F(ApiConfigBody, KeysReachTheirElements) {
    // gop_cache and gop_enable write the same element, and gop_enable wins: true beside a
    // gop_cache of false still gives gopenable true. ims.port fills two elements, so its body has
    // one row for each.
    struct {
        const char* body;
        const char* written;
    } cases[] = {
        {"{\"rtmp\": {\"chunk_size\": 4096}}", "<chunksize>4096</chunksize>"},
        {"{\"rtmp\": {\"gop_cache\": true}}", "<gopenable>true</gopenable>"},
        {"{\"rtmp\": {\"gop_enable\": true, \"gop_cache\": false}}", "<gopenable>true</gopenable>"},
        {"{\"rtmp\": {\"has_webrtc\": false}}", "<haswebrtc>false</haswebrtc>"},
        {"{\"http\": {\"dash_duration\": 7}}", "<dashduration>7</dashduration>"},
        {"{\"http\": {\"sport\": 8443}}", "<sport>8443</sport>"},
        {"{\"global\": {\"rtp_min\": 31000}}", "min=\"31000\""},
        {"{\"global\": {\"ipv6\": true}}", "<ipv6>true</ipv6>"},
        {"{\"global\": {\"auth_url\": \"http://127.0.0.1:9/a\"}}", ">http://127.0.0.1:9/a</authurl>"},
        {"{\"nat\": {\"rtmp\": \"203.0.113.1\"}}", "<rtmp>203.0.113.1</rtmp>"},
        {"{\"ssl\": {\"server_key\": \"k.pem\"}}", "<serverkey>k.pem</serverkey>"},
        {"{\"turn\": {\"port\": 8899}}", "<port>8899</port>"},
        {"{\"ims\": {\"port\": 7777}}", "<tcpport>7777</tcpport>"},
        {"{\"ims\": {\"port\": 7777}}", "<udpport>7777</udpport>"},
    };
    for (const auto& c : cases) {
        CMarkup d;
        // A new document per row, so a value written by an earlier row cannot satisfy a later
        // search.
        ASSERT_TRUE(d.SetDoc(shipped_config()));
        config_plan p;
        outcome r = config_rewrite(c.body, d, probes, p);
        ASSERT_TRUE(r.ok()) << c.body << " " << r.reason;
        // The search covers the whole document and does not show which section holds the text;
        // PartialWriteKeepsEveryOtherValue compares complete documents for that.
        EXPECT_NE(d.GetDoc().find(c.written), std::string::npos) << c.body;
        EXPECT_EQ(p.reply["bak_config"].asString(), "apicall.xml");
    }
}

TEST_F(ApiConfigBody, RefusedBodiesLeaveTheDocument) {
    Config::mRtmpPort = 1935;
    Config::mHttpPort = 8080;
    // Only the http.sport row meets this port. The row giving 9100 to both rtmp and rtsp is
    // refused without the probe's help, since 9100 is not busy: values within one body are checked
    // against each other. In the number rows, 1935.5 and 1.9e128 are type errors, while the
    // integer 18446744073709551615 is a range error.
    busy = 8443;
    struct {
        const char* body;
        int code;
        const char* reason;
    } cases[] = {
        {"", 400, "Bad Request"},
        {"{}", 400, "Bad Request"},
        {"{", 400, "Parse json failed"},
        {"{\"rtmp\": {\"port\": 70000}}", 400, "rtmp.port is out of range (0-65535)"},
        {"{\"rtmp\": {\"port\": -1}}", 400, "rtmp.port is out of range (0-65535)"},
        {"{\"rtmp\": {\"port\": 1.9e128}}", 400, "Json type error: rtmp.port is not an integer"},
        {"{\"rtmp\": {\"port\": 1935.5}}", 400, "Json type error: rtmp.port is not an integer"},
        {"{\"rtmp\": {\"chunk_size\": 18446744073709551615}}", 400, "rtmp.chunk_size is out of range (0-16777215)"},
        {"{\"rtmp\": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]", 400, "Parse json failed"},
        {"{\"http\": {\"rec_mode\": 3}}", 400, "http.rec_mode is out of range (0-2)"},
        {"{\"nat\": {\"rtmp\": \"a\\nb\"}}", 400, "nat.rtmp holds control bytes or is not UTF-8"},
        {"{\"nat\": {\"rtmp\": \"\xff\xfe\"}}", 400, "nat.rtmp holds control bytes or is not UTF-8"},
        // a body of the wrong shape is the client's mistake, named in the reason
        {"[]", 400, "Json type error: config is not an object"},
        {"{\"rtmp\": 5}", 400, "Json type error: rtmp is not an object"},
        {"{\"rtmp\": {\"port\": \"abc\"}}", 400, "Json type error: rtmp.port is not an integer"},
        {"{\"rtmp\": {\"port\": \"1935\"}}", 400, "Json type error: rtmp.port is not an integer"},
        {"{\"rtmp\": {\"port\": null}}", 400, "Json type error: rtmp.port is not an integer"},
        {"{\"rtmp\": {\"ssl\": 1}}", 400, "Json type error: rtmp.ssl is not a boolean"},
        {"{\"nat\": {\"rtmp\": {}}}", 400, "Json type error: nat.rtmp is not a text"},
        // an element's name is no key: nothing may pass for written
        {"{\"rtmp\": {\"gopenable\": true}}", 400, "rtmp.gopenable is not a setting"},
        {"{\"rtmp\": {\"chunk_size\": 4096, \"gopenable\": true}}", 400, "rtmp.gopenable is not a setting"},
        {"{\"rtmpx\": {\"port\": 1}}", 400, "rtmpx is not a section"},
        {"{\"rtmp\": {}}", 400, "no setting given"},
        {"{\"global\": {\"auth_url\": \"ftp://x\"}}", 400, "global.auth_url is neither empty nor an http:// or https:// URL"},
        {"{\"http\": {\"sport\": 8443}}", 400, "https port(8443) is used"},
        {"{\"rtmp\": {\"port\": 9100}, \"rtsp\": {\"port\": 9100}}", 400, "rtsp port(9100) is used"},
        {"{\"rtmp\": {\"ssl\": true}}", 400, "ssl no config"},
        {"{\"rtmp\": {\"ssl\": true}, \"ssl\": {\"server_key\": \"k.pem\", \"server_cert\": \"bad.pem\"}}", 400, "ssl no config"},
        // a later section's error undoes an earlier one's values
        {"{\"global\": {\"auth_url\": \"http://h/a\"}, \"turn\": {\"enable\": 1}}", 400, "Json type error: turn.enable is not a boolean"},
    };
    for (const auto& c : cases) {
        config_plan p;
        outcome r = config_rewrite(c.body, doc, probes, p);
        EXPECT_EQ(r.code, c.code) << c.body;
        // A null reason would mean that only the code counts; comparing a std::string with a null
        // pointer is undefined, hence the guard.
        if (c.reason) {
            EXPECT_EQ(r.reason, c.reason) << c.body;
        }
        EXPECT_EQ(r.reason.find('\n'), std::string::npos);
        // The rows share one document, so this also shows that the next row starts from unchanged
        // text.
        EXPECT_EQ(doc.GetDoc(), before) << c.body;
        // The plan must stay as clean as the document: the last row has a valid auth_url before
        // the faulty turn.enable, and neither flag may remain set.
        EXPECT_FALSE(p.has_auth_url) << c.body;
        EXPECT_FALSE(p.has_turn_enable) << c.body;
    }
}

TEST_F(ApiConfigBody, RunningPortIsNoClashAndTlsWithFilesPasses) {
    Config::mRtmpPort = 1935;
    busy = 1935;
    // The probe reports 1935 as used, but it equals the port Config already holds, so it is
    // accepted.
    EXPECT_TRUE(config_rewrite("{\"rtmp\": {\"port\": 1935}}", doc, probes, plan).ok());
    config_plan p;
    outcome r = config_rewrite("{\"rtmp\": {\"ssl\": true}, \"ssl\": {\"server_key\": \"k.pem\", \"server_cert\": \"c.pem\"}}",
                               doc, probes, p);
    EXPECT_TRUE(r.ok()) << r.reason;
}

TEST_F(ApiConfigBody, GetAnswerPostedBackChangesOnlyTheEditedValue) {
    // running values equal to the shipped file's
    CMarkup d;
    ASSERT_TRUE(d.SetDoc(shipped_config()));
    Json::Value get = config_document();
    // The only edit; everything else in the body is what config_document() returned.
    get["rtmp"]["chunk_size"] = 4096;
    ASSERT_TRUE(set_auth_url(""));
    config_rewrite(get.toStyledString(), d, probes, plan);
    // The posted document names auth_url, so it counts as given although the test did not edit it.
    EXPECT_TRUE(plan.has_auth_url);
    EXPECT_EQ(plan.reply["http_port"].asInt(), Config::mHttpPort);
    EXPECT_NE(d.GetDoc().find("<chunksize>4096</chunksize>"), std::string::npos);
}

TEST_F(ApiConfigBody, SectionWithoutAuthUrlKeepsIt) {
    ASSERT_TRUE(doc.SetDoc("<config><authurl>http://keep/x</authurl><rtp min=\"1\" max=\"2\"/></config>"));
    // A missing key and an empty value differ: this body leaves auth_url out and the element
    // stays, while the later one gives "" and the old URL goes.
    ASSERT_TRUE(config_rewrite("{\"global\": {\"rtp_min\": 5, \"rtp_max\": 6}}", doc, probes, plan).ok());
    EXPECT_FALSE(plan.has_auth_url);
    EXPECT_NE(doc.GetDoc().find("http://keep/x"), std::string::npos);
    config_plan p;
    ASSERT_TRUE(config_rewrite("{\"global\": {\"auth_url\": \"\"}}", doc, probes, p).ok());
    EXPECT_TRUE(p.has_auth_url);
    EXPECT_EQ(doc.GetDoc().find("http://keep/x"), std::string::npos);
}

// A write changes the values it names and keeps every other one, adding an
// element the file lacks.
TEST_F(ApiConfigBody, PartialWriteKeepsEveryOtherValue) {
    struct {
        const char* body;
        const char* was;  // first occurrence in the shipped file
        const char* now;
        bool turn;  // the running WebRTC media switch is set at once
    } cases[] = {
        {"{\"rtmp\": {\"gop_enable\": true}}", "<gopenable>false</gopenable>", "<gopenable>true</gopenable>", false},
        {"{\"rtmp\": {\"gop_cache\": true}}", "<gopenable>false</gopenable>", "<gopenable>true</gopenable>", false},
        {"{\"rtmp\": {\"max_idle\": 9}}", "<maxidle>3</maxidle>", "<maxidle>9</maxidle>", false},
        {"{\"nat\": {\"rtmp\": \"203.0.113.1\"}}", "<rtmp />", "<rtmp>203.0.113.1</rtmp>", false},
        {"{\"turn\": {\"port\": 8899}}", "<port>8888</port>", "<port>8899</port>", false},
        {"{\"turn\": {\"enable\": false}}", "<enable>true</enable>", "<enable>false</enable>", true},
    };
    for (const auto& c : cases) {
        CMarkup d;
        ASSERT_TRUE(d.SetDoc(before));
        config_plan p;
        outcome r = config_rewrite(c.body, d, probes, p);
        ASSERT_TRUE(r.ok()) << c.body << " " << r.reason;
        std::string want = before;
        const size_t at = want.find(c.was);
        // Stops here if the shipped file no longer holds the quoted text; replace() with npos
        // would throw.
        ASSERT_NE(at, std::string::npos) << c.was;
        // Only the first occurrence is exchanged. If the same text stands in another section too,
        // that copy must come through the write unchanged, or the full comparison below fails.
        want.replace(at, strlen(c.was), c.now);
        EXPECT_EQ(d.GetDoc(), want) << c.body;
        EXPECT_EQ(p.has_turn_enable, c.turn) << c.body;
    }
    // an element the file lacks is added; its neighbours stay
    ASSERT_TRUE(doc.SetDoc("<config><rtmp><port>1935</port></rtmp></config>"));
    ASSERT_TRUE(config_rewrite("{\"rtmp\": {\"chunk_size\": 4096}, \"srt\": {\"enable\": true}}", doc, probes, plan).ok());
    // The expected text goes through CMarkup as well, so both sides are GetDoc() results. The srt
    // section is missing entirely at first, so the write has to create the section and its
    // element.
    CMarkup want;
    ASSERT_TRUE(want.SetDoc("<config><rtmp><port>1935</port><chunksize>4096</chunksize></rtmp>"
                            "<srt><enable>true</enable></srt></config>"));
    EXPECT_EQ(doc.GetDoc(), want.GetDoc());
}

TEST(ApiConfigDocument, TenSections) {
    Json::Value d = config_document();
    // Checked before the loop because operator[] on a non-const Json::Value inserts a missing name
    // as null and would change the size.
    EXPECT_EQ(d.size(), 10u);
    for (const char* s : {"global", "nat", "ssl", "rtmp", "rtsp", "http", "turn", "srt", "sip", "ims"})
        EXPECT_TRUE(d[s].isObject()) << s;
}

}  // namespace

namespace {

// A start drops the backup it found, never one a config POST wrote while the
// services came up (the POST replaces the file through copy_file).
TEST(ApiConfigBackup, StartDropsOnlyTheBackupItFound) {
    scratch::TempDir tmp;
    ASSERT_TRUE(tmp.ok());
    const std::string dir = tmp.path(), path = dir + "/apicall.xml", config = dir + "/config.xml";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the next step reads it.
    auto write = [](const std::string& p, const std::string& text) { std::ofstream(p) << text; };
    write(config, "<config>new</config>");
    struct {
        const char* name;
        bool found;    // a backup existed when the start began
        int posts;     // config POSTs while the services came up
        bool dropped;
    } cases[] = {
        {"stale backup, no POST", true, 0, true},
        {"stale backup replaced by a POST", true, 1, false},
        {"stale backup replaced twice", true, 2, false},
        {"no backup, a POST writes one", false, 1, false},
        {"no backup at all", false, 0, false},
    };
    for (const auto& k : cases) {
        // Removes what the previous case left, so that found alone decides whether a backup exists
        // at the start.
        std::remove(path.c_str());
        if (k.found) write(path, "<config>old</config>");
        backup_stamp stale;
        // The stamp must be taken before the simulated POSTs; it is what later tells the found
        // backup from a replacement.
        take_backup_stamp(stale, path);
        for (int i = 0; i < k.posts; ++i) ASSERT_TRUE(Ferrolite::copy_file(config, path)) << k.name;
        EXPECT_EQ(drop_stale_backup(stale, path), k.dropped) << k.name;
        // The file should exist if there was one to begin with or a POST wrote one, and it was not
        // dropped. A stale backup without a POST expects false because dropped is true; with no
        // backup and no POST the result is false whatever dropped says.
        EXPECT_EQ(access(path.c_str(), F_OK) == 0, k.found || k.posts > 0 ? !k.dropped : false) << k.name;
    }
}

}  // namespace
