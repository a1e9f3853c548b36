/*
 * Writes a recording as fragmented MP4: ftyp and moov first, then moof and mdat pairs, and an mfra
 * index at the end. The calls go open, build_ftyp_moov, rounds of build_sample followed by
 * build_moof_mdat, then close. Samples gather in their track's TrafBox inside moof;
 * build_moof_mdat writes them and empties the lists, while the boxes and their running decode
 * times stay for the next fragment. Meanwhile mfra collects the position of each fragment, so it
 * is written last.
 */
#include "core/os.h"
#include "rtp/fmp4_muxer.h"

#include <algorithm>
#include <cstring>

#include "media/iso_bmff.h"

namespace {

// The ids are fixed per kind, so audio is track 2 even in a file without video.
constexpr uint32_t kVideoTrack = 1;
constexpr uint32_t kAudioTrack = 2;
constexpr uint32_t kSyncFlags = 0x02000000;
constexpr uint32_t kNonSyncFlags = 0x01010000;
// data offset, first-sample flags, per-sample duration, size and composition offset
constexpr uint32_t kVideoTrun = 0x001 | 0x004 | 0x100 | 0x200 | 0x800;
// data offset, per-sample duration and size
constexpr uint32_t kAudioTrun = 0x001 | 0x100 | 0x200;

// Copies exactly four bytes and adds no terminator, so src must hold at least four.
void set_type(char dst[4], const char* src) { memcpy(dst, src, 4); }

// Ticks per AAC frame, from the AudioSpecificConfig. Bytes 0x12 0x10 give object type 2 with the
// flag clear, so 1024; a second byte of 0x14 sets the flag and gives 960.
uint32_t aac_frame_length(const std::string& asc) {
    if (asc.size() < 2) return 1024;
    const unsigned aot = uint8_t(asc[0]) >> 3;
    // frameLengthFlag follows the 4-bit frequency index and 4-bit channels
    const bool short_frames = (uint8_t(asc[1]) >> 2) & 1;
    if ((aot >= 1 && aot <= 4) || aot == 6 || aot == 7) return short_frames ? 960 : 1024;
    printf("audio object type : %d\n", int(aot));
    return 1024;
}

// Rounds down: 23 ms at 44100 is 1014 ticks. Callers should convert positions and subtract, not
// add up converted gaps, or the lost fractions accumulate.
int64_t to_ticks(int64_t ms, uint32_t timescale) { return ms * int64_t(timescale) / 1000; }

}  // namespace

FMp4Muxer::~FMp4Muxer() {
    // the owner normally closes first; without it the file is only released
    if (file) fclose(file);
}

// A file already open is kept and path ignored. The result is 0 either way; a file still null
// shows up as -1 from build_ftyp_moov.
int FMp4Muxer::open(const std::string& path) {
    if (!file) file = Ferrolite::os_fopen(path, "wb");
    return 0;
}

// Null before build_ftyp_moov, after close, and for a track the file was not given. The pointer
// goes into moof and dies with it.
TrafBox* FMp4Muxer::traf_of(uint32_t track_id) {
    if (!moof) return nullptr;
    for (TrafBox& t : moof->trafs)
        if (t.tfhd.track_ID == track_id) return &t;
    return nullptr;
}

int FMp4Muxer::build_ftyp_moov(fmp4_info& info) {
    if (!file) return -1;
    const bool video = !info.avc_config.empty();
    const bool audio = !info.audio_config.empty();

    bmff::BoxWriter fb;
    fb.fourcc("isom");
    fb.u32(512);
    for (const char* b : {"isom", "iso2", "avc1", "iso6", "mp41"}) fb.fourcc(b);
    BaseBox ftyp("ftyp");
    std::string out = ftyp.encoder(unsigned(fb.size())) + fb.data;

    MoovBox moov;
    uint32_t largest = 0;
    if (video) {
        TrakBox t;
        t.tkhd.track_ID = kVideoTrack;
        // 16.16 fixed point: 1920 becomes 0x07800000.
        t.tkhd.width = (info.width & 0xFFFF) << 16;
        t.tkhd.height = (info.height & 0xFFFF) << 16;
        // Must equal video_timescale set below, since build_sample computes its ticks with that
        // one.
        t.mdia.mdhd.timescale = 90000;
        set_type(t.mdia.hdlr.handler_type, "vide");
        t.mdia.hdlr.name = "VideoHandler";
        t.mdia.minf.kind = 2;
        t.mdia.minf.stbl.kind = 2;
        Avc1Box& a = t.mdia.minf.stbl.avc1;
        a.width = uint16_t(info.width);
        a.height = uint16_t(info.height);
        a.sps = info.sps;
        a.pps = info.pps;
        a.config = info.avc_config;
        moov.traks.push_back(std::move(t));
        largest = kVideoTrack;
    }
    if (audio) {
        TrakBox t;
        t.tkhd.track_ID = kAudioTrack;
        t.tkhd.volume = 0x0100;
        t.tkhd.alternate_group = video ? 1 : 0;
        t.mdia.mdhd.timescale = info.sample_rate;
        set_type(t.mdia.hdlr.handler_type, "soun");
        t.mdia.hdlr.name = "AudioHandler";
        t.mdia.minf.kind = 1;
        t.mdia.minf.stbl.kind = 1;
        Mp4aBox& m = t.mdia.minf.stbl.mp4a;
        m.channelcount = info.channels;
        m.samplesize = info.sample_size;
        m.samplerate = info.sample_rate;
        m.config = info.audio_config;
        moov.traks.push_back(std::move(t));
        largest = kAudioTrack;
    }
    // Audio alone gives 3, video alone gives 2.
    moov.mvhd.next_track_ID = largest + 1;
    for (const TrakBox& t : moov.traks) {
        TrexBox x;
        x.track_ID = t.tkhd.track_ID;
        moov.mvex.trex.push_back(x);
    }
    set_type(moov.udta.meta.hdlr.handler_type, "mdir");
    // The third type is split in two literals because the c after \xA9 would otherwise be read as
    // one more hex digit.
    const struct {
        const char* type;
        const char* value;
    } meta[] = {{"\xA9nam", "lumen_castd - fmp4 writer"},
                {"\xA9too", "lumen_castd/1"},
                {"\xA9" "cmt", "lumen_castd fmp4 writer. Live recording in fragments."}};
    for (const auto& m : meta) {
        NameBox n;
        set_type(n.type, m.type);
        n.value = m.value;
        moov.udta.meta.ilst.entries.push_back(n);
    }
    out += moov.encoder();

    moof = std::make_unique<MoofBox>();
    mfra = std::make_unique<MfraBox>();
    // A rate of 0 falls back to 25, which also keeps the division below from dividing by zero; 25
    // gives 3600 ticks a frame.
    video_frame_rate = info.frame_rate ? info.frame_rate : 25;
    audio_timescale = info.sample_rate;
    video_timescale = 90000;
    if (video) {
        TrafBox t;
        // Base data offset (0x1) plus default duration (0x8), size (0x10) and flags (0x20).
        t.tfhd.header.flags = 0x39;
        t.tfhd.track_ID = kVideoTrack;
        t.tfhd.default_sample_duration = 90000 / video_frame_rate;
        t.tfhd.default_sample_flags = kNonSyncFlags;
        t.trun.header.flags = kVideoTrun;
        // Only a fragment's first video sample is marked sync, whatever it holds, so the caller
        // must begin each fragment with a key frame.
        t.trun.first_sample_flags = kSyncFlags;
        moof->trafs.push_back(std::move(t));
    }
    if (audio) {
        TrafBox t;
        t.tfhd.header.flags = 0x39;
        t.tfhd.track_ID = kAudioTrack;
        t.tfhd.default_sample_duration = aac_frame_length(info.audio_config);
        t.tfhd.default_sample_flags = kSyncFlags;
        t.trun.header.flags = kAudioTrun;
        moof->trafs.push_back(std::move(t));
    }
    moof->mfhd.sequence_number = 1;
    for (const TrafBox& t : moof->trafs) {
        TfraBox x;
        x.track_ID = t.tfhd.track_ID;
        mfra->tfra.push_back(x);
    }
    have_base = false;
    // -1 means no sample yet; 0 is a real position.
    last_audio = last_video = -1;
    fragment_count = 0;

    fwrite(out.data(), 1, out.size(), file);
    initialised = true;
    return 0;
}

// Queues one sample; times are in milliseconds, time for decoding and second_time for display. A
// sample whose track is absent is dropped, still with 0.
int FMp4Muxer::build_sample(fmp4_type type, uint32_t time, uint32_t second_time, const char* data, uint32_t size) {
    if (!moof || !mfra) return 0;
    const bool video = type == FMP4_VIDEO;
    TrafBox* t = traf_of(video ? kVideoTrack : kAudioTrack);
    if (!t || (size > 0 && !data)) return 0;
    // one clock for both tracks, starting at the file's first sample
    if (!have_base) {
        have_base = true;
        base_time = time;
    }
    const uint32_t ts = video ? video_timescale : audio_timescale;
    int64_t& last = video ? last_video : last_audio;
    int64_t rel = int64_t(time) - int64_t(base_time);
    if (rel < 0) rel = 0;
    // A time that steps back is held at the previous one, so the difference below cannot go
    // negative.
    if (last >= 0 && rel < last) rel = last;
    const int64_t at = to_ticks(rel, ts);

    // the previous sample lasts until this one; the new one gets a
    // provisional length that only a fragment's last sample keeps
    uint32_t duration = t->tfhd.default_sample_duration;
    if (last >= 0) {
        // Video at 0, 33 and 67 ms lies at 0, 2970 and 6030 ticks, giving durations of 2970 and
        // 3060.
        const int64_t d = at - to_ticks(last, ts);
        if (!t->samples.empty()) t->samples.back().duration = uint32_t(d);
        if (d > 0) duration = uint32_t(d);
        t->tfhd.default_sample_duration = std::max(t->tfhd.default_sample_duration, uint32_t(d));
    }
    // The first sample's real time replaces the sum carried over from the last fragment, so
    // provisional lengths cause no lasting drift.
    if (t->samples.empty()) t->tfdt.base_media_decode_time = uint64_t(at);
    last = rel;
    t->tfhd.default_sample_size = std::max(t->tfhd.default_sample_size, size);

    TrunSample s;
    s.duration = duration;
    s.size = size;
    // Decoded at 40 and shown at 120 ms gives 7200 ticks.
    if (video && second_time > time) s.composition_time_offset = uint32_t(to_ticks(int64_t(second_time - time), ts));
    t->samples.push_back(s);
    t->payloads.emplace_back(data, size);
    return 0;
}

int FMp4Muxer::build_moof_mdat() {
    if (!file || !moof || !mfra) return -1;
    // Read before anything is written, so it is where this moof starts; both the tfhd base offset
    // and the index entries use it.
    const int64_t pos = ftello(file);
    ++fragment_count;
    moof->mfhd.sequence_number = uint32_t(fragment_count);
    uint64_t bytes = 0;
    for (TrafBox& t : moof->trafs) {
        t.tfhd.base_data_offset = uint64_t(pos < 0 ? 0 : pos);
        for (const std::string& p : t.payloads) bytes += p.size();
    }
    std::string out = moof->encoder();
    BaseBox mdat("mdat");
    out += mdat.encoder(unsigned(bytes));
    // Payloads must follow in the same track order as the trafs in moof, or the data offsets would
    // point at the wrong track.
    for (TrafBox& t : moof->trafs)
        for (const std::string& p : t.payloads) out += p;
    fwrite(out.data(), 1, out.size(), file);

    for (uint32_t id : {kAudioTrack, kVideoTrack}) {
        TrafBox* t = traf_of(id);
        if (!t) continue;
        for (TfraBox& x : mfra->tfra)
            if (x.track_ID == id) {
                TfraSample e;
                // Taken before the loop below advances the decode time, so it is the fragment's
                // start.
                e.time = t->tfdt.base_media_decode_time;
                e.moof_offset = uint64_t(pos < 0 ? 0 : pos);
                x.entries.push_back(e);
            }
        // a track without samples next time goes on from here
        for (const TrunSample& s : t->samples) t->tfdt.base_media_decode_time += s.duration;
        t->samples.clear();
        t->payloads.clear();
    }
    return 0;
}

int FMp4Muxer::build_mfra() {
    if (!mfra || !file) return 0;
    std::string tfras;
    for (TfraBox& x : mfra->tfra) tfras += x.encoder();
    // Size of the whole mfra: its 8-byte header, the tfra boxes and the 16-byte mfro. Readers use
    // it to find the index from the file's end.
    mfra->mfro.mfra_size = uint32_t(8 + tfras.size() + 16);
    std::string body = tfras + mfra->mfro.encoder();
    std::string out = mfra->header.encoder(unsigned(body.size())) + body;
    fwrite(out.data(), 1, out.size(), file);
    return 0;
}

// Samples still queued are discarded, so call build_moof_mdat first. The index has to go out
// before the file is closed and mfra released.
int FMp4Muxer::close() {
    build_mfra();
    if (file) {
        fclose(file);
        file = nullptr;
    }
    moof.reset();
    mfra.reset();
    initialised = false;
    return 0;
}
