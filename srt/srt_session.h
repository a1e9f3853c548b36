#pragma once
// The SRT output of an RTMP-fed hub stream: muxes the stream's frames into
// 1316-byte TS messages and hands them to the SRT application it publishes,
// whose players are accepted SRT connections. No socket. Built, fed, reset
// and deleted by the hub's fan-out (RTMPSwapFwd, owned by the stream's
// application); headers and batches never overlap (the fan-out's lock).
#include <string>

#include "hub/rtmp_swap_fwd.h"
#include "srt/srt_endpoint.h"
#include "srt/ts_converter.h"

class RTMPApplication;
class RTMPSession;
struct media_url;

class SRTSession : public SRTEndpoint, public RtmpTsConverter, public RTMPFwdTarget {
public:
    SRTSession(media_url& url, RTMPApplication* owner);
    // Leaves the registry; an application the registry no longer holds
    // (service stopped meanwhile) is released here.
    ~SRTSession() override;

    // registers as the SRT publisher of the stream's key
    bool rtmp_ready();

    int rtmp_to_srt_audio(SharedBuffer* frame) { return rtmp_to_ts_audio(frame); }
    int rtmp_to_srt_video(SharedBuffer* frame) { return rtmp_to_ts_video(frame); }

    // RTMPFwdTarget
    bool has_audio_header() const override { return audio_sent.load(); }
    bool has_video_header() const override { return video_sent.load(); }
    int put_aachdr(const std::string& header) override { return RtmpTsConverter::put_aachdr(header); }
    int put_spspps(uint32_t vcodec, const std::string& header) override {
        return RtmpTsConverter::put_spspps(vcodec, header);
    }
    int add_track(int acodec, int vcodec) override { return RtmpTsConverter::add_track(acodec, vcodec); }
    int put_audio(SharedBuffer* frame) override { return rtmp_to_srt_audio(frame); }
    int put_video(SharedBuffer* frame) override { return rtmp_to_srt_video(frame); }
    int get_player_count() override;
    std::string get_url(bool scheme) override { return srt_address(scheme); }
    std::string get_info(bool brief) override;
    void reset() override { reset_codecs(); }

    RTMPApplication* owner() const { return m_owner; }

    // the hub's factory of this output (installed at start-up)
    static RTMPFwdTarget* factory(RTMPApplication& app, RTMPSession& publisher, media_url& address);

protected:
    bool has_listener() override;
    void on_chunk(const uint8_t* chunk, int bytes, uint8_t type, bool key) override;
    std::string describe() override { return get_info(true); }

private:
    RTMPApplication* m_owner;
};
