// What the Windows build does differently in core: the working directory,
// replacing saves, backslash paths, UTF-8 names, code-page conversions,
// processor pinning.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <iterator>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/markup.h"
#include "core/os.h"
#include "core/platform.h"
#include "core/text.h"
#include "core/text_win.h"
#include "tests/core/helpers_support.h"

using namespace Ferrolite;
using test_support::get_file;
using test_support::put_file;
using test_support::TempDir;

namespace {

// The path is fetched as UTF-16 and then converted, so an install directory outside the ANSI code
// page comes through intact. The cut at the last backslash drops it too: C:\t\core.exe gives C:\t.
// If the query fails, n is 0 and the result is empty, which the caller asserts against before
// comparing.
std::string exe_dir() {
    wchar_t buf[MAX_PATH * 4] = L"";
    const DWORD n = GetModuleFileNameW(nullptr, buf, DWORD(std::size(buf)));
    const std::string p = wtext::tw2u(std::wstring(buf, n));
    return p.substr(0, p.find_last_of('\\'));
}

// names left in dir besides the expected ones (temporary files of a save)
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &fd);
    // A directory that cannot be opened gives an empty list rather than a failure, so callers
    // compare against a list or count that is not empty.
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
        // The * pattern also matches the two dot entries, which would upset the exact comparisons.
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
    // The flag decides only whether the separator is appended. Code that joins a file name
    // straight on needs true, or the name fuses with the last directory.
    EXPECT_EQ(get_work_path(true), dir + "\\");
    EXPECT_EQ(get_config_path(), dir + "\\config.xml");
}

TEST(WinCore, SavesAndCopiesReplaceAnExistingFile) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string xml = dir.path() + "\\config.xml";
    // The target has to exist before Save: the C runtime's rename on Windows fails when the new
    // name is taken, so replacing is a separate case from a first save.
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
    // The length 8 is explicit because the literal holds a NUL that would otherwise end it. In
    // text mode \r\n would shrink to \n on reading and 0x1A would end the input, so either slip
    // changes the result.
    const std::string data = std::string("a\r\nb\n\x1a\0c", 8) + test_support::random_bytes(10000, 7);
    put_file(src, data);
    put_file(dst, "older and longer than nothing");
    ASSERT_TRUE(copy_file(src, dst));
    EXPECT_EQ(get_file(dst), data);
    EXPECT_EQ(read_file_data(dst), data);
    // config.xml, src.bin and dst.bin make three; a temporary file left by the copy would be the
    // fourth.
    EXPECT_EQ(names_in(dir.path()).size(), 3u);
}

TEST(WinCore, DirectoriesOfBackslashPaths) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // Neither a nor b exists yet, so the call has to create the parents as well, and it has to
    // split on both kinds of slash.
    const std::string deep = dir.path() + "\\a\\b/c";
    ASSERT_TRUE(create_directory(deep));
    EXPECT_TRUE(is_directory(dir.path() + "\\a\\b\\c"));
    EXPECT_TRUE(create_directory(deep + "\\"));  // existing: still true
    put_file(dir.path() + "\\a\\file", "x");
    // A plain file of that name is not accepted as an existing directory, unlike the repeated call
    // above.
    EXPECT_FALSE(create_directory(dir.path() + "\\a\\file"));
    // The tree still holds b\c and a file here, so the delete has to work through the contents
    // first; RemoveDirectory alone refuses a directory that is not empty.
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
    // The same two characters: three bytes each in UTF-8, two each in GB2312.
    const std::string zh_utf8 = "\xe4\xb8\xad\xe6\x96\x87", zh_gb = "\xd6\xd0\xce\xc4";
    // Charset names match in either case. The name unicode stands for little-endian UTF-16 without
    // a byte order mark: A is 41 00 and U+4E2D is 2D 4E, hence the explicit lengths around the
    // NULs. As an empty result marks failure, a row cannot expect a successful empty conversion.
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

    // Two double-byte characters take 4 bytes, so 5 is the smallest capacity that also holds the
    // terminator EXPECT_STREQ needs. With 4 the text itself would fit, yet the call returns -1.
    char out[5];
    EXPECT_EQ(code2code("UTF-8", "GB2312", zh_utf8.data(), zh_utf8.size(), out, 4), -1);  // no room for the NUL
    ASSERT_EQ(code2code("UTF-8", "GB2312", zh_utf8.data(), zh_utf8.size(), out, 5), 0);
    EXPECT_STREQ(out, zh_gb.c_str());
}

TEST(WinCore, ProcessorsAndPinning) {
    const int online = os_online_processors();
    ASSERT_GE(online, 1);
    EXPECT_GE(os_usable_processors(), 1);
    // The usable count can be below the online count when an affinity mask confines the process.
    EXPECT_LE(os_usable_processors(), online);
    // a processor this process may run on: the run may be confined to some
    DWORD_PTR mine = 0, all = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &mine, &all));
    // Finds the lowest set bit of the mask: binary 1100 gives 2. Pinning to processor 0 without
    // looking would fail in a run that is not allowed to use it.
    uint32_t first = 0;
    while (first < 64 && !(mine & (DWORD_PTR(1) << first))) ++first;
    ASSERT_LT(first, uint32_t(online));
    EXPECT_EQ(os_pin_thread(pthread_self(), first), 0);
    // Processors are numbered from 0, so the count itself is the first number out of range.
    EXPECT_EQ(os_pin_thread(pthread_self(), uint32_t(online)), -1);
    // The tag is the Windows thread id, not a value taken from pthread_self.
    EXPECT_EQ(os_thread_tag(), unsigned(GetCurrentThreadId()));
}

TEST(WinCore, TimesAndFileModes) {
    std::tm tm{};
    // One day plus 1 h 1 min 1 s after the epoch is 2 January 1970, 01:01:01 UTC. tm_year counts
    // from 1900, hence 70, and 3600 + 60 + 1 gives back 3661.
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
    // Settling works on the open descriptor, so it has to come before the close.
    EXPECT_TRUE(os_settle_file(fd, 0644));
    ::_close(fd);
    EXPECT_EQ(os_create_new(f, 0644), -1);  // exclusive
    EXPECT_EQ(get_file(f), "a\nb");           // binary, no CR added
    EXPECT_FALSE(os_is_link(f));
}

// The server's paths are UTF-8: a name with characters outside the ANSI code
// page is stored under those characters and listed back as the same bytes.
TEST(WinCore, Utf8NamesAreTheFileSystemsNames) {
    TempDir base;
    ASSERT_FALSE(base.path().empty());
    // Both spellings of one name, so that what was written through a UTF-8 path can be looked up
    // with the wide API.
    struct Name {
        const char* utf8;
        const wchar_t* wide;
    };
    const std::vector<Name> names = {
        {"\xE6\xB8\xAC\xE8\xA9\xA6.txt", L"\u6E2C\u8A66.txt"},  // 測試.txt
        {"caf\xC3\xA9.txt", L"caf\u00E9.txt"},
        {"plain.txt", L"plain.txt"},
    };
    const std::string dir = base.path() + "\\\xE7\x9B\xAE\xE5\xBD\x95";  // 目录
    const std::wstring wdir = wtext::tu2w(dir);
    ASSERT_TRUE(create_directory(dir));
    EXPECT_TRUE(is_directory(dir));
    // Asks Windows directly. Had the bytes been taken as ANSI, the directory would exist under
    // garbled characters: the UTF-8 check above could still pass, but this one would not.
    DWORD attrs = GetFileAttributesW(wdir.c_str());
    EXPECT_TRUE(attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY));

    std::vector<std::string> expected;
    for (const Name& n : names) {
        const std::string path = dir + "\\" + n.utf8;
        ASSERT_EQ(write_file_data(path, std::string("bytes of ") + n.utf8), 0) << n.utf8;
        EXPECT_NE(GetFileAttributesW((wdir + L"\\" + n.wide).c_str()), INVALID_FILE_ATTRIBUTES) << n.utf8;
        EXPECT_TRUE(exists_path(path)) << n.utf8;
        EXPECT_EQ(read_file_data(path), std::string("bytes of ") + n.utf8) << n.utf8;
        // The prefix is 9 bytes and strlen counts UTF-8 bytes, not characters: the second name has
        // 8 characters but 9 bytes, so its file holds 18.
        EXPECT_EQ(get_file_size(path), int64_t(9 + strlen(n.utf8))) << n.utf8;
        EXPECT_GT(get_file_mdftime(path), 0) << n.utf8;
        expected.emplace_back(n.utf8);
    }
    std::deque<_tagFileInfo> files;
    ASSERT_EQ(recursion_file(dir.c_str(), false, nullptr, files), 0);
    std::vector<std::string> listed;
    for (const auto& f : files) listed.push_back(f.name);
    // The listing order belongs to the file system, so both sides are sorted before they are
    // compared.
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);

    const std::string sub = dir + "\\\xE5\xAD\x90";  // 子
    ASSERT_TRUE(create_directory(sub));
    std::deque<std::string> dirs;
    ASSERT_EQ(recursion_dir(dir.c_str(), nullptr, dirs), 0);
    // The three files beside it are not reported, and the entry is the bare name without its
    // parent path.
    EXPECT_EQ(std::vector<std::string>(dirs.begin(), dirs.end()), std::vector<std::string>{"\xE5\xAD\x90"});

    // a temporary file and the replace that publishes it
    std::string tmp = dir + "\\\xC3\xA9t\xC3\xA9.XXXXXX";
    // The name passed in is updated in place and used as the real path afterwards. Only the last
    // six characters may differ from the template; the accented part in front has to survive byte
    // for byte.
    const int fd = os_make_temp(tmp);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(tmp.compare(0, tmp.size() - 6, dir + "\\\xC3\xA9t\xC3\xA9."), 0);
    EXPECT_EQ(::_write(fd, "new", 3), 3);
    ::_close(fd);
    const std::string target = dir + "\\" + names[0].utf8;
    // The target already holds its earlier text, so this replaces a file and does not merely
    // rename one. The descriptor is closed beforehand because Windows can refuse to move a file
    // that is still open.
    ASSERT_TRUE(os_replace_file(tmp, target));
    EXPECT_EQ(read_file_data(target), "new");
    ASSERT_TRUE(copy_file(target, sub + "\\" + names[1].utf8));
    // Both the directory and the file name lie outside ASCII here, which checks the copy's
    // destination path in full.
    EXPECT_NE(GetFileAttributesW((wdir + L"\\\u5B50\\" + names[1].wide).c_str()), INVALID_FILE_ATTRIBUTES);

    EXPECT_TRUE(delete_file(dir + "\\" + names[2].utf8));
    EXPECT_FALSE(exists_path(dir + "\\" + names[2].utf8));
    // Files and a subdirectory with its own file are still inside, all under non-ASCII names that
    // the recursive delete has to list and remove.
    EXPECT_TRUE(delete_directory(dir));
    EXPECT_EQ(GetFileAttributesW(wdir.c_str()), INVALID_FILE_ATTRIBUTES);
}
