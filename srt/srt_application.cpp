/*
 * Relays the messages of one SRT publisher to its players and, for an encoder, converts the same
 * stream into an RTMP hub stream on a worker thread. add_publish starts that worker. bridge_start
 * comes after it and registers the hub session, whose pointer convert_loop picks up through the
 * atomic m_hub. m_lock guards the publisher and the players, but it is released around registry
 * calls and around stopping the worker, so code that takes it again must check that the publisher
 * is still the same. To take a publisher down, run stop_thread first, then detach the hub session,
 * unregister it and delete it.
 */
#include "srt/srt_application.h"

#include <chrono>
#include <new>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "media/media_url.h"
#include "rtmp/rtmp_manager.h"
#include "rtmp/rtmp_session.h"
#include "srt/srt_bridge.h"
#include "srt/srt_connection.h"
#include "srt/srt_endpoint.h"

namespace {

// An idle stream's thread waits for data (stop_thread wakes it); the bound
// caps how long the thread's own keep-running check goes unseen.
constexpr int kIdleWaitMs = 100;
// How often an encoder waiting for its name in the hub asks whether the
// holder has left.
constexpr auto kRetakeEvery = std::chrono::milliseconds(500);

// The hub side of the bridge: the socketless publisher. One the hub closed
// (an RTMP publisher replacing it) is fed no more: its stream may be gone.
class HubSink : public SRTBridgeSink {
public:
    explicit HubSink(RTMPSession* hub) : m_hub(hub) {}
    void set_acodec(codec_id codec) override {
        if (!m_hub->is_closed()) m_hub->set_acodec(codec);
    }
    void set_vcodec(codec_id codec) override {
        if (!m_hub->is_closed()) m_hub->set_vcodec(codec);
    }
    void send_audio(const char* data, size_t size, rtmp_audio_hdr& hdr) override {
        if (!m_hub->is_closed()) m_hub->send_flv_audio(data, size, hdr);
    }
    void send_video(const char* data, size_t size, rtmp_video_hdr& hdr) override {
        if (!m_hub->is_closed()) m_hub->send_flv_video(data, size, hdr);
    }

private:
    RTMPSession* m_hub;
};

// The URL is derived from the endpoint on demand and not stored. Unregistering therefore works
// only while the publisher still exists and yields the URL that bridge registered.
bool hub_url_of(SRTEndpoint* s, media_url& address, std::string& url) {
    address = media_url();
    address.parse(s->get_url(true));
    url = address.rtmp_url();
    return !url.empty();
}

}  // namespace

SRTApplication::SRTApplication() = default;

SRTApplication::~SRTApplication() { m_initialised = false; }

void SRTApplication::inital(const std::string& url) {
    m_url = url;
    m_initialised = true;
    // A second call replaces the URL but keeps the mutex that may already be in use.
    if (!m_lock.is_init()) m_lock.init();
}

// Works in two locked steps with stop_thread between them, because stop_thread takes the same lock
// and the worker needs it to finish.
void SRTApplication::unInital() {
    SRTEndpoint* pub;
    std::deque<SRTEndpoint*> players;
    {
        CAutoLock g(m_lock);
        pub = m_publisher;
    }
    if (pub) stop_thread(pub);
    RTMPSession* hub = nullptr;
    std::string hub_url;
    {
        CAutoLock g(m_lock);
        // Read again, since the publisher may have changed while the lock was free.
        pub = m_publisher;
        m_publisher = nullptr;
        players.swap(m_players);
        // The exchange hands the session to one owner: whichever of this, del_publish and
        // end_ingest comes first gets the pointer, the others get null.
        hub = m_hub.exchange(nullptr);
        if (hub && pub) {
            media_url address;
            // Has to happen before the publisher is deleted below, as the URL comes from it.
            hub_url_of(pub, address, hub_url);
        }
    }
    if (hub) {
        // Unregistered before the delete, so the registry does not keep a pointer to a freed
        // session.
        rtmpManager.delete_publisher(hub_url, hub);
        delete hub;
    }
    // Socket -1 marks the hub's converter, which is not deleted here.
    if (pub && pub->get_sock() != -1) delete pub;
    for (SRTEndpoint* p : players) delete p;
}

void SRTApplication::add_publish(SRTEndpoint* s) {
    CAutoLock g(m_lock);
    m_publisher = s;
    s->set_application(this);
    // A converter (socket -1) is not bridged: its data already comes from the hub and would be fed
    // back into it.
    m_bridging = Config::mHasSrtRtmp && s->get_sock() != -1;
    // Started with the lock held. convert_loop takes the lock first, so it cannot look up the
    // publisher before this call has finished setting it.
    if (m_bridging) start_thread();
}

bool SRTApplication::del_publish(SRTEndpoint* s, RTMPSession** hub) {
    CAutoLock g(m_lock);
    // A late call for an endpoint that has already been replaced changes nothing.
    if (m_publisher != s) return false;
    RTMPSession* h = m_hub.exchange(nullptr);
    if (hub) *hub = h;
    m_publisher = nullptr;
    m_bridging = false;
    m_waitsHub.store(false);
    // The next publisher's pictures do not continue this one's, so the players wait for a key
    // picture again.
    for (SRTEndpoint* p : m_players) p->waits_key = true;
    return true;
}

void SRTApplication::add_player(SRTEndpoint* s) {
    CAutoLock g(m_lock);
    for (SRTEndpoint* p : m_players)
        if (p == s) return;
    s->set_application(this);
    s->waits_key = true;
    m_players.push_back(s);
}

// Only takes the endpoint out of the list; deleting it is left to the caller.
bool SRTApplication::del_player(SRTEndpoint* s) {
    CAutoLock g(m_lock);
    for (auto it = m_players.begin(); it != m_players.end(); ++it) {
        if (*it == s) {
            m_players.erase(it);
            return true;
        }
    }
    return false;
}

bool SRTApplication::has_publish() {
    CAutoLock g(m_lock);
    return m_publisher != nullptr;
}

bool SRTApplication::has_player(bool lock) {
    // Reads the list unguarded, so the caller must already keep others from changing it.
    if (!lock) return !m_players.empty();
    CAutoLock g(m_lock);
    return !m_players.empty();
}

bool SRTApplication::is_rtmp() {
    CAutoLock g(m_lock);
    return m_publisher && m_publisher->get_sock() == -1;
}

// Both conditions are read under one lock and hold for that moment only; a publisher or player may
// be added right after the return.
bool SRTApplication::can_recycle() {
    CAutoLock g(m_lock);
    return !m_publisher && m_players.empty();
}

bool SRTApplication::is_bridging() {
    CAutoLock g(m_lock);
    return m_bridging;
}

void SRTApplication::get_player_count(int& count) {
    CAutoLock g(m_lock);
    count = static_cast<int>(m_players.size());
}

int SRTApplication::get_player_count() {
    int n = 0;
    get_player_count(n);
    return n;
}

std::deque<rtmp_node> SRTApplication::get_all_session() {
    std::deque<rtmp_node> out;
    CAutoLock g(m_lock);
    if (m_publisher) out.push_back(rtmp_node{kNodeRtmp, m_publisher->get_url(true), m_publisher->get_info(false)});
    // Up to 8 players get a node of their own, more share one summary node. With a publisher, 8
    // players give 9 nodes and 9 players give 2.
    if (m_players.size() <= 8) {
        for (SRTEndpoint* p : m_players) out.push_back(rtmp_node{kNodePlayer, std::string(), p->get_info(false)});
    } else {
        out.push_back(rtmp_node{kNodePlayer, std::string(),
                                "srt-player(obj: all, size: " + std::to_string(m_players.size()) + ")"});
    }
    return out;
}

void SRTApplication::process_srt(const char* data, int len, unsigned char type, bool key, const std::string* tables) {
    CAutoLock g(m_lock);
    for (SRTEndpoint* p : m_players) {
        // Only type 9 waits for a key. A player that has just joined gets type 8 at once, skips
        // type 9 pieces until one has key set, then gets the tables followed by that piece.
        if (type == 9 && p->waits_key) {
            if (!key) continue;
            p->waits_key = false;
            if (tables && !tables->empty()) p->handle_output(tables->data(), static_cast<int>(tables->size()));
        }
        p->handle_output(data, len);
    }
}

void SRTApplication::start_thread() {
    if (m_workerRunning) return;
    m_workerRunning = true;
    // Set before the worker starts, so that the connection is already queueing when the loop first
    // asks for data.
    if (auto* c = dynamic_cast<SRTConnection*>(m_publisher)) c->queueing.store(true, std::memory_order_release);
    m_worker.start([this](std::function<int()>& check) { convert_loop(check); });
}

void SRTApplication::stop_thread(SRTEndpoint* s) {
    {
        CAutoLock g(m_lock);
        // Makes repeated calls harmless, as well as calls for a converter, which has no worker.
        if (m_publisher != s || !m_workerRunning) return;
    }
    // the loop takes this lock for its queue hand-over: not held here
    m_worker.stopping.store(true, std::memory_order_seq_cst);
    // The stop flag is set before the wake, so a loop roused from wait_data sees it at its next
    // check and does not go back to waiting.
    if (auto* c = dynamic_cast<SRTConnection*>(s)) c->wake();
    m_worker.stop();
    CAutoLock g(m_lock);
    m_workerRunning = false;
    if (auto* c = dynamic_cast<SRTConnection*>(s)) {
        c->queueing.store(false, std::memory_order_release);
        std::deque<cache_buffer*> left;
        // The worker no longer empties the queue, so the buffers still in it are given back here,
        // just as the loop does after using them.
        c->get_data(left);
        for (cache_buffer* b : left) c->put_cache(b);
    }
}

RTMPSession* SRTApplication::end_ingest(std::string& hub_url) {
    SRTEndpoint* pub;
    {
        CAutoLock g(m_lock);
        pub = m_publisher;
    }
    if (!pub) return nullptr;
    stop_thread(pub);
    CAutoLock g(m_lock);
    // If another publisher came in while the lock was free, its hub session is not this caller's
    // to take.
    if (m_publisher != pub) return nullptr;
    // From here bridge returns early for this publisher, so it is not registered in the hub again.
    m_bridging = false;
    m_waitsHub.store(false);
    RTMPSession* hub = m_hub.exchange(nullptr);
    if (hub) {
        media_url address;
        hub_url_of(pub, address, hub_url);
    }
    return hub;
}

void SRTApplication::bridge_start(SRTEndpoint* s) { bridge(s, false); }

// Checks the publisher under the lock, talks to the registry without it, then checks again before
// publishing the session in m_hub.
void SRTApplication::bridge(SRTEndpoint* s, bool retry) {
    {
        CAutoLock g(m_lock);
        if (m_publisher != s || !m_bridging) return;
    }
    media_url address;
    std::string url;
    hub_url_of(s, address, url);
    const std::string apps = Config::mAppLive + "," + Config::mAppRec;
    if (url.empty() || !rtmp_valid_url(url, apps)) {
        log_info("srt-app(%p) to rtmp-publisher failed.(bad url, %s)", static_cast<void*>(this), url.c_str());
        // m_waitsHub is not set here: a bad URL would not improve by asking again, unlike a name
        // that is taken.
        return;
    }
    if (rtmpManager.has_publisher(url)) {
        if (!retry) log_info("srt-app(%p) to rtmp-publisher failed.(exist, %s)", static_cast<void*>(this), url.c_str());
        // last: from here on the conversion thread asks again
        m_waitsHub.store(true);
        return;
    }
    auto* hub = new (std::nothrow) RTMPSession(0, nullptr);
    if (!hub) {
        if (!retry) log_info("srt-app(%p) to rtmp-publisher failed.(no memory)", static_cast<void*>(this));
        return;
    }
    rtmp_src_type src;
    src.kind = 2;
    src.url = s->get_url(true);
    hub->set_appsrc(src, address);
    // This call decides who gets the name. The has_publisher check above only saves creating a
    // session that would be refused.
    if (!rtmpManager.add_publisher(url, hub, true)) {
        // another publisher took the stream since the check
        if (!retry) log_info("srt-app(%p) to rtmp-publisher failed.(exist, %s)", static_cast<void*>(this), url.c_str());
        delete hub;
        m_waitsHub.store(true);
        return;
    }
    {
        CAutoLock g(m_lock);
        if (m_publisher == s) {
            // The release store pairs with the acquire load in convert_loop, so the worker sees a
            // fully set up session.
            m_hub.store(hub, std::memory_order_release);
            m_waitsHub.store(false);
            if (retry)
                log_info("srt-app(%p) to rtmp-publisher took over.(free, %s)", static_cast<void*>(this), url.c_str());
            return;
        }
    }
    // Reached when the publisher left during the registration. m_hub was not set, so the session
    // is undone here.
    rtmpManager.delete_publisher(url, hub);
    delete hub;
}

void SRTApplication::heartbeat() {
    // The lock keeps endpoints from being removed from the lists during the walk.
    CAutoLock g(m_lock);
    if (m_publisher) m_publisher->max_idle();
    for (SRTEndpoint* p : m_players) p->max_idle();
}

void SRTApplication::time_loop() { heartbeat(); }

void SRTApplication::convert_loop(std::function<int()>& check) {
    SRTConnection* pub = nullptr;
    {
        CAutoLock g(m_lock);
        // The pointer is used without the lock from here on, which relies on stop_thread running
        // before the publisher is removed or deleted.
        pub = dynamic_cast<SRTConnection*>(m_publisher);
    }
    if (!pub) return;
    // the bridge lives as long as this publisher: a later publisher of the
    // same stream starts with its own headers and base
    RTMPSession* fed = nullptr;
    SRTBridge* bridge = nullptr;
    HubSink* sink = nullptr;
    std::deque<cache_buffer*> batch;
    auto asked = std::chrono::steady_clock::now();
    while (!m_worker.stopping.load(std::memory_order_acquire) && (!check || check())) {
        if (m_waitsHub.load(std::memory_order_relaxed)) {
            const auto now = std::chrono::steady_clock::now();
            // The time counts from the start of the thread, so the first retry comes after 500 ms
            // at the earliest. An idle stream gets here too, since its wait ends after at most 100
            // ms.
            if (now - asked >= kRetakeEvery) {
                asked = now;
                this->bridge(pub, true);
            }
        }
        pub->get_data(batch);
        if (batch.empty()) {
            pub->wait_data(kIdleWaitMs);
            continue;
        }
        RTMPSession* hub = m_hub.load(std::memory_order_acquire);
        // A new session needs codec calls and headers of its own, so parser and sink are rebuilt.
        // The old session may be freed by now; its pointer is only compared.
        if (hub != fed) {
            delete bridge;
            delete sink;
            bridge = nullptr;
            sink = nullptr;
            fed = hub;
            if (hub) {
                sink = new (std::nothrow) HubSink(hub);
                if (sink) bridge = new (std::nothrow) SRTBridge(*sink, pub->get_url(true));
            }
        }
        for (cache_buffer* b : batch) {
            // Without a hub session the data is dropped, but the buffers still go back to the
            // connection, so the queue keeps draining.
            if (bridge && b->length > b->offset)
                bridge->input(b->data + b->offset, static_cast<size_t>(b->length - b->offset));
            pub->put_cache(b);
        }
        batch.clear();
    }
    // The bridge holds a reference to the sink, so it goes first.
    delete bridge;
    delete sink;
}
