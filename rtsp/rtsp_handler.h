#pragma once
// The TCP side of one RTSP(S) connection: it feeds the connection's decoder,
// hands every complete request to the session, and writes interleaved
// frames. Also the listener that makes one session per connection.
#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "core/jmutex.h"
#include "core/log.h"
#include "net/epoll_server.h"
#include "net/sock_events.h"
#include "net/tcp_handler.h"
#include "rtsp/rtsp_decoder.h"
#include "rtsp/rtsp_package.h"

class RTSPSession;

class RTSPHandler : public Ferrolite::CTcpHandler {
public:
    // fd and server 0: the hub's output session (no socket, no listener)
    RTSPHandler(int fd, void* server);
    ~RTSPHandler() override;

    int parse_data() override;
    virtual std::string get_info() = 0;
    virtual int handle_message() = 0;
    // a request waits for work done elsewhere (the authorisation hook):
    // those behind it, and the input, wait with it
    virtual bool request_waiting() { return false; }

    // One interleaved frame: "$", channel, 16-bit length, the record's bytes.
    // 110 channel -1, 1005 no send block, else the queueing result.
    int put_data(int channel, const Ferrolite::udp_event& record);
    int close();
    RTSPDecoder* get_parse() { return &m_decoder; }
    // bytes waiting for a writer whose socket filled (0 while it keeps up)
    int64_t backlog();
    // counts as activity for the idle rule
    void refresh() { touch(); }

    const std::string& session_id() const { return m_sessionId; }
    // The listener's count of connections refused for their bytes: while it
    // stands, only the first of them writes its lines.
    void set_refusals(LogFirst* refusals) { m_refusals = refusals; }

protected:
    // set once the connection publishes (successful ANNOUNCE) or for the
    // hub's output session: its interleaved frames are the stream's. Read
    // by the idle sweep's log line on the timer thread.
    std::atomic<bool> m_publisher{false};
    RTSPDecoder m_decoder;
    JMutex m_bridgeLock;  // the output session's codec state only
    std::string m_sessionId;
    LogFirst* m_refusals{nullptr};
    // refused and counted without a line: its close goes unlogged too
    bool m_quiet{false};
    // a request was taken, or a refusal logged: its end is logged whole
    std::atomic<bool> m_served{false};

    bool unused() const override { return !m_served.load(std::memory_order_relaxed); }
};

// "rtsp://host:port/app/stream?q" -> "app/stream"
bool rtsp_parse_path(const std::string& url, std::string& key);

class CRtspServer : public Ferrolite::CAppTcpServer {
public:
    CRtspServer();
    ~CRtspServer() override;

    using Ferrolite::CAppTcpServer::start;
    std::string stop() override;
    int handleNew(Ferrolite::tcp_new& rec) override;
    int handleClose(Ferrolite::tcp_event& ev) override;
    int handleInput(Ferrolite::tcp_event& ev) override;
    int handleOutput(Ferrolite::tcp_event& ev) override;
    virtual std::string start(const std::string& ip, unsigned short port, unsigned int threads);

    // idle rule for the connections no stream application watches; also
    // logs how many connections were refused unlogged since the last pass
    void close_idle();

private:
    void report_refusals();

    // A flood of bad connections writes one connection's lines and a count
    // per housekeeping pass.
    LogFirst m_refusals;
    LogFirst m_unused;
    // a leaf lock: a session leaves the set before it is deleted
    JMutex m_liveLock;
    std::unordered_set<RTSPSession*> m_live;
};
