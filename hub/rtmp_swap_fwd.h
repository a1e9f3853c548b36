#pragma once
// The RTSP and SRT outputs of one stream. Sequence headers reach the outputs
// at once from the dispatching "swap:out" worker; frames are copied into this
// task's pool and delivered in batches on its own pass, so packetising and
// muxing never run under the application's lock. One fan-out serves both
// outputs; the application owns it through SwapFwdOutput.
#include <string>

#include "core/jmutex.h"
#include "hub/rtmp_output.h"
#include "hub/swap_task.h"
#include "media/shared_buffer.h"

class RTMPApplication;
class RTMPAppBase;
class RTMPSession;
struct media_url;

// What the fan-out needs of an output session (RTSPSession, SRTSession):
// the later services implement it and plug their factory in.
class RTMPFwdTarget {
public:
    virtual ~RTMPFwdTarget() = default;

    // The media flags the target sets itself when it accepts a header.
    virtual bool has_audio_header() const = 0;
    virtual bool has_video_header() const = 0;
    // G.711 has no sequence header; `codec` is the server's codec id
    // (rtmp_acodecid of FLV sound format 7 or 8). Targets without G.711
    // keep the default refusal.
    virtual int put_pcmhdr(int codec) {
        (void)codec;
        return -1;
    }
    virtual int put_aachdr(const std::string& header) = 0;
    // `vcodec`: FLV codec id or FourCC of the stream's video
    virtual int put_spspps(uint32_t vcodec, const std::string& header) = 0;
    // codec numbers from the publisher's metadata, -1 when not named
    virtual int add_track(int acodec, int vcodec) {
        (void)acodec;
        (void)vcodec;
        return 0;
    }
    // One frame of a batch, on the fan-out's worker; negative when the
    // target did not take it. The frame stays the fan-out's.
    virtual int put_audio(SharedBuffer* frame) = 0;
    virtual int put_video(SharedBuffer* frame) = 0;

    virtual int get_player_count() = 0;
    virtual std::string get_url(bool scheme) = 0;
    virtual std::string get_info(bool brief) = 0;
    // After the fan-out stopped, before the target is deleted.
    virtual void reset() = 0;
};

// Builds and registers (rtmp_ready) one output session for a new publisher;
// null when the output does not apply or could not be built (the factory
// logs why).
using rtmp_fwd_factory = RTMPFwdTarget* (*)(RTMPApplication& app, RTMPSession& publisher, media_url& address);

class RTMPSwapFwd : public SwapOutTask {
public:
    RTMPSwapFwd();
    ~RTMPSwapFwd() override;

    int open(RTMPAppBase* app);
    void set_rtsp(RTMPFwdTarget* target);
    void set_srt(RTMPFwdTarget* target);
    RTMPFwdTarget* rtsp() const { return m_rtsp; }
    RTMPFwdTarget* srt() const { return m_srt; }

    bool is_audio();
    bool is_video();
    int put_pcmhdr(unsigned format, bool changed);
    int put_aachdr(unsigned format, bool changed, const std::string& header);
    int put_spspps(unsigned codec, bool changed, const std::string& header);
    int add_track(int acodec, int vcodec);
    // 0 queued, -1 not (copy failed or refused by the drop rule)
    int put_data(SharedBuffer* frame);
    void close();

    static void set_rtsp_factory(rtmp_fwd_factory factory);
    static void set_srt_factory(rtmp_fwd_factory factory);
    static rtmp_fwd_factory rtsp_factory();
    static rtmp_fwd_factory srt_factory();

private:
    void deliver(std::deque<SharedBuffer*>& batch);

    RTMPFwdTarget* m_srt{nullptr};
    RTMPFwdTarget* m_rtsp{nullptr};
    RTMPAppBase* m_app{nullptr};
    SharedBufferCache m_pool;
    // Lock order: after the application's lock, before the RTSP and SRT
    // registries; keeps header calls and batches of one fan-out apart.
    JMutex m_fwdLock;
};

// The application's view: owns the fan-out and both output sessions.
class SwapFwdOutput : public RTMPOutput {
public:
    explicit SwapFwdOutput(RTMPSwapFwd* fwd) : m_fwd(fwd) {}
    ~SwapFwdOutput() override;

    bool audio_gated() const override { return false; }
    void put_data(SharedBuffer* frame) override;
    void put_audio_header(uint32_t acodec, bool changed, const std::string& header) override;
    void put_video_header(uint32_t vcodec, bool changed, const std::string& header) override;
    void put_meta(const std::string& body, int audio_codec, int video_codec) override;
    void list(std::deque<rtmp_node>& nodes) override;
    void count(std::deque<stream_online>& online) override;
    void close() override;

    RTMPSwapFwd* fwd() const { return m_fwd; }

    // Registered with RTMPApplication::add_output_factory when either
    // service plugs its factory in.
    static RTMPOutput* factory(RTMPApplication& app, RTMPSession& publisher, media_url& address);

private:
    RTMPSwapFwd* m_fwd;
    int m_pcmFormat{-1};
    // the stream's last headers, for an output that has not taken one yet
    std::string m_aacHeader;
    std::string m_videoHeader;
    uint32_t m_vcodec{0};
};
