/*
 * Cuts H.264 and H.265 frames at their Annex B start codes and rewrites the units with 4-byte
 * lengths, setting parameter sets aside in a video_attr on the way. Each frame goes through
 * avc_get_annexb, which records pointers into the frame instead of copying it, so the frame's
 * memory has to outlive the unit list. The conversions that fill a string clear it first; those
 * that take a deque append to it and then walk the whole deque. The video_attr is the caller's and
 * may carry sets from earlier frames, which count when a result is worked out.
 */
#include "media/annexb.h"

#include "media/bit_reader.h"

namespace {

inline uint8_t at(const char* p, size_t i) { return static_cast<uint8_t>(p[i]); }

// An empty unit reads as type 0, so no header byte is touched when there is none.
inline unsigned h264_type(const annex_data& u) { return u.size > 0 ? at(u.data, 0) & 0x1F : 0; }
// The H.265 type sits in bits 1 to 6 of the first header byte: 0x40 gives 32, a VPS.
inline unsigned h265_type(const annex_data& u) { return u.size > 0 ? (at(u.data, 0) >> 1) & 0x3F : 0; }
inline std::string_view unit_view(const annex_data& u) {
    return std::string_view(u.data, static_cast<size_t>(u.size));
}

void put_avcc(std::string& out, const annex_data& u) {
    // Big-endian length: a 300-byte unit gets the prefix 00 00 01 2C.
    const uint32_t n = static_cast<uint32_t>(u.size);
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
    out.append(u.data, n);
}

// true when the stored set changed
bool keep(std::string& stored, const annex_data& u) {
    std::string_view v = unit_view(u);
    // A repeat of the stored set is not a change. Only one set of each kind is held, so a
    // different one replaces it.
    if (stored == v) return false;
    stored.assign(v);
    return true;
}

// Shared by both forms of annexb_2_avcc; `out` null writes nothing.
int convert(bool is_h264, const std::deque<annex_data>& units, video_attr& attr, std::string* out) {
    // A change outranks a key unit in the result: a frame with a new SPS and an IDR slice returns
    // 0, not 1.
    bool changed = false, key = false;
    for (const annex_data& u : units) {
        if (u.size <= 0) continue;
        if (is_h264) {
            unsigned t = h264_type(u);
            // Sets and SEI go to attr and skip put_avcc whether they changed or not, so they never
            // reach `out`.
            if (t == 7) { changed |= keep(attr.sps, u); continue; }
            if (t == 8) { changed |= keep(attr.pps, u); continue; }
            if (t == 6) { changed |= keep(attr.sei, u); continue; }
            if (t == 9) continue;
            if (t == 5 || t == 15) key = true;
        } else {
            unsigned t = h265_type(u);
            if (t == 32) { changed |= keep(attr.vps, u); continue; }
            if (t == 33) { changed |= keep(attr.sps, u); continue; }
            if (t == 34) { changed |= keep(attr.pps, u); continue; }
            // 16 to 21 cover the BLA, IDR and CRA types, pictures at which decoding can start.
            if (t >= 16 && t <= 21) key = true;
        }
        if (out) put_avcc(*out, u);
    }
    return changed ? 0 : (key ? 1 : 2);
}

void split(std::string_view frame, std::deque<annex_data>& units) {
    // The scan's result is dropped: a refused frame adds no units, so with an empty deque convert
    // returns 2 and writes nothing.
    avc_get_annexb(frame.data(), frame.size(), units);
}

}  // namespace

bool avc_get_annexb(const char* data, size_t len, std::deque<annex_data>& units) {
    if (!data || len < 5) return false;
    if (at(data, 0) != 0 || at(data, 1) != 0) return false;
    const uint8_t c = at(data, 2);
    // 00 00 01 separates units further on but is refused as an opening; the same bytes can also
    // begin a 4-byte length of 256 to 511.
    if (c == 1) return false;
    if (c == 0 && at(data, 3) != 1) return false;

    // `start` is the first byte after the latest start code and `kind` that code's form. For 00 00
    // 00 01 67 AA 00 00 01 68 the scan sets start to 4, closes a 2-byte unit at i = 6, sets start
    // to 9 and leaves the last byte to the push after the loop.
    size_t i = 0, start = 0;
    uint8_t kind = 0;
    while (i < len) {
        if (at(data, i) != 0) { i += 1; continue; }
        if (i + 1 >= len) break;
        if (at(data, i + 1) != 0) { i += 2; continue; }
        if (i + 2 >= len) break;
        const uint8_t b = at(data, i + 2);
        // With a third byte of 2 or more, no start code can begin at any of these three positions.
        if (b >= 2) { i += 3; continue; }
        if (b == 1) {
            units.push_back({kind, static_cast<int32_t>(i - start), data + start});
            start = i + 3;
            kind = 2;
            i += 3;
            continue;
        }
        if (i + 3 >= len) break;
        if (at(data, i + 3) == 1) {
            // At the opening start code `start` is still 0 and there is no unit to close yet.
            if (start != 0) units.push_back({kind, static_cast<int32_t>(i - start), data + start});
            start = i + 4;
            kind = 1;
            i += 4;
            continue;
        }
        // 00 00 00 x: a start code may still begin at the next zero, so step
        // one byte; trailing zeros stay with the unit before
        i += 1;
    }
    // The last unit has no start code after it and runs to the end of the buffer. Kind 0 means no
    // start code was found, so nothing is added.
    if (len > start && kind != 0) units.push_back({kind, static_cast<int32_t>(len - start), data + start});
    return true;
}

int annexb_2_avcc(bool is_h264, std::string_view frame, video_attr& attr, std::string& out) {
    out.clear();
    std::deque<annex_data> units;
    split(frame, units);
    return convert(is_h264, units, attr, &out);
}

int annexb_2_avcc(bool is_h264, std::string_view frame, video_attr& attr, std::deque<annex_data>& units) {
    // The list keeps parameter sets and delimiters: convert leaves them out only of what it
    // writes.
    split(frame, units);
    return convert(is_h264, units, attr, nullptr);
}

int get_annexb_sps_pps(std::string_view frame, video_attr& attr, std::string& out) {
    out.clear();
    std::deque<annex_data> units;
    split(frame, units);
    for (const annex_data& u : units) {
        unsigned t = h264_type(u);
        if (t == 6) attr.sei.assign(unit_view(u));
        else if (t == 7) attr.sps.assign(unit_view(u));
        else if (t == 8) attr.pps.assign(unit_view(u));
        else if (t != 9) put_avcc(out, u);
    }
    // Judged on attr, not on this frame: sets stored earlier count, so a frame without any can
    // still give 0.
    return (!attr.sps.empty() && !attr.pps.empty()) ? 0 : -1;
}

int get_annexb_sps_pps_vps(std::string_view frame, video_attr& attr, std::string& out) {
    out.clear();
    std::deque<annex_data> units;
    split(frame, units);
    for (const annex_data& u : units) {
        if (u.size <= 0) continue;
        unsigned t = h265_type(u);
        if (t == 32) attr.vps.assign(unit_view(u));
        else if (t == 33) attr.sps.assign(unit_view(u));
        else if (t == 34) attr.pps.assign(unit_view(u));
        else put_avcc(out, u);
    }
    return (!attr.vps.empty() && !attr.sps.empty() && !attr.pps.empty()) ? 0 : -1;
}

int get_annexb_sps_pps(std::string_view frame, video_attr& attr, std::deque<annex_data>& units) {
    split(frame, units);
    for (const annex_data& u : units) {
        unsigned t = h264_type(u);
        if (t == 6) attr.sei.assign(unit_view(u));
        else if (t == 7) attr.sps.assign(unit_view(u));
        else if (t == 8) attr.pps.assign(unit_view(u));
        // Tested after each unit, so the walk stops once both sets are known; if attr came in
        // filled, that is at the first unit.
        if (!attr.sps.empty() && !attr.pps.empty()) return 0;
    }
    return -1;
}

int get_annexb_sps_pps_vps(std::string_view frame, video_attr& attr, std::deque<annex_data>& units) {
    split(frame, units);
    for (const annex_data& u : units) {
        if (u.size <= 0) continue;
        unsigned t = h265_type(u);
        if (t == 32) attr.vps.assign(unit_view(u));
        else if (t == 33) attr.sps.assign(unit_view(u));
        else if (t == 34) attr.pps.assign(unit_view(u));
        if (!attr.vps.empty() && !attr.sps.empty() && !attr.pps.empty()) return 0;
    }
    return -1;
}

bool insert_aud(codec_id codec, std::string& out) {
    // The lengths are explicit because the literals begin with zero bytes, where a plain C-string
    // append would stop. 0x09 is H.264 type 9 and 0x46 >> 1 is H.265 type 35, both access unit
    // delimiters.
    if (codec == CODEC_H264) out.append("\x00\x00\x00\x01\x09\xF0", 6);
    else if (codec == CODEC_H265) out.append("\x00\x00\x00\x01\x46\x01\x50", 7);
    return true;
}

void h264_format(h264_fmt& fmt, const char* data, size_t len) {
    // The first call decides for good; later buffers are not looked at.
    if (fmt.format != 0) return;
    bool found = false;
    size_t i = 0;
    while (data && i < len && !found) {
        if (at(data, i) != 0) { i += 1; continue; }
        if (i + 1 >= len) break;
        if (at(data, i + 1) != 0) { i += 2; continue; }
        if (i + 2 >= len) break;
        const uint8_t b = at(data, i + 2);
        if (b >= 2) { i += 3; continue; }
        if (b == 1) { found = true; break; }
        if (i + 3 >= len) break;
        if (at(data, i + 3) == 1) { found = true; break; }
        i += 4;
    }
    // A null or empty buffer has no start code either and so settles on 2.
    fmt.format = found ? 1 : 2;
}

void get_frame_type(h264_nalu_data& nalu) {
    const uint8_t type = nalu.type;
    if (type == 1 || type == 2 || type == 5) {
        const uint32_t size = nalu.size;
        if (!nalu.data || size < 2) return;
        bit_reader_t br;
        br.init(nalu.data + 1, nalu.data + size - 1);
        br.read_golomb();  // first_mb_in_slice
        // If the payload starts with 0x88, bits 1 0001000, the first code is 0 and the second is
        // 7; 7 % 5 is 2, which gives frame type 15.
        uint64_t slice_type = br.read_golomb();
        if (br.overrun) return;  // header not there: leave the type as it was
        if (slice_type > 9) {
            nalu.frame_type = 16;
            return;
        }
        switch (slice_type % 5) {
            case 0: case 3: nalu.frame_type = 16; break;
            case 1: nalu.frame_type = 17; break;
            default: nalu.frame_type = 15; break;
        }
    } else if (type == 6 || type == 7 || type == 8) {
        nalu.frame_type = type;
    }
}
