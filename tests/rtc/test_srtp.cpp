/*
 * Exercises an SRTP channel against a mirrored peer and against plain libsrtp2 sessions with the
 * same keys. Small generators build the packets, helpers manage trailer room and the in/out
 * length, and results are compared byte for byte. Channels are stateful: the indices already seen
 * for an SSRC decide what happens to the next packet, so the order of packets within a test is
 * part of its expectation. The later tests run the channel and a reference session in lockstep and
 * demand the same answers from both.
 */
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include "rtc/srtp_channel.h"

using srtp_rtc::SrtpChannel;
using Bytes = std::vector<uint8_t>;

namespace {

// The library state is global to the process, so it is set up once before the first test of the
// suite and torn down after the last, not per test. A test that creates sessions must use this
// fixture; the hex formatting test needs no session and does without it.
class Srtp : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(SrtpChannel::inital(), 0); }
    static void TearDownTestSuite() { SrtpChannel::unInital(); }
};

// Makes a repeatable key whose bytes step by 7 from the seed, modulo 256: seed 1 gives 1, 8, 15
// and so on. The same length and seed give the same key again, which is how later tests key a
// reference session like a Pair.
std::string key_of(size_t len, uint8_t seed) {
    std::string k(len, '\0');
    for (size_t i = 0; i < len; ++i) k[i] = static_cast<char>(seed + i * 7);
    return k;
}

// Length of master key and salt together, in bytes: 32 + 12 for AES-256-GCM, 16 + 12 for
// AES-128-GCM, and 16 + 14 for the AES-CM suites, which take the final return. An unknown name
// also yields 30.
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
    // The timestamp is the sequence number with its low byte cleared, so seq 300 (0x012C) gets
    // timestamp 0x0100. It is authenticated header data and has no part in replay decisions.
    p[6] = uint8_t(seq >> 8);
    p[7] = 0;
    p[8] = uint8_t(ssrc >> 24);
    p[9] = uint8_t(ssrc >> 16);
    p[10] = uint8_t(ssrc >> 8);
    p[11] = uint8_t(ssrc);
    // The payload depends on seq, so neighbouring packets differ in content too and a mix-up shows
    // in a comparison.
    for (size_t i = 0; i < payload; ++i) p[12 + i] = uint8_t(i * 3 + seq);
    p.resize(12 + payload);
    return p;
}

// a receiver report without blocks (8 bytes)
Bytes rtcp(uint32_t ssrc = 0x55667788) {
    // The length field counts 32-bit words minus one: 8 bytes are two words, hence 1. Whoever
    // appends data must raise it, as rtcp_report does.
    return {0x80, 201, 0x00, 0x01, uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
}

// A pair as two peers see it: a's local key is b's remote key.
struct Pair {
    SrtpChannel a, b;
    explicit Pair(const std::string& suite) {
        // Seeds 1 and 90 recur in later tests: key_of(30, 1) is what `a` sends with under an
        // AES-CM suite, so a session built from it can stand in for `a`.
        const std::string k1 = key_of(key_len(suite), 1), k2 = key_of(key_len(suite), 90);
        a.setCryptoSuite(suite);
        b.setCryptoSuite(suite);
        EXPECT_TRUE(a.setRtpParams(k1, k2));
        EXPECT_TRUE(b.setRtpParams(k2, k1));
    }
};

// Encrypts in place. The vector grows by kMaxTrailer first because the channel writes the tag
// behind the payload through a raw pointer and cannot enlarge the buffer. On success the vector is
// cut to the length reported, for instance 112 to 122 bytes with a 10-byte tag; on failure it
// returns to its former size.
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
    // Only a successful call shortens the vector to the plain packet. After a refusal it keeps the
    // received size.
    if (r == 0) p.resize(static_cast<size_t>(len));
    return r;
}

TEST_F(Srtp, TrailerSizesPerProfile) {
    struct Case {
        const char* suite;
        // Bytes added by protection. RTP gains the tag alone; RTCP also gains a 4-byte word with
        // the E flag and index, so 10 + 4 = 14 for AES-CM and 16 + 4 = 20 for GCM.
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
        // Bytes 12 to 111 are the 100 payload bytes, without header and tag, so this shows the
        // payload itself was encrypted and not merely extended.
        EXPECT_NE(Bytes(p.begin() + 12, p.begin() + 112), Bytes(plainRtp.begin() + 12, plainRtp.end())) << c.suite;
        // the peer with the mirrored keys reads both back
        ASSERT_EQ(unprotect(pair.b, p, false), 0) << c.suite;
        ASSERT_EQ(unprotect(pair.b, q, true), 0) << c.suite;
        EXPECT_EQ(p, plainRtp) << c.suite;
        EXPECT_EQ(q, plainRtcp) << c.suite;
        // and each direction has its own key: our own packets do not verify
        Bytes own = rtp(2);
        // A fresh sequence number is used so that the refusal below comes from the key: `a`
        // protects with k1 but verifies incoming packets with k2.
        ASSERT_EQ(protect(pair.a, own, false), 0);
        EXPECT_NE(unprotect(pair.a, own, false), 0) << c.suite;
    }
}

TEST_F(Srtp, KeysRefused) {
    struct Case {
        const char* name;
        const char* suite;
        // Key lengths handed to setRtpParams. Each row is wrong in the suite or in at least one
        // length, and 30 bytes are as unacceptable for AES-128-GCM, which needs 28, as 29 are for
        // AES-CM.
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
    // The local key is good here and the 12-byte remote key is not, so the call fails on one
    // direction only. The repeat with the same local key must then succeed and activate the
    // channel.
    EXPECT_FALSE(ch.setRtpParams(key_of(30, 1), key_of(12, 2)));
    EXPECT_TRUE(ch.setRtpParams(key_of(30, 1), key_of(30, 2)));
    EXPECT_TRUE(ch.isActive());
}

TEST_F(Srtp, InactiveChannelLeavesPacketsAlone) {
    SrtpChannel ch;
    // The call reports success yet does not activate the channel: the four packet calls below
    // still return -1.
    EXPECT_TRUE(ch.setRtcpParams("x", "y"));
    for (bool isRtcp : {false, true}) {
        Bytes p = isRtcp ? rtcp() : rtp(5);
        Bytes before = p;
        // The snapshot includes the zeroed trailer room, so a stray write behind the packet would
        // be noticed as well as one inside it.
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
    // Setting keys on an active channel returns true but changes nothing. The peer still holds
    // only the first pair, so its reading the next packet proves that the first keys are in use.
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
    // The copy must be taken before unprotect, which decrypts `first` in place and cuts off its
    // tag.
    Bytes copy = first;
    ASSERT_EQ(unprotect(pair.b, first, false), 0);
    EXPECT_EQ(unprotect(pair.b, copy, false), SrtpChannel::kReplayFail);

    // far behind the 1024-packet window
    Bytes old = rtp(200);
    ASSERT_EQ(protect(pair.a, old, false), 0);
    // Moves the receiver on to 1399 while 200 is withheld. That packet then lies 1199 behind,
    // outside the window, so it is reported as too old although it was never delivered.
    for (uint16_t s = 201; s < 1400; ++s) {
        Bytes p = rtp(s, 10);
        ASSERT_EQ(protect(pair.a, p, false), 0);
        ASSERT_EQ(unprotect(pair.b, p, false), 0) << s;
    }
    EXPECT_EQ(unprotect(pair.b, old, false), SrtpChannel::kReplayOld);

    Bytes forged = rtp(1400);
    ASSERT_EQ(protect(pair.a, forged, false), 0);
    // Byte 20 is the ninth payload byte. Sequence 1400 is new to the receiver, so the replay check
    // lets it through and the failure comes from authentication.
    forged[20] ^= 1;
    const int status = unprotect(pair.b, forged, false);
    EXPECT_NE(status, 0);
    EXPECT_NE(status, SrtpChannel::kReplayFail);
    EXPECT_NE(status, SrtpChannel::kReplayOld);

    // Replays and success must not use up the allowance: after these three calls the first real
    // failure is still due for logging. The two calls that follow it have to fall within the same
    // second.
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
    // Only the low four bits count, so 0x1A gives the digit for 0xA.
    EXPECT_EQ(srtp_rtc::nibble_to_hex_char(0x1A), 'a');
    EXPECT_EQ(srtp_rtc::nibble_to_hex_char(9), '9');
    uint8_t b[16];
    // Multiples of 17 have two equal hex digits, 0x00, 0x11 up to 0xff, so every digit appears in
    // both positions.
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
    // The order matters, since each SSRC carries its highest index along. For SSRC 1, 65535
    // followed by 2 means a rollover and index 65538, and the later 65533 lies 5 behind that, back
    // in the first cycle. For SSRC 2, 100 after 1200 is 1100 behind and too old. For SSRC 3, 1
    // after 33000 is 32999 back, more than half the range, so it counts as the next cycle.
    const std::vector<Step> steps = {
        {0, 100, 1, 0},      {1, 1200, 1, 0},     {40000, 1, 2, 1},     {40001, 0, 2, 2},
        {65534, 300, 1, 3},  {65535, 20, 1, 0},   {2, 500, 1, 0},       {0, 64, 1, 0},
        {65533, 64, 1, 2},   {65535, 20, 1, 0},   {7, 80, 1, 0},        {30000, 10, 2, 0},
        {63000, 10, 2, 0},   {1200, 33, 2, 1},    {100, 10, 2, 0},      {40002, 12, 2, 0},
        {64000, 1, 3, 0},    {1000, 1, 3, 0},     {33000, 1, 3, 0},     {1, 1, 3, 0},
    };
    auto packet = [](const Step& st) {
        Bytes p = rtp(st.seq, st.payload, st.ssrc);
        // The header is split off because CSRCs and the extension belong between the fixed 12
        // bytes and the payload, CSRCs first.
        Bytes head(p.begin(), p.begin() + 12), body(p.begin() + 12, p.end());
        if (st.extra & 1) {
            // Sets the CSRC count to 2, matching the 8 bytes added. The 0x10 bit below announces
            // an extension, whose own length field of 1 means one 32-bit word after its 4-byte
            // header.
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
        // The raw session belongs to this test and is released after the steps. Its key equals the
        // local key of pair.a, so both senders have identical input.
        ASSERT_TRUE(plain.configureSrtpSession(&reference, key_of(30, 1), SrtpChannel::SENDING)) << suite;
        for (size_t i = 0; i < steps.size(); ++i) {
            Bytes ours = packet(steps[i]), theirs = ours;
            const Bytes original = ours;
            theirs.resize(theirs.size() + SrtpChannel::kMaxTrailer);
            int theirLen = static_cast<int>(original.size());
            // libsrtp2 decides whether a step is refused; the table holds no expectation of its
            // own. The channel has to answer -1 exactly when the reference reports any error.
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
    // Sends ten thousand packets, n = 0 to 69993 in steps of 7. Between n = 5530 and 5537 the
    // sequence goes from 65530 to 1, so the run crosses one wrap.
    for (uint32_t n = 0; n < 70000; n += 7) {
        const uint16_t seq = static_cast<uint16_t>(60000 + n);
        Bytes p = rtp(seq, 40), plain = p;
        ASSERT_EQ(protect(pair.a, p, false), 0) << n;
        ASSERT_EQ(unprotect(pair.b, p, false), 0) << n;
        ASSERT_EQ(p, plain) << n;
    }
    // Lies 2000 behind the last packet. Since 67993 is not a multiple of 7, this number was never
    // sent, so the refusal is due to age and not to repetition.
    Bytes late = rtp(static_cast<uint16_t>(60000 + 69993 - 2000), 40);
    EXPECT_EQ(protect(pair.a, late, false), -1);
    Bytes truncated = rtp(9, 0);
    truncated[0] |= 0x10;  // an extension header past the end
    EXPECT_EQ(protect(pair.a, truncated, false), -1);
}

}  // namespace

namespace {

// What a peer sends, step by step, to libsrtp2's receiver and to ours: a
// packet protected now by a libsrtp2 sender (and kept under `name`), or one
// kept before, as it was or spoilt.
enum class Spoil { none, header, payload, tag, short11, shortTag, csrcsPastEnd, plainFlag };
struct Step {
    const char* what;
    bool rtcp;
    uint32_t ssrc;
    uint16_t seq;       // RTP
    // Raises the sender's SRTCP index without the receivers seeing those packets: after c4 at
    // index 4, a skip of 125 spends 5 to 129 and the next packet gets 130.
    int skip;           // SRTCP: indices the sender spends first, unseen
    const char* name;   // fresh when set, else `again`
    const char* again;
    Spoil spoil;
    bool plainSender;   // SRTCP from a sender that does not encrypt (E=0)
    // Status expected from both receivers, or kHeld for a packet that is only protected and
    // stored.
    int want;
};

constexpr uint32_t kA = 0xA0A0A0A0, kB = 0xB0B0B0B0, kC = 0xC0C0C0C0;
constexpr int kOk = srtp_err_status_ok, kAuth = srtp_err_status_auth_fail, kDup = srtp_err_status_replay_fail,
              kOld = srtp_err_status_replay_old, kBad = srtp_err_status_bad_param, kParse = srtp_err_status_parse_err,
              kPlain = srtp_err_status_cant_check;

// protected and kept, not sent yet
constexpr int kHeld = -100;

// One continuous script: rows rely on the window left by earlier rows and on names stored before.
// The edges are exact. With 1200 as highest, 177 is 1023 behind and passes while 176 is 1024
// behind and is too old. For SRTCP the window is 128: with 130 as highest, index 3 passes and
// index 2 does not. Inserting or moving a row shifts these distances.
const Step kSteps[] = {
    {"in order", false, kA, 100, 0, "a100", nullptr, Spoil::none, false, kOk},
    {"in order", false, kA, 101, 0, "a101", nullptr, Spoil::none, false, kOk},
    {"held back", false, kA, 176, 0, "a176", nullptr, Spoil::none, false, kHeld},
    {"held back", false, kA, 177, 0, "a177", nullptr, Spoil::none, false, kHeld},
    {"a gap", false, kA, 203, 0, "a203", nullptr, Spoil::none, false, kOk},
    {"late within the window", false, kA, 202, 0, "a202", nullptr, Spoil::none, false, kOk},
    {"duplicate", false, 0, 0, 0, nullptr, "a101", Spoil::none, false, kDup},
    {"duplicate with a bad tag: replay first", false, 0, 0, 0, nullptr, "a203", Spoil::tag, false, kDup},
    {"jump past the window", false, kA, 1200, 0, "a1200", nullptr, Spoil::none, false, kOk},
    {"1100 behind", false, 0, 0, 0, nullptr, "a100", Spoil::none, false, kOld},
    {"1023 behind, never seen", false, 0, 0, 0, nullptr, "a177", Spoil::none, false, kOk},
    {"1024 behind, never seen", false, 0, 0, 0, nullptr, "a176", Spoil::none, false, kOld},
    {"towards the wrap", false, kA, 30000, 0, "a30000", nullptr, Spoil::none, false, kOk},
    {"towards the wrap", false, kA, 60000, 0, "a60000", nullptr, Spoil::none, false, kOk},
    {"held back before the wrap", false, kA, 65534, 0, "a65534", nullptr, Spoil::none, false, kHeld},
    {"last before the wrap", false, kA, 65535, 0, "a65535", nullptr, Spoil::none, false, kOk},
    {"after the wrap (ROC 1)", false, kA, 3, 0, "a3", nullptr, Spoil::none, false, kOk},
    {"late across the wrap (ROC 0)", false, 0, 0, 0, nullptr, "a65534", Spoil::none, false, kOk},
    {"duplicate across the wrap", false, 0, 0, 0, nullptr, "a65535", Spoil::none, false, kDup},
    {"header byte spoilt", false, kA, 4, 0, "a4", nullptr, Spoil::header, false, kAuth},
    {"the same unspoilt: a failure moved nothing", false, 0, 0, 0, nullptr, "a4", Spoil::none, false, kOk},
    {"payload byte spoilt", false, kA, 5, 0, "a5", nullptr, Spoil::payload, false, kAuth},
    {"tag spoilt", false, kA, 6, 0, "a6", nullptr, Spoil::tag, false, kAuth},
    {"11 bytes", false, kA, 7, 0, "a7", nullptr, Spoil::short11, false, kBad},
    {"shorter than header and tag", false, 0, 0, 0, nullptr, "a7", Spoil::shortTag, false, kParse},
    {"CSRCs past the end", false, 0, 0, 0, nullptr, "a7", Spoil::csrcsPastEnd, false, kBad},
    {"the same whole", false, 0, 0, 0, nullptr, "a7", Spoil::none, false, kOk},
    {"a second SSRC, spoilt first", false, kB, 40000, 0, "b40000", nullptr, Spoil::tag, false, kAuth},
    {"a second SSRC", false, 0, 0, 0, nullptr, "b40000", Spoil::none, false, kOk},
    {"its own window", false, 0, 0, 0, nullptr, "b40000", Spoil::none, false, kDup},
    {"the first SSRC unmoved", false, kA, 8, 0, "a8", nullptr, Spoil::none, false, kOk},
    {"SRTCP", true, kC, 0, 0, "c1", nullptr, Spoil::none, false, kOk},
    {"SRTCP held back", true, kC, 0, 0, "c2", nullptr, Spoil::none, false, kHeld},
    {"SRTCP held back", true, kC, 0, 0, "c3", nullptr, Spoil::none, false, kHeld},
    {"SRTCP gap", true, kC, 0, 0, "c4", nullptr, Spoil::none, false, kOk},
    {"SRTCP duplicate", true, 0, 0, 0, nullptr, "c4", Spoil::none, false, kDup},
    {"SRTCP jump", true, kC, 0, 125, "c130", nullptr, Spoil::none, false, kOk},
    {"SRTCP 127 behind, never seen", true, 0, 0, 0, nullptr, "c3", Spoil::none, false, kOk},
    {"SRTCP 128 behind, never seen", true, 0, 0, 0, nullptr, "c2", Spoil::none, false, kOld},
    {"SRTCP duplicate of the highest", true, 0, 0, 0, nullptr, "c130", Spoil::none, false, kDup},
    {"SRTCP tag spoilt", true, kC, 0, 0, "c131", nullptr, Spoil::tag, false, kAuth},
    {"SRTCP payload spoilt", true, kC, 0, 0, "c132", nullptr, Spoil::payload, false, kAuth},
    {"SRTCP unspoilt after", true, 0, 0, 0, nullptr, "c132", Spoil::none, false, kOk},
    {"SRTCP E flag cleared", true, 0, 0, 0, nullptr, "c131", Spoil::plainFlag, false, kPlain},
    {"SRTCP not encrypted (E=0)", true, kC, 0, 0, "plain", nullptr, Spoil::none, true, kPlain},
    {"SRTCP 21 bytes", true, 0, 0, 0, nullptr, "c131", Spoil::shortTag, false, kBad},
    {"SRTCP of an RTP SSRC", true, kA, 0, 0, "ca", nullptr, Spoil::none, false, kOk},
    {"RTP of that SSRC unmoved", false, kA, 9, 0, "a9", nullptr, Spoil::none, false, kOk},
};

// a libsrtp2 sender that authenticates SRTCP without encrypting it
srtp_ctx_t_* plain_rtcp_sender(const std::string& suite, const std::string& key) {
    srtp_policy_t p;
    std::memset(&p, 0, sizeof p);
    if (suite == "SRTP_AES128_CM_SHA1_32")
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&p.rtp);
    else
        srtp_crypto_policy_set_rtp_default(&p.rtp);
    // SRTCP uses the 80-bit tag with either suite, so only the RTP policy above depends on the
    // suite name.
    srtp_crypto_policy_set_rtp_default(&p.rtcp);
    p.rtcp.sec_serv = sec_serv_auth;
    p.ssrc.type = ssrc_any_outbound;
    p.window_size = 1024;
    // The policy points at this buffer and does not own it; it has to live until srtp_create has
    // derived the session keys.
    Bytes k(key.begin(), key.end());
    p.key = k.data();
    srtp_ctx_t_* s = nullptr;
    EXPECT_EQ(srtp_create(&s, &p), srtp_err_status_ok);
    return s;
}

// Holds one sending side and two receivers with the same peer key: the channel under test and a
// bare libsrtp2 session. The three raw sessions belong to this struct and the destructor frees
// those that were created. Copying it would free them twice.
struct Receivers {
    SrtpChannel sender, ours, reference;
    srtp_ctx_t_ *tx = nullptr, *plainTx = nullptr, *ref = nullptr;
    // Length of the RTP tag, needed to cut a packet one byte short of header plus tag.
    size_t tag;
    explicit Receivers(const std::string& suite) : tag(suite == "SRTP_AES128_CM_SHA1_32" ? 4 : 10) {
        const std::string peer = key_of(30, 1), own = key_of(30, 90);
        for (SrtpChannel* c : {&sender, &ours, &reference}) c->setCryptoSuite(suite);
        EXPECT_TRUE(ours.setRtpParams(own, peer));
        EXPECT_TRUE(sender.configureSrtpSession(&tx, peer, SrtpChannel::SENDING));
        EXPECT_TRUE(reference.configureSrtpSession(&ref, peer, SrtpChannel::RECEIVING));
        plainTx = plain_rtcp_sender(suite, peer);
    }
    ~Receivers() {
        for (srtp_ctx_t_* s : {tx, plainTx, ref})
            if (s) srtp_dealloc(s);
    }
    Bytes protect(Bytes p, bool rtcp, srtp_ctx_t_* s) {
        int n = static_cast<int>(p.size());
        p.resize(p.size() + SrtpChannel::kMaxTrailer);
        EXPECT_EQ(rtcp ? srtp_protect_rtcp(s, p.data(), &n) : srtp_protect(s, p.data(), &n), srtp_err_status_ok);
        p.resize(static_cast<size_t>(n));
        return p;
    }
    // both receivers get the same bytes: the same status, length and buffer
    int deliver(const Bytes& p, bool rtcp, const std::string& what, Bytes* out = nullptr) {
        Bytes a = p, b = p;
        // Eight guard bytes follow the packet, and the whole buffers are compared later, so a
        // write past the end by just one of the receivers shows up.
        a.resize(p.size() + 8, 0xEE);
        b.resize(p.size() + 8, 0xEE);
        int la = static_cast<int>(p.size()), lb = la;
        const int ra = rtcp ? ours.unprotectRtcp(a.data(), &la) : ours.unprotectRtp(a.data(), &la);
        const int rb = static_cast<int>(rtcp ? srtp_unprotect_rtcp(ref, b.data(), &lb) : srtp_unprotect(ref, b.data(), &lb));
        EXPECT_EQ(ra, rb) << what;
        EXPECT_EQ(la, lb) << what;
        EXPECT_EQ(a, b) << what;
        if (out && ra == 0) *out = Bytes(a.begin(), a.begin() + la);
        return ra;
    }
};

// Adds four bytes to the 8-byte report, so there is something to encrypt behind the part that
// stays readable. The length field becomes 2 for three words.
Bytes rtcp_report(uint32_t ssrc, uint8_t salt) {
    Bytes p = rtcp(ssrc);
    p[3] = 2;
    for (int i = 0; i < 4; ++i) p.push_back(uint8_t(salt + i));
    return p;
}

}  // namespace

// Our AES-CM receiver against libsrtp2's with the same key and policy: the
// same status, length and bytes for every packet, and the status the table
// names; then past the SSRC table, where libsrtp2 takes over.
TEST_F(Srtp, FastReceiverAcceptsAndRefusesWhatLibsrtpDoes) {
    for (const char* suite : {"SRTP_AES128_CM_SHA1_80", "SRTP_AES128_CM_SHA1_32"}) {
        Receivers r(suite);
        std::map<std::string, std::pair<Bytes, Bytes>> kept;  // protected, plain
        for (const Step& st : kSteps) {
            const std::string what = std::string(suite) + ": " + st.what;
            Bytes plain, sent;
            if (st.name) {
                // These packets are discarded; protecting them is enough to advance the sender's
                // index.
                for (int i = 0; i < st.skip; ++i) r.protect(rtcp_report(st.ssrc, 0), true, r.tx);
                plain = st.rtcp ? rtcp_report(st.ssrc, uint8_t(kept.size())) : rtp(st.seq, 40, st.ssrc);
                sent = r.protect(plain, st.rtcp, st.plainSender ? r.plainTx : r.tx);
                // Stored before any spoiling, so a later row can send the intact packet under the
                // same name.
                kept[st.name] = {sent, plain};
            } else {
                ASSERT_TRUE(kept.count(st.again)) << what;
                std::tie(sent, plain) = kept[st.again];
            }
            // The offsets follow the packet layout. RTP byte 5 is timestamp and byte 13 payload;
            // RTCP byte 9 is past the 8 readable bytes. A CSRC count of 15 claims a 72-byte
            // header, longer than the whole packet of 62 or 56 bytes. The E flag is the top bit of
            // the index word, 14 bytes from the end: 4 for the word and 10 for the tag.
            switch (st.spoil) {
            case Spoil::none: break;
            case Spoil::header: sent[5] ^= 0x40; break;
            case Spoil::payload: sent[st.rtcp ? 9 : 13] ^= 0x01; break;
            case Spoil::tag: sent.back() ^= 0x80; break;
            case Spoil::short11: sent.resize(11); break;
            case Spoil::shortTag: sent.resize(st.rtcp ? 21 : 12 + r.tag - 1); break;
            case Spoil::csrcsPastEnd: sent[0] |= 0x0F; break;
            case Spoil::plainFlag: sent[sent.size() - 14] &= 0x7F; break;
            }
            // Skipped only after protection, so that the packet has consumed its index and can
            // arrive late under its name.
            if (st.want == kHeld) continue;
            Bytes out;
            const int status = r.deliver(sent, st.rtcp, what, &out);
            EXPECT_EQ(status, st.want) << what;
            // the plain packet back, checked apart from libsrtp2
            if (status == 0) {
                EXPECT_EQ(out, plain) << what;
            }
        }

        // 64 SSRCs fill our table; the rest live in libsrtp2's session
        // with the same answers, replays refused on either side
        for (uint32_t i = 0; i < 70; ++i) {
            const uint32_t ssrc = 0x1000 + i;
            const Bytes p = r.protect(rtp(uint16_t(i), 20, ssrc), false, r.tx);
            const Bytes c = r.protect(rtcp_report(ssrc, 0), true, r.tx);
            // Numbering starts at 4 because kA, kB and kC came first. SSRC number 65, the first
            // beyond the table, is therefore i = 61.
            const std::string what = std::string(suite) + ": SSRC number " + std::to_string(i + 4);
            EXPECT_EQ(r.deliver(p, false, what), kOk) << what;
            EXPECT_EQ(r.deliver(p, false, what), kDup) << what;
            EXPECT_EQ(r.deliver(c, true, what), kOk) << what;
            EXPECT_EQ(r.deliver(c, true, what), kDup) << what;
            Bytes bad = p;
            bad[12] ^= 1;
            // The packet is damaged but its index was already accepted, and the replay check comes
            // before authentication, so the answer is a duplicate. The next, unseen index with a
            // bad tag does reach authentication.
            EXPECT_EQ(r.deliver(bad, false, what), kDup) << what;
            Bytes next = r.protect(rtp(uint16_t(i + 1), 20, ssrc), false, r.tx);
            next.back() ^= 1;
            EXPECT_EQ(r.deliver(next, false, what), kAuth) << what;
        }
        EXPECT_EQ(r.deliver(r.protect(rtp(50, 20, kA), false, r.tx), false, "kA after the table filled"), kOk);
    }
}

// A peer bound over UDP and ICE-TCP at once reaches one channel from two
// threads: each packet still passes exactly once.
TEST_F(Srtp, UnprotectFromTwoThreadsTakesTurns) {
    for (const char* suite : {"SRTP_AES128_CM_SHA1_80", "SRTP_AEAD_AES_128_GCM"}) {
        Pair pair(suite);
        std::vector<Bytes> packets;
        for (uint16_t s = 0; s < 400; ++s) {
            // Packets alternate RTP and RTCP, which lets the feeding threads tell them apart by
            // the parity of the position.
            Bytes p = rtp(s, 60, 0x1000 + s % 3);
            ASSERT_EQ(protect(pair.a, p, false), 0);
            packets.push_back(p);
            Bytes c = rtcp(0x2000 + s % 2);
            ASSERT_EQ(protect(pair.a, c, true), 0);
            packets.push_back(c);
        }
        std::atomic<int> passed{0}, refused{0};
        auto feed = [&] {
            for (size_t i = 0; i < packets.size(); ++i) {
                Bytes p = packets[i];
                int len = static_cast<int>(p.size());
                const int r = i % 2 ? pair.b.unprotectRtcp(p.data(), &len) : pair.b.unprotectRtp(p.data(), &len);
                (r == 0 ? passed : refused).fetch_add(1);
            }
        };
        std::thread t1(feed), t2(feed);
        t1.join();
        t2.join();
        EXPECT_EQ(passed.load(), static_cast<int>(packets.size())) << suite;
        EXPECT_EQ(refused.load(), static_cast<int>(packets.size())) << suite;
    }
}
