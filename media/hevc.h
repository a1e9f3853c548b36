#pragma once
// HEVCDecoderConfigurationRecord ("hvcC"): filled from VPS/SPS/PPS, written
// and read in its byte form.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "media/media_attr.h"

struct HVCCProfileTierLevel {
    uint8_t profile_space;
    uint8_t tier_flag;
    uint8_t profile_idc;
    uint32_t profile_compatibility_flags;
    uint64_t constraint_indicator_flags;  // low 48 bits
    uint8_t level_idc;
};

struct HVCCNALUnitArray {
    uint8_t array_completeness = 0;
    uint8_t NAL_unit_type = 0;
    uint16_t numNalus = 0;
    std::vector<std::string> nalUnits;
};

constexpr int kHvccMaxArrays = 64;

struct HEVCDecoderConfigurationRecord {
    uint8_t configurationVersion;
    uint8_t general_profile_space;
    uint8_t general_tier_flag;
    uint8_t general_profile_idc;
    uint32_t general_profile_compatibility_flags;
    uint64_t general_constraint_indicator_flags;
    uint8_t general_level_idc;
    uint16_t min_spatial_segmentation_idc;  // 4097: no SPS has set it
    uint8_t parallelismType;
    uint8_t chromaFormat;
    uint8_t bitDepthLumaMinus8;
    uint8_t bitDepthChromaMinus8;
    uint16_t avgFrameRate;
    uint8_t constantFrameRate;
    uint8_t numTemporalLayers;
    uint8_t temporalIdNested;
    uint8_t lengthSizeMinusOne;
    uint8_t numOfArrays;
    std::array<HVCCNALUnitArray, kHvccMaxArrays> arrays;
    int32_t fps;
    int32_t width;   // displayed size: the conformance window applied
    int32_t height;
};

int hvcc_init(HEVCDecoderConfigurationRecord* record);
// 0, or -1 for an empty, truncated or out-of-range parameter set; what was
// merged before the fault stays in the record.
int hvcc_parse_vps(std::string_view vps, HEVCDecoderConfigurationRecord* record);
int hvcc_parse_sps(std::string_view sps, HEVCDecoderConfigurationRecord* record);
int hvcc_parse_pps(std::string_view pps, HEVCDecoderConfigurationRecord* record);
void hvcc_update_ptl(HEVCDecoderConfigurationRecord* record, const HVCCProfileTierLevel* ptl);
// `pos` is a bit position from data[0]; `size` bytes are readable.
void hvcc_parse_ptl(const uint8_t* data, size_t& pos, size_t size, HEVCDecoderConfigurationRecord* record,
                    unsigned max_sub_layers_minus1);
// 0; -1 for an index outside the 64 arrays
int hvcc_nalu_data(HEVCDecoderConfigurationRecord* record, int index, uint8_t type, std::string_view nal);
int hvcc_encoder(HEVCDecoderConfigurationRecord* record, std::string& out);
// bytes consumed, or -1
int hvcc_decoder(HEVCDecoderConfigurationRecord* record, const uint8_t* bytes, size_t size);
int get_rtmp_sps_pps_vps(std::string_view header, HEVCDecoderConfigurationRecord& record, video_attr& attr);
// 1; -1 only when a parameter set is too long for the record's 16-bit lengths
int rtmp_write_hevc_header(const video_attr& attr, std::string& out);
