#pragma once
// The HTTP service: the HTTP and HTTPS listeners, the "http:task" pool, the
// MIME map, the player-count registry and the external authorisation hook.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/ask_pool.h"
#include "core/jmutex.h"
#include "http/http_handler.h"
#include "http/http_task.h"

class HttpPackage;
class HTTPSession;
class HttpWebRtcApplication;
class WebRtcWhipEndpoint;
class WebRtcWhepEndpoint;

// What this service drives of the WebRTC layers above it (the ICE-TCP
// listener with its key map, the WHIP/WHEP endpoints, the signalling
// service's WebRTC state);
// the program fills it in before start. An unset hook is skipped.
struct http_rtc_hooks {
    // the ICE-TCP listener: "" when it listens, else the error text
    std::string (*turn_start)(const std::string& ip, int port, int threads){nullptr};
    void (*turn_stop)(){nullptr};
    bool (*turn_running)(){nullptr};
    // RtcManager::start / stop
    std::string (*rtc_start)(){nullptr};
    std::string (*rtc_stop)(){nullptr};
    // the WHIP and WHEP requests, after their authorisation
    int (*whip)(HTTPSession* session, HttpPackage& request){nullptr};
    int (*whep)(HTTPSession* session, HttpPackage& request){nullptr};
    // the expiry pass of WHIP/WHEP endpoints and the end of every stream
    void (*streams_time_loop)(){nullptr};
    void (*streams_stop)(){nullptr};
};

// The management-centre client (api/): started and stopped with this
// service; it runs on its own thread, never on a task worker.
struct http_center_hooks {
    int (*start)(){nullptr};
    int (*stop)(){nullptr};
};

// a WHIP/WHEP stream's record for listings
struct whip_app_info {
    HttpWebRtcApplication* application{nullptr};
    std::string url;
    std::string name;
    ~whip_app_info() = default;
};

// Outcome of placing a WHIP publisher or a WHEP player.
enum class rtc_place { ok, exists, no_stream, no_port, bad_sdp, no_memory };

using webrtc_hook_t = std::function<std::string(const std::string& url, const std::string& local, HttpPackage& request)>;


class HTTPManager {
public:
    HTTPManager();
    virtual ~HTTPManager();
    HTTPManager(const HTTPManager&) = delete;
    HTTPManager& operator=(const HTTPManager&) = delete;

    std::string start();
    std::string stop();
    // expiry of silent WHIP/WHEP endpoints
    void time_loop();
    int exec_cache(int worker, const std::function<int()>& keep_running);

    bool is_run_http() const { return m_http.isRun(); }
    bool is_run_https() const { return m_https.isRun(); }
    bool is_run_turn() const { return rtc_hooks.turn_running && rtc_hooks.turn_running(); }
    std::string dump_info();

    // HLS and DASH players ask for the playlist again every segment or so,
    // often on a new connection each time: a player is its address (`peer`,
    // without port) and kind, counted while its last request is recent.
    void add_player_count(const std::string& url, const std::string& peer, int kind, int64_t now_ms);
    void get_player_count(const std::string& url, int& hls, int& dash, int64_t now_ms);
    void get_player_count(const std::string& url, int& hls, int& dash);
    // how long a player counts after its last playlist request
    static int64_t player_window_ms();

    void add_webrtc(const webrtc_hook_t& hook);
    void del_webrtc(const webrtc_hook_t& hook);
    webrtc_hook_t get_webrtc_hook();
    // GET "http://" host path at a WebRTC gateway with the header "WebRtc"
    // carrying io; the response body replaces io. true on status "200".
    // A POST goes as a POST with its body (and its content type, if any).
    bool get_webrtc(const std::string& host, const std::string& path, std::string& io,
                    const std::string& method = "GET", const std::string& body = "", const std::string& type = "");
    // A task worker waits for the gateway, and the sessions queued behind it
    // with it: the whole call is held to the connect's own bound.
    static constexpr int kGatewayCallMs = 3000;

    // true allows; see auth_request for what is sent. It waits for the
    // authoriser: never on a connection's work thread (see auth_async).
    bool auth_url(const std::string& type, const std::string& role, const std::string& url);
    // The hook without waiting. allowed: no authoriser is set, answer is not
    // called; asked: answer runs once, on a pool thread, within the hook's
    // time-out; refused: the address has its share of asks outstanding, the
    // pool is full or the url cannot be sent, and answer is not called.
    // key: the asking peer's address.
    enum class auth_ask { allowed, asked, refused };
    auth_ask auth_async(const std::string& type, const std::string& role, const std::string& url,
                        const std::string& key, std::function<void(bool)> answer);

    // MIME type of an extension without its dot; empty when unknown
    std::string get_mime(const std::string& ext) const;
    // the map of a mime.xml file; the first type of an extension wins
    static void load_mime(const std::string& path, std::unordered_map<std::string, std::string>& map);
    // every "192.168.1.1:8181" of the page becomes addr; false when none
    static bool patch_index(std::string& page, const std::string& addr);

    // The WebRTC stream registry. Every url is "webrtc://" host "/" app "/"
    // name; the key is app "/" name. The members that reach into the
    // endpoints are built with them (rtc/); this layer only calls them
    // through rtc_hooks.
    // id: the endpoint's resource id, read while the registry still holds
    // the endpoint for sure (the expiry may delete it right after)
    rtc_place add_publish(const std::string& url, WebRtcWhipEndpoint* publisher, std::string& answer,
                          int64_t* id = nullptr);
    bool del_publish(const std::string& url, int64_t id);
    rtc_place add_player(const std::string& url, WebRtcWhepEndpoint* player, std::string& answer,
                         int64_t* id = nullptr);
    bool del_player(const std::string& url, int64_t id);
    bool has_publish(const std::string& url);
    int get_publish_count();
    std::deque<std::string> get_whip_list();
    std::deque<std::string> get_all_application();
    whip_app_info get_all_session(const std::string& url);
    // expiry pass and stop of every WHIP/WHEP stream (rtc/)
    // now_ms: the transports' activity clock
    void webrtc_time_loop(int64_t now_ms);
    // the same for the endpoints whose peer did not complete ICE in time
    void webrtc_end_unconnected(int64_t now_ms);
    void webrtc_stop_all();
    // a positive 63-bit random number unique among the live endpoints'
    // ids; taken under the WebRTC lock
    int64_t new_endpoint_id();

    static http_rtc_hooks rtc_hooks;
    static http_center_hooks center_hooks;

    HTTPTask& task() { return m_task; }
    CHttpServer& http() { return m_http; }
    CHttpServer& https() { return m_https; }

private:
    void idle_sweep();

    // started by the first ask: a server with no authoriser keeps no threads
    AskPool m_authPool;
    // asks refused for a peer's share or a full pool, logged once a pass
    LogFirst m_authBusy;

    std::atomic<bool> m_stopping{true};
    CHttpServer m_http;
    CHttpServer m_https;
    HTTPTask m_task;
    std::unordered_map<std::string, std::string> m_mime;
    // Lock order: innermost; a stream application asks with its own lock held.
    JMutex m_playerLock;
    struct player_seen {
        int kind;
        int64_t last_ms;
    };
    // stream URL -> kind and peer address -> the player's last request
    std::unordered_map<std::string, std::unordered_map<std::string, player_seen>> m_players;
    void prune_players(int64_t now_ms);
    JMutex m_hookLock;
    webrtc_hook_t m_webrtc;
    int64_t m_lastSweep{0};
    // what start took (listeners, pool, socket layer) is held; main thread only
    bool m_started{false};
    bool m_turnStarted{false};

public:
    // Lock order: WebRTC lock -> application lock -> publisher endpoint
    // lock -> a player transport's send lock. The registry owns its
    // applications; each holds a publisher.
    JMutex m_rtcLock;
    std::unordered_map<std::string, HttpWebRtcApplication*> m_rtcApps;
    std::unordered_set<int64_t> m_rtcIds;  // ids of live endpoints
    // streams taken out of the registry and still being stopped outside its
    // lock; counted under it, so a stop of them all can wait for them
    std::atomic<int> m_rtcEnding{0};
};

// The registry key (app "/" name) of a "webrtc://host/app/name[?query]"
// url; false when the url has no "webrtc://" or no "/" after the host (the
// key is then what is left).
bool whxp_parse_path(const std::string& url, std::string& key);

// The authorisation GET's URL for (type, role, url): the url is decoded once,
// then every path segment and query name and value is percent-encoded; the
// client's own "type" and "role" parameters are dropped. false (nothing to
// send, refuse) when the decoded path holds CR, LF or NUL.
bool auth_request(const std::string& type, const std::string& role, const std::string& url, std::string& out);

// RFC 3986 unreserved bytes as they are, every other byte as %XX
std::string url_encode_part(const std::string& text);

extern HTTPManager httpManager;
