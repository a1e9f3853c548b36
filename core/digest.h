#pragma once
#include <cstdint>
#include <istream>
#include <string>

struct evp_md_ctx_st;

// MD5 over a caller-owned context. The context holds the running digest; it
// starts empty, MY_MD5Init prepares it and MY_MD5Final finishes, releases and
// zeroes it, so it must be initialised again before reuse. A context that is
// dropped without MY_MD5Final is released by its destructor.
// Each call returns 0, or -1 when the digest could not be prepared or finished
// (then MY_MD5Final writes 16 zero bytes).
struct MY_MD5_CTX {
    evp_md_ctx_st* md{nullptr};

    MY_MD5_CTX() = default;
    ~MY_MD5_CTX();
    MY_MD5_CTX(const MY_MD5_CTX&) = delete;
    MY_MD5_CTX& operator=(const MY_MD5_CTX&) = delete;
};

int MY_MD5Init(MY_MD5_CTX* ctx);
int MY_MD5Update(MY_MD5_CTX* ctx, const unsigned char* data, unsigned int len);
int MY_MD5Final(unsigned char digest[16], MY_MD5_CTX* ctx);

// SHA-1. final() and final_bin() reset the object, so it can digest again.
// Objects are independent; one object is not for concurrent use.
class CSha1 {
public:
    CSha1();
    ~CSha1();
    CSha1(const CSha1&) = delete;
    CSha1& operator=(const CSha1&) = delete;

    void update(const std::string& data);
    void update(std::istream& stream);
    // 20 raw bytes; empty when the digest could not be computed or a stream
    // given to update failed while reading.
    std::string final_bin();
    // 40 lower-case hexadecimal digits; empty only when the digest could not be computed.
    std::string final();

    // A file that cannot be opened digests as empty input.
    static std::string from_file(const std::string& path);
    static std::string encode(const std::string& data);
    static std::string encode_bin(const std::string& data);

private:
    void reset();

    evp_md_ctx_st* ctx_{nullptr};
    bool ok_{false};
};
