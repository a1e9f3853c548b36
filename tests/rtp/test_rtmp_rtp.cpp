/*
 * Checks that one packed media unit can serve several receivers. A unit is packed once into the
 * records that make_cache has set aside, and each send then stamps a receiver's own sequence
 * number and marker into them. Sent copies what would go out, so the tests can compare the packets
 * two receivers get and see how far their counters moved.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtp/rtmp_rtp.h"

using namespace Ferrolite;

namespace {

struct Sent {
    std::vector<std::string> pkts;
    // The returned function keeps a pointer to this Sent, so the Sent must outlive it and stay
    // where it is.
    RTMP_RTP::send_fn fn() {
        return [this](const udp_event& e) {
            pkts.emplace_back(e.data, e.length);
            return 0;
        };
    }
};

uint16_t seq_of(const std::string& p) { return rd16(p.data() + 2); }
bool marker_of(const std::string& p) { return (p[1] & 0x80) != 0; }

// The result points into u without copying it, so u has to outlive every use of the state.
send_rtp_data unit_state(const std::string& u) {
    send_rtp_data d;
    d.payload_type = 96;
    d.ssrc = 0x1234;
    d.timestamp = 9000;
    d.data = reinterpret_cast<const uint8_t*>(u.data());
    d.length = u.size();
    return d;
}

}  // namespace

// Kind 0 follows ceil((size - 1) / 1458) at a limit of 1460: 2917 gives 2916 / 1458 = 2 records,
// and one byte more needs a third.
TEST(RtmpRtp, CacheCounts) {
    struct Case {
        int kind, size, limit, records;
    } cases[] = {
        {0, 5000, 1460, 4}, {0, 1000, 1460, 1}, {0, 1449, 1460, 1}, {0, 1450, 1460, 1}, {0, 2917, 1460, 2}, {0, 2918, 1460, 3},
        {1, 5000, 1460, 4}, {2, 1447, 1460, 1}, {2, 1448, 1460, 1}, {2, 5000, 1460, 4},
    };
    for (const Case& c : cases) {
        RTMP_RTP b;
        ASSERT_EQ(b.make_cache(c.kind, c.size, c.limit), 0);
        EXPECT_EQ(b.cache_size(), c.records) << c.kind << " " << c.size;
    }
    RTMP_RTP b;
    ASSERT_EQ(b.make_cache(0, 5000, 1460), 0);
    ASSERT_EQ(b.make_cache(0, 1000, 1460), 0);
    EXPECT_EQ(b.cache_size(), 4);  // never shrinks
    EXPECT_EQ(b.make_cache(3, 10, 1460), -1);
    EXPECT_EQ(b.cache_size(), 4);
}

TEST(RtmpRtp, ReceiversGetTheirOwnSequenceAndMarker) {
    RTMP_RTP b;
    std::string u(3000, 'x');
    u[0] = 0x65;
    ASSERT_EQ(b.make_cache(0, static_cast<int>(u.size()), 1460), 0);
    ASSERT_EQ(b.cache_size(), 3);
    send_rtp_data d = unit_state(u);
    int n = RTPEncoder::pack_h264(d, b.cache(), 1460);
    ASSERT_EQ(n, 3);
    for (bool end : {true, false}) {
        // Both rounds send the same records, so a marker set in the first must be cleared again in
        // the second. r1 runs through 65534, 65535 and 0, which leaves its counter at 1.
        Sent s1, s2;
        auto f1 = s1.fn(), f2 = s2.fn();
        send_rtp_data r1, r2;
        r1.vseq = 65534;
        r2.vseq = 10;
        r1.frame_end = r2.frame_end = end;
        b.send_cache(r1, n, f1);
        b.send_cache(r2, n, f2);
        ASSERT_EQ(s1.pkts.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(seq_of(s1.pkts[i]), static_cast<uint16_t>(65534 + i));
            EXPECT_EQ(seq_of(s2.pkts[i]), 10 + i);
            EXPECT_EQ(marker_of(s1.pkts[i]), end && i == 2);
            EXPECT_EQ(s1.pkts[i].substr(4), s2.pkts[i].substr(4));  // same payload
        }
        EXPECT_EQ(r1.vseq, 1);
    }
}

TEST(RtmpRtp, ParameterSetsAndAudio) {
    RTMP_RTP b;
    Sent s;
    auto f = s.fn();
    send_rtp_data d;
    d.payload_type = 96;
    d.sps = std::string(20, 'S');
    d.pps = std::string(4, 'P');
    d.vseq = 7;
    EXPECT_EQ(b.to_sps(d, f), 0);
    ASSERT_EQ(s.pkts.size(), 1u);
    EXPECT_EQ(seq_of(s.pkts[0]), 7);
    EXPECT_EQ(d.vseq, 8);
    // Oversized parameter sets are skipped with result 0 and use up no sequence number, while the
    // oversized AAC frame below gives -1.
    d.sps = std::string(1500, 'S');  // does not fit a packet
    EXPECT_EQ(b.to_sps(d, f), 0);
    EXPECT_EQ(s.pkts.size(), 1u);
    EXPECT_EQ(d.vseq, 8);

    std::string aac(200, 'a');
    send_rtp_data a = unit_state(aac);
    a.aseq = 3;
    EXPECT_EQ(b.to_aac(a, f), 0);
    ASSERT_EQ(s.pkts.size(), 2u);
    EXPECT_EQ(seq_of(s.pkts[1]), 3);
    EXPECT_EQ(a.aseq, 4);
    std::string big(1600, 'a');
    send_rtp_data r = unit_state(big);
    EXPECT_EQ(b.to_aac(r, f), -1);
    EXPECT_EQ(s.pkts.size(), 2u);
    // the packed record goes to another receiver with its own number
    send_rtp_data other;
    other.aseq = 40;
    RTMP_RTP::send_aac(other, b.cache()[0], f);
    EXPECT_EQ(seq_of(s.pkts.back()), 40);
    EXPECT_EQ(other.aseq, 41);
}
