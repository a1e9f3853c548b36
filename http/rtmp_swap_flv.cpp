/*
 * Turns each frame of a stream into one FLV tag, frames that tag as an HTTP chunk or a WebSocket
 * message as the sessions need, and queues the same counted block on every session of that kind. A
 * session enters through add_flv, which sends the metadata and, where a cached GOP exists, the
 * frames since its key frame; from then on put_data feeds it live. The flags video_started and
 * audio_started of a session decide whether a frame may go out or a stored codec header must go
 * first. FlvOutput owns the fan-out and ties it to the application.
 */
#include "http/rtmp_swap_flv.h"

#include <algorithm>
#include <new>

#include "core/config.h"
#include "core/log.h"
#include "http/http_flv.h"
#include "http/http_session.h"
#include "http/http_utils.h"
#include "http/websocket_frame.h"
#include "hub/rtmp_application.h"

namespace {

// Result of put_meta when the tag builder or a block could not be had; nothing was queued then.
constexpr int kNoBlock = 1005;

// An AAC header goes 20 ms ahead of the frame it starts; a frame stamped
// under 20 ms cannot have it earlier than 0 (a wrapped time would put it
// some 49 days later).
uint32_t aac_header_time(uint32_t ts) { return ts >= 20 ? ts - 20 : 0; }

// FLV audio codes 7 and 8 are G.711 A-law and mu-law. They have no sequence header, so
// process_audio lets them through without a stored one.
bool is_g711(uint32_t acodec) { return acodec == 7 || acodec == 8; }

}  // namespace

// The builder may be null after a failed allocation, so each method that builds a tag tests m_flv
// first.
RTMPSwapFlv::RTMPSwapFlv(RTMPApplication* app) : m_flv(new (std::nothrow) HTTPFlv()), m_app(app) {}

RTMPSwapFlv::~RTMPSwapFlv() {
    recycle();
    delete m_flv;
}

int RTMPSwapFlv::open(RTMPApplication* app) {
    init(app->get_info() + " flv swap", -1);
    return 0;
}

// The result carries one reference for the caller, who must release it once the block is queued.
Ferrolite::tcp_send_data* RTMPSwapFlv::frame_block(const std::string& tag, bool chunked) {
    Ferrolite::tcp_send_cache& pools = m_app->send_cache;
    Ferrolite::tcp_send_data* b = pools.get_cache(static_cast<int64_t>(tag.size()) + 20);
    if (!b) return nullptr;
    // The callback and owner are what bring a released block back to these pools; a block that
    // already has a callback keeps it.
    if (!b->free_callback) {
        b->free_callback = &Ferrolite::tcp_send_cache::tcp_send_data_free;
        b->owner = &pools;
    }
    b->length = 0;
    b->add_ref();
    if (chunked)
        HttpUtils::chunk_data(tag, b);
    else
        WebSocketUtils::encode_single(tag, b);
    // a block that could not grow holds a cut frame: never send that
    const int32_t least = static_cast<int32_t>(tag.size()) + (chunked ? 5 : 2);
    // The least framing is 5 bytes for a chunk (one hex digit and two line ends) and 2 for a
    // WebSocket header. A 300-byte tag as a chunk is "12c", a line end, the data and a line end,
    // 307 bytes, within 305 to 321.
    if (b->length < least || b->length > least + 16) {
        b->release();
        return nullptr;
    }
    return b;
}

// A session that is not kFlv gets the WebSocket block. A null block means that framing was not
// built, and the session is passed over.
void RTMPSwapFlv::queue(HTTPSession* s, Ferrolite::tcp_send_data* chunk, Ferrolite::tcp_send_data* ws, bool audio,
                        bool key) {
    Ferrolite::tcp_send_data* b = s->get_kind() == HTTPSession::kFlv ? chunk : ws;
    if (b) s->put_data(b, audio, key);
}

// On false nothing was queued. Callers that send a codec header then leave the session's started
// flag unset, so a later frame tries the header again.
bool RTMPSwapFlv::send_one(HTTPSession* s, unsigned char type, const std::string& body, uint32_t ts) {
    if (!m_flv) return false;
    m_oneTag.clear();
    m_flv->put_rtmp(type, body, ts, m_oneTag);
    Ferrolite::tcp_send_data* b = frame_block(m_oneTag, s->get_kind() == HTTPSession::kFlv);
    if (!b) return false;
    s->put_data(b, true, true);
    b->release();
    return true;
}

void RTMPSwapFlv::add_flv(HTTPSession* session) {
    // A second add of the same session must not count twice, since the counts decide which
    // framings are built.
    if (!session || std::find(sessions.begin(), sessions.end(), session) != sessions.end()) return;
    sessions.push_back(session);
    log_info("%s add flv(%p)", m_app->get_info().c_str(), static_cast<void*>(session));
    if (session->get_kind() == HTTPSession::kFlv) ++m_httpCount;
    else if (session->get_kind() == HTTPSession::kWebSocket) ++m_wsCount;
    // 18 is the FLV script tag type, as 9 is video and 8 is audio. Without a publisher the session
    // is only listed and starts from live frames.
    if (m_app->publisher && !m_app->meta_body.empty()) send_one(session, 18, m_app->meta_body, 0);
    if (m_app->publisher) start_from_gop(session);
}

// If the header, the GOP or a block is lacking, the session stays unstarted and process_video
// starts it at the next live key frame.
void RTMPSwapFlv::start_from_gop(HTTPSession* s) {
    if (!m_flv || m_app->video_header.empty()) return;
    const std::deque<SharedBuffer*> gop = m_app->gop_since_key();
    if (gop.empty()) return;
    if (!send_one(s, 9, m_app->video_header, 0)) return;
    s->video_started = true;
    log_info("%s inital video meta(sps)!", s->get_info().c_str());
    // what follows the cache comes from the live path, key frame or not
    m_waitKey = false;
    const bool chunked = s->get_kind() == HTTPSession::kFlv;
    for (SharedBuffer* f : gop) {
        const bool audio = f->msg_type == 8;
        // the stored header goes ahead of the first audio frame instead
        if (audio && f->is_audio_sequence_header()) continue;
        if (audio && !s->audio_started) {
            // For a first audio frame at 5000 the header is stamped 4980. With no stored header
            // the cached audio is left out and process_audio takes over; a failed send costs this
            // frame and the next one tries again.
            if (m_app->audio_header.empty() || !send_one(s, 8, m_app->audio_header, aac_header_time(f->timestamp)))
                continue;
            s->audio_started = true;
            log_info("%s inital audio meta(aac)!", s->get_info().c_str());
        }
        m_oneTag.clear();
        if (m_flv->put_data(f, m_oneTag) != 0 || m_oneTag.empty()) continue;
        Ferrolite::tcp_send_data* b = frame_block(m_oneTag, chunked);
        if (!b) {
            // a hole in the GOP: video starts again at the next key frame
            if (!audio) {
                // Clearing the flag makes process_video hold back the frames that depend on the
                // lost one. A lost audio frame breaks no other, so the loop goes on after it.
                s->video_started = false;
                return;
            }
            continue;
        }
        s->put_data(b, audio, !audio && f->is_video_keyframe());
        b->release();
    }
}

void RTMPSwapFlv::delete_flv(HTTPSession* session) {
    auto it = std::find(sessions.begin(), sessions.end(), session);
    if (it == sessions.end()) return;
    sessions.erase(it);
    log_info("%s delete flv(%p)", m_app->get_info().c_str(), static_cast<void*>(session));
    // The counts stay right only if a session keeps its kind between add_flv and here.
    if (session->get_kind() == HTTPSession::kFlv) --m_httpCount;
    else if (session->get_kind() == HTTPSession::kWebSocket) --m_wsCount;
}

// Both framings are built whatever the counts say, and either both exist or no session gets the
// metadata.
int RTMPSwapFlv::put_meta(const std::string& meta) {
    if (!m_flv) return kNoBlock;
    m_oneTag.clear();
    m_flv->put_rtmp(18, meta, 0, m_oneTag);
    Ferrolite::tcp_send_data* chunk = frame_block(m_oneTag, true);
    if (!chunk) return kNoBlock;
    Ferrolite::tcp_send_data* ws = frame_block(m_oneTag, false);
    if (!ws) {
        chunk->release();
        return kNoBlock;
    }
    for (HTTPSession* s : sessions) queue(s, chunk, ws, true, true);
    chunk->release();
    ws->release();
    return 0;
}

// The result is 1 even when the frame was dropped, so it tells nothing about delivery.
int RTMPSwapFlv::put_data(SharedBuffer* frame) {
    if (!frame) return 1;
    if (frame->msg_type == 8) process_audio(frame);
    else if (frame->msg_type == 9) process_video(frame);
    return 1;
}

void RTMPSwapFlv::process_video(SharedBuffer* frame) {
    if (sessions.empty()) {
        // With nobody watching, the wait is armed again, so tags are built again only from the
        // next key frame or after a join through the cached GOP.
        m_waitKey = true;
        return;
    }
    const bool key = frame->is_video_keyframe();
    if (m_waitKey) {
        if (!key) return;
        m_waitKey = false;
    }
    if (!m_flv) return;
    m_videoTag.clear();
    if (m_flv->put_data(frame, m_videoTag) != 0 || m_videoTag.empty()) return;
    Ferrolite::tcp_send_data* chunk = m_httpCount ? frame_block(m_videoTag, true) : nullptr;
    Ferrolite::tcp_send_data* ws = m_wsCount ? frame_block(m_videoTag, false) : nullptr;
    // If a kind that has sessions lacks its block, the frame is dropped for both kinds.
    if ((m_httpCount && !chunk) || (m_wsCount && !ws)) {
        if (chunk) chunk->release();
        if (ws) ws->release();
        return;
    }
    const bool header = frame->is_video_sequence_header();
    const std::string& stored = m_app->video_header;
    for (HTTPSession* s : sessions) {
        if (s->video_started) {
            queue(s, chunk, ws, false, key);
            continue;
        }
        // a sequence header alone starts nothing: the session waits for the
        // key frame, which brings the header along
        if (!key || header || stored.empty()) continue;
        // A session that joined without a cached GOP skips frames at 1000 and 1040; at a key frame
        // at 2000 it gets the stored header stamped 0, then the key frame itself.
        if (!send_one(s, 9, stored, 0)) continue;
        s->video_started = true;
        log_info("%s inital video meta(sps)!", s->get_info().c_str());
        queue(s, chunk, ws, false, key);
    }
    if (chunk) chunk->release();
    if (ws) ws->release();
}

void RTMPSwapFlv::process_audio(SharedBuffer* frame) {
    if (sessions.empty() || !m_flv) return;
    m_audioTag.clear();
    if (m_flv->put_data(frame, m_audioTag) != 0 || m_audioTag.empty()) return;
    Ferrolite::tcp_send_data* chunk = m_httpCount ? frame_block(m_audioTag, true) : nullptr;
    Ferrolite::tcp_send_data* ws = m_wsCount ? frame_block(m_audioTag, false) : nullptr;
    if ((m_httpCount && !chunk) || (m_wsCount && !ws)) {
        if (chunk) chunk->release();
        if (ws) ws->release();
        return;
    }
    const bool with_video = m_app->has_video();
    const bool g711 = is_g711(m_app->acodec.load());
    const bool header = frame->is_audio_sequence_header();
    const std::string& stored = m_app->audio_header;
    for (HTTPSession* s : sessions) {
        // In a stream with video, sound waits until the session has its first picture.
        if (with_video && !s->video_started) continue;
        if (s->audio_started) {
            queue(s, chunk, ws, true, false);
            continue;
        }
        if (!stored.empty() && send_one(s, 8, stored, aac_header_time(frame->timestamp))) {
            s->audio_started = true;
            log_info("%s inital audio meta(aac)!", s->get_info().c_str());
            // the header just sent is this very frame
            if (header) continue;
        }
        // A session whose AAC header could not be sent gets nothing yet. G.711 passes here without
        // audio_started being set.
        if (s->audio_started || g711) queue(s, chunk, ws, true, false);
    }
    if (chunk) chunk->release();
    if (ws) ws->release();
}

void RTMPSwapFlv::close() {
    std::deque<HTTPSession*> out;
    // The list and counts are emptied before app_close runs, so a delete_flv call made from it
    // finds no session and cannot disturb the loop.
    out.swap(sessions);
    m_httpCount = 0;
    m_wsCount = 0;
    for (HTTPSession* s : out) {
        s->app_close();
        // the writer has stopped for good: the queued blocks go back to this
        // stream's pools now, while they still exist
        s->leave_stream();
    }
}

int RTMPSwapFlv::process() {
    // nothing queues frames on this task; kept for its family's shape
    return 0;
}

namespace {

// The output-list face of the fan-out; the application reaches the fan-out
// itself through swap_flv for its sessions.
class FlvOutput : public RTMPOutput {
public:
    // Setting swap_flv makes the fan-out reachable for sessions and makes the factory refuse a
    // second one.
    FlvOutput(RTMPApplication& app, RTMPSwapFlv* swap) : m_app(app), m_swap(swap) { m_app.swap_flv = swap; }
    ~FlvOutput() override {
        // The pointer is cleared only while it still names this fan-out, and before the delete, so
        // the application keeps no dangling one.
        if (m_app.swap_flv == m_swap) m_app.swap_flv = nullptr;
        delete m_swap;
    }

    void put_data(SharedBuffer* frame) override {
        if (Config::mHasFlv) m_swap->put_data(frame);
    }
    void put_meta(const std::string& body, int, int) override {
        if (Config::mHasFlv) m_swap->put_meta(body);
    }
    size_t sessions() const override { return Config::mHasFlv ? m_swap->size() : 0; }
    void list(std::deque<rtmp_node>& nodes) override {
        if (!Config::mHasFlv) return;
        const auto& all = m_swap->list();
        // Eight sessions give eight nodes; nine give one summary node with the size.
        if (all.size() > 8) {
            nodes.push_back({kNodeHttpFlv, "", "http-flv(obj: all, size: " + std::to_string(all.size()) + ")"});
            return;
        }
        for (HTTPSession* s : all) nodes.push_back({kNodeHttpFlv, "", s->get_info()});
    }
    void count(std::deque<stream_online>& online) override {
        if (Config::mHasFlv) online.push_back({"flv", static_cast<int>(m_swap->size())});
    }
    void close() override {
        // No test of mHasFlv here: the sessions must be closed even if the setting was turned off
        // since they joined.
        m_swap->reset();
        m_swap->close();
    }

private:
    RTMPApplication& m_app;
    RTMPSwapFlv* m_swap;
};

}  // namespace

RTMPOutput* flv_output_factory(RTMPApplication& app, RTMPSession&, media_url&) {
    if (!Config::mHasFlv || app.swap_flv) return nullptr;
    auto* swap = new (std::nothrow) RTMPSwapFlv(&app);
    if (!swap) return nullptr;
    swap->open(&app);
    auto* out = new (std::nothrow) FlvOutput(app, swap);
    // FlvOutput would have taken ownership; without it the fan-out is freed here, and swap_flv was
    // never set.
    if (!out) delete swap;
    return out;
}
