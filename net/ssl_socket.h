#pragma once
// TLS sessions that never touch a socket: ciphertext goes in and out through
// two memory BIOs, and the owner binds the socket I/O as two callbacks.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "core/jmutex.h"
#include "core/ring_buffer.h"

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;
struct x509_store_ctx_st;

namespace Ferrolite {

// Result codes of the TLS layer (beside core/result.h).
constexpr int kSslReadTimeout = 112;
constexpr int kSslPeerClosed = 106;
constexpr int kSslReadFailed = 107;
constexpr int kSslNoSession = 115;  // a binding without a session
constexpr int kSslWantWrite = 117;   // handshake needs to write first; callers treat it as success
constexpr int kSslFailed = 118;
constexpr int kSslOverRead = 2003;
constexpr int kSslClientHandshake = 2018;
constexpr int kSslNotReady = 2020;

class CSSLSocket {
public:
    // 0 all sent; 111 would block with len = bytes sent; anything else fails.
    typedef std::function<int(const char* data, int& len, bool wait)> send_callback;
    // 0 with len = bytes received; otherwise nothing was taken (112 time-out,
    // 106 peer closed, 107 failure).
    typedef std::function<int(char* buf, int& len)> recv_callback;
    // one decrypted piece (length, bytes); non-zero stops the delivery
    typedef std::function<int(int len, const char* data)> data_callback;

    CSSLSocket();
    virtual ~CSSLSocket();
    CSSLSocket(const CSSLSocket&) = delete;
    CSSLSocket& operator=(const CSSLSocket&) = delete;

    // ---- process-wide ----
    static ssl_ctx_st* s_ctxServer;
    static ssl_ctx_st* s_ctxClient;
    static std::atomic<int32_t> s_nCount;
    static JMutex s_mutexServer;
    static JMutex s_mutexClient;
    static std::string s_sServerCa;
    static std::string s_sServerKey;
    static std::string s_sServerCert;
    static std::string s_sClientCa;
    static std::string s_sClientKey;
    static std::string s_sClientCert;
    // Outgoing sessions check the server's certificate and name unless the
    // "ssl" element holds <verify>false</verify> (for self-signed peers).
    static bool s_bClientVerify;

    // First reference loads "config.xml" and builds both contexts; returns the
    // new count, 0 for the first one.
    static int inital();
    // Last reference frees the contexts. Always 0.
    static int unInital();
    static int loadConfig();
    static void setServerCa(const std::string& path);
    static void setServerKey(const std::string& path);
    static void setServerCert(const std::string& path);
    static void setClientCa(const std::string& path);
    static void setClientKey(const std::string& path);
    static void setClientCert(const std::string& path);
    static void setClientVerify(bool verify);
    // 0 when that side's key and certificate are set and its context exists
    static int hasKeyCert(bool client);
    // (Re)build one context from the stored paths; 0 or -1.
    static int initalServer();
    static int initalClient();
    static int verify_callback(int ok, x509_store_ctx_st* store);
    // PEM key decrypted with `pass` (null: an encrypted key is refused, never
    // prompted for); 1 or -1.
    static int SSL_CTX_use_PrivateKey_file_pass(ssl_ctx_st* ctx, char* file, char* pass);

    // ---- one session ----
    // -1, -2, -3: session, read BIO, write BIO could not be made
    int bindServer(send_callback send, recv_callback recv);
    // Runs the whole (blocking) client handshake. `host` is the name or IP
    // literal the server must prove; names are also sent as SNI.
    // 1005 when the session cannot be made, 2018 and others when the
    // handshake fails (the session is closed then).
    int bindClient(send_callback send, recv_callback recv, const std::string& host = std::string());

    // Feed received ciphertext and deliver the plaintext it completes.
    int bioHandleData(const char* data, int len, data_callback callback);
    // The two halves of bioHandleData, for owners that keep the ciphertext in
    // their own buffer and must drop it once the session has it.
    int bioPutData(const char* data, int len);
    int bioDeliver(const data_callback& callback);

    int bioWriteData(const char* data, int& len, bool wait);
    // Blocking read of exactly `len` bytes (less at the peer's close alert).
    int bioReadData(char* buf, int& len, int unused = 0);

    int bioHandshake();
    int bioHandshakeC();
    int bindConnect();
    int bioSockSend(bool wait);
    int bioSockRecv(int unused = 0);

    int outputError(const std::string& text, int code);
    int close();
    int showCerts();

    bool is_server() const { return m_bServer; }
    bool has_session() const { return m_ssl != nullptr; }
    bool handshake_done() const;
    ssl_st* session() const { return m_ssl; }
    const std::string& pending_output() const { return m_pending; }

private:
    int bind_session(bool server, send_callback& send, recv_callback& recv);
    int handshake_step(int& err);
    int drain_write_bio(bool wait);

    bool m_bServer{false};
    ssl_st* m_ssl{nullptr};
    bio_st* m_rbio{nullptr};
    bio_st* m_wbio{nullptr};
    std::string m_pending;
    send_callback m_send;
    recv_callback m_recv;
};

// One TLS session bound to one connection's socket, with the ring that
// receives the connection's ciphertext.
class ssl_handler {
public:
    ssl_handler();
    virtual ~ssl_handler();
    ssl_handler(const ssl_handler&) = delete;
    ssl_handler& operator=(const ssl_handler&) = delete;

    // Server mode waits for the client; client mode runs the handshake inside
    // (`host` as for bindClient). 0 and no change when a session exists.
    int openSSL(bool client, int fd, int* err, const std::string& host = std::string());
    int closeSSL();

    // Hands everything in the ciphertext ring to the session and empties the
    // ring at once, so no byte is ever fed twice; then delivers the
    // plaintext. 115 without a session; otherwise bioHandleData's results.
    int handle_input(const CSSLSocket::data_callback& callback);

    ring_buffer* in_buffer() { return &m_ring; }
    CSSLSocket* ssl_sock() const { return m_ssl; }
    int fd() const { return m_fd; }

private:
    int m_fd{-1};
    int* m_err{nullptr};
    CSSLSocket* m_ssl{nullptr};
    ring_buffer m_ring;
};

}  // namespace Ferrolite
