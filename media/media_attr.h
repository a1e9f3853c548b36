#pragma once
// Per-stream parameter records shared by the codec helpers and every output.
#include <cstdint>
#include <string>

// Parameter sets of one video stream, each one NAL unit without start code
// or length prefix; empty until seen.
struct video_attr {
    std::string sps;
    std::string pps;
    std::string vps;  // H.265 only
    std::string sei;  // last SEI seen, H.264 only
};

struct audio_attr {
    uint8_t bits = 0;
    uint8_t channels = 0;
    uint32_t sample_rate = 0;
    uint16_t au_header_bits = 0;  // RFC 3640 sizeLength + indexLength
    std::string config;           // AudioSpecificConfig
};

// One H.264 NAL unit as the RTP-to-RTMP converter holds it; packed because
// that converter keeps arrays of them.
#pragma pack(push, 1)
struct h264_nalu_data {
    uint8_t type;        // NAL unit type, 0-31
    uint32_t size;       // bytes of the unit
    const uint8_t* data; // NAL header byte first
    uint8_t frame_type;  // set by get_frame_type
};
#pragma pack(pop)
