/*
 * Turns the muxer's box records into MP4 bytes, from the innermost box outwards, because a header
 * can be written only once its payload length is known. Each encoder gathers its fields and
 * encoded children in a string, then has the header record produce its bytes with the resulting
 * size and joins the two. The movie part describes tracks with empty sample tables; the fragment
 * part lists the samples and must work out its own total size first, since data offsets depend on
 * it. Encoding modifies the records, so they can't be const or shared between threads while it
 * runs.
 */
#include "rtp/mp4_box.h"

#include <cstring>

#include "media/iso_bmff.h"

// Swaps unconditionally, so the result is network order only on a little-endian host. The encoders
// below don't use these helpers.
uint16_t mp4_hton16(uint16_t v) { return __builtin_bswap16(v); }
uint32_t mp4_hton32(uint32_t v) { return __builtin_bswap32(v); }
uint64_t mp4_hton64(uint64_t v) { return __builtin_bswap64(v); }

void to_be24(uint32_t v, uint8_t out[3]) {
    out[0] = uint8_t(v >> 16);
    out[1] = uint8_t(v >> 8);
    out[2] = uint8_t(v);
}

int checkCpuEndian() { return 0; }

// Copies exactly four characters and no NUL, so t needs at least four readable bytes and type
// can't be used as a C string.
BaseBox::BaseBox(const char* t) { memcpy(type, t, 4); }

std::string BaseBox::encoder(unsigned payload_length) {
    size = payload_length + 8;
    bmff::BoxWriter w;
    w.u32(size);
    w.bytes(type, 4);
    return w.data;
}

FullBaseBox::FullBaseBox(const char* t, uint8_t v, uint32_t f) : version(v), flags(f) { memcpy(type, t, 4); }

std::string FullBaseBox::encoder(unsigned payload_length) {
    size = payload_length + 12;
    bmff::BoxWriter w;
    w.u32(size);
    w.bytes(type, 4);
    w.u8(version);
    w.u24(flags);
    return w.data;
}

namespace {

// The payload must be complete before this call. H can be either header kind, which adds its own 8
// or 12 bytes to the size.
template <class H>
std::string wrap(H& header, const std::string& payload) {
    return header.encoder(unsigned(payload.size())) + payload;
}

// ISO/IEC 14496-1 descriptor: tag, length always in 4 bytes, body
void descriptor(bmff::BoxWriter& w, uint8_t tag, const std::string& body) {
    // The length is split into 7-bit groups, the high bit marking that another byte follows. A
    // body of 200 bytes gives 80 80 81 48, as 200 = 1 * 128 + 72. Four groups hold 28 bits, so a
    // body must stay below 2^28 bytes.
    const uint32_t l = uint32_t(body.size());
    w.u8(tag);
    w.u8(uint8_t(0x80 | ((l >> 21) & 0x7F)));
    w.u8(uint8_t(0x80 | ((l >> 14) & 0x7F)));
    w.u8(uint8_t(0x80 | ((l >> 7) & 0x7F)));
    w.u8(uint8_t(l & 0x7F));
    w.bytes(body);
}

std::string encode_tkhd(TkhdBox& b) {
    bmff::BoxWriter w;
    w.u32(b.creation_time);
    w.u32(b.modification_time);
    w.u32(b.track_ID);
    w.u32(0);
    w.u32(b.duration);
    w.zeros(8);
    w.u16(b.layer);
    w.u16(b.alternate_group);
    w.u16(b.volume);
    w.u16(0);
    for (uint32_t m : b.matrix) w.u32(m);
    w.u32(b.width);
    w.u32(b.height);
    return wrap(b.header, w.data);
}

std::string encode_trak(TrakBox& t) {
    std::string mdia = t.mdia.mdhd.encoder() + t.mdia.hdlr.encoder() + t.mdia.minf.encoder();
    std::string trak = encode_tkhd(t.tkhd) + wrap(t.mdia.header, mdia);
    return wrap(t.header, trak);
}

std::string encode_meta(MetaBox& m) { return wrap(m.header, m.hdlr.encoder() + m.ilst.encoder()); }

// Must mirror the optional fields MoofBox::encoder writes for the same flags, or the data offsets
// drift. The base of 16 is the 12-byte header plus track_ID; flags 0x28 give 24.
uint32_t tfhd_size(uint32_t f) {
    uint32_t n = 16;
    if (f & 0x01) n += 8;
    if (f & 0x02) n += 4;
    if (f & 0x08) n += 4;
    if (f & 0x10) n += 4;
    if (f & 0x20) n += 4;
    return n;
}

// The base is the 12-byte header plus the sample count. Flags 0x301 with 3 samples give 16 + 4 + 3
// * 8 = 44 bytes.
uint32_t trun_size(uint32_t f, size_t samples) {
    uint32_t n = 16, per = 0;
    if (f & 0x01) n += 4;
    if (f & 0x04) n += 4;
    if (f & 0x100) per += 4;
    if (f & 0x200) per += 4;
    if (f & 0x400) per += 4;
    if (f & 0x800) per += 4;
    return n + per * uint32_t(samples);
}

}  // namespace

std::string MvhdBox::encoder() {
    bmff::BoxWriter w;
    w.u32(creation_time);
    w.u32(modification_time);
    w.u32(timescale);
    w.u32(duration);
    w.u32(rate);
    w.u16(volume);
    w.zeros(10);
    for (uint32_t m : matrix) w.u32(m);
    w.zeros(24);
    w.u32(next_track_ID);
    return wrap(header, w.data);
}

std::string MdhdBox::encoder() {
    bmff::BoxWriter w;
    w.u32(creation_time);
    w.u32(modification_time);
    w.u32(timescale);
    w.u32(duration);
    // Three 5-bit letters, each less 0x60: "und" is 21, 14, 4, which packs to 0x55C4.
    w.u16(language);
    w.u16(0);
    return wrap(header, w.data);
}

std::string HdlrBox::encoder() {
    bmff::BoxWriter w;
    w.u32(0);
    w.bytes(handler_type, 4);
    w.zeros(12);
    w.bytes(name);
    w.u8(0);
    return wrap(header, w.data);
}

std::string Avc1Box::encoder() {
    bmff::BoxWriter w;
    w.zeros(6);
    w.u16(1);  // data reference index
    w.u16(0);
    w.u16(0);
    w.zeros(12);
    w.u16(width);
    w.u16(height);
    w.u32(0x00480000);
    w.u32(0x00480000);
    w.u32(0);
    w.u16(1);  // frame count
    w.zeros(32);
    w.u16(0x0018);
    w.u16(0xFFFF);
    bmff::BoxWriter c;
    // A ready-made record wins outright: the profile, level, sps and pps fields are then ignored.
    if (!config.empty()) {
        c.bytes(config);
    } else {
        c.u8(configuration_version);
        c.u8(profile);
        c.u8(profile_compatibility);
        c.u8(level);
        // The low two bits hold the NAL length field size minus one, so the default 0xFF announces
        // 4-byte lengths.
        c.u8(length_size);
        c.u8(0xE1);  // one SPS
        // Parameter set lengths have 16 bits, so each set must be under 65536 bytes.
        c.u16(uint16_t(sps.size()));
        c.bytes(sps);
        c.u8(0x01);
        c.u16(uint16_t(pps.size()));
        c.bytes(pps);
    }
    BaseBox avcc("avcC");
    w.bytes(avcc.encoder(unsigned(c.size())));
    w.bytes(c.data);
    return wrap(header, w.data);
}

std::string Mp4aBox::encoder() {
    bmff::BoxWriter dsi;
    // A shorter or empty config is accepted and simply yields a shorter descriptor.
    dsi.bytes(config.substr(0, 2));
    bmff::BoxWriter dcd;
    dcd.u8(0x40);  // audio ISO/IEC 14496-3
    dcd.u8(0x15);  // audio stream
    dcd.u24(0);
    dcd.u32(bitrate);
    dcd.u32(bitrate);
    // Descriptors nest like boxes, innermost first, each adding 5 bytes. With a 2-byte config,
    // 0x05 takes 7 bytes, 0x04 takes 5 + 13 + 7 = 25, and 0x03 takes 5 + 3 + 25 + 6 = 39, making
    // esds 51 bytes.
    descriptor(dcd, 0x05, dsi.data);
    bmff::BoxWriter es;
    es.u16(2);  // ES_ID
    es.u8(0);
    descriptor(es, 0x04, dcd.data);
    bmff::BoxWriter sl;
    sl.u8(0x02);
    descriptor(es, 0x06, sl.data);
    bmff::BoxWriter esds_body;
    descriptor(esds_body, 0x03, es.data);
    FullBaseBox esds("esds", 0, 0);

    bmff::BoxWriter w;
    w.u32(0);
    w.u16(0);
    w.u16(1);  // data reference index
    w.zeros(8);
    w.u16(channelcount);
    w.u16(samplesize);
    w.u16(0);
    w.u16(0);
    // 16.16 only while the rate fits its integer part
    w.u32(samplerate <= 56635 ? samplerate << 16 : 0);
    w.bytes(wrap(esds, esds_body.data));
    return wrap(header, w.data);
}

std::string StblBox::encoder() {
    bmff::BoxWriter stsd;
    // The entry count is fixed at one, so kind has to be 1 or 2 for the entry to follow.
    stsd.u32(1);
    if (kind == 1)
        stsd.bytes(mp4a.encoder());
    else if (kind == 2)
        stsd.bytes(avc1.encoder());
    FullBaseBox stsd_h("stsd", 0, 0), stts("stts", 0, 0), stsc("stsc", 0, 0), stsz("stsz", 0, 0),
        stco("stco", 0, 0);
    // Zero entry counts leave the tables empty, since samples are described in the fragments. stsz
    // needs 8 bytes because a common sample size precedes its count.
    const std::string zero4(4, '\0'), zero8(8, '\0');
    std::string body = wrap(stsd_h, stsd.data) + wrap(stts, zero4) + wrap(stsc, zero4) + wrap(stsz, zero8) +
                       wrap(stco, zero4);
    return wrap(header, body);
}

std::string MinfBox::encoder() {
    std::string body;
    // This kind is separate from stbl.kind; set both alike, or the media header and sample entry
    // disagree.
    if (kind == 2) {
        FullBaseBox vmhd("vmhd", 0, 1);
        body = wrap(vmhd, std::string(8, '\0'));
    } else {
        FullBaseBox smhd("smhd", 0, 0);
        body = wrap(smhd, std::string(4, '\0'));
    }
    // Flag 1 on the url box means the media is in this same file, so it carries no location. It is
    // the single entry that data reference index 1 in the sample entries points to.
    FullBaseBox url("url ", 0, 1), dref("dref", 0, 0);
    bmff::BoxWriter d;
    d.u32(1);
    d.bytes(url.encoder(0));
    BaseBox dinf("dinf");
    body += wrap(dinf, wrap(dref, d.data));
    body += stbl.encoder();
    return wrap(header, body);
}

std::string MvexBox::encoder() {
    std::string body;
    for (TrexBox& t : trex) {
        bmff::BoxWriter w;
        w.u32(t.track_ID);
        w.u32(t.default_sample_description_index);
        w.u32(t.default_sample_duration);
        w.u32(t.default_sample_size);
        w.u32(t.default_sample_flags);
        body += wrap(t.header, w.data);
    }
    return wrap(header, body);
}

std::string IlstBox::encoder() {
    std::string body;
    for (NameBox& e : entries) {
        bmff::BoxWriter w;
        // The 16 covers the inner header, type and locale words. A 3-byte value gives 19 for the
        // data box and 27 for the whole item.
        const uint32_t data_size = 16 + uint32_t(e.value.size());
        e.size = 8 + data_size;
        w.u32(e.size);
        w.bytes(e.type, 4);
        w.u32(data_size);
        w.fourcc("data");
        w.u32(1);  // UTF-8
        w.u32(0);
        w.bytes(e.value);
        body += w.data;
    }
    return wrap(header, body);
}

std::string UdtaBox::encoder() { return wrap(header, encode_meta(meta)); }

std::string MoovBox::encoder() {
    std::string body = mvhd.encoder();
    for (TrakBox& t : traks) body += encode_trak(t);
    body += mvex.encoder();
    body += udta.encoder();
    return wrap(header, body);
}

std::string MfhdBox::encoder() {
    bmff::BoxWriter w;
    w.u32(sequence_number);
    return wrap(header, w.data);
}

std::string MoofBox::encoder() {
    // sizes first, so every data offset is known before anything is written
    uint32_t moof = 8 + 16;
    for (TrafBox& t : trafs)
        moof += 8 + 20 + tfhd_size(t.tfhd.header.flags) + trun_size(t.trun.header.flags, t.samples.size());
    // Offsets count from the start of moof and skip it plus an 8-byte header before the media. Two
    // tracks, each with tfhd flags 0, trun flags 0x201 and samples of 100 and 50 bytes, make moof
    // 24 + 2 * 72 = 168, so the offsets are 176 and 326. Payloads must therefore follow in trafs
    // order without gaps.
    uint32_t running = moof + 8;
    for (TrafBox& t : trafs) {
        t.trun.data_offset = int32_t(running);
        if (!(t.trun.header.flags & 0x01)) running = 0;
        if (t.trun.header.flags & 0x200)
            for (const TrunSample& s : t.samples) running += s.size;
    }

    std::string body = mfhd.encoder();
    for (TrafBox& t : trafs) {
        bmff::BoxWriter h;
        const uint32_t hf = t.tfhd.header.flags;
        h.u32(t.tfhd.track_ID);
        if (hf & 0x01) h.u64(t.tfhd.base_data_offset);
        if (hf & 0x02) h.u32(t.tfhd.sample_description_index);
        if (hf & 0x08) h.u32(t.tfhd.default_sample_duration);
        if (hf & 0x10) h.u32(t.tfhd.default_sample_size);
        if (hf & 0x20) h.u32(t.tfhd.default_sample_flags);

        bmff::BoxWriter d;
        d.u64(t.tfdt.base_media_decode_time);

        bmff::BoxWriter r;
        const uint32_t rf = t.trun.header.flags;
        // Taken from the deque, so a count set by the caller is overwritten.
        t.trun.sample_count = uint32_t(t.samples.size());
        r.u32(t.trun.sample_count);
        if (rf & 0x01) r.u32(uint32_t(t.trun.data_offset));
        if (rf & 0x04) r.u32(t.trun.first_sample_flags);
        for (const TrunSample& s : t.samples) {
            if (rf & 0x100) r.u32(s.duration);
            if (rf & 0x200) r.u32(s.size);
            if (rf & 0x400) r.u32(s.flags);
            if (rf & 0x800) r.u32(s.composition_time_offset);
        }
        // tfdt is always the 64-bit form the size sum counts
        t.tfdt.header.version = 1;
        std::string traf = wrap(t.tfhd.header, h.data) + wrap(t.tfdt.header, d.data) + wrap(t.trun.header, r.data);
        body += wrap(t.header, traf);
    }
    return wrap(header, body);
}

std::string TfraBox::encoder() {
    bmff::BoxWriter w;
    // Each entry takes 19 bytes: two 64-bit values, as version 1 requires, and three single-byte
    // numbers, as zero lengths announce.
    number_of_entry = uint32_t(entries.size());
    w.u32(track_ID);
    w.u32(lengths);
    w.u32(number_of_entry);
    for (const TfraSample& e : entries) {
        w.u64(e.time);
        w.u64(e.moof_offset);
        w.u8(e.traf_number);
        w.u8(e.trun_number);
        w.u8(e.sample_number);
    }
    return wrap(header, w.data);
}

std::string MfroBox::encoder() {
    bmff::BoxWriter w;
    // The caller must set this beforehand. It ends the box, so a reader can take the last four
    // bytes of the file and step back to the start of mfra.
    w.u32(mfra_size);
    return wrap(header, w.data);
}
