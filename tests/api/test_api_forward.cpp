/*
 * Tests how a forward request is read into a plan and how a single target is checked. forward_read
 * has two levels of failure: a fault in the request's shape refuses it whole with a code, while a
 * bad target or rewrite only marks its own entry with a refusal and the request still succeeds.
 * forward_target_valid is also tested directly, with a table of host and port forms.
 */
#include "api/api_forward.h"

#include <gtest/gtest.h>

#include <string>

using namespace api_body;

namespace {

// Whole-request answers: nothing of a refused body may reach the queue, so
// a bad entry anywhere refuses the lot.
TEST(ApiForwardBody, WholeRequestAnswers) {
    // Two codes separate the failures. Text that does not parse, a missing id or streams, a
    // loopback id and control bytes in id or url give 400; a present value of the wrong JSON type
    // gives 500. The loopback check compares id with own, and a null id reads as empty, so an
    // empty own matches it.
    struct {
        const char* what;
        const char* own;
        // A std::string because the row that nests too deeply builds its text at run time.
        std::string body;
        int code;
        const char* reason;  // null: not compared
    } cases[] = {
        {"empty", "n1", "", 400, "Bad Request"},
        {"not json", "n1", "nope", 400, "Parse json failed"},
        {"too deep", "n1", std::string(200, '['), 400, "Parse json failed"},
        {"array root", "n1", "[]", 400, "Parse json failed"},
        {"no streams", "n1", R"({"id": "a"})", 400, "Parse json failed"},
        {"no id", "n1", R"({"streams": []})", 400, "Parse json failed"},
        {"own id", "n1", R"({"id": "n1", "streams": [{"url": "rtmp://h/l/s", "forward": "p"}]})", 400,
         "Center id loopback"},
        {"both empty", "", R"({"id": "", "streams": []})", 400, "Center id loopback"},
        {"null id is empty", "", R"({"id": null, "streams": []})", 400, "Center id loopback"},
        {"id control", "n1", R"({"id": "a\u0007b", "streams": []})", 400, "Bad Request"},
        {"url control", "n1", R"({"id": "a", "streams": [{"url": "rtmp://h/l/s\r\nX", "forward": "p"}]})", 400,
         "Bad Request"},
        {"id object", "n1", R"({"id": {}, "streams": []})", 500, nullptr},
        {"streams object", "n1", R"({"id": "a", "streams": {"url": "x"}})", 500, nullptr},
        {"entry number", "n1", R"({"id": "a", "streams": [1]})", 500, nullptr},
        {"good then url object", "n1",
         R"({"id": "a", "streams": [{"url": "rtmp://h/l/s", "forward": "p"}, {"url": {}, "forward": "p"}]})", 500,
         nullptr},
        {"forward array", "n1", R"({"id": "a", "streams": [{"url": "u", "forward": ["p"]}]})", 500, nullptr},
        {"rewrite object", "n1", R"({"id": "a", "streams": [{"url": "u", "forward": "p", "rewrite": {}}]})", 500,
         nullptr},
        {"ssl text", "n1", R"({"id": "a", "streams": [{"url": "u", "forward": "p", "ssl": "yes"}]})", 500, nullptr},
        {"empty streams", "n1", R"({"id": "a", "streams": []})", 200, nullptr},
        {"null streams", "n1", R"({"id": "a", "streams": null})", 200, nullptr},
    };
    for (const auto& c : cases) {
        forward_plan plan;
        const outcome r = forward_read(c.body, c.own, plan);
        EXPECT_EQ(r.code, c.code) << c.what;
        if (c.reason) {
            EXPECT_EQ(r.reason, c.reason) << c.what;
        }
        // Matters most for the row whose first entry is good and whose second has an object as
        // url: the entry already read must not stay in the plan.
        if (c.code != 200) {
            EXPECT_TRUE(plan.entries.empty()) << c.what;
        }
    }
}

TEST(ApiForwardBody, EntriesKeepTheirPositions) {
    forward_plan plan;
    const std::string body = R"({"id": 7, "streams": [
        {"url": "rtmp://h/live/a"},
        null,
        {"url": "rtmp://h/live/b", "forward": "peer:1936", "ssl": true, "rewrite": "rtmp://peer:1935/app/"},
        {"url": "rtmp://h/live/c", "forward": "peer", "rewrite": "not a url"},
        {"url": "rtmp://h/live/d", "forward": "peer\n:1935"},
        {"url": "rtmp://h/live/e", "forward": "[::1]:19350"},
        {"url": "rtmp://h/live/f", "forward": "peer", "rewrite": "rtmp://pe\u0000er/app"}
    ]})";
    ASSERT_TRUE(forward_read(body, "n1", plan).ok());
    // A numeric id is accepted and turned into text.
    EXPECT_EQ(plan.id, "7");
    // Seven inputs give seven entries: the one without forward and the null one keep their places
    // with present false, so an index in the plan is the index in streams.
    ASSERT_EQ(plan.entries.size(), 7u);
    EXPECT_FALSE(plan.entries[0].present);
    EXPECT_FALSE(plan.entries[1].present);
    const forward_entry& b = plan.entries[2];
    EXPECT_TRUE(b.present);
    EXPECT_TRUE(b.refusal.empty());
    EXPECT_TRUE(b.ssl);
    EXPECT_EQ(b.forward, "peer:1936");
    EXPECT_EQ(b.rewrite, "rtmp://peer/app");  // normalised as the policy's rules are
    EXPECT_EQ(plan.entries[3].refusal, "bad rewrite");
    // A control byte in forward refuses just this entry, unlike one in url, which refuses the
    // whole request.
    EXPECT_EQ(plan.entries[4].refusal, "bad target");
    EXPECT_TRUE(plan.entries[5].refusal.empty());
    EXPECT_FALSE(plan.entries[5].ssl);
    EXPECT_EQ(plan.entries[6].refusal, "bad rewrite");  // a control byte in the host the URL check let by
}

TEST(ApiForwardBody, TargetIsHostAndOptionalPort) {
    // A port is plain digits from 1 to 65535, so 019350 fails although its value would fit. An
    // IPv6 address needs brackets, since its own colons could not be told from the port's. A name
    // made of numbers must be a full IPv4 address, which rules out 1.2.3 and 999.1.1.1.
    struct {
        const char* target;
        bool ok;
    } cases[] = {
        {"peer", true},
        {"peer.example.org:1935", true},
        {"a-b_c.example", true},
        {"10.0.0.1", true},
        {"10.0.0.1:65535", true},
        {"h:1", true},
        {"[::1]", true},
        {"[fe80::1]:1935", true},
        {"", false},
        {":1935", false},
        {"peer:", false},
        {"peer:0", false},
        {"peer:65536", false},
        {"peer:019350", false},
        {"peer:+1", false},
        {"peer:19x", false},
        {"peer:1935:1", false},
        {"::1", false},
        {"[::1", false},
        {"[::1]1935", false},
        {"[]:1935", false},
        {"[peer]", false},
        {"999.1.1.1", false},
        {"1.2.3", false},
        {"-peer", false},
        {"a..b", false},
        {"pe er", false},
        {"peer/live", false},
        {"rtmp://peer", false},
        {"user@peer", false},
        {"peer\r\n", false},
        {"peer\x7f", false},
    };
    for (const auto& c : cases) EXPECT_EQ(forward_target_valid(c.target), c.ok) << c.target;
    // One character more than the 253 that a DNS name may have in text form.
    EXPECT_FALSE(forward_target_valid(std::string(254, 'a')));
}

}  // namespace
