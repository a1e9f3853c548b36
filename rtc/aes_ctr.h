#pragma once
// AES-128 in counter mode with the round keys inline, for the SRTP relay:
// a sender protects one copy per player a packet, and OpenSSL's EVP
// context costs a re-initialisation and two pointer hops (both cold by the
// next packet) on every copy. Only where the processor has AES-NI; callers
// keep the EVP path for the rest.
#include <cstddef>
#include <cstdint>

namespace srtp_rtc {

class Aes128Ctr {
public:
    // the processor can run it
    static bool available();
    void set_key(const uint8_t key[16]);
    // counter mode in place: block i is encrypted from iv with its last two
    // bytes replaced by i (big-endian), as SRTP's AES-CM wants; at most
    // 65536 blocks
    void crypt(const uint8_t iv[16], uint8_t* data, size_t n) const;
    void wipe();

    static constexpr size_t kBytes = 11 * 16;

private:
    alignas(16) uint8_t m_round[11][16]{};
};

}  // namespace srtp_rtc
