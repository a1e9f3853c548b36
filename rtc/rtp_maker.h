#pragma once
// Cuts one VP8 frame or one H.264 NAL unit into RTP packets of at most 1412
// bytes (payload type 100) for a callback. Stand-alone: nothing of the
// server creates one.
#include <cstddef>
#include <cstdint>
#include <functional>

class RtpMaker {
public:
    static constexpr size_t kBufferSize = 5000;
    static constexpr size_t kHeaderSize = 12;
    static constexpr size_t kMaxPacket = 1412;
    static constexpr uint8_t kPayloadType = 100;

    RtpMaker() = default;
    ~RtpMaker() = default;
    RtpMaker(const RtpMaker&) = delete;
    RtpMaker& operator=(const RtpMaker&) = delete;

    // Every packet of one call carries its timestamp; only the last has the
    // marker. Empty input gives no packet.
    void InputVp8Frame(const uint8_t* data, size_t length, uint32_t timestamp);
    // one NAL unit without start code: its first byte is the NAL header
    void InputH264Frame(const uint8_t* data, size_t length, uint32_t timestamp);

    // The packet is valid only during the call: copy what is kept. Without
    // a callback packets are built and dropped, numbers still advance.
    std::function<void(const uint8_t* data, size_t length)> packetCallback;
    // the next packet's number; the owner sets both before the first frame
    uint16_t sequence{0};
    uint32_t ssrc{0};

private:
    void make_rtp_header(uint8_t* at, uint32_t ssrc, uint32_t timestamp, uint16_t seq, bool marker);
    void emit(size_t length, uint32_t timestamp, bool marker);

    uint8_t m_packet[kBufferSize]{};
};
