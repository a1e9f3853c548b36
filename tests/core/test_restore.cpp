/*
 * Runs restore_rotation on real files, one fresh temporary directory per table row. The rotation
 * trades config.xml with apicall.xml and keeps the former config.xml as config.bak; when a step
 * fails it returns false and the pair stays as it was. A row gives the files before, the expected
 * result and the files after. state_of turns a missing path, a directory or a file's content into
 * one string, so the three outcomes compare alike.
 */
#include "core/restore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "tests/core/helpers_support.h"

using namespace test_support;

namespace {

// Markers that share the value space of file contents, so no row may use either text as real data.
const char kAbsent[] = "<absent>";
const char kDir[] = "<dir>";

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a directory that cannot be opened yields an empty list instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    return out;
}

std::string state_of(const std::string& path) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    // A status that cannot be read counts as absent too. Directories are sorted out next, so that
    // only other paths reach get_file.
    if (!std::filesystem::exists(st)) return kAbsent;
    if (std::filesystem::is_directory(st)) return kDir;
    return get_file(path);
}

}  // namespace

TEST(RestoreRotation, TradesOrStopsAtTheFirstFailedCopy) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> before;  // kDir makes a non-empty directory
        bool replaced;
        // Has to name each path that may exist afterwards, since the last loop rejects a name not
        // listed here.
        std::map<std::string, std::string> after;
    };
    // In the trade row A is copied to config.bak, then B becomes config.xml and A becomes
    // apicall.xml. The last row differs by platform: elsewhere a directory can be opened and only
    // reading it fails, so config.bak already holds A when the rotation gives up.
    const std::vector<Case> cases = {
        {"nothing saved", {{"config.xml", "A"}}, false,
         {{"config.xml", "A"}, {"apicall.xml", kAbsent}, {"config.bak", kAbsent}}},
        {"trade", {{"config.xml", "A"}, {"apicall.xml", "B"}}, true,
         {{"config.xml", "B"}, {"apicall.xml", "A"}, {"config.bak", "A"}}},
        {"old backup replaced", {{"config.xml", "A"}, {"apicall.xml", "B"}, {"config.bak", "old"}}, true,
         {{"config.xml", "B"}, {"apicall.xml", "A"}, {"config.bak", "A"}}},
        {"empty files trade too", {{"config.xml", ""}, {"apicall.xml", "B"}}, true,
         {{"config.xml", "B"}, {"apicall.xml", ""}, {"config.bak", ""}}},
        // the saved configuration must not be dropped when there is no
        // config.xml to keep
        {"no config.xml", {{"apicall.xml", "B"}}, false,
         {{"config.xml", kAbsent}, {"apicall.xml", "B"}, {"config.bak", kAbsent}}},
        {"backup cannot be written", {{"config.xml", "A"}, {"apicall.xml", "B"}, {"config.bak", kDir}}, false,
         {{"config.xml", "A"}, {"apicall.xml", "B"}, {"config.bak", kDir}}},
#ifdef _WIN32
        // a directory does not open as a file here: nothing is saved
        {"saved file unreadable", {{"config.xml", "A"}, {"apicall.xml", kDir}}, false,
         {{"config.xml", "A"}, {"apicall.xml", kDir}, {"config.bak", kAbsent}}},
#else
        {"saved file unreadable", {{"config.xml", "A"}, {"apicall.xml", kDir}}, false,
         {{"config.xml", "A"}, {"apicall.xml", kDir}, {"config.bak", "A"}}},
#endif
    };
    for (const auto& c : cases) {
        TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        for (const auto& [name, data] : c.before) {
            if (data == kDir) {
                ASSERT_TRUE(std::filesystem::create_directory(dir / name));
                // The file inside keeps the directory from being removed or replaced as an empty
                // one would be.
                put_file(dir / name + "/keep", "k");
            } else {
                put_file(dir / name, data);
            }
        }
        EXPECT_EQ(Ferrolite::restore_rotation(dir.path() + "/"), c.replaced) << c.name;
        for (const auto& [name, data] : c.after) EXPECT_EQ(state_of(dir / name), data) << c.name << ": " << name;
        // no half-written copy is left beside the files
        for (const auto& n : names_in(dir.path())) EXPECT_TRUE(c.after.count(n)) << c.name << ": " << n;
    }
}
