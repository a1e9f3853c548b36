/*
 * Serves the requests of one RTSP connection, whether it publishes or plays. Each parsed request
 * goes to dispatch, which picks a handler by method and deletes the request afterwards. If the
 * access hook has no answer yet, the request is parked instead and run a second time when the
 * answer is in. ANNOUNCE or DESCRIBE registers the session with rtspManager under its URL; SETUP
 * and PLAY then work on the application tied to the session, so they come after. m_reg records
 * what was registered, and unregister undoes it on close or after a rejected SDP.
 */
#include "rtsp/rtsp_session.h"

#include <sys/time.h>

#include "core/config.h"
#include "core/log.h"
#include "core/result.h"
#include "http/http_manager.h"
#include "net/address.h"
#include "rtsp/rtsp_application.h"
#include "rtsp/rtsp_fields.h"
#include "rtsp/rtsp_manager.h"

namespace {

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// matched again. The pattern must not be empty: it would match at every position and the loop
// would not end.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

// host part of "address:port" (IPv6 included: up to the last ":")
std::string host_of(const std::string& text) {
    const size_t c = text.rfind(':');
    return c == std::string::npos ? text : text.substr(0, c);
}

}  // namespace

bool parse_rtsp_url(const std::string& url, std::string& scheme, std::string& host, std::string& rest) {
    std::string s = url;
    std::string sch;
    if (s.find("rtsp://") != std::string::npos) {
        sch = "rtsp://";
        s.erase(0, 7);
    } else if (s.find("rtsps://") != std::string::npos) {
        sch = "rtsps://";
        s.erase(0, 8);
    } else {
        return false;
    }
    const size_t slash = s.find('/');
    if (slash == std::string::npos) return false;
    scheme = sch;
    host = s.substr(0, slash);
    rest = s.substr(slash + 1);
    return true;
}

// The peer's text is taken here: the idle sweep may log a connection before
// the engine has stored its address.
RTSPSession::RTSPSession(int fd, void* server)
    : RTSPHandler(fd, server), m_peerText(fd > 0 ? Ferrolite::addr2str(Ferrolite::sock_remote(fd)) : std::string()) {}

// The hook is detached before the members go, so a late answer does not reach a dead session. A
// request still parked for that answer is owned here and freed with it.
RTSPSession::~RTSPSession() {
    m_hook.detach();
    delete m_authRequest;
}

// Only the short prefix passes through the fixed buffer; URL and peer text are appended as
// strings, so a long URL is not cut off.
std::string RTSPSession::get_info() {
    char buf[96];
    if (is_rtmp()) {
        snprintf(buf, sizeof(buf), "rtmp-rtsp(obj: %p, url: ", static_cast<void*>(this));
        return buf + m_url + ")";
    }
    snprintf(buf, sizeof(buf), "%s(obj: %p, ip: ", m_publisher.load() ? "rtsp-publisher" : "rtsp-player", static_cast<void*>(this));
    return buf + m_peerText + ", sock: " + std::to_string(m_sock) + ")";
}

// The request's ownership passes to dispatch, which returns 0 whatever the handler did: a refusal
// is told to the peer, not to the caller.
int RTSPSession::handle_message() {
    RTSPPackage* req = m_decoder.getPacket();
    if (!req) return 0;
    return dispatch(req);
}

// While the verdict is open, m_authAsking carries that fact past the handler to dispatch, which
// ignores handler results and looks at this flag to decide whether to keep the request.
int RTSPSession::ask_hook(const char* role, const std::string& path) {
    switch (m_hook.ask("rtsp", role, path, Ferrolite::peer_key(m_peer), this)) {
        case hook_wait::verdict::allowed: return 1;
        case hook_wait::verdict::refused: return 0;
        case hook_wait::verdict::waiting: break;
    }
    m_authAsking = true;
    return -1;
}

// Runs the parked request through dispatch again, with the hook's answer set for just that call so
// that the handler's second ask finds it. Setting -1 afterwards keeps the answer from being
// applied to the requests that follow.
int RTSPSession::resume_auth() {
    if (!auth_ready()) return 0;
    const int answer = m_hook.take();
    RTSPPackage* req = m_authRequest;
    // Cleared before dispatch, which takes over the request and may park one in this member again.
    m_authRequest = nullptr;
    if (req) {
        m_hook.replay(answer);
        dispatch(req);
        m_hook.replay(-1);
    }
    // Input that came in behind the parked request is handled now, in its order. One of those
    // requests may ask the hook too, which is why waiting() is tested before reading resumes.
    const int r = parse_data();
    // the socket is read again once no request waits
    if (r == 0 && !m_hook.waiting()) resume_input();
    return r;
}

// A nonzero result of the base handler is passed on as it is, and the hook's answer is then left
// untaken.
int RTSPSession::handleOutput() {
    const int r = RTSPHandler::handleOutput();
    if (r != 0 || !auth_ready()) return r;
    return resume_auth();
}

// Owns the request from here on: it is deleted after its handler, or moved to m_authRequest if the
// handler had to ask the hook. Handlers must neither delete it nor keep the pointer.
int RTSPSession::dispatch(RTSPPackage* req) {
    m_authAsking = false;
    if (req->is_options())
        handle_options(req);
    else if (req->is_announce())
        handle_announce(req);
    else if (req->is_description())
        handle_description(req);
    else if (req->is_setup())
        handle_setup(req);
    else if (req->is_record())
        handle_record(req);
    else if (req->is_play())
        handle_play(req);
    else if (req->is_getParaMeter())
        handle_getparameter(req);
    else if (req->is_setParaMeter())
        handle_setparameter(req);
    else if (req->is_pause())
        handle_pause(req);
    else if (req->is_teardown())
        handle_teardown(req);
    else if (m_methodLog.first())
        log_info("%s no support method(%s).", get_info().c_str(), req->get_method().c_str());
    if (m_authAsking) {
        // answered once the hook has answered
        m_authAsking = false;
        m_authRequest = req;
        return 0;
    }
    delete req;
    return 0;
}

// The body is appended as it is. A caller that passes one must have set Content-Length itself, as
// handle_description does.
int RTSPSession::reply(RTSPResponse& res, const std::string& body) {
    std::string text = res.to_string();
    text += body;
    return send_data(text);
}

int RTSPSession::refuse(RTSPPackage* req, const char* status, const char* reason) {
    RTSPResponse res(this);
    res.init_failed(status, reason, req->get_field("CSeq"));
    return reply(res);
}

int RTSPSession::handle_options(RTSPPackage* req) {
    RTSPResponse res(this);
    res.init_ok(req->get_field("CSeq"));
    res.set_field("Public", "OPTIONS,ANNOUNCE,DESCRIBE,SETUP,RECORD,PLAY,PAUSE,SCALE,GET_PARAMETER,TEARDOWN");
    return reply(res);
}

int RTSPSession::stream_url(RTSPPackage* req, const char* role, std::string& url) {
    // refuse returns the result of the send, which can be 0. The "| 1" makes it nonzero in any
    // case (0 becomes 1, -1 stays -1), so the caller stops after the reply.
    if (req->bad_url()) return refuse(req, "400", "Bad Request") | 1;
    url = req->get_url(false);
    // With the default port removed, "h:554/live/a" and "h/live/a" name the same stream. The URL
    // is the key used with rtspManager, so both spellings have to end up equal.
    replace_all(url, ":554/", "/");
    // the hook sees path and query exactly as they came
    std::string path = req->get_raw_url();
    const size_t dbl = path.find("//");
    if (dbl != std::string::npos) path.erase(0, dbl + 2);
    const size_t slash = path.find('/');
    if (slash != std::string::npos) path.erase(0, slash);
    const int verdict = ask_hook(role, path);
    // asked: no answer yet, the request comes again with the hook's
    if (verdict < 0) return 1;
    if (verdict == 0) return refuse(req, "403", "Forbidden") | 1;
    // Puts the configured public host in place of the one the peer used, unless the URL already
    // contains it. A URL that cannot be split is logged and used unchanged.
    if (!Config::mNatRtsp.empty() && url.find(Config::mNatRtsp) == std::string::npos) {
        std::string scheme, host, rest;
        if (parse_rtsp_url(url, scheme, host, rest))
            url = scheme + Config::mNatRtsp + "/" + rest;
        else
            log_error("%s parse rtsp url( %s ) failed", get_info().c_str(), url.c_str());
    }
    return 0;
}

// The exchange lets one caller do the withdrawal; a further call finds kRegNone and changes
// nothing. m_url must still be the URL given at registration, since the manager is asked to remove
// that entry.
void RTSPSession::unregister() {
    const int reg = m_reg.exchange(kRegNone);
    if (reg == kRegPublisher)
        rtspManager.del_publish(m_url, this);
    else if (reg == kRegPlayer)
        rtspManager.del_player(m_url, this);
    if (reg != kRegNone) m_app = nullptr;
    // Puts the decoder and the port flag back to their state before ANNOUNCE, so the same
    // connection can announce again and open ports anew.
    if (reg == kRegPublisher) {
        m_publisher = false;
        m_portsOpened = false;
        m_decoder.set_max_frames(0);
        m_decoder.clear_frames();
        m_decoder.set_discard(true);
    }
}

// A repeated ANNOUNCE for the same URL skips the registration and only sets the new SDP. A player,
// or a publisher naming another URL, gets 455.
int RTSPSession::handle_announce(RTSPPackage* req) {
    std::string url;
    if (stream_url(req, "publisher", url) != 0) return -1;
    const int reg = m_reg.load();
    if (reg == kRegPlayer || (reg == kRegPublisher && url != m_url))
        return refuse(req, "455", "Method Not Valid in This State");
    if (reg == kRegNone) {
        m_url = url;
        // On failure m_reg stays kRegNone, so a later unregister does not ask the manager to
        // remove something this session never held.
        if (!rtspManager.add_publish(url, this)) return refuse(req, "403", "Forbidden");
        m_publisher = true;
        m_reg.store(kRegPublisher);
        // the stream's ingest thread reads the frames; bounded like a UDP port
        m_decoder.set_max_frames(static_cast<size_t>(Config::mRtpMaxCount > 0 ? Config::mRtpMaxCount : 20000));
        // Frames are let in only after the queue bound above is in place.
        m_decoder.set_discard(false);
    }
    const std::string local = host_of(Ferrolite::sock_str_local(m_sock));
    if (!m_app || !m_app->set_sdp(req->get_body(), local)) {
        // a stream nobody can play must not hold the path
        unregister();
        return refuse(req, "403", "Forbidden");
    }
    RTSPResponse res(this);
    res.init_ok(req->get_field("CSeq"));
    return reply(res);
}

// Like ANNOUNCE, a second DESCRIBE of the same URL reuses the registration and just answers with
// the current SDP. m_reg is set only once the manager has accepted the player.
int RTSPSession::handle_description(RTSPPackage* req) {
    std::string url;
    if (stream_url(req, "player", url) != 0) return -1;
    const int reg = m_reg.load();
    if (reg == kRegPublisher || (reg == kRegPlayer && url != m_url))
        return refuse(req, "455", "Method Not Valid in This State");
    if (reg == kRegNone) {
        m_url = url;
        if (!rtspManager.add_player(url, this)) return refuse(req, "404", "Not Found");
        m_reg.store(kRegPlayer);
    }
    if (!m_app) return refuse(req, "404", "Not Found");
    const std::string sdp = m_app->get_sdp();
    RTSPResponse res(this);
    res.init_ok(req->get_field("CSeq"));
    res.set_field("Content-Type", "application/sdp");
    // Counts the bytes of the body that reply appends; with a wrong length the peer would misread
    // where the next message starts.
    res.set_field("Content-Length", std::to_string(sdp.size()));
    reply(res, sdp);
    return 0;
}

// Needs m_app. The flag is set before the attempt, so a failed start is not repeated by later
// SETUPs; it is cleared when the publisher is unregistered.
int RTSPSession::open_udp_ports(bool udp) {
    m_portsOpened = true;
    m_app->set_udp(udp);
    return m_app->start_udp() ? 1 : 0;
}

void RTSPSession::start_udp(bool udp) {
    if (m_publisher && !m_portsOpened && m_app) open_udp_ports(udp);
}

// Called once per track. The transport, application and URL checks come first and change nothing.
// After them the channels or ports are settled, the track is recorded, and the peer's Transport
// value is sent back with the server's part appended.
int RTSPSession::handle_setup(RTSPPackage* req) {
    const std::string value = req->get_field("Transport");
    rtsp_transport t;
    const int tr = rtsp_parse_transport(value, t);
    if (tr == kRtspBadRequest) {
        refuse(req, "400", "Not Found");
        return -1;
    }
    if (!m_app) {
        refuse(req, "404", "Not Found");
        return -2;
    }
    if (tr == kRtspUnsupportedTransport) {
        refuse(req, "461", "Unsupported Transport");
        return -2;
    }
    if (req->bad_url()) {
        refuse(req, "400", "Bad Request");
        return -2;
    }
    std::string transport = value;
    int channel = -1;
    if (t.tcp) {
        // Channels named by the peer are taken as given, otherwise a pair is picked: 0-1 for a
        // first SETUP, 2-3 for the next.
        channel = t.has_interleaved() ? t.interleaved[0] : free_channel();
        // the interleave header holds the channel in one byte
        if (channel < 0) {
            refuse(req, "461", "Unsupported Transport");
            return -2;
        }
        m_udp = false;
        if (m_publisher && !m_portsOpened) open_udp_ports(false);
        if (!t.has_interleaved())
            transport += ";interleaved=" + std::to_string(channel) + "-" + std::to_string(channel + 1);
        const int last = t.has_interleaved() ? t.interleaved[1] : channel + 1;
        // A request for 4-5 marks both and raises m_nextChannel to 6, so a later SETUP without
        // channels gets 6-7. The kChannels limit matters because bitset::set throws beyond its
        // size.
        for (int c = channel; c <= last && c < kChannels; ++c) m_channels.set(static_cast<size_t>(c));
        if (last + 1 > m_nextChannel) m_nextChannel = last + 1;
    } else {
        m_udp = true;
        if (m_publisher && !m_portsOpened) open_udp_ports(true);
        // Tested here because the result of open_udp_ports is not looked at; this is where a
        // failed start turns into a reply.
        if (!m_app->udp_open()) {
            refuse(req, "503", "Service Unavailable");
            return -2;
        }
        transport += m_app->get_transport(m_publisher);
    }
    const std::string track = req->get_url(false);
    if (m_publisher) {
        m_app->add_track(track);
    } else if (t.tcp || t.has_client_port()) {
        rtsp_rtp rec;
        rec.url = track;
        rec.owner = this;
        rec.tcp = t.tcp;
        if (t.tcp) {
            rec.send.channel = static_cast<uint8_t>(channel);
        } else {
            // Only the port comes from the request. The host is the peer of this connection, so
            // the datagrams go to the machine that asked.
            Ferrolite::str2addr(host_of(Ferrolite::addr2str(m_peer)), static_cast<uint16_t>(t.client_port[0]), rec.send.addr);
        }
        // m_subState is 0 without a subscription, 1 for UDP and 2 for interleaved. Once it is set,
        // this track may already have a record of this owner, so that is removed before the new
        // one is added.
        if (m_subState != 0) m_app->del_rtp(rec);
        m_subState = t.tcp ? 2 : 1;
        m_app->add_rtp(rec);
    }
    RTSPResponse res(this);
    res.init_ok(req->get_field("CSeq"));
    res.set_field("Session", m_sessionId);
    res.set_field("Transport", transport);
    return reply(res);
}

// With m_nextChannel at 254 the pair 254-255 still fits. At 255 or above it does not, and the scan
// looks for an even pair in which neither channel was taken.
int RTSPSession::free_channel() const {
    if (m_nextChannel + 1 < kChannels) return m_nextChannel;
    for (int c = 0; c + 1 < kChannels; c += 2)
        if (!m_channels.test(static_cast<size_t>(c)) && !m_channels.test(static_cast<size_t>(c) + 1)) return c;
    return -1;
}

// Nothing to start here: ANNOUNCE has registered the publisher and SETUP has opened the ports, so
// RECORD is only acknowledged.
int RTSPSession::handle_record(RTSPPackage* req) {
    RTSPResponse res(this);
    res.init_ok(req->get_field("CSeq"));
    reply(res);
    return 0;
}

int RTSPSession::handle_play(RTSPPackage* req) {
    RTSPResponse res(this);
    res.init_ok(req->get_field("CSeq"));
    if (m_app) {
        std::string info;
        m_app->get_track(info);
        res.set_field("RTP-Info", info);
    }
    // The answer is sent before the application is told to serve this player, so that on an
    // interleaved connection the media follows it.
    reply(res);
    if (m_app && !m_publisher) m_app->set_rtp(this);
    return 0;
}

// An empty 200 whatever was asked, which is enough for players that use GET_PARAMETER as a
// keep-alive.
int RTSPSession::handle_getparameter(RTSPPackage* req) {
    RTSPResponse res(this);
    res.init_ok(req->get_field("CSeq"));
    return reply(res);
}

int RTSPSession::handle_setparameter(RTSPPackage* req) { return refuse(req, "451", "Invalid Parameter"); }

int RTSPSession::handle_pause(RTSPPackage* req) {
    RTSPResponse res(this);
    res.init_ok(req->get_field("CSeq"));
    return reply(res);
}

// Removes a player's tracks but keeps its registration, so it can SETUP again on this connection.
// A publisher's TEARDOWN is only answered; its registration ends in close.
int RTSPSession::handle_teardown(RTSPPackage* req) {
    if (m_app && !m_publisher) {
        m_app->del_rtp(this);
        m_subState = 0;
    }
    RTSPResponse res(this);
    res.init_ok(req->get_field("CSeq"));
    return reply(res);
}

uint32_t RTSPSession::get_player_count() {
    uint32_t n = 0;
    if (m_app) m_app->get_player_count(n);
    return n;
}

// Does nothing for the output session, which has no socket, or when the limit is zero or negative.
void RTSPSession::max_idle() {
    if (is_rtmp() || is_closed() || Config::mRtspIdle <= 0) return;
    timeval now{};
    gettimeofday(&now, nullptr);
    const int64_t elapsed_ms = (int64_t{now.tv_sec} * 1000000 + now.tv_usec - m_lastActiveUs.load()) / 1000;
    // The limit is in seconds: with 30, the session is closed from 30000 ms of silence on, while
    // 29999 ms still passes.
    if (elapsed_ms >= int64_t{Config::mRtspIdle} * 1000) {
        if (!quiet_end()) log_info("%s had been closed(max idle).", get_info().c_str());
        app_close();
    }
}

int RTSPSession::close() {
    // an answer still to come goes nowhere
    m_hook.detach();
    // Taken before unregister, which clears m_publisher; afterwards a publisher would be logged as
    // a player.
    const std::string info = get_info();
    unregister();
    if (const uint32_t n = m_methodLog.take_more())
        log_info("%s %u more requests of unsupported methods after the first", info.c_str(), n);
    if (!m_quiet && !quiet_end()) log_info("%s close(%d)", info.c_str(), m_lastError);
    return RTSPHandler::close();
}
