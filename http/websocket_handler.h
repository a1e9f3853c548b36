#pragma once
// The WebSocket side of an upgraded HTTP connection: frames in, pings
// answered, messages handed to the process-wide hook, and the signalling
// identity of the peer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "core/ring_buffer.h"
#include "http/websocket_frame.h"

namespace Ferrolite {
class CTcpHandler;
}

class WebSocketHandler;
using ws_msg_call_t = void (*)(WebSocketHandler* handler, ws_package& message);
using ws_exit_call_t = void (*)(WebSocketHandler* handler);

class WebSocketHandler {
public:
    static constexpr int kClosed = 108;
    static constexpr int kNoSendCall = 2024;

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

    int send_text(const std::string& text);
    int send_package(ws_package& message);
    // a frame already encoded (ws_text_frame): one text to many connections
    // is encoded once
    int send_frame(const std::string& frame);
    // 0; 108 when a close frame arrived; 110 when the peer broke a frame
    // rule or went over a cap: a close frame with close_code() has then been
    // sent (once), and the connection is to end when it is out
    int process(ring_buffer& ring);
    uint16_t close_code() const { return m_parse.close_code(); }
    int process_ping(ws_package& message);
    int process_pong(ws_package& message);
    int process_close(ws_package& message);
    int process_text(ws_package& message);
    int process_binary(ws_package& message);

    // Installed once by the signalling service; read on every connection's
    // thread, hence atomic slots.
    static std::atomic<ws_msg_call_t> s_rtcMsgCall;
    static std::atomic<ws_exit_call_t> s_rtcExitCall;

private:
    int32_t m_id{0};
    uint16_t m_sex{0};
    std::string m_type;
    std::string m_name;
    std::string m_face;
    WebSocketParse m_parse;
    bool m_closeSent{false};
    Ferrolite::CTcpHandler* m_conn{nullptr};
    std::function<int(const std::string&)> m_send;
    std::function<void()> m_close;
};

// One server frame: the header bits of the record as they are, its payload
// unmasked (a set mask bit gets the all-zero key, which leaves it as it is).
std::string ws_encode_frame(const ws_package& message);
// one final text frame of the given payload
std::string ws_text_frame(const std::string& text);
