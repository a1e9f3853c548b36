// Stand-ins for the hub-stream output side (its SDP templates, its frame
// packetising and the output session), until that side lands: a hub stream
// is simply not offered over RTSP. Delete this file with it.
#include "rtsp/rtsp_application.h"
#include "rtsp/rtsp_session.h"

void RTSPApplication::set_sdp_hdr(const std::string&, bool) {}
void RTSPApplication::set_sdp_pcm(const std::string&) {}
void RTSPApplication::set_sdp_aac(const std::string&, const std::string&) {}
void RTSPApplication::set_sdp_h264(const std::string&, video_attr&) {}
void RTSPApplication::set_sdp_h265(const std::string&, video_attr&) {}
int RTSPApplication::rtmp_to_rtp_audio(SharedBuffer*) { return 1; }
int RTSPApplication::rtmp_to_rtp_video(SharedBuffer*) { return 1; }
int RTSPApplication::rtmp_to_rtp_h264(SharedBuffer*) { return 1; }
int RTSPApplication::rtmp_to_rtp_h265(SharedBuffer*) { return 1; }

RTSPSession::RTSPSession(media_url& url) : RTSPHandler(0, nullptr) {
    (void)url;
    m_publisher = true;
}
bool RTSPSession::rtmp_ready() { return false; }
int RTSPSession::put_pcmhdr(int) { return -1; }
int RTSPSession::put_aachdr(const std::string&) { return -1; }
int RTSPSession::put_spspps(uint32_t, const std::string&) { return -1; }
int RTSPSession::rtmp_to_rtp_audio(SharedBuffer*) { return 0; }
int RTSPSession::rtmp_to_rtp_video(SharedBuffer*) { return 0; }
