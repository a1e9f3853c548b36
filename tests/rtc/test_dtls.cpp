/*
 * Drives the DTLS server transport through handshakes with OpenSSL clients, compares the SRTP keys
 * both ends derive, and tests the certificate code beneath. Client works over memory BIOs, Server
 * records what the transport's callbacks report, and Exchange carries datagrams between the two,
 * losing batches on request and running both retransmission timers. The server certificate is
 * shared by the whole process, so ensure_cert has to run before a handshake, and a test that
 * replaces the certificate must put a generated one back. The openssl tool supplies a client over
 * UDP and the certificate files.
 */
#include "core/platform.h"
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cctype>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/ssl_socket.h"
#include "rtc/dtls_transport.h"
#include "rtc/srtp_channel.h"
#include "tests/support/scratch.h"

using dtls::DtlsSocket;
using dtls::DtlsSocketContext;

namespace {

using Datagram = std::string;

// the process certificate, generated once per test program
void ensure_cert() {
    // IsInit returns 0 for ready and -1 for not ready, so repeated calls end here.
    if (DtlsSocketContext::IsInit() == 0) return;
    // With both configured paths empty, Init generates a certificate instead of loading one from
    // files.
    Ferrolite::CSSLSocket::s_sServerCert.clear();
    Ferrolite::CSSLSocket::s_sServerKey.clear();
    ASSERT_EQ(DtlsSocketContext::Init(), 0);
    ASSERT_EQ(DtlsSocketContext::IsInit(), 0);
}

// Returns the fingerprint as colon-separated hex, or an empty string when it cannot be computed.
std::string fingerprint_of(X509* cert) {
    char fp[dtls::kFingerprintSize] = {0};
    return DtlsSocket::computeFingerprint(cert, fp) ? fp : "";
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// An OpenSSL DTLS client over memory BIOs, driven by the test.
struct Client {
    SSL_CTX* ctx{nullptr};
    SSL* ssl{nullptr};
    // After SSL_set_bio both BIOs belong to ssl and go with it, so the destructor does not free
    // them by themselves.
    BIO* in{nullptr};
    BIO* out{nullptr};
    X509* cert{nullptr};
    EVP_PKEY* key{nullptr};

    explicit Client(const char* profiles) {
        ctx = SSL_CTX_new(DTLS_client_method());
        EXPECT_GT(dtls::create_cert("client", 30, 2048, cert, key), 0);
        // The context takes its own references to certificate and key, so the destructor still has
        // to free the two held here.
        SSL_CTX_use_certificate(ctx, cert);
        SSL_CTX_use_PrivateKey(ctx, key);
        // The server's certificate is self-signed and would fail an ordinary chain check, so the
        // client does not verify it.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        // Unlike most OpenSSL calls, this one returns 0 for success.
        EXPECT_EQ(SSL_CTX_set_tlsext_use_srtp(ctx, profiles), 0);
        ssl = SSL_new(ctx);
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, in, out);
        SSL_set_connect_state(ssl);
    }
    ~Client() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    bool failed{false};  // the handshake ended with an alert
    // runs one step and returns what the client would send
    std::vector<Datagram> step() {
        const int r = SSL_do_handshake(ssl);
        // A result of 0 or less is normal while the client waits for the server's next flight.
        // SSL_ERROR_SSL alone marks a handshake that has ended in an error.
        if (r <= 0 && SSL_get_error(ssl, r) == SSL_ERROR_SSL) failed = true;
        // SSL_get_error looks at the thread's error queue, so an entry left behind could make a
        // later, harmless wait look like a failure.
        ERR_clear_error();
        return drain();
    }
    // Empties the client's output BIO. A memory BIO keeps no datagram boundaries, so a flight of
    // several records comes back as one Datagram, which DTLS permits.
    std::vector<Datagram> drain() {
        std::vector<Datagram> d;
        char* p = nullptr;
        // p points into the BIO's own buffer, so the bytes have to be copied out before the reset.
        const long n = BIO_get_mem_data(out, &p);
        if (n > 0) d.emplace_back(p, static_cast<size_t>(n));
        (void)BIO_reset(out);
        return d;
    }
    // Only queues the bytes; the client handles them at its next step or read.
    void receive(const Datagram& d) { BIO_write(in, d.data(), static_cast<int>(d.size())); }
    bool done() const { return SSL_is_init_finished(ssl) == 1; }
    // The 60 bytes are two 16-byte keys followed by two 14-byte salts. 19 is the length of the
    // label without its terminator, and the last 0 says that no context is mixed in. An empty
    // result means that the export failed.
    std::string exported() {
        unsigned char m[60];
        if (SSL_export_keying_material(ssl, m, sizeof m, "EXTRACTOR-dtls_srtp", 19, nullptr, 0, 0) != 1) return "";
        return std::string(reinterpret_cast<char*>(m), sizeof m);
    }
};

// The server transport with what its callbacks saw.
struct Server {
    DtlsTransport dtls{true};
    std::deque<Datagram> outbox;
    std::vector<std::string> failures;
    int completions{0};
    // local and remote each hold a 16-byte key followed by its 14-byte salt.
    std::string profile, local, remote;
    size_t maxDatagram{0};

    Server() {
        // The callbacks capture this, so a Server must stay where it was constructed; a copy or a
        // move would leave them pointing at the old object.
        dtls.setSendPacketCallback([this](const uint8_t* d, size_t l) {
            outbox.emplace_back(reinterpret_cast<const char*>(d), l);
            maxDatagram = std::max(maxDatagram, l);
        });
        dtls.setHandshakeFailedCallback([this](const std::string& e) { failures.push_back(e); });
        dtls.setHandshakeCompletedCallback([this](const std::string& p, std::string& l, std::string& r) {
            ++completions;
            profile = p;
            local = l;
            remote = r;
        });
    }
    void input(const Datagram& d) { dtls.inputData(reinterpret_cast<const uint8_t*>(d.data()), d.size()); }
};

// Runs the exchange; `dropServer` may discard a server datagram batch (by
// the index of the batch, counted from 0) once. Waits for retransmission
// timers when a batch was lost, up to a bound.
struct Exchange {
    Client& client;
    Server& server;
    std::function<bool(int batch)> dropServer = [](int) { return false; };
    bool clientTimer{true};
    int batches{0};

    void to_server(const std::vector<Datagram>& ds) {
        for (const Datagram& d : ds) server.input(d);
    }
    // delivers what the server has queued; true when something arrived
    bool to_client() {
        // An empty outbox uses up no index. In a handshake without loss, batch 0 is therefore the
        // server's first flight and batch 1 its last.
        if (server.outbox.empty()) return false;
        const bool drop = dropServer(batches++);
        std::deque<Datagram> batch;
        // The queue is emptied for a lost batch too; otherwise the next round would deliver it
        // after all.
        batch.swap(server.outbox);
        if (drop) return false;
        for (const Datagram& d : batch) client.receive(d);
        return true;
    }
    // Returns true once both ends have reached an outcome, success or refusal, with nothing left
    // to deliver, and false when the limit passes first. Callers check afterwards which outcome it
    // was.
    bool run(std::chrono::milliseconds limit = std::chrono::milliseconds(8000)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        to_server(client.step());
        while (std::chrono::steady_clock::now() < deadline) {
            if (to_client()) to_server(client.step());
            // The ends are judged separately because they can disagree: with no common SRTP
            // profile the client finishes while the server reports a failure. Waiting for an empty
            // outbox makes sure a last flight or alert still reaches the client.
            if ((client.done() || client.failed) && server.outbox.empty() &&
                (server.completions || !server.failures.empty()))
                return true;
            // both sides' retransmission timers
            DtlsSocketContext::handleTimeouts();
            // A positive result means that the client's timer had expired and its flight was
            // written again to the output BIO, from where drain picks it up. Nothing is sent while
            // the timer is not yet due.
            if (clientTimer && DTLSv1_handle_timeout(client.ssl) > 0) to_server(client.drain());
            // Sleeps only when the server has nothing queued, which avoids a busy loop without
            // delaying a waiting batch.
            if (server.outbox.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

class Dtls : public ::testing::Test {
protected:
    void SetUp() override { ensure_cert(); }
};

TEST_F(Dtls, HandshakeExportsKeysServerFirst) {
    Client client("SRTP_AES128_CM_SHA1_80");
    Server server;
    // as announced in an offer: lower case is the same fingerprint
    server.dtls.setRemoteFingerprint(lower(fingerprint_of(client.cert)));
    Exchange ex{client, server};
    ASSERT_TRUE(ex.run());
    EXPECT_TRUE(server.dtls.handshakeDone());
    // The streamed message is evaluated only if the check fails, and then front() has an element
    // to return.
    EXPECT_TRUE(server.failures.empty()) << server.failures.front();
    ASSERT_EQ(server.completions, 1);
    EXPECT_EQ(server.profile, "SRTP_AES128_CM_SHA1_80");
    const std::string m = client.exported();
    ASSERT_EQ(m.size(), 60u);
    // client key 0-15, server key 16-31, client salt 32-45, server salt 46-59
    EXPECT_EQ(server.local, m.substr(16, 16) + m.substr(46, 14));
    // remote is the pair the client sends with, key bytes 0-15 and salt bytes 32-45. Exchanging
    // local and remote would leave each side unable to read the other.
    EXPECT_EQ(server.remote, m.substr(0, 16) + m.substr(32, 14));
    EXPECT_LE(server.maxDatagram, 1472u) << "flights are cut into datagrams of at most the MTU";

    // the keys as handed over key an SRTP channel the client can read
    ASSERT_EQ(srtp_rtc::SrtpChannel::inital(), 0);
    {
        srtp_rtc::SrtpChannel ours, theirs;
        ours.setCryptoSuite(server.profile);
        theirs.setCryptoSuite(server.profile);
        ASSERT_TRUE(ours.setRtpParams(server.local, server.remote));
        // The client's view is the mirror image: its own pair comes first as local, the server's
        // second as remote.
        ASSERT_TRUE(theirs.setRtpParams(m.substr(0, 16) + m.substr(32, 14), m.substr(16, 16) + m.substr(46, 14)));
        // 0x80 means RTP version 2 with no padding, extension or contributing sources, so the
        // header is 12 bytes and the payload starts at offset 12. The buffer is larger than the
        // 16-byte packet because protection appends an authentication tag.
        uint8_t pkt[64] = {0x80, 111, 0, 1, 0, 0, 0, 1, 1, 2, 3, 4, 'o', 'p', 'u', 's'};
        int len = 16;
        // len is updated in place: the 80-bit tag takes it from 16 to 26, and unprotecting brings
        // it back to 16.
        ASSERT_EQ(ours.protectRtp(pkt, &len), 0);
        ASSERT_EQ(theirs.unprotectRtp(pkt, &len), 0);
        EXPECT_EQ(len, 16);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(pkt) + 12, 4), "opus");
    }
    // Called after the inner scope has destroyed both channels, so the library is not shut down
    // under them.
    srtp_rtc::SrtpChannel::unInital();

    // the client saw our certificate
    X509* peer = SSL_get1_peer_certificate(client.ssl);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(fingerprint_of(peer), server.dtls.getFingerprint());
    // The get1 call handed over a reference of its own, which has to be released here.
    X509_free(peer);
}

TEST_F(Dtls, RenegotiationIsRefused) {
    Client client("SRTP_AES128_CM_SHA1_80");
    Server server;
    Exchange ex{client, server};
    ASSERT_TRUE(ex.run());
    ASSERT_EQ(server.completions, 1);
    // This only marks the request; the ClientHello goes out with the client's next step.
    ASSERT_EQ(SSL_renegotiate(client.ssl), 1);
    // Several rounds let the client read the answer and go on, so a late handshake flight from the
    // server would show up as well.
    for (int i = 0; i < 4; ++i) {
        for (const Datagram& d : client.step()) server.input(d);
        while (!server.outbox.empty()) {
            // an alert, never a new ServerHello flight
            EXPECT_EQ(static_cast<uint8_t>(server.outbox.front()[0]), 21);
            client.receive(server.outbox.front());
            server.outbox.pop_front();
        }
    }
    // The session stays as it was: no second set of keys is handed out, and the refused attempt is
    // not reported as a failed handshake.
    EXPECT_EQ(server.completions, 1);
    EXPECT_TRUE(server.failures.empty());
}

// A closed session tells its peer: one close alert the client reads as the
// end, never before the handshake completed, and only once.
TEST_F(Dtls, CloseSendsTheCloseAlertOnce) {
    {
        Server early;
        early.dtls.close();
        EXPECT_TRUE(early.outbox.empty()) << "no session to close yet";
    }
    Client client("SRTP_AES128_CM_SHA1_80");
    Server server;
    Exchange ex{client, server};
    ASSERT_TRUE(ex.run());
    ASSERT_EQ(server.completions, 1);
    server.outbox.clear();
    server.dtls.close();
    ASSERT_EQ(server.outbox.size(), 1u);
    EXPECT_EQ(static_cast<uint8_t>(server.outbox.front()[0]), 21) << "an alert record";
    client.receive(server.outbox.front());
    char buf[16];
    EXPECT_EQ(SSL_read(client.ssl, buf, sizeof buf), 0);
    // The 0 passed in is the result of the read above. SSL_ERROR_ZERO_RETURN tells an orderly
    // close by the peer from a broken connection.
    EXPECT_EQ(SSL_get_error(client.ssl, 0), SSL_ERROR_ZERO_RETURN);
    EXPECT_TRUE(SSL_get_shutdown(client.ssl) & SSL_RECEIVED_SHUTDOWN);
    ERR_clear_error();
    server.outbox.clear();
    server.dtls.close();
    EXPECT_TRUE(server.outbox.empty());
}

TEST_F(Dtls, WithoutAnnouncedFingerprintAnyCertificateServes) {
    Client client("SRTP_AES128_CM_SHA1_80");
    Server server;
    Exchange ex{client, server};
    ASSERT_TRUE(ex.run());
    EXPECT_EQ(server.completions, 1);
}

TEST_F(Dtls, RefusedHandshakesFailOnceWithoutKeys) {
    struct Case {
        const char* name;
        const char* profiles;
        // Turns the client's real fingerprint into the one the server is told to expect.
        std::function<std::string(const std::string&)> announced;
        const char* failure;
        bool clientAlerted;  // the handshake stops at the certificate
    } cases[] = {
        {"only SHA1_32 offered", "SRTP_AES128_CM_SHA1_32", [](const std::string& fp) { return fp; }, "no srtp profile",
         false},
        {"other fingerprint", "SRTP_AES128_CM_SHA1_80",
         [](const std::string& fp) { std::string f = fp; f[0] = f[0] == 'A' ? 'B' : 'A'; return f; },
         "fingerprint mismatch", true},
        {"only a prefix of ours", "SRTP_AES128_CM_SHA1_80", [](const std::string& fp) { return fp.substr(0, 20); },
         "fingerprint mismatch", true},
    };
    // The altered fingerprint swaps its first character for A, or for B if it was A already, so it
    // differs whatever certificate was generated. The 20-character prefix shows that the whole
    // length has to match.
    for (const Case& c : cases) {
        Client client(c.profiles);
        Server server;
        server.dtls.setRemoteFingerprint(c.announced(fingerprint_of(client.cert)));
        Exchange ex{client, server};
        // True here means that an outcome was reached; run accepts a reported failure as well as a
        // completion.
        ASSERT_TRUE(ex.run()) << c.name;
        EXPECT_EQ(server.completions, 0) << c.name;
        ASSERT_EQ(server.failures.size(), 1u) << c.name;
        EXPECT_EQ(server.failures[0], c.failure) << c.name;
        // Without a usable profile the DTLS handshake itself completes, so the client is done and
        // saw no error. A wrong fingerprint stops it at the certificate, so the client has failed
        // and is not done.
        EXPECT_EQ(client.failed, c.clientAlerted) << c.name;
        EXPECT_EQ(client.done(), !c.clientAlerted) << c.name;
        // handshakeDone may be true in the profile case, where DTLS did finish; it must not be
        // after an alert at the certificate.
        EXPECT_FALSE(server.dtls.handshakeDone() && c.clientAlerted) << c.name;
        // more datagrams do not report it again
        for (const Datagram& d : client.step()) server.input(d);
        // A made-up record: 0x16 is the handshake type and falls in the DTLS range of first bytes,
        // fe fd is DTLS 1.2, and the rest is zeros. It reaches the failed session and must not
        // trigger the callback again.
        server.input(std::string("\x16\xfe\xfd", 3) + std::string(20, '\0'));
        EXPECT_EQ(server.failures.size(), 1u) << c.name;
    }
}

TEST_F(Dtls, LostFlightsAreRepaired) {
    struct Case {
        const char* name;
        std::function<bool(int)> drop;
        bool clientTimer;
    } cases[] = {
        // ServerHello .. ServerHelloDone: the client's retransmitted ClientHello
        {"server's first flight", [](int batch) { return batch == 0; }, true},
        // the same with a client that never retransmits: only our timer helps
        {"server's first flight, silent client", [](int batch) { return batch == 0; }, false},
        // ChangeCipherSpec + Finished after completion: the client resends
        // its flight and the completed server must answer it
        {"server's last flight", [](int batch) { return batch == 1; }, true},
    };
    for (const Case& c : cases) {
        Client client("SRTP_AES128_CM_SHA1_80");
        Server server;
        bool dropped = false;
        Exchange ex{client, server};
        ex.clientTimer = c.clientTimer;
        ex.dropServer = [&](int batch) {
            if (dropped || !c.drop(batch)) return false;
            dropped = true;
            return true;
        };
        // OpenSSL's first DTLS timeout is one second, so the client's resend fits well within the
        // 8-second limit of run.
        ASSERT_TRUE(ex.run()) << c.name;
        // Shows that the loss took place; a handshake in which the chosen batch never came up
        // would prove nothing.
        EXPECT_TRUE(dropped) << c.name;
        EXPECT_TRUE(client.done()) << c.name;
        // The server completes before the client has received its last flight. Answering the
        // client's resent flight must therefore not report completion a second time.
        ASSERT_EQ(server.completions, 1) << c.name;
        const std::string m = client.exported();
        EXPECT_EQ(server.local, m.substr(16, 16) + m.substr(46, 14)) << c.name;
    }
}

// Handshakes on their own threads while another thread runs the
// retransmission timer the whole time, and transports die under it.
TEST_F(Dtls, TimerWalkRacesHandshakesAndTeardown) {
    std::atomic<bool> stop{false};
    std::thread sweeper([&] {
        while (!stop.load()) DtlsSocketContext::handleTimeouts();
    });
    std::vector<std::thread> peers;
    std::atomic<int> completed{0};
    for (int i = 0; i < 4; ++i) {
        peers.emplace_back([&] {
            for (int round = 0; round < 3; ++round) {
                Client client("SRTP_AES128_CM_SHA1_80");
                auto server = std::make_unique<Server>();
                // run calls handleTimeouts as well, so up to five threads, four peers and the
                // sweeper, walk the sessions at once.
                Exchange ex{client, *server};
                if (ex.run() && server->completions == 1) ++completed;
                // a transport mid-handshake goes too
                Client other("SRTP_AES128_CM_SHA1_80");
                auto half = std::make_unique<Server>();
                // One ClientHello gets the server started on its reply, and the reset then
                // destroys the transport while the sweeper may be at its timer.
                for (const Datagram& d : other.step()) half->input(d);
                half.reset();
            }
        });
    }
    for (auto& t : peers) t.join();
    // Set after the peers are joined, so the timer walk goes on until the last transport is gone.
    stop = true;
    sweeper.join();
    // Four threads with three rounds each make twelve handshakes.
    EXPECT_EQ(completed.load(), 12);
}

// The openssl command-line client over real UDP on loopback, as the
// end-to-end players use it: same keys on both ends; a refused certificate
// yields none.
TEST_F(Dtls, OpensslClientOverUdp) {
    scratch::TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(scratch::run("cd " + dir.path() +
                             " && openssl req -x509 -newkey rsa:2048 -nodes -keyout c.key -out c.pem -days 2 -subj /CN=c"));
    X509* clientCert = nullptr;
    ASSERT_EQ(dtls::load_cert(dir.file("c.pem"), clientCert), 0);
    const std::string clientFp = fingerprint_of(clientCert);
    X509_free(clientCert);

    for (bool rightFingerprint : {true, false}) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t alen = sizeof addr;
        // The port was left at 0 for bind, so the system picked a free one; it is read back here
        // for the client's command line.
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen);
        // The 50 ms receive timeout brings the loop round without traffic, so that it runs the
        // retransmission timers and notices stop.
        timeval tv{0, 50000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

        Server server;
        // 95 characters is the length of a real fingerprint, so the refusal comes from the content
        // and not from the size.
        server.dtls.setRemoteFingerprint(rightFingerprint ? clientFp : std::string(95, 'A'));
        sockaddr_in peer{};
        std::atomic<bool> havePeer{false};
        // Takes the place of the callback set in Server's constructor, so datagrams go to the
        // socket and not to the outbox. Before the first datagram has arrived there is no address
        // to send to.
        server.dtls.setSendPacketCallback([&](const uint8_t* d, size_t l) {
            if (havePeer) sendto(fd, d, l, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
        });
        std::atomic<bool> stop{false};
        std::thread io([&] {
            uint8_t buf[4096];
            while (!stop) {
                sockaddr_in from{};
                socklen_t flen = sizeof from;
                const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
                if (n > 0) {
                    peer = from;
                    havePeer = true;
                    server.dtls.inputData(buf, static_cast<size_t>(n));
                }
                DtlsSocketContext::handleTimeouts();
            }
        });
        // Blocks here while the io thread serves the client. Input from /dev/null ends at once, so
        // s_client leaves after the handshake, and timeout ends a run that hangs. The export uses
        // the same label and length as Client::exported, which gives the same layout.
        const std::string out = scratch::capture(
            "cd " + dir.path() + " && timeout 20 openssl s_client -dtls1_2 -connect 127.0.0.1:" +
            std::to_string(ntohs(addr.sin_port)) +
            " -use_srtp SRTP_AES128_CM_SHA1_80 -keymatexport EXTRACTOR-dtls_srtp -keymatexportlen 60"
            " -cert c.pem -key c.key < /dev/null 2>&1");
        stop = true;
        // The callbacks write the server's fields from the io thread, so they are read only after
        // it has been joined.
        io.join();
        ::close(fd);

        const size_t at = out.find("Keying material: ");
        if (!rightFingerprint) {
            EXPECT_EQ(server.completions, 0);
            ASSERT_EQ(server.failures.size(), 1u);
            EXPECT_EQ(server.failures[0], "fingerprint mismatch");
            EXPECT_NE(out.find("alert bad certificate"), std::string::npos) << out;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_NE(out.find("SRTP Extension negotiated, profile=SRTP_AES128_CM_SHA1_80"), std::string::npos) << out;
        // 17 is the length of "Keying material: ", and 120 hex digits are the 60 exported bytes.
        std::string hex = out.substr(at + 17, 120);
        std::string m;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) m.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
        ASSERT_EQ(server.completions, 1) << out;
        EXPECT_EQ(server.local, m.substr(16, 16) + m.substr(46, 14));
        EXPECT_EQ(server.remote, m.substr(0, 16) + m.substr(32, 14));
    }
}

TEST_F(Dtls, NonDtlsInputChangesNothing) {
    Server server;
    // The explicit lengths keep zero bytes in the strings. 0x80 is 128, in the RTP range, and the
    // other packet starts with 0, so neither is classed as DTLS.
    const std::string rtp = std::string("\x80\x60", 2) + std::string(20, '\0');
    const std::string stun = std::string("\x00\x01", 2) + std::string(18, '\0');
    server.input(rtp);
    server.input(stun);
    EXPECT_TRUE(server.outbox.empty());
    EXPECT_TRUE(server.failures.empty());
    EXPECT_FALSE(server.dtls.handshakeDone());
}

TEST(DtlsDemux, ClassesByFirstByte) {
    // The rows sit on both sides of each boundary: 0-1 gives 2, 20-64 gives 1 (DTLS), 128-191
    // gives 0, and the gaps between them give 3.
    struct Case {
        uint8_t first;
        int cls;
    } cases[] = {{0, 2}, {1, 2}, {2, 3}, {19, 3}, {20, 1}, {22, 1}, {64, 1}, {65, 3}, {127, 3}, {128, 0}, {191, 0}, {192, 3}, {255, 3}};
    for (const Case& c : cases) {
        const uint8_t b[1] = {c.first};
        EXPECT_EQ(DtlsSocketContext::demuxPacket(b, 1), c.cls) << int(c.first);
        EXPECT_EQ(DtlsTransport::isDtlsPacket(b, 1), c.cls == 1) << int(c.first);
    }
    // With length 0 the null pointer must not be read; the answer is the class for unknown input.
    EXPECT_EQ(DtlsSocketContext::demuxPacket(nullptr, 0), 3);
}

TEST(DtlsCert, GeneratedCertificate) {
    // This test does not use the Dtls fixture, so it has to provide the certificate itself.
    ensure_cert();
    X509* cert = DtlsSocketContext::sCert;
    ASSERT_NE(cert, nullptr);
    // A get0 call lends the key without passing ownership, so it is not freed here.
    EVP_PKEY* pub = X509_get0_pubkey(cert);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
    // The version field counts from 0, so 2 stands for X.509 v3, the version that allows
    // extensions.
    EXPECT_EQ(X509_get_version(cert), 2);
    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
    EXPECT_EQ(days, 3650);
    EXPECT_EQ(secs, 0);
    X509_NAME* subject = X509_get_subject_name(cert);
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 0))), NID_commonName);
    char cn[128] = {0};
    X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
    EXPECT_EQ(std::string(cn), "sip:" + DtlsSocketContext::sIdentity);
    // Equal subject and issuer names are what a self-signed certificate carries.
    EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert)), 0);
    ASSERT_EQ(X509_get_ext_count(cert), 2);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(cert, 0))), NID_subject_alt_name);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(cert, 1))), NID_basic_constraints);
    ASN1_INTEGER* serial = X509_get_serialNumber(cert);
    int64_t serialValue = -1;
    ASSERT_EQ(ASN1_INTEGER_get_int64(&serialValue, serial), 1);
    EXPECT_GT(serialValue, 0);
    // the fingerprint announced: 32 upper-case hex pairs
    DtlsTransport t(true);
    const std::string fp = t.getFingerprint();
    ASSERT_EQ(fp.size(), 95u);
    for (size_t i = 0; i < fp.size(); ++i) {
        // Each pair takes three characters with its colon, so colons stand at 2, 5 and so on up to
        // 92. The last pair has none, hence 32 * 3 - 1 = 95.
        if (i % 3 == 2)
            EXPECT_EQ(fp[i], ':');
        else
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(fp[i])) && !std::islower(static_cast<unsigned char>(fp[i])));
    }
    EXPECT_EQ(fp, fingerprint_of(cert));
}

// Certificate and key files of every form a user may configure.
class DtlsFiles : public ::testing::Test {
protected:
    scratch::TempDir dir;
    std::string f(const char* name) { return dir.file(name); }
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        const std::string d = dir.path();
        // An ASSERT inside a lambda leaves just the lambda, so a failed command is recorded while
        // the ones after it still run.
        auto sh = [&](const std::string& cmd) { ASSERT_TRUE(scratch::run("cd " + d + " && " + cmd)) << cmd; };
        sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.pem -days 2 -subj /CN=t");
        sh("openssl x509 -in rsa.pem -outform DER -out rsa.der");
        sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key -out ec.pem -days 2 -subj /CN=e");
        sh("openssl req -x509 -newkey rsa:1024 -nodes -keyout small.key -out small.pem -days 2 -subj /CN=s");
        // The legacy option encrypts with the old algorithms that OpenSSL 3 keeps in a separate
        // provider, so this file shows whether the key loader can read those too.
        sh("openssl pkcs12 -export -legacy -in rsa.pem -inkey rsa.key -out legacy.p12 -passout pass:");
        sh("openssl pkcs12 -export -in rsa.pem -nokeys -out nokey.p12 -passout pass:");
        sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes-128-cbc -pass pass:secret -out locked.key");
        sh("printf junk > junk.txt");
    }
    void TearDown() override {
        // The paths are static and outlive the fixture; left set, a later Init would look for
        // files in a directory that is gone.
        Ferrolite::CSSLSocket::s_sServerCert.clear();
        Ferrolite::CSSLSocket::s_sServerKey.clear();
    }
};

TEST_F(DtlsFiles, IsValidTable) {
    struct Case {
        std::string key, cert;
        int result;
    } cases[] = {
        {"", f("rsa.pem"), -1},
        {f("rsa.key"), "", -1},
        {f("rsa.key"), f("rsa.pem"), 0},
        {f("rsa.key"), f("rsa.der"), 0},
        {f("ec.key"), f("ec.pem"), 0},
        {f("legacy.p12"), f("rsa.pem"), 0},
        {f("nokey.p12"), f("rsa.pem"), -1},
        {f("locked.key"), f("rsa.pem"), -1},  // refused, never prompted for
        {f("ec.key"), f("rsa.pem"), -1},      // not the certificate's key
        {f("small.key"), f("small.pem"), -1}, // too small for the security level
        {f("junk.txt"), f("rsa.pem"), -1},
        {f("rsa.key"), f("junk.txt"), -1},
        {f("missing.key"), f("rsa.pem"), -1},
    };
    // The key path comes before the certificate path. Both are strings, so exchanged arguments
    // would still compile.
    for (const Case& c : cases) EXPECT_EQ(DtlsSocketContext::IsValid(c.key, c.cert), c.result) << c.key << " " << c.cert;
}

TEST_F(DtlsFiles, LoadResults) {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    // Results tell the causes apart: -1 for a file that is not there, -2 for content that cannot
    // be read as asked, and -3 for a PKCS#12 file without a key. After a 0 the caller owns the
    // object and frees it.
    EXPECT_EQ(dtls::load_cert(f("missing"), cert), -1);
    EXPECT_EQ(dtls::load_cert(f("junk.txt"), cert), -2);
    EXPECT_EQ(dtls::load_cert(f("rsa.der"), cert), 0);
    X509_free(cert);
    EXPECT_EQ(dtls::load_key1(f("missing"), key), -1);
    EXPECT_EQ(dtls::load_key1(f("junk.txt"), key), -2);
    EXPECT_EQ(dtls::load_key1(f("nokey.p12"), key), -3);
    EXPECT_EQ(dtls::load_key1(f("legacy.p12"), key), 0);
    EVP_PKEY_free(key);
    EXPECT_EQ(dtls::loadKey0(f("ec.key"), key), 0);
    EVP_PKEY_free(key);
    EXPECT_EQ(dtls::loadKey0(f("locked.key"), key), -2);
}

TEST_F(DtlsFiles, InitUsesTheConfiguredCertificate) {
    // An earlier test may have left a generated certificate in place. Starting from none means
    // that the fingerprint checked below has to come from ec.pem.
    DtlsSocketContext::Destroy();
    EXPECT_EQ(DtlsSocketContext::IsInit(), -1);
    Ferrolite::CSSLSocket::s_sServerCert = f("ec.pem");
    Ferrolite::CSSLSocket::s_sServerKey = f("ec.key");
    ASSERT_EQ(DtlsSocketContext::Init(), 0);
    EXPECT_EQ(DtlsSocketContext::Init(), 0);
    X509* fileCert = nullptr;
    ASSERT_EQ(dtls::load_cert(f("ec.pem"), fileCert), 0);
    DtlsTransport t(true);
    EXPECT_EQ(t.getFingerprint(), fingerprint_of(fileCert));
    X509_free(fileCert);
    // and a P-256 certificate serves a handshake
    {
        Client client("SRTP_AES128_CM_SHA1_80");
        Server server;
        Exchange ex{client, server};
        ASSERT_TRUE(ex.run());
        EXPECT_EQ(server.completions, 1);
    }
    DtlsSocketContext::Destroy();

    struct Case {
        const char* cert;
        const char* key;
        int result;
    } cases[] = {{"missing.pem", "rsa.key", -1}, {"rsa.pem", "missing.key", -2}, {"rsa.pem", "ec.key", -2},
                 {"small.pem", "small.key", -1}, {"rsa.der", "legacy.p12", 0}};
    // -1 stands for a certificate that is missing or too small, -2 for a key that is missing or
    // belongs to another certificate. The last row shows that a DER certificate and a PKCS#12 key
    // work together.
    for (const Case& c : cases) {
        Ferrolite::CSSLSocket::s_sServerCert = f(c.cert);
        Ferrolite::CSSLSocket::s_sServerKey = f(c.key);
        EXPECT_EQ(DtlsSocketContext::Init(), c.result) << c.cert << " " << c.key;
        // A failed Init must leave the context reporting not ready, whichever of the two files was
        // at fault.
        EXPECT_EQ(DtlsSocketContext::IsInit(), c.result == 0 ? 0 : -1) << c.cert;
        DtlsSocketContext::Destroy();
    }
    Ferrolite::CSSLSocket::s_sServerCert.clear();
    Ferrolite::CSSLSocket::s_sServerKey.clear();
    // a certificate that cannot be generated fails the start
    DtlsSocketContext::sKeyBits = 256;
    // 256 bits is below the smallest RSA key OpenSSL will generate, so with no files configured
    // Init has nothing to fall back on and returns -3.
    EXPECT_EQ(DtlsSocketContext::Init(), -3);
    EXPECT_EQ(DtlsSocketContext::IsInit(), -1);
    // The key size is static as well. It is set back before ensure_cert generates a new
    // certificate, so that tests running later in this process find a normal one.
    DtlsSocketContext::sKeyBits = DtlsSocketContext::kGeneratedKeyBits;
    ensure_cert();
}

}  // namespace
