#include "http/websocket_handler.h"

#include "core/result.h"

std::atomic<ws_msg_call_t> WebSocketHandler::s_rtcMsgCall{nullptr};
std::atomic<ws_exit_call_t> WebSocketHandler::s_rtcExitCall{nullptr};

std::string ws_encode_frame(const ws_package& m) {
    std::string out;
    out += static_cast<char>((m.fin ? 0x80 : 0) | (m.rsv1 ? 0x40 : 0) | (m.rsv2 ? 0x20 : 0) | (m.rsv3 ? 0x10 : 0) | (m.opcode & 0x0F));
    const uint64_t n = m.payload.size();
    const char mask = m.mask ? static_cast<char>(0x80) : 0;
    if (n < 126) {
        out += static_cast<char>(mask | static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        out += static_cast<char>(mask | 126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xFF);
    } else {
        out += static_cast<char>(mask | 127);
        for (int i = 7; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
    }
    if (m.mask) out.append(4, '\0');
    out += m.payload;
    return out;
}

WebSocketHandler::~WebSocketHandler() {
    ws_exit_call_t exit_call = s_rtcExitCall.load();
    if (m_id != 0 && exit_call) exit_call(this);
}

int WebSocketHandler::send_text(const std::string& text) {
    if (!m_send) return kNoSendCall;
    ws_package m;
    m.fin = 1;
    m.opcode = 1;
    m.payload = text;
    m_send(ws_encode_frame(m));
    return 0;
}

int WebSocketHandler::send_frame(const std::string& frame) {
    if (!m_send) return kNoSendCall;
    m_send(frame);
    return 0;
}

std::string ws_text_frame(const std::string& text) {
    ws_package m;
    m.fin = 1;
    m.opcode = 1;
    m.payload = text;
    return ws_encode_frame(m);
}

int WebSocketHandler::send_package(ws_package& message) {
    if (!m_send) return kNoSendCall;
    const std::string frame = ws_encode_frame(message);
    message.length = static_cast<uint8_t>(static_cast<uint8_t>(frame[1]) & 0x7F);
    m_send(frame);
    return 0;
}

int WebSocketHandler::process(ring_buffer& ring) {
    const int taken = m_parse.putData(ring);
    // the messages complete before a bad frame still count
    for (;;) {
        ws_package m;
        if (m_parse.getData(m) != 0) break;
        switch (m.opcode) {
            case 1: process_text(m); break;
            case 2: process_binary(m); break;
            case 8: return process_close(m);
            case 9: process_ping(m); break;
            case 10: process_pong(m); break;
            default: break;
        }
    }
    if (taken == 0) return 0;
    // a broken rule or a cap leaves the parser failed: the peer is told why
    // once, and the connection is to be closed
    const uint16_t code = m_parse.close_code();
    if (code && !m_closeSent && m_send) {
        m_closeSent = true;
        std::string frame;
        WebSocketUtils::encode_close(code, frame);
        m_send(frame);
    }
    return Ferrolite::kRefused;
}

int WebSocketHandler::process_ping(ws_package& message) {
    if (!m_send) return kNoSendCall;
    std::string pong;
    WebSocketUtils::encode_pong(message.payload, pong);
    m_send(pong);
    return 0;
}

int WebSocketHandler::process_pong(ws_package&) { return 0; }

int WebSocketHandler::process_close(ws_package&) { return kClosed; }

int WebSocketHandler::process_text(ws_package& message) {
    ws_msg_call_t call = s_rtcMsgCall.load();
    if (call) call(this, message);
    return 0;
}

int WebSocketHandler::process_binary(ws_package& message) { return process_text(message); }
