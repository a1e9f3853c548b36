/*
 * Carries one live stream from its publisher to players, forwards and outputs. producer_media
 * queues frames on swap_task, whose worker runs consume; the dispatch methods pack each frame once
 * into a shared send block, hand it to the receivers and offer it to the GOP queue, which feeds
 * players that joined between key frames. app_mutex guards the publisher, headers, players,
 * outputs and queue. inital must run before the lock is used, and a departing publisher's task is
 * stopped before its outputs are deleted.
 */
#include "hub/rtmp_application.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/config.h"
#include "media/media_url.h"
#include "rtmp/flv_codec.h"
#include "rtmp/rtmp_encoder.h"
#include "rtmp/rtmp_session.h"

namespace {

// The list is built on the first call, so code that registers during static initialisation finds
// it ready. It has no lock of its own.
std::vector<rtmp_output_factory>& factories() {
    static std::vector<rtmp_output_factory> list;
    return list;
}

// Values under 128 are raised to 128, so 60 gives 128 while 4096 stays as it is.
uint32_t out_chunk_size() { return static_cast<uint32_t>(Config::mOutChunkSize < 128 ? 128 : Config::mOutChunkSize); }

bool audio_known(uint32_t acodec) { return acodec == 7 || acodec == 8 || acodec == 10; }

// an AAC header goes just ahead of the frame; at time 0 it cannot go earlier
uint32_t header_time(uint32_t ts) { return ts >= 20 ? ts - 20 : 0; }

// The order of the names must match source.kind: get_all_session also takes 1 as rtsp and 2 as
// srt. Values from 6 up give "unknown" and never index the table.
const char* kind_text(uint8_t kind) {
    static const char* kKinds[] = {"rtmp", "rtsp", "srt", "forward", "sip", "mpegts"};
    return kind < 6 ? kKinds[kind] : "unknown";
}

}  // namespace

// Optional hook; while it is null, the hls and dash counts are listed as 0.
void (*RTMPApplication::hls_dash_count)(const std::string& url, int& hls, int& dash) = nullptr;

void RTMPApplication::add_output_factory(rtmp_output_factory factory) {
    // Null and repeated factories are ignored, since add_publisher calls each entry once and a
    // duplicate would make a second output of the same kind.
    if (factory && std::find(factories().begin(), factories().end(), factory) == factories().end())
        factories().push_back(factory);
}

void RTMPApplication::clear_output_factories() { factories().clear(); }

RTMPApplication::RTMPApplication() = default;

RTMPApplication::~RTMPApplication() {
    recycle_gop(true);
    swap_task.stop();
    {
        CAutoLock g(app_mutex);
        for (RTMPOutput* o : outputs) {
            o->close();
            delete o;
        }
        outputs.clear();
        drop_forwards();
    }
    destroy_webrtc(&webrtc_pusher);
    initialised = false;
    buffer_cache.free_cache();
}

void RTMPApplication::inital(const std::string& address) {
    // A later call may change the address, but the mutex is set up just once, because initialising
    // it again while in use would break it.
    if (!initialised) {
        initialised = true;
        app_mutex.init();
    }
    url = address;
}

bool RTMPApplication::video_known() const {
    const uint32_t v = vcodec.load();
    // A negative mCodecIdH265 turns the third match off. Until one of these codecs is seen,
    // outputs get no video and nothing enters the GOP queue.
    return v == 7 || v == kFourCCHvc1 || (Config::mCodecIdH265 >= 0 && v == static_cast<uint32_t>(Config::mCodecIdH265));
}

bool RTMPApplication::add_publisher(RTMPSession* session, bool main) {
    {
        CAutoLock g(app_mutex);
        // One session publishes at a time. With A publishing, adding B returns false, while adding
        // A again returns true without repeating the setup below.
        if (publisher && session && publisher != session) return false;
        if (publisher == session && session) return true;
        main_stream = main;
        publisher = session;
        // From here producer_media accepts frames from this session; those the task does not take
        // go back to the pool.
        m_feeder.store(session);
    }
    // outside the lock: the worker that runs the consumer takes it
    swap_task.start(get_info() + " app swap", Config::mSwapSize,
                    [this](std::deque<SharedBuffer*>& batch) { consume(batch); });
    CAutoLock g(app_mutex);
    // With a null session the task runs, but no forwards or outputs are set up.
    if (!session) return true;
    // The send pool is filled once in the life of the application; later publishers reuse it.
    if (!m_prefilled) {
        m_prefilled = true;
        send_cache.prefill();
    }
    session->set_application(this);
    init_forward(session);
    // sources without metadata are ready for forwarding at once
    if ((session->is_rtsp() || session->is_srt()) && !reconnects.empty()) forward_ready = 1;
    // Players that fell out of the queue hold -1, which bars them from joining through it. Zero
    // lets them join again with the new publisher's frames.
    for (RTMPSession* p : players) p->gop_position = 0;
    const std::string address = session->get_url();
    media_url parsed;
    // A bad address costs only the outputs: the publisher stays in place and players are still
    // served, hence true.
    if (!parsed.parse(address)) {
        log_info("%s parse url failed(%s)", get_info().c_str(), address.c_str());
        return true;
    }
    for (rtmp_output_factory f : factories()) {
        RTMPOutput* o = f(*this, *session, parsed);
        // A factory may return null to make no output for this stream. What it does return is
        // owned here and deleted in reset_publisher or the destructor.
        if (o) outputs.push_back(o);
    }
    return true;
}

// Call with app_mutex held and swap_task stopped. The worker uses some outputs after it has
// released the lock, so deleting them here while it runs would leave it with dangling pointers.
void RTMPApplication::reset_publisher(RTMPSession* session) {
    if (const uint32_t n = audio_header_log.take_more())
        log_info("%s %u more audio header changes after the first", get_info().c_str(), n);
    if (const uint32_t n = video_header_log.take_more())
        log_info("%s %u more video header changes after the first", get_info().c_str(), n);
    if (session == publisher) {
        forward_ready = 0;
        publisher = nullptr;
        m_feeder.store(nullptr);
    }
    drop_forwards();
    // Cleared so that the next publisher's headers are compared with nothing left over from this
    // one, and so that new players are not sent stale metadata.
    audio_header.clear();
    video_header.clear();
    meta_body.clear();
    for (RTMPOutput* o : outputs) {
        o->close();
        delete o;
    }
    outputs.clear();
}

void RTMPApplication::delete_publisher(RTMPSession* session) {
    {
        CAutoLock g(app_mutex);
        if (!session || session != publisher) return;
        // no frame of it is taken from here on
        m_feeder.store(nullptr);
    }
    // Called without app_mutex, because the worker takes it in each dispatch; waiting for the
    // worker with the lock held could deadlock.
    swap_task.stop();
    std::deque<SharedBuffer*> frames;
    RTMPPusher* gateway = nullptr;
    {
        CAutoLock g(app_mutex);
        reset_publisher(session);
        // Such a source takes its players down with it; otherwise they stay listed and wait for
        // the next publisher.
        if (session->is_closeplayer())
            for (RTMPSession* p : players) p->app_close();
        // The queue is emptied under the lock, and the frames go back to the pool after it is
        // released. The gateway push is handled the same way, which keeps the locked part short.
        frames.swap(gop_queue);
        gop_keyframes = 0;
        std::swap(gateway, webrtc_pusher);
    }
    destroy_webrtc(&gateway);
    for (SharedBuffer* f : frames) buffer_cache.put_cache(f);
}

// Removes whoever is publishing, in the same order as delete_publisher, but leaves the players
// open. The session is returned, not destroyed, so the caller decides what becomes of it; null
// means there was no publisher.
RTMPSession* RTMPApplication::kike_publisher() {
    RTMPSession* old;
    {
        CAutoLock g(app_mutex);
        old = publisher;
        if (!old) return nullptr;
        m_feeder.store(nullptr);
    }
    // the next add_publisher starts the task afresh
    swap_task.stop();
    std::deque<SharedBuffer*> frames;
    RTMPPusher* gateway = nullptr;
    {
        CAutoLock g(app_mutex);
        reset_publisher(old);
        frames.swap(gop_queue);
        gop_keyframes = 0;
        std::swap(gateway, webrtc_pusher);
    }
    destroy_webrtc(&gateway);
    for (SharedBuffer* f : frames) buffer_cache.put_cache(f);
    return old;
}

bool RTMPApplication::has_publisher() {
    CAutoLock g(app_mutex);
    return publisher != nullptr;
}

bool RTMPApplication::forward_publisher() {
    CAutoLock g(app_mutex);
    return publisher && publisher->is_forward();
}

bool RTMPApplication::fed_by_ingest() {
    CAutoLock g(app_mutex);
    return publisher && (publisher->is_rtsp() || publisher->is_srt() || publisher->is_closeplayer());
}

bool RTMPApplication::can_recycle() {
    CAutoLock g(app_mutex);
    // Any publisher, player or output session keeps the application alive; outputs that have no
    // sessions do not.
    if (publisher || !players.empty()) return false;
    for (RTMPOutput* o : outputs)
        if (o->sessions() > 0) return false;
    return true;
}

// ---- frames ----

void RTMPApplication::producer_media(SharedBuffer* frame, const void* from) {
    if (!frame) return;
    // The frame is taken over in every case: refused frames go back to the pool, so the caller
    // must not touch it afterwards. A null source is refused first, since it would otherwise equal
    // m_feeder when there is no publisher.
    if (!from || from != m_feeder.load() || swap_task.producer(frame, buffer_cache) == 0) buffer_cache.put_cache(frame);
}

void RTMPApplication::consume(std::deque<SharedBuffer*>& batch) {
    // A dispatch returns true when the GOP queue has taken the frame. Returning that frame to the
    // pool here as well would let it be reused while still queued. Types other than 8 and 9 go
    // straight back.
    for (SharedBuffer* f : batch) {
        bool kept = false;
        if (f->msg_type == 8)
            kept = dispatch_audio(f);
        else if (f->msg_type == 9)
            kept = dispatch_video(f);
        if (!kept) buffer_cache.put_cache(f);
    }
}

bool RTMPApplication::attach_block(SharedBuffer* frame, int extra) {
    frame->release_chunk();
    // The extra bytes leave room for chunk headers: a 1000-byte audio frame asks for 1064, since
    // dispatch_audio passes 64.
    Ferrolite::tcp_send_data* b = send_cache.get_cache(static_cast<int64_t>(frame->length) + extra);
    if (!b) return false;
    if (!b->free_callback) {
        b->free_callback = &Ferrolite::tcp_send_cache::tcp_send_data_free;
        b->owner = &send_cache;
    }
    b->length = 0;
    // This reference belongs to the frame and is taken before the block is attached, so that
    // release_chunk gives it up on failure or once dispatch is done.
    b->add_ref();
    frame->chunk_data = b;
    if (build_send1(frame, out_chunk_size(), 1, b) != 0) {
        frame->release_chunk();
        return false;
    }
    return true;
}

bool RTMPApplication::dispatch_audio(SharedBuffer* f) {
    // Packing happens before the lock is taken. If it fails, the frame reaches no one and consume
    // returns it to the pool.
    if (!attach_block(f, 64)) return false;
    bool kept = false;
    bool changed_log = false;
    std::string header_copy;
    std::deque<RTMPOutput*> later;
    const uint32_t ts = f->timestamp;
    {
        CAutoLock g(app_mutex);
        if (f->is_audio_sequence_header() && f->is_aac_change(audio_header)) {
            audio_seen.store(true);
            audio_changed = true;
            acodec.store(static_cast<uint32_t>(f->get_codec_aid()));
            changed_log = true;
        }
        const bool vseen = video_seen.load();
        for (RTMPSession* p : players) {
            // GOP-fed players get this frame's audio through gop_feed, at their own delay; sending
            // it here too would deliver audio out of order.
            if (p->has_gop() || p->paused) continue;
            // Once the stream has shown video, a player hears nothing until its own video has
            // started. A stream without video starts with audio at once.
            if (vseen && !p->video_sent) continue;
            // The AAC header must come before the first audio and after each change. For a frame
            // at 1000 it is stamped 980, and for one at 10 it is stamped 0.
            if ((audio_changed || !p->audio_sent) && !audio_header.empty()) p->send_aachdr(audio_header, header_time(ts));
            p->put_data(f);
        }
        const bool known = audio_known(acodec.load());
        feed_forward_audio(f, known);
        for (RTMPOutput* o : outputs) {
            if (o->audio_gated() && !known) continue;
            // These outputs are called after the lock is released. Their pointers stay valid
            // because outputs are deleted only after the worker has stopped.
            if (!o->under_lock()) {
                later.push_back(o);
                continue;
            }
            if (audio_changed && !audio_header.empty()) o->put_audio_header(acodec.load(), true, audio_header);
            o->put_data(f);
        }
        // The stored header may be read only under the lock, so the late outputs and the log line
        // work from a copy.
        if (!later.empty() && audio_changed) header_copy = audio_header;
        if (changed_log && header_copy.empty()) header_copy = audio_header;
        gop_audio(f, kept);
    }
    // the GOP queue keeps the block with the frame for the players it feeds
    if (!kept) f->release_chunk();
    for (RTMPOutput* o : later) {
        if (audio_changed && !header_copy.empty()) o->put_audio_header(acodec.load(), true, header_copy);
        o->put_data(f);
    }
    if (changed_log && audio_header_log.first())
        log_info("%s inital audio(%s)", get_info().c_str(), make_audio_attr(acodec.load(), header_copy).info(true).c_str());
    // Cleared last, because the late outputs above still test it.
    audio_changed = false;
    return kept;
}

bool RTMPApplication::dispatch_video(SharedBuffer* f) {
    if (!attach_block(f, 240)) return false;
    bool kept = false;
    bool changed_log = false;
    std::string header_copy;
    std::deque<RTMPOutput*> later;
    const uint32_t ts = f->timestamp;
    {
        CAutoLock g(app_mutex);
        const bool is_header = f->is_video_sequence_header();
        if (is_header && f->is_sps_change(video_header)) {
            video_seen.store(true);
            video_changed = true;
            vcodec.store(static_cast<uint32_t>(f->get_codec_vid()));
            changed_log = true;
        }
        const bool known = video_known();
        const bool key = f->is_video_keyframe();
        for (RTMPSession* p : players) {
            // With no known codec there is no key frame or header to wait for, so the frame is
            // passed on as it comes.
            if (!known) {
                p->put_data(f);
                continue;
            }
            if (p->has_gop() || p->paused) continue;
            bool header_sent = false;
            if (p->video_sent) {
                // a change: counted once for the stream, not per player
                if (video_changed) {
                    p->send_spspps(video_header, ts);
                    header_sent = true;
                }
            } else if (key) {
                // A new player starts at a key frame with the header ahead of it, as its decoder
                // can do nothing with frames before that. Without a header, video_sent is set by
                // hand; otherwise the player would skip every frame up to the next key frame.
                if (!video_header.empty()) {
                    p->send_spspps(video_header, ts);
                    header_sent = true;
                } else {
                    p->video_sent = true;
                }
                log_info("%s inital video meta(sps)", p->get_info(false).c_str());
            } else {
                continue;
            }
            // the header just sent is this very frame
            if (!(header_sent && is_header)) p->put_data(f);
        }
        feed_forward_video(f, known, key, is_header);
        // Outputs see no video until the codec is known, so each can rely on vcodec when it gets a
        // frame.
        if (known) {
            for (RTMPOutput* o : outputs) {
                if (!o->under_lock()) {
                    later.push_back(o);
                    continue;
                }
                if (video_changed && !video_header.empty()) o->put_video_header(vcodec.load(), true, video_header);
                o->put_data(f);
            }
        }
        if ((!later.empty() && video_changed) || changed_log) header_copy = video_header;
        gop_video(f, kept);
    }
    if (!kept) f->release_chunk();
    for (RTMPOutput* o : later) {
        if (video_changed && !header_copy.empty()) o->put_video_header(vcodec.load(), true, header_copy);
        o->put_data(f);
    }
    if (changed_log && video_header_log.first())
        log_info("%s inital video(%s)", get_info().c_str(), make_video_attr(vcodec.load(), header_copy).info(true).c_str());
    // Cleared after both the locked and the late receivers have had the new header; otherwise
    // every later frame would send it again.
    video_changed = false;
    return kept;
}

// ---- GOP cache (app_mutex held) ----

void RTMPApplication::gop_drop_front_gop() {
    std::deque<SharedBuffer*> out;
    // The front frame is taken out on its own because it is normally a key frame, at which the
    // loop below would stop at once. A queue of K v a K v becomes K v, and gop_keyframes goes from
    // 2 to 1.
    if (!gop_queue.empty()) {
        if (gop_queue.front()->msg_type == 9 && gop_queue.front()->is_video_keyframe() && gop_keyframes) --gop_keyframes;
        out.push_back(gop_queue.front());
        gop_queue.pop_front();
    }
    while (!gop_queue.empty() && !(gop_queue.front()->msg_type == 9 && gop_queue.front()->is_video_keyframe())) {
        out.push_back(gop_queue.front());
        gop_queue.pop_front();
    }
    // the pool has its own locks
    for (SharedBuffer* f : out) buffer_cache.put_cache(f);
    // Positions count back from the newest frame, so dropping the front does not shift them. If 5
    // frames remain, a player at 4 still has its frame and one at 5 falls out.
    const size_t len = gop_queue.size();
    for (RTMPSession* p : players)
        if (p->has_gop() && (p->gop_position < 0 || static_cast<size_t>(p->gop_position) >= len)) fall_out(p);
}

// Its next frame has left the queue: it goes on from the live path, at the
// next key frame, and is not fed from the queue again.
void RTMPApplication::fall_out(RTMPSession* p) {
    p->set_gop(false);
    p->video_sent = false;
    // The -1 keeps the join loop in gop_video from picking this player again; add_publisher resets
    // it.
    p->gop_position = -1;
}

// Each GOP-fed player gets the frame at its distance behind the newest one;
// a player whose frame has left the queue goes on from the live path.
void RTMPApplication::gop_feed() {
    const size_t len = gop_queue.size();
    for (RTMPSession* p : players) {
        if (!p->has_gop() || p->paused) continue;
        if (p->gop_position >= 0 && static_cast<size_t>(p->gop_position) < len) {
            // With 10 frames queued and a position of 2, the player gets index 7. The position
            // stays the same while the queue grows by one, so each call moves the player on by one
            // frame. This holds only if gop_feed runs exactly once for each frame pushed.
            p->put_data(gop_queue[len - 1 - static_cast<size_t>(p->gop_position)]);
            continue;
        }
        fall_out(p);
    }
}

void RTMPApplication::gop_video(SharedBuffer* f, bool& kept) {
    // sequence headers go to each player on their own, never from the queue
    if (!video_known() || f->is_video_sequence_header()) return;
    const bool key = f->is_video_keyframe();
    if (key) {
        // A last_key_time of 0 means no key frame yet. Key frames at 2000 and 4000 give a duration
        // of 2000, and 49 frames between them give gop_frames 50. These figures are kept even when
        // the GOP cache is off.
        if (last_key_time != 0) gop_duration = f->timestamp - last_key_time;
        if (frames_since_key != 0) gop_frames = frames_since_key + 1;
        frames_since_key = 0;
        last_key_time = f->timestamp;
    } else {
        ++frames_since_key;
    }
    if (!Config::mEnableGop) return;
    if (key) {
        // keep the previous GOP for players still catching up in it
        while (gop_keyframes >= 2) gop_drop_front_gop();
    }
    // Tested before the push, so the queue can hold one frame more than mGopQueSize. If it holds a
    // single GOP, the drop empties it, and caching resumes at the next key frame.
    if (gop_queue.size() > static_cast<size_t>(Config::mGopQueSize)) {
        gop_log.print("%s drop gop queue(size: %d)", get_info().c_str(), static_cast<int>(gop_queue.size()));
        gop_drop_front_gop();
    }
    // the queue always starts at a key frame
    if (gop_queue.empty() && !key) return;
    kept = true;
    gop_queue.push_back(f);
    if (key) ++gop_keyframes;
    gop_feed();
    // On a key frame, dispatch_video has already started the waiting players from the live path,
    // so none need to join here.
    if (key) return;
    // players without video join at the newest cached key frame
    for (RTMPSession* p : players) {
        // Joining comes after gop_feed, so a player that joins now gets the key frame first and
        // not the newest frame ahead of it.
        if (p->has_gop() || p->paused || p->video_sent || p->gop_position < 0) continue;
        int passed = 0;
        for (size_t i = gop_queue.size(); i-- > 0; ++passed) {
            SharedBuffer* k = gop_queue[i];
            if (k->msg_type != 9 || !k->is_video_keyframe()) continue;
            p->set_gop(true);
            // The distance from the newest frame back to the key frame. In K v v v it is 3; after
            // the next push the queue has 5 frames and gop_feed reads index 5-1-3 = 1, the frame
            // right after K.
            p->gop_position = passed;
            // a GOP-fed player gets no live audio, so its AAC header comes here
            if (!audio_header.empty()) p->send_aachdr(audio_header, header_time(k->timestamp));
            p->send_spspps(video_header, k->timestamp);
            p->put_data(k);
            break;
        }
    }
}

void RTMPApplication::gop_audio(SharedBuffer* f, bool& kept) {
    // Audio is cached only behind a key frame, so an empty queue refuses it and the queue still
    // starts with video. The size limit is not tested here but at the next video frame.
    if (!Config::mEnableGop || !video_seen.load() || acodec.load() != 10 || gop_queue.empty()) return;
    kept = true;
    gop_queue.push_back(f);
    gop_feed();
}

void RTMPApplication::recycle_gop(bool all) {
    std::deque<SharedBuffer*> out;
    {
        CAutoLock g(app_mutex);
        if (all) {
            // Swapped out under the lock and returned to the pool after it. The timed call passes
            // false and only trims GOPs beyond the newest two.
            out.swap(gop_queue);
            gop_keyframes = 0;
        } else {
            while (gop_keyframes > 2) gop_drop_front_gop();
        }
    }
    for (SharedBuffer* f : out) buffer_cache.put_cache(f);
}

size_t RTMPApplication::gop_length() {
    CAutoLock g(app_mutex);
    return gop_queue.size();
}

// Call with app_mutex held, since no lock is taken here. The frames still belong to the queue, so
// the pointers are good only while the lock is held. The result is empty when no key frame is
// cached.
std::deque<SharedBuffer*> RTMPApplication::gop_since_key() const {
    std::deque<SharedBuffer*> out;
    if (!Config::mEnableGop) return out;
    for (size_t i = gop_queue.size(); i-- > 0;) {
        const SharedBuffer* f = gop_queue[i];
        if (f->msg_type == 9 && f->is_video_keyframe()) {
            out.assign(gop_queue.begin() + static_cast<std::ptrdiff_t>(i), gop_queue.end());
            break;
        }
    }
    return out;
}

uint32_t RTMPApplication::gop_keyframe_count() {
    CAutoLock g(app_mutex);
    return gop_keyframes;
}

// ---- metadata ----

bool RTMPApplication::meta_common(const AMFObject& meta, int& acodec_id, int& vcodec_id) {
    // The caller holds app_mutex. False tells both dispatch methods to stop, so metadata without a
    // publisher is neither stored nor sent.
    if (!publisher) return false;
    RtmpEncoder e;
    amf_write::write(&e, "onMetaData");
    amf_write::write(&e, meta);
    // Kept in encoded form, so add_player can give the same bytes to players that join later.
    meta_body = e.data;
    auto number = [&meta](const char* key, double& out) {
        auto it = meta.find(key);
        if (it == meta.end()) return false;
        if (it->second.type == AMF_NUMBER) out = it->second.value.number;
        else if (it->second.type == AMF_INTEGER) out = it->second.value.integer;
        else return false;
        return true;
    };
    double v;
    // "framerate" wins over "fps", which is read only if the first is missing or not numeric.
    if (number("framerate", v) || number("fps", v)) framerate = static_cast<int32_t>(v);
    // Metadata fills in a codec only while it still has its starting value, 0 for video and 17 for
    // audio, so it never replaces one taken from a sequence header. Negative values are refused
    // because converting them to unsigned is undefined.
    if (vcodec.load() == 0 && number("videocodecid", v) && v >= 0) vcodec.store(static_cast<uint32_t>(v));
    if (acodec.load() == 17 && number("audiocodecid", v) && v >= 0) acodec.store(static_cast<uint32_t>(v));
    AMFObject copy = meta;
    acodec_id = rtmp_get_codec_id(copy, "audiocodecid");
    vcodec_id = rtmp_get_codec_id(copy, "videocodecid");
    return true;
}

void RTMPApplication::dispatch_meta_1(const AMFObject& meta) {
    CAutoLock g(app_mutex);
    int a = -1, v = -1;
    if (!meta_common(meta, a, v)) return;
    for (RTMPSession* p : players) p->put_meta(meta_body);
    if (webrtc_pusher) webrtc_pusher->put_meta(meta_body);
    meta_forwards();
    for (RTMPOutput* o : outputs) o->put_meta(meta_body, a, v);
    // Metadata makes the stream ready for forwarding, unlike RTSP and SRT sources, which
    // add_publisher marks ready without it.
    if (!forward_ready && !reconnects.empty()) forward_ready = 1;
}

// Gives metadata to the outputs but not to current players, the gateway or the forwards. It is
// still stored, so players that join later receive it.
void RTMPApplication::dispatch_meta_0(const AMFObject& meta) {
    CAutoLock g(app_mutex);
    int a = -1, v = -1;
    if (!meta_common(meta, a, v)) return;
    for (RTMPOutput* o : outputs) o->put_meta(meta_body, a, v);
    if (!forward_ready && !reconnects.empty()) forward_ready = 1;
}

// ---- housekeeping and listings ----

// Idle publishers and players are closed by the RTMP listener's sweep, which
// covers every connection from accept on.
void RTMPApplication::time_loop() { recycle_gop(false); }

void RTMPApplication::get_player_count(std::deque<stream_online>& online) {
    // This overload takes no lock and relies on the caller holding app_mutex; the one below takes
    // it.
    online.push_back({"rtmp", static_cast<int>(players.size())});
    online.push_back({"fwd", static_cast<int>(forwards.size())});
    if (Config::mHasHls || Config::mHasDash) {
        int hls = 0, dash = 0;
        if (hls_dash_count) hls_dash_count(url, hls, dash);
        online.push_back({"hls", hls});
        online.push_back({"dash", dash});
    }
    for (RTMPOutput* o : outputs) o->count(online);
}

std::deque<std::string> RTMPApplication::get_player_count(bool none) {
    std::deque<std::string> out;
    if (none) return out;
    std::deque<stream_online> online;
    {
        CAutoLock g(app_mutex);
        get_player_count(online);
    }
    // Formatted after the lock is released; three players give "rtmp:3".
    for (const auto& s : online) out.push_back(s.name + ":" + std::to_string(s.count));
    return out;
}

rtmp_app_info RTMPApplication::get_all_session() {
    rtmp_app_info info;
    std::string task = buffer_cache.get_info("task: ");
    // Both getters take app_mutex themselves, so they must run before the lock below.
    info.audio = get_audio_attr();
    info.video = get_video_attr();
    CAutoLock g(app_mutex);
    // Without a publisher the stream fields keep their defaults, but outputs, players and forwards
    // are still listed further down.
    if (publisher) {
        info.app = this;
        info.frames_since_key = frames_since_key;
        info.gop_keyframes = gop_keyframes;
        info.gop_frames = gop_frames;
        info.last_key_time = last_key_time;
        info.gop_duration = gop_duration;
        info.task = task;
        info.record = publisher->record;
        info.type = kind_text(publisher->source.kind);
        info.rate = publisher->get_rate();
        info.duration = publisher->get_duration();
        get_player_count(info.online);
        const std::string address = publisher->get_url();
        info.nodes.push_back({kNodeRtmp, address, publisher->get_info(true)});
        if (Config::mHttpEnable || Config::mHttpSSL) {
            std::string u = address;
            const std::string flv = media_url::flv_url(Config::mHttpSSL, u, false, ".flv");
            info.nodes.push_back({kNodeHttpFlv, flv, "http-flv(obj: all, url: " + flv + ")"});
            // The working copy is set back to the full address before each call, so no link builds
            // on a change made for the one before.
            u = address;
            const std::string ws = media_url::flv_url(Config::mHttpSSL, u, true, ".flv");
            info.nodes.push_back({kNodeWsFlv, ws, "websock-flv(obj: all, url: " + ws + ")"});
            if (Config::mHasWebRtc) {
                u = address;
                const std::string wms = media_url::flv_url(true, u, false, ".wms");
                info.nodes.push_back({kNodeWebrtc, wms, "rtmp-webrtc(obj: all, url: " + wms + ")"});
            }
        }
        if (publisher->source.kind == 1)
            info.nodes.push_back({kNodeRtsp, publisher->source.url, "rtsp-src(obj: all, url: " + publisher->source.url + ")"});
        if (publisher->source.kind == 2)
            info.nodes.push_back({kNodeSrt, publisher->source.url, "srt-src(obj: all, url: " + publisher->source.url + ")"});
    }
    for (RTMPOutput* o : outputs) o->list(info.nodes);
    if (webrtc_pusher) info.nodes.push_back({kNodeWebrtc, webrtc_pusher->get_host(), webrtc_pusher->get_info(true)});
    // Up to eight players are listed one by one; from nine on, a single line gives the count and
    // keeps the listing short. Forwards follow the same rule.
    if (players.size() <= 8) {
        for (RTMPSession* p : players) info.nodes.push_back({kNodePlayer, "", p->get_info(true)});
    } else {
        info.nodes.push_back({kNodePlayer, "", "rtmp-player(obj: all, size: " + std::to_string(players.size()) + ")"});
    }
    if (forwards.size() <= 8) {
        for (RTMPPusher* p : forwards) info.nodes.push_back({kNodeForward, "", p->get_info(true)});
    } else {
        info.nodes.push_back({kNodeForward, "", "rtmp-forward(obj: all, size: " + std::to_string(forwards.size()) + ")"});
    }
    return info;
}
