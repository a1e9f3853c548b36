#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "rtc/ice_server.h"
#include "rtc/rtc_crypto.h"
#include "rtc/stun_packet.h"

namespace {

const std::string kUfrag = "abcd";
const std::string kPwd = "0123456789abcdefghijklmn";

void put16(std::vector<uint8_t>& b, size_t at, size_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

void append_attr(std::vector<uint8_t>& b, uint16_t type, const uint8_t* v, size_t n) {
    b.push_back(uint8_t(type >> 8));
    b.push_back(uint8_t(type));
    b.push_back(uint8_t(n >> 8));
    b.push_back(uint8_t(n));
    b.insert(b.end(), v, v + n);
    while (b.size() % 4) b.push_back(0);
}

// Header and attributes from the input, then a valid MESSAGE-INTEGRITY (with
// the password when asked) and FINGERPRINT, so the fuzzer reaches the
// authenticated paths.
std::vector<uint8_t> signed_message(const uint8_t* data, size_t size, bool rightPassword) {
    std::vector<uint8_t> b = {0x00, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42};
    for (int i = 0; i < 12; ++i) b.push_back(uint8_t(i));
    if (size >= 2) {
        b[0] = data[0] & 0x3F;
        b[1] = data[1];
        data += 2;
        size -= 2;
    }
    while (size >= 3) {
        const uint16_t type = uint16_t((data[0] << 8) | data[1]);
        size_t n = std::min<size_t>(data[2], size - 3);
        if (type == 0x0008 || type == 0x8028) n = 0;
        else append_attr(b, type, data + 3, n);
        data += 3 + n;
        size -= 3 + n;
    }
    put16(b, 2, b.size() - 20 + 24);
    unsigned char md[20];
    unsigned int n = 0;
    const std::string key = rightPassword ? kPwd : "wrong";
    HMAC(EVP_sha1(), key.data(), int(key.size()), b.data(), b.size(), md, &n);
    append_attr(b, 0x0008, md, 20);
    put16(b, 2, b.size() - 20 + 8);
    const uint32_t crc = rtc::Crypto::GetCRC32(b.data(), b.size()) ^ 0x5354554E;
    const uint8_t fp[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    append_attr(b, 0x8028, fp, 4);
    return b;
}

}  // namespace

// First byte: bit 0 sign the rest as a message, bit 1 with the right
// password, bit 2 over ICE-TCP, bit 3 replies suppressed, bit 4 credentials
// rotated first. Every reply must parse, keep the transaction id and go only
// to a request whose USERNAME names us.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    std::vector<uint8_t> msg = (flags & 1) ? signed_message(data + 1, size - 1, flags & 2)
                                           : std::vector<uint8_t>(data + 1, data + size);
    IceServer ice(kUfrag, kPwd);
    if (flags & 0x10) {
        ice.setUsernameFragment("efgh");
        ice.setPassword("zyxwvutsrqponmlkjihgfedc");
    }
    std::unique_ptr<RTC::StunPacket> p(RTC::StunPacket::Parse(msg.data(), msg.size()));
    if (!p) return 0;
    p->setOverTcp(flags & 4);
    int replies = 0;
    ice.setSendStunCallback([&](const uint8_t* d, size_t l, const sockaddr*, bool tcp) {
        ++replies;
        if (l >= 1 && d[0] > 2) return;  // a method from 0x80 on: see fuzz_stun
        std::unique_ptr<RTC::StunPacket> r(RTC::StunPacket::Parse(d, l));
        if (!r || std::memcmp(r->GetTransactionId(), p->GetTransactionId(), 12) != 0 || tcp != p->isOverTcp())
            __builtin_trap();
    });
    int tuples = 0;
    ice.setTupleCallback([&](bool, bool) { ++tuples; });
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(4000);
    const int r = ice.processStunPacket(!(flags & 8), p.get(), reinterpret_cast<sockaddr*>(&from));
    if (replies > 1 || tuples > 1) __builtin_trap();
    if (replies && ((flags & 8) || !ice.isOurs(p->GetUsername()))) __builtin_trap();
    if (r == IceServer::kAnswered && p->GetClass() == RTC::StunPacket::Request && tuples != 1) __builtin_trap();
    ice.checkCredentials(p.get());
    return 0;
}
