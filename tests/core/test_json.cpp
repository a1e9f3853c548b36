/*
 * Drives AutoJson through its result codes, the reuse of one object and the bounds on depth and
 * number of values. In these tests parse gives 0 for a document, 1001 for empty text and 110 for
 * text that is broken or out of bounds. Tables of cases check the code together with root(), which
 * must be non-null exactly when the code is 0.
 */
#include "core/auto_json.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

namespace {

// The one call is compiled out on Windows, where the attribute keeps a warning about an unused
// function away.
[[maybe_unused]] size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after a hit, so overlapping matches count separately.
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

}  // namespace

TEST(AutoJson, ParseResults) {
    struct Case {
        const char* text;
        int code;
    };
    const std::vector<Case> cases = {
        {"{\"msg\":\"login\",\"data\":{\"id\":7}}", 0},
        {"[1,2,3]", 0},
        {"// note\n{\"a\":1}", 0},  // comments allowed
        {"\"just a string\"", 0},
        {"", 1001},
        {"{\"a\":", 110},
        {"{\"a\" 1}", 110},
        {"nope", 110},
    };
    for (const auto& c : cases) {
        AutoJson json;
        EXPECT_EQ(json.parse(c.text), c.code) << c.text;
        EXPECT_EQ(json.root() != nullptr, c.code == 0) << c.text;
    }
}

TEST(AutoJson, ReuseKeepsReplacesAndDropsTheDocument) {
    AutoJson json;
    EXPECT_EQ(json.root(), nullptr);
    ASSERT_EQ(json.parse("{\"msg\":\"first\"}"), 0);
    ASSERT_NE(json.root(), nullptr);
    EXPECT_EQ((*json.root())["msg"].asString(), "first");

    // empty text: refused, document kept
    EXPECT_EQ(json.parse(""), 1001);
    ASSERT_NE(json.root(), nullptr);
    EXPECT_EQ((*json.root())["msg"].asString(), "first");

    ASSERT_EQ(json.parse("{\"msg\":\"second\",\"code\":3}"), 0);
    EXPECT_EQ((*json.root())["msg"].asString(), "second");
    EXPECT_EQ((*json.root())["code"].asInt(), 3);

    // Unlike empty text, broken text drops the document held before: root() goes back to null
    // instead of still giving "second".
    EXPECT_EQ(json.parse("{\"msg\":"), 110);
    EXPECT_EQ(json.root(), nullptr);

    // a failure leaves the object usable
    ASSERT_EQ(json.parse("[true]"), 0);
    EXPECT_TRUE((*json.root())[0].asBool());
}

TEST(AutoJson, TooDeepNestingIsCaughtAndLoggedOnce) {
    AutoJson json;
    // 1001 nested arrays go one past jsoncpp's default limit of 1000, which it reports by
    // throwing; the 110 below shows that the exception does not leave parse.
    const std::string deep = std::string(1001, '[') + std::string(1001, ']');
    testing::internal::CaptureStdout();
    const int rc = json.parse(deep);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 110);
    EXPECT_EQ(json.root(), nullptr);
#ifndef _WIN32  // log lines go to the debugger output there
    EXPECT_EQ(count_of(out, "parse json failed("), 1u) << out;
#endif

    // within the limit it parses
    const std::string ok = std::string(900, '[') + std::string(900, ']');
    EXPECT_EQ(json.parse(ok), 0);
}

// A peer's text is refused before the parse once it nests or counts past the
// bounds; brackets and commas inside strings and comments count for nothing,
// and a comment cannot hide a large array from the count.
TEST(AutoJson, BoundedParseRefusesDeepOrManyValues) {
    // One value plus 200 more makes 201, about twice the bound of 100 used below.
    std::string many = "[1";
    for (int i = 0; i < 200; ++i) many += ",1";
    many += "]";
    struct Case {
        const char* what;
        std::string text;
        int result;
    } cases[] = {
        {"small object", R"({"msg":"login","data":{"id":1,"password":"x"}})", 0},
        {"depth at the bound", "[[[[1]]]]", 0},
        {"depth over it", "[[[[[1]]]]]", 110},
        {"many values", many, 110},
        {"commas and brackets inside a string", "{\"msg\":\"" + std::string(500, ',') + std::string(50, '[') + "\"}", 0},
        {"escaped quote keeps the string open", "{\"a\":\"\\\"" + std::string(300, ',') + "\"}", 0},
        {"a quote in a comment hides nothing", "/* \" */ " + many + " /* \" */", 110},
        {"a line comment hides nothing", "// \"\n" + many, 110},
    };
    for (const auto& c : cases) {
        AutoJson doc;
        // The bounds are 4 levels and 100 values: "[[[[1]]]]" is four deep and passes, one more
        // pair of brackets is refused.
        EXPECT_EQ(doc.parse(c.text, 4, 100), c.result) << c.what;
        EXPECT_EQ(doc.root() != nullptr, c.result == 0) << c.what;
    }
}
