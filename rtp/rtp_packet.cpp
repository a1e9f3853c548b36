/*
 * Prepares a received datagram for reading in place and offers a few debug helpers.
 * init_rtp_packet must run first: it changes the length field from datagram length to payload
 * length and turns three header fields to host order. init_rtp_payload then relies on that length
 * to bound the CSRC list and extension, and stores the payload offset in the record's mark field.
 */
#include "rtp/rtp_packet.h"

#include <cstdio>
#include <new>

#include "core/platform.h"

namespace Ferrolite {

uint32_t init_rtp_packet(char* src, size_t len, rtp_package_t* pkt) {
    if (!pkt) return 0;
    if (len < kRtpHeaderSize || len > kRtpMaxPacket) {
        pkt->length = 0;
        set_payload_offset(pkt, kRtpNoPayload);
        return 0;
    }
    // A null src means the datagram already lies in pkt->data; memmove allows a src that overlaps
    // it.
    if (src && src != pkt->data) std::memmove(pkt->data, src, len);
    pkt->length = static_cast<uint16_t>(len - kRtpHeaderSize);
    uint16_t seq;
    uint32_t ts, ssrc;
    std::memcpy(&seq, pkt->data + 2, 2);
    std::memcpy(&ts, pkt->data + 4, 4);
    std::memcpy(&ssrc, pkt->data + 8, 4);
    // The swap is done in place, so on a little-endian host a second call on the same record would
    // turn the fields back to network order.
    seq = ntohs(seq);
    ts = ntohl(ts);
    ssrc = ntohl(ssrc);
    std::memcpy(pkt->data + 2, &seq, 2);
    std::memcpy(pkt->data + 4, &ts, 4);
    std::memcpy(pkt->data + 8, &ssrc, 4);
    return ts;
}

int init_rtp_payload(rtp_package_t* pkt) {
    if (!pkt) return kRtpNoPayload;
    set_payload_offset(pkt, kRtpNoPayload);
    // a record whose length field was never set by init_rtp_packet may hold
    // anything; never read past the data area
    size_t L = pkt->length;
    if (L > udp_event::kCapacity - kRtpHeaderSize) return kRtpNoPayload;
    size_t off = size_t(rtp_csrc_count(pkt)) * 4;
    if (off > L) return kRtpNoPayload;
    if (rtp_extension(pkt)) {
        if (L < off + 4) return kRtpNoPayload;
        // The length counts 32-bit words behind the 4-byte extension header: with two CSRC entries
        // and one word, off goes from 8 to 16 and the payload starts at byte 28.
        size_t words = rd16(pkt->data + kRtpHeaderSize + off + 2);
        off += 4 + 4 * words;
        if (L < off) return kRtpNoPayload;
    }
    set_payload_offset(pkt, static_cast<uint16_t>(off));
    return static_cast<int>(off);
}

void print_hex_memory(void* p, int n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (int i = 0; i < n; ++i) {
        std::printf("0x%02x ", b[i]);
        if ((i + 1) % 16 == 0) std::printf("\n");
    }
    std::printf("\n");
}

int compare_byte_array(void* a, void* b, int n) {
    // An empty range counts as equal.
    if (n <= 0) return 1;
    return std::memcmp(a, b, static_cast<size_t>(n)) == 0 ? 1 : 0;
}

void dump_h264_nal_unit(h264_nal_unit_t*) {}

void h264_nal_unit_free(h264_nal_unit_t* nal) {
    if (!nal) return;
    delete[] nal->data;
    *nal = h264_nal_unit_t{};
}

void h264_nalu_dump(uint8_t* data, int len) {
    h264_nal_unit_t* nal = new (std::nothrow) h264_nal_unit_t;
    if (!nal) return;
    int sc = 0;
    if (data && len >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1)
        sc = 4;
    else if (data && len >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1)
        sc = 3;
    if (sc) {
        nal->start_code = static_cast<uint8_t>(sc);
        nal->size = static_cast<uint32_t>(len - sc);
        if (nal->size) {
            nal->data = new (std::nothrow) uint8_t[nal->size];
            if (nal->data) {
                std::memcpy(nal->data, data + sc, nal->size);
                nal->nal_header = nal->data[0];
            }
        }
        dump_h264_nal_unit(nal);
    }
    h264_nal_unit_free(nal);
    delete nal;
}

}  // namespace Ferrolite
