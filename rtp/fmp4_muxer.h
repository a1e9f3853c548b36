#pragma once
// One fragmented MP4 file with at most one H.264 track (1) and one AAC track
// (2): ftyp + moov, then a moof + mdat whenever the caller asks, and the
// mfra index at close. The caller cuts fragments before video key frames.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "rtp/mp4_box.h"

struct fmp4_info {
    uint32_t frame_rate{25};  // sets the default video duration; not 0 with video
    uint32_t width{0};
    uint32_t height{0};
    std::string sps;
    std::string pps;
    std::string avc_config;   // AVCDecoderConfigurationRecord; no video track when empty
    uint16_t channels{0};
    uint16_t sample_size{16};
    uint16_t sample_rate{0};  // also the audio timescale
    std::string audio_config; // AudioSpecificConfig; no audio track when empty
};

enum fmp4_type { FMP4_AUDIO = 1, FMP4_VIDEO = 2 };

struct MfraBox {
    BaseBox header{"mfra"};
    std::deque<TfraBox> tfra;
    MfroBox mfro;
};

class FMp4Muxer {
public:
    FMp4Muxer() = default;
    virtual ~FMp4Muxer();
    FMp4Muxer(const FMp4Muxer&) = delete;
    FMp4Muxer& operator=(const FMp4Muxer&) = delete;

    int open(const std::string& path);
    bool is_init() const { return initialised; }
    int build_ftyp_moov(fmp4_info& info);
    // time: decoding time, second_time: presentation time, both ms. Video
    // data is length-prefixed NAL units, audio a raw AAC frame.
    int build_sample(fmp4_type type, uint32_t time, uint32_t second_time, const char* data, uint32_t size);
    int build_moof_mdat();
    int build_mfra();
    int close();

private:
    TrafBox* traf_of(uint32_t track_id);

    bool initialised{false};
    int fragment_count{0};
    uint32_t video_frame_rate{0};
    // first sample of the file: time zero of every track
    bool have_base{false};
    uint32_t base_time{0};
    // last rebased time per track (ms), -1 before its first sample
    int64_t last_audio{-1};
    int64_t last_video{-1};
    uint32_t audio_timescale{0};
    uint32_t video_timescale{90000};
    FILE* file{nullptr};
    std::unique_ptr<MoofBox> moof;
    std::unique_ptr<MfraBox> mfra;
};
