#include "rtc/http_webrtc.h"

#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>

#include "core/config.h"
#include "core/os.h"
#include "core/thread_pool_manager.h"
#include "core/log.h"
#include "http/http_manager.h"
#include "http/http_package.h"
#include "http/http_session.h"
#include "media/media_url.h"
#include "net/address.h"
#include "rtc/dtls_socket.h"
#include "rtc/ice_tcp.h"
#include "rtc/rtc_farewell.h"
#include "rtc/rtc_sdp.h"
#include "rtc/rtc_transport.h"
#include "rtmp/rtmp_manager.h"
#include "rtp/rtp_stats.h"
#include "rtp/rtp_udp_server.h"

namespace {

// the ICE-TCP listener and the keys its connections find transports by
IceTcpKeyMap& tcp_keys() {
    static IceTcpKeyMap keys;
    return keys;
}
// set and cleared by the main thread (start, stop); read by the HTTP
// threads and the timer
std::atomic<RTPTcpServer*> g_turn{nullptr};

bool silent(const RtcTransport* transport, int64_t now_ms) {
    if (!transport) return true;
    const int64_t last = static_cast<int64_t>(transport->lastActive());
    return now_ms - last > kEndpointSilenceMs;
}

// past the ICE deadline, marked to make room for another address's session,
// or refused at its handshake: the session cannot become ready, and what it
// holds (a stream's name, a port) is let go at once
bool late(const RtcTransport* transport, const std::string& source, int64_t born, int64_t now_ms) {
    if (!transport) return false;
    if (transport->handshakeFailed()) return true;
    if (transport->iceDone()) return false;
    return now_ms - born > kUnconnectedMs || (!source.empty() && webrtc_unconnected().ended(source, transport));
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The offer's ice-ufrag: session level first, else the first section's.
std::string offer_ufrag(const SdpParse& offer) {
    auto from = [](const sdp_value& line, std::string& out) {
        if (line.key != "a" || line.values.empty() || line.values[0].rfind("ice-ufrag:", 0) != 0) return false;
        out = line.values[0].substr(10);
        return !out.empty();
    };
    std::string u;
    for (const sdp_value& line : offer.session_lines)
        if (from(line, u)) return u;
    for (const sdp_media_s& m : offer.medias)
        for (const sdp_value& line : m.lines)
            if (from(line, u)) return u;
    return {};
}

// Binds a transport to the stream's port; while the ICE-TCP listener runs
// the peer may also come over TCP, found by its ufrag pair.
void bind_transport(RtcTransport* t, HttpWebRtcApplication* app, const SdpParse& offer) {
    if (!t || !app || !app->media_server()) return;
    t->setRtpServer(app->media_server());
    const std::string ufrag = offer_ufrag(offer);
    RTPTcpServer* turn = g_turn.load();
    if (turn && turn->isRun() && !ufrag.empty()) t->setTcpRtpKey(&tcp_keys(), ufrag);
}

// The first rtpmap line of the section that names the codec; the reader
// falls back to the section's first line, which is not the codec asked for.
sdp_value pick_rtpmap(const SdpParse& offer, const std::string& media, const std::string& codec) {
    sdp_value line;
    if (codec.empty() || offer.get_rtpmap(media, codec, line, 0) != 0) return {};
    const std::string want = lower(codec);
    for (const std::string& v : line.values)
        if (lower(v).find(want) != std::string::npos) return line;
    return {};
}

sdp_value fmtp_of(const SdpParse& offer, const std::string& media, const sdp_value& rtpmap) {
    sdp_value fmtp;
    if (!rtpmap.key.empty()) offer.get_fmtp(media, rtpmap.payload(), fmtp);
    return fmtp;
}

// a taken section needs a mid to be bundled
bool usable(const SdpParse& offer, const std::string& media, const sdp_value& rtpmap) {
    return !rtpmap.key.empty() && !offer.get_mid(media).empty();
}

bool has_control(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// The media formats a section of the offer names, for a refusal's text: no
// retransmission, redundancy, comfort noise or DTMF, and a bounded list,
// since the names are the peer's.
std::string offered_codecs(const SdpParse& offer, const std::string& media) {
    static const char* const kNoMedia[] = {"rtx", "red", "ulpfec", "cn", "telephone-event"};
    std::vector<std::string> names;
    for (const sdp_media_s& m : offer.medias) {
        if (m.media != media) continue;
        for (const sdp_value& line : m.lines) {
            if (line.key != "a") continue;
            std::string name = line.get_mediatype();
            const std::string low = lower(name);
            if (name.empty() || low.rfind("flexfec", 0) == 0 ||
                std::find(std::begin(kNoMedia), std::end(kNoMedia), low) != std::end(kNoMedia) ||
                std::find(names.begin(), names.end(), name) != names.end())
                continue;
            if (names.size() == 8) {
                names.push_back("...");
                break;
            }
            names.push_back(std::move(name));
        }
        break;
    }
    std::string out;
    for (std::string& n : names) {
        for (char& c : n)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
        out += (out.empty() ? "" : ",") + n.substr(0, 32);
    }
    return out.empty() ? "nothing" : out;
}

bool has_section(const SdpParse& offer, const std::string& media) {
    return std::any_of(offer.medias.begin(), offer.medias.end(), [&](const sdp_media_s& m) { return m.media == media; });
}

// Why the offer's section of `media` takes nothing; "" when it takes a format
// or is not offered. `have` says what could have been taken.
void add_miss(std::string& miss, const SdpParse& offer, const std::string& media, const sdp_value& taken,
              const std::string& have) {
    if (!taken.key.empty() || !has_section(offer, media)) return;
    if (!miss.empty()) miss += "; ";
    if (offer.get_mid(media).empty()) {
        miss += "the " + media + " section has no mid";
        return;
    }
    miss += "no " + media + " codec in common: offered " + offered_codecs(offer, media) + ", " + have;
}

// A body too large to be an offer, or one without a fingerprint to check
// the peer's certificate by, is refused before it is parsed: the reason, or
// nullptr for a body to parse.
const char* offer_body(HttpPackage& request, std::string& body, std::string& fingerprint) {
    static const char* const kLarge = "offer too large";
    if (request.get_file()) return kLarge;
    body = request.get_body();
    if (body.empty()) {
        for (const std::string& c : request.get_chunks()) {
            if (body.size() + c.size() > rtc_sdp::kMaxOffer) return kLarge;
            body += c;
        }
    }
    if (body.empty()) return "no offer";
    if (body.size() > rtc_sdp::kMaxOffer) return kLarge;
    if (rtc_sdp::check_offer(body, fingerprint) != 0) return "no sha-256 fingerprint in the offer";
    return nullptr;
}

const char* no_answer(const SdpParse& offer) {
    return has_section(offer, "audio") || has_section(offer, "video") ? "no answer to the offer"
                                                                      : "no audio or video section";
}

// "400 Bad sdp", the reason in the body and logged once
void refuse_offer(HTTPSession* session, bool whip, const std::string& url, const std::string& reason) {
    log_info(whip ? "webrtc whip( %s ) offer refused( %s )" : "webrtc whep( %s ) offer refused( %s )", url.c_str(),
             reason.c_str());
    HttpResponse res(session->version(), session->response_close());
    res.init_failed("400", "Bad sdp", session->origin(), reason.size());
    session->send_data(res.get_header() + reason);
}

RtcTransport* new_transport(HTTPSession* session, const char* user) {
    RtcTransport* t = new (std::nothrow) RtcTransport();
    if (!t) return nullptr;
    t->setOffer(true);
    t->setUser(user);
    t->setBestIP(Ferrolite::sock_str_local(session->get_sock()));
    return t;
}

void send_created(HTTPSession* session, const std::string& answer, const std::string& location) {
    HttpResponse res(session->version(), session->response_close());
    res.init_ok("201", "application/sdp", std::to_string(answer.size()), session->origin());
    res.set_unknown("Location", location);
    // a page of another origin reads where to send its DELETE
    res.set_unknown("Access-Control-Expose-Headers", "Location");
    session->send_data(res.get_header() + answer);
}

// Reads the stream address of a request; false after answering it.
bool stream_of(HTTPSession* session, HttpPackage& request, std::string& app, std::string& name, std::string& host,
               std::string& url) {
    app = request.get_param("app");
    name = request.get_param("name");
    if (app.empty() || name.empty() || has_control(app) || has_control(name)) {
        session->send_failed("400", "Bad Request");
        return false;
    }
    host = request.get_value("host");
    std::string h = host, p = "/";
    if (media_url::file_url(h, p).empty()) host.clear();
    // the host takes no part in the key; a bad one is left out
    url = "webrtc://" + host + "/" + app + "/" + name;
    return true;
}

void answer_delete(HTTPSession* session, HttpPackage& request, bool whip, const std::string& url) {
    const std::string text = request.get_param("id");
    errno = 0;
    char* end = nullptr;
    const long long id = std::strtoll(text.c_str(), &end, 10);
    const bool number = !text.empty() && end != text.c_str() && errno != ERANGE;
    const bool found = number && id > 0 &&
                       (whip ? httpManager.del_publish(url, id) : httpManager.del_player(url, id));
    if (found) {
        session->send_ok("OK", "text/plain");
        return;
    }
    if (!number) {
        // what the client sent, without the line breaks it could forge lines with
        std::string shown = text;
        for (char& c : shown)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
        log_info(whip ? "delete webrtc whip ( %s ) failed( %s )" : "delete webrtc whep ( %s ) failed( %s )",
                 url.c_str(), shown.c_str());
    }
    // a resource that is gone (a second DELETE, a stream that ended) is not
    // found; an id that is no number is the client's mistake
    if (!number) session->send_failed("400", "Bad Request");
    else session->send_failed("404", "Not Found");
}

bool refuse_place(HTTPSession* session, rtc_place r) {
    switch (r) {
        case rtc_place::ok: return false;
        case rtc_place::exists: session->send_failed("500", "publisher has exist"); break;
        case rtc_place::no_stream: {
            // WebRTC players play only what a WebRTC publisher sends: a stream
            // that came in another way is no more found than one that is not live
            static const std::string kWhy = "the stream has no WebRTC publisher";
            HttpResponse res(session->version(), session->response_close());
            res.init_failed("404", "Not Found", session->origin(), kWhy.size());
            session->send_data(res.get_header() + kWhy);
            break;
        }
        case rtc_place::no_port: session->send_failed("503", "no media port"); break;
        case rtc_place::bad_sdp: break;  // the caller says why
        case rtc_place::no_memory: session->send_failed("500", "No memory"); break;
    }
    return true;
}

// sessions ended since the last second's timer
std::atomic<unsigned> g_ended{0};

int64_t session_timer_id() { return static_cast<int64_t>(reinterpret_cast<intptr_t>(&webrtc_unconnected())); }

int session_timer(Ferrolite::task_time_item&) {
    // the ICE deadline is kept to the second, not to the 6 s inactivity pass
    if (webrtc_unconnected().listed() != 0) httpManager.webrtc_end_unconnected(webrtc_now_ms());
    webrtc_farewells().expire(webrtc_now_ms());
    // What an ended session freed stays in the arenas of the HTTP threads
    // that set it up, behind what they still hold: without handing it back
    // every burst of sessions that came and went would raise the resident
    // size for good.
    if (g_ended.exchange(0) != 0) Ferrolite::os_release_free_memory();
    return 2023;
}

// armed by the first offer, disarmed when the streams stop (after the
// listeners, so no offer arms it again)
std::atomic<bool> g_sessionTimer{false};

void add_second_timer(int64_t id, int (*callback)(Ferrolite::task_time_item&)) {
    Ferrolite::_tagTaskTimer timer{};
    timer.id = id;
    timer.interval = 1000;
    timer.callback = callback;
    gettimeofday(&timer.last, nullptr);
    Ferrolite::ThreadPoolManager.add_timer(timer);
}

void arm_session_timer() {
    if (g_sessionTimer.exchange(true)) return;
    add_second_timer(session_timer_id(), session_timer);
}

void disarm_session_timer() {
    if (g_sessionTimer.exchange(false)) Ferrolite::ThreadPoolManager.del_timer(session_timer_id());
}

}  // namespace

UnconnectedSessions::UnconnectedSessions() { m_lock.init(); }

bool UnconnectedSessions::take(const std::string& source, const RtcTransport* transport, size_t limit) {
    bool made_room = false;
    return take(source, transport, false, bounds{limit, SIZE_MAX}, made_room);
}

namespace {
template <class Entry>
bool waiting(const Entry& e) {
    return !e.ended && !e.transport->iceDone();
}
}  // namespace

bool UnconnectedSessions::take(const std::string& source, const RtcTransport* transport, bool holds_port,
                               const bounds& b, bool& made_room) {
    made_room = false;
    CAutoLock lock(m_lock);
    std::vector<entry>& list = m_bySource[source];
    // a transport past ICE stays listed until deleted but no longer counts
    const size_t mine = static_cast<size_t>(std::count_if(list.begin(), list.end(), waiting<entry>));
    const auto refuse = [&] {
        if (list.empty()) m_bySource.erase(source);
        return false;
    };
    if (mine >= b.per_source) return refuse();
    if (holds_port) {
        size_t taken = 0, heaviest = 0, mine_ports = 0;
        std::vector<entry>* victims = nullptr;
        for (auto& [src, entries] : m_bySource) {
            size_t n = 0;
            for (const entry& e : entries) n += e.port && waiting(e);
            taken += n;
            if (&entries == &list) mine_ports = n;
            // of the heaviest sources, the one whose oldest came first
            const auto oldest = [](const std::vector<entry>& v) {
                for (const entry& e : v)
                    if (e.port && waiting(e)) return e.seq;
                return UINT64_MAX;
            };
            if (n > heaviest || (n == heaviest && n != 0 && oldest(entries) < oldest(*victims))) {
                heaviest = n;
                victims = &entries;
            }
        }
        if (taken >= b.share) {
            // a source that holds as many as any other makes no room
            if (!victims || mine_ports >= heaviest) return refuse();
            for (entry& e : *victims) {
                if (e.port && waiting(e)) {
                    e.ended = true;
                    m_ended.fetch_add(1, std::memory_order_relaxed);
                    break;
                }
            }
            made_room = true;
        }
    }
    list.push_back(entry{transport, ++m_seq, holds_port, false});
    return true;
}

void UnconnectedSessions::leave(const std::string& source, const RtcTransport* transport) {
    CAutoLock lock(m_lock);
    auto it = m_bySource.find(source);
    if (it == m_bySource.end()) return;
    std::vector<entry>& list = it->second;
    for (auto e = list.begin(); e != list.end();) {
        if (e->transport != transport) {
            ++e;
            continue;
        }
        if (e->ended) m_ended.fetch_sub(1, std::memory_order_relaxed);
        e = list.erase(e);
    }
    if (list.empty()) m_bySource.erase(it);
}

bool UnconnectedSessions::ended(const std::string& source, const RtcTransport* transport) {
    if (m_ended.load(std::memory_order_relaxed) == 0) return false;
    CAutoLock lock(m_lock);
    auto it = m_bySource.find(source);
    if (it == m_bySource.end()) return false;
    for (const entry& e : it->second)
        if (e.transport == transport) return e.ended;
    return false;
}

size_t UnconnectedSessions::listed() {
    CAutoLock lock(m_lock);
    size_t n = 0;
    for (const auto& kv : m_bySource) n += kv.second.size();
    return n;
}

size_t unconnected_share(size_t capacity) { return std::max<size_t>(1, capacity / 2); }

std::string pending_source(const sockaddr_storage& peer) {
    sockaddr_storage plain{};
    Ferrolite::addr_unmap(peer, plain);
    char text[INET6_ADDRSTRLEN] = {0};
    if (plain.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(plain).sin_addr, text, sizeof text);
        return text;
    }
    // never empty: an endpoint with a source is the one that leaves the table
    if (plain.ss_family != AF_INET6) return "-";
    in6_addr prefix = reinterpret_cast<const sockaddr_in6&>(plain).sin6_addr;
    std::memset(prefix.s6_addr + 8, 0, 8);
    inet_ntop(AF_INET6, &prefix, text, sizeof text);
    return std::string(text) + "/64";
}

UnconnectedSessions& webrtc_unconnected() {
    static UnconnectedSessions table;
    return table;
}

int64_t webrtc_now_ms() { return static_cast<int64_t>(Ferrolite::rtp_now_ms()); }

// ---- handlers

namespace {

// Both endpoints take an offer the same way; only the endpoint kind, its
// reading of the offer and its registry call differ.
template <class Endpoint, class Init, class Place>
int take_offer(bool whip, HTTPSession* session, HttpPackage& request, Init init, Place place) {
    std::string app, name, host, url;
    if (!stream_of(session, request, app, name, host, url)) return 0;
    if (request.get_method() == "DELETE") {
        answer_delete(session, request, whip, url);
        return 0;
    }
    if (dtls::DtlsSocketContext::IsInit() != 0) {
        session->send_failed("500", "dtls not inital");
        return 0;
    }
    std::string body, fingerprint;
    if (const char* why = offer_body(request, body, fingerprint)) {
        refuse_offer(session, whip, url, why);
        return 0;
    }
    RtcTransport* transport = new_transport(session, whip ? "whip" : "whep");
    if (!transport) {
        session->send_failed("500", "No memory");
        return 0;
    }
    // one address cannot hold the port pool, or every transport, with
    // offers it never connects
    const std::string source = pending_source(session->m_peer);
    arm_session_timer();
    // the share bounds one address's publishers as well; players take no port
    const UnconnectedSessions::bounds bounds{kUnconnectedPerSource, unconnected_share(rtmpManager.port_capacity())};
    bool made_room = false;
    if (!webrtc_unconnected().take(source, transport, whip, bounds, made_room)) {
        delete transport;
        session->send_failed("503", "too many pending sessions");
        return 0;
    }
    // the session marked for this one gives its port back before this one
    // takes a port
    if (made_room) httpManager.webrtc_end_unconnected(webrtc_now_ms());
    Endpoint* endpoint = new (std::nothrow) Endpoint();
    if (!endpoint) {
        webrtc_unconnected().leave(source, transport);
        delete transport;
        session->send_failed("500", "No memory");
        return 0;
    }
    endpoint->transport = transport;
    endpoint->source = source;
    endpoint->fingerprint = fingerprint;
    if (!init(*endpoint, app, name, body)) {
        const std::string why = endpoint->miss.empty() ? no_answer(endpoint->offer) : endpoint->miss;
        delete endpoint;
        refuse_offer(session, whip, url, why);
        return 0;
    }
    std::string answer;
    int64_t id = 0;
    const rtc_place r = place(url, endpoint, answer, id);
    if (r == rtc_place::bad_sdp) {
        const std::string why = endpoint->miss.empty() ? no_answer(endpoint->offer) : endpoint->miss;
        delete endpoint;
        refuse_offer(session, whip, url, why);
        return 0;
    }
    if (r != rtc_place::ok) {
        delete endpoint;
        refuse_place(session, r);
        return 0;
    }
    // the registry owns the endpoint now (it logged a partial answer): it is
    // not read again
    send_created(session, answer, webrtc_url(whip, session->m_tls, host, app, name, id));
    return 0;
}

}  // namespace

int HTTPWebRTC::whip(const std::string&, HTTPSession* session, HttpPackage& request) {
    return take_offer<WebRtcWhipEndpoint>(
        true, session, request,
        [](WebRtcWhipEndpoint& e, const std::string& app, const std::string& name, const std::string& body) {
            return e.init(app, name, body);
        },
        [](const std::string& url, WebRtcWhipEndpoint* e, std::string& answer, int64_t& id) {
            return httpManager.add_publish(url, e, answer, &id);
        });
}

int HTTPWebRTC::whep(const std::string&, HTTPSession* session, HttpPackage& request) {
    return take_offer<WebRtcWhepEndpoint>(
        false, session, request,
        [](WebRtcWhepEndpoint& e, const std::string&, const std::string&, const std::string& body) {
            return e.init("", body);
        },
        [](const std::string& url, WebRtcWhepEndpoint* e, std::string& answer, int64_t& id) {
            return httpManager.add_player(url, e, answer, &id);
        });
}

std::string webrtc_url(bool whip, bool tls, const std::string& host, const std::string& app,
                       const std::string& name, int64_t id) {
    std::string out;
    if (!host.empty()) out = (tls ? "https://" : "http://") + host;
    out += whip ? "/whip/v1?app=" : "/whep/v1?app=";
    out += url_encode_part(app) + "&name=" + url_encode_part(name) + "&id=" + std::to_string(id);
    return out;
}

// ---- publisher endpoint

WebRtcWhipEndpoint::WebRtcWhipEndpoint() : born(webrtc_now_ms()) { m_lock.init(); }

WebRtcWhipEndpoint::~WebRtcWhipEndpoint() { drop_transport(); }

void WebRtcWhipEndpoint::drop_transport() {
    if (!transport) return;
    if (!source.empty()) webrtc_unconnected().leave(source, transport);
    source.clear();
    webrtc_farewells().add(*transport, webrtc_now_ms());
    transport->stop();
    delete transport;
    transport = nullptr;
    g_ended.fetch_add(1, std::memory_order_relaxed);
}

bool WebRtcWhipEndpoint::init(const std::string& a, const std::string& n, const std::string& offer_text) {
    app = a;
    name = n;
    miss.clear();
    if (offer.put_data(offer_text) != 0 || offer.medias.empty()) {
        miss = "offer does not parse";
        return false;
    }
    audio_rtpmap = pick_rtpmap(offer, "audio", Config::mRtcACodec);
    video_rtpmap = pick_rtpmap(offer, "video", Config::mRtcVCodec);
    if (!usable(offer, "audio", audio_rtpmap)) audio_rtpmap.reset();
    if (!usable(offer, "video", video_rtpmap)) video_rtpmap.reset();
    audio_fmtp = fmtp_of(offer, "audio", audio_rtpmap);
    video_fmtp = fmtp_of(offer, "video", video_rtpmap);
    add_miss(miss, offer, "audio", audio_rtpmap, "configured " + Config::mRtcACodec);
    add_miss(miss, offer, "video", video_rtpmap, "configured " + Config::mRtcVCodec);
    // nothing to receive: no stream is worth creating
    return !audio_rtpmap.key.empty() || !video_rtpmap.key.empty();
}

std::string WebRtcWhipEndpoint::answer_sdp() {
    if (!transport) return {};
    transport->setRemoteFingerprint(fingerprint);
    transport->setPayload(audio_rtpmap, video_rtpmap);
    transport->setRtpDispatch([this](char* data, int length) { relay(data, length); });
    return transport->answer_sdp(offer, audio_rtpmap, video_rtpmap, false);
}

void WebRtcWhipEndpoint::relay(char* data, int length) {
    if (length < 12) return;
    const bool audio = static_cast<unsigned>(data[1] & 0x7F) == transport->audioPayload();
    CAutoLock lock(m_lock);
    if (m_players.empty()) {
        m_frame.clear();
        return;
    }
    if (audio) {
        RtcTransport::writeRtpFanout(m_players.data(), m_players.size(), true, data, length);
        return;
    }
    const auto send_frame = [this] {
        RtcTransport::writeRtpFrame(m_players.data(), m_players.size(), m_frame);
        m_frame.clear();
    };
    const auto* rtp = reinterpret_cast<const uint8_t*>(data);
    if (m_frame.breaks(rtp, length)) send_frame();
    if (m_frame.add(rtp, length) && m_frame.due()) send_frame();
}

void WebRtcWhipEndpoint::add_player(RtcTransport* t) {
    CAutoLock lock(m_lock);
    m_players.push_back(t);
}

bool WebRtcWhipEndpoint::del_player(RtcTransport* t) {
    CAutoLock lock(m_lock);
    auto it = std::find(m_players.begin(), m_players.end(), t);
    if (it == m_players.end()) return false;
    m_players.erase(it);
    return true;
}

void WebRtcWhipEndpoint::set_application(HttpWebRtcApplication* application) {
    m_application = application;
    bind_transport(transport, application, offer);
}

bool WebRtcWhipEndpoint::timeout(int64_t now_ms) const { return silent(transport, now_ms); }

bool WebRtcWhipEndpoint::unconnected(int64_t now_ms) const { return late(transport, source, born, now_ms); }

// ---- player endpoint

WebRtcWhepEndpoint::WebRtcWhepEndpoint() : born(webrtc_now_ms()) {}

WebRtcWhepEndpoint::~WebRtcWhepEndpoint() { drop_transport(); }

void WebRtcWhepEndpoint::drop_transport() {
    if (!transport) return;
    if (!source.empty()) webrtc_unconnected().leave(source, transport);
    source.clear();
    webrtc_farewells().add(*transport, webrtc_now_ms());
    transport->stop();
    delete transport;
    transport = nullptr;
    g_ended.fetch_add(1, std::memory_order_relaxed);
}

bool WebRtcWhepEndpoint::init(const std::string&, const std::string& offer_text) {
    if (offer.put_data(offer_text) == 0 && !offer.medias.empty()) return true;
    miss = "offer does not parse";
    return false;
}

std::string WebRtcWhepEndpoint::answer_sdp() {
    if (!transport || !m_application) return {};
    WebRtcWhipEndpoint* pub = m_application->publisher();
    if (!pub) return {};
    transport->setRemoteFingerprint(fingerprint);
    audio_rtpmap.reset();
    video_rtpmap.reset();
    // the player takes the publisher's formats or nothing of that kind
    if (!pub->audio_rtpmap.key.empty()) {
        offer.get_rtpmap("audio", pub->audio_rtpmap.get_mediatype(), pub->audio_fmtp.get_value(1), audio_rtpmap);
        // audio parameters (ptime, FEC, DTX) leave the stream decodable: a
        // player that states none of the publisher's takes the encoding
        if (audio_rtpmap.key.empty()) audio_rtpmap = pick_rtpmap(offer, "audio", pub->audio_rtpmap.get_mediatype());
    }
    if (!pub->video_rtpmap.key.empty())
        offer.get_rtpmap("video", pub->video_rtpmap.get_mediatype(), pub->video_fmtp.get_value(1), video_rtpmap);
    if (!usable(offer, "audio", audio_rtpmap)) audio_rtpmap.reset();
    if (!usable(offer, "video", video_rtpmap)) video_rtpmap.reset();
    miss.clear();
    if (!pub->audio_rtpmap.key.empty())
        add_miss(miss, offer, "audio", audio_rtpmap, "the stream sends " + pub->audio_rtpmap.get_mediatype());
    if (!pub->video_rtpmap.key.empty())
        add_miss(miss, offer, "video", video_rtpmap, "the stream sends " + pub->video_rtpmap.get_mediatype());
    if (audio_rtpmap.key.empty() && video_rtpmap.key.empty()) return {};
    transport->setPayload(audio_rtpmap, video_rtpmap);
    return transport->answer_sdp(offer, audio_rtpmap, video_rtpmap, true);
}

bool WebRtcWhepEndpoint::timeout(int64_t now_ms) const { return silent(transport, now_ms); }

bool WebRtcWhepEndpoint::unconnected(int64_t now_ms) const { return late(transport, source, born, now_ms); }

void WebRtcWhepEndpoint::set_application(HttpWebRtcApplication* application) {
    m_application = application;
    if (!transport || !application) return;
    WebRtcWhipEndpoint* pub = application->publisher();
    transport->setProducer(pub ? pub->transport : nullptr);
    bind_transport(transport, application, offer);
}

// ---- stream

HttpWebRtcApplication::HttpWebRtcApplication() { m_lock.init(); }

HttpWebRtcApplication::~HttpWebRtcApplication() {
    destroy();
    release_port();
}

void HttpWebRtcApplication::release_port() {
    if (!m_server) return;
    // every transport has left the port: what answers the ended peers'
    // checks keeps it, a quarter of the pool at most
    const size_t limit = std::max<size_t>(1, rtmpManager.port_capacity() / 4);
    if (m_running && webrtc_farewells().hold(m_server, m_port, limit)) {
        m_server = nullptr;
        m_port = 0;
        return;
    }
    if (m_running) m_server->stop();
    m_running = false;
    delete m_server;
    m_server = nullptr;
    if (m_port) rtmpManager.put_port(m_port);
    m_port = 0;
}

RTPUdpServer* webrtc_media_server(uint16_t& port) {
    // a pool port may be taken by another program meanwhile: try the next
    for (int attempt = 0; attempt < 300; ++attempt) {
        port = rtmpManager.get_port();
        // a port kept for an ended stream's farewells serves a new one
        if (port == 0) return webrtc_farewells().adopt(port);
        RTPUdpServer* server = new (std::nothrow) RTPUdpServer(true);
        if (!server) {
            rtmpManager.put_port(port);
            port = 0;
            return nullptr;
        }
        server->set_addr("", port);
        if (server->start(1).empty()) return server;
        delete server;
        rtmpManager.put_port(port);
    }
    port = 0;
    return nullptr;
}

bool HttpWebRtcApplication::inital(const std::string& url) {
    uint16_t port = 0;
    RTPUdpServer* server = webrtc_media_server(port);
    if (!server) return false;
    m_server = server;
    m_running = true;
    m_port = port;
    m_url = url;
    return true;
}

void HttpWebRtcApplication::destroy() {
    // the peers are told while the port can still reach them
    if (m_server && m_running && !m_ended) {
        if (m_publisher && m_publisher->transport) m_publisher->transport->goodbye();
        for (WebRtcWhepEndpoint* p : m_players)
            if (p->transport) p->transport->goodbye();
    }
    // The port runs on until the destructor: the endpoints' transports still
    // take their registrations off it when they are deleted, and the ended
    // peers' checks are answered on it after that.
    m_ended = true;
}

void HttpWebRtcApplication::add_publish(WebRtcWhipEndpoint* endpoint) {
    CAutoLock lock(m_lock);
    m_publisher = endpoint;
    endpoint->set_application(this);
}

bool HttpWebRtcApplication::has_publish() {
    CAutoLock lock(m_lock);
    return m_publisher != nullptr;
}

bool HttpWebRtcApplication::del_publish(WebRtcWhipEndpoint* endpoint) {
    CAutoLock lock(m_lock);
    if (!endpoint || endpoint != m_publisher) return false;
    destroy();
    for (WebRtcWhepEndpoint* p : m_players) m_publisher->del_player(p->transport);
    m_publisher = nullptr;
    return true;
}

void HttpWebRtcApplication::add_player(WebRtcWhepEndpoint* endpoint) {
    CAutoLock lock(m_lock);
    if (!m_publisher || std::find(m_players.begin(), m_players.end(), endpoint) != m_players.end()) return;
    endpoint->set_application(this);
    m_publisher->add_player(endpoint->transport);
    m_players.push_back(endpoint);
}

bool HttpWebRtcApplication::del_player(WebRtcWhepEndpoint* endpoint) {
    CAutoLock lock(m_lock);
    auto it = std::find(m_players.begin(), m_players.end(), endpoint);
    if (it == m_players.end()) return false;
    if (m_publisher) m_publisher->del_player(endpoint->transport);
    m_players.erase(it);
    return true;
}

bool HttpWebRtcApplication::recycle(std::deque<WebRtcWhepEndpoint*>& out) {
    CAutoLock lock(m_lock);
    out.swap(m_players);
    return true;
}

bool HttpWebRtcApplication::time_loop(int64_t now_ms, std::deque<WebRtcWhepEndpoint*>& out) {
    return sweep(now_ms, true, out);
}

bool HttpWebRtcApplication::end_unconnected(int64_t now_ms, std::deque<WebRtcWhepEndpoint*>& out) {
    return sweep(now_ms, false, out);
}

bool HttpWebRtcApplication::sweep(int64_t now_ms, bool silence, std::deque<WebRtcWhepEndpoint*>& out) {
    const auto over = [&](const auto* e) { return silence ? e->timeout(now_ms) : e->unconnected(now_ms); };
    CAutoLock lock(m_lock);
    if (m_publisher && over(m_publisher)) {
        for (WebRtcWhepEndpoint* p : m_players) m_publisher->del_player(p->transport);
        // handed over, they are deleted after the port stops
        for (WebRtcWhepEndpoint* p : m_players)
            if (p->transport) p->transport->goodbye();
        for (WebRtcWhepEndpoint* p : m_players) out.push_back(p);
        m_players.clear();
        return true;
    }
    for (auto it = m_players.begin(); it != m_players.end();) {
        if (over(*it)) {
            if (m_publisher) m_publisher->del_player((*it)->transport);
            out.push_back(*it);
            it = m_players.erase(it);
        } else {
            ++it;
        }
    }
    return false;
}

WebRtcWhipEndpoint* HttpWebRtcApplication::publisher() {
    // read under the caller's application lock or the registry lock
    return m_publisher;
}

WebRtcWhepEndpoint* HttpWebRtcApplication::find_player(int64_t id) {
    CAutoLock lock(m_lock);
    for (WebRtcWhepEndpoint* p : m_players)
        if (p->id == id) return p;
    return nullptr;
}

void HttpWebRtcApplication::collect_ids(std::deque<int64_t>& out) {
    CAutoLock lock(m_lock);
    if (m_publisher) out.push_back(m_publisher->id);
    for (WebRtcWhepEndpoint* p : m_players) out.push_back(p->id);
}

// ---- hooks of the HTTP service

namespace {

int64_t turn_timer_id() { return static_cast<int64_t>(reinterpret_cast<intptr_t>(&g_turn)); }

// a connection that no transport takes is closed within a second of its limit
int turn_timer(Ferrolite::task_time_item&) {
    if (RTPTcpServer* turn = g_turn.load()) turn->close_unbound(webrtc_now_ms());
    return 2023;
}

std::string turn_start(const std::string& ip, int port, int threads) {
    if (g_turn.load()) return {};
    auto* turn = new (std::nothrow) RTPTcpServer(&tcp_keys());
    if (!turn) return "the webrtc tcp server: no memory";
    std::string err = turn->start(ip, static_cast<unsigned short>(port), static_cast<unsigned>(threads));
    if (!err.empty()) {
        delete turn;
        return err;
    }
    g_turn.store(turn);
    add_second_timer(turn_timer_id(), turn_timer);
    return err;
}

void turn_stop() {
    RTPTcpServer* turn = g_turn.exchange(nullptr);
    if (!turn) return;
    // once del_timer returns the timer no longer reads the listener
    Ferrolite::ThreadPoolManager.del_timer(turn_timer_id());
    turn->stop();
    delete turn;
}

bool turn_running() {
    RTPTcpServer* turn = g_turn.load();
    return turn && turn->isRun();
}

int whip_hook(HTTPSession* session, HttpPackage& request) { return HTTPWebRTC::whip("", session, request); }
int whep_hook(HTTPSession* session, HttpPackage& request) { return HTTPWebRTC::whep("", session, request); }

void streams_time_loop() { httpManager.webrtc_time_loop(webrtc_now_ms()); }

void streams_stop() {
    disarm_session_timer();
    httpManager.webrtc_stop_all();
}

}  // namespace

RtcTcpKeys* webrtc_tcp_keys() { return turn_running() ? &tcp_keys() : nullptr; }

void install_webrtc_hooks() {
    http_rtc_hooks& h = HTTPManager::rtc_hooks;
    h.turn_start = &turn_start;
    h.turn_stop = &turn_stop;
    h.turn_running = &turn_running;
    h.whip = &whip_hook;
    h.whep = &whep_hook;
    h.streams_time_loop = &streams_time_loop;
    h.streams_stop = &streams_stop;
}
