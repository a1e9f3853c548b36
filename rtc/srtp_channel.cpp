#include "rtc/srtp_channel.h"

#include <srtp2/srtp.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace srtp_rtc {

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
    mActive.store(true, std::memory_order_release);
    return true;
}

bool SrtpChannel::setRtcpParams(const std::string&, const std::string&) { return true; }

int SrtpChannel::protectRtp(uint8_t* buffer, int* len) {
    if (!isActive() || !buffer || !len) return -1;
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
