/*
 * Writes MP4 boxes into a memory buffer, either as a complete moov with sample tables or as an
 * init segment followed by moof/mdat fragments. BoxWriter keeps a stack of open boxes and fills in
 * each size on closing, so begin and end calls must pair up. SampleTable gathers samples,
 * durations and chunk offsets as run-length tables while media arrives, and write_stbl turns them
 * into boxes. Both forms share the track header writers; in a fragment the per-sample data travels
 * in trun and the sample tables stay empty.
 */
#include "media/iso_bmff.h"

#include <limits>

namespace bmff {

// ---- BoxWriter ---------------------------------------------------------------

void BoxWriter::u16(uint16_t v) {
    // Most significant byte first, as MP4 requires; the wider writers are built on this order.
    u8(uint8_t(v >> 8));
    u8(uint8_t(v));
}

void BoxWriter::u24(uint32_t v) {
    u8(uint8_t(v >> 16));
    u16(uint16_t(v));
}

void BoxWriter::u32(uint32_t v) {
    u16(uint16_t(v >> 16));
    u16(uint16_t(v));
}

void BoxWriter::u64(uint64_t v) {
    u32(uint32_t(v >> 32));
    u32(uint32_t(v));
}

// Remembers where the size field sits and writes 0 there, since the size is not known until end()
// closes the box. Boxes nest, so the positions form a stack.
void BoxWriter::begin(const char* type) {
    open_.push_back(data.size());
    u32(0);
    fourcc(type);
}

void BoxWriter::begin_full(const char* type, uint8_t version, uint32_t flags) {
    begin(type);
    u8(version);
    u24(flags);
}

// Closes the innermost open box. The size counts from its own size field, so the 8 header bytes
// are included: the ftyp written below has 8 + 5 * 4 = 28. With no box open the call does nothing.
void BoxWriter::end() {
    if (open_.empty()) return;
    size_t at = open_.back();
    open_.pop_back();
    patch_u32(at, uint32_t(data.size() - at));
}

void BoxWriter::patch_u32(size_t at, uint32_t v) {
    // A position outside the buffer is ignored, so the patch never grows the data.
    if (at + 4 > data.size()) return;
    data[at] = char(v >> 24);
    data[at + 1] = char(v >> 16);
    data[at + 2] = char(v >> 8);
    data[at + 3] = char(v);
}

// ---- SampleTable -------------------------------------------------------------

void SampleTable::add_sample(uint32_t size, int32_t cts_offset, bool sync) {
    // Raised before the sync list is touched, because sample numbers in stss start at 1.
    ++count_;
    ++chunk_samples_;
    sizes_.push_back(size);
    // Equal neighbouring offsets share one entry: 0, 0, 40 is kept as (2, 0), (1, 40).
    if (!ctts_.empty() && ctts_.back().second == cts_offset)
        ++ctts_.back().first;
    else
        ctts_.emplace_back(1, cts_offset);
    if (cts_offset != 0) any_cts_ = true;
    if (cts_offset < 0) negative_cts_ = true;
    if (sync)
        sync_.push_back(uint32_t(count_));
    else
        all_sync_ = false;
}

// For tracks whose samples all have one size: no sizes, offsets or sync entries are recorded, so
// constant_size must be set for stsz to describe them.
void SampleTable::add_pcm(uint32_t count) {
    count_ += count;
    chunk_samples_ += count;
}

// Durations are recorded apart from the samples, so the caller has to see that both cover the same
// number. Equal neighbours merge: three of 1024 and one of 1000 become (3, 1024), (1, 1000).
void SampleTable::add_duration(uint32_t count, uint32_t delta) {
    if (count == 0) return;
    duration_ += uint64_t(count) * delta;
    if (!stts_.empty() && stts_.back().second == delta)
        stts_.back().first += count;
    else
        stts_.emplace_back(count, delta);
}

// An entry is added only when the samples per chunk change, and it names the first chunk of the
// run, counted from 1. Chunks of 5, 5 and 3 samples give (1, 5), (3, 3).
void SampleTable::close_chunk() {
    if (chunks_.empty()) return;
    if (stsc_.empty() || stsc_.back().second != chunk_samples_)
        stsc_.emplace_back(uint32_t(chunks_.size()), chunk_samples_);
}

void SampleTable::new_chunk(uint64_t offset) {
    // Must come before the push: close_chunk uses chunks_.size() as the number of the chunk being
    // finished.
    close_chunk();
    chunks_.push_back(offset);
    chunk_samples_ = 0;
}

namespace {

void write_stsd(BoxWriter& w, const TrackInfo& t);

}  // namespace

// Changes nothing in the table, so it can be called again with another offset_base, which is added
// to each stored chunk offset. The boxes for composition offsets and sync samples appear only when
// they carry information.
void SampleTable::write_stbl(BoxWriter& w, const TrackInfo& t, uint64_t offset_base, bool co64) const {
    w.begin("stbl");
    write_stsd(w, t);

    w.begin_full("stts", 0, 0);
    w.u32(uint32_t(stts_.size()));
    for (const auto& [n, d] : stts_) {
        w.u32(n);
        w.u32(d);
    }
    w.end();

    if (any_cts_) {
        // Version 1 makes the offsets signed; version 0 suffices while none is below zero.
        w.begin_full("ctts", negative_cts_ ? 1 : 0, 0);
        w.u32(uint32_t(ctts_.size()));
        for (const auto& [n, o] : ctts_) {
            w.u32(n);
            w.u32(uint32_t(o));
        }
        w.end();
    }

    // A missing stss means that every sample is a sync sample, so it may be left out only in that
    // case or for audio.
    if (t.is_video() && !all_sync_) {
        w.begin_full("stss", 0, 0);
        w.u32(uint32_t(sync_.size()));
        for (uint32_t s : sync_) w.u32(s);
        w.end();
    }

    // the open chunk is not in stsc_ yet
    std::vector<std::pair<uint32_t, uint32_t>> stsc = stsc_;
    // Applies the rule of close_chunk to the local copy, so the last chunk is described without
    // being closed.
    if (!chunks_.empty() && (stsc.empty() || stsc.back().second != chunk_samples_))
        stsc.emplace_back(uint32_t(chunks_.size()), chunk_samples_);
    w.begin_full("stsc", 0, 0);
    w.u32(uint32_t(stsc.size()));
    for (const auto& [first, n] : stsc) {
        w.u32(first);
        w.u32(n);
        // Sample description index, which is 1 because stsd holds a single entry.
        w.u32(1);
    }
    w.end();

    w.begin_full("stsz", 0, 0);
    // One common size replaces the list, and the sample count then comes from count_, which
    // add_pcm also raises.
    if (constant_size) {
        w.u32(constant_size);
        w.u32(uint32_t(count_));
    } else {
        w.u32(0);
        w.u32(uint32_t(sizes_.size()));
        for (uint32_t s : sizes_) w.u32(s);
    }
    w.end();

    // With stco the sum is cut to 32 bits, so the caller has to ask for co64 when an offset can
    // exceed that.
    w.begin_full(co64 ? "co64" : "stco", 0, 0);
    w.u32(uint32_t(chunks_.size()));
    for (uint64_t c : chunks_) {
        if (co64)
            w.u64(offset_base + c);
        else
            w.u32(uint32_t(offset_base + c));
    }
    w.end();
    w.end();
}

// ---- sample entries and the shared parts of a track -------------------------

namespace {

// Identity transform: the first two columns are 16.16 fixed point, the last is 2.30, where
// 0x40000000 is 1.0.
const uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// MPEG-4 descriptor length in as few 7-bit groups as it needs
void descriptor_length(BoxWriter& w, uint32_t n) {
    // Groups are collected from the low end and written in reverse, with the top bit set on all
    // but the last byte. 200 splits into 0x48 and 1 and is written as 0x81 0x48. Zero still yields
    // one byte; four groups hold 28 bits.
    uint8_t groups[4];
    int k = 0;
    do {
        groups[k++] = uint8_t(n & 0x7F);
        n >>= 7;
    } while (n && k < 4);
    while (k-- > 0) w.u8(uint8_t(groups[k] | (k ? 0x80 : 0)));
}

// Descriptor lengths stand ahead of their contents, so they are worked out from the inside out
// before anything is written. A 2-byte configuration gives 4 for the innermost descriptor, 13 + 4
// = 17 for the decoder configuration and 3 + 1 + 1 + 17 + 3 = 25 for the whole.
void write_esds(BoxWriter& w, const TrackInfo& t) {
    const uint32_t dsi = uint32_t(t.config.size());
    // Has to agree with the number of bytes descriptor_length emits, or the enclosing lengths go
    // wrong.
    auto len_size = [](uint32_t n) { return n < 0x80 ? 1u : n < 0x4000 ? 2u : n < 0x200000 ? 3u : 4u; };
    const uint32_t dec_specific = dsi ? 1 + len_size(dsi) + dsi : 0;
    const uint32_t dec_config = 13 + dec_specific;
    const uint32_t es = 3 + 1 + len_size(dec_config) + dec_config + 3;

    w.begin_full("esds", 0, 0);
    w.u8(0x03);  // ES_Descriptor
    descriptor_length(w, es);
    w.u16(0);  // ES_ID
    w.u8(0);
    w.u8(0x04);  // DecoderConfigDescriptor
    descriptor_length(w, dec_config);
    w.u8(0x40);              // audio ISO/IEC 14496-3
    w.u8((0x05 << 2) | 1);  // audio stream
    w.u24(0);
    w.u32(0);
    w.u32(0);
    if (dsi) {
        w.u8(0x05);  // DecoderSpecificInfo: the AudioSpecificConfig
        descriptor_length(w, dsi);
        w.bytes(t.config);
    }
    w.u8(0x06);  // SLConfigDescriptor
    w.u8(1);
    w.u8(2);
    w.end();
}

// Writes the single sample entry. The codec configuration is copied verbatim from t.config, so for
// video it must already be a complete avcC or hvcC payload.
void write_stsd(BoxWriter& w, const TrackInfo& t) {
    w.begin_full("stsd", 0, 0);
    w.u32(1);
    if (t.is_video()) {
        // Any video object other than H.264 is labelled HEVC.
        w.begin(t.object == MP4_OBJECT_H264 ? "avc1" : "hvc1");
        w.zeros(6);
        w.u16(1);  // data reference index
        w.zeros(16);
        w.u16(t.width);
        w.u16(t.height);
        // Horizontal and vertical resolution, 72 dpi in 16.16 fixed point.
        w.u32(0x00480000);
        w.u32(0x00480000);
        w.u32(0);
        w.u16(1);  // frame count
        w.zeros(32);
        w.u16(0x0018);
        w.u16(0xFFFF);
        w.begin(t.object == MP4_OBJECT_H264 ? "avcC" : "hvcC");
        w.bytes(t.config);
        w.end();
        w.end();
    } else {
        // What is neither AAC nor A-law is labelled mu-law.
        const char* type = t.object == MP4_OBJECT_AAC ? "mp4a" : t.object == MP4_OBJECT_G711A ? "alaw" : "ulaw";
        w.begin(type);
        w.zeros(6);
        w.u16(1);
        w.zeros(8);
        w.u16(t.channels);
        w.u16(t.bits);
        w.u16(0);
        w.u16(0);
        // 16.16 fixed point; rates that do not fit are carried by the decoder configuration
        w.u32(t.sample_rate <= 0xFFFF ? t.sample_rate << 16 : 0);
        if (t.object == MP4_OBJECT_AAC) write_esds(w, t);
        w.end();
    }
    w.end();
}

// Leaves the box open: the caller adds the remaining fields and calls end(). The caller repeats
// the same test on duration to choose its width, and the two must agree, since the version tells a
// reader how wide the fields are.
void write_time_full(BoxWriter& w, const char* type, uint64_t duration) {
    const bool v1 = duration > std::numeric_limits<uint32_t>::max();
    w.begin_full(type, v1 ? 1 : 0, 0);
    if (v1) {
        w.u64(0);
        w.u64(0);
    } else {
        w.u32(0);
        w.u32(0);
    }
}

// Duration is in movie timescale units, unlike mdhd, which uses the track's own.
void write_mvhd(BoxWriter& w, uint64_t duration, uint32_t next_track) {
    const bool v1 = duration > std::numeric_limits<uint32_t>::max();
    write_time_full(w, "mvhd", duration);
    w.u32(kMovieTimescale);
    if (v1)
        w.u64(duration);
    else
        w.u32(uint32_t(duration));
    w.u32(0x00010000);  // rate 1.0
    w.u16(0x0100);      // volume 1.0
    w.zeros(10);
    for (uint32_t m : kMatrix) w.u32(m);
    w.zeros(24);
    w.u32(next_track);
    w.end();
}

// Cannot use write_time_full, because the track id and a reserved word sit between the times and
// the duration.
void write_tkhd(BoxWriter& w, const TrackInfo& t, uint64_t duration) {
    const bool v1 = duration > std::numeric_limits<uint32_t>::max();
    w.begin_full("tkhd", v1 ? 1 : 0, 0x000003);  // enabled, in movie
    if (v1) {
        w.u64(0);
        w.u64(0);
        w.u32(t.track_id);
        w.u32(0);
        w.u64(duration);
    } else {
        w.u32(0);
        w.u32(0);
        w.u32(t.track_id);
        w.u32(0);
        w.u32(uint32_t(duration));
    }
    w.zeros(8);
    w.u16(0);  // layer
    w.u16(0);  // alternate group
    w.u16(t.is_video() ? 0 : 0x0100);
    w.u16(0);
    for (uint32_t m : kMatrix) w.u32(m);
    // Display size in 16.16 fixed point; audio has none.
    w.u32(t.is_video() ? uint32_t(t.width) << 16 : 0);
    w.u32(t.is_video() ? uint32_t(t.height) << 16 : 0);
    w.end();
}

void write_mdhd(BoxWriter& w, const TrackInfo& t, uint64_t duration) {
    const bool v1 = duration > std::numeric_limits<uint32_t>::max();
    write_time_full(w, "mdhd", duration);
    w.u32(t.timescale);
    if (v1)
        w.u64(duration);
    else
        w.u32(uint32_t(duration));
    // Three 5-bit letters, each less 0x60: 21, 14 and 4 pack to 0x55C4.
    w.u16(0x55C4);  // "und"
    w.u16(0);
    w.end();
}

void write_hdlr(BoxWriter& w, const TrackInfo& t) {
    w.begin_full("hdlr", 0, 0);
    w.u32(0);
    w.fourcc(t.is_video() ? "vide" : "soun");
    w.zeros(12);
    const char* name = t.is_video() ? "VideoHandler" : "SoundHandler";
    // The extra byte is the terminating zero that the name field needs.
    w.bytes(name, std::char_traits<char>::length(name) + 1);
    w.end();
}

void write_media_header(BoxWriter& w, const TrackInfo& t) {
    if (t.is_video()) {
        w.begin_full("vmhd", 0, 1);
        w.zeros(8);
    } else {
        w.begin_full("smhd", 0, 0);
        w.zeros(4);
    }
    w.end();
    w.begin("dinf");
    w.begin_full("dref", 0, 0);
    w.u32(1);
    w.begin_full("url ", 0, 1);  // media in this file
    w.end();
    w.end();
    w.end();
}

// Multiplies first to keep precision, and the division rounds down: 96000 at 48000 is two movie
// seconds. A zero timescale gives 0 instead of a division fault.
uint64_t to_movie(uint64_t v, uint32_t timescale) {
    return timescale ? v * kMovieTimescale / timescale : 0;
}

}  // namespace

void write_ftyp(BoxWriter& w, bool fragmented) {
    w.begin("ftyp");
    if (fragmented) {
        w.fourcc("iso5");
        w.u32(512);
        w.fourcc("iso5");
        w.fourcc("iso6");
        w.fourcc("mp41");
    } else {
        w.fourcc("isom");
        w.u32(512);
        w.fourcc("isom");
        w.fourcc("iso2");
        w.fourcc("mp41");
    }
    w.end();
}

// Entries of tracks and tables belong together by index, so tables must be at least as long; a
// short start_ms counts as 0. For a given co64 the size of the result does not depend on
// offset_base, since offsets have a fixed width.
void write_moov(BoxWriter& w, const std::vector<const TrackInfo*>& tracks,
                const std::vector<const SampleTable*>& tables, const std::vector<uint64_t>& start_ms,
                uint64_t offset_base, bool co64) {
    uint64_t movie = 0;
    std::vector<uint64_t> track_movie(tracks.size());
    for (size_t i = 0; i < tracks.size(); ++i) {
        track_movie[i] = to_movie(tables[i]->duration(), tracks[i]->timescale);
        uint64_t start = i < start_ms.size() ? start_ms[i] : 0;
        // The movie lasts until the latest track end. Start times in ms are added unconverted,
        // which relies on the movie timescale counting milliseconds.
        if (track_movie[i] + start > movie) movie = track_movie[i] + start;
    }
    w.begin("moov");
    write_mvhd(w, movie, uint32_t(tracks.size() + 1));
    for (size_t i = 0; i < tracks.size(); ++i) {
        const TrackInfo& t = *tracks[i];
        uint64_t start = i < start_ms.size() ? start_ms[i] : 0;
        w.begin("trak");
        write_tkhd(w, t, track_movie[i] + start);
        // The version 0 edit list has 32-bit fields, so it is written only when both durations
        // fit.
        if (start > 0 && start <= std::numeric_limits<uint32_t>::max() &&
            track_movie[i] <= std::numeric_limits<uint32_t>::max()) {
            w.begin("edts");
            w.begin_full("elst", 0, 0);
            // An empty edit, with media time -1, delays the track, then a second one plays it from
            // 0. A start of 500 with 2000 of media gives (500, -1), (2000, 0), and tkhd says 2500.
            w.u32(2);
            w.u32(uint32_t(start));  // nothing of this track yet
            w.u32(0xFFFFFFFF);
            w.u32(0x00010000);
            w.u32(uint32_t(track_movie[i]));
            w.u32(0);
            w.u32(0x00010000);
            w.end();
            w.end();
        }
        w.begin("mdia");
        write_mdhd(w, t, tables[i]->duration());
        write_hdlr(w, t);
        w.begin("minf");
        write_media_header(w, t);
        tables[i]->write_stbl(w, t, offset_base, co64);
        w.end();
        w.end();
        w.end();
    }
    w.end();
}

// Describes the tracks without any media: durations are 0 and the sample tables come from an empty
// SampleTable. The mvex box at the end announces that the samples follow in fragments.
void write_init_segment(BoxWriter& w, const std::vector<const TrackInfo*>& tracks) {
    write_ftyp(w, true);
    w.begin("moov");
    write_mvhd(w, 0, uint32_t(tracks.size() + 1));
    const SampleTable empty;
    for (const TrackInfo* t : tracks) {
        w.begin("trak");
        write_tkhd(w, *t, 0);
        w.begin("mdia");
        write_mdhd(w, *t, 0);
        write_hdlr(w, *t);
        w.begin("minf");
        write_media_header(w, *t);
        empty.write_stbl(w, *t, 0, false);
        w.end();
        w.end();
        w.end();
    }
    w.begin("mvex");
    for (const TrackInfo* t : tracks) {
        w.begin_full("trex", 0, 0);
        w.u32(t->track_id);
        // Default sample description; the other defaults are 0 because write_fragment gives
        // duration, size and flags for each sample.
        w.u32(1);
        w.u32(0);
        w.u32(0);
        w.u32(0);
        w.end();
    }
    w.end();
    w.end();
}

namespace {

constexpr uint32_t kSyncFlags = 0x02000000;     // depends on no other sample
constexpr uint32_t kNonSyncFlags = 0x01010000;  // depends on others, not a sync sample

}  // namespace

// Writes one moof and its mdat. Data offsets depend on the finished moof size, so placeholders are
// written, their positions noted, and the values patched in afterwards. The sample sizes of a
// track should add up to the length of its data.
void write_fragment(BoxWriter& w, uint32_t sequence, const std::vector<const FragmentTrack*>& tracks) {
    const size_t moof_at = w.size();
    std::vector<std::pair<size_t, const FragmentTrack*>> offsets;  // where each data offset goes
    w.begin("moof");
    w.begin_full("mfhd", 0, 0);
    w.u32(sequence);
    w.end();
    for (const FragmentTrack* ft : tracks) {
        // A skipped track is also missing from offsets, which keeps the mdat contents in step with
        // the traf boxes.
        if (!ft || !ft->track || ft->data.empty()) continue;
        const TrackInfo& t = *ft->track;
        w.begin("traf");
        w.begin_full("tfhd", 0, 0x020000);  // offsets from the moof
        w.u32(t.track_id);
        w.end();
        w.begin_full("tfdt", 1, 0);
        w.u64(ft->base_decode_time);
        w.end();
        // The flags announce a data offset, then duration, size, flags and composition offset per
        // sample, in the order written below; version 1 makes that last field signed.
        w.begin_full("trun", 1, 0x001 | 0x100 | 0x200 | 0x400 | 0x800);
        w.u32(uint32_t(ft->samples.size()));
        offsets.emplace_back(w.size(), ft);
        w.u32(0);
        for (const FragmentSample& s : ft->samples) {
            w.u32(s.duration);
            w.u32(s.size);
            w.u32(s.sync ? kSyncFlags : kNonSyncFlags);
            w.u32(uint32_t(s.cts_offset));
        }
        w.end();
        w.end();
    }
    w.end();
    const size_t moof_size = w.size() - moof_at;
    // Offsets count from the start of moof, and the media begins after the 8-byte mdat header. A
    // moof of 200 bytes and 5000 bytes for the first track give 208 and 5208.
    size_t data_at = moof_size + 8;
    for (const auto& [at, ft] : offsets) {
        w.patch_u32(at, uint32_t(data_at));
        data_at += ft->data.size();
    }
    w.begin("mdat");
    for (const auto& [at, ft] : offsets) w.bytes(ft->data);
    w.end();
}

}  // namespace bmff
