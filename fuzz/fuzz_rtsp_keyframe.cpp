#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rtsp/rtsp_application.h"

// The relay's key-frame test on any packet, both codecs. The first byte
// picks the codec; the rest is the RTP packet. The same packet behind a
// CSRC list, or given a header extension, must be judged the same.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const codec_id codec = (data[0] & 1) ? CODEC_H265 : CODEC_H264;
    const uint8_t* pkt = data + 1;
    const size_t n = size - 1;
    const bool key = rtsp_rtp_keystart(codec, pkt, n);
    if (n >= 12 && (pkt[0] & 0x3f) == 0 && (pkt[0] >> 6) == 2) {
        std::vector<uint8_t> more(pkt, pkt + 12);
        more[0] |= 0x02;  // two CSRCs
        more.insert(more.end(), 8, 0xab);
        more.insert(more.end(), pkt + 12, pkt + n);
        if (rtsp_rtp_keystart(codec, more.data(), more.size()) != key) __builtin_trap();
        std::vector<uint8_t> ext(pkt, pkt + 12);
        ext[0] |= 0x10;
        const uint8_t head[] = {0xbe, 0xde, 0x00, 0x01, 1, 2, 3, 4};
        ext.insert(ext.end(), head, head + sizeof(head));
        ext.insert(ext.end(), pkt + 12, pkt + n);
        if (rtsp_rtp_keystart(codec, ext.data(), ext.size()) != key) __builtin_trap();
    }
    return 0;
}
