/*
 * Checks H.264 header code at several levels: stripping emulation prevention bytes, writing and
 * reading the decoder configuration record, and getting picture size and rate from an SPS.
 * make_sps writes SPS data bit by bit from an SpsParams, so a case changes only the fields it is
 * about, and results land in a Size whose -1 values show what was left unset. Failure cases also
 * check that outputs keep their earlier content. The last test encodes streams with ffmpeg and
 * compares the parser with a probe and with the record stored in an mp4.
 */
#include <gtest/gtest.h>

#include <cstring>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <deque>

#include "media/annexb.h"
#include "media/avc.h"
#include "tests/media/media_test_util.h"

using mtest::bytes;

namespace {

// The defaults describe 1280x720 without crop or timing: (79 + 1) * 16 = 1280 and (44 + 1) * 16 =
// 720. Fields hold coded values, not pixels.
struct SpsParams {
    unsigned profile = 66;
    unsigned chroma = 1;
    bool scaling = false;     // seq_scaling_matrix_present_flag with one 8x8 list sent
    unsigned poc_type = 0;
    uint64_t poc_cycle = 0;
    uint64_t w = 79, h = 44;  // in macroblocks / map units, minus 1
    bool frame_mbs_only = true;
    bool crop = false;
    // Left, right, top and bottom offsets in crop units. The pixel size of a unit depends on the
    // chroma format and on frame_mbs_only.
    uint64_t cl = 0, cr = 0, ct = 0, cb = 0;
    bool timing = false;
    // The frame rate is scale / (2 * units), because a tick lasts one field; 1 and 60 therefore
    // mean 30 frames per second.
    uint32_t units = 1, scale = 60;
    size_t cut = 0;           // bytes dropped from the end
};

// Follows the H.264 field order exactly. The codes have variable length and no markers, so one bit
// too many or too few shifts every field after it.
std::string make_sps(const SpsParams& s) {
    mtest::BitWriter b;
    b.u(8, 0x67);
    b.u(8, s.profile);
    b.u(16, 0x001F);
    b.ue(0);
    // chroma and scaling are ignored unless the profile is 100, since the other profiles used here
    // do not carry these fields.
    if (s.profile == 100) {
        b.ue(s.chroma);
        // The separate colour plane flag exists only for 4:4:4; sending it for other formats would
        // misalign the rest.
        if (s.chroma == 3) b.u(1, 0);
        b.ue(0);
        b.ue(0);
        b.u(1, 0);
        b.u(1, s.scaling);
        if (s.scaling) {
            // Six 4x4 lists come first, then two 8x8 lists, or six of them for 4:4:4. Index 6 is
            // thus the first 8x8 list in both layouts.
            const int lists = s.chroma == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                bool sent = i == 6;  // one 8x8 list, 64 deltas
                b.u(1, sent);
                // Scales start from 8, so the deltas give 6, 9, 7, 10 and so on. None reaches 0,
                // which would end the list early and leave the remaining deltas to be read as
                // other fields.
                if (sent)
                    for (int j = 0; j < 64; ++j) b.se(j % 2 ? 3 : -2);
            }
        }
    }
    b.ue(0);
    b.ue(s.poc_type);
    if (s.poc_type == 0) b.ue(2);
    if (s.poc_type == 1) {
        b.u(1, 0);
        b.se(0);
        b.se(0);
        b.ue(s.poc_cycle);
        // The count is written as given, but at most 300 offsets follow, so a huge count cannot
        // bloat the data. For 256 every offset is present, so the refusal is due to the count and
        // not to missing bits.
        for (uint64_t i = 0; i < s.poc_cycle && i < 300; ++i) b.se(1);
    }
    b.ue(4);
    b.u(1, 0);
    b.ue(s.w);
    b.ue(s.h);
    b.u(1, s.frame_mbs_only);
    // The adaptive frame/field flag is present only for streams that allow field coding.
    if (!s.frame_mbs_only) b.u(1, 0);
    b.u(1, 1);
    b.u(1, s.crop);
    if (s.crop) {
        b.ue(s.cl);
        b.ue(s.cr);
        b.ue(s.ct);
        b.ue(s.cb);
    }
    b.u(1, s.timing);
    if (s.timing) {
        b.u(1, 0);  // aspect ratio
        b.u(1, 0);  // overscan
        b.u(1, 0);  // video signal
        b.u(1, 0);  // chroma loc
        // Announces the timing fields; with 0 here a parser would take the two 32-bit values for
        // the flags that follow them.
        b.u(1, 1);
        b.u(32, s.units);
        b.u(32, s.scale);
        b.u(1, 1);
        b.u(1, 0);  // nal hrd
        b.u(1, 0);  // vcl hrd
        b.u(1, 0);  // pic_struct
        b.u(1, 0);  // bitstream restriction
    }
    std::string out = b.finish();
    // The sizes are unsigned, so cut is capped at the length; a larger cut gives an empty string
    // instead of wrapping around.
    out.resize(out.size() - std::min(s.cut, out.size()));
    return out;
}

// No parsed size is -1, so a test can tell a field left alone from one that was set. fps also
// stays -1 when the SPS has no timing.
struct Size {
    int w = -1, h = -1, fps = -1;
};

// true says that the data is a bare SPS NAL unit, false that it is an FLV sequence header with the
// record around the SPS.
bool parse_raw(const std::string& sps, Size& s) { return rtmp_parse_avc_header(sps, true, s.w, s.h, s.fps); }

}  // namespace

TEST(EmulationPrevention, Strip) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {bytes({0, 0, 3, 1}), bytes({0, 0, 1})},
        {bytes({0, 3, 0}), bytes({0, 3, 0})},
        {bytes({0, 0, 3, 0, 0, 3}), bytes({0, 0, 0, 0})},
        // the zero before a removed byte starts no new run
        {bytes({0, 0, 3, 0, 3}), bytes({0, 0, 0, 3})},
        {bytes({0, 0, 3, 3}), bytes({0, 0, 3})},
        {bytes({0, 0}), bytes({0, 0})},
        {bytes({0x25, 0, 0, 3, 2, 0, 0, 3}), bytes({0x25, 0, 0, 2, 0, 0})},
    };
    // Stripping works in place: len goes in as the buffer size and comes back as the shortened
    // length. A 3 after two zeros is dropped whatever follows it, even as the last byte.
    for (const auto& c : cases) {
        std::string buf = c.in;
        size_t len = buf.size();
        strip_emulation_prevention(reinterpret_cast<uint8_t*>(buf.data()), len);
        EXPECT_EQ(buf.substr(0, len), c.out);
    }
    size_t len = 5;
    strip_emulation_prevention(nullptr, len);
    EXPECT_EQ(len, 5u);
}

TEST(AvcRecord, WriteFromSpsAndPps) {
    const std::string sps = bytes({0x67, 0x64, 0x00, 0x1F, 1, 2, 3, 4, 5, 6});
    const std::string pps = bytes({0x68, 0xEE, 0x3C, 0x80});
    std::string out = "x";
    ASSERT_TRUE(rtmp_write_avc_header(sps, pps, out));
    // The record is appended, so the x must stay in front. Each parameter set follows a two-byte
    // big-endian length, and the total is 1 + 8 + 10 + 3 + 4 = 26.
    EXPECT_EQ(out, "x" + bytes({1, 0x64, 0, 0x1F, 3, 1, 0, 10}) + sps + bytes({1, 0, 4}) + pps);
    EXPECT_EQ(out.size(), 26u);

    video_attr attr;
    // The record repeats SPS bytes 1 to 3, which two bytes cannot supply. On this failure the
    // output must stay empty.
    attr.sps = bytes({0x67, 0x42});  // too short for profile and level
    attr.pps = pps;
    std::string none;
    EXPECT_FALSE(rtmp_write_avc_header(attr, none));
    EXPECT_TRUE(none.empty());
}

TEST(AvcRecord, ReadSpsAndPps) {
    const std::string sps = bytes({0x67, 0x64, 0x00, 0x1F, 0xAA});
    const std::string pps = bytes({0x68, 0xEE});
    std::string rec;
    ASSERT_TRUE(rtmp_write_avc_header(sps, pps, rec));
    const std::string full = bytes({0x17, 0, 0, 0, 0}) + rec;
    std::string two_sps = full;
    // Five tag bytes and five record bytes precede the SPS count at index 10. The count is in the
    // low five bits, so 0xE2 means two.
    two_sps[10] = static_cast<char>(0xE2);
    std::string bad_pps_count = full;
    // The SPS starts at index 13, behind its length, so the PPS count follows it at 13 + 5 = 18.
    bad_pps_count[13 + sps.size()] = 2;

    // Each negative result names the step where reading stopped. From -4 on the SPS has already
    // been stored, so a failed call can leave a new SPS beside an old PPS.
    struct Case {
        const char* name;
        std::string header;
        int result;
        bool sps_set, pps_set;
    } cases[] = {
        {"complete", full, 0, true, true},
        {"12 bytes", full.substr(0, 12), -1, false, false},
        {"two SPS", two_sps, -2, false, false},
        {"SPS cut", full.substr(0, 13 + sps.size() - 1), -3, false, false},
        {"ends after SPS", full.substr(0, 13 + sps.size()), -4, true, false},
        {"PPS count 2", bad_pps_count, -5, true, false},
        {"PPS cut", full.substr(0, full.size() - 1), -6, true, false},
    };
    for (const auto& c : cases) {
        video_attr attr;
        attr.sps = "old";
        attr.pps = "old";
        int ls = 0;
        EXPECT_EQ(get_rtmp_sps_pps(c.header, ls, attr), c.result) << c.name;
        EXPECT_EQ(attr.sps, c.sps_set ? sps : "old") << c.name;
        EXPECT_EQ(attr.pps, c.pps_set ? pps : "old") << c.name;
        // The NAL length size, 3 + 1 = 4, is set before the SPS count is checked, so only the too
        // short header leaves ls at 0.
        EXPECT_EQ(ls, c.result == -1 ? 0 : 4) << c.name;
    }
}

TEST(AvcSps, PictureSizeAndRate) {
    SpsParams p720;
    SpsParams p1080;
    // (67 + 1) * 16 gives 1088 rows; 4 crop units of 2 rows each bring them to 1080.
    p1080.w = 119, p1080.h = 67, p1080.crop = true, p1080.cb = 4;
    SpsParams i1080 = p1080;
    // A map unit now spans two macroblock rows: 34 * 32 = 1088, less 2 * 4 rows.
    i1080.h = 33, i1080.frame_mbs_only = false, i1080.cb = 2;  // crop unit 4 rows when interlaced
    SpsParams yuv444 = p1080;
    yuv444.profile = 100, yuv444.chroma = 3, yuv444.cb = 8;  // crop unit 1 for 4:4:4
    SpsParams scaled = p1080;
    scaled.profile = 100, scaled.scaling = true;
    SpsParams side = p720;
    // 4 + 4 units of 2 columns take 16 off the width, leaving 1264.
    side.crop = true, side.cl = 4, side.cr = 4;
    SpsParams ntsc = p720;
    // 60000 / (2 * 1001) is 29.97, and the parser truncates it to 29.
    ntsc.timing = true, ntsc.units = 1001, ntsc.scale = 60000;
    SpsParams pal = p720;
    pal.timing = true, pal.units = 1, pal.scale = 50;
    SpsParams no_tick = p720;
    // A tick of 0 would be a division by zero. The expected rate is 0, not -1, so timing that is
    // present but useless differs from no timing.
    no_tick.timing = true, no_tick.units = 0;
    SpsParams poc1 = p720;
    // 255 is the highest count that must parse; the refusal test below uses 256.
    poc1.poc_type = 1, poc1.poc_cycle = 255;

    struct Case {
        const char* name;
        SpsParams params;
        int w, h, fps;
    } cases[] = {
        {"720p", p720, 1280, 720, -1},
        {"1080p", p1080, 1920, 1080, -1},
        {"1080i", i1080, 1920, 1080, -1},
        {"4:4:4 crop", yuv444, 1920, 1080, -1},
        {"scaling lists", scaled, 1920, 1080, -1},
        {"side crop", side, 1264, 720, -1},
        {"60000/1001", ntsc, 1280, 720, 29},
        {"50/1", pal, 1280, 720, 25},
        {"zero tick", no_tick, 1280, 720, 0},
        {"poc cycle 255", poc1, 1280, 720, -1},
    };
    for (const auto& c : cases) {
        Size s;
        EXPECT_TRUE(parse_raw(make_sps(c.params), s)) << c.name;
        EXPECT_EQ(s.w, c.w) << c.name;
        EXPECT_EQ(s.h, c.h) << c.name;
        EXPECT_EQ(s.fps, c.fps) << c.name;
    }
}

TEST(AvcSps, RefusesWhatItCannotTrust) {
    SpsParams cycle = SpsParams{};
    cycle.poc_type = 1, cycle.poc_cycle = 256;
    SpsParams huge_cycle = SpsParams{};
    // 250 is an acceptable count, but the offsets take 3 bits each, about 94 bytes, and the cut
    // removes most of them.
    huge_cycle.poc_type = 1, huge_cycle.poc_cycle = 250, huge_cycle.cut = 90;
    SpsParams truncated = SpsParams{};
    // The width code occupies bits 44 to 56 of a 72-bit field sequence, so dropping four bytes
    // from the end cuts into it.
    truncated.cut = 4;
    SpsParams overcrop = SpsParams{};
    // 640 units of 2 columns equal the full 1280, so no width is left.
    overcrop.crop = true, overcrop.cl = 640, overcrop.cr = 0;
    SpsParams wide = SpsParams{};
    wide.w = 100000;
    // In the FLV case 0xE0 has its low five bits clear, meaning no SPS, although a length and four
    // SPS bytes follow. The count decides, not the bytes behind it.
    struct Case {
        const char* name;
        std::string data;
        bool raw;
    } cases[] = {
        {"empty", "", true},
        {"not an SPS", bytes({0x68, 0x42, 0, 0x1F}), true},
        {"poc cycle above 255", make_sps(cycle), true},
        {"poc cycle beyond the data", make_sps(huge_cycle), true},
        {"ends before the picture size", make_sps(truncated), true},
        {"crop eats the picture", make_sps(overcrop), true},
        {"wider than any level", make_sps(wide), true},
        {"three bytes", bytes({0x67, 0x42, 0}), true},
        {"FLV, zero SPS count", bytes({0x17, 0, 0, 0, 0, 1, 0x42, 0, 0x1F, 0xFF, 0xE0, 0, 4, 0x67, 0x42, 0, 0x1F}),
         false},
    };
    for (const auto& c : cases) {
        Size s;
        EXPECT_FALSE(rtmp_parse_avc_header(c.data, c.raw, s.w, s.h, s.fps)) << c.name;
        EXPECT_EQ(s.w, -1) << c.name;
        EXPECT_EQ(s.h, -1) << c.name;
    }
}

TEST(AvcSps, FlvFormReadsTheRecordsSps) {
    SpsParams p;
    p.w = 119, p.h = 67, p.crop = true, p.cb = 4, p.timing = true, p.units = 1, p.scale = 50;
    std::string rec;
    ASSERT_TRUE(rtmp_write_avc_header(make_sps(p), bytes({0x68, 0xCE, 0x38, 0x80}), rec));
    Size s;
    ASSERT_TRUE(rtmp_parse_avc_header(bytes({0x17, 0, 0, 0, 0}) + rec, false, s.w, s.h, s.fps));
    EXPECT_EQ(s.w, 1920);
    EXPECT_EQ(s.h, 1080);
    EXPECT_EQ(s.fps, 25);
}

// Every prefix of a real SPS stays in bounds (checked under ASan).
// Each prefix sits at the very end of a page whose next page is unmapped, so
// a read past the prefix faults in every build, not only under a sanitiser.
TEST(AvcSps, PrefixesStayInBounds) {
    SpsParams p;
    // A scaling list, 20 POC offsets and timing give the prefixes many kinds of field to end in.
    p.profile = 100, p.scaling = true, p.poc_type = 1, p.poc_cycle = 20, p.timing = true;
    const std::string sps = make_sps(p);
    Size whole;
    // Provides the reference sizes, so the full SPS must parse before any prefix is compared with
    // it.
    ASSERT_TRUE(parse_raw(sps, whole));
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const size_t page = info.dwPageSize;
    void* map = VirtualAlloc(nullptr, 2 * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(map, nullptr);
    char* const base = static_cast<char*>(map);
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(base + page, page, PAGE_NOACCESS, &old));
#else
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    char* const base = static_cast<char*>(map);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
#endif
    // A prefix longer than a page would begin before base.
    ASSERT_LE(sps.size(), page);
    size_t parsed = 0;
    for (size_t n = 1; n <= sps.size(); ++n) {
        char* at = base + page - n;
        memcpy(at, sps.data(), n);
        Size s;
        // The string_view copies nothing, so the parser reads the mapped bytes themselves. A
        // std::string would move them away from the guarded page and the check would lose its
        // effect.
        if (!rtmp_parse_avc_header(std::string_view(at, n), true, s.w, s.h, s.fps)) continue;
        // a prefix that parses may only lack trailing fields, never give other sizes
        ++parsed;
        EXPECT_EQ(s.w, whole.w) << n;
        EXPECT_EQ(s.h, whole.h) << n;
    }
    // Without this the loop would also pass if every prefix were refused.
    EXPECT_GE(parsed, 1u);
#ifdef _WIN32
    VirtualFree(map, 0, MEM_RELEASE);
#else
    munmap(map, 2 * page);
#endif
}

namespace {

struct Encoded {
    const char* name;
    const char* args;
};

}  // namespace

// x264 output: our SPS reading agrees with ffprobe, and the mp4 avcC that
// ffmpeg writes yields the same parameter sets.
TEST(AvcSps, EncoderOutputMatchesProbe) {
    mtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    // 642x362 is not a multiple of 16, so it is coded as 656x368 and cropped by 14 columns and 6
    // rows, which 4:4:4 expresses in units of 1.
    const Encoded cases[] = {
        {"720p30", "-f lavfi -i testsrc=size=1280x720:rate=30:duration=1 -pix_fmt yuv420p -c:v libx264 -preset ultrafast"},
        {"1080p25", "-f lavfi -i testsrc=size=1920x1080:rate=25:duration=1 -pix_fmt yuv420p -c:v libx264 -preset ultrafast"},
        {"cqm", "-f lavfi -i testsrc=size=1920x1080:rate=25:duration=1 -pix_fmt yuv420p -c:v libx264 -preset ultrafast "
                "-x264-params cqm=jvt"},
        {"interlaced", "-f lavfi -i testsrc=size=1920x1080:rate=25:duration=1 -pix_fmt yuv420p -c:v libx264 -preset ultrafast "
                       "-flags +ildct+ilme -x264-params tff=1"},
        {"odd size 4:4:4", "-f lavfi -i testsrc=size=642x362:rate=24:duration=1 -pix_fmt yuv444p -c:v libx264 "
                           "-preset ultrafast"},
    };
    for (const auto& c : cases) {
        const std::string h264 = dir.file(std::string(c.name) + ".h264");
        const std::string mp4 = dir.file(std::string(c.name) + ".mp4");
        ASSERT_TRUE(mtest::run("ffmpeg -v error -y " + std::string(c.args) + " -frames:v 3 '" + h264 + "'")) << c.name;
        // Copying without encoding again keeps the parameter sets, so both files can be compared
        // byte for byte.
        ASSERT_TRUE(mtest::run("ffmpeg -v error -y -i '" + h264 + "' -c copy '" + mp4 + "'")) << c.name;
        Json::Value probe = mtest::probe(h264);
        const std::string es = mtest::read_file(h264);
        std::deque<annex_data> units;
        ASSERT_TRUE(avc_get_annexb(es.data(), es.size(), units)) << c.name;
        video_attr attr;
        ASSERT_EQ(get_annexb_sps_pps(es, attr, units), 0) << c.name;

        Size s;
        ASSERT_TRUE(parse_raw(attr.sps, s)) << c.name;
        EXPECT_EQ(s.w, probe["width"].asInt()) << c.name;
        EXPECT_EQ(s.h, probe["height"].asInt()) << c.name;
        EXPECT_EQ(s.fps, mtest::rate_of(probe, "r_frame_rate")) << c.name;

        // avcC box of the mp4 as an FLV sequence header
        const std::string file = mtest::read_file(mp4);
        size_t at = file.find("avcC");
        ASSERT_NE(at, std::string::npos) << c.name;
        // The four bytes before the box type hold its big-endian size, which includes the 8 bytes
        // of size and type. The payload is therefore box - 8 bytes long and starts at at + 4.
        uint32_t box = (static_cast<uint8_t>(file[at - 4]) << 24) | (static_cast<uint8_t>(file[at - 3]) << 16) |
                       (static_cast<uint8_t>(file[at - 2]) << 8) | static_cast<uint8_t>(file[at - 1]);
        std::string header = bytes({0x17, 0, 0, 0, 0}) + file.substr(at + 4, box - 8);
        video_attr from_mp4;
        int ls = 0;
        ASSERT_EQ(get_rtmp_sps_pps(header, ls, from_mp4), 0) << c.name;
        EXPECT_EQ(ls, 4) << c.name;
        EXPECT_EQ(from_mp4.sps, attr.sps) << c.name;
        EXPECT_EQ(from_mp4.pps, attr.pps) << c.name;
        Size f;
        ASSERT_TRUE(rtmp_parse_avc_header(header, false, f.w, f.h, f.fps)) << c.name;
        EXPECT_EQ(f.w, s.w) << c.name;
        EXPECT_EQ(f.h, s.h) << c.name;
    }
}
