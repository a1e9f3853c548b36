/*
 * Reads RTP header extensions and judges H.264, H.264 SVC, VP8, VP9 and Opus payloads, mainly to
 * tell whether a packet begins a key frame. get_rtp_exthdr checks the bounds and the scanners
 * split its data into elements; h264_payload looks there for frame marking first and falls back to
 * the NAL unit type. Descriptors are filled in step by step, so fields already read stay set after
 * a -1, and callers should pass a fresh one.
 */
#include "rtp/rtp_extension.h"

#include <unordered_map>

namespace Ferrolite {

namespace {

// Points into the packet, so it is valid while the packet's data stays in place.
struct element {
    const uint8_t* data = nullptr;
    size_t len = 0;
    bool present = false;
};

// The payload length the record claims, trusted only within its data area.
bool payload_len(const rtp_package_t* pkt, size_t& L) {
    L = pkt->length;
    return L <= udp_event::kCapacity - kRtpHeaderSize;
}

void scan_one_byte(const uint8_t* d, size_t n, element (&table)[16]) {
    size_t i = 0;
    while (i < n) {
        // The high four bits are the ID, the low four the length minus one: 0x72 is ID 7 with 3
        // bytes. An element running past n ends the scan but earlier ones are kept, and a repeated
        // ID keeps its last value.
        uint8_t b = d[i];
        uint8_t id = b >> 4;
        if (id == 0) {
            ++i;
            continue;
        }
        if (id == 15) break;
        size_t l = size_t(b & 0x0F) + 1;
        if (i + 1 + l > n) break;
        table[id] = element{d + i + 1, l, true};
        i += 1 + l;
    }
}

void scan_two_bytes(const uint8_t* d, size_t n, std::unordered_map<uint8_t, element>& map) {
    size_t i = 0;
    // i never passes n, as an element is checked before the step over it, so the unsigned
    // difference cannot wrap.
    while (n - i >= 2) {
        uint8_t id = d[i];
        if (id == 0) {
            ++i;
            continue;
        }
        size_t l = d[i + 1];
        if (i + 2 + l > n) break;
        map[id] = element{d + i + 2, l, true};
        i += 2 + l;
    }
}

void mark_frame(h264_payloadDescriptor* desc, const uint8_t* fm, size_t len) {
    // 0xA1 gives s 1, i 1 and tid 1, which h264_payload takes as the start of a key frame. The
    // caller makes sure of at least one byte.
    desc->s = (fm[0] >> 7) & 1;
    desc->e = (fm[0] >> 6) & 1;
    desc->i = (fm[0] >> 5) & 1;
    desc->d = (fm[0] >> 4) & 1;
    desc->b = (fm[0] >> 3) & 1;
    desc->tid = fm[0] & 7;
    desc->has_tid = 1;
    if (len >= 2) {
        desc->lid = fm[1];
        desc->has_lid = 1;
    }
    if (len >= 3) {
        desc->tl0picidx = fm[2];
        desc->has_tl0picidx = 1;
    }
}

}  // namespace

bool get_rtp_exthdr(rtp_package_t* pkt, rtp_exthdr_t** ext, size_t& len) {
    if (!pkt) return false;
    size_t L;
    if (!payload_len(pkt, L)) return false;
    // The record's length counts what follows the fixed header, CSRC entries included. Each size
    // is tested before the bytes behind it are read: with one CSRC and two words of data, L must
    // be at least 4 + 4 + 8 = 16. len is then 8, without the 4-byte extension header.
    size_t cc = size_t(rtp_csrc_count(pkt)) * 4;
    if (cc > L) return false;
    if (!rtp_extension(pkt)) return false;
    if (L < cc + 4) return false;
    size_t words = rd16(pkt->data + kRtpHeaderSize + cc + 2);
    if (L < cc + 4 + 4 * words) return false;
    if (ext) *ext = reinterpret_cast<rtp_exthdr_t*>(pkt->data + kRtpHeaderSize + cc);
    len = 4 * words;
    return true;
}

uint16_t get_rtp_exthdr_id(rtp_package_t* pkt) {
    rtp_exthdr_t* ext = nullptr;
    size_t len = 0;
    if (!get_rtp_exthdr(pkt, &ext, len)) return 0;
    return rd16(ext->profile);
}

bool HasOneByteExtensions(rtp_package_t* pkt) { return get_rtp_exthdr_id(pkt) == 0xBEDE; }

// The low four bits are left to the application, so 0x1000 to 0x100F match; 0, returned when there
// is no extension, does not.
bool HasTwoBytesExtensions(rtp_package_t* pkt) { return (get_rtp_exthdr_id(pkt) & 0xFFF0) == 0x1000; }

int opus_payload(const uint8_t*, size_t len, opus_payloadDescriptor* desc) {
    if (desc && len == 1) desc->toc_only = 1;
    return 0;
}

int h264_payload(rtp_package_t* pkt, h264_payloadDescriptor* desc) {
    if (!pkt || !desc) return 0;
    // 1-2: frame marking, ID 7 first, else ID 6
    rtp_exthdr_t* ext = nullptr;
    size_t ext_len = 0;
    if (get_rtp_exthdr(pkt, &ext, ext_len)) {
        uint16_t profile = rd16(ext->profile);
        element found;
        if (profile == 0xBEDE) {
            element table[16];
            scan_one_byte(ext->data, ext_len, table);
            found = table[7].present ? table[7] : table[6];
        } else if ((profile & 0xFFF0) == 0x1000) {
            std::unordered_map<uint8_t, element> map;
            scan_two_bytes(ext->data, ext_len, map);
            auto it = map.find(7);
            // An empty ID 7 element counts as absent; in the one-byte form an element has at least
            // one byte.
            if (it == map.end() || it->second.len == 0) it = map.find(6);
            if (it != map.end() && it->second.len > 0) found = it->second;
        }
        if (found.present && found.len >= 1 && found.len <= 3) {
            mark_frame(desc, found.data, found.len);
            if (desc->s && desc->i) desc->key_frame = 1;
            // Marking that shows no key frame is not final: the payload is still looked at.
            if (desc->key_frame) return 0;
        }
    }
    // 3: the payload
    size_t L;
    uint16_t off = rtp_payload_offset(pkt);
    if (off == kRtpNoPayload || !payload_len(pkt, L) || off > L) return 0;
    const uint8_t* p = rtp_payload(pkt);
    size_t n = L - off;
    if (n == 0) return 0;
    uint8_t t = p[0] & 0x1F;
    switch (t) {
    case 24: {
        size_t pos = 1;
        // Aggregated units each have a 2-byte size in front, so a size of 10 moves pos by 12. More
        // than 2 bytes must remain for the NAL header to be readable too.
        while (n - pos > 2) {
            if ((p[pos + 2] & 0x1F) == 7) {
                desc->key_frame = 1;
                break;
            }
            size_t skip = 2 + size_t(rd16(p + pos));
            if (skip > n - pos) break;
            pos += skip;
        }
        return 0;
    }
    case 28:
    case 29:
        // The top bit of the second byte is set in the first fragment of a unit, and the low five
        // bits hold the type of the whole unit.
        if (n < 2 || !(p[1] & 0x80)) return 0;
        t = p[1] & 0x1F;
        break;
    case 25: case 26: case 27: case 30: case 31:
        return 0;
    default:
        break;
    }
    // A sequence parameter set marks the key frame here; an IDR slice, type 5, does not do so on
    // its own.
    if (t == 7) desc->key_frame = 1;
    return 0;
}

int ParseSingleNalu(const uint8_t* nal, size_t len, h264svc_payloadDescriptor* desc, bool start) {
    if (!nal || len == 0 || !desc) return -1;
    uint8_t t = nal[0] & 0x1F;
    switch (t) {
    case 5:
        desc->key_frame = 1;
        [[fallthrough]];
    case 1:
        desc->sid = 0;
        desc->tid = 0;
        desc->has_sid = 0;
        desc->has_tid = 0;
        return 0;
    case 7:
        desc->key_frame = start ? 1 : 0;
        return 0;
    case 14:
    case 20:
        // Three extension bytes follow the NAL header; those present are stored even when the
        // result is -1.
        if (len >= 2) {
            desc->priority_bits = nal[1] & 0x06;
            desc->idr = (nal[1] >> 6) & 1;
            desc->key_frame = start ? desc->idr : 0;
        }
        if (len >= 3) {
            desc->no_inter_layer_pred = nal[2] >> 7;
            desc->sid = (nal[2] >> 4) & 3;
        }
        if (len >= 4) {
            desc->tid = (nal[3] >> 5) & 3;
            if (desc->sid) desc->has_sid = 1;
            if (desc->tid) desc->has_tid = 1;
        }
        return len < 4 ? -1 : 0;
    default:
        return 0;
    }
}

int h264svc_payload(const uint8_t* payload, size_t len, FrameMarking* fm, uint8_t fm_len,
                    h264svc_payloadDescriptor* desc) {
    if (!payload || len < 2 || !desc) return -1;
    if (fm && fm_len >= 1) {
        const uint8_t* f = reinterpret_cast<const uint8_t*>(fm);
        desc->s = (f[0] >> 7) & 1;
        desc->e = (f[0] >> 6) & 1;
        desc->i = (f[0] >> 5) & 1;
        desc->d = (f[0] >> 4) & 1;
        desc->b = (f[0] >> 3) & 1;
        desc->tid = f[0] & 7;
        desc->has_tid = 1;
        if (fm_len > 1) {
            desc->sid = (f[1] >> 4) & 7;
            desc->has_sid = 1;
        }
        if (fm_len == 3) {
            desc->tl0picidx = f[2];
            desc->has_tl0picidx = 1;
        }
        if (desc->s && desc->i) {
            desc->key_frame = 1;
            return 0;
        }
        if (desc->key_frame) return 0;
    }
    uint8_t t = payload[0] & 0x1F;
    switch (t) {
    case 1: case 5: case 7: case 14: case 20:
        return ParseSingleNalu(payload, len, desc, true);
    case 28:
    case 29:
        if (!(payload[1] & 0x80)) return 0;
        // The second byte of a fragment has the type in the same low five bits as a NAL header, so
        // parsing can start there.
        return ParseSingleNalu(payload + 1, len - 1, desc, true);
    case 24: {
        size_t pos = 1;
        while (len - pos > 2) {
            size_t size = rd16(payload + pos);
            if (ParseSingleNalu(payload + pos + 2, len - pos - 2, desc, true) != 0) return -1;
            // Stops at once, as a later unit of type 14 or 20 would overwrite key_frame.
            if (desc->key_frame) return 0;
            if (2 + size > len - pos) return 0;
            pos += 2 + size;
        }
        return 0;
    }
    default:
        return 0;
    }
}

int vp8_payload(const uint8_t* payload, size_t len, vp8_payloadDescriptor* desc) {
    if (!payload || len == 0 || !desc) return -1;
    desc->x = (payload[0] >> 7) & 1;
    desc->n = (payload[0] >> 5) & 1;
    desc->s = (payload[0] >> 4) & 1;
    desc->pid = payload[0] & 7;
    if (!desc->x) return -1;
    if (len < 2) return -1;
    desc->i = (payload[1] >> 7) & 1;
    desc->l = (payload[1] >> 6) & 1;
    desc->t = (payload[1] >> 5) & 1;
    desc->k = (payload[1] >> 4) & 1;
    size_t pos = 2;
    if (desc->i) {
        if (pos >= len) return -1;
        // The top bit selects a 15-bit picture ID: 0x81 0x02 is 258, while 0x05 alone is 5.
        if (payload[pos] & 0x80) {
            if (pos + 1 >= len) return -1;
            desc->picture_id = static_cast<uint16_t>(((payload[pos] & 0x7F) << 8) | payload[pos + 1]);
            desc->two_bytes_picture_id = 1;
            pos += 2;
        } else {
            desc->picture_id = payload[pos];
            desc->one_byte_picture_id = 1;
            pos += 1;
        }
        desc->has_picture_id = 1;
    }
    if (desc->l) {
        if (pos >= len) return -1;
        desc->tl0picidx = payload[pos++];
        desc->has_tl0picidx = 1;
    }
    // Both fields share one byte, which is there if either flag is set.
    if (desc->t || desc->k) {
        if (pos >= len) return -1;
        desc->tid = (payload[pos] >> 6) & 3;
        desc->y = (payload[pos] >> 5) & 1;
        desc->keyidx = payload[pos] & 0x1F;
        desc->has_tid = 1;
        ++pos;
    }
    // A clear low bit in the first byte of a VP8 frame means a key frame, but the byte after the
    // descriptor is that byte only at the start of partition 0.
    if (pos < len && desc->s && desc->pid == 0 && !(payload[pos] & 1)) desc->key_frame = 1;
    return 0;
}

int vp9_payload(const uint8_t* payload, size_t len, vp9_payloadDescriptor* desc) {
    if (!payload || len == 0 || !desc) return -1;
    uint8_t b0 = payload[0];
    desc->i = (b0 >> 7) & 1;
    desc->p = (b0 >> 6) & 1;
    desc->l = (b0 >> 5) & 1;
    desc->f = (b0 >> 4) & 1;
    desc->b = (b0 >> 3) & 1;
    desc->e = (b0 >> 2) & 1;
    desc->v = (b0 >> 1) & 1;
    size_t pos = 1;
    if (desc->i) {
        if (pos >= len) return -1;
        if (payload[pos] & 0x80) {
            if (pos + 1 >= len) return -1;
            desc->picture_id = static_cast<uint16_t>(((payload[pos] & 0x7F) << 8) | payload[pos + 1]);
            desc->two_bytes_picture_id = 1;
            pos += 2;
        } else {
            desc->picture_id = payload[pos];
            desc->one_byte_picture_id = 1;
            pos += 1;
        }
        desc->has_picture_id = 1;
    }
    if (desc->l) {
        if (pos >= len) return -1;
        uint8_t lb = payload[pos++];
        // 0x42 gives tid 2, u 0, sid 1 and d 0.
        desc->tid = (lb >> 5) & 7;
        desc->u = (lb >> 4) & 1;
        desc->sid = (lb >> 1) & 7;
        desc->d = lb & 1;
        desc->has_sid = 1;
        desc->has_tid = 1;
        if (pos >= len) return -1;
        if (!desc->f) {
            desc->tl0picidx = payload[pos];
            desc->has_tl0picidx = 1;
        }
    }
    // Start of a frame, no inter-picture prediction, lowest spatial layer. Without a layer byte
    // sid keeps the value the caller's descriptor came with.
    if (desc->b && !desc->p && desc->sid == 0) desc->key_frame = 1;
    return 0;
}

}  // namespace Ferrolite
