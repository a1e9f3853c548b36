#pragma once
#include "media/codec.h"

// Base of every per-stream media endpoint (RTMP sessions and clients, the
// RTSP/SRT outputs, the FLV/HLS/DASH writers).
class MediaMeta {
public:
    virtual ~MediaMeta() = default;

    bool video_sent{false};
    bool audio_sent{false};
    codec_id audio_codec{CODEC_NONE};
    codec_id video_codec{CODEC_NONE};
};
