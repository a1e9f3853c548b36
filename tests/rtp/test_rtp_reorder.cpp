/*
 * Drives the RTP receive path with hand-built packets, from the reordering queue through the
 * payload assemblers to the decoder that feeds them. The stream tests queue packets out of order,
 * with gaps or with changing SSRCs, and check what is released and when. The assembler tests pass
 * packet lists directly to the frame functions, while the decoder tests cover both its queueing
 * and its direct mode. Ownership runs through all of it: packets and units taken from a stream go
 * back to its caches, and pooled records go back through a recycle function.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/platform.h"
#include "core/config.h"
#include "core/result.h"
#include "rtp/rtp_reorder.h"
#include "tests/rtp/rtp_packet_util.h"

using namespace Ferrolite;
using rtptest::bytes;

namespace {

// Releases go through a counting recycle function for pooled records.
struct Recycler {
    int returned = 0;
    // The returned function holds a pointer to this object, so a Recycler must be declared before
    // the stream or decoder using it and so outlive it. It deletes the record, which makes the
    // count the sole trace of a return.
    std::function<void(udp_event*)> fn() {
        return [this](udp_event* ev) {
            ++returned;
            delete ev;
        };
    }
};

std::vector<uint16_t> seqs(RTPStream& s) {
    std::vector<rtp_package_t*> out;
    std::vector<uint16_t> r;
    s.set_wait(0);
    // wait 0 with one remembered timestamp per call: drain everything
    while (s.queued()) {
        // The packets were handed back in the last round, so stale pointers must not be read
        // again.
        out.clear();
        s.get_data(out);
        for (auto* p : out) {
            r.push_back(rtp_seq(p));
            s.put_rtp_cache(p);
        }
        // A call that releases nothing while packets are still queued would otherwise loop
        // forever.
        if (out.empty()) break;
    }
    return r;
}

// The default payload is a small non-IDR slice, and the default bound is large enough for the
// short tests not to reach it. Passing a pool makes the record go through the recycle function.
void put(RTPStream& s, uint16_t seq, uint32_t ts, const std::string& payload = "\x41\x01", unsigned bound = 1000,
         uint16_t pool = kRtpNoPool) {
    s.put_data(rtptest::event(rtptest::rtp(96, seq, ts, payload), pool), bound);
}

// Units belong to the stream's cache, so they go back there; clearing the vector stops a later
// call from returning them twice.
void free_units(RTPStream& s, std::vector<media_data*>& units) {
    for (auto* m : units) s.put_media_cache(m);
    units.clear();
}

}  // namespace

TEST(RtpStream, SequenceOrderAcrossWrapAndGaps) {
    // Missing numbers are not waited for or filled in: in the second case 100 slips in before 101,
    // and the hole up to 120 stays.
    struct Case {
        std::vector<uint16_t> in;
        std::vector<uint16_t> out;
    } cases[] = {
        {{65534, 65535, 1}, {65534, 65535, 1}},
        {{98, 99, 101, 120, 100}, {98, 99, 100, 101, 120}},
        {{5, 3, 4, 1}, {1, 3, 4, 5}},
        // a late packet from before the wrap sorts ahead of the ones after it
        {{65533, 0, 1, 65535, 65534}, {65533, 65534, 65535, 0, 1}},
        // duplicates, at the tail and inside, are dropped
        {{10, 11, 11, 12, 10}, {10, 11, 12}},
    };
    for (const Case& c : cases) {
        RTPStream s;
        s.set_type(kMediaH264);
        // One timestamp for all the packets leaves the sequence number as the sole basis for the
        // order.
        for (uint16_t q : c.in) put(s, q, 1000);
        EXPECT_EQ(seqs(s), c.out);
    }
}

TEST(RtpStream, FrameReleasedOnceTwoLaterTimestampsQueue) {
    RTPStream s;
    s.set_type(kMediaH264);
    std::vector<rtp_package_t*> out;
    put(s, 1, 100);
    put(s, 2, 100);
    put(s, 3, 200);
    // At the default wait one later timestamp, 200, is not enough. Once 300 is queued as well,
    // both packets of 100 come out together.
    EXPECT_EQ(s.get_data(out), -1);
    EXPECT_TRUE(out.empty());
    put(s, 4, 300);
    EXPECT_EQ(s.get_data(out), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(rtp_timestamp(out[0]), 100u);
    EXPECT_EQ(rtp_seq(out[1]), 2);
    for (auto* p : out) s.put_rtp_cache(p);
}

TEST(RtpStream, GapInsideFrameDropsThatFrameOnly) {
    RTPStream s;
    s.set_type(kMediaH264);
    std::vector<rtp_package_t*> out;
    put(s, 10, 100);
    put(s, 12, 100);
    put(s, 13, 200);
    put(s, 14, 300);
    // Packet 11 is missing, so the call reports -1 but still hands over 10 and 12. The caller owns
    // them and has to give them back.
    EXPECT_EQ(s.get_data(out), -1);
    EXPECT_EQ(out.size(), 2u);
    for (auto* p : out) s.put_rtp_cache(p);

    RTPStream t;
    t.set_type(kMediaH264);
    std::vector<media_data*> units;
    put(t, 10, 100, "\x41\x01");
    put(t, 12, 100, "\x41\x02");
    put(t, 13, 200, "\x41\x03");
    put(t, 14, 300, "\x41\x04");
    // Needed for the second call below: frame 200 is released once both 300 and 400 are queued
    // behind it.
    put(t, 15, 400, "\x41\x05");
    // At this level the broken frame is swallowed: the call succeeds without units, and the next
    // one delivers frame 200.
    EXPECT_EQ(t.get_media_data(units), 0);
    EXPECT_TRUE(units.empty());
    EXPECT_EQ(t.get_media_data(units), 0);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0]->timestamp, 200u);
    EXPECT_EQ(units[0]->data, "\x41\x03");
    free_units(t, units);
}

TEST(RtpStream, ShuffledWindowsDeliverInOrder) {
    // 200 frames of 1-4 packets, shuffled within windows of 4 packets; a packet
    // moved by up to 3 places needs a wait of 4 later timestamps
    std::mt19937 rng(7);
    std::vector<std::pair<uint16_t, uint32_t>> pkts;
    uint16_t seq = 65000;  // crosses the wrap
    for (uint32_t f = 1; f <= 200; ++f) {
        int n = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < n; ++i) pkts.emplace_back(seq++, f * 3000);
    }
    auto shuffled = pkts;
    // Shuffles whole blocks of four, so no packet moves more than three places; a remainder of
    // fewer than four stays in order.
    for (size_t i = 0; i + 4 <= shuffled.size(); i += 4)
        std::shuffle(shuffled.begin() + i, shuffled.begin() + i + 4, rng);

    RTPStream s;
    s.set_type(kMediaH264);
    s.set_wait(4);
    std::vector<std::pair<uint16_t, uint32_t>> got;
    std::vector<media_data*> units;
    for (auto& [q, ts] : shuffled) {
        // The sequence number travels inside the NAL, so each unit shows which packet it came
        // from: 65000 is carried as FD E8 and rebuilt below.
        std::string nal = bytes({0x41, q >> 8, q & 0xFF});
        put(s, q, ts, nal);
        s.get_media_data(units);
        for (auto* m : units) got.emplace_back(static_cast<uint16_t>((uint8_t(m->data[1]) << 8) | uint8_t(m->data[2])),
                                               m->timestamp);
        free_units(s, units);
    }
    // all but the last few frames have been released, in order and whole
    ASSERT_GT(got.size(), pkts.size() - 20);
    // Comparing by index exposes a loss or a swap at the first place it occurs, since everything
    // after a lost packet would shift.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], pkts[i]) << i;
}

TEST(RtpStream, BoundDropsOldestAndSsrcChangeEmpties) {
    Recycler rec;
    RTPStream s;
    s.set_type(kMediaH264);
    s.set_recycle(rec.fn());
    // Five pooled records against a bound of three push out 1 and 2, hence two returns.
    for (uint16_t q = 1; q <= 5; ++q) put(s, q, q * 10, "\x41", 3, 0);
    EXPECT_EQ(s.queued(), 3u);
    EXPECT_EQ(rec.returned, 2);
    // a record of no pool is deleted, never recycled
    put(s, 6, 60, "\x41", 1, kRtpNoPool);
    EXPECT_EQ(rec.returned, 5);
    EXPECT_EQ(s.queued(), 1u);
    // This pushes out record 6, which has no pool, so the count stays at five.
    put(s, 7, 70, "\x41", 1, 0);
    EXPECT_EQ(rec.returned, 5);

    s.put_data(rtptest::event(rtptest::rtp(96, 100, 5, "\x41", 0x99), 0), 100);
    // ssrc() keeps the value in network byte order. The new sender's packet has replaced record 7
    // in the queue.
    EXPECT_EQ(s.ssrc(), htonl(0x99));
    EXPECT_EQ(s.queued(), 1u);
}

TEST(RtpStream, SenderSwitchingSsrcAtWillAddsTwoLines) {
    std::string during, after;
    {
        // The inner scope ends the stream while the second capture is running, so the summary
        // printed at its end lands in after.
        RTPStream s;
        s.set_type(kMediaH264);
        put(s, 1, 10);
        testing::internal::CaptureStdout();
        // Even steps send 0x99 and odd ones 0x11223344, so the SSRC differs from the packet before
        // each time. Of the 10000 changes one is printed at once, which leaves 9999 for the
        // summary.
        for (int i = 0; i < 10000; ++i)
            s.put_data(rtptest::event(rtptest::rtp(96, static_cast<uint16_t>(i + 2), 20, "\x41", i % 2 ? 0x11223344 : 0x99)),
                       100);
        during = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
    }
    after = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(during.begin(), during.end(), '\n'), 1) << during.substr(0, 1000);
    EXPECT_NE(during.find("ssrc is changed"), std::string::npos) << during.substr(0, 1000);
    // the stream's end reports the rest
    EXPECT_NE(after.find(" 9999 more ssrc changes after the first"), std::string::npos) << after;
}

TEST(RtpAssembler, AacAuHeaders) {
    RTPStream s;
    s.set_type(kMediaAAC);
    std::vector<media_data*> units;
    EXPECT_EQ(s.get_media_data(units), -1);  // AU-header length unknown
    s.set_aulen(16);
    // The first two bytes give the header section in bits, 0x20 = 32, so two 16-bit headers
    // follow. Each has a 13-bit size above a 3-bit index: 100 is written as 03 20 and 120 as 03
    // C0.
    std::string payload = bytes({0x00, 0x20, 100 >> 5, (100 & 0x1F) << 3, 120 >> 5, (120 & 0x1F) << 3});
    payload += std::string(100, 'a') + std::string(120, 'b');
    std::string d = rtptest::rtp(97, 1, 4242, payload);
    rtp_package_t p = rtptest::packet(d);
    std::vector<rtp_package_t*> pkts{&p};
    ASSERT_EQ(get_aac_frame(&s, pkts, units), 0);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0]->data, std::string(100, 'a'));
    EXPECT_EQ(units[1]->data, std::string(120, 'b'));
    // Both units carry the packet's own timestamp; the second is not moved on by a frame's
    // duration.
    EXPECT_EQ(units[1]->timestamp, 4242u);
    free_units(s, units);

    // Each payload breaks one length rule. The second announces 64 bits of headers with two bytes
    // left, and the third a 100-byte unit with two bytes behind its header.
    struct Bad {
        const char* name;
        std::string payload;
    } bad[] = {
        {"one byte", bytes({0x00})},
        {"headers past end", bytes({0x00, 0x40, 0, 8})},
        {"unit past end", bytes({0x00, 0x10, 100 >> 5, (100 & 0x1F) << 3, 1, 2})},
        {"only length", bytes({0x00, 0x10})},
    };
    for (const Bad& b : bad) {
        std::string bd = rtptest::rtp(97, 1, 1, b.payload);
        rtp_package_t bp = rtptest::packet(bd);
        std::vector<rtp_package_t*> bpk{&bp};
        EXPECT_EQ(get_aac_frame(&s, bpk, units), -1) << b.name;
        free_units(s, units);
    }
}

TEST(RtpAssembler, H264SingleStapAndFu) {
    RTPStream s;
    s.set_type(kMediaH264);
    std::vector<media_data*> units;
    std::string sps = bytes({0x67, 0x42, 0xC0, 0x1E}), pps = bytes({0x68, 0xCE, 0x3C}), slice = bytes({0x41, 0x9A, 1});
    // Builds a STAP-A payload: the type 24 byte 0x18, then each NAL unit behind its two-byte
    // big-endian size.
    auto agg = [](std::initializer_list<std::string> nals) {
        std::string p = "\x18";
        for (const std::string& n : nals) {
            p.push_back(static_cast<char>(n.size() >> 8));
            p.push_back(static_cast<char>(n.size()));
            p += n;
        }
        return p;
    };
    std::vector<std::string> d = {
        rtptest::rtp(96, 1, 90, agg({sps, pps, slice})),
        rtptest::rtp(96, 2, 90, bytes({0x7C, 0x85, 1, 2})),  // FU-A start of an IDR slice
        rtptest::rtp(96, 3, 90, bytes({0x7C, 0x05, 3, 4})),
        rtptest::rtp(96, 4, 90, bytes({0x7C, 0x45, 5})),     // end
        rtptest::rtp(96, 5, 90, bytes({0x7C, 0x05, 9})),     // stray middle
        rtptest::rtp(96, 6, 90, bytes({0x06, 0x05, 0x01})),  // SEI single
        rtptest::rtp(96, 7, 90, bytes({0x7C, 0x85, 7})),     // left open
    };
    std::vector<rtp_package_t> pk;
    for (auto& x : d) pk.push_back(rtptest::packet(x));
    // Pointers are taken after pk is complete, because its growth would move the elements.
    std::vector<rtp_package_t*> pkts;
    for (auto& x : pk) pkts.push_back(&x);
    ASSERT_EQ(get_h264_frame(&s, pkts, units), 0);
    // Three units come from the aggregate, one from the closed fragments and one from the SEI. The
    // stray middle fragment and the one left open add none.
    ASSERT_EQ(units.size(), 5u);
    // the aggregated non-IDR slice is kept with the parameter sets
    EXPECT_EQ(units[0]->type, 7);
    EXPECT_EQ(units[0]->data, sps);
    EXPECT_EQ(units[1]->type, 8);
    EXPECT_EQ(units[2]->type, 1);
    EXPECT_EQ(units[2]->data, slice);
    EXPECT_EQ(units[3]->type, 5);
    // The NAL header is rebuilt from two bytes: the top bits of the FU indicator 0x7C give 0x60,
    // and type 5 from the FU header makes it 0x65.
    EXPECT_EQ(units[3]->data, bytes({0x65, 1, 2, 3, 4, 5}));
    EXPECT_EQ(units[4]->type, 6);
    free_units(s, units);

    // a STAP-A unit running past the payload ends the packet, keeping earlier units
    std::string bad = agg({sps});
    // Announces a unit of 0x30 = 48 bytes with one byte left, so just the SPS before it survives.
    bad += bytes({0x00, 0x30, 0x68});
    std::string bd = rtptest::rtp(96, 1, 90, bad);
    rtp_package_t bp = rtptest::packet(bd);
    std::vector<rtp_package_t*> bpk{&bp};
    ASSERT_EQ(get_h264_frame(&s, bpk, units), 0);
    ASSERT_EQ(units.size(), 1u);
    free_units(s, units);
}

TEST(RtpAssembler, H265Fu) {
    RTPStream s;
    s.set_type(kMediaH265);
    std::vector<media_data*> units;
    std::vector<std::string> d = {
        rtptest::rtp(96, 1, 90, bytes({0x62, 0x01, 0x93, 1, 2})),  // FU start, IDR_W_RADL
        rtptest::rtp(96, 2, 90, bytes({0x62, 0x01, 0x53, 3})),     // end
        rtptest::rtp(96, 3, 90, bytes({0x60, 0x01, 0, 2, 0x40, 0x01})),  // aggregation: skipped
        rtptest::rtp(96, 4, 90, bytes({0x40, 0x01, 0x0C})),        // VPS single
        rtptest::rtp(96, 5, 90, bytes({0x62, 0x01, 0x13, 3})),     // stray middle
    };
    std::vector<rtp_package_t> pk;
    for (auto& x : d) pk.push_back(rtptest::packet(x));
    std::vector<rtp_package_t*> pkts;
    for (auto& x : pk) pkts.push_back(&x);
    ASSERT_EQ(get_h265_frame(&s, pkts, units), 0);
    // Just the fragmented slice and the VPS remain, as the stray middle fragment has no start to
    // attach to.
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0]->type, 19);
    // The fragment's type 49 is replaced by 19 from the FU header 0x93: 19 << 1 = 0x26, with the
    // second header byte 0x01 kept.
    EXPECT_EQ(units[0]->data, bytes({0x26, 0x01, 1, 2, 3}));
    EXPECT_EQ(units[1]->type, 32);
    free_units(s, units);
}

TEST(RtpAssembler, UnlocatablePayloadFails) {
    RTPStream s;
    s.set_type(kMediaPCMU);
    std::vector<media_data*> units;
    std::string d = rtptest::rtp(0, 1, 1, "ab");
    // The low four bits of the first byte count the CSRCs, so three of them need 12 bytes after
    // the fixed header and the payload would start past the end.
    d[0] = static_cast<char>(0x83);  // three CSRCs in a 2-byte payload
    rtp_package_t p = rtptest::packet(d);
    std::vector<rtp_package_t*> pkts{&p};
    EXPECT_EQ(get_pcm_frame(&s, pkts, units), -1);
    EXPECT_EQ(get_h264_frame(&s, pkts, units), -1);
    EXPECT_TRUE(units.empty());
}

TEST(RtpDecoder, IntakeRefusals) {
    Recycler rec;
    RTPDecoder dec;
    dec.setrecycle(rec.fn());
    // In this mode accepted records wait in the decoder's queue until get_data() takes them out.
    dec.setproxy(true);
    // Type 96 is the sole one set here. Types 97 and 0 are accepted without being set, while 50 is
    // refused.
    dec.seth264(96);
    struct Case {
        const char* name;
        std::string datagram;
        int expect;
    } cases[] = {
        {"11 bytes", std::string(11, '\x80'), kRtpShort},
        {"1501 bytes", rtptest::rtp(96, 1, 1, std::string(1489, 'x')), kRefused},
        {"extension", std::string("\x90\x60", 2) + std::string(14, '\0'), kRefused},
        {"unknown type", rtptest::rtp(50, 1, 1, "x"), kRefused},
        {"video", rtptest::rtp(96, 1, 1, "x"), kOk},
        {"aac default", rtptest::rtp(97, 1, 1, "x"), kOk},
        {"g711 type 0", rtptest::rtp(0, 1, 1, "x"), kOk},
    };
    int queued = 0;
    for (const Case& c : cases) {
        // put_data takes over the record whatever it returns, so the test does not free a refused
        // one.
        udp_event* ev = rtptest::event(c.datagram, 0);
        EXPECT_EQ(dec.put_data(*ev), c.expect) << c.name;
        if (c.expect == kOk) ++queued;
    }
    EXPECT_EQ(dec.queued(), size_t(queued));
    // The four refused records are already back, the short one included. Handing back the three
    // queued ones then brings the count to seven.
    EXPECT_EQ(rec.returned, 4);
    while (udp_event* ev = dec.get_data()) dec.put_data(ev);
    EXPECT_EQ(rec.returned, 7);
}

TEST(RtpDecoder, QueueOverflowGivesOldestBack) {
    // The limit is shared by the whole process, so it is put back for the tests that follow.
    int saved = Config::mRtpMaxCount;
    Config::mRtpMaxCount = 4;
    std::vector<uint16_t> returned;
    RTPDecoder dec;
    dec.setrecycle([&](udp_event* ev) {
        returned.push_back(rd16(ev->data + 2));
        delete ev;
    });
    dec.setproxy(true);
    dec.seth264(96);
    for (uint16_t q = 1; q <= 5; ++q) dec.put_data(*rtptest::event(rtptest::rtp(96, q, 1, "x"), 0));
    EXPECT_EQ(dec.queued(), 4u);
    // The fifth packet exceeds the limit of four, and the oldest, sequence 1, is given back to
    // make room.
    EXPECT_EQ(returned, std::vector<uint16_t>{1});
    udp_event* first = dec.get_data();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(rd16(first->data + 2), 2);
    dec.put_data(first);
    Config::mRtpMaxCount = saved;
    // Drops the three records still queued and also leaves queue mode, so setproxy would be needed
    // again.
    dec.reset();
    EXPECT_FALSE(dec.queue_mode());
    EXPECT_EQ(dec.queued(), 0u);
}

TEST(RtpDecoder, DirectModeFeedsStreams) {
    RTPDecoder dec;
    dec.seth264(96);
    dec.setaac(97);
    // A wait of two means that the packets at 20 and 30 below release the one at 10.
    dec.setjitter(2);
    EXPECT_EQ(dec.get_channel(96), 0);
    EXPECT_EQ(dec.get_channel(97), 2);
    EXPECT_EQ(dec.get_channel(8), -1);
    for (uint16_t q = 1; q <= 3; ++q) EXPECT_EQ(dec.put_data(*rtptest::event(rtptest::rtp(96, q, q * 10, "\x41\x07"))), kOk);
    // Without queue mode an unknown payload type still reports kOk, unlike the refusal of type 50
    // in queue mode.
    EXPECT_EQ(dec.put_data(*rtptest::event(rtptest::rtp(33, 9, 1, "x"))), kOk);  // dropped
    std::vector<media_data*> units;
    EXPECT_EQ(dec.get_h264(units), 0);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0]->timestamp, 10u);
    // The units came from the decoder's video stream, so they go back to that stream's cache.
    for (auto* m : units) dec.video_stream()->put_media_cache(m);
    EXPECT_NE(dec.get_vssrc(), 0u);
}
