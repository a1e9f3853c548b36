#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include "rtc/srtp_channel.h"

using srtp_rtc::SrtpChannel;
using Bytes = std::vector<uint8_t>;

namespace {

class Srtp : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(SrtpChannel::inital(), 0); }
    static void TearDownTestSuite() { SrtpChannel::unInital(); }
};

std::string key_of(size_t len, uint8_t seed) {
    std::string k(len, '\0');
    for (size_t i = 0; i < len; ++i) k[i] = static_cast<char>(seed + i * 7);
    return k;
}

size_t key_len(const std::string& suite) {
    if (suite == "SRTP_AEAD_AES_256_GCM") return 44;
    if (suite == "SRTP_AEAD_AES_128_GCM") return 28;
    return 30;
}

// 12-byte header, payload type 96, then `payload` bytes
Bytes rtp(uint16_t seq, size_t payload = 100, uint32_t ssrc = 0x11223344) {
    Bytes p(12 + payload + SrtpChannel::kMaxTrailer, 0);
    p[0] = 0x80;
    p[1] = 96;
    p[2] = uint8_t(seq >> 8);
    p[3] = uint8_t(seq);
    p[4] = 0;
    p[5] = 0;
    p[6] = uint8_t(seq >> 8);
    p[7] = 0;
    p[8] = uint8_t(ssrc >> 24);
    p[9] = uint8_t(ssrc >> 16);
    p[10] = uint8_t(ssrc >> 8);
    p[11] = uint8_t(ssrc);
    for (size_t i = 0; i < payload; ++i) p[12 + i] = uint8_t(i * 3 + seq);
    p.resize(12 + payload);
    return p;
}

// a receiver report without blocks (8 bytes)
Bytes rtcp(uint32_t ssrc = 0x55667788) {
    return {0x80, 201, 0x00, 0x01, uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
}

// A pair as two peers see it: a's local key is b's remote key.
struct Pair {
    SrtpChannel a, b;
    explicit Pair(const std::string& suite) {
        const std::string k1 = key_of(key_len(suite), 1), k2 = key_of(key_len(suite), 90);
        a.setCryptoSuite(suite);
        b.setCryptoSuite(suite);
        EXPECT_TRUE(a.setRtpParams(k1, k2));
        EXPECT_TRUE(b.setRtpParams(k2, k1));
    }
};

int protect(SrtpChannel& c, Bytes& p, bool isRtcp) {
    const size_t plain = p.size();
    p.resize(plain + SrtpChannel::kMaxTrailer);
    int len = static_cast<int>(plain);
    const int r = isRtcp ? c.protectRtcp(p.data(), &len) : c.protectRtp(p.data(), &len);
    p.resize(r == 0 ? static_cast<size_t>(len) : plain);
    return r;
}

int unprotect(SrtpChannel& c, Bytes& p, bool isRtcp) {
    int len = static_cast<int>(p.size());
    const int r = isRtcp ? c.unprotectRtcp(p.data(), &len) : c.unprotectRtp(p.data(), &len);
    if (r == 0) p.resize(static_cast<size_t>(len));
    return r;
}

TEST_F(Srtp, TrailerSizesPerProfile) {
    struct Case {
        const char* suite;
        size_t rtpGrowth, rtcpGrowth;
    } cases[] = {
        {"SRTP_AES128_CM_SHA1_80", 10, 14},
        {"SRTP_AES128_CM_SHA1_32", 4, 14},  // SRTCP keeps the 80-bit tag
        {"SRTP_AEAD_AES_128_GCM", 16, 20},
        {"SRTP_AEAD_AES_256_GCM", 16, 20},
    };
    for (const Case& c : cases) {
        Pair pair(c.suite);
        ASSERT_TRUE(pair.a.isActive()) << c.suite;
        const Bytes plainRtp = rtp(1), plainRtcp = rtcp();
        Bytes p = plainRtp, q = plainRtcp;
        ASSERT_EQ(protect(pair.a, p, false), 0) << c.suite;
        ASSERT_EQ(protect(pair.a, q, true), 0) << c.suite;
        EXPECT_EQ(p.size(), plainRtp.size() + c.rtpGrowth) << c.suite;
        EXPECT_EQ(q.size(), plainRtcp.size() + c.rtcpGrowth) << c.suite;
        EXPECT_NE(Bytes(p.begin() + 12, p.begin() + 112), Bytes(plainRtp.begin() + 12, plainRtp.end())) << c.suite;
        // the peer with the mirrored keys reads both back
        ASSERT_EQ(unprotect(pair.b, p, false), 0) << c.suite;
        ASSERT_EQ(unprotect(pair.b, q, true), 0) << c.suite;
        EXPECT_EQ(p, plainRtp) << c.suite;
        EXPECT_EQ(q, plainRtcp) << c.suite;
        // and each direction has its own key: our own packets do not verify
        Bytes own = rtp(2);
        ASSERT_EQ(protect(pair.a, own, false), 0);
        EXPECT_NE(unprotect(pair.a, own, false), 0) << c.suite;
    }
}

TEST_F(Srtp, KeysRefused) {
    struct Case {
        const char* name;
        const char* suite;
        size_t local, remote;
    } cases[] = {
        {"no suite yet", "", 30, 30},
        {"unknown suite", "SRTP_NULL_NULL", 30, 30},
        {"30-byte key for AES-128-GCM", "SRTP_AEAD_AES_128_GCM", 30, 30},
        {"short local key", "SRTP_AES128_CM_SHA1_80", 29, 30},
        {"short remote key", "SRTP_AES128_CM_SHA1_80", 30, 16},
        {"28-byte key for AES-256-GCM", "SRTP_AEAD_AES_256_GCM", 28, 28},
    };
    for (const Case& c : cases) {
        SrtpChannel ch;
        if (*c.suite) ch.setCryptoSuite(c.suite);
        EXPECT_FALSE(ch.setRtpParams(key_of(c.local, 1), key_of(c.remote, 2))) << c.name;
        EXPECT_FALSE(ch.isActive()) << c.name;
    }
    // a failed receive side leaves the channel open to a later, good call
    SrtpChannel ch;
    ch.setCryptoSuite("SRTP_AES128_CM_SHA1_80");
    EXPECT_FALSE(ch.setRtpParams(key_of(30, 1), key_of(12, 2)));
    EXPECT_TRUE(ch.setRtpParams(key_of(30, 1), key_of(30, 2)));
    EXPECT_TRUE(ch.isActive());
}

TEST_F(Srtp, InactiveChannelLeavesPacketsAlone) {
    SrtpChannel ch;
    EXPECT_TRUE(ch.setRtcpParams("x", "y"));
    for (bool isRtcp : {false, true}) {
        Bytes p = isRtcp ? rtcp() : rtp(5);
        Bytes before = p;
        before.resize(before.size() + SrtpChannel::kMaxTrailer);
        p.resize(before.size());
        int len = static_cast<int>(isRtcp ? rtcp().size() : rtp(5).size());
        const int want = len;
        EXPECT_EQ(isRtcp ? ch.protectRtcp(p.data(), &len) : ch.protectRtp(p.data(), &len), -1);
        EXPECT_EQ(len, want);
        EXPECT_EQ(isRtcp ? ch.unprotectRtcp(p.data(), &len) : ch.unprotectRtp(p.data(), &len), -1);
        EXPECT_EQ(len, want);
        EXPECT_EQ(p, before);
    }
}

TEST_F(Srtp, FirstKeysStay) {
    Pair pair("SRTP_AES128_CM_SHA1_80");
    EXPECT_TRUE(pair.a.setRtpParams(key_of(30, 200), key_of(30, 201)));
    Bytes p = rtp(9);
    const Bytes plain = p;
    ASSERT_EQ(protect(pair.a, p, false), 0);
    ASSERT_EQ(unprotect(pair.b, p, false), 0);
    EXPECT_EQ(p, plain);
}

TEST_F(Srtp, ReplaysFailQuietlyOthersLogOnceASecond) {
    Pair pair("SRTP_AES128_CM_SHA1_80");
    Bytes first = rtp(100);
    ASSERT_EQ(protect(pair.a, first, false), 0);
    Bytes copy = first;
    ASSERT_EQ(unprotect(pair.b, first, false), 0);
    EXPECT_EQ(unprotect(pair.b, copy, false), SrtpChannel::kReplayFail);

    // far behind the 1024-packet window
    Bytes old = rtp(200);
    ASSERT_EQ(protect(pair.a, old, false), 0);
    for (uint16_t s = 201; s < 1400; ++s) {
        Bytes p = rtp(s, 10);
        ASSERT_EQ(protect(pair.a, p, false), 0);
        ASSERT_EQ(unprotect(pair.b, p, false), 0) << s;
    }
    EXPECT_EQ(unprotect(pair.b, old, false), SrtpChannel::kReplayOld);

    Bytes forged = rtp(1400);
    ASSERT_EQ(protect(pair.a, forged, false), 0);
    forged[20] ^= 1;
    const int status = unprotect(pair.b, forged, false);
    EXPECT_NE(status, 0);
    EXPECT_NE(status, SrtpChannel::kReplayFail);
    EXPECT_NE(status, SrtpChannel::kReplayOld);

    EXPECT_FALSE(pair.b.failureLogDue(SrtpChannel::kReplayFail));
    EXPECT_FALSE(pair.b.failureLogDue(SrtpChannel::kReplayOld));
    EXPECT_FALSE(pair.b.failureLogDue(0));
    EXPECT_TRUE(pair.b.failureLogDue(status));
    EXPECT_FALSE(pair.b.failureLogDue(status)) << "a second failure within the second stays quiet";
    EXPECT_TRUE(pair.a.failureLogDue(status)) << "each channel has its own allowance";

    // RTCP replays too
    Bytes r = rtcp();
    ASSERT_EQ(protect(pair.a, r, true), 0);
    Bytes rcopy = r;
    ASSERT_EQ(unprotect(pair.b, r, true), 0);
    EXPECT_EQ(unprotect(pair.b, rcopy, true), SrtpChannel::kReplayFail);
}

TEST(SrtpHex, Formatting) {
    EXPECT_EQ(srtp_rtc::nibble_to_hex_char(0x1A), 'a');
    EXPECT_EQ(srtp_rtc::nibble_to_hex_char(9), '9');
    uint8_t b[16];
    for (int i = 0; i < 16; ++i) b[i] = uint8_t(i * 17);
    EXPECT_EQ(srtp_rtc::octet_string_hex_string(b, 16), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(srtp_rtc::octet_string_hex_string(b, 15), "");
}


// Our own AES-CM sender against a plain libsrtp2 session with the same key:
// the same bytes for every packet, through sequence wraps (the index each
// SSRC keeps), repeats, steps back and header extensions; refused alike when
// older than the window. The peer reads every packet back.
TEST_F(Srtp, FastSenderWritesWhatLibsrtpWrites) {
    struct Step {
        uint16_t seq;
        size_t payload;
        uint32_t ssrc;
        uint8_t extra;  // 0 plain, 1 two CSRCs, 2 a header extension, 3 both
    };
    const std::vector<Step> steps = {
        {0, 100, 1, 0},      {1, 1200, 1, 0},     {40000, 1, 2, 1},     {40001, 0, 2, 2},
        {65534, 300, 1, 3},  {65535, 20, 1, 0},   {2, 500, 1, 0},       {0, 64, 1, 0},
        {65533, 64, 1, 2},   {65535, 20, 1, 0},   {7, 80, 1, 0},        {30000, 10, 2, 0},
        {63000, 10, 2, 0},   {1200, 33, 2, 1},    {100, 10, 2, 0},      {40002, 12, 2, 0},
        {64000, 1, 3, 0},    {1000, 1, 3, 0},     {33000, 1, 3, 0},     {1, 1, 3, 0},
    };
    auto packet = [](const Step& st) {
        Bytes p = rtp(st.seq, st.payload, st.ssrc);
        Bytes head(p.begin(), p.begin() + 12), body(p.begin() + 12, p.end());
        if (st.extra & 1) {
            head[0] |= 2;
            head.insert(head.end(), {1, 2, 3, 4, 5, 6, 7, 8});
        }
        if (st.extra & 2) {
            head[0] |= 0x10;
            head.insert(head.end(), {0xBE, 0xDE, 0, 1, 0x10, 0xAA, 0, 0});
        }
        head.insert(head.end(), body.begin(), body.end());
        return head;
    };
    for (const char* suite : {"SRTP_AES128_CM_SHA1_80", "SRTP_AES128_CM_SHA1_32"}) {
        Pair pair(suite);
        SrtpChannel plain;
        plain.setCryptoSuite(suite);
        srtp_ctx_t_* reference = nullptr;
        ASSERT_TRUE(plain.configureSrtpSession(&reference, key_of(30, 1), SrtpChannel::SENDING)) << suite;
        for (size_t i = 0; i < steps.size(); ++i) {
            Bytes ours = packet(steps[i]), theirs = ours;
            const Bytes original = ours;
            theirs.resize(theirs.size() + SrtpChannel::kMaxTrailer);
            int theirLen = static_cast<int>(original.size());
            const bool refused = srtp_protect(reference, theirs.data(), &theirLen) != srtp_err_status_ok;
            ASSERT_EQ(protect(pair.a, ours, false), refused ? -1 : 0) << suite << " step " << i;
            if (refused) continue;
            theirs.resize(static_cast<size_t>(theirLen));
            EXPECT_EQ(ours, theirs) << suite << " step " << i;
        }
        srtp_dealloc(reference);
    }
    // the peer reads a run across a wrap; the first packet of a
    // hundred-thousand-packet run past the window is refused
    Pair pair("SRTP_AES128_CM_SHA1_80");
    for (uint32_t n = 0; n < 70000; n += 7) {
        const uint16_t seq = static_cast<uint16_t>(60000 + n);
        Bytes p = rtp(seq, 40), plain = p;
        ASSERT_EQ(protect(pair.a, p, false), 0) << n;
        ASSERT_EQ(unprotect(pair.b, p, false), 0) << n;
        ASSERT_EQ(p, plain) << n;
    }
    Bytes late = rtp(static_cast<uint16_t>(60000 + 69993 - 2000), 40);
    EXPECT_EQ(protect(pair.a, late, false), -1);
    Bytes truncated = rtp(9, 0);
    truncated[0] |= 0x10;  // an extension header past the end
    EXPECT_EQ(protect(pair.a, truncated, false), -1);
}

}  // namespace
