/*
 * Checks WebSocket framing in both directions: the WebSocketUtils encoders against literal bytes,
 * and WebSocketParse against frames built by client_frame. On the parsing side, feed appends bytes
 * to a ring and runs putData, and drain then takes the finished messages. A result of 0 means the
 * input is acceptable so far, even if incomplete; 110 means it was refused, and close_code holds
 * the reason. The parser carries state from one feed to the next, so each stream needs its own
 * parser and ring, and a message bound is set before the first feed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/ring_buffer.h"
#include "http/websocket_frame.h"
#include "net/send_data.h"

namespace {

// Takes ints because a value such as 0xff in braces would be a narrowing error where char is
// signed. Appending one by one keeps zero bytes.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += static_cast<char>(v);
    return s;
}

// a client frame: masked with a fixed key
std::string client_frame(uint8_t first, const std::string& payload, bool mask = true) {
    std::string f(1, static_cast<char>(first));
    const size_t n = payload.size();
    const uint8_t m = mask ? 0x80 : 0;
    // Picks the shortest of the three length forms, with the longer ones in big-endian order. A
    // payload of 300 gives 126, 0x01, 0x2c after the first byte.
    if (n <= 125) {
        f += static_cast<char>(m | n);
    } else if (n < 65536) {
        f += static_cast<char>(m | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n);
    } else {
        f += static_cast<char>(m | 127);
        for (int i = 0; i < 8; ++i) f += static_cast<char>(static_cast<uint64_t>(n) >> (56 - 8 * i));
    }
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    // The key is present even for an empty payload, so a masked empty frame is 2 + 4 = 6 bytes.
    if (mask) f.append(key, 4);
    // The key repeats every four bytes, counted from the start of the payload and not of the
    // frame.
    for (size_t i = 0; i < n; ++i) f += mask ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i];
    return f;
}

struct Got {
    int opcode;
    bool fin;
    std::string payload;
};

// Stops at the first nonzero result. Fragments of an unfinished message stay queued in the parser
// and can be completed by a later feed.
std::vector<Got> drain(WebSocketParse& p) {
    std::vector<Got> out;
    ws_package m;
    while (p.getData(m) == 0) out.push_back({m.opcode, m.fin == 1, m.payload});
    return out;
}

// The ring must have been set up with inital first. The result is that of putData, and bytes the
// parser did not consume stay in the ring for the next call.
int feed(WebSocketParse& p, ring_buffer& ring, const std::string& s) {
    ring.append(s.data(), static_cast<int>(s.size()));
    return p.putData(ring);
}

}  // namespace

// The lengths sit on both sides of each change of form: 125 is the last to fit in the second byte,
// and 65535 the last to fit in two extra bytes.
TEST(WebSocketFrame, EncodedLengthForms) {
    struct Case {
        size_t len;
        std::string head;
    } cases[] = {
        {0, bytes({0x82, 0})},
        {125, bytes({0x82, 125})},
        {126, bytes({0x82, 126, 0, 126})},
        {65535, bytes({0x82, 126, 0xff, 0xff})},
        {65536, bytes({0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0})},
    };
    for (const auto& c : cases) {
        const std::string payload(c.len, 'p');
        Ferrolite::tcp_send_data block;
        // A byte already in the block shows that the encoder appends and does not overwrite.
        block.append("x", 1);
        WebSocketUtils::encode_single(payload, &block);
        EXPECT_EQ(std::string(block.data, block.length), "x" + c.head + payload) << c.len;
        ring_buffer ring;
        // Starting at 4 makes the ring grow while the larger frames are written.
        ring.inital(4);
        WebSocketUtils::encode_single(payload, ring);
        std::string got(ring.stored, '\0');
        ring.peek(got.data(), ring.stored, 0);
        EXPECT_EQ(got, c.head + payload) << c.len;
        // the same length forms from a client (masked) come back whole
        WebSocketParse p;
        ring_buffer in;
        in.inital(4);
        EXPECT_EQ(feed(p, in, client_frame(0x82, payload)), 0);
        auto m = drain(p);
        ASSERT_EQ(m.size(), 1u) << c.len;
        EXPECT_EQ(m[0].payload, payload);
        EXPECT_EQ(m[0].opcode, 2);
        EXPECT_EQ(in.stored, 0);
    }
    std::string text;
    WebSocketUtils::encode_message("hi", text);
    EXPECT_EQ(text, bytes({0x81, 2}) + "hi");
}

// The first fragment carries the opcode, the later ones carry 0, and only the last has the 0x80
// bit. Ten bytes in pieces of 4 give 4, 4 and 2; eight give exactly two frames, with no empty one
// at the end. A payload that fits in one piece is sent as a plain single frame.
TEST(WebSocketFrame, Fragmenting) {
    struct Case {
        size_t len;
        std::vector<std::pair<int, size_t>> frames;  // first byte, payload size
    } cases[] = {
        {10, {{0x02, 4}, {0x00, 4}, {0x80, 2}}},
        {8, {{0x02, 4}, {0x80, 4}}},
        {3, {{0x82, 3}}},
        {0, {}},
    };
    for (const auto& c : cases) {
        std::string payload;
        for (size_t i = 0; i < c.len; ++i) payload += static_cast<char>('a' + i);
        std::string out;
        WebSocketUtils::encode_multiple(payload, 4, out);
        std::string expect, masked;
        size_t pos = 0;
        for (auto [b0, n] : c.frames) {
            expect += static_cast<char>(b0);
            expect += static_cast<char>(n);
            expect += payload.substr(pos, n);
            masked += client_frame(static_cast<uint8_t>(b0), payload.substr(pos, n));
            pos += n;
        }
        EXPECT_EQ(out, expect) << c.len;
        // An empty payload produces no frame at all, so there is no message to read back.
        if (c.len == 0) continue;
        // the same fragments from a client reassemble
        WebSocketParse p;
        ring_buffer ring;
        ring.inital(64);
        feed(p, ring, masked);
        auto m = drain(p);
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].payload, payload);
        EXPECT_EQ(m[0].opcode, 2);
    }
}

TEST(WebSocketFrame, RfcMaskedHelloAtEverySplit) {
    // RFC 6455 section 5.7
    const std::string hello = bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});
    const std::string input = hello + client_frame(0x82, std::string(300, 'b')) + client_frame(0x89, "");
    // The input is 11 + 308 + 6 = 325 bytes, and the cut visits every position, inside headers,
    // keys and payloads alike. At both ends one of the two feeds is empty, which must also be
    // accepted.
    for (size_t cut = 0; cut <= input.size(); ++cut) {
        WebSocketParse p;
        ring_buffer ring;
        ring.inital(16);
        EXPECT_EQ(feed(p, ring, input.substr(0, cut)), 0);
        EXPECT_EQ(feed(p, ring, input.substr(cut)), 0);
        auto m = drain(p);
        ASSERT_EQ(m.size(), 3u) << cut;
        EXPECT_EQ(m[0].payload, "Hello");
        EXPECT_EQ(m[0].opcode, 1);
        EXPECT_EQ(m[1].payload, std::string(300, 'b'));
        EXPECT_EQ(m[2].opcode, 9);
        EXPECT_EQ(ring.stored, 0);
    }
}

TEST(WebSocketFrame, ControlFramesBetweenFragments) {
    WebSocketParse p;
    ring_buffer ring;
    ring.inital(64);
    // a stray final continuation is dropped, never delivered nor blocking
    feed(p, ring, client_frame(0x80, "stray") + client_frame(0x01, "Hel") + client_frame(0x89, "ping!"));
    // The ping comes out although "Hel" was queued before it: a control frame does not wait for
    // the unfinished message around it.
    auto first = drain(p);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].opcode, 9);
    EXPECT_EQ(first[0].payload, "ping!");
    feed(p, ring, client_frame(0x00, "lo ") + client_frame(0x80, "world"));
    auto rest = drain(p);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].opcode, 1);
    EXPECT_FALSE(rest[0].fin);  // the first frame's header bits
    EXPECT_EQ(rest[0].payload, "Hello world");
    EXPECT_EQ(p.queued_frames(), 0u);

    std::string pong;
    WebSocketUtils::encode_pong("ping!", pong);
    EXPECT_EQ(pong, bytes({0x8a, 5}) + "ping!");
    pong.clear();
    // A control frame may carry at most 125 bytes, so the longer payload is cut to that size
    // behind a two-byte header.
    WebSocketUtils::encode_pong(std::string(200, 'x'), pong);
    EXPECT_EQ(pong.size(), 2u + 125u);
}

TEST(WebSocketFrame, CapsRefuse) {
    // The length bytes are big-endian: 0x01, 0, 0, 0 is 16777216, the cap itself, which is
    // accepted and waits for its payload. One more is refused from the header alone.
    struct Case {
        const char* what;
        std::string input;
        int result;
    } cases[] = {
        {"length with upper bits", bytes({0x82, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 5}), 110},
        {"frame over cap", bytes({0x82, 0xff, 0, 0, 0, 0, 0x01, 0, 0, 1}), 110},
        {"frame at cap waits", bytes({0x82, 0xff, 0, 0, 0, 0, 0x01, 0, 0, 0}), 0},
    };
    for (const auto& c : cases) {
        WebSocketParse p;
        ring_buffer ring;
        ring.inital(64);
        EXPECT_EQ(feed(p, ring, c.input), c.result) << c.what;
        if (c.result != 0) {
            // A refusal is final: even a well-formed frame is answered with 110 afterwards.
            EXPECT_EQ(feed(p, ring, client_frame(0x81, "x")), 110) << c.what;
        }
    }
    // an unfinished fragmented message may not grow past the queue cap
    WebSocketParse p;
    ring_buffer ring;
    ring.inital(1024);
    const std::string piece(1024 * 1024, 'f');
    int r = feed(p, ring, client_frame(0x02, piece));
    // At most 21 MiB is offered, so the loop ends even if nothing is refused.
    for (int i = 0; i < 20 && r == 0; ++i) r = feed(p, ring, client_frame(0x00, piece));
    EXPECT_EQ(r, 110);
    // and many empty fragments are bounded too
    WebSocketParse q;
    ring_buffer r2;
    r2.inital(1024);
    int rq = feed(q, r2, client_frame(0x02, ""));
    // Empty fragments add no bytes, so a size cap would never stop them; the number of queued
    // frames needs its own limit.
    for (size_t i = 0; i < kWsMaxFrames + 1 && rq == 0; ++i) rq = feed(q, r2, client_frame(0x00, ""));
    EXPECT_EQ(rq, 110);
    EXPECT_EQ(q.close_code(), kWsCloseTooBig);
}

// A connection's smaller message bound: a frame over it is refused on its
// declared length, and so are fragments that together go over it; a control
// frame between them counts for nothing, and the next message starts afresh.
TEST(WebSocketFrame, MessageBoundRefusesOnDeclaredLengths) {
    constexpr uint64_t kBound = 1000;
    const std::string half(600, 'h');
    // Longer than 65535 bytes, so its header takes 2 + 8 + 4 = 14 bytes, the length of the prefix
    // cut from it below.
    const std::string head(1024 * 1024 + 1, 'x');
    struct Case {
        const char* what;
        std::vector<std::string> frames;
        int result;
        size_t messages;
    } cases[] = {
        {"frame at the bound", {client_frame(0x81, std::string(kBound, 'a'))}, 0, 1},
        // only the header of the large one is there: refused before its payload
        {"frame over it, header alone", {client_frame(0x81, head).substr(0, 14)}, 110, 0},
        {"fragments over it", {client_frame(0x01, half), client_frame(0x80, half)}, 110, 0},
        {"ping between fragments",
         {client_frame(0x01, half), client_frame(0x89, std::string(120, 'p')), client_frame(0x80, std::string(300, 'c'))},
         0,
         2},
        {"messages one after another", {client_frame(0x81, half), client_frame(0x81, half), client_frame(0x82, half)}, 0, 3},
        // a data frame amid fragments is joined to them: it counts for the message
        {"second start amid fragments", {client_frame(0x01, half), client_frame(0x01, half), client_frame(0x80, "x")}, 110, 0},
        {"final data frame amid fragments",
         {client_frame(0x01, half), client_frame(0x81, "x"), client_frame(0x80, std::string(450, 'c'))},
         110,
         1},
    };
    // Two halves make 1200 and go over 1000. Around the ping, 600 + 300 = 900 fits, while counting
    // its 120 bytes would give 1020 and refuse it. In the last row 600 + 1 + 450 = 1051 goes over,
    // yet one message can still be drained after the refusal.
    for (const auto& c : cases) {
        WebSocketParse p;
        p.set_max_message(kBound);
        ring_buffer ring;
        ring.inital(64);
        int r = 0;
        // Feeding stops at the first refusal, so r keeps the result of the frame that caused it.
        for (const auto& f : c.frames)
            if (r == 0) r = feed(p, ring, f);
        EXPECT_EQ(r, c.result) << c.what;
        EXPECT_EQ(p.close_code(), c.result ? kWsCloseTooBig : 0) << c.what;
        EXPECT_EQ(drain(p).size(), c.messages) << c.what;
    }
}

// What a server must refuse in a client frame, decided on the first bytes:
// the parser fails with 1002, queues nothing, and stays failed.
TEST(WebSocketFrame, ProtocolErrorsFailWith1002) {
    // In the first byte 0x80 marks the final frame, 0x70 covers the reserved bits and the low four
    // bits are the opcode. So 0xc1 is a final text frame with reserved bit 1 set, and 0x92 a
    // binary one with reserved bit 3. The two-byte rows show that a missing mask or an oversized
    // control frame is refused without waiting for the extended length.
    struct Case {
        const char* what;
        std::string input;
        uint16_t code;
    } cases[] = {
        {"unmasked text", client_frame(0x81, "hi", false), kWsCloseProtocol},
        {"unmasked empty continuation", client_frame(0x00, "", false), kWsCloseProtocol},
        {"unmasked header alone", bytes({0x82, 0x7e}), kWsCloseProtocol},
        {"fragmented ping", client_frame(0x09, "x"), kWsCloseProtocol},
        {"fragmented close", client_frame(0x08, ""), kWsCloseProtocol},
        {"ping of 126 bytes", client_frame(0x89, std::string(126, 'p')), kWsCloseProtocol},
        {"pong with a 64-bit length", bytes({0x8a, 0xff}), kWsCloseProtocol},
        {"close of 200 bytes", client_frame(0x88, std::string(200, 'c')), kWsCloseProtocol},
        {"reserved bit 1", client_frame(0xc1, "x"), kWsCloseProtocol},
        {"reserved bit 3", client_frame(0x92, "x"), kWsCloseProtocol},
        {"reserved data opcode", client_frame(0x83, "x"), kWsCloseProtocol},
        {"reserved control opcode", client_frame(0x8b, ""), kWsCloseProtocol},
        {"frame over cap", bytes({0x82, 0xff, 0, 0, 0, 0, 0x01, 0, 0, 1}), kWsCloseTooBig},
        {"ping of 125 bytes", client_frame(0x89, std::string(125, 'p')), 0},
        {"masked text", client_frame(0x81, "hi"), 0},
    };
    for (const auto& c : cases) {
        WebSocketParse p;
        ring_buffer ring;
        ring.inital(64);
        EXPECT_EQ(feed(p, ring, c.input), c.code ? 110 : 0) << c.what;
        EXPECT_EQ(p.close_code(), c.code) << c.what;
        // The rows with code 0 are the accepted neighbours of the refused ones, such as a ping of
        // 125 bytes against one of 126. They must deliver exactly one message.
        if (c.code == 0) {
            EXPECT_EQ(drain(p).size(), 1u) << c.what;
            continue;
        }
        EXPECT_EQ(p.queued_frames(), 0u) << c.what;
        EXPECT_EQ(feed(p, ring, client_frame(0x81, "x")), 110) << c.what;
        EXPECT_TRUE(drain(p).empty()) << c.what;
    }
    std::string close;
    WebSocketUtils::encode_close(kWsCloseProtocol, close);
    // The close payload is the code in big-endian order: 0x03 * 256 + 0xea = 1002. The frame has
    // no mask bit, as a server sends it.
    EXPECT_EQ(close, bytes({0x88, 2, 0x03, 0xea}));
}

// A large frame is taken as it arrives: the ring stays at the size of what
// one read brings, and the payload is exact across any split.
TEST(WebSocketFrame, LargeFrameDoesNotWaitInTheRing) {
    std::string payload(3 * 1000 * 1000 + 7, '\0');
    // Multiplying by 31 alone would repeat every 256 bytes; the shifted term changes the pattern
    // every 512, so a lost or repeated block shows up.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 + (i >> 9));
    const std::string input = client_frame(0x82, payload) + client_frame(0x81, "after");
    WebSocketParse p;
    ring_buffer ring;
    ring.inital(1024);
    // The step is not a multiple of four, so successive reads begin at different places in the
    // mask key. The parser has to carry that position over.
    const size_t step = 65536 + 3;
    for (size_t pos = 0; pos < input.size(); pos += step) {
        ASSERT_EQ(feed(p, ring, input.substr(pos, step)), 0);
        EXPECT_EQ(ring.stored, 0);
    }
    // The limit is 133120 bytes, about two reads and far below the payload of 3000007, so the ring
    // cannot have held the whole frame.
    EXPECT_LE(ring.size, 2 * 65536 + 2048);
    auto m = drain(p);
    ASSERT_EQ(m.size(), 2u);
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of payload.
    EXPECT_TRUE(m[0].payload == payload);
    EXPECT_EQ(m[1].payload, "after");
}

// The frame queue keeps its slots: a connection that sends the same pattern
// round after round reuses them, in any mix of whole messages, fragments and
// control frames between them, and gets every message whole and in order.
TEST(WebSocketFrame, QueueReusesItsSlotsRoundAfterRound) {
    // The messages are listed in delivery order, not arrival order: "p" precedes "Hello world",
    // and the stray continuation is missing.
    struct Case {
        const char* what;
        std::vector<std::pair<int, std::string>> frames;  // first byte, payload
        std::vector<std::string> messages;
    } cases[] = {
        {"one text at a time", {{0x81, "{\"msg\":\"leave_room\",\"data\":{\"room\":7}}"}},
         {"{\"msg\":\"leave_room\",\"data\":{\"room\":7}}"}},
        {"three texts in one read", {{0x81, "a"}, {0x81, "bb"}, {0x81, "ccc"}}, {"a", "bb", "ccc"}},
        {"fragments around a ping",
         {{0x01, "Hel"}, {0x89, "p"}, {0x00, "lo "}, {0x80, "world"}, {0x81, "next"}},
         {"p", "Hello world", "next"}},
        {"a stray continuation first", {{0x80, "stray"}, {0x82, "bin"}}, {"bin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WebSocketParse p;
        ring_buffer ring;
        ring.inital(64);
        std::string round;
        for (const auto& [b0, payload] : c.frames) round += client_frame(static_cast<uint8_t>(b0), payload);
        size_t slots = 0;
        for (int r = 0; r < 50; ++r) {
            ASSERT_EQ(feed(p, ring, round), 0);
            std::vector<std::string> got;
            for (const Got& g : drain(p)) got.push_back(g.payload);
            ASSERT_EQ(got, c.messages);
            EXPECT_EQ(p.queued_frames(), 0u);
            // The first round may still grow the queue. Its capacity then becomes the baseline,
            // and every later round must match it exactly.
            if (r == 0) slots = p.frame_capacity();
            ASSERT_EQ(p.frame_capacity(), slots) << "round " << r;
        }
        // Leaves room for a queue that grows by doubling: the row with five frames may reach 10
        // slots if that is more than kWsFrameSlots.
        EXPECT_LE(slots, std::max(kWsFrameSlots, 2 * c.frames.size()));
    }
}

// Messages taken while later frames are still queued: the queue moves what
// is left to its front instead of growing with every frame.
TEST(WebSocketFrame, QueueStaysBoundedWhileNeverEmpty) {
    WebSocketParse p;
    ring_buffer ring;
    ring.inital(64);
    // This message gives the queue a lead of one. Each step below adds a frame and takes the
    // oldest, so message i - 1 comes out while message i stays queued.
    ASSERT_EQ(feed(p, ring, client_frame(0x81, "m0")), 0);
    for (int i = 1; i <= 1000; ++i) {
        ASSERT_EQ(feed(p, ring, client_frame(0x81, "m" + std::to_string(i))), 0);
        ws_package m;
        ASSERT_EQ(p.getData(m), 0);
        ASSERT_EQ(m.payload, "m" + std::to_string(i - 1));
        ASSERT_EQ(p.queued_frames(), 1u);
    }
    // At most two frames are queued at a time, so 1001 of them must pass through without the queue
    // outgrowing its first allocation.
    EXPECT_EQ(p.frame_capacity(), kWsFrameSlots);
}
