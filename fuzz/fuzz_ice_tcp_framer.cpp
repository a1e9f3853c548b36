// The ICE-TCP stream cut into RFC 4571 frames over arbitrary bytes: the first
// byte picks the read size, the rest arrives in reads of that size; every
// frame is classified and STUN frames parsed as an unbound connection does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/ring_buffer.h"
#include "rtc/rtc_packet.h"
#include "rtc/stun_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t step = 1 + data[0];
    ring_buffer ring;
    ring.inital(64);
    rtc_packet::tcp_framer framer;
    for (size_t at = 1; at < size; at += step) {
        const size_t n = size - at < step ? size - at : step;
        if (!ring.append(data + at, static_cast<int>(n))) return 0;
        uint8_t* frame = nullptr;
        size_t length = 0;
        while (framer.next(ring, frame, length) == 1) {
            if (length == 0 || length > 0xFFFF) abort();
            if (rtc_packet::classify(frame, length) == rtc_packet::kind::stun) {
                RTC::StunPacket* p = RTC::StunPacket::Parse(frame, length);
                if (p) (void)p->GetUsername().size();
                delete p;
            }
        }
        if (framer.capacity() > 0xFFFF) abort();
    }
    return 0;
}
