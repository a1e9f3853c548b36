// The completion-port engine under wine, with Linux-side peers from
// tests/net/win_peer.py (LUMEN_PY_PEER names its control port).
#ifdef _WIN32
#include "core/platform.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/base_sock.h"
#include "net/iocp_server_win.h"
#include "net/ssl_socket.h"
#include "tests/net/echo_listener.h"
#include "tests/support/wait.h"

using namespace Ferrolite;
using test_echo::EchoHandler;
using test_echo::EchoServer;
using test_support::wait_until;

namespace {

// Opens a blocking loopback connection that the caller must close. Both failures give -1, and a
// socket that could not connect is closed first, so nothing leaks.
int connect_to(uint16_t port) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return -1;
    // Winsock takes this timeout as a DWORD of milliseconds, not a timeval. After 15 seconds
    // without data recv fails, so a silent server fails the test instead of hanging it.
    DWORD tv = 15000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&tv), sizeof(tv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::closesocket(s);
        return -1;
    }
    // Windows socket handles fit in 32 bits, so the narrowing loses nothing; callers test for a
    // negative value and cast back to SOCKET for each call.
    return static_cast<int>(s);
}

// what the peer reads until the connection ends: the bytes, and 0 for a
// clean end, else the error
std::string read_to_end(int fd, int& end) {
    std::string got;
    char buf[65536];
    for (;;) {
        const int n = ::recv(static_cast<SOCKET>(fd), buf, sizeof(buf), 0);
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
            continue;
        }
        // The error has to be fetched before any other Winsock call can replace it. A receive
        // timeout arrives here as WSAETIMEDOUT, so callers can tell it from a close.
        end = n == 0 ? 0 : WSAGetLastError();
        return got;
    }
}

// One job for the Linux-side peer; its JSON reply line, or "" without one.
std::string py_job(const std::string& json) {
    const char* port = getenv("LUMEN_PY_PEER");
    // Without the variable there is no peer to ask, and the empty string makes job_ok false. The
    // tests that need the peer skip themselves before they get here.
    if (!port) return "";
    const int fd = connect_to(static_cast<uint16_t>(atoi(port)));
    if (fd < 0) return "";
    // Replaces the 15 seconds set by connect_to with five minutes, because a job may move hundreds
    // of megabytes before its reply line comes.
    DWORD tv = 300000;
    setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&tv), sizeof(tv));
    const std::string line = json + "\n";
    ::send(static_cast<SOCKET>(fd), line.data(), static_cast<int>(line.size()), 0);
    // The reply is read byte by byte up to its newline, which is dropped. A close or a timeout
    // also ends the loop, and then whatever arrived so far is returned.
    std::string reply;
    char c;
    while (::recv(static_cast<SOCKET>(fd), &c, 1, 0) == 1 && c != '\n') reply += c;
    ::closesocket(static_cast<SOCKET>(fd));
    return reply;
}

// A plain text match, so the single space after the colon matters; Python's json module writes it
// that way by default. An empty reply counts as failure.
bool job_ok(const std::string& reply) { return reply.find("\"ok\": true") != std::string::npos; }

// Takes one value out of a flat JSON object by text search. For {"ok": true, "bytes": 1048576} and
// the name bytes, the search stops after the colon and space, and the value runs up to the closing
// brace: 1048576. A missing name gives an empty string.
std::string field(const std::string& reply, const std::string& name) {
    const std::string key = "\"" + name + "\": ";
    size_t at = reply.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    // A quoted value is returned without its quotes and ends at the next quote, so it must not
    // contain escaped ones.
    if (reply[at] == '"') {
        const size_t end = reply.find('"', at + 1);
        return reply.substr(at + 1, end - at - 1);
    }
    const size_t end = reply.find_first_of(",}", at);
    return reply.substr(at, end - at);
}

// Lower-case hex with the high half of each byte first, 64 characters in all, to compare as text
// with the digest in the peer's reply.
std::string sha256_hex(const std::string& data) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// the counting pattern EchoHandler::send_bulk writes
std::string bulk_pattern(int64_t bytes) {
    std::string s(static_cast<size_t>(bytes), '\0');
    // The counter runs on across blocks: the first 65536 bytes hold 0 to 16383, and the second
    // block starts with 16384. A lost, repeated or swapped block therefore changes the digest.
    uint32_t counter = 0;
    for (int64_t block = 0; block < bytes; block += 65536) {
        const int64_t n = std::min<int64_t>(65536, bytes - block);
        // Only whole four-byte values are written, in the machine's byte order; a remainder of one
        // to three bytes at the end of a block stays zero.
        for (int64_t i = 0; i + 4 <= n; i += 4, ++counter) memcpy(&s[static_cast<size_t>(block + i)], &counter, 4);
    }
    return s;
}

int processors() {
    SYSTEM_INFO si{};
    GetSystemInfo(&si);
    return static_cast<int>(si.dwNumberOfProcessors);
}

// Queues its bulk answer and closes once the last byte left, as a reply
// with "Connection: close" does.
class CloseAfterBulk : public EchoServer {
public:
    // Closes only when the handler reports empty queues and an input has already been handled.
    // Without the second condition, an output event before the request would end the connection
    // with no answer sent.
    int handleOutput(tcp_event& e) override {
        if (!e.handler) return -1;
        const int r = e.handler->handleOutput();
        // 0: both queues are empty
        if (r == 0 && sent.load()) {
            e.handler->app_close();
            return 2009;
        }
        return r;
    }
    int handleInput(tcp_event& e) override {
        const int r = EchoServer::handleInput(e);
        // Set after the base class has handled the input, so the writer cannot take empty queues
        // for a finished answer before the request was processed. The flag belongs to the server,
        // not to a connection, which suits a test with one client.
        sent = true;
        return r;
    }
    std::atomic<bool> sent{false};
};

// Refuses whatever it is sent.
class RefusingServer : public EchoServer {
public:
    // Returns an error without reading the bytes or touching the handler. The counter then shows
    // whether the server delivered input again after the refusal.
    int handleInput(tcp_event& e) override {
        ++inputs;
        (void)e;
        return 110;
    }
    std::atomic<int> inputs{0};
};

// Takes no input while it has a message in hand, as a pipelining HTTP
// connection does; asks for input again from its writer, or at once.
class HoldingHandler : public EchoHandler {
public:
    // With at_once the hold is lifted inside parse_data itself; otherwise it lasts until
    // HoldingServer::handleOutput finds the queues empty.
    HoldingHandler(int sock, void* server, bool at_once) : EchoHandler(sock, false, server), m_atOnce(at_once) {}
    bool hold_input() override { return held; }
    int parse_data() override {
        const int r = EchoHandler::parse_data();
        held = true;
        if (m_atOnce) {
            // Cleared before the call, so that hold_input already answers false when reading
            // starts again.
            held = false;
            resume_input();
        }
        return r;
    }
    bool held{false};
    bool m_atOnce;
};

class HoldingServer : public EchoServer {
public:
    explicit HoldingServer(bool at_once) : m_atOnce(at_once) {}
    // Replaces the base version without calling it, so it has to count the new connection itself.
    int handleNew(tcp_new& r) override {
        r.handler = new HoldingHandler(r.fd, this, m_atOnce);
        ++news;
        return 0;
    }
    int handleOutput(tcp_event& e) override {
        auto* h = static_cast<HoldingHandler*>(e.handler);
        const int r = h->handleOutput();
        // A result of 0 means the echo has left, so the message in hand is done and the next may
        // be read. In the at_once mode parse_data has already cleared held, and nothing is resumed
        // twice.
        if (r == 0 && h->held) {
            h->held = false;
            h->resume_input();
        }
        return r;
    }
    bool m_atOnce;
};

class IocpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { CBaseSock::inital(); }
    static void TearDownTestSuite() { CBaseSock::unInital(); }
    // Runs after the test body's local server is destroyed, so a handler still alive here was
    // leaked by the close path or by stop.
    void TearDown() override { EXPECT_TRUE(wait_until([] { return test_echo::g_liveHandlers.load() == 0; })); }
};

TEST_F(IocpTest, StartValidatesThreadsAndRunsOneSlotPerProcessor) {
    EchoServer server;
    for (unsigned bad : {0u, 101u}) {
        EXPECT_EQ(server.xstart("127.0.0.1", 0, bad), "echo server the thread number invalid!\r\n") << bad;
        EXPECT_FALSE(server.isRun());
    }
    // The same object starts after two refused attempts, so a refusal must leave nothing behind.
    // Port 0 lets the system pick a free port. The 16 asked for does not set the thread count,
    // which follows the processors.
    ASSERT_EQ(server.xstart("127.0.0.1", 0, 16), "");
    EXPECT_EQ(server.threadCount(), processors());
    // handles come in steps of four: consecutive ones must not share slots
    std::set<int> slots;
    // With four threads the handles are 4, 8, 12 and 16, and they must land in four different
    // slots. Taking the bare handle modulo 4 would put all of them in slot 0.
    for (int k = 1; k <= server.threadCount(); ++k) slots.insert(server.slotOf(4 * k));
    EXPECT_EQ(static_cast<int>(slots.size()), server.threadCount());
    EXPECT_EQ(server.stop(), "");
    EXPECT_FALSE(server.isRun());
}

// For shortages of handles or buffers the wait starts at 5 and doubles up to a limit of 100: 5
// becomes 10, and 80 gives 100 rather than 160. Other errors get 100 whatever the previous wait
// was.
TEST_F(IocpTest, AcceptBackoffGrowsForShortagesOnly) {
    struct row {
        int err, previous, want;
    } rows[] = {
        {WSAEMFILE, 0, 5}, {WSAEMFILE, 5, 10}, {WSAENOBUFS, 80, 100}, {WSAECONNRESET, 100, 100}, {WSAEACCES, 0, 100},
    };
    for (const row& r : rows) EXPECT_EQ(CIocpServer::acceptBackoff(r.err, r.previous), r.want) << r.err;
}

TEST_F(IocpTest, EchoesAndReleasesOnPeerCloseOnce) {
    EchoServer server;
    ASSERT_EQ(server.xstart("127.0.0.1", 0, 4), "");
    const int fd = connect_to(server.get_port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(static_cast<SOCKET>(fd), "ping", 4, 0), 4);
    // Zero-filled and longer than the message, so the four received bytes are already terminated
    // for the string comparison.
    char buf[8] = {};
    ASSERT_EQ(::recv(static_cast<SOCKET>(fd), buf, 4, MSG_WAITALL), 4);
    EXPECT_STREQ(buf, "ping");
    EXPECT_EQ(server.getSockCount(), 1);
    ::closesocket(static_cast<SOCKET>(fd));
    EXPECT_TRUE(wait_until([&] { return server.closes.load() == 1 && server.getSockCount() == 0; }));
    // Leaves time for a second close event to show up; the count must still be 1 afterwards.
    Sleep(100);
    EXPECT_EQ(server.closes.load(), 1);
    server.stop();
}

TEST_F(IocpTest, AppCloseSockAnswersAndEndsTheConnection) {
    EchoServer server;
    ASSERT_EQ(server.xstart("127.0.0.1", 0, 4), "");
    // No connection exists yet, so 2017 is the answer for a socket the server does not hold.
    EXPECT_EQ(server.appCloseSock(4), 2017);
    const int fd = connect_to(server.get_port());
    ASSERT_GE(fd, 0);
    // connect can succeed while the connection still waits in the listen backlog, so the handler
    // must be waited for before its socket is read.
    ASSERT_TRUE(wait_until([&] { return server.last.load() != nullptr && server.getSockCount() == 1; }));
    const int sock = server.last.load()->get_sock();
    EXPECT_EQ(server.appCloseSock(sock), 0);
    // gone already, or still closing
    const int again = server.appCloseSock(sock);
    EXPECT_TRUE(again == 107 || again == 2017) << again;
    int end = -1;
    read_to_end(fd, end);
    EXPECT_EQ(end, 0);  // an ordinary close: FIN, not a reset
    EXPECT_TRUE(wait_until([&] { return server.closes.load() == 1; }));
    ::closesocket(static_cast<SOCKET>(fd));
    server.stop();
    // stop must not report the connection a second time after appCloseSock has ended it.
    EXPECT_EQ(server.closes.load(), 1);
}

TEST_F(IocpTest, RefusedInputClosesWithoutAnotherReceive) {
    RefusingServer server;
    ASSERT_EQ(server.xstart("127.0.0.1", 0, 4), "");
    const int fd = connect_to(server.get_port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(static_cast<SOCKET>(fd), "bad", 3, 0), 3);
    int end = -1;
    // Blocks until the server ends the connection. How it ended is not checked, since only the
    // number of inputs matters here.
    read_to_end(fd, end);
    EXPECT_TRUE(wait_until([&] { return server.closes.load() == 1; }));
    ::send(static_cast<SOCKET>(fd), "more", 4, 0);
    // The send before this may fail on the closed connection, so its result is ignored. The pause
    // gives a wrongly posted receive time to raise the count above 1.
    Sleep(100);
    EXPECT_EQ(server.inputs.load(), 1);
    ::closesocket(static_cast<SOCKET>(fd));
    server.stop();
}

TEST_F(IocpTest, HeldInputIsReadAgainOnResume) {
    for (bool at_once : {false, true}) {
        HoldingServer server(at_once);
        ASSERT_EQ(server.xstart("127.0.0.1", 0, 4), "");
        const int fd = connect_to(server.get_port());
        ASSERT_GE(fd, 0);
        // Each echo must arrive before the next message goes out. The second and third messages
        // therefore get through only if input was resumed after the hold; a lost resume shows up
        // as a receive timeout.
        for (const char* msg : {"one", "two", "six"}) {
            ASSERT_EQ(::send(static_cast<SOCKET>(fd), msg, 3, 0), 3);
            char buf[4] = {};
            ASSERT_EQ(::recv(static_cast<SOCKET>(fd), buf, 3, MSG_WAITALL), 3) << at_once << " " << msg;
            EXPECT_STREQ(buf, msg);
        }
        EXPECT_EQ(server.closes.load(), 0);
        ::closesocket(static_cast<SOCKET>(fd));
        EXPECT_TRUE(wait_until([&] { return server.closes.load() == 1; }));
        server.stop();
    }
}

TEST_F(IocpTest, TwoHundredPythonClientsEchoOneMiBEach) {
    if (!getenv("LUMEN_PY_PEER")) GTEST_SKIP() << "run through tests/net/win_peer.py";
    EchoServer server;
    ASSERT_EQ(server.xstart("127.0.0.1", 0, 4), "");
    const std::string reply = py_job("{\"op\": \"echo\", \"port\": " + std::to_string(server.get_port()) +
                                     ", \"clients\": 200, \"bytes\": 1048576}");
    EXPECT_TRUE(job_ok(reply)) << reply;
    // The closes are waited for, because the peer's reply can arrive before the server has handled
    // the last disconnects.
    EXPECT_TRUE(wait_until([&] { return server.closes.load() == 200; }, 20000)) << server.closes.load();
    EXPECT_EQ(server.news.load(), 200);
    server.stop();
}

// The peer reads late through a small window: the close comes while the
// last bytes still wait in the server's send buffer.
TEST_F(IocpTest, QueuedMiBReachesThePeerBeforeTheFin) {
    if (!getenv("LUMEN_PY_PEER")) GTEST_SKIP() << "run through tests/net/win_peer.py";
    CloseAfterBulk server;
    server.bulk_bytes = 1 << 20;
    ASSERT_EQ(server.xstart("127.0.0.1", 0, 4), "");
    const std::string reply =
        py_job("{\"op\": \"drain\", \"port\": " + std::to_string(server.get_port()) +
               ", \"send\": \"BULK\", \"rcvbuf\": 65536, \"delay\": 1.0}");
    ASSERT_TRUE(job_ok(reply)) << reply;
    // Size, digest and ending are checked separately: a reset in place of the FIN could cut off
    // bytes still waiting in the send buffer, even though the handler's own queues were empty.
    EXPECT_EQ(field(reply, "bytes"), std::to_string(1 << 20));
    EXPECT_EQ(field(reply, "sha256"), sha256_hex(bulk_pattern(1 << 20)));
    EXPECT_EQ(field(reply, "end"), "fin");
    EXPECT_TRUE(wait_until([&] { return server.closes.load() == 1; }));
    server.stop();
}

TEST_F(IocpTest, TlsEchoWithInputAndOutputInterleaved) {
    if (!getenv("LUMEN_PY_PEER")) GTEST_SKIP() << "run through tests/net/win_peer.py";
    const std::string cert = py_job("{\"op\": \"cert\"}");
    ASSERT_TRUE(job_ok(cert)) << cert;
    // Wine maps drive Z: to the Linux root by default, so a directory /tmp/x on the peer's side
    // opens here as Z:/tmp/x.
    const std::string dir = "Z:" + field(cert, "dir");
    CSSLSocket::setServerKey(dir + "/key.pem");
    CSSLSocket::setServerCert(dir + "/cert.pem");
    CSSLSocket::inital();
    // The key and certificate paths are set before either call. The server context is built
    // separately only if the general initialisation did not already create it.
    if (!CSSLSocket::s_ctxServer) CSSLSocket::initalServer();
    ASSERT_NE(CSSLSocket::s_ctxServer, nullptr);
    EchoServer server;
    server.tls = true;
    ASSERT_EQ(server.xstart("127.0.0.1", 0, 4), "");
    const std::string reply = py_job("{\"op\": \"echo\", \"port\": " + std::to_string(server.get_port()) +
                                     ", \"clients\": 8, \"bytes\": 4194304, \"tls\": true}");
    EXPECT_TRUE(job_ok(reply)) << reply;
    EXPECT_TRUE(wait_until([&] { return server.closes.load() == 8; }, 20000)) << server.closes.load();
    server.stop();
    // Comes after stop, so no connection is still using TLS state when it is torn down.
    CSSLSocket::unInital();
}

TEST_F(IocpTest, StopWithOpenConnectionsReturnsPromptlyAndStartsAgain) {
    EchoServer server;
    ASSERT_EQ(server.xstart("127.0.0.1", 0, 4), "");
    const uint16_t port = server.get_port();
    std::vector<int> fds;
    for (int i = 0; i < 32; ++i) {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    // every connection registered, the accept thread blocked in its wait
    ASSERT_TRUE(wait_until([&] { return server.getSockCount() == 32; }, 10000)) << server.getSockCount();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(server.stop(), "");
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // a second, with room for wine's slower thread joins
    EXPECT_LT(ms, 2500);
    // Checked without waiting: by the time stop returns, all 32 connections must have been closed
    // and their handlers deleted.
    EXPECT_EQ(server.closes.load(), 32);
    EXPECT_EQ(test_echo::g_liveHandlers.load(), 0);
    for (int fd : fds) {
        int end = 0;
        read_to_end(fd, end);
        // A FIN or a reset is accepted; only a timeout would mean that the socket was left open.
        EXPECT_NE(end, WSAETIMEDOUT);  // the stop ended it
        ::closesocket(static_cast<SOCKET>(fd));
    }
    // Uses the earlier port number rather than 0, so the stop must have released the listening
    // socket.
    ASSERT_EQ(server.xstart("127.0.0.1", port, 4), "");
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(static_cast<SOCKET>(fd), "again", 5, 0), 5);
    char buf[8] = {};
    EXPECT_EQ(::recv(static_cast<SOCKET>(fd), buf, 5, MSG_WAITALL), 5);
    EXPECT_STREQ(buf, "again");
    ::closesocket(static_cast<SOCKET>(fd));
    // The counter is not reset by a restart: 32 closes from the first run and one from the second.
    EXPECT_TRUE(wait_until([&] { return server.closes.load() == 33; }));
    server.stop();
}

}  // namespace
#endif
