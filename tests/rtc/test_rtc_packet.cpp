// Classifier, RTCP walk, RTP rewrite, key-frame cache and pacing, report
// rule and the RFC 4571 framer.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ring_buffer.h"
#include "rtc/rtc_packet.h"

using rtc_packet::kind;

namespace {

// The given bytes followed by zeros up to `size`. The size must be no smaller than the list, as
// nothing stops the loop from writing past the end.
std::vector<uint8_t> bytes(std::initializer_list<int> head, size_t size) {
    std::vector<uint8_t> v(size, 0);
    size_t i = 0;
    for (int b : head) v[i++] = static_cast<uint8_t>(b);
    return v;
}

// A binding request with the magic cookie 0x2112A442 in bytes 4 to 7, by which STUN is told from
// other packets.
std::vector<uint8_t> stun(size_t size) { return bytes({0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}, size); }

// Sequence in bytes 2 and 3, timestamp in bytes 4 to 7, both big-endian. The marker is clear, the
// payload type is 96 and the SSRC is zero unless a test writes it.
std::vector<uint8_t> rtp(int seq, int ts, size_t size = 100) {
    return bytes({0x80, 96, seq >> 8, seq & 0xFF, (ts >> 24) & 0xFF, (ts >> 16) & 0xFF, (ts >> 8) & 0xFF, ts & 0xFF},
                 size);
}

}  // namespace

// The pairs of rows sit on both sides of each border: 20 bytes for STUN, 12 for RTP, 13 for DTLS,
// first byte 63 or 64, and second byte 223 or 224. RTCP has to be tried before RTP, because both
// begin with 0x80: a second byte of 200 would otherwise read as marker plus payload type 72.
TEST(RtcPacketClassify, FirstBytesTable) {
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        kind want;
    } cases[] = {
        {"stun 19 bytes", stun(19), kind::other},
        {"stun 20 bytes", stun(20), kind::stun},
        {"stun first byte 3", bytes({3, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42}, 20), kind::other},
        {"stun wrong cookie", bytes({0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x43}, 20), kind::other},
        {"sender report", bytes({0x80, 200}, 28), kind::rtcp},
        {"rtcp 4 bytes", bytes({0x80, 192}, 4), kind::rtcp},
        {"rtcp type 223", bytes({0x80, 223}, 8), kind::rtcp},
        {"type 224 is rtp", bytes({0x80, 224}, 12), kind::rtp},
        {"rtp pt 96", bytes({0x80, 96}, 12), kind::rtp},
        {"rtp 0x90 12 bytes", bytes({0x90, 0}, 12), kind::rtp},
        {"rtp 11 bytes", bytes({0x80, 96}, 11), kind::other},
        {"rtcp-looking 12 bytes of 0x80 0xC8", bytes({0x80, 0xC8}, 12), kind::rtcp},
        {"dtls handshake 13", bytes({22, 0xFE, 0xFD}, 13), kind::dtls},
        {"dtls handshake 12", bytes({22, 0xFE, 0xFD}, 12), kind::other},
        {"dtls 63", bytes({63}, 13), kind::dtls},
        {"64 is nothing", bytes({64}, 13), kind::other},
        {"192 is nothing", bytes({192, 200}, 28), kind::other},
        {"empty", {}, kind::other},
    };
    for (const Case& c : cases) EXPECT_EQ(rtc_packet::classify(c.data.data(), c.data.size()), c.want) << c.name;
}

TEST(RtcPacketRtcpWalk, StopsAtTheFirstBadPacket) {
    // SR (28 bytes) + PSFB PLI (12 bytes) + RR header claiming more than is left
    std::vector<uint8_t> compound = bytes({0x80, 200, 0, 6}, 28);
    // The length field counts 32-bit words less one, so 2 stands for (2 + 1) * 4 = 12 bytes, and
    // the 6 of the sender report above stands for 28.
    auto pli = bytes({0x81, 206, 0, 2}, 12);
    compound.insert(compound.end(), pli.begin(), pli.end());
    // Claims (7 + 1) * 4 = 32 bytes where 8 are left. The walk must stop there without calling
    // back, and the two packets before it still count.
    auto bad = bytes({0x81, 201, 0, 7}, 8);
    compound.insert(compound.end(), bad.begin(), bad.end());
    std::vector<std::pair<int, size_t>> seen;
    EXPECT_EQ(rtc_packet::rtcp_walk(compound.data(), compound.size(),
                                    [&](uint8_t*, size_t len, int type) { seen.push_back({type, len}); }),
              2);
    EXPECT_EQ(seen, (std::vector<std::pair<int, size_t>>{{200, 28}, {206, 12}}));
    // not RTCP at all, or a 3-byte tail
    auto junk = bytes({0x40, 200, 0, 0}, 8);
    // The first byte 0x40 carries version 1 instead of 2, so not even one packet is counted. The
    // callback may be empty when only the count is wanted.
    EXPECT_EQ(rtc_packet::rtcp_walk(junk.data(), junk.size(), nullptr), 0);
    auto tail = bytes({0x80, 201, 0, 0, 0x80, 201, 0}, 7);
    // The first four bytes are a whole packet with length field 0. The three after it are too few
    // for another header.
    EXPECT_EQ(rtc_packet::rtcp_walk(tail.data(), tail.size(), nullptr), 1);
}

// The second byte holds the marker in its top bit and the payload type in the other seven. So 0x80
// | 111 becomes 0x80 | 109, and a payload type of 0xFF is cut to 0x7F before the marker is put
// back. Lengths from 12 to 2047 are taken.
TEST(RtcPacketRewrite, PayloadTypeAndSsrcOnlyTable) {
    struct Case {
        const char* name;
        int first, second;
        uint8_t pt;
        int length;
        bool ok;
        int want_second;
    } cases[] = {
        {"marker kept, audio 111 -> 109", 0x80, 0x80 | 111, 109, 100, true, 0x80 | 109},
        {"no marker, video 96 -> 102", 0x80, 96, 102, 100, true, 102},
        {"pt masked to 7 bits", 0x90, 0x80, 0xFF, 12, true, 0xFF},
        {"2047 bytes sent", 0x80, 96, 96, 2047, true, 96},
        {"2048 bytes refused", 0x80, 96, 96, 2048, false, 0},
        {"11 bytes refused", 0x80, 96, 96, 11, false, 0},
    };
    for (const Case& c : cases) {
        // The filler is not zero, while the output buffer starts as zeros, so a payload byte that
        // was not copied shows up.
        std::vector<uint8_t> in(static_cast<size_t>(c.length), 0x5A);
        if (c.length >= 12) {
            in[0] = static_cast<uint8_t>(c.first);
            in[1] = static_cast<uint8_t>(c.second);
            in[2] = 0x12, in[3] = 0x34;                          // sequence
            in[4] = 1, in[5] = 2, in[6] = 3, in[7] = 4;          // timestamp
            in[8] = 9, in[9] = 9, in[10] = 9, in[11] = 9;        // SSRC
        }
        const std::vector<uint8_t> before = in;
        std::vector<uint8_t> out(rtc_packet::kMaxRtp + rtc_packet::kSrtpTrailer, 0);
        EXPECT_EQ(rtc_packet::rewrite_rtp(in.data(), c.length, c.pt, 0xA1B2C3D4, out.data()), c.ok) << c.name;
        // The input may not be changed: the same packet can then be rewritten again with another
        // payload type and SSRC.
        EXPECT_EQ(in, before) << c.name;
        if (!c.ok) continue;
        EXPECT_EQ(out[0], in[0]) << c.name;
        EXPECT_EQ(out[1], c.want_second) << c.name;
        // Sequence and timestamp pass through unchanged; the rewrite touches the payload type and
        // the SSRC, which is written big-endian.
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + 2, out.begin() + 8), std::vector<uint8_t>(in.begin() + 2, in.begin() + 8))
            << c.name;
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + 8, out.begin() + 12), (std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0xD4}))
            << c.name;
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + 12, out.begin() + c.length),
                  std::vector<uint8_t>(in.begin() + 12, in.end()))
            << c.name;
    }
}

namespace {

using B = std::vector<uint8_t>;

// an RTP header (X set when ext is not empty), ext block words, payload
B with_ext(uint16_t profile, const B& elements, const B& payload, int csrcs = 0) {
    // The low four bits of the first byte count the CSRCs and 0x10 is the X bit. The SSRC is fixed
    // at 7.
    B p = {uint8_t(0x80 | csrcs | (elements.empty() ? 0 : 0x10)), 96, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7};
    for (int i = 0; i < csrcs * 4; ++i) p.push_back(uint8_t(0xC0 + i));
    if (!elements.empty()) {
        // An extension block is measured in whole words, so the elements are filled up with zero
        // bytes: five bytes become eight, and the word count written below is 2.
        B e = elements;
        while (e.size() % 4) e.push_back(0);
        p.push_back(uint8_t(profile >> 8));
        p.push_back(uint8_t(profile));
        p.push_back(0);
        p.push_back(uint8_t(e.size() / 4));
        p.insert(p.end(), e.begin(), e.end());
    }
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

}  // namespace

// In the one-byte form the high half of an element's first byte is the id and the low half its
// length less one: 0x31 is id 3 with two bytes and becomes 0x21. The two-byte form has id and
// length in a byte each, so {20, 2} becomes {5, 2}. Padding between elements is not carried over,
// and a block left without elements goes away with its X bit.
TEST(RtcPacketExtensions, RenumberedByTheMapTable) {
    // Indexed by the id in the incoming packet; the value is the id to write. An id left at 0 is
    // not known to the receiver and its element is dropped.
    rtc_packet::ext_map map;
    map.to[1] = 1;   // mid keeps its id
    map.to[3] = 2;   // audio level: 3 -> 2
    map.to[4] = 10;  // 4 -> 10
    map.to[20] = 5;  // two-byte only
    map.to[2] = 20;  // beyond the one-byte form
    const B pay = {'p', 'a', 'y'};
    struct Case {
        const char* name;
        B in;
        B out;  // empty: -1
    } cases[] = {
        {"no extension: untouched", with_ext(0xBEDE, {}, pay), with_ext(0xBEDE, {}, pay)},
        {"one-byte, ids mapped", with_ext(0xBEDE, {0x10, 'a', 0x31, 'l', 'v'}, pay),
         with_ext(0xBEDE, {0x10, 'a', 0x21, 'l', 'v'}, pay)},
        {"unknown id dropped, block shrinks", with_ext(0xBEDE, {0x63, 's', 'e', 'n', 'd', 0x40, 'x'}, pay),
         with_ext(0xBEDE, {0xA0, 'x'}, pay)},
        {"padding between elements", with_ext(0xBEDE, {0x10, 'a', 0, 0, 0x40, 'x'}, pay),
         with_ext(0xBEDE, {0x10, 'a', 0xA0, 'x'}, pay)},
        {"nothing left: no block, X cleared", with_ext(0xBEDE, {0x53, 'a', 'b', 'c', 'd'}, pay),
         with_ext(0xBEDE, {}, pay)},
        {"with CSRCs", with_ext(0xBEDE, {0x30, 'l'}, pay, 2), with_ext(0xBEDE, {0x20, 'l'}, pay, 2)},
        {"two-byte form", with_ext(0x1000, {20, 2, 'h', 'i', 9, 1, 'z'}, pay), with_ext(0x1000, {5, 2, 'h', 'i'}, pay)},
        {"one-byte id over 14 cannot be written: dropped", with_ext(0xBEDE, {0x10, 'a', 0x20, 'x'}, pay),
         with_ext(0xBEDE, {0x10, 'a'}, pay)},
        {"other profile: untouched", with_ext(0xABCD, {0x30, 'l'}, pay), with_ext(0xABCD, {0x30, 'l'}, pay)},
    };
    for (const Case& c : cases) {
        // The packet is edited in place and can only keep its length or shrink, and the new length
        // is returned. In the row with the unknown id the block falls from eight bytes to four, so
        // 27 bytes become 23 and the payload moves up.
        B buf = c.in;
        const int n = rtc_packet::map_extensions(buf.data(), int(buf.size()), map);
        ASSERT_EQ(n, int(c.out.size())) << c.name;
        EXPECT_EQ(B(buf.begin(), buf.begin() + n), c.out) << c.name;
    }
    // blocks passing the end are refused
    B cut = with_ext(0xBEDE, {0x10, 'a'}, {});
    // Byte 15 is the low byte of the word count: 12 header bytes, two of profile, then the count.
    // Nine words are 36 bytes, far past the end of the packet.
    cut[15] = 9;  // nine words
    EXPECT_EQ(rtc_packet::map_extensions(cut.data(), int(cut.size()), map), -1);
    // The low half F stands for 15 + 1 bytes, more than the block holds.
    B element = with_ext(0xBEDE, {0x1F}, {});  // 16 bytes claimed in a 4-byte block
    EXPECT_EQ(rtc_packet::map_extensions(element.data(), int(element.size()), map), -1);
    // The X bit is set but only one of the four bytes of the extension header is there, so even
    // the profile cannot be read.
    B header = {0x90, 96, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7, 0xBE};
    EXPECT_EQ(rtc_packet::map_extensions(header.data(), int(header.size()), map), -1);
}

TEST(RtcPacketExtensions, MapByUriAndAmbiguousIdsLeftOut) {
    std::deque<std::pair<uint8_t, std::string>> pub, audio, video;
    rtc_packet::parse_extmap(
        "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
        "a=extmap:1/sendrecv urn:ietf:params:rtp-hdrext:ssrc-audio-level vad=on\r\n"
        "a=extmap:7 urn:x:unknown\r\n"
        "a=extmap:0 urn:bad\r\na=extmap:x urn:bad\r\n",
        pub);
    // Three of the five lines count: id 0 and the id that is no number are skipped. The direction
    // after the slash and the attributes after the URI are cut off, as pub[1] shows.
    ASSERT_EQ(pub.size(), 3u);
    EXPECT_EQ(pub[1], std::make_pair(uint8_t(1), std::string("urn:ietf:params:rtp-hdrext:ssrc-audio-level")));
    rtc_packet::parse_extmap(
        "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
        "a=extmap:2 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n",
        audio);
    // the receiver's video section gives 2 to another URI
    rtc_packet::parse_extmap("a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
                             "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n",
                             video);
    rtc_packet::ext_map map;
    rtc_packet::build_ext_map(pub, audio, video, map);
    // Publisher and receiver are matched by URI: the publisher's id 4 is the mid, which both of
    // the receiver's sections call 1.
    EXPECT_EQ(map.to[4], 1);
    EXPECT_EQ(map.to[1], 0) << "2 means two things in the receiver's bundle";
    // The receiver names no such URI, so there is no id to translate to.
    EXPECT_EQ(map.to[7], 0);
    // With the video section gone, 2 has one meaning again and the audio level is mapped. The same
    // map object is filled anew, so the 0 from the first build does not stick.
    rtc_packet::build_ext_map(pub, audio, {}, map);
    EXPECT_EQ(map.to[1], 2);
}

// A frame leaves at its marker, at the next frame's first packet (its last
// one lost) or when the hold is full; what joins after it starts afresh.
TEST(RtcPacketFrameHold, LeavesAtTheFramesEnd) {
    // Each step follows the order of use: ask breaks() before adding, clear the hold if it says
    // yes, add, then ask due().
    struct Step {
        int seq, ts;
        bool marker;
        bool breaks, due;  // before adding it; after
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"marker ends it", {{1, 90, false, false, false}, {2, 90, false, false, false}, {3, 90, true, false, true}}},
        {"next frame's first packet",
         {{1, 90, false, false, false}, {2, 90, false, false, false}, {3, 180, false, true, false}}},
        {"a one-packet frame", {{1, 90, true, false, true}}},
    };
    for (const Case& c : cases) {
        rtc_packet::frame_hold hold;
        size_t kept = 0;
        for (const Step& st : c.steps) {
            // The length depends on the sequence number, 81 bytes for 1 and 82 for 2, so packets
            // that swap places in the hold are noticed by length as well as content.
            std::vector<uint8_t> p = rtp(st.seq, st.ts, 80 + static_cast<size_t>(st.seq));
            if (st.marker) p[1] |= 0x80;
            EXPECT_EQ(hold.breaks(p.data(), static_cast<int>(p.size())), st.breaks) << c.name << " " << st.seq;
            if (st.breaks) {
                // breaks() only reports; emptying the hold is up to the caller. The packet that
                // broke it then becomes the first of the new frame.
                hold.clear();
                kept = 0;
            }
            ASSERT_TRUE(hold.add(p.data(), static_cast<int>(p.size())));
            ++kept;
            EXPECT_EQ(hold.due(), st.due) << c.name << " " << st.seq;
            ASSERT_EQ(hold.count(), kept);
            EXPECT_EQ(hold.length(kept - 1), static_cast<int>(p.size()));
            EXPECT_EQ(std::vector<uint8_t>(hold.packet(kept - 1), hold.packet(kept - 1) + p.size()), p);
        }
    }
    // full: due, and the next packet of the same frame breaks it
    rtc_packet::frame_hold hold;
    // All the packets share timestamp 90 and none has the marker, so only the count can make the
    // hold due.
    for (size_t i = 0; i < rtc_packet::frame_hold::kPackets; ++i) {
        const std::vector<uint8_t> p = rtp(static_cast<int>(i), 90);
        ASSERT_TRUE(hold.add(p.data(), static_cast<int>(p.size())));
    }
    EXPECT_TRUE(hold.due());
    const std::vector<uint8_t> more = rtp(99, 90), tiny(11, 0x80), huge(rtc_packet::kMaxRtp + 1, 0x80);
    EXPECT_TRUE(hold.breaks(more.data(), static_cast<int>(more.size())));
    // A full hold refuses the packet, so nothing is overwritten when the caller forgets to clear.
    EXPECT_FALSE(hold.add(more.data(), static_cast<int>(more.size())));
    hold.clear();
    // Eleven bytes are less than an RTP header, and the other packet is one byte over the slot
    // limit. Neither may leave a trace in the count, not even in an empty hold.
    EXPECT_FALSE(hold.add(tiny.data(), static_cast<int>(tiny.size())));
    EXPECT_FALSE(hold.add(huge.data(), static_cast<int>(huge.size())));
    EXPECT_EQ(hold.count(), 0u);
}

TEST(RtcPacketKeyFrameCache, CollectsOneFrameUntilAnotherTimestamp) {
    rtc_packet::key_frame_cache cache;
    // Three of the four packets use timestamp 0, the value an unset timestamp could have too. That
    // way a cache that compares timestamps without checking that it is collecting would be caught.
    auto p1 = rtp(1, 0), p2 = rtp(2, 0), p3 = rtp(3, 3000), p4 = rtp(4, 0);
    // before any key frame nothing is kept, whatever the timestamp (0 too)
    cache.on_video(p1.data(), p1.size(), 0, false);
    EXPECT_EQ(cache.packets().size(), 0u);
    EXPECT_FALSE(cache.collecting());
    // a key frame at timestamp 0: its packets pile up only until it ends
    cache.on_video(p1.data(), p1.size(), 0, true);
    cache.on_video(p2.data(), p2.size(), 0, false);
    EXPECT_TRUE(cache.collecting());
    EXPECT_EQ(cache.packets().size(), 2u);
    cache.on_video(p3.data(), p3.size(), 3000, false);
    EXPECT_FALSE(cache.collecting());
    EXPECT_EQ(cache.packets().size(), 2u);  // ending keeps the frame
    // a later frame back at timestamp 0 (a wrap) is not part of it
    cache.on_video(p4.data(), p4.size(), 0, false);
    EXPECT_EQ(cache.packets().size(), 2u);
    EXPECT_EQ(cache.bytes(), p1.size() + p2.size());
    // Packets are kept whole, RTP header included, and in the order of arrival.
    EXPECT_EQ(cache.packets()[0], std::string(p1.begin(), p1.end()));
    // the next flagged packet restarts it
    cache.on_video(p3.data(), p3.size(), 3000, true);
    EXPECT_EQ(cache.packets().size(), 1u);
    EXPECT_EQ(cache.timestamp(), 3000u);
}

TEST(RtcPacketKeyFrameCache, FrameOverTheCapIsDropped) {
    rtc_packet::key_frame_cache cache;
    std::vector<uint8_t> big(1200, 0x80);
    cache.on_video(big.data(), big.size(), 7, true);
    // The number of 1200-byte packets that still fit: fit * 1200 is at most kCap, and one more
    // packet passes it.
    const size_t fit = rtc_packet::key_frame_cache::kCap / big.size();
    for (size_t i = 1; i < fit; ++i) cache.on_video(big.data(), big.size(), 7, false);
    EXPECT_EQ(cache.packets().size(), fit);
    EXPECT_LE(cache.bytes(), rtc_packet::key_frame_cache::kCap);
    // One packet too many throws away the whole frame, since a key frame with its end missing
    // cannot be decoded. Collecting stops as well.
    cache.on_video(big.data(), big.size(), 7, false);
    EXPECT_EQ(cache.packets().size(), 0u);
    EXPECT_EQ(cache.bytes(), 0u);
    EXPECT_FALSE(cache.collecting());
    // Same timestamp but no key flag: the rest of the dropped frame must not start a new
    // collection from its middle.
    cache.on_video(big.data(), big.size(), 7, false);
    EXPECT_EQ(cache.packets().size(), 0u);
}

// Requests are remembered, not counted: however many come within an interval, one take() succeeds
// once it has passed. A take() that fails for time leaves the request pending.
TEST(RtcPacketPacer, OneRequestPerInterval) {
    rtc_packet::key_frame_pacer p;
    const uint64_t t0 = 1'000'000, interval = 3000;
    EXPECT_FALSE(p.take(t0, interval));  // nothing asked
    p.request();
    EXPECT_TRUE(p.take(t0, interval));
    EXPECT_FALSE(p.pending());
    p.request();
    p.request();
    EXPECT_FALSE(p.take(t0 + 1, interval));
    EXPECT_FALSE(p.take(t0 + interval - 1, interval));
    EXPECT_TRUE(p.pending());
    // Exactly one interval after the last success is enough. It answers both requests at once, so
    // the take an interval later finds nothing asked.
    EXPECT_TRUE(p.take(t0 + interval, interval));
    EXPECT_FALSE(p.take(t0 + 2 * interval, interval));
}

TEST(RtcPacketPacer, FirSequenceWraps) {
    rtc_packet::key_frame_pacer p;
    EXPECT_EQ(p.next_fir_seq(), 1);
    EXPECT_EQ(p.next_fir_seq(), 2);
    EXPECT_EQ(p.next_fir_seq(), 3);
    // Uses up the numbers 4 to 255. The FIR sequence number has eight bits, so 0 follows 255,
    // although the very first number is 1.
    for (int i = 4; i <= 255; ++i) p.next_fir_seq();
    EXPECT_EQ(p.next_fir_seq(), 0);
    EXPECT_EQ(p.next_fir_seq(), 1);
}

// With an interval of 1000 ms a report is due from 870 ms on, that value included, so it goes out
// a little before the full interval is over.
TEST(RtcPacketReports, DueAt870Milliseconds) {
    const uint64_t last = 5'000'000;
    struct Case {
        uint64_t elapsed;
        bool due;
    } cases[] = {{0, false}, {869, false}, {870, true}, {1000, true}, {60000, true}};
    for (const Case& c : cases) EXPECT_EQ(rtc_packet::report_due(last + c.elapsed, last, 1000), c.due) << c.elapsed;
}

namespace {

// Puts the packet behind its two-byte length, as RFC 4571 frames RTP on a stream, so the result is
// two bytes longer than the packet.
std::string framed(const std::vector<uint8_t>& packet) {
    std::string out(packet.size() + 2, '\0');
    EXPECT_TRUE(rtc_packet::tcp_framer::frame(packet.data(), packet.size(), reinterpret_cast<uint8_t*>(&out[0])));
    return out;
}

// every packet the framer yields for the ring's bytes
std::vector<std::string> drain(rtc_packet::tcp_framer& f, ring_buffer& ring) {
    // next() returns 1 for each whole packet and something else when the ring has none. The bytes
    // are copied out at once, so the results do not depend on the framer's pointer after the next
    // call.
    std::vector<std::string> out;
    uint8_t* data = nullptr;
    size_t len = 0;
    while (f.next(ring, data, len) == 1) out.emplace_back(reinterpret_cast<char*>(data), len);
    return out;
}

}  // namespace

TEST(RtcTcpFramer, SplitReadsAndZeroLengths) {
    rtc_packet::tcp_framer f;
    ring_buffer ring;
    ring.inital(64);
    auto a = rtp(1, 1, 40);
    const std::string fa = framed(a);
    // length in one read, body in the next: delivered once, whole
    ASSERT_TRUE(ring.append(fa.data(), 2));
    EXPECT_TRUE(drain(f, ring).empty());
    ASSERT_TRUE(ring.append(fa.data() + 2, static_cast<int>(fa.size() - 2)));
    auto got = drain(f, ring);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::string(a.begin(), a.end()));
    EXPECT_EQ(ring.stored, 0);
    // a zero-length frame is skipped, the next one comes through
    const std::string two = std::string("\0\0", 2) + fa + fa.substr(0, 1);
    ASSERT_TRUE(ring.append(two.data(), static_cast<int>(two.size())));
    EXPECT_EQ(drain(f, ring).size(), 1u);
    EXPECT_EQ(ring.stored, 1);
    EXPECT_EQ(f.capacity(), rtc_packet::tcp_framer::kDefaultCapacity);
}

TEST(RtcTcpFramer, BufferGrowsToAWholeLargeFrame) {
    rtc_packet::tcp_framer f;
    ring_buffer ring;
    // Much smaller than what is appended, so the ring has to grow by itself for the appends to
    // succeed.
    ring.inital(16);
    std::vector<uint8_t> big(3000);
    // Multiplying by 7 gives neighbouring bytes different values, so a piece that is shifted or
    // copied twice does not go unnoticed.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    const std::string fb = framed(big);
    // only the announced length: no growth for bytes not yet received
    ASSERT_TRUE(ring.append(fb.data(), 100));
    EXPECT_TRUE(drain(f, ring).empty());
    EXPECT_EQ(f.capacity(), rtc_packet::tcp_framer::kDefaultCapacity);
    ASSERT_TRUE(ring.append(fb.data() + 100, static_cast<int>(fb.size() - 100)));
    auto got = drain(f, ring);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::string(big.begin(), big.end()));
    // Grown to exactly the packet's length, without the two length bytes.
    EXPECT_EQ(f.capacity(), 3000u);
    // the biggest frame stays the capacity
    const std::string fs = framed(rtp(2, 2, 20));
    ASSERT_TRUE(ring.append(fs.data(), static_cast<int>(fs.size())));
    EXPECT_EQ(drain(f, ring).size(), 1u);
    EXPECT_EQ(f.capacity(), 3000u);
}

TEST(RtcTcpFramer, FrameAcrossTheRingsEnd) {
    rtc_packet::tcp_framer f;
    ring_buffer ring;
    ring.inital(64);
    // move the read position near the end, then write across it
    std::string filler(50, 'x');
    // In all 60 bytes go through the 64-byte ring before the frame is written. The frame has 32
    // bytes, and 60 + 32 is past 64, so it has to be put together from two pieces.
    ASSERT_TRUE(ring.append(filler.data(), 50));
    ring.consume(50);
    ASSERT_TRUE(ring.append(filler.data(), 10));  // keeps the positions off the start
    ring.consume(10);
    auto a = rtp(9, 9, 30);
    const std::string fa = framed(a);
    ASSERT_TRUE(ring.append(fa.data(), static_cast<int>(fa.size())));
    auto got = drain(f, ring);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::string(a.begin(), a.end()));
}

TEST(RtcTcpFramer, FrameEncoding) {
    std::vector<uint8_t> p = {1, 2, 3};
    // The length is big-endian, so the zero byte comes first. The 5 keeps the string from ending
    // at that zero.
    EXPECT_EQ(framed(p), std::string("\0\3\1\2\3", 5));
    // One more than the 65535 that a 16-bit length can announce. It is refused, not cut short.
    std::vector<uint8_t> too_big(65536);
    std::vector<uint8_t> out(65538);
    EXPECT_FALSE(rtc_packet::tcp_framer::frame(too_big.data(), too_big.size(), out.data()));
}

// Generic NACKs: PID and BLP as RFC 4585 gives them, both ways.
TEST(RtcPacketNack, WriterAndReaderTable) {
    // Each entry names one lost packet, the PID, and a mask for the 16 after it, with bit i
    // standing for PID + i + 1. So 116 after 100 is bit 15, or 0x8000. In the wrap row 65535, 0
    // and 2 are 1, 2 and 4 after the PID, which sets bits 0, 1 and 3: 0x000B.
    struct Case {
        const char* name;
        std::vector<uint16_t> seqs;
        std::vector<std::pair<uint16_t, uint16_t>> fci;  // PID, BLP
    } cases[] = {
        {"one", {100}, {{100, 0}}},
        {"run of three", {100, 101, 102}, {{100, 0x0003}}},
        {"the 16th after the PID still in its mask", {100, 116}, {{100, 0x8000}}},
        {"the 17th starts an entry", {100, 117}, {{100, 0}, {117, 0}}},
        {"across the wrap", {65534, 65535, 0, 2}, {{65534, 0x000B}}},
        {"repeats folded", {7, 7, 8}, {{7, 0x0001}}},
    };
    for (const Case& c : cases) {
        uint8_t buf[256];
        const size_t n = rtc_packet::write_nack(0x11223344, 0xAABBCCDD, c.seqs.data(), c.seqs.size(), buf, sizeof buf);
        // Twelve bytes of header and SSRCs, then four bytes for each entry. The length field
        // counts words less one, so one entry, 16 bytes in all, gives 3.
        ASSERT_EQ(n, 12 + 4 * c.fci.size()) << c.name;
        EXPECT_EQ(buf[0], 0x81) << c.name;
        EXPECT_EQ(buf[1], 205) << c.name;
        EXPECT_EQ((buf[2] << 8 | buf[3]) + 1u, n / 4) << c.name;
        EXPECT_EQ(std::vector<uint8_t>(buf + 4, buf + 12),
                  (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0xAA, 0xBB, 0xCC, 0xDD}))
            << c.name;
        for (size_t i = 0; i < c.fci.size(); ++i) {
            EXPECT_EQ(buf[12 + 4 * i] << 8 | buf[13 + 4 * i], c.fci[i].first) << c.name;
            EXPECT_EQ(buf[14 + 4 * i] << 8 | buf[15 + 4 * i], c.fci[i].second) << c.name;
        }
        uint32_t media = 0;
        uint16_t got[64];
        const size_t k = rtc_packet::read_nack(buf, n, media, got, 64);
        EXPECT_EQ(media, 0xAABBCCDDu) << c.name;
        std::vector<uint16_t> want = c.seqs;
        // The reader gives each number once, so the repeat in {7, 7, 8} is folded here too.
        // std::unique only drops neighbours, which is enough for the ordered lists above.
        want.erase(std::unique(want.begin(), want.end()), want.end());
        EXPECT_EQ(std::vector<uint16_t>(got, got + k), want) << c.name;
    }
    uint16_t seqs[40];
    // Steps of 20 are beyond the 16 that a mask reaches, so each number needs its own entry: 12 +
    // 40 * 4 = 172 bytes.
    for (int i = 0; i < 40; ++i) seqs[i] = static_cast<uint16_t>(i * 20);
    uint8_t small[32];
    // When the entries do not fit, nothing is reported as written; the caller never gets half a
    // list.
    EXPECT_EQ(rtc_packet::write_nack(1, 2, seqs, 40, small, sizeof small), 0u) << "40 entries in 32 bytes";
    uint8_t buf[256];
    const size_t n = rtc_packet::write_nack(1, 2, seqs, 40, buf, sizeof buf);
    ASSERT_EQ(n, 12u + 160u);
    uint32_t media = 0;
    uint16_t got[8];
    EXPECT_EQ(rtc_packet::read_nack(buf, n, media, got, 8), 8u) << "at most max";
    // not a generic NACK, or cut short
    std::vector<uint8_t> other(buf, buf + n);
    other[0] = 0x83;  // FMT 3
    EXPECT_EQ(rtc_packet::read_nack(other.data(), other.size(), media, got, 8), 0u);
    // One byte short of what the length field claims, and below it a packet that ends before its
    // first entry: both give no numbers.
    EXPECT_EQ(rtc_packet::read_nack(buf, n - 1, media, got, 8), 0u);
    EXPECT_EQ(rtc_packet::read_nack(buf, 12, media, got, 8), 0u);
}

// The source's history finds a packet while its slot holds it; the peer's map
// gives the source's number of what it saw, a bounded number of times.
TEST(RtcPacketResend, HistoryAndMapKeepTheLatestSlotOnly) {
    // Held on the heap, as the object has room for hundreds of packets and would take a large part
    // of a stack.
    auto history = std::make_unique<rtc_packet::send_history>();
    // copy() is given no size for the buffer, so it has to be large enough for the longest packet
    // the history takes.
    std::vector<uint8_t> out(rtc_packet::kMaxRtp);
    const std::vector<uint8_t> a = rtp(1000, 90, 300), b = rtp(1000 + 512, 180, 200), wrap = rtp(65535, 270, 60);
    ASSERT_TRUE(history->add(a.data(), int(a.size())));
    // Returns the packet's length, or 0 when the slot holds another packet or none.
    ASSERT_EQ(history->copy(1000, out.data()), 300);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 300), a);
    EXPECT_EQ(history->copy(1001, out.data()), 0) << "never sent";
    // 1000 and 1512 are 512 apart and fall into the same slot. The slot's own sequence number has
    // to be compared, or a request for 1000 would be answered with the packet 1512.
    ASSERT_TRUE(history->add(b.data(), int(b.size())));
    EXPECT_EQ(history->copy(1000, out.data()), 0) << "its slot went to a later packet";
    EXPECT_EQ(history->copy(1512, out.data()), 200);
    ASSERT_TRUE(history->add(wrap.data(), int(wrap.size())));
    EXPECT_EQ(history->copy(65535, out.data()), 60);
    const std::vector<uint8_t> tiny(11, 0x80), huge(rtc_packet::kMaxRtp + 1, 0x80);
    EXPECT_FALSE(history->add(tiny.data(), int(tiny.size())));
    EXPECT_FALSE(history->add(huge.data(), int(huge.size())));

    auto map = std::make_unique<rtc_packet::resend_map>();
    uint16_t in = 0;
    EXPECT_FALSE(map->take(5, in)) << "never sent";
    // Number 5 is what the peer saw and 40005 is the source's number for the same packet, the one
    // to look up in the history.
    map->sent(5, 40005);
    // Each successful take() uses up one of the packet's resends, so a peer that keeps asking for
    // the same number is not answered without end.
    for (int i = 0; i < rtc_packet::resend_map::kMaxResends; ++i) {
        ASSERT_TRUE(map->take(5, in));
        EXPECT_EQ(in, 40005);
    }
    EXPECT_FALSE(map->take(5, in)) << "resent often enough";
    // 517 falls into the slot of 5 and comes with a fresh count of resends.
    map->sent(5 + 512, 7);
    EXPECT_FALSE(map->take(5, in)) << "its slot went to a later packet";
    ASSERT_TRUE(map->take(517, in));
    EXPECT_EQ(in, 7);
}

// Gaps of the source's numbers are asked at once, again after the retry
// interval, and given up after their tries or a second; what comes late or
// resent is no longer asked, and a jump asks nothing.
TEST(RtcPacketNackList, AsksForGapsBoundedInTriesAndTime) {
    rtc_packet::nack_list list;
    uint16_t out[64];
    // The first packet only sets the starting point; numbers before 100 are not taken as lost.
    list.on_packet(9, 100, 0);
    list.on_packet(9, 101, 0);
    EXPECT_EQ(list.due(0, 100, out, 64), 0u);
    // Arguments are the SSRC, the sequence number and the time in milliseconds. For due() they are
    // the time, the retry interval, the output and its size.
    list.on_packet(9, 105, 10);  // 102..104 lost
    ASSERT_EQ(list.due(10, 100, out, 64), 3u);
    EXPECT_EQ(std::vector<uint16_t>(out, out + 3), (std::vector<uint16_t>{102, 103, 104}));
    EXPECT_EQ(list.due(50, 100, out, 64), 0u) << "within the retry interval";
    list.on_packet(9, 103, 60);  // resent
    // Exactly the retry interval after the first request at 10, so 102 and 104 are asked again;
    // 103 has arrived in between and is off the list.
    ASSERT_EQ(list.due(110, 100, out, 64), 2u);
    EXPECT_EQ(std::vector<uint16_t>(out, out + 2), (std::vector<uint16_t>{102, 104}));
    ASSERT_EQ(list.due(210, 100, out, 64), 2u);
    // The requests at 10, 110 and 210 were the three tries. Now the entries are dropped, not just
    // passed over, as the empty list shows.
    EXPECT_EQ(list.due(310, 100, out, 64), 0u) << "three tries in all";
    EXPECT_EQ(list.size(), 0u);

    // given up after a second however few tries; at most max per call
    list.on_packet(9, 200, 1000);  // 106..199 lost
    // 106 to 199 are 94 numbers. The first call gives the 64 that fit and the next the remaining
    // 30, without waiting for the retry interval, since those had not been asked yet.
    EXPECT_EQ(list.due(1000, 100, out, 64), 64u);
    EXPECT_EQ(list.due(1001, 100, out, 64), 30u);
    // More than 1000 ms after the loss was noticed: all are given up, though each was asked only
    // once.
    EXPECT_EQ(list.due(2001, 100, out, 64), 0u);
    EXPECT_EQ(list.size(), 0u);

    // a jump past the list's bound, a wrap, another source
    list.on_packet(9, 2000, 3000);
    EXPECT_EQ(list.size(), 0u);
    list.on_packet(9, 2300, 3000);  // a jump again
    EXPECT_EQ(list.size(), 0u);
    rtc_packet::nack_list wrap;
    wrap.on_packet(9, 65535, 0);
    wrap.on_packet(9, 1, 0);  // 0 lost across the wrap
    ASSERT_EQ(wrap.due(0, 100, out, 64), 1u);
    EXPECT_EQ(out[0], 0);
    // Another SSRC has its own numbering, so 50 after 2300 is neither a gap nor a late packet, and
    // the list starts over.
    list.on_packet(10, 50, 3000);
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.ssrc(), 10u);
}

// Sender reports as RFC 3550 lays them out, and the numbers they carry.
TEST(RtcPacketSenderReport, LayoutAndTimes) {
    uint8_t buf[40];
    // A sender report without report blocks takes 28 bytes; with 27 nothing is written and 0 is
    // returned.
    EXPECT_EQ(rtc_packet::write_sender_report(1, 2, 3, 4, 5, buf, 27), 0u);
    // In order: SSRC, the 64-bit NTP time, the RTP time, the packet count and the byte count, all
    // big-endian. The 900 comes out as 0x0384, and the length field 6 stands for 28 bytes.
    ASSERT_EQ(rtc_packet::write_sender_report(0x01020304, 0x0A0B0C0D0E0F1011ull, 0x11223344, 7, 900, buf, sizeof buf),
              28u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 28),
              (std::vector<uint8_t>{0x80, 200, 0, 6, 1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11,
                                    0x11, 0x22, 0x33, 0x44, 0, 0, 0, 7, 0, 0, 0x03, 0x84}));
    // 1970 is 2208988800 s after 1900; half a second is half the fraction
    EXPECT_EQ(rtc_packet::ntp_of_unix_us(0), 2208988800ull << 32);
    EXPECT_EQ(rtc_packet::ntp_of_unix_us(1500000), ((2208988800ull + 1) << 32) | 0x80000000ull);
    // Carries a packet's RTP time on to `now`, with the times in milliseconds: 100 ms at 90000 Hz
    // adds 9000, and 20 ms at 48000 Hz adds 960. The sum wraps at 32 bits as RTP time does. When
    // `now` lies before the packet the timestamp stays as it is, because the unsigned difference
    // would otherwise become huge.
    struct Time {
        uint32_t ts;
        uint64_t at, now;
        uint32_t rate, want;
    } times[] = {
        {1000, 5000, 5000, 90000, 1000},
        {1000, 5000, 5100, 90000, 1000 + 9000},
        {0xFFFFFF00u, 0, 20, 48000, 0xFFFFFF00u + 960},  // wraps
        {77, 5000, 4000, 90000, 77},                     // a clock behind the packet
    };
    for (const Time& t : times) EXPECT_EQ(rtc_packet::rtp_time_at(t.ts, t.at, t.now, t.rate), t.want) << t.now;
    // The payload is what is left of 112 bytes after the 12 of the header: 100. Two CSRCs take 8
    // more, and so does a one-word extension with its own 4-byte header. Padding is taken off by
    // the count in the last byte. An extension that claims 99 words in a 40-byte packet gives 0,
    // not a length below zero.
    struct Payload {
        const char* name;
        std::vector<uint8_t> packet;
        size_t want;
    } payloads[] = {
        {"plain", bytes({0x80, 96}, 112), 100},
        {"two CSRCs", bytes({0x82, 96}, 112), 92},
        {"one-word extension", bytes({0x90, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 1}, 112), 92},
        {"padding of 4", [] { auto p = bytes({0xA0, 96}, 112); p.back() = 4; return p; }(), 96},
        {"extension past the end", bytes({0x90, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 99}, 40), 0},
        {"short", bytes({0x80, 96}, 11), 0},
    };
    for (const Payload& p : payloads)
        EXPECT_EQ(rtc_packet::rtp_payload_length(p.packet.data(), p.packet.size()), p.want) << p.name;
}
