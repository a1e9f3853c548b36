#pragma once
// One accepted HTTP or HTTPS connection: request dispatch by method and path,
// the WebSocket upgrade, the waiting answers of the task pool.
#include <sys/time.h>

#include <atomic>
#include <string>

#include "http/http_handler.h"

class HttpPackage;

class HTTPSession : public HTTPHandler {
public:
    // session kinds
    static constexpr int kNone = 0;
    static constexpr int kFlv = 1;
    static constexpr int kHls = 2;
    static constexpr int kDash = 3;
    static constexpr int kWebSocket = 4;
    static constexpr int kFile = 5;
    static constexpr int kMissing = 6;
    static constexpr int kStayQueued = 2019;

    HTTPSession(int fd, void* server, bool tls);
    ~HTTPSession() override;

    std::string get_info() override;
    int handle_message() override;
    int handle_nextcall() override;
    bool idle_closable() override;
    int close();

    int handle_api(const std::string& path, std::string& host, HttpPackage& request);
    int handle_whip(const std::string& path, std::string& host, HttpPackage& request);
    int handle_whep(const std::string& path, std::string& host, HttpPackage& request);
    int handle_iptv(const std::string& path, std::string& host, HttpPackage& request);
    int handle_wsrtc(const std::string& path, std::string& host, HttpPackage& request);
    int handle_live(const std::string& path, std::string& host, HttpPackage& request);
    int handle_rec(const std::string& path, std::string& host, HttpPackage& request);
    int handle_vod(const std::string& path, std::string& host, HttpPackage& request);
    int handle_ims(const std::string& path, std::string& host, HttpPackage& request);
    int handle_upload(const std::string& path, std::string& host, HttpPackage& request);
    int handle_web(const std::string& path, std::string& host, HttpPackage& request);

    int income_flv(const std::string& url, HttpPackage& request);
    int income_websocket(const std::string& url, HttpPackage& request);
    int income_wms(const std::string& url, HttpPackage& request);
    int income_hls(const std::string& file, HttpPackage& request);
    int send_m3u8();

    int get_kind() const { return m_kind; }
    const std::string& target_path() const { return m_targetPath; }

    // what the dispatch does first with every request
    static bool is_ws_upgrade(HttpPackage& request);
    bool is_local_peer() const;
    // true when allowed (local peers always are); a refusal is answered 401
    bool check_auth(const std::string& role, HttpPackage& request);

private:
    bool m_dashList{false};
    bool m_hlsList{false};
    bool m_waiting{false};
    std::atomic<bool> m_queued{false};  // on the task pool until answered
    std::string m_playerUrl;
    volatile int m_kind{kNone};
    timeval m_refTime{};
    int m_missCount{0};
    std::string m_targetPath;
};
