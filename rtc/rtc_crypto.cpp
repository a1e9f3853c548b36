/*
 * Produces the keyed digest, checksum and random text that STUN needs, and turns a socket address
 * into family, text and port. Nothing here keeps state between calls except one digest buffer per
 * thread, which the pointer-returning HMAC overload fills by calling the other overload. The
 * digest and random functions rest on OpenSSL, while the CRC runs on a table computed at compile
 * time.
 */
#include "rtc/rtc_crypto.h"

#include "core/platform.h"
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>

namespace rtc {

namespace {

constexpr char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr unsigned kCharCount = 36;

// Entry i is the CRC remainder of the single byte i under the reflected polynomial. For i = 128,
// seven shifts bring the set bit down to 1 and the eighth step yields 0xEDB88320.
constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr std::array<uint32_t, 256> kCrc32Table = make_crc_table();

}  // namespace

int Crypto::ClassInit() { return RAND_status() == 1 ? 0 : -1; }

int Crypto::ClassDestroy() { return 0; }

bool Crypto::GetHmacShA1(const std::string& key, const uint8_t* data, size_t len, uint8_t* out) {
    if (!out || (!data && len)) return false;
    unsigned int outLen = 0;
    // one-shot: every call has its own state, so receive threads never share one
    if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data, len, out, &outLen)) return false;
    return outLen == kHmacSha1Size;
}

const uint8_t* Crypto::GetHmacShA1(const std::string& key, const uint8_t* data, size_t len) {
    thread_local uint8_t buffer[kHmacSha1Size];
    return GetHmacShA1(key, data, len, buffer) ? buffer : nullptr;
}

uint32_t Crypto::GetCRC32(const uint8_t* data, size_t len) {
    uint32_t crc = 0xFFFFFFFFu;
    // The low byte of the running value, mixed with the next input byte, picks the table entry, so
    // one lookup replaces eight bit steps. Empty input gives 0.
    for (size_t i = 0; i < len; ++i) crc = kCrc32Table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

std::string Crypto::GetRandomString(size_t length) {
    if (length > kMaxRandomString) length = kMaxRandomString;
    std::string out;
    out.reserve(length);
    uint8_t pool[128];
    // Length 0 skips the loop and returns an empty string, which a caller cannot tell from a
    // failed draw.
    while (out.size() < length) {
        if (RAND_bytes(pool, sizeof(pool)) != 1) return std::string();
        for (uint8_t b : pool) {
            // 252 = 7 * 36: bytes above it would favour the first characters
            if (b >= 252) continue;
            out.push_back(kChars[b % kCharCount]);
            if (out.size() == length) break;
        }
    }
    return out;
}

bool Crypto::Equal(const uint8_t* a, const uint8_t* b, size_t len) { return CRYPTO_memcmp(a, b, len) == 0; }

void IP::GetAddressInfo(const sockaddr* address, int& family, std::string& ip, uint16_t& port) {
    ip.clear();
    port = 0;
    // A null address reports AF_UNSPEC with empty text and port 0.
    family = address ? address->sa_family : AF_UNSPEC;
    if (!address) return;
    if (family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
        ip = text;
        port = ntohs(in->sin_port);
    } else if (family == AF_INET6) {
        port = ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    }
}

}  // namespace rtc
