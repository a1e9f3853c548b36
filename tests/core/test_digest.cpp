/*
 * Computes MD5 and SHA-1 digests and compares them with fixed hex strings and with the output of
 * the md5sum and sha1sum tools. The helpers bring all sources to one form, lowercase hex, so that
 * a plain string comparison decides each case. The remaining tests cover the life of a context:
 * feeding in pieces, the state left after the final call, reuse, and input that cannot be read.
 */
#include "core/digest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/text.h"
#include "tests/core/helpers_support.h"

using namespace test_support;

namespace {

// Writes the high half of each byte first, so 0xd4 becomes "d4". The digits are lowercase to match
// the expected strings and the tools.
std::string hex(const unsigned char* p, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(kHex[p[i] >> 4]);
        s.push_back(kHex[p[i] & 15]);
    }
    return s;
}

// Feeds the data in pieces of at most chunk bytes. The chunk must not be zero, or the offset would
// never advance. Empty data skips the loop, so init is followed directly by final.
std::string md5_hex(const std::string& data, size_t chunk) {
    MY_MD5_CTX ctx;
    EXPECT_EQ(MY_MD5Init(&ctx), 0);
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    for (size_t off = 0; off < data.size(); off += chunk) {
        const size_t n = std::min(chunk, data.size() - off);
        EXPECT_EQ(MY_MD5Update(&ctx, p + off, unsigned(n)), 0);
    }
    unsigned char digest[16];
    EXPECT_EQ(MY_MD5Final(digest, &ctx), 0);
    return hex(digest, 16);
}

// The first word of "<hex>  <file>".
std::string tool_digest(const std::string& tool, const std::string& file) {
    int status = 0;
    const std::string out = run(tool + " " + file, &status);
    EXPECT_EQ(status, 0);
    // Without a space, find gives npos and the whole output is returned, which then shows up in
    // the failed comparison.
    return out.substr(0, out.find(' '));
}

struct Vector {
    std::string data;
    const char* md5;
    const char* sha1;
};

}  // namespace

TEST(Digest, PublishedVectors) {
    const std::vector<Vector> cases = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", "c12252ceda8be8994d5fa0290a47231c1d16aae3"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases) {
        // One more than the size gives a single update and keeps the chunk above zero for the
        // empty message.
        EXPECT_EQ(md5_hex(c.data, c.data.size() + 1), c.md5) << c.data.size();
        EXPECT_EQ(CSha1::encode(c.data), c.sha1) << c.data.size();
    }
}

TEST(Digest, MatchToolsOnTheSameBytes) {
    LUMEN_POSIX_ONLY("runs the md5sum and sha tools");
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string file = dir / "data.bin";
    // lengths around the 56- and 64-byte padding boundaries
    const size_t lengths[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 100003};
    for (size_t len : lengths) {
        const std::string data = random_bytes(len, unsigned(len) + 7);
        put_file(file, data);
        EXPECT_EQ(md5_hex(data, 1000000), tool_digest("md5sum", file)) << len;
        // 64 is not a multiple of 7, so the tenth update covers bytes 63 to 69 and straddles a
        // block. The context has to carry partial blocks between calls.
        EXPECT_EQ(md5_hex(data, 7), tool_digest("md5sum", file)) << len;
        EXPECT_EQ(CSha1::encode(data), tool_digest("sha1sum", file)) << len;
        EXPECT_EQ(CSha1::from_file(file), tool_digest("sha1sum", file)) << len;
    }
}

TEST(Digest, Md5ContextIsZeroAfterFinalAndReusableAfterInit) {
    MY_MD5_CTX ctx;
    ASSERT_EQ(MY_MD5Init(&ctx), 0);
    ASSERT_EQ(MY_MD5Update(&ctx, reinterpret_cast<const unsigned char*>("abc"), 3), 0);
    unsigned char digest[16];
    ASSERT_EQ(MY_MD5Final(digest, &ctx), 0);
    static const unsigned char kZero[sizeof(MY_MD5_CTX)] = {};
    // The comparison covers the raw bytes of the whole struct, so any padding has to be zero as
    // well as the fields.
    EXPECT_EQ(std::memcmp(&ctx, kZero, sizeof(ctx)), 0);
    // finished context: refused until initialised again
    EXPECT_EQ(MY_MD5Update(&ctx, reinterpret_cast<const unsigned char*>("x"), 1), -1);
    EXPECT_EQ(MY_MD5Final(digest, &ctx), -1);
    ASSERT_EQ(MY_MD5Init(&ctx), 0);
    ASSERT_EQ(MY_MD5Final(digest, &ctx), 0);
    // This is the digest of the empty message, so nothing of "abc" was carried over.
    EXPECT_EQ(hex(digest, 16), "d41d8cd98f00b204e9800998ecf8427e");
    // initialised twice without finishing: no leak, fresh digest
    ASSERT_EQ(MY_MD5Init(&ctx), 0);
    ASSERT_EQ(MY_MD5Update(&ctx, reinterpret_cast<const unsigned char*>("zzz"), 3), 0);
    ASSERT_EQ(MY_MD5Init(&ctx), 0);
    ASSERT_EQ(MY_MD5Final(digest, &ctx), 0);
    EXPECT_EQ(hex(digest, 16), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Digest, Sha1ResetsAfterFinalAndAcceptsChunks) {
    CSha1 sha;
    sha.update("ab");
    std::istringstream rest("c");
    sha.update(rest);
    // "ab" from a string and "c" from a stream count as one message. The second final sees no new
    // input and yields the empty digest, which proves that the first one reset the object.
    EXPECT_EQ(sha.final(), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha.final(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

    const std::string hex_text = CSha1::encode("lumen");
    ASSERT_EQ(hex_text.size(), 40u);
    EXPECT_EQ(hex_text.find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::string bin = CSha1::encode_bin("lumen");
    ASSERT_EQ(bin.size(), 20u);
    // The binary form holds the same 20 bytes that the text form spells with 40 digits.
    EXPECT_EQ(hex(reinterpret_cast<const unsigned char*>(bin.data()), 20), hex_text);

    // A missing file gives the digest of empty input, so callers cannot tell it from an empty file
    // by this result.
    EXPECT_EQ(CSha1::from_file("/nonexistent/lumen-no-file"), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Digest, Sha1OfUnreadableStreamIsNotADigest) {
    LUMEN_POSIX_ONLY("a directory does not open on Windows: the missing-file case above");
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // a directory opens but every read fails; that must not digest as empty input
    EXPECT_EQ(CSha1::from_file(dir.path()), "");
}

TEST(Digest, WebSocketAcceptKey) {
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    // The key is hashed as the text it arrives in, without decoding it, and base64 is applied to
    // the 20 raw digest bytes, not to their hex form.
    const std::string accept = base64_encode(CSha1::encode_bin(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
    EXPECT_EQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}
