/*
 * Builds RTP datagrams in memory and wraps them in the records the RTP layer takes in. RtpFields
 * holds the header values; one rtp() lays them out in wire order, and the shorter overload fills
 * the common fields and calls it. A finished datagram then goes through event() into a heap
 * record, or through packet() into init_rtp_packet.
 */
#pragma once
// Builders of RTP datagrams for the RTP layer tests.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "rtp/rtp_packet.h"

namespace rtptest {

inline std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
}

struct RtpFields {
    uint8_t pt = 96;
    uint16_t seq = 0;
    uint32_t ts = 0;
    uint32_t ssrc = 0x11223344;
    bool marker = false;
    std::vector<uint32_t> csrcs;
    bool ext = false;
    uint16_t ext_profile = 0xBEDE;
    std::string ext_data;  // padded to words by the builder
};

inline std::string rtp(const RtpFields& s, const std::string& payload) {
    std::string out(12, '\0');
    // Version 2 sits in the top two bits. The CSRC count has four bits, so csrcs may hold at most
    // 15 entries if the header is to match what follows it.
    out[0] = static_cast<char>(0x80 | (s.ext ? 0x10 : 0) | (s.csrcs.size() & 0x0F));
    out[1] = static_cast<char>((s.marker ? 0x80 : 0) | (s.pt & 0x7F));
    Ferrolite::wr16(&out[2], s.seq);
    Ferrolite::wr32(&out[4], s.ts);
    Ferrolite::wr32(&out[8], s.ssrc);
    for (uint32_t c : s.csrcs) {
        char b[4];
        Ferrolite::wr32(b, c);
        out.append(b, 4);
    }
    if (s.ext) {
        std::string d = s.ext_data;
        while (d.size() % 4) d.push_back('\0');
        char h[4];
        Ferrolite::wr16(h, s.ext_profile);
        // The length counts 32-bit words of padded data without this 4-byte header: 5 bytes of
        // ext_data are padded to 8 and give 2, and empty data gives 0.
        Ferrolite::wr16(h + 2, static_cast<uint16_t>(d.size() / 4));
        out.append(h, 4);
        out += d;
    }
    return out + payload;
}

inline std::string rtp(uint8_t pt, uint16_t seq, uint32_t ts, const std::string& payload, uint32_t ssrc = 0x11223344) {
    RtpFields s;
    s.pt = pt;
    s.seq = seq;
    s.ts = ts;
    s.ssrc = ssrc;
    return rtp(s, payload);
}

// A heap record as the UDP server hands it over; pool kRtpNoPool is deleted
// on release.
inline Ferrolite::udp_event* event(const std::string& datagram, uint16_t pool = Ferrolite::kRtpNoPool) {
    auto* ev = new Ferrolite::udp_event();
    // The copy is clipped to the record's array, so an oversized datagram cannot overrun it.
    size_t n = datagram.size() < sizeof ev->data ? datagram.size() : sizeof ev->data;
    std::memcpy(ev->data, datagram.data(), n);
    ev->length = static_cast<uint16_t>(datagram.size());
    ev->thread = pool;
    return ev;
}

// A record converted and located as the assemblers see it.
inline Ferrolite::rtp_package_t packet(const std::string& datagram) {
    Ferrolite::rtp_package_t p;
    Ferrolite::init_rtp_packet(const_cast<char*>(datagram.data()), datagram.size(), &p);
    return p;
}

}  // namespace rtptest
