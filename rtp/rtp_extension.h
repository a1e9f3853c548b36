#pragma once
// Header extensions (one- and two-byte element forms), frame marking and the
// payload descriptors the receive statistics read layers and key frames from.
#include <cstddef>
#include <cstdint>

#include "rtp/rtp_packet.h"

namespace Ferrolite {

// The RFC 3550 extension as it lies in the packet, big-endian.
struct rtp_exthdr_t {
    uint8_t profile[2];
    uint8_t length[2];  // 32-bit words of data
    uint8_t data[1];
};

// A two-byte element viewed in place.
struct TwoBytesExtension {
    uint8_t id;
    uint8_t len;
    uint8_t value[1];
};

struct FrameMarking {
    uint8_t flags;  // S E I D B and TID in the low 3 bits
    uint8_t lid;
    uint8_t tl0picidx;
};

class rtp_payloadDescriptor {
public:
    virtual uint8_t GetSpatialLayer() const = 0;
    virtual uint8_t GetTemporalLayer() const = 0;
    virtual uint8_t IsKeyFrame() const = 0;

protected:
    ~rtp_payloadDescriptor() = default;
};

class opus_payloadDescriptor final : public rtp_payloadDescriptor {
public:
    uint8_t GetSpatialLayer() const override { return 0; }
    uint8_t GetTemporalLayer() const override { return 0; }
    uint8_t IsKeyFrame() const override { return 0; }

    uint8_t toc_only{0};
};

class h264_payloadDescriptor final : public rtp_payloadDescriptor {
public:
    uint8_t GetSpatialLayer() const override { return 0; }
    uint8_t GetTemporalLayer() const override { return tid; }
    uint8_t IsKeyFrame() const override { return key_frame; }

    uint8_t s{0}, e{0}, i{0}, d{0}, b{0};
    uint8_t tid{0}, lid{0}, tl0picidx{0};
    uint8_t has_lid{0}, has_tid{0}, has_tl0picidx{0};
    uint8_t key_frame{0};
};

struct h264svc_payloadDescriptor {
    uint8_t s{0}, e{0}, i{0}, d{0}, b{0};
    uint8_t sid{0}, tid{0}, tl0picidx{0};
    uint8_t has_sid{0}, has_tid{0}, has_tl0picidx{0};
    uint8_t key_frame{0};
    uint8_t idr{0};
    uint8_t priority_bits{0};
    uint8_t no_inter_layer_pred{0};
};

class vp8_payloadDescriptor final : public rtp_payloadDescriptor {
public:
    uint8_t GetSpatialLayer() const override { return 0; }
    uint8_t GetTemporalLayer() const override { return has_tid ? tid : 0; }
    uint8_t IsKeyFrame() const override { return key_frame; }

    uint8_t x{0}, n{0}, s{0}, pid{0};
    uint8_t i{0}, l{0}, t{0}, k{0};
    uint16_t picture_id{0};
    uint8_t tl0picidx{0};
    uint8_t tid{0}, y{0}, keyidx{0};
    uint8_t key_frame{0};
    uint8_t has_picture_id{0}, one_byte_picture_id{0}, two_bytes_picture_id{0};
    uint8_t has_tl0picidx{0}, has_tid{0};
};

class vp9_payloadDescriptor final : public rtp_payloadDescriptor {
public:
    uint8_t GetSpatialLayer() const override { return has_sid ? sid : 0; }
    uint8_t GetTemporalLayer() const override { return has_tid ? tid : 0; }
    uint8_t IsKeyFrame() const override { return key_frame; }

    uint8_t i{0}, p{0}, l{0}, f{0}, b{0}, e{0}, v{0};
    uint16_t picture_id{0};
    uint8_t sid{0}, tid{0}, tl0picidx{0};
    uint8_t u{0}, d{0};
    uint8_t key_frame{0};
    uint8_t has_picture_id{0}, one_byte_picture_id{0}, two_bytes_picture_id{0};
    uint8_t has_sid{0}, has_tl0picidx{0}, has_tid{0};
};

// True when the packet (length field = payload length) carries an extension
// that fits; len = its data length in bytes.
bool get_rtp_exthdr(rtp_package_t* pkt, rtp_exthdr_t** ext, size_t& len);
uint16_t get_rtp_exthdr_id(rtp_package_t* pkt);
bool HasOneByteExtensions(rtp_package_t* pkt);
bool HasTwoBytesExtensions(rtp_package_t* pkt);

int opus_payload(const uint8_t* data, size_t len, opus_payloadDescriptor* desc);
int h264_payload(rtp_package_t* pkt, h264_payloadDescriptor* desc);
int h264svc_payload(const uint8_t* payload, size_t len, FrameMarking* fm, uint8_t fm_len,
                    h264svc_payloadDescriptor* desc);
int ParseSingleNalu(const uint8_t* nal, size_t len, h264svc_payloadDescriptor* desc, bool start);
int vp8_payload(const uint8_t* payload, size_t len, vp8_payloadDescriptor* desc);
int vp9_payload(const uint8_t* payload, size_t len, vp9_payloadDescriptor* desc);

}  // namespace Ferrolite
