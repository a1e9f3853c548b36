// Round trip, open and close as a handler sees them: a message and its peer
// in, packages out through a capture sender.
#include <gtest/gtest.h>
#include <json/json.h>

#include "im/im_commands.h"
#include "im/im_result.h"
#include "im_test_util.h"

using namespace im;
using namespace im_test;

namespace {

// Stands in for the file layer: it records what reaches it and answers with a result the test
// chooses.
class fake_files : public im_file_service {
public:
    int open(const im_sock& peer, const Json::Value& request, Json::Value& reply) override {
        ++opens;
        last_peer = peer;
        // jsoncpp throws when asked for the integer value of a text such as "x", which lets a
        // request trigger an exception from within the file layer.
        if (request.isMember("boom")) (void)request["boom"].asInt();  // a type error inside the file layer
        // Filled in even when result is an error, so the refused case can show that the fields of
        // the file layer still get into the reply.
        reply["size"] = 42;
        return result;
    }
    int command(const im_sock& peer, const im_message& m) override {
        last_peer = peer;
        // Token and body are copied, since the message is freed as soon as run() is done with it.
        // The token is copied by length because it may contain zero bytes.
        cmds.push_back({m.cmd, m.seq, std::string(reinterpret_cast<const char*>(m.token), m.token_len),
                        std::string(m.body)});
        return 0;
    }
    void time_loop() override {}
    void peer_closed(const im_sock&) override {}
    void stop() override {}

    struct seen {
        uint8_t cmd;
        int32_t seq;
        std::string token, body;
        bool operator==(const seen&) const = default;
    };
    int result{0};
    int opens{0};
    im_sock last_peer;
    std::vector<seen> cmds;
};

class ImCommands : public ::testing::Test {
protected:
    void SetUp() override { imMemory.init(); }
    void TearDown() override {
        // Checked before the memory is shut down: every package that a test parsed must have been
        // freed by then, so a leak on any path fails that test.
        EXPECT_EQ(imMemory.outstanding(), 0);
        imMemory.unInit();
    }

    // cuts bytes into one message, runs it, frees it
    int run(const std::string& bytes, const im_sock& peer, im_file_service* f) {
        ring r;
        IMCSSParse parser;
        r.add(bytes);
        EXPECT_EQ(parser.push(r.r), 0);
        im_css_package* m = parser.get();
        EXPECT_NE(m, nullptr);
        // EXPECT_NE records a failure but doesn't leave the function, so the null case has to
        // return here before m is used.
        if (!m) return -100;
        // The parser sees only bytes, so the sender's address of a datagram has to be filled in by
        // hand.
        if (!peer.is_tcp) m->addr = peer.addr;
        const int rc = im_run_message(out, f, peer, m);
        // Running a message doesn't take it over; the caller frees it whatever the result was.
        im_css_free_package(m);
        return rc;
    }

    // Goes through the library's own packer, which splits long bodies into packages of up to 4096
    // bytes. The parameter block only points into body, so it is used up within this call.
    static std::string pack(uint8_t cmd, const std::string& body) {
        im_css_param p;
        p.cmd = cmd;
        p.body = body.data();
        p.body_len = body.size();
        std::string s;
        im_css_pack_common(s, p);
        return s;
    }

    // the whole messages of what was sent
    static std::vector<msg_view> replies(const std::string& bytes) {
        ring r;
        IMCSSParse parser;
        r.add(bytes);
        EXPECT_EQ(parser.push(r.r), 0);
        return drain(parser);
    }

    static Json::Value json_of(const std::string& bytes) {
        auto m = replies(bytes);
        EXPECT_EQ(m.size(), 1u);
        Json::Value v;
        // With no message an empty text is parsed and the value stays null, so the caller's
        // comparison fails instead of reading past an empty list.
        Json::Reader().parse(m.empty() ? "" : m[0].body, v);
        return v;
    }

    capture_sender out;
    const im_sock tcp = im_sock::tcp(77, addr4(5000));
    const im_sock udp = im_sock::udp(addr4(6000));
};

}  // namespace

TEST_F(ImCommands, RoundTripEchoes) {
    struct row {
        size_t len;
        // Expected body sizes of the reply's packages: 5000 splits into 4096 + 904, 8192 gives two
        // full packages without an empty one behind them, and an empty body still gives one
        // package.
        std::vector<size_t> sizes;
    } rows[] = {{0, {0}}, {5000, {4096, 904}}, {8192, {4096, 4096}}};
    for (auto& r : rows) {
        SCOPED_TRACE(r.len);
        out.out.clear();
        std::string body(r.len, 'r');
        EXPECT_EQ(run(pack(2, body), tcp, nullptr), 0);
        ASSERT_EQ(out.out.size(), 1u);
        EXPECT_EQ(out.out[0].peer.conn, 77u);
        // the reply's own packages
        size_t pos = 0;
        std::vector<size_t> sizes;
        while (pos < out.out[0].bytes.size()) {
            const auto* b = reinterpret_cast<const uint8_t*>(out.out[0].bytes.data()) + pos;
            // 0x83 is command 3, the answer to command 2, with the top bit that marks a chained
            // package. It is expected even when the reply is a single package.
            EXPECT_EQ(b[0], 0x83);
            const uint16_t w = static_cast<uint16_t>((b[2] << 8) | b[3]);
            sizes.push_back(w >> 3);
            // Steps over the 4 header bytes, the sequence bytes for the class and the body. Token
            // bytes are not counted, so this walk only works for replies without a token.
            pos += 4 + kImSeqSize[(w >> 1) & 3] + (w >> 3);
        }
        EXPECT_EQ(sizes, r.sizes);
        EXPECT_EQ(replies(out.out[0].bytes)[0].body, body);
    }
}

TEST_F(ImCommands, RoundTripAndUnknownCommandsOverUdpUnanswered) {
    // The same command that is echoed over TCP has no handler over UDP, so a datagram can't draw
    // an echo. Command 8 below is accepted on both, but also without an answer.
    EXPECT_EQ(run(pack(2, "x"), udp, nullptr), kImNoHandler);
    EXPECT_EQ(run(pack(12, "x"), udp, nullptr), kImNoHandler);
    EXPECT_EQ(run(pack(12, "x"), tcp, nullptr), kImNoHandler);
    EXPECT_EQ(run(pack(8, "{}"), udp, nullptr), 0);
    EXPECT_EQ(run(pack(8, "{}"), tcp, nullptr), 0);
    EXPECT_TRUE(out.out.empty());
}

TEST_F(ImCommands, OpenReplies) {
    fake_files files;
    // A reply repeats cmd, task and type from the request, with null for those that are missing;
    // only a body that isn't JSON gives a reply without them. Over UDP, objects and arrays in cmd
    // and task are replaced by null while plain values are kept. The code is a text even for
    // success, "0".
    struct row {
        const char* name;
        std::string body;
        bool over_udp;
        int file_result;
        std::string want;  // the reply as JSON text, compared as values
    } rows[] = {
        {"not json", "{x", false, 0, R"({"code":"bad json","reason":"the body is not JSON"})"},
        {"media copies keys", R"({"type":"media","cmd":"c","task":3})", false, 0,
         R"({"code":"0","cmd":"c","task":3,"type":"media"})"},
        {"no type", R"({"cmd":"c"})", false, 0, R"({"code":"bad json","cmd":"c","task":null,"type":null,"reason":"type is missing or not a text"})"},
        {"type is an object", R"({"type":{"a":1}})", false, 0,
         R"({"code":"bad json","cmd":null,"task":null,"type":{"a":1},"reason":"type is missing or not a text"})"},
        {"unknown type", R"({"type":"x"})", false, 0, R"({"code":"bad json","cmd":null,"task":null,"type":"x","reason":"unknown type"})"},
        {"json array", "[1,2]", false, 0,
         R"({"code":"bad json","cmd":null,"task":null,"type":null,"reason":"type is missing or not a text"})"},
        {"file opened", R"({"type":"file","cmd":"download"})", false, 0,
         R"({"code":"0","cmd":"download","task":null,"type":"file","size":42})"},
        {"file refused", R"({"type":"file","cmd":"upload"})", false, 2003,
         R"({"code":"prepare","cmd":"upload","task":null,"type":"file","size":42})"},
        {"file layer type error", R"({"type":"file","boom":"x"})", false, 0,
         R"({"code":"bad json","cmd":null,"task":null,"type":"file","reason":"a value of the wrong type"})"},
        {"udp keeps scalars", R"({"type":"media","cmd":7,"task":true})", true, 0,
         R"({"code":"0","cmd":7,"task":true,"type":"media"})"},
        {"udp drops objects and arrays", R"({"type":"media","cmd":{"a":[1,2,3]},"task":[1]})", true, 0,
         R"({"code":"0","cmd":null,"task":null,"type":"media"})"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        out.out.clear();
        files.result = r.file_result;
        EXPECT_EQ(run(pack(6, r.body), r.over_udp ? udp : tcp, &files), 0);
        // An open over UDP is answered with three identical copies, over TCP with one.
        ASSERT_EQ(out.out.size(), r.over_udp ? 3u : 1u);
        for (auto& s : out.out) EXPECT_EQ(s.bytes, out.out[0].bytes) << "replies differ";
        Json::Value want;
        Json::Reader().parse(r.want, want);
        // Compared as parsed values, so the order of keys and the spacing of the reply text don't
        // matter.
        EXPECT_EQ(json_of(out.out[0].bytes), want) << out.out[0].bytes;
        // 0x87 is the chained bit plus command 7, the answer to command 6.
        EXPECT_EQ(replies(out.out[0].bytes)[0].cmd, 0x87);
    }
}

TEST_F(ImCommands, FileOpenWithoutFileLayerIsPrepare) {
    EXPECT_EQ(run(pack(6, R"({"type":"file","cmd":"download"})"), tcp, nullptr), 0);
    // A missing file layer is reported with the same code as a refusal by it, so the client still
    // gets a reply. Command 10 has no such reply and counts as unhandled.
    EXPECT_EQ(json_of(out.out.at(0).bytes)["code"].asString(), "prepare");
    EXPECT_EQ(run(pack(10, "{}"), tcp, nullptr), kImNoHandler);
}

TEST_F(ImCommands, FileMessagesReachTheFileLayer) {
    fake_files files;
    // The length is given explicitly because the token starts with a zero byte and would otherwise
    // be read as empty.
    const std::string token("\0\0\0\5\0\1", 6);
    // A package that is not chained is a whole message by itself, so it is delivered although its
    // last flag is unset.
    std::string chunk = package(10, std::string(1000, 'k'), false, false, 2, 300, token);
    // 6002 bytes need two packages, 4096 + 1906, yet the file layer must see one command with the
    // joined body. It keeps the chained bit, hence 0x8a for command 10.
    std::string json_cmd = pack(10, std::string(6000, ' ') + "{}");
    // A token of nine bytes reaches the file layer as an empty one, while the body behind it is
    // still found at the right place.
    std::string long_token = package(10, "z", false, true, 1, 0, "123456789");
    EXPECT_EQ(run(chunk, udp, &files), 0);
    EXPECT_FALSE(files.last_peer.is_tcp);
    EXPECT_EQ(run(json_cmd, tcp, &files), 0);
    EXPECT_EQ(files.last_peer.conn, 77u);
    EXPECT_EQ(run(long_token, tcp, &files), 0);
    EXPECT_EQ(files.cmds, (std::vector<fake_files::seen>{{10, 300, token, std::string(1000, 'k')},
                                                          {0x8a, 0, "", std::string(6000, ' ') + "{}"},
                                                          {10, 0, "", "z"}}));
}

TEST(ImLogQuote, BoundedAndEscaped) {
    EXPECT_EQ(log_quote("plain"), "plain");
    // The explicit length carries the text past its zero byte. The backslash is escaped too, as
    // \x5c, so an escape in the output can't be confused with one that was in the input.
    EXPECT_EQ(log_quote(std::string("a\nb\0c\x1b\\", 7)), "a\\x0ab\\x00c\\x1b\\x5c");
    // Text is cut after 256 characters and the dots show that something is missing, which bounds
    // the length of a log line.
    EXPECT_EQ(log_quote(std::string(300, 'x')), std::string(256, 'x') + "...");
    EXPECT_EQ(log_quote("\xff"), "\\xff");
}

TEST(ImPeers, SameByConnectionIdOrAddress) {
    const auto a = addr4(1), b = addr4(2);
    // TCP peers are compared by connection id alone, so differing addresses don't matter; UDP
    // peers have only their address. A TCP and a UDP peer are never the same, even with equal
    // addresses.
    EXPECT_TRUE(same_peer(im_sock::tcp(5, a), im_sock::tcp(5, b)));
    EXPECT_FALSE(same_peer(im_sock::tcp(5, a), im_sock::tcp(6, a)));
    EXPECT_TRUE(same_peer(im_sock::udp(a), im_sock::udp(addr4(1))));
    EXPECT_FALSE(same_peer(im_sock::udp(a), im_sock::udp(b)));
    EXPECT_FALSE(same_peer(im_sock::udp(a), im_sock::tcp(0, a)));
    // Peers that compare equal must hash equally, or a lookup in a hash table would miss an entry
    // that is there.
    EXPECT_EQ(im_sock_hash()(im_sock::udp(a)), im_sock_hash()(im_sock::udp(addr4(1))));
}
