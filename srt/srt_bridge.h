#pragma once
// MPEG-TS of an SRT encoder into FLV tag bodies of a hub stream. Pure: the
// messages go in as received (cut anywhere), the bodies come out through the
// sink. TS packets cut at a message end are joined with the next message;
// after a loss the walk resyncs on the sync byte.
//
// Times: one base for the stream, the DTS of the first forwarded key frame,
// unwrapped over the 33-bit clock; audio and video PTS and DTS are taken
// against it, so B-frames keep pts >= dts and audio stays aligned with
// video. Audio waits for the first key frame; audio before the base is
// dropped.
#include <cstddef>
#include <cstdint>
#include <string>

#include "media/codec.h"
#include "media/flv.h"
#include "rtp/ts_demux.h"

class SRTBridgeSink {
public:
    virtual ~SRTBridgeSink() = default;
    virtual void set_acodec(codec_id codec) = 0;
    virtual void set_vcodec(codec_id codec) = 0;
    virtual void send_audio(const char* data, size_t size, rtmp_audio_hdr& hdr) = 0;
    virtual void send_video(const char* data, size_t size, rtmp_video_hdr& hdr) = 0;
};

class SRTBridge {
public:
    SRTBridge(SRTBridgeSink& sink, const std::string& name);
    ~SRTBridge();
    SRTBridge(const SRTBridge&) = delete;
    SRTBridge& operator=(const SRTBridge&) = delete;

    // One received message; `data` may be modified in place.
    void input(char* data, size_t len);

    bool video_header_sent() const { return m_videoHdr; }
    bool audio_header_sent() const { return m_audioHdr; }
    // the base in 90 kHz units after unwrapping; valid once the video
    // header was sent
    int64_t base() const { return m_base; }

private:
    void parse_packets(char* data, size_t len);
    void drain();
    bool pmt_has_aac() const;
    void to_aac(ts_media_data& frame);
    void to_video(ts_media_data& frame, bool h264);
    bool write_header(bool h264, std::string& out);
    int64_t unwrap(int64_t raw);

    SRTBridgeSink& m_sink;
    ts_parser m_parser;
    char m_carry[kTsPacketSize];
    size_t m_carryLen{0};
    bool m_audioHdr{false};
    bool m_videoHdr{false};
    bool m_acodec{false};
    bool m_vcodec{false};
    bool m_haveRef{false};
    int64_t m_ref{0};
    int64_t m_base{0};
    std::string m_avcc;
};
