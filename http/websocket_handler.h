#pragma once
// The WebSocket side of an upgraded HTTP connection: frames in, pings
// answered, messages handed to the process-wide hook, and the signalling
// identity of the peer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/log.h"
#include "core/ring_buffer.h"
#include "http/websocket_frame.h"

namespace Ferrolite {
class CTcpHandler;
}

class WebSocketHandler;

// Work a message handed off the connection's thread (a slow password hash).
// Until its continuation has run back on that thread the connection's later
// messages wait in order and its socket is not read. Shared by the
// connection and the worker; the connection detaches it when it ends.
class ws_deferral {
public:
    // The worker's end: then is to run on the connection's thread, which is
    // woken for it; dropped when the connection is gone.
    void complete(std::function<void()> then);
    // false once the connection is gone: the work need not be done
    bool attached();

private:
    friend class WebSocketHandler;
    // Lock order: taken before the connection's send lock.
    std::mutex m_lock;
    bool m_attached{true};
    Ferrolite::CTcpHandler* m_conn{nullptr};
    std::function<void()> m_then;
    std::atomic<bool> m_ready{false};
};

using ws_msg_call_t = void (*)(WebSocketHandler* handler, ws_package& message);
using ws_exit_call_t = void (*)(WebSocketHandler* handler);
using ws_tick_call_t = void (*)();

class WebSocketHandler {
public:
    static constexpr int kClosed = 108;
    static constexpr int kNoSendCall = 2024;
    // what one signalling message may hold; past it the connection is closed (1009)
    static constexpr uint64_t kSignalMaxMessage = 1024 * 1024;

    WebSocketHandler() = default;
    virtual ~WebSocketHandler();
    WebSocketHandler(const WebSocketHandler&) = delete;
    WebSocketHandler& operator=(const WebSocketHandler&) = delete;

    void setID(int32_t id) { m_id = id; }
    int32_t getID() const { return m_id; }
    void setSex(uint16_t sex) { m_sex = sex; }
    uint16_t getSex() const { return m_sex; }
    void setType(const std::string& type) { m_type = type; }
    const std::string& getType() const { return m_type; }
    void setName(const std::string& name) { m_name = name; }
    const std::string& getName() const { return m_name; }
    void setFace(const std::string& face) { m_face = face; }
    const std::string& getFace() const { return m_face; }
    bool hasUser() const { return m_type.empty() && m_id != 0; }

    void setTcpHandler(Ferrolite::CTcpHandler* handler) { m_conn = handler; }
    Ferrolite::CTcpHandler* getTcpHandler() const { return m_conn; }
    void setSendCall(const std::function<int(const std::string&)>& call) { m_send = call; }
    void setCloseCall(const std::function<void()>& call) { m_close = call; }
    // queues a frame block by reference: one note for a whole room is built
    // once and shared, not copied per member
    void setBlockCall(const std::function<int(Ferrolite::tcp_send_data*)>& call) { m_sendBlock = call; }

    int send_text(const std::string& text);
    int send_package(ws_package& message);
    // a frame from text_frame; the caller keeps its reference
    int send_block(Ferrolite::tcp_send_data* frame);
    // A text frame in a block of its own holding one reference (the
    // caller's), to be sent to many peers; null when out of memory.
    static Ferrolite::tcp_send_data* text_frame(const std::string& text);
    // 0; 108 when a close frame arrived (answered by one of ours, see
    // close_sent); 110 when the peer broke a frame
    // rule or went over a cap: a close frame with close_code() has then been
    // sent (once), and the connection is to end when it is out
    int process(ring_buffer& ring);
    uint16_t close_code() const { return m_parse.close_code(); }
    bool close_sent() const { return m_closeSent; }
    void set_max_message(uint64_t bytes) { m_parse.set_max_message(bytes); }

    // Begins a deferral of the message being handled; null when one is under
    // way. Work thread only, like waiting, ready and resume.
    std::shared_ptr<ws_deferral> defer();
    bool waiting() const { return m_deferral != nullptr; }
    bool ready() const { return m_deferral && m_deferral->m_ready.load(); }
    // Runs the continuation of a completed deferral, then the messages that
    // waited behind it; results as process.
    int resume();

    // what a peer repeats at will is logged once a connection, the rest
    // counted; the count is logged when the connection ends
    LogFirst& bad_log() { return m_badLog; }
    // A peer that never signs in is closed after a while; the service marks
    // the connection once a login or registration succeeded. Any thread.
    void mark_signed_in() { m_signedIn.store(true); }
    bool signed_in() const { return m_signedIn.load(); }
    // The liveness of a signed-in peer (milliseconds, monotonic): when the
    // last ping was queued, and the stamp of the last ping a pong answered,
    // up to which everything queued reached the peer. Any thread.
    void ping_sent(int64_t at_ms) { m_pingAt.store(at_ms); }
    int64_t ping_at() const { return m_pingAt.load(); }
    int64_t confirmed_ms() const { return m_confirmed.load(); }
    // closed for leaving a ping unanswered: what it was sent since its last
    // pong may never have reached it
    void mark_lost() { m_lost.store(true); }
    bool peer_lost() const { return m_lost.load(); }
    int process_ping(ws_package& message);
    int process_pong(ws_package& message);
    int process_close(ws_package& message);
    int process_text(ws_package& message);
    int process_binary(ws_package& message);

    // Installed once by the signalling service; read on every connection's
    // thread, hence atomic slots.
    static std::atomic<ws_msg_call_t> s_rtcMsgCall;
    static std::atomic<ws_exit_call_t> s_rtcExitCall;
    // the signalling service's housekeeping, run by the HTTP service's sweep
    static std::atomic<ws_tick_call_t> s_rtcTickCall;

private:
    // the queued messages, until a deferral or a close stops them
    int dispatch();

    int32_t m_id{0};
    uint16_t m_sex{0};
    std::string m_type;
    std::string m_name;
    std::string m_face;
    WebSocketParse m_parse;
    bool m_closeSent{false};
    Ferrolite::CTcpHandler* m_conn{nullptr};
    std::function<int(const std::string&)> m_send;
    std::function<int(Ferrolite::tcp_send_data*)> m_sendBlock;
    std::function<void()> m_close;
    std::shared_ptr<ws_deferral> m_deferral;
    LogFirst m_badLog;
    std::atomic<bool> m_signedIn{false};
    std::atomic<int64_t> m_pingAt{0};
    std::atomic<int64_t> m_confirmed{0};
    std::atomic<bool> m_lost{false};
};

// One server frame: the header bits of the record as they are, its payload
// unmasked (a set mask bit gets the all-zero key, which leaves it as it is).
std::string ws_encode_frame(const ws_package& message);
