// A GB28181 channel's bridge over arbitrary bytes: the input is cut into
// MPEG-PS RTP payloads by a 2-byte length prefix each (at most 1400 bytes),
// a marked frame each; video and program-stream audio (ADTS AAC) become FLV
// messages.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rtp/rtp_rtmp.h"

using namespace Ferrolite;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RTP_RTMP b;
    b.init_rtmp([](const char*, size_t, rtmp_audio_hdr&) { return 0; },
                [](const char*, size_t, rtmp_video_hdr&) { return 0; });
    b.set_pcm(0);
    b.set_ps_h264(96, video_attr{});
    size_t pos = 0;
    uint32_t ts = 0;
    uint16_t seq = 0;
    while (pos + 2 <= size) {
        size_t n = size_t(data[pos]) << 8 | data[pos + 1];
        pos += 2;
        if (n > size - pos) n = size - pos;
        if (n > 1400) n = 1400;
        auto* ev = new udp_event();
        ev->thread = kRtpNoPool;
        ev->data[0] = static_cast<char>(0x80);
        ev->data[1] = static_cast<char>(0xE0);  // marker, type 96
        wr16(ev->data + 2, seq++);
        wr32(ev->data + 4, ts);
        wr32(ev->data + 8, 0x1234);
        memcpy(ev->data + 12, data + pos, n);
        ev->length = static_cast<uint16_t>(12 + n);
        b.rtp_rtmp(ev);
        pos += n;
        ts += 3600;
    }
    return 0;
}
