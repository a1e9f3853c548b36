/*
 * Drives an outgoing RTSP session as a chain of replies. connect binds a UDP port pair, opens the
 * socket, starts the poll thread and sends OPTIONS; from then on recv_data feeds the decoder and
 * handle_message passes each matching reply to the handler held in m_next. That handler stores
 * what later requests need (session, base URL, media list), sets the next handler and sends the
 * next request, until PLAY is answered or stop clears m_next. Requests share one CSeq counter and
 * leave through put_data. disconnect must end the poll thread before the ports are released.
 */
#include "rtsp/rtsp_player.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/config.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/result.h"
#include "net/send_data.h"
#include "rtp/rtp_udp_server.h"

namespace {

constexpr int kNoConnect = 102;
constexpr int kConnectTimeoutMs = 9000;

bool is_2xx(int status) { return status >= 200 && status <= 299; }

// Checks the length first, so a short string is never compared. Only the start has to match:
// "application/sdp; charset=utf-8" passes for "application/sdp".
bool starts_with_nocase(const std::string& s, const char* prefix) {
    size_t n = strlen(prefix);
    return s.size() >= n && strncasecmp(s.data(), prefix, n) == 0;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

RTSPPlayer::RTSPPlayer(bool tls) : Ferrolite::CClientSock(tls) {
    m_ring.inital(1024);
    // a peer never gets more header room than the server gives its clients
    m_decoder.set_max(static_cast<uint32_t>(Config::mRtspMaxHeader));
    m_decoder.set_discard(true);
}

RTSPPlayer::~RTSPPlayer() {
    // Must run here and not be left to the base destructor: the poll thread calls this class's
    // overrides and uses its members, which are gone by then. The ring is released after it
    // because recv_data writes to it.
    disconnect();
    m_ring.uninital();
}

unsigned short RTSPPlayer::rtp_port() const { return m_rtp ? m_rtp->get_port() : 0; }

std::string RTSPPlayer::get_info() const {
    char head[64];
    snprintf(head, sizeof(head), "rtsp_client (obj: %p, ip: ", static_cast<const void*>(this));
    // The user information is cut from the URL because this text goes into log lines.
    return head + rtsp_strip_userinfo(m_url) + ")";
}

int RTSPPlayer::open_ports() {
    // A pair already present, whether from set_ports or an earlier call, is kept as it is.
    if (m_rtp && m_rtcp) return 0;
    // An even RTP port with its odd neighbour free; another pair when taken.
    // Only bound here: the work threads start once the SETUPs have told the
    // decoders their payload types (start_ports), so those settings are
    // made before any thread reads them.
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Both are created before either is checked; deleting a null pointer does nothing, so one
        // cleanup serves both failures.
        auto* rtp = new (std::nothrow) RTPUdpServer(false);
        auto* rtcp = new (std::nothrow) RTPUdpServer(false);
        if (!rtp || !rtcp) {
            delete rtp;
            delete rtcp;
            return -1;
        }
        for (RTPUdpServer* s : {rtp, rtcp}) {
            s->getParse().setproxy(true);
            s->getParse().setmaxque(1000);
        }
        // An empty result means the bind worked. The qualified call runs the base class's start
        // and bypasses any version in RTPUdpServer.
        if (rtp->Ferrolite::CUdpServer::start(1).empty()) {
            const unsigned short port = rtp->get_port();
            // RTP takes the even port and RTCP the one above. If the system gives 40000, 40001 is
            // tried next; if it gives 40001, the pair is dropped and a new attempt begins.
            if (port % 2 == 0 && port < 65535) {
                rtcp->set_addr("", static_cast<unsigned short>(port + 1));
                if (rtcp->Ferrolite::CUdpServer::start(1).empty()) {
                    m_rtp = rtp;
                    m_rtcp = rtcp;
                    m_ownsPorts = true;
                    m_portsRunning = false;
                    return 0;
                }
            }
            rtp->stop();
        }
        delete rtp;
        delete rtcp;
    }
    return -1;
}

int RTSPPlayer::start_ports() {
    // Ports the creator supplied are the creator's to start, and a pair already running is not
    // started twice.
    if (!m_ownsPorts || m_portsRunning) return 0;
    for (RTPUdpServer* s : {m_rtp, m_rtcp}) {
        s->releaseReadBuffer();
        s->allocateReadBuffer(1);
        if (s->startWorkThread(1) != 0) return -1;
    }
    m_portsRunning = true;
    return 0;
}

// A pair from set_ports is stopped but not deleted, and its pointers stay set; only a pair made by
// open_ports is deleted and cleared.
void RTSPPlayer::close_ports() {
    if (!m_rtp || !m_rtcp) return;
    m_rtp->stop();
    m_rtcp->stop();
    if (m_ownsPorts) {
        delete m_rtp;
        delete m_rtcp;
        m_rtp = m_rtcp = nullptr;
        m_ownsPorts = false;
        m_portsRunning = false;
    }
}

int RTSPPlayer::connect(const std::string& url) {
    if (open_ports() != 0) return -1;
    m_url = url;
    m_plainUrl = rtsp_strip_userinfo(url);
    // Relative controls resolve against the request URL until a DESCRIBE reply brings a usable
    // Content-Base.
    m_base = m_plainUrl;
    rtsp_url parts;
    if (!rtsp_split_url(url, parts)) {
        log_info("%s connnect %s failed", get_info().c_str(), m_plainUrl.c_str());
        disconnect();
        return kNoConnect;
    }
    // Credentials are kept apart from the URL and go out only in an Authorization header, once
    // m_auth is enabled.
    m_auth.user = parts.user;
    m_auth.password = parts.password;
    if (Ferrolite::CClientSock::connect(parts.hostport(), kConnectTimeoutMs) != 0) {
        disconnect();
        log_info("%s connnect %s failed", get_info().c_str(), m_plainUrl.c_str());
        return kNoConnect;
    }
    // Set before the poll thread starts, since that thread reads m_next when a reply arrives.
    m_next = &RTSPPlayer::handle_options;
    if (startPollThread() != 0) {
        disconnect();
        return kNoConnect;
    }
    log_info("%s connnect %s success", get_info().c_str(), m_plainUrl.c_str());
    // nothing is answered before OPTIONS goes out
    m_state = state::options;
    return send_options();
}

int RTSPPlayer::disconnect() {
    // the poll thread is out of our handlers once this returns: only then
    // may the ports they touch go
    Ferrolite::CClientSock::disconnect();
    close_ports();
    return 0;
}

int RTSPPlayer::put_data(const std::string& text) {
    if (m_closed) return -1;
    auto* b = safe_new<Ferrolite::tcp_send_data>();
    if (!b) return -1;
    // This reference keeps the block alive through the whole method, whether or not the queue
    // takes it; the release at the end drops it.
    b->add_ref();
    int rc = -1;
    if (b->append(text.data(), static_cast<int32_t>(text.size()))) {
        CAutoLock g(m_out.lock);
        auto& q = m_out.queues[m_out.index];
        if (q.fifo.push_back(b)) {
            // The queue's own reference. It is taken, and the byte count raised, under the output
            // lock, before out_flush can consume the block.
            b->add_ref();
            q.bytes += b->length;
            rc = out_flush();
        }
    }
    b->release();
    return rc;
}

int RTSPPlayer::send_request(const std::string& method, const std::string& target, RTSPRequest& request) {
    // The number is used up even if sending fails. handle_message compares replies with this
    // latest value, so sending a second request makes a late reply to the first one ignored.
    const uint32_t cseq = ++m_cseq;
    request.set_method(method);
    request.set_url_text(target);
    request.set_version("RTSP/1.0");
    request.set_field("CSeq", std::to_string(cseq));
    request.set_field("User-Agent", "lumen_castd");
    // the digest covers the URI on the request line, which never holds the credentials
    if (m_auth.enabled) request.set_field("Authorization", m_auth.auth_value(method, target));
    return put_data(request.to_string());
}

int RTSPPlayer::send_options() {
    RTSPRequest r;
    return send_request("OPTIONS", m_plainUrl, r);
}

int RTSPPlayer::send_describe() {
    RTSPRequest r;
    r.set_field("Accept", "application/sdp");
    m_state = state::describe;
    return send_request("DESCRIBE", m_plainUrl, r);
}

std::string RTSPPlayer::control_url(const sdp_media_s& media) const {
    sdp_value attr;
    media.get_attr("control", attr);
    std::string token = attr.get_value(0UL);
    size_t colon = token.find(':');
    if (attr.key != "a" || token.compare(0, 7, "control") != 0 || colon == std::string::npos) return {};
    std::string control = token.substr(colon + 1);
    if (control.empty()) return {};
    if (starts_with_nocase(control, "rtsp://") || starts_with_nocase(control, "rtsps://"))
        return rtsp_strip_userinfo(control);
    if (control == "*") return m_base;
    if (!m_base.empty() && m_base.back() == '/') return m_base + control;
    return m_base + "/" + control;
}

int RTSPPlayer::send_setup(int index) {
    sdp_media_s media;
    if (!m_rtp || !m_rtcp) return -1;
    if (m_description.get_media(index, media) != 0 || media.lines.empty()) return -1;
    const sdp_value& m = media.lines.front();
    // In "m=video 0 RTP/AVP 96" the value at index 3 is the payload type, 96. Further formats on
    // the line are not looked at.
    const std::string payload = m.get_value(3UL);
    sdp_value rtpmap;
    media.get_attr("rtpmap", rtpmap);
    // An rtpmap encoding may be written in any case, so H264 and h264 must compare equal.
    const std::string encoding = lower(rtpmap.get_mediatype());
    const int pt = atoi(payload.c_str());
    if (media.media == "video") {
        if (encoding == "h264") {
            // Both decoders of the pair get the payload type here, before start_ports lets their
            // threads run.
            m_rtp->getParse().seth264(pt);
            m_rtcp->getParse().seth264(pt);
        } else if (encoding == "h265") {
            m_rtp->getParse().seth265(pt);
            m_rtcp->getParse().seth265(pt);
        } else {
            return -1;
        }
    } else if (media.media == "audio") {
        if (encoding == "mpeg4-generic") {
            m_rtp->getParse().setaac(pt);
            m_rtcp->getParse().setaac(pt);
        } else if (payload == "0" || payload == "8" || encoding == "pcmu" || encoding == "pcma") {
            m_rtp->getParse().setpcm(pt);
            m_rtcp->getParse().setpcm(pt);
        } else {
            return -1;
        }
    }
    std::string transport;
    // The first value containing RTP decides the transport. For a pair on 40000 and 40001, RTP/AVP
    // becomes RTP/AVP/UDP;unicast;client_port=40000-40001.
    for (const std::string& token : m.values) {
        if (token.find("RTP") == std::string::npos) continue;
        if (token == "RTP/AVP" || token == "RTP/AVP/UDP")
            transport = "RTP/AVP/UDP;unicast;client_port=" + std::to_string(m_rtp->get_port()) + "-" +
                        std::to_string(m_rtcp->get_port());
        else if (token == "RTP/AVP/TCP")
            transport = "RTP/AVP/TCP";
        break;
    }
    const std::string target = control_url(media);
    if (target.empty()) return -1;
    RTSPRequest r;
    r.set_field("Transport", transport);
    r.set_field("Session", m_session);
    m_state = state::setup;
    return send_request("SETUP", target, r);
}

int RTSPPlayer::send_play() {
    RTSPRequest r;
    r.set_field("Range", "npt=0.000-");
    r.set_field("Session", m_session);
    m_state = state::play;
    // The receivers start before PLAY is sent, because media can arrive as soon as the server
    // accepts it. A failure is logged and PLAY still goes out.
    if (start_ports() != 0) log_info("%s rtp ports not started", get_info().c_str());
    return send_request("PLAY", m_plainUrl, r);
}

// Leaves m_state and m_next alone. Once playing, m_next is null, so the reply to this or to
// TEARDOWN is read and dropped.
int RTSPPlayer::send_pause() {
    RTSPRequest r;
    r.set_field("Range", "npt=0.000-");
    r.set_field("Session", m_session);
    return send_request("PAUSE", m_plainUrl, r);
}

int RTSPPlayer::send_teardown() {
    RTSPRequest r;
    r.set_field("Range", "npt=0.000-");
    r.set_field("Session", m_session);
    return send_request("TEARDOWN", m_plainUrl, r);
}

// Ends the exchange but not the connection, which stays open until disconnect. With m_next
// cleared, later replies find no handler.
void RTSPPlayer::stop(int status, const char* what) {
    m_next = nullptr;
    // Zero is what stop_status reports while nothing has stopped, so a zero status is stored as
    // -1. A 2xx can be stored too, for example 200 when the DESCRIBE body has no media.
    m_stopStatus = status ? status : -1;
    m_state = state::stopped;
    log_info("%s %s answered %d, stopped", get_info().c_str(), what, status);
}

int RTSPPlayer::handle_options(RTSPPackage* p) {
    if (p->is_request()) return 0;
    if (!is_2xx(p->status_code())) {
        stop(p->status_code(), "OPTIONS");
        return 0;
    }
    // The handler is changed before the next request goes out, so its reply cannot meet the old
    // one.
    m_next = &RTSPPlayer::handle_description;
    send_describe();
    return 0;
}

int RTSPPlayer::handle_description(RTSPPackage* p) {
    if (p->is_request()) return 0;
    const int status = p->status_code();
    if (is_2xx(status)) {
        const std::string type = p->get_field("Content-type");
        if (!starts_with_nocase(type, "application/sdp")) {
            stop(status, "DESCRIBE without SDP");
            return -1;
        }
        // A reply without a session id leaves the stored one unchanged.
        std::string sid = rtsp_session_id(p->get_field("Session"));
        if (!sid.empty()) m_session = sid;
        const std::string base = p->get_field("Content-Base");
        if (starts_with_nocase(base, "rtsp://") || starts_with_nocase(base, "rtsps://"))
            m_base = rtsp_strip_userinfo(base);
        m_description.put_data(p->get_body());
        if (m_description.medias.empty()) {
            stop(status, "DESCRIBE without media");
            return -1;
        }
        // handle_play expects the reply to the last SETUP. With one section that is the first
        // SETUP; with more, handle_setup comes between and sends the second. Sections after the
        // second are not set up.
        m_next = m_description.medias.size() == 1 ? &RTSPPlayer::handle_play : &RTSPPlayer::handle_setup;
        // Comes after m_next is set because stop clears it; in the other order a handler would
        // remain after the exchange had stopped. A failed send also returns -1 and ends here.
        if (send_setup(0) == -1) stop(status, "DESCRIBE with a first media not taken");
        return 0;
    }
    if (status == 401) {
        // credentials already sent and refused: asking again would only repeat it
        if (m_auth.enabled) {
            log_info("%s authorization failed for %s", get_info().c_str(), m_plainUrl.c_str());
            stop(status, "DESCRIBE");
            return -1;
        }
        std::string digest, basic;
        for (const auto& f : p->fields()) {
            if (strcasecmp(f.name.c_str(), "WWW-Authenticate") != 0) continue;
            // A server may offer several schemes in separate headers. The first Digest and the
            // first Basic are kept, and Digest wins whatever their order.
            if (digest.empty() && starts_with_nocase(f.value, "Digest")) digest = f.value;
            if (basic.empty() && starts_with_nocase(f.value, "Basic")) basic = f.value;
        }
        const std::string& challenge = !digest.empty() ? digest : basic;
        if (challenge.empty() || m_auth.challenge(challenge) < 0) {
            stop(status, "DESCRIBE with an unknown challenge");
            return -1;
        }
        // m_next still points at this method, so the reply to the repeated DESCRIBE comes back
        // here.
        send_describe();
        return 0;
    }
    stop(status, "DESCRIBE");
    return 0;
}

// Sends nothing itself: it stores the session id from a SETUP reply, if there is one, and selects
// the next handler. The id must be stored before the caller sends, since the next request carries
// it.
int RTSPPlayer::send_setup_next(RTSPPackage* p, handler next) {
    std::string sid = rtsp_session_id(p->get_field("Session"));
    if (!sid.empty()) m_session = sid;
    m_next = next;
    return 0;
}

int RTSPPlayer::handle_setup(RTSPPackage* p) {
    if (p->is_request()) return 0;
    if (!is_2xx(p->status_code())) {
        stop(p->status_code(), "SETUP");
        return 0;
    }
    send_setup_next(p, &RTSPPlayer::handle_play);
    if (send_setup(1) == -1) stop(p->status_code(), "SETUP with a second media not taken");
    return 0;
}

// Receives the reply to the last SETUP, hence the SETUP name in its stop call, and answers it with
// PLAY.
int RTSPPlayer::handle_play(RTSPPackage* p) {
    if (p->is_request()) return 0;
    if (!is_2xx(p->status_code())) {
        stop(p->status_code(), "SETUP");
        return 0;
    }
    send_setup_next(p, &RTSPPlayer::handle_played);
    send_play();
    return 0;
}

int RTSPPlayer::handle_played(RTSPPackage* p) {
    if (p->is_request()) return 0;
    if (!is_2xx(p->status_code())) {
        stop(p->status_code(), "PLAY");
        return 0;
    }
    m_next = nullptr;
    m_state = state::playing;
    return 0;
}

int RTSPPlayer::handle_message() {
    // One read can complete several messages, so the decoder is emptied here. Each package belongs
    // to this loop and is freed at the end of its pass, so handlers must copy what they keep.
    while (RTSPPackage* raw = m_decoder.getPacket()) {
        std::unique_ptr<RTSPPackage> p(raw);
        if (p->is_request()) {
            // a server's own requests are never answered
            static const char* known[] = {"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "ANNOUNCE", "RECORD",
                                          "GET_PARAMETER", "SET_PARAMETER", "PAUSE", "TEARDOWN"};
            bool found = false;
            for (const char* k : known) found = found || p->is_method(k);
            if (!found) {
                // The name comes from the peer: it is cut to 32 characters, and one with control
                // characters is replaced, so it cannot flood or break up the log.
                std::string method = p->get_method().substr(0, 32);
                if (rtsp_has_control(method)) method = "?";
                log_info("%s no support method(%s).", get_info().c_str(), method.c_str());
            }
            continue;
        }
        const std::string cseq = p->get_field("CSeq");
        // Ten digits are enough for the largest 32-bit value, 4294967295. The digits-only test
        // rejects signs and spaces that strtoul would accept, such as "-1".
        if (cseq.empty() || cseq.size() > 10 || cseq.find_first_not_of("0123456789") != std::string::npos ||
            strtoul(cseq.c_str(), nullptr, 10) != m_cseq.load())
            continue;
        if (m_next) (this->*m_next)(p.get());
    }
    return 0;
}

int RTSPPlayer::recv_data(const char* data, int len) {
    if (len > 0 && !m_ring.append(data, len)) return Ferrolite::kRefused;
    m_ring.rate.add(len);
    const int rc = m_decoder.putData(m_ring);
    // kContinue only means that a unit is still incomplete, so it is no failure.
    if (rc != Ferrolite::kOk && rc != Ferrolite::kContinue) {
        if (!m_decoder.error().empty()) log_error("%s", m_decoder.error().c_str());
        log_info("%s parse data failed(%d)", get_info().c_str(), rc);
        return Ferrolite::kRefused;
    }
    // replies complete before a unit still arriving are answered now: the
    // server waits for our next request, not for more bytes of its own
    handle_message();
    return 0;
}

int RTSPPlayer::handleClose() {
    // Set before the shutdown so that put_data refuses new requests from this point.
    m_closed = true;
    // the peer learns at once; the descriptor itself goes with disconnect
    if (m_sock != -1) shutdown(m_sock, SHUT_RDWR);
    return 0;
}

int RTSPPlayer::handle_rtp() {
    if (!m_rtp || !m_rtcp) return -1;
    Ferrolite::RTPDecoder& rtp = m_rtp->getParse();
    Ferrolite::RTPDecoder& rtcp = m_rtcp->getParse();
    for (;;) {
        Ferrolite::udp_event* ev = rtp.get_data();
        // Each pass takes at most one event from each queue and hands it back through put_data.
        // The loop ends when RTP is empty, so RTCP events still waiting are drained by the loop
        // below.
        if (Ferrolite::udp_event* c = rtcp.get_data()) {
            ++m_rtcpCount;
            rtcp.put_data(c);
        }
        if (!ev) break;
        // Twelve bytes is the fixed RTP header; shorter datagrams are released uncounted. The mask
        // drops the marker bit: a second byte of 0xE0 counts as payload type 96, and the index
        // cannot pass 127.
        if (ev->length >= 12) ++m_rtpCount[static_cast<uint8_t>(ev->data[1]) & 0x7f];
        rtp.put_data(ev);
    }
    while (Ferrolite::udp_event* c = rtcp.get_data()) {
        ++m_rtcpCount;
        rtcp.put_data(c);
    }
    return -1;
}

uint64_t RTSPPlayer::rtp_count(int payload_type) const {
    // The range test keeps the index inside the 128 counters; any other type reads as zero.
    return payload_type >= 0 && payload_type < 128 ? m_rtpCount[payload_type] : 0;
}
