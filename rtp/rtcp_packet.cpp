/*
 * Checks the size of incoming RTCP packets and builds outgoing ones in caller buffers. A reader
 * first runs take_length, which swaps the length field in place and caps the usable size, then
 * tests that size against the layout of its packet type. Receiver reports, PLI and FIR are written
 * with headers put together by hand. The tree writers walk a node_t list, where a keyless node
 * adds one element, and leave the first four bytes to finish, since count and length are known at
 * the end.
 */
#include "rtp/rtcp_packet.h"

#include <cstdio>
#include <cstring>

#include "rtp/rtp_packet.h"

namespace Ferrolite {

namespace {

// Swaps the length field to host order and gives the bytes the packet may
// use: what it announces, but never more than the caller has.
int take_length(char* data, int len) {
    // The value is stored back in host order, so a packet may pass through one reader once: on a
    // little-endian machine a second pass would misread the length. A field of 7 announces (7 + 1)
    // * 4 = 32 bytes; with len 28 the result is 28.
    uint16_t words = rd16(data + 2);
    std::memcpy(data + 2, &words, 2);
    int announced = (int(words) + 1) * 4;
    return announced < len ? announced : len;
}

uint8_t count_of(const char* data) { return static_cast<uint8_t>(data[0]) & 0x1F; }

}  // namespace

int rtcp_read_sr(char* data, int len) {
    if (!data || len < 4) return -1;
    int n = take_length(data, len);
    // 28 bytes hold the header, the sender SSRC and the sender info, and report blocks of 24
    // follow. A size of 52 is one block and passes; 40 leaves 12 over and fails.
    return (n >= 28 && (n - 28) % 24 == 0) ? 0 : -1;
}

int rtcp_read_rr(char* data, int len) {
    if (!data || len < 8) return -1;
    int n = take_length(data, len);
    return (n >= 8 && (n - 8) % 24 == 0) ? 0 : -1;
}

int rtcp_read_sdes(char* data, int len) {
    if (!data || len < 4) return -1;
    int n = take_length(data, len);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(data);
    int sc = count_of(data);
    int pos = 4;
    // each chunk: SSRC, items until a null item, zeros to the next word
    for (int c = 0; c < sc; ++c) {
        if (pos + 4 > n) return -1;
        pos += 4;
        for (;;) {
            if (pos >= n) return -1;
            if (b[pos] == 0) {
                // The null item ends the chunk and the next chunk starts on a word boundary. With
                // the null at 13 pos becomes 16; at 12, already on a boundary, the null takes a
                // whole word and pos is 16 too.
                pos = (pos + 4) & ~3;
                if (pos > n) return -1;
                break;
            }
            if (pos + 2 > n) return -1;
            int l = b[pos + 1];
            if (pos + 2 + l > n) return -1;
            pos += 2 + l;
        }
    }
    // In a padded packet the last byte holds the padding count, so it alone may be non-zero after
    // the chunks.
    bool padded = (b[0] & 0x20) != 0;
    for (int i = pos; i < n; ++i)
        if (b[i] != 0 && !(padded && i == n - 1)) return -1;
    return 0;
}

int rtcp_read_bye(char* data, int len) {
    if (!data || len < 4) return -1;
    int n = take_length(data, len);
    if (n < 4) return -1;
    int sc = count_of(data);
    if (sc && (n < 8 || 4 + 4 * sc > n)) return -1;
    int pos = 4 + 4 * sc;
    // Bytes left after the sources start with the length of the reason text, which must fit; the
    // reason may also be absent.
    if (pos < n) {
        int reason = static_cast<uint8_t>(data[pos]);
        if (pos + 1 + reason > n) return -1;
    }
    return 0;
}

int rtcp_read_app(char* data, int len) {
    if (!data || len < 4) return -1;
    int n = take_length(data, len);
    int subtype = count_of(data);
    if (subtype == 0) return 0;
    if (n < 8) return -1;
    return (n - 8 >= 4 * (subtype - 1)) ? 0 : -1;
}

int rtcp_read_rtpfb(char* data, int len) {
    if (!data || len < 4) return -1;
    int n = take_length(data, len);
    if (n < 12) return -1;
    // After the header and two SSRCs, 12 bytes, comes a list whose entry size depends on the
    // format. Format 3 with n 28 leaves 16, two entries of 8. An empty list passes except for
    // format 1.
    switch (count_of(data)) {
    case 1: return n >= 16 ? 0 : -1;
    case 3:
    case 4: return (n - 12) % 8 == 0 ? 0 : -1;
    case 7: return (n - 12) % 4 == 0 ? 0 : -1;
    case 8: return (n - 12) % 20 == 0 ? 0 : -1;
    default: return 0;
    }
}

int rtcp_read_psfb(char* data, int len, uint8_t& fmt, rtcp_feedback_t& fb) {
    if (!data || len < 4) return -1;
    int n = take_length(data, len);
    fmt = count_of(data);
    if (n < 4) return -1;
    switch (fmt) {
    case 0: return -1;
    case 1:
        // fb is written for format 1 alone; for the other formats the caller's values stay. A size
        // other than 12 still counts as valid but gives zero SSRCs.
        if (n == 12) {
            fb.sender_ssrc = rd32(data + 4);
            fb.media_ssrc = rd32(data + 8);
        } else {
            fb.sender_ssrc = 0;
            fb.media_ssrc = 0;
        }
        return 0;
    case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 15: case 31:
        return 0;
    default: return -1;
    }
}

int rtcp_read_xr(char* data, int len) {
    if (!data || len < 4) return -1;
    int n = take_length(data, len);
    return (n >= 8 && (n - 8) % 4 == 0) ? 0 : -1;
}

int init_rtcp_hdr(rtcp_hdr_t& hdr, int type) {
    hdr.first = 0x80;
    hdr.type = static_cast<uint8_t>(type);
    hdr.length = 0;
    return 0;
}

int init_rtcp_packet(char* data, size_t len, rtcp_package_t* pkt) {
    if (!pkt || len > 1500 || len < 4 || !data) return -1;
    std::memcpy(pkt->data, data, len);
    // The four header bytes are copied but not counted in length. The 1500 limit keeps the copy
    // within the 1504-byte array.
    pkt->length = static_cast<uint32_t>(len - 4);
    return 0;
}

size_t ReceiverReport::Serialize(uint8_t* out) const {
    wr32(out, ssrc);
    out[4] = fraction_lost;
    out[5] = lost[0];
    out[6] = lost[1];
    out[7] = lost[2];
    wr32(out + 8, last_seq);
    wr32(out + 12, jitter);
    wr32(out + 16, lsr);
    wr32(out + 20, dlsr);
    return 24;
}

void ReceiverReportPacket::write(std::deque<ReceiverReport*>& reports, int& count, uint8_t* buf, size_t& size) {
    count = 0;
    size = 0;
    while (!reports.empty() && static_cast<size_t>(count) < kMaxPackets) {
        ReceiverReport* r = reports.front();
        reports.pop_front();
        if (!r) continue;
        uint8_t* p = buf + size;
        p[0] = 0x81;
        p[1] = kRtcpRR;
        // Seven words plus one make 32 bytes: the header, a sender SSRC of 0 and one 24-byte
        // block. Reports past the limit stay in the deque for another call.
        wr16(p + 2, 7);
        wr32(p + 4, 0);
        r->Serialize(p + 8);
        delete r;
        size += 32;
        ++count;
    }
}

void FeedbackPsPliPacket::write(const rtcp_feedback_t& fb, uint8_t* buf, size_t& size) {
    buf[0] = 0x81;
    buf[1] = kRtcpPSFB;
    wr16(buf + 2, 2);
    std::memcpy(buf + 4, &fb, 8);
    size = 12;
}

void FeedbackPsFirPacket::write(const rtcp_feedback_t& fb, const std::deque<rtcp_psfir_t>& entries, uint8_t* buf,
                                size_t& size) {
    // Tested before a byte is written. With 12 fixed bytes and 8 per entry, 160 entries fill 1292
    // exactly and 161 give size 0.
    if (12 + 8 * entries.size() > kMaxSize) {
        size = 0;
        return;
    }
    buf[0] = 0x84;
    buf[1] = kRtcpPSFB;
    std::memcpy(buf + 4, &fb, 8);
    size = 12;
    for (const rtcp_psfir_t& e : entries) {
        std::memcpy(buf + size, &e.ssrc, 4);
        buf[size + 4] = e.seq;
        std::memcpy(buf + size + 5, e.reserved, 3);
        size += 8;
    }
    // Written last because it depends on the number of entries: two make 28 bytes and a length of
    // 6.
    wr16(buf + 2, static_cast<uint16_t>(size / 4 - 1));
}

// Scales microseconds to units of 1/2^32 second without 64-bit arithmetic: 4352 - 1825/32 is about
// 4294.97, close to 2^32 / 10^6. 500000 gives 2147484375, just above 2^31. usec must be below one
// second; the first product may wrap before that without harm, as the subtraction is modulo 2^32
// too.
uint32_t usec2ntp(uint32_t usec) {
    return usec * 4352u - ((usec * 1825u) >> 5);
}

namespace {

// The header keys every tree writer knows; 1 handled, 0 the packet's own
// name, -1 unknown.
struct tree_hdr {
    int padding = 0;
    int count = 0;
    int len = 0;
};

int header_key(node_t* n, const char* name, tree_hdr& h) {
    if (std::strcmp(n->key, name) == 0) return 0;
    if (std::strcmp(n->key, "p") == 0) {
        h.padding = n->value & 1;
        return 1;
    }
    if (std::strcmp(n->key, "count") == 0) {
        h.count = static_cast<int>(n->value & 0x1F);
        return 1;
    }
    if (std::strcmp(n->key, "len") == 0) {
        h.len = static_cast<int>(n->value & 0xFFFF);
        return 1;
    }
    return -1;
}

int finish(char* out, int type, size_t size, int elements, const tree_hdr& h) {
    // the count field has five bits
    if (elements > 31) return -1;
    uint8_t* b = reinterpret_cast<uint8_t*>(out);
    // Header values given in the tree win over the derived ones, and 0 means not given. Without
    // them a 32-byte packet gets the length 32 / 4 - 1 = 7.
    int count = h.count ? h.count : elements;
    b[0] = static_cast<uint8_t>(0x80 | (h.padding << 5) | (count & 0x1F));
    b[1] = static_cast<uint8_t>(type);
    wr16(b + 2, static_cast<uint16_t>(h.len ? h.len : int(size / 4) - 1));
    return static_cast<int>(size);
}

int sdes_item_type(const char* key) {
    // The position of a name is its SDES item type, cname being 1 and priv 8, so the order must
    // stay as it is.
    static const char* const names[] = {"end", "cname", "name", "email", "phone", "loc", "tool", "note", "priv"};
    for (int i = 0; i < 9; ++i)
        if (std::strcmp(key, names[i]) == 0) return i;
    return 0;
}

}  // namespace

int rtcp_write_rr(node_t* tree, char* out, size_t cap) {
    if (!out || cap < 8) return -1;
    std::memset(out, 0, 8);
    tree_hdr h;
    size_t size = 8;
    int elements = 0;
    uint8_t* b = reinterpret_cast<uint8_t*>(out);
    for (node_t* n = tree; n; n = n->next) {
        if (n->key) {
            if (std::strcmp(n->key, "ssrc") == 0) {
                wr32(b + 4, static_cast<uint32_t>(n->value));
                continue;
            }
            if (header_key(n, "RR", h) < 0) {
                std::fprintf(stderr, "Invalid RTCP type %s\n", n->key);
                return -1;
            }
            continue;
        }
        if (size + 24 > cap) return -1;
        uint8_t* blk = b + size;
        // Cleared first so that fields without a key in the group go out as 0.
        std::memset(blk, 0, 24);
        for (node_t* c = n->child; c; c = c->next) {
            const char* k = c->key ? c->key : "";
            uint32_t v = static_cast<uint32_t>(c->value);
            if (std::strcmp(k, "ssrc") == 0) wr32(blk, v);
            else if (std::strcmp(k, "fraction") == 0) blk[4] = static_cast<uint8_t>(v);
            else if (std::strcmp(k, "lost") == 0) {
                // The loss count has 24 bits, high byte first: 258 becomes 0, 1, 2.
                blk[5] = static_cast<uint8_t>(v >> 16);
                blk[6] = static_cast<uint8_t>(v >> 8);
                blk[7] = static_cast<uint8_t>(v);
            } else if (std::strcmp(k, "last_seq") == 0) wr32(blk + 8, v);
            else if (std::strcmp(k, "jit") == 0) wr32(blk + 12, v);
            else if (std::strcmp(k, "lsr") == 0) wr32(blk + 16, v);
            else if (std::strcmp(k, "dlsr") == 0) wr32(blk + 20, v);
            else {
                std::fprintf(stderr, "Invalid RTCP RR type %s\n", k);
                return -1;
            }
        }
        size += 24;
        ++elements;
    }
    return finish(out, kRtcpRR, size, elements, h);
}

int rtcp_write_sdes(node_t* tree, char* out, size_t cap) {
    if (!out || cap < 4) return -1;
    tree_hdr h;
    size_t size = 4;
    int elements = 0;
    uint8_t* b = reinterpret_cast<uint8_t*>(out);
    for (node_t* n = tree; n; n = n->next) {
        if (n->key) {
            if (header_key(n, "SDES", h) < 0) {
                std::fprintf(stderr, "Invalid RTCP type %s\n", n->key);
                return -1;
            }
            continue;
        }
        if (size + 4 > cap) return -1;
        // The start is remembered so that src may stand anywhere among the children; without it
        // the SSRC stays 0.
        size_t chunk = size;
        wr32(b + chunk, 0);
        size += 4;
        for (node_t* c = n->child; c; c = c->next) {
            const char* k = c->key ? c->key : "";
            if (std::strcmp(k, "src") == 0) {
                wr32(b + chunk, static_cast<uint32_t>(c->value));
                continue;
            }
            size_t tl = c->text ? std::strlen(c->text) : 0;
            if (tl > 255) tl = 255;  // one length byte
            if (size + 2 + tl > cap) return -1;
            b[size] = static_cast<uint8_t>(sdes_item_type(k));
            b[size + 1] = static_cast<uint8_t>(tl);
            if (tl) std::memcpy(b + size + 2, c->text, tl);
            size += 2 + tl;
        }
        // Ends the chunk with at least one zero byte and fills up to the next word, as
        // rtcp_read_sdes expects: sizes 12 and 13 both give 16.
        size_t end = (size + 1 + 3) & ~size_t(3);
        if (end > cap) return -1;
        std::memset(b + size, 0, end - size);
        size = end;
        ++elements;
    }
    return finish(out, kRtcpSDES, size, elements, h);
}

int rtcp_write_bye(node_t* tree, char* out, size_t cap) {
    if (!out || cap < 4) return -1;
    tree_hdr h;
    size_t size = 4;
    int elements = 0;
    uint8_t* b = reinterpret_cast<uint8_t*>(out);
    for (node_t* n = tree; n; n = n->next) {
        if (n->key) {
            if (header_key(n, "BYE", h) < 0) {
                std::fprintf(stderr, "Invalid RTCP type %s\n", n->key);
                return -1;
            }
            continue;
        }
        if (size + 4 > cap) return -1;
        uint32_t ssrc = 0;
        // Other child keys are ignored here, and of several ssrc children the last one counts.
        for (node_t* c = n->child; c; c = c->next)
            if (c->key && std::strcmp(c->key, "ssrc") == 0) ssrc = static_cast<uint32_t>(c->value);
        wr32(b + size, ssrc);
        size += 4;
        ++elements;
    }
    return finish(out, kRtcpBYE, size, elements, h);
}

int rtcp_write_app(node_t*, char*) { return 0; }

}  // namespace Ferrolite
