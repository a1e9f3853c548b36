// Datagrams of a shared WebRTC port over arbitrary bytes: the classifier, and
// for RTCP the compound walk with the readers the transport applies to each
// packet; RTP goes through the send rewrite and the key-frame cache.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rtc/rtc_packet.h"
#include "rtp/rtcp_packet.h"

using namespace Ferrolite;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The readers take writable pointers, and libFuzzer forbids changing its input, so they work
    // on a copy.
    std::vector<uint8_t> copy(data, data + size);
    switch (rtc_packet::classify(copy.data(), copy.size())) {
    case rtc_packet::kind::rtcp: {
        size_t walked = 0;
        rtc_packet::rtcp_walk(copy.data(), copy.size(), [&](uint8_t* p, size_t len, int type) {
            // Packet lengths must add up to no more than the datagram, and each must be a whole
            // number of 32-bit words. In 28 bytes, lengths 20 and 8 pass, while 20 and 12 abort.
            walked += len;
            if (walked > size || len < 4 || len % 4) abort();
            char* c = reinterpret_cast<char*>(p);
            const int n = static_cast<int>(len);
            switch (type) {
            case kRtcpSR: rtcp_read_sr(c, n); break;
            case kRtcpRR: rtcp_read_rr(c, n); break;
            case kRtcpSDES: rtcp_read_sdes(c, n); break;
            case kRtcpBYE: rtcp_read_bye(c, n); break;
            case kRtcpAPP: rtcp_read_app(c, n); break;
            case kRtcpRTPFB: rtcp_read_rtpfb(c, n); break;
            case kRtcpXR: rtcp_read_xr(c, n); break;
            case kRtcpPSFB: {
                uint8_t fmt = 0;
                rtcp_feedback_t fb;
                rtcp_read_psfb(c, n, fmt, fb);
                break;
            }
            default: break;
            }
        });
        break;
    }
    case rtc_packet::kind::rtp: {
        uint8_t out[rtc_packet::kMaxRtp + rtc_packet::kSrtpTrailer];
        // The mask drops the marker bit: 0xE4 & 0x7F is 100. If the rewrite refuses the packet,
        // out is never read.
        if (rtc_packet::rewrite_rtp(copy.data(), static_cast<int>(copy.size()), 100, 0x01020304, out) &&
            (out[1] & 0x7F) != 100)
            abort();
        rtc_packet::key_frame_cache cache;
        // Big-endian RTP timestamp. Bytes 4 to 7 are read with no size check here, so classify()
        // must report rtp only for datagrams that long.
        const uint32_t ts = (uint32_t(copy[4]) << 24) | (uint32_t(copy[5]) << 16) | (uint32_t(copy[6]) << 8) | copy[7];
        // The same packet goes in twice under one timestamp, first with a flag the input picks,
        // then with false; the size cap must hold after both.
        cache.on_video(copy.data(), copy.size(), ts, copy[1] & 1);
        cache.on_video(copy.data(), copy.size(), ts, false);
        if (cache.bytes() > rtc_packet::key_frame_cache::kCap) abort();
        break;
    }
    default:
        break;
    }
    return 0;
}
