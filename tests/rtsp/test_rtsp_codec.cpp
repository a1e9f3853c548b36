/*
 * Feeds byte streams to the RTSP decoder and checks the units that come out: requests and
 * responses, interleaved binary frames, and a return code that separates finished input (kOk), a
 * unit still waiting for bytes (kContinue) and a refusal. A test usually sets a header limit with
 * set_max, pushes bytes through putData, then pops packages and frames from two separate queues
 * and owns what it pops. Other tests call the parsers for Transport, Session, URLs and
 * authentication directly on strings, without a decoder. The final test drives the decoder from a
 * ring buffer with seeded random bytes and checks that its buffer stays bounded.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/ring_buffer.h"
#include "rtsp/rtsp_decoder.h"
#include "rtsp/rtsp_fields.h"
#include "rtsp/rtsp_package.h"
#include "tests/rtsp/rtsp_data_random.h"

using Ferrolite::kContinue;
using Ferrolite::kOk;
using Ferrolite::kRefused;

namespace {

// Builds one interleaved unit: "$", the channel byte, a 16-bit big-endian length and that many
// fill bytes. A length of 1537 gives length bytes 0x06 0x01 and 1541 bytes in all. The length must
// stay below 65536, since higher bits are cut from the header but not from the fill.
std::string frame(uint8_t channel, size_t length, char fill = 'x') {
    std::string f = "$";
    f += static_cast<char>(channel);
    f += static_cast<char>(length >> 8);
    f += static_cast<char>(length & 0xff);
    f += std::string(length, fill);
    return f;
}

// The decoder hands over raw pointers that the caller must delete, so both helpers wrap them at
// once. An empty queue gives a null pointer, which the tests check before they dereference.
std::unique_ptr<RTSPPackage> take(RTSPDecoder& d) { return std::unique_ptr<RTSPPackage>(d.getPacket()); }
std::unique_ptr<RTSPTcpData> take_frame(RTSPDecoder& d) { return std::unique_ptr<RTSPTcpData>(d.getData()); }

// Decodes text in a decoder that lives only for this call, so the returned package has to stay
// usable after its decoder is gone. Only the first package is returned; a caller that expects a
// refusal ignores the result.
std::unique_ptr<RTSPPackage> one(const std::string& text, int expect = kOk) {
    RTSPDecoder d;
    d.set_max(8192);
    EXPECT_EQ(d.putData(text.data(), text.size()), expect) << text;
    return take(d);
}

}  // namespace

// The first-line and header grammar, one request per row.
TEST(RtspDecoder, FirstLineAndFields) {
    // The members are C strings, so a row can't carry a NUL byte: the text would end there.
    struct Row {
        const char* text;
        const char* method;
        const char* url;
        const char* version;
        const char* field;  // a name to look up
        const char* value;  // its value, "" for none
    } rows[] = {
        {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", "OPTIONS", "*", "RTSP/1.0", "CSeq", "1"},
        // two spaces: the URL is empty and the version takes the rest
        {"OPTIONS  rtsp://h/a RTSP/1.0\r\nCSeq: 1\r\n\r\n", "OPTIONS", "", "rtsp://h/a RTSP/1.0", "CSeq", "1"},
        {"OPTIONS * RTSP/1.0\r\nCSeq:2\r\n\r\n", "OPTIONS", "*", "RTSP/1.0", "CSeq", "2"},
        {"OPTIONS * RTSP/1.0\r\nCSeq:     3\r\n\r\n", "OPTIONS", "*", "RTSP/1.0", "CSeq", "3"},
        // trailing characters stay
        {"OPTIONS * RTSP/1.0\r\nCSeq: 3 \r\n\r\n", "OPTIONS", "*", "RTSP/1.0", "CSeq", "3 "},
        // a space before the colon is part of the name
        {"OPTIONS * RTSP/1.0\r\nCSeq : 4\r\n\r\n", "OPTIONS", "*", "RTSP/1.0", "CSeq", ""},
        {"OPTIONS * RTSP/1.0\r\ncseq: 5\r\n\r\n", "OPTIONS", "*", "RTSP/1.0", "CSeq", "5"},
        {"OPTIONS * RTSP/1.0\r\nCSeq:    \r\n\r\n", "OPTIONS", "*", "RTSP/1.0", "CSeq", ""},
        {"OPTIONS * RTSP/1.0\r\nCSeq:\r\n\r\n", "OPTIONS", "*", "RTSP/1.0", "CSeq", ""},
        // a lone LF is part of the line; no folding
        {"OPTIONS * RTSP/1.0\r\nA: 1\nB: 2\r\n\r\n", "OPTIONS", "*", "RTSP/1.0", "A", "1\nB: 2"},
        {"OPTIONS * RTSP/1.0\r\nA: 1\r\n X: 2\r\n\r\n", "OPTIONS", "*", "RTSP/1.0", " X", "2"},
        {"OPTIONS * RTSP/1.0\r\nA: 1\r\n X: 2\r\n\r\n", "OPTIONS", "*", "RTSP/1.0", "A", "1"},
        {"\r\n\r\n", "", "", "", "CSeq", ""},
        // methods are kept as sent
        {"options * RTSP/1.0\r\n\r\n", "options", "*", "RTSP/1.0", "CSeq", ""},
    };
    // A missing package must stop the test here, because the checks below dereference it. The row
    // with nothing but a blank line also yields a package: a request whose method, URL and version
    // are all empty.
    for (const Row& r : rows) {
        auto p = one(r.text);
        ASSERT_TRUE(p) << r.text;
        EXPECT_TRUE(p->is_request());
        EXPECT_EQ(p->get_method(), r.method) << r.text;
        EXPECT_EQ(p->get_url(false), r.url) << r.text;
        EXPECT_EQ(p->get_version(), r.version) << r.text;
        // Lookup ignores case, so "CSeq" finds a field sent as "cseq", but the name must match
        // otherwise: "CSeq " with a space is another name. An absent field and an empty one both
        // read as "".
        EXPECT_EQ(p->get_field(r.field), r.value) << r.text;
    }
    // Unlike field names, methods are compared with their case: "options" parses but is not an
    // OPTIONS request.
    EXPECT_FALSE(one("options * RTSP/1.0\r\n\r\n")->is_options());
    EXPECT_TRUE(one("OPTIONS * RTSP/1.0\r\n\r\n")->is_options());
}

// Each row holds a complete header block with its blank line, so the refusal comes from the
// content and not from bytes still awaited. The Content-Length rows cover a sign, trailing
// letters, a value over the body limit, one with far too many digits, and two values that
// disagree.
TEST(RtspDecoder, MalformedHeaderBlocksAreRefused) {
    const char* rows[] = {
        "\r\nOPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n",   // empty first line
        "OPTIONS * HTTP/1.1\r\nCSeq: 1\r\n\r\n",       // no RTSP tag
        "OPTIONS * RTSP/1.0\r\nCSeq 1\r\n\r\n",        // no colon
        "OPTIONS * RTSP/1.0\r\nA: 1\r\n folded\r\n\r\n",  // a continuation line is a header line
        "OPTIONS\r\nRTSP: x\r\n\r\n",                  // no spaces
        "OPTIONS RTSP/1.0\r\n\r\n",                    // method and no URL
        "RTSP/1.0\r\n\r\n",                            // response without status
        "RTSP/1.0 200\r\n\r\n",                        // response without reason separator
        "OPTIONS * RTSP/1.0\r\nContent-Length: -1\r\n\r\n",
        "OPTIONS * RTSP/1.0\r\nContent-Length: 12abc\r\n\r\n",
        "OPTIONS * RTSP/1.0\r\nContent-Length: +5\r\n\r\nhello",
        "OPTIONS * RTSP/1.0\r\nContent-Length: 70000\r\n\r\n",
        "OPTIONS * RTSP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n",
        "OPTIONS * RTSP/1.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
    };
    for (const char* r : rows) {
        RTSPDecoder d;
        d.set_max(8192);
        // strlen leaves out the terminating NUL, which would otherwise be fed as one more byte of
        // the stream.
        EXPECT_EQ(d.putData(r, strlen(r)), kRefused) << r;
        EXPECT_EQ(d.getPackCount(), 0u) << r;
    }
    // the largest body allowed, and a repeated length that agrees
    std::string body(kRtspMaxBody, 'b');
    // The length is written out as 65536 and must equal kRtspMaxBody, or header and body no longer
    // match. The body is far longer than the 8192 set in one(), which shows that set_max limits
    // the header and not the body.
    std::string big = "ANNOUNCE * RTSP/1.0\r\nContent-Length: 65536\r\n\r\n" + body;
    auto p = one(big);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->get_body().size(), 65536u);
    // The two lengths are compared as numbers: "2" and "2 " agree although the second keeps its
    // trailing space. The names differ in case and still count as the same field.
    EXPECT_TRUE(one("A * RTSP/1.0\r\nContent-Length: 2\r\ncontent-length: 2 \r\n\r\nab"));
}

// Covers both directions: a parsed response, then replies and a request that are built field by
// field and written out as text.
TEST(RtspDecoder, ResponsesAndReplies) {
    auto p = one("RTSP/1.0 454 Session Not Found\r\nCSeq: 9\r\n\r\n");
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->is_request());
    EXPECT_EQ(p->get_version(), "RTSP/1.0");
    EXPECT_EQ(p->get_status(), "454");
    EXPECT_EQ(p->status_code(), 454);
    // Only the first two spaces of the status line separate its parts, so the reason keeps its own
    // spaces.
    EXPECT_EQ(p->get_reason(), "Session Not Found");

    RTSPResponse ok(nullptr);
    ok.init_ok("7");
    EXPECT_EQ(ok.to_string(), "RTSP/1.0 200 OK\r\nServer: lumen_castd\r\nCSeq: 7\r\n\r\n");
    // With true, only the status line is written, without fields and without the closing blank
    // line.
    EXPECT_EQ(ok.to_string(true), "RTSP/1.0 200 OK\r\n");

    RTSPResponse bad(nullptr);
    bad.init_failed("400", "Not Found", "");
    // A field with an empty value or an empty name leaves no line in the output. The empty last
    // argument of init_failed is treated the same way: no CSeq line appears.
    bad.set_field("Session", "");
    bad.set_field("", "x");
    EXPECT_EQ(bad.to_string(), "RTSP/1.0 400 Not Found\r\nServer: lumen_castd\r\n\r\n");

    RTSPRequest req;
    req.set_method("SETUP");
    // The query is given here but is absent from the expected first line: a request is written
    // with its path only.
    req.set_url("rtsp://h/live/a/streamid=0?x=1");
    req.set_version("RTSP/1.0");
    req.set_field("CSeq", "3");
    req.set_field("Transport", "RTP/AVP/TCP;unicast;interleaved=0-1");
    EXPECT_EQ(req.to_string(),
              "SETUP rtsp://h/live/a/streamid=0 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
}

// The URL is cut at the first raw "?" and each part is then unescaped exactly once. "x%2541"
// becomes "x%41" and stays so; a second pass would turn it into "xA" and change the token.
TEST(RtspDecoder, UrlAndQueryDecodedOnce) {
    struct Row {
        const char* url;
        const char* path;
        const char* with_query;
        const char* name;
        const char* value;
    } rows[] = {
        {"rtsp://h/live/a%20b?token=x%2541", "rtsp://h/live/a b", "rtsp://h/live/a b?token=x%41", "token", "x%41"},
        // an encoded "?" is part of the path
        {"rtsp://h/live/a%3Fb?c=d", "rtsp://h/live/a?b", "rtsp://h/live/a?b?c=d", "c", "d"},
        {"rtsp://h/live/a?a=1&b=2", "rtsp://h/live/a", "rtsp://h/live/a?a=1&b=2", "b", "2"},
        {"rtsp://h/live/a?a=1&b=2", "rtsp://h/live/a", "rtsp://h/live/a?a=1&b=2", "B", ""},
        // a piece without "=" adds nothing, the ones after it stay
        {"rtsp://h/live/a?a=1&flag&b=2", "rtsp://h/live/a", "rtsp://h/live/a?a=1&b=2", "b", "2"},
        {"rtsp://h/live/a?", "rtsp://h/live/a", "rtsp://h/live/a", "a", ""},
        {"rtsp://h/live/a?k=v=w", "rtsp://h/live/a", "rtsp://h/live/a?k=v=w", "k", "v=w"},
        // malformed escapes stay as they are; "+" is not a space
        {"rtsp://h/a%zz%4?n=a+b%", "rtsp://h/a%zz%4", "rtsp://h/a%zz%4?n=a+b%", "n", "a+b%"},
        {"rtsp://h/a%e4%b8%ad", "rtsp://h/a\xe4\xb8\xad", "rtsp://h/a\xe4\xb8\xad", "x", ""},
    };
    for (const Row& r : rows) {
        auto p = one(std::string("DESCRIBE ") + r.url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        ASSERT_TRUE(p) << r.url;
        EXPECT_EQ(p->get_url(false), r.path) << r.url;
        // The query is written again from the parsed pairs and not copied: "a=1&flag&b=2" comes
        // back as "a=1&b=2", and a lone "?" disappears. Code that needs the exact bytes sent must
        // use get_raw_url.
        EXPECT_EQ(p->get_url(true), r.with_query) << r.url;
        // Query names keep their case, unlike header fields: "B" does not find "b". A value runs
        // to the next "&", so "k=v=w" gives "v=w".
        EXPECT_EQ(p->get_query(r.name), r.value) << r.url;
        EXPECT_EQ(p->get_raw_url(), r.url);
        EXPECT_FALSE(p->bad_url()) << r.url;
    }
    // A control byte in the path, sent raw or escaped, sets bad_url, yet the package still decodes
    // with kOk, so the caller has to ask for the flag. In the first entry the space ends the URL
    // at "X:", and "y RTSP/1.0" becomes the version.
    for (const char* u : {"rtsp://h/live/a%0d%0aX: y", "rtsp://h/live/%00", "rtsp://h/live/%7f", "rtsp://h/\tx"}) {
        auto p = one(std::string("DESCRIBE ") + u + " RTSP/1.0\r\n\r\n");
        ASSERT_TRUE(p) << u;
        EXPECT_TRUE(p->bad_url()) << u;
    }
    // a control byte in a query value is not the path's
    EXPECT_FALSE(one("DESCRIBE rtsp://h/a?x=%0a RTSP/1.0\r\n\r\n")->bad_url());
}

// Checks that a unit cut off by the end of a read stays in the decoder until the rest arrives, and
// that units already complete are not held back by it.
TEST(RtspDecoder, IncompleteUnitsWait) {
    RTSPDecoder d;
    d.set_max(8192);
    std::string head = "ANNOUNCE rtsp://h/live/a RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 10\r\n\r\n";
    // Four of the ten body bytes are there, so nothing is queued and header and body both remain
    // in the buffer. The temporary string lives until the end of the full expression, which keeps
    // its data valid during the call.
    EXPECT_EQ(d.putData((head + "0123").data(), head.size() + 4), kContinue);
    EXPECT_EQ(d.getPackCount(), 0u);
    EXPECT_EQ(d.getBuffer(), head + "0123");
    EXPECT_EQ(d.putData("456789", 6), kOk);
    auto p = take(d);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->get_body(), "0123456789");
    EXPECT_EQ(p->get_length(), 10);
    EXPECT_EQ(d.getBuffer(), "");

    // two complete requests and half of a third
    std::string req = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    std::string in = req + req + req.substr(0, 10);
    // kContinue speaks only of the tail of the input: two packages are ready although ten bytes of
    // a third are waiting. A caller must therefore drain the queues on kContinue as well as on
    // kOk.
    EXPECT_EQ(d.putData(in.data(), in.size()), kContinue);
    EXPECT_EQ(d.getPackCount(), 2u);
    EXPECT_EQ(d.putData(req.data() + 10, req.size() - 10), kOk);
    EXPECT_EQ(d.getPackCount(), 3u);
}

// The limit applies to bytes held without a blank line. Exactly 8192 bytes still wait and 8193 are
// refused; a limit of 0 refuses the first unfinished byte.
TEST(RtspDecoder, HeaderLimit) {
    struct Row {
        uint32_t limit;
        size_t bytes;  // of text without a blank line
        int expect;
    } rows[] = {
        {8192, 8192, kContinue}, {8192, 8193, kRefused}, {0, 1, kRefused}, {100, 50, kContinue},
    };
    for (const Row& r : rows) {
        RTSPDecoder d;
        d.set_max(r.limit);
        std::string text(r.bytes, 'a');
        EXPECT_EQ(d.putData(text.data(), text.size()), r.expect) << r.limit << " " << r.bytes;
    }
    // the same total fed in pieces is counted as a whole
    RTSPDecoder d;
    d.set_max(8192);
    std::string chunk(4096, 'a');
    EXPECT_EQ(d.putData(chunk.data(), chunk.size()), kContinue);
    // The second chunk brings the total to 4096 + 4096 = 8192, exactly the limit, so one more byte
    // tips it over.
    EXPECT_EQ(d.putData(chunk.data(), chunk.size()), kContinue);
    EXPECT_EQ(d.putData("a", 1), kRefused);

    // a whole header block over the limit is refused as well, at the limit it passes
    std::string pad = "OPTIONS * RTSP/1.0\r\nX: ";
    // The limit covers the closing four bytes too. The pad takes 23 bytes, so 8192 - 23 - 4 = 8165
    // filler characters bring the block to exactly 8192.
    std::string fits = pad + std::string(8192 - pad.size() - 4, 'y') + "\r\n\r\n";
    ASSERT_EQ(fits.size(), 8192u);
    EXPECT_TRUE(one(fits));
    one(pad + std::string(9000, 'y') + "\r\n\r\n", kRefused);
    // with no limit set a message must come in one read
    RTSPDecoder z;
    // The sizes are counted by hand: 18 characters of first line plus four bytes of line ends
    // here, and plus two in the next call.
    EXPECT_EQ(z.putData("OPTIONS * RTSP/1.0\r\n\r\n", 22), kOk);
    EXPECT_EQ(z.putData("OPTIONS * RTSP/1.0\r\n", 20), kRefused);
}

// The decoder writes no log: a refusal leaves its reason, as the line the
// connection's owner writes (once per connection, or not in a flood).
TEST(RtspDecoder, RefusalsLeaveTheirReasonForTheOwner) {
    // The input is a std::string and not a C string because a frame on channel 0 holds NUL bytes.
    // An oversized frame has its own return code, apart from kRefused, so the expected code is a
    // column too.
    struct Row {
        std::string in;
        int expect;
        const char* reason;
    } rows[] = {
        {"OPTIONS * HTTP/1.1\r\n\r\n", kRefused, "rtsp-package first line not include rtsp tag"},
        {"RTSP/1.0\r\n\r\n", kRefused, "rtsp-package first line response not include version"},
        {"OPTIONS RTSP/1.0\r\n\r\n", kRefused, "rtsp-package first line request not include url"},
        {"OPTIONS * RTSP/1.0\r\nCSeq 1\r\n\r\n", kRefused, "rtsp-package header parse head failed"},
        {"OPTIONS * RTSP/1.0\r\nContent-Length: -1\r\n\r\n", kRefused, "bad content length(-1)"},
        {std::string(9000, 'x'), kRefused, "rtsp-parse header length too long!!!"},
        {frame(0, 1537), kRtspFrameTooLong, "rtp package length too big!!!"},
    };
    for (const Row& r : rows) {
        RTSPDecoder d;
        d.set_max(8192);
        EXPECT_EQ(d.putData(r.in.data(), r.in.size()), r.expect) << r.reason;
        // The reason is searched for as a part of error(), so other text may stand around it.
        EXPECT_NE(d.error().find(r.reason), std::string::npos) << d.error();
    }
    // error() stays empty while nothing has been refused, so an owner can tell from it whether
    // there is a line to write.
    RTSPDecoder fine;
    fine.set_max(8192);
    const std::string ok = "OPTIONS * RTSP/1.0\r\n\r\n";
    EXPECT_EQ(fine.putData(ok.data(), ok.size()), kOk);
    EXPECT_EQ(fine.error(), "");
}

// A frame may carry up to 1536 bytes of payload. The rows try that limit, inputs cut inside the
// header or the payload, and several frames in one read; then a mixed stream checks the contents.
TEST(RtspDecoder, InterleavedFrames) {
    // The frame with length zero counts as a frame. Its row passes the size 4 explicitly because a
    // string built from a plain literal ends at the first NUL byte.
    struct Row {
        std::string in;
        int expect;
        size_t frames;
    } rows[] = {
        {frame(0, 1536), kOk, 1},
        {frame(0, 1537), kRtspFrameTooLong, 0},
        {frame(0, 1537).substr(0, 1000), kContinue, 0},  // refused only once whole
        {"$", kContinue, 0},
        {"$\x01\x00", kContinue, 0},
        {std::string("$\x01\x00\x00", 4), kOk, 1},
        {frame(1, 100).substr(0, 50), kContinue, 0},
        {frame(0, 20) + frame(1, 30) + frame(2, 40), kOk, 3},
        {frame(0, 20) + frame(1, 30).substr(0, 7), kContinue, 1},
    };
    for (const Row& r : rows) {
        RTSPDecoder d;
        d.set_max(8192);
        EXPECT_EQ(d.putData(r.in.data(), r.in.size()), r.expect) << r.in.size();
        // Frames completed before a cut are kept: 20 bytes on channel 0 followed by seven bytes of
        // the next unit give kContinue with one frame queued.
        EXPECT_EQ(d.getFrameCount(), r.frames) << r.in.size();
    }

    RTSPDecoder d;
    d.set_max(8192);
    // Turns the fill into the start of an RTP header, which begins after the four framing bytes.
    // 0x80 is RTP version 2. The next byte is 0xE1, the marker bit plus payload type 97, so
    // getPayload must mask the marker: 0xE1 & 0x7F = 97.
    std::string rtp = frame(3, 16);
    rtp[4] = static_cast<char>(0x80);
    rtp[5] = static_cast<char>(0x80 | 97);
    std::string req = "GET_PARAMETER rtsp://h/a RTSP/1.0\r\nCSeq: 4\r\n\r\n";
    // The request sits between two frames without any separator, so the decoder has to pick the
    // kind of unit anew at each boundary.
    std::string in = rtp + req + frame(4, 5, 'z');
    EXPECT_EQ(d.putData(in.data(), in.size()), kOk);
    EXPECT_TRUE(d.binary_mode());
    EXPECT_EQ(d.getPackCount(), 1u);
    auto f = take_frame(d);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->getChannelId(), 3);
    EXPECT_EQ(f->getPayload(), 97);
    EXPECT_EQ(f->getTcpData(), rtp);
    f->setSsrc(0x01020304);
    // The SSRC is at offset 8 of the RTP header, thus at 4 + 8 = 12 in the framed data, and is
    // written in network byte order.
    EXPECT_EQ(f->getTcpData().substr(12, 4), "\x01\x02\x03\x04");
    auto g = take_frame(d);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->getChannelId(), 4);
    // Five bytes can't hold the 12-byte fixed RTP header, so there is no payload type to report
    // and the result is -1.
    EXPECT_EQ(g->getPayload(), -1);
    EXPECT_EQ(g->getData()->length, 5);
    EXPECT_FALSE(take_frame(d));
}

// Follows each frame record from the supplier to its release: dropped by the queue bound, kept by
// the caller, given back by its frame, cleared, or never supplied.
TEST(RtspDecoder, FrameRecordsSupplierBoundAndDiscard) {
    // Counts records handed out and given back; refuse_after makes the supplier return null from a
    // chosen point on. It is declared before the decoder and so outlives it, which keeps the
    // reference in the callbacks valid while the decoder is destroyed.
    struct Pool {
        int out = 0;
        int back = 0;
        int refuse_after = 1000;
    } pool;
    RTSPDecoder d;
    d.set_max(8192);
    d.set_alloc(
        [&pool]() -> Ferrolite::udp_event* {
            if (pool.out >= pool.refuse_after) return nullptr;
            ++pool.out;
            auto* e = new Ferrolite::udp_event;
            // Marks the record as the pool's, so that the check on a taken frame below can tell it
            // from one made elsewhere.
            e->thread = 7;
            return e;
        },
        [&pool](Ferrolite::udp_event* e) {
            ++pool.back;
            delete e;
        });
    d.set_max_frames(3);
    std::string in;
    // Channels 0 to 4 against a bound of three: 0 and 1 are pushed out, and the first frame taken
    // is channel 2.
    for (int i = 0; i < 5; ++i) in += frame(static_cast<uint8_t>(i), 10);
    EXPECT_EQ(d.putData(in.data(), in.size()), kOk);
    // the two oldest went back to the pool
    EXPECT_EQ(d.getFrameCount(), 3u);
    EXPECT_EQ(d.dropped_frames(), 2u);
    EXPECT_EQ(pool.back, 2);
    auto f = take_frame(d);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->getChannelId(), 2);
    EXPECT_EQ(f->getData()->thread, 7);
    // an emptied frame leaves its record to the caller
    Ferrolite::udp_event* kept = f->getData();
    f->empty();
    f.reset();
    EXPECT_EQ(pool.back, 2);
    delete kept;
    // a frame deleted while holding its record gives it back
    take_frame(d).reset();
    EXPECT_EQ(pool.back, 3);
    // Of five records two were dropped, one was kept by the test and one went back with its frame,
    // so one is left in the queue to clear.
    EXPECT_EQ(d.clear_frames(), 1u);
    EXPECT_EQ(pool.back, 4);

    // no record: that frame is lost, decoding goes on with the next unit
    pool.refuse_after = pool.out;
    std::string req = "OPTIONS * RTSP/1.0\r\n\r\n";
    in = frame(0, 10) + req;
    EXPECT_EQ(d.putData(in.data(), in.size()), kOk);
    EXPECT_EQ(d.getFrameCount(), 0u);
    EXPECT_EQ(d.getPackCount(), 1u);

    // discard: nothing queued, nothing taken from the pool, the limit stays
    pool.refuse_after = 1000;
    // The count of records handed out is remembered, because discarding must not even ask the
    // supplier for one.
    int before = pool.out;
    d.set_discard(true);
    in = frame(0, 10) + frame(1, 1536) + req;
    EXPECT_EQ(d.putData(in.data(), in.size()), kOk);
    EXPECT_EQ(pool.out, before);
    EXPECT_EQ(d.getFrameCount(), 0u);
    // One of the two is the request left in the queue by the step before; the other came after the
    // discarded frames, so discarding has kept its place in the stream.
    EXPECT_EQ(d.getPackCount(), 2u);
    in = frame(0, 1537);
    // The size check still runs while discarding: 1536 bytes were skipped quietly above, but 1537
    // are refused.
    EXPECT_EQ(d.putData(in.data(), in.size()), kRtspFrameTooLong);

    // taken off: plain records again
    RTSPDecoder e;
    e.set_alloc([&pool]() { ++pool.out; return new Ferrolite::udp_event; }, [&pool](Ferrolite::udp_event* r) { ++pool.back; delete r; });
    // Clearing the supplier must undo the pair set just before, so the frame below decodes without
    // raising the pool's count.
    e.set_alloc(nullptr);
    before = pool.out;
    in = frame(0, 10);
    EXPECT_EQ(e.putData(in.data(), in.size()), kOk);
    EXPECT_EQ(pool.out, before);
    auto g = take_frame(e);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->getData()->mark, -1);
}

// Uses a frame on its own, without a decoder: putData takes bytes off the front of the caller's
// string, remembers how far it got, and leaves what belongs to the next unit.
TEST(RtspDecoder, FrameAssembledOverCalls) {
    std::string wire = frame(5, 300, 'q');
    std::string buffer = wire.substr(0, 2);
    RTSPTcpData f;
    EXPECT_EQ(f.putData(buffer, nullptr), kContinue);
    // Two bytes are less than the four-byte header, so they stay in the caller's string and have
    // to be offered again together with more.
    EXPECT_EQ(buffer.size(), 2u);
    buffer = wire.substr(0, 100);
    EXPECT_EQ(f.putData(buffer, nullptr), kContinue);
    // Now the header and 96 of the 300 payload bytes are taken and kept in the frame, so the next
    // call must pass only the remaining 204 bytes and not start over.
    EXPECT_TRUE(buffer.empty());
    buffer = wire.substr(100) + "tail";
    EXPECT_EQ(f.putData(buffer, nullptr), kOk);
    EXPECT_EQ(buffer, "tail");
    EXPECT_EQ(f.getTcpData(), wire);

    buffer = frame(0, 2000);
    RTSPTcpData big;
    EXPECT_EQ(big.putData(buffer, nullptr), kRtspFrameTooLong);
    RTSPTcpData none;
    buffer = frame(0, 4);
    // Called directly, a frame without a record reports kNoMemory; the decoder, in the same
    // situation above, drops the frame and still returns kOk.
    EXPECT_EQ(none.putData(buffer, []() -> Ferrolite::udp_event* { return nullptr; }), Ferrolite::kNoMemory);
}

// Any split of one stream decodes to the same units.
TEST(RtspDecoder, SplitAnywhereSameResult) {
    // Three messages and three frames alternate, among them a body that itself ends in CRLF and a
    // frame with no payload, both easy to misjudge at a cut.
    std::string stream = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n" + frame(0, 40) +
                         "ANNOUNCE rtsp://h/a RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 5\r\n\r\nv=0\r\n" + frame(1, 3) +
                         frame(2, 0) + "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n";
    // A step of 1 cuts inside each blank line and each frame header; 2, 3 and 7 shift the cuts,
    // and 64 can bring the end of one unit together with the start of another.
    for (size_t step : {1u, 2u, 3u, 7u, 64u}) {
        RTSPDecoder d;
        d.set_max(8192);
        for (size_t p = 0; p < stream.size(); p += step) {
            // The last piece may be shorter than the step, so it is trimmed to stay inside the
            // string. Either code is fine at this point, since a piece may or may not end on a
            // unit boundary.
            int rc = d.putData(stream.data() + p, std::min(step, stream.size() - p));
            ASSERT_TRUE(rc == kOk || rc == kContinue) << step << " at " << p;
        }
        // Nothing was popped during the loop, so these counts are the totals over all calls.
        ASSERT_EQ(d.getPackCount(), 3u) << step;
        ASSERT_EQ(d.getFrameCount(), 3u) << step;
        EXPECT_EQ(take(d)->get_field("CSeq"), "1");
        EXPECT_EQ(take(d)->get_body(), "v=0\r\n");
        EXPECT_EQ(take(d)->get_status(), "200");
        EXPECT_EQ(take_frame(d)->getData()->length, 40);
        EXPECT_EQ(d.getBuffer(), "");
    }
}

// The filler is written and consumed only to move the ring's positions. With 24 of the 64 bytes
// left before the end, the 31-byte request wraps and puts its last seven bytes at the start, so
// the decoder has to join two pieces.
TEST(RtspDecoder, DrainsWrappedRing) {
    ring_buffer ring;
    ring.inital(64);
    std::string filler(40, 'f');
    ASSERT_TRUE(ring.append(filler.data(), 40));
    ring.consume(40);
    std::string req = "OPTIONS * RTSP/1.0\r\nCSeq: 8\r\n\r\n";
    ASSERT_TRUE(ring.append(req.data(), static_cast<int>(req.size())));
    RTSPDecoder d;
    d.set_max(8192);
    EXPECT_EQ(d.putData(ring), kOk);
    EXPECT_EQ(ring.stored, 0);
    EXPECT_EQ(ring.read_pos, ring.area);
    auto p = take(d);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->get_field("cseq"), "8");
}

// Messages of RFC 2326 as they appear there.
TEST(RtspDecoder, Rfc2326Examples) {
    // Kept in its own string so that the Content-Length below is computed from it and always
    // matches the body.
    std::string sdp = "v=0\r\no=- 2890844526 2890842807 IN IP4 192.16.24.202\r\ns=RTSP Session\r\n"
                      "m=audio 0 RTP/AVP 0\r\na=control:rtsp://audio.example.com/twister/audio.en\r\n"
                      "m=video 0 RTP/AVP 31\r\na=control:rtsp://video.example.com/twister/video\r\n";
    std::string stream =
        "DESCRIBE rtsp://server.example.com/fizzle/foo RTSP/1.0\r\nCSeq: 312\r\n"
        "Accept: application/sdp, application/rtsl, application/mheg\r\n\r\n"
        "RTSP/1.0 200 OK\r\nCSeq: 312\r\nDate: 23 Jan 1997 15:35:06 GMT\r\nContent-Type: application/sdp\r\n"
        "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp +
        "SETUP rtsp://example.com/foo/bar/baz.rm RTSP/1.0\r\nCSeq: 302\r\n"
        "Transport: RTP/AVP;unicast;client_port=4588-4589\r\n\r\n"
        "RTSP/1.0 200 OK\r\nCSeq: 302\r\nDate: 23 Jan 1997 15:35:06 GMT\r\nSession: 47112344\r\n"
        "Transport: RTP/AVP;unicast;client_port=4588-4589;server_port=6256-6257\r\n\r\n"
        "PLAY rtsp://audio.example.com/twister.en RTSP/1.0\r\nCSeq: 833\r\nSession: 12345678\r\n"
        "Range: smpte=0:10:20-;time=19970123T153600Z\r\n\r\n"
        "RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: 12345678\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n" +
        frame(0, 12) + frame(1, 8) +
        "TEARDOWN rtsp://example.com/fizzle/foo RTSP/1.0\r\nCSeq: 892\r\nSession: 12345678\r\n\r\n";
    // One decoder takes requests and replies alike. The two frames go to their own queue, so the
    // seven packages come out in stream order as if the frames were not there.
    RTSPDecoder d;
    d.set_max(8192);
    ASSERT_EQ(d.putData(stream.data(), stream.size()), kOk);
    ASSERT_EQ(d.getPackCount(), 7u);
    EXPECT_EQ(d.getFrameCount(), 2u);

    auto describe = take(d);
    EXPECT_TRUE(describe->is_description());
    EXPECT_EQ(describe->get_url(false), "rtsp://server.example.com/fizzle/foo");
    EXPECT_EQ(describe->get_field("accept"), "application/sdp, application/rtsl, application/mheg");
    auto reply = take(d);
    EXPECT_EQ(reply->get_field("Content-Type"), "application/sdp");
    EXPECT_EQ(reply->get_body(), sdp);
    auto setup = take(d);
    EXPECT_TRUE(setup->is_setup());
    rtsp_transport t;
    EXPECT_EQ(rtsp_parse_transport(setup->get_field("Transport"), t), 0);
    EXPECT_FALSE(t.tcp);
    EXPECT_EQ(t.client_port[0], 4588);
    EXPECT_EQ(t.client_port[1], 4589);
    auto setup_reply = take(d);
    EXPECT_EQ(rtsp_session_id(setup_reply->get_field("Session")), "47112344");
    auto play = take(d);
    EXPECT_TRUE(play->is_play());
    EXPECT_EQ(play->get_field("Range"), "smpte=0:10:20-;time=19970123T153600Z");
    auto tcp_reply = take(d);
    // The same object is filled a second time: tcp was false after the SETUP request, so the
    // parser has to overwrite the earlier result.
    EXPECT_EQ(rtsp_parse_transport(tcp_reply->get_field("Transport"), t), 0);
    EXPECT_TRUE(t.tcp);
    EXPECT_EQ(t.interleaved[0], 0);
    EXPECT_EQ(t.interleaved[1], 1);
    EXPECT_TRUE(take(d)->is_teardown());
}

// The result is 0 or an RTSP status code: 400 when no RTP/AVP transport is found, 461 when its
// ports or channels are unusable. A single number stands for a pair, 5000 giving 5000-5001, so
// 65535 and channel 255 are refused for lack of a successor. Of several transports separated by
// commas the first one counts. A missing client_port is accepted and leaves both ports at 0, so
// callers must check for that.
TEST(RtspFields, Transport) {
    struct Row {
        const char* value;
        int rc;
        bool tcp;
        int cp0, cp1, il0, il1;
    } rows[] = {
        {"RTP/AVP;unicast;client_port=5000-5001", 0, false, 5000, 5001, -1, -1},
        {"RTP/AVP/UDP;unicast;client_port=5000", 0, false, 5000, 5001, -1, -1},
        {"RTP/AVP;unicast;client_port=5000-5003", 0, false, 5000, 5003, -1, -1},
        {"RTP/AVP/TCP;unicast;interleaved=0-1", 0, true, 0, 0, 0, 1},
        {"RTP/AVP/TCP;unicast;interleaved=4", 0, true, 0, 0, 4, 5},
        {"RTP/AVP/TCP;unicast", 0, true, 0, 0, -1, -1},
        {";RTP/AVP;unicast", 0, false, 0, 0, -1, -1},
        {"RTP/AVP;unicast", 0, false, 0, 0, -1, -1},
        {"RTP/AVP;unicast;client_port=5000-5001,RTP/AVP/TCP;interleaved=0-1", 0, false, 5000, 5001, -1, -1},
        {"RTP/AVP;Client_Port = 6000-6001", 0, false, 6000, 6001, -1, -1},
        {"", 400, false, 0, 0, -1, -1},
        {";;", 400, false, 0, 0, -1, -1},
        {"RAW/RAW/UDP;unicast", 400, false, 0, 0, -1, -1},
        {"RTP/AVP;unicast;client_port=0-1", 461, false, 0, 0, -1, -1},
        {"RTP/AVP;unicast;client_port=0", 461, false, 0, 0, -1, -1},
        {"RTP/AVP;unicast;client_port=65535", 461, false, 0, 0, -1, -1},
        {"RTP/AVP;unicast;client_port=70000-70001", 461, false, 0, 0, -1, -1},
        {"RTP/AVP;unicast;client_port=", 461, false, 0, 0, -1, -1},
        {"RTP/AVP;unicast;client_port=a-b", 461, false, 0, 0, -1, -1},
        {"RTP/AVP;unicast;client_port=-5", 461, false, 0, 0, -1, -1},
        {"RTP/AVP/TCP;interleaved=255", 461, true, 0, 0, -1, -1},
        {"RTP/AVP/TCP;interleaved=300-301", 461, true, 0, 0, -1, -1},
    };
    for (const Row& r : rows) {
        // A fresh object for each row lets the defaults show where a parameter is absent: 0 for
        // ports and -1 for channels.
        rtsp_transport t;
        EXPECT_EQ(rtsp_parse_transport(r.value, t), r.rc) << r.value;
        // After a refusal only the return code matters; the remaining columns are not compared.
        if (r.rc) continue;
        EXPECT_EQ(t.tcp, r.tcp) << r.value;
        EXPECT_EQ(t.client_port[0], r.cp0) << r.value;
        EXPECT_EQ(t.client_port[1], r.cp1) << r.value;
        EXPECT_EQ(t.interleaved[0], r.il0) << r.value;
        EXPECT_EQ(t.interleaved[1], r.il1) << r.value;
    }
}

// The session id ends at the first ";" and loses the spaces around it. A URL is split into its
// parts and can be written again without the user and password.
TEST(RtspFields, SessionAndUrls) {
    EXPECT_EQ(rtsp_session_id("x;timeout=60"), "x");
    EXPECT_EQ(rtsp_session_id(" 47112344 ; timeout=60"), "47112344");
    EXPECT_EQ(rtsp_session_id("abc"), "abc");
    EXPECT_EQ(rtsp_session_id(""), "");

    // The host starts after the last "@" before the path, so "a@b:c@h" gives user "a@b", password
    // "c" and host "h". Escapes in the password are decoded: "p%40x" becomes "p@x". Without a port
    // the result is 554, for rtsps as well. IPv6 brackets are dropped from host and put back by
    // plain().
    struct Row {
        const char* url;
        bool ok;
        const char* user;
        const char* password;
        const char* host;
        int port;
        const char* path;
        const char* plain;
    } rows[] = {
        {"rtsp://u:p@example.com/live/a", true, "u", "p", "example.com", 554, "/live/a", "rtsp://example.com/live/a"},
        {"rtsp://u:p%40x@h:8554/a?b=c", true, "u", "p@x", "h", 8554, "/a?b=c", "rtsp://h:8554/a?b=c"},
        {"rtsp://a@b:c@h/x", true, "a@b", "c", "h", 554, "/x", "rtsp://h/x"},
        {"rtsps://h", true, "", "", "h", 554, "/", "rtsps://h/"},
        {"rtsp://[::1]:9000/s", true, "", "", "::1", 9000, "/s", "rtsp://[::1]:9000/s"},
        {"rtsp://u@h/s", true, "u", "", "h", 554, "/s", "rtsp://h/s"},
        {"http://h/a", false, "", "", "", 0, "", ""},
        {"rtsp:///a", false, "", "", "", 0, "", ""},
        {"rtsp://h:0/a", false, "", "", "", 0, "", ""},
        {"rtsp://h:99999/a", false, "", "", "", 0, "", ""},
        {"rtsp://h:x/a", false, "", "", "", 0, "", ""},
    };
    for (const Row& r : rows) {
        rtsp_url u;
        ASSERT_EQ(rtsp_split_url(r.url, u), r.ok) << r.url;
        if (!r.ok) continue;
        EXPECT_EQ(u.user, r.user) << r.url;
        EXPECT_EQ(u.password, r.password) << r.url;
        EXPECT_EQ(u.host, r.host) << r.url;
        EXPECT_EQ(u.port, r.port) << r.url;
        EXPECT_EQ(u.path, r.path) << r.url;
        EXPECT_EQ(u.plain(), r.plain) << r.url;
    }
    // Only an "@" ahead of the path ends the user part; one inside the path, as in "/a@b", has to
    // survive.
    EXPECT_EQ(rtsp_strip_userinfo("rtsp://u:p@h:1/a@b"), "rtsp://h:1/a@b");
    EXPECT_EQ(rtsp_strip_userinfo("rtsp://h/a@b"), "rtsp://h/a@b");
    EXPECT_EQ(rtsp_strip_userinfo("rtsp://h"), "rtsp://h");
}

// challenge reads the server's header and returns 1 for Basic, 2 for Digest and -1 when it can't
// be used; auth_value then builds the client's answer from what was stored.
TEST(RtspFields, BasicAndDigest) {
    // RFC 7617, section 2
    rtsp_auth basic;
    basic.user = "Aladdin";
    basic.password = "open sesame";
    EXPECT_EQ(basic.basic_auth(), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    // No challenge has been read yet, and auth_value answers with Basic in that state.
    EXPECT_EQ(basic.auth_value("DESCRIBE", "rtsp://h/a"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(basic.challenge("Basic realm=\"WallyWorld\""), 1);
    EXPECT_EQ(basic.realm, "WallyWorld");
    EXPECT_TRUE(basic.enabled);

    // RFC 2069, section 2.4
    rtsp_auth d;
    d.user = "Mufasa";
    d.password = "CircleOfLife";
    ASSERT_EQ(d.challenge("Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                          "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""),
              2);
    EXPECT_EQ(d.realm, "testrealm@host.com");
    EXPECT_EQ(d.nonce, "dcd98b7102dd2f0e8b11d0f600bfb0c093");
    // Without qop the response is MD5(HA1:nonce:HA2), where HA1 covers user, realm and password
    // and HA2 covers method and URI. A value is therefore good for one method and URI only and
    // must be built anew for the next request.
    std::string v = d.auth_value("GET", "/dir/index.html");
    EXPECT_EQ(v, "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                 "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
                 "response=\"1949323746fe6a43ef61f9606e7febea\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");

    // parameters by name, in any order, with commas inside quotes
    rtsp_auth r;
    // Cutting at each comma would break both "n,1" and "a, b", so the quotes have to be followed
    // while splitting.
    EXPECT_EQ(r.challenge("Digest nonce=\"n,1\", stale=FALSE, realm=\"a, b\""), 2);
    EXPECT_EQ(r.realm, "a, b");
    EXPECT_EQ(r.nonce, "n,1");
    EXPECT_TRUE(r.qop.empty());

    // qop=auth: RFC 2617, section 3.5
    rtsp_auth q;
    q.user = "Mufasa";
    q.password = "Circle Of Life";
    ASSERT_EQ(q.challenge("Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                          "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""),
              2);
    // The server offers a list, and "auth" is the entry picked from it.
    EXPECT_EQ(q.qop, "auth");
    // The cnonce is fixed by hand after the challenge, because the expected response can only be
    // reproduced with the same one.
    q.cnonce = "0a4f113b";
    v = q.digest_auth("GET", "/dir/index.html");
    EXPECT_NE(v.find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos) << v;
    EXPECT_NE(v.find("nc=00000001"), std::string::npos) << v;
    // The counter goes up with each answer to the same nonce. It is part of the hash as well, so
    // an earlier value can't be reused for a later request.
    v = q.digest_auth("GET", "/dir/index.html");
    EXPECT_NE(v.find("nc=00000002"), std::string::npos) << v;

    // Digest needs both realm and nonce, SHA-256 is not supported, and the scheme must be a word
    // of its own: "Digestrealm" does not count as Digest.
    const char* refused[] = {"", "Bearer x", "Digest", "Digest realm=\"a\"", "Digest nonce=\"n\"",
                             "Digest realm=\"a\", nonce=\"n\", algorithm=SHA-256", "Digestrealm=\"a\", nonce=\"n\""};
    for (const char* c : refused) {
        rtsp_auth x;
        EXPECT_EQ(x.challenge(c), -1) << c;
        EXPECT_FALSE(x.enabled) << c;
    }
    EXPECT_EQ(rtsp_md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

namespace {

// what a connection does with its input ring, for the load routine
struct RingFeed {
    ring_buffer ring;
    RTSPDecoder decoder;
    // Packages belong to the caller and are deleted until the queue returns null; frames are
    // cleared too, so what remains between rounds is the decoder's own buffer. kContinue becomes 0
    // because an unfinished unit is no error for the load routine; other codes pass through.
    int parse_data() {
        const int rc = decoder.putData(ring);
        while (RTSPPackage* p = decoder.getPacket()) delete p;
        decoder.clear_frames();
        return rc == kContinue ? 0 : rc;
    }
};

}  // namespace

// Random bytes never grow the decoder past its limits: they are refused
// within a few rounds, whatever the seed.
TEST(RtspDecoder, RandomInputIsRefusedBounded) {
    // The seeds are fixed, so a failure can be repeated from the number it prints.
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        RingFeed feed;
        feed.ring.inital(1024);
        feed.decoder.set_max(8192);
        const int rc = rtsp_data_random(&feed, feed.ring, 64, seed);
        EXPECT_TRUE(rc == kRefused || rc == kRtspFrameTooLong) << seed << " " << rc;
        // The bound is the sum of a header block at its limit, the largest body and another 8192
        // bytes: 81920 in all.
        EXPECT_LE(feed.decoder.getBuffer().size(), 8192u + 65536u + 8192u) << seed;
    }
}
