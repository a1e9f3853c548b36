/*
 * Serialises MP4 boxes, field by field in big-endian order, into the memory between pos and end of
 * an mp4_out_buf. Nested boxes go through open_box, which leaves a size slot, and close_box, which
 * fills it in once the contents are known, so parents must close after their children. The track
 * settings given to set_video and set_audio are read while the init segment is written, so they
 * must be set before generate_ftyp_moov. The sample tables there stay empty; samples are described
 * per fragment by write_moof, and write_mdat must follow it directly because trun's data offset
 * assumes that layout.
 */
#include "http/dash_mp4.h"

#include <cstring>

// The media-container box writer appends to a growing string; this one
// must stop at a fixed end field by field, so it keeps its own few writers.
namespace {

// A field goes in whole or not at all, and pos moves only when it went in. The second test is
// needed because a pos beyond end gives a negative difference, which turns into a huge size_t and
// passes the first one.
void put_bytes(mp4_out_buf* b, const void* p, size_t n) {
    if (static_cast<size_t>(b->end - b->pos) < n || b->pos > b->end) return;
    std::memcpy(b->pos, p, n);
    b->pos += n;
}

void u8(mp4_out_buf* b, uint8_t v) { put_bytes(b, &v, 1); }

void u16(mp4_out_buf* b, uint16_t v) {
    const unsigned char d[2] = {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    put_bytes(b, d, 2);
}

void u24(mp4_out_buf* b, uint32_t v) {
    const unsigned char d[3] = {static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v)};
    put_bytes(b, d, 3);
}

void u32(mp4_out_buf* b, uint32_t v) {
    const unsigned char d[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    put_bytes(b, d, 4);
}

// Works in blocks of at most 32 bytes, the size of the static zero array, so a longer run is
// several fields as far as put_bytes is concerned.
void zeros(mp4_out_buf* b, size_t n) {
    static const unsigned char z[32] = {};
    while (n > 0) {
        const size_t k = n < sizeof z ? n : sizeof z;
        put_bytes(b, z, k);
        n -= k;
    }
}

void fourcc(mp4_out_buf* b, const char* t) { put_bytes(b, t, 4); }

// An open container: where it starts and whether its size slot fitted.
struct Box {
    unsigned char* start;
    bool reserved;
};

// The size is unknown until the contents are written, so a zero goes in as a placeholder. Whether
// pos moved tells if those 4 bytes fitted; close_box may patch them only then.
Box open_box(mp4_out_buf* b, const char* type) {
    Box box{b->pos, false};
    unsigned char* before = b->pos;
    u32(b, 0);
    box.reserved = b->pos != before;
    fourcc(b, type);
    return box;
}

// The size runs from the slot itself to the current pos, so it includes the 8 header bytes: a tfhd
// with 8 bytes of fields gets 16. The slot is patched in place and pos stays where it is.
void close_box(mp4_out_buf* b, const Box& box) {
    if (!box.reserved) return;
    const uint32_t size = static_cast<uint32_t>(b->pos - box.start);
    box.start[0] = static_cast<unsigned char>(size >> 24);
    box.start[1] = static_cast<unsigned char>(size >> 16);
    box.start[2] = static_cast<unsigned char>(size >> 8);
    box.start[3] = static_cast<unsigned char>(size);
}

// The same body serves ftyp and styp: major brand, minor version, then three compatible brands, 28
// bytes with the header.
void brands(mp4_out_buf* b, const char* type) {
    const Box box = open_box(b, type);
    fourcc(b, "iso6");
    u32(b, 1);
    fourcc(b, "isom");
    fourcc(b, "iso6");
    fourcc(b, "dash");
    close_box(b, box);
}

}  // namespace

// The config is kept with its tag bytes; write_avcC strips them.
void DashMp4::set_video(unsigned int w, unsigned int h, const std::string& config) {
    width = w;
    height = h;
    video_config = config;
}

// The size is in bytes per sample, not bits; write_mp4a multiplies it by 8.
void DashMp4::set_audio(unsigned int ch, unsigned int size, unsigned int rate, const std::string& config) {
    channels = ch;
    sample_size = size;
    sample_rate = rate;
    audio_config = config;
}

void DashMp4::generate_ftyp_moov(mp4_out_buf* b) {
    write_ftyp(b);
    write_moov(b);
}

void DashMp4::write_ftyp(mp4_out_buf* b) { brands(b, "ftyp"); }
void DashMp4::write_styp(mp4_out_buf* b) { brands(b, "styp"); }

// Both tracks are written whatever was set before; the fields of a track that was not set carry
// the zero defaults. The mvex box tells a player that fragments follow, which is why the empty
// sample tables in the tracks are acceptable.
void DashMp4::write_moov(mp4_out_buf* b) {
    const Box box = open_box(b, "moov");
    write_mvhd(b);
    write_trak(b, DASH_MP4_VIDEO);
    write_trak(b, DASH_MP4_AUDIO);
    write_mvex(b);
    close_box(b, box);
}

// The identity transform. The first two columns are 16.16 fixed point, where 1.0 is 0x00010000,
// and the last is 2.30, where 1.0 is 0x40000000.
void DashMp4::write_matrix(mp4_out_buf* b) {
    static const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (uint32_t v : m) u32(b, v);
}

void DashMp4::write_mvhd(mp4_out_buf* b) {
    const Box box = open_box(b, "mvhd");
    u32(b, 0);
    u32(b, 0);  // creation
    u32(b, 0);  // modification
    // Time units per second, so movie times are in milliseconds, like the sample durations.
    u32(b, 1000);
    u32(b, 0);  // duration
    // Playback rate 1.0 in 16.16 fixed point, followed by volume 1.0 in 8.8.
    u32(b, 0x00010000);
    u16(b, 0x0100);
    u16(b, 0);
    u32(b, 0);
    u32(b, 0);
    write_matrix(b);
    zeros(b, 24);
    u32(b, 2);  // next track ID
    close_box(b, box);
}

void DashMp4::write_trak(mp4_out_buf* b, dash_mp4_track_type_t type) {
    const Box box = open_box(b, "trak");
    write_tkhd(b, type);
    write_mdia(b, type);
    close_box(b, box);
}

void DashMp4::write_tkhd(mp4_out_buf* b, dash_mp4_track_type_t type) {
    const bool video = type == DASH_MP4_VIDEO;
    const Box box = open_box(b, "tkhd");
    u8(b, 0);
    u24(b, 0x00000F);
    u32(b, 0);  // creation
    u32(b, 0);  // modification
    u32(b, 1);  // track ID, the same for both tracks
    u32(b, 0);
    u32(b, 0);  // duration
    u32(b, 0);
    u32(b, 0);
    u16(b, 0);  // layer
    u16(b, 0);  // alternate group
    // Volume in 8.8 fixed point: 1.0 for sound, and zero for a track that has none.
    u16(b, video ? 0 : 0x0100);
    u16(b, 0);
    write_matrix(b);
    // Display size in 16.16 fixed point: a width of 1280 (0x0500) is stored as 0x05000000. The
    // sound track has no picture and stores zero.
    u32(b, video ? (width & 0xFFFF) << 16 : 0);
    u32(b, video ? (height & 0xFFFF) << 16 : 0);
    close_box(b, box);
}

void DashMp4::write_mdia(mp4_out_buf* b, dash_mp4_track_type_t type) {
    const Box box = open_box(b, "mdia");
    write_mdhd(b);
    write_hdlr(b, type);
    write_minf(b, type);
    close_box(b, box);
}

void DashMp4::write_mdhd(mp4_out_buf* b) {
    const Box box = open_box(b, "mdhd");
    u32(b, 0);
    u32(b, 0);
    u32(b, 0);
    // The media timescale. The times in tfdt and trun count in these units, so changing it means
    // rescaling what callers pass to write_moof.
    u32(b, 1000);
    u32(b, 0);
    u16(b, 0x15C7);  // "und"
    u16(b, 0);
    close_box(b, box);
}

void DashMp4::write_hdlr(mp4_out_buf* b, dash_mp4_track_type_t type) {
    const bool video = type == DASH_MP4_VIDEO;
    const Box box = open_box(b, "hdlr");
    u32(b, 0);
    u32(b, 0);
    fourcc(b, video ? "vide" : "soun");
    zeros(b, 12);
    const char* name = video ? "VideoHandler" : "SoundHandler";
    // The extra byte is the terminating NUL, which the box format requires after the name.
    put_bytes(b, name, std::strlen(name) + 1);
    close_box(b, box);
}

void DashMp4::write_minf(mp4_out_buf* b, dash_mp4_track_type_t type) {
    const Box box = open_box(b, "minf");
    if (type == DASH_MP4_VIDEO)
        write_vmhd(b);
    else
        write_smhd(b);
    write_dinf(b);
    write_stbl(b, type);
    close_box(b, box);
}

void DashMp4::write_vmhd(mp4_out_buf* b) {
    // The length is constant (8 header, 4 version and flags, 8 zero bytes), so it is written
    // outright and no close_box is needed. A field added here must be added to the 20 too.
    u32(b, 20);
    fourcc(b, "vmhd");
    u32(b, 0x00000001);
    zeros(b, 8);
}

void DashMp4::write_smhd(mp4_out_buf* b) {
    // Also a constant size: 8 header, 4 version and flags, 4 for balance and reserved.
    u32(b, 16);
    fourcc(b, "smhd");
    u32(b, 0);
    u16(b, 0);
    u16(b, 0);
}

void DashMp4::write_dinf(mp4_out_buf* b) {
    const Box box = open_box(b, "dinf");
    write_dref(b);
    close_box(b, box);
}

void DashMp4::write_dref(mp4_out_buf* b) {
    const Box box = open_box(b, "dref");
    u32(b, 0);
    u32(b, 1);
    // The single entry is a box of its own: 4 bytes of size, 4 of type and 4 of flags make 12.
    u32(b, 12);
    fourcc(b, "url ");
    u32(b, 0x00000001);  // media in this file
    close_box(b, box);
}

// The format demands stts, stsc, stsz and stco even in a fragmented file, so they are written with
// zero entries; only stsd carries content.
void DashMp4::write_stbl(mp4_out_buf* b, dash_mp4_track_type_t type) {
    const Box box = open_box(b, "stbl");
    write_stsd(b, type);
    write_stts(b);
    write_stsc(b);
    write_stsz(b);
    write_stco(b);
    close_box(b, box);
}

void DashMp4::write_stsd(mp4_out_buf* b, dash_mp4_track_type_t type) {
    const Box box = open_box(b, "stsd");
    u32(b, 0);
    // One sample description, which trex refers to by its index 1.
    u32(b, 1);
    if (type == DASH_MP4_VIDEO)
        write_avc1(b);
    else
        write_mp4a(b);
    close_box(b, box);
}

void DashMp4::write_avc1(mp4_out_buf* b) {
    const Box box = open_box(b, "avc1");
    zeros(b, 6);
    u16(b, 1);  // data reference index
    u16(b, 0);
    u16(b, 0);
    zeros(b, 12);
    u16(b, static_cast<uint16_t>(width));
    u16(b, static_cast<uint16_t>(height));
    // 72 dpi in 16.16 fixed point, horizontal and then vertical.
    u32(b, 0x00480000);
    u32(b, 0x00480000);
    u32(b, 0);
    u16(b, 1);  // frame count
    // The compressor name field has a fixed width of 32 bytes; all zero means an empty name.
    zeros(b, 32);
    u16(b, 0x0018);
    u16(b, 0xFFFF);
    write_avcC(b);
    close_box(b, box);
}

void DashMp4::write_avcC(mp4_out_buf* b) {
    // With nothing behind the 5 tag bytes no avcC box is written, and avc1 then ends after its
    // fixed fields. A config of 45 bytes yields 40 bytes of record in a 48-byte box.
    if (video_config.size() <= 5) return;
    const Box box = open_box(b, "avcC");
    put_bytes(b, video_config.data() + 5, video_config.size() - 5);
    close_box(b, box);
}

void DashMp4::write_mp4a(mp4_out_buf* b) {
    const Box box = open_box(b, "mp4a");
    zeros(b, 6);
    u16(b, 1);  // data reference index
    zeros(b, 8);
    u16(b, static_cast<uint16_t>(channels));
    // The box wants bits: 2 bytes per sample become 16.
    u16(b, static_cast<uint16_t>(sample_size * 8));
    u32(b, 0);
    // 16.16 fixed point
    u32(b, (sample_rate & 0xFFFF) << 16);
    write_esds(b);
    close_box(b, box);
}

void DashMp4::write_esds(mp4_out_buf* b) {
    // one-byte descriptor lengths; L counts the 2 FLV tag bytes
    const size_t L = audio_config.size();
    const Box box = open_box(b, "esds");
    u32(b, 0);
    u8(b, 0x03);
    // Each length counts everything nested in its descriptor. The outer one holds 3 bytes of its
    // own, the 2-byte header and L + 13 bytes of the decoder config, and the 3-byte SL descriptor:
    // L + 21. With L = 4 the three lengths are 25, 17 and 2. The mask keeps the top bit clear,
    // since a set one announces a further length byte.
    u8(b, static_cast<uint8_t>((L + 21) & 0x7F));
    u16(b, 0x0001);
    u8(b, 0x00);
    u8(b, 0x04);
    u8(b, static_cast<uint8_t>((L + 13) & 0x7F));
    // Object type 0x40 is MPEG-4 audio, and 0x15 marks an audio stream.
    u8(b, 0x40);
    u8(b, 0x15);
    u24(b, 0);
    static const unsigned char max_rate[4] = {0x00, 0x01, 0xF1, 0x51};
    static const unsigned char avg_rate[4] = {0x00, 0x01, 0xF1, 0x4D};
    put_bytes(b, max_rate, 4);
    put_bytes(b, avg_rate, 4);
    u8(b, 0x05);
    u8(b, static_cast<uint8_t>((L - 2) & 0x7F));
    if (L > 2) put_bytes(b, audio_config.data() + 2, L - 2);
    u8(b, 0x06);
    u8(b, 0x01);
    u8(b, 0x02);
    close_box(b, box);
}

void DashMp4::write_stts(mp4_out_buf* b) {
    const Box box = open_box(b, "stts");
    u32(b, 0);
    u32(b, 0);
    close_box(b, box);
}

void DashMp4::write_stsc(mp4_out_buf* b) {
    const Box box = open_box(b, "stsc");
    u32(b, 0);
    u32(b, 0);
    close_box(b, box);
}

void DashMp4::write_stsz(mp4_out_buf* b) {
    const Box box = open_box(b, "stsz");
    u32(b, 0);
    u32(b, 0);
    u32(b, 0);
    close_box(b, box);
}

void DashMp4::write_stco(mp4_out_buf* b) {
    const Box box = open_box(b, "stco");
    u32(b, 0);
    u32(b, 0);
    close_box(b, box);
}

void DashMp4::write_mvex(mp4_out_buf* b) {
    const Box box = open_box(b, "mvex");
    write_trex(b);
    close_box(b, box);
}

void DashMp4::write_trex(mp4_out_buf* b) {
    // Constant size: 8 header bytes and six 4-byte fields. The last three are the default
    // duration, size and flags, all zero, so a value left out of write_trun's mask reads as zero
    // in the fragment.
    u32(b, 32);
    fourcc(b, "trex");
    u32(b, 0);
    u32(b, 1);  // track ID
    u32(b, 1);  // sample description index
    u32(b, 0);
    u32(b, 0);
    u32(b, 0);
}

void DashMp4::write_moof(mp4_out_buf* b, unsigned int decode_time, unsigned int sample_count,
                         dash_mp4_sample_t* samples, unsigned int mask, unsigned int sequence) {
    // Remembered before anything is written, because write_trun measures its data offset from the
    // first byte of the moof.
    unsigned char* moof = b->pos;
    const Box box = open_box(b, "moof");
    write_mfhd(b, sequence);
    write_traf(b, decode_time, sample_count, samples, mask, moof);
    close_box(b, box);
}

void DashMp4::write_mfhd(mp4_out_buf* b, unsigned int sequence) {
    const Box box = open_box(b, "mfhd");
    u32(b, 0);
    u32(b, sequence);
    close_box(b, box);
}

void DashMp4::write_traf(mp4_out_buf* b, unsigned int decode_time, unsigned int sample_count,
                         dash_mp4_sample_t* samples, unsigned int mask, unsigned char* moof) {
    const Box box = open_box(b, "traf");
    write_tfhd(b);
    write_tfdt(b, decode_time);
    write_trun(b, sample_count, samples, mask, moof);
    close_box(b, box);
}

void DashMp4::write_tfhd(mp4_out_buf* b) {
    const Box box = open_box(b, "tfhd");
    // This flag makes trun's data offset count from the start of the enclosing moof, so fragments
    // can be moved or served alone without patching.
    u32(b, 0x00020000);  // default base is moof
    u32(b, 1);
    close_box(b, box);
}

void DashMp4::write_tfdt(mp4_out_buf* b, unsigned int decode_time) {
    const Box box = open_box(b, "tfdt");
    // Version 0 means a 32-bit decode time, in milliseconds here, which spans about 49.7 days.
    u32(b, 0);
    u32(b, decode_time);
    close_box(b, box);
}

void DashMp4::write_trun(mp4_out_buf* b, unsigned int sample_count, dash_mp4_sample_t* samples, unsigned int mask,
                         unsigned char* moof) {
    // Bit 0 says that a data offset is present. Each chosen sample field sets its own bit and is
    // counted, because the count is needed below for the length of the table.
    uint32_t flags = 0x000001;
    unsigned fields = 0;
    if (mask & kDashSampleDuration) flags |= 0x000100, ++fields;
    if (mask & kDashSampleSize) flags |= 0x000200, ++fields;
    if (mask & kDashSampleKey) flags |= 0x000400, ++fields;
    if (mask & kDashSampleDelay) flags |= 0x000800, ++fields;
    // Without samples the box is still written, with a zero count, and its data offset stays
    // consistent with that.
    if (!samples) sample_count = 0;

    unsigned char* trun = b->pos;
    const Box box = open_box(b, "trun");
    u8(b, 0);
    u24(b, flags);
    // The 28 is 20 bytes of trun before the table (header, flags, count, this offset) plus the 8
    // of mdat. Inside write_moof the trun starts 64 bytes in, so 2 samples with 4 fields give 64 +
    // 28 + 32 = 124, and the moof is 116 bytes long.
    u32(b, sample_count);
    // first sample byte after an 8-byte mdat header right behind the moof
    u32(b, static_cast<uint32_t>(trun - moof) + 28 + sample_count * 4 * fields);
    for (unsigned i = 0; i < sample_count; ++i) {
        // The format fixes this order of fields, whatever the order of the mask bits; a reader
        // finds them by the flags alone.
        const dash_mp4_sample_t& s = samples[i];
        if (mask & kDashSampleDuration) u32(b, s.duration);
        if (mask & kDashSampleSize) u32(b, s.size);
        // The bit marks a sample that is not a sync sample, so key frames store zero.
        if (mask & kDashSampleKey) u32(b, s.key ? 0 : 0x00010000);
        if (mask & kDashSampleDelay) u32(b, s.delay);
    }
    close_box(b, box);
}

void DashMp4::write_sidx(mp4_out_buf* b, unsigned int referenced_size, unsigned int earliest, unsigned int latest) {
    // Both times are in milliseconds, matching the timescale of 1000 below.
    const uint32_t duration = latest - earliest;
    const Box box = open_box(b, "sidx");
    u32(b, 0);
    u32(b, 1);  // reference ID
    u32(b, 1000);
    u32(b, earliest);
    u32(b, 0);  // first offset: the fragment follows this box
    u16(b, 0);
    u16(b, 1);
    // The top bit is the reference type and must be clear to point at media rather than at another
    // sidx.
    u32(b, referenced_size & 0x7FFFFFFF);
    u32(b, duration);
    // Says that the fragment starts with a stream access point of type 1, so it should begin with
    // a key frame.
    u32(b, 0x90000000);
    close_box(b, box);
}

void DashMp4::write_mdat(mp4_out_buf* b, unsigned int size) {
    // Only the header is written, and the payload is the caller's to put right behind it: 1000
    // payload bytes need a size of 1008.
    u32(b, size);
    fourcc(b, "mdat");
}
