/*
 * Checks RTMPDecoder from the wire side: helpers build RTMP chunks as byte strings, the bytes go
 * into a ring_buffer, and parse() pulls finished messages out of it and hands them to
 * Collector::handle_rtmp(). Expected bytes come from two sources, the hand-written chunk() for
 * exact control of headers and RTMPEncoder through encode() for round trips. Both ring and decoder
 * keep state between calls, so a message may arrive over several feeds, and a test that needs a
 * fresh start makes its own pair. The assertions cover what was delivered and also what the
 * decoder still holds or reserves, and which error text a failure leaves.
 */
#include "rtmp/chunk_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "rtmp/rtmp_encoder.h"

namespace {

// A copy of one delivered message. The body is copied out because the payload may be released or
// reused before a test looks at it.
struct Msg {
    uint32_t csid;
    uint8_t type;
    uint32_t stream_id;
    uint32_t timestamp;
    std::string body;
    uint8_t kind;
};

// An owner like the session: records messages, applies Set Chunk Size as the
// session does, and takes media payloads.
class Collector : public RTMPDecoder {
public:
    // Called by the decoder once a message is complete, with `current` pointing at its chunk
    // stream. Returning false makes parse() fail. The message is recorded before any check, so a
    // refused or malformed one still shows up in msgs.
    bool handle_rtmp() override {
        RTMPStream* s = current;
        SharedBuffer* p = s->payload;
        uint32_t csid = 0;
        // The stream object is matched by address against the map, since the id is the map's key.
        for (auto& kv : streams)
            if (&kv.second == s) csid = kv.first;
        msgs.push_back({csid, s->msg_type, s->msg_stream_id, static_cast<uint32_t>(s->timestamp),
                        std::string(p->data ? p->data : "", p->length), p->kind});
        if (s->msg_type == 1) {
            if (p->length < 4) {
                error = " not enough size(inchunk size)";
                return false;
            }
            // Big-endian value, read through unsigned bytes so that a byte of 0x80 or more is not
            // sign-extended: 00 00 10 00 gives 0x1000, or 4096.
            const auto* b = reinterpret_cast<const uint8_t*>(p->data);
            uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
            // Accepted sizes are 1 to 16777215. Zero would leave chunks that carry no data, and
            // 16777216 is the first value refused at the top.
            if (v == 0 || v > 0xFFFFFF) {
                error = " bad inchunk size " + std::to_string(v);
                return false;
            }
            // Takes effect while parse() is still running, so the next chunk in the same ring is
            // already cut by the new size.
            in_chunk_size = static_cast<int>(v);
        }
        // Leaves before the media branch below, so a refused payload has not been taken and
        // remains the decoder's to release.
        if (refuse) return false;
        // Audio (8) and video (9) payloads pass to the owner on success. They go back to the
        // shared pool when there is one and are deleted otherwise; payloads of other types are
        // left to the decoder.
        if (s->msg_type == 8 || s->msg_type == 9) {
            if (app_pool)
                app_pool->put_cache(p);
            else
                delete p;
        }
        return true;
    }
    std::vector<Msg> msgs;
    bool refuse{false};
};

// The low n bytes of v, highest first: be(5, 3) gives 00 00 05. Anything above those n bytes is
// dropped, so callers must keep v in range.
std::string be(uint32_t v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

// Basic header in one, two or three bytes. Form 0 picks the shortest that fits; a caller can force
// a longer one, as ids 64 to 319 can be written in both the two-byte and three-byte forms.
std::string basic(int fmt, uint32_t csid, int form = 0) {
    if (form == 0) form = csid <= 63 ? 1 : (csid <= 319 ? 2 : 3);
    std::string s;
    if (form == 1) {
        s.push_back(static_cast<char>((fmt << 6) | csid));
    } else if (form == 2) {
        // Low six bits of zero announce the two-byte form, and a low value of 1 the three-byte
        // form below. Both store csid - 64, so 319 becomes 255.
        s.push_back(static_cast<char>(fmt << 6));
        s.push_back(static_cast<char>(csid - 64));
    } else {
        s.push_back(static_cast<char>((fmt << 6) | 1));
        // The three-byte form puts the low byte first: 320 - 64 = 256 is sent as 00 01, and 65599
        // as FF FF.
        s.push_back(static_cast<char>((csid - 64) & 0xFF));
        s.push_back(static_cast<char>((csid - 64) >> 8));
    }
    return s;
}

// One chunk with a header of the given type; ts >= 0xFFFFFF goes extended.
std::string chunk(int fmt, uint32_t csid, uint32_t ts, uint32_t len, uint8_t type, uint32_t sid,
                  const std::string& data, int form = 0) {
    // Type 0 sends all fields, type 1 drops the stream id, type 2 keeps only the time and type 3
    // has none of them. Arguments a type does not send are ignored, hence the zeros in many calls.
    // Nothing ties data to len or to the chunk size; the caller must cut the payload itself.
    std::string s = basic(fmt, csid, form);
    const bool ext = ts >= 0xFFFFFF;
    if (fmt <= 2) s += be(ext ? 0xFFFFFF : ts, 3);
    if (fmt <= 1) {
        s += be(len, 3);
        s.push_back(static_cast<char>(type));
    }
    if (fmt == 0)
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((sid >> (8 * i)) & 0xFF));
    // Follows the header for type 3 as well, so a continuation carries the extended time only if
    // its caller passes ts again.
    if (ext) s += be(ts, 4);
    return s + data;
}

std::string encode(uint32_t csid, uint8_t type, uint32_t sid, uint32_t ts, uint32_t chunk_size,
                   const std::string& body) {
    RTMPEncoder enc;
    enc.msg_type = type;
    enc.msg_stream_id = sid;
    enc.timestamp = ts;
    enc.chunk_stream_id = csid;
    enc.chunk_size = chunk_size;
    Ferrolite::tcp_send_data block;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns a string.
    EXPECT_EQ(enc.out_data(static_cast<uint32_t>(body.size()), body.data(), &block), 0);
    return std::string(block.data ? block.data : "", static_cast<size_t>(block.length));
}

// Repeatable noise: the same n and seed give the same bytes. The unsigned arithmetic wraps by
// definition, and the top byte is used because the low bits of such a generator repeat after short
// cycles.
std::string body_of(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        s[i] = static_cast<char>(seed >> 24);
    }
    return s;
}

class ChunkDecoder : public ::testing::Test {
protected:
    void SetUp() override { ring.inital(256); }
    // Bytes that parse() cannot use yet stay in the ring, and the next call adds to them. A return
    // of 0 means no error, not that a message was completed.
    int feed(const std::string& bytes) {
        ring.append(bytes.data(), static_cast<int>(bytes.size()));
        return dec.parse(ring);
    }
    // fed in pieces, parsing after each: every wait point is crossed
    int feed_pieces(const std::string& bytes, size_t step) {
        for (size_t i = 0; i < bytes.size(); i += step) {
            int rc = feed(bytes.substr(i, step));
            if (rc != 0) return rc;
        }
        return 0;
    }
    ring_buffer ring;
    Collector dec;
};

TEST_F(ChunkDecoder, BasicHeaderForms) {
    struct Case {
        uint32_t csid;
        int form;
    } cases[] = {{2, 1}, {63, 1}, {64, 2}, {319, 2}, {64, 3}, {320, 3}, {65599, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.csid) + " form " + std::to_string(c.form));
        Collector d;
        ring_buffer r;
        r.inital(64);
        // Twelve header bytes with the one-byte form, plus three of payload. The two longer forms
        // add one or two bytes.
        std::string bytes = chunk(0, c.csid, 5, 3, 20, 0, "abc", c.form);
        // every proper prefix waits and leaves the ring as it was
        for (size_t i = 1; i < bytes.size(); ++i) {
            ring_buffer p;
            p.inital(64);
            p.append(bytes.data(), static_cast<int>(i));
            // The same decoder sees each prefix in a new ring and afterwards the whole chunk, so a
            // wait must leave nothing behind in the decoder either; exactly one message may come
            // out at the end.
            ASSERT_EQ(d.parse(p), 0);
            ASSERT_EQ(p.stored, static_cast<int32_t>(i));
        }
        r.append(bytes.data(), static_cast<int>(bytes.size()));
        ASSERT_EQ(d.parse(r), 0) << d.error;
        ASSERT_EQ(d.msgs.size(), 1u);
        EXPECT_EQ(d.msgs[0].csid, c.csid);
        EXPECT_EQ(d.msgs[0].body, "abc");
        EXPECT_EQ(r.stored, 0);
    }
}

TEST_F(ChunkDecoder, RoundTripsChunkSizesAndTimestamps) {
    const uint32_t sizes[] = {128, 4096, 60000};
    // 0xFFFFFE is the last time that fits the 24-bit field, and 0xFFFFFF the first to need the
    // extended one.
    const uint32_t stamps[] = {0, 40, 0xFFFFFE, 0xFFFFFF, 0x1000000, 0xFFFFFFF0};
    const uint32_t csids[] = {2, 6, 7, 63};
    // Lengths lie on and around the edges of a 128-byte chunk, one byte over a 4096-byte chunk,
    // and at 130000, which takes three chunks of 60000, 60000 and 10000.
    const size_t lengths[] = {1, 127, 128, 129, 4097, 130000};
    dec.set_max_message_size(static_cast<uint32_t>(Config::mRtmpMaxSize));
    unsigned seed = 1;
    for (uint32_t cs : sizes) {
        dec.in_chunk_size = static_cast<int>(cs);
        for (uint32_t ts : stamps) {
            for (uint32_t csid : csids) {
                for (size_t len : lengths) {
                    SCOPED_TRACE(::testing::Message() << "chunk " << cs << " ts " << ts << " csid " << csid
                                                      << " len " << len);
                    dec.msgs.clear();
                    const uint8_t type = csid == 6 ? 8 : (csid == 7 ? 9 : 20);
                    std::string body = body_of(len, seed++);
                    std::string wire = encode(csid, type, 1, ts, cs, body);
                    // 997 is prime and shares no factor with the chunk sizes, so the cuts fall at
                    // shifting places in headers and payloads. The decoder is reused from case to
                    // case, so leftovers of one message would spoil the next.
                    ASSERT_EQ(feed_pieces(wire, 997), 0) << dec.error;
                    ASSERT_EQ(dec.msgs.size(), 1u);
                    const Msg& m = dec.msgs[0];
                    EXPECT_EQ(m.csid, csid);
                    EXPECT_EQ(m.type, type);
                    EXPECT_EQ(m.stream_id, 1u);
                    EXPECT_EQ(m.timestamp, ts);
                    EXPECT_EQ(m.kind, type == 20 ? 0 : 2);
                    ASSERT_EQ(m.body, body);
                    EXPECT_EQ(ring.stored, 0);
                    EXPECT_EQ(dec.buffered_bytes(), 0u);
                }
            }
        }
    }
    EXPECT_EQ(dec.largest_message, 130000);
}

TEST_F(ChunkDecoder, InterleavedChunkStreamsReassembleApart) {
    // 300 bytes split as 128, 128 and 44, and 200 as 128 and 72. The video ends in the fourth
    // chunk and the audio in the fifth, so delivery follows completion, not the order in which the
    // messages began.
    std::string a = body_of(300, 3), v = body_of(200, 4);
    std::string wire = chunk(0, 6, 10, 300, 8, 1, a.substr(0, 128)) + chunk(0, 7, 20, 200, 9, 1, v.substr(0, 128)) +
                       chunk(3, 6, 0, 0, 0, 0, a.substr(128, 128)) + chunk(3, 7, 0, 0, 0, 0, v.substr(128)) +
                       chunk(3, 6, 0, 0, 0, 0, a.substr(256));
    ASSERT_EQ(feed(wire), 0) << dec.error;
    ASSERT_EQ(dec.msgs.size(), 2u);
    EXPECT_EQ(dec.msgs[0].csid, 7u);
    EXPECT_EQ(dec.msgs[0].body, v);
    EXPECT_EQ(dec.msgs[0].timestamp, 20u);
    EXPECT_EQ(dec.msgs[1].body, a);
    EXPECT_EQ(dec.msgs[1].timestamp, 10u);
}

TEST_F(ChunkDecoder, CompressedHeadersCarryDeltas) {
    std::string wire = chunk(0, 5, 1000, 2, 18, 1, "m0") + chunk(1, 5, 33, 3, 18, 0, "m1x") +
                       chunk(2, 5, 40, 0, 0, 0, "m2y") + chunk(3, 5, 0, 0, 0, 0, "m3z");
    ASSERT_EQ(feed(wire), 0) << dec.error;
    ASSERT_EQ(dec.msgs.size(), 4u);
    // The first time is absolute; then 33 and 40 are added to give 1033 and 1073. The type 3 chunk
    // starts a new message and repeats the last delta, 40, giving 1113. It also inherits the
    // length of 3, the type and the stream id.
    const uint32_t want[] = {1000, 1033, 1073, 1113};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(dec.msgs[i].timestamp, want[i]) << i;
        EXPECT_EQ(dec.msgs[i].type, 18);
        EXPECT_EQ(dec.msgs[i].stream_id, 1u);
    }
    EXPECT_EQ(dec.msgs[3].body, "m3z");
}

TEST_F(ChunkDecoder, ExtendedTimestampOnType3) {
    // hand-built, so the continuation's 4 bytes are the decoder's to skip
    std::string body = body_of(300, 9);
    const uint32_t ts = 0x12345678;
    // Continuations repeat the four time bytes before their data. If the decoder did not skip them
    // they would land in the body, and if it added them as a delta the timestamp would be wrong.
    std::string wire = chunk(0, 4, ts, 300, 9, 1, body.substr(0, 128)) + chunk(3, 4, ts, 0, 0, 0, body.substr(128, 128)) +
                       chunk(3, 4, ts, 0, 0, 0, body.substr(256));
    ASSERT_EQ(feed_pieces(wire, 5), 0) << dec.error;
    ASSERT_EQ(dec.msgs.size(), 1u);
    EXPECT_EQ(dec.msgs[0].timestamp, ts);
    EXPECT_EQ(dec.msgs[0].body, body);
}

TEST_F(ChunkDecoder, ZeroLengthMessageCompletesOnce) {
    // With no payload to wait for, the 12 header bytes alone must complete the message.
    ASSERT_EQ(feed(chunk(0, 3, 7, 0, 20, 0, "")), 0);
    ASSERT_EQ(dec.msgs.size(), 1u);
    EXPECT_TRUE(dec.msgs[0].body.empty());
    EXPECT_EQ(ring.stored, 0);
}

TEST_F(ChunkDecoder, PartialChunkStaysInRing) {
    std::string wire = chunk(0, 3, 0, 10, 20, 0, "0123456789");
    // 15 bytes are the 12-byte header and three of the ten payload bytes. The header is not
    // consumed on its own, so all 15 remain.
    ASSERT_EQ(feed(wire.substr(0, 15)), 0);
    EXPECT_EQ(ring.stored, 15);
    EXPECT_TRUE(dec.msgs.empty());
    ASSERT_EQ(feed(wire.substr(15)), 0);
    ASSERT_EQ(dec.msgs.size(), 1u);
    EXPECT_EQ(dec.msgs[0].body, "0123456789");
}

// The limit is inclusive: 65536 passes and 65537 fails. The first two cases leave the limit unset,
// which checks the value a decoder starts with.
TEST_F(ChunkDecoder, MessageOverLimitFailsAtFirstChunk) {
    struct Case {
        uint32_t limit;
        uint32_t length;
        bool ok;
    } cases[] = {{RTMPDecoder::kPreConnectMaxSize, 65536, true},
                 {RTMPDecoder::kPreConnectMaxSize, 65537, false},
                 {1048576, 1048576, true},
                 {1048576, 1048577, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Collector d;
        ring_buffer r;
        r.inital(64);
        if (c.limit != RTMPDecoder::kPreConnectMaxSize) d.set_max_message_size(c.limit);
        // the header alone decides: no data has been sent yet
        std::string head = chunk(0, 3, 0, c.length, 20, 0, "");
        r.append(head.data(), static_cast<int>(head.size()));
        EXPECT_EQ(d.parse(r), c.ok ? 0 : -1);
        if (!c.ok) { EXPECT_EQ(d.error, "payload too big(" + std::to_string(c.length) + ")"); }
        EXPECT_EQ(d.buffered_bytes(), 0u);
    }
}

TEST_F(ChunkDecoder, DeclaredLengthAloneReservesNothing) {
    dec.set_max_message_size(static_cast<uint32_t>(Config::mRtmpMaxSize));
    // the largest length a header can declare, then one chunk and silence
    ASSERT_EQ(feed(chunk(0, 6, 0, 0xFFFFFF, 8, 1, body_of(128, 1))), 0);
    EXPECT_EQ(dec.buffered_bytes(), 128u);
    // Reserved space may be at most twice what has arrived: 256 for the first 128 bytes, and 5376
    // once 21 chunks have brought 2688.
    EXPECT_LE(dec.reserved_bytes(), 256u);
    // growth follows the data, not the declaration
    for (int i = 0; i < 20; ++i) ASSERT_EQ(feed(chunk(3, 6, 0, 0, 0, 0, body_of(128, 2))), 0);
    EXPECT_EQ(dec.buffered_bytes(), 21u * 128);
    EXPECT_LE(dec.reserved_bytes(), 2u * 21 * 128);
}

// Declared lengths that never arrive: what the decoder holds and reserves
// follows the bytes received, on any chunk size and number of streams.
TEST_F(ChunkDecoder, StorageFollowsArrivedBytes) {
    struct Case {
        const char* what;
        int chunk_size;
        int streams;
        size_t sent;  // payload bytes per stream after the header
        size_t held;  // bytes the decoder then holds in all
    } cases[] = {
        // a chunk is taken once whole: the byte waits in the ring
        {"seven largest commands, a byte each", 128, 7, 1, 0},
        {"seven largest commands, one chunk each", 128, 7, 128, 7 * 128},
        {"largest chunk size, part of a chunk", 0xFFFFFF, 7, 5000, 0},
        {"64 KiB chunks, three chunks of two streams", 65536, 2, 3 * 65536, 2 * 3 * 65536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Collector d;
        d.set_max_message_size(static_cast<uint32_t>(Config::mRtmpMaxSize));
        d.in_chunk_size = c.chunk_size;
        ring_buffer in;
        in.inital(256);
        std::string bytes;
        for (int k = 0; k < c.streams; ++k) {
            const uint32_t cs = 4 + static_cast<uint32_t>(k);
            const size_t first = std::min<size_t>(c.sent, static_cast<size_t>(c.chunk_size));
            // Where a stream sends less than a chunk, the following headers count as payload of
            // the first one. Seven streams of 13 bytes make 91, short of the 140 that the first
            // chunk needs, so nothing is taken.
            bytes += chunk(0, cs, 0, 0xFFFFFF, 20, 0, body_of(first, cs));
            for (size_t at = first; at < c.sent; at += static_cast<size_t>(c.chunk_size))
                bytes += chunk(3, cs, 0, 0, 0, 0, body_of(std::min<size_t>(c.sent - at, c.chunk_size), cs));
        }
        ASSERT_TRUE(in.append(bytes.data(), static_cast<int>(bytes.size())));
        ASSERT_EQ(d.parse(in), 0) << d.error;
        EXPECT_EQ(d.buffered_bytes(), c.held);
        // With nothing held the bound is zero, so a header still waiting for its chunk may not
        // reserve anything.
        EXPECT_LE(d.reserved_bytes(), 2 * c.held);
        // what is not taken yet is the part of a chunk still coming
        EXPECT_EQ(static_cast<size_t>(in.stored), c.held ? 0 : bytes.size());
        EXPECT_TRUE(d.msgs.empty());
    }
}

// A rare large command does not leave its storage behind for reuse.
TEST_F(ChunkDecoder, LargeCommandStorageIsNotKept) {
    dec.set_max_message_size(static_cast<uint32_t>(Config::mRtmpMaxSize));
    // The small command runs first so that a buffer is already cached when the large one arrives;
    // the cache must not then hold a buffer grown past kKeptPayload.
    for (const size_t n : {size_t{200}, size_t{300000}}) {
        ASSERT_EQ(feed(encode(3, 20, 0, 0, 128, body_of(n, 9))), 0);
        ASSERT_EQ(dec.msgs.size(), 1u);
        EXPECT_EQ(dec.msgs[0].body.size(), n);
        dec.msgs.clear();
        EXPECT_GE(dec.own_cache.cache.count(), n < RTMPDecoder::kKeptPayload ? 1 : 0);
        std::vector<SharedBuffer*> kept;
        // The count is read once and the buffers are put back only after the loop, since returning
        // one at once could hand the same buffer out again. Putting them back returns them to the
        // cache that owns them.
        for (int32_t i = dec.own_cache.cache.count(); i > 0; --i) {
            SharedBuffer* b = dec.own_cache.cache.get_cache();
            EXPECT_LE(b->capacity, RTMPDecoder::kKeptPayload) << n;
            kept.push_back(b);
        }
        for (SharedBuffer* b : kept) dec.own_cache.cache.put_cache(b);
    }
}

TEST_F(ChunkDecoder, UnfinishedMessagesAreCappedTogether) {
    dec.set_max_message_size(4096);
    dec.in_chunk_size = 1000;
    // Each message is within the limit at 4000 bytes, and the four parts together hold 4000 of the
    // 4096 allowed. The fifth part would make 5000, and that sum, not the declared length, is in
    // the error. That part is audio, so the cap spans media and commands.
    for (uint32_t cs = 2; cs < 6; ++cs) ASSERT_EQ(feed(chunk(0, cs, 0, 4000, 20, 0, body_of(1000, cs))), 0);
    EXPECT_EQ(dec.buffered_bytes(), 4000u);
    EXPECT_EQ(feed(chunk(0, 6, 0, 4000, 8, 1, body_of(1000, 6))), -1);
    EXPECT_EQ(dec.error, "payload too big(5000)");
}

TEST_F(ChunkDecoder, ChunkStreamCountIsBounded) {
    for (uint32_t i = 0; i < RTMPDecoder::kMaxChunkStreams; ++i)
        ASSERT_EQ(feed(chunk(0, 2 + i * 7, 0, 1, 20, 0, "x")), 0) << i;
    EXPECT_EQ(dec.chunk_stream_count(), RTMPDecoder::kMaxChunkStreams);
    // a known stream still works, a new one fails the connection
    ASSERT_EQ(feed(chunk(0, 2, 0, 1, 20, 0, "y")), 0);
    EXPECT_EQ(feed(chunk(0, 1000, 0, 1, 20, 0, "z")), -1);
    EXPECT_EQ(dec.error, "bad rtmp chunk");
}

TEST_F(ChunkDecoder, SetChunkSizeAppliesToFollowingChunks) {
    struct Case {
        uint32_t value;
        const char* reason;  // null: accepted
    } cases[] = {{1, nullptr},
                 {4096, nullptr},
                 {16777215, nullptr},
                 {0, " bad inchunk size 0"},
                 {16777216, " bad inchunk size 16777216"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Collector d;
        ring_buffer r;
        r.inital(64);
        std::string body = body_of(3000, c.value);
        // the new size is in force for the next chunk of the same read
        std::string wire = chunk(0, 2, 0, 4, 1, 0, be(c.value, 4)) +
                           encode(3, 20, 0, 0, c.reason ? 128 : (c.value > 3000 ? 3000 : c.value), body);
        // A size of 1 is written by hand: three chunks of one byte each must join into "abc".
        if (c.value == 1) {
            wire = chunk(0, 2, 0, 4, 1, 0, be(1, 4)) + chunk(0, 3, 0, 3, 20, 0, "a") + chunk(3, 3, 0, 0, 0, 0, "b") +
                   chunk(3, 3, 0, 0, 0, 0, "c");
            body = "abc";
        }
        r.append(wire.data(), static_cast<int>(wire.size()));
        int rc = d.parse(r);
        if (c.reason) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(d.error, c.reason);
            EXPECT_EQ(d.msgs.size(), 1u);
        } else {
            ASSERT_EQ(rc, 0) << d.error;
            EXPECT_EQ(d.in_chunk_size, static_cast<int>(c.value));
            ASSERT_EQ(d.msgs.size(), 2u);
            EXPECT_EQ(d.msgs[1].body, body);
        }
    }
    Collector d;
    ring_buffer r;
    r.inital(64);
    // The explicit length matters, as the literal starts with zero bytes and would otherwise give
    // an empty string.
    std::string shortmsg = chunk(0, 2, 0, 3, 1, 0, std::string("\0\0\x10", 3));
    r.append(shortmsg.data(), static_cast<int>(shortmsg.size()));
    EXPECT_EQ(d.parse(r), -1);
    EXPECT_EQ(d.error, " not enough size(inchunk size)");
}

TEST_F(ChunkDecoder, NewHeaderOfOtherTypeMidMessageIsBadStream) {
    ASSERT_EQ(feed(chunk(0, 6, 0, 300, 8, 1, body_of(128, 1))), 0);
    EXPECT_EQ(feed(chunk(0, 6, 0, 300, 9, 1, body_of(128, 2))), -1);
    EXPECT_EQ(dec.error, "bad stream");
    // The 128 bytes already gathered for the audio message must be dropped along with the failure.
    EXPECT_EQ(dec.buffered_bytes(), 0u);
}

TEST_F(ChunkDecoder, LengthRaisedMidMessageIsStillBounded) {
    ASSERT_EQ(feed(chunk(0, 3, 0, 200, 20, 0, body_of(128, 1))), 0);
    // A type 1 header in the middle of a message replaces the length, so the limit has to be
    // checked again there and not just at the first chunk. The type stays 20, which keeps this
    // apart from the "bad stream" case.
    EXPECT_EQ(feed(chunk(1, 3, 0, 0x100000, 20, 0, body_of(128, 2))), -1);
    EXPECT_EQ(dec.error, "payload too big(1048576)");
}

TEST_F(ChunkDecoder, RefusedMessageEndsParsing) {
    dec.refuse = true;
    SharedBufferCache pool;
    dec.set_sharedbuffer(&pool);
    // Both messages are in one read, so a single recorded message shows that parsing stopped at
    // the refusal.
    EXPECT_EQ(feed(chunk(0, 6, 0, 4, 8, 1, "aaaa") + chunk(0, 3, 0, 1, 20, 0, "b")), -1);
    EXPECT_EQ(dec.msgs.size(), 1u);
    // the refused audio payload went back to the stream's pool
    EXPECT_EQ(pool.recv_min.count(), 1);
}

TEST_F(ChunkDecoder, MediaComesFromTheStreamPool) {
    SharedBufferCache pool;
    // Leaves exactly one buffer in the pool. If the decoder allocated its own payload instead of
    // taking this one, the owner's return would bring the final count to two.
    SharedBuffer* seeded = pool.get_cache(10);
    pool.put_cache(seeded);
    dec.set_sharedbuffer(&pool);
    ASSERT_EQ(feed(chunk(0, 6, 0, 4, 8, 1, "aaaa")), 0);
    ASSERT_EQ(dec.msgs.size(), 1u);
    EXPECT_EQ(dec.msgs[0].kind, 2);
    // taken from the pool, then given back by the owner
    EXPECT_EQ(pool.recv_min.count(), 1);
}

}  // namespace
