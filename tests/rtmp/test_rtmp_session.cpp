/*
 * Drives RTMP sessions without a socket and checks what they answer, how they end and what they
 * leave in the shared rtmpManager. A test builds client bytes with the chunk and AMF helpers and
 * feeds them to a Session, whose output queue is then drained and decoded back into messages by a
 * Collector. Most tests call connect first, so that the handshake is done and the reader knows the
 * server's chunk size. The manager, Config and the authorisation hooks outlive a test, so tests
 * that publish, play or set them have to clean up. The last tests also cover header compression
 * and media delivery.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/result.h"
#include "media/amf0.h"
#include "media/media_url.h"
#include "rtmp/rtmp_base.h"
#include "rtmp/rtmp_encoder.h"
#include "rtmp/rtmp_handshake.h"
#include "rtmp/rtmp_manager.h"
#include "rtmp/rtmp_session.h"

namespace {

struct Msg {
    int csid;
    uint8_t type;
    uint32_t stream;
    std::string body;
};

// Reads the server's own output back as messages.
class Collector : public RTMPDecoder {
public:
    // Copies the message out before the payload can be released, since the decoder's buffers are
    // not the test's to keep.
    bool handle_rtmp() override {
        int csid = -1;
        // The chunk stream id is the key of the map, so it is found by comparing the address of
        // the current entry with those stored there.
        for (auto& kv : streams)
            if (&kv.second == current) csid = static_cast<int>(kv.first);
        SharedBuffer* p = current->payload;
        std::string body(p->data ? p->data : "", p->length);
        out.push_back({csid, current->msg_type, current->msg_stream_id, body});
        // A set-chunk-size message has to take effect here, or the decoder would look for the next
        // chunk headers in the wrong places. The bytes 00 00 EA 60 give 60000.
        if (current->msg_type == 1 && body.size() >= 4) {
            const auto* b = reinterpret_cast<const unsigned char*>(body.data());
            in_chunk_size = static_cast<int>((uint32_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3]);
        }
        // Audio and video payloads are released here, after the copy; other types are left alone.
        if (current->msg_type == 8 || current->msg_type == 9) delete p;
        return true;
    }
    std::vector<Msg> out;
};

// Encodes one client message. The default of 128 is the chunk size RTMP starts with, and it stays
// right as long as the test has not sent the session a new size.
std::string chunk(uint8_t type, uint32_t stream, const std::string& body, int csid = 3, uint32_t size = 128) {
    RTMPEncoder e;
    e.msg_type = type;
    e.msg_stream_id = stream;
    e.chunk_stream_id = static_cast<uint32_t>(csid);
    e.chunk_size = size;
    Ferrolite::tcp_send_data b;
    static const char none = 0;
    EXPECT_EQ(e.out_data(static_cast<uint32_t>(body.size()), body.empty() ? &none : body.data(), &b), 0);
    return std::string(b.data ? b.data : "", static_cast<size_t>(b.length));
}

// RtmpEncoder collects AMF bytes, while RTMPEncoder in the helper above cuts a body into chunks;
// the two names differ in case alone.
std::string amf(std::initializer_list<AMFValue> values) {
    RtmpEncoder e;
    for (const auto& v : values) amf_write::write(&e, v);
    return e.data;
}

AMFObject connect_object(const std::string& app, const std::string& tcurl) {
    AMFObject o;
    o.emplace("app", AMFValue(app));
    // An empty URL leaves the key out altogether, which lets a test send a connect without a
    // tcUrl.
    if (!tcurl.empty()) o.emplace("tcUrl", AMFValue(tcurl));
    return o;
}

std::string connect_cmd(const AMFObject& o) { return chunk(20, 0, amf({AMFValue("connect"), AMFValue(1.0), AMFValue(o)})); }

// The client's whole side of the handshake in one string: a version byte and two blocks of 1536
// bytes, 3073 in all. The first eight bytes of C1 stay zero, the rest gets a pattern so that an
// echo can be recognised, and C2 is left as zeros.
std::string handshake() {
    std::string c(1 + 2 * kHandshakeSize, '\0');
    c[0] = 3;
    for (int i = 9; i < 1 + kHandshakeSize; ++i) c[i] = static_cast<char>(i * 7);
    return c;
}

// A session with no socket; what it sends stays in its output queue.
struct Session : RTMPSession {
    Session() : RTMPSession(-1, nullptr) {}
    // Works like a socket read: the bytes join whatever is still unparsed, and the result is 0 to
    // carry on or an error code, 110 in many of these tests.
    int feed(const std::string& bytes) {
        m_input.append(bytes.data(), static_cast<int>(bytes.size()));
        return parse_data();
    }
    // Joins the queued output queue by queue and empties each one, so the next call sees nothing
    // but newer output.
    std::string take() {
        std::string s;
        for (auto& q : m_output.queues) {
            for (uint32_t i = 0; i < q.fifo.size(); ++i) s.append(q.fifo.at(i)->data, q.fifo.at(i)->length);
            q.drop();
        }
        return s;
    }
    // The reader is kept between calls because chunk size and earlier headers carry over; the ring
    // buffer is new each time. Connection output taken raw with take() never reaches the reader,
    // so a chunk size in it would be missed.
    std::vector<Msg> messages() {
        std::string s = take();
        ring_buffer r;
        r.inital(1024);
        r.append(s.data(), static_cast<int>(s.size()));
        reader.parse(r);
        auto out = reader.out;
        reader.out.clear();
        return out;
    }
    int connect(const std::string& app = "live") {
        int r = feed(handshake());
        // The handshake reply is not made of chunks, so it is thrown away before the reader sees
        // the output.
        take();
        // Results are joined with |=, so a failure in either step leaves a non-zero return value.
        r |= feed(connect_cmd(connect_object(app, "rtmp://h/" + app)));
        messages();  // the reader learns the chunk size
        return r;
    }
    Collector reader;
};

}  // namespace

TEST(RTMPSession, ConnectReplySequenceInOneRead) {
    Session s;
    const std::string c = handshake();
    // The command follows the handshake in the same read, so the session has to go on parsing what
    // is left once the handshake is complete.
    ASSERT_EQ(s.feed(c + connect_cmd(connect_object("live", "rtmp://h:1935/live"))), 0);
    EXPECT_EQ(s.handshake_state(), 3);
    // 3073 is 1 + 2 * 1536, the handshake alone; the connect bytes from the same read are not in
    // it.
    EXPECT_EQ(s.peer_ack, 3073u);
    const std::string out = s.take();
    ASSERT_GT(out.size(), 3073u);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[1], 3);  // S1 time field starts with 3 in the plain scheme
    // S2 begins after one version byte and the 1536 bytes of S1, and must repeat C1, which begins
    // after the client's version byte.
    EXPECT_EQ(out.substr(1 + kHandshakeSize, kHandshakeSize), c.substr(1, kHandshakeSize));  // S2 = C1
    const std::string head = out.substr(3073, 12 + 4);
    // A full 12-byte header on chunk stream 2, then 0x00C00000, or 12582912, as the window size.
    // The explicit length of 16 keeps the zero bytes.
    EXPECT_EQ(head, std::string("\x02\x00\x00\x00\x00\x00\x04\x05\x00\x00\x00\x00\x00\xC0\x00\x00", 16));

    ring_buffer r;
    r.inital(1024);
    r.append(out.data() + 3073, static_cast<int>(out.size() - 3073));
    Collector col;
    ASSERT_EQ(col.parse(r), 0);
    ASSERT_EQ(col.out.size(), 5u);
    // In order: the window size, the peer bandwidth with its limit byte 2, and the chunk size,
    // 0xEA60 or 60000. The messages after these are readable because the collector applies that
    // last one.
    const struct { int csid; uint8_t type; std::string body; } want[] = {
        {2, 5, std::string("\x00\xC0\x00\x00", 4)},
        {2, 6, std::string("\x00\xC0\x00\x00\x02", 5)},
        {2, 1, std::string("\x00\x00\xEA\x60", 4)},
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(col.out[i].csid, want[i].csid) << i;
        EXPECT_EQ(col.out[i].type, want[i].type) << i;
        EXPECT_EQ(col.out[i].stream, 0u) << i;
        EXPECT_EQ(col.out[i].body, want[i].body) << i;
    }
    const std::string result = col.out[3].body;
    EXPECT_EQ(col.out[3].csid, 3);
    EXPECT_EQ(col.out[3].type, 20);
    size_t at = 0;
    for (const char* key : {"_result", "fmsVer", "FMS/3,0,1,123", "capabilities", "level", "code",
                            "NetConnection.Connect.Success", "description", "Connection succeeded.",
                            "objectEncoding"}) {
        // Searching from the previous match checks the order of the keys as well as their
        // presence.
        size_t i = result.find(key, at);
        ASSERT_NE(i, std::string::npos) << key;
        at = i;
    }
    EXPECT_NE(col.out[4].body.find("onBWDone"), std::string::npos);
    EXPECT_EQ(s.tcurl, "rtmp://h/live");
    EXPECT_EQ(s.out_chunk_size, 60000);
    // The low limit of the handshake phase gives way to the configured one once connect is
    // accepted.
    EXPECT_EQ(s.max_message_size(), static_cast<uint32_t>(Config::mRtmpMaxSize));
}

// With one byte per read, each header and body is cut at every possible place. A partial message
// must return 0 and wait, not count as an error.
TEST(RTMPSession, HandshakeAndChunksBytePerByte) {
    Session s;
    const std::string all = handshake() + connect_cmd(connect_object("live", "rtmp://h/live"));
    for (char c : all) ASSERT_EQ(s.feed(std::string(1, c)), 0);
    EXPECT_EQ(s.tcurl, "rtmp://h/live");
}

TEST(RTMPSession, MessageLimitStaysLowUntilConnected) {
    Session s;
    ASSERT_EQ(s.feed(handshake()), 0);
    EXPECT_EQ(s.max_message_size(), RTMPDecoder::kPreConnectMaxSize);
    // a declared length above the pre-connect limit is refused at once
    std::string big = chunk(20, 0, std::string(200, 'a'));
    // Byte 0 is the basic header and bytes 1 to 3 the timestamp, so byte 4 is the top of the
    // length. 200 is 0xC8, which turns 0x0000C8 into 0x1000C8, far more than the bytes that
    // follow.
    big[4] = 0x10;  // length 0x1000C8
    EXPECT_EQ(s.feed(big), 110);
}

// The stored URL is cut to host and application, without :1935 but with another port kept. The
// application "rec" is stored as "live" with the record flag set. A peer that sends this server's
// own centre id is refused as a loop, while a different id passes.
TEST(RTMPSession, ConnectChecks) {
    const std::string oldCenter = Config::mCenterID;
    Config::mCenterID = "c1";
    struct Case {
        const char* app;
        const char* tcurl;
        const char* center;
        const char* error;  // empty: accepted
        const char* stored;
        bool record;
    } cases[] = {
        {"live", "rtmp://h:1935/live", "", "", "rtmp://h/live", false},
        {"live/extra", "rtmp://h/live", "", "", "rtmp://h/live", false},
        {"live", "rtmp://h/live/stream", "", "", "rtmp://h/live", false},
        {"rec", "rtmp://h:1936/rec", "", "", "rtmp://h:1936/live", true},
        {"nosuch", "rtmp://h/nosuch", "", "unsupported application: nosuch", "", false},
        {"live", "h/live", "", "bad format tcurl: h/live", "", false},
        {"live", "", "", "bad format tcurl: ", "", false},
        {"live", "rtmp://h/live", "c1", "forward maybe loopback", "", false},
        {"live", "rtmp://h/live", "c2", "", "rtmp://h/live", false},
    };
    for (const auto& c : cases) {
        Session s;
        AMFObject o = connect_object(c.app, c.tcurl);
        if (*c.center) o.emplace("center_id", AMFValue(c.center));
        const int r = s.feed(handshake() + connect_cmd(o));
        if (*c.error) {
            EXPECT_EQ(r, 110) << c.app << " " << c.tcurl;
            EXPECT_EQ(s.error, c.error);
            // Handshake and connect went in together, so exactly 3073 bytes shows that the refused
            // connect got no reply.
            EXPECT_EQ(s.take().size(), 3073u) << "nothing after the handshake";
        } else {
            EXPECT_EQ(r, 0) << s.error;
            EXPECT_EQ(s.tcurl, c.stored);
            EXPECT_EQ(s.record, c.record);
        }
    }
    Config::mCenterID = oldCenter;
}

TEST(RTMPSession, ObjectEncodingIsEchoed) {
    for (double enc : {0.0, 3.0}) {
        Session s;
        AMFObject o = connect_object("live", "rtmp://h/live");
        // One round sends 0 and expects 0 back; the other sends no objectEncoding and expects 3 in
        // the reply.
        if (enc == 0.0) o.emplace("objectEncoding", AMFValue(0.0));
        ASSERT_EQ(s.feed(handshake()), 0);
        s.take();
        ASSERT_EQ(s.feed(connect_cmd(o)), 0);
        auto m = s.messages();
        ASSERT_EQ(m.size(), 5u);
        RtmpDecoder d;
        d.data = m[3].body;
        // The reply holds the command name, the transaction id and a properties object before the
        // information object, so three values are read and dropped first.
        for (int i = 0; i < 3; ++i) amf_read::load(&d);
        AMFValue info = amf_read::load(&d);
        ASSERT_EQ(info.type, AMF_OBJECT);
        EXPECT_EQ(info.value.object->at("objectEncoding").value.number, enc);
    }
}

// Each row gets a new session, since a refusal ends the old one. The chunk size limits are exact:
// 0x00FFFFFF is accepted, 0x01000000 and 0 are not. Error texts are compared whole, including the
// leading space some of them have. Media is refused here because the session has not published.
TEST(RTMPSession, ControlMessages) {
    struct Case {
        uint8_t type;
        std::string body;
        const char* error;  // empty: the connection stays
    } cases[] = {
        {1, std::string("\x00\xFF\xFF\xFF", 4), ""},
        {1, std::string("\x01\x00\x00\x00", 4), " bad inchunk size 16777216"},
        {1, std::string("\x00\x00\x00\x00", 4), " bad inchunk size 0"},
        {1, std::string("\x00\x01", 2), " not enough size(inchunk size)"},
        {3, std::string("\x00\x00\x01", 3), "not enough size(ack)"},
        {4, std::string("\x00\x03\x00", 3), "not enough size(ucme)"},
        {5, std::string("\x00\x01", 2), "not enough size(winacksize)"},
        {2, std::string("\x00\x00\x00\x03", 4), "unknown type 2"},
        {6, std::string("\x00\x00\x00\x03\x02", 5), "unknown type 6"},
        {8, std::string("\xAF\x01", 2), " not a publisher(audio)"},
        {9, std::string("\x17\x01", 2), "not a publisher(video)"},
        {17, std::string(), " bad amf3(amf) cmd."},
        {18, std::string(), "bad amf_meta"},
        {22, std::string("x"), ""},
    };
    // Bodies are built with explicit lengths, since many start with a zero byte that would
    // otherwise end the text.
    for (const auto& c : cases) {
        Session s;
        ASSERT_EQ(s.connect(), 0);
        const int r = s.feed(chunk(c.type, 0, c.body, 2));
        EXPECT_EQ(r, *c.error ? 110 : 0) << int(c.type) << " " << s.error;
        if (*c.error) {
            EXPECT_EQ(s.error, c.error);
        }
    }
}

TEST(RTMPSession, PingIsAnsweredWithTheSameBytes) {
    Session s;
    ASSERT_EQ(s.connect(), 0);
    ASSERT_EQ(s.feed(chunk(4, 0, std::string("\x00\x06\x12\x34\x56\x78", 6), 2)), 0);
    auto m = s.messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, 4);
    // Event type 6 comes back as 7, followed by the same four bytes.
    EXPECT_EQ(m[0].body, std::string("\x00\x07\x12\x34\x56\x78", 6));
}

TEST(RTMPSession, RoleFreeCommands) {
    Session s;
    ASSERT_EQ(s.connect(), 0);
    // Stream ids count up from 1 on each connection, whatever transaction id the command carries.
    for (double want : {1.0, 2.0, 3.0}) {
        ASSERT_EQ(s.feed(chunk(20, 0, amf({AMFValue("createStream"), AMFValue(2.0), AMFValue(AMF_NULL)}))), 0);
        auto m = s.messages();
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].csid, 3);
        EXPECT_EQ(m[0].body, amf({AMFValue("_result"), AMFValue(2.0), AMFValue(AMF_NULL), AMFValue(want)}));
    }
    // A stream name given as text gets no reply, while a null in its place is answered with length
    // 0.
    ASSERT_EQ(s.feed(chunk(20, 0, amf({AMFValue("getStreamLength"), AMFValue(3.0), AMFValue(AMF_NULL), AMFValue("x")}))), 0);
    EXPECT_TRUE(s.messages().empty());
    ASSERT_EQ(s.feed(chunk(20, 0, amf({AMFValue("getStreamLength"), AMFValue(3.0), AMFValue(AMF_NULL), AMFValue(AMF_NULL)}))), 0);
    auto m = s.messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].body, amf({AMFValue("_result"), AMFValue(3.0), AMFValue(AMF_NULL), AMFValue(0.0)}));
    ASSERT_EQ(s.feed(chunk(20, 0, amf({AMFValue("releaseStream"), AMFValue(4.0), AMFValue(AMF_NULL), AMFValue("x")}))), 0);
    m = s.messages();
    ASSERT_EQ(m.size(), 1u);
    // This reply goes out on chunk stream 2, unlike the createStream reply above, which uses 3.
    EXPECT_EQ(m[0].csid, 2);
    EXPECT_EQ(m[0].body, amf({AMFValue("_result"), AMFValue(4.0), AMFValue(AMF_NULL), AMFValue(AMF_UNDEFINED)}));
    for (const char* keep : {"_checkbw", "noSuchCommand"}) {
        EXPECT_EQ(s.feed(chunk(20, 0, amf({AMFValue(keep), AMFValue(5.0), AMFValue(AMF_NULL)}))), 0) << keep;
        EXPECT_TRUE(s.messages().empty());
    }
    // The command name is a number here; that ends the connection, while an unknown name is just
    // ignored.
    EXPECT_EQ(s.feed(chunk(20, 0, amf({AMFValue(1.0), AMFValue(5.0)}))), 110);
    EXPECT_EQ(s.error, "amf_cmd bad method");
}

TEST(RTMPSession, PublishAndPlayAnswersWithoutAStreamHub) {
    {
        Session s;
        ASSERT_EQ(s.connect(), 0);
        ASSERT_EQ(s.feed(chunk(20, 0, amf({AMFValue("publish"), AMFValue(5.0), AMFValue(AMF_NULL), AMFValue("cam?k=1")}))), 0);
        auto m = s.messages();
        ASSERT_EQ(m.size(), 2u);
        EXPECT_EQ(m[0].csid, 8);
        // The command came on message stream 0, yet the status goes out on stream 1, where media
        // is expected.
        EXPECT_EQ(m[0].stream, 1u);
        EXPECT_NE(m[0].body.find("NetStream.Publish.Start"), std::string::npos);
        EXPECT_NE(m[0].body.find("cam?k=1"), std::string::npos);
        EXPECT_NE(m[1].body.find("_result"), std::string::npos);
        // The query part is repeated in the status text but is not part of the stream's URL.
        EXPECT_EQ(s.get_url(), "rtmp://h/live/cam");
        // audio on stream 2 is not carried, and the connection stays
        EXPECT_EQ(s.feed(chunk(8, 2, std::string("\xAF\x01", 2), 6)), 0);
        EXPECT_FALSE(s.is_closed());
    }
    {
        Session s;
        ASSERT_EQ(s.connect(), 0);
        ASSERT_EQ(s.feed(chunk(20, 0, amf({AMFValue("play"), AMFValue(4.0), AMFValue(AMF_NULL), AMFValue("x")}))), 0);
        auto m = s.messages();
        ASSERT_EQ(m.size(), 4u);
        EXPECT_EQ(m[0].type, 4);
        // A user control message: event 0, stream begin, followed by the stream id 1.
        EXPECT_EQ(m[0].body, std::string("\x00\x00\x00\x00\x00\x01", 6));
        EXPECT_NE(m[1].body.find("NetStream.Play.Reset"), std::string::npos);
        EXPECT_NE(m[2].body.find("NetStream.Play.Start"), std::string::npos);
        EXPECT_EQ(m[3].type, 18);
        // pause and unpause: every notice and both replies go out
        ASSERT_EQ(s.feed(chunk(20, 0, amf({AMFValue("pause"), AMFValue(5.0), AMFValue(AMF_NULL), AMFValue(true), AMFValue(0.0)}))), 0);
        ASSERT_EQ(s.feed(chunk(20, 0, amf({AMFValue("pause"), AMFValue(6.0), AMFValue(AMF_NULL), AMFValue(false), AMFValue(0.0)}))), 0);
        m = s.messages();
        std::vector<std::string> seen;
        for (auto& x : m) seen.push_back(x.body);
        // The pause gives three messages: its notice, event 1 for stream 1, and the reply. The
        // unpause gives six: its notice, four that begin like the answer to play, and the reply.
        ASSERT_EQ(m.size(), 9u);
        EXPECT_NE(seen[0].find("NetStream.Pause.Notify"), std::string::npos);
        EXPECT_EQ(seen[1], std::string("\x00\x01\x00\x00\x00\x01", 6));
        EXPECT_NE(seen[2].find("_result"), std::string::npos);
        EXPECT_NE(seen[3].find("NetStream.Unpause.Notify"), std::string::npos);
        EXPECT_EQ(seen[4], std::string("\x00\x00\x00\x00\x00\x01", 6));
        EXPECT_NE(seen[5].find("NetStream.Play.Reset"), std::string::npos);
        EXPECT_NE(seen[8].find("_result"), std::string::npos);
        EXPECT_EQ(s.feed(chunk(20, 0, amf({AMFValue("play"), AMFValue(4.0), AMFValue(AMF_NULL), AMFValue("")}))), 110);
        // The empty name leaves two spaces between the brackets.
        EXPECT_EQ(s.error, "play bad stream name(  )");
    }
}

namespace {
std::string cmd(std::initializer_list<AMFValue> values) { return chunk(20, 0, amf(values)); }

// Unlike play, play2 carries the stream name inside an object, not as a plain string argument.
std::string play2_cmd(const std::string& name) {
    AMFObject o;
    o.emplace("streamName", AMFValue(name));
    return cmd({AMFValue("play2"), AMFValue(8.0), AMFValue(AMF_NULL), AMFValue(o)});
}

// the commands of a player, each of which must leave a publisher or an
// unplayed connection as it was
const std::vector<std::pair<const char*, std::string>>& play_side() {
    // Built once, on first use. The order matters: a later test takes entry 0 as the unpause. The
    // names matter too, as another test skips entries that start with "play".
    static const std::vector<std::pair<const char*, std::string>> all{
        {"unpause", cmd({AMFValue("pause"), AMFValue(5.0), AMFValue(AMF_NULL), AMFValue(false), AMFValue(0.0)})},
        {"pause", cmd({AMFValue("pause"), AMFValue(6.0), AMFValue(AMF_NULL), AMFValue(true), AMFValue(0.0)})},
        {"seek", cmd({AMFValue("seek"), AMFValue(7.0), AMFValue(AMF_NULL), AMFValue(0.0)})},
        {"receiveAudio", cmd({AMFValue("receiveAudio"), AMFValue(0.0), AMFValue(AMF_NULL), AMFValue(false)})},
        {"receiveVideo", cmd({AMFValue("receiveVideo"), AMFValue(0.0), AMFValue(AMF_NULL), AMFValue(true)})},
        {"play2", play2_cmd("cam")},
        {"play", cmd({AMFValue("play"), AMFValue(4.0), AMFValue(AMF_NULL), AMFValue("cam")})},
    };
    return all;
}

std::string publish_cmd(const char* which) {
    return cmd({AMFValue(which), AMFValue(3.0), AMFValue(AMF_NULL), AMFValue("cam")});
}
}  // namespace

// A connection may publish once. Further attempts get a BadName status on the stream they came on,
// but the connection and the first stream carry on.
TEST(RTMPSession, OnePublishPerConnectionOthersAreRefusedAndTheirMediaDropped) {
    const std::string url = "rtmp://h/live/p1";
    Session s;
    ASSERT_EQ(s.connect(), 0);
    ASSERT_EQ(s.feed(chunk(20, 1, amf({AMFValue("publish"), AMFValue(3.0), AMFValue(AMF_NULL), AMFValue("p1")}), 8)), 0);
    s.messages();
    ASSERT_TRUE(rtmpManager.has_publisher(url));
    // A new name on another stream, a new name on the same stream, and the published name itself
    // on another stream.
    const struct {
        const char* name;
        uint32_t sid;
    } second[] = {{"p2", 2}, {"p3", 1}, {"p1", 2}};
    for (const auto& c : second) {
        ASSERT_EQ(s.feed(chunk(20, c.sid, amf({AMFValue("publish"), AMFValue(4.0), AMFValue(AMF_NULL), AMFValue(c.name)}), 8)),
                  0)
            << c.name;
        auto m = s.messages();
        ASSERT_EQ(m.size(), 1u) << c.name;
        EXPECT_EQ(m[0].stream, c.sid) << c.name;
        EXPECT_NE(m[0].body.find("NetStream.Publish.BadName"), std::string::npos) << c.name;
        EXPECT_NE(m[0].body.find("error"), std::string::npos) << c.name;
        // "p1" is left out because the first publish has already created that application.
        if (std::string(c.name) != "p1") {
            EXPECT_FALSE(rtmpManager.has_application("rtmp://h/live/" + std::string(c.name)));
        }
    }
    // media on a stream id that publishes nothing are dropped; the
    // connection and its stream stay
    for (uint8_t type : {uint8_t{8}, uint8_t{9}})
        EXPECT_EQ(s.feed(chunk(type, 2, type == 8 ? std::string("\xAF\x01\x00", 3) : std::string("\x17\x01\x00\x00\x00\x00", 6), 6)), 0);
    EXPECT_FALSE(s.is_closed());
    EXPECT_TRUE(rtmpManager.has_publisher(url));
    EXPECT_EQ(s.get_url(), url);
    // deleteStream of the published stream id ends the stream now
    ASSERT_EQ(s.feed(cmd({AMFValue("deleteStream"), AMFValue(5.0), AMFValue(AMF_NULL), AMFValue(1.0)})), 0);
    EXPECT_FALSE(rtmpManager.has_publisher(url));
    // Audio that was still on its way when the stream was deleted must not end the connection.
    EXPECT_EQ(s.feed(chunk(8, 1, std::string("\xAF\x01\x00", 3), 6)), 0);
    // and no later publish on the connection says it started
    ASSERT_EQ(s.feed(chunk(20, 1, amf({AMFValue("publish"), AMFValue(6.0), AMFValue(AMF_NULL), AMFValue("p1")}), 8)), 0);
    auto m = s.messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_NE(m[0].body.find("NetStream.Publish.BadName"), std::string::npos);
    EXPECT_FALSE(rtmpManager.has_publisher(url));
    s.close();
    EXPECT_FALSE(rtmpManager.has_application(url));
}

// A stream held by another publisher, an encoder's or an ingest's: the
// loser is told BadName on stream 1, reads nothing more and ends once that
// answer is written; the holder keeps the stream.
TEST(RTMPSession, PublishOfAHeldNameIsToldBadNameAndEndsAfterTheAnswer) {
    const std::string url = "rtmp://h/live/held";
    // Each kind of holder meets both publish commands, because the two take different paths, as
    // their error texts show.
    const struct {
        const char* holder;
        const char* command;
    } cases[] = {{"srt", "publish"}, {"srt", "FCPublish"}, {"rtmp", "publish"}, {"rtmp", "FCPublish"}};
    for (const auto& c : cases) {
        const std::string what = std::string(c.holder) + " " + c.command;
        RTMPSession ingest(0, nullptr);
        Session encoder;
        if (std::string(c.holder) == "srt") {
            rtmp_src_type src;
            src.kind = 2;
            src.url = "srt://h:9000/live/held";
            media_url address;
            address.parse(src.url);
            ingest.set_appsrc(src, address);
            ASSERT_TRUE(rtmpManager.add_publisher(url, &ingest, true)) << what;
        } else {
            ASSERT_EQ(encoder.connect(), 0);
            ASSERT_EQ(encoder.feed(chunk(20, 1, amf({AMFValue("publish"), AMFValue(3.0), AMFValue(AMF_NULL), AMFValue("held")}), 8)), 0);
            encoder.messages();
        }
        ASSERT_TRUE(rtmpManager.has_publisher(url)) << what;

        Session loser;
        ASSERT_EQ(loser.connect(), 0) << what;
        EXPECT_EQ(loser.feed(chunk(20, 1, amf({AMFValue(c.command), AMFValue(4.0), AMFValue(AMF_NULL), AMFValue("held")}), 8)), 0)
            << what;
        // The commands word their error differently: FCPublish says "has", publish says "have".
        EXPECT_EQ(loser.error, std::string(c.command[0] == 'F' ? "already has a publisher(" : "already have a publisher(") +
                                   url + ")")
            << what;
        auto m = loser.messages();
        ASSERT_FALSE(m.empty()) << what;
        // The refusal is the last message sent; others may come before it, so the count is not
        // fixed.
        const Msg& told = m.back();
        EXPECT_EQ(told.stream, 1u) << what;
        EXPECT_NE(told.body.find("onStatus"), std::string::npos) << what;
        EXPECT_NE(told.body.find("NetStream.Publish.BadName"), std::string::npos) << what;
        EXPECT_NE(told.body.find("error"), std::string::npos) << what;
        EXPECT_NE(told.body.find("already in use"), std::string::npos) << what;
        EXPECT_TRUE(loser.ends_after_send()) << what;
        // nothing the loser sends after the answer is served
        EXPECT_EQ(loser.feed(chunk(20, 0, amf({AMFValue("createStream"), AMFValue(5.0), AMFValue(AMF_NULL)}))), 0) << what;
        EXPECT_TRUE(loser.messages().empty()) << what;
        // Closing the loser must not remove the holder's entry, though both used the same URL.
        loser.close();
        EXPECT_TRUE(rtmpManager.has_publisher(url)) << what;
        // The manager was given the address of a local object, so it has to be taken out again
        // before that object goes out of scope at the end of this round.
        if (std::string(c.holder) == "srt") rtmpManager.delete_publisher(url, &ingest);
        encoder.close();
        EXPECT_FALSE(rtmpManager.has_publisher(url)) << what;
    }
}

// A dot or two dots as a name would act as a relative step in the stream's path, so both are
// refused and end the connection.
TEST(RTMPSession, RelativePathNamesAreNotPublished) {
    for (const char* name : {".", ".."}) {
        Session s;
        ASSERT_EQ(s.connect(), 0);
        EXPECT_EQ(s.feed(chunk(20, 1, amf({AMFValue("publish"), AMFValue(3.0), AMFValue(AMF_NULL), AMFValue(name)}), 8)), 110)
            << name;
        EXPECT_EQ(s.error, std::string("bad stream name( ") + name + " )");
        EXPECT_FALSE(rtmpManager.has_application(s.get_url())) << name;
        s.close();
    }
}

namespace {
// Shared by the hook tests below, which clear it before they count; grant_token records each path
// it is asked about and admits those with token=1.
std::vector<std::string> g_asked;
bool grant_token(const std::string&, const std::string&, const std::string& path) {
    g_asked.push_back(path);
    return path.find("token=1") != std::string::npos;
}
}  // namespace

TEST(RTMPSession, ResumeIsCoveredByTheGrantThePlayWasAdmittedWith) {
    g_asked.clear();
    // The hook is static and would apply to later sessions, so the old one is kept and put back.
    auto* const saved = RTMPSession::auth_hook;
    RTMPSession::auth_hook = grant_token;
    Session s;
    ASSERT_EQ(s.connect(), 0);
    ASSERT_EQ(s.feed(cmd({AMFValue("play"), AMFValue(4.0), AMFValue(AMF_NULL), AMFValue("cam?token=1")})), 0) << s.error;
    for (bool paused : {true, false, true, false})
        ASSERT_EQ(s.feed(cmd({AMFValue("pause"), AMFValue(5.0), AMFValue(AMF_NULL), AMFValue(paused), AMFValue(0.0)})), 0)
            << s.error;
    RTMPSession::auth_hook = saved;
    EXPECT_FALSE(s.is_closed());
    // One entry after two resumes shows that unpausing does not ask again. The recorded path
    // includes the query, which is where the token is.
    EXPECT_EQ(g_asked, std::vector<std::string>{"/live/cam?token=1"});
    int resumed = 0;
    for (const auto& x : s.messages()) resumed += x.body.find("NetStream.Unpause.Notify") != std::string::npos;
    EXPECT_EQ(resumed, 2);
    s.close();
}

namespace {
std::vector<std::function<void(bool)>> g_answers;
// Keeps the callback for the test to call when it likes and returns -1, which makes the session
// wait for the answer.
int ask_later(const std::string&, const std::string&, const std::string& path, const std::string&,
              std::function<void(bool)> answer) {
    g_asked.push_back(path);
    g_answers.push_back(std::move(answer));
    return -1;
}
}  // namespace

// The hook is asked without waiting: the play is not answered, and neither
// is what the peer sent behind it, until the answer is there; then the play
// goes on as if it had been answered at once, or the connection ends.
TEST(RTMPSession, PlayWaitsForTheHooksAnswerWithTheCommandsBehindIt) {
    auto* const saved = RTMPSession::auth_ask_hook;
    RTMPSession::auth_ask_hook = ask_later;
    for (const bool allowed : {true, false}) {
        g_asked.clear();
        g_answers.clear();
        Session s;
        ASSERT_EQ(s.connect(), 0);
        ASSERT_EQ(s.feed(cmd({AMFValue("play"), AMFValue(4.0), AMFValue(AMF_NULL), AMFValue("cam?token=1")})), 0)
            << s.error;
        ASSERT_EQ(s.feed(cmd({AMFValue("pause"), AMFValue(5.0), AMFValue(AMF_NULL), AMFValue(true), AMFValue(0.0)})),
                  0);
        EXPECT_TRUE(s.messages().empty()) << allowed;
        // Input is held while the question is open, so the pause stays unserved and the session
        // has no role yet.
        EXPECT_TRUE(s.hold_input());
        EXPECT_EQ(s.role, RTMPSession::kRoleNone);
        ASSERT_EQ(g_answers.size(), 1u);
        EXPECT_EQ(g_asked, std::vector<std::string>{"/live/cam?token=1"});
        // The callback by itself makes the answer ready; it is resume_auth that continues the play
        // or ends the connection, so the two have to be called in this order.
        g_answers[0](allowed);
        ASSERT_TRUE(s.auth_ready());
        std::string codes;
        if (allowed) {
            EXPECT_EQ(s.resume_auth(), 0) << s.error;
            for (const auto& x : s.messages())
                for (const char* code : {"NetStream.Play.Start", "NetStream.Pause.Notify"})
                    if (x.body.find(code) != std::string::npos) codes += std::string(code) + " ";
            // The pause that had been waiting is served in the same resume_auth call, after the
            // play has started.
            EXPECT_EQ(codes, "NetStream.Play.Start NetStream.Pause.Notify ");
            EXPECT_EQ(s.role, RTMPSession::kRolePlayer);
        } else {
            // A refusal is returned from resume_auth, not from the earlier feed, which had already
            // answered 0.
            EXPECT_EQ(s.resume_auth(), Ferrolite::kRefused);
            EXPECT_EQ(s.error, " rtmp player auth failed!");
        }
        EXPECT_FALSE(s.hold_input());
        // asked once: the grant covers the pause
        EXPECT_EQ(g_answers.size(), 1u);
        s.close();
    }
    RTMPSession::auth_ask_hook = saved;
}

// An answer that comes after the connection ended reaches nothing.
TEST(RTMPSession, AnswerAfterCloseIsDropped) {
    auto* const saved = RTMPSession::auth_ask_hook;
    RTMPSession::auth_ask_hook = ask_later;
    g_answers.clear();
    {
        Session s;
        ASSERT_EQ(s.connect(), 0);
        ASSERT_EQ(s.feed(cmd({AMFValue("publish"), AMFValue(4.0), AMFValue(AMF_NULL), AMFValue("cam")})), 0);
        ASSERT_EQ(g_answers.size(), 1u);
        // Publishing waits for the hook as play does: the name must not be taken before permission
        // is there.
        EXPECT_FALSE(rtmpManager.has_publisher(s.get_url()));
        s.close();
    }
    // The session object is gone by now, so the callback must not reach it; that is why the
    // session lives in the inner scope.
    g_answers[0](true);
    RTMPSession::auth_ask_hook = saved;
}

// A publisher that sends player commands gets no answer, keeps its role and is not counted as a
// player of its own stream. A changed role here could leave the name occupied after the close,
// which the end of the test checks.
TEST(RTMPSession, PlayCommandsChangeNothingOnAPublisher) {
    const std::string url = "rtmp://h/live/cam";
    {
        Session pub;
        ASSERT_EQ(pub.connect(), 0);
        ASSERT_EQ(pub.feed(publish_cmd("publish")), 0);
        pub.messages();
        ASSERT_TRUE(rtmpManager.has_publisher(url));
        for (const auto& [what, bytes] : play_side()) {
            EXPECT_EQ(pub.feed(bytes), 0) << what;
            EXPECT_TRUE(pub.messages().empty()) << what;
            EXPECT_EQ(pub.role, RTMPSession::kRolePublisher) << what;
            EXPECT_FALSE(pub.player_registered) << what;
        }
        EXPECT_EQ(rtmpManager.get_player_count(url).front(), "rtmp:0");
        pub.close();
        // the name is free again once its publisher has left
        EXPECT_FALSE(rtmpManager.has_application(url));
    }
    // A second connection takes the freed name, this time through FCPublish.
    Session next;
    ASSERT_EQ(next.connect(), 0);
    EXPECT_EQ(next.feed(publish_cmd("FCPublish")), 0) << next.error;
    EXPECT_TRUE(rtmpManager.has_publisher(url));
    next.close();
    EXPECT_FALSE(rtmpManager.has_application(url));
}

// Without a play first there is no stream to control, so these commands are accepted in silence
// and must leave no entry in the manager.
TEST(RTMPSession, PlayCommandsBeforePlayRegisterNothing) {
    Session s;
    ASSERT_EQ(s.connect(), 0);
    for (const auto& [what, bytes] : play_side()) {
        // rfind with position 0 tests for a prefix, which skips both "play" and "play2".
        if (std::string(what).rfind("play", 0) == 0) continue;  // these start playing
        EXPECT_EQ(s.feed(bytes), 0) << what;
        EXPECT_TRUE(s.messages().empty()) << what;
        EXPECT_EQ(s.role, RTMPSession::kRoleNone) << what;
    }
    EXPECT_FALSE(s.player_registered);
    // no player of the empty stream name either
    EXPECT_FALSE(rtmpManager.has_application(s.get_url()));
    s.close();
}

// The mirror case: a player that asks to publish keeps its role and stays counted once as a
// player, and no publisher appears under the name.
TEST(RTMPSession, PublishCommandsChangeNothingOnAPlayer) {
    const std::string url = "rtmp://h/live/cam";
    Session player;
    ASSERT_EQ(player.connect(), 0);
    ASSERT_EQ(player.feed(cmd({AMFValue("play"), AMFValue(4.0), AMFValue(AMF_NULL), AMFValue("cam")})), 0);
    player.messages();
    for (const char* which : {"publish", "FCPublish"}) {
        EXPECT_EQ(player.feed(publish_cmd(which)), 0) << which;
        EXPECT_TRUE(player.messages().empty()) << which;
        EXPECT_EQ(player.role, RTMPSession::kRolePlayer) << which;
    }
    EXPECT_FALSE(rtmpManager.has_publisher(url));
    EXPECT_EQ(rtmpManager.get_player_count(url).front(), "rtmp:1");
    // the unpause of a player still plays
    ASSERT_EQ(player.feed(play_side()[0].second), 0);
    EXPECT_FALSE(player.messages().empty());
    player.close();
    EXPECT_FALSE(rtmpManager.has_application(url));
}

namespace {
// The smallest subclass that can call build_stream: it accepts messages and does nothing with
// them.
struct Receiver : RTMPBase {
    bool handle_rtmp() override { return true; }
    int put_data(SharedBuffer*) override { return 0; }
    std::string get_info(bool) override { return "r"; }
};

// fmt of the basic header and the bytes of the message header that follow
std::pair<int, int> send2(Receiver& r, uint8_t type, uint32_t ts, size_t len) {
    // Marked as kind 2 with a filler body. Its content does not matter, since the results depend
    // on type, timestamp and length.
    SharedBuffer f;
    f.kind = 2;
    f.msg_type = type;
    f.timestamp = ts;
    f.auto_size(len);
    memset(f.data, 0x11, len);
    f.length = len;
    Ferrolite::tcp_send_data b;
    EXPECT_EQ(r.build_stream(&f, b), 0);
    // The top two bits of the first byte are the header format.
    const int fmt = (static_cast<unsigned char>(b.data[0]) >> 6);
    // What remains after one basic header byte and the body is the message header. This holds for
    // a message that fits one chunk; a longer one would add type-3 headers to the count.
    return {fmt, b.length - 1 - static_cast<int>(len)};
}
}  // namespace

TEST(RTMPBase, CompressedHeaders) {
    Receiver r;
    r.header_mode = 2;
    struct Step {
        uint8_t type;
        uint32_t ts;
        size_t len;
        int fmt;
        // Expected sizes: 11 bytes for fmt 0, 7 for fmt 1 and 3 for fmt 2. From 1000 to 1020 with
        // the same length the delta 20 is enough; at 1040 the length changes to 12, so fmt 1
        // repeats it. Audio and video are tracked apart. The last video step is 33553432 above
        // 1000, more than 24 bits hold, so four bytes follow the mark.
        int header;
    } steps[] = {
        {8, 1000, 10, 0, 11},  {9, 1000, 20, 0, 11},  // first of each kind: full
        {8, 1020, 10, 2, 3},   {8, 1040, 12, 1, 7},   {8, 1040, 12, 3, 0},
        {8, 940, 12, 0, 11},   // any step back gets an absolute timestamp
        {8, 960, 12, 2, 3},    {8, 1, 12, 0, 11},  // 959 ms back
        {9, 0x2000000, 20, 2, 3 + 4},              // extended delta
    };
    for (const auto& s : steps) {
        auto got = send2(r, s.type, s.ts, s.len);
        EXPECT_EQ(got.first, s.fmt) << s.ts;
        EXPECT_EQ(got.second, s.header) << s.ts;
    }
}

// Calls put_data directly, without a publisher. Bodies starting with 0x17 are key frames and with
// 0x27 inter frames, and delivery may start with a key frame but not with an inter frame.
TEST(RTMPHandler, PutDataRespectsPauseCloseAndDropRule) {
    Session s;
    ASSERT_EQ(s.connect(), 0);
    SharedBuffer key;
    key.kind = 2;
    key.msg_type = 9;
    key.timestamp = 5;
    key.auto_size(3);
    memcpy(key.data, "\x17\x01\x00", 3);
    key.length = 3;
    SharedBuffer inter;
    inter.kind = 2;
    inter.msg_type = 9;
    inter.auto_size(3);
    memcpy(inter.data, "\x27\x01\x00", 3);
    inter.length = 3;

    s.put_data(&inter);  // before the first key frame: dropped
    EXPECT_TRUE(s.messages().empty());
    s.put_data(&key);
    auto m = s.messages();
    ASSERT_EQ(m.size(), 1u);
    // Video goes out on chunk stream 7 and message stream 1, with the body unchanged.
    EXPECT_EQ(m[0].csid, 7);
    EXPECT_EQ(m[0].stream, 1u);
    EXPECT_EQ(m[0].body, std::string("\x17\x01\x00", 3));

    // A key frame has already been delivered, so its absence now can only come from the pause.
    s.paused = true;
    s.put_data(&key);
    s.put_meta("m");
    m = s.messages();
    ASSERT_EQ(m.size(), 1u) << "a pause holds back media only";
    EXPECT_EQ(m[0].type, 18);
    // The pause is lifted first, so the silence that follows is due to closing, which holds back
    // metadata as well as media.
    s.paused = false;
    s.closing = true;
    s.put_meta("m");
    s.put_data(&key);
    EXPECT_TRUE(s.messages().empty());
}

TEST(RTMPBase, OneOffMessageOfEmptyPayloadIsTwelveBytes) {
    Session s;
    s.put_signal(4, 0, std::string(), 0, 2);
    // A full type-0 header with nothing behind it: an empty message still has to be sent, as its
    // header alone.
    EXPECT_EQ(s.take().size(), 12u);
}

TEST(RTMPSession, FirstByteOtherThanThreeClosesWithNothingSent) {
    Session s;
    // These three bytes are how a TLS record starts. The first is not the version 3 of the plain
    // handshake, so the session refuses without waiting for the full 3073 bytes.
    EXPECT_EQ(s.feed(std::string("\x16\x03\x01", 3)), 110);
    EXPECT_EQ(s.error, "only plaintext handshake supported");
    EXPECT_TRUE(s.take().empty());
}

TEST(RTMPSession, ShortDescription) {
    Session s;
    const std::string info = s.get_info(false);
    // The text between these two ends holds an object value that can differ between runs, so just
    // the start and the last nine characters are compared.
    EXPECT_EQ(info.rfind("rtmp-none(obj: ", 0), 0u);
    EXPECT_EQ(info.substr(info.size() - 9), "sock: -1)");
}
