/*
 * Compares the AES-128 counter-mode cipher with OpenSSL's and with a published vector. A key is
 * set, a buffer is encrypted in place, and the result must equal what evp_ctr gives for the same
 * key, IV and data. Running crypt again with the same IV must restore the buffer, because counter
 * mode XORs data with a key stream. Without AES-NI the tests skip.
 */
#include "rtc/aes_ctr.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

using srtp_rtc::Aes128Ctr;

namespace {

// Takes the data by value, so the caller's buffer stays as the plain text. No final call follows,
// since a stream mode holds no block back.
std::vector<uint8_t> evp_ctr(const uint8_t key[16], const uint8_t iv[16], std::vector<uint8_t> data) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int out = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, key, iv), 1);
    if (!data.empty()) {
        EXPECT_EQ(EVP_EncryptUpdate(c, data.data(), &out, data.data(), static_cast<int>(data.size())), 1);
    }
    EVP_CIPHER_CTX_free(c);
    return data;
}

}  // namespace

// What OpenSSL's counter mode writes, for lengths around the four-block
// stride and the tail, and a counter run long enough to carry into the
// block counter's high byte.
TEST(Aes128Ctr, WritesWhatOpenSslWrites) {
    if (!Aes128Ctr::available()) {
        GTEST_SKIP() << "no AES-NI";
    }
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 100u, 1188u, 1200u, 4096u + 7u, 70000u}) {
        uint8_t key[16], iv[16];
        ASSERT_EQ(RAND_bytes(key, sizeof key), 1);
        ASSERT_EQ(RAND_bytes(iv, sizeof iv), 1);
        // The block counter thus starts at 0. 4103 bytes need 257 blocks, so the last has index
        // 256, the first to carry into byte 14; 70000 bytes reach index 4374, or 0x1116.
        iv[14] = iv[15] = 0;  // as SRTP's IV leaves them
        std::vector<uint8_t> data(n);
        if (n) {
            ASSERT_EQ(RAND_bytes(data.data(), static_cast<int>(n)), 1);
        }
        Aes128Ctr ctr;
        ctr.set_key(key);
        std::vector<uint8_t> ours = data;
        ctr.crypt(iv, ours.data(), ours.size());
        EXPECT_EQ(ours, evp_ctr(key, iv, data)) << n << " bytes";
        ctr.crypt(iv, ours.data(), ours.size());
        EXPECT_EQ(ours, data) << n << " bytes, back";
    }
}

// RFC 3711's AES-CM test vector (B.2): the key stream's first three blocks.
TEST(Aes128Ctr, KnownAnswer) {
    if (!Aes128Ctr::available()) {
        GTEST_SKIP() << "no AES-NI";
    }
    const uint8_t key[16] = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                             0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
    const uint8_t iv[16] = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7,
                            0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0x00, 0x00};
    const uint8_t want[48] = {0xE0, 0x3E, 0xAD, 0x09, 0x35, 0xC9, 0x5E, 0x80, 0xE1, 0x66, 0xB1, 0x6D,
                              0xD9, 0x2B, 0x4E, 0xB4, 0xD2, 0x35, 0x13, 0x16, 0x2B, 0x02, 0xD0, 0xF7,
                              0x2A, 0x43, 0xA2, 0xFE, 0x4A, 0x5F, 0x97, 0xAB, 0x41, 0xE9, 0x5B, 0x3B,
                              0xB0, 0xA2, 0xE8, 0xDD, 0x47, 0x79, 0x01, 0xE4, 0xFC, 0xA8, 0x94, 0xC0};
    // XOR with zeros leaves the key stream itself in the buffer.
    uint8_t stream[48] = {};
    Aes128Ctr ctr;
    ctr.set_key(key);
    ctr.crypt(iv, stream, sizeof stream);
    EXPECT_EQ(std::vector<uint8_t>(stream, stream + 48), std::vector<uint8_t>(want, want + 48));
}
