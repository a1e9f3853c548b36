/*
 * Tests how bit_reader_t delivers fixed fields and Golomb codes, above all when the data runs out,
 * and then the AAC name texts, the ADTS frame search and the frame table. Readers come from over
 * and point into the caller's string. Streams with chosen lengths, profiles and rates come from
 * adts_frame. frame_table switches the current directory of the whole process for the duration of
 * a call, so nothing relying on relative paths may run beside it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "media/bit_reader.h"
#include "media/codec.h"
#include "tests/media/media_test_util.h"

namespace {

// `s` must outlive the reader
bit_reader_t over(const std::string& s) {
    bit_reader_t br;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
    br.init(p, p + s.size());
    return br;
}

// length includes the 7 header bytes and must not be below 7, because the header is written into
// the string. The 0x5a filler cannot be mistaken for a sync word.
std::string adts_frame(int length, int profile = 1, int index = 4) {
    adts_hdr h{};
    make_adts_header(mtest::bytes({0x12, 0x10}), h);
    h.profile = profile;
    h.sampling_frequency_index = index;
    h.aac_frame_length = length;
    std::string f(static_cast<size_t>(length), '\x5a');
    write_adts_header(h, reinterpret_cast<uint8_t*>(f.data()));
    return f;
}

// Runs aac_frame_table in `dir` (it writes output_log.txt into the current directory).
std::string frame_table(const mtest::TempDir& dir, const std::string& file, int* result) {
    char old[PATH_MAX];
    // From here on file is resolved inside dir. An early return leaves *result as it was, so
    // callers preset it.
    if (!getcwd(old, sizeof old) || chdir(dir.path().c_str()) != 0) return {};
    *result = aac_frame_table(file.c_str());
    std::string log = mtest::read_file("output_log.txt");
    // Going back keeps relative paths valid for later tests.
    if (chdir(old) != 0) return {};
    return log;
}

}  // namespace

TEST(BitReader, FieldsThenOverrun) {
    const std::string d = mtest::bytes({0xA5, 0x0F});
    // Bits are taken from the top: 1010 0101 0000 1111 yields 1010, then 0101 0000 across the byte
    // boundary, then 1111.
    bit_reader_t br = over(d);
    EXPECT_EQ(br.read(4), 10u);
    EXPECT_EQ(br.read(8), 0x50u);
    EXPECT_EQ(br.read(4), 15u);
    EXPECT_EQ(br.overrun, 0u);
    EXPECT_EQ(br.read(0), 0u);
    EXPECT_EQ(br.overrun, 0u);  // read(0) never overruns, even at the end
    EXPECT_EQ(br.read(1), 0u);
    EXPECT_EQ(br.overrun, 1u);
}

TEST(BitReader, PartialReadYieldsZeroAndConsumes) {
    const std::string ff = mtest::bytes({0xFF}), five = mtest::bytes({0x12, 0x34, 0x56, 0x78, 0x9A});
    bit_reader_t br = over(ff);
    br.read(3);
    EXPECT_EQ(br.read(8), 0u);  // only 5 bits were left
    EXPECT_EQ(br.overrun, 1u);
    // The 5 leftover bits are used up by the failed read, so no later read can return part of that
    // field.
    EXPECT_EQ(br.next, br.end);
    bit_reader_t wide = over(five);
    // 32 bits is the full width of the result, where a careless shift would fail; the next read
    // must still be aligned.
    EXPECT_EQ(wide.read(32), 0x12345678u);
    EXPECT_EQ(wide.read(8), 0x9Au);
}

TEST(BitReader, Golomb) {
    // n zeros, a 1 and n more bits stand for 2^n - 1 plus the value of those bits. In the last row
    // eight zeros and the 1 are followed by 00000001, so 255 + 1 = 256.
    struct Case {
        std::string bits;
        uint64_t value;
    } cases[] = {
        {mtest::bytes({0x80}), 0},          // 1
        {mtest::bytes({0x40}), 1},          // 010
        {mtest::bytes({0x60}), 2},          // 011
        {mtest::bytes({0x20}), 3},          // 00100
        {mtest::bytes({0x00, 0x80, 0x80}), 256},
    };
    for (const auto& c : cases) {
        bit_reader_t br = over(c.bits);
        EXPECT_EQ(br.read_golomb(), c.value);
        EXPECT_EQ(br.overrun, 0u);
    }
    // all zeros: counting stops at the end, 2^count - 1 with overrun set
    const std::string zero(1, '\0');
    bit_reader_t z = over(zero);
    EXPECT_EQ(z.read_golomb(), 255u);
    EXPECT_EQ(z.overrun, 1u);
    // a run of zeros beyond any valid code neither overflows nor reads on
    std::string zeros(64, '\0');
    zeros.push_back('\x80');
    bit_reader_t lz = over(zeros);
    // The result is 2^32 - 1, although 512 zeros precede the 1, and fewer than 6 of the 65 bytes
    // are consumed.
    EXPECT_EQ(lz.read_golomb(), 0xFFFFFFFFu);
    EXPECT_LT(lz.next - reinterpret_cast<const uint8_t*>(zeros.data()), 6);
}

TEST(BitReader, SignedGolombMatchesWriter) {
    mtest::BitWriter w;
    // A positive v is coded as 2v - 1, any other as -2v: 127 becomes 253 and -128 becomes 256.
    const int64_t values[] = {0, 1, -1, 2, -2, 127, -128, 100000};
    for (int64_t v : values) w.se(v);
    std::string s = w.finish();
    bit_reader_t br = over(s);
    for (int64_t v : values) EXPECT_EQ(br.read_signed_golomb(), v);
    EXPECT_EQ(br.overrun, 0u);
}

TEST(AacNames, ProfileAndRateTexts) {
    char out[16];
    // Both functions return 0 even for values without a name, so only the text tells them apart.
    // The spelling unknow is part of the expected output.
    struct {
        int v;
        const char* profile;
        const char* rate;
    } cases[] = {{0, "Main", "96000Hz"}, {1, "LC", "88200Hz"}, {2, "SSR", "64000Hz"}, {3, "unknow", "48000Hz"},
                 {4, "unknow", "44100Hz"}, {11, "unknow", "8000Hz"}, {12, "unknow", "unknow"},
                 {-1, "unknow", "unknow"}};
    for (const auto& c : cases) {
        EXPECT_EQ(get_aac_profile(c.v, out), 0);
        EXPECT_STREQ(out, c.profile);
        EXPECT_EQ(get_aac_samplerate(c.v, out), 0);
        EXPECT_STREQ(out, c.rate);
    }
}

TEST(AdtsFrame, SearchResults) {
    // The search is given no capacity, so the buffer holds 8191 bytes, the most a 13-bit frame
    // length can state.
    static uint8_t frame[8191];
    int size = -7;
    std::string six(6, '\xff');
    EXPECT_EQ(get_adts_frame(reinterpret_cast<const uint8_t*>(six.data()), 6, frame, &size), -1);
    EXPECT_EQ(get_adts_frame(nullptr, 6, frame, &size), -1);

    std::string f = adts_frame(100);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(f.data());
    EXPECT_EQ(get_adts_frame(p, 50, frame, &size), 1);  // frame longer than what is left
    EXPECT_EQ(get_adts_frame(p, 100, frame, nullptr), -1);

    // junk, then a header claiming 3 bytes (shorter than itself), then a frame
    std::string s = "junk" + adts_frame(7).substr(0, 7) + f;
    // The length is spread over the low two bits of byte 3, all of byte 4 and the high three bits
    // of byte 5. There 0x60 is 011, so it becomes 3 while the neighbouring bits keep their values.
    s[4 + 3] = static_cast<char>(s[4 + 3] & 0xFC);
    s[4 + 4] = 0;
    s[4 + 5] = static_cast<char>(0x60 | (s[4 + 5] & 0x1F));  // length 3
    EXPECT_EQ(get_adts_frame(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int>(s.size()), frame, &size), 0);
    EXPECT_EQ(size, 100);
    EXPECT_EQ(std::memcmp(frame, f.data(), 100), 0);
}

TEST(AacFrameTable, TablesEncoderOutputAndSkipsOversizedFrames) {
    mtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string aac = dir.file("a.aac");
    ASSERT_TRUE(mtest::run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 "
                           "-c:a aac -f adts '" + aac + "'"));
    // our own walk of the headers gives the expected lines
    std::string data = mtest::read_file(aac);
    std::string expect;
    int n = 0;
    for (size_t i = 0; i + 7 <= data.size();) {
        adts_hdr h{};
        ASSERT_TRUE(read_adts_header(reinterpret_cast<const uint8_t*>(data.data()) + i, data.size() - i, h));
        ASSERT_EQ(h.syncword, 0xFFF);
        char line[64];
        std::snprintf(line, sizeof line, "%5d| %8s|  %8s| %5d\n", n++, "LC", "48000Hz", h.aac_frame_length);
        expect += line;
        i += static_cast<size_t>(h.aac_frame_length);
    }
    // One second at 48000 Hz is about 47 frames of 1024 samples; the check rules out a walk that
    // ended early.
    ASSERT_GT(n, 40);
    int rc = -2;
    EXPECT_EQ(frame_table(dir, aac, &rc), expect);
    EXPECT_EQ(rc, 0);

    // a frame too big for the 5120-byte frame buffer is stepped over
    const std::string odd = dir.file("odd.aac");
    {
        std::ofstream o(odd, std::ios::binary);
        o << adts_frame(200) << adts_frame(6000) << adts_frame(300, 0, 7);
    }
    std::string table = frame_table(dir, odd, &rc);
    EXPECT_EQ(rc, 0);
    // The first column counts listed frames, so the 300-byte frame is number 1 although it is
    // third in the file.
    EXPECT_EQ(table, "    0|       LC|   44100Hz|   200\n"
                     "    1|     Main|   22050Hz|   300\n");

    // The directory is the same as before, so an empty result also means that the previous table
    // is gone. rc was 0, so the -1 stems from this call.
    EXPECT_EQ(frame_table(dir, dir.file("missing.aac"), &rc), "");
    EXPECT_EQ(rc, -1);
}
