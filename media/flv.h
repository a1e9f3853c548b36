#pragma once
// FLV tag-body records: the inputs of SharedBuffer's body writers and the
// NAL slices its extractor yields. The body operations are SharedBuffer's.
#include <cstddef>
#include <cstdint>

struct rtmp_audio_hdr {
    uint8_t format;       // FLV sound format id (10 AAC)
    uint8_t rate;         // sampling-rate code
    uint8_t size;         // sample-size bit
    uint8_t channel;      // channel bit
    uint8_t packet_type;  // AAC only: 0 sequence header, 1 raw frame
    int64_t pts;          // ms
    int64_t dts;          // ms
};

struct rtmp_video_hdr {
    uint8_t frame_type;   // 1 key frame
    uint8_t codec_id;     // legacy FLV codec id
    uint8_t packet_type;  // 0 sequence header, 1 coded frame
    int64_t pts;          // ms
    int64_t dts;          // ms
};

// Points into a frame's storage; valid while the frame is unchanged and not
// back in its pool.
struct rtmp_buffer {
    char* start;
    size_t length;
};

// Video codec values of the extended header: the FourCC read with its first
// character in the least significant byte.
constexpr int kFourCCAv1 = 0x31307661;   // "av01"
constexpr int kFourCCHevc = 0x31637668;  // "hvc1"
constexpr int kFourCCVp9 = 0x39307076;   // "vp09"

constexpr int kFlvCodecAvc = 7;
constexpr int kFlvSoundAac = 10;
// AAC's rate field is always 3; its AudioSpecificConfig carries the real rate
constexpr uint8_t kFlvRateAac = 3;
constexpr uint8_t kMsgAudio = 8;
constexpr uint8_t kMsgVideo = 9;
