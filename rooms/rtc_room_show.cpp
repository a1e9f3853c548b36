#include "rooms/rtc_room_show.h"

#include <list>
#include <new>

#include "core/config.h"
#include "rtc/rtc_sdp.h"
#include "rtc/rtc_transport.h"

namespace {

// The first rtpmap line of the section that names the codec; the reader
// falls back to the section's first line, which is not the codec asked for.
sdp_value pick_rtpmap(const SdpParse& sdp, const std::string& media, const std::string& codec) {
    sdp_value line;
    if (codec.empty() || sdp.get_rtpmap(media, codec, line, 0) != 0) return {};
    const std::string want = sdp_to_lower(codec);
    for (const std::string& v : line.values)
        if (sdp_to_lower(v).find(want) != std::string::npos) return line;
    return {};
}

sdp_value fmtp_of(const SdpParse& sdp, const std::string& media, const sdp_value& rtpmap) {
    sdp_value fmtp;
    if (!rtpmap.key.empty()) sdp.get_fmtp(media, rtpmap.payload(), fmtp);
    return fmtp;
}

// a chosen line is of use only in a section that can be bundled
void keep_if_usable(const SdpParse& sdp, const std::string& media, sdp_value& rtpmap) {
    if (!rtpmap.key.empty() && sdp.get_mid(media).empty()) rtpmap.reset();
}

// An ICE attribute ("ice-ufrag:", "ice-pwd:"): the given section's, else
// the session's.
std::string ice_attr(const SdpParse& sdp, const sdp_media_s* section, const char* name) {
    auto from = [name](const std::deque<sdp_value>& lines, std::string& out) {
        const std::string prefix(name);
        for (const sdp_value& line : lines) {
            if (line.key != "a" || line.values.empty() || line.values[0].rfind(prefix, 0) != 0) continue;
            out = line.values[0].substr(prefix.size());
            return true;
        }
        return false;
    };
    std::string v;
    if (section && from(section->lines, v)) return v;
    from(sdp.session_lines, v);
    return v;
}

const sdp_media_s* section_of(const SdpParse& sdp, const char* media) {
    for (const sdp_media_s& m : sdp.medias)
        if (m.media == media) return &m;
    return nullptr;
}

// The remote peer's part of a description: its certificate's fingerprint and
// ICE credentials, from its video section or else its audio section.
struct peer_ice {
    std::string fingerprint;
    std::string ufrag;
    std::string pwd;
};

bool read_peer(const std::string& text, SdpParse& sdp, peer_ice& out) {
    // without a fingerprint any certificate would be taken
    if (rtc_sdp::check_offer(text, out.fingerprint) != 0) return false;
    if (sdp.put_data(text) != 0) return false;
    const sdp_media_s* section = section_of(sdp, "video");
    if (!section) section = section_of(sdp, "audio");
    if (!section) return false;
    out.ufrag = ice_attr(sdp, section, "ice-ufrag:");
    out.pwd = ice_attr(sdp, section, "ice-pwd:");
    return !out.ufrag.empty() && !out.pwd.empty();
}

uint32_t pack_payloads(const sdp_value& audio, const sdp_value& video) {
    const uint32_t a = audio.key.empty() ? 0 : static_cast<uint32_t>(audio.payload() & 0x7F) + 1;
    const uint32_t v = video.key.empty() ? 0 : static_cast<uint32_t>(video.payload() & 0x7F) + 1;
    return (v << 16) | a;
}

void free_transport(RtcTransport* t) {
    if (!t) return;
    t->stop();
    delete t;
}

}  // namespace

rtc_room_show::rtc_room_show(int32_t publisher, int32_t type, RtcTransport* transport)
    : m_uid(publisher), m_type(type), m_publisher(transport) {
    m_lock.init();
}

rtc_room_show::~rtc_room_show() { release(); }

int rtc_room_show::answer_sdp(const std::string& text, std::string& answer, RtcTcpKeys* keys) {
    answer.clear();
    if (!m_publisher) return 110;
    std::string fingerprint;
    if (rtc_sdp::check_offer(text, fingerprint) != 0) return 110;
    SdpParse offer;
    if (offer.put_data(text) != 0 || offer.medias.empty()) return 110;
    sdp_value audio = pick_rtpmap(offer, "audio", Config::mRtcACodec);
    sdp_value video = pick_rtpmap(offer, "video", Config::mRtcVCodec);
    keep_if_usable(offer, "audio", audio);
    keep_if_usable(offer, "video", video);
    if (audio.key.empty() && video.key.empty()) return 110;

    // a repeated offer: no check completes while the set-up may change
    if (m_dispatching) m_publisher->hold_peer();
    if (m_dispatching && m_publisher->iceDone()) {
        // media may be flowing: the packet paths read the transport's set-up
        // without a lock, so the new offer is answered from it as it is
        answer = m_publisher->describe_answer(offer, audio, video, false);
    } else {
        m_publisher->setRemoteFingerprint(fingerprint);
        m_publisher->setPayload(audio, video);
        if (keys) {
            const std::string ufrag = ice_attr(offer, section_of(offer, "audio"), "ice-ufrag:");
            if (!ufrag.empty()) m_publisher->setTcpRtpKey(keys, ufrag);
        }
        if (!m_dispatching) {
            m_publisher->setRtpDispatch([this](char* data, int length) { relay(data, length); });
            m_dispatching = true;
        }
        answer = m_publisher->answer_sdp(offer, audio, video, false);
    }
    m_publisher->open_peer();
    if (answer.empty()) return 110;
    m_audioFmtp = fmtp_of(offer, "audio", audio);
    m_videoFmtp = fmtp_of(offer, "video", video);
    m_audioRtpmap = audio;
    m_videoRtpmap = video;
    m_offer = std::move(offer);
    m_payloads.store(pack_payloads(audio, video));
    return 0;
}

void rtc_room_show::relay(const char* data, int length) {
    if (length < 12) return;
    const uint32_t types = m_payloads.load(std::memory_order_relaxed);
    const uint32_t pt = static_cast<uint32_t>(static_cast<uint8_t>(data[1]) & 0x7F) + 1;
    bool audio;
    if (pt == (types & 0xFFFF)) audio = true;
    else if (pt == (types >> 16)) audio = false;
    else return;  // neither chosen format: no watcher was told of it
    CAutoLock lock(m_lock);
    if (!m_watchers.empty()) RtcTransport::writeRtpFanout(m_watchers.data(), m_watchers.size(), audio, data, length);
}

bool rtc_room_show::get_watch(int32_t watcher, RTPUdpServer* server, const std::string& local, std::string& out) {
    out.clear();
    if (!m_publisher || !server || (m_audioRtpmap.key.empty() && m_videoRtpmap.key.empty())) return false;
    RtcTransport* t = nullptr;
    try {
        sdp_value audio = m_audioRtpmap, video = m_videoRtpmap;
        std::list<sdp_media_idx> list;
        if (m_offer.get_mid(audio, video, list) != 0) return false;
        // only what the publisher sends is offered
        list.remove_if([&](const sdp_media_idx& m) {
            if (m.media == "audio") return m_audioRtpmap.key.empty();
            if (m.media == "video") return m_videoRtpmap.key.empty();
            return true;
        });
        t = new (std::nothrow) RtcTransport();
        if (!t) return false;
        t->setOffer(true);
        t->setBestIP(local);
        t->setUser(std::to_string(watcher));
        t->setPayload(m_audioRtpmap, m_videoRtpmap);
        t->setProducer(m_publisher);
        t->hold_peer();
        t->setRtpServer(server);
        out = t->offer_sdp(list);
        if (out.empty()) {
            free_transport(t);
            return false;
        }
        CAutoLock lock(m_lock);
        m_watchers.push_back(t);
    } catch (const std::bad_alloc&) {
        free_transport(t);
        out.clear();
        return false;
    }
    return true;
}

RtcTransport* rtc_room_show::find_locked(const std::string& tag) {
    for (RtcTransport* t : m_watchers)
        if (t && t->getUser() == tag) return t;
    return nullptr;
}

// The transport found is used after the show lock is let go: only the room
// lock's holders remove watchers, and the caller holds it. Keeping the show
// lock would order it before the ICE-TCP key map, which the fan-out on an
// ICE-TCP thread reaches after it.
RtcTransport* rtc_room_show::waiting_watcher(int32_t watcher) {
    RtcTransport* t = find_watch(watcher);
    // a connected watcher keeps the peer it has
    return t && !t->iceDone() ? t : nullptr;
}

int rtc_room_show::set_watch(int32_t watcher, const std::string& text, RtcTcpKeys* keys) {
    SdpParse sdp;
    peer_ice peer;
    if (!read_peer(text, sdp, peer)) return -1;
    RtcTransport* t = waiting_watcher(watcher);
    if (!t) return -1;
    t->setRemoteFingerprint(peer.fingerprint);
    if (keys) t->setTcpRtpKey(keys, peer.ufrag);
    // the responder keeps its own credentials: the peer signs its checks
    // with those of our offer
    t->open_peer();
    return 0;
}

int rtc_room_show::set_whep(int32_t watcher, std::string& text, RtcTcpKeys* keys) {
    SdpParse offer;
    peer_ice peer;
    if (!read_peer(text, offer, peer)) return -1;
    RtcTransport* t = waiting_watcher(watcher);
    if (!t) return -1;
    sdp_value audio, video;
    // the watcher takes the publisher's formats or nothing of that kind
    if (!m_audioRtpmap.key.empty()) {
        offer.get_rtpmap("audio", m_audioRtpmap.get_mediatype(), m_audioFmtp.get_value(1), audio);
        // audio parameters (ptime, FEC, DTX) leave the stream decodable
        if (audio.key.empty()) audio = pick_rtpmap(offer, "audio", m_audioRtpmap.get_mediatype());
    }
    if (!m_videoRtpmap.key.empty())
        offer.get_rtpmap("video", m_videoRtpmap.get_mediatype(), m_videoFmtp.get_value(1), video);
    keep_if_usable(offer, "audio", audio);
    keep_if_usable(offer, "video", video);
    if (audio.key.empty() && video.key.empty()) return -1;
    t->setRemoteFingerprint(peer.fingerprint);
    t->setPayload(audio, video);
    const std::string answer = t->answer_sdp(offer, audio, video, true);
    if (answer.empty()) return -1;
    if (keys) t->setTcpRtpKey(keys, peer.ufrag);
    t->open_peer();
    text = answer;
    return 0;
}

int rtc_room_show::has_watch(int32_t watcher) {
    CAutoLock lock(m_lock);
    return find_locked(std::to_string(watcher)) ? 2021 : 0;
}

void rtc_room_show::off_watch(int32_t watcher) {
    const std::string tag = std::to_string(watcher);
    std::vector<RtcTransport*> gone;
    {
        CAutoLock lock(m_lock);
        for (auto it = m_watchers.begin(); it != m_watchers.end();) {
            if (*it && (*it)->getUser() == tag) {
                gone.push_back(*it);
                it = m_watchers.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (RtcTransport* t : gone) free_transport(t);
}

RtcTransport* rtc_room_show::find_watch(int32_t watcher) {
    CAutoLock lock(m_lock);
    return find_locked(std::to_string(watcher));
}

size_t rtc_room_show::watcher_count() {
    CAutoLock lock(m_lock);
    return m_watchers.size();
}

void rtc_room_show::release() {
    // returns once no packet path (UDP or ICE-TCP) runs the fan-out
    if (m_publisher) m_publisher->stop();
    std::vector<RtcTransport*> gone;
    {
        CAutoLock lock(m_lock);
        gone.swap(m_watchers);
    }
    // watchers first: their key-frame requests reach the publisher
    for (RtcTransport* t : gone) free_transport(t);
    delete m_publisher;
    m_publisher = nullptr;
}
