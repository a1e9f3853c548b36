/*
 * Checks the login digest and the stored password form made from it. A digest from login_digest
 * goes through password_store, which salts and stretches it, and password_check compares a
 * presented digest with the stored text. The expected key comes from a separate PBKDF2 run by the
 * openssl tool, so both derivations would have to err alike for a mistake to pass. A stored value
 * that does not parse as the salted form counts as a plain password and is compared through its
 * digest, for which the id is needed.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "rooms/rtc_user_pass.h"
#include "tests/support/scratch.h"

namespace {

// the reference derivation, from the openssl tool
std::string openssl_pbkdf2(const std::string& pass, const std::string& salt_hex, int iter) {
    // The tool prints colon-separated hex pairs; 32 bytes become 64 digits once colons and newline
    // are gone. With error output discarded, a failing tool leaves a short or empty string, which
    // the caller's size check catches.
    std::string out = scratch::capture("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:" + pass +
                                       " -kdfopt hexsalt:" + salt_hex + " -kdfopt iter:" + std::to_string(iter) +
                                       " PBKDF2 2>/dev/null");
    out.erase(std::remove_if(out.begin(), out.end(), [](char c) { return c == ':' || c == '\n'; }), out.end());
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return out;
}

std::string unhex(const std::string& h) {
    std::string out;
    // Stops before an odd last digit. "ff" becomes 255 and is stored as that one byte.
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace

TEST(RtcUserPass, LoginDigestOfIdAndPassword) {
    EXPECT_EQ(login_digest(100000, "pw"), "d1f80d372e1d872ab97031544565abf8");
    EXPECT_EQ(login_digest(100000, "pw").size(), 32u);
    EXPECT_NE(login_digest(100001, "pw"), login_digest(100000, "pw"));
}

TEST(RtcUserPass, StoredFormMatchesTheReferenceDerivation) {
#ifdef _WIN32
    GTEST_SKIP() << "the reference derivation is the openssl tool of the Linux side";
#endif
    struct Case {
        std::string digest;
        std::string salt_hex;
        int iterations;
    } cases[] = {
        {"d1f80d372e1d872ab97031544565abf8", "00112233445566778899aabbccddeeff", 50000},
        {"abc", "00112233445566778899aabbccddeeff", 50000},
        {"0123456789abcdef0123456789abcdef", "ffeeddccbbaa99887766554433221100", 1000},
    };
    for (const auto& c : cases) {
        const std::string want = openssl_pbkdf2(c.digest, c.salt_hex, c.iterations);
        ASSERT_EQ(want.size(), 64u) << "openssl kdf unavailable";
        const std::string stored = password_store(c.digest, unhex(c.salt_hex), c.iterations);
        EXPECT_EQ(stored, "pbkdf2-sha256$" + std::to_string(c.iterations) + "$" + c.salt_hex + "$" + want);
        // The digest was not made with id 0, so acceptance shows that the id plays no part for a
        // stored form.
        EXPECT_TRUE(password_check(stored, 0, c.digest));
    }
}

TEST(RtcUserPass, CheckAcceptsOnlyTheSameDigest) {
    const std::string digest = login_digest(100000, "pw");
    const std::string a = password_store(digest), b = password_store(digest);
    // a fresh salt each time
    EXPECT_NE(a, b);
    EXPECT_TRUE(password_is_stored_form(a));
    EXPECT_EQ(a.find(digest), std::string::npos);
    std::string upper = digest;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(toupper(c)); });
    struct Case {
        std::string stored;
        std::string presented;
        bool ok;
    } cases[] = {
        {a, digest, true},
        {b, digest, true},
        {a, upper, false},
        {a, "", false},
        {a, login_digest(100000, "px"), false},
        // an older file's plain password, checked through the digest
        {"pw", digest, true},
        {"pw", upper, false},
        {"pw", "pw", false},
        // a value not in the stored form, however it looks, is an older plain value
        {"pbkdf2-sha256$x$00$00", login_digest(100000, "pbkdf2-sha256$x$00$00"), true},
        {"pbkdf2-sha256$99999999999$00$" + std::string(64, '0'), digest, false},
    };
    // For the plain value "pw" the accepted text is its digest for id 100000, so presenting "pw"
    // itself fails. The count 99999999999 does not fit a 32-bit int and has to end in a refusal,
    // not an exception.
    for (const auto& c : cases) EXPECT_EQ(password_check(c.stored, 100000, c.presented), c.ok) << c.stored << " " << c.presented;
}
