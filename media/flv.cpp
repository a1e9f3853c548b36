// SharedBuffer's FLV tag body writers and queries.
#include "media/flv.h"

#include <cstring>
#include <deque>

#include "core/config.h"
#include "media/annexb.h"
#include "media/shared_buffer.h"

namespace {

// Annex B start codes that replace the length prefixes in the output.
const char kStart4[] = {0, 0, 0, 1};
const char kStart3[] = {0, 0, 1};

inline uint8_t byte_at(const char* p, size_t i) { return static_cast<uint8_t>(p[i]); }

// signed 24-bit big-endian
int32_t composition_time(const char* p) {
    // Values from 0x800000 up are negative: FF FF D8 is 16777176 - 16777216 = -40.
    int32_t v = (byte_at(p, 0) << 16) | (byte_at(p, 1) << 8) | byte_at(p, 2);
    return v >= 0x800000 ? v - 0x1000000 : v;
}

// Codecs named by four characters in the extended video header, as opposed to a 4-bit number.
bool is_fourcc(int codec) { return codec == kFourCCAv1 || codec == kFourCCHevc || codec == kFourCCVp9; }

// HEVC arrives under two ids: the FourCC of the extended header and the configured number of the
// plain one.
bool is_hevc(int codec) { return codec == kFourCCHevc || codec == Config::mCodecIdH265; }

// kSkip units are left out of the output. kKey units need the parameter sets in front of them in
// getAvccData.
enum class Unit { kSkip, kKey, kOther };

}  // namespace

// Appends one tag body at length. The checks come before the first write, so false leaves the
// buffer unchanged. Only AAC has a second header byte, the packet type. Format 10 with rate 3,
// size 1 and channel 1 gives the first byte 0xAF.
bool SharedBuffer::write_audio(rtmp_audio_hdr& hdr, const char* payload, size_t n) {
    const size_t head = hdr.format == kFlvSoundAac ? 2 : 1;
    if (!data || length >= capacity || (n > 0 && !payload)) return false;
    if (head + n > capacity - length) return false;
    char* p = data + length;
    // each field kept to its bits: an out-of-range value must not spill into the sound format
    p[0] = static_cast<char>((hdr.format & 0x0F) << 4 | (hdr.rate & 0x03) << 2 | (hdr.size & 0x01) << 1 |
                             (hdr.channel & 0x01));
    if (head == 2) p[1] = static_cast<char>(hdr.packet_type);
    if (n > 0) memcpy(p + head, payload, n);
    length += head + n;
    return true;
}

// Appends a five-byte header (frame type and codec, packet type, 24-bit composition time) and then
// the payload. As in write_audio, a refused call changes nothing.
bool SharedBuffer::write_video(rtmp_video_hdr& hdr, const char* payload, size_t n) {
    if (!data || length >= capacity || (n > 0 && !payload)) return false;
    if (5 + n > capacity - length) return false;
    char* p = data + length;
    // Unsigned arithmetic lets a negative offset wrap, and its low 24 bits are the two's
    // complement form: -40 is stored as FF FF D8, which composition_time reads back.
    const uint32_t ct = static_cast<uint32_t>(hdr.pts - hdr.dts);
    // Frame type in the high four bits, codec in the low: type 1 with codec 7 is 0x17.
    p[0] = static_cast<char>(hdr.frame_type * 16 + hdr.codec_id);
    p[1] = static_cast<char>(hdr.packet_type);
    p[2] = static_cast<char>((ct >> 16) & 0xFF);
    p[3] = static_cast<char>((ct >> 8) & 0xFF);
    p[4] = static_cast<char>(ct & 0xFF);
    if (n > 0) memcpy(p + 5, payload, n);
    length += 5 + n;
    return true;
}

// Returns -1 for an empty body, because 0 is itself a possible sound format.
int SharedBuffer::get_codec_aid() const {
    if (length == 0 || !data) return -1;
    return byte_at(data, 0) >> 4;
}

bool SharedBuffer::is_audio_aac() const { return get_codec_aid() == kFlvSoundAac; }

bool SharedBuffer::is_audio_sequence_header() const {
    return get_codec_aid() == kFlvSoundAac && length > 1 && byte_at(data, 1) == 0;
}

// Returns 0 for an empty body, another message type or an unknown FourCC. Other methods take 0 as
// the sign to stop, and a nonzero result assures them that data is there.
int SharedBuffer::get_codec_vid() const {
    if (length == 0 || !data || msg_type != kMsgVideo) return 0;
    const uint8_t b0 = byte_at(data, 0);
    // A clear top bit means the plain header, with the codec in the low four bits. A set one means
    // a FourCC in bytes 1 to 4.
    if (!(b0 & 0x80)) return b0 & 0x0F;
    if (length <= 4) return 0;
    // Assembled with the first character in the lowest byte, the order in which it is compared
    // with the kFourCC values.
    const int v = static_cast<int>(static_cast<uint32_t>(byte_at(data, 1)) | static_cast<uint32_t>(byte_at(data, 2)) << 8 |
                                   static_cast<uint32_t>(byte_at(data, 3)) << 16 |
                                   static_cast<uint32_t>(byte_at(data, 4)) << 24);
    return is_fourcc(v) ? v : 0;
}

int SharedBuffer::get_frame_type() const {
    if (length == 0 || !data) return 0;
    // The mask drops the extended-header bit, so both layouts work: 0x17 and 0x90 each give 1.
    return (byte_at(data, 0) >> 4) & 0x07;
}

bool SharedBuffer::is_video_keyframe() const { return length > 0 && get_frame_type() == 1; }

// Where the NAL data starts, or -1 for a codec without a known layout. A plain header is 5 bytes.
// An extended one is also 5, or 8 for packet type 1, which adds a composition time. The body may
// be shorter than the offset, so callers compare it with length.
int SharedBuffer::get_video_offset() const {
    const int codec = get_codec_vid();
    if (codec == 0) return -1;
    if (byte_at(data, 0) & 0x80) return (byte_at(data, 0) & 0x0F) == 1 ? 8 : 5;
    if (codec == kFlvCodecAvc || codec == Config::mCodecIdH265) return 5;
    return -1;
}

bool SharedBuffer::is_video_sequence_header() const {
    const int codec = get_codec_vid();
    if (codec == 0) return false;
    const uint8_t b0 = byte_at(data, 0);
    // In an extended header the low four bits are the packet type, so a sequence header is a key
    // frame with type 0. Of the FourCC codecs just HEVC qualifies.
    if (b0 & 0x80) return codec == kFourCCHevc && ((b0 >> 4) & 0x07) == 1 && (b0 & 0x0F) == 0;
    if (codec == kFlvCodecAvc || codec == Config::mCodecIdH265)
        return length > 1 && (b0 >> 4) == 1 && byte_at(data, 1) == 0;
    return false;
}

bool SharedBuffer::body_equals(const std::string& stored) const {
    // memcmp is skipped for an empty body, where data may be null.
    return stored.size() == length && (length == 0 || memcmp(stored.data(), data, length) == 0);
}

// Not a pure query: when it returns true, stored already holds the new body, so the same header
// sent again returns false. Bodies too short or of another codec leave stored alone.
bool SharedBuffer::is_sps_change(std::string& stored) const {
    if (body_equals(stored)) return false;
    const int codec = get_codec_vid();
    const bool extended = length > 0 && (byte_at(data, 0) & 0x80);
    // Plain AVC and FourCC HEVC need 13 bytes. HEVC under its configured number needs 6, and the
    // remaining codecs are refused.
    if ((!extended && codec == kFlvCodecAvc) || codec == kFourCCHevc) {
        if (length < 13) return false;
    } else if (extended || codec == 0 || codec != Config::mCodecIdH265 || length <= 5) {
        return false;
    }
    stored.assign(data, length);
    return true;
}

// Works like is_sps_change, updating stored on true. Four bytes are the two FLV bytes plus the
// shortest AudioSpecificConfig.
bool SharedBuffer::is_aac_change(std::string& stored) const {
    if (body_equals(stored)) return false;
    if (length < 4) return false;
    stored.assign(data, length);
    return true;
}

// Audio has no composition time, so its timestamp is the answer. Video adds the signed offset
// found at byte 2 of a plain header or byte 5 of an extended one.
int SharedBuffer::get_pts_time() const {
    if (length == 0 || !data) return 0;
    if (msg_type == kMsgAudio) return static_cast<int>(timestamp);
    if (msg_type != kMsgVideo) return 0;
    const uint8_t b0 = byte_at(data, 0);
    size_t at = 2;
    if (b0 & 0x80) {
        if (length <= 4) return 0;
        // Other extended packet types carry no composition time, so the timestamp stands
        // unchanged.
        if (!is_fourcc(get_codec_vid()) || (b0 & 0x0F) != 1) return static_cast<int>(timestamp);
        // The offset fills bytes 5 to 7, so eight bytes are needed.
        if (length <= 7) return 0;
        at = 5;
    } else if (length <= 4) {
        return 0;
    }
    // wraps like the 32-bit timestamps it is compared with
    return static_cast<int>(timestamp + static_cast<uint32_t>(composition_time(data + at)));
}

namespace {

Unit classify(int codec, uint8_t header, bool avc_sei_skipped) {
    if (codec == kFlvCodecAvc) {
        const int t = header & 0x1F;
        // H.264 types 7, 8 and 9 are SPS, PPS and access unit delimiter. Type 6 is SEI, dropped
        // only on request.
        if ((t >= 7 && t <= 9) || (avc_sei_skipped && t == 6)) return Unit::kSkip;
        return t == 5 ? Unit::kKey : Unit::kOther;
    }
    if (is_hevc(codec)) {
        // The HEVC type sits above the lowest bit of the first byte: 0x26 gives 19, an IDR
        // picture. Types 32 to 35 are VPS, SPS, PPS and delimiter; 16 to 21 are random access
        // pictures.
        const int t = (header >> 1) & 0x3F;
        if (t >= 32 && t <= 35) return Unit::kSkip;
        return (t >= 16 && t <= 21) ? Unit::kKey : Unit::kOther;
    }
    return Unit::kOther;
}

// Walks length-prefixed NAL units from `pos`, stopping at the first length
// that is zero, negative or runs past the body. fn(prefix, unit, size).
template <class Fn>
void walk_units(const char* data, size_t length, size_t pos, int length_size, Fn fn) {
    const size_t ls = static_cast<size_t>(length_size);
    // The strict comparison leaves at least one byte behind the prefix, so the subtraction below
    // cannot wrap and callbacks may read the unit's first byte.
    while (pos + ls < length) {
        uint32_t n = 0;
        for (size_t i = 0; i < ls; ++i) n = n << 8 | byte_at(data, pos + i);
        if (n == 0 || static_cast<int32_t>(n) < 0) return;
        if (n > length - pos - ls) return;
        fn(data + pos, data + pos + ls, static_cast<size_t>(n));
        pos += ls + n;
    }
}

}  // namespace

// Rewrites length-prefixed units as Annex B, appending to out without clearing it. Parameter sets
// in the body are dropped and the caller's are used instead. False means that no unit was written.
bool SharedBuffer::getAvccData(int length_size, const std::string& parameter_sets, std::string& out) const {
    const int offset = get_video_offset();
    const int codec = get_codec_vid();
    if (offset < 0 || codec == 0) return false;
    if (length_size < 1 || length_size > 4) return false;
    bool written = false;
    bool sets_done = false;
    walk_units(data, length, static_cast<size_t>(offset), length_size,
               [&](const char*, const char* unit, size_t n) {
                   const Unit u = classify(codec, byte_at(unit, 0), false);
                   if (u == Unit::kSkip) return;
                   if (u == Unit::kKey) {
                       // A key picture may be split into several units, and the sets go in front
                       // of the first one only.
                       if (!sets_done) {
                           out += parameter_sets;
                           sets_done = true;
                       }
                       // Key units and the first unit written take the four-byte start code, the
                       // rest the three-byte one.
                       out.append(kStart4, 4);
                   } else if (!written) {
                       out.append(kStart4, 4);
                   } else {
                       out.append(kStart3, 3);
                   }
                   out.append(unit, n);
                   written = true;
               });
    return written;
}

// Entries point into this buffer instead of copying, so they hold only while its data stays in
// place. SEI is skipped for H.264 as well. True means the body could be walked, even if nothing
// was added.
bool SharedBuffer::getNaluData(int length_size, bool with_prefix, std::vector<rtmp_buffer>& out) const {
    const int offset = get_video_offset();
    const int codec = get_codec_vid();
    if (offset < 0 || codec == 0) return false;
    if (length_size < 1 || length_size > 4) return false;
    walk_units(data, length, static_cast<size_t>(offset), length_size,
               [&](const char* prefix, const char* unit, size_t n) {
                   if (classify(codec, byte_at(unit, 0), true) == Unit::kSkip) return;
                   const char* start = with_prefix ? prefix : unit;
                   // The prefix lies directly before the unit, so one range covers both.
                   const size_t len = with_prefix ? n + static_cast<size_t>(length_size) : n;
                   out.push_back({const_cast<char*>(start), len});
               });
    return true;
}

// For bodies that already use start codes: avc_get_annexb splits them, and the kept units are
// appended to out with four-byte start codes.
bool SharedBuffer::getAnnexbData(const std::string& parameter_sets, std::string& out) const {
    const int offset = get_video_offset();
    // Makes sure the subtraction below cannot wrap.
    if (offset < 0 || length < static_cast<size_t>(offset)) return false;
    std::deque<annex_data> units;
    avc_get_annexb(data + offset, length - static_cast<size_t>(offset), units);
    const int codec = get_codec_vid();
    if (codec == 0) return false;
    bool written = false;
    for (const annex_data& u : units) {
        if (u.size <= 0) continue;
        const uint8_t h = byte_at(u.data, 0);
        if (codec == kFlvCodecAvc) {
            const int t = h & 0x1F;
            // Drops parameter sets, delimiters and all higher types, but keeps SEI (6), which
            // getNaluData leaves out.
            if (t >= 7) continue;
            // The sets are inserted ahead of each IDR unit here, not once per call as in
            // getAvccData.
            if (t == 5) out += parameter_sets;
        } else if (is_hevc(codec)) {
            const int t = (h >> 1) & 0x3F;
            // Everything from 32 up is not picture data, so this also drops SEI (39 and 40), which
            // classify would keep.
            if (t >= 32) continue;
            // Just the two IDR types trigger the parameter sets here, a narrower choice than the
            // 16 to 21 of classify.
            if (t == 19 || t == 20) out += parameter_sets;
        }
        out.append(kStart4, 4);
        out.append(u.data, static_cast<size_t>(u.size));
        written = true;
    }
    return written;
}
