/*
 * Converts text between narrow code pages and UTF-16 on Windows and compares the results with
 * fixed expected values. The table tests feed rows to mb_to_wide and wide_to_mb, which take a code
 * page, fill an output argument and report success as a bool. Later tests take the forms that
 * return the string directly and are given no code page. Non-ASCII text is spelled with escapes on
 * both sides, and where bad UTF-8 is widened the result goes through fold_replacements before it
 * is compared.
 */
#ifdef _WIN32
#include "core/text_win.h"

#include "core/text.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

using wtext::mb_to_wide;
using wtext::wide_to_mb;

namespace {

// UTF-8 spellings, so the table does not depend on the compiler's source set
const std::string kNiHaoUtf8 = "\xE4\xBD\xA0\xE5\xA5\xBD";  // 你好
const std::wstring kNiHao = L"\u4F60\u597D";
const std::string kNiHaoGbk = "\xC4\xE3\xBA\xC3";

// how many replacements one bad sequence yields differs between system
// versions; that it is replaced, and where, is what counts
std::wstring fold_replacements(const std::wstring& s) {
    // A U+FFFD is dropped when the output already ends in one, so a run of them shrinks to one
    // while two with other text between them both stay. The bytes C0 AF may give one or two
    // replacements between the slashes; both come out as one.
    std::wstring out;
    for (wchar_t c : s)
        if (c != 0xFFFD || out.empty() || out.back() != 0xFFFD) out += c;
    return out;
}

struct NarrowCase {
    const char* name;
    unsigned code_page;
    std::string narrow;
    std::wstring wide;
};

}  // namespace

TEST(WinText, TablesCodePagesBothWays) {
    // Without these pages the rows below would fail as conversions, which would hide the real
    // cause.
    ASSERT_TRUE(IsValidCodePage(936));
    ASSERT_TRUE(IsValidCodePage(1252));
    // The OEM page depends on the machine, so just the empty and ASCII rows use it; their expected
    // bytes do not vary with it.
    const unsigned oem = GetOEMCP();
    const std::vector<NarrowCase> cases = {
        {"empty 936", 936, "", L""},
        {"empty 1252", 1252, "", L""},
        {"empty oem", oem, "", L""},
        {"empty utf-8", CP_UTF8, "", L""},
        {"ascii 936", 936, "rtmp://a/b?c=1", L"rtmp://a/b?c=1"},
        {"ascii 1252", 1252, "rtmp://a/b?c=1", L"rtmp://a/b?c=1"},
        {"ascii oem", oem, "rtmp://a/b?c=1", L"rtmp://a/b?c=1"},
        {"ascii utf-8", CP_UTF8, "rtmp://a/b?c=1", L"rtmp://a/b?c=1"},
        {"cjk 936", 936, "x" + kNiHaoGbk + "y", L"x" + kNiHao + L"y"},
        {"cjk utf-8", CP_UTF8, kNiHaoUtf8, kNiHao},
        {"e-acute 1252", 1252, "caf\xE9", L"caf\u00E9"},
        {"euro 1252", 1252, "\x80", L"\u20AC"},
        {"e-acute utf-8", CP_UTF8, "caf\xC3\xA9", L"caf\u00E9"},
        {"astral utf-8", CP_UTF8, "\xF0\x9F\x8E\xA5", L"\U0001F3A5"},
        {"inner nul", 1252, std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    };
    for (const auto& c : cases) {
        // Old content shows that the output is replaced, not appended to. In the empty rows it
        // also catches a function that returns early and leaves its output as it was.
        std::wstring wide = L"stale";
        ASSERT_TRUE(mb_to_wide(c.narrow, c.code_page, wide)) << c.name;
        EXPECT_EQ(wide, c.wide) << c.name;
        std::string narrow = "stale";
        ASSERT_TRUE(wide_to_mb(c.wide, c.code_page, narrow)) << c.name;
        EXPECT_EQ(narrow, c.narrow) << c.name;
    }
}

TEST(WinText, BadInputBecomesReplacementsNotFailures) {
    struct Case {
        const char* name;
        unsigned code_page;
        std::string in;
        std::wstring out;
    };
    // Valid characters next to the bad bytes must survive. In the cut sequence E4 announces three
    // bytes but two are there, so "a" stays and the rest folds to one U+FFFD.
    const std::vector<Case> to_wide = {
        {"stray byte", CP_UTF8, "a\xFF" "b", L"a\uFFFDb"},
        {"lone continuation", CP_UTF8, "\x80", L"\uFFFD"},
        {"cut sequence at the end", CP_UTF8, "a\xE4\xBD", L"a\uFFFD"},
        {"overlong slash", CP_UTF8, "/\xC0\xAF/", L"/\uFFFD/"},
        {"encoded surrogate", CP_UTF8, "\xED\xA0\x80z", L"\uFFFDz"},
    };
    for (const auto& c : to_wide) {
        std::wstring w;
        ASSERT_TRUE(mb_to_wide(c.in, c.code_page, w)) << c.name;
        EXPECT_EQ(fold_replacements(w), c.out) << c.name;
    }
    struct WideCase {
        const char* name;
        unsigned code_page;
        std::wstring in;
        std::string out;
    };
    const std::vector<WideCase> to_narrow = {
        {"lone high surrogate", CP_UTF8, std::wstring(L"a") + wchar_t(0xD800) + L"b", "a\xEF\xBF\xBD" "b"},
        {"lone low surrogate", CP_UTF8, std::wstring(1, wchar_t(0xDC00)), "\xEF\xBF\xBD"},
        {"cjk outside 1252", 1252, L"a" + kNiHao, "a??"},
        {"cjk outside 437", 437, kNiHao + L".flv", "??.flv"},
        {"e-acute in 437", 437, L"\u00E9", "\x82"},
        {"cjk outside 850", 850, kNiHao, "??"},
    };
    // These results are compared without folding, so the count matters here: a lone surrogate
    // gives one EF BF BD, and two characters that the page lacks give two question marks.
    for (const auto& c : to_narrow) {
        std::string n;
        ASSERT_TRUE(wide_to_mb(c.in, c.code_page, n)) << c.name;
        EXPECT_EQ(n, c.out) << c.name;
    }
}

TEST(WinText, PublicFormsUseTheAnsiAndUtf8Pages) {
    EXPECT_EQ(wtext::tu2w(kNiHaoUtf8), kNiHao);
    EXPECT_EQ(wtext::tw2u(kNiHao), kNiHaoUtf8);
    EXPECT_EQ(wtext::tu2w("a\xFF"), L"a\uFFFD");
    // Both strings are empty or plain ASCII, so copying char values one by one gives the right
    // wide text whatever the ANSI page is.
    for (const std::string& s : {std::string(), std::string("live/stream_1")}) {
        EXPECT_EQ(wtext::ta2w(s), std::wstring(s.begin(), s.end()));
        EXPECT_EQ(wtext::tw2a(wtext::ta2w(s)), s);
        EXPECT_EQ(wtext::tw2u(wtext::tu2w(s)), s);
    }

    // tw2a reads back what ta2w showed: every character of a single-byte
    // ANSI page survives the round trip, which the OEM page would not keep
    CPINFO info{};
    ASSERT_TRUE(GetCPInfo(CP_ACP, &info));
    // In a multi-byte page a byte from 0x80 up may join with the next one, so the size comparison
    // below would not hold.
    if (info.MaxCharSize != 1) GTEST_SKIP() << "ANSI code page " << GetACP() << " is multi-byte";
    std::string high;
    // The counter is an int because an 8-bit one would wrap from 0xFF to 0 and never end the loop.
    // The string gets 128 bytes.
    for (int b = 0x80; b <= 0xFF; ++b) high += static_cast<char>(b);
    const std::wstring shown = wtext::ta2w(high);
    ASSERT_EQ(shown.size(), high.size());
    EXPECT_EQ(wtext::tw2a(shown), high);
    // When both pages are the same, the two conversions give equal bytes and a difference cannot
    // be asked for.
    if (GetACP() != GetOEMCP()) {
        std::string through_oem;
        ASSERT_TRUE(wide_to_mb(shown, CP_OEMCP, through_oem));
        EXPECT_NE(through_oem, high);
    }
}

TEST(WinText, UnknownCodePageFailsWithAnEmptyResult) {
    // The outputs start filled, so the failing call has to clear them itself.
    std::wstring w = L"stale";
    EXPECT_FALSE(mb_to_wide("abc", 65999, w));
    EXPECT_TRUE(w.empty());
    std::string n = "stale";
    EXPECT_FALSE(wide_to_mb(L"abc", 65999, n));
    EXPECT_TRUE(n.empty());
}
TEST(WinText, Utf8ToWideForPathsAndMessages) {
    struct Case {
        const char* name;
        std::string in;
        std::wstring to_wstring;  // utf8_to_wstring
        std::wstring assigned;    // utf8_assign_wstring
    };
    // The two functions part ways at an inner NUL: utf8_to_wstring keeps all three characters,
    // while utf8_assign_wstring ends at the NUL and gives "a".
    const std::vector<Case> cases = {
        {"empty", "", L"", L""},
        {"ascii", "notes/a.txt", L"notes/a.txt", L"notes/a.txt"},
        {"cjk", "\xE7\xAC\x94\xE8\xAE\xB0/" + kNiHaoUtf8, L"\u7B14\u8BB0/" + kNiHao, L"\u7B14\u8BB0/" + kNiHao},
        {"accents", "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e", L"Cr\u00E8me br\u00FBl\u00E9e", L"Cr\u00E8me br\u00FBl\u00E9e"},
        // one code point, two UTF-16 units
        {"4-byte", "cam\xF0\x9F\x8E\xA5.flv", L"cam\U0001F3A5.flv", L"cam\U0001F3A5.flv"},
        {"bad byte", "a\xFF" "b", L"a\uFFFDb", L"a\uFFFDb"},
        {"inner nul", std::string("a\0b", 3), std::wstring(L"a\0b", 3), L"a"},
    };
    for (const auto& c : cases) {
        std::wstring w;
        ASSERT_NO_THROW(w = utf8_to_wstring(c.in)) << c.name;
        EXPECT_EQ(fold_replacements(w), c.to_wstring) << c.name;
        EXPECT_EQ(fold_replacements(utf8_assign_wstring(c.in)), c.assigned) << c.name;
    }
    // Three letters plus a surrogate pair make five units, since wchar_t has 16 bits on Windows.
    EXPECT_EQ(utf8_to_wstring("cam\xF0\x9F\x8E\xA5").size(), 5u);
    EXPECT_EQ(wtext::tw2u(utf8_to_wstring(kNiHaoUtf8 + "\xC3\xA9")), kNiHaoUtf8 + "\xC3\xA9");
}

// the shared code hands its narrow texts through these unchanged
TEST(WinText, NarrowFormsKeepTheirArgument) {
    // The length 8 is given so that the inner NUL does not end the text after "a". The byte FF
    // cannot occur in UTF-8, so a real conversion from it would change the text.
    const std::string text("a\0b\xff\xd6\xd0 c", 8);
    EXPECT_EQ(::ta2w(text), text);
    EXPECT_EQ(::tw2a(text), text);
    EXPECT_EQ(::tu2w(text), text);
    EXPECT_EQ(::tw2u(text), text);
}
#endif  // _WIN32
