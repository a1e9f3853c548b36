/*
 * Turns timed audio and video samples into MP4 files, either as fragments appended while recording
 * or as one file whose index is built at close. Callers go open, add tracks, write frames, close;
 * both writer classes share the helper templates, which check state, turn exceptions into kFailed
 * and pass the sample to the muxer behind them. Both muxers measure time from the first sample
 * written and learn a coded sample's duration when the next one arrives, so closing has to supply
 * the last duration. The fragmented muxer writes at explicit offsets and can drop a refused
 * fragment; the plain one streams through stdio and gives up after a refused write.
 */
#include "media/mp4_writer.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "core/os.h"
#include "core/platform.h"
#include "core/result.h"
#include "media/iso_bmff.h"

using Ferrolite::kFailed;
using Ferrolite::kOk;

namespace {

// Reads and writes at an offset without moving the stream's position.
ssize_t pread_at(int fd, void* buf, size_t n, uint64_t offset) {
    return static_cast<ssize_t>(Ferrolite::os_read_at(fd, buf, n, static_cast<int64_t>(offset)));
}
ssize_t pwrite_at(int fd, const void* buf, size_t n, uint64_t offset) {
    return static_cast<ssize_t>(Ferrolite::os_write_at(fd, buf, n, static_cast<int64_t>(offset)));
}

}  // namespace

namespace {

// Bit 0 of the callers' flags; the other bits are ignored here.
constexpr int kKeyFrame = 1;
constexpr uint32_t kVideoTimescale = 90000;
// Cut a fragment at the first key frame after this much media, and always
// once this many bytes are buffered, so memory stays bounded.
constexpr int64_t kFragmentMs = 1000;
constexpr size_t kFragmentBytes = 8u << 20;
// A plain-MP4 chunk is closed at this size even when one track runs alone.
constexpr uint64_t kChunkBytes = 1u << 20;

// Uses the sample rate as the timescale, so one tick is one audio sample; a zero rate would give a
// track without a clock and is refused. A bit depth of 0 becomes 16. On false, `t` is left as it
// was.
bool fill_audio(bmff::TrackInfo& t, bmff::Mp4Object object, uint16_t channels, uint16_t bits, uint32_t rate,
                const std::string& config) {
    if (rate == 0 || channels == 0) return false;
    t.object = object;
    t.channels = channels;
    t.bits = bits ? bits : 16;
    t.sample_rate = rate;
    t.timescale = rate;
    t.config = config;
    return true;
}

// The size check keeps the narrowing to 16 bits lossless: 65535 passes, 65536 and negative values
// are refused before `t` is touched.
bool fill_video(bmff::TrackInfo& t, bmff::Mp4Object object, int width, int height, const std::string& config) {
    // without its configuration record a video track cannot be decoded
    if (config.empty() || width < 0 || height < 0 || width > 0xFFFF || height > 0xFFFF) return false;
    t.object = object;
    t.width = uint16_t(width);
    t.height = uint16_t(height);
    t.timescale = kVideoTimescale;
    t.config = config;
    return true;
}

// Rounds toward zero: 40 ms at 90000 gives 3600 ticks, 21 ms at 44100 gives 926. Times are
// converted from the running millisecond value rather than summed up from durations, so the
// rounding does not build up.
int64_t ticks(int64_t ms, uint32_t timescale) { return ms * int64_t(timescale) / 1000; }

// A zero-byte sample may come with a null pointer, so the call is skipped and counts as success.
bool write_all(FILE* f, const void* p, size_t n) { return n == 0 || fwrite(p, 1, n, f) == n; }

// The first frame of the file is time zero for every track; each track's
// samples are kept strictly increasing in decode time.
struct Clock {
    bool have_base = false;
    int64_t base_ms = 0;

    // The first call fixes the base, whichever track it comes from. With a first dts of 5000, a
    // later 5040 becomes 40, while 4990 from another track becomes 0 instead of going negative.
    int64_t rel_ms(int64_t dts) {
        if (!have_base) {
            have_base = true;
            base_ms = dts;
        }
        return std::max<int64_t>(dts - base_ms, 0);
    }
};

// The offset from decode to presentation time may be negative. With pts 120 and dts 40 at 90000 it
// is 7200 ticks; values beyond 32 bits are clamped rather than wrapped.
int32_t cts_ticks(int64_t pts, int64_t dts, uint32_t timescale) {
    int64_t v = ticks(pts - dts, timescale);
    return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Used at close for a track whose only sample has no successor to measure against: 3600 ticks for
// video, which is 40 ms, and 1024 samples for an AAC frame.
uint32_t default_duration(const bmff::TrackInfo& t) {
    if (t.is_video()) return t.timescale / 25;
    return t.object == bmff::MP4_OBJECT_AAC ? 1024 : 1;
}

}  // namespace

// ---- fragmented ----------------------------------------------------------------

struct fmp4_muxer {
    // One coded sample held back until its successor shows how long it lasts. It is not counted in
    // `buffered` and belongs to no fragment until commit() moves it.
    struct Pending {
        bool valid = false;
        int64_t time = 0;
        int32_t cts = 0;
        bool sync = false;
        std::string data;
    };
    struct Track {
        bmff::TrackInfo info;
        bmff::FragmentTrack frag;
        uint64_t frag_duration = 0;
        Pending pending;  // waits for the next sample to know its duration
        // Duration given to the last committed sample; finish() reuses it for the sample still
        // pending, and 0 means there was none.
        uint32_t last_duration = 0;
        bool started = false;
        // Decode time of the next PCM byte, advanced by byte count and not by the callers'
        // timestamps.
        int64_t pcm_next = 0;
    };

    FILE* file = nullptr;
    std::vector<std::unique_ptr<Track>> tracks;
    bool header_written = false;
    uint32_t sequence = 1;
    // Committed payload bytes of all tracks since the last flush; compared with kFragmentBytes to
    // bound memory.
    size_t buffered = 0;
    Clock clock;
    int video_index = -1;
    // Everything before this offset is whole boxes on disk; a refused write
    // is cut back to it, so the file stays readable and the next fragment
    // follows the last good one once the disk takes data again.
    uint64_t good_end = 0;
    int error = -1;          // errno of the last refused write, 0 once one succeeds
    bool video_gap = false;  // a lost fragment ended mid-GOP: video resumes at a key frame
    // The init segment waits for a track the stream announced, up to this
    // much media; the fragments cut meanwhile are held in memory.
    bool want_audio = false;
    bool want_video = false;
    int64_t hold_ms = 0;
    // Furthest media time seen on any track, in milliseconds from the clock base; holding()
    // measures the wait against it, so the wait runs on media time and not on wall time.
    int64_t latest_ms = 0;
    // Finished fragments that wait for the init segment, in file order.
    std::string held;

    bool has(bool video) const {
        for (const auto& t : tracks)
            if (t->info.is_video() == video) return true;
        return false;
    }

    // True while an announced medium still has no track and neither limit is reached. Say audio is
    // expected with a wait of 3000: video fragments cut at 1000 and 2000 ms go to `held`, audio is
    // added at 2500, and the next flush writes an init segment with both tracks, followed by the
    // held fragments. The size is tested before a fragment is appended, so `held` can pass the
    // limit by one fragment.
    bool holding() const {
        if (header_written || held.size() >= kFragmentBytes || latest_ms >= hold_ms) return false;
        return (want_audio && !has(false)) || (want_video && !has(true));
    }

    // Returns the index that write() expects. Track ids start at 1.
    int add(const bmff::TrackInfo& info) {
        if (header_written) return kFailed;  // the movie box is already out
        auto t = std::make_unique<Track>();
        t->info = info;
        t->info.track_id = uint32_t(tracks.size() + 1);
        // This points into the heap-allocated Track, so it stays valid when the vector of owners
        // grows.
        t->frag.track = &t->info;
        tracks.push_back(std::move(t));
        if (info.is_video()) video_index = int(tracks.size() - 1);
        return int(tracks.size() - 1);
    }

    // Appends whole boxes at the good end; what a refused write left is cut off.
    bool emit(const char* p, size_t n) {
        const int fd = fileno(file);
        size_t done = 0;
        // A write may take fewer bytes than asked; the loop goes on from there, and `good_end`
        // moves only when all n bytes are down.
        while (done < n) {
            const ssize_t k = pwrite_at(fd, p + done, n - done, good_end + done);
            if (k > 0) {
                done += size_t(k);
                continue;
            }
            // A return of 0 sets no errno, so EIO stands in and `error` cannot be mistaken for
            // success.
            error = k < 0 && errno != 0 ? errno : EIO;
            Ferrolite::os_truncate(fd, int64_t(good_end));
            return false;
        }
        good_end += n;
        error = 0;
        return true;
    }

    // Puts the init segment, the held fragments and `after` out in one emit(), so they reach the
    // file together or not at all. On refusal `held` and `header_written` keep their state, and
    // the next flush tries the header again; `after` is not kept.
    bool write_header(const std::string& after) {
        std::vector<const bmff::TrackInfo*> infos;
        for (const auto& t : tracks) infos.push_back(&t->info);
        bmff::BoxWriter w;
        bmff::write_init_segment(w, infos);
        w.data += held;
        w.data += after;
        if (!emit(w.data.data(), w.size())) return false;
        header_written = true;
        held.clear();
        return true;
    }

    // Moves the pending sample into the current fragment with its now known duration. The first
    // sample of a fragment sets that fragment's base decode time, so the fragment can be placed
    // without the ones before it.
    void commit(Track& t, uint32_t duration) {
        Pending& p = t.pending;
        if (t.frag.samples.empty()) t.frag.base_decode_time = uint64_t(p.time);
        t.frag.samples.push_back({uint32_t(p.data.size()), duration, p.cts, p.sync});
        t.frag.data += p.data;
        t.frag_duration += duration;
        buffered += p.data.size();
        t.last_duration = duration;
        p.valid = false;
        p.data.clear();
    }

    // whether the next video sample to be buffered is a key frame (or no
    // video runs): a refused fragment then leaves no gap in the GOPs
    bool video_resumes_at_key() const {
        if (video_index < 0) return true;
        const Track& v = *tracks[size_t(video_index)];
        return !v.started || (v.pending.valid && v.pending.sync);
    }

    // A fragment the disk refused is dropped, not retried: the media goes on
    // and the file keeps what it had.
    bool flush(bool next_video_key) {
        // Collects the tracks that have data, serialises them as one fragment and empties all the
        // buffers before the write is tried. That order is what makes a refused fragment a dropped
        // one: memory is free again whatever the disk says. With nothing buffered it succeeds
        // without writing.
        std::vector<const bmff::FragmentTrack*> frags;
        for (const auto& t : tracks)
            if (!t->frag.data.empty()) frags.push_back(&t->frag);
        if (frags.empty()) return true;
        bmff::BoxWriter w;
        // The number is used up even if the fragment is then refused.
        bmff::write_fragment(w, sequence++, frags);
        for (auto& t : tracks) {
            t->frag.samples.clear();
            t->frag.data.clear();
            t->frag_duration = 0;
        }
        buffered = 0;
        if (!header_written && holding()) {
            held += w.data;
            return true;
        }
        bool ok = header_written ? emit(w.data.data(), w.size()) : write_header(w.data);
        // `next_video_key` can be false only when a video track exists, so indexing with
        // `video_index` below is valid.
        if (!ok && !next_video_key) {
            video_gap = true;
            // an inter frame still waiting for its duration belongs to the lost GOP
            Pending& next = tracks[size_t(video_index)]->pending;
            if (next.valid && !next.sync) next = Pending{};
        }
        return ok;
    }

    // Video fragments begin with a key frame; audio cuts by its own time
    // only while no video runs.
    bool cut_now(const Track& t, bool is_video, bool sync) const {
        // The byte limit overrides the key frame rule, so a very long GOP may be split between
        // fragments.
        if (buffered >= kFragmentBytes) return true;
        bool video_runs = video_index >= 0 && tracks[size_t(video_index)]->started;
        if (is_video ? !sync : video_runs) return false;
        // Only committed samples count, not the one in hand. With key frames every 400 ms the cut
        // falls at 1200 ms, the first key frame with at least 1000 ms behind it; with one every 2
        // s, fragments last 2 s.
        return t.frag_duration >= uint64_t(ticks(kFragmentMs, t.info.timescale));
    }

    int write(int index, const char* data, int size, int64_t pts, int64_t dts, bool sync) {
        // A null pointer is accepted only together with size 0.
        if (index < 0 || size_t(index) >= tracks.size() || size < 0 || (size > 0 && !data)) return kFailed;
        Track& t = *tracks[size_t(index)];
        // After a lost fragment, inter frames are swallowed with kOk until a key frame ends the
        // gap. This comes before the clock is read, so dropped frames do not move `latest_ms`.
        if (index == video_index && video_gap) {
            if (!sync) return kOk;  // nothing before the next key frame decodes
            video_gap = false;
        }
        int64_t rel = clock.rel_ms(dts);
        latest_ms = std::max(latest_ms, rel);
        int64_t time = ticks(rel, t.info.timescale);
        bool ok = true;
        if (t.info.is_pcm()) {
            // Only the first packet's timestamp places the track; after that the byte count is the
            // clock, so jitter in the callers' times makes no gaps. A first packet at 100 ms and
            // 8000 Hz starts at 800, and a 160-byte packet moves it to 960.
            if (!t.started) t.pcm_next = time;
            if (t.frag.data.empty()) t.frag.base_decode_time = uint64_t(t.pcm_next);
            t.frag.data.append(data, size_t(size));
            // One byte is one tick, so the packet's size serves as its duration too. The duration
            // is known at once, which is why PCM skips the pending step.
            t.frag.samples.push_back({uint32_t(size), uint32_t(size), 0, true});
            t.frag_duration += uint32_t(size);
            t.pcm_next += size;
            buffered += size_t(size);
            t.started = true;
            if (cut_now(t, false, true)) ok = flush(video_resumes_at_key());
        } else {
            if (t.pending.valid) {
                // Equal or backward times are pushed one tick past the previous sample, so no
                // duration is zero or negative. Two frames both at 40 ms get 3600 and 3601 at
                // 90000.
                if (time <= t.pending.time) time = t.pending.time + 1;
                commit(t, uint32_t(std::min<int64_t>(time - t.pending.time, std::numeric_limits<uint32_t>::max())));
            }
            // the sample in hand is buffered after the cut
            if (cut_now(t, index == video_index, sync))
                ok = flush(index == video_index ? sync : video_resumes_at_key());
            if (index == video_index && video_gap && !sync) return kFailed;  // cut mid-GOP and lost
            t.pending.valid = true;
            t.pending.time = time;
            t.pending.cts = cts_ticks(pts, dts, t.info.timescale);
            t.pending.sync = sync;
            t.pending.data.assign(data, size_t(size));
            t.started = true;
        }
        // A failure here means that a fragment was lost; the sample in hand has still been
        // buffered, so it should not be sent again.
        return ok ? kOk : kFailed;
    }

    bool finish() {
        for (auto& t : tracks)
            if (t->pending.valid) commit(*t, t->last_duration ? t->last_duration : default_duration(t->info));
        // With no time left to wait, holding() is false and flush() writes the header and the held
        // fragments instead of adding to them.
        hold_ms = 0;  // nothing more will come
        bool ok = flush(true);
        // Reached when nothing was left to flush: the file then gets the init segment and whatever
        // was still held.
        if (ok && !header_written) ok = write_header(std::string());
        return ok;
    }
};

fmp4_writer::~fmp4_writer() {
    if (file || writer) close();
}

int fmp4_writer::open(const std::string& path) {
    // a file still open is finished first rather than leaked
    if (file || writer) close();
    FILE* f = Ferrolite::os_fopen_create(path, 0644);
    if (!f) return kFailed;
    fmp4_muxer* m = new (std::nothrow) fmp4_muxer();
    if (!m) {
        fclose(f);
        return kFailed;
    }
    m->file = f;
    file = f;
    writer = m;
    wait_key = true;
    m_path = path;
    return kOk;
}

// Completes the file and returns the writer to its unopened state, ready for another open().
// kFailed reports a failed finish or fclose, but everything is released either way.
int fmp4_writer::close() {
    int rc = kOk;
    if (writer) {
        // Building the last fragment allocates and may throw; close() also runs from the
        // destructor, which must not let an exception out.
        try {
            if (!writer->finish()) rc = kFailed;
        } catch (...) {
            rc = kFailed;
        }
        delete writer;
    }
    // a file the disk never took a byte of is not left behind as a recording
    const bool empty = file && Ferrolite::os_regular_size(fileno(file)) == 0;
    if (file && fclose(file) != 0) rc = kFailed;
    // The size was read while the descriptor was still open; the name is removed after the stream
    // is closed.
    if (empty) Ferrolite::os_unlink(m_path);
    writer = nullptr;
    file = nullptr;
    audio_track = -1;
    video_track = -1;
    m_path.clear();
    return rc;
}

void fmp4_writer::expect_tracks(bool audio, bool video, int64_t wait_ms) {
    // Has an effect only after open(). Expectations add up over several calls, while the wait is
    // replaced by the latest value; it starts at 0, which holds nothing back.
    if (!writer) return;
    writer->want_audio = writer->want_audio || audio;
    writer->want_video = writer->want_video || video;
    writer->hold_ms = wait_ms;
}

bool fmp4_writer::init_written() const { return writer && writer->header_written; }

int fmp4_writer::write_error() const { return writer ? writer->error : -1; }

namespace {

// Shared by both writers. A second track for the same medium reports kOk but changes nothing, even
// if its description is invalid. `slot` is set only after the muxer took the track, so a failure
// leaves the medium open for another try.
template <class Muxer>
int add_track(FILE* file, Muxer* writer, int& slot, const bmff::TrackInfo& info, bool valid) {
    if (!file || !writer) return kFailed;
    if (slot >= 0) return kOk;  // one track per medium, the first wins
    if (!valid) return kFailed;
    try {
        int id = writer->add(info);
        if (id < 0) return kFailed;
        slot = id;
        return kOk;
    } catch (...) {
        return kFailed;
    }
}

// Guards both muxers: no file, no muxer or no track gives kFailed, and so does an exception from
// growing a buffer. In that last case part of the muxer's state may already have moved on.
template <class Muxer>
int write_frame(FILE* file, Muxer* writer, int track, const char* data, int size, int64_t pts, int64_t dts,
                int flags) {
    if (!file || !writer || track < 0) return kFailed;
    try {
        return writer->write(track, data, size, pts, dts, (flags & kKeyFrame) != 0);
    } catch (...) {
        return kFailed;
    }
}

// G.711 is described as one channel at 8000 Hz, which makes 160 bytes 20 ms of sound.
bmff::TrackInfo g711_info(bool mulaw, bool& valid) {
    bmff::TrackInfo t;
    valid = fill_audio(t, mulaw ? bmff::MP4_OBJECT_G711U : bmff::MP4_OBJECT_G711A, 1, 16, 8000, std::string());
    return t;
}

bmff::TrackInfo aac_info(const audio_attr& attr, const std::string& config, bool& valid) {
    bmff::TrackInfo t;
    valid = fill_audio(t, bmff::MP4_OBJECT_AAC, attr.channels, attr.bits, attr.sample_rate, config);
    return t;
}

bmff::TrackInfo video_info(bmff::Mp4Object object, int width, int height, const std::string& config, bool& valid) {
    bmff::TrackInfo t;
    valid = fill_video(t, object, width, height, config);
    return t;
}

}  // namespace

int fmp4_writer::add_track_g711(bool mulaw) {
    bool valid = false;
    bmff::TrackInfo t = g711_info(mulaw, valid);
    return add_track(file, writer, audio_track, t, valid);
}

int fmp4_writer::add_track_aac(const audio_attr& attr, const std::string& config) {
    if (!file || !writer) return kFailed;
    // The try starts here because copying `config` into the track description can throw, before
    // add_track() with its own handler is reached.
    try {
        bool valid = false;
        bmff::TrackInfo t = aac_info(attr, config, valid);
        return add_track(file, writer, audio_track, t, valid);
    } catch (...) {
        return kFailed;
    }
}

int fmp4_writer::add_track_h264(int width, int height, const std::string& config) {
    if (!file || !writer) return kFailed;
    try {
        bool valid = false;
        bmff::TrackInfo t = video_info(bmff::MP4_OBJECT_H264, width, height, config, valid);
        return add_track(file, writer, video_track, t, valid);
    } catch (...) {
        return kFailed;
    }
}

int fmp4_writer::add_track_h265(int width, int height, const std::string& config) {
    if (!file || !writer) return kFailed;
    try {
        bool valid = false;
        bmff::TrackInfo t = video_info(bmff::MP4_OBJECT_H265, width, height, config, valid);
        return add_track(file, writer, video_track, t, valid);
    } catch (...) {
        return kFailed;
    }
}

int fmp4_writer::write_audio_frame(const char* data, int size, int64_t pts, int64_t dts, int flags) {
    // every audio sample is a sync sample whatever the caller's flags say
    (void)flags;
    return write_frame(file, writer, audio_track, data, size, pts, dts, kKeyFrame);
}

int fmp4_writer::write_video_frame(const char* data, int size, int64_t pts, int64_t dts, int flags) {
    if (!file || !writer || video_track < 0) return kFailed;
    // open() sets this gate so that the recording starts with a frame that can be decoded alone.
    // It is tested after the track check, so a key frame that comes before the track does not open
    // it.
    if (wait_key) {
        if (!(flags & kKeyFrame)) return kFailed;
        wait_key = false;
    }
    return write_frame(file, writer, video_track, data, size, pts, dts, flags);
}

bool fmp4_writer::has_audio_track() const { return file && writer && audio_track >= 0; }
bool fmp4_writer::has_video_track() const { return file && writer && video_track >= 0; }

// ---- plain -----------------------------------------------------------------------
// Media goes straight to the file behind ftyp and a 16-byte placeholder; the
// sample tables stay in memory. On close the media is moved up in place by
// the size of the movie box so the index comes first without a second file.

struct mp4_muxer {
    // A track's description and its growing sample table. `last_time` is the decode time of the
    // last coded sample, and `start_ms` keeps the delay of a track that began after the first one.
    struct Track {
        bmff::TrackInfo info;
        bmff::SampleTable table;
        bool started = false;
        int64_t start_ms = 0;
        int64_t last_time = 0;
    };

    FILE* file = nullptr;
    std::vector<std::unique_ptr<Track>> tracks;
    uint64_t ftyp_size = 0;
    // Media bytes so far, which is also the offset of the next sample counted from the start of
    // the media; finish() supplies the real file position.
    uint64_t data_size = 0;
    uint64_t chunk_bytes = 0;
    int last_track = -1;
    // Once set, stays set: `data_size` already counts the refused bytes, so later offsets would no
    // longer match the file.
    bool failed = false;
    Clock clock;

    static constexpr uint64_t kPlaceholder = 16;

    bool start() {
        bmff::BoxWriter w;
        bmff::write_ftyp(w, false);
        ftyp_size = w.size();
        // "free" then an open-ended mdat: readable as media even if we never finish
        w.u32(8);
        w.fourcc("free");
        w.u32(0);
        w.fourcc("mdat");
        return write_all(file, w.data.data(), w.size());
    }

    // Tracks may be added at any time before finish(), because the movie box is built there. A PCM
    // track has a constant sample size of one byte.
    int add(const bmff::TrackInfo& info) {
        auto t = std::make_unique<Track>();
        t->info = info;
        t->info.track_id = uint32_t(tracks.size() + 1);
        if (info.is_pcm()) t->table.constant_size = 1;
        tracks.push_back(std::move(t));
        return int(tracks.size() - 1);
    }

    int write(int index, const char* data, int size, int64_t pts, int64_t dts, bool sync) {
        if (failed || index < 0 || size_t(index) >= tracks.size() || size < 0 || (size > 0 && !data))
            return kFailed;
        Track& t = *tracks[size_t(index)];
        int64_t rel = clock.rel_ms(dts);
        int64_t time = ticks(rel, t.info.timescale);
        if (!t.started) {
            t.started = true;
            t.start_ms = rel;
        }
        // A chunk is a run of one track's samples, so a change of track starts a new one. If 50000
        // bytes of video are followed by audio, the audio chunk starts at offset 50000.
        if (last_track != index || chunk_bytes >= kChunkBytes) {
            t.table.new_chunk(data_size);
            chunk_bytes = 0;
            last_track = index;
        }
        if (t.info.is_pcm()) {
            t.table.add_pcm(uint32_t(size));
            t.table.add_duration(uint32_t(size), 1);
        } else {
            // The new sample closes the duration of the one before it, so n samples have n - 1
            // durations until finish() adds the last.
            if (t.table.sample_count() > 0) {
                if (time <= t.last_time) time = t.last_time + 1;
                t.table.add_duration(1, uint32_t(std::min<int64_t>(time - t.last_time, std::numeric_limits<uint32_t>::max())));
            }
            t.table.add_sample(uint32_t(size), cts_ticks(pts, dts, t.info.timescale), sync);
            t.last_time = time;
        }
        data_size += uint64_t(size);
        chunk_bytes += uint64_t(size);
        if (!write_all(file, data, size_t(size))) {
            failed = true;
            return kFailed;
        }
        return kOk;
    }

    // Can be called repeatedly, since it only reads the tables: finish() uses it to measure the
    // box first and to fill in the real offsets later.
    bool build_moov(bmff::BoxWriter& w, uint64_t offset_base, bool co64) const {
        std::vector<const bmff::TrackInfo*> infos;
        std::vector<const bmff::SampleTable*> tables;
        std::vector<uint64_t> starts;
        for (const auto& t : tracks) {
            infos.push_back(&t->info);
            tables.push_back(&t->table);
            starts.push_back(uint64_t(t->start_ms));
        }
        bmff::write_moov(w, infos, tables, starts, offset_base, co64);
        return true;
    }

    // Moves [from, from+n) to [to, to+n), to > from, last block first.
    bool shift(uint64_t from, uint64_t to, uint64_t n) {
        int fd = fileno(file);
        std::vector<char> buf(1u << 20);
        // Working from the end keeps unread bytes intact where the two ranges overlap. For 2.5 MiB
        // the blocks read start at 1.5, 0.5 and 0 MiB, the last one being half a block.
        while (n > 0) {
            size_t k = size_t(std::min<uint64_t>(n, buf.size()));
            n -= k;
            if (pread_at(fd, buf.data(), k, from + n) != ssize_t(k)) return false;
            if (pwrite_at(fd, buf.data(), k, to + n) != ssize_t(k)) return false;
        }
        return true;
    }

    bool finish() {
        if (failed) return false;
        for (auto& t : tracks) {
            if (t->info.is_pcm() || t->table.sample_count() == 0) continue;
            uint32_t last = t->table.last_delta();
            t->table.add_duration(1, last ? last : default_duration(t->info));
        }
        // A box size field has 32 bits and counts the 8 header bytes too. Larger media needs the
        // 16-byte header, with size 1 and a 64-bit length behind the type.
        const bool large = data_size + 8 > std::numeric_limits<uint32_t>::max();
        const uint64_t header = large ? 16 : 8;

        // The chunk offsets depend on the size of the box that contains them, so a box with base 0
        // is built just to be measured. Filling in other offsets of the same width does not change
        // its size.
        bmff::BoxWriter probe;
        build_moov(probe, 0, false);
        bool co64 = false;
        uint64_t base = ftyp_size + probe.size() + header;
        for (const auto& t : tracks)
            if (base + t->table.max_chunk_offset() > std::numeric_limits<uint32_t>::max()) co64 = true;
        bmff::BoxWriter moov;
        if (co64) {
            // 64-bit offsets make the box longer, so it is measured again before the base is
            // final.
            build_moov(moov, 0, true);
            base = ftyp_size + moov.size() + header;
            moov.data.clear();
        }
        build_moov(moov, base, co64);

        // Media was written through stdio, while shift() reads by descriptor; bytes still in the
        // stream's buffer would be missing from the move.
        if (fflush(file) != 0) return false;
        // The media has to move before the header is written, because the movie box covers the
        // place where it began. With a 32-byte ftyp and a 1000-byte movie box it moves from 48 to
        // 1040.
        if (!shift(ftyp_size + kPlaceholder, base, data_size)) return false;
        bmff::BoxWriter head;
        head.bytes(moov.data);
        if (large) {
            head.u32(1);
            head.fourcc("mdat");
            head.u64(data_size + 16);
        } else {
            head.u32(uint32_t(data_size + 8));
            head.fourcc("mdat");
        }
        // Fills exactly the space from the end of ftyp to the moved media, replacing the
        // placeholder.
        return pwrite_at(fileno(file), head.data.data(), head.size(), ftyp_size) == ssize_t(head.size());
    }
};

mp4_writer::~mp4_writer() {
    if (file || writer) close();
}

int mp4_writer::open(const std::string& path) {
    if (file || writer) close();
    FILE* f = Ferrolite::os_fopen_create(path, 0644);
    if (!f) return kFailed;
    mp4_muxer* m = new (std::nothrow) mp4_muxer();
    bool ok = m != nullptr;
    if (ok) {
        m->file = f;
        // start() allocates and writes; a throw is treated like a refused write, so the muxer and
        // the stream are released below and the writer stays unopened.
        try {
            ok = m->start();
        } catch (...) {
            ok = false;
        }
    }
    if (!ok) {
        delete m;
        fclose(f);
        return kFailed;
    }
    file = f;
    writer = m;
    return kOk;
}

// Builds the index through finish() and then releases everything, even on failure. The stream has
// to stay open until finish() returns, because that is where the media is moved and the header
// written.
int mp4_writer::close() {
    int rc = kOk;
    if (writer) {
        try {
            if (!writer->finish()) rc = kFailed;
        } catch (...) {
            rc = kFailed;
        }
        delete writer;
    }
    if (file && fclose(file) != 0) rc = kFailed;
    writer = nullptr;
    file = nullptr;
    audio_track = -1;
    video_track = -1;
    return rc;
}

int mp4_writer::add_track_g711(bool mulaw) {
    bool valid = false;
    bmff::TrackInfo t = g711_info(mulaw, valid);
    return add_track(file, writer, audio_track, t, valid);
}

int mp4_writer::add_track_aac(const audio_attr& attr, const std::string& config) {
    if (!file || !writer) return kFailed;
    try {
        bool valid = false;
        bmff::TrackInfo t = aac_info(attr, config, valid);
        return add_track(file, writer, audio_track, t, valid);
    } catch (...) {
        return kFailed;
    }
}

int mp4_writer::add_track_h264(int width, int height, const std::string& config) {
    if (!file || !writer) return kFailed;
    try {
        bool valid = false;
        bmff::TrackInfo t = video_info(bmff::MP4_OBJECT_H264, width, height, config, valid);
        return add_track(file, writer, video_track, t, valid);
    } catch (...) {
        return kFailed;
    }
}

int mp4_writer::add_track_h265(int width, int height, const std::string& config) {
    if (!file || !writer) return kFailed;
    try {
        bool valid = false;
        bmff::TrackInfo t = video_info(bmff::MP4_OBJECT_H265, width, height, config, valid);
        return add_track(file, writer, video_track, t, valid);
    } catch (...) {
        return kFailed;
    }
}

int mp4_writer::write_audio_frame(const char* data, int size, int64_t pts, int64_t dts, int flags) {
    (void)flags;
    return write_frame(file, writer, audio_track, data, size, pts, dts, kKeyFrame);
}

// Has no key frame gate, unlike the fragmented writer: the first frame is stored whatever its
// flags are.
int mp4_writer::write_video_frame(const char* data, int size, int64_t pts, int64_t dts, int flags) {
    return write_frame(file, writer, video_track, data, size, pts, dts, flags);
}
