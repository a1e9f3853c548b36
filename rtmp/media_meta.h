#pragma once
#include <atomic>

#include "media/codec.h"

// Base of every per-stream media endpoint (RTMP sessions and clients, the
// RTSP/SRT outputs, the FLV/HLS/DASH writers).
class MediaMeta {
public:
    virtual ~MediaMeta() = default;

    // A player's are reset by its own thread on play and read by the
    // stream's dispatch on the publisher's.
    std::atomic<bool> video_sent{false};
    std::atomic<bool> audio_sent{false};
    codec_id audio_codec{CODEC_NONE};
    codec_id video_codec{CODEC_NONE};
};
