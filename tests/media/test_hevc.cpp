/*
 * Checks how HEVC parameter sets and the hvcC record are parsed, merged, written and read back.
 * The make_ helpers write synthetic VPS, SPS and PPS units bit by bit, so a test can change one
 * field and predict what the parser must store. Records start from fresh(), are filled by the
 * parsers, by hvcc_nalu_data or by hand, and then go through the encoder and the decoder. The last
 * test uses real x265 output instead and compares the result with ffmpeg's own hvcC box and with
 * what ffprobe reports.
 */
#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "media/annexb.h"
#include "media/hevc.h"
#include "tests/media/media_test_util.h"

using mtest::bytes;

namespace {

using Record = HEVCDecoderConfigurationRecord;

// hvcc_init supplies starting values the tests count on: compatibility and constraint masks with
// every bit set, and a min_spatial_segmentation_idc of 4097, one above the largest real value, to
// mean that none was given.
std::unique_ptr<Record> fresh() {
    auto r = std::make_unique<Record>();
    hvcc_init(r.get());
    return r;
}

// Writes the general profile, tier and level block that VPS and SPS share: 2 + 1 + 5 + 32 + 48 + 8
// bits, 12 bytes in all. An hvcC record holds the same 12 bytes at offsets 1 to 12, so the header
// in DecoderBounds shows the same 0x01, 0x60 and 0x90.
void ptl(mtest::BitWriter& b, unsigned tier, unsigned level) {
    b.u(2, 0);
    b.u(1, tier);
    b.u(5, 1);                 // Main
    b.u(32, 0x60000000);       // compatible with 1 and 2
    b.u(48, 0x900000000000ull);
    b.u(8, level);
}

// The defaults give a plain 1920x1088 picture at 25 frames per second, and each test changes only
// what it is about. The window offsets count chroma units, so in 4:2:0 an offset of 1 removes two
// luma columns or rows.
struct SpsParams {
    unsigned tier = 0, level = 123;
    uint64_t w = 1920, h = 1088;
    bool window = false;
    uint64_t wl = 0, wr = 0, wt = 0, wb = 0;
    uint64_t sets = 1;
    bool timing = true;
    uint32_t units = 1, scale = 25;
    bool restriction = false;
    uint64_t min_spatial = 0;
};

// Fields have to follow the order of the SPS syntax exactly. Nothing in the bit string marks where
// a field starts, so one that is missing or misplaced shifts everything after it. The window,
// timing and restriction values are written only when their flag is 1, because a reader looks for
// them only then.
std::string make_sps(const SpsParams& s) {
    mtest::BitWriter b;
    // Two-byte NAL unit header: the type is 0x42 >> 1 = 33 for an SPS. In the same way 0x40 in
    // make_vps gives 32 and 0x44 in make_pps gives 34.
    b.u(16, 0x4201);
    b.u(4, 0);
    // Zero here means a single temporal layer, so the profile block needs no sub-layer flags after
    // it and the parsed numTemporalLayers is 1.
    b.u(3, 0);  // sps_max_sub_layers_minus1
    b.u(1, 1);
    ptl(b, s.tier, s.level);
    b.ue(0);
    b.ue(1);  // 4:2:0
    b.ue(s.w);
    b.ue(s.h);
    b.u(1, s.window);
    if (s.window) {
        b.ue(s.wl);
        b.ue(s.wr);
        b.ue(s.wt);
        b.ue(s.wb);
    }
    b.ue(0);
    b.ue(0);
    b.ue(4);  // log2_max_pic_order_cnt_lsb_minus4
    b.u(1, 1);
    // One group of buffer size, reorder and latency values is enough because there is only one
    // temporal layer.
    b.ue(4), b.ue(0), b.ue(0);
    for (int i = 0; i < 6; ++i) b.ue(i % 3);
    b.u(1, 0);  // scaling lists
    b.u(2, 3);
    b.u(1, 0);  // pcm
    b.ue(s.sets);
    // The declared count is written as given, but the sets themselves stop at 70, which bounds the
    // work for a huge count. The largest counts tested, 64 and 65, are still written in full.
    for (uint64_t i = 0; i < s.sets && i < 70; ++i) {
        // The first set has no prediction flag, as there is no earlier set to predict from.
        // Writing one for i = 0 would shift the rest of the SPS by a bit.
        if (i > 0) b.u(1, 0);
        b.ue(1);  // one negative picture
        b.ue(0);
        b.ue(0);
        b.u(1, 1);
    }
    b.u(1, 0);  // long-term
    b.u(2, 3);
    b.u(1, 1);  // VUI
    b.u(1, 0), b.u(1, 0), b.u(1, 0), b.u(1, 0);
    b.u(3, 0);
    b.u(1, 0);
    b.u(1, s.timing);
    if (s.timing) {
        // The frame rate is scale divided by units, so the defaults give 25 / 1 = 25.
        b.u(32, s.units);
        b.u(32, s.scale);
        b.u(1, 0);
        b.u(1, 0);
    }
    b.u(1, s.restriction);
    if (s.restriction) {
        b.u(3, 0);
        b.ue(s.min_spatial);
        b.ue(2), b.ue(1), b.ue(15), b.ue(15);
    }
    b.u(1, 0);  // sps_extension_present_flag
    return b.finish();
}

std::string make_vps(unsigned tier, unsigned level) {
    mtest::BitWriter b;
    b.u(16, 0x4001);
    b.u(4, 0);
    b.u(2, 3);
    b.u(6, 0);
    b.u(3, 0);
    b.u(1, 1);
    b.u(16, 0xFFFF);
    ptl(b, tier, level);
    return b.finish();
}

// The two flags that decide parallelismType come last, so the parser gets them right only if it
// steps over every variable-length field before them correctly.
std::string make_pps(bool tiles, bool sync) {
    mtest::BitWriter b;
    b.u(16, 0x4401);
    b.ue(0), b.ue(0);
    b.u(7, 0);
    b.ue(0), b.ue(0);
    b.se(0);
    // The value 1 in three bits sets only the last flag, and that flag is what makes the depth
    // field on the next line present. With the flag at 0, the depth bits would be taken for the QP
    // offsets.
    b.u(3, 1);  // cu_qp_delta_enabled_flag
    b.ue(1);
    b.se(0), b.se(0);
    b.u(4, 0);
    b.u(1, tiles);
    b.u(1, sync);
    return b.finish();
}

// Fills arrays 0 to 2 with VPS, SPS and PPS and then forces the number of units in each.
// hvcc_nalu_data creates the array with its type; the count and the unit list are overwritten
// together so that they agree. A count of 0 leaves an array that is present but empty. Returns r
// so that the call can sit inside hvcc_encoder's arguments.
Record* with_sets(Record* r, int vps, int sps, int pps) {
    const int counts[3] = {vps, sps, pps};
    for (int i = 0; i < 3; ++i) {
        hvcc_nalu_data(r, i, static_cast<uint8_t>(32 + i), bytes({0x40 + 2 * i, 0x01}));
        r->arrays[static_cast<size_t>(i)].numNalus = static_cast<uint16_t>(counts[i]);
        r->arrays[static_cast<size_t>(i)].nalUnits.assign(static_cast<size_t>(counts[i]), bytes({0x40 + 2 * i, 1}));
    }
    return r;
}

}  // namespace

// The limits are tried from both sides: 16 VPS, 32 SPS and 256 PPS are accepted, and one more of
// any of them is refused, as is a VPS array without units. A refused call must leave the output
// empty, not half written.
TEST(Hvcc, EncoderRefusals) {
    auto r = fresh();
    std::string out;
    EXPECT_EQ(hvcc_encoder(r.get(), out), -1);  // no arrays
    struct Case {
        int vps, sps, pps, result;
    } cases[] = {{1, 1, 1, 0},   {16, 32, 256, 0}, {17, 1, 1, -1},
                 {1, 33, 1, -1}, {1, 1, 257, -1},  {0, 1, 1, -1}};
    for (const auto& c : cases) {
        auto rec = fresh();
        out.clear();
        EXPECT_EQ(hvcc_encoder(with_sets(rec.get(), c.vps, c.sps, c.pps), out), c.result);
        if (c.result < 0) {
            EXPECT_TRUE(out.empty());
        }
    }
    auto big = fresh();
    with_sets(big.get(), 1, 1, 1);
    // Each unit is stored behind a 16-bit length, so 70000 bytes cannot be expressed; the maximum
    // is 65535.
    big->arrays[1].nalUnits[0].assign(70000, 'x');
    out.clear();
    EXPECT_EQ(hvcc_encoder(big.get(), out), -1);
    EXPECT_EQ(hvcc_nalu_data(big.get(), 64, 32, "x"), -1);
}

TEST(Hvcc, EncoderHeaderBytes) {
    auto r = fresh();
    with_sets(r.get(), 1, 1, 1);
    r->parallelismType = 3;
    std::string out;
    ASSERT_EQ(hvcc_encoder(r.get(), out), 0);
    ASSERT_GE(out.size(), 23u);
    // The encoder normalises the record it is given. The initial 4097 is written as 0 under four
    // reserved one bits, giving F0 00, and without a segmentation value the parallelismType of 3
    // is dropped too, leaving only the reserved bits of FC. The next check shows that the record
    // itself was changed, not just the output.
    EXPECT_EQ(out.substr(13, 3), bytes({0xF0, 0x00, 0xFC}));  // 4097: none set
    EXPECT_EQ(r->min_spatial_segmentation_idc, 0);
    // Version 1, a zero profile byte, then ten FF bytes (four of compatibility flags and six of
    // constraint flags, untouched since hvcc_init) and level 0.
    EXPECT_EQ(out.substr(0, 13), bytes({1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}));
    // Only lengthSizeMinusOne is set in this byte: 3 means that unit lengths in the stream take
    // four bytes.
    EXPECT_EQ(static_cast<uint8_t>(out[21]), 0x03);
    EXPECT_EQ(out[22], 3);

    // An explicit 0 has the same effect as the unset 4097: the parallelismType of 2 goes back to
    // 0.
    r->min_spatial_segmentation_idc = 0;
    r->parallelismType = 2;
    out.clear();
    ASSERT_EQ(hvcc_encoder(r.get(), out), 0);
    EXPECT_EQ(r->parallelismType, 0);

    // a count above the units held writes the units there are
    r->arrays[2].numNalus = 5;
    out.clear();
    ASSERT_EQ(hvcc_encoder(r.get(), out), 0);
    auto back = fresh();
    // The decoder returns the number of bytes it used, so equality with the size shows that no
    // stray count or length was left in the output.
    EXPECT_EQ(hvcc_decoder(back.get(), reinterpret_cast<const uint8_t*>(out.data()), out.size()),
              static_cast<int>(out.size()));
    EXPECT_EQ(back->arrays[2].numNalus, 1);
}

TEST(Hvcc, DecoderBounds) {
    // A complete 23-byte header with no arrays. In the later bytes 0xFD holds chroma format 1
    // under six reserved bits, and 0x0F holds one temporal layer, the nested flag and a length
    // size of 4.
    std::string head = bytes({1, 0x01, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 93, 0xF0, 0, 0xFC, 0xFD, 0xF8, 0xF8, 0, 0, 0x0F, 0});
    auto r = fresh();
    auto p = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
    EXPECT_EQ(hvcc_decoder(r.get(), p(head), 23), 23);
    EXPECT_EQ(r->general_level_idc, 93);
    EXPECT_EQ(r->numTemporalLayers, 1);
    EXPECT_EQ(r->chromaFormat, 1);
    EXPECT_EQ(hvcc_decoder(r.get(), p(head), 22), -1);
    std::string v2 = head;
    v2[0] = 2;
    EXPECT_EQ(hvcc_decoder(r.get(), p(v2), v2.size()), -1);

    std::string one = head;
    one[22] = 1;
    // 0xA0 is the completeness bit plus type 32, followed by a count of 1 and a length of 3.
    // Cutting one byte leaves two bytes for a unit of three, and cutting the whole array leaves a
    // header that promises an array which is not there.
    std::string arr = one + bytes({0xA0, 0, 1, 0, 3, 0x40, 1, 2});
    EXPECT_EQ(hvcc_decoder(r.get(), p(arr), arr.size()), static_cast<int>(arr.size()));
    EXPECT_EQ(r->arrays[0].array_completeness, 1);
    EXPECT_EQ(r->arrays[0].NAL_unit_type, 32);
    EXPECT_EQ(r->arrays[0].nalUnits.at(0), bytes({0x40, 1, 2}));
    EXPECT_EQ(hvcc_decoder(r.get(), p(arr), arr.size() - 1), -1);  // unit beyond size
    EXPECT_EQ(hvcc_decoder(r.get(), p(one), one.size()), -1);      // array header beyond size

    std::string many = head;
    many[22] = 1;
    many += bytes({0x20, 0, 65});
    // All 65 units are really present with one byte each, so the refusal comes from the count and
    // not from running out of data.
    for (int i = 0; i < 65; ++i) many += bytes({0, 1, 0x40});
    EXPECT_EQ(hvcc_decoder(r.get(), p(many), many.size()), -1);  // a 65th unit
}

// The VPS is parsed first and the SPS second into the same record, so the expected values show how
// the second set is merged into the first. Level numbers are compared only within one tier: 150 in
// the main tier gives way to 93 in the high tier.
TEST(Hvcc, ProfileTierLevelMerge) {
    struct Case {
        unsigned t1, l1, t2, l2, tier, level;
    } cases[] = {
        {0, 120, 0, 123, 0, 123},  // same tier: the higher level
        {1, 120, 0, 90, 1, 120},   // main-tier SPS after a high-tier VPS keeps high
        {0, 150, 1, 93, 1, 93},    // a higher tier brings its own level
    };
    for (const auto& c : cases) {
        auto r = fresh();
        ASSERT_EQ(hvcc_parse_vps(make_vps(c.t1, c.l1), r.get()), 0);
        SpsParams s;
        s.tier = c.t2, s.level = c.l2;
        ASSERT_EQ(hvcc_parse_sps(make_sps(s), r.get()), 0);
        EXPECT_EQ(r->general_tier_flag, c.tier);
        EXPECT_EQ(r->general_level_idc, c.level);
        EXPECT_EQ(r->general_profile_idc, 1);
        // The record started with all bits set in both masks, so these values can only have come
        // from the parsed sets.
        EXPECT_EQ(r->general_profile_compatibility_flags, 0x60000000u);
        EXPECT_EQ(r->general_constraint_indicator_flags, 0x900000000000ull);
    }
}

// Cropping and rate are traced from the table: 1088 - 2 * 4 = 1080 rows, 1368 - 2 * 1 = 1366
// columns, and 30000 / 1001 = 29.97, cut to 29. A zero tick gives 0 instead of a division by zero,
// and 4294967295 / 1 does not fit an int, so it gives 0 as well. In both cases the parse itself
// still succeeds.
TEST(Hvcc, SpsFields) {
    SpsParams base;
    SpsParams cropped = base;
    cropped.window = true, cropped.wb = 4;  // 8 rows in 4:2:0
    SpsParams side = base;
    side.w = 1368, side.h = 768, side.window = true, side.wr = 1;
    SpsParams ntsc = base;
    ntsc.units = 1001, ntsc.scale = 30000;
    SpsParams zero = base;
    zero.units = 0;
    SpsParams huge = base;
    huge.units = 1, huge.scale = 0xFFFFFFFFu;
    SpsParams mss = base;
    mss.restriction = true, mss.min_spatial = 200;
    SpsParams sets = base;
    sets.sets = 64;
    struct Case {
        const char* name;
        SpsParams params;
        int w, h, fps, min_spatial;
    } cases[] = {
        {"no window", base, 1920, 1088, 25, 4097},
        {"window applied", cropped, 1920, 1080, 25, 4097},
        {"odd width", side, 1366, 768, 25, 4097},
        {"29.97", ntsc, 1920, 1088, 29, 4097},
        {"zero tick", zero, 1920, 1088, 0, 4097},
        {"rate beyond int", huge, 1920, 1088, 0, 4097},
        {"restriction", mss, 1920, 1088, 25, 200},
        {"64 sets", sets, 1920, 1088, 25, 4097},
    };
    for (const auto& c : cases) {
        auto r = fresh();
        EXPECT_EQ(hvcc_parse_sps(make_sps(c.params), r.get()), 0) << c.name;
        EXPECT_EQ(r->width, c.w) << c.name;
        EXPECT_EQ(r->height, c.h) << c.name;
        EXPECT_EQ(r->fps, c.fps) << c.name;
        EXPECT_EQ(r->min_spatial_segmentation_idc, c.min_spatial) << c.name;
        EXPECT_EQ(r->chromaFormat, 1) << c.name;
        EXPECT_EQ(r->numTemporalLayers, 1) << c.name;
        EXPECT_EQ(r->temporalIdNested, 1) << c.name;
    }
}

TEST(Hvcc, SpsRefusals) {
    SpsParams sets;
    sets.sets = 65;
    SpsParams crop;
    // 960 chroma units are 1920 luma columns, the full width, so nothing of the picture would
    // remain.
    crop.window = true, crop.wl = 960;
    SpsParams wide;
    wide.w = 1u << 20;
    const std::string full = make_sps(SpsParams{});
    struct Case {
        const char* name;
        std::string sps;
    } cases[] = {{"65 sets", make_sps(sets)},
                 {"window covers the picture", make_sps(crop)},
                 {"beyond any level", make_sps(wide)},
                 {"cut in the VUI", full.substr(0, full.size() - 6)},
                 {"empty", ""}};
    for (const auto& c : cases) {
        auto r = fresh();
        EXPECT_EQ(hvcc_parse_sps(c.sps, r.get()), -1) << c.name;
    }
    // every prefix stays in bounds (ASan) and never claims success early
    for (size_t n = 1; n + 6 < full.size(); ++n) {
        auto r = fresh();
        EXPECT_EQ(hvcc_parse_sps(std::string_view(full.data(), n), r.get()), -1) << n;
    }
}

TEST(Hvcc, PpsParallelism) {
    struct Case {
        bool tiles, sync;
        uint8_t type;
    } cases[] = {{true, true, 0}, {false, true, 3}, {true, false, 2}, {false, false, 1}};
    for (const auto& c : cases) {
        auto r = fresh();
        ASSERT_EQ(hvcc_parse_pps(make_pps(c.tiles, c.sync), r.get()), 0);
        EXPECT_EQ(r->parallelismType, c.type);
    }
    auto r = fresh();
    EXPECT_EQ(hvcc_parse_pps("", r.get()), -1);
    EXPECT_EQ(hvcc_parse_vps("", r.get()), -1);
    // A NAL header with no payload is refused as well, so the first field has to be readable.
    EXPECT_EQ(hvcc_parse_pps(bytes({0x44, 0x01}), r.get()), -1);
}

TEST(Hvcc, SequenceHeaderArrays) {
    video_attr attr;
    attr.vps = make_vps(0, 123);
    attr.sps = make_sps(SpsParams{});
    attr.pps = make_pps(false, true);
    std::string rec;
    ASSERT_EQ(rtmp_write_hevc_header(attr, rec), 1);

    // arrays: SPS (a 1280 one), PPS, SPS again holding two units: the last SPS array wins
    SpsParams other;
    other.w = 1280, other.h = 720;
    auto r = fresh();
    // Fills the profile and format fields from the 1920 SPS; the hvcc_nalu_data calls below store
    // only the units.
    hvcc_parse_sps(attr.sps, r.get());
    hvcc_nalu_data(r.get(), 0, 33, make_sps(other));
    hvcc_nalu_data(r.get(), 1, 34, attr.pps);
    hvcc_nalu_data(r.get(), 2, 33, attr.sps);
    r->arrays[2].nalUnits.push_back(make_sps(other));
    r->arrays[2].numNalus = 2;
    // the encoder wants a VPS: write one last, then cut it off
    hvcc_nalu_data(r.get(), 3, 32, attr.vps);
    std::string noVps;
    ASSERT_EQ(hvcc_encoder(r.get(), noVps), 0);
    // Byte 22 is the number of arrays. The VPS array that is cut off took 3 bytes of array header,
    // 2 bytes of length and the unit itself.
    noVps[22] = 3;
    noVps.resize(noVps.size() - 3 - 2 - attr.vps.size());

    video_attr got;
    got.vps = "keep";
    Record rr;
    // The five bytes in front are the video tag header: key frame with codec id 12, packet type 0
    // for a sequence header, and a zero composition time. The first unit of the last SPS array
    // must be chosen, hence width 1920 and not 1280, and the absent VPS must leave the caller's
    // value alone.
    ASSERT_EQ(get_rtmp_sps_pps_vps(bytes({0x1C, 0, 0, 0, 0}) + noVps, rr, got), 0);
    EXPECT_EQ(got.vps, "keep");
    EXPECT_EQ(got.sps, attr.sps);
    EXPECT_EQ(got.pps, attr.pps);
    EXPECT_EQ(rr.width, 1920);
    EXPECT_EQ(rr.fps, 25);
    EXPECT_EQ(get_rtmp_sps_pps_vps(bytes({0x1C, 0, 0, 0, 0}), rr, got), -1);
    // 22 bytes are one short of the fixed record header.
    EXPECT_EQ(get_rtmp_sps_pps_vps(bytes({0x1C, 0, 0, 0, 0}) + noVps.substr(0, 22), rr, got), -1);
}

namespace {

// Compares the header fields only. Arrays are left to the caller, which looks them up by type, and
// width, height and fps are not part of the hvcC layout.
void expect_same_fields(const Record& a, const Record& b) {
    EXPECT_EQ(a.configurationVersion, b.configurationVersion);
    EXPECT_EQ(a.general_profile_space, b.general_profile_space);
    EXPECT_EQ(a.general_tier_flag, b.general_tier_flag);
    EXPECT_EQ(a.general_profile_idc, b.general_profile_idc);
    EXPECT_EQ(a.general_profile_compatibility_flags, b.general_profile_compatibility_flags);
    EXPECT_EQ(a.general_constraint_indicator_flags, b.general_constraint_indicator_flags);
    EXPECT_EQ(a.general_level_idc, b.general_level_idc);
    EXPECT_EQ(a.min_spatial_segmentation_idc, b.min_spatial_segmentation_idc);
    EXPECT_EQ(a.parallelismType, b.parallelismType);
    EXPECT_EQ(a.chromaFormat, b.chromaFormat);
    EXPECT_EQ(a.bitDepthLumaMinus8, b.bitDepthLumaMinus8);
    EXPECT_EQ(a.bitDepthChromaMinus8, b.bitDepthChromaMinus8);
    EXPECT_EQ(a.avgFrameRate, b.avgFrameRate);
    EXPECT_EQ(a.constantFrameRate, b.constantFrameRate);
    EXPECT_EQ(a.numTemporalLayers, b.numTemporalLayers);
    EXPECT_EQ(a.temporalIdNested, b.temporalIdNested);
    EXPECT_EQ(a.lengthSizeMinusOne, b.lengthSizeMinusOne);
}

// Returns the first array of the type, or nullptr when there is none. The pointer goes into r, so
// it is valid only as long as that record lives and its arrays stay unchanged.
const HVCCNALUnitArray* array_of(const Record& r, int type) {
    for (int i = 0; i < r.numOfArrays; ++i)
        if (r.arrays[static_cast<size_t>(i)].NAL_unit_type == type) return &r.arrays[static_cast<size_t>(i)];
    return nullptr;
}

}  // namespace

// x265 output: our hvcC from its parameter sets round-trips and agrees with
// the one ffmpeg writes into an mp4; the sizes and rate agree with ffprobe.
TEST(Hvcc, EncoderOutputMatchesMp4AndProbe) {
    if (!mtest::have_encoder("libx265")) GTEST_SKIP() << "libx265 missing";
    mtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const char* sizes[][2] = {{"1920x1080", "25"}, {"1366x768", "30000/1001"}};
    for (const auto& sz : sizes) {
        const std::string es = dir.file(std::string(sz[0]) + ".hevc"), mp4 = dir.file(std::string(sz[0]) + ".mp4");
        ASSERT_TRUE(mtest::run(std::string("ffmpeg -v error -y -f lavfi -i testsrc=size=") + sz[0] + ":rate=" + sz[1] +
                               ":duration=1 -pix_fmt yuv420p -c:v libx265 -preset ultrafast -x265-params log-level=error "
                               "-frames:v 2 '" + es + "'"));
        // The stream is copied and not encoded again, so the mp4 carries the same parameter sets
        // as the raw file and the two records can be compared.
        ASSERT_TRUE(mtest::run("ffmpeg -v error -y -i '" + es + "' -c copy '" + mp4 + "'"));
        Json::Value probe = mtest::probe(es);
        const std::string data = mtest::read_file(es);
        video_attr attr;
        std::deque<annex_data> units;
        ASSERT_EQ(get_annexb_sps_pps_vps(data, attr, units), 0);

        std::string ours;
        ASSERT_EQ(rtmp_write_hevc_header(attr, ours), 1);
        auto mine = fresh();
        ASSERT_EQ(hvcc_decoder(mine.get(), reinterpret_cast<const uint8_t*>(ours.data()), ours.size()),
                  static_cast<int>(ours.size()));
        std::string again;
        ASSERT_EQ(hvcc_encoder(mine.get(), again), 0);
        EXPECT_EQ(again, ours);
        // the VPS keeps its emulation-prevention bytes
        EXPECT_EQ(mine->arrays[0].nalUnits.at(0), attr.vps);

        const std::string file = mtest::read_file(mp4);
        size_t at = file.find("hvcC");
        ASSERT_NE(at, std::string::npos);
        // An mp4 box starts with a 32-bit big-endian size followed by its four-letter type. The
        // size counts those 8 bytes too, so the record begins 4 bytes after the match and is box -
        // 8 bytes long.
        uint32_t box = (static_cast<uint8_t>(file[at - 4]) << 24) | (static_cast<uint8_t>(file[at - 3]) << 16) |
                       (static_cast<uint8_t>(file[at - 2]) << 8) | static_cast<uint8_t>(file[at - 1]);
        const std::string body = file.substr(at + 4, box - 8);
        auto theirs = fresh();
        ASSERT_EQ(hvcc_decoder(theirs.get(), reinterpret_cast<const uint8_t*>(body.data()), body.size()),
                  static_cast<int>(body.size()));
        expect_same_fields(*mine, *theirs);
        for (int type : {32, 33, 34}) {
            const HVCCNALUnitArray* a = array_of(*mine, type);
            const HVCCNALUnitArray* b = array_of(*theirs, type);
            ASSERT_TRUE(a && b) << type;
            EXPECT_EQ(a->nalUnits, b->nalUnits) << type;
        }

        Record seq;
        video_attr from_header;
        ASSERT_EQ(get_rtmp_sps_pps_vps(bytes({0x1C, 0, 0, 0, 0}) + body, seq, from_header), 0);
        EXPECT_EQ(from_header.sps, attr.sps);
        EXPECT_EQ(seq.width, probe["width"].asInt());
        EXPECT_EQ(seq.height, probe["height"].asInt());
        EXPECT_EQ(seq.fps, mtest::rate_of(probe, "r_frame_rate"));
        EXPECT_EQ(seq.chromaFormat, 1);
        EXPECT_EQ(seq.bitDepthLumaMinus8, 0);

        // truncated copies of the real sets stay in bounds
        for (const std::string* ps : {&attr.vps, &attr.sps, &attr.pps}) {
            for (size_t n = 1; n < ps->size(); ++n) {
                auto r = fresh();
                hvcc_parse_vps(ps->substr(0, n), r.get());
                hvcc_parse_sps(ps->substr(0, n), r.get());
                hvcc_parse_pps(ps->substr(0, n), r.get());
            }
        }
    }
}
