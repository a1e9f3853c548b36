#include "rtsp/rtsp_hub_sdp.h"

#include <cstdio>
#include <new>

#include "media/codec.h"
#include "rtp/sdp_builder.h"

namespace rtsp_hub_sdp {

void header(SdpParse& sdp, const std::string& address, bool ipv6) {
    sdp.reset();
    sdp.init_hdr(address, ipv6);
}

uint16_t pcm(SdpParse& sdp, int codec) {
    const uint16_t pt = codec == CODEC_G711U ? 0 : 8;
    sdp.init_pcm(pt, true);
    return pt;
}

bool aac(SdpParse& sdp, uint16_t payload, const std::string& header, audio_attr& attr) {
    if (header.size() < 4) return false;
    audio_attr a;
    if (!rtmp_parse_aac_header(header, a) || a.sample_rate == 0) return false;
    try {
        // the whole AudioSpecificConfig: an extension (SBR, PS) after its
        // first two bytes is part of what the decoder must be told
        std::string hex;
        char b[3];
        for (size_t i = 2; i < header.size(); ++i) {
            std::snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(header[i]));
            hex += b;
        }
        a.bits = 16;
        a.config = hex;
        sdp.init_aac(payload, a, true);
        a.config = header.substr(2);
        attr = a;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void h264(SdpParse& sdp, uint16_t payload, const video_attr& sets) { sdp.init_h264(payload, sets, true); }

void h265(SdpParse& sdp, uint16_t payload, const video_attr& sets) { sdp.init_h265(payload, sets, true); }

}  // namespace rtsp_hub_sdp
