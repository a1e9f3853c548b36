#pragma once
// ISO base media file boxes: a writer with size back-patching, the sample
// entries our streams need, and the movie, init-segment and fragment layouts
// shared by the MP4 recorders and the DASH segmenter.
//
// Box builders append to std::string and may throw std::bad_alloc; the
// callers that own files catch it at their public entry points.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bmff {

class BoxWriter {
public:
    std::string data;

    void u8(uint8_t v) { data.push_back(char(v)); }
    void u16(uint16_t v);
    void u24(uint32_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void fourcc(const char* cc) { data.append(cc, 4); }
    void bytes(const void* p, size_t n) { data.append(static_cast<const char*>(p), n); }
    void bytes(const std::string& s) { data.append(s); }
    void zeros(size_t n) { data.append(n, '\0'); }

    // Opens a box whose 32-bit size is written by the matching end().
    void begin(const char* type);
    void begin_full(const char* type, uint8_t version, uint32_t flags);
    void end();

    void patch_u32(size_t at, uint32_t v);
    size_t size() const { return data.size(); }

private:
    std::vector<size_t> open_;
};

// Object ids of the codecs a track can carry.
enum Mp4Object {
    MP4_OBJECT_H264 = 33,
    MP4_OBJECT_H265 = 35,
    MP4_OBJECT_AAC = 64,
    MP4_OBJECT_G711A = 253,
    MP4_OBJECT_G711U = 254,
};

struct TrackInfo {
    uint32_t track_id = 0;
    Mp4Object object = MP4_OBJECT_H264;
    uint32_t timescale = 0;
    uint16_t width = 0, height = 0;                 // video
    uint16_t channels = 0, bits = 0;                // audio
    uint32_t sample_rate = 0;                       // audio
    std::string config;                             // avcC / hvcC / AudioSpecificConfig bytes

    bool is_video() const { return object == MP4_OBJECT_H264 || object == MP4_OBJECT_H265; }
    // G.711 ticks at 8000 Hz, a byte per tick. Plain files list it as PCM is
    // listed (a sample per byte); fragments keep one sample per frame written
    // (duration = its bytes) so readers get packets, not single bytes.
    bool is_pcm() const { return object == MP4_OBJECT_G711A || object == MP4_OBJECT_G711U; }
};

// Sample tables of one track of a plain MP4, kept run-length coded so a long
// recording costs a few bytes per frame. Chunk offsets are relative to the
// first byte of the media data and are rebased when the movie box is written.
class SampleTable {
public:
    // Every sample of a PCM track has this one size and none is listed.
    uint32_t constant_size = 0;

    void add_sample(uint32_t size, int32_t cts_offset, bool sync);
    void add_pcm(uint32_t count);
    void add_duration(uint32_t count, uint32_t delta);
    void new_chunk(uint64_t offset);

    uint64_t sample_count() const { return count_; }
    uint64_t duration() const { return duration_; }
    uint64_t max_chunk_offset() const { return chunks_.empty() ? 0 : chunks_.back(); }
    uint32_t last_delta() const { return stts_.empty() ? 0 : stts_.back().second; }

    void write_stbl(BoxWriter& w, const TrackInfo& t, uint64_t offset_base, bool co64) const;

private:
    uint64_t count_ = 0;
    uint64_t duration_ = 0;
    std::vector<uint32_t> sizes_;
    std::vector<std::pair<uint32_t, uint32_t>> stts_;  // count, delta
    std::vector<std::pair<uint32_t, int32_t>> ctts_;   // count, offset
    bool any_cts_ = false, negative_cts_ = false;
    std::vector<uint32_t> sync_;  // 1-based sample numbers
    bool all_sync_ = true;
    std::vector<uint64_t> chunks_;
    std::vector<std::pair<uint32_t, uint32_t>> stsc_;  // first chunk (1-based), samples per chunk
    uint32_t chunk_samples_ = 0;                       // of the open (last) chunk

    void close_chunk();
};

constexpr uint32_t kMovieTimescale = 1000;

void write_ftyp(BoxWriter& w, bool fragmented);

// Plain movie box. `start_ms[i]` delays track i (an empty edit) so tracks
// that began later stay in sync; `offset_base` is the file offset of the
// first media byte.
void write_moov(BoxWriter& w, const std::vector<const TrackInfo*>& tracks,
                const std::vector<const SampleTable*>& tables, const std::vector<uint64_t>& start_ms,
                uint64_t offset_base, bool co64);

// ftyp + moov with mvex: everything a player needs before the fragments.
void write_init_segment(BoxWriter& w, const std::vector<const TrackInfo*>& tracks);

struct FragmentSample {
    uint32_t size = 0;
    uint32_t duration = 0;  // in the track's timescale
    int32_t cts_offset = 0;
    bool sync = true;
};

struct FragmentTrack {
    const TrackInfo* track = nullptr;
    uint64_t base_decode_time = 0;  // in the track's timescale
    std::vector<FragmentSample> samples;
    std::string data;                     // the samples' bytes, in order
};

// moof + mdat of one fragment; tracks without samples are left out.
void write_fragment(BoxWriter& w, uint32_t sequence, const std::vector<const FragmentTrack*>& tracks);

}  // namespace bmff
