#pragma once
// The description of a hub stream offered over RTSP, written from the
// stream's sequence headers: session lines once, then one section per
// media, video always first. A changed header replaces its section, so a
// later DESCRIBE names the parameter sets the players are sent.
#include <cstdint>
#include <string>

#include "media/media_attr.h"
#include "rtp/sdp_parse.h"

namespace rtsp_hub_sdp {

void header(SdpParse& sdp, const std::string& address, bool ipv6);
// codec 11 mu-law (payload 0), anything else A-law (payload 8); the payload type
uint16_t pcm(SdpParse& sdp, int codec);
// `header`: the FLV AAC sequence-header body. Fills `attr` (rate, channels,
// AudioSpecificConfig); false, leaving the description alone, for a header
// that does not parse.
bool aac(SdpParse& sdp, uint16_t payload, const std::string& header, audio_attr& attr);
void h264(SdpParse& sdp, uint16_t payload, const video_attr& sets);
void h265(SdpParse& sdp, uint16_t payload, const video_attr& sets);

}  // namespace rtsp_hub_sdp
