/*
 * Turns login digests into salted PBKDF2-HMAC-SHA256 records and checks credentials against them.
 * Storing passes digest, salt and count through derive and writes the result as one text; checking
 * lets parse split that text, derives again with its salt and count, and compares the 32-byte
 * keys. Text that parse refuses is handled by password_check through login_digest, while
 * password_matches returns false for it. Failures come back as an empty string or false.
 */
#include "rooms/rtc_user_pass.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;
// a stored count past this is no value of ours; refusing it bounds the work
// a damaged row can cause
constexpr long kMaxIterations = 10000000;

std::string hex(const unsigned char* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Upper-case digits are refused, as nibble knows a to f alone. An empty text succeeds with empty
// output, which is why parse tests the salt for emptiness itself. After a failure out may hold the
// bytes decoded so far.
bool unhex(const std::string& text, std::string& out) {
    if (text.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int a = nibble(text[i]), b = nibble(text[i + 1]);
        if (a < 0 || b < 0) return false;
        out += static_cast<char>(a * 16 + b);
    }
    return true;
}

std::string md5_hex(const std::string& text) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // A real digest gives 32 hex digits, so an empty result can stand for failure.
    if (EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr) != 1) return {};
    return hex(d, n);
}

bool derive(const std::string& digest, const std::string& salt, int iterations, unsigned char* key) {
    return PKCS5_PBKDF2_HMAC(digest.data(), static_cast<int>(digest.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                             static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(kKeyBytes), key) == 1;
}

bool equal_ct(const std::string& a, const std::string& b) {
    // The sizes must agree first because CRYPTO_memcmp reads a.size() bytes from both; its time
    // does not tell where they differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct stored_form {
    long iterations{0};
    std::string salt;
    std::string key;
};

bool parse(const std::string& stored, stored_form& f) {
    const std::string head = std::string(kPasswordScheme) + "$";
    if (stored.compare(0, head.size(), head) != 0) return false;
    // With a count of 50000 and a 16-byte salt, a is 14, b is 19, c is 52, and the key's 64 hex
    // digits start at 53.
    const size_t a = head.size();
    const size_t b = stored.find('$', a);
    if (b == std::string::npos) return false;
    const size_t c = stored.find('$', b + 1);
    if (c == std::string::npos) return false;
    const std::string count = stored.substr(a, b - a);
    // Nine digits at most keep strtol from overflowing even a 32-bit long; the range test below
    // then makes the later cast to int lossless.
    if (count.empty() || count.size() > 9 || count.find_first_not_of("0123456789") != std::string::npos) return false;
    f.iterations = strtol(count.c_str(), nullptr, 10);
    if (f.iterations < 1 || f.iterations > kMaxIterations) return false;
    if (!unhex(stored.substr(b + 1, c - b - 1), f.salt) || f.salt.empty()) return false;
    // The key runs to the end of the text, so a further '$' field fails in unhex.
    if (!unhex(stored.substr(c + 1), f.key) || f.key.size() != kKeyBytes) return false;
    return true;
}

}  // namespace

std::string login_digest(int64_t id, const std::string& password) {
    const std::string inner = md5_hex(std::to_string(id));
    if (inner.empty()) return {};
    // The inner digest goes in as its 32 hex characters, not as 16 raw bytes.
    return md5_hex(inner + password);
}

std::string password_store(const std::string& digest, const std::string& salt, int iterations) {
    unsigned char key[kKeyBytes];
    if (iterations < 1 || salt.empty() || !derive(digest, salt, iterations, key)) return {};
    return std::string(kPasswordScheme) + "$" + std::to_string(iterations) + "$" +
           hex(reinterpret_cast<const unsigned char*>(salt.data()), salt.size()) + "$" + hex(key, kKeyBytes);
}

std::string password_store(const std::string& digest) {
    unsigned char salt[kSaltBytes];
    if (RAND_bytes(salt, static_cast<int>(kSaltBytes)) != 1) return {};
    return password_store(digest, std::string(reinterpret_cast<const char*>(salt), kSaltBytes), kPasswordIterations);
}

bool password_is_stored_form(const std::string& stored) {
    stored_form f;
    return parse(stored, f);
}

bool password_check(const std::string& stored, int64_t id, const std::string& digest) {
    stored_form f;
    if (parse(stored, f)) {
        unsigned char key[kKeyBytes];
        if (!derive(digest, f.salt, static_cast<int>(f.iterations), key)) return false;
        return equal_ct(f.key, std::string(reinterpret_cast<const char*>(key), kKeyBytes));
    }
    const std::string expect = login_digest(id, stored);
    // An empty expect means MD5 failed; without this test it would equal an empty digest.
    return !expect.empty() && equal_ct(expect, digest);
}

bool password_matches(const std::string& stored, const std::string& secret) {
    stored_form f;
    if (!parse(stored, f)) return false;
    unsigned char key[kKeyBytes];
    if (!derive(secret, f.salt, static_cast<int>(f.iterations), key)) return false;
    return equal_ct(f.key, std::string(reinterpret_cast<const char*>(key), kKeyBytes));
}
