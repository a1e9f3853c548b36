/*
 * Runs one table of raw paths through http_normal_path and checks the verdict together with the
 * rewritten text. Repeated separators and single-dot segments collapse, backslashes become
 * slashes, and a double-dot segment or a control byte is refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/http_path.h"

namespace {

struct PathCase {
    std::string in;
    bool ok;
    std::string out;
};

TEST(HttpNormalPath, CollapsesAndRefuses) {
    const PathCase cases[] = {
        {"/", true, "/"},
        {"", true, "/"},
        {"/a//b", true, "/a/b"},
        {"/a/./b/", true, "/a/b/"},
        {"\\a\\b", true, "/a/b"},
        {"/a\\.\\b", true, "/a/b"},
        {"//", true, "/"},
        {"/..", false, ""},
        {"/a/../b", false, ""},
        {"/a\\..\\b", false, ""},
        {"..", false, ""},
        {"/a/b..c", true, "/a/b..c"},
        {"/...", true, "/..."},
        {std::string("/a\0b", 4), false, ""},
        {"/a\rb", false, ""},
        {"/a\nb", false, ""},
        {"/a\x7f", false, ""},
        {"/a\x01", false, ""},
        {"/caf\xc3\xa9", true, "/caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        // The junk value proves that a refusal empties out instead of leaving the caller's old
        // text in it.
        std::string out = "junk";
        EXPECT_EQ(http_normal_path(c.in, out), c.ok) << c.in;
        if (c.ok) EXPECT_EQ(out, c.out) << c.in;
        else EXPECT_TRUE(out.empty()) << c.in;
    }
}

}  // namespace
