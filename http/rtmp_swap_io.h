#pragma once
// The file-writing output of one stream: live HLS, live DASH and the mp4
// recording. The dispatching "swap:out" worker passes sequence headers on at
// once and copies frames into this object's pool; the stream's "http:task"
// worker drains them into the writers, so no disk work happens on dispatch.
// Owned by the stream application through its RTMPOutput adapter.
#include <sys/time.h>

#include <deque>
#include <string>

#include "core/jmutex.h"
#include "http/swapio_meta.h"
#include "hub/rtmp_output.h"
#include "hub/swap_task.h"
#include "media/codec.h"
#include "media/media_attr.h"
#include "media/media_url.h"
#include "media/mp4_writer.h"
#include "media/shared_buffer.h"

class HTTPHls;
class HTTPDash;
class RTMPAppBase;

struct swapio_rec {
    uint32_t acodec{17};
    int vcodec{8};
    audio_attr attr;
    int width{0};
    int height{0};
    std::string vconfig;
    std::string aconfig;
};

class RTMPSwapIo : public SwapOutTask {
public:
    RTMPSwapIo();
    ~RTMPSwapIo() override;

    int build(swapio_meta& meta);
    bool is_audio();
    bool is_video();
    int add_track(codec_id audio, codec_id video);
    int reset();
    int put_pcmhdr(unsigned format, bool changed);
    int put_aachdr(unsigned format, bool changed, const std::string& header);
    int put_spspps(unsigned codec, bool changed, const std::string& header);
    int put_data(SharedBuffer* frame);
    int process();

    int path_index() const { return m_pathIndex; }
    bool recording() const { return m_recording; }
    HTTPHls* hls() const { return m_hls; }
    HTTPDash* dash() const { return m_dash; }
    size_t queued_frames();
    // timestamps of the queued frames, oldest first
    std::deque<uint32_t> queued_times();
    const swapio_rec& rec_state() const { return m_rec; }

    // the record directory of a stream name among `paths` record roots
    static int path_index_of(const std::string& stream, size_t paths);
    // installs the HTTP workers' hooks and the output factory
    static void install();

private:
    int init_aachdr(unsigned format, const std::string& header);
    int init_spspps(unsigned codec, const std::string& header);
    int period_record();
    int open_record_file();
    int add_video_track();
    int add_audio_track();
    int process_audio(SharedBuffer* frame);
    int process_video(SharedBuffer* frame);
    bool period_over() const;
    bool open_due() const;
    void note_write(int rc, const char* medium);
    bool app_has_video() const;
    std::string tag() const;

    int m_pathIndex{-1};
    bool m_recording{false};
    media_url m_address;
    swapio_rec m_rec;
    fmp4_writer m_writer;
    timeval m_recStart{};
    // tracks the stream's metadata (or SDP, or PMT) names before their headers
    bool m_audioAnnounced{false};
    bool m_videoAnnounced{false};
    // a track came after the file's init segment: the next key frame starts a
    // file with every track
    bool m_newFile{false};
    // errno of the write episode already logged, 0 while writes go through,
    // and the episode's last refusal
    int m_writeErrno{0};
    timeval m_writeFailure{};
    bool m_openFailed{false};
    timeval m_openTry{};
    HTTPHls* m_hls{nullptr};
    HTTPDash* m_dash{nullptr};
    RTMPAppBase* m_app{nullptr};
    SharedBufferCache m_pool;

    // Lock order: after the HTTP worker's output lock (process) and after an
    // application's lock (put_meta); guards the writers and the record state
    // so header calls never overlap a batch.
    JMutex m_writerLock;
    // Lock order: innermost; guards only the two queues and the fill index.
    JMutex m_queueLock;
    int m_fill{0};
    std::deque<SharedBuffer*> m_queues[2];
    // audio frames in the fill queue
    uint32_t m_fillAudio{0};
};

// The stream application's view of the fan-out.
class SwapIoOutput : public RTMPOutput {
public:
    explicit SwapIoOutput(RTMPSwapIo* io) : m_io(io) {}
    ~SwapIoOutput() override;

    bool under_lock() const override { return false; }
    void put_data(SharedBuffer* frame) override;
    void put_audio_header(uint32_t acodec, bool changed, const std::string& header) override;
    void put_video_header(uint32_t vcodec, bool changed, const std::string& header) override;
    void put_meta(const std::string& body, int audio_codec, int video_codec) override;
    void list(std::deque<rtmp_node>& nodes) override;
    void close() override;

    RTMPSwapIo* io() const { return m_io; }

    static RTMPOutput* factory(RTMPApplication& app, RTMPSession& publisher, media_url& address);

private:
    RTMPSwapIo* m_io;
    int m_pcmFormat{-1};
};
