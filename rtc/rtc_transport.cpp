/*
 * Carries one WebRTC peer over a shared UDP port or one ICE-TCP connection, as the source of a
 * stream or as a player of another transport's stream. Arriving packets are sorted by kind: STUN
 * drives ICE to a peer address, DTLS then yields the SRTP keys, and after that media and RTCP are
 * decrypted in place. A source's packets feed statistics, a key-frame cache and a resend history
 * before they go to the dispatch callback; towards players they get new payload types, SSRCs and
 * sequence numbers, are encrypted per player and leave in batches. The send lock guards the peer
 * address, the outgoing counters and the TCP link, and is taken after the receive, ICE or cache
 * lock, not before them. setRtpServer() comes before a description is written, and stop() takes
 * the transport off the port before its parts are freed.
 */
#include "rtc/rtc_transport.h"

#include "core/platform.h"
#include <openssl/rand.h>
#ifndef _WIN32
#include <sys/uio.h>
#endif

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/result.h"
#include "net/address.h"
#include "net/sock_events.h"
#include "rtc/dtls_transport.h"
#include "rtc/ice_server.h"
#include "rtc/rtc_crypto.h"
#include "rtc/srtp_channel.h"
#include "rtc/stun_packet.h"
#include "rtp/rtcp_packet.h"
#include "rtp/rtp_stats.h"
#include "rtp/rtp_udp_server.h"
#include "core/thread_slot.h"

namespace {

// Identifiers of live transports: each is an audio SSRC and, plus one, a
// video SSRC, and both are registration keys on a shared port, so no two
// live transports may share either number.
std::mutex g_idLock;
// Holds the audio number only; the video number is implied as one more. Guarded by g_idLock.
std::unordered_set<uint32_t> g_ids;

// 0xFFFFFFFF is refused because its video number would wrap to 0. Both neighbours are tested
// because a pair covers two numbers: with 100 live (100 and 101), a draw of 99, 100 or 101 is
// refused, while 98 and 102 pass.
uint32_t draw_id() {
    std::lock_guard<std::mutex> g(g_idLock);
    for (;;) {
        uint32_t id = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) continue;
        if (id == 0 || id == 0xFFFFFFFFu) continue;
        if (g_ids.count(id) || g_ids.count(id + 1) || g_ids.count(id - 1)) continue;
        try {
            g_ids.insert(id);
        } catch (const std::bad_alloc&) {
            return id;  // unique still; only a later draw cannot see it
        }
        return id;
    }
}

// Called last in the destructor, after stop() has removed both port keys, so that a new transport
// cannot draw a number that is still registered.
void drop_id(uint32_t id) {
    std::lock_guard<std::mutex> g(g_idLock);
    g_ids.erase(id);
}

// Reads byte by byte, so the pointer needs no alignment. The result is in host order, unlike the
// SSRCs parse_rtp() copies with memcpy for the feedback packets.
uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Changes ASCII letters only, so codec names compare the same whatever the locale.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// An empty string is not a number: setBestIP() relies on this for text that ends in a colon, which
// then has no port.
bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// An IPv4-mapped IPv6 address (::ffff: followed by four bytes of IPv4) becomes plain dotted IPv4,
// taken from bytes 12 to 15. Other text, including host names that do not parse, comes back
// unchanged.
std::string unmapped(const std::string& host) {
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
        char text[INET_ADDRSTRLEN] = {0};
        if (inet_ntop(AF_INET, a6.s6_addr + 12, text, sizeof text)) return text;
    }
    return host;
}

// Smallest gap between two key frame requests to the source. A configured 0 counts as 3 seconds
// and values above 30 are cut to 30, so 45 gives 30000 ms.
uint64_t key_interval_ms() {
    unsigned s = Config::mRtcKeyInterval;
    if (s == 0) s = 3;
    if (s > 30) s = 30;
    return uint64_t(s) * 1000;
}

}  // namespace

// The locks are initialised before anything else can use them. The codec chosen here stands until
// setPayload() replaces it with what the offer settled on.
RtcTransport::RtcTransport() : m_clock(&Ferrolite::rtp_now_ms) {
    m_sendLock.init();
    m_cacheLock.init();
    m_recvLock.init();
    m_iceLock.init();
    m_credLock.init();
    m_historyLock.init();
    m_id = draw_id();
    m_lastActive.store(m_clock());
    const std::string v = lower(Config::mRtcVCodec);
    if (v == "vp9") {
        m_videoCodec = "VP9/90000";
        m_videoPt = 98;
    } else if (v == "h264") {
        m_videoCodec = "H264/90000";
        m_videoPt = 102;
    }
    // what the endpoints choose by; the defaults above only hold until then
    if (!v.empty()) m_wantVideo = v;
}

// stop() has to come first: once it returns, the port no longer calls into this object, and the
// streams and the DTLS, SRTP and ICE parts can be freed.
RtcTransport::~RtcTransport() {
    stop();
    free_stream();
    // the DTLS transport leaves the retransmission timer before its
    // callbacks, which reach this object, are gone
    m_dtls.reset();
    m_srtp.reset();
    m_ice.reset();
    {
        CAutoLock g(m_cacheLock);
        m_cache.clear();
    }
    m_dispatch = nullptr;
    drop_id(m_id);
}

// ---- set-up

void RtcTransport::setBestIP(const std::string& text) {
    // Accepts a host with or without a port, in brackets or not, and keeps the host alone. The
    // number of colons decides: none is a bare host, one separates host and port, more mean IPv6.
    std::string host;
    if (!text.empty() && text[0] == '[') {
        const size_t end = text.find(']');
        // The opening bracket sits at 0, so the host is end - 1 characters long: in "[ab]:5" the
        // closing bracket is at 3 and two characters are taken. Without a closing bracket the rest
        // of the text is used.
        host = text.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    } else {
        const size_t first = text.find(':');
        const size_t last = text.rfind(':');
        if (first == std::string::npos) {
            host = text;
        } else if (first == last) {
            host = text.substr(0, first);
        } else {
            // an IPv6 address, with the port addr2str appends or without one
            in6_addr a6{};
            // The last group counts as a port only if it is all digits and what stands before it
            // is an address by itself. A full eight-group address therefore stays whole, since
            // seven groups do not parse.
            const std::string head = text.substr(0, last);
            if (all_digits(text.substr(last + 1)) && inet_pton(AF_INET6, head.c_str(), &a6) == 1)
                host = head;
            else
                host = text;
        }
    }
    m_bestIP = unmapped(host);
}

// Another address family leaves the text empty, and init_candidates() then has no best IP to go
// by.
void RtcTransport::setBestIP(const sockaddr_storage& addr) {
    sockaddr_storage plain{};
    Ferrolite::addr_unmap(addr, plain);
    char text[INET6_ADDRSTRLEN] = {0};
    if (plain.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(plain).sin_addr, text, sizeof text);
    else if (plain.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(plain).sin6_addr, text, sizeof text);
    m_bestIP = text;
}

// Takes payload type and codec from the chosen rtpmap lines. A line that is empty or is no rtpmap
// leaves that kind's earlier values standing, so the defaults survive when nothing was chosen.
void RtcTransport::setPayload(const sdp_value& audio, const sdp_value& video) {
    auto take = [](const sdp_value& line, unsigned& pt, std::string& codec) {
        if (line.values.empty() || line.values[0].compare(0, 7, "rtpmap:") != 0) return;
        pt = static_cast<unsigned>(line.payload());
        codec = line.values.size() >= 2 ? line.values[1] : std::string();
    };
    take(audio, m_audioPt, m_audioCodec);
    take(video, m_videoPt, m_videoCodec);
    const auto rate = [](const std::string& codec, uint32_t fallback) {
        const size_t slash = codec.find('/');
        // The clock rate is the number after the first slash; strtoul stops at the next one, so
        // "opus/48000/2" gives 48000. No slash, a zero or a rate over 1000000 falls back to the
        // usual rate of the kind. writeSenderReports() uses the result to carry RTP time forward.
        const unsigned long r = slash == std::string::npos ? 0 : strtoul(codec.c_str() + slash + 1, nullptr, 10);
        return r > 0 && r <= 1000000 ? static_cast<uint32_t>(r) : fallback;
    };
    m_rate[0] = rate(m_audioCodec, 48000);
    m_rate[1] = rate(m_videoCodec, 90000);
}

void RtcTransport::setRtpDispatch(rtp_dispatch fn) { m_dispatch = std::move(fn); }

// Works once: a second call, or a null server, changes nothing. The three parts are built in
// locals and moved into the members together, so an allocation failure leaves the transport as it
// was, without a port, and the description methods then return empty text.
void RtcTransport::setRtpServer(RTPUdpServer* server) {
    if (m_udp || !server) return;
    try {
        auto dtls = std::make_shared<DtlsTransport>(true);
        dtls->setHandshakeCompletedCallback([this](const std::string& profile, std::string& local, std::string& remote) {
            onDtlsCompleted(profile, local, remote);
        });
        dtls->setHandshakeFailedCallback([this](const std::string&) { handshake_failed(); });
        dtls->setSendPacketCallback([this](const uint8_t* data, size_t len) { writePacket(data, len); });
        auto srtp = std::make_shared<srtp_rtc::SrtpChannel>();
        const std::string ufrag = rtc::Crypto::GetRandomString(4);
        const std::string pwd = rtc::Crypto::GetRandomString(24);
        auto ice = std::make_shared<IceServer>(ufrag, pwd);
        ice->setTupleCallback([this](bool tcp, bool) {
            // under m_iceLock, on the thread that carried the request
            onIceCompleted(tcp, m_ice->getSelectedTuple(), tcp ? nullptr : RTPUdpServer::arrival());
        });
        ice->setSendStunCallback([this](const uint8_t* data, size_t len, const sockaddr* to, bool tcp) {
            send_stun(data, len, to, tcp);
        });
        {
            // The copies serve get_ice() and authenticates(), which can then read the credentials
            // without waiting for the ICE lock.
            CAutoLock g(m_credLock);
            m_iceUfrag = ufrag;
            m_icePwd = pwd;
        }
        m_dtls = std::move(dtls);
        m_srtp = std::move(srtp);
        m_ice = std::move(ice);
    } catch (const std::bad_alloc&) {
        m_dtls.reset();
        m_srtp.reset();
        m_ice.reset();
        return;
    }
    // Set after the ICE, DTLS and SRTP members, because other methods take a non-null m_udp as the
    // sign that these exist. Registration is the last step, since datagrams may arrive from then
    // on.
    m_udp = server;
    register_udp();
}

// Both SSRCs lead to the same callback. The casts keep the key a plain 32-bit number widened to 64
// bits, and stop() has to remove exactly these two keys.
void RtcTransport::register_udp() {
    rtp_callback0 cb;
    cb.fn = [this](Ferrolite::udp_event& ev, bool probe) { return onUdpDatagram(ev, probe); };
    m_udp->add_rtp_callback(uint64_t(uint32_t(m_id + 1)), cb);
    m_udp->add_rtp_callback(uint64_t(m_id), cb);
    m_udpRegistered = true;
}

void RtcTransport::setRemoteFingerprint(const std::string& fingerprint) {
    if (m_dtls) m_dtls->setRemoteFingerprint(fingerprint);
}

// The credentials live twice, in the ICE object and in the copies, and both must change together:
// otherwise the description would announce a pair that the connectivity checks refuse. The two
// locks are taken one after the other, not nested. Call this before a description is written,
// since the text carries the pair current at that moment.
void RtcTransport::setIceUser(const std::string& ufrag, const std::string& pwd) {
    if (!m_ice) return;
    {
        CAutoLock g(m_iceLock);
        m_ice->setPassword(pwd);
        m_ice->setUsernameFragment(ufrag);
    }
    CAutoLock g(m_credLock);
    m_iceUfrag = ufrag;
    m_icePwd = pwd;
}

std::string RtcTransport::get_iceufrag() const {
    CAutoLock g(m_credLock);
    return m_ice ? m_iceUfrag : std::string();
}

std::string RtcTransport::get_icepwd() const {
    CAutoLock g(m_credLock);
    return m_ice ? m_icePwd : std::string();
}

// Both values are copied under one hold of the lock, so a concurrent setIceUser() cannot mix an
// old fragment with a new password. Empty without ICE or DTLS.
std::string RtcTransport::get_ice() const {
    if (!m_ice || !m_dtls) return std::string();
    std::string ufrag, pwd;
    {
        CAutoLock g(m_credLock);
        ufrag = m_iceUfrag;
        pwd = m_icePwd;
    }
    // ice-lite tells the peer that this side answers connectivity checks and starts none, so the
    // peer has to begin.
    return "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + pwd + "\r\na=ice-lite\r\na=ice-options:trickle\r\n" +
           "a=fingerprint:sha-256 " + m_dtls->getFingerprint() + "\r\n";
}

// Registers for ICE-TCP under "local:remote" fragments, the order in which the peer's checks name
// the user: with local abcd and remote wxyz the key is "abcd:wxyz". The local half is read now, so
// setIceUser() has to come earlier. A second registration is refused while one stands.
bool RtcTransport::setTcpRtpKey(RtcTcpKeys* keys, const std::string& remote_ufrag) {
    if (!keys || !m_ice || m_keyRegistered.load()) return false;
    m_tcpKey = get_iceufrag() + ":" + remote_ufrag;
    m_tcpKeys = keys;
    const bool ok = keys->add_tcp_rtp(m_tcpKey, this);
    // a key someone else holds is not ours to remove later
    m_keyRegistered.store(ok);
    return ok;
}

// The exchange lets one caller through, so stop() and a completed UDP check on another thread
// cannot both remove the key. Calling it without a registration does nothing.
void RtcTransport::leave_key_map() {
    if (m_keyRegistered.exchange(false) && m_tcpKeys) m_tcpKeys->del_tcp_rtp(m_tcpKey, this);
}

// Checks a binding request against the local credentials without changing the ICE state or taking
// its lock. The parsed packet is owned here and deleted whatever the outcome.
bool RtcTransport::authenticates(uint8_t* request, size_t length) {
    if (!m_ice || !rtc_packet::is_stun(request, length)) return false;
    std::string ufrag, pwd;
    {
        CAutoLock g(m_credLock);
        ufrag = m_iceUfrag;
        pwd = m_icePwd;
    }
    RTC::StunPacket* p = RTC::StunPacket::Parse(request, length);
    if (!p) return false;
    const bool ok = p->GetClass() == RTC::StunPacket::Request && p->GetMethod() == RTC::StunPacket::Binding &&
                    p->CheckAuthentication(ufrag, pwd) == RTC::StunPacket::OK;
    delete p;
    return ok;
}

bool RtcTransport::bind_tcp(const std::shared_ptr<IceTcpLink>& link) {
    // one connection, taken before ICE completes: a bound connection is
    // never replaced, and a peer that completed elsewhere takes no other
    if (m_iceDone.load()) return false;
    // Test and assignment share one hold of the lock, so of two connections racing the first one
    // wins. The m_stopped test matters because stop() has already taken the link away and would
    // not close one bound afterwards.
    CAutoLock g(m_sendLock);
    if (m_tcp || m_stopped) return false;
    m_tcp = link;
    return true;
}

// The comparison protects the bound connection: the end of some other link leaves it in place.
void RtcTransport::unbind_tcp(const IceTcpLink* link) {
    CAutoLock g(m_sendLock);
    if (m_tcp.get() == link) m_tcp.reset();
}

bool RtcTransport::tcp_bound() {
    CAutoLock g(m_sendLock);
    return m_tcp != nullptr;
}

// ---- descriptions

rtc_sdp_local RtcTransport::local_values() const {
    // The SSRCs announced here are the numbers protect_rtp_locked() writes into the packets; the
    // two places have to agree, or the peer cannot match media to its sections.
    rtc_sdp_local l;
    l.ice = get_ice();
    l.audio_ssrc = m_id;
    l.video_ssrc = m_id + 1;
    l.audio_pt = m_audioPt;
    l.video_pt = m_videoPt;
    l.audio_codec = m_audioCodec;
    l.video_codec = m_videoCodec;
    return l;
}

// Creates the receive statistics of one announced SSRC. The map owns the raw pointer until
// free_stream(). An SSRC listed twice is logged and keeps its first stream, and an allocation
// failure just leaves the stream out.
void RtcTransport::add_stream(const sdp_media_idx& record, bool audio, uint32_t ssrc) {
    const char* kind = audio ? "audio" : "video";
    if (m_streams.count(ssrc)) {
        log_info("rtc-transport user( %s ) repeat %s rtp stream recv(%u)", m_user.c_str(), kind, ssrc);
        return;
    }
    Ferrolite::RTPStreamRecv::Params p;
    p.ssrc = ssrc;
    p.mime.kind = audio ? Ferrolite::RtpCodecMimeType::kAudio : Ferrolite::RtpCodecMimeType::kVideo;
    if (audio) {
        p.mime.subtype = Ferrolite::RtpCodecMimeType::kOpus;
    } else {
        // A record without a codec name takes the configured one; a name outside the three known
        // ones gives subtype 0.
        const std::string name = lower(record.codec.empty() ? Config::mRtcVCodec : record.codec);
        p.mime.subtype = name == "h264"  ? Ferrolite::RtpCodecMimeType::kH264
                         : name == "vp8" ? Ferrolite::RtpCodecMimeType::kVP8
                         : name == "vp9" ? Ferrolite::RtpCodecMimeType::kVP9
                                         : 0;
    }
    p.clock_rate = static_cast<uint32_t>(strtoul(record.rate.c_str(), nullptr, 10));
    auto* s = new (std::nothrow) Ferrolite::RTPStreamRecv(p, m_clock());
    if (!s) return;
    try {
        m_streams.emplace(ssrc, s);
    } catch (const std::bad_alloc&) {
        // The map did not take the pointer, so it is still ours to delete.
        delete s;
        return;
    }
    log_info("rtc-transport user( %s ) add %s rtp stream recv(%u)", m_user.c_str(), kind, ssrc);
}

// Writes the text first and changes state only when there is one: an answer that takes no section
// leaves earlier streams and extension maps untouched.
std::string RtcTransport::answer(const std::deque<rtc_section>& list, bool sending) {
    if (!m_udp) return std::string();
    std::string candidates, unused;
    // A port number of 0 means the server has no single port to announce, so it is asked for one
    // of its own choosing.
    uint16_t port = m_udp->get_port();
    if (port == 0) port = m_udp->random_port();
    rtc_sdp::init_candidates(candidates, unused, m_bestIP, port);
    std::string text = rtc_sdp::write(list, sending, true, local_values(), candidates);
    // nothing taken: nothing created either
    if (text.empty()) return text;
    free_stream();
    take_extensions(list, sending);
    for (const rtc_section& s : list) {
        if (!s.taken) continue;
        for (const std::string& ssrc : s.idx.ssrcs)
            add_stream(s.idx, s.idx.media == "audio", static_cast<uint32_t>(strtoul(ssrc.c_str(), nullptr, 10)));
    }
    // Publishes the streams and extension maps filled above: parse_rtp() and parse_rtcp() read
    // this flag with acquire and drop packets until it is set.
    m_described.store(true, std::memory_order_release);
    return text;
}

// Rebuilds the extension lists from the taken sections, index 0 for audio and 1 for video.
// Clearing first keeps the ids of an earlier description from piling up.
void RtcTransport::take_extensions(const std::deque<rtc_section>& list, bool sending) {
    m_ext[0].clear();
    m_ext[1].clear();
    for (const rtc_section& s : list) {
        if (!s.taken) continue;
        auto& ext = m_ext[s.idx.media == "audio" ? 0 : 1];
        rtc_packet::parse_extmap(s.idx.extmap, ext);
        // a receive-only answer leaves this one out: the peer will not send it
        if (!sending)
            ext.erase(std::remove_if(ext.begin(), ext.end(),
                                     [](const auto& e) { return e.second.find("transport-wide-cc") != std::string::npos; }),
                      ext.end());
    }
    // relayed packets carry the producer's ids; the player reads its own
    m_extMapped = sending && m_producer;
    if (m_extMapped) {
        // Translates from the producer's ids of a kind to this player's ids of the same kind, with
        // the player's other kind passed along. protect_rtp_locked() and resend() apply the map to
        // outgoing packets, so the producer's own lists must be filled before this runs.
        rtc_packet::build_ext_map(m_producer->m_ext[0], m_ext[0], m_ext[1], m_extMap[0]);
        rtc_packet::build_ext_map(m_producer->m_ext[1], m_ext[1], m_ext[0], m_extMap[1]);
        // the producer's MID of its audio is this peer's MID of its video
        // when their sections come in other orders: bound by those values
        // the peer's receivers would take each other's stream
        for (int k = 0; k < 2; ++k)
            for (const auto& e : m_producer->m_ext[k])
                if (rtc_packet::names_a_section(e.second)) m_extMap[k].to[e.first] = 0;
    }
}

// Picks the sections with the wanted codec names and leaves the rest to answer(). A failed
// selection returns empty text and creates nothing.
std::string RtcTransport::answer_sdp(const SdpParse& offer, const sdp_value& audio, const sdp_value& video,
                                     bool sending) {
    if (!m_udp) return std::string();
    std::deque<rtc_section> list;
    if (rtc_sdp::sections(offer, audio, video, m_wantAudio, m_wantVideo, list) != Ferrolite::kOk) return std::string();
    return answer(list, sending);
}

// Goes through the steps of answer() for the text alone: no streams, no extension maps, and
// m_described stays as it was, so media is not let in by this call.
std::string RtcTransport::describe_answer(const SdpParse& offer, const sdp_value& audio, const sdp_value& video,
                                          bool sending) const {
    if (!m_udp) return std::string();
    try {
        std::deque<rtc_section> list;
        if (rtc_sdp::sections(offer, audio, video, m_wantAudio, m_wantVideo, list) != Ferrolite::kOk) return std::string();
        std::string candidates, unused;
        uint16_t port = m_udp->get_port();
        if (port == 0) port = m_udp->random_port();
        rtc_sdp::init_candidates(candidates, unused, m_bestIP, port);
        return rtc_sdp::write(list, sending, true, local_values(), candidates);
    } catch (const std::bad_alloc&) {
        return std::string();
    }
}

// Same answer from records chosen earlier; the codec names are not compared again here.
std::string RtcTransport::answer_sdp(const std::list<sdp_media_idx>& records, bool sending) {
    std::deque<rtc_section> list;
    try {
        rtc_sdp::sections(records, list);
    } catch (const std::bad_alloc&) {
        return std::string();
    }
    return answer(list, sending);
}

// Offers to send what the records describe. Only taken sections are listed, because an offer opens
// the exchange and has no place to keep for a rejected one. No receive streams are created, as
// this side sends.
std::string RtcTransport::offer_sdp(const std::list<sdp_media_idx>& records) {
    if (!m_udp) return std::string();
    try {
        std::deque<rtc_section> all, list;
        rtc_sdp::sections(records, all);
        for (rtc_section& s : all)
            if (s.taken) list.push_back(std::move(s));
        // the producer's sections may give one id two meanings; one bundle
        // to this peer cannot
        rtc_sdp::drop_bundle_conflicts(list);
        std::string candidates, unused;
        uint16_t port = m_udp->get_port();
        if (port == 0) port = m_udp->random_port();
        rtc_sdp::init_candidates(candidates, unused, m_bestIP, port);
        std::string text = rtc_sdp::write(list, true, false, local_values(), candidates);
        if (text.empty()) return text;
        // the peer answers with ids of this offer: what is relayed to it
        // carries those, not the producer's as they came
        take_extensions(list, true);
        m_described.store(true, std::memory_order_release);
        return text;
    } catch (const std::bad_alloc&) {
        return std::string();
    }
}

// ---- receive paths

int RtcTransport::onUdpDatagram(Ferrolite::udp_event& ev, bool probe) {
    // With probe set the caller is asking whether the datagram belongs here: 0 comes back only for
    // STUN that parse_stun() accepts, and -1 for the rest. A probe returns before touch().
    auto* data = reinterpret_cast<uint8_t*>(ev.data);
    const size_t length = ev.length;
    if (probe) {
        if (!rtc_packet::is_stun(data, length)) return -1;
        return parse_stun(data, length, false, ev.peer) == 0 ? 0 : -1;
    }
    touch();
    // Only STUN passes its result on. Media, RTCP and DTLS report 0 even when the packet is
    // dropped inside.
    switch (rtc_packet::classify(data, length)) {
    case rtc_packet::kind::stun:
        return parse_stun(data, length, false, ev.peer);
    case rtc_packet::kind::rtcp:
        parse_rtcp(data, length);
        return 0;
    case rtc_packet::kind::rtp:
        parse_rtp(data, length);
        return 0;
    case rtc_packet::kind::dtls:
        parse_dtls(data, length);
        return 0;
    default:
        return 0;
    }
}

// Returns the ICE server's result, or -1 when there is no ICE, the data is no valid STUN, or the
// transport is held. The parsed packet is deleted here after processing.
int RtcTransport::parse_stun(uint8_t* data, size_t length, bool tcp, const sockaddr_storage& from) {
    if (!m_ice || !rtc_packet::is_stun(data, length)) return -1;
    // the peer checks again once its answer is in
    if (m_held.load(std::memory_order_acquire)) return -1;
    RTC::StunPacket* p = RTC::StunPacket::Parse(data, length);
    if (!p) return -1;
    p->setOverTcp(tcp);
    int r;
    {
        // Processing may call back into onIceCompleted() and send_stun() while this lock is held,
        // and both take m_sendLock. Code that holds m_sendLock must therefore not enter the ICE
        // server, or the two locks would be taken in opposite orders.
        CAutoLock g(m_iceLock);
        r = m_ice->processStunPacket(true, p, reinterpret_cast<const sockaddr*>(&from));
    }
    delete p;
    // The key leaves the map outside the ICE lock: the map's bind takes the
    // map lock before the link's. Over ICE-TCP the link's lock is held here,
    // so the key stays until stop and the map refuses a done transport.
    if (!tcp && m_iceDone.load()) leave_key_map();
    return r;
}

// Replies and the outcome come back through the callbacks set in setRtpServer(): writePacket() for
// data to send, then onDtlsCompleted() or handshake_failed().
void RtcTransport::parse_dtls(uint8_t* data, size_t length) {
    if (m_dtls) m_dtls->inputData(data, length);
}

// Path of a media packet from the peer: gate, decrypt in place, count, report, cache, dispatch.
// Nothing passes before the description, ICE and the SRTP keys are all there, and 12 bytes is the
// fixed RTP header.
void RtcTransport::parse_rtp(uint8_t* data, size_t length) {
    if (!m_described.load(std::memory_order_acquire) || !m_dispatch || !m_iceDone.load() || !m_srtpReady.load() ||
        length < 12)
        return;
    // The top bit of this byte is the marker, not part of the type: 224 with the bit removed is
    // 96. Packets of a payload type that was not agreed are dropped before the cost of decryption.
    const unsigned pt = data[1] & 0x7F;
    if (pt != m_audioPt && pt != m_videoPt) return;
    // Held to the end, dispatch included, so packets are decrypted, counted and relayed one at a
    // time and in the order they got here.
    CAutoLock g(m_recvLock);
    int n = static_cast<int>(length);
    const int status = m_srtp->unprotectRtp(data, &n);
    if (status != 0) {
        if (m_srtp->failureLogDue(status))
            log_error("rtc-transport user( %s ) unprotect rtp(payload:%d,len:%d) failed", m_user.c_str(),
                      static_cast<int>(pt), static_cast<int>(length));
        return;
    }
    // Decryption removed the authentication tag and n shrank with it, so the header length has to
    // be checked again.
    if (n < 12) return;
    const uint64_t now = m_clock();
    bool key = false;
    // Bytes 8 to 11 are the SSRC. A packet whose SSRC was not announced is still relayed, but no
    // stream inspects it, so key stays false for it.
    auto it = m_streams.find(be32(data + 8));
    if (it != m_streams.end()) it->second->ReceivePacket(reinterpret_cast<char*>(data), static_cast<size_t>(n), key, now);
    // RTP timestamp in the upper half, low 32 bits of the arrival time in the lower. One atomic
    // holds both, so a player's writeSenderReports() on another thread cannot pair a new timestamp
    // with an old arrival.
    m_srcClock[pt == m_videoPt ? 1 : 0].store((uint64_t(be32(data + 4)) << 32) | uint32_t(now), std::memory_order_relaxed);
    // Reports and key frame requests ride on incoming media instead of a timer. Both calls return
    // at once unless something is due.
    writeRtcpReceiverReport();
    writeRtcpFeedbackPsKeyframe();
    if (pt == m_videoPt) {
        on_source_video(data, static_cast<size_t>(n), now);
        // Copied as raw bytes and so kept in network order, the form in which
        // writeRtcpFeedbackPsKeyframe() puts it into the feedback.
        memcpy(&m_lastVideoSsrc, data + 8, 4);
        // This lock ends with the block, before the dispatch below, so a player asking for the
        // cached key frame does not wait for the whole fan-out.
        CAutoLock g(m_cacheLock);
        m_cache.on_video(data, static_cast<size_t>(n), be32(data + 4), key);
        if (key) memcpy(&m_sourceVideoSsrc, data + 8, 4);
    }
    m_dispatch(reinterpret_cast<char*>(data), n);
}

// Handles compound RTCP from the peer. For a player the two active parts are lost-packet requests,
// answered by resend(), and picture loss, passed to the producer; sender reports update the
// receive streams.
void RtcTransport::parse_rtcp(uint8_t* data, size_t length) {
    if (!m_described.load(std::memory_order_acquire) || !m_iceDone.load() || !m_srtpReady.load()) return;
    CAutoLock g(m_recvLock);
    int n = static_cast<int>(length);
    const int status = m_srtp->unprotectRtcp(data, &n);
    if (status != 0) {
        if (m_srtp->failureLogDue(status))
            log_error("rtc-transport user( %s ) unprotect rtcp failed(payload:%d,len:%d", m_user.c_str(),
                      length > 1 ? static_cast<int>(data[1]) : 0, static_cast<int>(length));
        return;
    }
    if (n <= 0) return;
    // A peer may drop media that races its own set-up after the handshake
    // (its receivers not yet attached): its first report shows it listens,
    // so the cached key frame goes once more then.
    if (m_producer && !m_heardRtcp.exchange(true)) m_producer->writeKeyFrame(this);
    const uint64_t now = m_clock();
    // One datagram may carry several reports, and the callback runs for each of them.
    rtc_packet::rtcp_walk(data, static_cast<size_t>(n), [&](uint8_t* p, size_t size, int type) {
        char* c = reinterpret_cast<char*>(p);
        const int len = static_cast<int>(size);
        switch (type) {
        case Ferrolite::kRtcpSR:
            // The sender's SSRC is in bytes 4 to 7, hence the minimum of 8.
            if (size >= 8) {
                auto it = m_streams.find(be32(p + 4));
                if (it != m_streams.end()) it->second->ReceiveRtcpSenderReport(c, size, now);
            }
            break;
        case Ferrolite::kRtcpRR:
            Ferrolite::rtcp_read_rr(c, len);
            break;
        case Ferrolite::kRtcpSDES:
            Ferrolite::rtcp_read_sdes(c, len);
            break;
        case Ferrolite::kRtcpBYE:
            Ferrolite::rtcp_read_bye(c, len);
            break;
        case Ferrolite::kRtcpAPP:
            Ferrolite::rtcp_read_app(c, len);
            break;
        case Ferrolite::kRtcpRTPFB:
            // before the reader, which turns the length field to host order
            if (m_producer) resend(p, size);
            Ferrolite::rtcp_read_rtpfb(c, len);
            break;
        case Ferrolite::kRtcpXR:
            Ferrolite::rtcp_read_xr(c, len);
            break;
        case Ferrolite::kRtcpPSFB: {
            // Format 1 of payload-specific feedback is Picture Loss Indication. It reaches the
            // producer only if both SSRCs are non-zero; other formats are read and have no further
            // effect.
            uint8_t fmt = 0;
            Ferrolite::rtcp_feedback_t fb;
            if (Ferrolite::rtcp_read_psfb(c, len, fmt, fb) == 0 && fmt == 1 && fb.sender_ssrc && fb.media_ssrc &&
                m_producer)
                m_producer->writePsfbPli(this);
            break;
        }
        default:
            break;
        }
    });
}

namespace {
// a lost packet is asked for again after this long without it
constexpr uint64_t kNackRetryMs = 100;
// Most sequence numbers handled per request, in both directions. A request entry takes 4 bytes, so
// the worst case of 64 separate entries plus a 12-byte head is 268 bytes, which is how
// on_source_video() sizes its buffer.
constexpr size_t kNackBatch = 64;
}  // namespace

// Runs under the caller's m_recvLock for a decrypted video packet: stores it for players that lose
// it, then asks the source again for numbers this side is missing.
void RtcTransport::on_source_video(const uint8_t* data, size_t length, uint64_t now) {
    {
        CAutoLock g(m_historyLock);
        // Made on the first video packet, so transports that receive no video do not pay for it.
        // If the allocation fails the packet is not kept and the next one tries again.
        if (!m_history) m_history.reset(new (std::nothrow) rtc_packet::send_history());
        if (m_history) m_history->add(data, static_cast<int>(length));
    }
    const uint32_t ssrc = be32(data + 8);
    m_nacks.on_packet(ssrc, static_cast<uint16_t>((data[2] << 8) | data[3]), now);
    if (!m_nacks.size()) return;
    uint16_t lost[kNackBatch];
    const size_t count = m_nacks.due(now, kNackRetryMs, lost, kNackBatch);
    if (!count) return;
    uint8_t buf[12 + 4 * kNackBatch + rtc_packet::kSrtpTrailer];
    // The size passed leaves the trailer free at the end, because writeRtcpPacket() encrypts in
    // the same buffer and appends to it.
    const size_t size = rtc_packet::write_nack(m_id + 1, ssrc, lost, count, buf, sizeof buf - rtc_packet::kSrtpTrailer);
    if (!size) return;
    m_nacked.fetch_add(count, std::memory_order_relaxed);
    writeRtcpPacket(buf, size);
}

// Called on the producer by a player's resend(). out needs room for kMaxRtp bytes; 0 means the
// packet is not held.
int RtcTransport::history_copy(uint16_t seq, uint8_t* out) {
    CAutoLock g(m_historyLock);
    return m_history ? m_history->copy(seq, out) : 0;
}

// Answers a player's lost-packet request from the producer's history. Only the video SSRC is
// served. Numbers in the request are those this player was sent, so m_resend first turns them back
// into the source's numbers, and the packet is then rebuilt and encrypted for this player again.
void RtcTransport::resend(const uint8_t* rtcp, size_t length) {
    uint16_t seqs[kNackBatch];
    uint32_t media = 0;
    const size_t count = rtc_packet::read_nack(rtcp, length, media, seqs, kNackBatch);
    if (!count || media != m_id + 1 || !m_iceDone.load() || !m_srtpReady.load()) return;
    uint8_t plain[rtc_packet::kMaxRtp];
    for (size_t i = 0; i < count; ++i) {
        uint16_t in = 0;
        {
            // Released before history_copy(), which takes the producer's history lock, so the two
            // locks are not nested.
            CAutoLock g(m_sendLock);
            if (!m_resend.take(seqs[i], in)) continue;
        }
        const int len = m_producer->history_copy(in, plain);
        if (len < 12) continue;
        CAutoLock g(m_sendLock);
        // The peer may have gone while the lock was free; the remaining numbers are pointless
        // then, so this leaves the loop altogether.
        if (!m_peerKnown || m_stopped) return;
        if (!rtc_packet::rewrite_rtp(plain, len, static_cast<uint8_t>(m_videoPt), m_id + 1, m_rtpOut)) continue;
        int n = len;
        if (m_extMapped) {
            n = rtc_packet::map_extensions(m_rtpOut, n, m_extMap[1]);
            if (n < 12) continue;
        }
        // The copy must carry the number the player is missing, not the source's. If source packet
        // 1000 had gone out as 1005, the history gives 1000 and bytes 3 and 237 are written here,
        // which is 1005.
        m_rtpOut[2] = static_cast<uint8_t>(seqs[i] >> 8);
        m_rtpOut[3] = static_cast<uint8_t>(seqs[i]);
        if (m_srtp->protectRtp(m_rtpOut, &n) != 0) continue;
        send_locked(m_rtpOut, static_cast<size_t>(n), m_peer, m_mode.load() == 2);
        m_resent.fetch_add(1, std::memory_order_relaxed);
    }
}

// ---- completion

void RtcTransport::onIceCompleted(bool tcp, const sockaddr_storage& peer, const udp_local* local) {
    // Goes up before the address is stored, which is why the media and RTCP paths test m_peerKnown
    // once more under m_sendLock.
    m_iceDone.store(true);
    {
        CAutoLock g(m_sendLock);
        m_peer = peer;
        // Peer and local address are replaced on a repeated call, so sending follows a newly
        // selected pair.
        m_local = local ? *local : udp_local{};
        m_peerKnown = true;
    }
    int none = 0;
    // The first completion fixes the mode for good, 1 for UDP and 2 for TCP; later calls fail the
    // exchange and also do not log.
    if (m_mode.compare_exchange_strong(none, tcp ? 2 : 1))
        log_info("rtc-transport user( %s ) stun completed( %s:%s ).", m_user.c_str(), tcp ? "tcp" : "udp",
                 Ferrolite::addr2str(peer).c_str());
}

void RtcTransport::onDtlsCompleted(const std::string& profile, const std::string& local_key,
                                   const std::string& remote_key) {
    // The suite and then the keys must be in place before m_srtpReady goes up, because the flag is
    // what lets other threads use m_srtp for media. If either is refused, the handshake counts as
    // failed.
    if (m_srtp && m_srtp->setCryptoSuite(profile) && m_srtp->setRtpParams(local_key, remote_key)) {
        m_srtpReady.store(true);
        log_info("rtc-transport user( %s ) handshake completed( %s ).", m_user.c_str(),
                 Ferrolite::addr2str(peerAddress()).c_str());
        // a late player whose peer never asks for a key frame would show
        // nothing until the source's next one
        if (m_producer) m_producer->writeKeyFrame(this);
        return;
    }
    handshake_failed();
}

void RtcTransport::handshake_failed() {
    m_handshakeFailed.store(true);
    // a peer retransmitting a refused flight fails again and again: one line
    if (m_failLogged.exchange(true)) return;
    log_error("rtc-transport user( %s ) handshake failed( %s ).", m_user.c_str(),
              Ferrolite::addr2str(peerAddress()).c_str());
}

// ---- output

void RtcTransport::send_locked(const uint8_t* data, size_t length, const sockaddr_storage& to, bool tcp,
                               const udp_local* from) {
    // The caller holds m_sendLock. Over TCP the data goes to the bound connection's handler, and
    // without a link or handler it is dropped silently.
    if (tcp) {
        if (!m_tcp) return;
        RTPHandler* h = m_tcp->handler.load();
        if (h) h->send_data(data, length);
        return;
    }
    if (!m_udp) return;
#ifndef _WIN32
    // copies this thread holds go before RTP sent now (a key-frame burst),
    // so a stream keeps its order; STUN, DTLS and RTCP belong to no stream
    // and pass them, which keeps the trains whole
    if (rtc_packet::classify(data, length) == rtc_packet::kind::rtp) udp_flush_pending();
#endif
    // to the selected peer from its pair's local address; elsewhere (a STUN
    // answer) from where the request came
    const udp_local& src = from ? *from : m_local;
    m_udp->send_from(reinterpret_cast<const char*>(data), static_cast<int>(length), to, src);
}

void RtcTransport::send_stun(const uint8_t* data, size_t length, const sockaddr* to, bool tcp) {
    // Answers the address a STUN request came from, which need not be the selected peer. Runs
    // inside ICE processing, with m_iceLock already held.
    sockaddr_storage addr{};
    if (to) {
        const size_t len = to->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        memcpy(&addr, to, len);
    }
    // called on the thread that carries the request: its arrival address
    const udp_local* arrival = tcp ? nullptr : RTPUdpServer::arrival();
    // Without an arrival address an empty one is passed on purpose: a null pointer would make
    // send_locked() use m_local, which belongs to the selected pair and not to this request.
    const udp_local none{};
    CAutoLock g(m_sendLock);
    if (!tcp && !to) return;
    send_locked(data, length, addr, tcp, arrival ? arrival : &none);
}

void RtcTransport::writePacket(const uint8_t* data, size_t length) {
    // Sends bytes as they are, such as DTLS records, to the selected peer. Over UDP they are
    // dropped while no peer is known.
    CAutoLock g(m_sendLock);
    if (m_mode.load() == 2) {
        send_locked(data, length, m_peer, true);
        return;
    }
    if (m_peerKnown) send_locked(data, length, m_peer, false);
}

void RtcTransport::writePacket(const uint8_t* data, size_t length, const sockaddr_storage& to) {
    CAutoLock g(m_sendLock);
    send_locked(data, length, to, m_mode.load() == 2);
}

// Turns one source packet into this player's encrypted copy in out and returns its length, or -1.
// The caller holds m_sendLock, and out needs kMaxRtp plus the SRTP trailer. The input stays
// untouched, since the same packet is used for the next player. Header changes come before
// encryption because the authentication tag covers the header.
int RtcTransport::protect_rtp_locked(bool audio, const uint8_t* data, int length, bool burst, uint8_t* out) {
    if (!rtc_packet::rewrite_rtp(data, length, static_cast<uint8_t>(audio ? m_audioPt : m_videoPt),
                                 audio ? m_id : m_id + 1, out))
        return -1;
    if (m_extMapped) {
        length = rtc_packet::map_extensions(out, length, m_extMap[audio ? 0 : 1]);
        if (length < 12) return -1;
    }
    // Only video is renumbered, because cached key frames are replayed with old source numbers.
    // With 500 sent last, a burst of three goes out as 501 to 503. The next live packet, say 520,
    // sets the offset to 503 + 1 - 520, which is 65520 in 16 bits, and leaves as 504; live packet
    // 521 follows as 505.
    if (!audio) {
        const uint16_t in = static_cast<uint16_t>((data[2] << 8) | data[3]);
        uint16_t seq;
        if (burst) {
            seq = m_vSeqStarted ? static_cast<uint16_t>(m_vSeqLast + 1) : in;
            m_vSeqResync = true;
        } else {
            if (m_vSeqResync && m_vSeqStarted) m_vSeqOffset = static_cast<uint16_t>(m_vSeqLast + 1 - in);
            m_vSeqResync = false;
            seq = static_cast<uint16_t>(in + m_vSeqOffset);
        }
        // The signed 16-bit difference survives the wrap: 0 after 65535 gives 1 and counts as
        // newer. A late packet gives a negative value and does not move the last number back.
        if (!m_vSeqStarted || static_cast<int16_t>(seq - m_vSeqLast) > 0) m_vSeqLast = seq;
        m_vSeqStarted = true;
        // Remembers which source packet went out under this number, for resend() to look up.
        m_resend.sent(seq, in);
        out[2] = static_cast<uint8_t>(seq >> 8);
        out[3] = static_cast<uint8_t>(seq);
    }
    int n = length;
    // Measured before encryption, so the octet count of the sender reports holds payload without
    // the trailer. The counters move only if encryption succeeded.
    const size_t payload = rtc_packet::rtp_payload_length(out, static_cast<size_t>(length));
    if (m_srtp->protectRtp(out, &n) != 0) return -1;
    ++m_sentPackets[audio ? 0 : 1];
    m_sentOctets[audio ? 0 : 1] += static_cast<uint32_t>(payload);
    return n;
}

// One packet for one player through the scratch buffer m_rtpOut, which m_sendLock guards. A packet
// that could not be prepared is dropped.
void RtcTransport::send_rtp_locked(bool audio, const uint8_t* data, int length, bool burst) {
    const int n = protect_rtp_locked(audio, data, length, burst, m_rtpOut);
    if (n > 0) send_locked(m_rtpOut, static_cast<size_t>(n), m_peer, m_mode.load() == 2);
}

#ifdef _WIN32
// Winsock has no sendmmsg: each copy leaves on its own through send_from.
void RtcTransport::writeRtpFanout(RtcTransport* const* players, size_t count, bool audio, const char* data, int length) {
    if (!data || length > rtc_packet::kMaxRtp) return;
    for (size_t i = 0; i < count; ++i)
        if (players[i]) players[i]->writeRtpPacket(audio, data, length);
}

void RtcTransport::writeRtpFrame(RtcTransport* const* players, size_t count, const rtc_packet::frame_hold& frame) {
    for (size_t i = 0; i < count; ++i)
        for (size_t k = 0; k < frame.count() && players[i]; ++k)
            players[i]->writeRtpPacket(false, reinterpret_cast<const char*>(frame.packet(k)), frame.length(k));
}
#else
namespace {

// Where the train that starts at copy j of n ends (one past it): equal
// sizes, the last may be shorter, within the kernel's limits.
template <class Size>
unsigned train_end(unsigned j, unsigned n, Size size) {
    // For sizes 1200, 1200, 700, 1200 starting at 0 the result is 3: the shorter 700 may close the
    // train but nothing can follow it, so the last copy begins a train of its own. A larger copy
    // than the first ends the train before itself.
    const size_t seg = size(j);
    size_t total = seg;
    unsigned k = j + 1;
    while (k < n && k - j < kUdpMaxSegments) {
        const size_t next = size(k);
        if (next > seg || total + next > kUdpMaxTrainBytes) break;
        total += next;
        ++k;
        if (next < seg) break;
    }
    return k;
}

// One thread's batch of protected copies waiting for sendmmsg.
struct fanout_batch {
    // Slot k of msg points into slot k of the other arrays, so a slot must stay as it is until
    // flush(). A batch goes out on a single socket, fd.
    static constexpr unsigned kSize = 32;
    uint8_t buf[kSize][rtc_packet::kMaxRtp + rtc_packet::kSrtpTrailer];
    sockaddr_storage to[kSize];
    alignas(cmsghdr) char control[kSize][RTPUdpServer::kSourceControlSize];
    iovec iov[kSize];
    mmsghdr msg[kSize];
    unsigned count{0};
    int fd{-1};

    void flush() {
        udp_send_batch(fd, msg, count);
        count = 0;
    }
};

// Copies held back while this thread drains the players' shared port. When
// the drain ends or a video frame's last packet is in, each player's
// consecutive copies leave as trains: one message the kernel cuts into the
// same datagrams, so the send path (socket, route, buffer) runs once a
// player instead of once a copy. A player decodes no frame before its last
// packet, so holding up to it costs no delay; a busy relay never sees its
// drain end, and the frame's end keeps the trains a frame long. Bounded in
// packets (a frame of a few Mbit/s with its audio) and copies. Grown on
// demand, kept for the thread's next drains.
struct fanout_trains {
    static constexpr unsigned kMaxPackets = 12;
    static constexpr unsigned kMaxCopies = 6144;
    static constexpr size_t kCopyRoom = rtc_packet::kMaxRtp + rtc_packet::kSrtpTrailer;
    // 6144 copies of 1536 bytes make 9 MiB, the most the arena grows to per thread.
    static constexpr size_t kArenaBytes = kMaxCopies * 1536;

    struct lane {
        const RtcTransport* player{nullptr};  // compared, never followed
        sockaddr_storage to{};
        udp_local from{};
        alignas(cmsghdr) char control[RTPUdpServer::kSourceControlSize];
        size_t clen{0};
        unsigned n{0};
        uint32_t copy[kMaxPackets];  // indexes into off/len, in order
        bool audio[kMaxPackets];
    };
    struct msg_control {
        alignas(cmsghdr) char b[RTPUdpServer::kSourceControlSize + kUdpSegmentControlSize];
    };

    std::vector<uint8_t> arena;  // the protected copies, packed
    // Copies are noted by offset, not by pointer, because the arena may move when it grows.
    // Pointers into it are made only in flush(), right before the send.
    std::vector<uint32_t> off;
    std::vector<uint16_t> len;
    std::vector<lane> lanes;  // by the player's place in the fan-out's list
    std::vector<mmsghdr> msg;
    std::vector<iovec> iov;
    std::vector<msg_control> control;
    size_t used{0};
    unsigned copies{0};
    unsigned lanes_used{0};
    unsigned packets{0};
    int fd{-1};

    // A packet for count players is coming; false: hold nothing of it.
    bool begin(int drained, size_t count) {
        if (count > kMaxCopies) return false;
        // What is held leaves first when the socket differs, when 12 packets are already held, or
        // when this packet's copies would pass the limit.
        if (copies && (fd != drained || packets == kMaxPackets || copies + count > kMaxCopies)) flush();
        try {
            if (lanes.size() < count) lanes.resize(count);
            const size_t want = copies + count;
            if (off.size() < want) {
                const size_t n = std::min<size_t>(kMaxCopies, std::max(want, off.size() * 2));
                off.resize(n);
                len.resize(n);
                msg.resize(n);
                iov.resize(n);
                control.resize(n);
            }
        } catch (const std::bad_alloc&) {
            // The caller will now send this packet directly, so the copies held from earlier
            // packets have to leave before it.
            flush();
            return false;
        }
        fd = drained;
        ++packets;
        return true;
    }

    // Where lane i's next copy goes; nullptr when nothing can be held.
    uint8_t* room(size_t i, const RtcTransport* p, const sockaddr_storage& to, const udp_local& from) {
        lane& l = lanes[i];
        // another peer in this place (the list changed) or a moved peer:
        // what the lane holds leaves first
        if (l.n && (l.player != p || l.n == kMaxPackets || !Ferrolite::addr_equal(l.to, to) ||
                    l.from.ifindex != from.ifindex || !Ferrolite::addr_equal(l.from.addr, from.addr))) {
            flush();
            // flush() reset the count to 0, but the packet now being handed out is still under way
            // and counts as the first of the new round.
            packets = 1;
        }
        // Grows by doubling up to kArenaBytes; at that size the held copies are sent instead and
        // the space is used from the start again. The second test grows the arena when the flush
        // alone did not make room.
        if (used + kCopyRoom > arena.size()) {
            if (arena.size() >= kArenaBytes) {
                flush();
                packets = 1;
            }
            if (used + kCopyRoom > arena.size()) {
                try {
                    arena.resize(std::min(kArenaBytes, std::max(used + kCopyRoom, arena.size() * 2)));
                } catch (const std::bad_alloc&) {
                    return nullptr;
                }
            }
        }
        // Nothing is reserved yet. If encryption fails, keep() is not called and the next copy
        // gets the same space.
        return arena.data() + used;
    }

    // The copy room() gave lane i, n bytes.
    void keep(size_t i, const RtcTransport* p, bool audio, size_t n, const sockaddr_storage& to,
              const udp_local& from, const RTPUdpServer& port) {
        // The first copy fixes destination, source address and control data for the whole lane;
        // room() has already sent the lane off if a later copy differs in any of them.
        lane& l = lanes[i];
        if (!l.n) {
            l.player = p;
            l.to = to;
            l.from = from;
            l.clen = port.source_control(from, l.control, sizeof(l.control));
            if (i + 1 > lanes_used) lanes_used = static_cast<unsigned>(i + 1);
        }
        l.audio[l.n] = audio;
        l.copy[l.n++] = copies;
        off[copies] = static_cast<uint32_t>(used);
        len[copies] = static_cast<uint16_t>(n);
        ++copies;
        // Rounded up so that the next copy starts at a multiple of 16: a copy of 1210 bytes takes
        // 1216.
        used += (n + 15) & ~size_t(15);
    }

    // Each lane's copies as trains: equal sizes, the last may be shorter.
    // Order is kept within each stream, not across them: a small audio
    // copy between two video ones would otherwise end the video train.
    void flush() {
        unsigned m = 0, v = 0;
        for (unsigned i = 0; i < lanes_used; ++i) {
            lane& l = lanes[i];
            // Video is picked first, then audio. Held sizes of 1200, 1200, 100 (audio) and 1200
            // leave as one train of three video copies and one audio message, where arrival order
            // would have needed three messages.
            for (const bool audio : {false, true}) {
                uint32_t pick[kMaxPackets];
                unsigned n = 0;
                for (unsigned j = 0; j < l.n; ++j)
                    if (l.audio[j] == audio) pick[n++] = l.copy[j];
                for (unsigned j = 0; j < n;) {
                    const uint16_t seg = len[pick[j]];
                    const unsigned k = train_end(j, n, [&](unsigned q) { return size_t(len[pick[q]]); });
                    msghdr& h = msg[m].msg_hdr;
                    msg[m].msg_len = 0;
                    h = msghdr{};
                    h.msg_name = &l.to;
                    h.msg_namelen = Ferrolite::addrlength(l.to);
                    h.msg_iov = &iov[v];
                    h.msg_iovlen = k - j;
                    for (unsigned q = j; q < k; ++q) {
                        iov[v].iov_base = arena.data() + off[pick[q]];
                        iov[v].iov_len = len[pick[q]];
                        ++v;
                    }
                    // Control data is the source address followed by the segment size. A single
                    // datagram needs no segment size, and with neither part the header keeps its
                    // empty control fields.
                    size_t c = l.clen;
                    if (c) memcpy(control[m].b, l.control, c);
                    if (k - j > 1) c += udp_segment_control(seg, control[m].b + c, sizeof(control[m].b) - c);
                    if (c) {
                        h.msg_control = control[m].b;
                        h.msg_controllen = c;
                    }
                    ++m;
                    j = k;
                }
            }
            l.n = 0;
        }
        if (m) udp_send_trains(fd, msg.data(), m);
        // Only the counters are reset; the memory stays for the thread's next round.
        copies = 0;
        used = 0;
        lanes_used = 0;
        packets = 0;
    }
};

// One object per thread, so no lock is needed. writeRtpFanout() and flush_held_trains() must both
// come through here to reach the same one.
std::unique_ptr<fanout_trains>& trains_slot() {
    return Ferrolite::thread_slot<std::unique_ptr<fanout_trains>, struct trains_tag>();
}

// The drain's end (or a send from this thread) lets the held copies go.
void flush_held_trains() {
    if (fanout_trains* t = trains_slot().get()) t->flush();
}


}  // namespace

// Hints to the processor, with no effect on the result. Stage 0 fetches the transport's own
// fields; later stages follow m_srtp, which should be in the cache by then, and stop early while
// the keys are not ready.
void RtcTransport::prefetch_send(int stage) const {
    if (stage == 0) {
        __builtin_prefetch(&m_iceDone);
        __builtin_prefetch(&m_id);
        __builtin_prefetch(&m_sendLock);
        __builtin_prefetch(&m_peer);
        __builtin_prefetch(&m_local);
        __builtin_prefetch(&m_vSeqStarted);
        __builtin_prefetch(&m_srtp);
        __builtin_prefetch(&m_extMapped);
        return;
    }
    if (!m_srtpReady.load()) return;
    if (const srtp_rtc::SrtpChannel* c = m_srtp.get()) c->prefetchSender(stage - 1);
}

// Calls fn for the players that are ready to receive, with the player's m_sendLock held. fn may
// release the lock early through its third argument, so nothing after the call may rely on it.
template <class Fn>
void RtcTransport::for_each_ready(RtcTransport* const* players, size_t count, Fn&& fn) {
    // each player's state is cold by the next pass (hundreds of players'
    // copies go through the cache in between): its pointer chain is walked
    // a few players ahead, one hop a player
    constexpr size_t kAhead = 4;
    uint64_t now = 0;  // one clock reading for the pass
    for (size_t i = 0; i < count && i < kAhead; ++i)
        if (players[i]) players[i]->prefetch_send(0);
    for (size_t i = 0; i < count; ++i) {
        // At player i this prepares i + 4 at stage 0, i + 3 at 1, i + 2 at 2 and i + 1 at 3, so a
        // player has gone through all stages before its turn. The loop above gives the first four
        // the stage 0 they would otherwise miss.
        for (size_t d = 1; d <= kAhead; ++d)
            if (i + d < count && players[i + d]) players[i + d]->prefetch_send(static_cast<int>(kAhead - d));
        RtcTransport* p = players[i];
        if (!p || !p->m_iceDone.load() || !p->m_srtpReady.load() || !p->m_udp) continue;
        if (!now) now = p->m_clock();
        bool report = false;
        {
            CAutoLock g(p->m_sendLock);
            if (!p->m_peerKnown || p->m_stopped) continue;
            // Decided here under the lock, while the report itself goes out after the block
            // because writeSenderReports() takes the same lock.
            report = p->report_due_locked(now);
            fn(i, p, g);
        }
        if (report) p->writeSenderReports(now);
    }
}

// Sends one packet to many players by one of three ways: TCP players get it at once, players on
// the socket being drained may have it held for a train, and the others share a sendmmsg batch. A
// player's place in the list is also its lane, so a stable list gives longer trains.
void RtcTransport::writeRtpFanout(RtcTransport* const* players, size_t count, bool audio, const char* data, int length) {
    if (!data || length > rtc_packet::kMaxRtp) return;
    auto& batch = Ferrolite::thread_slot<std::unique_ptr<fanout_batch>, struct fanout_tag>();
    if (!batch) batch.reset(new (std::nothrow) fanout_batch());
    fanout_batch* b = batch.get();
    if (!b) {
        for (size_t i = 0; i < count; ++i)
            if (players[i]) players[i]->writeRtpPacket(audio, data, length);
        return;
    }
    const auto* in = reinterpret_cast<const uint8_t*>(data);
    // inside a drain of the shared port the copies for it are held back and
    // leave as trains when it ends; elsewhere they leave now, after anything
    // held before
    udp_drain& drain = udp_thread_drain();
    fanout_trains* held = nullptr;
    if (drain.fd >= 0 && udp_gso_enabled()) {
        auto& slot = trains_slot();
        if (!slot) slot.reset(new (std::nothrow) fanout_trains());
        held = slot.get();
        if (held && !held->begin(drain.fd, count)) held = nullptr;
    }
    // Older copies held by this thread must not be overtaken by the ones sent directly now.
    if (!held) udp_flush_pending();
    for_each_ready(players, count, [&](size_t i, RtcTransport* p, CAutoLock& g) {
        if (p->m_mode.load() == 2) {
            p->send_rtp_locked(audio, in, length, false);
            return;
        }
        const int fd = *p->m_udp;
        if (held && fd == drain.fd) {
            if (uint8_t* out = held->room(i, p, p->m_peer, p->m_local)) {
                const int n = p->protect_rtp_locked(audio, in, length, false, out);
                if (n <= 0) return;
                held->keep(i, p, audio, static_cast<size_t>(n), p->m_peer, p->m_local, *p->m_udp);
                // Set once something is really held, so that the end of the drain sends it.
                drain.pending = &flush_held_trains;
                return;
            }
            // no room to hold it: nothing held may fall behind this copy
            held->flush();
            drain.pending = nullptr;
            held = nullptr;
        }
        // One sendmmsg call serves one socket, so a player on another port first sends off what
        // has gathered.
        if (b->count && b->fd != fd) b->flush();
        // The count rises only after the slot is complete; a failed encryption leaves the slot for
        // the next player.
        const unsigned k = b->count;
        const int n = p->protect_rtp_locked(audio, in, length, false, b->buf[k]);
        if (n <= 0) return;
        b->fd = fd;
        b->to[k] = p->m_peer;
        b->iov[k].iov_base = b->buf[k];
        b->iov[k].iov_len = static_cast<size_t>(n);
        b->msg[k] = mmsghdr{};
        b->msg[k].msg_hdr.msg_name = &b->to[k];
        b->msg[k].msg_hdr.msg_namelen = Ferrolite::addrlength(b->to[k]);
        b->msg[k].msg_hdr.msg_iov = &b->iov[k];
        b->msg[k].msg_hdr.msg_iovlen = 1;
        const size_t clen = p->m_udp->source_control(p->m_local, b->control[k], sizeof(b->control[k]));
        if (clen) {
            b->msg[k].msg_hdr.msg_control = b->control[k];
            b->msg[k].msg_hdr.msg_controllen = clen;
        }
        b->count = k + 1;
        // The slot now has its own copy of everything from the player, so the system call below
        // runs without blocking that player's other senders.
        g.unlock();
        if (b->count == fanout_batch::kSize) b->flush();
    });
    if (b->count) b->flush();
    // the frame is complete: its trains are as long as they get
    if (held && !audio && (in[1] & 0x80) && drain.pending) {
        // The marker bit, top bit of the second byte, is set on the last packet of a video frame.
        // The pending hook is cleared because nothing remains for the end of the drain to send.
        drain.pending = nullptr;
        held->flush();
    }
}
#endif

#ifndef _WIN32
namespace {

// One thread's copies of a held frame for a few players at a time: small
// enough to stay in the cache from protect to the kernel's copy.
struct frame_batch {
    // The arrays are sized for 16 players each receiving a full frame, and writeRtpFrame() flushes
    // at the 16th, so the indexes stay in range as long as a frame holds at most kPackets packets.
    static constexpr unsigned kPlayers = 16;
    static constexpr unsigned kCopies = kPlayers * rtc_packet::frame_hold::kPackets;
    static constexpr size_t kCopyRoom = rtc_packet::kMaxRtp + rtc_packet::kSrtpTrailer;
    struct msg_control {
        alignas(cmsghdr) char b[RTPUdpServer::kSourceControlSize + kUdpSegmentControlSize];
    };
    uint8_t buf[kCopies][kCopyRoom];
    sockaddr_storage to[kPlayers];
    msg_control control[kCopies];
    iovec iov[kCopies];
    mmsghdr msg[kCopies];
    unsigned players{0}, copies{0}, msgs{0};
    int fd{-1};

    void flush() {
        if (msgs) udp_send_trains(fd, msg, msgs);
        players = copies = msgs = 0;
    }
};

}  // namespace

// Sends a whole video frame player by player instead of packet by packet. Each player's lock is
// taken once for the frame, and its copies lie next to each other in the batch, ready to be cut
// into trains.
void RtcTransport::writeRtpFrame(RtcTransport* const* players, size_t count, const rtc_packet::frame_hold& frame) {
    const size_t n = frame.count();
    if (!n) return;
    auto& slot = Ferrolite::thread_slot<std::unique_ptr<frame_batch>, struct frame_tag>();
    if (!slot) slot.reset(new (std::nothrow) frame_batch());
    frame_batch* b = slot.get();
    if (!b) {
        for (size_t i = 0; i < count; ++i)
            for (size_t k = 0; k < n && players[i]; ++k)
                players[i]->writeRtpPacket(false, reinterpret_cast<const char*>(frame.packet(k)), frame.length(k));
        return;
    }
    const bool gso = udp_gso_enabled();
    for_each_ready(players, count, [&](size_t, RtcTransport* p, CAutoLock& g) {
        if (p->m_mode.load() == 2) {
            for (size_t k = 0; k < n; ++k) p->send_rtp_locked(false, frame.packet(k), frame.length(k), false);
            return;
        }
        const int fd = *p->m_udp;
        if (b->players && b->fd != fd) b->flush();
        b->fd = fd;
        const unsigned first = b->copies;
        for (size_t k = 0; k < n; ++k) {
            const int len = p->protect_rtp_locked(false, frame.packet(k), frame.length(k), false, b->buf[b->copies]);
            // One packet that fails is skipped and the rest of the frame still goes. If none
            // succeeded, no player slot is used.
            if (len <= 0) continue;
            b->iov[b->copies].iov_base = b->buf[b->copies];
            b->iov[b->copies].iov_len = static_cast<size_t>(len);
            ++b->copies;
        }
        if (b->copies == first) return;
        // The address is copied into the batch, as its messages point to it until the flush, long
        // after the lock is released.
        sockaddr_storage& to = b->to[b->players++];
        to = p->m_peer;
        alignas(cmsghdr) char source[RTPUdpServer::kSourceControlSize];
        const size_t clen = p->m_udp->source_control(p->m_local, source, sizeof(source));
        g.unlock();
        // the player's copies as its trains
        for (unsigned j = first; j < b->copies;) {
            // With segmentation, copies of 1200, 1200 and 800 bytes become one message of three
            // parts; without it they become three messages.
            const size_t seg = b->iov[j].iov_len;
            const unsigned k = gso ? train_end(j, b->copies, [&](unsigned q) { return b->iov[q].iov_len; }) : j + 1;
            mmsghdr& m = b->msg[b->msgs];
            m = mmsghdr{};
            m.msg_hdr.msg_name = &to;
            m.msg_hdr.msg_namelen = Ferrolite::addrlength(to);
            m.msg_hdr.msg_iov = &b->iov[j];
            m.msg_hdr.msg_iovlen = k - j;
            char* c = b->control[b->msgs].b;
            size_t cl = clen;
            if (cl) memcpy(c, source, cl);
            if (k - j > 1) cl += udp_segment_control(static_cast<uint16_t>(seg), c + cl, sizeof(b->control[0].b) - cl);
            if (cl) {
                m.msg_hdr.msg_control = c;
                m.msg_hdr.msg_controllen = cl;
            }
            ++b->msgs;
            j = k;
        }
        if (b->players == frame_batch::kPlayers) b->flush();
    });
    // The last group is usually not full. With nothing gathered this sends nothing.
    b->flush();
}
#endif

// Single-player counterpart of the fan-out: the packet goes out under the lock, and a due sender
// report follows once the lock is free.
void RtcTransport::writeRtpPacket(bool audio, const char* data, int length) {
    if (!m_iceDone.load() || !m_srtpReady.load() || !m_udp || !data || length > rtc_packet::kMaxRtp) return;
    const uint64_t now = m_clock();
    {
        CAutoLock g(m_sendLock);
        if (!m_peerKnown || m_stopped) return;
        send_rtp_locked(audio, reinterpret_cast<const uint8_t*>(data), length, false);
        if (!report_due_locked(now)) return;
    }
    writeSenderReports(now);
}

// True at most once per interval, since it also records the time. The first report is due as soon
// as something was sent, as m_lastSr is still 0. A transport without a producer sends no such
// reports.
bool RtcTransport::report_due_locked(uint64_t now_ms) {
    if (!m_producer || (!m_sentPackets[0] && !m_sentPackets[1])) return false;
    if (m_lastSr && now_ms - m_lastSr < kReportInterval) return false;
    m_lastSr = now_ms;
    return true;
}

// Tells the player how the RTP time of audio and video relates to wall-clock time, which it needs
// to play them in step. Counters are copied under the lock first, and the rest works on the
// copies.
void RtcTransport::writeSenderReports(uint64_t now_ms) {
    if (!m_producer) return;
    uint32_t packets[2], octets[2];
    {
        CAutoLock g(m_sendLock);
        for (int k = 0; k < 2; ++k) {
            packets[k] = m_sentPackets[k];
            octets[k] = m_sentOctets[k];
        }
    }
    const uint64_t wall = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    const uint64_t ntp = rtc_packet::ntp_of_unix_us(wall);
    uint8_t buf[2 * rtc_packet::kSenderReportSize + rtc_packet::kSrtpTrailer];
    size_t size = 0;
    for (int k = 0; k < 2; ++k) {
        // The producer's packed clock: 0 means no packet of this kind has come in yet, and the
        // kind is left out.
        const uint64_t clock = m_producer->m_srcClock[k].load(std::memory_order_relaxed);
        if (!packets[k] || !clock) continue;
        // Unsigned 32-bit subtraction stays right when the low half of the clock wraps: now 5 and
        // a stored 4294967290 give 11 ms.
        const uint32_t elapsed = static_cast<uint32_t>(now_ms) - static_cast<uint32_t>(clock);
        // Carries the source's last timestamp forward by the time since it arrived. At 90000 Hz,
        // 20 ms are 1800 ticks.
        const uint32_t ts = rtc_packet::rtp_time_at(static_cast<uint32_t>(clock >> 32), now_ms - elapsed, now_ms, m_rate[k]);
        size += rtc_packet::write_sender_report(k ? m_id + 1 : m_id, ntp, ts, packets[k], octets[k], buf + size,
                                                sizeof buf - size);
    }
    if (size) writeRtcpPacket(buf, size);
}

// The lock is held for the whole burst, so no live packet lands between its packets and the
// renumbering in protect_rtp_locked() stays consecutive. Callers hold the producer's cache lock,
// which is thus taken before the player's send lock.
void RtcTransport::writeRtpBurst(const std::deque<std::string>& packets) {
    if (!m_iceDone.load() || !m_srtpReady.load() || !m_udp || packets.empty()) return;
    CAutoLock g(m_sendLock);
    if (!m_peerKnown || m_stopped) return;
    for (const std::string& p : packets) {
        if (p.size() > static_cast<size_t>(rtc_packet::kMaxRtp)) continue;
        send_rtp_locked(false, reinterpret_cast<const uint8_t*>(p.data()), static_cast<int>(p.size()), true);
    }
}

// Encrypts in place and makes the packet longer, so the buffer must have kSrtpTrailer bytes free
// after length; callers in this class size theirs for that.
void RtcTransport::writeRtcpPacket(uint8_t* data, size_t length) {
    if (!m_iceDone.load() || !m_srtpReady.load() || !m_udp) return;
    CAutoLock g(m_sendLock);
    if (!m_peerKnown || m_stopped) return;
    int n = static_cast<int>(length);
    if (m_srtp->protectRtcp(data, &n) != 0) return;
    send_locked(data, static_cast<size_t>(n), m_peer, m_mode.load() == 2);
}

void RtcTransport::writeRtcpPacket() {
    writeRtcpReceiverReport();
    writeRtcpFeedbackPsKeyframe();
}

// Runs on the producer. The player gets the cached key frame packets at once, and a fresh key
// frame is asked for as well; the request itself leaves when the source's next media packet comes
// in.
void RtcTransport::writePsfbPli(RtcTransport* player) {
    CAutoLock g(m_cacheLock);
    if (player) player->writeRtpBurst(m_cache.packets());
    m_pacer.request();
    m_keyPending.store(true);
}

// Unlike writePsfbPli() this leaves the source alone when the cache has something to send, so a
// player that just joined costs the source no extra key frame.
void RtcTransport::writeKeyFrame(RtcTransport* player) {
    if (!player) return;
    CAutoLock g(m_cacheLock);
    if (!m_cache.packets().empty()) {
        player->writeRtpBurst(m_cache.packets());
        return;
    }
    // nothing cached yet: ask the source, paced as any request
    m_pacer.request();
    m_keyPending.store(true);
}

void RtcTransport::writeRtcpFeedbackPsKeyframe() {
    if (!m_keyPending.load()) return;
    const uint64_t now = m_clock();
    uint8_t seq = 0;
    {
        CAutoLock g(m_cacheLock);
        // When the last request is too recent the pending flag stays set, so the next media packet
        // tries again. Requests from many players in the meantime merge into one.
        if (!m_pacer.take(now, key_interval_ms())) return;
        m_keyPending.store(false);
        if (Config::mRtcKeyMode != 0) seq = m_pacer.next_fir_seq();
    }
    // Prefers the SSRC that last delivered a key frame. Both values are already in network order,
    // which is why only the sender's number goes through htonl.
    const uint32_t source = m_sourceVideoSsrc ? m_sourceVideoSsrc : m_lastVideoSsrc;
    Ferrolite::rtcp_feedback_t fb;
    fb.sender_ssrc = htonl(m_id + 1);
    fb.media_ssrc = source;
    uint8_t buf[Ferrolite::FeedbackPsFirPacket::kMaxSize + rtc_packet::kSrtpTrailer];
    size_t size = 0;
    // Mode 0 asks with a picture loss indication, other modes with a full intra request, whose
    // sequence number was drawn above.
    if (Config::mRtcKeyMode != 0) {
        Ferrolite::rtcp_psfir_t entry;
        entry.ssrc = source;
        entry.seq = seq;
        std::deque<Ferrolite::rtcp_psfir_t> entries;
        try {
            entries.push_back(entry);
        } catch (const std::bad_alloc&) {
            return;
        }
        Ferrolite::FeedbackPsFirPacket::write(fb, entries, buf, size);
    } else {
        Ferrolite::FeedbackPsPliPacket::write(fb, buf, size);
    }
    if (size) writeRtcpPacket(buf, size);
}

void RtcTransport::writeRtcpReceiverReport() {
    const uint64_t now = m_clock();
    if (!rtc_packet::report_due(now, m_lastReport, kReportInterval)) return;
    m_lastReport = now;
    std::deque<Ferrolite::ReceiverReport*> reports;
    try {
        // Null means the stream has nothing to report. When memory runs out, the reports gathered
        // so far are still sent.
        for (auto& kv : m_streams) {
            Ferrolite::ReceiverReport* r = kv.second->GetRtcpReceiverReport(now);
            if (r) reports.push_back(r);
            r = kv.second->GetRtxRtcpReceiverReport();
            if (r) reports.push_back(r);
        }
    } catch (const std::bad_alloc&) {
    }
    uint8_t buf[Ferrolite::ReceiverReportPacket::kBufferSize + rtc_packet::kSrtpTrailer];
    while (!reports.empty()) {
        int count = 0;
        size_t size = 0;
        Ferrolite::ReceiverReportPacket::write(reports, count, buf, size);
        if (size) writeRtcpPacket(buf, size);
        // Fewer than the maximum in one packet means that was the last one. This also ends the
        // loop when nothing could be written.
        if (count < static_cast<int>(Ferrolite::ReceiverReportPacket::kMaxPackets)) break;
    }
    for (Ferrolite::ReceiverReport* r : reports) delete r;
}

// ---- life

void RtcTransport::free_stream() {
    // The map holds plain pointers, so they are deleted here. Pointers handed out by stream() are
    // invalid afterwards.
    for (auto& kv : m_streams) delete kv.second;
    m_streams.clear();
}

// Says goodbye for both SSRCs and closes DTLS, once. The exchange comes last in the test, so a
// call before the keys are ready does not use up the one chance.
void RtcTransport::goodbye() {
    if (!m_iceDone.load() || !m_srtpReady.load() || m_saidGoodbye.exchange(true)) return;
    const uint32_t ssrcs[2] = {m_id, m_id + 1};
    uint8_t buf[12 + rtc_packet::kSrtpTrailer];
    const size_t size = rtc_packet::write_bye(ssrcs, 2, buf, sizeof buf);
    if (size) writeRtcpPacket(buf, size);
    // the alert leaves through writePacket, which takes the send lock
    if (m_dtls) m_dtls->close();
}

// goodbye() has to run before m_stopped is set, because writeRtcpPacket() sends nothing
// afterwards. A second call does no harm: the steps have their own guards, and the link is gone by
// then.
void RtcTransport::stop() {
    goodbye();
    leave_key_map();
    if (m_udp && m_udpRegistered) {
        // waits for a datagram in progress: the port calls under its lock
        m_udp->del_rtp_callback(uint64_t(m_id));
        m_udp->del_rtp_callback(uint64_t(uint32_t(m_id + 1)));
        m_udpRegistered = false;
    }
    std::shared_ptr<IceTcpLink> link;
    {
        CAutoLock g(m_sendLock);
        m_stopped = true;
        // Moved out so that the link's lock is taken after m_sendLock is released. Data arriving
        // over TCP holds the link's lock and then sends, so nesting them here would be the
        // opposite order.
        link = std::move(m_tcp);
        m_tcp.reset();
    }
    if (!link) return;
    // waits for a call of the connection in progress; the link keeps
    // itself alive, and the handler lives while its link names it
    CAutoLock l(link->lock);
    // The link may by now belong to no transport or to another one, and then it is not ours to
    // close.
    if (link->transport != this) return;
    link->transport = nullptr;
    RTPHandler* h = link->handler.load();
    if (h) h->app_close();
}

// ---- state

sockaddr_storage RtcTransport::peerAddress() {
    CAutoLock g(m_sendLock);
    return m_peer;
}

udp_local RtcTransport::localAddress() {
    CAutoLock g(m_sendLock);
    return m_local;
}

bool RtcTransport::keyFramePending() { return m_keyPending.load(); }

size_t RtcTransport::cachePackets() {
    CAutoLock g(m_cacheLock);
    return m_cache.packets().size();
}

// Null for an unknown SSRC. The map keeps ownership, and the pointer is good until the next answer
// or the end of the transport.
Ferrolite::RTPStreamRecv* RtcTransport::stream(uint32_t ssrc) {
    auto it = m_streams.find(ssrc);
    return it == m_streams.end() ? nullptr : it->second;
}
