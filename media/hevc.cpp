/*
 * Builds and reads the HEVC decoder configuration record carried in an RTMP/FLV video sequence
 * header. A parameter-set NAL is copied, stripped of its emulation-prevention bytes and walked bit
 * by bit; the few fields the record needs are merged into it, and the rest is read just to stay
 * aligned. The merges take a maximum, a minimum or an AND, so hvcc_init has to run first to supply
 * neutral starting values. Writing goes init, parsers, hvcc_nalu_data, hvcc_encoder; reading goes
 * init, hvcc_decoder, then the same parsers over the NALs it found.
 */
#include "media/hevc.h"

#include <algorithm>
#include <climits>

#include "media/avc.h"
#include "media/bit_reader.h"

namespace {

// Ranges of ITU-T H.265 that bound what the walks below loop over or store.
constexpr unsigned kMaxSubLayersMinus1 = 6;
// Also sizes num_delta in hvcc_parse_sps, so the check against it must come before that array is
// filled.
constexpr uint64_t kMaxStRefPicSets = 64;
constexpr uint64_t kMaxRefPics = 16;        // num_negative_pics / num_positive_pics
constexpr uint64_t kMaxLongTermRefPics = 32;
constexpr uint64_t kMaxCpbCntMinus1 = 31;
constexpr uint64_t kMaxBitDepthMinus8 = 8;
constexpr uint64_t kMaxPocLsbMinus4 = 12;
constexpr uint64_t kMaxPicSide = 16888;    // level 6.2: sqrt(8 * MaxLumaPs)

// The reader holds raw pointers into bytes, so an Rbsp is filled in place by open_rbsp and must
// not be copied, moved or have its string changed while br is in use.
struct Rbsp {
    std::string bytes;
    bit_reader_t br;
};

// Works on a copy because stripping edits the buffer in place, while the caller's NAL must keep
// its original bytes for the record. The reader is set up after the resize, so its end is the
// stripped length.
void open_rbsp(std::string_view nal, Rbsp& r) {
    r.bytes.assign(nal);
    size_t len = r.bytes.size();
    strip_emulation_prevention(reinterpret_cast<uint8_t*>(r.bytes.data()), len);
    r.bytes.resize(len);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(r.bytes.data());
    r.br.init(p, p + len);
}

// Reads the 96 bits of general profile, tier and level, merges them, then steps over the sub-layer
// entries so that the caller can go on with the field that follows. The merge comes before the
// sub-layer walk, so it stays in the record even if that walk overruns and the result is false.
bool parse_ptl(bit_reader_t& br, HEVCDecoderConfigurationRecord* rec, unsigned max_sub_layers_minus1) {
    HVCCProfileTierLevel p;
    p.profile_space = static_cast<uint8_t>(br.read(2));
    p.tier_flag = static_cast<uint8_t>(br.read(1));
    p.profile_idc = static_cast<uint8_t>(br.read(5));
    p.profile_compatibility_flags = static_cast<uint32_t>(br.read(32));
    uint64_t hi = br.read(16);
    // The upper 16 bits were read in a statement of their own, which fixes the order of the two
    // reads; together they make the 48-bit field.
    p.constraint_indicator_flags = (hi << 32) | br.read(32);
    p.level_idc = static_cast<uint8_t>(br.read(8));
    if (br.overrun) return false;
    hvcc_update_ptl(rec, &p);

    // hvcc_parse_ptl passes its argument on unchecked, and the arrays below have eight entries.
    // The VPS and SPS parsers have already limited theirs to 6.
    if (max_sub_layers_minus1 > 7) max_sub_layers_minus1 = 7;
    bool profile_present[8] = {}, level_present[8] = {};
    if (max_sub_layers_minus1 > 0) {
        for (unsigned i = 0; i < max_sub_layers_minus1; ++i) {
            profile_present[i] = br.read(1) != 0;
            level_present[i] = br.read(1) != 0;
        }
        // Once there is any sub-layer, the flag pairs are padded to eight. With a value of 2, two
        // pairs take 4 bits and six padding pairs take 12, 16 bits in all; with 0 neither part is
        // present.
        for (unsigned i = max_sub_layers_minus1; i < 8; ++i) br.read(2);
    }
    for (unsigned i = 0; i < max_sub_layers_minus1; ++i) {
        // A sub-layer profile is as long as the general one without its level: 2+1+5+32+48 = 88
        // bits.
        if (profile_present[i]) br.skip(88);
        if (level_present[i]) br.skip(8);
    }
    return !br.overrun;
}

// Steps over cpb_cnt_minus1 + 1 entries, so a count of 0 still reads one. The caller has limited
// the count to 31, and an overrun ends the loop early.
bool skip_sub_layer_hrd(bit_reader_t& br, uint64_t cpb_cnt_minus1, bool sub_pic) {
    for (uint64_t i = 0; i <= cpb_cnt_minus1 && !br.overrun; ++i) {
        br.read_golomb();
        br.read_golomb();
        if (sub_pic) {
            br.read_golomb();
            br.read_golomb();
        }
        br.read(1);
    }
    return !br.overrun;
}

// Nothing here is kept; the structure has to be walked exactly because further VUI fields follow
// it. The nal and vcl flags decide how many sub-layer lists each temporal layer carries: none, one
// or two.
bool skip_hrd(bit_reader_t& br, bool common_inf, unsigned max_sub_layers_minus1) {
    bool nal = false, vcl = false, sub_pic = false;
    if (common_inf) {
        nal = br.read(1) != 0;
        vcl = br.read(1) != 0;
        if (nal || vcl) {
            sub_pic = br.read(1) != 0;
            if (sub_pic) br.read(19);
            br.read(8);
            if (sub_pic) br.read(4);
            br.read(15);
        }
    }
    for (unsigned i = 0; i <= max_sub_layers_minus1; ++i) {
        bool within_cvs = true;
        // The second flag is in the stream only when the first is 0; a first flag of 1 implies it.
        if (!br.read(1)) within_cvs = br.read(1) != 0;
        bool low_delay = false;
        if (within_cvs) br.read_golomb();
        else low_delay = br.read(1) != 0;
        uint64_t cpb = 0;
        // With low delay set no count is coded, and cpb stays 0, which means one entry per list.
        if (!low_delay) cpb = br.read_golomb();
        // Checked before the lists are walked, so a corrupt count cannot drive a long loop.
        if (br.overrun || cpb > kMaxCpbCntMinus1) return false;
        if (nal && !skip_sub_layer_hrd(br, cpb, sub_pic)) return false;
        if (vcl && !skip_sub_layer_hrd(br, cpb, sub_pic)) return false;
    }
    return !br.overrun;
}

// Keeps two things, the frame rate and the minimum spatial segmentation; the other fields are read
// for their length. The order of the reads is the syntax itself, so none can be moved or dropped.
bool parse_vui(bit_reader_t& br, HEVCDecoderConfigurationRecord* rec, unsigned max_sub_layers_minus1) {
    // 255 marks an explicit aspect ratio, sent as two 16-bit numbers. The && matters: the 8-bit
    // code exists only if the flag before it is set.
    if (br.read(1) && br.read(8) == 255) br.read(32);
    if (br.read(1)) br.read(1);
    if (br.read(1)) {
        br.read(4);
        if (br.read(1)) br.read(24);
    }
    if (br.read(1)) {
        br.read_golomb();
        br.read_golomb();
    }
    br.read(3);
    if (br.read(1)) {
        for (int i = 0; i < 4; ++i) br.read_golomb();
    }
    if (br.read(1)) {
        uint64_t units = br.read(32);
        uint64_t scale = br.read(32);
        if (br.overrun) return false;
        // Ticks per second over ticks per frame, cut to a whole number below: 60000 / 1001 gives
        // 59.94 and is stored as 59. A zero divisor gives 0.
        double q = units ? static_cast<double>(scale) / static_cast<double>(units) : 0.0;
        // The range test guards the cast, which is undefined for a double that int32_t cannot
        // hold; such a quotient is stored as 0.
        rec->fps = (q < static_cast<double>(INT_MAX)) ? static_cast<int32_t>(q) : 0;
        if (br.read(1)) br.read_golomb();
        if (br.read(1) && !skip_hrd(br, true, max_sub_layers_minus1)) return false;
    }
    if (br.read(1)) {
        br.read(3);
        uint64_t mss = br.read_golomb();
        if (br.overrun) return false;
        // The smallest value among the parameter sets wins. The starting 4097 lies above the
        // accepted range, so the first valid value replaces it.
        if (mss <= 4095 && mss < rec->min_spatial_segmentation_idc)
            rec->min_spatial_segmentation_idc = static_cast<uint16_t>(mss);
        for (int i = 0; i < 4; ++i) br.read_golomb();
    }
    return !br.overrun;
}

// Walks four block sizes with six matrices each, except that the largest size has just matrices 0
// and 3, hence the step of 3. A clear flag means the list is copied from a reference and one
// number follows in place of coefficients.
void skip_scaling_list_data(bit_reader_t& br) {
    for (int size = 0; size < 4; ++size) {
        for (int m = 0; m < 6; m += (size == 3) ? 3 : 1) {
            if (br.overrun) return;
            if (!br.read(1)) {
                br.read_golomb();
                continue;
            }
            // Gives 16, 64, 64, 64 for sizes 0 to 3: the shift yields 16, 64, 256 and 1024, and
            // larger blocks still code 64 values. Sizes 2 and 3 send a separate DC value first.
            int coefs = std::min(64, 1 << (4 + (size << 1)));
            if (size > 1) br.read_golomb();
            for (int k = 0; k < coefs && !br.overrun; ++k) br.read_golomb();
        }
    }
}

uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
unsigned be16(const uint8_t* p) { return (static_cast<unsigned>(p[0]) << 8) | p[1]; }

// Masks to one byte, which lets put16 and put32 pass wider values down. All multi-byte fields come
// out big-endian.
void put8(std::string& out, unsigned v) { out.push_back(static_cast<char>(v & 0xFF)); }
void put16(std::string& out, unsigned v) {
    put8(out, v >> 8);
    put8(out, v);
}
void put32(std::string& out, uint32_t v) {
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}

// The count written must match the units that follow it, so the smaller of the declared and the
// stored number is used, both when validating and when writing.
size_t units_written(const HVCCNALUnitArray& a) { return std::min<size_t>(a.numNalus, a.nalUnits.size()); }

}  // namespace

// Sets the neutral element of each merge: all ones for the fields that are ANDed, 0 for those that
// take a maximum, and a value above the valid range for the one that takes a minimum. A length
// size of 3 stands for 4-byte NAL lengths.
int hvcc_init(HEVCDecoderConfigurationRecord* r) {
    if (!r) return -1;
    r->configurationVersion = 1;
    r->general_profile_space = 0;
    r->general_tier_flag = 0;
    r->general_profile_idc = 0;
    r->general_profile_compatibility_flags = 0xFFFFFFFFu;
    r->general_constraint_indicator_flags = 0xFFFFFFFFFFFFull;
    r->general_level_idc = 0;
    r->min_spatial_segmentation_idc = 4097;
    r->parallelismType = 0;
    r->chromaFormat = 0;
    r->bitDepthLumaMinus8 = 0;
    r->bitDepthChromaMinus8 = 0;
    r->avgFrameRate = 0;
    r->constantFrameRate = 0;
    r->numTemporalLayers = 0;
    r->temporalIdNested = 0;
    r->lengthSizeMinusOne = 3;
    r->numOfArrays = 0;
    for (auto& a : r->arrays) a = HVCCNALUnitArray{};
    r->fps = 0;
    r->width = 0;
    r->height = 0;
    return 0;
}

// Widens the record until it covers this parameter set too: highest tier, profile and level, and
// only those compatibility and constraint bits that all merged sets share. The profile space is
// simply the last one seen.
void hvcc_update_ptl(HEVCDecoderConfigurationRecord* r, const HVCCProfileTierLevel* p) {
    if (!r || !p) return;
    r->general_profile_space = p->profile_space;
    // Levels of different tiers do not compare, so a higher tier brings its own level along. A
    // record at tier 0, level 120 becomes level 93 on tier 1, level 93, but keeps 120 on tier 0,
    // level 93. This must run before the tier itself is updated below.
    if (r->general_tier_flag < p->tier_flag) r->general_level_idc = p->level_idc;
    else r->general_level_idc = std::max(r->general_level_idc, p->level_idc);
    r->general_tier_flag = std::max(r->general_tier_flag, p->tier_flag);
    r->general_profile_idc = std::max(r->general_profile_idc, p->profile_idc);
    r->general_profile_compatibility_flags &= p->profile_compatibility_flags;
    r->general_constraint_indicator_flags &= p->constraint_indicator_flags;
}

// Reads straight from the given bytes, with no emulation-prevention stripping, so the caller
// supplies stripped data. On return pos is just past the structure, or at size * 8 if the data ran
// out, which is the only sign of failure.
void hvcc_parse_ptl(const uint8_t* data, size_t& pos, size_t size, HEVCDecoderConfigurationRecord* r,
                    unsigned max_sub_layers_minus1) {
    if (!data || !r) return;
    bit_reader_t br;
    br.init(data, data + size);
    // A start beyond the data places the reader at its end, so the first read overruns instead of
    // touching memory outside the buffer.
    if (pos / 8 >= size) {
        br.next = br.end;
    } else {
        // Splits the bit position into byte and bit: 20 becomes byte 2, bit 4.
        br.next = data + pos / 8;
        br.bit_offset = static_cast<uint32_t>(pos % 8);
    }
    parse_ptl(br, r, max_sub_layers_minus1);
    pos = br.overrun ? size * 8 : static_cast<size_t>(br.next - data) * 8 + br.bit_offset;
}

int hvcc_parse_vps(std::string_view vps, HEVCDecoderConfigurationRecord* r) {
    if (vps.empty() || !r) return -1;
    Rbsp rb;
    open_rbsp(vps, rb);
    bit_reader_t& br = rb.br;
    // The 2-byte NAL header, then 12 bits of VPS fields ahead of the sub-layer count.
    br.read(16 + 12);
    unsigned v = static_cast<unsigned>(br.read(3));
    br.read(1 + 16);
    if (br.overrun || v > kMaxSubLayersMinus1) return -1;
    r->numTemporalLayers = std::max<uint8_t>(r->numTemporalLayers, static_cast<uint8_t>(v + 1));
    return parse_ptl(br, r, v) ? 0 : -1;
}

// Merges profile, layers, chroma format, displayed size and bit depths, then walks on through the
// reference picture sets because the VUI, with the frame rate, comes after them. Each field is
// stored as soon as it is accepted, so a failure further on leaves the earlier ones set.
int hvcc_parse_sps(std::string_view sps, HEVCDecoderConfigurationRecord* r) {
    if (sps.empty() || !r) return -1;
    Rbsp rb;
    open_rbsp(sps, rb);
    bit_reader_t& br = rb.br;
    br.read(16 + 4);
    unsigned s = static_cast<unsigned>(br.read(3));
    unsigned nesting = static_cast<unsigned>(br.read(1));
    if (br.overrun || s > kMaxSubLayersMinus1) return -1;
    r->numTemporalLayers = std::max<uint8_t>(r->numTemporalLayers, static_cast<uint8_t>(s + 1));
    r->temporalIdNested = static_cast<uint8_t>(nesting);
    if (!parse_ptl(br, r, s)) return -1;

    br.read_golomb();  // sps_seq_parameter_set_id
    uint64_t chroma = br.read_golomb();
    if (br.overrun || chroma > 3) return -1;
    r->chromaFormat = static_cast<uint8_t>(chroma);
    // The extra bit exists only for 4:4:4, so the short circuit keeps the reader aligned for the
    // other formats.
    bool separate_planes = (chroma == 3) && br.read(1);
    uint64_t pic_w = br.read_golomb();
    uint64_t pic_h = br.read_golomb();
    uint64_t left = 0, right = 0, top = 0, bottom = 0;
    if (br.read(1)) {
        left = br.read_golomb();
        right = br.read_golomb();
        top = br.read_golomb();
        bottom = br.read_golomb();
    }
    uint64_t depth_luma = br.read_golomb();
    uint64_t depth_chroma = br.read_golomb();
    uint64_t poc_lsb = br.read_golomb();
    if (br.overrun) return -1;
    if (pic_w == 0 || pic_h == 0 || pic_w > kMaxPicSide || pic_h > kMaxPicSide) return -1;
    // Separately coded planes count as monochrome, which makes the cropping unit one luma sample.
    const unsigned chroma_array_type = separate_planes ? 0 : static_cast<unsigned>(chroma);
    const uint64_t sub_w = (chroma_array_type == 1 || chroma_array_type == 2) ? 2 : 1;
    const uint64_t sub_h = (chroma_array_type == 1) ? 2 : 1;
    // Bounding each offset first keeps the sums and products in the next test from wrapping around
    // in 64 bits.
    if (left > pic_w || right > pic_w || top > pic_h || bottom > pic_h) return -1;
    if (sub_w * (left + right) >= pic_w || sub_h * (top + bottom) >= pic_h) return -1;
    // Offsets are in chroma units. A 4:2:0 picture coded as 1920x1088 with a bottom offset of 4
    // gives 1088 - 2 * 4 = 1080 lines. The test above makes the result at least 1.
    r->width = static_cast<int32_t>(pic_w - sub_w * (left + right));
    r->height = static_cast<int32_t>(pic_h - sub_h * (top + bottom));
    if (depth_luma > kMaxBitDepthMinus8 || depth_chroma > kMaxBitDepthMinus8 || poc_lsb > kMaxPocLsbMinus4)
        return -1;
    r->bitDepthLumaMinus8 = static_cast<uint8_t>(depth_luma);
    r->bitDepthChromaMinus8 = static_cast<uint8_t>(depth_chroma);

    // With the flag clear, one set of three values is sent, for the highest sub-layer; otherwise
    // there is one for each.
    const unsigned first = br.read(1) ? 0 : s;
    for (unsigned i = first; i <= s; ++i) {
        br.read_golomb();
        br.read_golomb();
        br.read_golomb();
    }
    for (int i = 0; i < 6; ++i) br.read_golomb();
    // The second flag, and the lists after it, are present only if the first is set.
    if (br.read(1) && br.read(1)) skip_scaling_list_data(br);
    br.read(2);
    if (br.read(1)) {
        br.read(8);
        br.read_golomb();
        br.read_golomb();
        br.read(1);
    }
    uint64_t sets = br.read_golomb();
    if (br.overrun || sets > kMaxStRefPicSets) return -1;
    // Holds the number of pictures in each set, because a predicted set is as long as the one
    // before it dictates.
    uint64_t num_delta[kMaxStRefPicSets + 1] = {};
    for (uint64_t i = 0; i < sets; ++i) {
        bool inter = i > 0 && br.read(1);
        if (inter) {
            br.read(1);
            br.read_golomb();
            uint64_t n = 0;
            // One flag group for each picture of the previous set and one for that set itself,
            // hence <=. A set can thus grow by one at most: from 32 in an explicit first set to 95
            // in the 64th, which bounds this loop.
            for (uint64_t j = 0; j <= num_delta[i - 1] && !br.overrun; ++j) {
                bool used = br.read(1) != 0;
                // The second flag is coded only when the first is 0, and otherwise counts as 1.
                bool use_delta = used || br.read(1);
                if (use_delta) ++n;
            }
            num_delta[i] = n;
        } else {
            uint64_t neg = br.read_golomb();
            uint64_t pos = br.read_golomb();
            if (br.overrun || neg > kMaxRefPics || pos > kMaxRefPics) return -1;
            num_delta[i] = neg + pos;
            for (uint64_t k = 0; k < neg + pos; ++k) {
                br.read_golomb();
                br.read(1);
            }
        }
        if (br.overrun) return -1;
    }
    if (br.read(1)) {
        uint64_t lt = br.read_golomb();
        if (br.overrun || lt > kMaxLongTermRefPics) return -1;
        // Each entry is as wide as the picture order count's low bits: a coded 4 means 8 bits.
        const unsigned bits = static_cast<unsigned>(std::min<uint64_t>(poc_lsb + 4, 16));
        for (uint64_t i = 0; i < lt; ++i) {
            br.read(bits);
            br.read(1);
        }
    }
    br.read(2);
    if (br.read(1) && !parse_vui(br, r, s)) return -1;
    return br.overrun ? -1 : 0;
}

// Reads only as far as the tile and wavefront flags, from which the parallelism type follows. The
// last PPS parsed decides it, with no merging.
int hvcc_parse_pps(std::string_view pps, HEVCDecoderConfigurationRecord* r) {
    if (pps.empty() || !r) return -1;
    Rbsp rb;
    open_rbsp(pps, rb);
    bit_reader_t& br = rb.br;
    br.read(16);
    br.read_golomb();
    br.read_golomb();
    br.read(7);
    br.read_golomb();
    br.read_golomb();
    br.read_golomb();  // init_qp_minus26, se(v) has the same length
    br.read(2);
    if (br.read(1)) br.read_golomb();
    br.read_golomb();
    br.read_golomb();
    br.read(4);
    bool tiles = br.read(1) != 0;
    bool sync = br.read(1) != 0;
    if (br.overrun) return -1;
    // 0 is mixed or unknown, 1 slices, 2 tiles, 3 wavefronts.
    r->parallelismType = (tiles && sync) ? 0 : sync ? 3 : tiles ? 2 : 1;
    return 0;
}

// Stores a copy of the NAL as the only unit of its array, replacing what was there. numOfArrays
// counts calls and ignores the index, so a fresh record has to be filled at 0, 1, 2 and so on,
// once each.
int hvcc_nalu_data(HEVCDecoderConfigurationRecord* r, int index, uint8_t type, std::string_view nal) {
    if (!r || index < 0 || index >= kHvccMaxArrays) return -1;
    HVCCNALUnitArray& a = r->arrays[static_cast<size_t>(index)];
    a.array_completeness = 0;
    a.NAL_unit_type = type;
    a.numNalus = 1;
    a.nalUnits.assign(1, std::string(nal));
    if (r->numOfArrays < kHvccMaxArrays) ++r->numOfArrays;
    return 0;
}

// Appends the byte form to out. Validation of the arrays is finished before the first byte is
// written, so a failure leaves out as it was. The record itself is changed: frame rate fields are
// zeroed and the segmentation fields normalised.
int hvcc_encoder(HEVCDecoderConfigurationRecord* r, std::string& out) {
    if (!r) return -1;
    r->configurationVersion = 1;
    // Still at its starting value, so no SPS gave a segmentation limit; without one the
    // parallelism type says nothing and is cleared as well.
    if (r->min_spatial_segmentation_idc > 4096) {
        r->min_spatial_segmentation_idc = 0;
        r->parallelismType = 0;
    } else if (r->min_spatial_segmentation_idc == 0) {
        r->parallelismType = 0;
    }
    r->avgFrameRate = 0;
    r->constantFrameRate = 0;
    if (r->numOfArrays == 0 || r->numOfArrays > kHvccMaxArrays) return -1;

    size_t vps = 0, sps = 0, pps = 0;
    for (int i = 0; i < r->numOfArrays; ++i) {
        const HVCCNALUnitArray& a = r->arrays[static_cast<size_t>(i)];
        const size_t n = units_written(a);
        for (size_t k = 0; k < n; ++k)
            if (a.nalUnits[k].size() > 0xFFFF) return -1;
        if (a.NAL_unit_type == 32) vps += n;
        else if (a.NAL_unit_type == 33) sps += n;
        else if (a.NAL_unit_type == 34) pps += n;
    }
    // At least one of each parameter set is required; the upper limits are the numbers of ids HEVC
    // allows for each kind.
    if (vps < 1 || vps > 16 || sps < 1 || sps > 32 || pps < 1 || pps > 256) return -1;

    put8(out, r->configurationVersion);
    put8(out, ((r->general_profile_space & 3u) << 6) | ((r->general_tier_flag & 1u) << 5) |
                  (r->general_profile_idc & 0x1Fu));
    put32(out, r->general_profile_compatibility_flags);
    put32(out, static_cast<uint32_t>((r->general_constraint_indicator_flags >> 16) & 0xFFFFFFFFu));
    put16(out, static_cast<unsigned>(r->general_constraint_indicator_flags & 0xFFFF));
    put8(out, r->general_level_idc);
    // Here and in the next four fields the reserved high bits are written as ones.
    put16(out, 0xF000u | (r->min_spatial_segmentation_idc & 0xFFFu));
    put8(out, 0xFCu | (r->parallelismType & 3u));
    put8(out, 0xFCu | (r->chromaFormat & 3u));
    put8(out, 0xF8u | (r->bitDepthLumaMinus8 & 7u));
    put8(out, 0xF8u | (r->bitDepthChromaMinus8 & 7u));
    put16(out, r->avgFrameRate);
    // One temporal layer, nested, with 4-byte lengths gives 8 + 4 + 3 = 0x0F.
    put8(out, ((r->constantFrameRate & 3u) << 6) | ((r->numTemporalLayers & 7u) << 3) |
                  ((r->temporalIdNested & 1u) << 2) | (r->lengthSizeMinusOne & 3u));
    put8(out, r->numOfArrays);
    for (int i = 0; i < r->numOfArrays; ++i) {
        const HVCCNALUnitArray& a = r->arrays[static_cast<size_t>(i)];
        const size_t n = units_written(a);
        put8(out, ((a.array_completeness & 1u) << 7) | (a.NAL_unit_type & 0x3Fu));
        put16(out, static_cast<unsigned>(n));
        for (size_t k = 0; k < n; ++k) {
            put16(out, static_cast<unsigned>(a.nalUnits[k].size()));
            out.append(a.nalUnits[k]);
        }
    }
    return 0;
}

// Overwrites the fixed fields instead of merging, then reads the arrays with a bounds check ahead
// of each access. The fixed part is 23 bytes. Three arrays with one NAL of 24, 42 and 7 bytes
// return 23 + 29 + 47 + 12 = 111; bytes after that are ignored.
int hvcc_decoder(HEVCDecoderConfigurationRecord* r, const uint8_t* b, size_t size) {
    if (!r || !b || size <= 22) return -1;
    if (b[0] != 1) return -1;
    r->configurationVersion = 1;
    r->general_profile_space = b[1] >> 6;
    r->general_tier_flag = (b[1] >> 5) & 1;
    r->general_profile_idc = b[1] & 0x1F;
    r->general_profile_compatibility_flags = be32(b + 2);
    r->general_constraint_indicator_flags = (static_cast<uint64_t>(be32(b + 6)) << 16) | be16(b + 10);
    r->general_level_idc = b[12];
    r->min_spatial_segmentation_idc = static_cast<uint16_t>(be16(b + 13) & 0xFFF);
    r->parallelismType = b[15] & 3;
    r->chromaFormat = b[16] & 3;
    r->bitDepthLumaMinus8 = b[17] & 7;
    r->bitDepthChromaMinus8 = b[18] & 7;
    r->avgFrameRate = static_cast<uint16_t>(be16(b + 19));
    r->constantFrameRate = b[21] >> 6;
    r->numTemporalLayers = (b[21] >> 3) & 7;
    r->temporalIdNested = (b[21] >> 2) & 1;
    r->lengthSizeMinusOne = b[21] & 3;
    r->numOfArrays = 0;
    const unsigned count = b[22];
    size_t pos = 23;
    unsigned units = 0;
    for (unsigned i = 0; i < count; ++i) {
        // The count byte can say 255, but the record has room for 64 arrays.
        if (i >= kHvccMaxArrays) return -1;
        if (pos + 3 > size) return -1;
        HVCCNALUnitArray& a = r->arrays[i];
        a = HVCCNALUnitArray{};
        a.array_completeness = b[pos] >> 7;
        a.NAL_unit_type = b[pos] & 0x3F;
        a.numNalus = static_cast<uint16_t>(be16(b + pos + 1));
        pos += 3;
        // Counted before its units are read, so after a failure the record includes the partly
        // filled array.
        ++r->numOfArrays;
        for (unsigned k = 0; k < a.numNalus; ++k) {
            // The limit of 64 units is for all arrays together.
            if (++units > 64) return -1;
            if (pos + 2 > size) return -1;
            const size_t len = be16(b + pos);
            if (pos + 2 + len > size) return -1;
            a.nalUnits.emplace_back(reinterpret_cast<const char*>(b + pos + 2), len);
            pos += 2 + len;
        }
    }
    return static_cast<int>(pos);
}

// Skips the 5 bytes of FLV video tag header in front of the record. Returning 0 means that the
// record could be read; results of the parameter-set parsers are not examined, so width, height
// and fps may still be 0.
int get_rtmp_sps_pps_vps(std::string_view header, HEVCDecoderConfigurationRecord& r, video_attr& attr) {
    if (header.size() <= 5) return -1;
    hvcc_init(&r);
    if (hvcc_decoder(&r, reinterpret_cast<const uint8_t*>(header.data()) + 5, header.size() - 5) < 0)
        return -1;
    for (int i = 0; i < r.numOfArrays; ++i) {
        const HVCCNALUnitArray& a = r.arrays[static_cast<size_t>(i)];
        // Takes the first unit of an array. A type that is absent leaves the value attr already
        // had, and that value is what gets parsed below.
        if (a.nalUnits.empty()) continue;
        if (a.NAL_unit_type == 32) attr.vps = a.nalUnits[0];
        else if (a.NAL_unit_type == 33) attr.sps = a.nalUnits[0];
        else if (a.NAL_unit_type == 34) attr.pps = a.nalUnits[0];
    }
    hvcc_parse_vps(attr.vps, &r);
    hvcc_parse_sps(attr.sps, &r);
    hvcc_parse_pps(attr.pps, &r);
    return 0;
}

// Parser results are ignored: a set that cannot be parsed is still embedded, and the fields it
// would have supplied keep what was merged so far. One array for each type satisfies the encoder's
// minimum counts.
int rtmp_write_hevc_header(const video_attr& attr, std::string& out) {
    HEVCDecoderConfigurationRecord rec;
    hvcc_init(&rec);
    hvcc_parse_vps(attr.vps, &rec);
    hvcc_parse_sps(attr.sps, &rec);
    hvcc_parse_pps(attr.pps, &rec);
    hvcc_nalu_data(&rec, 0, 32, attr.vps);
    hvcc_nalu_data(&rec, 1, 33, attr.sps);
    hvcc_nalu_data(&rec, 2, 34, attr.pps);
    return hvcc_encoder(&rec, out) == 0 ? 1 : -1;
}
