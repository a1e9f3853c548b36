#pragma once
// Box writer of fragmented MP4 into a caller's fixed buffer: the init segment
// of one H.264 and one AAC track, and the header boxes of media fragments.
// A field that does not fit is skipped; sizes already reserved are still
// patched when their box closes.
#include <cstddef>
#include <cstdint>
#include <string>

struct mp4_out_buf {
    unsigned char* pos = nullptr;
    unsigned char* end = nullptr;

    mp4_out_buf() = default;
    mp4_out_buf(void* data, size_t size)
        : pos(static_cast<unsigned char*>(data)), end(static_cast<unsigned char*>(data) + size) {}
};

enum dash_mp4_track_type_t { DASH_MP4_VIDEO = 0, DASH_MP4_AUDIO = 1 };

struct dash_mp4_sample_t {
    uint32_t size = 0;
    uint32_t duration = 0;   // ms
    uint32_t delay = 0;      // composition offset, ms
    uint32_t timestamp = 0;  // not written
    uint8_t key = 0;
};

// per-sample fields of "trun"
constexpr unsigned kDashSampleSize = 0x01;
constexpr unsigned kDashSampleDuration = 0x02;
constexpr unsigned kDashSampleDelay = 0x04;
constexpr unsigned kDashSampleKey = 0x08;

class DashMp4 {
public:
    void set_video(unsigned int width, unsigned int height, const std::string& config);
    void set_audio(unsigned int channels, unsigned int sample_size, unsigned int sample_rate,
                   const std::string& config);

    void generate_ftyp_moov(mp4_out_buf* b);
    void generate_moof_mdat(mp4_out_buf*) {}
    void generate_mfra(mp4_out_buf*) {}

    void write_moof(mp4_out_buf* b, unsigned int decode_time, unsigned int sample_count, dash_mp4_sample_t* samples,
                    unsigned int mask, unsigned int sequence);
    // size goes into the header unchanged: the caller counts these 8 bytes in
    void write_mdat(mp4_out_buf* b, unsigned int size);
    void write_styp(mp4_out_buf* b);
    void write_sidx(mp4_out_buf* b, unsigned int referenced_size, unsigned int earliest, unsigned int latest);
    void write_mfra(mp4_out_buf*) {}
    void write_tfra(mp4_out_buf*) {}
    void write_mfro(mp4_out_buf*) {}

    void write_ftyp(mp4_out_buf* b);
    void write_moov(mp4_out_buf* b);
    void write_mvhd(mp4_out_buf* b);
    void write_matrix(mp4_out_buf* b);
    void write_trak(mp4_out_buf* b, dash_mp4_track_type_t type);
    void write_tkhd(mp4_out_buf* b, dash_mp4_track_type_t type);
    void write_mdia(mp4_out_buf* b, dash_mp4_track_type_t type);
    void write_mdhd(mp4_out_buf* b);
    void write_hdlr(mp4_out_buf* b, dash_mp4_track_type_t type);
    void write_minf(mp4_out_buf* b, dash_mp4_track_type_t type);
    void write_vmhd(mp4_out_buf* b);
    void write_smhd(mp4_out_buf* b);
    void write_dinf(mp4_out_buf* b);
    void write_dref(mp4_out_buf* b);
    void write_stbl(mp4_out_buf* b, dash_mp4_track_type_t type);
    void write_stsd(mp4_out_buf* b, dash_mp4_track_type_t type);
    void write_avc1(mp4_out_buf* b);
    void write_avcC(mp4_out_buf* b);
    void write_mp4a(mp4_out_buf* b);
    void write_esds(mp4_out_buf* b);
    void write_stts(mp4_out_buf* b);
    void write_stsc(mp4_out_buf* b);
    void write_stsz(mp4_out_buf* b);
    void write_stco(mp4_out_buf* b);
    void write_mvex(mp4_out_buf* b);
    void write_trex(mp4_out_buf* b);
    void write_mfhd(mp4_out_buf* b, unsigned int sequence);
    void write_traf(mp4_out_buf* b, unsigned int decode_time, unsigned int sample_count, dash_mp4_sample_t* samples,
                    unsigned int mask, unsigned char* moof);
    void write_tfhd(mp4_out_buf* b);
    void write_tfdt(mp4_out_buf* b, unsigned int decode_time);
    void write_trun(mp4_out_buf* b, unsigned int sample_count, dash_mp4_sample_t* samples, unsigned int mask,
                    unsigned char* moof);

    uint32_t width = 0;
    uint32_t height = 0;
    std::string video_config;  // FLV AVC sequence-header body: 5 tag bytes + avcC record
    uint32_t channels = 0;
    uint32_t sample_size = 0;  // bytes
    uint32_t sample_rate = 0;  // Hz
    std::string audio_config;  // FLV AAC sequence-header body: 2 tag bytes + AudioSpecificConfig
};
