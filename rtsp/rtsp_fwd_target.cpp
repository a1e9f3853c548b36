#include "rtsp/rtsp_fwd_target.h"

#include <new>

#include "core/config.h"
#include "core/log.h"
#include "hub/rtmp_application.h"
#include "media/media_url.h"
#include "rtmp/rtmp_session.h"
#include "rtsp/rtsp_session.h"

RTSPFwdTarget::~RTSPFwdTarget() {
    reset();
    delete m_session;
}

bool RTSPFwdTarget::has_audio_header() const { return m_session->audio_sent.load(); }
bool RTSPFwdTarget::has_video_header() const { return m_session->video_sent.load(); }
int RTSPFwdTarget::put_pcmhdr(int codec) { return m_session->put_pcmhdr(codec); }
int RTSPFwdTarget::put_aachdr(const std::string& header) { return m_session->put_aachdr(header); }
int RTSPFwdTarget::put_spspps(uint32_t vcodec, const std::string& header) {
    return m_session->put_spspps(vcodec, header);
}
int RTSPFwdTarget::put_audio(SharedBuffer* frame) { return m_session->rtmp_to_rtp_audio(frame) > 0 ? 0 : -1; }
int RTSPFwdTarget::put_video(SharedBuffer* frame) { return m_session->rtmp_to_rtp_video(frame) > 0 ? 0 : -1; }
int RTSPFwdTarget::get_player_count() { return static_cast<int>(m_session->get_player_count()); }

std::string RTSPFwdTarget::get_url(bool scheme) {
    std::string url = m_session->get_url();
    if (!scheme) {
        const size_t at = url.find("://");
        if (at != std::string::npos) url.erase(0, at + 3);
    }
    return url;
}

std::string RTSPFwdTarget::get_info(bool brief) {
    (void)brief;
    return m_session->get_info();
}

void RTSPFwdTarget::reset() {
    if (m_closed) return;
    m_closed = true;
    m_session->audio_sent.store(false);
    m_session->video_sent.store(false);
    m_session->audio_codec = CODEC_NONE;
    m_session->video_codec = CODEC_NONE;
    m_session->close();
}

RTMPFwdTarget* RTSPFwdTarget::factory(RTMPApplication& app, RTMPSession& publisher, media_url& address) {
    if (!Config::mHasRtsp || !Config::mRtspEnable || publisher.is_rtsp()) return nullptr;
    auto* session = new (std::nothrow) RTSPSession(address);
    auto* target = session ? new (std::nothrow) RTSPFwdTarget(session) : nullptr;
    if (!target) {
        delete session;
        log_error("%s build rtsp source failed(no memory)", app.get_info().c_str());
        return nullptr;
    }
    if (!session->rtmp_ready()) {
        log_error("%s build rtsp source failed", app.get_info().c_str());
        delete target;  // closes the session first
        return nullptr;
    }
    return target;
}
