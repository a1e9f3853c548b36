/*
 * Passes a stream's frames to an RTSP and an SRT target without making the stream's dispatch wait
 * for their output. SwapFwdOutput receives frames and headers from the application and remembers
 * the headers; RTMPSwapFwd copies each frame into its own pool and queues it, and deliver() later
 * hands the batch to the targets. Headers skip the queue and go to the targets directly. m_fwdLock
 * guards the target pointers in both paths. SwapFwdOutput owns the targets and must stop the
 * fan-out before deleting them.
 */
#include "hub/rtmp_swap_fwd.h"

#include <atomic>
#include <new>

#include "core/config.h"
#include "core/log.h"
#include "hub/rtmp_application.h"
#include "rtmp/flv_codec.h"
#include "rtmp/rtmp_session.h"

namespace {

std::atomic<rtmp_fwd_factory> s_rtspFactory{nullptr};
std::atomic<rtmp_fwd_factory> s_srtFactory{nullptr};
std::atomic<bool> s_registered{false};

bool video_carried(uint32_t vcodec) {
    // The configured H.265 number is tested for a negative value first, because the cast would
    // turn -1 into 4294967295 and compare that.
    return vcodec == 7 || vcodec == kFourCCHvc1 ||
           (Config::mCodecIdH265 >= 0 && vcodec == static_cast<uint32_t>(Config::mCodecIdH265));
}

void register_output() {
    bool expected = false;
    // Both setters may come here, but one factory builds both targets, so a second registration
    // would give each stream two fan-outs.
    if (s_registered.compare_exchange_strong(expected, true))
        RTMPApplication::add_output_factory(&SwapFwdOutput::factory);
}

}  // namespace

RTMPSwapFwd::RTMPSwapFwd() { m_fwdLock.init(); }

RTMPSwapFwd::~RTMPSwapFwd() {
    recycle();
    m_pool.free_cache();
}

int RTMPSwapFwd::open(RTMPAppBase* app) {
    m_app = app;
    const std::string tag = app ? app->get_info() : std::string("rtmp-app");
    // The callback holds `this`, so the fan-out has to be stopped before it is destroyed.
    start(tag + " fwd swap", Config::mSwapSize, [this](std::deque<SharedBuffer*>& batch) { deliver(batch); });
    return 0;
}

// Does not delete the previous target. Since deliver() holds the lock for a whole batch, no batch
// still uses the old pointer once this returns.
void RTMPSwapFwd::set_rtsp(RTMPFwdTarget* target) {
    CAutoLock g(m_fwdLock);
    m_rtsp = target;
}

void RTMPSwapFwd::set_srt(RTMPFwdTarget* target) {
    CAutoLock g(m_fwdLock);
    m_srt = target;
}

// True when no attached target lacks its audio header. A missing target counts as satisfied, so
// with none attached the answer is true and SwapFwdOutput resends nothing.
bool RTMPSwapFwd::is_audio() {
    CAutoLock g(m_fwdLock);
    return (!m_srt || m_srt->has_audio_header()) && (!m_rtsp || m_rtsp->has_audio_header());
}

bool RTMPSwapFwd::is_video() {
    CAutoLock g(m_fwdLock);
    return (!m_srt || m_srt->has_video_header()) && (!m_rtsp || m_rtsp->has_video_header());
}

int RTMPSwapFwd::put_pcmhdr(unsigned format, bool) {
    // the TS output carries AAC only
    if (format != 7 && format != 8) return 0;
    CAutoLock g(m_fwdLock);
    if (m_rtsp && !m_rtsp->has_audio_header()) m_rtsp->put_pcmhdr(rtmp_acodecid(format));
    return 0;
}

// A changed header goes to both targets; an unchanged one goes only to a target that has none yet,
// so repeated calls are harmless to the other.
int RTMPSwapFwd::put_aachdr(unsigned, bool changed, const std::string& header) {
    if (header.empty()) return 0;
    CAutoLock g(m_fwdLock);
    if (m_srt && (changed || !m_srt->has_audio_header())) m_srt->put_aachdr(header);
    if (m_rtsp && (changed || !m_rtsp->has_audio_header())) m_rtsp->put_aachdr(header);
    return 0;
}

int RTMPSwapFwd::put_spspps(unsigned codec, bool changed, const std::string& header) {
    CAutoLock g(m_fwdLock);
    if (m_srt && (changed || !m_srt->has_video_header())) m_srt->put_spspps(codec, header);
    if (m_rtsp && !header.empty() && (changed || !m_rtsp->has_video_header())) m_rtsp->put_spspps(codec, header);
    return 0;
}

int RTMPSwapFwd::add_track(int acodec, int vcodec) {
    CAutoLock g(m_fwdLock);
    if (m_srt) m_srt->add_track(acodec, vcodec);
    return 0;
}

int RTMPSwapFwd::put_data(SharedBuffer* frame) {
    if (!frame) return -1;
    // The caller's frame may not be kept after the call, so the queue gets a copy. Until the queue
    // accepts it, each failure must return it to the pool.
    SharedBuffer* copy = m_pool.get_cache(frame->length);
    if (!copy) return -1;
    if (!copy->copy(frame)) {
        m_pool.put_cache(copy);
        return -1;
    }
    SharedBuffer* removed = nullptr;
    if (producer_bounded(copy, removed) != 0) {
        m_pool.put_cache(copy);
        return -1;
    }
    // The bounded queue can give up a frame to make room; that frame belongs to this pool as well.
    if (removed) m_pool.put_cache(removed);
    return 0;
}

void RTMPSwapFwd::close() { stop(); }

void RTMPSwapFwd::deliver(std::deque<SharedBuffer*>& batch) {
    // Without an application, 17 matches none of the audio codecs below, so no audio is delivered.
    // The codecs are read once and hold for the whole batch.
    const uint32_t acodec = m_app ? m_app->get_acodec() : 17;
    const uint32_t vcodec = m_app ? m_app->get_vcodec() : 0;
    const bool audio_rtsp = acodec == 7 || acodec == 8 || acodec == 10;
    const bool audio_srt = acodec == 10;
    const bool video = video_carried(vcodec);
    CAutoLock g(m_fwdLock);
    for (SharedBuffer* f : batch) {
        if (f->msg_type == kMsgAudio) {
            // RTSP takes G.711 (7 and 8) and AAC (10), SRT only AAC. Frames for a target without
            // its header are dropped, not saved up.
            if (m_rtsp && audio_rtsp && m_rtsp->has_audio_header()) m_rtsp->put_audio(f);
            if (m_srt && audio_srt && m_srt->has_audio_header()) m_srt->put_audio(f);
        } else if (f->msg_type == kMsgVideo && video) {
            if (m_rtsp && m_rtsp->has_video_header()) m_rtsp->put_video(f);
            if (m_srt && m_srt->has_video_header()) m_srt->put_video(f);
        }
        // Delivered or not, each frame returns to the pool here, so a target can't keep the
        // pointer.
        m_pool.put_cache(f);
    }
}

void RTMPSwapFwd::set_rtsp_factory(rtmp_fwd_factory factory) {
    // Stored before registering, so that a publisher arriving right after finds the factory. Null
    // takes the factory away but leaves the registration, and SwapFwdOutput::factory() then skips
    // this target.
    s_rtspFactory.store(factory);
    if (factory) register_output();
}

void RTMPSwapFwd::set_srt_factory(rtmp_fwd_factory factory) {
    s_srtFactory.store(factory);
    if (factory) register_output();
}

rtmp_fwd_factory RTMPSwapFwd::rtsp_factory() { return s_rtspFactory.load(); }
rtmp_fwd_factory RTMPSwapFwd::srt_factory() { return s_srtFactory.load(); }

// ---- the application's view ----

SwapFwdOutput::~SwapFwdOutput() {
    if (!m_fwd) return;
    // close() normally ran; a fan-out never closed still stops before its
    // outputs go
    m_fwd->close();
    // After close() both pointers are null and these deletes do nothing.
    delete m_fwd->srt();
    delete m_fwd->rtsp();
    delete m_fwd;
}

// Makes up for missing headers before queueing the frame, since deliver() drops media for a target
// without one.
void SwapFwdOutput::put_data(SharedBuffer* frame) {
    if (!m_fwd || !frame) return;
    if (frame->msg_type == kMsgAudio) {
        const int format = frame->get_codec_aid();
        if (format == 7 || format == 8) {
            // G.711 has no sequence header: its format comes with the frames
            if (format != m_pcmFormat) {
                m_pcmFormat = format;
                m_fwd->put_pcmhdr(static_cast<unsigned>(format), false);
            }
        } else if (format == 10 && !m_aacHeader.empty() && !m_fwd->is_audio()) {
            // an output that has not taken the stream's header yet
            m_fwd->put_aachdr(10, false, m_aacHeader);
        }
    } else if (frame->msg_type == kMsgVideo && !m_videoHeader.empty() && !m_fwd->is_video()) {
        m_fwd->put_spspps(m_vcodec, false, m_videoHeader);
    }
    m_fwd->put_data(frame);
}

void SwapFwdOutput::put_audio_header(uint32_t acodec, bool changed, const std::string& header) {
    if (!m_fwd || acodec != 10) return;
    // Kept for targets that take it later; put_data() sends it again while is_audio() is false.
    m_aacHeader = header;
    m_fwd->put_aachdr(acodec, changed, header);
}

void SwapFwdOutput::put_video_header(uint32_t vcodec, bool changed, const std::string& header) {
    if (!m_fwd) return;
    m_vcodec = vcodec;
    m_videoHeader = header;
    m_fwd->put_spspps(vcodec, changed, header);
}

void SwapFwdOutput::put_meta(const std::string&, int audio_codec, int video_codec) {
    if (m_fwd) m_fwd->add_track(audio_codec, video_codec);
}

void SwapFwdOutput::list(std::deque<rtmp_node>& nodes) {
    if (!m_fwd) return;
    if (RTMPFwdTarget* t = m_fwd->rtsp()) nodes.push_back({kNodeRtsp, t->get_url(true), t->get_info(true)});
    if (RTMPFwdTarget* t = m_fwd->srt()) nodes.push_back({kNodeSrt, t->get_url(true), t->get_info(false)});
}

void SwapFwdOutput::count(std::deque<stream_online>& online) {
    if (!m_fwd) return;
    if (Config::mHasRtsp && m_fwd->rtsp()) online.push_back({"rtsp", m_fwd->rtsp()->get_player_count()});
    if (Config::mHasSrt && m_fwd->srt()) online.push_back({"srt", m_fwd->srt()->get_player_count()});
}

void SwapFwdOutput::close() {
    if (!m_fwd) return;
    // no batch runs after this, so the outputs can go
    m_fwd->close();
    RTMPFwdTarget* srt = m_fwd->srt();
    RTMPFwdTarget* rtsp = m_fwd->rtsp();
    // The pointers are detached before the targets are deleted, so later calls through m_fwd find
    // none. A second close() finds nothing to delete.
    m_fwd->set_srt(nullptr);
    m_fwd->set_rtsp(nullptr);
    if (srt) {
        srt->reset();
        delete srt;
    }
    if (rtsp) {
        rtsp->reset();
        delete rtsp;
    }
}

RTMPOutput* SwapFwdOutput::factory(RTMPApplication& app, RTMPSession& publisher, media_url& address) {
    const rtmp_fwd_factory make_rtsp = RTMPSwapFwd::rtsp_factory();
    const rtmp_fwd_factory make_srt = RTMPSwapFwd::srt_factory();
    // A stream is not sent back out over the protocol it came in by: an RTSP publisher can get an
    // SRT target but no RTSP one.
    const bool rtsp = make_rtsp && Config::mHasRtsp && Config::mRtspEnable && !publisher.is_rtsp();
    const bool srt = make_srt && Config::mHasSrt && Config::mSrtEnable && !publisher.is_srt();
    if (!rtsp && !srt) return nullptr;
    auto* fwd = new (std::nothrow) RTMPSwapFwd();
    if (!fwd) return nullptr;
    // From here the output owns the fan-out; if it can't be created, the fan-out is deleted here.
    auto* out = new (std::nothrow) SwapFwdOutput(fwd);
    if (!out) {
        delete fwd;
        return nullptr;
    }
    fwd->open(&app);
    if (rtsp) {
        // A null target leaves its slot empty, and the other one can still work.
        if (RTMPFwdTarget* t = make_rtsp(app, publisher, address)) {
            fwd->set_rtsp(t);
            log_info("%s add rtsp(%p)", app.get_info().c_str(), static_cast<void*>(t));
        }
    }
    if (srt) {
        if (RTMPFwdTarget* t = make_srt(app, publisher, address)) {
            fwd->set_srt(t);
            log_info("%s add srt(%p)", app.get_info().c_str(), static_cast<void*>(t));
        }
    }
    return out;
}
