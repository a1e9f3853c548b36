/*
 * Carries one RTSP stream from its publisher to its players and, when bridging is on, to an RTMP
 * publisher in the hub. Packets arrive on the UDP pair or interleaved in the publisher's
 * connection, and one ingest thread takes them from either queue. Under m_lock it stamps each
 * matching packet with the track's SSRC and sends it to the active subscriptions; then, with the
 * lock released, it hands the record to the converter or back to the pool. set_sdp fills the
 * tracks and a configuration with a generation number, which the ingest thread compares before
 * converting. The thread has to be stopped before the hub publisher is detached, because it reads
 * m_hub without the lock.
 */
#include "rtsp/rtsp_application.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <new>

#include "core/config.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/result.h"
#include "net/address.h"
#include "net/base_sock.h"
#include "rtmp/rtmp_manager.h"
#include "rtmp/rtmp_session.h"
#include "rtsp/rtsp_session.h"

using Ferrolite::udp_event;

namespace {

std::string lower(std::string s) {
    // tolower is undefined for negative values, so a char above 127 must pass through unsigned
    // char first.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// the text after the first ":" of a control attribute
std::string control_name(const sdp_value& line) {
    std::string v = line.get_value(0UL);
    size_t c = v.find(':');
    return c == std::string::npos ? std::string() : v.substr(c + 1);
}

// Compares addresses only, not ports, so a publisher may send from any port of its host. Both
// sides go through addr_unmap first, so that one host seen in two address forms still compares
// equal. A family other than IPv4 or IPv6 matches nothing.
bool same_host(const sockaddr_storage& a, const sockaddr_storage& b) {
    sockaddr_storage x{}, y{};
    Ferrolite::addr_unmap(a, x);
    Ferrolite::addr_unmap(b, y);
    if (x.ss_family != y.ss_family) return false;
    if (x.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(x).sin_addr.s_addr == reinterpret_cast<const sockaddr_in&>(y).sin_addr.s_addr;
    if (x.ss_family == AF_INET6)
        return memcmp(&reinterpret_cast<const sockaddr_in6&>(x).sin6_addr, &reinterpret_cast<const sockaddr_in6&>(y).sin6_addr,
                      sizeof(in6_addr)) == 0;
    return false;
}

// how long an idle ingest thread sleeps before it looks at keep() again
constexpr int kIngestIdleMs = 100;
// How often a publisher waiting for its name in the hub asks whether the
// holder has left.
constexpr auto kRetakeEvery = std::chrono::milliseconds(500);

// NAL types 5, 7 and 8 are the IDR slice, SPS and PPS: the points where a decoder can start.
bool h264_key_unit(uint8_t type) { return type == 5 || type == 7 || type == 8; }
// NAL types 16 to 23 are the random access pictures, 32 to 34 the VPS, SPS and PPS.
bool h265_key_unit(uint8_t type) { return (type >= 16 && type <= 23) || (type >= 32 && type <= 34); }

}  // namespace

// Tells whether an RTP packet begins a key picture or its parameter sets, which is where a waiting
// player may join. It steps over the RTP header, then looks into the single unit, aggregate or
// first fragment. Malformed or truncated input gives false, so the player just keeps waiting.
bool rtsp_rtp_keystart(codec_id codec, const uint8_t* p, size_t n) {
    if (!p || n < 12 || (p[0] >> 6) != 2) return false;
    // The low four bits count 4-byte CSRC entries: with 2 of them the payload starts at 12 + 8 =
    // 20.
    size_t off = 12 + 4u * (p[0] & 0x0f);
    if (p[0] & 0x10) {
        if (n < off + 4) return false;
        // The extension has a 4-byte header whose last two bytes give its length in 32-bit words,
        // so a length of 1 moves the offset by 8.
        off += 4 + 4u * ((size_t{p[off + 2]} << 8) | p[off + 3]);
    }
    if (off >= n) return false;
    size_t end = n;
    if (p[0] & 0x20) {
        // The last byte counts the padding, itself included. Checking it against n - off keeps the
        // subtraction from passing the payload start; padding that fills the whole payload is
        // caught by the off >= end test below.
        const uint8_t pad = p[n - 1];
        if (pad > n - off) return false;
        end = n - pad;
    }
    if (off >= end) return false;
    const uint8_t* u = p + off;
    const size_t len = end - off;
    if (codec == CODEC_H264) {
        const uint8_t t = u[0] & 0x1f;
        // Types 1 to 23 are a single unit, so the first payload byte is its own header.
        if (t >= 1 && t <= 23) return h264_key_unit(t);
        if (t == 24) {  // STAP-A: 16-bit size, unit
            // The condition i + 2 < len guarantees the size field and at least one byte of the
            // unit. With bytes 78 00 02 67 xx, i is 1, sz is 2, the type is read from u[3], and
            // the next size would be at 5.
            for (size_t i = 1; i + 2 < len;) {
                const size_t sz = (size_t{u[i]} << 8) | u[i + 1];
                if (sz == 0 || i + 2 + sz > len) return false;
                if (h264_key_unit(u[i + 2] & 0x1f)) return true;
                i += 2 + sz;
            }
            return false;
        }
        // FU-A: the second byte holds the start bit and the real type. Only the first fragment
        // counts, since a player joining at a later one would miss the head of the unit.
        if (t == 28) return len >= 2 && (u[1] & 0x80) && h264_key_unit(u[1] & 0x1f);
        return false;
    }
    if (codec == CODEC_H265) {
        if (len < 2) return false;
        // The H.265 unit header is two bytes, with the type in bits 1 to 6 of the first.
        const uint8_t t = (u[0] >> 1) & 0x3f;
        if (t < 48) return h265_key_unit(t);
        if (t == 48) {  // aggregation packet: 16-bit size, unit (no DONL)
            for (size_t i = 2; i + 2 < len;) {
                const size_t sz = (size_t{u[i]} << 8) | u[i + 1];
                // A unit shorter than its own two-byte header is malformed, and a size running
                // past the payload would read outside it.
                if (sz < 2 || i + 2 + sz > len) return false;
                if (h265_key_unit((u[i + 2] >> 1) & 0x3f)) return true;
                i += 2 + sz;
            }
            return false;
        }
        // Fragmentation unit: the third byte has the start bit and a 6-bit type, so 0x93 is the
        // first fragment of type 19, an IDR picture.
        if (t == 49) return len >= 3 && (u[2] & 0x80) && h265_key_unit(u[2] & 0x3f);
        return false;
    }
    return false;
}

void rtsp_udp_port::set_source(const sockaddr_storage* host) {
    // The address is written before the release store, so a receiving thread that loads true in
    // handleInput also sees the complete address. A null host only turns keeping off.
    if (host) m_source = *host;
    m_keep.store(host != nullptr, std::memory_order_release);
}

int rtsp_udp_port::handleInput(udp_event& ev) {
    if (!m_keep.load(std::memory_order_acquire) || !same_host(ev.peer, m_source)) {
        // A refused datagram still owns a record from the pool, so it has to be given back here.
        put_cache(&ev);
        return 0;
    }
    return RTPUdpServer::handleInput(ev);
}

RTSPApplication::RTSPApplication() {
    m_lock.init();
    m_rtp.getParse().setproxy(true);
    m_rtcp.getParse().setproxy(true);
    // Only the RTP parser rings the bell, because rtsp_udp_dispatch drains that queue alone;
    // nothing here reads the RTCP one.
    m_rtp.getParse().set_bell(&m_bell);
    m_rtp.set_name("rtsp rtp");
    m_rtcp.set_name("rtsp rtcp");
}

RTSPApplication::~RTSPApplication() {
    // The ingest thread works on m_rtp's queue and records, so it ends before the ports close.
    stop_ingest_thread();
    if (m_rtpPort.load() != 0) stop_udp();
}

void RTSPApplication::inital(const std::string& url) {
    m_url = url;
    m_inited = true;
    // Both sinks look up m_hub at each call, so the converter is wired once and follows whichever
    // hub publisher is attached. With none attached they return -1.
    m_toHub.init_rtmp(
        [this](const char* p, size_t n, rtmp_audio_hdr& h) { return m_hub && m_hub->send_flv_audio(p, n, h) ? 0 : -1; },
        [this](const char* p, size_t n, rtmp_video_hdr& h) { return m_hub && m_hub->send_flv_video(p, n, h) ? 0 : -1; });
    m_toHub.set_recycle([this](udp_event* ev) { m_rtp.put_cache(ev); });
}

udp_event* RTSPApplication::alloc_record() {
    udp_event* ev = m_rtp.get_cache(0);
    // before the pair is open the list is missing: a record of its own,
    // which put_cache deletes when no list takes it
    if (!ev) ev = safe_new<udp_event>();
    return ev;
}

void RTSPApplication::add_publish(RTSPSession* session) {
    CAutoLock g(m_lock);
    m_publisher = session;
    // interleaved RTP lands in the records UDP RTP uses, and goes back there
    session->get_parse()->set_alloc([this]() { return alloc_record(); }, [this](udp_event* ev) { m_rtp.put_cache(ev); });
    session->get_parse()->set_bell(&m_bell);
    session->set_application(this);
    // Copied when the publisher is added: start_ingest goes by this value, so a later change of
    // the setting does not affect the running publisher.
    m_hubBridge = Config::mHasRtspRtmp;
}

bool RTSPApplication::is_publisher(RTSPSession* session) {
    CAutoLock g(m_lock);
    return session && m_publisher == session;
}

void RTSPApplication::start_ingest(RTSPSession* session, const std::string& url) {
    // A session fed from the hub has no packets of its own to ingest, and bridging it would send
    // the stream back where it came from.
    if (!session || session->is_rtmp()) return;
    m_ingestUrl = url;
    m_waitsHub.store(false);
    // the ingest thread is not running yet: it starts below
    if (m_hubBridge) enter_hub(false);
    m_configApplied = m_configGen.load();
    m_ingesting = true;
    m_ingest.start([this](std::function<int()>& keep) { ingest_loop(keep); });
}

// Tries to register this stream as a publisher in the hub. start_ingest calls it once before the
// thread exists; while m_waitsHub is set, the ingest loop repeats it with retry true, which
// silences the failure messages that would otherwise recur twice a second.
void RTSPApplication::enter_hub(bool retry) {
    rtmp_src_type src;
    src.kind = 1;
    src.url = m_ingestUrl;
    const std::string apps = Config::mAppLive + "," + Config::mAppRec;
    media_url mu;
    mu.parse(m_ingestUrl);
    const std::string hub_url = mu.rtmp_url();
    if (!rtmp_valid_url(hub_url, apps)) {
        log_error("rtsp-app(%p) to rtmp-publisher failed.(bad url, %s)", static_cast<void*>(this), hub_url.c_str());
        // A bad URL cannot become good by waiting, so m_waitsHub is not set and no retry follows.
        return;
    }
    // This early look only saves building a session; add_publisher below decides, since the name
    // can be taken between the two calls.
    if (rtmpManager.has_publisher(hub_url)) {
        if (!retry) log_error("rtsp-app(%p) to rtmp-publisher failed.(exist, %s)", static_cast<void*>(this), hub_url.c_str());
        m_waitsHub.store(true);
        return;
    }
    auto* pub = new (std::nothrow) RTMPSession(0, nullptr);
    if (!pub) {
        if (!retry) log_error("rtsp-app(%p) to rtmp-publisher failed.(no memory)", static_cast<void*>(this));
        return;
    }
    pub->set_appsrc(src, mu);
    if (!rtmpManager.add_publisher(hub_url, pub, true)) {
        // another publisher took the path meanwhile
        if (!retry) log_error("rtsp-app(%p) to rtmp-publisher failed.(exist, %s)", static_cast<void*>(this), hub_url.c_str());
        delete pub;
        m_waitsHub.store(true);
        return;
    }
    {
        // The pointer and its URL change together under the lock, because end_ingest and
        // del_publish take them as a pair.
        CAutoLock g(m_lock);
        m_hub = pub;
        m_hubUrl = hub_url;
    }
    m_waitsHub.store(false);
    if (retry) log_info("rtsp-app(%p) to rtmp-publisher took over.(free, %s)", static_cast<void*>(this), hub_url.c_str());
}

void RTSPApplication::stop_ingest_thread() {
    // the thread may be waiting on the bell: the stop is seen at once
    m_ingest.stopping.store(true);
    m_bell.ring();
    m_ingest.stop();
}

// Stops the thread but leaves m_hub attached; end_ingest or del_publish hands it over later. A
// second call finds m_ingesting false and does nothing.
void RTSPApplication::stop_ingest(RTSPSession* session) {
    if (!session || session->is_rtmp() || !m_ingesting) return;
    stop_ingest_thread();
    m_ingesting = false;
    m_waitsHub.store(false);
}

bool RTSPApplication::has_ingest() {
    CAutoLock g(m_lock);
    return m_publisher && !m_publisher->is_rtmp() && m_ingesting;
}

// Detaches the hub publisher and passes its ownership to the caller, who gets null when there was
// none. The RTSP publisher itself stays.
void RTSPApplication::end_ingest(RTMPSession** hub, std::string* hub_url) {
    if (m_ingesting) {
        // Done before taking m_lock, which the thread needs to finish the packet it is relaying.
        stop_ingest_thread();
        m_ingesting = false;
    }
    m_waitsHub.store(false);
    CAutoLock g(m_lock);
    *hub = m_hub;
    *hub_url = m_hubUrl;
    if (m_hub) {
        m_hub = nullptr;
        m_hubUrl.clear();
        m_toHub.reset();
    }
}

// Detaches the publisher and everything derived from its description, while players stay
// subscribed for the next one. Ingest must already be stopped, since to_hub uses m_hub without the
// lock.
bool RTSPApplication::del_publish(RTSPSession* session, RTMPSession** hub, std::string* hub_url) {
    RTMPSession* orphan = nullptr;
    std::string orphan_url;
    CAutoLock g(m_lock);
    // A session that is no longer the current publisher changes nothing, so a late teardown cannot
    // remove its successor.
    if (!session || m_publisher != session) return false;
    // frames still queued go back to the RTP port's pool while it exists;
    // later ones are plain records the decoder frees itself
    session->get_parse()->clear_frames();
    session->get_parse()->set_alloc(nullptr, nullptr);
    session->get_parse()->set_bell(nullptr);
    stop_udp();
    // The out parameters are written only if a hub publisher exists, so the caller has to
    // initialise them. When either is missing, the publisher is deleted here after the unlock.
    if (m_hub) {
        if (hub && hub_url) {
            *hub = m_hub;
            *hub_url = m_hubUrl;
        } else {
            orphan = m_hub;
            orphan_url = m_hubUrl;
        }
        m_hub = nullptr;
        m_hubUrl.clear();
        m_toHub.reset();
    }
    m_sdp.reset();
    m_tracks.clear();
    // the next publisher's converter starts from its own description only
    m_config = hub_config();
    // Subscriptions outlive the publisher: old parameter sets are dropped and video waits again,
    // since the next stream's pictures cannot be decoded from the middle.
    for (rtsp_rtp& s : m_vtrack.subs) {
        s.send.sps.clear();
        s.send.pps.clear();
        s.send.vps.clear();
        s.wait_key = true;
    }
    for (rtsp_rtp& s : m_atrack.subs) s.wait_key = true;
    m_publisher = nullptr;
    g.unlock();
    // a caller that takes no hub publisher holds no RTSP lock
    if (orphan) {
        rtmpManager.delete_publisher(orphan_url, orphan);
        delete orphan;
    }
    return true;
}

bool RTSPApplication::has_publish() {
    CAutoLock g(m_lock);
    return m_publisher != nullptr;
}

void RTSPApplication::add_player(RTSPSession* session) {
    CAutoLock g(m_lock);
    if (std::find(m_players.begin(), m_players.end(), session) != m_players.end()) return;
    session->set_application(this);
    m_players.push_back(session);
}

bool RTSPApplication::del_player(RTSPSession* session) {
    bool listed = false;
    {
        CAutoLock g(m_lock);
        auto it = std::find(m_players.begin(), m_players.end(), session);
        if (it != m_players.end()) {
            m_players.erase(it);
            listed = true;
        }
    }
    // Called after the inner scope has released m_lock, because del_rtp takes it itself.
    if (listed) del_rtp(session);
    return listed;
}

// With locked true the method takes m_lock; with false it reads the list directly, which suits
// only a caller that already holds the lock.
bool RTSPApplication::has_player(bool locked) {
    if (!locked) return !m_players.empty();
    CAutoLock g(m_lock);
    return !m_players.empty();
}

void RTSPApplication::get_player_count(uint32_t& n) {
    CAutoLock g(m_lock);
    n = static_cast<uint32_t>(m_players.size());
}

bool RTSPApplication::can_recycle() {
    CAutoLock g(m_lock);
    return !m_publisher && m_players.empty();
}

void RTSPApplication::add_track(const std::string& url) {
    CAutoLock g(m_lock);
    if (!has_track(url)) m_tracks.push_back(url);
}

// Takes no lock, so that add_track can call it while holding m_lock; any other caller must hold it
// too.
bool RTSPApplication::has_track(const std::string& url) const {
    return std::find(m_tracks.begin(), m_tracks.end(), url) != m_tracks.end();
}

void RTSPApplication::get_track(std::string& text) {
    CAutoLock g(m_lock);
    for (const std::string& t : m_tracks) {
        // Appends to what the caller passed in: tracks a and b on an empty text give "url=a,
        // url=b".
        if (!text.empty()) text += ", ";
        text += "url=" + t;
    }
}

bool RTSPApplication::owner_has_video(RTSPSession* owner) const {
    for (const rtsp_rtp& s : m_vtrack.subs)
        if (s.owner == owner) return true;
    return false;
}

void RTSPApplication::add_rtp(const rtsp_rtp& record) {
    CAutoLock g(m_lock);
    // A track is recognised by its control name inside the subscription's URL. The empty test is
    // needed because find of an empty string succeeds at 0 and would match any URL.
    if (!m_atrack.control.empty() && record.url.find(m_atrack.control) != std::string::npos) {
        m_atrack.subs.push_back(record);
        // held back with the video only when the stream has video
        m_atrack.subs.back().wait_key = !m_vtrack.control.empty();
    }
    if (!m_vtrack.control.empty() && record.url.find(m_vtrack.control) != std::string::npos) {
        m_vtrack.subs.push_back(record);
        m_vtrack.subs.back().wait_key = true;
    }
}

void RTSPApplication::del_rtp(const rtsp_rtp& record) {
    CAutoLock g(m_lock);
    auto drop = [&](rtsp_track& t) {
        if (record.url.find(t.control) == std::string::npos) return;
        for (auto it = t.subs.begin(); it != t.subs.end(); ++it) {
            if (it->owner == record.owner) {
                // erase invalidates the iterator, so the loop has to end here; one call removes at
                // most one subscription per track.
                t.subs.erase(it);
                return;
            }
        }
    };
    drop(m_atrack);
    drop(m_vtrack);
}

void RTSPApplication::del_rtp(RTSPSession* session) {
    CAutoLock g(m_lock);
    // every subscription of the session, not only the first per track
    auto drop = [&](rtsp_track& t) {
        t.subs.erase(std::remove_if(t.subs.begin(), t.subs.end(), [&](const rtsp_rtp& s) { return s.owner == session; }),
                     t.subs.end());
    };
    drop(m_atrack);
    drop(m_vtrack);
}

void RTSPApplication::set_rtp(RTSPSession* session) {
    CAutoLock g(m_lock);
    for (rtsp_track* t : {&m_atrack, &m_vtrack}) {
        for (rtsp_rtp& s : t->subs) {
            if (s.owner == session) {
                // relay passes over subscriptions that are not active, so this is what lets
                // packets flow after setup.
                s.active = true;
                break;
            }
        }
    }
}

std::string RTSPApplication::get_transport(bool) const {
    const unsigned p = m_rtpPort.load();
    // RTCP sits on the port after RTP, so one number describes the pair: 6000 gives
    // ";server_port=6000-6001".
    return ";server_port=" + std::to_string(p) + "-" + std::to_string(p + 1);
}

bool RTSPApplication::open_port(rtsp_udp_port& port, uint16_t number, std::string& error) {
    port.set_addr(std::string(), number);
    // start reports failure as text, and an empty text means the port is open. Trailing line ends
    // are cut so that the message fits into one log line.
    error = port.start(1);
    while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) error.pop_back();
    return error.empty();
}

bool RTSPApplication::start_udp() {
    // A pair already open is kept, so repeated setups share it.
    if (m_rtpPort.load() != 0) return true;
    m_rtp.getParse().setmaxque(Config::mRtpMaxCount);
    m_rtcp.getParse().setmaxque(Config::mRtpMaxCount);
    if (m_publisher) {
        m_rtp.getParse().seturl(m_publisher->get_url());
        m_rtcp.getParse().seturl(m_publisher->get_url());
    }
    // Datagrams are kept only from an announcing publisher's host, and only
    // on the RTP port when its media comes over UDP; the rest (RTCP, RTP on
    // a hub stream's pair) goes back as it arrives.
    sockaddr_storage src{};
    const bool keep = m_publisher && !m_publisher->is_rtmp() && m_udpIngest.load();
    if (keep) src = m_publisher->m_peer;
    // Set before the sockets open, so even the first datagram meets the filter.
    m_rtp.set_source(keep ? &src : nullptr);
    m_rtcp.set_source(nullptr);
    // Each round borrows a port number from rtmpManager and gives it back if either socket fails
    // to open, so a failed round leaks nothing. Running out of numbers ends the search at once.
    for (int round = 0; round < kPortTries; ++round) {
        const uint16_t port = rtmpManager.get_port();
        if (port == 0) {
            log_error("rtsp-app(%p) start rtp server failed (no port)!", static_cast<void*>(this));
            return false;
        }
        std::string error;
        if (!open_port(m_rtp, port, error)) {
            rtmpManager.put_port(port);
            continue;
        }
        if (!open_port(m_rtcp, static_cast<uint16_t>(port + 1), error)) {
            // RTP is already open at this point and must close before its number is returned, as
            // half a pair is of no use.
            m_rtp.stop();
            rtmpManager.put_port(port);
            log_error("rtsp-app(%p) start rtcp server failed (%s)!", static_cast<void*>(this), error.c_str());
            continue;
        }
        // Stored last: a non-zero value means both sockets are open, which start_udp and the
        // destructor rely on.
        m_rtpPort.store(port);
        return true;
    }
    return false;
}

int RTSPApplication::stop_udp() {
    // The exchange hands the number to one caller only, so repeated calls cannot return the same
    // port twice.
    const uint16_t port = m_rtpPort.exchange(0);
    m_rtp.stop();
    m_rtcp.stop();
    m_rtp.set_source(nullptr);
    m_rtp.getParse().reset();
    m_rtcp.getParse().reset();
    // reset left queue mode
    m_rtp.getParse().setproxy(true);
    m_rtcp.getParse().setproxy(true);
    // Returned after both sockets have stopped, so that another stream is not given a number still
    // in use.
    if (port) rtmpManager.put_port(port);
    return 1;
}

// Sends one packet to one subscription, or holds it back. Returns 0 when it was sent or queued and
// kWouldBlock when this player misses it; the caller holds m_lock.
int RTSPApplication::send_sub(rtsp_rtp& sub, const udp_event& packet, bool video, bool key) {
    // A UDP player is never seen to take its packets: it is active while
    // its stream flows. An interleaved one is active when its writer gets
    // bytes out, so one that stops reading is closed as idle.
    if (!sub.tcp) sub.owner->refresh();
    if (sub.tcp) {
        RTSPSession* o = sub.owner;
        if (o->is_closed()) return Ferrolite::kWouldBlock;
        if (o->backlog() > Ferrolite::CBaseSock::s_nTcpSendCache) {
            // Dropping one video packet breaks the pictures that refer to it, so the player skips
            // to the next key packet. A dropped audio packet costs only itself.
            if (video) sub.wait_key = true;
            return Ferrolite::kWouldBlock;
        }
    }
    if (sub.wait_key) {
        if (video) {
            if (!key) return Ferrolite::kWouldBlock;
            sub.wait_key = false;
            // Audio held since the start is let go together with the first key packet, so sound
            // does not run ahead of the picture.
            release_owner_audio(sub.owner);
        } else if (owner_has_video(sub.owner) && !m_vtrack.control.empty()) {
            return Ferrolite::kWouldBlock;
        } else {
            sub.wait_key = false;
        }
    }
    if (sub.tcp) return sub.owner->put_data(sub.send.channel, packet) == 0 ? 0 : Ferrolite::kWouldBlock;
    return m_rtp.send_to(const_cast<char*>(packet.data), packet.length, sub.send.addr, 0) > 0 ? 0 : Ferrolite::kWouldBlock;
}

void RTSPApplication::release_owner_audio(RTSPSession* owner) {
    for (rtsp_rtp& s : m_atrack.subs)
        if (s.owner == owner) s.wait_key = false;
}

// Under the lock: one received packet to every active subscription of its track.
void RTSPApplication::relay(udp_event& packet, int payload) {
    rtsp_track* t = nullptr;
    bool video = false;
    // Callers pass -1 for a packet too short to have a payload type; the >= 0 test keeps it from
    // matching a track whose own payload is negative.
    if (payload >= 0 && payload == m_atrack.payload) {
        t = &m_atrack;
    } else if (payload >= 0 && payload == m_vtrack.payload) {
        t = &m_vtrack;
        video = true;
    }
    if (!t) return;
    // every packet of the track, relayed or not, so the hub's converter
    // never sees the source change as players come and go
    const uint32_t ssrc = htonl(t->ssrc);
    // Bytes 8 to 11 of the RTP header are the SSRC, in network order.
    memcpy(packet.data + 8, &ssrc, 4);
    // an empty RTP packet (a peer's hole punch) carries nothing to relay
    if (t->subs.empty() || packet.length <= 12) return;
    const bool key = video && rtsp_rtp_keystart(m_vtrack.codec, reinterpret_cast<const uint8_t*>(packet.data), packet.length);
    // a subscription that starts at this packet gets the parameter sets just
    // before it, in case the publisher sends them only in its SDP
    bool sets_built = false;
    udp_event sets;
    for (rtsp_rtp& s : t->subs) {
        if (!s.active) continue;
        if (key && s.wait_key) {
            // Built at most once per key packet, however many players start at it. param_packet
            // returns true even with nothing to send, so an empty result is not built again.
            if (!sets_built) sets_built = param_packet(packet, sets);
            // Sent as a key packet, so it clears wait_key, and the real key packet below then
            // passes as ordinary video.
            if (sets.length > 0) send_sub(s, sets, true, true);
        }
        send_sub(s, packet, video, key);
    }
}

// The stream's parameter sets in one aggregation packet stamped like the
// key packet, numbered just before it; length 0 when there are none or the
// key packet carries them itself.
bool RTSPApplication::param_packet(const udp_event& key, udp_event& out) {
    out.length = 0;
    const video_attr& v = m_config.video;
    const bool h265 = m_vtrack.codec == CODEC_H265;
    if (v.sps.empty() || v.pps.empty() || (h265 && v.vps.empty())) return true;
    const size_t off = 12 + 4u * (static_cast<uint8_t>(key.data[0]) & 0x0f);
    if (key.length <= off) return true;
    const uint8_t first = static_cast<uint8_t>(key.data[off]);
    if (h265 ? ((first >> 1) & 0x3f) == 32 : (first & 0x1f) == 7) return true;
    // Aggregation header plus a 2-byte size before each set. For H.264 with a 20-byte SPS and a
    // 4-byte PPS this is 1 + 4 + 24 = 29, so 41 bytes with the RTP header. Above 1500 in total,
    // the key packet goes alone.
    const size_t body = h265 ? 2 + 6 + v.vps.size() + v.sps.size() + v.pps.size() : 1 + 4 + v.sps.size() + v.pps.size();
    if (12 + body > 1500) return true;
    uint8_t* p = reinterpret_cast<uint8_t*>(out.data);
    memcpy(p, key.data, 12);
    // Version 2 with padding, extension and CSRC bits cleared, since only the 12 fixed header
    // bytes were copied and the body follows them directly.
    p[0] = 0x80;
    // The marker ends an access unit, and the key picture with the same timestamp is still to
    // come.
    p[1] &= 0x7f;
    // The cast wraps the number, so a key packet numbered 0 gets 65535. The player was waiting and
    // did not receive the packet that had this number.
    const uint16_t seq = static_cast<uint16_t>(((p[2] << 8) | p[3]) - 1);
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    size_t pos = 12;
    auto put = [&](const std::string& nal) {
        p[pos] = static_cast<uint8_t>(nal.size() >> 8);
        p[pos + 1] = static_cast<uint8_t>(nal.size());
        memcpy(p + pos + 2, nal.data(), nal.size());
        pos += 2 + nal.size();
    };
    if (h265) {
        // 0x60 0x01 is an H.265 unit header: type 48, layer 0, temporal id 0.
        p[pos++] = 0x60;
        p[pos++] = 0x01;
        put(v.vps);
        put(v.sps);
        put(v.pps);
    } else {
        // 0x78 is type 24, STAP-A, with the highest reference importance.
        p[pos++] = 0x78;
        put(v.sps);
        put(v.pps);
    }
    out.length = static_cast<uint16_t>(pos);
    return true;
}

void RTSPApplication::apply_config() {
    const uint32_t gen = m_configGen.load();
    // Runs for each packet going to the hub, so the usual case costs one atomic load. The number
    // is read before the copy: if set_sdp comes in between, the newer configuration is merely
    // applied twice.
    if (gen == m_configApplied) return;
    hub_config c;
    {
        CAutoLock g(m_lock);
        // Copied so that the converter and the hub are called without m_lock.
        c = m_config;
    }
    m_configApplied = gen;
    // A negative payload type leaves the converter's setting for that medium as it is.
    if (c.apt >= 0) {
        if (c.acodec == CODEC_AAC)
            m_toHub.set_aac(c.apt, c.audio);
        else
            m_toHub.set_pcm(c.apt);
    }
    if (c.vpt >= 0) {
        if (c.vcodec == CODEC_H265)
            m_toHub.set_h265(c.vpt, c.video);
        else
            m_toHub.set_h264(c.vpt, c.video);
    }
    if (m_hub) {
        if (c.acodec != CODEC_NONE) m_hub->set_acodec(c.acodec);
        if (c.vcodec != CODEC_NONE) m_hub->set_vcodec(c.vcodec);
    }
}

// On the ingest thread, no lock held: the hub takes its own locks.
void RTSPApplication::to_hub(udp_event* packet) {
    if (m_hub && packet->length >= 12) {
        apply_config();
        m_toHub.rtp_rtmp(packet);
        return;
    }
    m_rtp.put_cache(packet);
}

bool RTSPApplication::rtsp_udp_dispatch() {
    bool handled = false;
    // Drains the whole queue, but takes the lock anew for each packet so that sessions can join or
    // leave in between.
    while (udp_event* ev = m_rtp.getParse().get_data()) {
        handled = true;
        {
            CAutoLock g(m_lock);
            if (m_publisher) m_publisher->refresh();
            // The top bit of the second byte is the marker, so 0xE0 is payload type 96 with the
            // marker set. Relaying comes before to_hub, which gives the record away.
            relay(*ev, ev->length >= 2 ? (static_cast<uint8_t>(ev->data[1]) & 0x7f) : -1);
        }
        to_hub(ev);
    }
    return handled;
}

// Handles one interleaved frame per call; returning true makes the loop come straight back for the
// next.
bool RTSPApplication::rtsp_tcp_dispatch() {
    udp_event* ev = nullptr;
    {
        CAutoLock g(m_lock);
        if (!m_publisher) return false;
        // Taken under the lock because del_publish clears the same frame queue.
        RTSPTcpData* frame = m_publisher->get_parse()->getData();
        if (!frame) return false;
        ev = frame->getData();
        if (!ev) {
            delete frame;
            return false;
        }
        // Detaches the record from the frame, so deleting the frame leaves ev usable.
        frame->empty();
        delete frame;
        if (ev->length > udp_event::kMaxDatagram) {
            log_error("rtsp-app(%p) no suitable rtp(tcp) length!", static_cast<void*>(this));
            delete ev;
            return true;
        }
        relay(*ev, ev->length > 11 ? (static_cast<uint8_t>(ev->data[1]) & 0x7f) : -1);
    }
    to_hub(ev);
    return true;
}

void RTSPApplication::ingest_loop(std::function<int()>& keep) {
    auto asked = std::chrono::steady_clock::now();
    while (keep() && !m_ingest.stopping.load()) {
        if (m_waitsHub.load(std::memory_order_relaxed)) {
            // the converter has seen nothing yet: it starts afresh with the hub
            const auto now = std::chrono::steady_clock::now();
            if (now - asked >= kRetakeEvery) {
                asked = now;
                enter_hub(true);
            }
        }
        // The transport is looked up on each pass, so the loop follows m_udpIngest if it changes
        // while running.
        const bool did = m_udpIngest.load() ? rtsp_udp_dispatch() : rtsp_tcp_dispatch();
        // the bound only caps how long a change of keep() goes unseen
        if (!did) m_bell.wait(kIngestIdleMs);
    }
}

// Replaces the stream's description and derives tracks, payload types and hub configuration from
// it. False means the description was refused.
bool RTSPApplication::set_sdp(const std::string& text, const std::string& local_address) {
    CAutoLock g(m_lock);
    // The former codec names must be read before m_sdp is reset. del_publish resets m_sdp, so a
    // new publisher has no earlier codec to match.
    std::string old_a, old_v;
    {
        sdp_media_s m;
        sdp_value r;
        if (m_sdp.get_media("audio", m) == 0) {
            m.get_attr("rtpmap", r);
            old_a = r.get_mediatype();
        }
        r.reset();
        if (m_sdp.get_media("video", m) == 0) {
            m.get_attr("rtpmap", r);
            old_v = r.get_mediatype();
        }
    }
    m_sdp.reset();
    if (m_sdp.put_data(text) != 0 || m_sdp.v_line.key.empty()) {
        log_error("rtsp-app(%p) parse bad sdp format!", static_cast<void*>(this));
        return false;
    }
    if (m_sdp.s_line.values.size() >= 2) m_sdp.s_line.values[0] = "lumen_castd";
    // Players are given this server's address instead of the publisher's: mNatRtp when set,
    // otherwise one derived from local_address. It is the third value of the connection line,
    // after network type and address type.
    const std::string addr = !Config::mNatRtp.empty() ? Config::mNatRtp : m_rtp.get_ip(local_address);
    if (m_sdp.c_line.values.size() >= 3) m_sdp.c_line.values[2] = addr;
    m_rtp.getParse().setproxy(true);
    m_rtcp.getParse().setproxy(true);

    // Changes go into a copy, so a refusal leaves m_config and its generation as they were. A
    // medium absent from the new text keeps its earlier entry.
    hub_config cfg = m_config;
    sdp_media_s am;
    if (m_sdp.get_media("audio", am) == 0) {
        sdp_value control, rtpmap;
        am.get_attr("control", control);
        am.get_attr("rtpmap", rtpmap);
        if (control.key.empty()) {
            log_error("rtsp-app(%p) track can't as empty!", static_cast<void*>(this));
            return false;
        }
        std::string name = lower(rtpmap.get_mediatype());
        const std::string mpt = am.get_payload();
        if (name != "mpeg4-generic") {
            const std::string enc = name;
            // Payload types 0 and 8 are fixed as G.711 mu-law and A-law and need no rtpmap, so the
            // number decides, not the name.
            if (mpt == "0")
                name = "g711.u";
            else if (mpt == "8")
                name = "g711.a";
            else {
                log_error("rtsp-app(%p) no support audio codec(%s)!", static_cast<void*>(this), enc.c_str());
                return false;
            }
        }
        if (!old_a.empty()) {
            std::string prev = lower(old_a);
            if (prev != "mpeg4-generic") prev = name;  // G.711 is named by its payload type
            if (prev != name) {
                log_error("rtsp-app(%p) no match old audio codec( %s:%s )!", static_cast<void*>(this), name.c_str(), old_a.c_str());
                return false;
            }
        }
        m_atrack.control = control_name(control);
        if (name == "mpeg4-generic") {
            const int pt = rtpmap.payload();
            m_rtp.getParse().setaac(pt);
            m_rtcp.getParse().setaac(pt);
            m_atrack.codec = CODEC_AAC;
            m_atrack.payload = pt;
            m_atrack.ssrc = m_rtp.getParse().get_assrc();
            m_audio = audio_attr();
            m_audio.bits = 16;
            m_sdp.get_aac(m_audio);
            cfg.apt = pt;
            cfg.acodec = CODEC_AAC;
            cfg.audio = m_audio;
        } else {
            const int pt = name == "g711.u" ? 0 : 8;
            m_rtp.getParse().setpcm(pt);
            m_rtcp.getParse().setpcm(pt);
            m_atrack.codec = pt == 0 ? CODEC_G711U : CODEC_G711A;
            m_atrack.payload = pt;
            m_atrack.ssrc = m_rtp.getParse().get_assrc();
            m_audio = audio_attr();
            get_pcm_attr(m_audio);
            cfg.apt = pt;
            cfg.acodec = m_atrack.codec;
            cfg.audio = m_audio;
        }
        if (m_publisher) m_publisher->audio_codec = m_atrack.codec;
    }
    sdp_media_s vm;
    if (m_sdp.get_media("video", vm) == 0) {
        sdp_value control, rtpmap;
        vm.get_attr("control", control);
        vm.get_attr("rtpmap", rtpmap);
        if (control.key.empty()) {
            log_error("rtsp-app(%p) track can't as empty!", static_cast<void*>(this));
            return false;
        }
        const std::string name = lower(rtpmap.get_mediatype());
        if (name != "h264" && name != "h265") {
            log_error("rtsp-app(%p) no support video codec(%s)!", static_cast<void*>(this), name.c_str());
            return false;
        }
        // A publisher may repeat its description but not switch between H.264 and H.265, which
        // joined players could not follow.
        if (!old_v.empty() && lower(old_v) != name) {
            log_error("rtsp-app(%p) no match old codec( %s:%s )!", static_cast<void*>(this), name.c_str(), old_v.c_str());
            return false;
        }
        const int pt = rtpmap.payload();
        // Starts empty: parameter sets the description lacks stay empty, and param_packet then
        // builds nothing.
        video_attr v;
        if (name == "h264") {
            m_sdp.get_2ps(v);
            m_rtp.getParse().seth264(pt);
            m_rtcp.getParse().seth264(pt);
            m_vtrack.codec = CODEC_H264;
        } else {
            m_sdp.get_3ps(v);
            m_rtp.getParse().seth265(pt);
            m_rtcp.getParse().seth265(pt);
            m_vtrack.codec = CODEC_H265;
        }
        m_vtrack.control = control_name(control);
        m_vtrack.payload = pt;
        m_vtrack.ssrc = m_rtp.getParse().get_vssrc();
        cfg.vpt = pt;
        cfg.vcodec = m_vtrack.codec;
        cfg.video = v;
        if (m_publisher) m_publisher->video_codec = m_vtrack.codec;
    }
    m_config = cfg;
    // Raised after the configuration is stored, so a thread that sees the new number also finds
    // the new content.
    m_configGen.fetch_add(1);
    return true;
}

std::string RTSPApplication::get_sdp() {
    CAutoLock g(m_lock);
    return m_sdp.encoder();
}

void RTSPApplication::heartbeat() {
    CAutoLock g(m_lock);
    if (m_publisher) m_publisher->max_idle();
    // The lock is held across the walk, so del_player cannot take a session out of the list
    // meanwhile.
    for (RTSPSession* p : m_players) p->max_idle();
}

std::deque<rtmp_node> RTSPApplication::get_all_session() {
    std::deque<rtmp_node> out;
    CAutoLock g(m_lock);
    if (m_publisher) {
        rtmp_node n;
        n.type = kNodeRtmp;
        n.url = m_publisher->get_url();
        n.info = m_publisher->get_info();
        out.push_back(n);
    }
    // Up to 8 players are listed one by one; from 9 on, a single entry carries the count, which
    // keeps the report short for a busy stream.
    if (m_players.size() <= 8) {
        for (RTSPSession* p : m_players) {
            rtmp_node n;
            n.type = kNodePlayer;
            n.info = p->get_info();
            out.push_back(n);
        }
    } else {
        rtmp_node n;
        n.type = kNodePlayer;
        n.info = "rtsp-player(obj: all, size: " + std::to_string(m_players.size()) + ")";
        out.push_back(n);
    }
    return out;
}
