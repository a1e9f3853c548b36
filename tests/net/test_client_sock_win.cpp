// The event-select client engine under wine, behind CClientSock.
#ifdef _WIN32
#include "core/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/base_sock.h"
#include "net/client_sock.h"
#include "tests/support/wait.h"

using namespace Ferrolite;
using test_support::wait_until;

namespace {

// A listening socket on a free loopback port.
SOCKET listen_on(uint16_t& port, int backlog) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed sin_port asks for any free port. On failure port keeps the caller's value and
    // INVALID_SOCKET is the only sign; a failed socket call ends up here too, since bind rejects
    // its handle.
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(s, backlog) != 0) {
        ::closesocket(s);
        return INVALID_SOCKET;
    }
    int len = sizeof(a);
    // Only after bind is the chosen port known, and it comes back in network byte order.
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

// A port nothing listens on.
uint16_t closed_port() {
    uint16_t port = 0;
    SOCKET s = listen_on(port, 1);
    ::closesocket(s);
    return port;
}

// Serves one connection: echoes it (or closes it at once) on its own thread.
class PlainPeer {
public:
    explicit PlainPeer(bool echo) : m_echo(echo) {
        // Listening starts before the thread does, so port() is valid once the constructor returns
        // and a client may connect before accept is reached.
        m_listen = listen_on(m_port, 4);
        m_thread = std::thread([this] { run(); });
    }
    ~PlainPeer() {
        ::closesocket(m_listen);
        // The listening socket is closed first, which makes an accept still waiting for a client
        // return INVALID_SOCKET; otherwise this join could wait without end.
        if (m_thread.joinable()) m_thread.join();
    }
    uint16_t port() const { return m_port; }

private:
    void run() {
        SOCKET c = ::accept(m_listen, nullptr, nullptr);
        if (c == INVALID_SOCKET) return;
        if (m_echo) {
            // Winsock takes this timeout as a DWORD in milliseconds. After 30 s of silence recv
            // fails and the thread ends, so a stuck client cannot hold up the destructor's join
            // for good.
            DWORD tv = 30000;
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&tv), sizeof(tv));
            char buf[65536];
            for (;;) {
                const int n = ::recv(c, buf, sizeof(buf), 0);
                if (n <= 0) break;
                int off = 0;
                while (off < n) {
                    const int w = ::send(c, buf + off, n - off, 0);
                    if (w <= 0) break;
                    off += w;
                }
            }
        }
        ::shutdown(c, SD_BOTH);
        ::closesocket(c);
    }

    bool m_echo;
    uint16_t m_port{0};
    SOCKET m_listen{INVALID_SOCKET};
    std::thread m_thread;
};

// Input arrives on the polling side while the test thread compares, so got is guarded by the mutex
// and closes is atomic.
class Collector : public CClientSock {
public:
    Collector() : CClientSock(false, "test client") {}
    int recv_data(const char* data, int len) override {
        std::lock_guard<std::mutex> g(lock);
        got.append(data, static_cast<size_t>(len));
        return 0;
    }
    int handleClose() override {
        ++closes;
        return 0;
    }
    size_t size() {
        std::lock_guard<std::mutex> g(lock);
        return got.size();
    }
    std::mutex lock;
    std::string got;
    std::atomic<int> closes{0};
};

class WinClientTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite and is undone after the last, so the tests and
    // their raw socket helpers share one setup.
    static void SetUpTestSuite() { CBaseSock::inital(); }
    static void TearDownTestSuite() { CBaseSock::unInital(); }
};

TEST_F(WinClientTest, ConnectResults) {
    const uint16_t refused = closed_port();
    struct row {
        const char* host;
        uint16_t port;
        int timeout;
        int want;
    } rows[] = {
        {"", 80, 1000, 114},
        {"127.0.0.1", 0, 1000, 114},
        {"no.such.host.invalid", 80, 1000, 102},
        // a refusal is known at once: waiting would end in 112
        {"127.0.0.1", refused, 15000, 113},
    };
    for (const row& r : rows) {
        Collector c;
        // Codes differ between the engines: a name that does not resolve gives 102 here, while the
        // POSIX tests expect 2020 for the same call.
        EXPECT_EQ(c.connectX(r.host, r.port, r.timeout), r.want) << r.host << ":" << r.port;
        EXPECT_EQ(c.get_sock(), -1);
        EXPECT_FALSE(c.isConnect());
    }
}

TEST_F(WinClientTest, ConnectWaitIsClampedToFifteenSeconds) {
    struct row {
        int in, want;
    } rows[] = {{-5, 0}, {0, 0}, {300, 300}, {15000, 15000}, {60000, 15000}};
    // Negative waits become 0 and long ones are cut: -5 gives 0, 300 stays, 60000 gives 15000.
    for (const row& r : rows) EXPECT_EQ(CWinClient::connectWait(r.in), r.want) << r.in;
}

TEST_F(WinClientTest, FullBacklogTimesOut) {
    uint16_t port = 0;
    SOCKET l = listen_on(port, 1);
    ASSERT_NE(l, INVALID_SOCKET);
    // fill the queue of a listener that never accepts
    std::vector<SOCKET> fillers;
    // Sixteen attempts are far more than a backlog of 1 can hold. The sockets are non-blocking so
    // that the loop does not stall on the first one left waiting, and the connect results are
    // ignored because they are still in progress.
    for (int i = 0; i < 16; ++i) {
        SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
        u_long nb = 1;
        ioctlsocket(s, FIONBIO, &nb);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        fillers.push_back(s);
    }
    // Gives the pending attempts time to fill the queue before the measured connect starts.
    Sleep(200);
    Collector c;
    // The connect is neither accepted nor refused, so the whole 300 ms pass and the timeout code
    // 112 comes back, unlike the 113 of a refusal.
    EXPECT_EQ(c.connectX("127.0.0.1", port, 300), 112);
    EXPECT_EQ(c.get_sock(), -1);
    for (SOCKET s : fillers) ::closesocket(s);
    ::closesocket(l);
}

TEST_F(WinClientTest, PollsTenMegabytesOfEchoAndDisconnects) {
    PlainPeer peer(true);
    Collector c;
    ASSERT_EQ(c.connect("127.0.0.1", peer.port(), 5000), 0);
    ASSERT_EQ(c.startPollThread(), 0);
    // A second start is turned down while the first is polling, and the running one is left as it
    // was.
    EXPECT_EQ(c.startPollThread(), -1);
    std::string data(10 * 1000 * 1000, '\0');
    uint32_t x = 12345;
    for (char& ch : data) {
        x = x * 1103515245u + 12345u;
        ch = static_cast<char>(x >> 24);
    }
    // Polling has to be running before this send. The peer stops reading while its own send is
    // blocked, so if nobody took the echo, both directions would fill up and neither side could go
    // on.
    ASSERT_EQ(c.send(data.data(), static_cast<int>(data.size())), 0);
    ASSERT_TRUE(wait_until([&] { return c.size() >= data.size(); }, 60000)) << c.size();
    EXPECT_TRUE(c.got == data);
    c.disconnect();
    EXPECT_FALSE(c.isPolling());
    EXPECT_EQ(c.get_sock(), -1);
    // Here the owner's own disconnect accounts for the one handleClose, since the peer was still
    // echoing until then.
    EXPECT_EQ(c.closes.load(), 1);
}

TEST_F(WinClientTest, PeerCloseEndsPollingWithOneHandleClose) {
    PlainPeer peer(false);
    Collector c;
    ASSERT_EQ(c.connect("127.0.0.1", peer.port(), 5000), 0);
    ASSERT_EQ(c.startPollThread(), 0);
    // The peer closes right after accepting, so polling has to end by itself, before the owner
    // calls disconnect.
    EXPECT_TRUE(wait_until([&] { return !c.isPolling(); }, 10000));
    EXPECT_EQ(c.closes.load(), 1);
    c.disconnect();
    // handleClose has already run for the peer's close, so the later disconnect must not run it
    // again.
    EXPECT_EQ(c.closes.load(), 1);
    EXPECT_EQ(c.get_sock(), -1);
}

}  // namespace
#endif
