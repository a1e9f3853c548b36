#pragma once
// The hub's RTSP/SRT fan-out reaches a stream's RTSP output session through
// this adapter; it owns the session and closes it before deleting it.
#include <string>

#include "hub/rtmp_swap_fwd.h"

class RTSPSession;

class RTSPFwdTarget : public RTMPFwdTarget {
public:
    explicit RTSPFwdTarget(RTSPSession* session) : m_session(session) {}
    ~RTSPFwdTarget() override;

    bool has_audio_header() const override;
    bool has_video_header() const override;
    int put_pcmhdr(int codec) override;
    int put_aachdr(const std::string& header) override;
    int put_spspps(uint32_t vcodec, const std::string& header) override;
    int put_audio(SharedBuffer* frame) override;
    int put_video(SharedBuffer* frame) override;
    int get_player_count() override;
    std::string get_url(bool scheme) override;
    std::string get_info(bool brief) override;
    // clears the header flags and codecs and closes the session; once
    void reset() override;

    RTSPSession* session() const { return m_session; }

    // The factory the fan-out calls for a new publisher (installed at start).
    static RTMPFwdTarget* factory(RTMPApplication& app, RTMPSession& publisher, media_url& address);

private:
    RTSPSession* m_session;
    bool m_closed{false};
};
