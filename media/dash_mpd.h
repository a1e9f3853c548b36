#pragma once
// DASH writer: one H.264 or AAC track per adaptation set, an initialisation
// segment per set, media segments of moof + mdat cut only when the caller
// flushes, and the MPD (dynamic with a SegmentTimeline, or static).
//
// Pure code: every byte leaves through the callback, files are the caller's.
// One thread at a time drives a writer.
#include <cstddef>
#include <cstdint>

struct dash_mpd_t;

constexpr int kDashStatic = 0;
constexpr int kDashDynamic = 1;
// dash_mpd_input flag: close the open segments of every set
constexpr int kDashSegmentCut = 1;
// latest segments per set a dynamic MPD lists
constexpr size_t kDashDynamicWindow = 5;

// Called with a whole segment (data, bytes > 0; pts and dts are the segment's
// start, duration its length, all in ms) or, at the end of a flush, without
// data. name = the set's prefix + "init.m4v" / "init.m4a" or + start time in
// decimal + ".m4v" / ".m4a". The result is ignored.
typedef int (*dash_mpd_segment)(void* param, int set, const void* data, size_t bytes, int64_t pts, int64_t dts,
                                int64_t duration, const char* name);

// null when out of memory or without a callback
dash_mpd_t* dash_mpd_create(int flags, dash_mpd_segment handler, void* param);
// Closes the open segments (callbacks as at a flush) and frees the writer.
void dash_mpd_destroy(dash_mpd_t* mpd);

// The set id (>= 0), or -1 for an object other than 0x40 (AAC) / 0x21
// (H.264), a missing or unusable configuration, or too many sets. The
// initialisation segment goes through the callback before this returns.
int dash_mpd_add_audio_adaptation_set(dash_mpd_t* mpd, const char* prefix, uint8_t object, int channel_count,
                                      int bits_per_sample, int sample_rate, const void* extra_data,
                                      size_t extra_data_size);
// extra_data is the AVCDecoderConfigurationRecord
int dash_mpd_add_video_adaptation_set(dash_mpd_t* mpd, const char* prefix, uint8_t object, int width, int height,
                                      const void* extra_data, size_t extra_data_size);

// One access unit (H.264: NAL units with the avcC's length prefixes; AAC: a
// raw frame), times in ms; or, with flags kDashSegmentCut, the cut at dts:
// every set with pending samples yields its segment, then one callback
// without data follows. 0, or -1 for a bad set or argument.
int dash_mpd_input(dash_mpd_t* mpd, int set, const void* data, size_t bytes, int64_t pts, int64_t dts, int flags);

// Type of the next MPD, and whether the segment list keeps only the latest
// window (dynamic) or everything from now on (static).
int dash_mpd_set_flags(dash_mpd_t* mpd, int flags);

// Writes the MPD as a zero-terminated text; its length, or -1 when it does
// not fit in bytes.
int dash_mpd_playlist(dash_mpd_t* mpd, char* playlist, size_t bytes);
