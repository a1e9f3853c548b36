// Forward management of a stream application.
#include <sys/time.h>

#include <algorithm>
#include <cstdlib>

#include "core/log.h"
#include "hub/rtmp_application.h"
#include "net/address.h"
#include "rtmp/center_link.h"
#include "rtmp/rtmp_manager.h"
#include "rtmp/rtmp_session.h"

namespace {

void queue_rule(std::deque<rtmp_reconnect>& out, const rtmp_vhost& rule) {
    for (const auto& f : rule.forwards) {
        rtmp_reconnect r;
        r.rtmps = f.rtmps;
        r.full_url = rule.full_url;
        r.url = f.url;
        r.rewrite = f.rewrite;
        out.push_back(r);
    }
}

// the peer's address without its port
std::string peer_host(const std::string& peer) {
    if (!peer.empty() && peer[0] == '[') {
        auto rb = peer.find(']');
        return rb == std::string::npos ? std::string() : peer.substr(1, rb - 1);
    }
    auto c = peer.rfind(':');
    return c == std::string::npos ? std::string() : peer.substr(0, c);
}

// one gateway attempt at a time: a slow gateway must not be dialled again
// by the next pass while the first is still connecting
bool gateway_wanted(const RTMPPusher* current, bool pending) {
    return !Config::mHasWebRtc && !current && !pending && !Config::mWebRtcHost.empty();
}

}  // namespace

void (*RTMPApplication::policy_hook)(rtmp_rule_map&, rtmp_rule_map&) = nullptr;
bool (*RTMPApplication::forward_now)(std::deque<rtmp_forward_job>&) = nullptr;

// under app_mutex, with a publisher
rtmp_forward_job RTMPApplication::forward_job(const rtmp_reconnect& e, const std::string& tag) const {
    rtmp_forward_job job;
    job.app_url = url;
    job.tag = tag;
    job.publisher = publisher;
    job.target = e;
    job.rewrite = e.rewrite;
    // Only job.rewrite gets the stream name; job.target keeps the bare form, so a requeued target
    // is not completed twice. Rewrite "live" with stream "cam1" becomes "live/cam1"; under a
    // full_url rule it stays "live".
    if (!job.rewrite.empty() && !e.full_url) job.rewrite += "/" + publisher->get_stream();
    job.stream = publisher->get_stream();
    job.conninfo = publisher->connect_props;
    job.metadata = publisher->metadata;
    return job;
}

// Only fills reconnects; collect_forward dials on a later pass. A vhost rule and a url rule may
// both match, and then the targets of both are queued.
void RTMPApplication::init_forward(RTMPSession* session) {
    rtmp_rule_map urls, vhosts;
    if (policy_hook) policy_hook(urls, vhosts);
    auto v = vhosts.find(session->get_tcurl());
    if (v != vhosts.end()) {
        if (v->second.full_url)
            log_info("%s do you config wrong forward vhost(%s)???", get_info().c_str(), v->first.c_str());
        queue_rule(reconnects, v->second);
    }
    auto u = urls.find(session->get_url());
    if (u != urls.end()) {
        if (!u->second.full_url)
            log_info("%s do you config wrong forward url(%s)???", get_info().c_str(), u->first.c_str());
        queue_rule(reconnects, u->second);
    }
}

// Sees installed pushers only. Queued targets are in reconnects and ordered ones being dialled in
// m_ordering, which a caller has to check itself. Needs app_mutex.
bool RTMPApplication::has_forward(const rtmp_reconnect& target) const {
    for (const RTMPPusher* p : forwards)
        if (p->is_match(target)) return true;
    return false;
}

void RTMPApplication::timer_tryforward() {
    if (forward_due) return;
    timeval now{};
    gettimeofday(&now, nullptr);
    // Age in milliseconds. The microsecond part may be negative and the sum still holds: created
    // at 10.9 s and now 12.1 s gives 2000 - 800 = 1200.
    const int64_t age = int64_t(now.tv_sec - created.tv_sec) * 1000 + (now.tv_usec - created.tv_usec) / 1000;
    if (forward_delay > age) return;
    if (!reconnects.empty() || gateway_wanted(webrtc_pusher, webrtc_pending)) forward_due = 1;
}

void RTMPApplication::collect_forward(std::deque<rtmp_forward_job>& jobs, std::deque<RTMPPusher*>& dead) {
    CAutoLock g(app_mutex);
    for (auto it = forwards.begin(); it != forwards.end();) {
        if ((*it)->is_close()) {
            // The target is queued again in time for this same pass. Its pusher must leave the
            // list first, or has_forward below could still count the target as served.
            reconnects.push_back((*it)->get_vhost());
            log_info("%s recycle forward(%p)!", get_info().c_str(), static_cast<void*>(*it));
            dead.push_back(*it);
            it = forwards.erase(it);
        } else {
            ++it;
        }
    }
    timer_tryforward();
    if (!forward_ready && !forward_due) return;
    // Returning before the swap keeps the queue and forward_due as they are until there is a
    // publisher to copy from.
    if (!publisher) return;
    const std::string tag = get_info();
    const std::string name = publisher->get_stream();
    const AMFObject& props = publisher->connect_props;
    if (gateway_wanted(webrtc_pusher, webrtc_pending)) {
        rtmp_forward_job job;
        job.app_url = url;
        job.tag = tag;
        job.publisher = publisher;
        job.webrtc = true;
        job.gateway = Config::mWebRtcHost[size_t(rand()) % Config::mWebRtcHost.size()];
        job.target.url = job.gateway.rtmp;
        job.stream = name;
        job.conninfo = props;
        job.metadata = publisher->metadata;
        jobs.push_back(std::move(job));
        webrtc_pending = true;
    }
    std::deque<rtmp_reconnect> work;
    // The swap empties the queue, so an entry skipped below is dropped. One that is handed out
    // comes back through requeue_forward after a failure, or when its pusher closes.
    work.swap(reconnects);
    for (auto& e : work) {
        if (e.tries == 0 || has_forward(e)) continue;
        // the same target queued twice (policy refresh, a new publisher)
        // would be built twice in one pass
        bool twice = false;
        for (const auto& j : jobs)
            twice = twice || (j.app_url == url && j.target.url == e.url && j.target.rewrite == e.rewrite);
        if (twice) continue;
        bool filtered = false;
        auto lc = props.find("lumen_castd");
        if (lc != props.end()) {
            if (lc->second.type != AMF_STRING || !lc->second.value.string) {
                filtered = true;
            } else {
                const std::string key =
                    peer_host(Ferrolite::addr2str(publisher->m_peer)) + ":" + *lc->second.value.string;
                if (e.url.find(key) != std::string::npos) {
                    // every remaining try is spent here, one line each
                    for (; e.tries > 0; --e.tries) log_info("%s filter loopback forward(%s)", tag.c_str(), key.c_str());
                    filtered = true;
                }
            }
        }
        if (filtered) continue;
        // The try is spent before the copy, so the job carries what is left: a target with 2 tries
        // goes out with 1, then with 0, and a failure at 0 ends it in requeue_forward.
        --e.tries;
        jobs.push_back(forward_job(e, tag));
    }
    forward_due = 0;
}

bool RTMPApplication::add_forward(RTMPPusher* pusher, const RTMPSession* expected) {
    CAutoLock g(app_mutex);
    // Cleared before the publisher check: a refused result must end the mark too, or later orders
    // for this url would be turned down as already under way.
    auto o = std::find(m_ordering.begin(), m_ordering.end(), pusher->get_vhost().url);
    if (o != m_ordering.end()) m_ordering.erase(o);
    // The pusher was built from the connect properties and metadata of `expected`, so it must not
    // carry another publisher's frames.
    if (!publisher || publisher != expected) return false;
    forwards.push_back(pusher);
    log_info("%s add forward(%p)", get_info().c_str(), static_cast<void*>(pusher));
    return true;
}

bool RTMPApplication::add_webrtc(RTMPPusher* pusher, const RTMPSession* expected) {
    CAutoLock g(app_mutex);
    // Reset before the checks, and for a null pusher too, so that a failed attempt lets a later
    // pass pick a gateway again.
    webrtc_pending = false;
    if (!pusher || !publisher || publisher != expected || webrtc_pusher) return false;
    webrtc_pusher = pusher;
    return true;
}

void RTMPApplication::destroy_webrtc(RTMPPusher** slot) {
    if (!slot || !*slot) return;
    rtmpManager.del_webrtc(url);
    (*slot)->disconnect();
    delete *slot;
    *slot = nullptr;
}

void RTMPApplication::requeue_forward(const rtmp_reconnect& target, const RTMPSession* expected) {
    CAutoLock g(app_mutex);
    auto o = std::find(m_ordering.begin(), m_ordering.end(), target.url);
    if (o != m_ordering.end()) m_ordering.erase(o);
    if (!publisher || publisher != expected) return;
    if (target.tries <= 0) {
        log_error("%s forward(%s) given up: its last try failed", get_info().c_str(), target.url.c_str());
        return;
    }
    reconnects.push_front(target);
}

bool RTMPApplication::exec_forward_task(const Ferrolite::center_task& task) {
    rtmp_reconnect e;
    e.rtmps = task.task_ssl;
    e.ordered = true;
    e.url = task.task_forward;
    e.rewrite = task.task_rewrite;
    CAutoLock g(app_mutex);
    for (const auto& r : reconnects)
        if (r.url == e.url) return false;
    if (has_forward(e)) return false;
    if (std::find(m_ordering.begin(), m_ordering.end(), e.url) != m_ordering.end()) return false;
    log_info("%s exec forward task(%s)", get_info().c_str(), e.url.c_str());
    // a stream that came as a forward goes through the pass and its loop filter
    if (forward_now && publisher && publisher->connect_props.find("lumen_castd") == publisher->connect_props.end()) {
        // The copy has its try spent; `e` keeps the full count for the queue below, in case the
        // attempt is not taken.
        rtmp_reconnect now = e;
        --now.tries;
        std::deque<rtmp_forward_job> jobs;
        jobs.push_back(forward_job(now, get_info()));
        if (forward_now(jobs)) {
            // Marking after the hand-over is in time: app_mutex is still held, and add_forward and
            // requeue_forward need it before they look for the mark.
            m_ordering.push_back(e.url);
            return true;
        }
    }
    forward_due = 1;
    reconnects.push_back(e);
    return true;
}

size_t RTMPApplication::pending_forward_count() {
    CAutoLock g(app_mutex);
    return reconnects.size();
}

void RTMPApplication::refresh_forward(rtmp_rule_map& url_rules, rtmp_rule_map& vhost_rules) {
    // Pushers are unlinked under the lock and closed after its release, so a disconnect does not
    // hold up other users of app_mutex.
    std::deque<RTMPPusher*> stopped;
    {
        CAutoLock g(app_mutex);
        if (!publisher) return;
        std::deque<rtmp_reconnect> wanted;
        auto v = vhost_rules.find(publisher->get_tcurl());
        if (v != vhost_rules.end()) {
            // The kind of rule decides full_url here, whatever the map says, and with it whether
            // forward_job appends the stream name. This writes to the caller's map.
            v->second.full_url = false;
            queue_rule(wanted, v->second);
        }
        auto u = url_rules.find(publisher->get_url());
        if (u != url_rules.end()) {
            u->second.full_url = true;
            queue_rule(wanted, u->second);
        }
        for (const auto& w : wanted) {
            if (has_forward(w)) continue;
            forward_due = 1;
            // The target may already be waiting in reconnects; collect_forward drops the second
            // copy.
            reconnects.push_back(w);
            log_info("%s dynamic add forward(%s)", get_info().c_str(), w.url.c_str());
        }
        for (auto it = forwards.begin(); it != forwards.end();) {
            // an ordered push feeds another node's players: not the policy's to stop
            bool keep = (*it)->get_vhost().ordered;
            for (const auto& w : wanted) keep = keep || (*it)->is_match(w);
            if (keep) {
                ++it;
            } else {
                stopped.push_back(*it);
                it = forwards.erase(it);
            }
        }
    }
    for (RTMPPusher* p : stopped) {
        log_info("%s dynamic recycle forward(%p)!", get_info().c_str(), static_cast<void*>(p));
        p->disconnect();
        delete p;
    }
}

size_t RTMPApplication::forward_count() {
    CAutoLock g(app_mutex);
    return forwards.size();
}

void RTMPApplication::drop_forwards() {
    // the pushers' callbacks never take this lock, so closing here is safe
    for (RTMPPusher* p : forwards) {
        log_info("%s delete forward(%p)!", get_info().c_str(), static_cast<void*>(p));
        p->disconnect();
        delete p;
    }
    forwards.clear();
}

// Pushers are fed like players: no AAC frame before its header, a changed
// header again before the frame that carries it.
void RTMPApplication::feed_forward_audio(SharedBuffer* f, bool known) {
    if (forwards.empty() || !known) return;
    const bool vseen = video_seen.load();
    const uint32_t codec = acodec.load();
    const bool pcm = codec == 7 || codec == 8;
    for (RTMPPusher* p : forwards) {
        if (p->is_close() || !p->is_ready()) continue;
        // In a stream with video, audio waits until feed_forward_video has started the pusher on a
        // key frame; an audio-only stream goes out at once.
        if (vseen && !p->video_sent) continue;
        if ((audio_changed || !p->audio_sent) && !audio_header.empty()) {
            p->audio_sent = true;
            p->put_audio(audio_header, f->timestamp);
        }
        // Codecs 7 and 8 go out without a header, so audio_sent may stay false for them.
        if (p->audio_sent || pcm) p->put_data(f);
    }
}

void RTMPApplication::feed_forward_video(SharedBuffer* f, bool known, bool key, bool is_header) {
    if (forwards.empty() || !known) return;
    for (RTMPPusher* p : forwards) {
        if (p->is_close() || !p->is_ready()) continue;
        if (!p->video_sent) {
            // A pusher starts on a key frame, since later frames build on pictures the target must
            // have. The cached header goes ahead of it with the same timestamp, unless the frame
            // is itself a header.
            if (!key) continue;
            p->video_sent = true;
            if (!video_header.empty() && !is_header) p->put_video(video_header, f->timestamp);
            log_info("%s inital video spspps!", p->get_info(false).c_str());
        } else if (video_changed && !is_header && !video_header.empty()) {
            p->put_video(video_header, f->timestamp);
        }
        p->put_data(f);
    }
}

void RTMPApplication::meta_forwards() {
    for (RTMPPusher* p : forwards)
        if (!p->is_close() && p->is_ready()) p->put_meta(meta_body);
}
