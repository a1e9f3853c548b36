#pragma once
// Recording writers: one output file each, fragmented (fmp4_writer) or with
// the index placed before the media data when the file is finished
// (mp4_writer). Owned and driven by one recording task at a time.
//
// Times are milliseconds; flags bit 0 marks a key frame. Video samples are
// NAL units with 4-byte big-endian lengths, AAC samples raw access units,
// G.711 samples as they come.

#include <cstdint>
#include <cstdio>
#include <string>

#include "media/media_attr.h"

struct fmp4_muxer;
struct mp4_muxer;

class fmp4_writer {
public:
    int audio_track = -1;
    int video_track = -1;
    bool wait_key = false;
    FILE* file = nullptr;
    fmp4_muxer* writer = nullptr;

    fmp4_writer() = default;
    fmp4_writer(const fmp4_writer&) = delete;
    fmp4_writer& operator=(const fmp4_writer&) = delete;
    virtual ~fmp4_writer();

    int open(const std::string& path);
    int close();
    int add_track_g711(bool mulaw);
    int add_track_aac(const audio_attr& attr, const std::string& config);
    int add_track_h264(int width, int height, const std::string& config);
    int add_track_h265(int width, int height, const std::string& config);
    int write_audio_frame(const char* data, int size, int64_t pts, int64_t dts, int flags);
    int write_video_frame(const char* data, int size, int64_t pts, int64_t dts, int flags);
    bool has_audio_track() const;
    bool has_video_track() const;
    // The init segment waits for a track of each medium named here until it
    // is added or `wait_ms` of media have gone by; fragments cut meanwhile are
    // kept in memory, so a track that starts late still gets into the file.
    void expect_tracks(bool audio, bool video, int64_t wait_ms);
    // the init segment is out: no track can be added to this file any more
    bool init_written() const;
    // errno of the last write the disk refused, 0 once a write went through,
    // -1 before the first; a refused fragment is dropped and the file keeps
    // what it had
    int write_error() const;

private:
    std::string m_path;
};

class mp4_writer {
public:
    int audio_track = -1;
    int video_track = -1;
    FILE* file = nullptr;
    mp4_muxer* writer = nullptr;

    mp4_writer() = default;
    mp4_writer(const mp4_writer&) = delete;
    mp4_writer& operator=(const mp4_writer&) = delete;
    virtual ~mp4_writer();

    int open(const std::string& path);
    // -1 when the file could not be finished (its index is missing or short)
    int close();
    int add_track_g711(bool mulaw);
    int add_track_aac(const audio_attr& attr, const std::string& config);
    int add_track_h264(int width, int height, const std::string& config);
    int add_track_h265(int width, int height, const std::string& config);
    int write_audio_frame(const char* data, int size, int64_t pts, int64_t dts, int flags);
    int write_video_frame(const char* data, int size, int64_t pts, int64_t dts, int flags);
};
