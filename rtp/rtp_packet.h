#pragma once
// RTP packets viewed in place in the datagram record they arrived in.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/sock_events.h"

namespace Ferrolite {

// A received datagram read as RTP. The record is the unit of both directions:
// the UDP server fills it, the packetisers write outgoing packets into it.
// length: datagram length on arrival, payload length (minus the 12-byte
// header) after init_rtp_packet. mark: payload offset behind byte 12.
// thread: the pool the record returns to, kRtpNoPool when it is deleted.
using rtp_package_t = udp_event;

constexpr size_t kRtpHeaderSize = 12;
constexpr uint16_t kRtpNoPayload = 0xFFFF;
constexpr uint16_t kRtpNoPool = 0xFFFF;
// the largest datagram the receive path ever stores
constexpr size_t kRtpMaxPacket = udp_event::kMaxDatagram;

inline uint16_t rd16(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
inline uint32_t rd32(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}
inline void wr16(void* p, uint16_t v) {
    uint8_t* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v >> 8);
    b[1] = static_cast<uint8_t>(v);
}
inline void wr32(void* p, uint32_t v) {
    uint8_t* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v >> 24);
    b[1] = static_cast<uint8_t>(v >> 16);
    b[2] = static_cast<uint8_t>(v >> 8);
    b[3] = static_cast<uint8_t>(v);
}

// Header fields. Bytes 0-1 never change; the sequence number, timestamp and
// SSRC readers below give host order after init_rtp_packet converted them.
inline uint8_t rtp_version(const rtp_package_t* p) { return static_cast<uint8_t>(p->data[0]) >> 6; }
inline bool rtp_padding(const rtp_package_t* p) { return (p->data[0] & 0x20) != 0; }
inline bool rtp_extension(const rtp_package_t* p) { return (p->data[0] & 0x10) != 0; }
inline uint8_t rtp_csrc_count(const rtp_package_t* p) { return p->data[0] & 0x0F; }
inline bool rtp_marker(const rtp_package_t* p) { return (p->data[1] & 0x80) != 0; }
inline uint8_t rtp_payload_type(const rtp_package_t* p) { return p->data[1] & 0x7F; }
inline uint16_t rtp_seq(const rtp_package_t* p) {
    uint16_t v;
    std::memcpy(&v, p->data + 2, 2);
    return v;
}
inline uint32_t rtp_timestamp(const rtp_package_t* p) {
    uint32_t v;
    std::memcpy(&v, p->data + 4, 4);
    return v;
}
inline uint32_t rtp_ssrc(const rtp_package_t* p) {
    uint32_t v;
    std::memcpy(&v, p->data + 8, 4);
    return v;
}
inline uint16_t rtp_payload_offset(const rtp_package_t* p) { return static_cast<uint16_t>(p->mark); }
inline void set_payload_offset(rtp_package_t* p, uint16_t off) { p->mark = static_cast<int16_t>(off); }
// valid only once init_rtp_payload located the payload
inline uint8_t* rtp_payload(rtp_package_t* p) {
    return reinterpret_cast<uint8_t*>(p->data) + kRtpHeaderSize + rtp_payload_offset(p);
}
inline size_t rtp_payload_size(const rtp_package_t* p) {
    return static_cast<size_t>(p->length) - rtp_payload_offset(p);
}

// Copies src (when given) into pkt, stores the payload length and turns the
// sequence number, timestamp and SSRC to host order in place; call once per
// packet. A packet under 12 bytes or over the record's datagram size is
// refused: nothing is converted, length 0, payload not located, result 0.
uint32_t init_rtp_packet(char* src, size_t len, rtp_package_t* pkt);
// Locates the payload behind the CSRC list and header extension; offset
// kRtpNoPayload when they do not fit in the packet. Returns the offset.
int init_rtp_payload(rtp_package_t* pkt);

// Debug helpers.
struct h264_nal_unit_t {
    uint8_t nal_header{0};
    uint8_t start_code{0};
    uint32_t size{0};
    uint8_t* data{nullptr};
};
void print_hex_memory(void* p, int n);
int compare_byte_array(void* a, void* b, int n);
void h264_nalu_dump(uint8_t* data, int len);
void dump_h264_nal_unit(h264_nal_unit_t* nal);
void h264_nal_unit_free(h264_nal_unit_t* nal);

}  // namespace Ferrolite
