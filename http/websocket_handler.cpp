#include "http/websocket_handler.h"

#include <climits>
#include <new>

#include "core/result.h"
#include "core/thread_slot.h"
#include "net/send_data.h"
#include "net/tcp_handler.h"

namespace {
// what a thread keeps of the buffer its replies are framed in
constexpr size_t kKeptFrame = 64 * 1024;
}  // namespace

std::atomic<ws_msg_call_t> WebSocketHandler::s_rtcMsgCall{nullptr};
std::atomic<ws_exit_call_t> WebSocketHandler::s_rtcExitCall{nullptr};
std::atomic<ws_tick_call_t> WebSocketHandler::s_rtcTickCall{nullptr};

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

void ws_deferral::complete(std::function<void()> then) {
    std::unique_lock<std::mutex> g(m_lock);
    if (!m_attached) {
        g.unlock();
        return;
    }
    m_then = std::move(then);
    m_ready.store(true);
    if (!m_conn) return;
    // a flush request runs the connection's writer on its thread, which
    // finds the continuation ready once the queues are empty
    CAutoLock out(m_conn->m_output.lock);
    m_conn->out_flush();
}

bool ws_deferral::attached() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_attached;
}

WebSocketHandler::~WebSocketHandler() {
    if (m_deferral) {
        std::function<void()> dropped;
        {
            // waits for a worker inside complete: it uses the connection
            std::lock_guard<std::mutex> g(m_deferral->m_lock);
            m_deferral->m_attached = false;
            m_deferral->m_conn = nullptr;
            dropped.swap(m_deferral->m_then);
        }
    }
    if (const uint32_t n = m_badLog.take_more()) log_info("rtc-manager %u more bad json after the first", n);
    ws_exit_call_t exit_call = s_rtcExitCall.load();
    if (m_id != 0 && exit_call) exit_call(this);
}

std::shared_ptr<ws_deferral> WebSocketHandler::defer() {
    if (m_deferral) return nullptr;
    try {
        m_deferral = std::make_shared<ws_deferral>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    m_deferral->m_conn = m_conn;
    return m_deferral;
}

int WebSocketHandler::resume() {
    if (!ready()) return 0;
    std::function<void()> then;
    {
        std::lock_guard<std::mutex> g(m_deferral->m_lock);
        then.swap(m_deferral->m_then);
    }
    m_deferral.reset();
    if (then) then();
    return dispatch();
}

int WebSocketHandler::dispatch() {
    while (!m_deferral) {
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
    return 0;
}

int WebSocketHandler::send_text(const std::string& text) {
    if (!m_send) return kNoSendCall;
    // Framed in a buffer this thread keeps: a reply costs no text copy and no
    // growing string. A send that closes the connection may run the exit
    // hook, which sends to others on this thread: that one frames on its own.
    thread_local bool busy = false;
    auto& kept = Ferrolite::thread_slot<std::string, struct send_text_tag>();
    std::string own;
    std::string& frame = busy ? own : kept;
    frame.clear();
    WebSocketUtils::encode_frame(0x81, text.data(), text.size(), frame);
    if (frame.size() < text.size() + 2) return Ferrolite::kNoMemory;
    const bool outer = !busy;
    busy = true;
    m_send(frame);
    if (outer) {
        busy = false;
        // one huge reply does not pin its size for the thread's life
        if (kept.capacity() > kKeptFrame) std::string().swap(kept);
    }
    return 0;
}

int WebSocketHandler::send_block(Ferrolite::tcp_send_data* frame) {
    if (!frame) return Ferrolite::kNoMemory;
    if (m_sendBlock) return m_sendBlock(frame);
    if (!m_send) return kNoSendCall;
    return m_send(std::string(frame->data, static_cast<size_t>(frame->length)));
}

Ferrolite::tcp_send_data* WebSocketHandler::text_frame(const std::string& text) {
    uint8_t head[10];
    const size_t n = WebSocketUtils::frame_header(0x81, text.size(), head);
    if (text.size() > static_cast<size_t>(INT32_MAX) - n) return nullptr;
    auto* block = safe_new<Ferrolite::tcp_send_data>();
    if (!block) return nullptr;
    block->add_ref();
    // framed straight into the block's data area
    const int32_t total = static_cast<int32_t>(n + text.size());
    if (!block->reserve(total) || !block->append(reinterpret_cast<const char*>(head), static_cast<int32_t>(n)) ||
        !block->append(text.data(), static_cast<int32_t>(text.size()))) {
        block->release();
        return nullptr;
    }
    return block;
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
    if (dispatch() == kClosed) return kClosed;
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

int WebSocketHandler::process_pong(ws_package&) {
    m_confirmed.store(m_pingAt.load());
    return 0;
}

int WebSocketHandler::process_close(ws_package& message) {
    // the peer's close is answered with its own code, so clients see a clean
    // close rather than an abnormal one (1006)
    if (!m_closeSent && m_send) {
        m_closeSent = true;
        const std::string& p = message.payload;
        const uint16_t code = p.size() >= 2
                                  ? static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]))
                                  : 1000;
        std::string frame;
        WebSocketUtils::encode_close(code, frame);
        m_send(frame);
    }
    return kClosed;
}

int WebSocketHandler::process_text(ws_package& message) {
    ws_msg_call_t call = s_rtcMsgCall.load();
    if (call) call(this, message);
    return 0;
}

int WebSocketHandler::process_binary(ws_package& message) { return process_text(message); }
