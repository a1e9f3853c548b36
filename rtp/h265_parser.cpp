/*
 * Turns H.265 NAL units into VPS, SPS, PPS and slice header structures; no picture data is
 * decoded. HEVCParse::parse_nal takes one unit, reads its two-byte header and picks the parser for
 * its type. Parameter sets that parse are kept in maps by id, and a slice header looks up its PPS
 * there and through it the SPS, so both have to arrive before the slices that use them. The
 * parsers share one BitstreamReader, which drops emulation prevention bytes and carries a failure
 * mark. A value out of range sets that mark, the helpers return early with what they have, and
 * their callers test bs.failed() before trusting or storing the result.
 */
#include "rtp/h265_parser.h"

#include <algorithm>
#include <new>

namespace HEVC {

namespace {

// Ranges of ITU-T H.265 for the values that size lists or shifts. A unit
// outside them is refused, so a hostile publisher cannot make us allocate
// by the gigabyte.
constexpr uint32_t kMaxSubLayersMinus1 = 6;
// Bounds the rows of layer_id_included_flag in a VPS: 1024 layer sets of at most 64 flags each,
// because vps_max_layer_id is a 6-bit field.
constexpr uint32_t kMaxLayerSetsMinus1 = 1023;
// Sub-layer HRD lists hold one entry more than this value, so 32 at most.
constexpr uint32_t kMaxCpbCntMinus1 = 31;
// Checked for each sub-layer entry read in the SPS. It also limits the short-term and long-term
// reference counts, which are compared with the stored value later.
constexpr uint32_t kMaxDpbSizeMinus1 = 15;
constexpr uint32_t kMaxShortTermRefPicSets = 64;
constexpr uint32_t kMaxLongTermRefPicsSps = 32;
// Key range of m_spsMap, which therefore never holds more than 16 entries; the PPS limit below
// does the same for m_ppsMap with 64.
constexpr uint32_t kMaxSpsId = 15;
constexpr uint32_t kMaxPpsId = 63;
// A reference list has this many entries plus one, so 15 at most. It applies to the PPS defaults
// as well as to a slice's override, since both end up as vector sizes.
constexpr uint32_t kMaxRefIdxMinus1 = 14;
constexpr uint32_t kMaxSliceHeaderExtension = 256;
// Log2 of the largest coding tree block: 6 means 64x64 luma samples.
constexpr uint32_t kMaxCtbLog2Size = 6;
// Sqrt(MaxLumaPs * 8) of the highest level, and the CTB count across it
constexpr uint32_t kMaxPicDimension = 16888;
// Rounded up: (16888 + 15) / 16 = 1056 blocks of 16 samples. It bounds tile columns and rows in a
// PPS, which is parsed without looking at the picture size in its SPS.
constexpr uint32_t kMaxCtbsPerDimension = (kMaxPicDimension + 15) / 16;

// true when v is in range; otherwise the reader is marked failed
bool within(BitstreamReader& bs, uint64_t v, uint64_t max) {
    // The parameters are 64 bits wide so that callers can add to a 32-bit value before the test
    // without the sum wrapping round to a small number.
    if (v <= max) return true;
    // Marking the reader, and not just returning false, lets a failure deep in a helper reach
    // parse_nal, which stores a parameter set only when the mark is clear.
    bs.fail();
    return false;
}

const uint8_t kLog2Table[256] = {
    0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
    6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
    6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
};

// H.265 puts slice segments in types 0 to 9 and 16 to 21. Types 10 to 15 and 22 to 31 are
// reserved, so parse_nal passes over them.
bool is_slice_type(uint32_t t) { return t <= 9 || (t >= 16 && t <= 21); }

// (PicWidthInCtbsY, PicHeightInCtbsY); the SPS bounds keep both small
void pic_size_in_ctbs(const SPS& sps, uint32_t& w, uint32_t& h) {
    // log2 of the CTB size is the smallest coding block size plus the difference to the largest.
    // With a coded 0 and a difference of 3 it is 0 + 3 + 3 = 6, a CTB of 64.
    const uint32_t log2_ctb = sps.log2_min_luma_coding_block_size_minus3 + 3 +
                              sps.log2_diff_max_min_luma_coding_block_size;
    // A shift by 32 or more is undefined in C++, hence the cap at 31.
    const uint32_t ctb = 1u << std::min(log2_ctb, 31u);
    // Division rounded up, because a partly covered block at the edge still counts. For 1920x1080
    // and a CTB of 64 this gives 30 columns and 16 + 1 = 17 rows. Testing the remainder avoids the
    // overflow that adding ctb - 1 first could cause.
    w = sps.pic_width_in_luma_samples / ctb + (sps.pic_width_in_luma_samples % ctb != 0);
    h = sps.pic_height_in_luma_samples / ctb + (sps.pic_height_in_luma_samples % ctb != 0);
}

}  // namespace

// ---------------------------------------------------------------- reader

BitstreamReader::BitstreamReader(const uint8_t* data, size_t length) : m_data(data), m_length(data ? length : 0) {}

// Returns the next bit, most significant first: m_bit runs from 7 down to 0 within the byte at
// m_byte. On leaving a byte it also steps over an emulation prevention byte, so stored 00 00 03 01
// is read as 00 00 01. Every other read goes through here, which is why none of them has to know
// about those bytes.
uint32_t BitstreamReader::getBit() {
    // At the end of the data the result is 0 and the position stays put. Loops over a short unit
    // therefore still finish, reading zeros.
    if (m_byte >= m_length) return 0;
    const uint32_t bit = (m_data[m_byte] >> m_bit) & 1u;
    if (m_bit > 0) {
        --m_bit;
        return bit;
    }
    // The position moves to the next byte before the emulation test, so the test sees the byte
    // about to be read, with the two stored bytes before it.
    m_bit = 7;
    ++m_byte;
    // the test looks at the stored bytes, so 00 00 03 03 keeps its second 03
    if (m_byte < m_length && m_byte >= 2 && m_data[m_byte] == 0x03 && m_data[m_byte - 1] == 0 &&
        m_data[m_byte - 2] == 0)
        ++m_byte;
    return bit;
}

// Collects n bits into a number, first bit highest: 1, 0, 1 gives 5. A count of 0 or less consumes
// nothing and returns 0. More than 32 is cut to 32, so longer runs of unused bits have to go
// through skipBits.
uint32_t BitstreamReader::getBits(int n) {
    if (n > 32) n = 32;
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | getBit();
    return v;
}

// Reads ahead without consuming. Byte and bit position are both saved and put back, which also
// undoes a step over an emulation prevention byte made during the read.
uint32_t BitstreamReader::showBits(int n) {
    const size_t byte = m_byte;
    const int bit = m_bit;
    const uint32_t v = getBits(n);
    m_byte = byte;
    m_bit = bit;
    return v;
}

// Goes bit by bit instead of adding to the position, because an emulation prevention byte inside
// the skipped range must not be counted as data.
void BitstreamReader::skipBits(int n) {
    for (int i = 0; i < n; ++i) getBit();
}

// Reads an unsigned Exp-Golomb code: count the zeros before the first 1, read that many more bits
// and add 2^zeros - 1. The bits 00101 have two zeros, then 01, so the value is 1 + 3 = 4.
uint32_t BitstreamReader::getGolombU() {
    int zeros = 0;
    while (getBit() == 0) {
        // 31 zeros is the longest prefix whose value fits in 32 bits; the largest result is 2^32 -
        // 2. After 32 zeros the code gives up and returns 0, which also ends the loop when the
        // data has run out and only zeros arrive.
        if (++zeros > 31) return 0;
    }
    const uint32_t b = getBits(zeros);
    return b + ((1u << zeros) - 1u);
}

// Maps the unsigned code to a signed one, odd values positive and even ones negative: 1, 2, 3, 4
// become 1, -1, 2, -2. The arithmetic is done in 64 bits because k can exceed the range of int32_t
// before it is halved.
int32_t BitstreamReader::getGolombS() {
    const int64_t k = getGolombU();
    return static_cast<int32_t>((k & 1) ? (k + 1) / 2 : -(k / 2));
}

// Stored bits left, counting the rest of the current byte. With 10 bytes, m_byte 8 and m_bit 5 it
// is 5 + 16 - 7 = 14: six bits of byte 8 and eight of byte 9. Emulation prevention bytes further
// on are included, so fewer bits may actually be readable.
size_t BitstreamReader::available() const {
    if (m_byte >= m_length) return 0;
    return static_cast<size_t>(m_bit) + 8 * (m_length - m_byte) - 7;
}

// Like available(), but stops at the next start code when the buffer holds more than one unit. The
// search begins after the current byte, which always counts as part of this unit. At byte 0, bit
// 7, with a start code at byte 4, the result is 7 + 32 - 7 = 32 bits.
size_t BitstreamReader::availableInNalU() const {
    for (size_t p = m_byte + 1; p + 3 <= m_length; ++p) {
        if (m_data[p] != 0 || m_data[p + 1] != 0) continue;
        // The four-byte form is recognised at its first zero, so that zero is not counted as data
        // of the current unit.
        const bool four = p + 4 <= m_length && m_data[p + 2] == 0 && m_data[p + 3] == 1;
        if (four || m_data[p + 2] == 1) return static_cast<size_t>(m_bit) + 8 * (p - m_byte) - 7;
    }
    return available();
}

// Position of the highest set bit, found by looking up the highest non-zero byte in the table and
// adding its offset. For 510, x >> 8 is 1, so the result is 8 + 0 = 8. An input of 0 gives 0.
uint32_t log2(uint32_t x) {
    if (x >> 24) return 24 + kLog2Table[x >> 24];
    if (x >> 16) return 16 + kLog2Table[x >> 16];
    if (x >> 8) return 8 + kLog2Table[x >> 8];
    return kLog2Table[x];
}

// Number of bits needed to tell n values apart, which is the width of several slice header fields.
// 510 gives 9, since 2^8 = 256 is less than 510; 256 gives exactly 8. For 0 or 1 the width is 0,
// and getBits(0) then reads nothing.
uint32_t ceil_log2(uint32_t n) {
    if (n <= 1) return 0;
    const uint32_t l = log2(n);
    return (1u << l) < n ? l + 1 : l;
}

// ---------------------------------------------------------------- resets

void VPS::toDefault() {
    // Copies just the NALUnit base part, so that it survives the assignment below, which sets
    // every member of the object back to its default. The other toDefault methods work the same
    // way.
    NALUnit head = *this;
    *this = VPS();
    static_cast<NALUnit&>(*this) = head;
}

void SPS::toDefault() {
    NALUnit head = *this;
    *this = SPS();
    static_cast<NALUnit&>(*this) = head;
}

void PPS::toDefault() {
    NALUnit head = *this;
    *this = PPS();
    static_cast<NALUnit&>(*this) = head;
}

void Slice::toDefault() {
    // The slice is rebuilt from its NAL header, then the whole base part is put back over it.
    NALUnit head = *this;
    *this = Slice(head.m_nalHeader);
    static_cast<NALUnit&>(*this) = head;
}

// ---------------------------------------------------------------- syntax structures

ProfileTierLevel processProfileTierLevel(uint32_t maxNumSubLayersMinus1, BitstreamReader& bs) {
    // Reads the profile, tier and level block shared by VPS and SPS. The general part has a fixed
    // length, and the sub-layer part depends on maxNumSubLayersMinus1, so a wrong count would
    // shift all that follows in the unit. A count above 6 marks the reader failed and returns
    // defaults.
    ProfileTierLevel ptl;
    if (!within(bs, maxNumSubLayersMinus1, kMaxSubLayersMinus1)) return ptl;
    ptl.general_profile_space = static_cast<uint8_t>(bs.getBits(2));
    ptl.general_tier_flag = static_cast<uint8_t>(bs.getBits(1));
    ptl.general_profile_idc = static_cast<uint8_t>(bs.getBits(5));
    for (auto& f : ptl.general_profile_compatibility_flag) f = static_cast<uint8_t>(bs.getBits(1));
    ptl.general_progressive_source_flag = static_cast<uint8_t>(bs.getBits(1));
    ptl.general_interlaced_source_flag = static_cast<uint8_t>(bs.getBits(1));
    ptl.general_non_packed_constraint_flag = static_cast<uint8_t>(bs.getBits(1));
    ptl.general_frame_only_constraint_flag = static_cast<uint8_t>(bs.getBits(1));
    // 44 constraint and reserved bits that are not kept. They need two calls only to mirror the
    // layout; skipping them is required because the level follows directly.
    bs.skipBits(32);
    bs.skipBits(12);
    ptl.general_level_idc = static_cast<uint8_t>(bs.getBits(8));

    const uint32_t n = maxNumSubLayersMinus1;
    ptl.sub_layer_profile_present_flag.resize(n);
    ptl.sub_layer_level_present_flag.resize(n);
    ptl.sub_layer_profile_space.resize(n);
    ptl.sub_layer_tier_flag.resize(n);
    ptl.sub_layer_profile_idc.resize(n);
    ptl.sub_layer_profile_compatibility_flag.resize(n);
    ptl.sub_layer_progressive_source_flag.resize(n);
    ptl.sub_layer_interlaced_source_flag.resize(n);
    ptl.sub_layer_non_packed_constraint_flag.resize(n);
    ptl.sub_layer_frame_only_constraint_flag.resize(n);
    // A sub-layer whose level is not coded keeps the value 1.
    ptl.sub_layer_level_idc.assign(n, 1);
    for (uint32_t i = 0; i < n; ++i) {
        ptl.sub_layer_profile_present_flag[i] = static_cast<uint8_t>(bs.getBits(1));
        ptl.sub_layer_level_present_flag[i] = static_cast<uint8_t>(bs.getBits(1));
    }
    // With at least one sub-layer the flag pairs are padded to eight, so this part always takes 16
    // bits. For n = 2 that is 4 bits of flags and 6 * 2 = 12 bits of padding. With n = 0 neither
    // flags nor padding are present.
    if (n > 0)
        for (uint32_t i = n; i < 8; ++i) bs.skipBits(2);
    for (uint32_t i = 0; i < n; ++i) {
        // The flags of all sub-layers come first and their data afterwards, which is why this is a
        // second loop. Profile and level are independent: either one can be present without the
        // other.
        if (ptl.sub_layer_profile_present_flag[i]) {
            ptl.sub_layer_profile_space[i] = static_cast<uint8_t>(bs.getBits(2));
            ptl.sub_layer_tier_flag[i] = static_cast<uint8_t>(bs.getBits(1));
            ptl.sub_layer_profile_idc[i] = static_cast<uint8_t>(bs.getBits(5));
            ptl.sub_layer_profile_compatibility_flag[i].resize(32);
            for (auto& f : ptl.sub_layer_profile_compatibility_flag[i]) f = static_cast<uint8_t>(bs.getBits(1));
            ptl.sub_layer_progressive_source_flag[i] = static_cast<uint8_t>(bs.getBits(1));
            ptl.sub_layer_interlaced_source_flag[i] = static_cast<uint8_t>(bs.getBits(1));
            ptl.sub_layer_non_packed_constraint_flag[i] = static_cast<uint8_t>(bs.getBits(1));
            ptl.sub_layer_frame_only_constraint_flag[i] = static_cast<uint8_t>(bs.getBits(1));
            bs.skipBits(32);
            bs.skipBits(12);
        }
        if (ptl.sub_layer_level_present_flag[i]) ptl.sub_layer_level_idc[i] = static_cast<uint8_t>(bs.getBits(8));
    }
    return ptl;
}

SubLayerHrdParameters processSubLayerHrdParameters(uint8_t subPicHrdParamsPresentFlag, uint32_t CpbCnt,
                                                   BitstreamReader& bs) {
    // Reads the bit rate and buffer size of each CPB. Despite its name, CpbCnt is the coded count
    // minus one, so a value of 0 still means one entry.
    SubLayerHrdParameters p;
    if (!within(bs, CpbCnt, kMaxCpbCntMinus1)) return p;
    const size_t n = CpbCnt + 1;
    p.bit_rate_value_minus1.resize(n);
    p.cpb_size_value_minus1.resize(n);
    p.cpb_size_du_value_minus1.resize(n);
    p.bit_rate_du_value_minus1.resize(n);
    p.cbr_flag.resize(n);
    for (size_t i = 0; i < n; ++i) {
        p.bit_rate_value_minus1[i] = bs.getGolombU();
        p.cpb_size_value_minus1[i] = bs.getGolombU();
        // The sub-picture values are in the stream only when the flag is set; otherwise their
        // entries stay 0 but the vectors keep the same length as the others.
        if (subPicHrdParamsPresentFlag) {
            p.cpb_size_du_value_minus1[i] = bs.getGolombU();
            p.bit_rate_du_value_minus1[i] = bs.getGolombU();
        }
        p.cbr_flag[i] = static_cast<uint8_t>(bs.getBits(1));
    }
    return p;
}

HrdParameters processHrdParameters(uint8_t commonInfPresentFlag, uint32_t maxNumSubLayersMinus1,
                                   BitstreamReader& bs) {
    // Reads the HRD block, used by the VPS and by the VUI of an SPS. Without common information
    // the NAL and VCL flags are not read. The loop over the sub-layers then follows in either
    // case, with one entry for each of maxNumSubLayersMinus1 + 1.
    HrdParameters h;
    if (!within(bs, maxNumSubLayersMinus1, kMaxSubLayersMinus1)) return h;
    if (commonInfPresentFlag) {
        h.nal_hrd_parameters_present_flag = static_cast<uint8_t>(bs.getBits(1));
        h.vcl_hrd_parameters_present_flag = static_cast<uint8_t>(bs.getBits(1));
        if (h.nal_hrd_parameters_present_flag || h.vcl_hrd_parameters_present_flag) {
            h.sub_pic_hrd_params_present_flag = static_cast<uint8_t>(bs.getBits(1));
            if (h.sub_pic_hrd_params_present_flag) {
                h.tick_divisor_minus2 = static_cast<uint8_t>(bs.getBits(8));
                h.du_cpb_removal_delay_increment_length_minus1 = static_cast<uint8_t>(bs.getBits(5));
                h.sub_pic_cpb_params_in_pic_timing_sei_flag = static_cast<uint8_t>(bs.getBits(1));
                h.dpb_output_delay_du_length_minus1 = static_cast<uint8_t>(bs.getBits(5));
            }
            h.bit_rate_scale = static_cast<uint8_t>(bs.getBits(4));
            h.cpb_size_scale = static_cast<uint8_t>(bs.getBits(4));
            if (h.sub_pic_hrd_params_present_flag) h.cpb_size_du_scale = static_cast<uint8_t>(bs.getBits(4));
            h.initial_cpb_removal_delay_length_minus1 = static_cast<uint8_t>(bs.getBits(5));
            h.au_cpb_removal_delay_length_minus1 = static_cast<uint8_t>(bs.getBits(5));
            h.dpb_output_delay_length_minus1 = static_cast<uint8_t>(bs.getBits(5));
        }
    }
    const size_t n = maxNumSubLayersMinus1 + 1;
    h.fixed_pic_rate_general_flag.resize(n);
    h.fixed_pic_rate_within_cvs_flag.resize(n);
    h.elemental_duration_in_tc_minus1.resize(n);
    h.low_delay_hrd_flag.resize(n);
    h.cpb_cnt_minus1.resize(n);
    // processSubLayerHrdParameters can mark the reader failed on a bad CPB count. The condition
    // stops the loop then, since the bit position no longer means anything.
    for (size_t i = 0; i < n && !bs.failed(); ++i) {
        h.fixed_pic_rate_general_flag[i] = static_cast<uint8_t>(bs.getBits(1));
        // A rate that is fixed in general is also fixed within the sequence, so the second flag is
        // not coded in that case and is set to 1 here. Reading a bit for it would shift the rest.
        h.fixed_pic_rate_within_cvs_flag[i] =
            h.fixed_pic_rate_general_flag[i] ? 1 : static_cast<uint8_t>(bs.getBits(1));
        if (h.fixed_pic_rate_within_cvs_flag[i])
            h.elemental_duration_in_tc_minus1[i] = bs.getGolombU();
        else
            h.low_delay_hrd_flag[i] = static_cast<uint8_t>(bs.getBits(1));
        // Relies on low_delay_hrd_flag being 0 when it was not read above; resize() filled it with
        // zeros. The CPB count is absent only when the flag was read as 1, and then stays 0, which
        // means one CPB.
        if (!h.low_delay_hrd_flag[i]) h.cpb_cnt_minus1[i] = bs.getGolombU();
        if (h.nal_hrd_parameters_present_flag)
            h.nal_sub_layer_hrd_parameters.push_back(
                processSubLayerHrdParameters(h.sub_pic_hrd_params_present_flag, h.cpb_cnt_minus1[i], bs));
        if (h.vcl_hrd_parameters_present_flag)
            h.vcl_sub_layer_hrd_parameters.push_back(
                processSubLayerHrdParameters(h.sub_pic_hrd_params_present_flag, h.cpb_cnt_minus1[i], bs));
    }
    return h;
}

// Reads the scaling lists for the four transform sizes, 4x4 up to 32x32. Values are stored as
// coded: neither the prediction from another matrix nor the summing of the coefficient deltas is
// carried out.
ScalingListData processScalingListData(BitstreamReader& bs) {
    ScalingListData s;
    s.scaling_list_pred_mode_flag.resize(4);
    s.scaling_list_pred_matrix_id_delta.resize(4);
    s.scaling_list_delta_coef.resize(4);
    s.scaling_list_dc_coef_minus8.resize(2);
    for (uint32_t sizeId = 0; sizeId < 4; ++sizeId) {
        // There are six matrices per size, but two for 32x32.
        const uint32_t matrices = sizeId == 3 ? 2 : 6;
        // At most 64 coefficients are coded: the formula gives 16, 64, 256 and 1024 for sizeId 0
        // to 3, cut to 16, 64, 64 and 64. The two larger sizes have a separate DC value, stored at
        // sizeId - 2.
        const uint32_t coefNum = std::min(64u, 1u << (4 + 2 * sizeId));
        s.scaling_list_pred_mode_flag[sizeId].resize(matrices);
        s.scaling_list_pred_matrix_id_delta[sizeId].resize(matrices);
        s.scaling_list_delta_coef[sizeId].resize(matrices);
        if (sizeId >= 2) s.scaling_list_dc_coef_minus8[sizeId - 2].resize(matrices);
        for (uint32_t m = 0; m < matrices; ++m) {
            s.scaling_list_pred_mode_flag[sizeId][m] = static_cast<uint8_t>(bs.getBits(1));
            // A flag of 0 means the matrix is copied from another one or from the defaults, so a
            // single delta is coded and the coefficient list stays empty.
            if (!s.scaling_list_pred_mode_flag[sizeId][m]) {
                s.scaling_list_pred_matrix_id_delta[sizeId][m] = bs.getGolombU();
                continue;
            }
            if (sizeId >= 2) s.scaling_list_dc_coef_minus8[sizeId - 2][m] = bs.getGolombS();
            auto& coefs = s.scaling_list_delta_coef[sizeId][m];
            coefs.resize(coefNum);
            for (auto& c : coefs) c = bs.getGolombS();
        }
    }
    return s;
}

ShortTermRefPicSet processShortTermRefPicSet(uint32_t stRpsIdx, uint32_t num_short_term_ref_pic_sets,
                                             const std::vector<ShortTermRefPicSet>& refPicSets,
                                             const SPS& sps, BitstreamReader& bs) {
    // Reads one short-term reference picture set, coded either as explicit POC deltas or as
    // changes to an earlier set. It serves two callers: parse_sps passes the index of the set
    // being read, and a slice header passes the number of sets in the SPS as index, meaning its
    // own extra set.
    ShortTermRefPicSet rps;
    // The first set has no earlier one to build on, so the flag is not coded for it. This also
    // covers a slice whose SPS has no sets at all, where the index is 0 too.
    if (stRpsIdx != 0) rps.inter_ref_pic_set_prediction_flag = static_cast<uint8_t>(bs.getBits(1));
    if (rps.inter_ref_pic_set_prediction_flag) {
        // Only a set in a slice header can choose its reference. In the SPS the value stays at its
        // default and the set just before is used.
        if (stRpsIdx == num_short_term_ref_pic_sets) rps.delta_idx_minus1 = bs.getGolombU();
        rps.delta_rps_sign = static_cast<uint8_t>(bs.getBits(1));
        rps.abs_delta_rps_minus1 = bs.getGolombU();
        // a reference before the first set has no meaning: the unit is refused
        if (!within(bs, rps.delta_idx_minus1 + uint64_t{1}, stRpsIdx)) return rps;
        const uint32_t refIdx = stRpsIdx - (rps.delta_idx_minus1 + 1);
        // While the SPS is being read, refPicSets holds just the sets finished so far. Comparing
        // refIdx + 1 with the size keeps the access below inside the vector.
        if (!within(bs, refIdx + uint64_t{1}, refPicSets.size())) return rps;
        const ShortTermRefPicSet& ref = refPicSets[refIdx];
        size_t count = 0;
        if (ref.inter_ref_pic_set_prediction_flag) {
            for (size_t j = 0; j < ref.used_by_curr_pic_flag.size(); ++j)
                if (ref.used_by_curr_pic_flag[j] || (j < ref.use_delta_flag.size() && ref.use_delta_flag[j])) ++count;
        } else {
            // An explicit reference with 3 negative and 1 positive pictures has 4 deltas, so 5
            // flag entries follow: one per delta and one for the reference itself.
            count = size_t{ref.num_negative_pics} + ref.num_positive_pics;
        }
        rps.used_by_curr_pic_flag.assign(count + 1, 0);
        // use_delta_flag is coded only when the picture is not used by the current one, so entries
        // that are not read have to stand at 1.
        rps.use_delta_flag.assign(count + 1, 1);
        for (size_t j = 0; j <= count; ++j) {
            rps.used_by_curr_pic_flag[j] = static_cast<uint8_t>(bs.getBits(1));
            if (!rps.used_by_curr_pic_flag[j]) rps.use_delta_flag[j] = static_cast<uint8_t>(bs.getBits(1));
        }
        return rps;
    }
    rps.num_negative_pics = bs.getGolombU();
    rps.num_positive_pics = bs.getGolombU();
    // Uses the limit of the highest sub-layer, the entry that is always read from the SPS. An SPS
    // without entries allows no pictures.
    const uint32_t dpb = sps.sps_max_dec_pic_buffering_minus1.empty()
                             ? 0
                             : sps.sps_max_dec_pic_buffering_minus1[sps.sps_max_sub_layers_minus1];
    // The order matters: the second test runs only if num_negative_pics is within dpb, so the
    // subtraction cannot wrap. With dpb 4 and 3 negative pictures, at most 1 positive one is
    // accepted. Both counts are bounded here before they size the vectors below.
    if (!within(bs, rps.num_negative_pics, dpb) || !within(bs, rps.num_positive_pics, dpb - rps.num_negative_pics))
        return rps;
    rps.delta_poc_s0_minus1.resize(rps.num_negative_pics);
    rps.used_by_curr_pic_s0_flag.resize(rps.num_negative_pics);
    for (uint32_t i = 0; i < rps.num_negative_pics; ++i) {
        // Deltas are kept as coded, each one relative to the previous picture in the list and
        // reduced by one; no absolute POC is worked out.
        rps.delta_poc_s0_minus1[i] = bs.getGolombU();
        rps.used_by_curr_pic_s0_flag[i] = static_cast<uint8_t>(bs.getBits(1));
    }
    rps.delta_poc_s1_minus1.resize(rps.num_positive_pics);
    rps.used_by_curr_pic_s1_flag.resize(rps.num_positive_pics);
    for (uint32_t i = 0; i < rps.num_positive_pics; ++i) {
        rps.delta_poc_s1_minus1[i] = bs.getGolombU();
        rps.used_by_curr_pic_s1_flag[i] = static_cast<uint8_t>(bs.getBits(1));
    }
    return rps;
}

VuiParameters processVuiParameters(uint32_t sps_max_sub_layers_minus1, BitstreamReader& bs) {
    // Reads the optional display, timing and HRD information at the end of an SPS. The fields have
    // no lengths of their own, so each presence flag has to be honoured exactly to stay in step
    // with the stream.
    VuiParameters v;
    v.aspect_ratio_info_present_flag = static_cast<uint8_t>(bs.getBits(1));
    if (v.aspect_ratio_info_present_flag) {
        v.aspect_ratio_idc = static_cast<uint8_t>(bs.getBits(8));
        // 255 is the value for an explicit aspect ratio; the other values refer to predefined
        // ratios and carry no width and height.
        if (v.aspect_ratio_idc == 255) {
            v.sar_width = static_cast<uint16_t>(bs.getBits(16));
            v.sar_height = static_cast<uint16_t>(bs.getBits(16));
        }
    }
    v.overscan_info_present_flag = static_cast<uint8_t>(bs.getBits(1));
    if (v.overscan_info_present_flag) v.overscan_appropriate_flag = static_cast<uint8_t>(bs.getBits(1));
    v.video_signal_type_present_flag = static_cast<uint8_t>(bs.getBits(1));
    if (v.video_signal_type_present_flag) {
        v.video_format = static_cast<uint8_t>(bs.getBits(3));
        v.video_full_range_flag = static_cast<uint8_t>(bs.getBits(1));
        v.colour_description_present_flag = static_cast<uint8_t>(bs.getBits(1));
        if (v.colour_description_present_flag) {
            v.colour_primaries = static_cast<uint8_t>(bs.getBits(8));
            v.transfer_characteristics = static_cast<uint8_t>(bs.getBits(8));
            v.matrix_coeffs = static_cast<uint8_t>(bs.getBits(8));
        }
    }
    v.chroma_loc_info_present_flag = static_cast<uint8_t>(bs.getBits(1));
    if (v.chroma_loc_info_present_flag) {
        v.chroma_sample_loc_type_top_field = bs.getGolombU();
        v.chroma_sample_loc_type_bottom_field = bs.getGolombU();
    }
    v.neutral_chroma_indication_flag = static_cast<uint8_t>(bs.getBits(1));
    v.field_seq_flag = static_cast<uint8_t>(bs.getBits(1));
    v.frame_field_info_present_flag = static_cast<uint8_t>(bs.getBits(1));
    v.default_display_window_flag = static_cast<uint8_t>(bs.getBits(1));
    if (v.default_display_window_flag) {
        v.def_disp_win_left_offset = bs.getGolombU();
        v.def_disp_win_right_offset = bs.getGolombU();
        v.def_disp_win_top_offset = bs.getGolombU();
        v.def_disp_win_bottom_offset = bs.getGolombU();
    }
    v.vui_timing_info_present_flag = static_cast<uint8_t>(bs.getBits(1));
    if (v.vui_timing_info_present_flag) {
        v.vui_num_units_in_tick = bs.getBits(32);
        v.vui_time_scale = bs.getBits(32);
        v.vui_poc_proportional_to_timing_flag = static_cast<uint8_t>(bs.getBits(1));
        if (v.vui_poc_proportional_to_timing_flag) v.vui_num_ticks_poc_diff_one_minus1 = bs.getGolombU();
        v.vui_hrd_parameters_present_flag = static_cast<uint8_t>(bs.getBits(1));
        if (v.vui_hrd_parameters_present_flag) {
            v.hrd_parameters = processHrdParameters(1, sps_max_sub_layers_minus1, bs);
            // After a failed HRD block the position is unreliable, so the remaining fields keep
            // their defaults. parse_sps sees the mark and refuses the whole unit.
            if (bs.failed()) return v;
        }
    }
    v.bitstream_restriction_flag = static_cast<uint8_t>(bs.getBits(1));
    if (v.bitstream_restriction_flag) {
        v.tiles_fixed_structure_flag = static_cast<uint8_t>(bs.getBits(1));
        v.motion_vectors_over_pic_boundaries_flag = static_cast<uint8_t>(bs.getBits(1));
        v.restricted_ref_pic_lists_flag = static_cast<uint8_t>(bs.getBits(1));
        v.min_spatial_segmentation_idc = bs.getGolombU();
        v.max_bytes_per_pic_denom = bs.getGolombU();
        v.max_bits_per_min_cu_denom = bs.getGolombU();
        v.log2_max_mv_length_horizontal = bs.getGolombU();
        v.log2_max_mv_length_vertical = bs.getGolombU();
    }
    return v;
}

uint32_t calcNumPocTotalCurr(const Slice& slice, const SPS& sps) {
    // The set is either the slice's own or one from the SPS, chosen by index. An index outside the
    // SPS list yields 0 pictures instead of a read past the vector.
    const ShortTermRefPicSet* rps = &slice.short_term_ref_pic_set;
    if (slice.short_term_ref_pic_set_sps_flag) {
        if (slice.short_term_ref_pic_set_idx >= sps.short_term_ref_pic_set.size()) return 0;
        rps = &sps.short_term_ref_pic_set[slice.short_term_ref_pic_set_idx];
    }
    uint32_t total = 0;
    // Taking the smaller of the count and the vector length keeps the loop in bounds when the two
    // differ, for instance in a structure that was only partly filled.
    const size_t s0 = std::min<size_t>(rps->num_negative_pics, rps->used_by_curr_pic_s0_flag.size());
    for (size_t i = 0; i < s0; ++i) total += rps->used_by_curr_pic_s0_flag[i] ? 1 : 0;
    const size_t s1 = std::min<size_t>(rps->num_positive_pics, rps->used_by_curr_pic_s1_flag.size());
    for (size_t i = 0; i < s1; ++i) total += rps->used_by_curr_pic_s1_flag[i] ? 1 : 0;

    // The first num_long_term_sps entries refer to candidates in the SPS, whose flags live there;
    // the rest have their flag in the slice. lt_idx_sps is resized together with
    // used_by_curr_pic_lt_flag, so this bound covers both vectors.
    const size_t lt = std::min<size_t>(size_t{slice.num_long_term_sps} + slice.num_long_term_pics,
                                       slice.used_by_curr_pic_lt_flag.size());
    for (size_t i = 0; i < lt; ++i) {
        if (i < slice.num_long_term_sps) {
            // an index beyond the SPS's list names no picture
            const uint32_t idx = slice.lt_idx_sps[i];
            if (idx < sps.used_by_curr_pic_lt_sps_flag.size() && sps.used_by_curr_pic_lt_sps_flag[idx]) ++total;
        } else if (slice.used_by_curr_pic_lt_flag[i]) {
            ++total;
        }
    }
    return total;
}

// ---------------------------------------------------------------- parser

int HEVCParse::get_frame_type() const { return m_lastSlice ? static_cast<int>(m_lastSlice->slice_type) : -1; }

// Reads the 16-bit NAL header: one zero bit, 6 bits of type, 6 of layer id and 3 of temporal id
// plus one. The bytes 26 01 give type 19, layer 0 and temporal id plus one of 1.
void HEVCParse::parse_nal_hdr(BitstreamReader& bs, NALHeader& header) {
    bs.skipBits(1);
    header.nal_unit_type = static_cast<NALUnitType>(bs.getBits(6));
    header.nuh_layer_id = static_cast<uint8_t>(bs.getBits(6));
    header.nuh_temporal_id_plus1 = static_cast<uint8_t>(bs.getBits(3));
}

// Entry point for one NAL unit, starting at its header and without a start code. Parameter sets
// replace an earlier one with the same id, but only after parsing without failure, so a bad unit
// leaves the stored one in use. The results are held by shared pointers and each unit gets a new
// object, so one handed out before is not changed by later units.
void HEVCParse::parse_nal(const uint8_t* data, size_t length) {
    try {
        BitstreamReader bs(data, length);
        NALHeader header;
        parse_nal_hdr(bs, header);
        const uint32_t type = header.nal_unit_type;
        if (is_slice_type(type)) {
            auto slice = std::make_shared<Slice>(header);
            parse_slice(slice, bs);
            // Unlike a parameter set, a slice is kept even if its header could not be read;
            // m_processFailed in the slice tells the two cases apart.
            m_lastSlice = slice;
        } else if (type == NAL_VPS) {
            auto vps = std::make_shared<VPS>();
            parse_vps(vps, bs);
            if (!bs.failed()) m_vpsMap[vps->vps_video_parameter_set_id] = vps;
        } else if (type == NAL_SPS) {
            auto sps = std::make_shared<SPS>();
            parse_sps(sps, bs);
            if (!bs.failed()) m_spsMap[sps->sps_seq_parameter_set_id] = sps;
        } else if (type == NAL_PPS) {
            auto pps = std::make_shared<PPS>();
            parse_pps(pps, bs);
            if (!bs.failed()) m_ppsMap[pps->pps_pic_parameter_set_id] = pps;
        }
        // AUD, SEI and reserved types change nothing
    } catch (...) {
        // out of memory or a library failure: the unit is dropped, the state stays
    }
}

uint8_t HEVCParse::parse_vps(const VPSPtr& vps, BitstreamReader& bs) {
    // Fills the VPS field by field in stream order. The return value is the extension flag, and 0
    // is returned for a refused unit as well, so success has to be judged by bs.failed(). The SPS
    // and PPS parsers follow the same rule.
    VPS& v = *vps;
    v.vps_video_parameter_set_id = static_cast<uint8_t>(bs.getBits(4));
    bs.skipBits(2);
    v.vps_max_layers_minus1 = static_cast<uint8_t>(bs.getBits(6));
    v.vps_max_sub_layers_minus1 = static_cast<uint8_t>(bs.getBits(3));
    v.vps_temporal_id_nesting_flag = static_cast<uint8_t>(bs.getBits(1));
    bs.skipBits(16);
    // Three bits can hold 7, but 6 is the highest valid value. The check comes before the count is
    // used for reading and for vector sizes.
    if (!within(bs, v.vps_max_sub_layers_minus1, kMaxSubLayersMinus1)) return 0;
    v.profile_tier_level = processProfileTierLevel(v.vps_max_sub_layers_minus1, bs);
    v.vps_sub_layer_ordering_info_present_flag = static_cast<uint8_t>(bs.getBits(1));
    const size_t layers = size_t{v.vps_max_sub_layers_minus1} + 1;
    v.vps_max_dec_pic_buffering_minus1.assign(layers, 0);
    v.vps_max_num_reorder_pics.assign(layers, 0);
    v.vps_max_latency_increase_plus1.assign(layers, 0);
    // When the flag is 0, one set of values is coded, for the highest sub-layer. The loop then
    // starts at the last index and the lower entries stay 0.
    for (size_t i = v.vps_sub_layer_ordering_info_present_flag ? 0 : v.vps_max_sub_layers_minus1; i < layers; ++i) {
        v.vps_max_dec_pic_buffering_minus1[i] = bs.getGolombU();
        v.vps_max_num_reorder_pics[i] = bs.getGolombU();
        v.vps_max_latency_increase_plus1[i] = bs.getGolombU();
    }
    v.vps_max_layer_id = static_cast<uint8_t>(bs.getBits(6));
    v.vps_num_layer_sets_minus1 = bs.getGolombU();
    if (!within(bs, v.vps_num_layer_sets_minus1, kMaxLayerSetsMinus1)) return 0;
    v.layer_id_included_flag.resize(size_t{v.vps_num_layer_sets_minus1} + 1);
    // Layer set 0 has no flags in the stream, so its row stays empty and the loop begins at 1.
    for (size_t i = 1; i < v.layer_id_included_flag.size(); ++i) {
        auto& row = v.layer_id_included_flag[i];
        row.resize(size_t{v.vps_max_layer_id} + 1);
        for (auto& f : row) f = static_cast<uint8_t>(bs.getBits(1));
    }
    v.vps_timing_info_present_flag = static_cast<uint8_t>(bs.getBits(1));
    if (v.vps_timing_info_present_flag) {
        v.vps_num_units_in_tick = bs.getBits(32);
        v.vps_time_scale = bs.getBits(32);
        v.vps_poc_proportional_to_timing_flag = static_cast<uint8_t>(bs.getBits(1));
        if (v.vps_poc_proportional_to_timing_flag) v.vps_num_ticks_poc_diff_one_minus1 = bs.getGolombU();
        v.vps_num_hrd_parameters = bs.getGolombU();
        // The count is limited by the number of layer sets, itself checked above, before it sizes
        // the vectors.
        if (!within(bs, v.vps_num_hrd_parameters, uint64_t{v.vps_num_layer_sets_minus1} + 1)) return 0;
        v.hrd_layer_set_idx.resize(v.vps_num_hrd_parameters);
        v.cprms_present_flag.resize(v.vps_num_hrd_parameters);
        for (uint32_t i = 0; i < v.vps_num_hrd_parameters; ++i) {
            v.hrd_layer_set_idx[i] = bs.getGolombU();
            // The first HRD block always carries the common information, so its flag is not coded
            // and is set to 1.
            v.cprms_present_flag[i] = i == 0 ? 1 : static_cast<uint8_t>(bs.getBits(1));
            v.hrd_parameters.push_back(processHrdParameters(v.cprms_present_flag[i], v.vps_max_sub_layers_minus1, bs));
            if (bs.failed()) return 0;
        }
    }
    v.vps_extension_flag = static_cast<uint8_t>(bs.getBits(1));
    return v.vps_extension_flag;
}

uint8_t HEVCParse::parse_sps(const SPSPtr& sps, BitstreamReader& bs) {
    // Fills the SPS. Values that later size a vector or a shift, here or in a slice header, are
    // checked as soon as they are read. Slice parsing depends on this: it uses the stored SPS
    // without repeating those checks.
    SPS& s = *sps;
    s.sps_video_parameter_set_id = static_cast<uint8_t>(bs.getBits(4));
    s.sps_max_sub_layers_minus1 = static_cast<uint8_t>(bs.getBits(3));
    s.sps_temporal_id_nesting_flag = static_cast<uint8_t>(bs.getBits(1));
    if (!within(bs, s.sps_max_sub_layers_minus1, kMaxSubLayersMinus1)) return 0;
    s.profile_tier_level = processProfileTierLevel(s.sps_max_sub_layers_minus1, bs);
    s.sps_seq_parameter_set_id = bs.getGolombU();
    if (!within(bs, s.sps_seq_parameter_set_id, kMaxSpsId)) return 0;
    s.chroma_format_idc = bs.getGolombU();
    // Separate colour planes exist only with 4:4:4 chroma, format 3, so the flag is coded just for
    // that one.
    if (s.chroma_format_idc == 3) s.separate_colour_plane_flag = static_cast<uint8_t>(bs.getBits(1));
    s.pic_width_in_luma_samples = bs.getGolombU();
    s.pic_height_in_luma_samples = bs.getGolombU();
    if (!within(bs, s.pic_width_in_luma_samples, kMaxPicDimension) ||
        !within(bs, s.pic_height_in_luma_samples, kMaxPicDimension))
        return 0;
    s.conformance_window_flag = static_cast<uint8_t>(bs.getBits(1));
    if (s.conformance_window_flag) {
        s.conf_win_left_offset = bs.getGolombU();
        s.conf_win_right_offset = bs.getGolombU();
        s.conf_win_top_offset = bs.getGolombU();
        s.conf_win_bottom_offset = bs.getGolombU();
    }
    s.bit_depth_luma_minus8 = bs.getGolombU();
    s.bit_depth_chroma_minus8 = bs.getGolombU();
    s.log2_max_pic_order_cnt_lsb_minus4 = bs.getGolombU();
    s.sps_sub_layer_ordering_info_present_flag = static_cast<uint8_t>(bs.getBits(1));
    const size_t layers = size_t{s.sps_max_sub_layers_minus1} + 1;
    s.sps_max_dec_pic_buffering_minus1.assign(layers, 0);
    s.sps_max_num_reorder_pics.assign(layers, 0);
    s.sps_max_latency_increase_plus1.assign(layers, 0);
    // As in the VPS, without the flag only the entry of the highest sub-layer is coded. That is
    // the one used to bound the reference pictures, both in the sets and in slice headers.
    for (size_t i = s.sps_sub_layer_ordering_info_present_flag ? 0 : s.sps_max_sub_layers_minus1; i < layers; ++i) {
        s.sps_max_dec_pic_buffering_minus1[i] = bs.getGolombU();
        s.sps_max_num_reorder_pics[i] = bs.getGolombU();
        s.sps_max_latency_increase_plus1[i] = bs.getGolombU();
        // bounds the reference picture sets read below
        if (!within(bs, s.sps_max_dec_pic_buffering_minus1[i], kMaxDpbSizeMinus1)) return 0;
    }
    s.log2_min_luma_coding_block_size_minus3 = bs.getGolombU();
    s.log2_diff_max_min_luma_coding_block_size = bs.getGolombU();
    // CtbLog2SizeY sizes a shift and the CTB counts of the slices
    if (!within(bs, s.log2_min_luma_coding_block_size_minus3, kMaxCtbLog2Size - 3) ||
        !within(bs, uint64_t{s.log2_min_luma_coding_block_size_minus3} + 3 + s.log2_diff_max_min_luma_coding_block_size,
                kMaxCtbLog2Size))
        return 0;
    s.log2_min_luma_transform_block_size_minus2 = bs.getGolombU();
    s.log2_diff_max_min_luma_transform_block_size = bs.getGolombU();
    s.max_transform_hierarchy_depth_inter = bs.getGolombU();
    s.max_transform_hierarchy_depth_intra = bs.getGolombU();
    s.scaling_list_enabled_flag = static_cast<uint8_t>(bs.getBits(1));
    if (s.scaling_list_enabled_flag) {
        s.sps_scaling_list_data_present_flag = static_cast<uint8_t>(bs.getBits(1));
        if (s.sps_scaling_list_data_present_flag) s.scaling_list_data = processScalingListData(bs);
    }
    s.amp_enabled_flag = static_cast<uint8_t>(bs.getBits(1));
    s.sample_adaptive_offset_enabled_flag = static_cast<uint8_t>(bs.getBits(1));
    s.pcm_enabled_flag = static_cast<uint8_t>(bs.getBits(1));
    if (s.pcm_enabled_flag) {
        s.pcm_sample_bit_depth_luma_minus1 = static_cast<uint8_t>(bs.getBits(4));
        s.pcm_sample_bit_depth_chroma_minus1 = static_cast<uint8_t>(bs.getBits(4));
        s.log2_min_pcm_luma_coding_block_size_minus3 = bs.getGolombU();
        s.log2_diff_max_min_pcm_luma_coding_block_size = bs.getGolombU();
        s.pcm_loop_filter_disabled_flag = static_cast<uint8_t>(bs.getBits(1));
    }
    s.num_short_term_ref_pic_sets = bs.getGolombU();
    if (!within(bs, s.num_short_term_ref_pic_sets, kMaxShortTermRefPicSets)) return 0;
    // Later sets can be predicted from earlier ones, so sets are appended one at a time and only
    // when complete. The helper also reads the DPB limit from s, which must already be filled in
    // at this point.
    s.short_term_ref_pic_set.reserve(s.num_short_term_ref_pic_sets);
    for (uint32_t i = 0; i < s.num_short_term_ref_pic_sets; ++i) {
        ShortTermRefPicSet rps = processShortTermRefPicSet(i, s.num_short_term_ref_pic_sets, s.short_term_ref_pic_set, s, bs);
        if (bs.failed()) return 0;
        s.short_term_ref_pic_set.push_back(std::move(rps));
    }
    s.long_term_ref_pics_present_flag = static_cast<uint8_t>(bs.getBits(1));
    if (s.long_term_ref_pics_present_flag) {
        s.num_long_term_ref_pics_sps = bs.getGolombU();
        if (!within(bs, s.num_long_term_ref_pics_sps, kMaxLongTermRefPicsSps)) return 0;
        // an lsb wider than a 32-bit field cannot be read
        if (s.num_long_term_ref_pics_sps > 0 && !within(bs, uint64_t{s.log2_max_pic_order_cnt_lsb_minus4} + 4, 32))
            return 0;
        s.lt_ref_pic_poc_lsb_sps.resize(s.num_long_term_ref_pics_sps);
        s.used_by_curr_pic_lt_sps_flag.resize(s.num_long_term_ref_pics_sps);
        for (uint32_t i = 0; i < s.num_long_term_ref_pics_sps; ++i) {
            // The field width comes from the SPS itself: a coded 4 means 8 bits. Slice headers use
            // the same width for their POC values.
            s.lt_ref_pic_poc_lsb_sps[i] = bs.getBits(static_cast<int>(s.log2_max_pic_order_cnt_lsb_minus4 + 4));
            s.used_by_curr_pic_lt_sps_flag[i] = static_cast<uint8_t>(bs.getBits(1));
        }
    }
    s.sps_temporal_mvp_enabled_flag = static_cast<uint8_t>(bs.getBits(1));
    s.strong_intra_smoothing_enabled_flag = static_cast<uint8_t>(bs.getBits(1));
    s.vui_parameters_present_flag = static_cast<uint8_t>(bs.getBits(1));
    if (s.vui_parameters_present_flag) {
        s.vui_parameters = processVuiParameters(s.sps_max_sub_layers_minus1, bs);
        if (bs.failed()) return 0;
    }
    s.sps_extension_flag = static_cast<uint8_t>(bs.getBits(1));
    return s.sps_extension_flag;
}

uint8_t HEVCParse::parse_pps(const PPSPtr& pps, BitstreamReader& bs) {
    // Fills the PPS. The SPS it names is not looked up here but when a slice uses it, so a PPS may
    // arrive before its SPS.
    PPS& p = *pps;
    p.pps_pic_parameter_set_id = bs.getGolombU();
    p.pps_seq_parameter_set_id = bs.getGolombU();
    // Both ids are checked before the rest is read: one becomes the key in m_ppsMap, the other is
    // later used to search m_spsMap.
    if (!within(bs, p.pps_pic_parameter_set_id, kMaxPpsId) || !within(bs, p.pps_seq_parameter_set_id, kMaxSpsId))
        return 0;
    p.dependent_slice_segments_enabled_flag = static_cast<uint8_t>(bs.getBits(1));
    p.output_flag_present_flag = static_cast<uint8_t>(bs.getBits(1));
    p.num_extra_slice_header_bits = static_cast<uint8_t>(bs.getBits(3));
    p.sign_data_hiding_enabled_flag = static_cast<uint8_t>(bs.getBits(1));
    p.cabac_init_present_flag = static_cast<uint8_t>(bs.getBits(1));
    p.num_ref_idx_l0_default_active_minus1 = bs.getGolombU();
    p.num_ref_idx_l1_default_active_minus1 = bs.getGolombU();
    // Slices without an override take these defaults as their list sizes, so they get the same
    // limit as the override values.
    if (!within(bs, p.num_ref_idx_l0_default_active_minus1, kMaxRefIdxMinus1) ||
        !within(bs, p.num_ref_idx_l1_default_active_minus1, kMaxRefIdxMinus1))
        return 0;
    p.init_qp_minus26 = bs.getGolombS();
    p.constrained_intra_pred_flag = static_cast<uint8_t>(bs.getBits(1));
    p.transform_skip_enabled_flag = static_cast<uint8_t>(bs.getBits(1));
    p.cu_qp_delta_enabled_flag = static_cast<uint8_t>(bs.getBits(1));
    p.diff_cu_qp_delta_depth = p.cu_qp_delta_enabled_flag ? bs.getGolombU() : 0;
    p.pps_cb_qp_offset = bs.getGolombS();
    p.pps_cr_qp_offset = bs.getGolombS();
    p.pps_slice_chroma_qp_offsets_present_flag = static_cast<uint8_t>(bs.getBits(1));
    p.weighted_pred_flag = static_cast<uint8_t>(bs.getBits(1));
    p.weighted_bipred_flag = static_cast<uint8_t>(bs.getBits(1));
    p.transquant_bypass_enabled_flag = static_cast<uint8_t>(bs.getBits(1));
    p.tiles_enabled_flag = static_cast<uint8_t>(bs.getBits(1));
    p.entropy_coding_sync_enabled_flag = static_cast<uint8_t>(bs.getBits(1));
    if (p.tiles_enabled_flag) {
        p.num_tile_columns_minus1 = bs.getGolombU();
        p.num_tile_rows_minus1 = bs.getGolombU();
        if (!within(bs, p.num_tile_columns_minus1, kMaxCtbsPerDimension - 1) ||
            !within(bs, p.num_tile_rows_minus1, kMaxCtbsPerDimension - 1))
            return 0;
        p.uniform_spacing_flag = static_cast<uint8_t>(bs.getBits(1));
        if (!p.uniform_spacing_flag) {
            // One size fewer than there are columns is coded, since the last column takes what
            // remains of the picture; the vector therefore has num_tile_columns_minus1 entries.
            // Rows work the same way.
            p.column_width_minus1.resize(p.num_tile_columns_minus1);
            for (auto& w : p.column_width_minus1) w = bs.getGolombU();
            p.row_height_minus1.resize(p.num_tile_rows_minus1);
            for (auto& h : p.row_height_minus1) h = bs.getGolombU();
        }
        p.loop_filter_across_tiles_enabled_flag = static_cast<uint8_t>(bs.getBits(1));
    } else {
        // Without tiles these two flags are not in the stream and are given the value 1.
        p.uniform_spacing_flag = 1;
        p.loop_filter_across_tiles_enabled_flag = 1;
    }
    p.pps_loop_filter_across_slices_enabled_flag = static_cast<uint8_t>(bs.getBits(1));
    p.deblocking_filter_control_present_flag = static_cast<uint8_t>(bs.getBits(1));
    if (p.deblocking_filter_control_present_flag) {
        p.deblocking_filter_override_enabled_flag = static_cast<uint8_t>(bs.getBits(1));
        p.pps_deblocking_filter_disabled_flag = static_cast<uint8_t>(bs.getBits(1));
        if (!p.pps_deblocking_filter_disabled_flag) {
            p.pps_beta_offset_div2 = bs.getGolombS();
            p.pps_tc_offset_div2 = bs.getGolombS();
        }
    }
    p.pps_scaling_list_data_present_flag = static_cast<uint8_t>(bs.getBits(1));
    if (p.pps_scaling_list_data_present_flag) p.scaling_list_data = processScalingListData(bs);
    p.lists_modification_present_flag = static_cast<uint8_t>(bs.getBits(1));
    p.log2_parallel_merge_level_minus2 = bs.getGolombU();
    p.slice_segment_header_extension_present_flag = static_cast<uint8_t>(bs.getBits(1));
    p.pps_extension_flag = static_cast<uint8_t>(bs.getBits(1));
    return p.pps_extension_flag;
}

void HEVCParse::parse_slice(const SlicePtr& slice, BitstreamReader& bs) {
    // The header parser leaves through several early returns. This one test after it catches any
    // failure that was marked in the reader, whichever helper found it.
    parse_slice_hdr(slice, bs);
    if (bs.failed()) slice->m_processFailed = 1;
}

void HEVCParse::parse_slice_data(const SlicePtr&, BitstreamReader&) {}

void HEVCParse::parse_slice_hdr(const SlicePtr& slicePtr, BitstreamReader& bs) {
    // Reads the slice segment header. Which fields exist and how wide they are depends on the PPS
    // and SPS, so the reading stops at once if either is not in the maps. The order of the steps
    // is that of the stream, and later fields depend on earlier ones, such as the reference counts
    // on the slice type.
    Slice& s = *slicePtr;
    const uint32_t type = s.m_nalHeader.nal_unit_type;
    s.first_slice_segment_in_pic_flag = static_cast<uint8_t>(bs.getBits(1));
    // Types 16 to 23 are the random access pictures, and only they carry this flag.
    if (type >= 16 && type <= 23) s.no_output_of_prior_pics_flag = static_cast<uint8_t>(bs.getBits(1));
    s.slice_pic_parameter_set_id = bs.getGolombU();

    auto pit = m_ppsMap.find(s.slice_pic_parameter_set_id);
    if (pit == m_ppsMap.end()) {
        s.m_processFailed = 1;
        return;
    }
    // Holding the shared pointer, not a reference into the map, keeps the PPS alive for the rest
    // of the function.
    const PPSPtr pps = pit->second;
    auto sit = m_spsMap.find(pps->pps_seq_parameter_set_id);
    if (sit == m_spsMap.end()) {
        s.m_processFailed = 1;
        return;
    }
    const SPSPtr sps = sit->second;
    // Marks the slice directly, because some refusals, such as a POC field that is too wide, do
    // not go through within() and leave the reader's mark clear.
    auto failed = [&s]() { s.m_processFailed = 1; };

    uint32_t ctbs_w = 0, ctbs_h = 0;
    pic_size_in_ctbs(*sps, ctbs_w, ctbs_h);
    s.dependent_slice_segment_flag = 0;
    if (!s.first_slice_segment_in_pic_flag) {
        if (pps->dependent_slice_segments_enabled_flag) s.dependent_slice_segment_flag = static_cast<uint8_t>(bs.getBits(1));
        // The address is as wide as needed for the number of CTBs in the picture. 1920x1080 with
        // 64x64 CTBs has 30 * 17 = 510 of them, so 9 bits. The first segment has no address field.
        s.slice_segment_address = bs.getBits(static_cast<int>(ceil_log2(ctbs_w * ctbs_h)));
    }

    // A dependent segment takes these fields from the slice segment before it, so none of them is
    // in its header and they keep their defaults here. The entry points and the extension below
    // are coded for both kinds.
    if (!s.dependent_slice_segment_flag) {
        s.slice_reserved_flag.resize(pps->num_extra_slice_header_bits);
        for (auto& f : s.slice_reserved_flag) f = bs.getBits(1);
        s.slice_type = bs.getGolombU();
        if (pps->output_flag_present_flag) s.pic_output_flag = static_cast<uint8_t>(bs.getBits(1));
        if (sps->separate_colour_plane_flag) s.colour_plane_id = static_cast<uint8_t>(bs.getBits(2));

        // IDR pictures start a new POC count and use no reference pictures, so this block is
        // absent for them.
        if (type != NAL_IDR_W_RADL && type != NAL_IDR_N_LP) {
            const uint32_t lsb_bits = sps->log2_max_pic_order_cnt_lsb_minus4 + 4;
            // Refused before the width is used: the field is at most 31 bits here.
            if (sps->log2_max_pic_order_cnt_lsb_minus4 > 27) return failed();
            s.slice_pic_order_cnt_lsb = bs.getBits(static_cast<int>(lsb_bits));
            s.short_term_ref_pic_set_sps_flag = static_cast<uint8_t>(bs.getBits(1));
            if (!s.short_term_ref_pic_set_sps_flag) {
                // The set coded in the slice is numbered after those of the SPS. Passing the count
                // as the index tells the helper to read delta_idx_minus1 for a predicted set.
                s.short_term_ref_pic_set = processShortTermRefPicSet(
                    sps->num_short_term_ref_pic_sets, sps->num_short_term_ref_pic_sets, sps->short_term_ref_pic_set, *sps, bs);
                if (bs.failed()) return failed();
            } else if (sps->num_short_term_ref_pic_sets > 1) {
                // The index has just enough bits for the number of sets: 5 sets take 3 bits. With
                // a single set nothing is coded.
                s.short_term_ref_pic_set_idx =
                    static_cast<uint8_t>(bs.getBits(static_cast<int>(ceil_log2(sps->num_short_term_ref_pic_sets))));
            }
            if (sps->long_term_ref_pics_present_flag) {
                if (sps->num_long_term_ref_pics_sps > 0) s.num_long_term_sps = bs.getGolombU();
                s.num_long_term_pics = bs.getGolombU();
                // The vector is not empty here, since only an SPS that parsed to the end is in the
                // map, and parse_sps gives it one entry per sub-layer.
                const uint32_t dpb = sps->sps_max_dec_pic_buffering_minus1[sps->sps_max_sub_layers_minus1];
                // Both counts are checked before the five vectors are sized. The sum is made in 64
                // bits so that two large coded values cannot wrap to a small one.
                if (!within(bs, s.num_long_term_sps, sps->num_long_term_ref_pics_sps) ||
                    !within(bs, uint64_t{s.num_long_term_sps} + s.num_long_term_pics, dpb))
                    return failed();
                const size_t n = size_t{s.num_long_term_sps} + s.num_long_term_pics;
                s.lt_idx_sps.resize(n);
                s.poc_lsb_lt.resize(n);
                s.used_by_curr_pic_lt_flag.resize(n);
                s.delta_poc_msb_present_flag.resize(n);
                s.delta_poc_msb_cycle_lt.resize(n);
                // 0 when the SPS has no more than one candidate; the index is then not coded and
                // stays 0.
                const int lt_bits = static_cast<int>(ceil_log2(sps->num_long_term_ref_pics_sps));
                for (size_t i = 0; i < n; ++i) {
                    if (i < s.num_long_term_sps) {
                        if (sps->num_long_term_ref_pics_sps > 1) s.lt_idx_sps[i] = bs.getBits(lt_bits);
                    } else {
                        s.poc_lsb_lt[i] = bs.getBits(static_cast<int>(lsb_bits));
                        s.used_by_curr_pic_lt_flag[i] = static_cast<uint8_t>(bs.getBits(1));
                    }
                    s.delta_poc_msb_present_flag[i] = static_cast<uint8_t>(bs.getBits(1));
                    if (s.delta_poc_msb_present_flag[i]) s.delta_poc_msb_cycle_lt[i] = bs.getGolombU();
                }
            }
            if (sps->sps_temporal_mvp_enabled_flag) s.slice_temporal_mvp_enabled_flag = static_cast<uint8_t>(bs.getBits(1));
        }
        if (sps->sample_adaptive_offset_enabled_flag) {
            s.slice_sao_luma_flag = static_cast<uint8_t>(bs.getBits(1));
            s.slice_sao_chroma_flag = static_cast<uint8_t>(bs.getBits(1));
        }
        // The PPS defaults are set first, and an override replaces them. For a P slice only list 0
        // can be overridden, so the list 1 value checked below is still the PPS default, which has
        // already passed the same limit.
        s.num_ref_idx_l0_active_minus1 = pps->num_ref_idx_l0_default_active_minus1;
        s.num_ref_idx_l1_active_minus1 = pps->num_ref_idx_l1_default_active_minus1;
        const bool is_b = s.slice_type == 0;
        const bool is_p = s.slice_type == 1;
        if (is_p || is_b) {
            s.num_ref_idx_active_override_flag = static_cast<uint8_t>(bs.getBits(1));
            if (s.num_ref_idx_active_override_flag) {
                s.num_ref_idx_l0_active_minus1 = bs.getGolombU();
                if (is_b) s.num_ref_idx_l1_active_minus1 = bs.getGolombU();
                if (!within(bs, s.num_ref_idx_l0_active_minus1, kMaxRefIdxMinus1) ||
                    !within(bs, s.num_ref_idx_l1_active_minus1, kMaxRefIdxMinus1))
                    return failed();
            }
            // With one picture or none there is nothing to reorder, so the block is absent. The
            // call needs the reference picture fields read above, and the entry width inside it is
            // derived from the same count.
            if (pps->lists_modification_present_flag && calcNumPocTotalCurr(s, *sps) > 1)
                s.ref_pic_lists_modification = parse_refPicListModification(bs, slicePtr);
            if (is_b) s.mvd_l1_zero_flag = static_cast<uint8_t>(bs.getBits(1));
            if (pps->cabac_init_present_flag) s.cabac_init_flag = static_cast<uint8_t>(bs.getBits(1));
            if (s.slice_temporal_mvp_enabled_flag) {
                if (is_b) s.collocated_from_l0_flag = static_cast<uint8_t>(bs.getBits(1));
                // The index is coded only if the chosen list has more than one entry. With
                // num_ref_idx_l0_active_minus1 at 0 the list has one picture and the choice is
                // clear.
                if ((s.collocated_from_l0_flag && s.num_ref_idx_l0_active_minus1 > 0) ||
                    (!s.collocated_from_l0_flag && s.num_ref_idx_l1_active_minus1 > 0))
                    s.collocated_ref_idx = bs.getGolombU();
            }
            if ((pps->weighted_pred_flag && is_p) || (pps->weighted_bipred_flag && is_b))
                s.pred_weight_table = parse_predWeightTable(bs, slicePtr);
            s.five_minus_max_num_merge_cand = bs.getGolombU();
        }
        s.slice_qp_delta = bs.getGolombS();
        if (pps->pps_slice_chroma_qp_offsets_present_flag) {
            s.slice_cb_qp_offset = bs.getGolombS();
            s.slice_cr_qp_offset = bs.getGolombS();
        }
        if (pps->deblocking_filter_override_enabled_flag)
            s.deblocking_filter_override_flag = static_cast<uint8_t>(bs.getBits(1));
        if (s.deblocking_filter_override_flag) {
            s.slice_deblocking_filter_disabled_flag = static_cast<uint8_t>(bs.getBits(1));
            if (!s.slice_deblocking_filter_disabled_flag) {
                s.slice_beta_offset_div2 = bs.getGolombS();
                s.slice_tc_offset_div2 = bs.getGolombS();
            }
        } else {
            // Without an override the slice follows the PPS. This has to be settled before the
            // loop filter condition below, which tests the flag.
            s.slice_deblocking_filter_disabled_flag = pps->pps_deblocking_filter_disabled_flag;
        }
        if (pps->pps_loop_filter_across_slices_enabled_flag &&
            (s.slice_sao_luma_flag || s.slice_sao_chroma_flag || !s.slice_deblocking_filter_disabled_flag))
            s.slice_loop_filter_across_slices_enabled_flag = bs.getBits(1);
    }

    if (pps->tiles_enabled_flag || pps->entropy_coding_sync_enabled_flag) {
        s.num_entry_point_offsets = bs.getGolombU();
        // one entry per tile, per CTB row, or per CTB row of every tile column
        const uint64_t cols = uint64_t{pps->num_tile_columns_minus1} + 1;
        const uint64_t rows = uint64_t{pps->num_tile_rows_minus1} + 1;
        uint64_t limit;
        if (pps->tiles_enabled_flag && pps->entropy_coding_sync_enabled_flag)
            limit = cols * ctbs_h;
        else if (pps->tiles_enabled_flag)
            limit = cols * rows;
        else
            limit = ctbs_h;
        // A coded 0 means no offsets, and the limit is one less than the number of substreams: 2x2
        // tiles allow 3, and wavefront rows in a picture 17 CTBs high allow 16. The SPS accepts a
        // height of 0, which makes limit 0; the test keeps limit - 1 from wrapping then.
        if (!within(bs, s.num_entry_point_offsets, limit > 0 ? limit - 1 : 0)) return failed();
        if (s.num_entry_point_offsets > 0) {
            s.offset_len_minus1 = bs.getGolombU();
            s.entry_point_offset_minus1.resize(s.num_entry_point_offsets);
            // Each offset has offset_len_minus1 + 1 bits, and getBits delivers no more than 32.
            if (s.offset_len_minus1 > 31) return failed();
            for (auto& e : s.entry_point_offset_minus1) e = bs.getBits(static_cast<int>(s.offset_len_minus1 + 1));
        }
    }

    if (pps->slice_segment_header_extension_present_flag) {
        // The extension bytes are opaque here and are stored as they come. They still have to be
        // read through the bit reader, since the position need not be at a byte boundary.
        s.slice_segment_header_extension_length = bs.getGolombU();
        if (!within(bs, s.slice_segment_header_extension_length, kMaxSliceHeaderExtension)) return failed();
        s.slice_segment_header_extension_data_byte.resize(s.slice_segment_header_extension_length);
        for (auto& b : s.slice_segment_header_extension_data_byte) b = static_cast<uint8_t>(bs.getBits(8));
    }
}

RefPicListModification HEVCParse::parse_refPicListModification(BitstreamReader& bs, const SlicePtr& slicePtr) {
    // Reads the explicit order of the reference lists. The caller must have set the slice type,
    // the active counts and the reference picture fields first, because list lengths and entry
    // width come from them. PPS and SPS are looked up again by the slice's ids.
    RefPicListModification m;
    const Slice& s = *slicePtr;
    auto pit = m_ppsMap.find(s.slice_pic_parameter_set_id);
    if (pit == m_ppsMap.end()) return m;
    auto sit = m_spsMap.find(pit->second->pps_seq_parameter_set_id);
    if (sit == m_spsMap.end()) return m;
    // Each entry picks one of the available pictures, so 3 pictures need 2 bits per entry.
    const int bits = static_cast<int>(ceil_log2(calcNumPocTotalCurr(s, *sit->second)));
    m.ref_pic_list_modification_flag_l0 = static_cast<uint8_t>(bs.getBits(1));
    if (m.ref_pic_list_modification_flag_l0) {
        m.list_entry_l0.resize(size_t{s.num_ref_idx_l0_active_minus1} + 1);
        for (auto& e : m.list_entry_l0) e = bs.getBits(bits);
    }
    if (s.slice_type == 0) {
        m.ref_pic_list_modification_flag_l1 = static_cast<uint8_t>(bs.getBits(1));
        if (m.ref_pic_list_modification_flag_l1) {
            m.list_entry_l1.resize(size_t{s.num_ref_idx_l1_active_minus1} + 1);
            for (auto& e : m.list_entry_l1) e = bs.getBits(bits);
        }
    }
    return m;
}

PredWeightTable HEVCParse::parse_predWeightTable(BitstreamReader& bs, const SlicePtr& slicePtr) {
    // Reads the weights for weighted prediction. Values are stored as coded, as deltas to the
    // defaults that follow from the denominators. Like the list modification, it relies on the
    // slice type and active counts being set.
    PredWeightTable t;
    const Slice& s = *slicePtr;
    auto pit = m_ppsMap.find(s.slice_pic_parameter_set_id);
    if (pit == m_ppsMap.end()) return t;
    auto sit = m_spsMap.find(pit->second->pps_seq_parameter_set_id);
    if (sit == m_spsMap.end()) return t;
    const SPS& sps = *sit->second;
    // ChromaArrayType: separate colour planes are coded as monochrome
    const bool chroma = sps.chroma_format_idc != 0 && !sps.separate_colour_plane_flag;
    t.luma_log2_weight_denom = bs.getGolombU();
    if (chroma) t.delta_chroma_log2_weight_denom = bs.getGolombS();

    // Reads one list. All luma flags come first, then all chroma flags, then the weights entry by
    // entry, so the flags have to be stored before any weight can be read.
    auto read_list = [&](size_t n, std::vector<uint8_t>& luma_flag, std::vector<uint8_t>& chroma_flag,
                         std::vector<int32_t>& dlw, std::vector<int32_t>& lo,
                         std::vector<std::array<int32_t, 2>>& dcw, std::vector<std::array<int32_t, 2>>& dco) {
        // Every vector gets n zeroed entries, so an entry without a flag has zero deltas, and all
        // vectors can be indexed with the same reference index.
        luma_flag.assign(n, 0);
        chroma_flag.assign(n, 0);
        dlw.assign(n, 0);
        lo.assign(n, 0);
        dcw.assign(n, {0, 0});
        dco.assign(n, {0, 0});
        for (auto& f : luma_flag) f = static_cast<uint8_t>(bs.getBits(1));
        // Without chroma the flags are not coded and stay 0, which also turns off the chroma
        // weights in the loop below.
        if (chroma)
            for (auto& f : chroma_flag) f = static_cast<uint8_t>(bs.getBits(1));
        for (size_t i = 0; i < n; ++i) {
            if (luma_flag[i]) {
                dlw[i] = bs.getGolombS();
                lo[i] = bs.getGolombS();
            }
            if (chroma_flag[i]) {
                // Two passes, one for each chroma component, with weight and offset alternating.
                for (int j = 0; j < 2; ++j) {
                    dcw[i][j] = bs.getGolombS();
                    dco[i][j] = bs.getGolombS();
                }
            }
        }
    };
    read_list(size_t{s.num_ref_idx_l0_active_minus1} + 1, t.luma_weight_l0_flag, t.chroma_weight_l0_flag,
              t.delta_luma_weight_l0, t.luma_offset_l0, t.delta_chroma_weight_l0, t.delta_chroma_offset_l0);
    // Only B slices, type 0, have a second list; for P slices the list 1 vectors stay empty.
    if (s.slice_type == 0)
        read_list(size_t{s.num_ref_idx_l1_active_minus1} + 1, t.luma_weight_l1_flag, t.chroma_weight_l1_flag,
                  t.delta_luma_weight_l1, t.luma_offset_l1, t.delta_chroma_weight_l1, t.delta_chroma_offset_l1);
    return t;
}

}  // namespace HEVC
