#pragma once
// The server's codec numbers and the AAC / ADTS helpers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "media/media_attr.h"

enum codec_id : int32_t {
    CODEC_NONE = -1,
    CODEC_H264 = 0,
    CODEC_H265 = 1,
    CODEC_G711A = 10,
    CODEC_G711U = 11,
    CODEC_AAC = 12,
};

struct adts_hdr {
    int32_t syncword;
    int32_t id;
    int32_t layer;
    int32_t protection_absent;
    int32_t profile;
    int32_t sampling_frequency_index;
    int32_t private_bit;
    int32_t channel_configuration;
    int32_t original_copy;
    int32_t home;
    int32_t copyright_identification_bit;
    int32_t copyright_identification_start;
    int32_t aac_frame_length;
    int32_t adts_buffer_fullness;
    int32_t number_of_raw_data_blocks_in_frame;
};

// Sampling rate of an ISO/IEC 14496-3 sampling-frequency index; 0 for 13-15.
uint32_t aac_sample_rate(unsigned index);

// `header` is an FLV AAC sequence-header tag body (two FLV bytes first).
bool rtmp_parse_aac_header(std::string_view header, audio_attr& attr);
int get_pcm_attr(audio_attr& attr);
bool make_adts_header(std::string_view config, adts_hdr& hdr);
// The two-byte AudioSpecificConfig an ADTS header describes (the inverse of
// make_adts_header): what an FLV AAC sequence header carries.
void make_aac_config(const adts_hdr& hdr, char config[2]);
bool write_adts_header(const adts_hdr& hdr, uint8_t* out);
// false, with hdr untouched, when fewer than 7 bytes are given
bool read_adts_header(const uint8_t* in, size_t len, adts_hdr& hdr);
