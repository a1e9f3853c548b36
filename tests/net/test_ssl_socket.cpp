/*
 * Drives a TLS socket class and its connection binding through handshakes, bulk transfer, blocked
 * sends, closes, certificate checks, config loading and key loading. Many tests join a server and
 * a client session through two strings on one thread, so the client's receive callback has to run
 * the server itself; the later ones use a socket pair, a forked child on a pseudo-terminal and a
 * separate openssl server process. The contexts and config strings are static and shared between
 * tests, so suite setup builds them and each teardown puts the strings back before rebuilding both
 * contexts. The openssl command and a writable /tmp are required.
 */
#include "net/ssl_socket.h"

#include "core/result.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using Ferrolite::CSSLSocket;
using Ferrolite::ssl_handler;

namespace {

namespace fs = std::filesystem;

const char* const kKeyPass = "hunter2-Sesame";

// Returns an empty string on success even if the command printed something, so comparing the
// result with "" passes on success and shows the command's output on failure.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return "popen failed";
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    // pclose gives a wait status, not a plain exit code: on Linux a command that exits with 1 is
    // reported here as 256.
    int st = pclose(p);
    if (st != 0) out += "\nexit status " + std::to_string(st);
    return st == 0 ? std::string() : out;
}

// Key material made once per test program in a temporary directory.
struct Material {
    fs::path dir;
    // enc_key holds the same private key as key, encrypted under kKeyPass, so it still matches
    // cert. other_key and other_cert form a separate pair with the same subject and names.
    std::string key, cert, enc_key, other_key, other_cert;
};
// Owned by the suite: valid from SetUpTestSuite to TearDownTestSuite and null outside that span.
Material* g_mat = nullptr;

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on each
// run and a failure can be repeated. The data includes zero bytes, which would expose code that
// treats it as a C string.
std::string pattern(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

// The member initialisers copy the static settings when the object is built. restore() writes back
// only these values; contexts already built from others stay as they are until the inital
// functions run again.
struct SavedConfig {
    std::string sca = CSSLSocket::s_sServerCa, skey = CSSLSocket::s_sServerKey, scert = CSSLSocket::s_sServerCert;
    std::string cca = CSSLSocket::s_sClientCa, ckey = CSSLSocket::s_sClientKey, ccert = CSSLSocket::s_sClientCert;
    bool verify = CSSLSocket::s_bClientVerify;
    void restore() const {
        CSSLSocket::s_sServerCa = sca;
        CSSLSocket::s_sServerKey = skey;
        CSSLSocket::s_sServerCert = scert;
        CSSLSocket::s_sClientCa = cca;
        CSSLSocket::s_sClientKey = ckey;
        CSSLSocket::s_sClientCert = ccert;
        CSSLSocket::s_bClientVerify = verify;
    }
};

class SslSocket : public ::testing::Test {
protected:
    // The derived fixtures inherit this function, so it runs again for each test suite, with a new
    // directory, new keys and a new inital/unInital cycle.
    static void SetUpTestSuite() {
        g_mat = new Material;
        char tmpl[] = "/tmp/lumen_tls_XXXXXX";
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // holds the real path afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        g_mat->dir = tmpl;
        const std::string d = g_mat->dir.string();
        g_mat->key = d + "/key.pem";
        g_mat->cert = d + "/cert.pem";
        g_mat->enc_key = d + "/enc.pem";
        g_mat->other_key = d + "/other_key.pem";
        g_mat->other_cert = d + "/other_cert.pem";
        // -nodes leaves the keys unencrypted so they load without a pass phrase. The
        // subjectAltName entries are what the host checks in ClientVerification match against.
        const std::string req =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
            "-addext subjectAltName=IP:127.0.0.1,DNS:localhost ";
        ASSERT_EQ(run(req + "-keyout " + g_mat->key + " -out " + g_mat->cert), "");
        ASSERT_EQ(run(req + "-keyout " + g_mat->other_key + " -out " + g_mat->other_cert), "");
        ASSERT_EQ(run("openssl pkey -in " + g_mat->key + " -aes-128-cbc -passout pass:" + kKeyPass + " -out " +
                      g_mat->enc_key),
                  "");

        // the contexts come from config.xml in the working directory
        std::ofstream(d + "/config.xml") << "<config><ssl><servercert>" << g_mat->cert << "</servercert>"
                                         << "<clientca>" << g_mat->cert << "</clientca>"
                                         << "<serverkey>" << g_mat->key << "</serverkey></ssl></config>";
        // The temporary stream above closed at the end of its statement, so the file is complete
        // before inital() reads it. The working directory belongs to the whole process, hence the
        // switch back right after.
        fs::path old = fs::current_path();
        fs::current_path(g_mat->dir);
        CSSLSocket::inital();
        fs::current_path(old);
    }
    static void TearDownTestSuite() {
        CSSLSocket::unInital();
        // The error_code overload keeps a failed removal from throwing out of teardown.
        std::error_code ec;
        fs::remove_all(g_mat->dir, ec);
        delete g_mat;
        g_mat = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(CSSLSocket::s_ctxServer, nullptr);
        ASSERT_NE(CSSLSocket::s_ctxClient, nullptr);
    }
    // The strings must be restored first, because both rebuilds load from them. A test may have
    // left a context null or built from the wrong files, and the next SetUp requires both to
    // exist.
    void TearDown() override {
        saved_.restore();
        CSSLSocket::initalClient();
        CSSLSocket::initalServer();
    }
    // The assertion returns from this helper only; the calling test carries on after a failure.
    static void client_ctx(const std::string& ca, bool verify) {
        CSSLSocket::s_sClientCa = ca;
        CSSLSocket::s_bClientVerify = verify;
        ASSERT_EQ(CSSLSocket::initalClient(), 0);
    }
    // Constructed anew with each test's fixture, after suite setup, so it captures the settings
    // loaded from config.xml.
    SavedConfig saved_;
};

// A server and a client session joined purely in memory. The client's
// blocking receive drives the server with whatever the client has sent.
struct MemPair {
    CSSLSocket server, client;
    // Ciphertext in flight, one string for each direction. feed_server takes all of c2s at once,
    // whereas the client's receive callback may take s2c piece by piece.
    std::string c2s, s2c;
    size_t s2c_off = 0;  // the client's read position in s2c
    std::string server_plain, client_plain;
    int server_result = 0;
    int server_send_limit = -1;  // bytes the server's "socket" still takes; -1 unlimited
    bool server_gone = false;     // the client's receive reports the peer's close
    int server_max_version = 0;
    int server_callback_result = 0;

    // Swapping empties c2s before the server runs, so bytes are handed over once, and the client's
    // receive callback will not run the server again until the client has sent more.
    int feed_server() {
        std::string in;
        in.swap(c2s);
        server_result = server.bioHandleData(in.data(), static_cast<int>(in.size()), [this](int n, const char* d) {
            server_plain.append(d, static_cast<size_t>(n));
            return server_callback_result;
        });
        return server_result;
    }
    // Pushes the unread rest of s2c into the client without its blocking receive. The offset is
    // reset along with the string so that the two stay consistent.
    int feed_client() {
        std::string in = s2c.substr(s2c_off);
        s2c.clear();
        s2c_off = 0;
        return client.bioHandleData(in.data(), static_cast<int>(in.size()), [this](int n, const char* d) {
            client_plain.append(d, static_cast<size_t>(n));
            return 0;
        });
    }
    // The send callback uses len both ways: the bytes offered on entry, the bytes taken on return.
    // The receive callback yields nothing, since this server gets its ciphertext only through
    // bioHandleData.
    int bind_server() {
        int r = server.bindServer(
            [this](const char* d, int& len, bool) {
                if (server_send_limit < 0) {
                    s2c.append(d, static_cast<size_t>(len));
                    return 0;
                }
                // With a limit of 1000 and 4096 bytes offered, 1000 are stored, the limit drops to
                // 0, len becomes 1000 and the result is kWouldBlock. Later calls then take 0 bytes
                // until a test raises the limit.
                int n = len < server_send_limit ? len : server_send_limit;
                s2c.append(d, static_cast<size_t>(n));
                server_send_limit -= n;
                if (n == len) return 0;
                len = n;
                return Ferrolite::kWouldBlock;
            },
            [](char*, int& len) {
                len = 0;
                return 107;
            });
        // The session exists only after binding, and the cap has to be in place before the
        // client's first bytes arrive, because the version is chosen from them.
        if (r == 0 && server_max_version) SSL_set_max_proto_version(server.session(), server_max_version);
        return r;
    }
    // The handshake runs inside bindClient, which calls the receive callback below whenever it
    // needs bytes from the server.
    int bind_client(const std::string& host) {
        return client.bindClient(
            [this](const char* d, int& len, bool) {
                c2s.append(d, static_cast<size_t>(len));
                return 0;
            },
            [this](char* buf, int& len) {
                // The server runs only when nothing is left to read and the client has sent
                // something. Without this step the client would wait for a reply that nobody on
                // this thread produces. The server's own result is kept in server_result, not
                // returned here.
                if (s2c_off == s2c.size() && !c2s.empty()) feed_server();
                // Still nothing after the server ran: report zero bytes and an error code that
                // depends on server_gone, so that the blocking read ends instead of looping.
                if (s2c_off == s2c.size()) {
                    s2c.clear();
                    s2c_off = 0;
                    len = 0;
                    return server_gone ? 106 : 112;
                }
                // Hands out at most what was asked for: with 5000 bytes unread and len 2048, the
                // offset moves on by 2048 and the rest waits for the next call.
                int n = static_cast<int>(std::min(s2c.size() - s2c_off, static_cast<size_t>(len)));
                memcpy(buf, s2c.data() + s2c_off, static_cast<size_t>(n));
                s2c_off += static_cast<size_t>(n);
                len = n;
                return 0;
            },
            host);
    }
    // The server has to be bound first, because the client's handshake already feeds it from
    // within bind_client.
    int connect(const std::string& host = "localhost") {
        int r = bind_server();
        if (r != 0) return r;
        return bind_client(host);
    }
};

TEST_F(SslSocket, BothSidesRequireTls12) {
    EXPECT_EQ(SSL_CTX_get_min_proto_version(CSSLSocket::s_ctxServer), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(CSSLSocket::s_ctxClient), TLS1_2_VERSION);
    MemPair p;
    // The context's minimum is TLS 1.2, so a maximum of 1.1 leaves the server no version to offer
    // and the handshake has to fail.
    p.server_max_version = TLS1_1_VERSION;
    EXPECT_NE(p.connect(), 0);
    // A failed bind must not leave a half-open session in the client.
    EXPECT_FALSE(p.client.has_session());
}

class SslVersions : public SslSocket, public ::testing::WithParamInterface<int> {};

TEST_P(SslVersions, HandshakeAndEightMebibytesEachWay) {
    MemPair p;
    p.server_max_version = GetParam();
    ASSERT_EQ(p.connect(), 0);
    ASSERT_TRUE(p.client.handshake_done());
    EXPECT_EQ(SSL_version(p.client.session()), GetParam());

    const size_t total = 8u << 20;
    const std::string up = pattern(total, 1), down = pattern(total, 2);
    // uneven pieces so records straddle every boundary
    for (size_t off = 0, i = 0; off < total; ++i) {
        // Sizes run from 1000 to 150999 in a scattered order: 1000 for i = 0, 8919 for i = 1, and
        // 1461 for i = 19. The last piece is cut to what remains.
        int n = static_cast<int>(std::min<size_t>(total - off, 1000 + (i * 7919) % 150000));
        int len = n;
        ASSERT_EQ(p.client.bioWriteData(up.data() + off, len, true), 0);
        ASSERT_EQ(len, n);
        off += static_cast<size_t>(n);
        // After the first write, the server is fed three writes at a time, so one call has to work
        // through many records.
        if (i % 3 == 0) {
            ASSERT_EQ(p.feed_server(), 0);
        }
    }
    // Drains the writes made since the last multiple of three.
    ASSERT_EQ(p.feed_server(), 0);
    EXPECT_TRUE(p.server_plain == up);

    // Nothing reads during this loop, so the whole ciphertext piles up in s2c. The upload above
    // has already completed the server's handshake, which TLS 1.3 needs before these writes are
    // accepted.
    for (size_t off = 0, i = 0; off < total; ++i) {
        int n = static_cast<int>(std::min<size_t>(total - off, 3000 + (i * 104729) % 300000));
        int len = n;
        ASSERT_EQ(p.server.bioWriteData(down.data() + off, len, false), 0);
        off += static_cast<size_t>(n);
    }
    // the client's blocking read takes exactly what it asks for
    std::string got(total, '\0');
    size_t off = 0;
    for (size_t i = 0; off < total; ++i) {
        // Read sizes follow a different sequence from the write sizes (500, 6507, 12514 and so
        // on), so a read often ends inside a record and the remainder has to be kept for the next
        // call.
        int want = static_cast<int>(std::min<size_t>(total - off, 500 + (i * 6007) % 200000));
        int len = want;
        ASSERT_EQ(p.client.bioReadData(&got[off], len), 0);
        ASSERT_EQ(len, want);
        off += static_cast<size_t>(len);
    }
    EXPECT_TRUE(got == down);
}

// The request that follows the client's last flight must reach the parser in
// the same call that completes the server's handshake.
TEST_P(SslVersions, RequestBehindFinishedIsDeliveredAtOnce) {
    MemPair p;
    p.server_max_version = GetParam();
    ASSERT_EQ(p.connect(), 0);
    // In TLS 1.3 the client finishes first and its Finished is still waiting in c2s. In TLS 1.2
    // the server's Finished comes last, so the server is already done when connect() returns.
    if (GetParam() == TLS1_3_VERSION) {
        EXPECT_FALSE(p.server.handshake_done());
        EXPECT_FALSE(p.c2s.empty()) << "client Finished must be sent when the handshake completes";
    }
    const std::string req = "GET /live/a.flv HTTP/1.1\r\nHost: localhost\r\n\r\n";
    int len = static_cast<int>(req.size());
    // Appends the request to c2s behind any waiting Finished, so the single feed below carries
    // both.
    ASSERT_EQ(p.client.bioWriteData(req.data(), len, true), 0);
    ASSERT_EQ(p.feed_server(), 0);
    EXPECT_TRUE(p.server.handshake_done());
    EXPECT_EQ(p.server_plain, req);
}

INSTANTIATE_TEST_SUITE_P(Tls, SslVersions, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(i.param == TLS1_2_VERSION ? "Tls12" : "Tls13");
                         });

TEST_F(SslSocket, GarbageInputFailsCleanly) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"plain http", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"},
        {"random", pattern(3000, 7)},
        {"record header with absurd length", std::string("\x16\x03\x01\xff\xff", 5) + pattern(100, 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemPair p;
        ASSERT_EQ(p.bind_server(), 0);
        // No client is involved: the bytes go straight into the server's input.
        p.c2s = c.bytes;
        EXPECT_EQ(p.feed_server(), Ferrolite::kSslFailed);
        EXPECT_TRUE(p.server_plain.empty());
        // a failure leaves nothing behind that would break the next session on this thread
        MemPair ok;
        // OpenSSL keeps one error queue per thread and SSL_get_error consults it, so entries left
        // by the failure above could make this healthy handshake look broken.
        ASSERT_EQ(ok.connect(), 0);
    }
}

TEST_F(SslSocket, WritesAndReadsBeforeHandshakeAreRefused) {
    CSSLSocket s;
    int len = 5;
    // This socket was never bound, while p.server below is bound but has seen no handshake. Both
    // cases give the same code, and a refused write leaves len as it was.
    EXPECT_EQ(s.bioWriteData("hello", len, true), Ferrolite::kSslNotReady);
    EXPECT_EQ(len, 5);
    MemPair p;
    ASSERT_EQ(p.bind_server(), 0);
    EXPECT_EQ(p.server.bioWriteData("hello", len, true), Ferrolite::kSslNotReady);
    EXPECT_EQ(len, 5);
    char buf[8];
    len = 8;
    EXPECT_EQ(p.server.bioReadData(buf, len), Ferrolite::kSslNotReady);
    // Unlike a refused write, a refused read sets len to 0, so a caller that trusts len finds no
    // data.
    EXPECT_EQ(len, 0);
}

TEST_F(SslSocket, BlockedSendKeepsCiphertextInOrder) {
    MemPair p;
    ASSERT_EQ(p.connect(), 0);
    ASSERT_EQ(p.feed_server(), 0);  // the client's last flight
    ASSERT_EQ(p.feed_client(), 0);  // tickets and the like
    const std::string a = pattern(50000, 3), b = pattern(20000, 4);
    // The handshake traffic was drained above, so these 1000 bytes are spent on the ciphertext of
    // a alone. It is longer than 50000 bytes, which leaves over 49000 pending.
    p.server_send_limit = 1000;
    int len = static_cast<int>(a.size());
    EXPECT_EQ(p.server.bioWriteData(a.data(), len, false), Ferrolite::kWouldBlock);
    // len covers all the plaintext despite kWouldBlock: it has been encrypted and queued, so the
    // caller must not send it again.
    EXPECT_EQ(len, static_cast<int>(a.size()));
    EXPECT_GT(p.server.pending_output().size(), 40000u);
    p.server_send_limit = -1;
    len = static_cast<int>(b.size());
    // This write has to flush the queued ciphertext before its own. TLS numbers its records
    // implicitly, so sending b first would make decryption fail in feed_client.
    EXPECT_EQ(p.server.bioWriteData(b.data(), len, false), 0);
    EXPECT_TRUE(p.server.pending_output().empty());
    ASSERT_EQ(p.feed_client(), 0);
    EXPECT_TRUE(p.client_plain == a + b);
}

TEST_F(SslSocket, CloseAlertAndDroppedPeer) {
    {
        // close alert while the server handles input
        MemPair p;
        ASSERT_EQ(p.connect(), 0);
        ASSERT_EQ(p.feed_server(), 0);
        SSL_shutdown(p.client.session());
        // SSL_shutdown only places the alert in the session's output; bioSockSend passes it to the
        // send callback and so into c2s.
        ASSERT_EQ(p.client.bioSockSend(true), 0);
        EXPECT_EQ(p.feed_server(), Ferrolite::kSslFailed);
    }
    struct Case {
        const char* name;
        bool alert;
        int result;
    };
    // The read asks for 100 bytes but only 10 exist, so it goes back for more and meets the end of
    // the stream. A close alert counts as success with a short length; the other two return the
    // callback's code.
    for (const Case& c : {Case{"alert", true, 0}, Case{"dropped", false, 106}, Case{"silent", false, 112}}) {
        SCOPED_TRACE(c.name);
        MemPair p;
        ASSERT_EQ(p.connect(), 0);
        ASSERT_EQ(p.feed_server(), 0);
        int len = 10;
        ASSERT_EQ(p.server.bioWriteData("0123456789", len, true), 0);
        if (c.alert) {
            SSL_shutdown(p.server.session());
            ASSERT_EQ(p.server.bioSockSend(true), 0);
        }
        // Selects which code the receive callback gives once s2c is used up.
        p.server_gone = c.result == 106;
        char buf[100];
        len = sizeof(buf);
        EXPECT_EQ(p.client.bioReadData(buf, len), c.result);
        // The bytes received before the end are delivered in all three cases, so callers must look
        // at len even when the result is not 0.
        EXPECT_EQ(len, 10);
        EXPECT_EQ(std::string(buf, 10), "0123456789");
    }
}

TEST_F(SslSocket, ClientVerification) {
    struct Case {
        const char* name;
        bool with_ca;
        bool verify;
        const char* host;
        bool ok;
        bool sni;
    };
    // The sni column is true for names and false for address literals, which the TLS server name
    // extension does not allow. It is checked only for connections that succeed. An empty host is
    // refused while verification is on, because there is nothing to compare the certificate with.
    const Case cases[] = {
        {"untrusted self-signed", false, true, "localhost", false, true},
        {"trusted by the configured CA", true, true, "localhost", true, true},
        {"IP literal in the certificate", true, true, "127.0.0.1", true, false},
        {"bracketed IPv6 not in the certificate", true, true, "[::1]", false, false},
        {"name not in the certificate", true, true, "media.example", false, true},
        {"no host to check", true, true, "", false, false},
        {"verification off", false, false, "localhost", true, true},
        {"verification off, any name", false, false, "media.example", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client_ctx(c.with_ca ? g_mat->cert : std::string(), c.verify);
        MemPair p;
        int r = p.connect(c.host);
        EXPECT_EQ(r == 0, c.ok) << r;
        // has_session must agree with the result, so a refused certificate leaves no usable
        // session.
        EXPECT_EQ(p.client.has_session(), c.ok);
        if (c.ok) {
            // the server knows the name once it has read the hello
            ASSERT_EQ(p.feed_server(), 0);
            const char* sni = SSL_get_servername(p.server.session(), TLSEXT_NAMETYPE_host_name);
            if (c.sni) {
                ASSERT_NE(sni, nullptr);
                EXPECT_STREQ(sni, c.host);
            } else {
                EXPECT_EQ(sni, nullptr);
            }
        }
    }
    // a CA that did not sign the server's certificate does not help
    client_ctx(g_mat->other_cert, true);
    // Both certificates carry the same names, so the refusal here comes from trust and not from
    // the host check.
    MemPair p;
    EXPECT_NE(p.connect("localhost"), 0);
}

TEST_F(SslSocket, ConfigElementsAndKeyCertChecks) {
    const std::string d = g_mat->dir.string();
    fs::path old = fs::current_path();
    fs::current_path(g_mat->dir);
    // Elements that this file leaves out, such as the server key, must keep the values loaded by
    // suite setup.
    std::ofstream("config.xml") << "<config><rtmp/><ssl><verify>false</verify><clientkey>ck</clientkey>"
                                << "<serverca>sca</serverca><clientcert>cc</clientcert></ssl></config>";
    EXPECT_EQ(CSSLSocket::loadConfig(), 0);
    EXPECT_EQ(CSSLSocket::s_sServerCa, "sca");
    EXPECT_EQ(CSSLSocket::s_sClientKey, "ck");
    EXPECT_EQ(CSSLSocket::s_sClientCert, "cc");
    EXPECT_EQ(CSSLSocket::s_sServerKey, g_mat->key) << "a missing element keeps its value";
    EXPECT_FALSE(CSSLSocket::s_bClientVerify);

    std::ofstream("config.xml") << "<config><ssl><verify>yes</verify></ssl></config>";
    // Set to true beforehand, so the false expected below can only come from the file.
    CSSLSocket::s_bClientVerify = true;
    EXPECT_EQ(CSSLSocket::loadConfig(), 0);
    EXPECT_FALSE(CSSLSocket::s_bClientVerify) << "only \"true\" is true";
    std::ofstream("config.xml") << "<config><rtmp/></config>";
    // A file without an ssl element is accepted, whereas a wrong root element or a missing file
    // gives -1.
    EXPECT_EQ(CSSLSocket::loadConfig(), 0);
    std::ofstream("config.xml") << "<other/>";
    EXPECT_EQ(CSSLSocket::loadConfig(), -1);
    fs::remove("config.xml");
    EXPECT_EQ(CSSLSocket::loadConfig(), -1);
    fs::current_path(old);
    // Brings back the matching key and certificate paths for the checks below; loadConfig changed
    // only the strings.
    saved_.restore();

    EXPECT_EQ(CSSLSocket::hasKeyCert(false), 0);
    CSSLSocket::s_sServerKey.clear();
    EXPECT_EQ(CSSLSocket::hasKeyCert(false), -1) << "certificate only";
    EXPECT_EQ(CSSLSocket::initalServer(), -1);
    // A failed rebuild leaves the context null instead of keeping the previous one, so no session
    // can go on using outdated settings.
    EXPECT_EQ(CSSLSocket::s_ctxServer, nullptr);
    CSSLSocket::s_sServerKey = g_mat->other_key;  // does not match the certificate
    EXPECT_EQ(CSSLSocket::initalServer(), -1);
    EXPECT_EQ(CSSLSocket::hasKeyCert(false), -1) << "both set, loading failed";
    CSSLSocket::s_sServerKey = d + "/missing.pem";
    EXPECT_EQ(CSSLSocket::initalServer(), -1);

    // without any client files the client context still works (no verification)
    CSSLSocket::s_sClientCa.clear();
    CSSLSocket::s_bClientVerify = false;
    EXPECT_EQ(CSSLSocket::initalClient(), 0);
    // The client context is usable, yet hasKeyCert reports -1 because no client key and
    // certificate are set.
    EXPECT_EQ(CSSLSocket::hasKeyCert(true), -1);
    CSSLSocket::s_sClientCa = d + "/missing-ca.pem";
    // A CA path that is set must load even with verification off; only an empty path is skipped.
    EXPECT_EQ(CSSLSocket::initalClient(), -1);
    EXPECT_EQ(CSSLSocket::s_ctxClient, nullptr);
}

TEST_F(SslSocket, ClientKeyAndCertificate) {
    struct Case {
        const char* name;
        std::string key, cert;
        int result;
    };
    // The encrypted key does belong to its certificate, so that case fails only for want of a pass
    // phrase and not through a mismatch.
    const Case cases[] = {
        {"matching pair", g_mat->other_key, g_mat->other_cert, 0},
        {"key of another certificate", g_mat->key, g_mat->other_cert, -1},
        {"encrypted key", g_mat->enc_key, g_mat->cert, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSSLSocket::s_sClientKey = c.key;
        CSSLSocket::s_sClientCert = c.cert;
        CSSLSocket::s_sClientCa = g_mat->cert;
        CSSLSocket::s_bClientVerify = true;
        EXPECT_EQ(CSSLSocket::initalClient(), c.result);
        EXPECT_EQ(CSSLSocket::hasKeyCert(true), c.result);
        if (c.result == 0) {
            MemPair p;
            EXPECT_EQ(p.connect(), 0);
        }
    }
}

// An encrypted key with no pass phrase configured is refused at once: the
// library must not ask on the terminal. The child gets a pseudo-terminal as
// its controlling terminal (where a prompt would appear) and no stdin.
TEST_F(SslSocket, EncryptedKeyNeverPrompts) {
    // O_NOCTTY stops the master from becoming the test program's own controlling terminal.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // Copied at once, since ptsname returns static storage that a later call may overwrite.
    const std::string slave = ptsname(master);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Leaves the inherited terminal and makes the child a session leader without one. On
        // Linux, the next terminal such a process opens becomes its controlling terminal.
        setsid();
        int tty = open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
        // Status 3 marks a broken test setup, and 1 below means the key was not refused. _exit
        // skips the exit handlers and stdio buffers copied from the parent.
        if (tty < 0) _exit(3);
        ::close(0);
        CSSLSocket::s_sServerKey = g_mat->enc_key;
        _exit(CSSLSocket::initalServer() == -1 ? 0 : 1);
    }
    std::string seen;
    int status = 0;
    pid_t done = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // done stays 0 while the child runs. Each round waits up to 20 ms for terminal output and then
    // checks for exit without blocking, so a child that hangs costs about ten seconds.
    while (done == 0 && std::chrono::steady_clock::now() < end) {
        pollfd pfd{master, POLLIN, 0};
        if (poll(&pfd, 1, 20) > 0 && (pfd.revents & POLLIN)) {
            char b[256];
            ssize_t n = read(master, b, sizeof(b));
            if (n > 0) {
                seen.append(b, static_cast<size_t>(n));
                // answer a prompt so the child can finish; the test fails anyway
                std::string line = std::string(kKeyPass) + "\n";
                if (write(master, line.data(), line.size()) < 0) break;
            }
        }
        done = waitpid(pid, &status, WNOHANG);
    }
    // The child is killed and reaped here, but done stays 0 so that the assertion below still
    // reports the hang.
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ::close(master);
    ASSERT_NE(done, 0) << "loading the encrypted key hung";
    EXPECT_EQ(seen.find("pass phrase"), std::string::npos) << seen;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SslSocket, KeyWithPassPhraseAndNoSecretInLogs) {
    // A private context, so the shared server context is not touched by these loads.
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_NE(ctx, nullptr);
    std::string file = g_mat->enc_key;
    std::string right = kKeyPass, wrong = "not-the-pass";
    ::testing::internal::CaptureStdout();
    // The null and wrong pass phrases go first, which also shows that failed attempts do not spoil
    // the context for the right one.
    int r_null = CSSLSocket::SSL_CTX_use_PrivateKey_file_pass(ctx, file.data(), nullptr);
    int r_wrong = CSSLSocket::SSL_CTX_use_PrivateKey_file_pass(ctx, file.data(), wrong.data());
    int r_right = CSSLSocket::SSL_CTX_use_PrivateKey_file_pass(ctx, file.data(), right.data());
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r_null, -1);
    EXPECT_EQ(r_wrong, -1);
    EXPECT_EQ(r_right, 1);
    // Proves that the log output was captured; without it the two absence checks below would pass
    // on an empty string.
    EXPECT_NE(out.find("pem_read_bio_privatekey err"), std::string::npos);
    EXPECT_EQ(out.find(wrong), std::string::npos);
    EXPECT_EQ(out.find(right), std::string::npos);
    SSL_CTX_free(ctx);
}

// The connection binding: the server session on a real socket, its
// ciphertext taken from the ring the engine fills.
TEST_F(SslSocket, HandlerFeedsTheRingOnceEvenWhenTheParserWantsMore) {
    // sv[0] is the server's end and sv[1] the client's. Only the server's output crosses the pair;
    // the client's ciphertext is appended straight to the ring.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ssl_handler h;
    EXPECT_EQ(h.handle_input(nullptr), Ferrolite::kSslNoSession);
    int err = 0;
    ASSERT_EQ(h.openSSL(false, sv[0], &err), 0);
    CSSLSocket* first = h.ssl_sock();
    EXPECT_EQ(h.openSSL(false, sv[0], &err), 0);
    EXPECT_EQ(h.ssl_sock(), first) << "an existing session is kept";

    std::string plain;
    int parse_result = 0;
    // Captures by reference, so changing parse_result later changes what the parser answers in
    // calls to come.
    auto on_plain = [&](int n, const char* d) {
        plain.append(d, static_cast<size_t>(n));
        return parse_result;
    };
    CSSLSocket client;
    int r = client.bindClient(
        [&](const char* d, int& len, bool) { return h.in_buffer()->append(d, len) ? 0 : 107; },
        [&](char* buf, int& len) {
            pollfd pfd{sv[1], POLLIN, 0};
            // With no reply waiting on the socket and bytes in the ring, the server has to run
            // now, on this same thread, to produce one. The poll after it then waits up to a
            // second for that reply.
            if (poll(&pfd, 1, 0) <= 0 && h.in_buffer()->stored > 0) h.handle_input(on_plain);
            if (poll(&pfd, 1, 1000) <= 0) {
                len = 0;
                return 112;
            }
            ssize_t n = ::recv(sv[1], buf, static_cast<size_t>(len), 0);
            if (n <= 0) {
                len = 0;
                return 106;
            }
            len = static_cast<int>(n);
            return 0;
        },
        "localhost");
    ASSERT_EQ(r, 0);

    ring_buffer* ring = h.in_buffer();
    const std::string msgs[] = {pattern(4000, 5), pattern(3000, 6)};
    parse_result = Ferrolite::kContinue;  // "incomplete, keep the connection"
    for (const std::string& m : msgs) {
        // An empty ring may be repositioned freely as long as both positions stay equal. Starting
        // 700 bytes before the end, the ciphertext of a 4000-byte message puts 700 bytes there and
        // the rest at the start.
        if (ring->stored == 0) {
            // make the next ciphertext wrap round the end of the ring
            ring->read_pos = ring->write_pos = ring->area_end - 700;
        }
        int len = static_cast<int>(m.size());
        ASSERT_EQ(client.bioWriteData(m.data(), len, true), 0);
        // More than 700 stored bytes confirm that the data really wrapped.
        ASSERT_GT(ring->stored, 700);
        // The parser's result is passed on to the caller, while the ciphertext must still be
        // consumed: if it stayed in the ring, the next call would feed the same records twice and
        // break decryption.
        EXPECT_EQ(h.handle_input(on_plain), Ferrolite::kContinue);
        EXPECT_EQ(ring->stored, 0) << "fed ciphertext leaves the ring";
    }
    parse_result = 0;
    // handle_input stops delivering at the first non-zero result, so the
    // second message may arrive on the next call
    EXPECT_EQ(h.handle_input(on_plain), 0);
    // Comparing the whole stream shows that nothing was lost, repeated or reordered across the
    // calls.
    EXPECT_TRUE(plain == msgs[0] + msgs[1]);

    // and the server's writes go out on the socket
    int len = 6;
    ASSERT_EQ(h.ssl_sock()->bioWriteData("answer", len, true), 0);
    char buf[16];
    len = 6;
    ASSERT_EQ(client.bioReadData(buf, len), 0);
    EXPECT_EQ(std::string(buf, 6), "answer");

    EXPECT_EQ(h.closeSSL(), 0);
    // Closing drops the session object. The test closes both descriptors itself.
    EXPECT_EQ(h.ssl_sock(), nullptr);
    ::close(sv[0]);
    ::close(sv[1]);
}

// A real TLS server on loopback, driven by the client-mode binding.
class SslRealServer : public SslSocket, public ::testing::WithParamInterface<const char*> {};

TEST_P(SslRealServer, FetchesThePage) {
    // the server takes a port of its own and names it: a port probed here and
    // handed over could be taken meanwhile by any outgoing connection
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Gives the server an empty stdin, so it cannot take input from the test's terminal.
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        ::close(out[0]);
        execlp("openssl", "openssl", "s_server", "-www", "-accept", "0", "-cert", g_mat->cert.c_str(), "-key",
               g_mat->key.c_str(), GetParam(), static_cast<char*>(nullptr));
        // Reached only if openssl could not be started. The pipe then closes, the banner stays
        // without "ACCEPT" and the test fails there.
        _exit(127);
    }
    ::close(out[1]);
    // The server does not stop by itself, and a failed assertion returns early, so a destructor
    // has to end and reap it. The pipe stays open until then, because writing to a closed one
    // would raise SIGPIPE in the server.
    struct Reaper {
        pid_t pid;
        int fd;
        ~Reaper() {
            kill(pid, SIGTERM);
            int st;
            waitpid(pid, &st, 0);
            ::close(fd);
        }
    } reaper{pid, out[0]};

    // wait for the listener to report itself ready
    std::string banner;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits for the newline as well, since a read may end in the middle of the port number.
    const auto announced = [&] {
        const size_t at = banner.find("ACCEPT");
        return at != std::string::npos && banner.find('\n', at) != std::string::npos;
    };
    while (!announced() && std::chrono::steady_clock::now() < end) {
        pollfd pfd{out[0], POLLIN, 0};
        if (poll(&pfd, 1, 100) > 0) {
            char b[256];
            ssize_t n = read(out[0], b, sizeof(b));
            // End of file arrives once the child has gone, because the parent closed its own copy
            // of the write end.
            if (n <= 0) break;
            banner.append(b, static_cast<size_t>(n));
        }
    }
    ASSERT_NE(banner.find("ACCEPT"), std::string::npos) << banner;
    // "ACCEPT [::]:PORT" (or "ACCEPT 0.0.0.0:PORT"), a line of its own
    const size_t at = banner.find("ACCEPT");
    const size_t eol = banner.find('\n', at);
    const std::string line = banner.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    // The last colon is the one to use, as a bracketed IPv6 address contains colons too. For a
    // line ending in ":40123", parsing starts at the 4.
    const int port = std::atoi(line.c_str() + line.rfind(':') + 1);
    ASSERT_GT(port, 0) << banner;
    a.sin_port = htons(static_cast<uint16_t>(port));

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The listener has already announced itself, so this connect needs no retries.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    {
        // The inner scope destroys the handler before its descriptor is closed below.
        ssl_handler h;
        int err = 0;
        ASSERT_EQ(h.openSSL(true, fd, &err, "localhost"), 0);
        ASSERT_TRUE(h.ssl_sock()->handshake_done());
        const std::string req = "GET / HTTP/1.0\r\n\r\n";
        int len = static_cast<int>(req.size());
        ASSERT_EQ(h.ssl_sock()->bioWriteData(req.data(), len, true), 0);
        std::string page;
        for (int i = 0; i < 1000; ++i) {
            char buf[4096];
            len = sizeof(buf);
            int r = h.ssl_sock()->bioReadData(buf, len);
            // Appended before the result is checked, because the last piece may arrive together
            // with an error.
            page.append(buf, static_cast<size_t>(len));
            // A blocking read fills the buffer unless the stream ends, so a short one marks the
            // end of the page. The loop bound caps the page at about 4 MB.
            if (r != 0 || len < static_cast<int>(sizeof(buf))) break;
        }
        // rfind with position 0 tests for a prefix without searching the rest of the page.
        EXPECT_EQ(page.rfind("HTTP/1.0 200 ok", 0), 0u) << page.substr(0, 200);
        // The closing tags show that the end of the page arrived too.
        EXPECT_NE(page.find("</BODY></HTML>"), std::string::npos);
    }
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Tls, SslRealServer, ::testing::Values("-tls1_2", "-tls1_3"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             // Index 6 is the last character of "-tls1_2" or "-tls1_3". The option
                             // itself cannot be the test name, since googletest allows no dashes
                             // there.
                             return std::string(i.param[6] == '2' ? "Tls12" : "Tls13");
                         });

}  // namespace
