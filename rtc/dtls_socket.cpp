/*
 * Runs DTLS handshakes over memory BIOs and exports SRTP master keys from them. A received
 * datagram goes from the context's read through demuxPacket into the input BIO and drives
 * SSL_do_handshake; OpenSSL's output collects in the output BIO until flushOutput hands it to the
 * receiver as datagrams. On completion the context checks fingerprint and profile and passes on
 * the keys, or reports a failure. Certificate and key are static and shared, so Init must succeed
 * before a context is built. A timer walks registered sockets to resend lost flights.
 */
#include "rtc/dtls_socket.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <srtp2/srtp.h>
#include <sys/time.h>

#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "core/log.h"
#include "core/os.h"
#include "core/result.h"
#include "core/thread_pool_manager.h"
#include "net/ssl_socket.h"

namespace dtls {

// Both stay null until Init fills them; Destroy frees them.
X509* DtlsSocketContext::sCert = nullptr;
EVP_PKEY* DtlsSocketContext::sPrivkey = nullptr;
const std::string DtlsSocketContext::DefaultSrtpProfile = "SRTP_AES128_CM_SHA1_80";
std::string DtlsSocketContext::sIdentity = "lumen_castd";
int DtlsSocketContext::sKeyBits = DtlsSocketContext::kGeneratedKeyBits;

namespace {

// Given to OpenSSL as its record limit and used again by flushOutput as the datagram limit, so the
// two agree.
constexpr long kMtu = 1472;
constexpr uint16_t kTimerMs = 100;
constexpr char kExporterLabel[] = "EXTRACTOR-dtls_srtp";

// Returns the oldest queued error of this thread and discards the rest, so a second call in a row
// returns an empty string. Take the text before other code clears the queue.
std::string ssl_error_text() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return std::string();
    char text[1024] = {0};
    ERR_error_string_n(e, text, sizeof(text));
    return text;
}

// PEM keys are read without a pass phrase: an encrypted one is refused, never prompted for
int no_pass_cb(char*, int, int, void*) { return 0; }

// The slot that leads from an SSL back to its DtlsSocket. It is allotted once per process, on
// first use.
int socket_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// The peer is self-signed by design: what vouches for it is the fingerprint
// its session description announced. A certificate that does not match ends
// the handshake with an alert here, before any key exists.
int peer_check(X509_STORE_CTX* store) {
    // Depth 0 is the peer's own certificate, the one a fingerprint describes; other chain entries
    // are not judged here.
    if (!store || X509_STORE_CTX_get_error_depth(store) != 0) return 1;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* sock = ssl ? static_cast<DtlsSocket*>(SSL_get_ex_data(ssl, socket_index())) : nullptr;
    if (!sock || sock->acceptsPeer(X509_STORE_CTX_get_current_cert(store))) return 1;
    // "bad certificate" to the peer, not the chain's own complaint
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

// OpenSSL's own verdict is ignored, since a self-signed certificate would fail it; peer_check's
// return value replaces it.
int ssl_verify_callback(int, X509_STORE_CTX* store) { return peer_check(store); }
int dummy_cb(int, X509_STORE_CTX* store) { return peer_check(store); }
void ssl_info_callback(const SSL*, int, int) {}

// ---- the dtls_wrapper filter: a memory BIO that remembers record writes ----
struct WrapState {
    // Set by a timeout control or by forceRetransmit; reported once by the expiry query, which
    // clears it.
    int timerExpired{0};
    std::vector<int> writes;  // size of each record OpenSSL wrote, in order
};

int wrap_write(BIO* b, const char* data, int len) {
    BIO* next = b ? BIO_next(b) : nullptr;
    if (!next || !data || len <= 0) return 0;
    BIO_clear_retry_flags(b);
    const int r = BIO_write(next, data, len);
    if (r > 0) {
        // The memory BIO below is a plain byte stream and loses the record borders; flushOutput
        // needs these sizes to cut datagrams between records.
        if (auto* st = static_cast<WrapState*>(BIO_get_data(b))) st->writes.push_back(r);
    } else {
        BIO_copy_next_retry(b);
    }
    return r;
}

int wrap_read(BIO* b, char* out, int len) {
    BIO* next = b ? BIO_next(b) : nullptr;
    if (!next || !out) return 0;
    BIO_clear_retry_flags(b);
    const int r = BIO_read(next, out, len);
    // An empty memory BIO asks for a retry. Passing that flag up lets SSL_get_error say WANT_READ,
    // which iterateLocked takes as waiting and not as failure.
    if (r <= 0) BIO_copy_next_retry(b);
    return r;
}

int wrap_puts(BIO*, const char*) { return 0; }
int wrap_gets(BIO*, char*, int) { return 0; }

long wrap_ctrl(BIO* b, int cmd, long num, void* ptr) {
    auto* st = static_cast<WrapState*>(BIO_get_data(b));
    switch (cmd) {
    case BIO_CTRL_DGRAM_SET_RECV_TIMEOUT:
        // There is no socket here whose receive timeout could be set, so the request just marks
        // the timer as expired for the next query.
        if (st) st->timerExpired = 1;
        return 1;
    case BIO_CTRL_DGRAM_GET_RECV_TIMER_EXP:
        if (st && st->timerExpired) {
            st->timerExpired = 0;
            return 1;
        }
        return 0;
    default: {
        // Other controls, such as flush and pending, belong to the memory BIO underneath.
        BIO* next = BIO_next(b);
        return next ? BIO_ctrl(next, cmd, num, ptr) : 0;
    }
    }
}

long wrap_callback_ctrl(BIO* b, int cmd, BIO_info_cb* fp) {
    BIO* next = BIO_next(b);
    return next ? BIO_callback_ctrl(next, cmd, fp) : 0;
}

int wrap_create(BIO* b) {
    BIO_set_data(b, new WrapState());
    // OpenSSL refuses reads and writes on a BIO that is not marked initialised.
    BIO_set_init(b, 1);
    return 1;
}

int wrap_destroy(BIO* b) {
    if (!b) return 0;
    delete static_cast<WrapState*>(BIO_get_data(b));
    BIO_set_data(b, nullptr);
    BIO_set_init(b, 0);
    return 1;
}

WrapState* wrap_state(BIO* b) { return b ? static_cast<WrapState*>(BIO_get_data(b)) : nullptr; }

// Bytes and recorded sizes must go together: sizes left behind would describe records no longer in
// the BIO. The timerExpired mark is kept.
void reset_chain(BIO* filter) {
    if (!filter) return;
    if (BIO* mem = BIO_next(filter)) BIO_reset(mem);
    if (WrapState* st = wrap_state(filter)) st->writes.clear();
}

// ---- sockets the retransmission timer walks ----
// Lock order: the timer table, this registry, a socket's lock.
std::mutex gLiveMutex;
// Borrowed pointers: a socket enters at the end of its constructor and leaves in close, before its
// memory goes.
std::unordered_set<DtlsSocket*> gLive;
// Its value is unused; the address serves as the timer's id, which nothing else in the process can
// share.
char gTimerTag;

void register_socket(DtlsSocket* s) {
    std::lock_guard<std::mutex> g(gLiveMutex);
    gLive.insert(s);
}
void unregister_socket(DtlsSocket* s) {
    std::lock_guard<std::mutex> g(gLiveMutex);
    gLive.erase(s);
}

int dtls_timer_proc(Ferrolite::task_time_item&) {
    DtlsSocketContext::handleTimeouts();
    return Ferrolite::kContinue;
}

std::once_flag gLegacyOnce;
OSSL_PROVIDER* gLegacy = nullptr;
// an old "-legacy" PKCS#12 bundle (RC2-40) needs the legacy provider, loaded
// beside the default one the first time such a file comes; our reference is
// dropped at exit, before OpenSSL's own clean-up
void load_legacy_provider() {
    std::call_once(gLegacyOnce, [] {
        // The last argument keeps the default provider's automatic loading on; with 0, loading
        // this one would turn that off and ordinary algorithms would be missing.
        gLegacy = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
        if (gLegacy) std::atexit([] { OSSL_PROVIDER_unload(gLegacy); });
    });
}

// Whether a DTLS context takes certificate and key: 0, -1 certificate
// refused, -2 key refused or not the certificate's. The reason is logged.
int probe_context(X509* cert, EVP_PKEY* key) {
    SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
    if (!ctx) return -1;
    int r = 0;
    if (SSL_CTX_use_certificate(ctx, cert) != 1) {
        log_error("dtls certificate refused(%s)", ssl_error_text().c_str());
        r = -1;
    } else if (SSL_CTX_use_PrivateKey(ctx, key) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        log_error("dtls private key refused(%s)", ssl_error_text().c_str());
        r = -2;
    }
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return r;
}

}  // namespace

// ---------------------------------------------------------------- helpers

SrtpCryptoSuite get_crypto_suite(const std::string& name) {
    // An unlisted name becomes SUITE_NONE, which the context's handshakeCompleted reports as a
    // failed handshake.
    if (name == "SRTP_AEAD_AES_256_GCM") return AEAD_AES_256_GCM;
    if (name == "SRTP_AEAD_AES_128_GCM") return AEAD_AES_128_GCM;
    if (name == "SRTP_AES128_CM_SHA1_80") return AES_CM_128_HMAC_SHA1_80;
    if (name == "SRTP_AES128_CM_SHA1_32") return AES_CM_128_HMAC_SHA1_32;
    return SUITE_NONE;
}

// Sizes in bytes for one direction. AES_CM_128 needs 16 + 14 = 30, so 60 for both; the largest
// suite needs 2 * (32 + 12) = 88. An unknown suite gives zeros, which getSrtpSessionKeys refuses.
void get_crypto_sizes(SrtpCryptoSuite suite, int& key_len, int& salt_len) {
    switch (suite) {
    case AEAD_AES_256_GCM: key_len = 32; salt_len = 12; break;
    case AEAD_AES_128_GCM: key_len = 16; salt_len = 12; break;
    case AES_CM_128_HMAC_SHA1_80:
    case AES_CM_128_HMAC_SHA1_32: key_len = 16; salt_len = 14; break;
    default: key_len = 0; salt_len = 0; break;
    }
}

SrtpSessionKeys::~SrtpSessionKeys() {
    for (uint8_t* p : {clientMasterKey, serverMasterKey, clientMasterSalt, serverMasterSalt}) {
        // The wipe covers 32 bytes whatever the key length, so each buffer must be allocated that
        // large, as getSrtpSessionKeys does.
        if (p) OPENSSL_cleanse(p, 32);
        delete[] p;
    }
}

bool fingerprint_equal(const std::string& a, const std::string& b) {
    // Two empty texts do not count as equal, so a missing fingerprint cannot match another missing
    // one. Letter case is ignored: "AB:01" equals "ab:01".
    if (a.size() != b.size() || a.empty()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bio_method_st* BIO_f_dwrap() {
    // Built once and shared by the sockets. If allocation fails, the null result is kept and the
    // DtlsSocket constructor checks for it.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "dtls_wrapper");
        if (!m) return m;
        BIO_meth_set_write(m, wrap_write);
        BIO_meth_set_read(m, wrap_read);
        BIO_meth_set_puts(m, wrap_puts);
        BIO_meth_set_gets(m, wrap_gets);
        BIO_meth_set_ctrl(m, wrap_ctrl);
        BIO_meth_set_callback_ctrl(m, wrap_callback_ctrl);
        BIO_meth_set_create(m, wrap_create);
        BIO_meth_set_destroy(m, wrap_destroy);
        return m;
    }();
    return method;
}

void BIO_f_wrap_destroy(bio_method_st* method) {
    // the process-wide table stays for the process: contexts may still use it
    if (method && method != BIO_f_dwrap()) BIO_meth_free(method);
}

// Returns 0 for an empty file too; -1 means no name was given or the file would not open.
int read_file(const std::string& file, std::string& data) {
    data.clear();
    FILE* f = file.empty() ? nullptr : Ferrolite::os_fopen(file, "rb");
    if (!f) return -1;
    char buf[2048];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) data.append(buf, n);
    std::fclose(f);
    return 0;
}

// Makes a key pair and a certificate signed with it. Returns the signature's size, which is
// positive, or -1. On success the caller owns both objects; on failure both outputs stay null. The
// steps are chained through ok, so the first failure skips the rest and one place cleans up.
int create_cert(const std::string& identity, int days, int bits, X509*& cert, EVP_PKEY*& key) {
    cert = nullptr;
    key = nullptr;
    const std::string aor = "sip:" + identity;
    log_info("generating new self-signed cert for %s", identity.c_str());

    EVP_PKEY* pkey = EVP_RSA_gen(static_cast<unsigned>(bits));
    if (!pkey) {
        log_info("create_cert build rsa failed(%s)", ssl_error_text().c_str());
        return -1;
    }
    X509* x = X509_new();
    // Version numbers are stored from zero: 2 means X.509 v3, the version that allows the
    // extensions added below.
    bool ok = x != nullptr && X509_set_version(x, 2) == 1;

    // serial: 63 random bits, positive
    if (ok) {
        unsigned char raw[8];
        ok = RAND_bytes(raw, sizeof(raw)) == 1;
        raw[0] &= 0x7F;
        BIGNUM* bn = ok ? BN_bin2bn(raw, sizeof(raw), nullptr) : nullptr;
        ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
        BN_free(bn);
    }
    if (ok) {
        X509_NAME* name = X509_NAME_new();
        // The same name goes in as issuer and subject, as a self-signed certificate requires.
        ok = name &&
             X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(aor.c_str()), -1, -1, 0) == 1 &&
             X509_set_issuer_name(x, name) == 1 && X509_set_subject_name(x, name) == 1;
        X509_NAME_free(name);
    }
    // 86400L makes the product a long where int could overflow: 30000 days are 2592000000 seconds,
    // more than a 32-bit int holds.
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(x), 0) && X509_gmtime_adj(X509_getm_notAfter(x), 86400L * days) &&
         X509_set_pubkey(x, pkey) == 1;
    if (ok) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // The certificate stands as its own issuer and subject for the extension builder, which
        // works without a configuration database.
        X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
        const std::string san = "URI:sip:" + aor + ",URI:im:" + aor + ",URI:pres:" + aor;
        for (auto [nid, value] : {std::pair<int, std::string>{NID_subject_alt_name, san},
                                  std::pair<int, std::string>{NID_basic_constraints, "CA:FALSE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
            ok = ok && ext && X509_add_ext(x, ext, -1) == 1;
            X509_EXTENSION_free(ext);
        }
    }
    // Signing comes last because the signature covers the fields set above; a later change would
    // invalidate it.
    const int sig = ok ? X509_sign(x, pkey, EVP_sha256()) : 0;
    if (!ok || sig <= 0) {
        log_info("create_cert sign failed(%s)", ssl_error_text().c_str());
        X509_free(x);
        EVP_PKEY_free(pkey);
        return -1;
    }
    cert = x;
    key = pkey;
    return sig;
}

// Reads DER first and PEM second. Returns 0 with a certificate the caller must free, -1 when the
// file cannot be read, or -2 when neither form parses.
int load_cert(const std::string& file, X509*& cert) {
    cert = nullptr;
    std::string data;
    if (read_file(file, data) != 0) return -1;
    // d2i_X509 moves this pointer forward, so it works on a copy and data stays usable for the PEM
    // attempt.
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    cert = d2i_X509(nullptr, &p, static_cast<long>(data.size()));
    if (!cert) {
        ERR_clear_error();
        // PEM is text, so reading stops at a NUL byte and what follows it is left out.
        const size_t nul = data.find('\0');
        BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(nul == std::string::npos ? data.size() : nul));
        if (bio) cert = PEM_read_bio_X509(bio, nullptr, no_pass_cb, nullptr);
        BIO_free(bio);
    }
    if (!cert) {
        std::printf("load cert failed %s\n", ssl_error_text().c_str());
        return -2;
    }
    ERR_clear_error();
    return 0;
}

// Tries PEM, then a PKCS#12 bundle without a password. Returns 0 with a key the caller must free,
// -1 for an unreadable file, -2 when it is neither form, -3 when the bundle yields no key.
int load_key1(const std::string& file, EVP_PKEY*& key) {
    key = nullptr;
    std::string data;
    if (read_file(file, data) != 0) return -1;
    BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    if (bio) key = PEM_read_bio_PrivateKey(bio, nullptr, no_pass_cb, nullptr);
    BIO_free(bio);
    if (key) return 0;
    ERR_clear_error();

    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(data.size()));
    if (!p12) {
        ERR_clear_error();
        std::printf("load key failed0\n");
        return -2;
    }
    X509* c = nullptr;
    // A first failure may come from an old cipher, so the provider is loaded and the bundle parsed
    // once more. The second result is judged by key alone.
    if (PKCS12_parse(p12, nullptr, &key, &c, nullptr) != 1) {
        ERR_clear_error();
        load_legacy_provider();
        key = nullptr;
        c = nullptr;
        PKCS12_parse(p12, nullptr, &key, &c, nullptr);
    }
    // The bundle's certificate is dropped: load_cert supplies the one in use.
    X509_free(c);
    PKCS12_free(p12);
    ERR_clear_error();
    if (!key) {
        std::printf("load key failed1\n");
        return -3;
    }
    return 0;
}

// PEM alone, without the PKCS#12 fallback of load_key1; a file that cannot be opened gives -2 as
// well.
int loadKey0(const std::string& file, EVP_PKEY*& key) {
    key = nullptr;
    FILE* f = file.empty() ? nullptr : Ferrolite::os_fopen(file, "r");
    if (f) {
        key = PEM_read_PrivateKey(f, nullptr, no_pass_cb, nullptr);
        std::fclose(f);
    }
    if (!key) {
        ERR_clear_error();
        std::printf("load key failed\n");
        return -2;
    }
    return 0;
}

// ---------------------------------------------------------------- context statics

int DtlsSocketContext::Init() {
    // A set sCert marks the work as done, so repeated calls return 0. The statics are written
    // without a lock: finish Init before other threads build contexts.
    if (sCert) return 0;
    const std::string certFile = Ferrolite::CSSLSocket::s_sServerCert;
    const std::string keyFile = Ferrolite::CSSLSocket::s_sServerKey;
    if (!certFile.empty()) {
        if (load_cert(certFile, sCert) != 0) {
            // Clears what was loaded so far. Otherwise a certificate left without its key would
            // make the next Init report success.
            Destroy();
            return -1;
        }
        if (load_key1(keyFile, sPrivkey) != 0) {
            Destroy();
            return -2;
        }
        const int probe = probe_context(sCert, sPrivkey);
        if (probe != 0) {
            Destroy();
            return probe;
        }
    } else if (create_cert(sIdentity, kGeneratedDays, sKeyBits, sCert, sPrivkey) < 0) {
        // without a certificate no handshake can complete: offers must be refused
        return -3;
    }
    // Added last, so the timer runs once certificate and key are in place.
    Ferrolite::_tagTaskTimer timer;
    timer.id = reinterpret_cast<int64_t>(&gTimerTag);
    timer.interval = kTimerMs;
    gettimeofday(&timer.last, nullptr);
    timer.callback = dtls_timer_proc;
    Ferrolite::ThreadPoolManager.add_timer(timer);
    return 0;
}

// 0 means ready and -1 not, so do not read the result as a truth value.
int DtlsSocketContext::IsInit() { return sCert && sPrivkey ? 0 : -1; }

int DtlsSocketContext::Destroy() {
    // Contexts built earlier hold their own OpenSSL references to certificate and key, so freeing
    // the statics does not pull these from under them. Their timed retransmissions do stop with
    // the timer.
    Ferrolite::ThreadPoolManager.del_timer(reinterpret_cast<int64_t>(&gTimerTag));
    X509_free(sCert);
    sCert = nullptr;
    EVP_PKEY_free(sPrivkey);
    sPrivkey = nullptr;
    return 0;
}

// Tries a pair of files in local variables and leaves the certificate in use alone. Whatever the
// reason for refusal, the result is -1.
int DtlsSocketContext::IsValid(const std::string& keyFile, const std::string& certFile) {
    if (keyFile.empty() || certFile.empty()) return -1;
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    int r = -1;
    if (load_cert(certFile, cert) == 0 && load_key1(keyFile, key) == 0) r = probe_context(cert, key) == 0 ? 0 : -1;
    X509_free(cert);
    EVP_PKEY_free(key);
    return r;
}

void DtlsSocketContext::handleTimeouts() {
    // Held for the whole walk, so close in another thread waits and no socket vanishes during it.
    // Receiver callbacks reached from here must not create or close a socket: that would lock this
    // mutex again on the same thread.
    std::lock_guard<std::mutex> g(gLiveMutex);
    for (DtlsSocket* s : gLive) s->handleTimeoutIfDue();
}

// ---------------------------------------------------------------- context

DtlsSocketContext::DtlsSocketContext() {
    // On this and later failures mContext stays null. A socket made from such a context gets no
    // SSL, and its handshake calls return without effect.
    if (!sCert || !sPrivkey) return;
    SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
    if (!ctx) return;
    bool ok = SSL_CTX_use_certificate(ctx, sCert) == 1 && SSL_CTX_use_PrivateKey(ctx, sPrivkey) == 1;
    SSL_CTX_set_info_callback(ctx, ssl_info_callback);
    // A DTLS server asks for a client certificate just when SSL_VERIFY_PEER is set; the second
    // flag ends the handshake if none comes, as there would be nothing to compare with the
    // fingerprint.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, ssl_verify_callback);
    // keys are exported once; a renegotiation would only cost us signatures
    // (3.0 refuses client-initiated ones by default, a configuration may not)
    SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION);
    // returns 0 on success
    ok = ok && SSL_CTX_set_tlsext_use_srtp(ctx, DefaultSrtpProfile.c_str()) == 0;
    SSL_CTX_set_verify_depth(ctx, 2);
    SSL_CTX_set_read_ahead(ctx, 1);
    ERR_clear_error();
    if (!ok) {
        SSL_CTX_free(ctx);
        return;
    }
    mContext = ctx;
}

DtlsSocketContext::~DtlsSocketContext() {
    if (mSocket) {
        // The context owns mSocket. Closing takes it out of the timer's walk before it is deleted.
        mSocket->close();
        delete mSocket;
        mSocket = nullptr;
    }
    SSL_CTX_free(mContext);
}

DtlsSocket* DtlsSocketContext::create(bool server) { return server ? createServer() : createClient(); }
DtlsSocket* DtlsSocketContext::createServer() { return new DtlsSocket(this, DtlsSocket::Server); }
DtlsSocket* DtlsSocketContext::createClient() { return new DtlsSocket(this, DtlsSocket::Client); }

void DtlsSocketContext::setSrtpProfiles(const std::string& profiles) {
    if (mContext) SSL_CTX_set_tlsext_use_srtp(mContext, profiles.c_str());
}

void DtlsSocketContext::setCipherSuites(const std::string& suites) {
    if (mContext) SSL_CTX_set_cipher_list(mContext, suites.c_str());
    ERR_clear_error();
}

void DtlsSocketContext::start() {
    if (mSocket) mSocket->startClient();
}

void DtlsSocketContext::read(const uint8_t* data, size_t len) {
    if (mSocket) mSocket->handlePacketMaybe(data, len);
}

void DtlsSocketContext::write(const uint8_t* data, size_t len) {
    if (mReceiver) mReceiver->onDtlsPacket(this, data, len);
}

// Called from iterateLocked with the socket's lock held, so the receiver's callbacks run under it
// too. The checks go fingerprint, profile, keys; the first to fail is reported and ends the call,
// so the receiver hears one verdict.
void DtlsSocketContext::handshakeCompleted() {
    if (!mSocket || !mReceiver) return;
    char fingerprint[kFingerprintSize] = {0};
    if (!mSocket->getRemoteFingerprint(fingerprint)) {
        mReceiver->onHandshakeFailed(this, "no peer certificate");
        return;
    }
    // peer_check already compared during the handshake. Doing it again covers a fingerprint that
    // was set after the certificate had arrived.
    if (!mRemoteFingerprint.empty() && !fingerprint_equal(mRemoteFingerprint, fingerprint)) {
        mReceiver->onHandshakeFailed(this, "fingerprint mismatch");
        return;
    }
    const char* profile = mSocket->getSrtpProfile();
    const SrtpCryptoSuite suite = profile ? get_crypto_suite(profile) : SUITE_NONE;
    if (suite == SUITE_NONE) {
        mReceiver->onHandshakeFailed(this, "no srtp profile");
        return;
    }
    SrtpSessionKeys* keys = mSocket->getSrtpSessionKeys(suite);
    if (!keys) {
        mReceiver->onHandshakeFailed(this, "srtp key export failed");
        return;
    }
    // key1 is the client's key followed by its salt, key2 the server's, 30 bytes each for
    // AES_CM_128. They are ordered by role, not by direction, so the receiver must know which side
    // it is.
    std::string key1(reinterpret_cast<char*>(keys->clientMasterKey), keys->clientMasterKeyLen);
    key1.append(reinterpret_cast<char*>(keys->clientMasterSalt), keys->clientMasterSaltLen);
    std::string key2(reinterpret_cast<char*>(keys->serverMasterKey), keys->serverMasterKeyLen);
    key2.append(reinterpret_cast<char*>(keys->serverMasterSalt), keys->serverMasterSaltLen);
    delete keys;
    mReceiver->onHandshakeCompleted(this, profile, key1, key2);
    // The destructor behind delete keys wiped the source buffers; these calls wipe the joined
    // copies once the receiver has returned.
    OPENSSL_cleanse(key1.data(), key1.size());
    OPENSSL_cleanse(key2.data(), key2.size());
}

void DtlsSocketContext::handshakeFailed(const std::string& error) {
    if (mReceiver) mReceiver->onHandshakeFailed(this, error);
}

void DtlsSocketContext::handleTimeout() {
    if (mSocket) mSocket->handleTimeout();
}

int DtlsSocketContext::getMyCertFingerprint(char* fingerprint) { return DtlsSocket::computeFingerprint(sCert, fingerprint); }

// This is our own certificate's fingerprint, yet it stays empty until the context has a socket.
std::string DtlsSocketContext::getFingerprint() const {
    if (!mSocket) return std::string();
    char fingerprint[kFingerprintSize] = {0};
    return DtlsSocket::computeFingerprint(sCert, fingerprint) ? std::string(fingerprint) : std::string();
}

// Sorts a datagram by its first byte: 2 for STUN (0 and 1), 1 for DTLS (20 to 64), 0 for RTP and
// RTCP (128 to 191), 3 for the rest and for empty input. A handshake record starts with 22 and
// gives 1; a first byte of 100 gives 3.
int DtlsSocketContext::demuxPacket(const uint8_t* data, size_t len) {
    if (!data || len == 0) return 3;
    const uint8_t b = data[0];
    if (b <= 1) return 2;
    if (b >= 128 && b <= 191) return 0;
    if (b >= 20 && b <= 64) return 1;
    return 3;
}

void DtlsSocketContext::shutdown() {
    if (mSocket) mSocket->shutdown();
}

void DtlsSocketContext::close() {
    if (mSocket) mSocket->close();
}

// ---------------------------------------------------------------- socket

DtlsSocket::DtlsSocket(DtlsSocketContext* context, SocketType type) : mContext(context), mSocketType(type) {
    mMutex.init();
    context->setDtlsSocket(this);
    // Leaving early keeps mSsl null, the state the other methods test for before they touch
    // OpenSSL.
    if (!context->getSSLContext() || !BIO_f_dwrap()) return;
    mSsl = SSL_new(context->getSSLContext());
    if (!mSsl) return;
    SSL_set_mtu(mSsl, kMtu);
    // Must be in place before the handshake starts: peer_check finds this socket through it.
    SSL_set_ex_data(mSsl, socket_index(), this);
    if (type == Client) {
        SSL_set_connect_state(mSsl);
    } else {
        SSL_set_accept_state(mSsl);
        SSL_set_verify(mSsl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, dummy_cb);
    }
    BIO* inMem = BIO_new(BIO_s_mem());
    BIO* outMem = BIO_new(BIO_s_mem());
    mInBio = BIO_new(BIO_f_dwrap());
    mOutBio = BIO_new(BIO_f_dwrap());
    if (!inMem || !outMem || !mInBio || !mOutBio) {
        // The SSL has not taken the BIOs yet, so whichever were created are freed here; BIO_free
        // accepts null.
        BIO_free(inMem);
        BIO_free(outMem);
        BIO_free(mInBio);
        BIO_free(mOutBio);
        mInBio = mOutBio = nullptr;
        SSL_free(mSsl);
        mSsl = nullptr;
        return;
    }
    // OpenSSL talks to the filter, and the filter passes bytes to the memory BIO behind it.
    BIO_push(mInBio, inMem);
    BIO_push(mOutBio, outMem);
    // The SSL owns both chains from here on and SSL_free releases them, which is why close merely
    // clears the two pointers.
    SSL_set_bio(mSsl, mInBio, mOutBio);
    if (type == Server) {
        // nothing to read yet: this only arms the state machine
        SSL_do_handshake(mSsl);
        ERR_clear_error();
        reset_chain(mOutBio);
    }
    // Comes last because the timer thread may call into the socket at once; sockets that left the
    // constructor early are not walked.
    register_socket(this);
}

DtlsSocket::~DtlsSocket() { close(); }

void DtlsSocket::emptyBios() {
    reset_chain(mInBio);
    reset_chain(mOutBio);
}

// Sends what OpenSSL has written and empties the output. With records of 100, 1000 and 600 bytes,
// the third would make 1700, above 1472, so 1100 bytes go first and 600 follow as a second
// datagram.
void DtlsSocket::flushOutput() {
    if (!mOutBio) return;
    BIO* mem = BIO_next(mOutBio);
    WrapState* st = wrap_state(mOutBio);
    char* ptr = nullptr;
    const long total = mem ? BIO_get_mem_data(mem, &ptr) : 0;
    if (total > 0 && ptr) {
        // whole records, packed into datagrams up to the MTU: one datagram
        // per flight would exceed it with a 2048-bit certificate
        long off = 0;
        long start = 0;
        if (st) {
            for (int w : st->writes) {
                if (off + w > total) break;
                // The off > start test lets a single record above the limit go out alone instead
                // of sending an empty datagram before it.
                if (off > start && off + w - start > kMtu) {
                    mContext->write(reinterpret_cast<uint8_t*>(ptr) + start, static_cast<size_t>(off - start));
                    start = off;
                }
                off += w;
            }
        }
        // Sends the last group, or the whole output when no record sizes are known.
        if (total > start) mContext->write(reinterpret_cast<uint8_t*>(ptr) + start, static_cast<size_t>(total - start));
    }
    reset_chain(mOutBio);
}

void DtlsSocket::failOnce(const std::string& error) {
    // The first failure wins. mFailed also makes later packets, timeouts and handshake steps
    // return early, so a failed socket does not recover.
    if (mFailed) return;
    mFailed = true;
    mContext->handshakeFailed(error.empty() ? std::string("dtls handshake failed") : error);
}

void DtlsSocket::startClient() { doHandshakeIteration(); }

void DtlsSocket::doHandshakeIteration() {
    CAutoLock guard(mMutex);
    iterateLocked();
}

// One handshake step over whatever the input BIO holds; the caller must hold mMutex. Does nothing
// once the handshake has completed or failed.
void DtlsSocket::iterateLocked() {
    if (!mSsl || handshakeCompleted() || mFailed) return;
    ERR_clear_error();
    const int r = SSL_do_handshake(mSsl);
    const int err = SSL_get_error(mSsl, r);
    if (r == 1) {
        // Set before the callback, because the context then asks for profile and keys, and both
        // getters refuse until this flag is true.
        mHandshakeCompleted.store(true, std::memory_order_release);
        mContext->handshakeCompleted();
    } else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        const std::string text = ssl_error_text();
        // A fingerprint refusal recorded by acceptsPeer names the cause better than OpenSSL's
        // general certificate error.
        failOnce(mRefusal.empty() ? text : mRefusal);
    }
    ERR_clear_error();
    // Runs after failures as well, so an alert OpenSSL has written still reaches the peer.
    flushOutput();
}

// Reached from inside SSL_do_handshake through peer_check, with the lock already held. With no
// fingerprint announced yet it accepts, leaving the comparison to the context's
// handshakeCompleted.
bool DtlsSocket::acceptsPeer(X509* cert) {
    const std::string& want = mContext->remoteFingerprint();
    if (want.empty()) return true;
    char fingerprint[kFingerprintSize] = {0};
    if (computeFingerprint(cert, fingerprint) && fingerprint_equal(want, fingerprint)) return true;
    mRefusal = "fingerprint mismatch";
    return false;
}

void DtlsSocket::readAfterCompletion() {
    // A peer that lost our final flight retransmits its own; reading it
    // makes OpenSSL send the final flight again. Application data is
    // neither expected nor kept.
    uint8_t scratch[2048];
    // Bounds the work for one packet to four reads; leftovers go when the next packet empties the
    // BIOs.
    for (int i = 0; i < 4; ++i) {
        ERR_clear_error();
        if (SSL_read(mSsl, scratch, sizeof(scratch)) <= 0) break;
    }
    ERR_clear_error();
    flushOutput();
}

int DtlsSocket::handlePacketMaybe(const uint8_t* data, size_t len) {
    // Returns 0 when the packet is not DTLS and 1 when it is, even if it is then dropped. The
    // length bound is there because BIO_write takes an int.
    if (!mSsl || DtlsSocketContext::demuxPacket(data, len) != 1 || len > 0x7FFFFFFF) return 0;
    CAutoLock guard(mMutex);
    // Tested again under the lock, since close may have run between the first test and here.
    if (!mSsl || mFailed) return 1;
    // The memory BIO would join two datagrams into one stream, so remains of the previous one go
    // first.
    emptyBios();
    // Written straight into the memory BIO, past the filter, so received bytes are not recorded as
    // output records.
    BIO_write(BIO_next(mInBio), data, static_cast<int>(len));
    if (handshakeCompleted())
        readAfterCompletion();
    else
        iterateLocked();
    return 1;
}

void DtlsSocket::forceRetransmit() {
    CAutoLock guard(mMutex);
    if (!mSsl) return;
    emptyBios();
    // Marks the input filter's timer as expired, so that OpenSSL's next query during the handshake
    // step hears that the wait is over.
    if (WrapState* st = wrap_state(mInBio)) st->timerExpired = 1;
    iterateLocked();
}

void DtlsSocket::handleTimeout() {
    CAutoLock guard(mMutex);
    timeoutLocked();
}

void DtlsSocket::timeoutLocked() {
    // Needs the lock held. Unlike iterateLocked it does not stop at a completed handshake, but an
    // error then is not reported as a failed one.
    if (!mSsl || mFailed) return;
    emptyBios();
    ERR_clear_error();
    if (DTLSv1_handle_timeout(mSsl) < 0 && !handshakeCompleted()) {
        // too many retransmissions: the peer is gone
        failOnce(ssl_error_text());
    }
    ERR_clear_error();
    flushOutput();
}

void DtlsSocket::handleTimeoutIfDue() {
    // Read before locking, so the frequent walk costs finished sockets no lock.
    if (handshakeCompleted()) return;
    CAutoLock guard(mMutex);
    if (!mSsl || mFailed) return;
    timeval left{};
    // A result other than 1 means no timer is running. Time still left means a later walk handles
    // it; zero seconds and microseconds mean the flight is due.
    if (DTLSv1_get_timeout(mSsl, &left) != 1 || left.tv_sec != 0 || left.tv_usec != 0) return;
    timeoutLocked();
}

const char* DtlsSocket::getSrtpProfile() {
    if (!mSsl || !handshakeCompleted()) return nullptr;
    const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(mSsl);
    // The name belongs to OpenSSL's static profile table and must not be freed.
    return p ? p->name : nullptr;
}

// Returns a new object the caller must delete, which also wipes it, or nullptr before completion,
// for an unknown suite or on a failed export.
SrtpSessionKeys* DtlsSocket::getSrtpSessionKeys(SrtpCryptoSuite suite) {
    if (!mSsl || !handshakeCompleted()) return nullptr;
    int k = 0;
    int s = 0;
    get_crypto_sizes(suite, k, s);
    const size_t total = static_cast<size_t>(2 * (k + s));
    uint8_t material[88];
    if (total == 0 || total > sizeof(material)) return nullptr;
    // Both ends must use the same label to get the same bytes; sizeof less 1 leaves out its
    // terminating NUL.
    if (SSL_export_keying_material(mSsl, material, total, kExporterLabel, sizeof(kExporterLabel) - 1, nullptr, 0,
                                   0) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    auto* keys = new SrtpSessionKeys();
    auto take = [&](size_t off, int n, uint8_t*& p, int32_t& len) {
        // A zeroed 32-byte buffer whatever the length, to match the destructor's fixed wipe; len
        // tells how much of it is key.
        p = new uint8_t[32]();
        std::memcpy(p, material + off, static_cast<size_t>(n));
        len = n;
    };
    // The exported block holds both keys, then both salts, client first. For a 16-byte key and
    // 14-byte salt the offsets are 0, 16, 32 and 46, ending at 60.
    take(0, k, keys->clientMasterKey, keys->clientMasterKeyLen);
    take(static_cast<size_t>(k), k, keys->serverMasterKey, keys->serverMasterKeyLen);
    take(static_cast<size_t>(2 * k), s, keys->clientMasterSalt, keys->clientMasterSaltLen);
    take(static_cast<size_t>(2 * k + s), s, keys->serverMasterSalt, keys->serverMasterSaltLen);
    OPENSSL_cleanse(material, sizeof(material));
    return keys;
}

int DtlsSocket::createSrtpSessionPolicies(srtp_policy_t& outbound, srtp_policy_t& inbound) {
    // Asks for this one suite whatever was negotiated, so use it with contexts that offer
    // SRTP_AES128_CM_SHA1_80. Gives -1 until the handshake has completed.
    SrtpSessionKeys* keys = getSrtpSessionKeys(AES_CM_128_HMAC_SHA1_80);
    if (!keys) return -1;
    // the policies point at these; they stay valid until this thread's next call
    thread_local uint8_t outKey[30];
    thread_local uint8_t inKey[30];
    const bool server = mSocketType == Server;
    // Each side sends with the key of its own role and receives with the other's; swapping them
    // would make authentication fail at both ends.
    uint8_t* ownKey = server ? keys->serverMasterKey : keys->clientMasterKey;
    uint8_t* ownSalt = server ? keys->serverMasterSalt : keys->clientMasterSalt;
    uint8_t* peerKey = server ? keys->clientMasterKey : keys->serverMasterKey;
    uint8_t* peerSalt = server ? keys->clientMasterSalt : keys->serverMasterSalt;
    std::memcpy(outKey, ownKey, 16);
    std::memcpy(outKey + 16, ownSalt, 14);
    std::memcpy(inKey, peerKey, 16);
    std::memcpy(inKey + 16, peerSalt, 14);
    delete keys;
    for (srtp_policy_t* p : {&outbound, &inbound}) {
        std::memset(p, 0, sizeof(*p));
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p->rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p->rtcp);
        p->window_size = 128;
        // Lets libsrtp protect the same sequence number again, which a resent RTP packet needs.
        p->allow_repeat_tx = 1;
        p->next = nullptr;
    }
    outbound.ssrc.type = ssrc_any_outbound;
    outbound.key = outKey;
    inbound.ssrc.type = ssrc_any_inbound;
    inbound.key = inKey;
    return 0;
}

// Writes upper-case hex pairs joined by colons: 64 digits, 31 colons and the NUL, so the buffer
// must hold 96 bytes. Returns 1, or 0 with the buffer untouched.
int DtlsSocket::computeFingerprint(X509* cert, char* fingerprint) {
    if (!cert || !fingerprint) return 0;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(cert, EVP_sha256(), md, &n) != 1 || n != 32) {
        ERR_clear_error();
        return 0;
    }
    static const char kHex[] = "0123456789ABCDEF";
    char* p = fingerprint;
    for (unsigned int i = 0; i < n; ++i) {
        if (i) *p++ = ':';
        *p++ = kHex[md[i] >> 4];
        *p++ = kHex[md[i] & 0x0F];
    }
    *p = '\0';
    return 1;
}

int DtlsSocket::getMyCertFingerprint(char* fingerprint) { return computeFingerprint(DtlsSocketContext::sCert, fingerprint); }

int DtlsSocket::getRemoteFingerprint(char* fingerprint) {
    if (!mSsl) return 0;
    X509* peer = SSL_get1_peer_certificate(mSsl);
    if (!peer) return 0;
    const int r = computeFingerprint(peer, fingerprint);
    // SSL_get1_peer_certificate hands out a reference of our own, which must be released.
    X509_free(peer);
    return r;
}

bool DtlsSocket::checkFingerprint(const char* fingerprint, size_t len) {
    char own[kFingerprintSize] = {0};
    // Without a peer certificate the answer is false, not an error.
    if (!fingerprint || !getRemoteFingerprint(own)) return false;
    return fingerprint_equal(std::string(fingerprint, len), own);
}

void DtlsSocket::shutdown() {
    CAutoLock guard(mMutex);
    // Sends the closing alert once, and just after a completed handshake. The SSL stays allocated
    // until close.
    if (!mSsl || mFailed || !handshakeCompleted() || (SSL_get_shutdown(mSsl) & SSL_SENT_SHUTDOWN)) return;
    SSL_shutdown(mSsl);
    ERR_clear_error();
    flushOutput();
}

// May be called repeatedly, as the destructor does after an explicit close: unregistering twice
// has no effect and the null mSsl ends the second call.
void DtlsSocket::close() {
    // out of the timer's walk first: the walk holds the registry, then our lock
    unregister_socket(this);
    CAutoLock guard(mMutex);
    if (!mSsl) return;
    SSL_shutdown(mSsl);
    // Frees both BIO chains too, along with what SSL_shutdown has just written there; the peer
    // gets the closing alert from a shutdown call made earlier.
    SSL_free(mSsl);
    ERR_clear_error();
    mSsl = nullptr;
    mInBio = mOutBio = nullptr;
}

}  // namespace dtls
