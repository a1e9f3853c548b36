#pragma once
// Annex B (start codes) and AVCC (4-byte lengths) framing of H.264 / H.265.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "media/codec.h"
#include "media/media_attr.h"

// One NAL unit inside a scanned buffer; owns nothing.
struct annex_data {
    uint8_t start_code;  // 1 after 00 00 00 01, 2 after 00 00 01, 0 before any start code
    int32_t size;
    const char* data;    // NAL header byte
};

struct h264_fmt {
    int32_t format = 0;  // 0 undecided, 1 Annex B, 2 length-prefixed
};

bool avc_get_annexb(const char* data, size_t len, std::deque<annex_data>& units);

// 0 a parameter set (or H.264 SEI) changed, 1 a key unit was seen, 2 other.
int annexb_2_avcc(bool is_h264, std::string_view frame, video_attr& attr, std::string& out);
int annexb_2_avcc(bool is_h264, std::string_view frame, video_attr& attr, std::deque<annex_data>& units);

// 0 once the needed parameter sets are all known, else -1.
int get_annexb_sps_pps(std::string_view frame, video_attr& attr, std::string& out);
int get_annexb_sps_pps_vps(std::string_view frame, video_attr& attr, std::string& out);
int get_annexb_sps_pps(std::string_view frame, video_attr& attr, std::deque<annex_data>& units);
int get_annexb_sps_pps_vps(std::string_view frame, video_attr& attr, std::deque<annex_data>& units);

bool insert_aud(codec_id codec, std::string& out);
void h264_format(h264_fmt& fmt, const char* data, size_t len);
void get_frame_type(h264_nalu_data& nalu);
