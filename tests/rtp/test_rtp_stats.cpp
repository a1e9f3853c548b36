/*
 * Checks the receiving side's RTP statistics: sequence tracking, receiver reports, jitter, quality
 * scores, per-layer counters and the sliding-window rate meter beneath such figures. Packets and
 * sender reports are built in memory, and arrival times are passed in as milliseconds, so the
 * expected numbers can be worked out exactly without waiting. State builds up inside a test, so
 * the order of its calls is part of what it checks.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "rtp/rtp_stats.h"
#include "tests/rtp/rtp_packet_util.h"

using namespace Ferrolite;

namespace {

// The ssrc is the one sender_report() writes. A clock rate of 0 switches jitter off for tests that
// do not need it.
RTPStreamRecv::Params h264_params(uint32_t clock = 90000) {
    RTPStreamRecv::Params p;
    p.ssrc = 0x1234;
    p.mime.kind = RtpCodecMimeType::kVideo;
    p.mime.subtype = RtpCodecMimeType::kH264;
    p.clock_rate = clock;
    return p;
}

// Returns whether the packet was accepted. The key-frame flag is dropped, and the default payload
// is a plain H.264 slice.
bool feed(RTPStreamRecv& s, uint16_t seq, uint32_t ts, uint64_t now, const std::string& payload = "\x41\x01") {
    std::string d = rtptest::rtp(96, seq, ts, payload);
    bool key = false;
    return s.ReceivePacket(d.data(), d.size(), key, now);
}

// The packet is 28 bytes, or seven 32-bit words, and the RTCP length field holds that number minus
// one. The packet and octet counts at the end stay zero.
std::string sender_report(uint32_t sec, uint32_t frac, uint32_t rtp) {
    std::string p(28, '\0');
    p[0] = static_cast<char>(0x80);
    p[1] = static_cast<char>(200);
    wr16(&p[2], 6);
    wr32(&p[4], 0x1234);
    wr32(&p[8], sec);
    wr32(&p[12], frac);
    wr32(&p[16], rtp);
    return p;
}

}  // namespace

TEST(RtpStreamRecv, SequenceRules) {
    const uint64_t t0 = 1000000;
    RTPStreamRecv s(h264_params(), t0);
    // There is nothing to report before the first packet.
    EXPECT_EQ(s.GetRtcpReceiverReport(t0), nullptr);
    EXPECT_TRUE(feed(s, 65534, 0, t0));
    EXPECT_TRUE(feed(s, 65535, 0, t0));
    EXPECT_TRUE(feed(s, 0, 0, t0));
    // Going from 65535 to 0 counts as one cycle, so the extended number is 65536 + 0.
    EXPECT_EQ(s.GetExtendedMaxSeq(), 65536u);
    // 10 behind is late: accepted, nothing changes
    EXPECT_TRUE(feed(s, 65526, 0, t0));
    EXPECT_EQ(s.GetExtendedMaxSeq(), 65536u);
    // a jump of 5000 is refused once; its successor restarts the run
    EXPECT_FALSE(feed(s, 5000, 0, t0));
    EXPECT_EQ(s.GetPacketsDiscarded(), 1u);
    EXPECT_TRUE(feed(s, 5001, 0, t0));
    // The restart keeps the cycle already counted.
    EXPECT_EQ(s.GetExtendedMaxSeq(), 65536u + 5001u);
    // Neither of these follows the other, so no new run starts and both count as discarded.
    EXPECT_FALSE(feed(s, 20000, 0, t0));
    EXPECT_FALSE(feed(s, 30000, 0, t0));
    EXPECT_EQ(s.GetPacketsDiscarded(), 3u);
    bool key;
    char tiny[11] = {};
    EXPECT_FALSE(s.ReceivePacket(tiny, sizeof tiny, key, t0));
    std::string huge(1537, '\x80');
    EXPECT_FALSE(s.ReceivePacket(huge.data(), huge.size(), key, t0));
}

TEST(RtpStreamRecv, FirstPacketZeroIsNoWrap) {
    RTPStreamRecv s(h264_params(), 1);
    EXPECT_TRUE(feed(s, 0, 0, 1));
    EXPECT_TRUE(feed(s, 1, 0, 2));
    // A wrongly counted wrap would give 65537 here.
    EXPECT_EQ(s.GetExtendedMaxSeq(), 1u);
    // The report is handed over to the caller, so a unique_ptr takes it.
    std::unique_ptr<ReceiverReport> r(s.GetRtcpReceiverReport(3));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->last_seq, 1u);
    EXPECT_EQ(r->lost[2], 0);
}

TEST(RtpStreamRecv, ReceiverReportLossAndDlsr) {
    RTPStreamRecv s(h264_params(0), 5000);
    // Numbers ending in 5 are left out. Both ends of the range arrive, so 100 are expected and 90
    // received.
    for (uint16_t q = 100; q < 200; ++q)
        if (q % 10 != 5) feed(s, q, 0, 5000);
    std::unique_ptr<ReceiverReport> r(s.GetRtcpReceiverReport(6000));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ssrc, 0x1234u);
    // 10 of 100 lost: round(10 * 256 / 100) = 26
    EXPECT_EQ(r->fraction_lost, 26);
    // The cumulative loss is a 24-bit number, high byte first.
    EXPECT_EQ((r->lost[0] << 16) | (r->lost[1] << 8) | r->lost[2], 10);
    EXPECT_EQ(r->last_seq, 199u);
    // Both fields stay zero until a sender report has arrived.
    EXPECT_EQ(r->lsr, 0u);
    EXPECT_EQ(r->dlsr, 0u);

    std::string sr = sender_report(0x11223344, 0x80000000, 777);
    s.ReceiveRtcpSenderReport(sr.data(), sr.size(), 10000);
    // The NTP fraction 0x80000000 is half a second, hence the 500 ms.
    EXPECT_EQ(s.GetLastSrNtpMs(), 0x11223344ull * 1000 + 500);
    EXPECT_EQ(s.GetLastSrRtpTimestamp(), 777u);
    // 600 of 601 lost rounds to 256/256: the fraction saturates, not wraps
    feed(s, 800, 0, 11000);
    r.reset(s.GetRtcpReceiverReport(11500));
    ASSERT_TRUE(r);
    // This is the middle of the 64-bit NTP time: the low half of the seconds, 0x3344, and the high
    // half of the fraction, 0x8000.
    EXPECT_EQ(r->lsr, 0x33448000u);
    // The delay since the sender report is 11500 - 10000 = 1500 ms in units of 1/65536 second: 1.5
    // * 65536 = 0x18000.
    EXPECT_EQ(r->dlsr, 0x00018000u);
    EXPECT_EQ(r->fraction_lost, 255);
    // The fraction covers the time since the last report, but this count runs on from the start:
    // the first 10 plus 200 to 799.
    EXPECT_EQ((r->lost[1] << 8) | r->lost[2], 10 + 600);
}

TEST(RtpStreamRecv, Jitter) {
    RTPStreamRecv s(h264_params(90000), 0);
    // packets 20 ms apart on the clock arrive 20, 30, 10 ms apart
    uint64_t arrivals[] = {1000, 1020, 1050, 1060};
    for (int i = 0; i < 4; ++i) feed(s, static_cast<uint16_t>(i + 1), 1800u * i, arrivals[i]);
    // |D| in clock units: 0, 900, 900
    double j = 0;
    // Each step moves the estimate a sixteenth of the way: 0, then 56.25, then about 108.98, which
    // the report cuts to 108.
    for (double d : {0.0, 900.0, 900.0}) j += (d - j) / 16.0;
    EXPECT_NEAR(s.GetJitter(), j, 1e-9);
    std::unique_ptr<ReceiverReport> r(s.GetRtcpReceiverReport(2000));
    EXPECT_EQ(r->jitter, static_cast<uint32_t>(j));
    // Without a clock rate arrival times cannot be put into timestamp units, so jitter stays 0.
    RTPStreamRecv none(h264_params(0), 0);
    for (int i = 0; i < 4; ++i) feed(none, static_cast<uint16_t>(i + 1), 1800u * i, arrivals[i]);
    EXPECT_EQ(none.GetJitter(), 0.0);
}

TEST(RtpStreamRecv, Scores) {
    // 100 expected, 90 received
    RTPStreamRecv t(h264_params(0), 0);
    feed(t, 1, 0, 1);
    for (uint16_t q = 2; q <= 100; ++q)
        if (q % 10 != 0) feed(t, q, 0, 1);
    feed(t, 100, 0, 1);
    t.UpdateScore();
    EXPECT_EQ(t.GetScore(), 7);  // round(0.9^4 * 10); the only entry

    RTPStreamRecv u(h264_params(0), 0);
    // One 0 and then 24 tens are entered, one more than the history holds.
    for (int i = 0; i < 25; ++i) u.UpdateScore(i == 0 ? 0 : 10);
    EXPECT_EQ(u.GetScoreCount(), 24u);
    EXPECT_EQ(u.GetScore(), 10);  // the 0 fell out
    u.UpdateScore(0);
    // weights 1..24 over 23 tens and a final 0: round(10 * 276 / 300)
    EXPECT_EQ(u.GetScore(), 9);
    // The reset empties the history as well, so the 10 entered next is not averaged with older
    // scores.
    u.ResetScore(0, true);
    EXPECT_EQ(u.GetScoreCount(), 0u);
    EXPECT_EQ(u.GetScore(), 0);
    u.UpdateScore(10);
    EXPECT_EQ(u.GetScore(), 10);
    EXPECT_GT(u.GetActiveSince(), 0u);
}

TEST(RateCalculator, WindowedRate) {
    // A window of 1000 ms in 100 buckets of 10 ms. The scale of 8000 turns bytes per window into
    // bits per second: 1000 * 8000 / 1000 = 8000.
    RateCalculator r(1000, 8000.0f, 100);
    r.Update(1000, 10000);
    EXPECT_EQ(r.GetRate(10100), 8000u);
    EXPECT_EQ(r.GetRate(10100), 8000u);
    r.Update(500, 10500);
    EXPECT_EQ(r.GetRate(10600), 12000u);
    // the first bucket leaves the window
    EXPECT_EQ(r.GetRate(11001), 4000u);
    // a whole window of silence resets the meter
    EXPECT_EQ(r.GetRate(13000), 0u);
    // The byte total is not windowed and survives the reset.
    EXPECT_EQ(r.GetBytes(), 1500u);
    // an update before the oldest start is ignored
    r.Update(100, 12000);
    r.Update(100, 11000);
    EXPECT_EQ(r.GetBytes(), 1600u);
    // a ring whose buckets do not span the window: the bucket it must reuse
    // leaves the count with it
    RateCalculator odd(1000, 1000.0f, 3);
    // Three buckets of 333 ms cover 999 ms, so the fourth update needs the slot of the first: 30
    // remain, not 40. At 101400 the update at 100333 has left too, which makes 20.
    for (uint64_t t = 0; t <= 999; t += 333) odd.Update(10, 100000 + t);
    EXPECT_EQ(odd.GetRate(100999), 30u);
    EXPECT_EQ(odd.GetRate(101400), 20u);
    EXPECT_EQ(odd.GetRate(102000), 0u);
}

TEST(RtpStreamRecv, LayersAndKeyFrames) {
    RTPStreamRecv::Params p = h264_params(0);
    p.temporal_layers = 2;
    RTPStreamRecv s(p, 0);
    std::string sps = rtptest::bytes({0x67, 0x42, 0x00, 0x1f});
    std::string d = rtptest::rtp(96, 1, 0, sps);
    bool key = false;
    ASSERT_TRUE(s.ReceivePacket(d.data(), d.size(), key, 1000));
    EXPECT_TRUE(key);
    d = rtptest::rtp(96, 2, 0, "\x41\x9a");
    ASSERT_TRUE(s.ReceivePacket(d.data(), d.size(), key, 1000));
    EXPECT_FALSE(key);
    auto& tc = s.GetTransmissionCounter();
    EXPECT_EQ(tc.GetPacketCount(), 2u);
    // The count includes the 12-byte RTP header: 12 + 4 and 12 + 2.
    EXPECT_EQ(tc.GetBytes(), 16u + 14u);
    EXPECT_EQ(tc.GetLayerBitrate(1000, 0, 1), 0u);
    // Temporal layer 1 yields 0 while it is silent itself, although layer 0 has traffic.
    EXPECT_EQ(tc.GetBitrate(1000, 0, 1), 0u);
    EXPECT_GT(tc.GetBitrate(1000, 0, 0), 0u);
    EXPECT_EQ(tc.GetBitrate(1000), tc.GetSpatialLayerBitrate(1000, 0));

    RTPStreamRecv::Params vp = p;
    vp.mime.subtype = RtpCodecMimeType::kVP8;
    RTPStreamRecv v(vp, 0);
    // X, T: TID 1; then a key-frame payload header
    d = rtptest::rtp(96, 1, 0, rtptest::bytes({0x90, 0x20, 0x40, 0x00}));
    ASSERT_TRUE(v.ReceivePacket(d.data(), d.size(), key, 1000));
    EXPECT_TRUE(key);
    // The layer comes from the payload descriptor, where 0x40 >> 6 gives 1, so VP8 fills a layer
    // that the H.264 packets above left empty.
    EXPECT_GT(v.GetTransmissionCounter().GetLayerBitrate(1000, 0, 1), 0u);
}
