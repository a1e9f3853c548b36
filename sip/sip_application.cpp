/*
 * Receives a program stream over RTP on UDP and republishes it in the hub as a live stream. The
 * RTP port filters datagrams by sender and queues them; an ingest thread, woken by a shared bell,
 * hands them to the converter, whose callbacks feed an RTMPSession registered under the stream's
 * key. A record taken from the RTP queue goes back to that port's cache, directly or through the
 * converter's recycle callback. The callbacks use the publisher without a lock, so the thread must
 * be stopped before the publisher is deleted.
 */
#include "sip/sip_application.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "media/codec.h"
#include "media/flv.h"
#include "media/media_url.h"
#include "net/address.h"
#include "rtmp/rtmp_manager.h"
#include "rtmp/rtmp_session.h"
#include "sip/sip_gb.h"

using Ferrolite::udp_event;

namespace {

// how long an idle ingest thread sleeps before it looks at check() again
constexpr int kIngestIdleMs = 100;

// the peer's address as 16 bytes, IPv4 mapped; false for other families
bool address_bytes(const sockaddr_storage& ss, std::array<unsigned char, 16>& out) {
    // Bytes 10 and 11 are 0xff and the IPv4 address fills 12 to 15, so an IPv4 peer compares equal
    // whether it was seen on an IPv4 or an IPv6 socket. On false the output is all zero.
    out.fill(0);
    if (ss.ss_family == AF_INET) {
        out[10] = out[11] = 0xff;
        std::memcpy(&out[12], &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, 4);
        return true;
    }
    if (ss.ss_family == AF_INET6) {
        std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, 16);
        return true;
    }
    return false;
}

// A steady clock, since only differences are used and a change of the wall clock must not shorten
// or stretch the silence being measured.
int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Ties the port to one sender. The first permitted sender of an RTP datagram becomes the source,
// and others are turned away while it keeps sending. Datagrams shorter than the 12-byte RTP header
// go straight to the base class and do not affect the source.
int SipRtpPort::handleInput(udp_event& ev) {
    if (ev.length >= 12) {
        const int64_t now = steady_ms();
        CAutoLock g(m_srcLock);
        bool heard = true;
        // An empty list means that no address has been named, and then any sender may become the
        // source.
        if (!m_allowed.empty()) {
            std::array<unsigned char, 16> a{};
            heard = address_bytes(ev.peer, a) && std::find(m_allowed.begin(), m_allowed.end(), a) != m_allowed.end();
        }
        // RTP version 2 only takes the port
        const bool rtp = (static_cast<unsigned char>(ev.data[0]) >> 6) == 2;
        // A different sender takes over only with an RTP datagram (a first byte of 0x80 gives
        // version 2) and only after the source has been silent for kRelatchMs. The current source
        // itself needs no version check.
        if (heard && m_hasSource && !Ferrolite::addr_equal(m_source, ev.peer))
            heard = rtp && now - m_heardMs >= kRelatchMs;
        else if (heard && !m_hasSource)
            heard = rtp;
        // The base class does not get to see this record, so it has to go back to the cache here.
        // The lock is released first, as neither the counter nor the cache needs it.
        if (!heard) {
            g.unlock();
            m_refused.fetch_add(1, std::memory_order_relaxed);
            put_cache(&ev);
            return 0;
        }
        m_source = ev.peer;
        m_hasSource = true;
        // Only accepted datagrams renew the time, so a refused sender cannot prolong the source's
        // hold on the port.
        m_heardMs = now;
    }
    return RTPUdpServer::handleInput(ev);
}

void SipRtpPort::clear_source() {
    CAutoLock g(m_srcLock);
    m_hasSource = false;
    m_allowed.clear();
}

void SipRtpPort::allow_address(const std::string& ip) {
    // numeric only: a name would need a look-up, and this runs under the manager's lock
    std::string text = ip;
    // inet_pton does not accept the brackets that surround an IPv6 host in a URL.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    std::array<unsigned char, 16> a{};
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        // Must be the same mapped layout as in address_bytes, or an IPv4 sender would not be found
        // in the list.
        a[10] = a[11] = 0xff;
        std::memcpy(&a[12], &v4, 4);
    } else if (inet_pton(AF_INET6, text.c_str(), a.data()) != 1) {
        return;
    }
    CAutoLock g(m_srcLock);
    if (std::find(m_allowed.begin(), m_allowed.end(), a) == m_allowed.end()) m_allowed.push_back(a);
    // a source already heard from elsewhere gives way at once
    std::array<unsigned char, 16> cur{};
    // Drops the source unless its address is the new one or already listed. With A listed and B
    // sending, B loses the port and A need not wait out kRelatchMs.
    if (m_hasSource && (!address_bytes(m_source, cur) || cur != a) &&
        std::find(m_allowed.begin(), m_allowed.end(), cur) == m_allowed.end())
        m_hasSource = false;
}

SIPApplication::SIPApplication() = default;

SIPApplication::~SIPApplication() {
    // the owner ran unInital; this only guards against a thread left behind
    stop_thread();
    m_inited = false;
}

// Returns 0 even when no publisher could be registered. m_publisher then stays null, and
// sip_to_rtmp gives the datagrams back unconverted.
int SIPApplication::inital(const std::string& url) {
    m_inited = true;
    m_converter.init_rtmp(
        [this](const char* data, size_t size, rtmp_audio_hdr& h) {
            if (!m_publisher) return 0;
            // AAC found in the program stream names the stream's audio codec
            if (h.format == kFlvSoundAac && h.packet_type == 0) m_publisher->set_acodec(CODEC_AAC);
            return m_publisher->send_flv_audio(data, size, h) ? 1 : 0;
        },
        [this](const char* data, size_t size, rtmp_video_hdr& h) {
            return m_publisher && m_publisher->send_flv_video(data, size, h) ? 1 : 0;
        });
    // rtp_rtmp takes over the record it is given; this callback is its way back to the port's
    // cache.
    m_converter.set_recycle([this](udp_event* ev) { m_rtp.put_cache(ev); });
    m_converter.set_pcm(0);
    m_converter.set_ps_h264(96, video_attr{});

    media_url mu;
    mu.parse(url);
    const std::string key = mu.rtmp_url();
    if (!rtmp_valid_url(key, Config::mAppLive + "," + Config::mAppRec)) {
        log_error("sip-app(%p) to rtmp-publisher failed.(bad url, %s)", static_cast<void*>(this), key.c_str());
    } else {
        if (rtmpManager.has_publisher(key)) {
            log_error("sip-app(%p) to rtmp-publisher failed.(exist, %s)", static_cast<void*>(this), key.c_str());
        } else {
            auto* pub = new (std::nothrow) RTMPSession(0, nullptr);
            if (!pub) {
                log_error("sip-app(%p) to rtmp-publisher failed.(no memory)", static_cast<void*>(this));
            } else {
                rtmp_src_type src;
                src.kind = 4;
                src.url = url;
                pub->set_appsrc(src, mu);
                // The earlier has_publisher test is no reservation, so another publisher may have
                // come in since. This call decides, and on failure the session is still owned here
                // and deleted.
                if (!rtmpManager.add_publisher(key, pub, true)) {
                    log_error("sip-app(%p) to rtmp-publisher failed.(exist, %s)", static_cast<void*>(this),
                              key.c_str());
                    delete pub;
                } else {
                    m_publisher = pub;
                }
            }
        }
        m_url = "sip:" + key;
    }
    // Set before the thread starts, so its first pass already dispatches. m_url has to be set by
    // now too, since start_udp passes it to the decoders.
    m_dispatching.store(true);
    start_thread();
    start_udp();
    return 0;
}

// Returns at once if a port is already held. The decoders are set up before the sockets open,
// because from then on the port's thread reads them.
bool SIPApplication::start_udp() {
    if (m_port.load() != 0) return true;
    m_rtp.getParse().set_bell(&m_bell);
    for (Ferrolite::RTPDecoder* d : {&m_rtp.getParse(), &m_rtcp.getParse()}) {
        d->seturl(m_url);
        d->setmaxque(Config::mRtpMaxCount);
        d->setproxy(true);
        d->setps(96);
        d->setpcm(0);
    }
    // bounded in all: a failed bind gives its port back and counts
    for (int tries = 0; tries < kPortTries; ++tries) {
        // The number stands for a pair: with 20000, RTP binds 20000 and RTCP 20001. Giving the
        // first number back returns the reservation.
        const uint16_t port = rtmpManager.get_port();
        if (port == 0) {
            log_error("sip-app(%p) start rtp server failed (no port)!", static_cast<void*>(this));
            return false;
        }
        m_rtp.set_addr(std::string(), port);
        // start returns an error text; empty means it worked.
        if (!m_rtp.start(1).empty()) {
            rtmpManager.put_port(port);
            continue;
        }
        m_rtcp.set_addr(std::string(), static_cast<uint16_t>(port + 1));
        std::string err = m_rtcp.start(1);
        if (!err.empty()) {
            while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
            // RTP is already bound at this point and must let go of the port before the number is
            // handed back.
            m_rtp.stop();
            rtmpManager.put_port(port);
            log_error("sip-app(%p) start rtcp server failed (%s)!", static_cast<void*>(this), err.c_str());
            continue;
        }
        // Stored last, so a nonzero m_port means that both sockets are bound.
        m_port.store(port);
        return true;
    }
    return false;
}

// The sockets stop first, so nothing is added while the queues are emptied. Each record returns to
// the cache of the port it came from.
bool SIPApplication::stop_udp() {
    m_rtp.stop();
    m_rtcp.stop();
    m_rtp.clear_source();
    m_rtcp.clear_source();
    // what is still queued goes back before the decoders forget it
    while (udp_event* ev = m_rtp.getParse().get_data()) m_rtp.put_cache(ev);
    while (udp_event* ev = m_rtcp.getParse().get_data()) m_rtcp.put_cache(ev);
    m_rtp.getParse().reset();
    m_rtcp.getParse().reset();
    // The exchange makes a second call find 0, so the port is not given back twice.
    const uint16_t port = m_port.exchange(0);
    if (port) rtmpManager.put_port(port);
    return true;
}

void SIPApplication::start_thread() {
    if (m_threadRunning) return;
    m_threadRunning = true;
    m_swap.start([this](std::function<int()>& check) { fan_in(check); });
}

void SIPApplication::stop_thread() {
    if (!m_threadRunning) return;
    // a thread waiting on the bell sees the stop at once
    m_swap.stopping.store(true);
    // Rung after the flag is set; the other way round the thread could wake, see no stop and sleep
    // for another kIngestIdleMs.
    m_bell.ring();
    m_swap.stop();
    m_threadRunning = false;
}

// Sleeps only when dispatching is off or a pass found nothing, so a steady flow is handled without
// waiting. An empty check counts as permission to go on.
void SIPApplication::fan_in(std::function<int()>& check) {
    while (!m_swap.stopping.load(std::memory_order_acquire) && (!check || check())) {
        // the bound only caps how long a change of check() goes unseen
        if (!m_dispatching.load(std::memory_order_acquire) || !sip_udp_dispatch()) m_bell.wait(kIngestIdleMs);
    }
}

// Empties the RTP queue and tells fan_in whether there was anything in it.
bool SIPApplication::sip_udp_dispatch() {
    bool took = false;
    while (udp_event* ev = m_rtp.getParse().get_data()) {
        took = true;
        if (ev->length > udp_event::kMaxDatagram) {
            m_rtp.put_cache(ev);  // a record never holds more; kept for safety
        } else {
            sip_to_rtmp(ev);
        }
        if (udp_event* rtcp = m_rtcp.getParse().get_data()) m_rtcp.getParse().put_data(rtcp);
    }
    return took;
}

// Takes over the record: each path ends in the converter or in put_cache. Datagrams are examined
// for the video type until one reveals it; a negative result means that this one did not.
int SIPApplication::sip_to_rtmp(udp_event* ev) {
    if (!m_mapSeen && ev->length >= 12) {
        // the converter carries H.264 only: another video codec is refused
        // here rather than fed to players as garbage
        const int type = gb_ps_video_type(reinterpret_cast<const unsigned char*>(ev->data), ev->length);
        if (type >= 0) {
            m_mapSeen = true;
            if (type != kPsVideoH264) m_refusedVideo.store(type, std::memory_order_relaxed);
        }
    }
    // A refusal lasts: later datagrams are dropped as well, and timeout reports true so that the
    // owner can end the stream.
    if (m_refusedVideo.load(std::memory_order_relaxed)) {
        m_rtp.put_cache(ev);
        return 0;
    }
    if (m_publisher && ev->length >= 12) return m_converter.rtp_rtmp(ev);
    m_rtp.put_cache(ev);
    return 0;
}

bool SIPApplication::set_sdp_text(const std::string& sdp, const std::string& hint) {
    m_sdp.reset();
    if (m_sdp.put_data(sdp) != 0) {
        log_error("sip-app(%p) parse bad sdp format!", static_cast<void*>(this));
        return false;
    }
    if (m_sdp.s_line.values.size() >= 2) m_sdp.s_line.values[0] = "lumen_castd";
    // The configured public address wins over the local one, as a sender outside the network could
    // not reach the latter. In an SDP c= line the address is the third value, hence index 2.
    const std::string addr = !Config::mNatRtp.empty() ? Config::mNatRtp : m_rtp.get_ip(hint);
    if (m_sdp.c_line.values.size() >= 3) m_sdp.c_line.values[2] = addr;
    // the decoders are in queue mode since start_udp; written again here
    // they would race the port's thread reading them
    return true;
}

bool SIPApplication::timeout() { return refused_video() != 0 || (m_publisher && m_publisher->is_idle()); }

// The thread goes first because it uses both the queues and the publisher. Clearing m_mapSeen
// makes a later stream's video type be examined afresh.
void SIPApplication::unInital(const std::string& url) {
    stop_thread();
    m_mapSeen = false;
    stop_udp();
    leave_hub(url);
}

// Ends the feed into the hub but keeps the UDP ports bound. unInital may still follow: stopping
// the thread and leaving the hub then do nothing, and the ports are released.
void SIPApplication::end_ingest(const std::string& url) {
    stop_thread();
    leave_hub(url);
}

// Call it only with the ingest thread stopped. The URL must be the one given to inital, since the
// hub key is worked out from it again. The manager drops the publisher before it is deleted.
void SIPApplication::leave_hub(const std::string& url) {
    if (!m_publisher) return;
    media_url mu;
    mu.parse(url);
    rtmpManager.delete_publisher(mu.rtmp_url(), m_publisher);
    delete m_publisher;
    m_publisher = nullptr;
    m_converter.reset();
}
