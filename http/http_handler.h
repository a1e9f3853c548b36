#pragma once
// The HTTP(S) listener and the connection base under HTTPSession: request
// parser, hand-over to the WebSocket side after an upgrade, the output pump
// and the two generic replies.
#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "core/jmutex.h"
#include "http/http_parse.h"
#include "net/epoll_server.h"
#include "net/tcp_handler.h"

class WebSocketHandler;
class HTTPHandler;

class CHttpServer : public Ferrolite::CAppTcpServer {
public:
    CHttpServer();
    ~CHttpServer() override;

    void set_ssl(bool on) { m_ssl = on; }
    bool is_ssl() const { return m_ssl; }

    using Ferrolite::CAppTcpServer::start;
    std::string start(const std::string& ip, unsigned short port, unsigned threads);
    std::string stop() override;

    int handleNew(Ferrolite::tcp_new& ev) override;
    int handleClose(Ferrolite::tcp_event& ev) override;
    int handleInput(Ferrolite::tcp_event& ev) override;
    int handleOutput(Ferrolite::tcp_event& ev) override;

    // asks every connection idle for limit ms (monotonic clock) to close
    void close_idle(int64_t now_ms, int64_t limit_ms);
    // what a signalling peer may take to log in or register before it is closed
    static constexpr int64_t kSignInMs = 30000;
    // asks every signalling connection that has not signed in for limit ms to close
    void close_unsigned(int64_t now_ms, int64_t limit_ms);
    // A signed-in signalling peer is pinged this often, busy or quiet (its
    // pong shows what was sent before the ping arrived); one that sends
    // nothing, not even the pong, this long after a ping is taken for gone
    // (no FIN ever comes from a peer whose host vanished).
    static constexpr int64_t kPingEveryMs = 20000;
    static constexpr int64_t kPongWaitMs = 20000;
    void check_alive(int64_t now_ms);

private:
    bool m_ssl{false};
    // Lock order: taken before a connection's send lock, never after it.
    JMutex m_liveLock;
    std::unordered_set<HTTPHandler*> m_live;
    LogFirst m_unused;
};

class HTTPHandler : public Ferrolite::CTcpHandler {
public:
    HTTPHandler(int fd, void* server, bool tls);
    ~HTTPHandler() override;

    int close();
    int parse_data() override;
    int handleOutput() override;
    // the socket is not read while a pipelined request waits for the reply
    // before it, nor while a WebSocket message's work is away
    bool hold_input() override;

    void send_failed(const std::string& code, const std::string& reason);
    void send_ok(const std::string& body, const std::string& type);

    virtual std::string get_info() = 0;
    virtual int handle_message() = 0;
    virtual int handle_nextcall() = 0;
    // may the idle rule close this connection now
    virtual bool idle_closable() { return true; }
    // a player that has taken nothing of what it was sent for limit ms
    virtual bool player_stalled(int64_t) { return false; }
    // a signalling peer that has not signed in for limit ms since its upgrade
    virtual bool sign_in_overdue(int64_t, int64_t) { return false; }
    // pings a quiet signed-in signalling peer, closes one that left a ping unanswered
    virtual void check_alive(int64_t) {}
    // The reply in hand is not out of the way yet: a later answer is to come,
    // a body is still to be pumped, or too much output waits. Work thread only.
    virtual bool reply_pending() { return false; }
    // a body is open and none of it queued yet: its first piece can go out
    // in the same write as the head
    virtual bool body_waiting() { return false; }
    // may the request of this head bring a body (the parser's body gate)
    virtual bool takes_body(HttpPackage&) { return true; }
    // a request's authorisation came back: it is dispatched again with the
    // answer (see HTTPSession). Work thread only.
    virtual bool deferred_ready() { return false; }
    virtual int resume_deferred() { return 0; }

    const std::string& origin() const { return m_origin; }
    const std::string& version() const { return m_version; }
    WebSocketHandler* websocket() const { return m_websocket; }
    HttpParse& parser() { return m_parse; }
    int64_t last_input_ms() const { return m_lastInput.load(); }
    bool in_parse() const { return m_inParse.load(); }
    std::string peer_text() const;

    static int64_t now_ms();

protected:
    // frames in; a peer that broke a frame rule is closed once told why
    int websocket_input(ring_buffer& ring);
    int end_after_close();
    // a deferred message's continuation, then the frames that waited for it
    int websocket_resume();

    bool m_closeAfterSend{false};
    // the request being answered asked to close: its reply says "Connection: Close"
    bool m_closeReply{false};
    // input waits, unparsed, for the reply before it (see reply_pending)
    bool m_held{false};
    // a malformed request was answered 400, or a WebSocket peer was sent a
    // close frame: close once that is written
    bool m_closing{false};
    // a body was refused at its head: what the peer sends after it is read
    // and dropped until the answers queued before it are out and it closes
    bool m_unframed{false};
    // the request being answered is a HEAD: its reply carries no body
    bool m_headOnly{false};
    HttpParse m_parse;
    std::string m_origin;
    std::string m_version{"HTTP/1.1"};
    std::string m_streamUrl;
    WebSocketHandler* m_websocket{nullptr};
    std::atomic<int64_t> m_lastInput{0};
    std::atomic<bool> m_inParse{false};
    // a request was taken: the connection was used
    std::atomic<bool> m_served{false};

    bool unused() const override { return !m_served.load(std::memory_order_relaxed); }
};

// Feeds 8192 random bytes to the connection's parser over and over; it
// never returns.
void http_data_random(HTTPHandler* handler);
