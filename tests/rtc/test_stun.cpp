/*
 * Checks a STUN parser and serialiser, the digest and random helpers beneath them, and an ICE
 * responder that answers connectivity checks. Input comes from published vectors or from a builder
 * that assembles messages without the serialiser, so an error there cannot hide itself. Bytes are
 * parsed into a packet, the packet goes to the responder, and callbacks record replies and address
 * changes for inspection. Responder tests depend on order, because credentials, the selected
 * address and the nomination persist from one check to the next.
 */
#include "core/platform.h"
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/ice_server.h"
#include "rtc/rtc_crypto.h"
#include "rtc/stun_packet.h"

using RTC::StunPacket;
using Bytes = std::vector<uint8_t>;

namespace {

// Used unchanged as the HMAC key for the vectors below: the request authenticates with it, and the
// MESSAGE-INTEGRITY of both responses is recomputed from it.
const char* const kRfcPassword = "VOgYmcXo6WrTqBz/QlBxDz";

// RFC 5769 2.1: request with SOFTWARE, PRIORITY, ICE-CONTROLLED, USERNAME
// "evtj:h6vY", MESSAGE-INTEGRITY and FINGERPRINT
const Bytes kRfcRequest = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c,
    0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f,
    0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76,
    0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
    0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};

// RFC 5769 2.2: IPv4 success response, 192.0.2.1:32853
const Bytes kRfcResponse4 = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
    0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91,
    0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7,
    0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

// RFC 5769 2.3: IPv6 success response, [2001:db8:1234:5678:11:2233:4455:6677]:32853
const Bytes kRfcResponse6 = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
    0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25,
    0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14, 0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1,
    0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75, 0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb,
    0x0b, 0x4c};

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// The bytes are widened to unsigned before shifting; a byte of 0x80 or more shifted by 24 would
// otherwise land in the sign bit of an int.
uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// Finds an attribute's value in a well-formed message; null when absent.
const uint8_t* find_attr(const Bytes& m, uint16_t type, uint16_t* len = nullptr) {
    size_t pos = 20;
    while (pos + 4 <= m.size()) {
        const uint16_t t = be16(&m[pos]);
        const uint16_t l = be16(&m[pos + 2]);
        if (t == type) {
            if (len) *len = l;
            return &m[pos + 4];
        }
        // Values are padded to a multiple of 4 while the length field gives the unpadded size: a
        // length of 11 advances by 4 + 12 = 16.
        pos += 4 + ((l + 3u) & ~3u);
    }
    return nullptr;
}

// Builds messages byte by byte, independent of the serialiser under test.
struct Msg {
    // Header and attributes so far. The size stays a multiple of 4 after each attribute, which the
    // padding loop relies on.
    Bytes b;
    explicit Msg(uint16_t type = 0x0001, uint8_t tidSeed = 7) {
        // Type, an empty length and the magic cookie, followed by 12 transaction bytes counting up
        // from the seed. Messages with the default seed therefore share one transaction ID.
        b = {uint8_t(type >> 8), uint8_t(type), 0, 0, 0x21, 0x12, 0xA4, 0x42};
        for (int i = 0; i < 12; ++i) b.push_back(uint8_t(tidSeed + i));
    }
    void set_len(size_t l) {
        b[2] = uint8_t(l >> 8);
        b[3] = uint8_t(l);
    }
    // Appends one attribute, zero-pads it and updates the message length, which excludes the
    // 20-byte header. It checks no sizes or order, so tests can also build messages that the
    // parser must refuse. The attribute length is the unpadded one.
    Msg& attr(uint16_t type, const Bytes& v) {
        b.push_back(uint8_t(type >> 8));
        b.push_back(uint8_t(type));
        b.push_back(uint8_t(v.size() >> 8));
        b.push_back(uint8_t(v.size()));
        b.insert(b.end(), v.begin(), v.end());
        while (b.size() % 4) b.push_back(0);
        set_len(b.size() - 20);
        return *this;
    }
    Msg& username(const std::string& u) { return attr(0x0006, Bytes(u.begin(), u.end())); }
    Msg& priority(uint32_t p) { return attr(0x0024, {uint8_t(p >> 24), uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)}); }
    Msg& use_candidate() { return attr(0x0025, {}); }
    // The digest covers everything before the attribute, but with a length field that already
    // counts its 24 bytes. For user "abcd:peer" and a priority the message has 44 bytes, so the
    // length is set to 44 - 20 + 24 = 48 before hashing. Anything that should be covered has to be
    // added earlier.
    Msg& integrity(const std::string& password) {
        set_len(b.size() - 20 + 24);
        unsigned char md[20];
        unsigned int n = 0;
        HMAC(EVP_sha1(), password.data(), int(password.size()), b.data(), b.size(), md, &n);
        return attr(0x0008, Bytes(md, md + 20));
    }
    // Must come last: the checksum runs over all preceding bytes, integrity included, with the
    // length already raised by this attribute's 8 bytes. Continuing the 68-byte example gives 68 -
    // 20 + 8 = 56. The CRC is then XORed with the constant that STUN prescribes.
    Msg& fingerprint() {
        set_len(b.size() - 20 + 8);
        const uint32_t crc = rtc::Crypto::GetCRC32(b.data(), b.size()) ^ 0x5354554E;
        return attr(0x8028, {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
    }
    // a complete ICE connectivity check
    static Msg check(const std::string& user, const std::string& password, bool useCandidate = false) {
        Msg m;
        m.username(user).priority(0x6e0001ff);
        if (useCandidate) m.use_candidate();
        m.integrity(password).fingerprint();
        return m;
    }
};

// Null when the bytes are refused. The non-const reference keeps temporaries out: the buffer
// should stay alive and unchanged in size for as long as the packet is used.
std::unique_ptr<StunPacket> parse(Bytes& b) { return std::unique_ptr<StunPacket>(StunPacket::Parse(b.data(), b.size())); }

sockaddr_in v4(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

TEST(RtcCrypto, Crc32AndHmacKnownValues) {
    const std::string check = "123456789";
    EXPECT_EQ(rtc::Crypto::GetCRC32(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xCBF43926u);
    // RFC 2202 case 2
    const std::string data = "what do ya want for nothing?";
    // This form returns a pointer to a result that the caller neither supplies nor frees; use it
    // before the next digest. The form with a fourth argument writes to the caller's buffer
    // instead.
    const uint8_t* md = rtc::Crypto::GetHmacShA1("Jefe", reinterpret_cast<const uint8_t*>(data.data()), data.size());
    ASSERT_NE(md, nullptr);
    const uint8_t want[20] = {0xef, 0xfc, 0xdf, 0x6a, 0xe5, 0xeb, 0x2f, 0xa2, 0xd2, 0x74,
                              0x16, 0xd5, 0xf1, 0x84, 0xdf, 0x9c, 0x25, 0x9a, 0x7c, 0x79};
    EXPECT_EQ(std::memcmp(md, want, 20), 0);
}

// Every receive thread digests at once; no call may see another's result.
TEST(RtcCrypto, HmacFromManyThreads) {
    // Computes the reference directly with OpenSSL, so checking a result does not itself call the
    // helper and overwrite what `md` points at.
    auto expected = [](int t, int i) {
        const std::string key = "key" + std::to_string(t), data = "data" + std::to_string(i);
        unsigned char md[20];
        unsigned int n = 0;
        HMAC(EVP_sha1(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
             md, &n);
        return std::string(reinterpret_cast<char*>(md), 20);
    };
    // The workers only count mismatches and the main thread asserts after joining them. Each
    // thread has its own key and each round its own data, so a digest leaking from another thread
    // would not match.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const std::string data = "data" + std::to_string(i);
                const uint8_t* md = rtc::Crypto::GetHmacShA1("key" + std::to_string(t),
                                                             reinterpret_cast<const uint8_t*>(data.data()), data.size());
                if (!md || std::string(reinterpret_cast<const char*>(md), 20) != expected(t, i)) ++wrong;
                if (rtc::Crypto::GetRandomString(24).size() != 24) ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(RtcCrypto, RandomStringsUseTheAlphabetAndDiffer) {
    EXPECT_EQ(rtc::Crypto::GetRandomString(4).size(), 4u);
    // Requests are capped at 64 characters: asking for 200 returns 64 and is not an error.
    EXPECT_EQ(rtc::Crypto::GetRandomString(200).size(), 64u);
    std::set<std::string> seen;
    std::set<char> chars;
    for (int i = 0; i < 200; ++i) {
        const std::string s = rtc::Crypto::GetRandomString(24);
        ASSERT_EQ(s.size(), 24u);
        for (char c : s) {
            ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << s;
            chars.insert(c);
        }
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(chars.size(), 36u);  // 4800 draws reach every character
}

TEST(RtcIp, AddressInfo) {
    sockaddr_in a = v4("10.1.2.3", 5004);
    int family = 0;
    std::string ip;
    uint16_t port = 0;
    rtc::IP::GetAddressInfo(reinterpret_cast<sockaddr*>(&a), family, ip, port);
    EXPECT_EQ(family, AF_INET);
    EXPECT_EQ(ip, "10.1.2.3");
    EXPECT_EQ(port, 5004);
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    b.sin6_port = htons(9);
    // `ip` still holds the IPv4 text from the first call, so the empty result shows that it is
    // overwritten for IPv6, while family and port are filled in as usual.
    rtc::IP::GetAddressInfo(reinterpret_cast<sockaddr*>(&b), family, ip, port);
    EXPECT_EQ(family, AF_INET6);
    EXPECT_EQ(ip, "");
    EXPECT_EQ(port, 9);
}

// ---------------------------------------------------------------- RFC 5769

TEST(StunPacket, Rfc5769RequestParsesAndAuthenticates) {
    Bytes req = kRfcRequest;
    auto p = parse(req);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->GetClass(), StunPacket::Request);
    EXPECT_EQ(p->GetMethod(), StunPacket::Binding);
    EXPECT_EQ(p->GetUsername(), "evtj:h6vY");
    EXPECT_EQ(p->GetPriority(), 0x6e0001ffu);
    EXPECT_EQ(p->GetIceControlled(), 0x932ff9b151263b36ull);
    EXPECT_EQ(p->GetIceControlling(), 0u);
    EXPECT_TRUE(p->HasFingerprint());
    EXPECT_TRUE(p->HasMessageIntegrity());
    EXPECT_FALSE(p->HasUseCandidate());
    EXPECT_EQ(std::memcmp(p->GetTransactionId(), &kRfcRequest[8], 12), 0);

    EXPECT_EQ(p->CheckAuthentication("evtj", kRfcPassword), StunPacket::OK);
    // CheckAuthentication works on the caller's buffer, so the buffer must be bit for bit the same
    // afterwards; a second check would fail otherwise.
    EXPECT_EQ(req, kRfcRequest) << "length field restored";
    // Only the case of the last letter differs. The next two calls keep the right password and
    // vary the name: it must equal the whole part before the colon, so neither the prefix "evt"
    // nor the "h6vY" behind the colon will do.
    EXPECT_EQ(p->CheckAuthentication("evtj", "VOkJxbRl1RmTxUk/WvJxBT"), StunPacket::Unauthorized);
    EXPECT_EQ(p->CheckAuthentication("evt", kRfcPassword), StunPacket::Unauthorized);
    EXPECT_EQ(p->CheckAuthentication("h6vY", kRfcPassword), StunPacket::Unauthorized);

    // one flipped bit anywhere breaks the fingerprint
    for (size_t i = 0; i < req.size(); ++i) {
        Bytes bad = kRfcRequest;
        bad[i] ^= 0x01;
        auto q = parse(bad);
        EXPECT_FALSE(q && q->CheckAuthentication("evtj", kRfcPassword) == StunPacket::OK) << "byte " << i;
    }
}

TEST(StunPacket, Rfc5769ResponsesAndOurXorMappedAddress) {
    struct Case {
        const Bytes* vector;
        int family;
        const char* ip;
    } cases[] = {{&kRfcResponse4, AF_INET, "192.0.2.1"}, {&kRfcResponse6, AF_INET6, "2001:db8:1234:5678:11:2233:4455:6677"}};
    for (const Case& c : cases) {
        Bytes msg = *c.vector;
        auto p = parse(msg);
        ASSERT_TRUE(p) << c.ip;
        EXPECT_EQ(p->GetClass(), StunPacket::SuccessResponse);
        EXPECT_TRUE(p->HasFingerprint());
        // responses are never checked by a responder
        EXPECT_EQ(p->CheckAuthentication("evtj", kRfcPassword), StunPacket::BadRequest);
        // the vector's MESSAGE-INTEGRITY is the HMAC of the bytes before it
        // with the length field that leaves FINGERPRINT out
        uint16_t len = 0;
        const uint8_t* mi = find_attr(msg, 0x0008, &len);
        ASSERT_TRUE(mi);
        // `mi` points at the value, so stepping back 4 gives the start of the attribute and `head`
        // ends just before it.
        Bytes head(msg.begin(), msg.begin() + (mi - 4 - msg.data()));
        // The length must count MESSAGE-INTEGRITY but not the 8 bytes of FINGERPRINT: the 80-byte
        // IPv4 response gives 80 - 20 - 8 = 52. Writing the low byte alone is enough because these
        // lengths stay below 256.
        head[3] = uint8_t(msg.size() - 20 - 8);
        uint8_t md[20];
        ASSERT_TRUE(rtc::Crypto::GetHmacShA1(kRfcPassword, head.data(), head.size(), md));
        EXPECT_EQ(std::memcmp(md, mi, 20), 0) << c.ip;

        // our response to the same transaction carries the same mapped address
        StunPacket request(StunPacket::Request, StunPacket::Binding, &msg[8], nullptr, 0);
        std::unique_ptr<StunPacket> ours(request.CreateSuccessResponse());
        sockaddr_storage ss{};
        if (c.family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_port = htons(32853);
            inet_pton(AF_INET, c.ip, &a->sin_addr);
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(32853);
            inet_pton(AF_INET6, c.ip, &a->sin6_addr);
        }
        ours->SetXorMappedAddress(reinterpret_cast<sockaddr*>(&ss));
        // Has to precede Serialize, which then includes the integrity attribute. GetSize gives the
        // number of bytes to take from the buffer afterwards.
        ours->Authenticate(kRfcPassword);
        uint8_t buf[2048];
        ours->Serialize(buf, sizeof buf);
        Bytes out(buf, buf + ours->GetSize());
        uint16_t l1 = 0, l2 = 0;
        const uint8_t* theirs = find_attr(msg, 0x0020, &l1);
        const uint8_t* mine = find_attr(out, 0x0020, &l2);
        ASSERT_TRUE(theirs && mine);
        ASSERT_EQ(l1, l2);
        EXPECT_EQ(std::memcmp(theirs, mine, l1), 0) << c.ip;
        // Header 20, mapped address 12 for IPv4 or 24 for IPv6, integrity 24 and fingerprint 8.
        EXPECT_EQ(out.size(), c.family == AF_INET ? 64u : 76u);
        // and it reads back, with valid integrity
        auto back = parse(out);
        ASSERT_TRUE(back);
        const uint8_t* mi2 = find_attr(out, 0x0008);
        Bytes head2(out.begin(), out.begin() + (mi2 - 4 - out.data()));
        head2[3] = uint8_t(out.size() - 28);
        ASSERT_TRUE(rtc::Crypto::GetHmacShA1(kRfcPassword, head2.data(), head2.size(), md));
        EXPECT_EQ(std::memcmp(md, mi2, 20), 0);
    }
}

// ---------------------------------------------------------------- parse rules

TEST(StunPacket, ParseAcceptsAndRejects) {
    const std::string pw = "0123456789abcdefghijklmn";
    // Changes only the length field and takes a copy, so `good` and `bare` stay usable for other
    // cases. The bytes and the claimed length then disagree, unless the caller has added bytes to
    // match.
    auto mutate_len = [](Bytes b, int delta) {
        const int l = be16(&b[2]) + delta;
        b[2] = uint8_t(l >> 8);
        b[3] = uint8_t(l);
        return b;
    };
    Bytes good = Msg::check("abcd:wxyz", pw).b;
    Bytes bare = Msg().b;
    Bytes afterFingerprint = Msg().username("a:b").fingerprint().b;
    afterFingerprint.insert(afterFingerprint.end(), {0x00, 0x24, 0x00, 0x04, 0, 0, 0, 1});
    // The length is corrected for the 8 bytes appended, so the message is refused for the position
    // of the attribute and not for a wrong size.
    afterFingerprint = mutate_len(afterFingerprint, 8);
    Bytes priorityAfterIntegrity = Msg().username("a:b").integrity(pw).priority(5).b;
    Bytes fingerprintAfterIntegrity = Msg().username("a:b").integrity(pw).fingerprint().b;
    Bytes badCrc = good;
    badCrc.back() ^= 0xFF;
    // This and the next three messages carry no fingerprint and are consistent in length, which
    // leaves the size of the one attribute value as the reason to refuse them.
    Bytes shortIntegrity = Msg().attr(0x0008, Bytes(19, 1)).b;
    Bytes longPriority = Msg().attr(0x0024, Bytes(8, 1)).b;
    Bytes useCandidateValue = Msg().attr(0x0025, Bytes(4, 1)).b;
    Bytes shortError = Msg(0x0111).attr(0x0009, Bytes(3, 0)).b;
    Bytes overrun = Msg().username("abcd").b;
    overrun[22] = 0;
    overrun[23] = 9;  // value claims 9 bytes, 4 remain
    // The 5-byte value occupies 8 bytes with padding. The parser finds the username after it only
    // if it skips the padding too, which the last line of the test confirms.
    Bytes unknownSkipped = Msg().attr(0x8022, Bytes(5, 'x')).username("a:b").fingerprint().b;
    Bytes badCookie = good;
    badCookie[5] ^= 1;
    Bytes firstByte3 = good;
    firstByte3[0] = 3;

    // The message built inside the table has 22 bytes and a length field of 2. The two agree, so
    // only the rule that the length be a multiple of 4 can refuse it.
    struct Case {
        const char* name;
        Bytes bytes;
        bool accepted;
    } cases[] = {
        {"complete check", good, true},
        {"bare 20-byte header", bare, true},
        {"19 bytes", Bytes(bare.begin(), bare.end() - 1), false},
        {"length field short by 4", mutate_len(good, -4), false},
        {"length field long by 4", mutate_len(good, 4), false},
        {"length not a multiple of 4", [&] { Bytes b = bare; b.push_back(0); b.push_back(0); return mutate_len(b, 2); }(), false},
        {"attribute after FINGERPRINT", afterFingerprint, false},
        {"PRIORITY after MESSAGE-INTEGRITY", priorityAfterIntegrity, false},
        {"FINGERPRINT after MESSAGE-INTEGRITY", fingerprintAfterIntegrity, true},
        {"wrong FINGERPRINT value", badCrc, false},
        {"MESSAGE-INTEGRITY of 19 bytes", shortIntegrity, false},
        {"PRIORITY of 8 bytes", longPriority, false},
        {"USE-CANDIDATE with a value", useCandidateValue, false},
        {"ERROR-CODE of 3 bytes", shortError, false},
        {"value past the end", overrun, false},
        {"unknown attribute skipped", unknownSkipped, true},
        {"wrong magic cookie", badCookie, false},
        {"first byte 3", firstByte3, false},
    };
    // Not const, since parsing needs a mutable buffer.
    for (Case& c : cases) {
        auto p = parse(c.bytes);
        EXPECT_EQ(p != nullptr, c.accepted) << c.name;
    }
    Bytes u = unknownSkipped;
    EXPECT_EQ(parse(u)->GetUsername(), "a:b");
}

// The type field interleaves class and method: bits 0x0010 and 0x0100 carry the class, the rest
// the method. So 0x0113 splits into 0x0110, an error response, and method 3. Each type is parsed
// and then written back to cover both directions.
TEST(StunPacket, ClassAndMethodFromType) {
    struct Case {
        uint16_t type;
        StunPacket::Class klass;
        uint16_t method;
    } cases[] = {{0x0001, StunPacket::Request, 1}, {0x0011, StunPacket::Indication, 1},
                 {0x0101, StunPacket::SuccessResponse, 1}, {0x0111, StunPacket::ErrorResponse, 1},
                 {0x0003, StunPacket::Request, 3}, {0x0113, StunPacket::ErrorResponse, 3}};
    for (const Case& c : cases) {
        Bytes b = Msg(c.type).b;
        auto p = parse(b);
        ASSERT_TRUE(p) << c.type;
        EXPECT_EQ(p->GetClass(), c.klass) << c.type;
        EXPECT_EQ(p->GetMethod(), c.method) << c.type;
        // and our serialiser writes the same type back
        StunPacket again(c.klass, c.method, &b[8], nullptr, 0);
        uint8_t buf[64];
        again.Serialize(buf, sizeof buf);
        EXPECT_EQ(be16(buf), c.type);
    }
}

TEST(StunPacket, SerializeSizesAndCapacity) {
    Bytes req = Msg::check("abcd:wxyz", "pw").b;
    auto p = parse(req);
    ASSERT_TRUE(p);
    sockaddr_in peer = v4("127.0.0.1", 40000);
    std::unique_ptr<StunPacket> ok(p->CreateSuccessResponse());
    ok->SetXorMappedAddress(reinterpret_cast<sockaddr*>(&peer));
    ok->Authenticate("pw");
    uint8_t buf[2048];
    ok->Serialize(buf, sizeof buf);
    ASSERT_EQ(ok->GetSize(), 64u);  // header, XOR-MAPPED-ADDRESS 12, MESSAGE-INTEGRITY 24, FINGERPRINT 8
    EXPECT_EQ(be16(buf), 0x0101);
    EXPECT_EQ(std::memcmp(buf + 8, &req[8], 12), 0);
    // The attributes follow the header without gaps: 20 + 12 = 32 for the integrity and 32 + 24 =
    // 56 for the fingerprint.
    EXPECT_EQ(be16(buf + 20), 0x0020);
    EXPECT_EQ(be16(buf + 32), 0x0008);
    EXPECT_EQ(be16(buf + 56), 0x8028);

    std::unique_ptr<StunPacket> err(p->CreateErrorResponse(401));
    err->Authenticate("pw");  // ignored on an error response
    err->Serialize(buf, sizeof buf);
    ASSERT_EQ(err->GetSize(), 36u);
    EXPECT_EQ(be16(buf), 0x0111);
    EXPECT_EQ(be16(buf + 20), 0x0009);
    // The code is stored as hundreds and remainder in the third and fourth value bytes. The value
    // starts at offset 24, so 401 appears as 4 at 26 and 1 at 27.
    EXPECT_EQ(buf[26], 4);
    EXPECT_EQ(buf[27], 1);
    EXPECT_EQ(be16(buf + 28), 0x8028);

    std::unique_ptr<StunPacket> small(p->CreateErrorResponse(400));
    // One byte less than the 36 required. Serialize reports this through a size of 0, so callers
    // must check GetSize before sending the buffer.
    small->Serialize(buf, 35);
    EXPECT_EQ(small->GetSize(), 0u);

    // USERNAME padding is zeroed, whatever the buffer held
    StunPacket withUser(StunPacket::Request, StunPacket::Binding, &req[8], nullptr, 0);
    withUser.SetUsername("abcde");
    // Filling the buffer first makes skipped padding visible. The five characters occupy bytes 24
    // to 28, and 29 to 31 must be cleared.
    std::memset(buf, 0xEE, sizeof buf);
    withUser.Serialize(buf, sizeof buf);
    ASSERT_EQ(withUser.GetSize(), 20u + 12 + 8);
    EXPECT_EQ(buf[29], 0);
    EXPECT_EQ(buf[30], 0);
    EXPECT_EQ(buf[31], 0);
}

// ---------------------------------------------------------------- ICE server

struct Sent {
    Bytes data;
    sockaddr_storage to;
    bool tcp;
};

// Gives each test a fresh responder and records what it does: `sent` collects replies, `tuples`
// the reported address changes as pairs of transport and nomination.
class IceServerTest : public ::testing::Test {
protected:
    const std::string ufrag = "abcd";
    const std::string pwd = "0123456789abcdefghijklmn";
    // Must stay below the two strings, since members are initialised in declaration order and this
    // one is built from them.
    IceServer ice{ufrag, pwd};
    std::vector<Sent> sent;
    std::vector<std::pair<bool, bool>> tuples;
    sockaddr_in peer = v4("127.0.0.1", 50000);

    void SetUp() override {
        ice.setSendStunCallback([this](const uint8_t* d, size_t l, const sockaddr* a, bool tcp) {
            Sent s{Bytes(d, d + l), {}, tcp};
            // The number of bytes copied depends on the family; reading a full sockaddr_storage
            // would run past a plain IPv4 address.
            std::memcpy(&s.to, a, a->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
            sent.push_back(s);
        });
        ice.setTupleCallback([this](bool tcp, bool nominated) { tuples.emplace_back(tcp, nominated); });
    }
    // Parses and processes one message as if it came from `from`, or from the default peer when
    // that is null. Taking the bytes by value gives the packet a buffer that lasts for the whole
    // call. A message that does not parse returns 99, which differs from the results 0 to -4 in
    // the tables.
    int feed(Bytes b, bool tcp = false, bool send = true, const sockaddr_in* from = nullptr) {
        auto p = parse(b);
        if (!p) return 99;
        p->setOverTcp(tcp);
        return ice.processStunPacket(send, p.get(), reinterpret_cast<const sockaddr*>(from ? from : &peer));
    }
    // 0 none, else the reply's class and code packed: 0x0101 success, 400, 401
    int reply_kind(size_t i) const {
        const Bytes& r = sent.at(i).data;
        if (be16(r.data()) == 0x0101) return 0x0101;
        uint16_t l = 0;
        const uint8_t* e = find_attr(r, 0x0009, &l);
        // Rebuilds the code from its two bytes, 4 * 100 + 1 = 401. A reply that is neither a
        // success nor carries an error code gives -1.
        return e ? e[2] * 100 + e[3] : -1;
    }
};

TEST_F(IceServerTest, AnswersByTheTable) {
    Bytes noFingerprint = Msg().username("abcd:peer").priority(1).integrity(pwd).b;
    Bytes noIntegrity = Msg().username("abcd:peer").priority(1).fingerprint().b;
    Bytes noPriority = Msg().username("abcd:peer").integrity(pwd).fingerprint().b;
    Bytes otherMethod = Msg(0x0003).username("abcd:peer").priority(1).integrity(pwd).fingerprint().b;
    Bytes otherMethodForeign = Msg(0x0003).username("wxyz:peer").priority(1).integrity(pwd).fingerprint().b;
    Bytes indication = Msg(0x0011).b;
    Bytes responseWithFp = Msg(0x0101).fingerprint().b;
    Bytes responseNoFp = Msg(0x0101).b;
    // Silence is a result of its own here. A username starting with our ufrag gets an error reply
    // even when it fails to authenticate, as "abcd" and "abcdx:peer" show, while "wxyz:peer" or no
    // username gets none. The return code reports the failure in either case.
    struct Case {
        const char* name;
        Bytes bytes;
        int result;
        int reply;  // 0 none
    } cases[] = {
        {"valid check", Msg::check("abcd:peer", pwd).b, 0, 0x0101},
        {"wrong password", Msg::check("abcd:peer", "x" + pwd.substr(1)).b, -4, 401},
        {"username equal to the ufrag", Msg::check("abcd", pwd).b, -4, 401},
        {"ufrag continued before the colon", Msg::check("abcdx:peer", pwd).b, -4, 401},
        {"another transport's ufrag: silent", Msg::check("wxyz:peer", pwd).b, -4, 0},
        {"no MESSAGE-INTEGRITY", noIntegrity, -3, 400},
        {"PRIORITY missing", noPriority, -3, 400},
        {"no FINGERPRINT", noFingerprint, -2, 400},
        {"bare request names nobody: silent", Msg().b, -2, 0},
        {"other method", otherMethod, -1, 400},
        {"other method, foreign username: silent", otherMethodForeign, -1, 0},
        {"indication without FINGERPRINT", indication, 0, 0},
        {"response with FINGERPRINT", responseWithFp, 0, 0},
        {"response without FINGERPRINT", responseNoFp, -2, 0},
    };
    for (Case& c : cases) {
        sent.clear();
        tuples.clear();
        EXPECT_EQ(feed(c.bytes), c.result) << c.name;
        if (c.reply == 0) {
            EXPECT_TRUE(sent.empty()) << c.name;
        } else {
            ASSERT_EQ(sent.size(), 1u) << c.name;
            EXPECT_EQ(reply_kind(0), c.reply) << c.name;
            EXPECT_EQ(std::memcmp(&sent[0].data[8], &c.bytes[8], 12), 0) << c.name;
            // A success has 64 bytes with its integrity attribute; an error has 36 because it is
            // sent without one.
            EXPECT_EQ(sent[0].data.size(), c.reply == 0x0101 ? 64u : 36u) << c.name;
        }
        // Only an accepted request reports an address. Indications and responses also return 0 but
        // have no reply, and must not move anything.
        EXPECT_EQ(tuples.size(), c.result == 0 && c.reply ? 1u : 0u) << c.name;
    }
    // No row carries USE-CANDIDATE, so even the accepted check leaves the state as it was.
    EXPECT_EQ(ice.getState(), IceServer::Initial);
}

TEST_F(IceServerTest, SuccessCarriesThePeerAndFollowsIt) {
    ASSERT_EQ(feed(Msg::check("abcd:peer", pwd).b), 0);
    ASSERT_EQ(sent.size(), 1u);
    // Refers into `sent`, so it may only be used until the next message is fed: another reply can
    // make the vector move its elements.
    Bytes& r = sent[0].data;
    auto back = parse(r);
    ASSERT_TRUE(back);
    // signed with our password
    const uint8_t* mi = find_attr(r, 0x0008);
    Bytes head(r.begin(), r.begin() + (mi - 4 - r.data()));
    head[3] = uint8_t(r.size() - 28);
    uint8_t md[20];
    ASSERT_TRUE(rtc::Crypto::GetHmacShA1(pwd, head.data(), head.size(), md));
    EXPECT_EQ(std::memcmp(md, mi, 20), 0);
    // XOR-MAPPED-ADDRESS is the sender
    const uint8_t* x = find_attr(r, 0x0020);
    // The port is masked with the upper half of the magic cookie and the IPv4 address with all of
    // it. Undoing both must give the sender's port 50000 and 127.0.0.1.
    EXPECT_EQ(be16(x + 2) ^ 0x2112, 50000);
    EXPECT_EQ(be32(x + 4) ^ 0x2112A442u, 0x7F000001u);
    EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(sent[0].to).sin_port, htons(50000));

    // a later request from elsewhere moves the tuple; USE-CANDIDATE nominates
    sockaddr_in moved = v4("127.0.0.2", 50002);
    EXPECT_EQ(feed(Msg::check("abcd:peer", pwd, true).b, true, true, &moved), 0);
    EXPECT_EQ(ice.getState(), IceServer::Nominated);
    // A live view of the responder's selected address and not a copy, so the later comparisons see
    // the current value without asking again.
    const auto& sel = reinterpret_cast<const sockaddr_in&>(ice.getSelectedTuple());
    EXPECT_EQ(sel.sin_port, htons(50002));
    EXPECT_EQ(sel.sin_addr.s_addr, moved.sin_addr.s_addr);
    ASSERT_EQ(tuples.size(), 2u);
    EXPECT_EQ(tuples[0], std::make_pair(false, false));
    EXPECT_EQ(tuples[1], std::make_pair(true, true));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[1].tcp) << "the answer goes back the way the request came";
    EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(sent[1].to).sin_port, htons(50002));
    // nomination is not undone, and a plain check after it is answered
    // where it came from but moves nothing
    EXPECT_EQ(feed(Msg::check("abcd:peer", pwd).b), 0);
    EXPECT_EQ(ice.getState(), IceServer::Nominated);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(sent[2].to).sin_port, htons(50000));
    EXPECT_EQ(sel.sin_port, htons(50002));
    EXPECT_EQ(tuples.size(), 2u);
    // a later nominated check moves it again
    sockaddr_in third = v4("127.0.0.3", 50003);
    EXPECT_EQ(feed(Msg::check("abcd:peer", pwd, true).b, false, true, &third), 0);
    EXPECT_EQ(sel.sin_port, htons(50003));
    EXPECT_EQ(tuples.size(), 3u);
}

// Suppressing replies changes neither the return codes nor the bookkeeping: the one valid check
// still reports its address, which is why one tuple is expected.
TEST_F(IceServerTest, NothingSentWhenToldNotTo) {
    EXPECT_EQ(feed(Msg::check("abcd:peer", pwd).b, false, false), 0);
    EXPECT_EQ(feed(Msg::check("abcd:peer", "bad").b, false, false), -4);
    EXPECT_EQ(feed(Msg().b, false, false), -2);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(tuples.size(), 1u);
}

TEST_F(IceServerTest, OldCredentialsServeUntilTheNewOnesAuthenticate) {
    // After both setters the responder accepts two pairs. A peer that has not learned the new
    // credentials keeps working, and its replies are signed with the old password, since it could
    // not verify any other.
    ice.setUsernameFragment("efgh");
    ice.setPassword("newpassword0123456789xyz");
    // old pair still answered, signed with the old password
    ASSERT_EQ(feed(Msg::check("abcd:peer", pwd).b), 0);
    ASSERT_EQ(reply_kind(0), 0x0101);
    {
        Bytes& r = sent[0].data;
        const uint8_t* mi = find_attr(r, 0x0008);
        Bytes head(r.begin(), r.begin() + (mi - 4 - r.data()));
        head[3] = uint8_t(r.size() - 28);
        uint8_t md[20];
        ASSERT_TRUE(rtc::Crypto::GetHmacShA1(pwd, head.data(), head.size(), md));
        EXPECT_EQ(std::memcmp(md, mi, 20), 0);
    }
    Bytes oldPair = Msg::check("abcd:peer", pwd).b;
    // A query by checkCredentials accepts the old pair as well, and does not retire it.
    EXPECT_EQ(ice.checkCredentials(parse(oldPair).get()), 0);
    // the new pair works and retires the old one
    EXPECT_EQ(feed(Msg::check("efgh:peer", "newpassword0123456789xyz").b), 0);
    sent.clear();
    EXPECT_EQ(feed(Msg::check("abcd:peer", pwd).b), -4);
    EXPECT_TRUE(sent.empty()) << "the old ufrag names nobody any more";
    EXPECT_EQ(feed(Msg::check("efgh:peer", pwd).b), -4);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(reply_kind(0), 401);
}

// checkCredentials answers who a packet belongs to without side effects: neither a reply nor an
// address change, even for valid credentials. A packet that is no request, or lacks integrity,
// counts as bad and not as unauthorised.
TEST_F(IceServerTest, CheckCredentialsSendsNothing) {
    struct Case {
        Bytes bytes;
        int result;
    } cases[] = {
        {Msg::check("abcd:peer", pwd).b, 0},
        {Msg::check("abcd:peer", "wrong").b, IceServer::kUnauthorized},
        {Msg::check("wxyz:peer", pwd).b, IceServer::kUnauthorized},
        {Msg().username("abcd:peer").priority(1).fingerprint().b, IceServer::kBadRequest},
        {Msg(0x0101).fingerprint().b, IceServer::kBadRequest},
    };
    for (Case& c : cases) {
        auto p = parse(c.bytes);
        ASSERT_TRUE(p);
        EXPECT_EQ(ice.checkCredentials(p.get()), c.result);
    }
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(tuples.empty());
}

TEST(IceServerShared, OnlyTheNamedTransportAnswersAProbe) {
    // many responders on one port all see a new sender's probe
    std::vector<std::unique_ptr<IceServer>> servers;
    int replies = 0;
    for (int i = 0; i < 8; ++i) {
        // No name may be the beginning of another, because a username that merely starts with a
        // responder's ufrag already draws a 401. Eight servers give u000 to u007; from the
        // eleventh on, u0010 would begin with u001 and add replies.
        servers.push_back(std::make_unique<IceServer>("u00" + std::to_string(i), rtc::Crypto::GetRandomString(24)));
        servers.back()->setSendStunCallback([&](const uint8_t*, size_t, const sockaddr*, bool) { ++replies; });
    }
    sockaddr_in from = v4("127.0.0.1", 1234);
    auto probe = [&](Bytes b) {
        replies = 0;
        int accepted = 0;
        for (auto& s : servers) {
            // Each responder gets its own parse of the same bytes, so nothing one of them does to
            // a packet object reaches the next.
            auto p = parse(b);
            if (s->processStunPacket(true, p.get(), reinterpret_cast<sockaddr*>(&from)) == 0) ++accepted;
        }
        return std::make_pair(accepted, replies);
    };
    const IceServer& third = *servers[3];
    // The pairs are responders that accepted and replies sent. A correct check gives one of each;
    // a wrong password still gets one reply, from the responder named; an unknown name or none at
    // all gets no reply from any of the eight.
    EXPECT_EQ(probe(Msg::check(third.getUsernameFragment() + ":x", third.getPassword()).b), std::make_pair(1, 1));
    EXPECT_EQ(probe(Msg::check(third.getUsernameFragment() + ":x", "wrong").b), std::make_pair(0, 1));
    EXPECT_EQ(probe(Msg::check("zzzz:x", "wrong").b), std::make_pair(0, 0));
    EXPECT_EQ(probe(Msg().b), std::make_pair(0, 0));
}

}  // namespace
