// What the Windows build does differently in core: the working directory,
// replacing saves, backslash paths, code-page conversions, processor pinning.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/markup.h"
#include "core/os.h"
#include "core/platform.h"
#include "core/text.h"
#include "tests/core/helpers_support.h"

using namespace Ferrolite;
using test_support::get_file;
using test_support::put_file;
using test_support::TempDir;

namespace {

std::string exe_dir() {
    char buf[MAX_PATH * 4] = "";
    const DWORD n = GetModuleFileNameA(nullptr, buf, sizeof(buf));
    std::string p(buf, n);
    return p.substr(0, p.find_last_of('\\'));
}

// names left in dir besides the expected ones (temporary files of a save)
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
        if (strcmp(fd.cFileName, ".") != 0 && strcmp(fd.cFileName, "..") != 0) out.emplace_back(fd.cFileName);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    return out;
}

}  // namespace

TEST(WinCore, WorkPathIsTheProgramsDirectoryWithABackslash) {
    const std::string dir = exe_dir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(get_work_path(false), dir);
    EXPECT_EQ(get_work_path(true), dir + "\\");
    EXPECT_EQ(get_config_path(), dir + "\\config.xml");
}

TEST(WinCore, SavesAndCopiesReplaceAnExistingFile) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string xml = dir.path() + "\\config.xml";
    put_file(xml, "<old/>");
    CMarkup doc;
    ASSERT_TRUE(doc.SetDoc("<config><http><port>80</port></http></config>"));
    ASSERT_TRUE(doc.Save(xml));
    CMarkup back;
    ASSERT_TRUE(back.Load(xml));
    EXPECT_NE(back.GetDoc().find("<port>80</port>"), std::string::npos);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.xml"});

    // bytes stay bytes: no CR/LF translation on either side of a copy
    const std::string src = dir.path() + "\\src.bin", dst = dir.path() + "\\dst.bin";
    const std::string data = std::string("a\r\nb\n\x1a\0c", 8) + test_support::random_bytes(10000, 7);
    put_file(src, data);
    put_file(dst, "older and longer than nothing");
    ASSERT_TRUE(copy_file(src, dst));
    EXPECT_EQ(get_file(dst), data);
    EXPECT_EQ(read_file_data(dst), data);
    EXPECT_EQ(names_in(dir.path()).size(), 3u);
}

TEST(WinCore, DirectoriesOfBackslashPaths) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string deep = dir.path() + "\\a\\b/c";
    ASSERT_TRUE(create_directory(deep));
    EXPECT_TRUE(is_directory(dir.path() + "\\a\\b\\c"));
    EXPECT_TRUE(create_directory(deep + "\\"));  // existing: still true
    put_file(dir.path() + "\\a\\file", "x");
    EXPECT_FALSE(create_directory(dir.path() + "\\a\\file"));
    EXPECT_TRUE(delete_directory(dir.path() + "\\a"));
    EXPECT_FALSE(is_directory(dir.path() + "\\a"));
}

TEST(WinCore, CharsetConversionsThroughCodePages) {
    struct Case {
        const char* from;
        const char* to;
        std::string in;
        std::string out;  // empty: the conversion fails
    };
    const std::string zh_utf8 = "\xe4\xb8\xad\xe6\x96\x87", zh_gb = "\xd6\xd0\xce\xc4";
    const std::vector<Case> cases = {
        {"UTF-8", "GB2312", zh_utf8, zh_gb},
        {"gb2312", "utf-8", zh_gb, zh_utf8},
        {"UTF-8", "CP1252", "caf\xc3\xa9", "caf\xe9"},
        {"UTF-8", "unicode", "A" + zh_utf8, std::string("A\0\x2d\x4e\x87\x65", 6)},
        {"unicode", "UTF-8", std::string("A\0\x2d\x4e", 4), "A\xe4\xb8\xad"},
        {"UTF-16BE", "UTF-8", std::string("\0A", 2), "A"},
        {"UTF-8", "GB2312", "\xff", ""},          // invalid UTF-8
        {"GB2312", "UTF-8", "\xd6", ""},          // cut double-byte character
        {"UTF-8", "GB2312", "\xf0\x9f\x98\x80", ""},  // no GB2312 form
        {"UTF-8", "CP1252", "\xe4\xb8\xad", ""},  // no best-fit guess
        {"unicode", "UTF-8", "A", ""},            // odd UTF-16 length
        {"NO-SUCH-CHARSET", "UTF-8", "abc", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(charset_convert(c.from, c.to, c.in.data(), c.in.size()), c.out) << c.from << " -> " << c.to;
    EXPECT_EQ(gb2312_utf8(zh_gb), zh_utf8);
    EXPECT_EQ(utf8_gb2312(zh_utf8), zh_gb);
    EXPECT_EQ(unicode_gb2312(std::wstring(L"\x4e2d\x6587")), zh_gb);
    EXPECT_EQ(gb2312_unicode(zh_gb), std::wstring(L"\x4e2d\x6587"));

    char out[5];
    EXPECT_EQ(code2code("UTF-8", "GB2312", zh_utf8.data(), zh_utf8.size(), out, 4), -1);  // no room for the NUL
    ASSERT_EQ(code2code("UTF-8", "GB2312", zh_utf8.data(), zh_utf8.size(), out, 5), 0);
    EXPECT_STREQ(out, zh_gb.c_str());
}

TEST(WinCore, ProcessorsAndPinning) {
    const int online = os_online_processors();
    ASSERT_GE(online, 1);
    EXPECT_GE(os_usable_processors(), 1);
    EXPECT_LE(os_usable_processors(), online);
    // a processor this process may run on: the run may be confined to some
    DWORD_PTR mine = 0, all = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &mine, &all));
    uint32_t first = 0;
    while (first < 64 && !(mine & (DWORD_PTR(1) << first))) ++first;
    ASSERT_LT(first, uint32_t(online));
    EXPECT_EQ(os_pin_thread(pthread_self(), first), 0);
    EXPECT_EQ(os_pin_thread(pthread_self(), uint32_t(online)), -1);
    EXPECT_EQ(os_thread_tag(), unsigned(GetCurrentThreadId()));
}

TEST(WinCore, TimesAndFileModes) {
    std::tm tm{};
    ASSERT_TRUE(os_utc_time(86400 + 3661, tm));
    EXPECT_EQ(tm.tm_year, 70);
    EXPECT_EQ(tm.tm_mday, 2);
    EXPECT_EQ(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, 3661);
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string f = dir.path() + "\\once";
    const int fd = os_create_new(f, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::_write(fd, "a\nb", 3), 3);
    EXPECT_TRUE(os_settle_file(fd, 0644));
    ::_close(fd);
    EXPECT_EQ(os_create_new(f, 0644), -1);  // exclusive
    EXPECT_EQ(get_file(f), "a\nb");           // binary, no CR added
    EXPECT_FALSE(os_is_link(f));
}
