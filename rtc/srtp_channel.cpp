#include "rtc/srtp_channel.h"

#include "rtc/aes_ctr.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <srtp2/srtp.h>

#include <chrono>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace srtp_rtc {

// SRTP sender for AES-128-CM with an HMAC-SHA1 tag, packet for packet what
// libsrtp2 writes (the same index estimate per SSRC, the same refusal of
// packets older than its window). Debian's libsrtp2 sets up and tears down
// its crypto contexts on every packet; here the cipher context and the
// HMAC's inner and outer digest states are made once. The digest states are
// OpenSSL's plain SHA1 ones: copying an EVP digest context allocates in 3.0.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class CmSender {
public:
    ~CmSender() {
        EVP_CIPHER_CTX_free(m_aes);
        m_ctr.wipe();
    }

    bool init(const std::string& master, size_t tag) {
        if (master.size() != 30) return false;
        const auto* key = reinterpret_cast<const uint8_t*>(master.data());
        const uint8_t* salt = key + 16;
        uint8_t session[16], auth[20];
        if (!derive(key, salt, 0, session, sizeof session) || !derive(key, salt, 1, auth, sizeof auth) ||
            !derive(key, salt, 2, m_salt, sizeof m_salt))
            return false;
        bool ok = true;
        if (Aes128Ctr::available()) {
            m_ctr.set_key(session);
        } else {
            m_aes = EVP_CIPHER_CTX_new();
            ok = m_aes && EVP_EncryptInit_ex(m_aes, EVP_aes_128_ctr(), nullptr, session, nullptr) == 1;
        }
        uint8_t pad[64];
        for (int i = 0; i < 64; ++i) pad[i] = static_cast<uint8_t>((i < 20 ? auth[i] : 0) ^ 0x36);
        SHA1_Init(&m_inner);
        SHA1_Update(&m_inner, pad, sizeof pad);
        for (int i = 0; i < 64; ++i) pad[i] = static_cast<uint8_t>((i < 20 ? auth[i] : 0) ^ 0x5c);
        SHA1_Init(&m_outer);
        SHA1_Update(&m_outer, pad, sizeof pad);
        std::memset(session, 0, sizeof session);
        std::memset(auth, 0, sizeof auth);
        std::memset(pad, 0, sizeof pad);
        m_tag = tag;
        return ok;
    }

    int protect(uint8_t* buf, int* len) {
        const int n = *len;
        if (n < 12) return -1;
        size_t start = 12 + 4u * (buf[0] & 0x0F);
        if (buf[0] & 0x10) {
            if (start + 4 > static_cast<size_t>(n)) return -1;
            start += 4 + 4u * ((buf[start + 2] << 8) | buf[start + 3]);
        }
        if (start > static_cast<size_t>(n)) return -1;
        const uint32_t ssrc = uint32_t(buf[8]) << 24 | uint32_t(buf[9]) << 16 | uint32_t(buf[10]) << 8 | buf[11];
        const uint16_t seq = static_cast<uint16_t>(buf[2] << 8 | buf[3]);
        uint64_t* local = index_of(ssrc);
        if (!local) return -1;
        uint64_t guess;
        const int32_t delta = estimate(*local, seq, &guess);
        if (delta <= -kWindow) return -1;  // older than the window: libsrtp's replay_old
        uint8_t iv[16];
        std::memcpy(iv, m_salt, 14);
        iv[14] = iv[15] = 0;
        for (int i = 0; i < 4; ++i) iv[4 + i] ^= static_cast<uint8_t>(ssrc >> (24 - 8 * i));
        for (int i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<uint8_t>(guess >> (40 - 8 * i));
        if (!m_aes) {
            m_ctr.crypt(iv, buf + start, static_cast<size_t>(n) - start);
        } else {
            int out = 0;
            if (EVP_EncryptInit_ex(m_aes, nullptr, nullptr, nullptr, iv) != 1) return -1;
            if (static_cast<size_t>(n) > start &&
                EVP_EncryptUpdate(m_aes, buf + start, &out, buf + start, n - static_cast<int>(start)) != 1)
                return -1;
        }
        const uint32_t roc = static_cast<uint32_t>(guess >> 16);
        const uint8_t rocb[4] = {uint8_t(roc >> 24), uint8_t(roc >> 16), uint8_t(roc >> 8), uint8_t(roc)};
        uint8_t digest[20];
        SHA_CTX c = m_inner;
        SHA1_Update(&c, buf, static_cast<size_t>(n));
        SHA1_Update(&c, rocb, 4);
        SHA1_Final(digest, &c);
        c = m_outer;
        SHA1_Update(&c, digest, sizeof digest);
        SHA1_Final(digest, &c);
        std::memcpy(buf + n, digest, m_tag);
        *len = n + static_cast<int>(m_tag);
        if (delta > 0) *local = guess;
        return 0;
    }

private:
    static constexpr int32_t kWindow = 1024;

    // RFC 3711's key derivation with a zero rate: AES-CM keyed with the
    // master key over the salt with the label in its eighth byte
    static bool derive(const uint8_t* key, const uint8_t* salt, uint8_t label, uint8_t* out, size_t n) {
        uint8_t iv[16] = {};
        std::memcpy(iv, salt, 14);
        iv[7] ^= label;
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        std::memset(out, 0, n);
        int len = 0;
        const bool ok = c && EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, key, iv) == 1 &&
                        EVP_EncryptUpdate(c, out, &len, out, static_cast<int>(n)) == 1;
        EVP_CIPHER_CTX_free(c);
        return ok;
    }

    // libsrtp2's estimate of a packet's 48-bit index from the last one sent
    static int32_t estimate(uint64_t local, uint16_t s, uint64_t* guess) {
        if (local <= 0x8000) {
            *guess = s;
            return static_cast<int32_t>(s) - static_cast<int32_t>(local);
        }
        const uint32_t roc = static_cast<uint32_t>(local >> 16);
        const int32_t ls = static_cast<int32_t>(local & 0xFFFF), si = s;
        uint32_t guess_roc = roc;
        int32_t diff = si - ls;
        if (ls < 0x8000) {
            if (si - ls > 0x8000) {
                guess_roc = roc - 1;
                diff = si - ls - 0x10000;
            }
        } else if (ls - 0x8000 > si) {
            guess_roc = roc + 1;
            diff = si - ls + 0x10000;
        }
        *guess = (static_cast<uint64_t>(guess_roc) << 16) | s;
        return diff;
    }

    uint64_t* index_of(uint32_t ssrc) {
        for (size_t i = 0; i < m_count; ++i)
            if (m_ssrcs[i].first == ssrc) return &m_ssrcs[i].second;
        // a new SSRC starts at index 0, as a stream libsrtp clones
        if (m_count >= kMaxSsrcs) return nullptr;
        m_ssrcs[m_count] = {ssrc, 0};
        return &m_ssrcs[m_count++].second;
    }

    static constexpr size_t kMaxSsrcs = 64;
    // what protect reads first, in the object's first lines: a relay walks
    // hundreds of senders a packet and finds each one cold
    EVP_CIPHER_CTX* m_aes{nullptr};  // only without AES-NI
    uint8_t m_salt[14]{};
    size_t m_tag{10};
    size_t m_count{0};
    Aes128Ctr m_ctr;
    SHA_CTX m_inner{}, m_outer{};
    std::pair<uint32_t, uint64_t> m_ssrcs[kMaxSsrcs]{};

public:
    // through the first SSRC entries
    static constexpr size_t kHotBytes = 512;
    EVP_CIPHER_CTX* cipher() const { return m_aes; }
};
#pragma GCC diagnostic pop

namespace {

bool policy_for(const std::string& suite, srtp_crypto_policy_t& rtp, srtp_crypto_policy_t& rtcp) {
    if (suite == "SRTP_AEAD_AES_256_GCM") {
        srtp_crypto_policy_set_aes_gcm_256_16_auth(&rtp);
        srtp_crypto_policy_set_aes_gcm_256_16_auth(&rtcp);
    } else if (suite == "SRTP_AEAD_AES_128_GCM") {
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&rtp);
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&rtcp);
    } else if (suite == "SRTP_AES128_CM_SHA1_80") {
        srtp_crypto_policy_set_rtp_default(&rtp);
        srtp_crypto_policy_set_rtp_default(&rtcp);
    } else if (suite == "SRTP_AES128_CM_SHA1_32") {
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&rtp);
        // SRTCP keeps the 80-bit tag with this profile
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&rtcp);
    } else {
        return false;
    }
    return true;
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int SrtpChannel::inital() { return srtp_init() == srtp_err_status_ok ? 0 : -1; }

int SrtpChannel::unInital() {
    srtp_shutdown();
    return 0;
}

SrtpChannel::SrtpChannel() = default;

SrtpChannel::~SrtpChannel() {
    mActive.store(false, std::memory_order_release);
    if (mSendSession) srtp_dealloc(mSendSession);
    if (mRecvSession) srtp_dealloc(mRecvSession);
    mSendSession = mRecvSession = nullptr;
}

bool SrtpChannel::setCryptoSuite(const std::string& name) {
    mCryptoSuite = name;
    return true;
}

bool SrtpChannel::configureSrtpSession(srtp_ctx_t_** session, const std::string& key, TransmissionType type) {
    if (!session) return false;
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof(policy));
    if (!policy_for(mCryptoSuite, policy.rtp, policy.rtcp)) return false;
    policy.ssrc.type = type == SENDING ? ssrc_any_outbound : ssrc_any_inbound;
    policy.ssrc.value = 0;
    policy.window_size = 1024;
    policy.allow_repeat_tx = 1;
    policy.next = nullptr;
    if (key.size() != static_cast<size_t>(policy.rtp.cipher_key_len)) return false;
    // libsrtp copies the key; a private copy keeps the caller's text const
    std::vector<unsigned char> bytes(key.begin(), key.end());
    policy.key = bytes.data();
    srtp_t created = nullptr;
    const bool ok = srtp_create(&created, &policy) == srtp_err_status_ok;
    std::memset(bytes.data(), 0, bytes.size());
    if (!ok) return false;
    if (*session) srtp_dealloc(*session);
    *session = created;
    return true;
}

bool SrtpChannel::setRtpParams(const std::string& localKey, const std::string& remoteKey) {
    if (isActive()) return true;
    if (!configureSrtpSession(&mSendSession, localKey, SENDING)) return false;
    if (!configureSrtpSession(&mRecvSession, remoteKey, RECEIVING)) return false;
    mFastSend.reset();
    const size_t tag = mCryptoSuite == "SRTP_AES128_CM_SHA1_80" ? 10 : mCryptoSuite == "SRTP_AES128_CM_SHA1_32" ? 4 : 0;
    if (tag) {
        std::unique_ptr<CmSender> fast(new (std::nothrow) CmSender());
        if (fast && fast->init(localKey, tag)) mFastSend = std::move(fast);
    }
    mActive.store(true, std::memory_order_release);
    return true;
}

bool SrtpChannel::setRtcpParams(const std::string&, const std::string&) { return true; }

void SrtpChannel::prefetchSender(int stage) const {
    if (stage == 0) {
        __builtin_prefetch(this);
        return;
    }
    const CmSender* fast = mFastSend.get();
    if (!fast) return;
    if (stage == 1) {
        const char* p = reinterpret_cast<const char*>(fast);
        for (size_t off = 0; off < CmSender::kHotBytes; off += 64) __builtin_prefetch(p + off);
        return;
    }
    if (EVP_CIPHER_CTX* c = fast->cipher()) __builtin_prefetch(c);
}

int SrtpChannel::protectRtp(uint8_t* buffer, int* len) {
    if (!isActive() || !buffer || !len) return -1;
    if (mFastSend) return mFastSend->protect(buffer, len);
    return srtp_protect(mSendSession, buffer, len) == srtp_err_status_ok ? 0 : -1;
}

int SrtpChannel::protectRtcp(uint8_t* buffer, int* len) {
    if (!isActive() || !buffer || !len) return -1;
    return srtp_protect_rtcp(mSendSession, buffer, len) == srtp_err_status_ok ? 0 : -1;
}

int SrtpChannel::unprotectRtp(uint8_t* buffer, int* len) {
    if (!isActive() || !buffer || !len) return -1;
    return static_cast<int>(srtp_unprotect(mRecvSession, buffer, len));
}

int SrtpChannel::unprotectRtcp(uint8_t* buffer, int* len) {
    if (!isActive() || !buffer || !len) return -1;
    return static_cast<int>(srtp_unprotect_rtcp(mRecvSession, buffer, len));
}

bool SrtpChannel::failureLogDue(int status) {
    if (status == 0 || status == kReplayFail || status == kReplayOld) return false;
    const int64_t now = now_ms();
    int64_t last = mLastFailureLog.load(std::memory_order_relaxed);
    if (now - last < 1000) return false;
    return mLastFailureLog.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

char nibble_to_hex_char(uint8_t nibble) {
    static const char kHex[] = "0123456789abcdef";
    return kHex[nibble & 0x0F];
}

std::string octet_string_hex_string(const uint8_t* data, size_t len) {
    if (!data || len != 16) return std::string();
    std::string out;
    out.reserve(32);
    for (size_t i = 0; i < len; ++i) {
        out.push_back(nibble_to_hex_char(data[i] >> 4));
        out.push_back(nibble_to_hex_char(data[i]));
    }
    return out;
}

}  // namespace srtp_rtc
