/*
 * Runs TLS over a pair of memory BIOs, so the session itself makes no socket calls: received
 * ciphertext is written to m_rbio, and what the library produces is read from m_wbio and handed to
 * the send callback. inital must come before a bind, as it loads the settings and builds the
 * shared client and server contexts that bind_session makes sessions from. A client runs its
 * handshake inside bindClient, while a server session moves on as bioDeliver finds new input.
 * Ciphertext the socket refuses waits in m_pending and leaves ahead of newer records. ssl_handler
 * ties a session to a descriptor and feeds it from an input ring.
 */
#include "net/ssl_socket.h"

#include "core/platform.h"
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "core/log.h"
#include "core/markup.h"
#include "core/result.h"
#include "net/base_sock.h"
#include "core/thread_slot.h"

namespace Ferrolite {

// Both contexts are shared by the sessions made from them and are null until built or when
// building failed; bind_session then refuses. SSL_new takes its own reference, so freeing a
// context here does not pull it from under a running session.
ssl_ctx_st* CSSLSocket::s_ctxServer = nullptr;
ssl_ctx_st* CSSLSocket::s_ctxClient = nullptr;
std::atomic<int32_t> CSSLSocket::s_nCount{0};
JMutex CSSLSocket::s_mutexServer;
JMutex CSSLSocket::s_mutexClient;
std::string CSSLSocket::s_sServerCa;
std::string CSSLSocket::s_sServerKey;
std::string CSSLSocket::s_sServerCert;
std::string CSSLSocket::s_sClientCa;
std::string CSSLSocket::s_sClientKey;
std::string CSSLSocket::s_sClientCert;
bool CSSLSocket::s_bClientVerify = true;

namespace {

// Ciphertext moves in pieces this large so that a big write costs few
// sends; a TLS record is at most 16 KiB plus overhead, so 64 KiB holds a few.
constexpr int kCipherChunk = 65536;
// one full record of plaintext
constexpr int kPlainChunk = 16384;

// RC4 is gone from the library; the remaining suites are kept as they were.
const char* const kClientCiphers =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-SHA384:"
    "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA:DHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA:"
    "!aNULL:!eNULL:!EXPORT:!DES:!3DES:!MD5:!DSS:!PKS";

// Serialises inital and unInital, so that a second starter cannot return before the first has
// finished building the contexts.
std::mutex g_countLock;

// Per-thread scratch for ciphertext; only the pumps use it and neither
// re-enters itself, so one buffer per direction is enough.
char* cipher_scratch(int which) {
    struct scratch {
        std::unique_ptr<char[]> buf[2];
    };
    auto& buf = Ferrolite::thread_slot<scratch, struct cipher_tag>().buf;
    // Slot 0 serves sending and slot 1 receiving. A buffer is allocated on first use and kept for
    // the thread; null means the allocation failed, which the pumps turn into kNoMemory.
    if (!buf[which]) buf[which].reset(new (std::nothrow) char[kCipherChunk]);
    return buf[which].get();
}

// Supplies `u` as the pass phrase; without one an encrypted key is refused
// instead of the library asking on the terminal.
int pass_phrase_cb(char* buf, int size, int, void* u) {
    if (!u || !buf || size <= 0) return -1;
    const char* pass = static_cast<const char*>(u);
    size_t n = strlen(pass);
    // A phrase that does not fit is refused, as a shortened one would just be a wrong one. The
    // library goes by the returned length, so no terminator is written.
    if (n > static_cast<size_t>(size)) return -1;
    memcpy(buf, pass, n);
    return static_cast<int>(n);
}

bool is_ip_literal(const std::string& host) {
    // 16 bytes hold the larger, IPv6 form. "::1" counts as a literal but "[::1]" does not, which
    // is why bindClient strips the brackets first.
    unsigned char tmp[16];
    return inet_pton(AF_INET, host.c_str(), tmp) == 1 || inet_pton(AF_INET6, host.c_str(), tmp) == 1;
}

void free_ctx(ssl_ctx_st*& ctx) {
    if (ctx) SSL_CTX_free(ctx);
    ctx = nullptr;
}

}  // namespace

CSSLSocket::CSSLSocket() = default;

// Also ends a session whose owner did not close it, so the SSL object and its
// BIOs never leak.
CSSLSocket::~CSSLSocket() {
    close();
    m_send = nullptr;
    m_recv = nullptr;
    m_pending.clear();
}

int CSSLSocket::inital() {
    std::lock_guard<std::mutex> guard(g_countLock);
    // The first call returns 0 and later ones the new count, so the second returns 2. The result
    // says nothing about the contexts: a failed build shows up at the first bind.
    if (s_nCount.load() > 0) return ++s_nCount;
    s_nCount = 1;
    s_mutexServer.init();
    s_mutexClient.init();
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    ERR_clear_error();
    // Must precede the two context builders, which read the paths it stores. A value found in
    // config.xml replaces one set earlier through a setter.
    loadConfig();
    initalClient();
    initalServer();
    return 0;
}

// The library itself is left initialised: digests, HMAC and DTLS elsewhere in
// the process still use it, and it cleans up at exit on its own.
int CSSLSocket::unInital() {
    std::lock_guard<std::mutex> guard(g_countLock);
    if (s_nCount.load() <= 0) return 0;
    // The contexts go with the last user, so each successful inital needs its own unInital; extra
    // calls are ignored by the check above.
    if (--s_nCount == 0) {
        free_ctx(s_ctxServer);
        free_ctx(s_ctxClient);
        ERR_clear_error();
        OPENSSL_thread_stop();
    }
    return 0;
}

int CSSLSocket::loadConfig() {
    CMarkup xml;
    if (!xml.Load("config.xml") || !xml.FindElem("config")) {
        log_info("Load config has been failed!");
        return -1;
    }
    xml.IntoElem();
    // A configuration without an ssl section is valid and leaves the current values as they are.
    if (!xml.FindElem("ssl")) return 0;
    xml.IntoElem();
    struct Item {
        const char* name;
        std::string* member;
    };
    const Item items[] = {
        {"serverca", &s_sServerCa},     {"serverkey", &s_sServerKey}, {"servercert", &s_sServerCert},
        {"clientca", &s_sClientCa},     {"clientkey", &s_sClientKey}, {"clientcert", &s_sClientCert},
    };
    for (const Item& it : items) {
        // Searching restarts from the first child for each name, so the order of the elements in
        // the file does not matter.
        xml.ResetMainPos();
        if (xml.FindElem(it.name)) *it.member = xml.GetData();
    }
    // <verify>false</verify> accepts any server certificate (self-signed
    // peers); anything but "true" counts as false, a missing element keeps it on.
    xml.ResetMainPos();
    if (xml.FindElem("verify")) s_bClientVerify = xml.GetData() == "true";
    return 0;
}

// The path setters only store text; a file is read when initalServer or initalClient next builds
// its context. The verify switch differs, as bindClient reads it again for each session.
void CSSLSocket::setServerCa(const std::string& path) { s_sServerCa = path; }
void CSSLSocket::setServerKey(const std::string& path) { s_sServerKey = path; }
void CSSLSocket::setServerCert(const std::string& path) { s_sServerCert = path; }
void CSSLSocket::setClientCa(const std::string& path) { s_sClientCa = path; }
void CSSLSocket::setClientKey(const std::string& path) { s_sClientKey = path; }
void CSSLSocket::setClientCert(const std::string& path) { s_sClientCert = path; }
void CSSLSocket::setClientVerify(bool verify) { s_bClientVerify = verify; }

// 0 means usable and -1 not, so the result must not be tested like a bool. The client context
// exists without a certificate too, so the paths have to be checked along with it.
int CSSLSocket::hasKeyCert(bool client) {
    if (client) return (!s_sClientKey.empty() && !s_sClientCert.empty() && s_ctxClient) ? 0 : -1;
    return (!s_sServerKey.empty() && !s_sServerCert.empty() && s_ctxServer) ? 0 : -1;
}

int CSSLSocket::initalServer() {
    // The old context goes first, so a failure further down leaves no server context rather than
    // one with outdated files.
    free_ctx(s_ctxServer);
    if (s_sServerCert.empty() || s_sServerKey.empty()) {
        log_info("ssl server no config.");
        return -1;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        ERR_print_errors_fp(stdout);
        log_error("create server ctx is failed.");
        return -1;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS | SSL_OP_NO_COMPRESSION);
    // RELEASE_BUFFERS lets idle connections give back their record buffers. NO_AUTO_CHAIN stops
    // the library from building a chain out of the trust store: what is sent is what the
    // certificate file holds.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_NO_AUTO_CHAIN);
    SSL_CTX_set_read_ahead(ctx, 1);
    // With SSL_VERIFY_NONE the server does not ask clients for a certificate.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, verify_callback);
    SSL_CTX_set_default_passwd_cb(ctx, pass_phrase_cb);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);

    if (!s_sServerCa.empty() && SSL_CTX_load_verify_file(ctx, s_sServerCa.c_str()) != 1) {
        log_error("failed to load server ca file %s", s_sServerCa.c_str());
        SSL_CTX_free(ctx);
        return -1;
    }
    // the chain form also sends intermediates that follow the leaf in the file
    if (SSL_CTX_use_certificate_chain_file(ctx, s_sServerCert.c_str()) != 1) {
        ERR_print_errors_fp(stdout);
        log_error("use server cert fail.");
        SSL_CTX_free(ctx);
        return -1;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, s_sServerKey.c_str(), SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stdout);
        log_error("use server private key fail.");
        SSL_CTX_free(ctx);
        return -1;
    }
    // Catches a key that does not belong to the certificate here, instead of in the first
    // handshake.
    if (SSL_CTX_check_private_key(ctx) != 1) {
        ERR_print_errors_fp(stdout);
        SSL_CTX_free(ctx);
        return -1;
    }
    // Setting modes adds to those already set, so RELEASE_BUFFERS from above stays on. AUTO_RETRY
    // makes SSL_read go on past records that carry no application data.
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY | SSL_MODE_NO_AUTO_CHAIN);
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_SSLv3);
    ERR_clear_error();
    // Published as the last step, so s_ctxServer holds either a fully set up context or null.
    s_ctxServer = ctx;
    return 0;
}

int CSSLSocket::initalClient() {
    free_ctx(s_ctxClient);
    // A client needs no certificate of its own; a half-configured pair counts as none and the
    // context is still built.
    const bool own_cert = !s_sClientCert.empty() && !s_sClientKey.empty();
    if (!own_cert) log_info("ssl client no config.");
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        log_error("create client ctx is failed.");
        return -1;
    }
    // Shared exit for the failures below. s_ctxClient is already null at this point, so just the
    // local context has to be released.
    auto fail = [ctx]() {
        SSL_CTX_free(ctx);
        ERR_clear_error();
        return -1;
    };
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_default_passwd_cb(ctx, pass_phrase_cb);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    // This list governs TLS 1.2; the TLS 1.3 suites are configured separately in OpenSSL and keep
    // their defaults.
    if (SSL_CTX_set_cipher_list(ctx, kClientCiphers) != 1) {
        log_error("failed to set cipher list: %s", kClientCiphers);
        return fail();
    }
    // Trust anchors: the configured CA and the system store. Whether they are
    // enforced is decided per session, from s_bClientVerify.
    SSL_CTX_set_verify(ctx, s_bClientVerify ? (SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT) : SSL_VERIFY_NONE,
                       nullptr);
    if (!s_sClientCa.empty() && SSL_CTX_load_verify_file(ctx, s_sClientCa.c_str()) != 1) {
        log_error("failed to load client CA file %s", s_sClientCa.c_str());
        return fail();
    }
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        log_error("call to SSL_CTX_set_default_verify_paths failed");
        return fail();
    }
    if (own_cert) {
        if (SSL_CTX_use_certificate_chain_file(ctx, s_sClientCert.c_str()) != 1) {
            log_error("failed to load client certificate from %s", s_sClientCert.c_str());
            return fail();
        }
        if (SSL_CTX_use_PrivateKey_file(ctx, s_sClientKey.c_str(), SSL_FILETYPE_PEM) != 1) {
            log_error("failed to load client private key from %s", s_sClientKey.c_str());
            return fail();
        }
        if (SSL_CTX_check_private_key(ctx) != 1) {
            log_error("ssl_ctx_check_private_key failed");
            return fail();
        }
        SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY | SSL_MODE_NO_AUTO_CHAIN);
    }
    ERR_clear_error();
    s_ctxClient = ctx;
    return 0;
}

int CSSLSocket::verify_callback(int ok, x509_store_ctx_st* store) {
    if (!store) return ok;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    int depth = X509_STORE_CTX_get_error_depth(store);
    int err = X509_STORE_CTX_get_error(store);
    char subject[256] = {0};
    char issuer[256] = {0};
    if (cert) {
        X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof(subject));
        X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof(issuer));
    }
    (void)depth;
    (void)err;
    // Handing ok back leaves the library's verdict as it is; a constant 1 here would accept chains
    // that failed.
    return ok;
}

// Returns 1 on success and -1 on failure, so a plain non-zero test does not tell them apart. A
// null pass makes an encrypted key fail to load, through pass_phrase_cb.
int CSSLSocket::SSL_CTX_use_PrivateKey_file_pass(ssl_ctx_st* ctx, char* file, char* pass) {
    if (!ctx || !file) return -1;
    BIO* in = BIO_new_file(file, "r");
    EVP_PKEY* key = in ? PEM_read_bio_PrivateKey(in, nullptr, pass_phrase_cb, pass) : nullptr;
    if (in) BIO_free(in);
    if (!key) {
        ERR_clear_error();
        log_error("pem_read_bio_privatekey err");
        return -1;
    }
    int ok = SSL_CTX_use_PrivateKey(ctx, key);
    // The context holds its own reference after a successful use, so ours is dropped in both
    // cases.
    EVP_PKEY_free(key);
    if (ok != 1) {
        ERR_clear_error();
        log_error("ssl_ctx_use_privatekey err.");
        return -1;
    }
    return 1;
}

// ---- session ----

bool CSSLSocket::handshake_done() const { return m_ssl && SSL_is_init_finished(m_ssl); }

// Makes the SSL object and its two BIOs, replacing an earlier session. Server failures are told
// apart as -1, -2 and -3, while a client gets kNoMemory for each. The callbacks are moved out of
// the caller's variables on success alone.
int CSSLSocket::bind_session(bool server, send_callback& send, recv_callback& recv) {
    close();
    // Leftover ciphertext belongs to the previous session's keys and would corrupt the new stream
    // if it were sent first.
    m_pending.clear();
    SSL_CTX* ctx = server ? s_ctxServer : s_ctxClient;
    m_ssl = ctx ? SSL_new(ctx) : nullptr;
    if (!m_ssl) {
        log_error(server ? "server ssl_new error." : "ssl_new client error.");
        return server ? -1 : kNoMemory;
    }
    m_rbio = BIO_new(BIO_s_mem());
    if (!m_rbio) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
        log_error("error: cannot allocate read bio.");
        return server ? -2 : kNoMemory;
    }
    m_wbio = BIO_new(BIO_s_mem());
    if (!m_wbio) {
        BIO_free(m_rbio);
        SSL_free(m_ssl);
        m_ssl = nullptr;
        m_rbio = nullptr;
        log_error("error: cannot allocate write bio.");
        return server ? -3 : kNoMemory;
    }
    // an empty BIO means "more later", never end of input
    BIO_set_mem_eof_return(m_rbio, -1);
    BIO_set_mem_eof_return(m_wbio, -1);
    // From here the SSL object owns both BIOs, and m_rbio and m_wbio are borrowed pointers. That
    // is why the failure paths above free the BIOs by hand and later code must not.
    SSL_set_bio(m_ssl, m_rbio, m_wbio);
    m_send = std::move(send);
    m_recv = std::move(recv);
    m_bServer = server;
    return 0;
}

int CSSLSocket::bindServer(send_callback send, recv_callback recv) {
    int r = bind_session(true, send, recv);
    if (r != 0) return r;
    // Nothing is exchanged yet: the handshake starts when the client's first bytes reach
    // bioDeliver.
    SSL_set_accept_state(m_ssl);
    return 0;
}

int CSSLSocket::bindClient(send_callback send, recv_callback recv, const std::string& host) {
    int r = bind_session(false, send, recv);
    if (r != 0) return r;
    std::string name = host;
    // "[::1]" becomes "::1", the form the literal check and the address comparison expect.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    const bool ip = is_ip_literal(name);
    // SNI carries names only
    if (!name.empty() && !ip && SSL_set_tlsext_host_name(m_ssl, name.c_str()) != 1) {
        outputError("ssl-sock set server name", static_cast<int>(ERR_get_error()));
        close();
        return kSslClientHandshake;
    }
    if (s_bClientVerify) {
        // without a name to check, any certificate from the trust store would pass
        if (name.empty()) {
            log_error("ssl-sock bind client(obj: %p) no host to verify", static_cast<void*>(this));
            close();
            return kSslClientHandshake;
        }
        SSL_set_verify(m_ssl, SSL_VERIFY_PEER, nullptr);
        // A wildcard must stand for a whole label: "*" may match one, "f*" may not.
        SSL_set_hostflags(m_ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // An address is compared with the certificate's IP entries and a name with its DNS names,
        // so each kind needs its own call.
        int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), name.c_str())
                    : SSL_set1_host(m_ssl, name.c_str());
        if (ok != 1) {
            outputError("ssl-sock set host", static_cast<int>(ERR_get_error()));
            close();
            return kSslClientHandshake;
        }
    } else {
        // Set explicitly because the context may have been built while s_bClientVerify was still
        // on.
        SSL_set_verify(m_ssl, SSL_VERIFY_NONE, nullptr);
    }
    SSL_set_connect_state(m_ssl);
    return bindConnect();
}

int CSSLSocket::handshake_step(int& err) {
    // SSL_get_error also looks at the thread's error queue, so an old entry left by another
    // session would be taken for a failure of this one.
    ERR_clear_error();
    int r = SSL_do_handshake(m_ssl);
    if (r == 1) {
        err = SSL_ERROR_NONE;
        return 1;
    }
    err = SSL_get_error(m_ssl, r);
    return 0;
}

// A failed client handshake cannot be resumed, so the session is closed on
// every failure, not only on the first step's.
int CSSLSocket::bindConnect() {
    // Held until the handshake ends, network waits included, so client handshakes run one after
    // another.
    AutoLock lock(s_mutexClient);
    if (!m_ssl) return kSslNotReady;
    int err = 0;
    int r = 0;
    if (handshake_step(err)) {
        r = bioSockSend(true);
    } else if (err == SSL_ERROR_WANT_READ) {
        r = bioSockSend(true);
        if (r == 0) r = bioHandshakeC();
    } else if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_NONE) {
        return 0;
    } else {
        outputError("ssl-sock bind connect", err);
        close();
        return kSslClientHandshake;
    }
    if (r != 0) close();
    return r;
}

int CSSLSocket::bioHandshakeC() {
    if (!m_ssl) return kSslNotReady;
    if (SSL_is_init_finished(m_ssl)) return 0;
    for (;;) {
        // Each round receives, advances the handshake and sends the reply. A receive that fails or
        // times out leaves the loop with its code, and bindConnect then closes the session.
        int r = bioSockRecv();
        if (r != 0) return r;
        int err = 0;
        // a TLS 1.3 client finishes by writing its Finished: send it now
        if (handshake_step(err)) return bioSockSend(true);
        if (err == SSL_ERROR_WANT_READ) {
            r = bioSockSend(true);
            if (r == 0) continue;
            if (r == kWouldBlock) log_error("ssl-sock handshake C write block!");
            return r;
        }
        if (err == SSL_ERROR_WANT_WRITE) continue;
        outputError("ssl-sock handshake C", err);
        return kSslFailed;
    }
}

// Takes one step and does not wait for the peer. 0 can mean finished or waiting for more input, so
// bioDeliver checks the handshake state again afterwards.
int CSSLSocket::bioHandshake() {
    if (!m_ssl) return kSslFailed;
    int err = 0;
    if (handshake_step(err)) {
        // the last flight (server Finished, TLS 1.3 client Finished, tickets)
        int r = bioSockSend(true);
        return (r == 0 || r == kSslWantWrite) ? 0 : r;
    }
    if (err == SSL_ERROR_WANT_READ) return bioSockSend(true);
    if (err == SSL_ERROR_WANT_WRITE) return kSslWantWrite;
    ERR_clear_error();
    return kSslFailed;
}

int CSSLSocket::bioHandleData(const char* data, int len, data_callback callback) {
    int r = bioPutData(data, len);
    if (r != 0) return r;
    return bioDeliver(callback);
}

int CSSLSocket::bioPutData(const char* data, int len) {
    if (!m_ssl) return kSslFailed;
    if (!data || len <= 0) return 0;
    // a memory BIO takes everything or nothing; a partial take would corrupt
    // the record stream
    int w = BIO_write(m_rbio, data, len);
    return w == len ? 0 : kSslFailed;
}

int CSSLSocket::bioDeliver(const data_callback& callback) {
    if (!m_ssl) return kSslFailed;
    if (!SSL_is_init_finished(m_ssl)) {
        // Handshake steps entered from here run one at a time across sessions; the lock is
        // released before application data is read.
        s_mutexServer.lock();
        int r = bioHandshake();
        s_mutexServer.unlock();
        // data that came right behind the peer's last flight is read below
        if (r != 0 || !SSL_is_init_finished(m_ssl)) return r;
    }
    char buf[kPlainChunk];
    for (;;) {
        ERR_clear_error();
        // One read gives at most one record, so a 40000-byte message takes at least three
        // callbacks, for instance 16384, 16384 and 7232 bytes. The callback must put the pieces
        // together itself.
        int n = SSL_read(m_ssl, buf, sizeof(buf));
        if (n > 0) {
            int r = callback ? callback(n, buf) : 0;
            // A non-zero answer stops delivery at once. Data not yet read stays in the session and
            // is delivered by the next call.
            if (r != 0) return r;
            continue;
        }
        int err = SSL_get_error(m_ssl, n);
        switch (err) {
            case SSL_ERROR_NONE:
            // The normal way out: m_rbio has no further complete record, and a partial one waits
            // there for the next bytes.
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE:
            case SSL_ERROR_SYSCALL:
                ERR_clear_error();
                return 0;
            // The peer ended the TLS session in an orderly way; the error code makes the caller
            // drop the connection.
            case SSL_ERROR_ZERO_RETURN:
                return kSslFailed;
            default:
                outputError("ssl-sock handle data", err);
                return kSslFailed;
        }
    }
}

// Encrypts data and sends the result. On 0 and on kWouldBlock len is the plaintext taken, and the
// caller must not pass those bytes again, since their ciphertext is already queued. A null data or
// a len of 0 just flushes what is waiting.
int CSSLSocket::bioWriteData(const char* data, int& len, bool wait) {
    if (!m_ssl || !SSL_is_init_finished(m_ssl)) return kSslNotReady;
    int taken = 0;
    if (data && len > 0) {
        ERR_clear_error();
        int n = SSL_write(m_ssl, data, len);
        if (n <= 0) {
            log_error("ssl-sock write data failed(%d)", SSL_get_error(m_ssl, n));
            ERR_clear_error();
            return kSslNotReady;
        }
        taken = n;
    }
    int r = bioSockSend(wait);
    if (r == 0 || r == kSslWantWrite) {
        len = taken;
        return 0;
    }
    if (r == kWouldBlock) {
        // congestion is routine on player connections: not an error line
        log_debug("ssl-sock write data ret(%d)", r);
        len = taken;
        return kWouldBlock;
    }
    log_error("ssl-sock write data ret(%d)", r);
    return r;
}

int CSSLSocket::bioReadData(char* buf, int& len, int) {
    if (!m_ssl || !SSL_is_init_finished(m_ssl)) {
        len = 0;
        return kSslNotReady;
    }
    const int want = len;
    int got = 0;
    if (!buf || want <= 0) {
        len = 0;
        return 0;
    }
    for (;;) {
        ERR_clear_error();
        // With want 100 and a first read of 60, the next asks for the remaining 40; len is left
        // alone when the request is filled.
        int n = SSL_read(m_ssl, buf + got, want - got);
        if (n > 0) {
            got += n;
            if (got == want) return 0;
            if (got > want) return kSslOverRead;
            continue;
        }
        int err = SSL_get_error(m_ssl, n);
        switch (err) {
            case SSL_ERROR_NONE:
            case SSL_ERROR_WANT_WRITE:
            case SSL_ERROR_SYSCALL:
            case SSL_ERROR_ZERO_RETURN:
                ERR_clear_error();
                len = got;
                return 0;
            case SSL_ERROR_WANT_READ: {
                // The session has run dry, so more ciphertext is fetched from the socket before
                // trying again.
                int r = bioSockRecv();
                if (r == 0) continue;
                if (r == kSslPeerClosed) {
                    ERR_clear_error();
                    n = SSL_read(m_ssl, buf + got, want - got);
                    if (n > 0) {
                        got += n;
                        if (got == want) return 0;
                        if (got > want) return kSslOverRead;
                    }
                    ERR_clear_error();
                }
                // A failure can come with data: len tells how many bytes were read before it, so
                // the caller has to look at both.
                len = got;
                return r;
            }
            default:
                outputError("ssl-sock read data", err);
                len = got;
                return kSslFailed;
        }
    }
}

int CSSLSocket::bioSockSend(bool wait) {
    if (!m_ssl) return kSslFailed;
    // Older ciphertext must leave first, because the peer decrypts records strictly in order;
    // m_wbio is not touched until m_pending is empty.
    while (!m_pending.empty()) {
        if (!m_send) return kSslFailed;
        int n = static_cast<int>(m_pending.size());
        int r = m_send(m_pending.data(), n, wait);
        if (r == 0) {
            m_pending.clear();
            break;
        }
        if (r == kWouldBlock) {
            // The callback set n to the bytes it took: of 1000 waiting with 300 taken, 700 stay.
            // The bound keeps a larger n from erasing past the end.
            if (n > 0) m_pending.erase(0, static_cast<size_t>(n) < m_pending.size() ? static_cast<size_t>(n) : m_pending.size());
            return kWouldBlock;
        }
        return r;
    }
    return drain_write_bio(wait);
}

int CSSLSocket::drain_write_bio(bool wait) {
    char* buf = nullptr;
    for (;;) {
        if (BIO_ctrl_pending(m_wbio) == 0) return 0;
        if (!buf && !(buf = cipher_scratch(0))) return kNoMemory;
        int n = BIO_read(m_wbio, buf, kCipherChunk);
        if (n <= 0) return BIO_should_retry(m_wbio) ? 0 : kSslFailed;
        if (!m_send) return kSslFailed;
        int sent = n;
        int r = m_send(buf, sent, wait);
        if (r == 0) {
            // A piece shorter than the chunk emptied the BIO, so another round is needed only
            // after a full one.
            if (n < kCipherChunk) return 0;
            continue;
        }
        if (r == kWouldBlock) {
            if (sent < 0) sent = 0;
            // These bytes have left the BIO and cannot be put back. With 65536 read and 20000
            // sent, the other 45536 wait here for the next bioSockSend.
            if (sent < n) m_pending.append(buf + sent, static_cast<size_t>(n - sent));
            return kWouldBlock;
        }
        return r;
    }
}

// One receive per call: the callers loop anyway, and a second receive after a
// full piece would wait out the whole time-out on a socket already drained.
int CSSLSocket::bioSockRecv(int) {
    if (!m_ssl) return kSslFailed;
    if (!m_recv) return kSslReadFailed;
    char* buf = cipher_scratch(1);
    if (!buf) return kNoMemory;
    int len = kCipherChunk;
    int r = m_recv(buf, len);
    // Bytes that arrive together with a close or a time-out are still fed in and reported as 0, so
    // the caller decrypts them first.
    if ((r == 0 || r == kSslPeerClosed || r == kSslReadTimeout) && len > 0) {
        if (len > kCipherChunk) return kSslFailed;
        int w = BIO_write(m_rbio, buf, len);
        if (w != len) return (w <= 0 && BIO_should_retry(m_rbio)) ? r : kSslFailed;
        return 0;
    }
    return r;
}

int CSSLSocket::outputError(const std::string& text, int code) {
    int lines = 0;
    unsigned long e = static_cast<unsigned long>(code);
    // Logs code and then empties the thread's error queue, as ERR_get_error removes what it
    // returns. A code of 0 logs nothing and leaves the queue alone.
    while (e != 0) {
        char msg[512];
        ERR_error_string_n(e, msg, sizeof(msg));
        log_error("%s obj: %p, err: %d, %s", text.c_str(), static_cast<void*>(m_ssl), static_cast<int>(e), msg);
        ++lines;
        e = ERR_get_error();
    }
    return lines;
}

int CSSLSocket::close() {
    if (!m_ssl) return 0;
    BIO_reset(m_rbio);
    BIO_reset(m_wbio);
    // Shutting down in mid-handshake is an error to the library, so an unfinished session is just
    // freed.
    if (SSL_is_init_finished(m_ssl)) {
        ERR_clear_error();
        SSL_shutdown(m_ssl);
    }
    // Frees both BIOs too, so their pointers are merely cleared below. The null m_ssl makes a
    // repeated close return at once.
    SSL_free(m_ssl);
    m_ssl = nullptr;
    m_rbio = nullptr;
    m_wbio = nullptr;
    ERR_clear_error();
    return 0;
}

int CSSLSocket::showCerts() {
    // The get1 form returns a reference of our own, hence the X509_free at the end.
    X509* cert = m_ssl ? SSL_get1_peer_certificate(m_ssl) : nullptr;
    if (!cert) {
        log_info("无证书信息！");
        return 0;
    }
    log_info("数字证书信息:");
    // Given a null buffer, the call allocates the text itself, and it must go back through
    // OPENSSL_free.
    char* line = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
    log_info("证书: %s", line ? line : "");
    OPENSSL_free(line);
    line = X509_NAME_oneline(X509_get_issuer_name(cert), nullptr, 0);
    log_info("颁发者: %s", line ? line : "");
    OPENSSL_free(line);
    X509_free(cert);
    return 0;
}

// ---- binding to a connection ----

ssl_handler::ssl_handler() { m_ring.inital(8192); }

ssl_handler::~ssl_handler() {
    closeSSL();
    m_ring.uninital();
}

int ssl_handler::openSSL(bool client, int fd, int* err, const std::string& host) {
    m_fd = fd;
    m_err = err;
    // An existing session is kept and no new handshake is made; closeSSL has to come first to
    // start afresh.
    if (m_ssl) return 0;
    CSSLSocket::recv_callback recv = [fd](char* buf, int& len) {
        int r = CBaseSock::recv(fd, buf, len, 6000);
        // Clearing len keeps bioSockRecv from taking the untouched buffer size for received bytes.
        if (r == kSslReadTimeout) len = 0;
        return r;
    };
    // err is captured as a pointer and written on later sends, so the caller's variable must
    // outlive the session. Without one the code goes into scratch.
    CSSLSocket::send_callback send = [fd, err](const char* data, int& len, bool wait) {
        int scratch = 0;
        return CBaseSock::send(fd, data, len, err ? *err : scratch, wait);
    };
    m_ssl = new (std::nothrow) CSSLSocket();
    if (!m_ssl) return kNoMemory;
    return client ? m_ssl->bindClient(std::move(send), std::move(recv), host)
                  : m_ssl->bindServer(std::move(send), std::move(recv));
}

int ssl_handler::closeSSL() {
    if (m_ssl) {
        m_ssl->close();
        delete m_ssl;
        m_ssl = nullptr;
    }
    return 0;
}

int ssl_handler::handle_input(const CSSLSocket::data_callback& callback) {
    if (!m_ssl) return kSslNoSession;
    int r = 0;
    if (m_ring.stored > 0 && m_ring.area) {
        const int held = m_ring.stored;
        // Held bytes may wrap round the ring's end. With 500 held and 192 left before area_end,
        // 192 are fed from read_pos and then 308 from the start of the area.
        int first = static_cast<int>(m_ring.area_end - m_ring.read_pos);
        if (first > held) first = held;
        r = m_ssl->bioPutData(reinterpret_cast<const char*>(m_ring.read_pos), first);
        if (r == 0 && held > first)
            r = m_ssl->bioPutData(reinterpret_cast<const char*>(m_ring.area), held - first);
        // Consumed before the result is checked, so a failed feed does not offer the same
        // ciphertext twice.
        m_ring.consume(held);
        if (r != 0) return r;
    }
    // Runs with an empty ring as well, because an earlier callback may have stopped while
    // decrypted data was still waiting.
    return m_ssl->bioDeliver(callback);
}

}  // namespace Ferrolite
