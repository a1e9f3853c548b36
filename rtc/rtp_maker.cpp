/*
 * Turns one encoded frame or NAL unit into RTP packets, all built in the single buffer m_packet.
 * The input methods write the payload after the 12 header bytes, then emit fills in the header,
 * advances the sequence number and calls the callback. Input that fits goes out as one packet;
 * longer input is cut into pieces, the marker set on the last.
 */
#include "rtc/rtp_maker.h"

#include <cstdio>
#include <cstring>

namespace {

// payload bytes of one packet beside the header and the payload descriptor
constexpr size_t kVp8Whole = 1400;
// 1412 - 12 - 1 = 1399 bytes, the one being the VP8 descriptor.
constexpr size_t kVp8Fragment = RtpMaker::kMaxPacket - RtpMaker::kHeaderSize - 1;
constexpr size_t kH264Single = 1400;
// 1412 - 12 - 2 = 1398 bytes, after the FU indicator and FU header.
constexpr size_t kFuFragment = RtpMaker::kMaxPacket - RtpMaker::kHeaderSize - 2;

// start of a partition, partition index 0
constexpr uint8_t kVp8Start = 0x10;
// a continuation: the receiver joins it to the partition started before
constexpr uint8_t kVp8Continue = 0x00;
constexpr uint8_t kFuA = 28;
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;

}  // namespace

void RtpMaker::make_rtp_header(uint8_t* at, uint32_t s, uint32_t timestamp, uint16_t seq, bool marker) {
    // RTP version 2, with no padding, extension or CSRCs.
    at[0] = 0x80;
    // The marker shares this byte with the payload type: 100 alone is 0x64, with the marker 0xE4.
    at[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | kPayloadType);
    at[2] = static_cast<uint8_t>(seq >> 8);
    at[3] = static_cast<uint8_t>(seq);
    at[4] = static_cast<uint8_t>(timestamp >> 24);
    at[5] = static_cast<uint8_t>(timestamp >> 16);
    at[6] = static_cast<uint8_t>(timestamp >> 8);
    at[7] = static_cast<uint8_t>(timestamp);
    at[8] = static_cast<uint8_t>(s >> 24);
    at[9] = static_cast<uint8_t>(s >> 16);
    at[10] = static_cast<uint8_t>(s >> 8);
    at[11] = static_cast<uint8_t>(s);
}

// The payload must already be in place, and length counts the header too. Only the first 12 bytes
// are written here.
void RtpMaker::emit(size_t length, uint32_t timestamp, bool marker) {
    make_rtp_header(m_packet, ssrc, timestamp, sequence, marker);
    // Advances before the callback, which thus sees the next number; 65535 wraps to 0.
    ++sequence;
    if (packetCallback) packetCallback(m_packet, length);
}

void RtpMaker::InputVp8Frame(const uint8_t* data, size_t length, uint32_t timestamp) {
    std::fputs("RtpMaker::InputVp8Frame\n", stdout);
    if (!data || length == 0) return;
    uint8_t* payload = m_packet + kHeaderSize;
    if (length <= kVp8Whole) {
        payload[0] = kVp8Start;
        std::memcpy(payload + 1, data, length);
        emit(kHeaderSize + 1 + length, timestamp, true);
        return;
    }
    size_t off = 0;
    // 3000 bytes go out as 1399, 1399 and 202. Each pass leaves at least 2 bytes, so the last
    // packet is never empty.
    while (length - off > kVp8Whole) {
        payload[0] = off == 0 ? kVp8Start : kVp8Continue;
        std::memcpy(payload + 1, data + off, kVp8Fragment);
        emit(kMaxPacket, timestamp, false);
        off += kVp8Fragment;
    }
    payload[0] = kVp8Continue;
    std::memcpy(payload + 1, data + off, length - off);
    emit(kHeaderSize + 1 + (length - off), timestamp, true);
}

void RtpMaker::InputH264Frame(const uint8_t* data, size_t length, uint32_t timestamp) {
    if (!data || length == 0) return;
    uint8_t* payload = m_packet + kHeaderSize;
    if (length <= kH264Single) {
        std::memcpy(payload, data, length);
        emit(kHeaderSize + length, timestamp, true);
        return;
    }
    const uint8_t nal = data[0];
    // Keeps the top three bits of the NAL header and puts 28 in place of its type. Written once,
    // as emit leaves the payload alone between fragments.
    payload[0] = static_cast<uint8_t>((nal & 0xE0) | kFuA);
    const uint8_t type = nal & 0x1F;
    // The NAL header byte is not sent itself: the receiver rebuilds it from the indicator's top
    // bits and the type in the FU header.
    size_t off = 1;
    bool first = true;
    // 3000 bytes leave 2999 after the header byte, sent as 1398, 1398 and 203.
    while (length - off > kFuFragment) {
        payload[1] = static_cast<uint8_t>(type | (first ? kFuStart : 0));
        std::memcpy(payload + 2, data + off, kFuFragment);
        emit(kMaxPacket, timestamp, false);
        off += kFuFragment;
        first = false;
    }
    payload[1] = static_cast<uint8_t>(type | kFuEnd | (first ? kFuStart : 0));
    std::memcpy(payload + 2, data + off, length - off);
    emit(kHeaderSize + 2 + (length - off), timestamp, true);
}
