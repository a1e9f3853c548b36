#pragma once
// The HTTP service: the HTTP and HTTPS listeners, the "http:task" pool, the
// MIME map, the player-count registry and the external authorisation hook.
#include <atomic>
#include <functional>
#include <string>
#include <unordered_map>

#include "core/jmutex.h"
#include "http/http_handler.h"
#include "http/http_task.h"

class HttpPackage;
class HTTPSession;

using webrtc_hook_t = std::function<std::string(const std::string& url, const std::string& local, HttpPackage& request)>;

// What the HTTP service calls of the signalling service, a later layer;
// the program fills it in before start. An unset hook is skipped.
struct http_rtc_hooks {
    // RtcManager::start / stop
    std::string (*rtc_start)(){nullptr};
    std::string (*rtc_stop)(){nullptr};
};

class HTTPManager {
public:
    HTTPManager();
    virtual ~HTTPManager();
    HTTPManager(const HTTPManager&) = delete;
    HTTPManager& operator=(const HTTPManager&) = delete;

    std::string start();
    std::string stop();
    void time_loop() {}
    static http_rtc_hooks rtc_hooks;
    int exec_cache(int worker, const std::function<int()>& keep_running);

    bool is_run_http() const { return m_http.isRun(); }
    bool is_run_https() const { return m_https.isRun(); }
    bool is_run_turn() const { return false; }
    std::string dump_info();

    void add_player_count(const std::string& url, HTTPSession* session);
    void del_player_count(const std::string& url, HTTPSession* session);
    void get_player_count(const std::string& url, int& hls, int& dash);

    void add_webrtc(const webrtc_hook_t& hook);
    void del_webrtc(const webrtc_hook_t& hook);
    webrtc_hook_t get_webrtc_hook();

    // true allows; see auth_request for what is sent
    bool auth_url(const std::string& type, const std::string& role, const std::string& url);

    // MIME type of an extension without its dot; empty when unknown
    std::string get_mime(const std::string& ext) const;
    // the map of a mime.xml file; the first type of an extension wins
    static void load_mime(const std::string& path, std::unordered_map<std::string, std::string>& map);
    // every "192.168.1.1:8181" of the page becomes addr; false when none
    static bool patch_index(std::string& page, const std::string& addr);

    HTTPTask& task() { return m_task; }
    CHttpServer& http() { return m_http; }
    CHttpServer& https() { return m_https; }

private:
    void idle_sweep();

    std::atomic<bool> m_stopping{true};
    CHttpServer m_http;
    CHttpServer m_https;
    HTTPTask m_task;
    std::unordered_map<std::string, std::string> m_mime;
    JMutex m_playerLock;
    std::unordered_map<std::string, std::unordered_map<uintptr_t, HTTPSession*>> m_players;
    JMutex m_hookLock;
    webrtc_hook_t m_webrtc;
    int64_t m_lastSweep{0};
    // what start took (listeners, pool, socket layer) is held; main thread only
    bool m_started{false};
};

// The authorisation GET's URL for (type, role, url): the url is decoded once,
// then every path segment and query name and value is percent-encoded; the
// client's own "type" and "role" parameters are dropped. false (nothing to
// send, refuse) when the decoded path holds CR, LF or NUL.
bool auth_request(const std::string& type, const std::string& role, const std::string& url, std::string& out);

// RFC 3986 unreserved bytes as they are, every other byte as %XX
std::string url_encode_part(const std::string& text);

extern HTTPManager httpManager;
