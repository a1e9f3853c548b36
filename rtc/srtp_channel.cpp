#include "rtc/srtp_channel.h"

#include "rtc/aes_ctr.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <srtp2/srtp.h>

#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace srtp_rtc {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
namespace {

// RFC 3711's key derivation with a zero rate: AES-CM keyed with the master
// key over the salt with the label in its eighth byte
bool derive(const uint8_t* key, const uint8_t* salt, uint8_t label, uint8_t* out, size_t n) {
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

// libsrtp2's estimate of a packet's 48-bit index from the highest one so far
int32_t estimate(uint64_t local, uint16_t s, uint64_t* guess) {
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

// the HMAC's inner and outer states after the key's pads
void hmac_pads(const uint8_t* auth, size_t n, SHA_CTX& inner, SHA_CTX& outer) {
    uint8_t pad[64];
    for (size_t i = 0; i < 64; ++i) pad[i] = static_cast<uint8_t>((i < n ? auth[i] : 0) ^ 0x36);
    SHA1_Init(&inner);
    SHA1_Update(&inner, pad, sizeof pad);
    for (size_t i = 0; i < 64; ++i) pad[i] = static_cast<uint8_t>((i < n ? auth[i] : 0) ^ 0x5c);
    SHA1_Init(&outer);
    SHA1_Update(&outer, pad, sizeof pad);
    OPENSSL_cleanse(pad, sizeof pad);
}

// libsrtp keeps 1024 packets with our window_size, and 128 for SRTCP
constexpr int32_t kRecvRtpWindow = 1024;
constexpr uint32_t kRecvRtcpWindow = 128;

// What a receiver knows of one SSRC: the highest index seen each way and
// which indices in the windows came. The windows are rings: the bit of index
// i is i modulo the window, cleared as the highest index moves past it.
struct RecvStream {
    uint64_t rtpIndex{0};
    uint32_t rtcpIndex{0};
    uint64_t rtpSeen[kRecvRtpWindow / 64]{};
    uint64_t rtcpSeen[kRecvRtcpWindow / 64]{};
};
constexpr RecvStream kFreshStream{};

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Where an RTP packet's payload starts, past its CSRCs and header
// extension; false when those run past its n bytes.
bool payload_start(const uint8_t* buf, size_t n, size_t& start) {
    start = 12 + 4u * (buf[0] & 0x0F);
    if (start > n) return false;
    if (buf[0] & 0x10) {
        if (start + 4 > n) return false;
        start += 4 + 4u * ((buf[start + 2] << 8) | buf[start + 3]);
    }
    return start <= n;
}

// The keys of one direction (SRTP's or SRTCP's) of an AES-CM profile with an
// HMAC-SHA1 tag: the cipher set up once (AES-NI where the processor has it,
// else an EVP context), the HMAC's inner and outer digest states after the
// pads. The digest states are OpenSSL's plain SHA1 ones: copying an EVP
// digest context allocates in 3.0. In the order a relay's sender reads them.
struct CmKeys {
    EVP_CIPHER_CTX* aes{nullptr};  // only without AES-NI
    uint8_t salt[14]{};
    size_t tag{10};
    Aes128Ctr ctr;
    SHA_CTX inner{}, outer{};

    CmKeys() = default;
    CmKeys(const CmKeys&) = delete;
    CmKeys& operator=(const CmKeys&) = delete;
    ~CmKeys() {
        EVP_CIPHER_CTX_free(aes);
        ctr.wipe();
        OPENSSL_cleanse(salt, sizeof salt);
        OPENSSL_cleanse(&inner, sizeof inner);
        OPENSSL_cleanse(&outer, sizeof outer);
    }

    // from the 30-byte master key and salt: labels label .. label + 2
    bool init(const uint8_t* key, uint8_t label, size_t tagLen) {
        const uint8_t* master_salt = key + 16;
        uint8_t session[16], auth[20];
        bool ok = derive(key, master_salt, label, session, sizeof session) &&
                  derive(key, master_salt, static_cast<uint8_t>(label + 1), auth, sizeof auth) &&
                  derive(key, master_salt, static_cast<uint8_t>(label + 2), salt, sizeof salt);
        if (ok && Aes128Ctr::available()) {
            ctr.set_key(session);
        } else if (ok) {
            aes = EVP_CIPHER_CTX_new();
            ok = aes && EVP_EncryptInit_ex(aes, EVP_aes_128_ctr(), nullptr, session, nullptr) == 1;
        }
        if (ok) hmac_pads(auth, sizeof auth, inner, outer);
        OPENSSL_cleanse(session, sizeof session);
        OPENSSL_cleanse(auth, sizeof auth);
        tag = tagLen;
        return ok;
    }

    // counter mode in place from the salt, the SSRC and the packet's index
    // (48 bits for SRTP, 31 for SRTCP)
    bool crypt(uint32_t ssrc, uint64_t index, uint8_t* p, size_t n) {
        uint8_t iv[16];
        std::memcpy(iv, salt, 14);
        iv[14] = iv[15] = 0;
        for (int i = 0; i < 4; ++i) iv[4 + i] ^= static_cast<uint8_t>(ssrc >> (24 - 8 * i));
        for (int i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<uint8_t>(index >> (40 - 8 * i));
        if (!aes) {
            ctr.crypt(iv, p, n);
            return true;
        }
        int out = 0;
        if (EVP_EncryptInit_ex(aes, nullptr, nullptr, nullptr, iv) != 1) return false;
        return n == 0 || EVP_EncryptUpdate(aes, p, &out, p, static_cast<int>(n)) == 1;
    }

    // the HMAC over n bytes and `extra`
    void digest(const uint8_t* buf, size_t n, const uint8_t* extra, size_t extraLen, uint8_t out[20]) const {
        SHA_CTX c = inner;
        SHA1_Update(&c, buf, n);
        if (extraLen) SHA1_Update(&c, extra, extraLen);
        SHA1_Final(out, &c);
        c = outer;
        SHA1_Update(&c, out, 20);
        SHA1_Final(out, &c);
    }

    // the tag after n bytes, in constant time
    bool verify(const uint8_t* buf, size_t n, const uint8_t* extra, size_t extraLen) const {
        uint8_t d[20];
        digest(buf, n, extra, extraLen, d);
        return CRYPTO_memcmp(d, buf + n, tag) == 0;
    }
};

}  // namespace

// SRTP sender for AES-128-CM with an HMAC-SHA1 tag, packet for packet what
// libsrtp2 writes (the same index estimate per SSRC, the same refusal of
// packets older than its window). Debian's libsrtp2 sets up and tears down
// its crypto contexts on every packet; here they are made once (CmKeys).
class CmSender {
public:
    bool init(const std::string& master, size_t tag) {
        if (master.size() != 30) return false;
        return m_keys.init(reinterpret_cast<const uint8_t*>(master.data()), 0, tag);
    }

    int protect(uint8_t* buf, int* len) {
        const int n = *len;
        size_t start;
        if (n < 12 || !payload_start(buf, static_cast<size_t>(n), start)) return -1;
        const uint32_t ssrc = be32(buf + 8);
        const uint16_t seq = static_cast<uint16_t>(buf[2] << 8 | buf[3]);
        uint64_t* local = index_of(ssrc);
        if (!local) return -1;
        uint64_t guess;
        const int32_t delta = estimate(*local, seq, &guess);
        if (delta <= -kWindow) return -1;  // older than the window: libsrtp's replay_old
        if (!m_keys.crypt(ssrc, guess, buf + start, static_cast<size_t>(n) - start)) return -1;
        const uint32_t roc = static_cast<uint32_t>(guess >> 16);
        const uint8_t rocb[4] = {uint8_t(roc >> 24), uint8_t(roc >> 16), uint8_t(roc >> 8), uint8_t(roc)};
        uint8_t digest[20];
        m_keys.digest(buf, static_cast<size_t>(n), rocb, sizeof rocb, digest);
        std::memcpy(buf + n, digest, m_keys.tag);
        *len = n + static_cast<int>(m_keys.tag);
        if (delta > 0) *local = guess;
        return 0;
    }

private:
    static constexpr int32_t kWindow = 1024;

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
    CmKeys m_keys;
    size_t m_count{0};
    std::pair<uint32_t, uint64_t> m_ssrcs[kMaxSsrcs]{};

public:
    // through the first SSRC entries
    static constexpr size_t kHotBytes = 512;
    EVP_CIPHER_CTX* cipher() const { return m_keys.aes; }
};

// The receiving side of CmSender: SRTP and SRTCP with AES-128-CM and
// HMAC-SHA1, accepting and refusing what a libsrtp2 session with our receive
// policy does (any inbound SSRC, a 1024-packet window) with its statuses and
// in its order: header, replay, length, tag. A stream's state exists only
// once a packet of its SSRC authenticated, as libsrtp clones its template
// then, and it moves only on an authenticated packet.
class CmReceiver {
public:
    // the SSRC table is full and the SSRC is not in it: the packet is
    // libsrtp2's, whose own session has seen every packet of that SSRC
    static constexpr int kElsewhere = -2;

    ~CmReceiver() {
        for (size_t i = 0; i < m_count; ++i) delete m_streams[i];
    }

    bool init(const std::string& master, size_t rtpTag) {
        if (master.size() != 30) return false;
        const auto* key = reinterpret_cast<const uint8_t*>(master.data());
        // SRTCP keeps the 80-bit tag with both profiles
        return m_rtp.init(key, 0, rtpTag) && m_rtcp.init(key, 3, 10);
    }

    int unprotectRtp(uint8_t* buf, int* len) {
        const int n = *len;
        size_t start;
        if (n < 12 || !payload_start(buf, static_cast<size_t>(n), start)) return srtp_err_status_bad_param;
        const uint32_t ssrc = be32(buf + 8);
        Stream* s = find(ssrc);
        if (!s && m_count >= kMaxSsrcs) return kElsewhere;
        const Stream& st = s ? *s : kFresh;
        uint64_t guess;
        const int32_t delta = estimate(st.rtpIndex, static_cast<uint16_t>(buf[2] << 8 | buf[3]), &guess);
        if (delta <= -kRtpWindow) return srtp_err_status_replay_old;
        if (delta <= 0 && seen(st.rtpSeen, guess % kRtpWindow)) return srtp_err_status_replay_fail;
        const size_t body = static_cast<size_t>(n) - m_rtp.tag;
        if (start > body) return srtp_err_status_parse_err;
        const uint32_t roc = static_cast<uint32_t>(guess >> 16);
        const uint8_t rocb[4] = {uint8_t(roc >> 24), uint8_t(roc >> 16), uint8_t(roc >> 8), uint8_t(roc)};
        if (!m_rtp.verify(buf, body, rocb, sizeof rocb)) return srtp_err_status_auth_fail;
        if (!s && !(s = add(ssrc))) return srtp_err_status_alloc_fail;
        if (!m_rtp.crypt(ssrc, guess, buf + start, body - start)) return srtp_err_status_cipher_fail;
        if (delta > 0) {
            advance(s->rtpSeen, kRtpWindow, s->rtpIndex, guess);
            s->rtpIndex = guess;
        }
        mark(s->rtpSeen, guess % kRtpWindow);
        *len = static_cast<int>(body);
        return srtp_err_status_ok;
    }

    int unprotectRtcp(uint8_t* buf, int* len) {
        const int n = *len;
        constexpr size_t kTrailer = 4 + 10;
        if (n < static_cast<int>(8 + kTrailer)) return srtp_err_status_bad_param;
        const size_t body = static_cast<size_t>(n) - kTrailer;
        // our policy wants SRTCP encrypted: a packet saying it is not is
        // refused before anything else, as libsrtp does
        if (!(buf[body] & 0x80)) return srtp_err_status_cant_check;
        const uint32_t index = be32(buf + body) & 0x7FFFFFFF;
        const uint32_t ssrc = be32(buf + 4);
        Stream* s = find(ssrc);
        if (!s && m_count >= kMaxSsrcs) return kElsewhere;
        const Stream& st = s ? *s : kFresh;
        if (index <= st.rtcpIndex) {
            if (st.rtcpIndex - index >= kRtcpWindow) return srtp_err_status_replay_old;
            if (seen(st.rtcpSeen, index % kRtcpWindow)) return srtp_err_status_replay_fail;
        }
        if (!m_rtcp.verify(buf, body + 4, nullptr, 0)) return srtp_err_status_auth_fail;
        if (!s && !(s = add(ssrc))) return srtp_err_status_alloc_fail;
        if (!m_rtcp.crypt(ssrc, index, buf + 8, body - 8)) return srtp_err_status_cipher_fail;
        if (index > s->rtcpIndex) {
            advance(s->rtcpSeen, kRtcpWindow, s->rtcpIndex, index);
            s->rtcpIndex = index;
        }
        mark(s->rtcpSeen, index % kRtcpWindow);
        *len = static_cast<int>(body);
        return srtp_err_status_ok;
    }

private:
    static constexpr int32_t kRtpWindow = kRecvRtpWindow;
    static constexpr uint32_t kRtcpWindow = kRecvRtcpWindow;
    static constexpr size_t kMaxSsrcs = 64;

    using Stream = RecvStream;
    static constexpr const Stream& kFresh = kFreshStream;

    static bool seen(const uint64_t* bits, uint64_t i) { return bits[i / 64] >> (i % 64) & 1; }
    static void mark(uint64_t* bits, uint64_t i) { bits[i / 64] |= uint64_t(1) << (i % 64); }
    // the highest index moves from `from` to `to`: the slots of the
    // indices in between come free
    static void advance(uint64_t* bits, uint64_t window, uint64_t from, uint64_t to) {
        if (to - from >= window) {
            std::memset(bits, 0, window / 8);
            return;
        }
        for (uint64_t i = from + 1; i <= to; ++i) bits[(i % window) / 64] &= ~(uint64_t(1) << (i % 64));
    }

    Stream* find(uint32_t ssrc) {
        for (size_t i = 0; i < m_count; ++i)
            if (m_ssrcs[i] == ssrc) return m_streams[i];
        return nullptr;
    }

    Stream* add(uint32_t ssrc) {
        auto* s = new (std::nothrow) Stream();
        if (!s) return nullptr;
        m_ssrcs[m_count] = ssrc;
        m_streams[m_count++] = s;
        return s;
    }

    CmKeys m_rtp, m_rtcp;
    size_t m_count{0};
    uint32_t m_ssrcs[kMaxSsrcs]{};
    Stream* m_streams[kMaxSsrcs]{};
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
    mFastRecv.reset();
    const size_t tag = mCryptoSuite == "SRTP_AES128_CM_SHA1_80" ? 10 : mCryptoSuite == "SRTP_AES128_CM_SHA1_32" ? 4 : 0;
    if (tag) {
        std::unique_ptr<CmSender> fast(new (std::nothrow) CmSender());
        if (fast && fast->init(localKey, tag)) mFastSend = std::move(fast);
        std::unique_ptr<CmReceiver> recv(new (std::nothrow) CmReceiver());
        if (recv && recv->init(remoteKey, tag)) mFastRecv = std::move(recv);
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

namespace {

// One unprotect at a time per channel. A peer bound over both UDP and
// ICE-TCP reaches it from two threads; otherwise the flag is never
// contended and costs one exchange.
class RecvTurn {
public:
    explicit RecvTurn(std::atomic_flag& f) : m_f(f) {
        for (int spins = 0; m_f.test_and_set(std::memory_order_acquire); ++spins)
            if (spins > 64) std::this_thread::yield();
    }
    ~RecvTurn() { m_f.clear(std::memory_order_release); }
    RecvTurn(const RecvTurn&) = delete;
    RecvTurn& operator=(const RecvTurn&) = delete;

private:
    std::atomic_flag& m_f;
};

}  // namespace

int SrtpChannel::unprotectRtp(uint8_t* buffer, int* len) {
    if (!isActive() || !buffer || !len) return -1;
    RecvTurn turn(mRecvBusy);
    if (mFastRecv) {
        const int r = mFastRecv->unprotectRtp(buffer, len);
        if (r != CmReceiver::kElsewhere) return r;
    }
    return static_cast<int>(srtp_unprotect(mRecvSession, buffer, len));
}

int SrtpChannel::unprotectRtcp(uint8_t* buffer, int* len) {
    if (!isActive() || !buffer || !len) return -1;
    RecvTurn turn(mRecvBusy);
    if (mFastRecv) {
        const int r = mFastRecv->unprotectRtcp(buffer, len);
        if (r != CmReceiver::kElsewhere) return r;
    }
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
