#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ring_buffer.h"
#include "http/websocket_handler.h"
#include "net/send_data.h"

namespace {

std::vector<std::string> g_texts;
int g_exits = 0;
void on_msg(WebSocketHandler*, ws_package& m) { g_texts.push_back(m.payload); }
void on_exit(WebSocketHandler*) { ++g_exits; }

// a masked client frame
std::string client_frame(uint8_t opcode, const std::string& payload) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    f += static_cast<char>(0x80 | payload.size());
    const char key[4] = {1, 2, 3, 4};
    f.append(key, 4);
    for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
    return f;
}

struct Hooks {
    Hooks() {
        g_texts.clear();
        g_exits = 0;
        WebSocketHandler::s_rtcMsgCall = &on_msg;
        WebSocketHandler::s_rtcExitCall = &on_exit;
    }
    ~Hooks() {
        WebSocketHandler::s_rtcMsgCall = nullptr;
        WebSocketHandler::s_rtcExitCall = nullptr;
    }
};

TEST(WebSocketHandler, MessagesReachTheHookUntilClose) {
    Hooks h;
    WebSocketHandler ws;
    std::vector<std::string> sent;
    ws.setSendCall([&](const std::string& f) { sent.push_back(f); return 0; });
    ring_buffer ring;
    ring.inital(1024);
    const std::string in = client_frame(1, "one") + client_frame(9, "x") + client_frame(2, "bin") + client_frame(8, "") +
                           client_frame(1, "late");
    ring.append(in.data(), static_cast<int>(in.size()));
    EXPECT_EQ(ws.process(ring), WebSocketHandler::kClosed);
    EXPECT_EQ(g_texts, (std::vector<std::string>{"one", "bin"}));
    // the pong carries the ping's payload; the close is answered, normally
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], std::string("\x8A\x01x", 3));
    EXPECT_EQ(sent[1], std::string("\x88\x02\x03\xE8", 4));
}

TEST(WebSocketHandler, CloseIsAnsweredWithThePeersCode) {
    Hooks h;
    WebSocketHandler ws;
    std::vector<std::string> sent;
    ws.setSendCall([&](const std::string& f) { sent.push_back(f); return 0; });
    ring_buffer ring;
    ring.inital(1024);
    const std::string in = client_frame(8, std::string("\x03\xE9going", 7)) + client_frame(8, "");
    ring.append(in.data(), static_cast<int>(in.size()));
    EXPECT_EQ(ws.process(ring), WebSocketHandler::kClosed);
    EXPECT_EQ(sent, (std::vector<std::string>{std::string("\x88\x02\x03\xE9", 4)}));
}

TEST(WebSocketHandler, SendTextFramesAndNeedsACallback) {
    WebSocketHandler ws;
    EXPECT_EQ(ws.send_text("a"), WebSocketHandler::kNoSendCall);
    std::string out;
    ws.setSendCall([&](const std::string& f) { out = f; return 0; });
    // each length form, a large one in between (the thread's buffer gives
    // it back) and a short one after it
    struct Case {
        size_t size;
        std::string head;
    } cases[] = {{0, std::string("\x81\x00", 2)},
                 {125, std::string("\x81\x7D", 2)},
                 {200, std::string("\x81\x7E\x00\xC8", 4)},
                 {70000, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x11\x70", 10)},
                 {3, std::string("\x81\x03", 2)}};
    for (const auto& c : cases) {
        const std::string text(c.size, 'z');
        EXPECT_EQ(ws.send_text(text), 0);
        EXPECT_EQ(out, c.head + text) << c.size;
    }
}

// A send that, like a close past the output limit, sends to another
// connection on the same thread: both frames stay whole.
TEST(WebSocketHandler, SendTextFromInsideASend) {
    WebSocketHandler outer, inner;
    std::vector<std::string> got;
    inner.setSendCall([&](const std::string& f) { got.push_back(f); return 0; });
    outer.setSendCall([&](const std::string& f) {
        inner.send_text("inner");
        got.push_back(f);
        return 0;
    });
    EXPECT_EQ(outer.send_text("outer"), 0);
    EXPECT_EQ(got, (std::vector<std::string>{"\x81\x05" "inner", "\x81\x05" "outer"}));
    got.clear();
    EXPECT_EQ(inner.send_text("again"), 0);
    EXPECT_EQ(got, (std::vector<std::string>{"\x81\x05" "again"}));
}

// One room note, framed once: members with a block path share the block,
// others get the same bytes as text, and the block lives until the last
// queue lets it go.
TEST(WebSocketHandler, SharedFrameIsQueuedByReference) {
    const std::string text(200, 'z');
    Ferrolite::tcp_send_data* frame = WebSocketHandler::text_frame(text);
    ASSERT_NE(frame, nullptr);
    const std::string want = std::string("\x81\x7E\x00\xC8", 4) + text;
    EXPECT_EQ(std::string(frame->data, frame->length), want);
    std::vector<Ferrolite::tcp_send_data*> queued;
    WebSocketHandler a, b, none;
    a.setBlockCall([&](Ferrolite::tcp_send_data* f) { f->add_ref(); queued.push_back(f); return 0; });
    std::string copied;
    b.setSendCall([&](const std::string& f) { copied = f; return 0; });
    EXPECT_EQ(a.send_block(frame), 0);
    EXPECT_EQ(b.send_block(frame), 0);
    EXPECT_EQ(none.send_block(frame), WebSocketHandler::kNoSendCall);
    EXPECT_EQ(copied, want);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0], frame);
    frame->release();
    EXPECT_EQ(queued[0]->references.load(), 1u);
    queued[0]->release();
}

TEST(WebSocketHandler, ExitHookOnlyForALoggedInId) {
    Hooks h;
    { WebSocketHandler ws; }
    EXPECT_EQ(g_exits, 0);
    {
        WebSocketHandler ws;
        ws.setID(5);
        ws.setType("camera");
        EXPECT_FALSE(ws.hasUser());
    }
    EXPECT_EQ(g_exits, 1);
}

TEST(WebSocketHandler, FrameOverTheCapClosesAndStaysRefused) {
    Hooks h;
    WebSocketHandler ws;
    ws.setSendCall([](const std::string&) { return 0; });
    ring_buffer ring;
    ring.inital(1024);
    // a 64-bit length just above the frame cap; the payload never needs to come
    std::string f("\x82\xFF", 2);
    const uint64_t n = static_cast<uint64_t>(kWsMaxFrame) + 1;
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xFF);
    ring.append(f.data(), static_cast<int>(f.size()));
    EXPECT_EQ(ws.process(ring), 110);
    const std::string later = client_frame(1, "after");
    ring.append(later.data(), static_cast<int>(later.size()));
    EXPECT_EQ(ws.process(ring), 110);
    EXPECT_TRUE(g_texts.empty());
}

// A peer that breaks a rule is sent one close frame with the reason, and
// nothing it sends afterwards reaches the hook.
TEST(WebSocketHandler, BrokenRuleSendsOneCloseFrame) {
    struct Case {
        const char* what;
        std::string input;
        std::string close;
    } cases[] = {
        {"unmasked", std::string("\x81\x02hi", 4), std::string("\x88\x02\x03\xea", 4)},
        {"fragmented ping", std::string("\x09\x80\0\0\0\0", 6), std::string("\x88\x02\x03\xea", 4)},
        {"long close", std::string("\x88\xfe\x00\x80", 4), std::string("\x88\x02\x03\xea", 4)},
        {"over the cap", std::string("\x82\xff\0\0\0\0\x01\0\0\x01", 10), std::string("\x88\x02\x03\xf1", 4)},
    };
    for (const auto& c : cases) {
        Hooks h;
        WebSocketHandler ws;
        std::vector<std::string> sent;
        ws.setSendCall([&](const std::string& f) { sent.push_back(f); return 0; });
        ring_buffer ring;
        ring.inital(1024);
        const std::string in = client_frame(1, "before") + c.input;
        ring.append(in.data(), static_cast<int>(in.size()));
        EXPECT_EQ(ws.process(ring), 110) << c.what;
        const std::string later = client_frame(1, "after");
        ring.append(later.data(), static_cast<int>(later.size()));
        EXPECT_EQ(ws.process(ring), 110) << c.what;
        EXPECT_EQ(sent, std::vector<std::string>{c.close}) << c.what;
        EXPECT_EQ(g_texts, std::vector<std::string>{"before"}) << c.what;
    }
}

}  // namespace

namespace {

std::shared_ptr<ws_deferral> g_deferral;
// defers the message "slow", as a handler with work for another thread does
void on_msg_deferring(WebSocketHandler* ws, ws_package& m) {
    g_texts.push_back(m.payload);
    if (m.payload == "slow") g_deferral = ws->defer();
}

}  // namespace

// A deferred message holds the ones behind it, pings and close included,
// until its continuation ran on the connection's side; a connection that
// ends first drops the continuation unrun.
TEST(WebSocketHandler, DeferredMessageHoldsTheRestUntilItsContinuationRan) {
    Hooks h;
    WebSocketHandler::s_rtcMsgCall = &on_msg_deferring;
    std::vector<std::string> sent;
    std::vector<std::string> order;
    {
        WebSocketHandler ws;
        ws.setSendCall([&](const std::string& f) { sent.push_back(f); return 0; });
        ring_buffer ring;
        ring.inital(1024);
        const std::string in = client_frame(1, "slow") + client_frame(1, "a") + client_frame(9, "p") + client_frame(1, "b");
        ring.append(in.data(), static_cast<int>(in.size()));
        EXPECT_EQ(ws.process(ring), 0);
        EXPECT_EQ(g_texts, (std::vector<std::string>{"slow"}));
        EXPECT_TRUE(ws.waiting());
        EXPECT_FALSE(ws.ready());
        EXPECT_EQ(ws.resume(), 0);
        EXPECT_TRUE(sent.empty());
        // a second deferral while one is under way is refused
        EXPECT_EQ(ws.defer(), nullptr);
        ASSERT_TRUE(g_deferral);
        EXPECT_TRUE(g_deferral->attached());
        std::thread worker([&] { g_deferral->complete([&] { order.push_back("then"); }); });
        worker.join();
        EXPECT_TRUE(ws.ready());
        // later bytes queue behind it as well, the close among them
        const std::string more = client_frame(8, "") + client_frame(1, "late");
        ring.append(more.data(), static_cast<int>(more.size()));
        EXPECT_EQ(ws.process(ring), 0);
        EXPECT_EQ(g_texts.size(), 1u);
        EXPECT_EQ(ws.resume(), WebSocketHandler::kClosed);
        EXPECT_EQ(order, (std::vector<std::string>{"then"}));
        EXPECT_EQ(g_texts, (std::vector<std::string>{"slow", "a", "b"}));
        // the pong after the continuation, then the answer to the close
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].substr(0, 2), std::string("\x88\x02", 2));
        EXPECT_FALSE(ws.waiting());
    }
    // ended before the work came back: nothing runs
    g_texts.clear();
    order.clear();
    {
        WebSocketHandler ws;
        ring_buffer ring;
        ring.inital(1024);
        const std::string in = client_frame(1, "slow");
        ring.append(in.data(), static_cast<int>(in.size()));
        ws.process(ring);
    }
    ASSERT_TRUE(g_deferral);
    EXPECT_FALSE(g_deferral->attached());
    g_deferral->complete([&] { order.push_back("then"); });
    EXPECT_TRUE(order.empty());
    g_deferral.reset();
}
