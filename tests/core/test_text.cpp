/*
 * Checks the text helpers: Base64 into strings and into caller buffers, charset conversion, and
 * the conversions that leave text alone outside Windows. Tables of input and expected output cover
 * the small cases, and the base64 and iconv command-line tools serve as an independent reference
 * for longer data. The string functions answer bad input with an empty string, whereas the buffer
 * functions return a null pointer or -1, and conversion never yields the part that was valid.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/core/helpers_support.h"

using namespace test_support;

namespace {

// Both members are std::string and not char pointers, so a row can hold bytes that include NUL
// when built with an explicit length.
struct Case {
    std::string in;
    std::string out;
};

}  // namespace

TEST(Base64, EncodesRfc4648VectorsAndPadding) {
    // The last row, bytes 00 ff fe, splits into the six-bit values 0, 15, 63 and 62, which brings
    // in the two signs at the end of the alphabet.
    const std::vector<Case> cases = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.in), c.out) << c.out;
        if (!c.in.empty()) {
            EXPECT_EQ(base64_decode(c.out), c.in) << c.out;
        }
    }
}

TEST(Base64, MatchesCoreutilsBothWays) {
    LUMEN_POSIX_ONLY("runs the base64 tool");
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // 1, 2 and 3 give each kind of padding. 57 bytes make 76 characters, the width at which the
    // tool would wrap by default.
    const size_t lengths[] = {1, 2, 3, 4, 5, 57, 58, 59, 255, 256, 1000, 4097};
    for (size_t len : lengths) {
        const std::string data = random_bytes(len, unsigned(len));
        const std::string file = dir / "data.bin";
        put_file(file, data);
        int status = 0;
        // With -w0 the tool writes neither line breaks nor a final newline, so its output can be
        // compared whole.
        const std::string tool = run("base64 -w0 " + file, &status);
        ASSERT_EQ(status, 0);
        const std::string ours = base64_encode(data);
        EXPECT_EQ(ours, tool) << "length " << len;
        EXPECT_EQ(base64_decode(tool), data) << "length " << len;

        put_file(dir / "text.b64", ours);
        EXPECT_EQ(run("base64 -d " + (dir / "text.b64")), data) << "length " << len;
    }
}

TEST(Base64, DecodeToleratesMissingPaddingAndTailButNotBadCharacters) {
    // Three characters carry 18 bits, enough for two bytes, so missing padding does no harm; a
    // single one carries 6 bits and gives none. The first "=" ends the text, which is why a
    // leading one leaves nothing.
    const std::vector<Case> cases = {
        {"Zm8", "fo"},             // padding removed
        {"Zm8=", "fo"},
        {"Zm8=!!not base64", "fo"},  // everything after "=" ignored
        {"Zm9vYmFy==", "foobar"},
        {"Zm 8=", ""},             // white space before "="
        {"Zm9v\nYmFy", ""},        // line end
        {"Zm9v-_", ""},            // URL alphabet is not ours
        {"Z", ""},                 // one character gives no byte
        {"=Zm9v", ""},
        {"", ""},
        {std::string("Zm8\0Zm8", 7), "fo"},  // embedded NUL ends the text
    };
    for (const auto& c : cases) EXPECT_EQ(base64_decode(c.in), c.out) << c.in;
}

TEST(Base64, IntoBuffersRespectTheirLimits) {
    const uint8_t data[] = {'f', 'o', 'o', 'b', 'a'};
    char out[16];
    // The text of five bytes is eight characters, so eight bytes leave no room for the NUL.
    EXPECT_EQ(b64_encode_into(out, 8, data, 5), nullptr);
    ASSERT_EQ(b64_encode_into(out, 9, data, 5), out);
    EXPECT_STREQ(out, "Zm9vYmE=");
    EXPECT_EQ(b64_encode_into(out, sizeof(out), data, -1), nullptr);
    // This length would need 1431655764 characters of text, so it has to be refused by its size
    // before any data is read: the array holds just five bytes.
    EXPECT_EQ(b64_encode_into(out, sizeof(out), data, 1073741823), nullptr);
    // No input still needs one byte, for the terminator.
    ASSERT_EQ(b64_encode_into(out, 1, data, 0), out);
    EXPECT_STREQ(out, "");

    uint8_t bytes[8];
    // The text decodes to six bytes but the limit is 3. The fill pattern shows that the fourth
    // byte was not touched.
    std::memset(bytes, 0xAA, sizeof(bytes));
    EXPECT_EQ(b64_decode_into(bytes, "Zm9vYmFy", 3), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 3), "foo");
    EXPECT_EQ(bytes[3], 0xAA);
    EXPECT_EQ(b64_decode_into(bytes, "Zm9v*", 8), -1);
    EXPECT_EQ(b64_decode_into(bytes, nullptr, 8), -1);
}

namespace {

// Converts through a file in the given directory, overwritten on each call. Error text is
// discarded, so the caller has to look at status.
std::string iconv_tool(const std::string& dir, const std::string& data, const char* from, const char* to,
                       int* status) {
    const std::string file = dir + "/in.txt";
    put_file(file, data);
    return run(std::string("iconv -f ") + from + " -t " + to + " " + file + " 2>/dev/null", status);
}

}  // namespace

TEST(Charset, Utf8AndGb2312MatchIconvTool) {
    LUMEN_POSIX_ONLY("runs the iconv tool");
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string word = "中文测试 GB2312 编码, ";
    // One copy of the word takes 28 bytes in UTF-8 and 22 in GB2312. Neither divides 4096, so
    // round limits fall at different places in the word and can split a character.
    std::string big;
    while (big.size() < 20000) big += word;  // several 4096-byte rounds
    for (const std::string& text : {word, big}) {
        int status = 0;
        const std::string gb = iconv_tool(dir.path(), text, "UTF-8", "GB2312", &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(utf8_gb2312(text), gb);
        EXPECT_EQ(gb2312_utf8(gb), text);
    }
}

TEST(Charset, InvalidInputGivesNothing) {
    std::string long_valid;
    while (long_valid.size() < 10000) long_valid += "\xd6\xd0\xce\xc4";  // GB2312 for 中文
    // Conversion is all or nothing: valid characters before a bad byte are not returned.
    const std::vector<Case> cases = {
        {"", ""},
        {"\xff\xff", ""},
        {"\xd6\xd0\xff", ""},
        {"\xd6", ""},  // incomplete sequence at the end
        // a bad byte after more than one output buffer must not yield a cut text
        {long_valid + "\xff" + long_valid, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(gb2312_utf8(c.in), c.out) << c.in.size();
    EXPECT_EQ(charset_convert("NO-SUCH-CHARSET", "UTF-8", "abc", 3), "");
    EXPECT_EQ(charset_convert("UTF-8", "GB2312", "abc", 0), "");
}

TEST(Charset, Code2CodeKeepsRoomForTheTerminator) {
    const std::string utf8 = "中文";
    // The four GB2312 bytes of the two characters, so the smallest buffer that works is five.
    const std::string gb = "\xd6\xd0\xce\xc4";
    char out[8];
    // exactly the converted size: no byte would be left for the NUL
    EXPECT_EQ(code2code("UTF-8", "GB2312", utf8.data(), utf8.size(), out, gb.size()), -1);
    // Filling the buffer first means the terminator found below was written by the conversion.
    std::memset(out, 'x', sizeof(out));
    ASSERT_EQ(code2code("UTF-8", "GB2312", utf8.data(), utf8.size(), out, gb.size() + 1), 0);
    EXPECT_STREQ(out, gb.c_str());
    EXPECT_EQ(code2code("UTF-8", "GB2312", "\xff", 1, out, sizeof(out)), -1);
    EXPECT_EQ(code2code("NO-SUCH-CHARSET", "GB2312", "a", 1, out, sizeof(out)), -1);
    EXPECT_EQ(code2code("UTF-8", "GB2312", "a", 1, out, 0), -1);
#ifndef _WIN32
    EXPECT_EQ(unicode_gb2312(std::wstring(L"x")), "");
    EXPECT_EQ(gb2312_unicode(std::string("x")), L"");
#endif
}

TEST(TextConversions, ReturnTheirArgumentUnchanged) {
    LUMEN_POSIX_ONLY("the Windows conversions change code pages");
    // Holds a NUL and bytes that are not valid UTF-8, so a function that stopped at the NUL or
    // converted anything would return something else. The length of 8 is given because the literal
    // would otherwise end at the NUL.
    const std::string text("a\0b\xff\xd6\xd0 c", 8);
    EXPECT_EQ(ta2w(text), text);
    EXPECT_EQ(tw2a(text), text);
    EXPECT_EQ(tu2w(text), text);
    EXPECT_EQ(tw2u(text), text);
}
