/*
 * Checks the bytes HTTPFlv appends for a tag and the rules by which an HTTPSession keeps or drops
 * blocks for a player. The tag tests run put_data or put_rtmp into a string and compare its hex
 * text with written-out headers. The session tests use a player without a socket, so a kept block
 * stays in the output queues and a growing byte count tells kept from dropped. Drop state lives on
 * in the session between offers, so the order of steps matters there.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http/http_flv.h"

namespace {

// The caller owns the result and deletes it. An empty body skips the copy and leaves length at 0.
SharedBuffer* frame(uint8_t type, uint32_t ts, const std::string& body) {
    auto* f = new SharedBuffer();
    f->auto_size(body.size());
    if (!body.empty()) memcpy(f->data, body.data(), body.size());
    f->length = body.size();
    f->msg_type = type;
    f->timestamp = ts;
    return f;
}

// Reads through unsigned char so that bytes above 0x7f still index the digit table: 0xAF gives
// "af".
std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

}  // namespace

TEST(HttpFlv, FrameTagBytes) {
    struct Case {
        uint8_t type;
        uint32_t ts;
        std::string body;
        std::string header_hex;  // the 11 header bytes
        std::string tail_hex;    // previous tag size
    };
    // A header is the type, a 24-bit size, the low 24 timestamp bits, the top timestamp byte and
    // three zero bytes. The first row splits 0x01020304 into 020304 and 01, and its tail is 11 + 5
    // = 16, or 0x10.
    const Case cases[] = {
        {9, 0x01020304, "abcde", "0900000502030401000000", "00000010"},
        {8, 20, "\xAF\x01xy", "0800000400001400000000", "0000000f"},
        // above 24 bits the top byte goes to the extension
        {9, 0xFF000001, "k", "09000001000001ff000000", "0000000c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header_hex);
        HTTPFlv flv;
        std::string out = "x";  // appends, never replaces
        SharedBuffer* f = frame(c.type, c.ts, c.body);
        EXPECT_EQ(flv.put_data(f, out), 0);
        delete f;
        // Asserted rather than expected, because substr below throws when its start lies past the
        // end of the output.
        ASSERT_EQ(out.size(), 1 + 11 + c.body.size() + 4);
        EXPECT_EQ(hex(out.substr(1, 11)), c.header_hex);
        EXPECT_EQ(out.substr(12, c.body.size()), c.body);
        EXPECT_EQ(hex(out.substr(12 + c.body.size())), c.tail_hex);
    }
}

TEST(HttpFlv, EmptyAndNonMediaFramesAppendNothing) {
    HTTPFlv flv;
    std::string out;
    SharedBuffer* empty = frame(9, 5, "");
    SharedBuffer* data = frame(18, 5, "meta");
    // Both calls leave the output alone, but an empty media frame counts as success while type 18
    // is refused.
    EXPECT_EQ(flv.put_data(empty, out), 0);
    EXPECT_EQ(flv.put_data(data, out), -1);
    EXPECT_TRUE(out.empty());
    delete empty;
    delete data;
}

// put_rtmp writes types 18 and 20 alike as a 0x12 tag with time zero; audio and video keep 5000,
// which is 0x1388.
TEST(HttpFlv, PutRtmpStampsOnlyMediaTags) {
    struct Case {
        unsigned char type;
        std::string header_hex;
    };
    const Case cases[] = {
        {18, "12000004000000" "00000000"},
        {20, "12000004000000" "00000000"},
        {8, "08000004001388" "00000000"},
        {9, "09000004001388" "00000000"},
    };
    for (const auto& c : cases) {
        HTTPFlv flv;
        std::string out;
        EXPECT_EQ(flv.put_rtmp(c.type, "body", 5000, out), 0);
        ASSERT_EQ(out.size(), 19u);
        EXPECT_EQ(hex(out.substr(0, 11)), c.header_hex) << int(c.type);
        EXPECT_EQ(out.substr(11, 4), "body");
        EXPECT_EQ(hex(out.substr(15)), "0000000f");
    }
}

// 2^24 + 3 bytes do not fit the 24-bit size field, so it wraps to 3, while the 32-bit tail holds
// 16777219 + 11 = 0x0100000e.
TEST(HttpFlv, HugePayloadKeepsLow24BitsInSizeAndFullLengthAtTheEnd) {
    HTTPFlv flv;
    std::string out;
    const std::string big(16777216 + 3, 'v');
    flv.put_rtmp(9, big, 0, out);
    ASSERT_EQ(out.size(), big.size() + 15);
    EXPECT_EQ(hex(out.substr(1, 3)), "000003");
    EXPECT_EQ(hex(out.substr(out.size() - 4)), "0100000e");
}

#include "http/http_session.h"

namespace {

// An FLV player without a socket; what it keeps stays queued. `behind`: a
// write met its full socket, so it counts as slow.
struct Player : HTTPSession {
    explicit Player(int kind, uint32_t limit, bool behind = true) : HTTPSession(-1, nullptr, false) {
        set_session_kind(kind);
        drop_policy().limit = limit;
        m_output.behind = behind ? 1 : 0;
    }
    int64_t queued() { return m_output.queues[0].bytes + m_output.queues[1].bytes; }
    // Empties the queues and touches nothing else, so a wait for a key frame outlasts it.
    void drain() {
        for (auto& q : m_output.queues) q.drop();
    }
    // 'k' kept, 'd' dropped
    char offer(int32_t size, bool audio, bool key) {
        auto* b = new Ferrolite::tcp_send_data();
        // The reference held here keeps the block alive through put_data even when the session
        // drops it.
        b->add_ref();
        b->append(std::string(static_cast<size_t>(size), 'b').data(), size);
        const int64_t before = queued();
        put_data(b, audio, key);
        b->release();
        return queued() > before ? 'k' : 'd';
    }
};

}  // namespace

TEST(HttpFlvSession, OnlyFlvKindsTakeBlocks) {
    for (int kind : {HTTPSession::kNone, HTTPSession::kHls, HTTPSession::kDash, HTTPSession::kFile}) {
        Player p(kind, 1 << 20);
        EXPECT_EQ(p.offer(10, true, true), 'd') << kind;
    }
    for (int kind : {HTTPSession::kFlv, HTTPSession::kWebSocket}) {
        Player p(kind, 1 << 20);
        EXPECT_EQ(p.offer(10, true, true), 'k') << kind;
        p.drain();
    }
}

TEST(HttpFlvSession, OverTheLimitDropsUntilTheNextKeyFrame) {
    enum What { Header, Audio, Inter, Key, Drain };
    struct Step {
        What what;
        int32_t size;
        char want;
    };
    // With 60 bytes queued the 60-byte Inter still goes in, so the limit of 100 is measured
    // against what is queued already, not against the sum.
    const Step steps[] = {
        {Key, 60, 'k'},  {Inter, 60, 'k'},                    // 120 queued, over 100
        {Audio, 10, 'd'}, {Inter, 10, 'd'}, {Header, 10, 'k'},  // headers always go
        {Drain, 0, 0},
        {Inter, 10, 'd'},  // video waits for a key frame even with room again
        {Audio, 10, 'k'}, {Key, 60, 'k'}, {Inter, 10, 'k'},
        {Drain, 0, 0},
        // a key frame is kept past the limit, but not past the hard bound
        {Header, (1 << 20) + 1, 'k'}, {Key, 60, 'd'}, {Header, 10, 'k'},
        {Drain, 0, 0},
        {Inter, 10, 'd'}, {Key, 60, 'k'},
    };
    Player p(HTTPSession::kFlv, 100);
    int i = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(i++);
        // A header is offered as audio with the key flag set, which is what sets it apart from
        // plain audio.
        switch (s.what) {
            case Drain: p.drain(); break;
            case Header: EXPECT_EQ(p.offer(s.size, true, true), s.want); break;
            case Audio: EXPECT_EQ(p.offer(s.size, true, false), s.want); break;
            case Inter: EXPECT_EQ(p.offer(s.size, false, false), s.want); break;
            case Key: EXPECT_EQ(p.offer(s.size, false, true), s.want); break;
        }
    }
    p.drain();
}

// Frames of one fan-out batch wait for the writer's next run together: a
// player whose socket never filled keeps them all, whatever the limit (the
// shipped 2 KiB is less than one video frame).
TEST(HttpFlvSession, PromptPlayerKeepsABatchPastTheLimit) {
    for (int kind : {HTTPSession::kFlv, HTTPSession::kWebSocket}) {
        SCOPED_TRACE(kind);
        Player p(kind, 2048, false);
        std::string got;
        got += p.offer(20000, false, true);
        for (int i = 0; i < 6; ++i) {
            got += p.offer(8000, false, false);
            got += p.offer(400, true, false);
        }
        // 20000 + 6 * 8400 = 70400 bytes against a limit of 2048, kept in 1 + 6 * 2 = 13 offers.
        EXPECT_EQ(got, std::string(13, 'k'));
        EXPECT_FALSE(p.drop_policy().wait_key);
        p.drain();
    }
}
