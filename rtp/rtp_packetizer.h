#pragma once
// Packs media units into ready RTP packets, once per unit, so the same
// records go to every receiver with only the sequence number and marker
// restamped.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/platform.h"
#include "rtp/rtp_packet.h"

namespace Ferrolite {

// Send state of one receiver and track; the RTSP service owns it.
struct send_rtp_data {
    sockaddr_storage addr{};  // all zero: the receiver is an RTSP TCP connection
    uint16_t aseq{0};
    uint16_t vseq{0};
    uint8_t frame_end{0};  // the unit is the last NAL unit of its frame
    uint16_t payload_type{0};
    uint32_t ssrc{0};
    uint32_t timestamp{0};
    size_t length{0};
    const uint8_t* data{nullptr};  // video: one NAL unit without start code
    std::string sps;
    std::string pps;
    std::string vps;  // H.265 only
    uint8_t channel{0};
    uint8_t track{0};
};

class RTPEncoder {
public:
    // the largest packet a record carries
    static constexpr int kMaxPacket = 1500;
    // the largest limit whose packets still fit a record's data area
    static constexpr int kMaxLimit = udp_event::kCapacity - 12;

    RTPEncoder() = default;
    virtual ~RTPEncoder() = default;

    static int pack_aac(send_rtp_data& d, udp_event& out);
    static int pack_pcm(send_rtp_data& d, udp_event& out);
    static int pack_opus(send_rtp_data& d, udp_event& out) { return pack_pcm(d, out); }
    static int pack_sps(send_rtp_data& d, udp_event& out);
    // Packets written into out[0], out[1] ...; the caller sizes out for the
    // unit. -1 for an empty unit or a limit the fragments cannot use.
    static int pack_h264(send_rtp_data& d, udp_event* out, int limit);
    static int pack_h265(send_rtp_data& d, udp_event* out, int limit);
    static int pack_vp8(send_rtp_data& d, udp_event* out, int limit);
};

}  // namespace Ferrolite
