#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "rtp/sdp_builder.h"
#include "rtp/sdp_parse.h"

// Reads arbitrary text as a description, writes it back and reads that
// again, and runs every query and builder on what was read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    SdpParse sdp;
    sdp.put_data(text);
    // What the writer makes always reads back, and from the second round on
    // no line or section is lost (trailing empty values may fall away).
    SdpParse again, third;
    if (again.put_data(sdp.encoder()) != 0 || third.put_data(again.encoder()) != 0) __builtin_trap();
    if (again.session_lines.size() != third.session_lines.size() || again.medias.size() != third.medias.size())
        __builtin_trap();
    for (size_t i = 0; i < again.medias.size(); ++i)
        if (again.medias[i].media != third.medias[i].media ||
            again.medias[i].lines.size() != third.medias[i].lines.size())
            __builtin_trap();

    for (const char* name : {"audio", "video", "application"}) {
        sdp_value v;
        std::deque<sdp_value> all;
        sdp.get_iceufrag(name, v);
        sdp.get_payload(name, v);
        sdp.get_payload(name, all);
        sdp.get_rtpmap(name, "H264", v, 0);
        sdp.get_rtpmap(name, "", v, 1);
        sdp.get_rtpmap(name, "H264", "packetization-mode=1;profile-level-id=42e01f", v);
        sdp.get_rtpmap(name, "opus", "", v);
        sdp.get_fmtp(name, v.payload(), v);
        sdp.get_rtcpfb(name, 96, v);
        sdp.get_fmtp(name, "h264", v);
        sdp.get_rtcpfb(name, "VP8", v);
        sdp.get_mid(name);
        sdp.get_extmap(name);
        v.get_mediatype();
        v.get_mediasample();
        v.get_ssrc();
        v.get_value(3UL);
        sdp_media_s m;
        if (sdp.get_media(name, m) == 0) {
            m.get_port();
            m.get_payload();
            m.get_connect(v);
            std::deque<std::deque<sdp_value>> groups;
            m.get_rtpmap("H264", groups);
        }
    }
    video_attr va;
    audio_attr aa;
    sdp.get_2ps(va);
    sdp.get_3ps(va);
    sdp.get_aac(aa);
    sdp.get_profileId();
    std::list<sdp_media_idx> list;
    sdp.get_mid(list);
    sdp_value audio, video;
    sdp.get_rtpmap("audio", "opus", audio, 0);
    sdp.get_rtpmap("video", "", video, 0);
    sdp.get_mid(audio, video, list);

    // builders fed with what was read
    SdpParse own;
    // the address is the server's own; line breaks in it are the caller's fault
    std::string address = text.substr(0, 64);
    address.erase(std::remove_if(address.begin(), address.end(), [](char c) { return c == '\r' || c == '\n'; }),
                  address.end());
    own.init_hdr(address, size & 1);
    own.init_h264(96, va, true);
    own.init_h265(98, va, true);
    aa.config = aac_config(text);
    own.init_aac(97, aa, true);
    own.init_pcm(0, true);
    h264_profile(text);
    SdpParse back;
    if (back.put_data(own.encoder()) != 0) __builtin_trap();
    return 0;
}
