#pragma once
// DTLS of DTLS-SRTP over memory BIOs: the process certificate, one SSL
// context and socket per peer, key export and certificate fingerprints.
// Nothing here owns a socket: datagrams are pushed in with read() and come
// out through the receiver's onDtlsPacket.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/jmutex.h"

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;
struct bio_method_st;
struct x509_st;
struct evp_pkey_st;
struct srtp_policy_t;

namespace dtls {

// Master key and salt sizes of the DTLS-SRTP protection profiles.
enum SrtpCryptoSuite : int32_t {
    AEAD_AES_256_GCM = 0,
    AEAD_AES_128_GCM = 1,
    AES_CM_128_HMAC_SHA1_80 = 2,
    AES_CM_128_HMAC_SHA1_32 = 3,
    SUITE_NONE = 4,
};
SrtpCryptoSuite get_crypto_suite(const std::string& name);
// master key and master salt lengths of a suite; 0 and 0 for SUITE_NONE
void get_crypto_sizes(SrtpCryptoSuite suite, int& key_len, int& salt_len);

// Exported keying material split as DTLS-SRTP lays it out; freed by its owner.
struct SrtpSessionKeys {
    uint8_t* clientMasterKey{nullptr};
    int32_t clientMasterKeyLen{0};
    uint8_t* serverMasterKey{nullptr};
    int32_t serverMasterKeyLen{0};
    uint8_t* clientMasterSalt{nullptr};
    int32_t clientMasterSaltLen{0};
    uint8_t* serverMasterSalt{nullptr};
    int32_t serverMasterSaltLen{0};

    SrtpSessionKeys() = default;
    ~SrtpSessionKeys();
    SrtpSessionKeys(const SrtpSessionKeys&) = delete;
    SrtpSessionKeys& operator=(const SrtpSessionKeys&) = delete;
};

class DtlsSocket;
class DtlsSocketContext;

// Where a context's output and handshake results go. Called with the
// socket's lock held, on the thread that fed the datagram (or the timer's).
class DtlsReceiver {
public:
    virtual void onDtlsPacket(DtlsSocketContext* context, const uint8_t* data, size_t len) = 0;
    // key texts are raw bytes: master key followed by master salt
    virtual void onHandshakeCompleted(DtlsSocketContext* context, const std::string& profile,
                                      std::string& clientKey, std::string& serverKey) = 0;
    virtual void onHandshakeFailed(DtlsSocketContext* context, const std::string& error) = 0;

protected:
    ~DtlsReceiver() = default;
};

// One peer's DTLS context; the statics are the process certificate.
//
// Lock order: the timer table, the registry of live sockets (walked by
// handleTimeouts), one socket's lock, then whatever the receiver's callbacks
// take. So a context must not be destroyed by a thread that holds a lock its
// send callback takes.
class DtlsSocketContext {
public:
    // ---- process-wide: written by Init and Destroy only ----
    static x509_st* sCert;
    static evp_pkey_st* sPrivkey;
    static const std::string DefaultSrtpProfile;
    static std::string sIdentity;
    // RSA modulus of a generated certificate; below 2048 bits OpenSSL's
    // default security level refuses the certificate in every context
    static constexpr int kGeneratedKeyBits = 2048;
    static constexpr int kGeneratedDays = 3650;
    // the modulus Init generates with; tests make generation fail through it
    static int sKeyBits;

    // 0; -1 configured certificate, -2 configured key not usable, -3 no
    // self-signed certificate could be made
    static int Init();
    // 0 when certificate and key are present, else -1
    static int IsInit();
    // frees certificate and key; OpenSSL's own configuration stays loaded
    static int Destroy();
    // 0 when both files load (and would make a DTLS context), else -1
    static int IsValid(const std::string& keyFile, const std::string& certFile);
    // One pass of the retransmission timer over every live socket: each one
    // whose DTLS timer is due retransmits its flight. Init arms a 100 ms
    // timer that calls this; tests may call it directly.
    static void handleTimeouts();

    DtlsSocketContext();
    virtual ~DtlsSocketContext();
    DtlsSocketContext(const DtlsSocketContext&) = delete;
    DtlsSocketContext& operator=(const DtlsSocketContext&) = delete;

    DtlsSocket* create(bool server);
    DtlsSocket* createServer();
    DtlsSocket* createClient();

    void setDtlsReceiver(DtlsReceiver* receiver) { mReceiver = receiver; }
    void setDtlsSocket(DtlsSocket* socket) { mSocket = socket; }
    ssl_ctx_st* getSSLContext() const { return mContext; }
    DtlsSocket* getSocket() const { return mSocket; }
    void setSrtpProfiles(const std::string& profiles);
    void setCipherSuites(const std::string& suites);

    void start();
    // one received datagram; non-DTLS data changes nothing
    void read(const uint8_t* data, size_t len);
    void write(const uint8_t* data, size_t len);
    void handshakeCompleted();
    void handshakeFailed(const std::string& error);
    void handleTimeout();

    int getMyCertFingerprint(char* fingerprint);
    std::string getFingerprint() const;
    void setRemoteFingerprint(const std::string& fingerprint) { mRemoteFingerprint = fingerprint; }
    const std::string& remoteFingerprint() const { return mRemoteFingerprint; }

    // 2 STUN, 0 RTP/RTCP, 1 DTLS, 3 anything else (first byte only)
    static int demuxPacket(const uint8_t* data, size_t len);
    // the close alert to the peer of a completed handshake, once
    void shutdown();
    void close();

private:
    ssl_ctx_st* mContext{nullptr};
    DtlsSocket* mSocket{nullptr};
    DtlsReceiver* mReceiver{nullptr};
    std::string mRemoteFingerprint;
};

// 95 characters: 32 upper-case hex pairs joined by ':'
constexpr size_t kFingerprintSize = 100;

class DtlsSocket {
public:
    enum SocketType : int32_t { Client = 0, Server = 1 };

    DtlsSocket(DtlsSocketContext* context, SocketType type);
    ~DtlsSocket();
    DtlsSocket(const DtlsSocket&) = delete;
    DtlsSocket& operator=(const DtlsSocket&) = delete;

    void startClient();
    void doHandshakeIteration();
    // 1 when the datagram was DTLS and went to the session, else 0
    int handlePacketMaybe(const uint8_t* data, size_t len);
    void forceRetransmit();
    void handleTimeout();
    // the retransmission timer's check: handleTimeout when the DTLS timer is due
    void handleTimeoutIfDue();

    bool handshakeCompleted() const { return mHandshakeCompleted.load(std::memory_order_acquire); }
    // negotiated profile name once completed, else null
    const char* getSrtpProfile();
    SrtpSessionKeys* getSrtpSessionKeys(SrtpCryptoSuite suite);
    int createSrtpSessionPolicies(srtp_policy_t& outbound, srtp_policy_t& inbound);

    static int computeFingerprint(x509_st* cert, char* fingerprint);
    int getMyCertFingerprint(char* fingerprint);
    int getRemoteFingerprint(char* fingerprint);
    // the whole text against the peer certificate's, without regard to case
    bool checkFingerprint(const char* fingerprint, size_t len);
    // sends the close alert of a completed handshake (once); the session
    // stays until close
    void shutdown();
    void close();
    // the verification step: false (and the reason kept) when the context
    // holds an announced fingerprint that this certificate does not have
    bool acceptsPeer(x509_st* cert);

private:
    friend class DtlsSocketContext;
    void emptyBios();
    // hands the output BIO's bytes to the context, packing whole records
    // into datagrams of at most the MTU
    void flushOutput();
    void failOnce(const std::string& error);
    void readAfterCompletion();
    // the bodies of doHandshakeIteration and handleTimeout, lock held
    void iterateLocked();
    void timeoutLocked();

    DtlsSocketContext* mContext;
    ssl_st* mSsl{nullptr};
    bio_st* mInBio{nullptr};
    bio_st* mOutBio{nullptr};
    SocketType mSocketType;
    std::atomic<bool> mHandshakeCompleted{false};
    bool mFailed{false};
    std::string mRefusal;
    // serialises handshake steps, reads and timer expiries of one peer
    JMutex mMutex;
};

// ---- certificates and keys ----
// the method table of the "dtls_wrapper" filter BIO
bio_method_st* BIO_f_dwrap();
void BIO_f_wrap_destroy(bio_method_st* method);
// self-signed certificate, CN "sip:" + identity, SHA-256; the signature
// length, or -1
int create_cert(const std::string& identity, int days, int bits, x509_st*& cert, evp_pkey_st*& key);
// 0; -1 unreadable, -2 neither DER nor PEM
int load_cert(const std::string& file, x509_st*& cert);
// 0; -1 unreadable, -2 neither PEM key nor PKCS#12, -3 PKCS#12 without key
int load_key1(const std::string& file, evp_pkey_st*& key);
int loadKey0(const std::string& file, evp_pkey_st*& key);
int read_file(const std::string& file, std::string& data);

// peer fingerprint text of an SDP attribute against ours: whole, any case
bool fingerprint_equal(const std::string& a, const std::string& b);

}  // namespace dtls
