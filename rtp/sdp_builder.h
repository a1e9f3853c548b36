#pragma once
// Format-parameter texts of the server's own descriptions and the matching
// rule of WebRTC fmtp lists. The builders and extractors themselves are
// members of SdpParse (rtp/sdp_parse.h).
#include <string>
#include <vector>

#include "media/media_attr.h"
#include "rtp/sdp_parse.h"

// "%02X%02X" of the AudioSpecificConfig in an FLV AAC sequence-header body;
// empty for 3 bytes or fewer
std::string aac_config(const std::string& header);
// profile_idc, constraint flags and level_idc as six upper-case hex digits;
// empty for an SPS shorter than 4 bytes
std::string h264_profile(const std::string& sps);
// "<SPS in Base64>,<PPS in Base64>;"
std::string h264_sprop_parameter_sets(const video_attr& attr);
// every text of `a` is (whole, case-sensitive) some text of `b`
bool is_match(std::vector<std::string>& a, std::vector<std::string>& b);
