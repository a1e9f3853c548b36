#pragma once
// Digests of STUN (MESSAGE-INTEGRITY, FINGERPRINT) and the generator of
// local ICE credentials; every function is safe on any thread.
#include "core/platform.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace rtc {

class Crypto {
public:
    static constexpr size_t kHmacSha1Size = 20;
    static constexpr size_t kMaxRandomString = 64;

    // 0, or -1 when the random source is not ready
    static int ClassInit();
    static int ClassDestroy();
    // HMAC-SHA1 into a buffer of the calling thread (valid until its next
    // call), or null on failure
    static const uint8_t* GetHmacShA1(const std::string& key, const uint8_t* data, size_t len);
    // the same into the caller's 20 bytes; false on failure
    static bool GetHmacShA1(const std::string& key, const uint8_t* data, size_t len, uint8_t* out);
    static uint32_t GetCRC32(const uint8_t* data, size_t len);
    // `length` (at most 64) characters of 0-9a-z from a CSPRNG; empty when
    // the random source fails
    static std::string GetRandomString(size_t length);
    // constant-time comparison, for authentication tags
    static bool Equal(const uint8_t* a, const uint8_t* b, size_t len);
};

class IP {
public:
    // family, host-order port, and the dotted text of an IPv4 address
    // (empty for other families)
    static void GetAddressInfo(const sockaddr* address, int& family, std::string& ip, uint16_t& port);
};

}  // namespace rtc
