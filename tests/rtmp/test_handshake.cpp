/*
 * Plays the client side of the RTMP handshake against RTMPServerHandshake and recomputes the
 * expected answers with its own HMAC and offset code. Bytes go into a ring_buffer, parse() takes
 * whole packets from it and adds the reply to a string, and the state moves from waiting for C1 to
 * waiting for C2 to chunks. A C1 with a valid digest must get a signed S1 and S2, while any other
 * C1 tested here gets the plain answer, where S2 repeats C1.
 */
#include "rtmp/rtmp_handshake.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>

namespace {

// The published keys, written out again so a slip in the shipped constants shows.
const unsigned char kTail[32] = {0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8, 0x2E, 0x00, 0xD0,
                                 0xD1, 0x02, 0x9E, 0x7E, 0x57, 0x6E, 0xEC, 0x5D, 0x2D, 0x29, 0x80,
                                 0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36, 0xCF, 0xEB, 0x31, 0xAE};
const std::string kPlayer = "Genuine Adobe Flash Player 001";
const std::string kServer = "Genuine Adobe Flash Media Server 001";

// Gives the raw 32 bytes, which may include zeros, so the string is built from the length and not
// as C text.
std::string hmac(const std::string& key, const std::string& data) {
    unsigned char out[32];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
}

// The four bytes at base are summed and reduced modulo 728, which puts the digest 4 to 731 bytes
// after base. A sum of 1000 with base 8 gives 8 + 4 + 272 = 284. The digest starts after those
// four bytes, so writing it does not move its own position. The cast keeps bytes from 0x80 up from
// being added as negatives.
size_t digest_at(const std::string& p, size_t base) {
    unsigned sum = 0;
    for (int i = 0; i < 4; ++i) sum += static_cast<unsigned char>(p[base + i]);
    return base + 4 + sum % 728;
}

// The HMAC cannot cover its own result, so the 32 digest bytes are cut out and the two remaining
// parts joined.
std::string without(const std::string& p, size_t at) { return p.substr(0, at) + p.substr(at + 32); }

// The same seed gives the same bytes, so a failing case can be repeated. Unsigned overflow wraps
// by definition.
std::string pseudo_bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

// A C1 as a digest-speaking player builds it, digest placed for `base`.
std::string digest_c1(size_t base, unsigned seed) {
    std::string c1 = pseudo_bytes(kHandshakeSize, seed);
    // A version that is not zero is written before the digest is computed, because the HMAC covers
    // these bytes as well.
    memcpy(&c1[4], "\x80\x00\x07\x02", 4);
    size_t at = digest_at(c1, base);
    std::string d = hmac(kPlayer, without(c1, at));
    c1.replace(at, 32, d);
    return c1;
}

struct Fed {
    int rc;
    std::string out;
    std::string error;
};

Fed feed(RTMPServerHandshake& hs, ring_buffer& ring, const std::string& bytes) {
    Fed f{0, {}, {}};
    ring.append(bytes.data(), static_cast<int>(bytes.size()));
    f.rc = hs.parse(ring, f.out, f.error);
    return f;
}

class Handshake : public ::testing::Test {
protected:
    void SetUp() override { ring.inital(4096); }
    ring_buffer ring;
    RTMPServerHandshake hs;
};

TEST_F(Handshake, ShippedKeysAreThePublishedOnes) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kRtmpClientKey), 30), kPlayer);
    EXPECT_EQ(0, memcmp(kRtmpClientKey + 30, kTail, 32));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kRtmpServerKey), 36), kServer);
    EXPECT_EQ(0, memcmp(kRtmpServerKey + 36, kTail, 32));
}

TEST_F(Handshake, ZeroVersionC1GetsPlainAnswerAndEchoedS2) {
    std::string c1 = pseudo_bytes(kHandshakeSize, 7);
    memset(&c1[4], 0, 4);
    std::string c2 = pseudo_bytes(kHandshakeSize, 9);
    Fed f = feed(hs, ring, std::string(1, '\x03') + c1 + c2 + "\x02tail");
    ASSERT_EQ(f.rc, 0) << f.error;
    EXPECT_EQ(hs.state(), RTMPServerHandshake::kChunks);
    EXPECT_FALSE(hs.complex());
    ASSERT_EQ(f.out.size(), 1u + 2 * kHandshakeSize);
    EXPECT_EQ(f.out[0], '\x03');
    std::string s1 = f.out.substr(1, kHandshakeSize);
    // The length is passed explicitly because the text contains zero bytes and would otherwise end
    // after the first character.
    EXPECT_EQ(s1.substr(0, 8), std::string("\x03\0\0\0\0\0\0\0", 8));
    for (size_t i = 8; i < s1.size(); ++i) ASSERT_TRUE(isprint(static_cast<unsigned char>(s1[i]))) << i;
    EXPECT_EQ(f.out.substr(1 + kHandshakeSize), c1);
    // what follows C2 is left for the chunk decoder
    EXPECT_EQ(ring.stored, 5);
}

TEST_F(Handshake, DigestC1GetsVerifiableS1AndS2AtTheSameBase) {
    struct Case {
        // Two seeds for each base give different offset bytes, so the digest is not tested at one
        // position only.
        size_t base;
        unsigned seed;
    } cases[] = {{772, 1}, {772, 2}, {8, 3}, {8, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        RTMPServerHandshake h;
        ring_buffer r;
        r.inital(4096);
        std::string c1 = digest_c1(c.base, c.seed);
        Fed f = feed(h, r, std::string(1, '\x03') + c1);
        ASSERT_EQ(f.rc, 0);
        ASSERT_TRUE(h.complex());
        ASSERT_EQ(f.out.size(), 1u + 2 * kHandshakeSize);
        std::string s1 = f.out.substr(1, kHandshakeSize);
        std::string s2 = f.out.substr(1 + kHandshakeSize);
        EXPECT_EQ(s1.substr(0, 8), std::string("\0\0\0\0\x04\x05\0\x01", 8));
        size_t at = digest_at(s1, c.base);
        // S1 is signed with the 36 text bytes of the server key alone; the key for S2 below needs
        // the text and the 32-byte tail.
        EXPECT_EQ(s1.substr(at, 32), hmac(kServer, without(s1, at)));
        std::string c1_digest = c1.substr(digest_at(c1, c.base), 32);
        // S2 is signed in two steps: the full server key over the client's digest gives a one-off
        // key, and that key signs all of S2 but its last 32 bytes, where the result is stored.
        // This ties S2 to the C1 it answers.
        std::string key2 = hmac(kServer + std::string(reinterpret_cast<const char*>(kTail), 32), c1_digest);
        EXPECT_EQ(s2.substr(kHandshakeSize - 32), hmac(key2, s2.substr(0, kHandshakeSize - 32)));
        EXPECT_EQ(h.state(), RTMPServerHandshake::kWaitC2);
    }
}

TEST_F(Handshake, WrongDigestFallsBackToPlain) {
    std::string c1 = digest_c1(772, 5);
    // XOR with a nonzero value is sure to change the byte. The offset bytes stay as they were, so
    // the digest is still found at the same place but no longer matches.
    c1[digest_at(c1, 772)] ^= 0x55;
    Fed f = feed(hs, ring, std::string(1, '\x03') + c1);
    ASSERT_EQ(f.rc, 0);
    EXPECT_FALSE(hs.complex());
    EXPECT_EQ(f.out.substr(1 + kHandshakeSize), c1);
}

TEST_F(Handshake, C0OtherThanThreeFails) {
    for (char c0 : {'\x00', '\x06', '\x16'}) {
        RTMPServerHandshake h;
        ring_buffer r;
        r.inital(64);
        Fed f = feed(h, r, std::string(1, c0) + "\x03\x01");
        EXPECT_EQ(f.rc, -1);
        EXPECT_EQ(f.error, "only plaintext handshake supported");
        EXPECT_TRUE(f.out.empty());
    }
}

TEST_F(Handshake, ByteByByteWaitsAndMatchesOneRead) {
    std::string c1 = pseudo_bytes(kHandshakeSize, 11);
    memset(&c1[4], 0, 4);
    std::string all = std::string(1, '\x03') + c1 + pseudo_bytes(kHandshakeSize, 12);
    std::string out, err;
    // Index 0 is C0 and C1 fills indexes 1 to kHandshakeSize, so S1 and S2 are due exactly when i
    // equals kHandshakeSize. out is kept across the calls and collects the whole reply.
    for (size_t i = 0; i < all.size(); ++i) {
        ring.append(&all[i], 1);
        ASSERT_EQ(hs.parse(ring, out, err), 0);
        if (i == 0) { EXPECT_EQ(out.size(), 1u) << "S0 goes out before C1 arrives"; }
        if (i > 0 && i < kHandshakeSize) { ASSERT_EQ(hs.state(), RTMPServerHandshake::kWaitC1); }
        if (i == kHandshakeSize) { EXPECT_EQ(out.size(), 1u + 2 * kHandshakeSize); }
        if (i > kHandshakeSize && i + 1 < all.size()) { ASSERT_EQ(hs.state(), RTMPServerHandshake::kWaitC2); }
    }
    EXPECT_EQ(hs.state(), RTMPServerHandshake::kChunks);
    EXPECT_EQ(out.substr(1 + kHandshakeSize), c1);
    EXPECT_EQ(ring.stored, 0);
}

TEST_F(Handshake, StepsTakeOnlyWholePackets) {
    std::string err;
    EXPECT_EQ(hs.handle_c0(ring, err), RTMPServerHandshake::kWait);
    ring.append("\x03", 1);
    EXPECT_EQ(hs.handle_c0(ring, err), RTMPServerHandshake::kTaken);
    std::string part(kHandshakeSize - 1, '\0');
    ring.append(part.data(), static_cast<int>(part.size()));
    EXPECT_EQ(hs.handle_c1(ring), RTMPServerHandshake::kWait);
    // A step that has to wait leaves the partial packet in the ring, so the next call sees it from
    // its start.
    EXPECT_EQ(ring.stored, kHandshakeSize - 1);
    ring.append("\0", 1);
    EXPECT_EQ(hs.handle_c1(ring), RTMPServerHandshake::kTaken);
    EXPECT_EQ(ring.stored, 0);
}

TEST(HandshakeFiller, RandomGenerateFillsPrintableAndIgnoresEmpty) {
    char buf[300];
    // 0x7F is not printable, so a byte the filler missed fails isprint, and the last byte shows
    // whether it wrote past the requested length.
    memset(buf, 0x7F, sizeof(buf));
    random_generate(buf, 0);
    random_generate(buf, -5);
    EXPECT_EQ(buf[0], 0x7F);
    random_generate(buf, 299);
    for (int i = 0; i < 299; ++i) ASSERT_TRUE(isprint(static_cast<unsigned char>(buf[i])));
    EXPECT_EQ(buf[299], 0x7F);
}

}  // namespace
