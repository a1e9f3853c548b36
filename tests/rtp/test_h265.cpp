/*
 * Checks an HEVC header parser against units written bit by bit and against streams encoded with
 * libx265. The builders write syntax elements in bitstream order and wrap them as NAL units, which
 * go to a parser through parse_nal or to a BitstreamReader when a test must see where reading
 * stops. Parameter sets have to be fed before the slices that name them, because field widths and
 * optional fields in a slice header depend on them. The stream tests walk every slice header, sort
 * the pictures into display order and compare types and size with ffprobe.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "rtp/h265_parser.h"
#include "tests/rtp/rtp_test_util.h"

using mtest::BitWriter;
using mtest::bytes;

namespace {

// The result points into the string's own storage, so the string has to outlive every reader built
// on it; tests keep units in named variables for that reason.
const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The unit begins at its NAL header, without a start code.
void feed(HEVC::HEVCParse& p, const std::string& unit) { p.parse_nal(u8(unit), unit.size()); }

// Feeds every unit of an Annex B file, as a stand-alone driver would.
void test_h265(HEVC::HEVCParse& p, const std::string& path) {
    for (const std::string& unit : rtest::split_annexb(mtest::read_file(path))) feed(p, unit);
}

// ------------------------------------------------------------ hand-built units

void ptl(BitWriter& b) {
    // The block has a fixed size of 96 bits (8 + 32 + 4 + 32 + 12 + 8). That holds because both
    // callers announce a single temporal sub-layer, so no per-sub-layer profile or level data
    // follows.
    b.u(8, 0x01);  // space 0, tier 0, Main
    b.u(32, 0x60000000);
    b.u(4, 0x9);
    b.u(32, 0);
    b.u(12, 0);
    // This is general_level_idc, which the SPS test reads back as 93.
    b.u(8, 93);
}

// Each entry is the used_by_curr_pic flag of one picture. Distances are not configurable, as
// write_rps codes every delta as 0, meaning one picture further than the last.
struct RpsFields {
    std::vector<int> s0_used;  // one entry per negative picture
    std::vector<int> s1_used;
};

// The defaults give a 128x64 picture with 64-sample CTBs (log2 size 3 + 0 + 3 = 6). That is 2 CTBs
// in one row, so a slice address takes 1 bit and wavefronts allow no entry point.
struct SpsFields {
    uint64_t id = 0;
    uint64_t width = 128, height = 64;
    // The slice's picture order count field is this plus 4 bits wide, which is why the
    // hand-written slices use 8 bits for it.
    uint64_t log2_poc_minus4 = 4;
    uint64_t dpb_minus1 = 4;
    bool scaling = false;
    // One set holding a single used negative picture, so a P slice that picks it has one picture
    // to refer to.
    std::vector<RpsFields> rps = {{{1}, {}}};
    // overrides of the raw counts written
    int64_t raw_num_st = -1;
    bool long_term = false;
    std::vector<int> lt_used{};  // used_by_curr_pic_lt_sps_flag per entry
    // As with raw_num_st, a negative value writes the true number of entries. Any other value is
    // written as it stands while the entries keep their own number, so count and content can
    // disagree.
    int64_t raw_num_lt = -1;
    bool tmvp = false;
    bool sao = false;
    uint64_t log2_min_cb_minus3 = 0, log2_diff_cb = 3;
    uint64_t chroma = 1;
};

void write_rps(BitWriter& b, unsigned idx, const RpsFields& r) {
    // Only sets after the first carry the inter-prediction flag. Writing it for index 0 would
    // shift every later field by one bit.
    if (idx != 0) b.u(1, 0);
    b.ue(r.s0_used.size());
    b.ue(r.s1_used.size());
    for (int u : r.s0_used) {
        b.ue(0);
        b.u(1, u);
    }
    for (int u : r.s1_used) {
        b.ue(0);
        b.u(1, u);
    }
}

// Fields are written strictly in SPS order with the optional branches the parser must follow. A
// field added here needs the same place and condition as in the standard, or everything after it
// is misread.
std::string make_sps(const SpsFields& s) {
    BitWriter b;
    b.u(4, 0);
    b.u(3, 0);
    b.u(1, 1);
    ptl(b);
    b.ue(s.id);
    b.ue(s.chroma);
    // The separate colour plane flag exists only for 4:4:4.
    if (s.chroma == 3) b.u(1, 0);
    b.ue(s.width);
    b.ue(s.height);
    b.u(1, 0);
    b.ue(0);
    b.ue(0);
    b.ue(s.log2_poc_minus4);
    // With the ordering-info flag set and a single sub-layer, exactly one group of three codes
    // follows: buffer size, reordering and latency.
    b.u(1, 1);
    b.ue(s.dpb_minus1);
    b.ue(0);
    b.ue(0);
    b.ue(s.log2_min_cb_minus3);
    b.ue(s.log2_diff_cb);
    b.ue(0);
    b.ue(3);
    b.ue(0);
    b.ue(0);
    b.u(1, s.scaling);
    if (s.scaling) {
        b.u(1, 1);
        for (int size = 0; size < 4; ++size) {
            // The 32x32 size has two matrices, the smaller sizes six each.
            for (int m = 0; m < (size == 3 ? 2 : 6); ++m) {
                // The first matrix of each size is sent coefficient by coefficient and the others
                // are predicted with delta 0, so both forms are parsed and the predicted ones must
                // end up without coefficients.
                const bool explicit_list = m == 0;
                b.u(1, explicit_list);
                if (!explicit_list) {
                    b.ue(0);
                    continue;
                }
                // Only 16x16 and 32x32 lists have a separate DC value. Writing the size index
                // makes the stored value tell the two apart: 2 for 16x16 and 3 for 32x32.
                if (size >= 2) b.se(size);  // dc
                // Gives 16 coefficients for 4x4 and 64 from there on; 16x16 would come to 256 but
                // is sent subsampled, hence the cap.
                const int coefs = std::min(64, 1 << (4 + 2 * size));
                // The deltas repeat -1, 0, 1, so the signed codes of either direction and zero all
                // occur.
                for (int i = 0; i < coefs; ++i) b.se(i % 3 - 1);
            }
        }
    }
    b.u(1, 0);
    b.u(1, s.sao);
    b.u(1, 0);
    b.ue(s.raw_num_st >= 0 ? static_cast<uint64_t>(s.raw_num_st) : s.rps.size());
    for (size_t i = 0; i < s.rps.size(); ++i) write_rps(b, static_cast<unsigned>(i), s.rps[i]);
    b.u(1, s.long_term);
    if (s.long_term) {
        b.ue(s.raw_num_lt >= 0 ? static_cast<uint64_t>(s.raw_num_lt) : s.lt_used.size());
        for (int u : s.lt_used) {
            // The long-term entry's order count has the same width as in the slice header, so it
            // follows log2_poc_minus4.
            b.u(static_cast<unsigned>(s.log2_poc_minus4 + 4), 0);
            b.u(1, u);
        }
    }
    b.u(1, s.tmvp);
    b.u(1, 1);
    b.u(1, 0);  // no VUI
    b.u(1, 0);
    // The test reader later finds a 1 bit and less than a byte of padding after the last field,
    // which is what finish() adds here.
    return rtest::nal(HEVC::NAL_SPS, b.finish());
}

struct PpsFields {
    uint64_t id = 0, sps_id = 0;
    bool dependent = false;
    bool output_flag = false;
    unsigned extra_bits = 0;
    uint64_t l0_default = 0, l1_default = 0;
    bool weighted_p = false, weighted_b = false;
    bool tiles = false;
    uint64_t cols_minus1 = 0, rows_minus1 = 0;
    bool wpp = false;
    bool lists_mod = false;
    bool ext = false;
};

// The PPS stands on its own: sps_id is only written, and nothing here needs the named SPS to
// exist. The link is resolved when a slice is parsed.
std::string make_pps(const PpsFields& p) {
    BitWriter b;
    b.ue(p.id);
    b.ue(p.sps_id);
    b.u(1, p.dependent);
    b.u(1, p.output_flag);
    b.u(3, p.extra_bits);
    b.u(1, 0);
    b.u(1, 0);
    b.ue(p.l0_default);
    b.ue(p.l1_default);
    b.se(0);
    b.u(1, 0);
    b.u(1, 0);
    b.u(1, 0);  // cu_qp_delta
    b.se(0);
    b.se(0);
    b.u(1, 0);
    b.u(1, p.weighted_p);
    b.u(1, p.weighted_b);
    b.u(1, 0);
    b.u(1, p.tiles);
    b.u(1, p.wpp);
    if (p.tiles) {
        b.ue(p.cols_minus1);
        b.ue(p.rows_minus1);
        // Uniform spacing is on, so no column widths or row heights follow, whatever the counts
        // say.
        b.u(1, 1);
        b.u(1, 1);
    }
    // Filtering across slices is on and deblocking is not disabled, so a slice header has one more
    // flag after slice_qp_delta. Tests that check the exact end of the header write it; others
    // stop earlier and let the stop bit be read in its place.
    b.u(1, 1);
    b.u(1, 0);  // no deblocking control
    b.u(1, 0);
    b.u(1, p.lists_mod);
    b.ue(0);
    // Left off by default, so slice headers carry no extension length before their alignment bits.
    b.u(1, p.ext);
    b.u(1, 0);
    return rtest::nal(HEVC::NAL_PPS, b.finish());
}

// The id is fixed at 3. The HRD count is written only when timing is on, and no HRD structures
// follow it, so a non-zero count suits only units that are expected to be refused.
std::string make_vps(bool timing, bool poc_proportional, uint64_t num_layer_sets_minus1 = 0,
                     uint64_t num_hrd = 0) {
    BitWriter b;
    b.u(4, 3);
    b.u(2, 3);
    b.u(6, 0);
    b.u(3, 0);
    b.u(1, 1);
    b.u(16, 0xFFFF);
    ptl(b);
    b.u(1, 1);
    b.ue(4);
    b.ue(0);
    b.ue(0);
    // The highest layer id is 0, so each coded layer set consists of a single flag.
    b.u(6, 0);
    b.ue(num_layer_sets_minus1);
    // Set 0 is implied and not coded, so the loop starts at 1. The cap of 4 keeps a huge declared
    // count from writing billions of flags.
    for (uint64_t i = 1; i <= num_layer_sets_minus1 && i < 4; ++i) b.u(1, 1);
    b.u(1, timing);
    if (timing) {
        b.u(32, 1001);
        b.u(32, 60000);
        b.u(1, poc_proportional);
        if (poc_proportional) b.ue(7);
        b.ue(num_hrd);
    }
    b.u(1, 0);
    return rtest::nal(HEVC::NAL_VPS, b.finish());
}

// Writes the slice header up to slice_type for a first slice segment.
void slice_head(BitWriter& b, unsigned nal_type, unsigned slice_type, uint64_t pps_id = 0) {
    // Being the first segment, it has no address and no dependent flag.
    b.u(1, 1);
    // Types 16 to 23 are random access pictures, which carry no_output_of_prior_pics_flag before
    // the PPS id.
    if (nal_type >= 16 && nal_type <= 23) b.u(1, 0);
    b.ue(pps_id);
    // Correct only with a PPS whose extra_bits is 0, since reserved flags would otherwise sit
    // between the PPS id and the slice type.
    b.ue(slice_type);
}

// A parser holding the given SPS and PPS (ids 0).
HEVC::HEVCParse parser_with(const SpsFields& s, const PpsFields& p) {
    HEVC::HEVCParse parse;
    feed(parse, make_sps(s));
    feed(parse, make_pps(p));
    return parse;
}

// ------------------------------------------------------------ reader

TEST(H265Reader, EmulationPreventionFollowsStoredBytes) {
    // A 0x03 is dropped only after two zero bytes, and the zero count starts again after a drop.
    // So in 00 00 03 03 the second 03 is data, while 00 00 03 00 00 03 02 loses both. In the last
    // case too few zeros come before either 03.
    struct Case {
        std::string in;
        std::vector<uint32_t> out;
    } cases[] = {
        {bytes({0x00, 0x00, 0x03, 0x01}), {0x00, 0x00, 0x01}},
        {bytes({0x00, 0x00, 0x03, 0x03}), {0x00, 0x00, 0x03}},
        {bytes({0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x02}), {0x00, 0x00, 0x00, 0x00, 0x02}},
        {bytes({0x01, 0x03, 0x00, 0x03}), {0x01, 0x03, 0x00, 0x03}},
    };
    for (const Case& c : cases) {
        HEVC::BitstreamReader r(u8(c.in), c.in.size());
        std::vector<uint32_t> got;
        for (size_t i = 0; i < c.out.size(); ++i) got.push_back(r.getBits(8));
        EXPECT_EQ(got, c.out);
        // Dropped bytes must not linger in the count of remaining bits once the last payload byte
        // is read.
        EXPECT_EQ(r.available(), 0u);
    }
}

// 0xA5 is 1010 0101: peeking 4 bits gives 0xA without moving, reading 3 gives 101 = 5 and leaves
// 13 of 16. Reads past the end return zeros and the remaining count stays at 0 instead of
// wrapping.
TEST(H265Reader, BitsAtAndPastTheEnd) {
    const std::string d = bytes({0xA5, 0x0F});
    HEVC::BitstreamReader r(u8(d), d.size());
    EXPECT_EQ(r.getBits(0), 0u);
    EXPECT_EQ(r.showBits(4), 0xAu);
    EXPECT_EQ(r.available(), 16u);
    EXPECT_EQ(r.getBits(3), 5u);
    EXPECT_EQ(r.available(), 13u);
    r.skipBits(5);
    EXPECT_EQ(r.getBits(8), 0x0Fu);
    EXPECT_EQ(r.getBit(), 0u);
    EXPECT_EQ(r.getBits(32), 0u);
    EXPECT_EQ(r.available(), 0u);
}

// A code with n leading zeros is worth 2^n - 1 plus the n bits after the 1, so 00101 is 3 + 1 = 4.
// The signed form maps odd k to (k + 1) / 2 and even k to -k / 2, which turns 4 into -2. The
// longest valid code has 31 zeros and reaches 0xFFFFFFFE.
TEST(H265Reader, ExpGolombCodes) {
    struct Case {
        std::string bits;  // as 0/1 text
        uint32_t ue;
        int32_t se;
    } cases[] = {
        {"1", 0, 0},
        {"010", 1, 1},
        {"011", 2, -1},
        {"00100", 3, 2},
        {"00101", 4, -2},
        {"0000000000000000000000000000000" "1" "1111111111111111111111111111111", 0xFFFFFFFEu, -2147483647},
        {std::string(32, '0') + "1", 0, 0},  // 32 leading zeros: no valid code
        {"", 0, 0},                          // at the end of the data
    };
    for (const Case& c : cases) {
        BitWriter w;
        for (char ch : c.bits) w.u(1, ch == '1');
        std::string d = w.raw();
        // Each interpretation gets its own reader because reading a code consumes it.
        HEVC::BitstreamReader a(u8(d), d.size());
        EXPECT_EQ(a.getGolombU(), c.ue) << c.bits;
        HEVC::BitstreamReader b(u8(d), d.size());
        EXPECT_EQ(b.getGolombS(), c.se) << c.bits;
    }
}

TEST(H265Reader, AvailableInNalUStopsAtNextStartCode) {
    const std::string d = bytes({0x40, 0x01, 0xAA, 0x00, 0x00, 0x01, 0x42, 0x00, 0x00, 0x00, 0x01});
    HEVC::BitstreamReader r(u8(d), d.size());
    // The first start code begins at byte 3, so 3 * 8 = 24 bits belong to this unit.
    EXPECT_EQ(r.availableInNalU(), 24u);
    // Bit 28 is in the middle of byte 3, already inside the first start code, so the search must
    // go on to the next one.
    r.skipBits(28);
    EXPECT_EQ(r.availableInNalU(), 4u + 8u * 3u);  // to the four-byte code at byte 7
    const std::string plain = bytes({0x40, 0x01, 0xAA});
    HEVC::BitstreamReader q(u8(plain), plain.size());
    EXPECT_EQ(q.availableInNalU(), q.available());
}

TEST(H265Reader, Logarithms) {
    // Zero has no logarithm; both functions are expected to return 0 for it.
    const std::pair<uint32_t, uint32_t> floor[] = {{0, 0}, {1, 0}, {2, 1}, {255, 7}, {256, 8}, {0xFFFFFFFFu, 31}};
    for (auto [x, l] : floor) EXPECT_EQ(HEVC::log2(x), l) << x;
    // The last pair rounds up to 32, so a caller may not use the result unchecked as a shift of a
    // 32-bit value.
    const std::pair<uint32_t, uint32_t> ceil[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {0x80000001u, 32}};
    for (auto [x, l] : ceil) EXPECT_EQ(HEVC::ceil_log2(x), l) << x;
}

// ------------------------------------------------------------ parameter sets

TEST(H265ParamSets, SpsFieldsAndTrailingBits) {
    SpsFields fields;
    fields.width = 1920;
    fields.height = 1080;
    fields.scaling = true;
    // The second set makes the builder write the prediction flag that the first set lacks.
    fields.rps = {{{1, 0}, {1}}, {{1}, {}}};
    fields.long_term = true;
    fields.lt_used = {1, 0};
    const std::string unit = make_sps(fields);
    HEVC::HEVCParse p;
    auto sps = std::make_shared<HEVC::SPS>();
    // Calling parse_sps on a separate reader, instead of feeding the unit, leaves the read
    // position open to inspection. The NAL header has to be consumed first.
    HEVC::BitstreamReader r(u8(unit), unit.size());
    HEVC::NALHeader h;
    p.parse_nal_hdr(r, h);
    EXPECT_EQ(h.nal_unit_type, HEVC::NAL_SPS);
    EXPECT_EQ(p.parse_sps(sps, r), 0);
    EXPECT_FALSE(r.failed());
    // the whole syntax was walked: only the stop bit and alignment remain
    EXPECT_EQ(r.getBit(), 1u);
    EXPECT_LT(r.available(), 8u);
    EXPECT_EQ(sps->pic_width_in_luma_samples, 1920u);
    EXPECT_EQ(sps->pic_height_in_luma_samples, 1080u);
    EXPECT_EQ(sps->profile_tier_level.general_profile_idc, 1);
    EXPECT_EQ(sps->profile_tier_level.general_level_idc, 93);
    ASSERT_EQ(sps->scaling_list_data.scaling_list_delta_coef.size(), 4u);
    EXPECT_EQ(sps->scaling_list_data.scaling_list_delta_coef[0][0].size(), 16u);
    EXPECT_EQ(sps->scaling_list_data.scaling_list_delta_coef[3][0].size(), 64u);
    EXPECT_TRUE(sps->scaling_list_data.scaling_list_delta_coef[1][1].empty());
    // DC values start at the 16x16 size, so index 1 is 32x32, for which the builder wrote 3.
    EXPECT_EQ(sps->scaling_list_data.scaling_list_dc_coef_minus8[1][0], 3);
    EXPECT_EQ(sps->scaling_list_data.scaling_list_delta_coef[0][0][0], -1);
    ASSERT_EQ(sps->short_term_ref_pic_set.size(), 2u);
    EXPECT_EQ(sps->short_term_ref_pic_set[0].num_negative_pics, 2u);
    EXPECT_EQ(sps->short_term_ref_pic_set[0].num_positive_pics, 1u);
    EXPECT_EQ(sps->used_by_curr_pic_lt_sps_flag, (std::vector<uint8_t>{1, 0}));

    // copies are deep and equal; the header takes no part in equality
    auto c = std::dynamic_pointer_cast<HEVC::SPS>(sps->copy());
    ASSERT_TRUE(c);
    EXPECT_TRUE(*c == *sps);
    c->m_nalHeader.nuh_temporal_id_plus1 = 7;
    EXPECT_TRUE(*c == *sps);
    // Changing a flag inside the copy's nested vector must show as a difference. If the vector
    // were shared, both sides would change and still be equal.
    c->short_term_ref_pic_set[1].used_by_curr_pic_s0_flag[0] = 0;
    EXPECT_FALSE(*c == *sps);
}

TEST(H265ParamSets, VpsTimingReadsPocTicksAsGolomb) {
    HEVC::HEVCParse p;
    feed(p, make_vps(true, true, 3));
    ASSERT_EQ(p.vps_map().count(3), 1u);
    const HEVC::VPS& v = *p.vps_map().at(3);
    EXPECT_EQ(v.vps_num_units_in_tick, 1001u);
    EXPECT_EQ(v.vps_time_scale, 60000u);
    // Coded as a Golomb value of 7; a fixed-width read would return some other number.
    EXPECT_EQ(v.vps_num_ticks_poc_diff_one_minus1, 7u);
    EXPECT_EQ(v.vps_max_dec_pic_buffering_minus1, (std::vector<uint32_t>{4}));
    ASSERT_EQ(v.layer_id_included_flag.size(), 4u);
    // The base set is implied, so its entry exists but holds no flags.
    EXPECT_TRUE(v.layer_id_included_flag[0].empty());
    EXPECT_EQ(v.layer_id_included_flag[3], (std::vector<uint8_t>{1}));
}

TEST(H265ParamSets, LaterSetReplacesEarlierOne) {
    HEVC::HEVCParse p;
    SpsFields s;
    feed(p, make_sps(s));
    feed(p, make_pps({}));
    s.width = 4160;  // 65 CTBs: a 7-bit slice address
    s.height = 64;
    feed(p, make_sps(s));
    ASSERT_EQ(p.sps_map().size(), 1u);
    EXPECT_EQ(p.sps_map().at(0)->pic_width_in_luma_samples, 4160u);

    BitWriter b;
    b.u(1, 0);  // not the first segment: the address follows
    b.ue(0);
    // 100 is 1100100 and needs the 7 bits of the new SPS. With the old 2-CTB size only the leading
    // 1 would be the address, and the next 1 would decode as slice type 0 rather than 1.
    b.u(7, 100);
    b.ue(1);
    b.u(8, 0);
    const std::string unit = rtest::nal(HEVC::NAL_TRAIL_R, b.finish());
    feed(p, unit);
    ASSERT_TRUE(p.last_slice());
    EXPECT_EQ(p.last_slice()->slice_segment_address, 100u);
    EXPECT_EQ(p.get_frame_type(), 1);
}

// A hostile count is refused before it sizes anything: the set is not stored.
TEST(H265ParamSets, CountsOutsideTheStandardRefuseTheUnit) {
    struct Case {
        const char* name;
        std::string unit;
        // Selects which of the parser's three maps has to stay empty.
        int kind;  // 0 VPS, 1 SPS, 2 PPS
    };
    std::vector<Case> cases;
    cases.push_back({"layer sets", make_vps(false, false, 0xFFFFFFF0u), 0});
    // With one layer set at most one HRD structure is allowed, so 5 is out of range.
    cases.push_back({"hrd count", make_vps(true, false, 0, 5), 0});
    {
        SpsFields s;
        // One above the limit of 64 sets; the list is cleared so that only the count itself is
        // wrong.
        s.raw_num_st = 65;
        s.rps.clear();
        cases.push_back({"st sets", make_sps(s), 1});
    }
    {
        SpsFields s;
        s.long_term = true;
        // One above the limit of 32 long-term entries.
        s.raw_num_lt = 33;
        cases.push_back({"lt pics", make_sps(s), 1});
    }
    {
        SpsFields s;
        s.width = 0xFFFFFFF0u;
        cases.push_back({"width", make_sps(s), 1});
    }
    {
        SpsFields s;
        // SPS ids run from 0 to 15, so this is the first value outside.
        s.id = 16;
        cases.push_back({"sps id", make_sps(s), 1});
    }
    {
        SpsFields s;
        s.log2_diff_cb = 40;
        cases.push_back({"ctb size", make_sps(s), 1});
    }
    {
        SpsFields s;
        s.dpb_minus1 = 1;
        s.rps = {{{1, 1, 1}, {}}};  // three pictures with room for two
        cases.push_back({"negative pics", make_sps(s), 1});
    }
    {
        PpsFields p;
        // PPS ids run from 0 to 63.
        p.id = 64;
        cases.push_back({"pps id", make_pps(p), 2});
    }
    {
        PpsFields p;
        p.tiles = true;
        p.cols_minus1 = 0xFFFFFFF0u;
        cases.push_back({"tile columns", make_pps(p), 2});
    }
    {
        PpsFields p;
        // The default reference index may be at most 14, that is 15 active pictures.
        p.l0_default = 15;
        cases.push_back({"ref idx", make_pps(p), 2});
    }
    for (const Case& c : cases) {
        // A fresh parser for each case, so that anything stored could only come from this unit.
        HEVC::HEVCParse p;
        feed(p, c.unit);
        const size_t stored = c.kind == 0 ? p.vps_map().size() : c.kind == 1 ? p.sps_map().size() : p.pps_map().size();
        EXPECT_EQ(stored, 0u) << c.name;
    }
}

TEST(H265ParamSets, TruncatedSetIsStoredWithZeros) {
    const std::string full = make_pps({.id = 5, .sps_id = 2, .l0_default = 3});
    HEVC::HEVCParse p;
    // Keeps two header and two payload bytes. The ids 5 and 2 fill the first payload byte (00110
    // 011), seven flag bits follow, and the code for 3 (00100) is cut after its first zero, so the
    // rest reads as zeros and the field becomes 0.
    feed(p, full.substr(0, 4));
    ASSERT_EQ(p.pps_map().count(5), 1u);
    EXPECT_EQ(p.pps_map().at(5)->pps_seq_parameter_set_id, 2u);
    EXPECT_EQ(p.pps_map().at(5)->num_ref_idx_l0_default_active_minus1, 0u);
    feed(p, full);
    EXPECT_EQ(p.pps_map().at(5)->num_ref_idx_l0_default_active_minus1, 3u);
}

// ------------------------------------------------------------ slices

TEST(H265Slice, FrameTypeOnlyFromSlices) {
    HEVC::HEVCParse p = parser_with({}, {});
    // -1 means that no slice has been seen yet, which differs from 0, the B slice type.
    EXPECT_EQ(p.get_frame_type(), -1);
    BitWriter b;
    slice_head(b, HEVC::NAL_IDR_W_RADL, 2);
    // For an IDR slice with SAO off, slice_qp_delta comes directly after the slice type.
    b.se(0);
    feed(p, rtest::nal(HEVC::NAL_IDR_W_RADL, b.finish()));
    EXPECT_EQ(p.get_frame_type(), 2);
    EXPECT_FALSE(p.last_slice()->m_processFailed);
    // Type 22 falls in the random access range but is reserved, not a coded slice, so it must
    // leave the last type alone like the others.
    for (unsigned t : {35u, 39u, 40u, 22u, 41u, 63u}) {
        feed(p, rtest::nal(t, bytes({0x10, 0x80})));
        EXPECT_EQ(p.get_frame_type(), 2) << t;
    }
}

// The type stays at 0 when parsing stops before slice_type. The first two slices carry type 1, so
// a result of 0 shows that the field was not reached.
TEST(H265Slice, FailuresKeepTheDefaultType) {
    struct Case {
        const char* name;
        PpsFields pps;
        bool feed_sps;
        std::string slice;
        bool failed;
    };
    std::vector<Case> cases;
    {
        BitWriter b;
        slice_head(b, HEVC::NAL_TRAIL_R, 1, 7);
        cases.push_back({"unknown pps", {}, true, rtest::nal(HEVC::NAL_TRAIL_R, b.finish()), true});
    }
    {
        BitWriter b;
        slice_head(b, HEVC::NAL_TRAIL_R, 1);
        // The PPS is found, but it names SPS 3 while only SPS 0 was fed.
        cases.push_back({"unknown sps", {.sps_id = 3}, true, rtest::nal(HEVC::NAL_TRAIL_R, b.finish()), true});
    }
    {
        BitWriter b;
        // A dependent segment has no slice type of its own, so it succeeds and still reports the
        // default. The dependent flag is present only because the PPS enables it, and it comes
        // before the address.
        b.u(1, 0);
        b.ue(0);
        b.u(1, 1);  // dependent
        b.u(1, 1);  // address (2 CTBs)
        b.ue(0);    // entry points (wpp)
        cases.push_back({"dependent", {.dependent = true, .wpp = true}, true,
                         rtest::nal(HEVC::NAL_TRAIL_R, b.finish()), false});
    }
    for (const Case& c : cases) {
        HEVC::HEVCParse p;
        if (c.feed_sps) feed(p, make_sps({}));
        feed(p, make_pps(c.pps));
        feed(p, c.slice);
        ASSERT_TRUE(p.last_slice()) << c.name;
        EXPECT_EQ(p.get_frame_type(), 0) << c.name;
        EXPECT_EQ(p.last_slice()->m_processFailed != 0, c.failed) << c.name;
    }
}

TEST(H265Slice, IdrReadsNoPictureOrderCount) {
    // Temporal motion prediction is on so that a non-IDR slice would have one more flag; an IDR
    // slice has to skip it together with the order count.
    HEVC::HEVCParse p = parser_with({.tmvp = true}, {});
    for (unsigned t : {19u, 20u}) {
        BitWriter b;
        slice_head(b, t, 2);
        b.se(-3);
        feed(p, rtest::nal(t, b.finish()));
        ASSERT_FALSE(p.last_slice()->m_processFailed);
        EXPECT_EQ(p.last_slice()->slice_qp_delta, -3) << t;
        EXPECT_EQ(p.last_slice()->slice_pic_order_cnt_lsb, 0u);
    }
}

TEST(H265Slice, LongTermIndexWidth) {
    // The index takes the rounded-up logarithm of the entry count: 3 and 4 entries need 2 bits, 5
    // need 3. Rounding down would read only 1 bit for 3 entries.
    const std::pair<int, unsigned> cases[] = {{3, 2}, {4, 2}, {5, 3}};
    for (auto [count, bits] : cases) {
        SpsFields s;
        s.long_term = true;
        s.lt_used.assign(static_cast<size_t>(count), 1);
        HEVC::HEVCParse p = parser_with(s, {});
        BitWriter b;
        slice_head(b, HEVC::NAL_TRAIL_R, 2);
        b.u(8, 9);  // poc lsb
        b.u(1, 1);  // set from the SPS (only one: no index)
        b.ue(1);    // num_long_term_sps
        b.ue(0);    // num_long_term_pics
        b.u(bits, 2);
        b.u(1, 0);  // no msb
        b.se(5);
        b.u(1, 0);  // loop filter across slices
        const std::string unit = rtest::nal(HEVC::NAL_TRAIL_R, b.finish());
        HEVC::BitstreamReader r(u8(unit), unit.size());
        HEVC::NALHeader h;
        p.parse_nal_hdr(r, h);
        // The slice is built from its NAL header because the unit type decides which fields are
        // present.
        auto slice = std::make_shared<HEVC::Slice>(h);
        p.parse_slice_hdr(slice, r);
        ASSERT_FALSE(slice->m_processFailed) << count;
        EXPECT_EQ(slice->lt_idx_sps, (std::vector<uint32_t>{2})) << count;
        EXPECT_EQ(slice->slice_qp_delta, 5) << count;
        // Landing on the stop bit shows that the index and all later fields had the right width.
        EXPECT_EQ(r.getBit(), 1u) << count;
    }
}

TEST(H265Slice, ListModificationAndOwnReferenceSet) {
    SpsFields s;
    s.rps = {{{1}, {}}, {{1}, {}}};
    // List modification is read only when more than one picture is in use, which is why the slice
    // below brings two used pictures.
    HEVC::HEVCParse p = parser_with(s, {.lists_mod = true});
    BitWriter b;
    slice_head(b, HEVC::NAL_TRAIL_R, 1);
    b.u(8, 4);
    b.u(1, 0);  // own set: st_ref_pic_set(2), predicted from set 1
    b.u(1, 0);  // not predicted
    b.ue(2);
    b.ue(0);
    b.ue(0);
    b.u(1, 1);
    b.ue(1);
    b.u(1, 1);  // two used pictures: NumPicTotalCurr 2
    b.u(1, 0);  // no override
    b.u(1, 1);  // l0 modification
    b.u(1, 1);  // one entry of 1 bit
    // a P slice reads no list-1 flag
    b.ue(2);    // five_minus_max_num_merge_cand
    b.se(-7);
    const std::string unit = rtest::nal(HEVC::NAL_TRAIL_R, b.finish());
    feed(p, unit);
    const auto& sl = *p.last_slice();
    ASSERT_FALSE(sl.m_processFailed);
    EXPECT_EQ(HEVC::calcNumPocTotalCurr(sl, *p.sps_map().at(0)), 2u);
    EXPECT_EQ(sl.ref_pic_lists_modification.list_entry_l0, (std::vector<uint32_t>{1}));
    EXPECT_EQ(sl.ref_pic_lists_modification.ref_pic_list_modification_flag_l1, 0);
    EXPECT_EQ(sl.five_minus_max_num_merge_cand, 2u);
    EXPECT_EQ(sl.slice_qp_delta, -7);
}

TEST(H265Slice, PredictedReferenceSetCountsFromItsReference) {
    SpsFields s;
    // Two pictures in the reference set mean three flags in the predicted one: one for each
    // picture and one for the reference itself.
    s.rps = {{{1, 1}, {}}};
    HEVC::HEVCParse p = parser_with(s, {});
    BitWriter b;
    slice_head(b, HEVC::NAL_TRAIL_R, 1);
    b.u(8, 4);
    // The slice's own set has index 1, after the single SPS set, so going back 0 + 1 lands on set
    // 0.
    b.u(1, 0);
    b.u(1, 1);  // predicted
    b.ue(0);    // delta_idx_minus1: set 0
    b.u(1, 0);
    b.ue(0);
    // A used flag of 1 stands alone; a 0 would be followed by a second flag, use_delta.
    for (int i = 0; i < 3; ++i) b.u(1, 1);  // count 2 + 1 flags
    b.u(1, 0);
    b.ue(0);
    b.se(1);
    feed(p, rtest::nal(HEVC::NAL_TRAIL_R, b.finish()));
    const auto& sl = *p.last_slice();
    ASSERT_FALSE(sl.m_processFailed);
    EXPECT_EQ(sl.short_term_ref_pic_set.used_by_curr_pic_flag.size(), 3u);
    EXPECT_EQ(sl.slice_qp_delta, 1);

    // a prediction from before the first set names nothing
    BitWriter bad;
    slice_head(bad, HEVC::NAL_TRAIL_R, 1);
    bad.u(8, 4);
    bad.u(1, 0);
    bad.u(1, 1);
    // Going back 1 + 1 from index 1 gives -1, before the first set.
    bad.ue(1);
    bad.u(1, 0);
    bad.ue(0);
    feed(p, rtest::nal(HEVC::NAL_TRAIL_R, bad.finish()));
    EXPECT_TRUE(p.last_slice()->m_processFailed);
    // The slice type was read before the failure, so it is still reported.
    EXPECT_EQ(p.get_frame_type(), 1);
}

TEST(H265Slice, EntryPointsBoundedAndOffsetLength) {
    // 128x128 with 64-pixel CTBs: 2 CTB rows, so WPP allows one entry point
    struct Case {
        uint64_t count;
        uint64_t len_minus1;
        bool failed;
        // Expected length of the offset vector. A count over the limit must leave it empty, while
        // a bad offset length is noticed only after the vector has been sized for an accepted
        // count.
        size_t sized;
    } cases[] = {{1, 3, false, 1}, {1, 32, true, 1}, {2, 0, true, 0}, {0xFFFFFF00u, 0, true, 0}};
    for (const Case& c : cases) {
        HEVC::HEVCParse p = parser_with({.height = 128}, {.wpp = true});
        BitWriter b;
        slice_head(b, HEVC::NAL_IDR_N_LP, 2);
        b.se(0);
        b.u(1, 0);
        b.ue(c.count);
        b.ue(c.len_minus1);
        // A length code of 3 means 4-bit offsets, so this is the single offset.
        b.u(4, 9);
        feed(p, rtest::nal(HEVC::NAL_IDR_N_LP, b.finish()));
        const auto& sl = *p.last_slice();
        EXPECT_EQ(sl.m_processFailed != 0, c.failed) << c.count << "/" << c.len_minus1;
        EXPECT_EQ(sl.entry_point_offset_minus1.size(), c.sized) << c.count;
        if (!c.failed) {
            EXPECT_EQ(sl.entry_point_offset_minus1[0], 9u);
        }
        EXPECT_EQ(p.get_frame_type(), 2);
    }
}

TEST(H265Slice, WeightTableForPSlices) {
    HEVC::HEVCParse p = parser_with({}, {.l0_default = 1, .weighted_p = true});
    BitWriter b;
    slice_head(b, HEVC::NAL_TRAIL_R, 1);
    b.u(8, 1);
    b.u(1, 1);  // the SPS set
    b.u(1, 0);  // no override: two references
    b.ue(6);    // luma denom
    b.se(-1);   // chroma denom delta
    // All luma flags come first, then all chroma flags, then the values reference by reference.
    // Reference 0 has only luma values and reference 1 only chroma.
    b.u(1, 1);
    b.u(1, 0);  // luma flags
    b.u(1, 0);
    b.u(1, 1);  // chroma flags
    b.se(3);
    b.se(-4);   // ref 0 luma
    // Chroma goes component by component as weight then offset: (1, 2) and then (-1, -2). The
    // parser stores weights and offsets apart, giving {1, -1} and {2, -2}.
    b.se(1);
    b.se(2);
    b.se(-1);
    b.se(-2);   // ref 1 chroma
    b.ue(1);
    b.se(2);
    feed(p, rtest::nal(HEVC::NAL_TRAIL_R, b.finish()));
    const auto& sl = *p.last_slice();
    ASSERT_FALSE(sl.m_processFailed);
    const auto& w = sl.pred_weight_table;
    EXPECT_EQ(w.luma_log2_weight_denom, 6u);
    EXPECT_EQ(w.delta_chroma_log2_weight_denom, -1);
    // A reference whose flag is 0 keeps its slot with value 0, so indexes still match the
    // reference list.
    EXPECT_EQ(w.delta_luma_weight_l0, (std::vector<int32_t>{3, 0}));
    EXPECT_EQ(w.luma_offset_l0, (std::vector<int32_t>{-4, 0}));
    EXPECT_EQ(w.delta_chroma_weight_l0[1], (std::array<int32_t, 2>{1, -1}));
    EXPECT_EQ(w.delta_chroma_offset_l0[1], (std::array<int32_t, 2>{2, -2}));
    EXPECT_TRUE(w.luma_weight_l1_flag.empty());
    EXPECT_EQ(sl.five_minus_max_num_merge_cand, 1u);
    EXPECT_EQ(sl.slice_qp_delta, 2);
}

TEST(H265Slice, CopyAndReset) {
    HEVC::HEVCParse p = parser_with({}, {});
    BitWriter b;
    slice_head(b, HEVC::NAL_CRA_NUT, 0);
    b.u(8, 3);
    feed(p, rtest::nal(HEVC::NAL_CRA_NUT, b.finish()));
    auto c = std::dynamic_pointer_cast<HEVC::Slice>(p.last_slice()->copy());
    ASSERT_TRUE(c);
    EXPECT_TRUE(*c == *p.last_slice());
    // Resetting restores inferred values, which are 1 for the two flags below, but keeps the unit
    // type.
    c->toDefault();
    EXPECT_EQ(c->slice_pic_order_cnt_lsb, 0u);
    EXPECT_EQ(c->pic_output_flag, 1);
    EXPECT_EQ(c->collocated_from_l0_flag, 1);
    EXPECT_EQ(c->getType(), HEVC::NAL_CRA_NUT);
    HEVC::AUD aud;
    auto plain = aud.copy();
    EXPECT_EQ(plain->getType(), HEVC::NAL_AUD);
    // Copying an AUD yields an object with the same unit type that is not an AUD itself, so
    // callers cannot cast it back.
    EXPECT_FALSE(std::dynamic_pointer_cast<HEVC::AUD>(plain));
}

// ------------------------------------------------------------ libx265 streams

struct X265Case {
    // Becomes the suffix of the test name, so it may hold only letters, digits and underscores.
    const char* name;
    // Passed to the encoder and also searched by check_stream, which turns on extra checks for the
    // options it finds.
    const char* params;
    const char* pix_fmt;
    int width, height;
    const char* profile;
};

class H265Stream : public ::testing::TestWithParam<X265Case> {};

// Uses ffprobe's letters; any value other than 0 and 1 becomes I.
char type_letter(uint32_t slice_type) { return slice_type == 0 ? 'B' : slice_type == 1 ? 'P' : 'I'; }

// Slice types in display order and the picture size against ffprobe's view
// of `probe_path`.
void check_stream(const std::string& raw, const std::string& probe_path, const std::string& params,
                  const std::string& profile) {
    // decode order: one entry per picture, with its POC for display order
    struct Pic {
        // Order counts restart at each IDR picture, so pictures sort by run first and by count
        // within the run. Only the low bits of the count are kept, so a run has to be shorter than
        // their range.
        int idr_run;
        uint32_t poc;
        char type;
    };
    std::vector<Pic> pics;
    int idr_run = 0, slices = 0, entry_points = 0, weighted = 0;
    HEVC::HEVCParse p;
    test_h265(p, raw);
    // Repeated headers carry the same id and replace the stored set, so one entry is left even
    // when they recur.
    ASSERT_EQ(p.sps_map().size(), 1u);
    ASSERT_EQ(p.pps_map().size(), 1u);

    // A second parser receives the units one at a time, so each slice is examined with the
    // parameter sets known at that point.
    HEVC::HEVCParse q;
    for (const std::string& unit : rtest::split_annexb(mtest::read_file(raw))) {
        // The type is the six bits after the top bit of the first byte: 0x26 gives 19, an IDR
        // picture.
        const unsigned t = (static_cast<uint8_t>(unit[0]) >> 1) & 0x3F;
        // Slices are types 0 to 9 and 16 to 21. The rest is fed at once because the slices that
        // follow need the parameter sets among it.
        if (t > 21 || (t > 9 && t < 16)) {
            feed(q, unit);
            continue;
        }
        // walk the header by hand to see that it ends at its alignment bits
        HEVC::BitstreamReader r(u8(unit), unit.size());
        HEVC::NALHeader h;
        q.parse_nal_hdr(r, h);
        auto slice = std::make_shared<HEVC::Slice>(h);
        q.parse_slice_hdr(slice, r);
        ASSERT_FALSE(slice->m_processFailed);
        ASSERT_EQ(r.getBit(), 1u) << "slice " << slices;
        while (r.available() % 8) ASSERT_EQ(r.getBit(), 0u);
        uint64_t offsets = 0;
        // Offsets are stored minus one. Adding in 64 bits keeps the sum from wrapping; it may not
        // exceed the bytes left after the header.
        for (uint32_t e : slice->entry_point_offset_minus1) offsets += e + 1ull;
        ASSERT_LT(offsets, r.available() / 8 + 1);
        entry_points += static_cast<int>(slice->num_entry_point_offsets);
        weighted += !slice->pred_weight_table.luma_weight_l0_flag.empty();
        // The same unit also goes through the normal path, which must report the type found by
        // hand.
        feed(q, unit);
        EXPECT_EQ(q.get_frame_type(), static_cast<int>(slice->slice_type));
        ++slices;
        if (t == HEVC::NAL_IDR_W_RADL || t == HEVC::NAL_IDR_N_LP) ++idr_run;
        // Only a first segment opens a new picture. Further slices must have that picture's type,
        // since ffprobe gives one letter per frame.
        if (slice->first_slice_segment_in_pic_flag)
            pics.push_back({idr_run, slice->slice_pic_order_cnt_lsb, type_letter(slice->slice_type)});
        else
            ASSERT_EQ(pics.back().type, type_letter(slice->slice_type));
    }
    std::stable_sort(pics.begin(), pics.end(), [](const Pic& a, const Pic& b) {
        return a.idr_run != b.idr_run ? a.idr_run < b.idr_run : a.poc < b.poc;
    });
    std::string ours;
    for (const Pic& pic : pics) ours.push_back(pic.type);

    std::string theirs;
    for (char ch : mtest::capture("ffprobe -v error -select_streams v -show_entries frame=pict_type -of csv=p=0 '" +
                                  probe_path + "'"))
        if (ch == 'I' || ch == 'P' || ch == 'B') theirs.push_back(ch);
    EXPECT_EQ(ours, theirs);
    // Without B pictures, decode and display order would hardly differ and the sorting would go
    // untested.
    EXPECT_NE(ours.find('B'), std::string::npos);

    const HEVC::SPS& sps = *p.sps_map().begin()->second;
    const HEVC::PPS& pps = *p.pps_map().begin()->second;
    const Json::Value st = mtest::probe(probe_path);
    // Window offsets count chroma samples, so 4:2:0 doubles them both ways and 4:2:2 only across.
    // A width of 322 coded as 328 has a right offset of 3, as 328 - 2 * 3 = 322.
    const uint32_t sub_w = sps.chroma_format_idc == 1 || sps.chroma_format_idc == 2 ? 2 : 1;
    const uint32_t sub_h = sps.chroma_format_idc == 1 ? 2 : 1;
    EXPECT_EQ(static_cast<int>(sps.pic_width_in_luma_samples - sub_w * (sps.conf_win_left_offset + sps.conf_win_right_offset)),
              mtest::to_int(st["width"]));
    EXPECT_EQ(static_cast<int>(sps.pic_height_in_luma_samples - sub_h * (sps.conf_win_top_offset + sps.conf_win_bottom_offset)),
              mtest::to_int(st["height"]));
    EXPECT_EQ(st["profile"].asString(), profile);
    EXPECT_EQ(profile == "Main 10" ? 2 : 1, sps.profile_tier_level.general_profile_idc);

    if (params.find("slices=4") != std::string::npos) {
        // Several slices per picture must have been found, which shows that later slices were
        // parsed as well.
        EXPECT_GT(slices, static_cast<int>(pics.size()));
    }
    if (params.find("wpp=1") != std::string::npos) {
        EXPECT_TRUE(pps.entropy_coding_sync_enabled_flag);
        EXPECT_GT(entry_points, 0);
    }
    if (params.find("weightp=1") != std::string::npos) {
        EXPECT_TRUE(pps.weighted_pred_flag);
        EXPECT_TRUE(pps.weighted_bipred_flag);
        EXPECT_GT(weighted, 0);
    }
    if (params.find("scaling-list") != std::string::npos) {
        EXPECT_TRUE(sps.scaling_list_enabled_flag);
    }
}


TEST_P(H265Stream, SliceTypesAndSizeMatchTheDecoder) {
    const X265Case& c = GetParam();
    if (!mtest::have_encoder("libx265")) GTEST_SKIP() << "no libx265";
    mtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string mp4 = dir.file("a.mp4"), raw = dir.file("a.hevc");
    // The fade changes brightness over the first ten frames, which gives weighted prediction
    // something to do. Forty frames with a key interval of 20 yield more than one key picture.
    const std::string enc = "ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::to_string(c.width) + "x" +
                            std::to_string(c.height) + ":rate=25,fade=in:0:10 -frames:v 40 -pix_fmt " + c.pix_fmt +
                            " -c:v libx265 -preset veryfast -x265-params log-level=none:keyint=20:" + c.params + " '" +
                            mp4 + "'";
    ASSERT_TRUE(mtest::run(enc)) << enc;
    // MP4 stores units with length prefixes, so the stream is rewritten with start codes for the
    // splitter without encoding again.
    ASSERT_TRUE(mtest::run("ffmpeg -v error -y -i '" + mp4 + "' -c copy -bsf:v hevc_mp4toannexb -f hevc '" + raw + "'"));
    check_stream(raw, mp4, c.params, c.profile);
}

// The pipeline already writes a byte stream, so one file is both parsed and probed. Empty
// parameters leave out the option checks; B pictures are still required. The timeout makes a stuck
// pipeline fail instead of hanging the run.
TEST(H265Gstreamer, X265EncoderStream) {
    if (!mtest::run("gst-inspect-1.0 x265enc")) GTEST_SKIP() << "no GStreamer x265enc";
    mtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string raw = dir.file("g.hevc");
    ASSERT_TRUE(mtest::run("timeout 60 gst-launch-1.0 -q videotestsrc num-buffers=40 ! "
                           "video/x-raw,width=192,height=128,framerate=25/1,format=I420 ! "
                           "x265enc speed-preset=veryfast key-int-max=20 option-string=bframes=3:b-pyramid=1 ! "
                           "video/x-h265,stream-format=byte-stream ! filesink location='" + raw + "'"));
    check_stream(raw, raw, "", "Main");
}

// The 322x242 size is no multiple of 8, the smallest coding block, so that stream must crop
// through the conformance window. The ten-bit case is the one that expects profile Main 10.
INSTANTIATE_TEST_SUITE_P(
    X265, H265Stream,
    ::testing::Values(X265Case{"pyramid", "b-pyramid=1:bframes=4", "yuv420p", 192, 128, "Main"},
                      X265Case{"slices", "slices=4:bframes=3", "yuv420p", 256, 192, "Main"},
                      X265Case{"wpp", "wpp=1:bframes=2", "yuv420p", 322, 242, "Main"},
                      X265Case{"weighted", "weightp=1:weightb=1:bframes=3", "yuv420p", 192, 128, "Main"},
                      X265Case{"scaling", "scaling-list=default", "yuv420p", 192, 128, "Main"},
                      X265Case{"ten_bit", "b-pyramid=1:bframes=4", "yuv420p10le", 192, 128, "Main 10"},
                      X265Case{"repeat_headers", "repeat-headers=1:bframes=2", "yuv420p", 200, 120, "Main"}),
    [](const ::testing::TestParamInfo<X265Case>& i) { return std::string(i.param.name); });

}  // namespace
