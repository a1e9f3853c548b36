#pragma once
// One accepted HTTP or HTTPS connection: request dispatch by method and path,
// the WebSocket upgrade, the waiting answers of the task pool.
#include <sys/time.h>

#include <atomic>
#include <memory>
#include <string>

#include "http/hook_wait.h"
#include "http/http_file.h"
#include "http/http_file_sink.h"
#include "http/http_handler.h"
#include "media/shared_buffer.h"

class HttpPackage;

class HTTPSession : public HTTPHandler, public HttpFileSink {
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
    // send buffer of a connection that carries file bodies (the kernel
    // doubles it): a live segment or a piece of a download in one sendfile
    static constexpr int32_t kFileSendBuffer = 256 * 1024;

    HTTPSession(int fd, void* server, bool tls);
    ~HTTPSession() override;

    std::string get_info() override;
    int handle_message() override;
    int handle_nextcall() override;
    bool idle_closable() override;
    bool player_stalled(int64_t limit_ms) override;
    bool sign_in_overdue(int64_t now_ms, int64_t limit_ms) override;
    void check_alive(int64_t now_ms) override;
    bool reply_pending() override;
    bool takes_body(HttpPackage& head) override;
    bool body_waiting() override {
        return (m_kind == kHls || m_kind == kDash || m_kind == kFile) && m_file.is_open() && !m_bodyOut;
    }
    int close();
    bool deferred_ready() override { return m_hook.ready(); }
    int resume_deferred() override;
    // an authorisation ask is out for the request in hand
    bool auth_waiting() const { return m_authAsking.load(); }

    int handle_api(const std::string& path, std::string& host, HttpPackage& request);
    // the management commands (api/), set by the program before start: 0
    // when a command answered, 1009 when the path names none
    static int (*api_process)(const std::string& path, HTTPSession* session, HttpPackage& request);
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
    // the peer's address without its port
    std::string player_address() const;

    // A tag block from the stream's FLV fan-out, with its drop hints
    // (metadata and sequence headers come as audio and key); 0 and nothing
    // queued for kinds other than HTTP-FLV and WebSocket-FLV.
    int put_data(Ferrolite::tcp_send_data* block, bool audio, bool key);
    // The fan-out let go of this session after asking it to close: queued
    // blocks go back to the stream's pools now and nothing more is taken.
    void leave_stream();
    // the drop rule of put_data; take the send lock around changes
    ShrinkPolicy& drop_policy() { return m_shrink; }
    // set only by the fan-out
    bool video_started{false};
    bool audio_started{false};

    bool is_local_peer() const;
    // true when allowed (local peers always are); a refusal is answered 401.
    // false with auth_waiting set: the hook was asked, nothing is answered,
    // and the request is dispatched again once the hook has answered.
    bool check_auth(const std::string& role, HttpPackage& request);
    // The request's path and query as the hook is to see them: the parser
    // decoded them once; each segment, name and value is encoded again, so
    // a decoded "&", "?" or "/" stays data.
    static std::string auth_target(HttpPackage& request);

    // what the file, upload and recording handlers use of the connection
    HttpFile& file_reader() override { return m_file; }
    std::string response_version() override { return m_version; }
    std::string response_origin() override { return m_origin; }
    bool response_close() override { return m_closeReply; }
    bool local_peer() override { return is_local_peer(); }
    // asked only while a request is dispatched: the url is that request's
    bool authorise(const std::string& role, const std::string& url) override;
    bool authorise_pending() override { return auth_waiting(); }
    void send_text(const std::string& text) override {
        // the file handlers' heads: a HEAD answer pumps no body after its head
        if (m_headOnly) m_file.reset();
        send_data(text);
    }
    void send_ok(const std::string& body, const std::string& type) override { HTTPHandler::send_ok(body, type); }
    void send_failed(const std::string& code, const std::string& reason) override {
        HTTPHandler::send_failed(code, reason);
    }
    void set_session_kind(int kind) override { m_kind = kind; }
    void set_playlist_flags(bool hls, bool dash) override {
        m_hlsList = hls;
        m_dashList = dash;
    }
    void set_close_after_send(bool close) override { m_closeAfterSend = close; }
    void set_target_path(const std::string& path) override { m_targetPath = path; }
    std::string target_path() override { return m_targetPath; }
    void set_listing_name(const std::string& name) override { m_listingName = name; }
    std::string listing_name() override { return m_listingName; }
    std::string mime_type(const std::string& ext) override;
    void queue_waiting() override;

private:
    bool m_dashList{false};
    bool m_hlsList{false};
    bool m_waiting{false};
    std::atomic<bool> m_queued{false};  // on the task pool until answered
    std::atomic<int> m_kind{kNone};
    // when a signalling socket was upgraded (monotonic ms), 0 for every other
    // kind; stored once the WebSocket side is in place, which a sweep then reads
    std::atomic<int64_t> m_signalSince{0};
    timeval m_refTime{};
    int m_missCount{0};
    std::string m_listingName;
    std::string m_targetPath;
    HttpFile m_file;
    // a file body was queued: the next request waits until it is all written
    bool m_bodyOut{false};
    // the socket was set up for file bodies (under the send lock)
    bool m_fileSocket{false};
    // the task pool answers a missing live file, not a listing or playlist
    bool m_awaitLive{false};
    HttpPackage* m_current{nullptr};  // the request being dispatched
    int dispatch(HttpPackage* request);
    // The hook for the request in hand without waiting on this thread: 1
    // allowed, 0 refused, -1 asked (the request waits in m_authRequest for
    // the answer, and is dispatched again with it).
    int ask_hook(const std::string& role, const std::string& target);
    hook_wait m_hook;
    // read by the idle sweep
    std::atomic<bool> m_authAsking{false};
    HttpPackage* m_authRequest{nullptr};
    // a ".wms" request waits for its stream's gateway: where to ask, the
    // path and query to ask for, and the stream named in "WebRtc"
    bool m_awaitGateway{false};
    std::string m_gatewayHost;
    std::string m_gatewayPath;
    std::string m_gatewayStream;
    // a POST is relayed as one: its body and content type
    std::string m_gatewayMethod;
    std::string m_gatewayBody;
    std::string m_gatewayType;
    void send_gateway();
    // the FLV player side; the policy and counts under the send lock
    // joins the stream's fan-out with the drop policy set up; false when
    // the stream is gone
    bool join_stream(const std::string& url);
    // the answer to a player of a stream without audio and video
    void refuse_source(const std::string& url);
    bool m_joined{false};
    bool m_leaving{false};
    ShrinkPolicy m_shrink;
    int m_dropAudio{0};
    int m_dropVideo{0};
    timeval m_dropTime{};
};
