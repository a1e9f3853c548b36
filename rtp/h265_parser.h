/*
 * Turns single H.265 NAL units into plain structs and keeps the parameter sets and the last slice
 * for later units. The parser wraps the bytes in one bit reader and hands it by reference to the
 * functions for nested structures, so each starts at the bit where the one before stopped and
 * their order is the syntax order. Fields keep the standard's coded form, with its minus1, plus1
 * and delta encodings. A slice names a PPS and that PPS names an SPS; both decide which slice
 * fields are present and how wide they are, so parameter sets have to be parsed before the slices
 * that use them.
 */
#pragma once
// H.265 NAL unit parser: parameter sets and slice segment headers, enough to
// tell the slice type of every picture. Syntax of the 2013 edition; later
// extensions are not read. Units are read in place, emulation-prevention
// bytes skipped by the reader.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace HEVC {

// Read-only view of one NAL unit. Past the end every bit reads 0. A syntax
// walk that meets a value outside the standard's range calls fail(); the
// walk stops filling lists from then on and the unit is refused.
class BitstreamReader {
public:
    // The reader holds a bare pointer into the caller's buffer, which has to stay alive and
    // unchanged as long as the reader is in use.
    BitstreamReader(const uint8_t* data, size_t length);

    uint32_t getBit();
    uint32_t getBits(int n);
    uint32_t showBits(int n);
    void skipBits(int n);
    // Unsigned Exp-Golomb code: n leading zeros, a 1, then n more bits, worth 2^n - 1 plus those
    // bits. 00101 has n = 2 and a tail of 01, so it gives 3 + 1 = 4.
    uint32_t getGolombU();
    // Signed form of the same code: the unsigned values 1, 2, 3, 4 stand for 1, -1, 2, -2.
    int32_t getGolombS();
    size_t available() const;
    size_t availableInNalU() const;

    // Only sets a flag: the position stays where it is and reads go on, so a loop whose count came
    // from the stream has to test failed() itself. Nothing in the class clears the flag again.
    void fail() { m_failed = true; }
    bool failed() const { return m_failed; }

private:
    const uint8_t* m_data;
    size_t m_length;
    size_t m_byte = 0;
    // Bit index within the current byte. It starts at 7 because H.265 sends the most significant
    // bit first.
    int m_bit = 7;
    bool m_failed = false;
};

// Inside this namespace an unqualified log2 call finds this integer function before the one from
// the maths library, so a floating-point argument would be cut to an integer.
uint32_t log2(uint32_t x);
// 0 for n of 0 or 1
uint32_t ceil_log2(uint32_t n);

// The code is six bits wide and has values without an enumerator here. The fixed underlying type
// keeps a cast from such a value well defined.
enum NALUnitType : uint32_t {
    NAL_TRAIL_N = 0,
    NAL_TRAIL_R = 1,
    NAL_TSA_N = 2,
    NAL_TSA_R = 3,
    NAL_STSA_N = 4,
    NAL_STSA_R = 5,
    NAL_RADL_N = 6,
    NAL_RADL_R = 7,
    NAL_RASL_N = 8,
    NAL_RASL_R = 9,
    // The standard treats 16 to 23 as random access pictures; only their slice headers carry
    // no_output_of_prior_pics_flag, so the test is on the range and not on single names.
    NAL_BLA_W_LP = 16,
    NAL_BLA_W_RADL = 17,
    NAL_BLA_N_LP = 18,
    // IDR slices carry no picture order count and no reference picture sets, so those Slice fields
    // have nothing to read for types 19 and 20.
    NAL_IDR_W_RADL = 19,
    NAL_IDR_N_LP = 20,
    NAL_CRA_NUT = 21,
    NAL_VPS = 32,
    NAL_SPS = 33,
    NAL_PPS = 34,
    NAL_AUD = 35,
    NAL_EOS = 36,
    NAL_EOB = 37,
    NAL_FD = 38,
    NAL_SEI_PREFIX = 39,
    NAL_SEI_SUFFIX = 40,
};

// Two bytes: a zero bit, six bits of type, six of layer id, three of temporal id plus 1. Bytes
// 0x40 0x01 give type 32 (VPS), layer 0 and temporal id plus 1 of 1. The default 0 in the last
// field is a value the standard forbids in a stream.
struct NALHeader {
    NALUnitType nal_unit_type = NAL_TRAIL_N;
    uint8_t nuh_layer_id = 0;
    uint8_t nuh_temporal_id_plus1 = 0;
};

// Base of the parsed units; the stored header tells which kind a pointer refers to. Compare units
// through their own type: operator== is not virtual, so two units seen as NALUnit are equal
// whatever they contain.
class NALUnit {
public:
    explicit NALUnit(const NALHeader& header) : m_nalHeader(header) {}
    virtual ~NALUnit() = default;
    virtual NALUnitType getType() const { return m_nalHeader.nal_unit_type; }
    // A unit of another kind than VPS, SPS, PPS or slice copies as a plain unit.
    virtual std::shared_ptr<NALUnit> copy() const { return std::make_shared<NALUnit>(*this); }
    // the header and the failed flag take no part in equality
    bool operator==(const NALUnit&) const { return true; }

    uint8_t m_processFailed = 0;
    NALHeader m_nalHeader;
};

// The general_ fields describe the whole stream, which is also its highest sub-layer. The
// sub_layer_ vectors are indexed by sub-layer and concern the lower ones, so a stream with one
// temporal layer has no use for them.
struct ProfileTierLevel {
    uint8_t general_profile_space = 0;
    uint8_t general_tier_flag = 0;
    uint8_t general_profile_idc = 0;
    std::array<uint8_t, 32> general_profile_compatibility_flag{};
    uint8_t general_progressive_source_flag = 0;
    uint8_t general_interlaced_source_flag = 0;
    uint8_t general_non_packed_constraint_flag = 0;
    uint8_t general_frame_only_constraint_flag = 0;
    // Thirty times the level number: level 4.1 is coded as 123.
    uint8_t general_level_idc = 0;
    std::vector<uint8_t> sub_layer_profile_present_flag;
    std::vector<uint8_t> sub_layer_level_present_flag;
    std::vector<uint8_t> sub_layer_profile_space;
    std::vector<uint8_t> sub_layer_tier_flag;
    std::vector<uint8_t> sub_layer_profile_idc;
    std::vector<std::vector<uint8_t>> sub_layer_profile_compatibility_flag;
    std::vector<uint8_t> sub_layer_progressive_source_flag;
    std::vector<uint8_t> sub_layer_interlaced_source_flag;
    std::vector<uint8_t> sub_layer_non_packed_constraint_flag;
    std::vector<uint8_t> sub_layer_frame_only_constraint_flag;
    std::vector<uint8_t> sub_layer_level_idc;

    // Assigning a fresh object brings back the initialisers above, so a new field with an
    // initialiser is reset without a change here. The other toDefault() bodies in this header work
    // the same way.
    void toDefault() { *this = ProfileTierLevel(); }
    bool operator==(const ProfileTierLevel&) const = default;
};

struct SubLayerHrdParameters {
    // Rates and sizes are scaled by HrdParameters: the rate is (value + 1) * 2^(6 +
    // bit_rate_scale) bits per second. A value of 15624 with scale 0 means 15625 * 64 = 1000000.
    std::vector<uint32_t> bit_rate_value_minus1;
    std::vector<uint32_t> cpb_size_value_minus1;
    std::vector<uint32_t> cpb_size_du_value_minus1;
    std::vector<uint32_t> bit_rate_du_value_minus1;
    std::vector<uint8_t> cbr_flag;

    void toDefault() { *this = SubLayerHrdParameters(); }
    bool operator==(const SubLayerHrdParameters&) const = default;
};

struct HrdParameters {
    uint8_t nal_hrd_parameters_present_flag = 0;
    uint8_t vcl_hrd_parameters_present_flag = 0;
    uint8_t sub_pic_hrd_params_present_flag = 0;
    uint8_t tick_divisor_minus2 = 0;
    uint8_t du_cpb_removal_delay_increment_length_minus1 = 0;
    uint8_t sub_pic_cpb_params_in_pic_timing_sei_flag = 0;
    uint8_t dpb_output_delay_du_length_minus1 = 0;
    uint8_t bit_rate_scale = 0;
    uint8_t cpb_size_scale = 0;
    uint8_t cpb_size_du_scale = 0;
    // 23, meaning 24-bit delay fields, is what the standard infers when the lengths are not coded.
    // Timing SEI messages take their field widths from these three values.
    uint8_t initial_cpb_removal_delay_length_minus1 = 23;
    uint8_t au_cpb_removal_delay_length_minus1 = 23;
    uint8_t dpb_output_delay_length_minus1 = 23;
    std::vector<uint8_t> fixed_pic_rate_general_flag;
    std::vector<uint8_t> fixed_pic_rate_within_cvs_flag;
    std::vector<uint32_t> elemental_duration_in_tc_minus1;
    std::vector<uint8_t> low_delay_hrd_flag;
    std::vector<uint32_t> cpb_cnt_minus1;
    std::vector<SubLayerHrdParameters> nal_sub_layer_hrd_parameters;
    std::vector<SubLayerHrdParameters> vcl_sub_layer_hrd_parameters;

    void toDefault() { *this = HrdParameters(); }
    bool operator==(const HrdParameters&) const = default;
};

// The non-zero initialisers are the values the standard infers for absent syntax, so a field reads
// correctly even when its present flag is 0.
struct VuiParameters {
    uint8_t aspect_ratio_info_present_flag = 0;
    uint8_t aspect_ratio_idc = 0;
    // Coded only when aspect_ratio_idc is 255; other values pick a ratio from the standard's
    // table.
    uint16_t sar_width = 0;
    uint16_t sar_height = 0;
    uint8_t overscan_info_present_flag = 0;
    uint8_t overscan_appropriate_flag = 0;
    uint8_t video_signal_type_present_flag = 0;
    uint8_t video_format = 5;
    uint8_t video_full_range_flag = 0;
    uint8_t colour_description_present_flag = 0;
    // 2 means unspecified in this and the next two fields, as 5 does in video_format.
    uint8_t colour_primaries = 2;
    uint8_t transfer_characteristics = 2;
    uint8_t matrix_coeffs = 2;
    uint8_t chroma_loc_info_present_flag = 0;
    uint32_t chroma_sample_loc_type_top_field = 0;
    uint32_t chroma_sample_loc_type_bottom_field = 0;
    uint8_t neutral_chroma_indication_flag = 0;
    uint8_t field_seq_flag = 0;
    uint8_t frame_field_info_present_flag = 0;
    uint8_t default_display_window_flag = 0;
    uint32_t def_disp_win_left_offset = 0;
    uint32_t def_disp_win_right_offset = 0;
    uint32_t def_disp_win_top_offset = 0;
    uint32_t def_disp_win_bottom_offset = 0;
    uint8_t vui_timing_info_present_flag = 0;
    // Length of a clock tick is this divided by vui_time_scale: 1001 over 30000 is one tick of
    // about 33.37 ms, or 29.97 ticks per second.
    uint32_t vui_num_units_in_tick = 0;
    uint32_t vui_time_scale = 0;
    uint8_t vui_poc_proportional_to_timing_flag = 0;
    uint32_t vui_num_ticks_poc_diff_one_minus1 = 0;
    uint8_t vui_hrd_parameters_present_flag = 0;
    HrdParameters hrd_parameters;
    uint8_t bitstream_restriction_flag = 0;
    uint8_t tiles_fixed_structure_flag = 0;
    uint8_t motion_vectors_over_pic_boundaries_flag = 0;
    uint8_t restricted_ref_pic_lists_flag = 0;
    uint32_t min_spatial_segmentation_idc = 0;
    uint32_t max_bytes_per_pic_denom = 2;
    uint32_t max_bits_per_min_cu_denom = 1;
    uint32_t log2_max_mv_length_horizontal = 15;
    uint32_t log2_max_mv_length_vertical = 15;

    void toDefault() { *this = VuiParameters(); }
    bool operator==(const VuiParameters&) const = default;
};

// sizeId runs from 0 for 4x4 to 3 for 32x32. In this edition the 32x32 size has two matrices and
// the smaller sizes have six, so the inner vectors differ in length.
struct ScalingListData {
    // [sizeId][matrixId]
    std::vector<std::vector<uint8_t>> scaling_list_pred_mode_flag;
    // Used when the mode flag is 0: the list is copied from matrixId minus this delta, and a delta
    // of 0 selects the default list.
    std::vector<std::vector<uint32_t>> scaling_list_pred_matrix_id_delta;
    // A 4x4 list has 16 coefficients and the larger sizes have 64, which are upsampled. Each entry
    // is a difference from the coefficient before it.
    std::vector<std::vector<std::vector<int32_t>>> scaling_list_delta_coef;
    // [sizeId - 2][matrixId]
    std::vector<std::vector<int32_t>> scaling_list_dc_coef_minus8;

    void toDefault() { *this = ScalingListData(); }
    bool operator==(const ScalingListData&) const = default;
};

// A set is coded in one of two ways, chosen by the first flag: as a change to an earlier set,
// using the fields down to use_delta_flag, or as explicit lists of earlier (s0) and later (s1)
// pictures.
struct ShortTermRefPicSet {
    uint8_t inter_ref_pic_set_prediction_flag = 0;
    // Coded only for a set in a slice header, which may predict from any SPS set; a set inside the
    // SPS predicts from the one just before it.
    uint32_t delta_idx_minus1 = 0;
    uint8_t delta_rps_sign = 0;
    // The shift is (1 - 2 * delta_rps_sign) * (this + 1), so sign 1 with 0 here gives -1.
    uint32_t abs_delta_rps_minus1 = 0;
    std::vector<uint8_t> used_by_curr_pic_flag;
    // The standard infers 1 where this flag is not coded.
    std::vector<uint8_t> use_delta_flag;
    uint32_t num_negative_pics = 0;
    uint32_t num_positive_pics = 0;
    // Gaps, not distances from the current picture: entries 0 and 1 mean pictures at -1 and then
    // -1 - 2 = -3.
    std::vector<uint32_t> delta_poc_s0_minus1;
    std::vector<uint8_t> used_by_curr_pic_s0_flag;
    std::vector<uint32_t> delta_poc_s1_minus1;
    std::vector<uint8_t> used_by_curr_pic_s1_flag;

    void toDefault() { *this = ShortTermRefPicSet(); }
    bool operator==(const ShortTermRefPicSet&) const = default;
};

class VPS : public NALUnit {
public:
    VPS() : NALUnit(NALHeader{NAL_VPS, 0, 0}) {}
    std::shared_ptr<NALUnit> copy() const override { return std::make_shared<VPS>(*this); }
    void toDefault();
    // The defaulted comparison includes the base, which always answers true, so the result rests
    // on the fields of this class. A new field takes part without further work.
    bool operator==(const VPS&) const = default;

    uint8_t vps_video_parameter_set_id = 0;
    uint8_t vps_max_layers_minus1 = 0;
    uint8_t vps_max_sub_layers_minus1 = 0;
    uint8_t vps_temporal_id_nesting_flag = 0;
    ProfileTierLevel profile_tier_level;
    // With 0, limits are coded for the highest sub-layer only and hold for the lower ones too.
    uint8_t vps_sub_layer_ordering_info_present_flag = 0;
    std::vector<uint32_t> vps_max_dec_pic_buffering_minus1;
    std::vector<uint32_t> vps_max_num_reorder_pics;
    // 0 means no latency limit, which is why the value is stored plus 1.
    std::vector<uint32_t> vps_max_latency_increase_plus1;
    uint8_t vps_max_layer_id = 0;
    uint32_t vps_num_layer_sets_minus1 = 0;
    std::vector<std::vector<uint8_t>> layer_id_included_flag;
    uint8_t vps_timing_info_present_flag = 0;
    uint32_t vps_num_units_in_tick = 0;
    uint32_t vps_time_scale = 0;
    uint8_t vps_poc_proportional_to_timing_flag = 0;
    uint32_t vps_num_ticks_poc_diff_one_minus1 = 0;
    uint32_t vps_num_hrd_parameters = 0;
    std::vector<uint32_t> hrd_layer_set_idx;
    // With 0, an HRD entry omits its common part and the standard takes that part from the entry
    // before it.
    std::vector<uint8_t> cprms_present_flag;
    std::vector<HrdParameters> hrd_parameters;
    uint8_t vps_extension_flag = 0;
};

class SPS : public NALUnit {
public:
    SPS() : NALUnit(NALHeader{NAL_SPS, 0, 0}) {}
    std::shared_ptr<NALUnit> copy() const override { return std::make_shared<SPS>(*this); }
    void toDefault();
    bool operator==(const SPS&) const = default;

    uint8_t sps_video_parameter_set_id = 0;
    uint8_t sps_max_sub_layers_minus1 = 0;
    uint8_t sps_temporal_id_nesting_flag = 0;
    ProfileTierLevel profile_tier_level;
    uint32_t sps_seq_parameter_set_id = 0;
    uint32_t chroma_format_idc = 0;
    // With 1 the three planes are coded as separate monochrome pictures, so slice headers carry
    // colour_plane_id and leave out the chroma syntax.
    uint8_t separate_colour_plane_flag = 0;
    uint32_t pic_width_in_luma_samples = 0;
    uint32_t pic_height_in_luma_samples = 0;
    uint8_t conformance_window_flag = 0;
    // Window offsets count chroma sample units. For 4:2:0, a coded height of 1088 with a bottom
    // offset of 4 shows 1088 - 2 * 4 = 1080 lines.
    uint32_t conf_win_left_offset = 0;
    uint32_t conf_win_right_offset = 0;
    uint32_t conf_win_top_offset = 0;
    uint32_t conf_win_bottom_offset = 0;
    uint32_t bit_depth_luma_minus8 = 0;
    uint32_t bit_depth_chroma_minus8 = 0;
    // Sets the width of slice_pic_order_cnt_lsb: a value of 4 makes it 8 bits, so the count wraps
    // after 255.
    uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
    uint8_t sps_sub_layer_ordering_info_present_flag = 0;
    std::vector<uint32_t> sps_max_dec_pic_buffering_minus1;
    std::vector<uint32_t> sps_max_num_reorder_pics;
    std::vector<uint32_t> sps_max_latency_increase_plus1;
    // The smallest coding block is 2^(this + 3) and the coding tree block is larger by the next
    // field: 0 and 3 give 8 and 64.
    uint32_t log2_min_luma_coding_block_size_minus3 = 0;
    uint32_t log2_diff_max_min_luma_coding_block_size = 0;
    uint32_t log2_min_luma_transform_block_size_minus2 = 0;
    uint32_t log2_diff_max_min_luma_transform_block_size = 0;
    uint32_t max_transform_hierarchy_depth_inter = 0;
    uint32_t max_transform_hierarchy_depth_intra = 0;
    uint8_t scaling_list_enabled_flag = 0;
    uint8_t sps_scaling_list_data_present_flag = 0;
    ScalingListData scaling_list_data;
    uint8_t amp_enabled_flag = 0;
    uint8_t sample_adaptive_offset_enabled_flag = 0;
    uint8_t pcm_enabled_flag = 0;
    uint8_t pcm_sample_bit_depth_luma_minus1 = 0;
    uint8_t pcm_sample_bit_depth_chroma_minus1 = 0;
    uint32_t log2_min_pcm_luma_coding_block_size_minus3 = 0;
    uint32_t log2_diff_max_min_pcm_luma_coding_block_size = 0;
    uint8_t pcm_loop_filter_disabled_flag = 0;
    uint32_t num_short_term_ref_pic_sets = 0;
    std::vector<ShortTermRefPicSet> short_term_ref_pic_set;
    uint8_t long_term_ref_pics_present_flag = 0;
    uint32_t num_long_term_ref_pics_sps = 0;
    std::vector<uint32_t> lt_ref_pic_poc_lsb_sps;
    std::vector<uint8_t> used_by_curr_pic_lt_sps_flag;
    uint8_t sps_temporal_mvp_enabled_flag = 0;
    uint8_t strong_intra_smoothing_enabled_flag = 0;
    uint8_t vui_parameters_present_flag = 0;
    VuiParameters vui_parameters;
    uint8_t sps_extension_flag = 0;
};

class PPS : public NALUnit {
public:
    PPS() : NALUnit(NALHeader{NAL_PPS, 0, 0}) {}
    std::shared_ptr<NALUnit> copy() const override { return std::make_shared<PPS>(*this); }
    void toDefault();
    bool operator==(const PPS&) const = default;

    uint32_t pps_pic_parameter_set_id = 0;
    // The standard lets a PPS of this edition be read without its SPS; the link is needed once a
    // slice uses it.
    uint32_t pps_seq_parameter_set_id = 0;
    uint8_t dependent_slice_segments_enabled_flag = 0;
    uint8_t output_flag_present_flag = 0;
    // Number of slice_reserved_flag bits in the slice header. They have to be stepped over, as
    // slice_type comes right after them.
    uint8_t num_extra_slice_header_bits = 0;
    uint8_t sign_data_hiding_enabled_flag = 0;
    uint8_t cabac_init_present_flag = 0;
    uint32_t num_ref_idx_l0_default_active_minus1 = 0;
    uint32_t num_ref_idx_l1_default_active_minus1 = 0;
    // The slice starts at QP 26 + this + slice_qp_delta: 4 and -2 give 28.
    int32_t init_qp_minus26 = 0;
    uint8_t constrained_intra_pred_flag = 0;
    uint8_t transform_skip_enabled_flag = 0;
    uint8_t cu_qp_delta_enabled_flag = 0;
    uint32_t diff_cu_qp_delta_depth = 0;
    int32_t pps_cb_qp_offset = 0;
    int32_t pps_cr_qp_offset = 0;
    uint8_t pps_slice_chroma_qp_offsets_present_flag = 0;
    uint8_t weighted_pred_flag = 0;
    uint8_t weighted_bipred_flag = 0;
    uint8_t transquant_bypass_enabled_flag = 0;
    uint8_t tiles_enabled_flag = 0;
    uint8_t entropy_coding_sync_enabled_flag = 0;
    uint32_t num_tile_columns_minus1 = 0;
    uint32_t num_tile_rows_minus1 = 0;
    // With 1 the tiles are spread evenly and the two vectors below are not coded.
    uint8_t uniform_spacing_flag = 1;
    // Holds num_tile_columns_minus1 widths, one fewer than the columns, because the last column
    // takes what remains. Rows follow the same rule.
    std::vector<uint32_t> column_width_minus1;
    std::vector<uint32_t> row_height_minus1;
    uint8_t loop_filter_across_tiles_enabled_flag = 0;
    uint8_t pps_loop_filter_across_slices_enabled_flag = 0;
    uint8_t deblocking_filter_control_present_flag = 0;
    uint8_t deblocking_filter_override_enabled_flag = 0;
    uint8_t pps_deblocking_filter_disabled_flag = 0;
    int32_t pps_beta_offset_div2 = 0;
    int32_t pps_tc_offset_div2 = 0;
    uint8_t pps_scaling_list_data_present_flag = 0;
    ScalingListData scaling_list_data;
    uint8_t lists_modification_present_flag = 0;
    uint32_t log2_parallel_merge_level_minus2 = 0;
    uint8_t slice_segment_header_extension_present_flag = 0;
    uint8_t pps_extension_flag = 0;
};

// copy() is not overridden, so copying an AUD gives a plain unit with the header and without
// pic_type.
class AUD : public NALUnit {
public:
    AUD() : NALUnit(NALHeader{NAL_AUD, 0, 0}) {}
    uint8_t pic_type = 0;
};

struct SeiMessage {
    virtual ~SeiMessage() = default;
    virtual void toDefault() = 0;
};

struct MasteringDisplayInfo : SeiMessage {
    std::array<uint16_t, 3> display_primary_x{};
    std::array<uint16_t, 3> display_primary_y{};
    uint16_t white_point_x = 0;
    uint16_t white_point_y = 0;
    // In steps of 0.0001 candela per square metre: 10000000 is 1000.
    uint32_t max_display_mastering_luminance = 0;
    uint32_t min_display_mastering_luminance = 0;
    void toDefault() override { *this = MasteringDisplayInfo(); }
};

struct BufferingPeriod : SeiMessage {
    uint32_t bp_seq_parameter_set_id = 0;
    uint8_t irap_cpb_params_present_flag = 0;
    uint32_t cpb_delay_offset = 0;
    uint32_t dpb_delay_offset = 0;
    uint8_t concatenation_flag = 0;
    uint32_t au_cpb_removal_delay_delta_minus1 = 0;
    std::vector<uint32_t> nal_initial_cpb_removal_delay;
    std::vector<uint32_t> nal_initial_cpb_removal_offset;
    std::vector<uint32_t> vcl_initial_cpb_removal_delay;
    std::vector<uint32_t> vcl_initial_cpb_removal_offset;
    void toDefault() override { *this = BufferingPeriod(); }
};

struct PicTiming : SeiMessage {
    uint8_t pic_struct = 0;
    uint8_t source_scan_type = 0;
    uint8_t duplicate_flag = 0;
    uint32_t au_cpb_removal_delay_minus1 = 0;
    uint32_t pic_dpb_output_delay = 0;
    uint32_t pic_dpb_output_du_delay = 0;
    uint32_t num_decoding_units_minus1 = 0;
    std::vector<uint32_t> num_nalus_in_du_minus1;
    std::vector<uint32_t> du_cpb_removal_delay_increment_minus1;
    void toDefault() override { *this = PicTiming(); }
};

struct DecodedPictureHash : SeiMessage {
    // Selects the list in use: 0 is MD5, 1 CRC, 2 checksum, with one entry per colour component.
    uint8_t hash_type = 0;
    std::vector<std::vector<uint8_t>> picture_md5;
    std::vector<uint16_t> picture_crc;
    std::vector<uint32_t> picture_checksum;
    void toDefault() override { *this = DecodedPictureHash(); }
};

// SEI units are never parsed; the list stays empty.
class SEI : public NALUnit {
public:
    explicit SEI(const NALHeader& header) : NALUnit(header) {}
    std::vector<std::shared_ptr<SeiMessage>> sei_message;
};

struct RefPicListModification {
    uint8_t ref_pic_list_modification_flag_l0 = 0;
    // Entries take ceil_log2 of the count from calcNumPocTotalCurr in bits, and are coded only if
    // that count is above 1.
    std::vector<uint32_t> list_entry_l0;
    uint8_t ref_pic_list_modification_flag_l1 = 0;
    std::vector<uint32_t> list_entry_l1;

    void toDefault() { *this = RefPicListModification(); }
    bool operator==(const RefPicListModification&) const = default;
};

struct PredWeightTable {
    // Base 2 logarithm of the weight scale: with 6 here and a delta weight of -4 the weight is 64
    // - 4 = 60. The chroma scale is this plus the next field.
    uint32_t luma_log2_weight_denom = 0;
    int32_t delta_chroma_log2_weight_denom = 0;
    std::vector<uint8_t> luma_weight_l0_flag;
    std::vector<uint8_t> chroma_weight_l0_flag;
    std::vector<int32_t> delta_luma_weight_l0;
    std::vector<int32_t> luma_offset_l0;
    // First index is the reference picture, second is 0 for Cb and 1 for Cr.
    std::vector<std::array<int32_t, 2>> delta_chroma_weight_l0;
    std::vector<std::array<int32_t, 2>> delta_chroma_offset_l0;
    std::vector<uint8_t> luma_weight_l1_flag;
    std::vector<uint8_t> chroma_weight_l1_flag;
    std::vector<int32_t> delta_luma_weight_l1;
    std::vector<int32_t> luma_offset_l1;
    std::vector<std::array<int32_t, 2>> delta_chroma_weight_l1;
    std::vector<std::array<int32_t, 2>> delta_chroma_offset_l1;

    void toDefault() { *this = PredWeightTable(); }
    bool operator==(const PredWeightTable&) const = default;
};

class Slice : public NALUnit {
public:
    explicit Slice(const NALHeader& header) : NALUnit(header) {}
    std::shared_ptr<NALUnit> copy() const override { return std::make_shared<Slice>(*this); }
    void toDefault();
    bool operator==(const Slice&) const = default;

    uint8_t first_slice_segment_in_pic_flag = 0;
    uint8_t no_output_of_prior_pics_flag = 0;
    uint32_t slice_pic_parameter_set_id = 0;
    // With 1 the header stops after the address, and the standard takes slice_type and the fields
    // after it from the preceding independent segment.
    uint8_t dependent_slice_segment_flag = 0;
    // Position in coding tree blocks, as wide as the picture needs: 1920x1088 with 64x64 blocks
    // has 30 * 17 = 510 of them, so 9 bits.
    uint32_t slice_segment_address = 0;
    std::vector<uint32_t> slice_reserved_flag;
    // The default 0 is also the code for B, so the value alone does not show that it was read.
    uint32_t slice_type = 0;
    uint8_t pic_output_flag = 1;
    uint8_t colour_plane_id = 0;
    uint32_t slice_pic_order_cnt_lsb = 0;
    uint8_t short_term_ref_pic_set_sps_flag = 0;
    ShortTermRefPicSet short_term_ref_pic_set;
    // As wide as ceil_log2 of the SPS set count: 5 sets need 3 bits, a single set needs none and
    // means index 0.
    uint8_t short_term_ref_pic_set_idx = 0;
    // The long-term lists below hold both kinds in one run: the first num_long_term_sps entries
    // point into the SPS, the next num_long_term_pics are coded in the slice.
    uint32_t num_long_term_sps = 0;
    uint32_t num_long_term_pics = 0;
    std::vector<uint32_t> lt_idx_sps;
    std::vector<uint32_t> poc_lsb_lt;
    std::vector<uint8_t> used_by_curr_pic_lt_flag;
    std::vector<uint8_t> delta_poc_msb_present_flag;
    // Coded as a difference from the entry before, starting afresh at the first entry of each of
    // the two kinds.
    std::vector<uint32_t> delta_poc_msb_cycle_lt;
    uint8_t slice_temporal_mvp_enabled_flag = 0;
    uint8_t slice_sao_luma_flag = 0;
    uint8_t slice_sao_chroma_flag = 0;
    uint8_t num_ref_idx_active_override_flag = 0;
    // Without the override flag, the count comes from the PPS defaults.
    uint32_t num_ref_idx_l0_active_minus1 = 0;
    uint32_t num_ref_idx_l1_active_minus1 = 0;
    RefPicListModification ref_pic_lists_modification;
    uint8_t mvd_l1_zero_flag = 0;
    uint8_t cabac_init_flag = 0;
    uint8_t collocated_from_l0_flag = 1;
    uint32_t collocated_ref_idx = 0;
    PredWeightTable pred_weight_table;
    // The merge candidate limit is 5 minus this.
    uint32_t five_minus_max_num_merge_cand = 0;
    int32_t slice_qp_delta = 0;
    int32_t slice_cb_qp_offset = 0;
    int32_t slice_cr_qp_offset = 0;
    uint8_t deblocking_filter_override_flag = 0;
    uint8_t slice_deblocking_filter_disabled_flag = 0;
    int32_t slice_beta_offset_div2 = 0;
    int32_t slice_tc_offset_div2 = 0;
    uint32_t slice_loop_filter_across_slices_enabled_flag = 0;
    uint32_t num_entry_point_offsets = 0;
    // Width of the entries below, less 1; it may reach 31, so a single entry can take 32 bits.
    uint32_t offset_len_minus1 = 0;
    std::vector<uint32_t> entry_point_offset_minus1;
    uint32_t slice_segment_header_extension_length = 0;
    std::vector<uint8_t> slice_segment_header_extension_data_byte;
};

// Shared ownership: a caller that keeps one of these pointers still has the old object after the
// parser stores another under the same id.
typedef std::shared_ptr<VPS> VPSPtr;
typedef std::shared_ptr<SPS> SPSPtr;
typedef std::shared_ptr<PPS> PPSPtr;
typedef std::shared_ptr<Slice> SlicePtr;

// maxNumSubLayersMinus1 comes from the enclosing VPS or SPS and is at most 6. It has to match that
// set, or the bits after this structure are read from the wrong place.
ProfileTierLevel processProfileTierLevel(uint32_t maxNumSubLayersMinus1, BitstreamReader& bs);
SubLayerHrdParameters processSubLayerHrdParameters(uint8_t subPicHrdParamsPresentFlag, uint32_t CpbCnt,
                                                   BitstreamReader& bs);
HrdParameters processHrdParameters(uint8_t commonInfPresentFlag, uint32_t maxNumSubLayersMinus1,
                                   BitstreamReader& bs);
ScalingListData processScalingListData(BitstreamReader& bs);
// stRpsIdx equal to num_short_term_ref_pic_sets marks the set of a slice header. A predicted set
// takes its list lengths from an entry of refPicSets, so the earlier sets have to be filled in
// first.
ShortTermRefPicSet processShortTermRefPicSet(uint32_t stRpsIdx, uint32_t num_short_term_ref_pic_sets,
                                             const std::vector<ShortTermRefPicSet>& refPicSets,
                                             const SPS& sps, BitstreamReader& bs);
VuiParameters processVuiParameters(uint32_t sps_max_sub_layers_minus1, BitstreamReader& bs);
// Counts the pictures the current one may refer to. Two short-term and one long-term picture
// marked as used give 3, so list entries take 2 bits. The reference sets of the slice must be read
// beforehand.
uint32_t calcNumPocTotalCurr(const Slice& slice, const SPS& sps);

// One parser per H.265 stream; used by one thread at a time.
class HEVCParse {
public:
    // One NAL unit from its two-byte header on, no start code. A unit
    // outside the standard's ranges, or one that cannot be allocated, changes
    // nothing but the last slice (which is then marked failed).
    void parse_nal(const uint8_t* data, size_t length);
    // 0 B, 1 P, 2 I as coded in the last slice; -1 before any slice
    int get_frame_type() const;

    // Has to run first on a new reader: it takes the two header bytes, and the type found there
    // decides which parse function gets the rest.
    void parse_nal_hdr(BitstreamReader& bs, NALHeader& header);
    uint8_t parse_vps(const VPSPtr& vps, BitstreamReader& bs);
    uint8_t parse_sps(const SPSPtr& sps, BitstreamReader& bs);
    uint8_t parse_pps(const PPSPtr& pps, BitstreamReader& bs);
    void parse_slice(const SlicePtr& slice, BitstreamReader& bs);
    void parse_slice_hdr(const SlicePtr& slice, BitstreamReader& bs);
    void parse_slice_data(const SlicePtr& slice, BitstreamReader& bs);
    // This and the next function take the slice because the number of entries depends on fields
    // already read into it, such as the active reference counts.
    RefPicListModification parse_refPicListModification(BitstreamReader& bs, const SlicePtr& slice);
    PredWeightTable parse_predWeightTable(BitstreamReader& bs, const SlicePtr& slice);

    // The three maps are returned by reference and keyed by set id, so later calls of parse_nal
    // can change what the caller sees. Copy a pointer out to hold on to a set.
    const std::map<uint32_t, VPSPtr>& vps_map() const { return m_vpsMap; }
    const std::map<uint32_t, SPSPtr>& sps_map() const { return m_spsMap; }
    const std::map<uint32_t, PPSPtr>& pps_map() const { return m_ppsMap; }
    const SlicePtr& last_slice() const { return m_lastSlice; }

private:
    std::map<uint32_t, VPSPtr> m_vpsMap;
    std::map<uint32_t, SPSPtr> m_spsMap;
    std::map<uint32_t, PPSPtr> m_ppsMap;
    // Null until a first slice is stored, so callers of last_slice() have to test it.
    SlicePtr m_lastSlice;
};

}  // namespace HEVC
