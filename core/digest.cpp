/*
 * Computes MD5 and SHA-1 through OpenSSL's EVP contexts, which are prepared, fed in pieces and
 * then finished. The MD5 functions report trouble call by call and free the context at the end.
 * CSha1 instead keeps its context for reuse and remembers a failure in ok_, which turns the result
 * into an empty string.
 */
#include "core/digest.h"

#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <sstream>

MY_MD5_CTX::~MY_MD5_CTX() { EVP_MD_CTX_free(md); }

int MY_MD5Init(MY_MD5_CTX* ctx) {
    if (!ctx) return -1;
    // A context still held from an earlier run is reused, and its unfinished digest starts afresh.
    if (!ctx->md) ctx->md = EVP_MD_CTX_new();
    if (!ctx->md) return -1;
    if (EVP_DigestInit_ex(ctx->md, EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx->md);
        ctx->md = nullptr;
        return -1;
    }
    return 0;
}

int MY_MD5Update(MY_MD5_CTX* ctx, const unsigned char* data, unsigned int len) {
    if (!ctx || !ctx->md) return -1;
    // Tested before data, so a null pointer with length 0 succeeds.
    if (len == 0) return 0;
    if (!data) return -1;
    return EVP_DigestUpdate(ctx->md, data, len) == 1 ? 0 : -1;
}

int MY_MD5Final(unsigned char digest[16], MY_MD5_CTX* ctx) {
    if (!digest) return -1;
    // Cleared first, so each later failure leaves zeros, not old bytes.
    std::memset(digest, 0, 16);
    if (!ctx) return -1;
    int rc = -1;
    if (ctx->md) {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(ctx->md, out, &n) == 1 && n == 16) {
            std::memcpy(digest, out, 16);
            rc = 0;
        }
        // Released on failure too. The null pointer makes a second MY_MD5Final return -1 and
        // leaves the destructor nothing to free.
        EVP_MD_CTX_free(ctx->md);
        ctx->md = nullptr;
    }
    return rc;
}

CSha1::CSha1() : ctx_(EVP_MD_CTX_new()) { reset(); }

CSha1::~CSha1() { EVP_MD_CTX_free(ctx_); }

void CSha1::reset() { ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr) == 1; }

void CSha1::update(const std::string& data) {
    std::istringstream is(data);
    update(is);
}

void CSha1::update(std::istream& stream) {
    char buf[4096];
    while (ok_ && stream) {
        stream.read(buf, sizeof(buf));
        // The last read is usually short and sets the stream's fail state, yet its bytes count:
        // 5000 bytes arrive as 4096, then 904.
        const std::streamsize n = stream.gcount();
        if (n <= 0) break;
        if (EVP_DigestUpdate(ctx_, buf, size_t(n)) != 1) ok_ = false;
    }
    // A stream that failed mid-way must not pass for a shorter message.
    if (stream.bad()) ok_ = false;
}

std::string CSha1::final_bin() {
    std::string out;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (ok_ && EVP_DigestFinal_ex(ctx_, md, &n) == 1 && n == 20)
        out.assign(reinterpret_cast<const char*>(md), n);
    reset();
    return out;
}

std::string CSha1::final() {
    static const char kHex[] = "0123456789abcdef";
    const std::string bin = final_bin();
    std::string hex;
    hex.reserve(bin.size() * 2);
    for (unsigned char c : bin) {
        // High half first: 0xA9 becomes "a9".
        hex.push_back(kHex[c >> 4]);
        hex.push_back(kHex[c & 0x0F]);
    }
    return hex;
}

std::string CSha1::from_file(const std::string& path) {
    CSha1 sha;
    std::ifstream file(path, std::ios::binary);
    if (file.is_open()) sha.update(file);
    return sha.final();
}

std::string CSha1::encode(const std::string& data) {
    CSha1 sha;
    sha.update(data);
    return sha.final();
}

std::string CSha1::encode_bin(const std::string& data) {
    CSha1 sha;
    sha.update(data);
    return sha.final_bin();
}
