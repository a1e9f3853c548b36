/*
 * Checks how the API turns posted JSON bodies into changes of an XML configuration held in a
 * CMarkup document. The fixtures load a small file and keep its serialised text, and the tests
 * pass bodies to policy_rewrite, ipblack_rewrite or gb28181_rewrite. A refused body must give its
 * code and a reason and leave the text equal; an accepted one is checked in the document and in
 * the plan or platform list that the call fills. The last tests cover the identifier, UTF-8 and
 * escaping helpers.
 */
#include "api/api_bodies.h"

#include <gtest/gtest.h>

#include "core/config.h"

using namespace api_body;

namespace {

// The vhost name is a prefix of the url name, and keep belongs to neither section, so a test can
// see whether a rewrite reaches beyond its own section.
const char* kPolicyFile =
    "<policy><keep a=\"1\"/><vhosts><vhost name=\"rtmp://old/app\"><forward rewrite=\"\">o:1935</forward></vhost>"
    "</vhosts><urls><url name=\"rtmp://old/app/s\"/></urls></policy>";

class ApiPolicyBody : public ::testing::Test {
protected:
    void SetUp() override {
        // These settings are global to the process; fixing them keeps values left by another test
        // from changing how addresses are treated.
        Config::mRtmpPort = 1935;
        Config::mNatRtmp.clear();
        Config::mCenterRtmp.clear();
        ASSERT_TRUE(doc.SetDoc(kPolicyFile));
        // Taken from GetDoc and not from the literal, so later comparisons do not depend on how
        // CMarkup writes the markup out.
        before = doc.GetDoc();
    }
    CMarkup doc;
    std::string before;
    policy_plan plan;
};

// Refused bodies change nothing in the document.
TEST_F(ApiPolicyBody, RefusedBodiesLeaveTheDocument) {
    struct {
        const char* body;
        int code;
    } cases[] = {
        {"", 400},
        {"{}", 400},
        {"{\"vhosts\": [", 400},
        {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[+s", 400},
        // a body of the wrong shape is the client's mistake
        {"[1]", 400},
        {"{\"vhosts\": \"x\"}", 400},
        {"{\"vhosts\": {\"a\": 1}}", 400},
        {"{\"vhosts\": [\"rtmp://h/app\"]}", 400},
        {"{\"vhosts\": [{\"vhost\": {}}]}", 400},
        {"{\"vhosts\": [{\"vhost\": \"rtmp://h/a\", \"forward\": {\"x\": 1}}]}", 400},
        {"{\"vhosts\": [{\"vhost\": \"rtmp://h/a\"}], \"urls\": [{\"url\": \"rtmp://h/a/s\", \"forward\": [[1]]}]}", 400},
        {"{\"urls\": [{\"url\": \"rtmp://h/a/s\", \"forward\": [{\"host\": [1]}]}]}", 400},
    };
    // The cases share one document, so a body that changed it would fail its own case and those
    // after it. EXPECT lets the loop go on, and the printed body tells the cases apart.
    for (const auto& c : cases) {
        policy_plan p;
        outcome r = policy_rewrite(c.body, doc, p);
        EXPECT_EQ(r.code, c.code) << c.body;
        EXPECT_FALSE(r.reason.empty()) << c.body;
        EXPECT_EQ(r.reason.find('\n'), std::string::npos) << c.body;
        EXPECT_EQ(doc.GetDoc(), before) << c.body;
    }
}

TEST_F(ApiPolicyBody, VhostRuleIsNormalisedAndOtherKindKept) {
    outcome r = policy_rewrite(
        "{\"vhosts\": [{\"vhost\": \"  rtmp://h:1935/app/*  \", \"forward\": [{\"host\": \" peer:1936 \", \"rewrite\": \"\"}]}]}",
        doc, plan);
    ASSERT_TRUE(r.ok()) << r.reason;
    EXPECT_TRUE(plan.has_vhosts);
    EXPECT_FALSE(plan.has_urls);
    // nothing refused: each kind answers an empty list
    for (const char* kind : {"urls", "vhosts"}) {
        EXPECT_TRUE(plan.reply[kind].isArray()) << kind;
        EXPECT_EQ(plan.reply[kind].size(), 0u) << kind;
    }
    // Asserted before the lookup, because operator[] on a map would insert the missing rule.
    ASSERT_EQ(plan.vhosts.count("rtmp://h/app"), 1u);
    EXPECT_EQ(plan.vhosts["rtmp://h/app"].forwards.at(0).url, "peer:1936");
    std::string out = doc.GetDoc();
    EXPECT_NE(out.find("name=\"rtmp://h/app\""), std::string::npos) << out;
    EXPECT_NE(out.find("<forward rewrite=\"\">peer:1936</forward>"), std::string::npos) << out;
    // The closing quote matters: without it the search would match the url entry, whose name
    // begins the same way and which has to stay.
    EXPECT_EQ(out.find("rtmp://old/app\""), std::string::npos) << out;
    EXPECT_NE(out.find("rtmp://old/app/s"), std::string::npos) << out;  // urls untouched
    EXPECT_NE(out.find("<keep a=\"1\""), std::string::npos) << out;
}

TEST_F(ApiPolicyBody, RefusedTargetsAreReportedPerRefusal) {
    // Refusing a target does not refuse the body. The empty host and the loopback one are dropped
    // and the first rule survives with its third target, while the second rule has a bad url:
    // three entries in the reply, one rule in the plan.
    outcome r = policy_rewrite(
        "{\"urls\": [{\"url\": \"rtmp://h/app/s\", \"forward\": [{\"host\": \"\"}, {\"host\": \"127.0.0.1:1935\"},"
        " {\"host\": \"ok\", \"rewrite\": \"rtmps://x/a/b\"}]}, {\"url\": \"bad\"}]}",
        doc, plan);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(plan.reply["urls"].isArray());
    EXPECT_EQ(plan.reply["urls"].size(), 3u);  // two targets of one rule, one bad rule
    ASSERT_EQ(plan.urls.size(), 1u);
    const rtmp_vhost& rule = plan.urls.begin()->second;
    ASSERT_EQ(rule.forwards.size(), 1u);
    EXPECT_TRUE(rule.forwards[0].rtmps);
}

TEST_F(ApiPolicyBody, MissingSectionIsCreated) {
    // This document has no urls section, so the rewrite must add one. A null forward is accepted
    // and still leaves a rule in the plan.
    ASSERT_TRUE(doc.SetDoc("<policy><vhosts/></policy>"));
    outcome r = policy_rewrite("{\"urls\": [{\"url\": \"rtmp://h/app/s\", \"forward\": null}]}", doc, plan);
    ASSERT_TRUE(r.ok());
    EXPECT_NE(doc.GetDoc().find("<url name=\"rtmp://h/app/s\""), std::string::npos) << doc.GetDoc();
    EXPECT_EQ(plan.urls.size(), 1u);
}

TEST_F(ApiPolicyBody, FileWithoutRootIs500) {
    // The body is well formed and the file lacks the policy root, so the code is 500 and not 400.
    ASSERT_TRUE(doc.SetDoc("<other/>"));
    EXPECT_EQ(policy_rewrite("{\"urls\": []}", doc, plan).code, 500);
}

// The file holds one address per protocol, each in a different family, so tests can tell kept,
// replaced and absent lists apart.
class ApiIpblackBody : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(doc.SetDoc("<ipblack><tcp><ipv4><ip>192.0.2.9</ip></ipv4></tcp><udp><ipv6><ip>::9</ip></ipv6></udp></ipblack>"));
        before = doc.GetDoc();
    }
    CMarkup doc;
    std::string before;
};

TEST_F(ApiIpblackBody, RefusedBodiesLeaveTheDocument) {
    // A fault in one part refuses the whole body: the case with a good tcp list and an object in
    // place of the udp ipv6 list must not store the tcp half.
    struct {
        const char* body;
        int code;
    } cases[] = {
        {"", 400},
        {"{}", 400},
        {"nope", 400},
        {"{\"tcp\": {\"ipv4\": [{\"ip\": \"\"}]}}", 400},
        {"{\"tcp\": {\"ipv4\": [{\"ip\": \"1.2.3.4\\n\"}]}}", 400},
        // only numeric addresses: a name would be resolved on the caller's thread
        {"{\"tcp\": {\"ipv4\": [{\"ip\": \"not-an-ip\"}]}}", 400},
        {"{\"tcp\": {\"ipv4\": [\"192.0.2.300\"]}}", 400},
        {"{\"tcp\": {\"ipv6\": [\"2001:db8::1\", \"\xff\xfe\"]}}", 400},
        {"{\"tcp\": {\"ipv4\": [5]}}", 400},
        {"{\"tcp\": {\"ipv4\": [{\"ip\": 5}]}}", 400},
        {"{\"tcp\": [1]}", 400},
        {"{\"tcp\": {\"ipv4\": [{\"ip\": \"1.2.3.4\"}]}, \"udp\": {\"ipv6\": {\"a\": 1}}}", 400},
        {"[]", 400},
        {"{\"tcp\": {}, \"other\": 1}", 400},
    };
    for (const auto& c : cases) {
        ipblack_plan p;
        outcome r = ipblack_rewrite(c.body, doc, p);
        EXPECT_EQ(r.code, c.code) << c.body;
        EXPECT_FALSE(r.reason.empty()) << c.body;
        EXPECT_EQ(doc.GetDoc(), before) << c.body;
    }
}

// What a GET gives, a POST takes; a list the body leaves out keeps the file's.
TEST_F(ApiIpblackBody, PostedListsMergeIntoTheFile) {
    // Entries may be plain strings or objects with ip. A null tcp keeps the file's lists, while an
    // empty array clears its list, which then reads back as null.
    struct {
        const char* body;
        const char* after;  // the GET answer then
        // Addresses the plan holds per protocol after merging. Posting just tcp ipv6 gives 2, the
        // new address and the file's ipv4 one; udp was not posted and gives 0.
        size_t tcp_keys, udp_keys;
    } cases[] = {
        {"{\"tcp\": {\"ipv4\": [\"192.0.2.9\"], \"ipv6\": null}, \"udp\": {\"ipv4\": null, \"ipv6\": [\"::9\"]}}",
         "{\"tcp\": {\"ipv4\": [\"192.0.2.9\"], \"ipv6\": null}, \"udp\": {\"ipv4\": null, \"ipv6\": [\"::9\"]}}", 1, 1},
        {"{\"tcp\": {\"ipv6\": [\"2001:db8::2\"]}}",
         "{\"tcp\": {\"ipv4\": [\"192.0.2.9\"], \"ipv6\": [\"2001:db8::2\"]}, \"udp\": {\"ipv4\": null, \"ipv6\": [\"::9\"]}}",
         2, 0},
        {"{\"tcp\": null, \"udp\": {\"ipv6\": []}}",
         "{\"tcp\": {\"ipv4\": [\"192.0.2.9\"], \"ipv6\": null}, \"udp\": {\"ipv4\": null, \"ipv6\": null}}", 0, 0},
        {"{\"tcp\": {\"ipv4\": [{\"ip\": \"192.0.2.1\"}, \"192.0.2.2\"]}}",
         "{\"tcp\": {\"ipv4\": [\"192.0.2.1\", \"192.0.2.2\"], \"ipv6\": null}, \"udp\": {\"ipv4\": null, \"ipv6\": [\"::9\"]}}",
         2, 0},
    };
    for (const auto& c : cases) {
        CMarkup d;
        // These bodies are accepted and change the document, so a fresh copy keeps one case from
        // feeding the next.
        ASSERT_TRUE(d.SetDoc(before));
        ipblack_plan p;
        outcome r = ipblack_rewrite(c.body, d, p);
        ASSERT_TRUE(r.ok()) << c.body << " " << r.reason;
        Json::Value got, want;
        ASSERT_TRUE(ipblack_read(d, got));
        ASSERT_TRUE(parse_json(c.after, want));
        EXPECT_EQ(got, want) << c.body << "\n" << got.toStyledString();
        // Index 0 is tcp and 1 is udp.
        EXPECT_EQ(p.v4[0].size() + p.v6[0].size(), c.tcp_keys) << c.body;
        EXPECT_EQ(p.v4[1].size() + p.v6[1].size(), c.udp_keys) << c.body;
    }
}

TEST_F(ApiIpblackBody, ReplacesOnlyThePostedProtocol) {
    // The file keeps the three entries as posted, including the duplicate and the IPv6 address in
    // the ipv4 list. The plan drops the duplicate and sorts by real family, giving one key in v4
    // and one in v6.
    ipblack_plan p;
    outcome r = ipblack_rewrite(
        "{\"tcp\": {\"ipv4\": [{\"ip\": \"192.0.2.1\"}, {\"ip\": \"192.0.2.1\"}, {\"ip\": \"2001:db8::1\"}]}}", doc, p);
    ASSERT_TRUE(r.ok()) << r.reason;
    EXPECT_TRUE(p.has[0]);
    EXPECT_FALSE(p.has[1]);
    EXPECT_EQ(p.v4[0].size(), 1u);
    EXPECT_EQ(p.v6[0].size(), 1u);  // each address in its own family
    Json::Value got;
    ASSERT_TRUE(ipblack_read(doc, got));
    ASSERT_EQ(got["tcp"]["ipv4"].size(), 3u);
    EXPECT_EQ(got["tcp"]["ipv4"][0].asString(), "192.0.2.1");
    EXPECT_TRUE(got["tcp"]["ipv6"].isNull());
    EXPECT_EQ(got["udp"]["ipv6"][0].asString(), "::9");
    EXPECT_TRUE(got["udp"]["ipv4"].isNull());
}

TEST(ApiIpblackRead, MissingSectionsAreNull) {
    CMarkup doc;
    // An empty tcp gives null lists, a missing udp is null itself, and a wrong root makes the read
    // fail.
    ASSERT_TRUE(doc.SetDoc("<ipblack><tcp/></ipblack>"));
    Json::Value got;
    ASSERT_TRUE(ipblack_read(doc, got));
    EXPECT_TRUE(got["udp"].isNull());
    EXPECT_TRUE(got["tcp"]["ipv4"].isNull());
    ASSERT_TRUE(doc.SetDoc("<x/>"));
    EXPECT_FALSE(ipblack_read(doc, got));
}

// The file's platform, id 1, is not in the running list, so a test can see which of the two a
// value came from.
class ApiGbBody : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(doc.SetDoc("<gb28181><regtimeout>60</regtimeout><platforms><platform id=\"1\"/></platforms></gb28181>"));
        before = doc.GetDoc();
        running = {{"p", "34020000002000000001", "34020000001320000001", "3402000000", "secret"}};
    }
    CMarkup doc;
    std::string before;
    std::vector<gb_platform> running;
};

TEST_F(ApiGbBody, RefusedBodiesLeaveTheDocument) {
    // A masked password can be resolved just through a running platform. In that case the id
    // matches but the devid differs, so the body is refused.
    struct {
        const char* body;
        int code;
    } cases[] = {
        {"", 400},
        {"{}", 400},
        {"{ }", 400},
        {"{\"id\": \"1\"}", 400},
        {"[", 400},
        {"[{\"id\": \"bad id\", \"devid\": \"d\", \"realm\": \"r\"}]", 400},
        {"[{\"id\": \"i\", \"devid\": \"\", \"realm\": \"r\"}]", 400},
        {"[{\"id\": \"i\", \"devid\": \"d\", \"realm\": \"r\", \"name\": \"a\\u0001\"}]", 400},
        // masked password without the same running platform
        {"[{\"id\": \"34020000002000000001\", \"devid\": \"other\", \"realm\": \"r\", \"passwd\": \"******\"}]", 400},
        {"[{\"id\": \"i\", \"devid\": \"d\", \"realm\": \"r\", \"name\": \"\xff\xfe\"}]", 400},
        {"[1]", 400},
        {"[{\"id\": {\"x\": 1}, \"devid\": \"d\", \"realm\": \"r\"}]", 400},
    };
    for (const auto& c : cases) {
        std::vector<gb_platform> next;
        outcome r = gb28181_rewrite(c.body, doc, running, next);
        EXPECT_EQ(r.code, c.code) << c.body;
        EXPECT_FALSE(r.reason.empty()) << c.body;
        EXPECT_EQ(doc.GetDoc(), before) << c.body;
    }
}

TEST_F(ApiGbBody, GetAnswerPostedBackKeepsThePassword) {
    // The answer shows six asterisks for the password. Posted back, they must resolve to the
    // running value in next and in the file, and the file's old platform gives way to the posted
    // list.
    Json::Value got = gb28181_document(running);
    EXPECT_EQ(got[0]["passwd"].asString(), "******");
    std::vector<gb_platform> next;
    outcome r = gb28181_rewrite(got.toStyledString(), doc, running, next);
    ASSERT_TRUE(r.ok()) << r.reason;
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].passwd, "secret");
    std::string out = doc.GetDoc();
    EXPECT_NE(out.find("passwd=\"secret\""), std::string::npos) << out;
    EXPECT_NE(out.find("<regtimeout>60</regtimeout>"), std::string::npos) << out;
    EXPECT_EQ(out.find("platform id=\"1\""), std::string::npos) << out;
}

TEST_F(ApiGbBody, FieldLeftOutOfARunningPlatformKeepsItsValue) {
    // The first entry matches the running platform and inherits its name and password; the second
    // matches none, so its omitted fields are empty.
    std::vector<gb_platform> next;
    outcome r = gb28181_rewrite(
        "[{\"id\": \"34020000002000000001\", \"devid\": \"34020000001320000001\", \"realm\": \"3402000000\"},"
        " {\"id\": \"new\", \"devid\": \"d\", \"realm\": \"r\"}]",
        doc, running, next);
    ASSERT_TRUE(r.ok()) << r.reason;
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0].name, "p");
    EXPECT_EQ(next[0].passwd, "secret");
    EXPECT_EQ(next[1].name, "");
    EXPECT_EQ(next[1].passwd, "");
}

TEST_F(ApiGbBody, EmptyArrayDropsEveryPlatformAndMissingSectionIsAdded) {
    std::vector<gb_platform> next;
    // Unlike an empty object, an empty array is a valid body. The resulting empty list is shown as
    // null, not as an empty array.
    ASSERT_TRUE(gb28181_rewrite("[]", doc, running, next).ok());
    EXPECT_TRUE(next.empty());
    EXPECT_TRUE(gb28181_document(next).isNull());
    ASSERT_TRUE(doc.SetDoc("<gb28181><regtimeout>60</regtimeout></gb28181>"));
    ASSERT_TRUE(gb28181_rewrite("[{\"id\": \"a\", \"devid\": \"b\", \"realm\": \"c\", \"passwd\": \"p\"}]", doc, running, next).ok());
    EXPECT_NE(doc.GetDoc().find("<platforms>"), std::string::npos) << doc.GetDoc();
}

// Letters, digits, underscore and hyphen pass, up to 64 characters; an empty text, a blank, a dot
// or a non-ASCII letter does not.
TEST(ApiBodyHelpers, IdentifierRule) {
    struct {
        const char* text;
        bool ok;
    } cases[] = {{"34020000002000000001", true}, {"a_b-C", true}, {"", false}, {"a b", false}, {"a.b", false}, {"é", false}};
    for (const auto& c : cases) EXPECT_EQ(valid_identifier(c.text), c.ok) << c.text;
    EXPECT_FALSE(valid_identifier(std::string(65, 'a')));
    EXPECT_TRUE(valid_identifier(std::string(64, 'a')));
}

// The refused sequences include a cut-off character, an overlong slash, a surrogate, a value above
// U+10FFFF and a stray continuation byte. The last literal is split because the b would otherwise
// be read as part of the hex escape.
TEST(ApiBodyHelpers, Utf8Rule) {
    struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"plain", true},           {"caf\xc3\xa9", true},     {"\xe4\xb8\xad", true}, {"\xf0\x9f\x98\x80", true},
        {"\xff\xfe", false},       {"\xc3", false},           {"\xc0\xaf", false},     {"\xed\xa0\x80", false},
        {"\xf4\x90\x80\x80", false}, {"a\x80" "b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.ok) << c.text;
}

TEST(ApiBodyHelpers, HexEscapedKeepsUtf8UnlessAsciiIsAsked) {
    // The backslash is itself escaped, so an escape in the output cannot be confused with one in
    // the input. Bytes from 0x80 stay unless ascii is set, valid UTF-8 or not.
    struct {
        const char* text;
        const char* kept;   // ascii false
        const char* ascii;  // ascii true
    } cases[] = {
        {"plain text", "plain text", "plain text"},
        {"a\x01\x1f" "b", "a\\x01\\x1fb", "a\\x01\\x1fb"},
        {"\\", "\\x5c", "\\x5c"},
        {"\x7f", "\\x7f", "\\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9", "caf\\xc3\\xa9"},
        {"\xff\x80", "\xff\x80", "\\xff\\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_escaped(c.text, false), c.kept) << c.text;
        EXPECT_EQ(printable(c.text), c.kept) << c.text;
        EXPECT_EQ(hex_escaped(c.text, true), c.ascii) << c.text;
    }
    // The explicit length keeps the zero byte inside the string; built from the literal alone, the
    // text would end after the a.
    EXPECT_EQ(hex_escaped(std::string("a\0b", 3), false), "a\\x00b");
}

}  // namespace
