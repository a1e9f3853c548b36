#pragma once
// AVCDecoderConfigurationRecord and the H.264 SPS reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "media/media_attr.h"

// Removes emulation-prevention bytes in place; `len` shrinks accordingly.
void strip_emulation_prevention(uint8_t* buf, size_t& len);

// false, appending nothing, for an SPS shorter than 4 bytes or a parameter
// set too long for its 16-bit length field
bool rtmp_write_avc_header(std::string_view sps, std::string_view pps, std::string& out);
bool rtmp_write_avc_header(const video_attr& attr, std::string& out);

// 0, or -1..-6 as the header falls short; see avc.cpp.
int get_rtmp_sps_pps(std::string_view header, int& length_size, video_attr& attr);

// `data` is an SPS NAL unit (is_raw_sps) or an FLV AVC sequence-header tag
// body. width and height change only on true; fps only when the SPS carries
// usable timing information.
bool rtmp_parse_avc_header(std::string_view data, bool is_raw_sps, int& width, int& height, int& fps);
