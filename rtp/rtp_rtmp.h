#pragma once
// One published RTP stream turned into RTMP audio and video messages: each
// medium is reordered in its own RTPStream, its units become FLV message
// bodies with millisecond times, and the owner's senders take them. Used by
// one thread, the owner's ingest thread.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "media/flv.h"
#include "media/media_attr.h"
#include "rtp/h265_parser.h"
#include "rtp/rtp_reorder.h"

namespace Ferrolite {

class RTP_RTMP {
public:
    using audio_sender = std::function<int(const char*, size_t, rtmp_audio_hdr&)>;
    using video_sender = std::function<int(const char*, size_t, rtmp_video_hdr&)>;

    // Composition offset every frame carries: decoding runs this far behind
    // presentation so reordered (B) frames keep pts >= dts. Audio is shifted
    // by the same amount to stay on the video's clock.
    static constexpr int64_t kReorderDelay = 300;

    RTP_RTMP();
    virtual ~RTP_RTMP();
    RTP_RTMP(const RTP_RTMP&) = delete;
    RTP_RTMP& operator=(const RTP_RTMP&) = delete;

    void reset();
    void set_pcm(int pt);
    void set_aac(int pt, const audio_attr& a);
    void set_h264(int pt, const video_attr& v);
    void set_ps_h264(int pt, const video_attr& v);
    void set_h265(int pt, const video_attr& v);
    void set_ps_h265(int pt, const video_attr& v);
    void set_recycle(const std::function<void(udp_event*)>& fn) { m_recycle = fn; }
    void init_rtmp(const audio_sender& a, const video_sender& v);

    // 1 a stream took the datagram, 0 it was given back
    int rtp_rtmp(udp_event* ev);

    int to_rtmp_aac();
    int to_rtmp_pcm();
    int to_rtmp_h264(bool ps);
    int to_rtmp_h265(bool ps);
    int send_rtmp_sps_pps(rtmp_video_hdr& h, const video_attr& a, video_sender& send);
    int send_rtmp_sps_pps_vps(rtmp_video_hdr& h, const video_attr& a, video_sender& send);

    int frame_rate() const { return m_fps; }
    const video_attr& video() const { return m_video; }
    const audio_attr& audio() const { return m_audio; }

private:
    void give_back(udp_event* ev);
    void take_h264(const video_attr& v);
    void take_h265(const video_attr& v);
    int64_t audio_ticks(uint32_t ts);
    int64_t video_ticks(uint32_t ts);
    void video_times(uint32_t ts, rtmp_video_hdr& h);
    int64_t audio_time(int64_t ms);
    void to_rtmp_ps_aac(media_data* u);
    // units [begin, end) of m_h264Units as one frame; each goes back to the cache
    int h264_units(size_t begin, size_t end);

    int m_aPt{0};
    int m_vPt{0};
    media_type m_aType{0};
    media_type m_vType{0};
    bool m_seqSent{false};
    uint8_t m_profile{0};
    uint32_t m_firstATs{0};
    uint32_t m_firstVTs{0};
    int m_fps{25};
    // RTP times unwrapped to 64 bits, from each medium's first datagram
    uint32_t m_lastATs{0};
    int64_t m_aTicks{0};
    uint32_t m_lastVTs{0};
    int64_t m_vTicks{0};
    int64_t m_lastDts{-1};
    int64_t m_lastAudio{0};
    std::string m_frame;
    audio_attr m_audio;
    video_attr m_video;
    RTPStream* m_aStream{nullptr};
    RTPStream* m_vStream{nullptr};
    std::vector<media_data*> m_aUnits;
    std::vector<media_data*> m_h264Units;
    std::vector<media_data*> m_psAudio;
    bool m_psAacSent{false};  // the AAC sequence header of program-stream audio
    std::vector<media_data*> m_h265Units;
    HEVC::HEVCParse m_hevc;
    LogHuge m_huge;
    LogFirst m_refusedLog;  // packets of a stream that cannot start
    std::function<void(udp_event*)> m_recycle;
    audio_sender m_aSend;
    video_sender m_vSend;
};

}  // namespace Ferrolite
