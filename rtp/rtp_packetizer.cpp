/*
 * Builds RTP packets from one media unit, writing header and payload straight into the caller's
 * records and setting each record's length to the full packet size. Audio and parameter sets make
 * one packet and take their sequence number from the send state. Video units go whole or are cut
 * into fragments by a limit, with sequence number 0 as a placeholder for the sender to restamp,
 * and their packers return the packet count.
 */
#include "rtp/rtp_packetizer.h"

#include <cstring>

namespace Ferrolite {

namespace {

// Writes the fixed 12-byte header (version 2, no CSRC, no extension) in network order and returns
// where the payload begins. The mark of -1 reads back as kRtpNoPayload.
uint8_t* header(udp_event& out, bool marker, uint16_t pt, uint16_t seq, const send_rtp_data& d) {
    uint8_t* b = reinterpret_cast<uint8_t*>(out.data);
    b[0] = 0x80;
    b[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (pt & 0x7F));
    wr16(b + 2, seq);
    wr32(b + 4, d.timestamp);
    wr32(b + 8, d.ssrc);
    out.mark = -1;
    out.thread = 0;
    return b + 12;
}

// The limit bounds the bytes behind the 12-byte header, fragment header included. It must exceed
// the overhead so that a fragment carries at least one byte and the divisor F is never 0.
bool limit_ok(int limit, int overhead) { return limit > overhead && limit <= RTPEncoder::kMaxLimit; }

}  // namespace

int RTPEncoder::pack_aac(send_rtp_data& d, udp_event& out) {
    if (!d.data || d.length + 16 > kMaxPacket) return -1;
    uint8_t* p = header(out, true, d.payload_type, d.aseq, d);
    // The first two bytes announce 16 bits of AU header, which holds the size in its upper 13
    // bits. A length of 300 gives 0x09 0x60, and 0x0960 >> 3 is 300 again.
    p[0] = 0x00;
    p[1] = 0x10;
    p[2] = static_cast<uint8_t>(d.length >> 5);
    p[3] = static_cast<uint8_t>((d.length & 0x1F) << 3);
    std::memcpy(p + 4, d.data, d.length);
    out.length = static_cast<uint16_t>(d.length + 16);
    return 0;
}

int RTPEncoder::pack_pcm(send_rtp_data& d, udp_event& out) {
    if ((!d.data && d.length) || d.length + 12 > kMaxPacket) return -1;
    uint8_t* p = header(out, false, d.payload_type, d.aseq, d);
    if (d.length) std::memcpy(p, d.data, d.length);
    out.length = static_cast<uint16_t>(d.length + 12);
    return 0;
}

int RTPEncoder::pack_sps(send_rtp_data& d, udp_event& out) {
    bool h265 = !d.vps.empty();
    size_t body = h265 ? 2 + 6 + d.sps.size() + d.pps.size() + d.vps.size() : 1 + 4 + d.sps.size() + d.pps.size();
    if (12 + body > kMaxPacket) return -1;
    uint8_t* p = header(out, false, d.payload_type, d.vseq, d);
    size_t pos = 0;
    auto put = [&](const std::string& nal) {
        wr16(p + pos, static_cast<uint16_t>(nal.size()));
        std::memcpy(p + pos + 2, nal.data(), nal.size());
        pos += 2 + nal.size();
    };
    if (h265) {
        // Type 48 is the H.265 aggregation packet, as type 24 in the 0x78 below is for H.264; each
        // NAL unit inside follows its 16-bit size.
        p[0] = 0x60;
        p[1] = 0x01;
        pos = 2;
        // a decoder reads the SPS against its VPS: the VPS goes first
        put(d.vps);
        put(d.sps);
        put(d.pps);
    } else {
        p[0] = 0x78;
        pos = 1;
        put(d.sps);
        put(d.pps);
    }
    out.length = static_cast<uint16_t>(12 + pos);
    return 0;
}

int RTPEncoder::pack_h264(send_rtp_data& d, udp_event* out, int limit) {
    if (!out || !d.data || d.length < 1 || !limit_ok(limit, 2)) return -1;
    size_t L = d.length;
    // a unit that one fragment would carry goes whole: a fragment may not
    // carry both the start and the end bit, and the packet is no larger
    if (L < static_cast<size_t>(limit)) {
        uint8_t* p = header(out[0], true, d.payload_type, 0, d);
        std::memcpy(p, d.data, L);
        out[0].length = static_cast<uint16_t>(L + 12);
        return 1;
    }
    const uint8_t H = d.data[0];
    const size_t F = static_cast<size_t>(limit) - 2;
    // Rounded up: 3000 bytes at limit 1400 give F = 1398 and n = 3, carrying 1398, 1398 and 203
    // bytes. The unit's first byte is not copied, since p[0] and p[1] carry its bits.
    const size_t n = (L - 1 + F - 1) / F;
    for (size_t i = 0; i < n; ++i) {
        size_t from = 1 + i * F;
        size_t len = (i + 1 == n) ? L - from : F;
        bool last = i + 1 == n;
        uint8_t* p = header(out[i], last && d.frame_end, d.payload_type, 0, d);
        p[0] = static_cast<uint8_t>((H & 0xE0) | 28);
        p[1] = static_cast<uint8_t>((H & 0x1F) | (i == 0 ? 0x80 : 0) | (last ? 0x40 : 0));
        std::memcpy(p + 2, d.data + from, len);
        out[i].length = static_cast<uint16_t>(len + 14);
    }
    return static_cast<int>(n);
}

int RTPEncoder::pack_h265(send_rtp_data& d, udp_event* out, int limit) {
    // an H.265 unit opens with a two-byte header
    if (!out || !d.data || d.length < 2 || !limit_ok(limit, 3)) return -1;
    size_t L = d.length;
    // as for H.264: never one fragment with both bits
    if (L < static_cast<size_t>(limit)) {
        uint8_t* p = header(out[0], true, d.payload_type, 0, d);
        std::memcpy(p, d.data, L);
        out[0].length = static_cast<uint16_t>(L + 12);
        return 1;
    }
    const uint8_t type = (d.data[0] >> 1) & 0x3F;
    const size_t F = static_cast<size_t>(limit) - 3;
    const size_t n = (L - 2 + F - 1) / F;
    for (size_t i = 0; i < n; ++i) {
        size_t from = 2 + i * F;
        size_t len = (i + 1 == n) ? L - from : F;
        bool last = i + 1 == n;
        uint8_t* p = header(out[i], last && d.frame_end, d.payload_type, 0, d);
        p[0] = 0x62;
        p[1] = 0x01;
        // The unit's own two header bytes are left out of the fragments; a receiver takes the type
        // from this third byte.
        p[2] = static_cast<uint8_t>(type | (i == 0 ? 0x80 : 0) | (last ? 0x40 : 0));
        std::memcpy(p + 3, d.data + from, len);
        out[i].length = static_cast<uint16_t>(len + 15);
    }
    return static_cast<int>(n);
}

int RTPEncoder::pack_vp8(send_rtp_data& d, udp_event* out, int limit) {
    if (!out || !d.data || d.length == 0) return 0;
    if (!limit_ok(limit, 1)) return -1;
    size_t L = d.length;
    if (L + 12 < static_cast<size_t>(limit)) {
        uint8_t* p = header(out[0], true, d.payload_type, 0, d);
        p[0] = 0x10;
        std::memcpy(p + 1, d.data, L);
        out[0].length = static_cast<uint16_t>(L + 13);
        return 1;
    }
    const size_t F = static_cast<size_t>(limit) - 1;
    // A frame just under the limit still comes here: 1390 bytes at limit 1400 give n = 1, one
    // packet with start bit and marker both set.
    const size_t n = (L + F - 1) / F;
    for (size_t i = 0; i < n; ++i) {
        size_t from = i * F;
        size_t len = (i + 1 == n) ? L - from : F;
        uint8_t* p = header(out[i], i + 1 == n, d.payload_type, 0, d);
        // the whole frame is partition 0; only its first packet starts it
        p[0] = i == 0 ? 0x10 : 0x00;
        std::memcpy(p + 1, d.data + from, len);
        out[i].length = static_cast<uint16_t>(len + 13);
    }
    return static_cast<int>(n);
}

}  // namespace Ferrolite
