/*
 * Encrypts a buffer in place with AES-128 in counter mode on the processor's AES instructions.
 * set_key expands the key into the eleven round keys in m_round; crypt encrypts successive counter
 * blocks and XORs them over the data, so the same call also decrypts; wipe clears the round keys.
 * Ask available first: in builds for other processors or compilers it is false, and set_key and
 * crypt do nothing.
 */
#include "rtc/aes_ctr.h"

#include <openssl/crypto.h>

#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define LUMEN_AESNI 1
#include <immintrin.h>
#endif

namespace srtp_rtc {

#ifdef LUMEN_AESNI
namespace {

__attribute__((target("aes,sse2"))) inline __m128i expand(__m128i key, __m128i assist) {
    // The last word of assist carries the rotated, substituted key word with the round constant;
    // the shuffle copies it into all four lanes. The three shift-and-XOR steps turn words a, b, c,
    // d into a, a^b, a^b^c, a^b^c^d.
    assist = _mm_shuffle_epi32(assist, 0xff);
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, assist);
}

__attribute__((target("aes,sse2"))) void expand_key(const uint8_t key[16], uint8_t out[11][16]) {
    __m128i k[11];
    k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    // Written out instead of looped because the round constant must be a compile-time immediate.
    k[1] = expand(k[0], _mm_aeskeygenassist_si128(k[0], 0x01));
    k[2] = expand(k[1], _mm_aeskeygenassist_si128(k[1], 0x02));
    k[3] = expand(k[2], _mm_aeskeygenassist_si128(k[2], 0x04));
    k[4] = expand(k[3], _mm_aeskeygenassist_si128(k[3], 0x08));
    k[5] = expand(k[4], _mm_aeskeygenassist_si128(k[4], 0x10));
    k[6] = expand(k[5], _mm_aeskeygenassist_si128(k[5], 0x20));
    k[7] = expand(k[6], _mm_aeskeygenassist_si128(k[6], 0x40));
    k[8] = expand(k[7], _mm_aeskeygenassist_si128(k[7], 0x80));
    k[9] = expand(k[8], _mm_aeskeygenassist_si128(k[8], 0x1b));
    k[10] = expand(k[9], _mm_aeskeygenassist_si128(k[9], 0x36));
    // This store needs 16-byte alignment, which m_round's alignas provides; ctr's load relies on
    // it too.
    for (int i = 0; i < 11; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(out[i]), k[i]);
}

// the counter block of block i: the IV's last two bytes replaced by i
__attribute__((target("aes,sse2"))) inline __m128i counter_block(__m128i base, size_t i) {
    // The lane is stored low byte first, so the bytes are swapped: i = 258 (0x0102) gives 0x0201,
    // which lies in memory as 01 02. Block 65536 would repeat block 0.
    const int be = static_cast<int>(((i & 0xff) << 8) | ((i >> 8) & 0xff));
    return _mm_insert_epi16(base, be, 7);
}

__attribute__((target("aes,sse2"))) void ctr(const uint8_t rk[11][16], const uint8_t iv[16], uint8_t* data,
                                                size_t n) {
    __m128i k[11];
    for (int i = 0; i < 11; ++i) k[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(rk[i]));
    const __m128i base = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
    // Numbering starts at 0 on each call, so a message must be passed whole. With n = 300, the
    // wide loop takes 256 bytes (blocks 0 to 15), then come blocks 16 and 17 and 12 bytes of block
    // 18.
    size_t block = 0;
    // eight blocks at once keep the AES units' pipelines full
    constexpr int kWay = 8;
    for (; n >= 16 * kWay; n -= 16 * kWay, data += 16 * kWay, block += kWay) {
        __m128i b[kWay];
        for (int w = 0; w < kWay; ++w) b[w] = _mm_xor_si128(counter_block(base, block + w), k[0]);
        for (int r = 1; r < 10; ++r)
            for (int w = 0; w < kWay; ++w) b[w] = _mm_aesenc_si128(b[w], k[r]);
        auto* p = reinterpret_cast<__m128i*>(data);
        for (int w = 0; w < kWay; ++w) {
            b[w] = _mm_aesenclast_si128(b[w], k[10]);
            _mm_storeu_si128(p + w, _mm_xor_si128(_mm_loadu_si128(p + w), b[w]));
        }
    }
    for (; n; ++block) {
        __m128i b = _mm_xor_si128(counter_block(base, block), k[0]);
        for (int r = 1; r < 10; ++r) b = _mm_aesenc_si128(b, k[r]);
        b = _mm_aesenclast_si128(b, k[10]);
        if (n >= 16) {
            auto* p = reinterpret_cast<__m128i*>(data);
            _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), b));
            data += 16;
            n -= 16;
            continue;
        }
        alignas(16) uint8_t ks[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(ks), b);
        // The short tail uses the first n key stream bytes; a full 16-byte store would write past
        // the buffer.
        for (size_t j = 0; j < n; ++j) data[j] ^= ks[j];
        n = 0;
    }
}

}  // namespace

bool Aes128Ctr::available() {
    static const bool yes = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
    return yes;
}

void Aes128Ctr::set_key(const uint8_t key[16]) { expand_key(key, m_round); }

void Aes128Ctr::crypt(const uint8_t iv[16], uint8_t* data, size_t n) const { ctr(m_round, iv, data, n); }
#else
bool Aes128Ctr::available() { return false; }
void Aes128Ctr::set_key(const uint8_t*) {}
void Aes128Ctr::crypt(const uint8_t*, uint8_t*, size_t) const {}
#endif

// Unlike a plain memset, OPENSSL_cleanse is not dropped by the optimizer.
void Aes128Ctr::wipe() { OPENSSL_cleanse(m_round, sizeof m_round); }

}  // namespace srtp_rtc
