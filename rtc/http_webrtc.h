#pragma once
// WHIP publish and WHEP play: the two HTTP handlers, the endpoint objects
// pairing one request with one peer transport, and the per-stream object
// that owns the stream's shared media port and relays the publisher's RTP to
// its players. The HTTP service's registry owns the streams (http_manager.h).
#include "core/platform.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/jmutex.h"
#include "rtc/rtc_packet.h"
#include "rtp/sdp_parse.h"

class HttpPackage;
class HTTPSession;
class HttpWebRtcApplication;
class RtcTransport;
class RTPUdpServer;

// the clock of the transports' activity, in milliseconds
int64_t webrtc_now_ms();

// an endpoint whose transport heard nothing for longer is over
constexpr int64_t kEndpointSilenceMs = 11999;
// An offer's peer has this long to complete ICE: until then its session
// holds a transport, and a publisher a stream's port and thread, for nothing.
constexpr int64_t kUnconnectedMs = 10000;
// such sessions one source address may hold at once: tens, so the viewers
// behind one NAT can join together; of those holding a port, never more
// than the share below
constexpr size_t kUnconnectedPerSource = 64;

// Where an offer comes from, for the bounds on unconnected sessions: the
// address without its port, a v4-mapped one as IPv4; an IPv6 peer is one
// /64, which is what one subscriber is given.
std::string pending_source(const sockaddr_storage& peer);

// The sessions of each source whose peer has not completed ICE: a transport
// is listed from its offer until it is deleted, and counts only while it has
// not completed ICE. Those holding a media port (publishers) together take
// at most a share of the pool, so the flood of many addresses leaves the
// other services and the fresh addresses their ports. The lock is a leaf.
class UnconnectedSessions {
public:
    struct bounds {
        size_t per_source{kUnconnectedPerSource};
        // the sessions holding a port, all sources together
        size_t share{SIZE_MAX};
    };
    UnconnectedSessions();
    // false, listing nothing, when the source holds `limit` such sessions
    bool take(const std::string& source, const RtcTransport* transport, size_t limit = kUnconnectedPerSource);
    // The same, and a session holding a port is refused while the share is
    // taken, unless the source holds fewer of them than the heaviest one:
    // then that source's oldest is marked ended (made_room) and no longer
    // counts; the caller ends it.
    bool take(const std::string& source, const RtcTransport* transport, bool holds_port, const bounds& b,
              bool& made_room);
    void leave(const std::string& source, const RtcTransport* transport);
    // marked ended to make room for another source's session
    bool ended(const std::string& source, const RtcTransport* transport);
    // the listed transports, connected or not
    size_t listed();

private:
    struct entry {
        const RtcTransport* transport;
        uint64_t seq;  // order of arrival over all sources
        bool port;
        bool ended;
    };
    JMutex m_lock;
    uint64_t m_seq{0};
    // entries marked ended and still listed: the sweeps skip the look-up
    // while there are none
    std::atomic<size_t> m_ended{0};
    std::unordered_map<std::string, std::vector<entry>> m_bySource;
};

// the share of a pool of `capacity` ports that sessions without ICE may hold
size_t unconnected_share(size_t capacity);

// the WHIP/WHEP offers' table
UnconnectedSessions& webrtc_unconnected();

class HTTPWebRTC {
public:
    virtual ~HTTPWebRTC() = default;
    static int whip(const std::string& path, HTTPSession* session, HttpPackage& request);
    static int whep(const std::string& path, HTTPSession* session, HttpPackage& request);
};

// The publisher of one stream.
class WebRtcWhipEndpoint {
public:
    WebRtcWhipEndpoint();
    virtual ~WebRtcWhipEndpoint();
    WebRtcWhipEndpoint(const WebRtcWhipEndpoint&) = delete;
    WebRtcWhipEndpoint& operator=(const WebRtcWhipEndpoint&) = delete;

    // false when the offer does not parse
    bool init(const std::string& app, const std::string& name, const std::string& offer_text);
    // "" without a transport, or when the offer leaves nothing to take
    std::string answer_sdp();
    void add_player(RtcTransport* transport);
    bool del_player(RtcTransport* transport);
    void set_application(HttpWebRtcApplication* application);
    // now_ms: CLOCK_MONOTONIC milliseconds, as the transport's activity
    bool timeout(int64_t now_ms) const;
    // the peer has not completed ICE within kUnconnectedMs of the offer, or
    // its DTLS handshake failed
    bool unconnected(int64_t now_ms) const;
    HttpWebRtcApplication* application() const { return m_application; }
    // stops and deletes the transport while the stream's port still exists
    void drop_transport();

    sdp_value audio_fmtp;
    sdp_value video_fmtp;
    sdp_value audio_rtpmap;
    sdp_value video_rtpmap;
    SdpParse offer;
    RtcTransport* transport{nullptr};  // owned
    std::string app;
    std::string name;
    std::string fingerprint;  // the offer's sha-256 fingerprint
    // why the offer is refused, or which offered section takes nothing; ""
    // when all is taken
    std::string miss;
    int64_t id{0};  // resource id, set by the registry
    // the offer's source address while the transport is listed in
    // webrtc_unconnected(); empty when it is not
    std::string source;
    const int64_t born;  // webrtc_now_ms() at construction

private:
    void relay(char* data, int length);

    // Lock order: after the application lock and the shared port's lock
    // (the relay runs under it); before a player transport's send lock.
    JMutex m_lock;
    // not owned; contiguous for the fan-out's one pass
    std::vector<RtcTransport*> m_players;
    // the source's video frame so far: it leaves at its end, player by player
    rtc_packet::frame_hold m_frame;
    HttpWebRtcApplication* m_application{nullptr};
};

// One player of a stream.
class WebRtcWhepEndpoint {
public:
    WebRtcWhepEndpoint();
    virtual ~WebRtcWhepEndpoint();
    WebRtcWhepEndpoint(const WebRtcWhepEndpoint&) = delete;
    WebRtcWhepEndpoint& operator=(const WebRtcWhepEndpoint&) = delete;

    bool init(const std::string& ignored, const std::string& offer_text);
    std::string answer_sdp();
    bool timeout(int64_t now_ms) const;
    bool unconnected(int64_t now_ms) const;
    void set_application(HttpWebRtcApplication* application);
    void drop_transport();

    sdp_value audio_rtpmap;
    sdp_value video_rtpmap;
    SdpParse offer;
    RtcTransport* transport{nullptr};  // owned
    std::string fingerprint;
    // why the offer is refused, or (set by answer_sdp) which offered section
    // takes none of the stream's formats
    std::string miss;
    int64_t id{0};
    std::string source;
    const int64_t born;

private:
    HttpWebRtcApplication* m_application{nullptr};
};

// One WHIP/WHEP stream. inital and destroy take no lock of their own; the
// other operations run under the application lock.
class HttpWebRtcApplication {
public:
    HttpWebRtcApplication();
    virtual ~HttpWebRtcApplication();
    HttpWebRtcApplication(const HttpWebRtcApplication&) = delete;
    HttpWebRtcApplication& operator=(const HttpWebRtcApplication&) = delete;

    // takes a media port and starts the shared UDP server; false when no
    // port could be had
    bool inital(const std::string& url);
    // says goodbye to the peers; a second call does nothing. The port is
    // stopped and returned (or kept for the ended peers' farewells) by the
    // destructor, once the endpoints are deleted.
    void destroy();

    void add_publish(WebRtcWhipEndpoint* endpoint);
    bool has_publish();
    bool del_publish(WebRtcWhipEndpoint* endpoint);
    void add_player(WebRtcWhepEndpoint* endpoint);
    bool del_player(WebRtcWhepEndpoint* endpoint);
    bool recycle(std::deque<WebRtcWhepEndpoint*>& out);
    // true: the publisher is silent and every player was handed over;
    // false: only the silent players were
    bool time_loop(int64_t now_ms, std::deque<WebRtcWhepEndpoint*>& out);
    // the same for the endpoints whose peer did not complete ICE in time
    bool end_unconnected(int64_t now_ms, std::deque<WebRtcWhepEndpoint*>& out);

    WebRtcWhipEndpoint* publisher();
    WebRtcWhepEndpoint* find_player(int64_t id);
    // the endpoints' ids, for the registry's id set
    void collect_ids(std::deque<int64_t>& out);
    const std::string& url() const { return m_url; }
    RTPUdpServer* media_server() { return m_server; }
    uint16_t media_port() const { return m_port; }

private:
    // silence: the inactivity rule, else the ICE deadline
    bool sweep(int64_t now_ms, bool silence, std::deque<WebRtcWhepEndpoint*>& out);
    void release_port();

    std::string m_url;
    // Lock order: after the registry's WebRTC lock, before the publisher
    // endpoint's lock.
    JMutex m_lock;
    std::deque<WebRtcWhepEndpoint*> m_players;  // owned by the registry
    WebRtcWhipEndpoint* m_publisher{nullptr};
    RTPUdpServer* m_server{nullptr};
    bool m_running{false};
    bool m_ended{false};
    uint16_t m_port{0};
};

// The resource URL of an endpoint: scheme by the request's connection, the
// host as the request gave it (left out, giving a path, when it is no usable
// host), app and name percent-encoded.
std::string webrtc_url(bool whip, bool tls, const std::string& host, const std::string& app,
                       const std::string& name, int64_t id);

// The WHIP/WHEP hooks of the HTTP service.
void install_webrtc_hooks();

// A media UDP server started on a port of the pool, the port in `port`;
// nullptr when the pool runs dry or no server can be made.
RTPUdpServer* webrtc_media_server(uint16_t& port);

class RtcTcpKeys;
// The ICE-TCP listener's key map while the listener runs, else nullptr:
// the rooms' transports are reached over it too.
RtcTcpKeys* webrtc_tcp_keys();
