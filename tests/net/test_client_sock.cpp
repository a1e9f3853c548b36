/*
 * Runs CClientSock against real loopback sockets: connecting, handing a handle over, blocking
 * sends and reads, and the shared poll thread that delivers input and flushes queued output.
 * Listener and EchoServer play the remote end, while TestClient records what the poll thread hands
 * over, so tests wait on its counters. A polling test connects, then calls startPollThread, and
 * leaves through disconnect. The poll thread, its lock and the count of registered clients are
 * shared, so a client left registered by one test would show up in the next. The TLS test also
 * changes static CSSLSocket settings and restores them on exit.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/jmutex.h"
#include "net/address.h"
#include "net/client_sock.h"
#include "net/send_data.h"
#include "net/server_base.h"
#include "net/ssl_socket.h"
#include "tests/support/wait.h"

using namespace Ferrolite;
using test_support::wait_until;

namespace {

// A loopback listener on a system port; accept() hands out peers.
struct Listener {
    CTcpServer srv;
    explicit Listener(const char* ip = "127.0.0.1") {
        // Port 0 lets the system pick a free port, which port() reports after start. start answers
        // with an error text, so an empty one means success.
        srv.set_addr(ip, 0);
        ok = srv.start(1).empty();
    }
    ~Listener() { srv.stop(); }
    uint16_t port() const { return srv.get_port(); }
    // Blocks until a client has connected. The caller owns the returned descriptor and has to
    // close it.
    int accept() { return ::accept(srv, nullptr, nullptr); }
    bool ok{false};
};

// a port nobody listens on
uint16_t closed_port() {
    Listener l;
    return l.port();  // closed again when l goes
}

// Echoes everything back until the client closes.
class EchoServer {
public:
    EchoServer() {
        // Members are built before the constructor body runs, so l is already set up when the
        // worker calls accept, although it is declared further down.
        worker = std::thread([this] {
            int fd = l.accept();
            if (fd < 0) return;
            std::vector<char> buf(65536);
            for (;;) {
                ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                // send may take only part of the buffer, so off advances until all n bytes are
                // echoed. MSG_NOSIGNAL turns a write to a closed peer into an error return instead
                // of a SIGPIPE that would end the test process.
                for (ssize_t off = 0; off < n;) {
                    ssize_t w = ::send(fd, buf.data() + off, n - off, MSG_NOSIGNAL);
                    if (w <= 0) break;
                    off += w;
                }
            }
            ::close(fd);
        });
    }
    ~EchoServer() {
        // The worker leaves its loop only when the connection ends, so a test has to disconnect
        // its client before the EchoServer goes out of scope, or this join waits.
        if (worker.joinable()) worker.join();
    }
    Listener l;
    std::thread worker;
};

int64_t cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // User and system time of the whole process, all threads together. The microseconds are added
    // before the division: 1 s 700000 us of user and 0 s 400000 us of system time give 1000 + 1100
    // = 2100 ms.
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000LL + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

// The callbacks run on the poll thread while the test thread looks on, hence the mutex around got
// and the atomic closes. Returning 0 from recv_data keeps the connection going.
class TestClient : public CClientSock {
public:
    explicit TestClient(bool tls = false) : CClientSock(tls, "test client") {}
    int recv_data(const char* data, int len) override {
        std::lock_guard<std::mutex> g(lock);
        got.append(data, len);
        return 0;
    }
    int handleClose() override {
        ++closes;
        return 0;
    }
    // what a producer does: append to the queue being filled, then ask for a flush
    void queue(const std::string& bytes) {
        tcp_send_data* b = safe_new<tcp_send_data>();
        // A failed ASSERT returns from this helper only; the calling test carries on with its next
        // statement.
        ASSERT_NE(b, nullptr);
        ASSERT_TRUE(b->append(bytes.data(), static_cast<int32_t>(bytes.size())));
        // One lock covers choosing the queue by index, the byte count, the push and the flush
        // request. Without it the index could move on between the choice and the push, and the
        // block would land in a queue no longer being filled.
        CAutoLock g(m_out.lock);
        send_queue& q = m_out.queues[m_out.index];
        q.bytes += b->length;
        // This reference belongs to the entry in the fifo and is taken before the push, so the
        // block is held from the moment it is queued.
        b->add_ref();
        ASSERT_TRUE(q.fifo.push_back(b));
        out_flush();
    }
    size_t received() {
        std::lock_guard<std::mutex> g(lock);
        return got.size();
    }
    int want_write() const { return m_wantWrite.load(); }
    // holds the poll thread off this client's events
    static JMutex& poll_lock() { return s_mutexEpollClient; }
    bool flush_armed() const { return m_flushArmed.load(); }

    std::mutex lock;
    std::string got;
    std::atomic<int> closes{0};
};

}  // namespace

TEST(ClientSock, ConnectRejectsMissingTargets) {
    TestClient c;
    EXPECT_EQ(c.connectX("127.0.0.1", 0, 100), 114);
    EXPECT_EQ(static_cast<int>(c), -1);
    EXPECT_EQ(c.connectX("", 80, 100), 114);
    // The same empty host gives 1001 from connect and 114 from connectX, so the two sets of codes
    // are not interchangeable.
    EXPECT_EQ(c.connect("", 80, 100), 1001);
    EXPECT_EQ(static_cast<int>(c), -1);
    // Names under .invalid are reserved and never resolve, so this reaches the lookup failure
    // without depending on a real domain.
    EXPECT_EQ(c.connectX("no.such.host.invalid", 80, 100), 2020);
    EXPECT_EQ(static_cast<int>(c), -1);
    const int refused = c.connectX("127.0.0.1", closed_port(), 1000);
    EXPECT_TRUE(refused == 102 || refused == 107) << refused;
    EXPECT_EQ(static_cast<int>(c), -1);
    EXPECT_FALSE(c.isConnect());
    std::string chosen;
    EXPECT_EQ(c.connect(std::string("no-port-here"), chosen, 100), 102);
}

TEST(ClientSock, ReachableHostOfListWins) {
    Listener up("127.0.0.1");
    ASSERT_TRUE(up.ok);
    const std::string port = std::to_string(up.port());
    // up is still listening while closed_port runs, which keeps the dead port different from the
    // live one.
    const std::string dead = std::to_string(closed_port());
    struct Case {
        std::string servers;
        std::string chosen;
    } cases[] = {
        // same port on both hosts: nothing listens on 127.0.0.2
        {"127.0.0.2:" + port + ";127.0.0.1", "127.0.0.1:" + port},
        {"127.0.0.1:" + port + ";127.0.0.2", "127.0.0.1:" + port},
    };
    for (const auto& k : cases) {
        TestClient c;
        std::string chosen;
        EXPECT_EQ(c.connect(k.servers, chosen, 2000), 0) << k.servers;
        EXPECT_EQ(chosen, k.chosen);
        EXPECT_TRUE(c.isConnect());
        EXPECT_NE(static_cast<int>(c), -1);
        c.disconnect();
    }
    // one level up: of two server lists, the one with a listener
    std::deque<std::string> groups{"127.0.0.1:" + dead, "127.0.0.1:" + port};
    TestClient c;
    std::string chosen;
    EXPECT_EQ(c.connect(groups, chosen, 2000), 0);
    EXPECT_EQ(chosen, "127.0.0.1:" + port);
    EXPECT_TRUE(c.isConnect());
    c.disconnect();
    std::deque<std::string> none{"127.0.0.1:" + dead};
    EXPECT_EQ(c.connect(none, chosen, 500), 102);

    // A time of 0 is a valid answer on loopback; only the negative value tells of a failed
    // connect.
    EXPECT_GE(CClientSock::pingTime(("127.0.0.1:" + port).c_str(), 1000), 0);
    EXPECT_EQ(CClientSock::pingTime(("127.0.0.1:" + dead).c_str(), 1000), -1);
}

TEST(ClientSock, AttachMovesHandleAndBlockingIo) {
    Listener l;
    TestClient a, b;
    ASSERT_EQ(b.connect("127.0.0.1", l.port(), 1000), 0);
    int peer = l.accept();
    ASSERT_GE(peer, 0);
    // Noted before attach, which leaves b at -1. Finding the same number in a shows that the
    // handle moved and was not duplicated.
    const int fd = b.get_sock();
    a.attach(b);
    EXPECT_EQ(a.get_sock(), fd);
    EXPECT_EQ(b.get_sock(), -1);
    EXPECT_EQ(b.ssl_sock(), nullptr);

    char msg[] = "blocking";
    // send answers 0 for success, not a byte count; the peer's recv below checks that all 8 bytes
    // went out.
    EXPECT_EQ(a.send(msg, 8), 0);
    char buf[16];
    ASSERT_EQ(::recv(peer, buf, sizeof(buf), 0), 8);
    ::send(peer, "back", 4, 0);
    // len goes in as the capacity, 16, and comes back as the number of bytes read, 4.
    int len = sizeof(buf);
    EXPECT_EQ(a.recv(buf, len, 1000), 0);
    EXPECT_EQ(std::string(buf, len), "back");
    a.disconnect();
    ::close(peer);
}

TEST(ClientSock, WriteInterestArmsOnceAndEmptyOutputDisarms) {
    Listener l;
    TestClient c;
    ASSERT_EQ(c.connect("127.0.0.1", l.port(), 1000), 0);
    int peer = l.accept();
    ASSERT_EQ(c.startPollThread(), 0);
    {
        // With this lock held the poll thread cannot handle the write event between arming and
        // checking; otherwise want_write could be back at 0 before the last check. The block has
        // to end before the wait below, which needs the poll thread to run.
        CAutoLock hold(TestClient::poll_lock());
        EXPECT_EQ(c.putSendEvent(2), 0);
        EXPECT_EQ(c.want_write(), 0);
        EXPECT_EQ(c.putSendEvent(0), 0);
        // Arming again leaves the value at 1: it is a flag and not a count, so a single disarm is
        // enough.
        EXPECT_EQ(c.putSendEvent(0), 0);
        EXPECT_EQ(c.want_write(), 1);
    }
    // the poll thread finds nothing queued: disarmed, next flush armed
    EXPECT_TRUE(wait_until([&] { return c.want_write() == 0 && c.flush_armed(); }));
    c.disconnect();
    ::close(peer);
}

TEST(ClientSock, TenMegabytesThroughPollThreadComeBackEqual) {
    EchoServer echo;
    ASSERT_TRUE(echo.l.ok);
    TestClient c;
    ASSERT_EQ(c.connect("127.0.0.1", echo.l.port(), 1000), 0);
    ASSERT_EQ(c.startPollThread(), 0);
    const size_t total = 10u << 20;
    std::string sent;
    sent.reserve(total);
    uint32_t x = 12345;
    while (sent.size() < total) {
        // A fixed seed and wrapping 32-bit arithmetic give the same bytes on each run. The byte is
        // taken from bit 16 upwards because the low bits of such a generator repeat after short
        // periods.
        x = x * 1103515245u + 12345u;
        sent.push_back(static_cast<char>(x >> 16));
    }
    // several producers' worth of bursts; the last one must not be stranded
    std::thread producer([&] {
        size_t off = 0, burst = 1;
        while (off < total) {
            // The size uses burst before its increment: bursts 1 to 6 carry 18000 to 63000 bytes,
            // burst 7 drops to 9000, and the cycle repeats. min trims the last one to what is
            // left.
            size_t n = std::min(total - off, (burst++ % 7 + 1) * 9000);
            c.queue(sent.substr(off, n));
            off += n;
            // The pauses give the poll thread a chance to drain the queue, so that later bursts
            // also meet an idle writer.
            if (burst % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    producer.join();
    EXPECT_TRUE(wait_until([&] { return c.received() >= total; }, 12000)) << c.received();
    {
        std::lock_guard<std::mutex> g(c.lock);
        // EXPECT_TRUE on the comparison keeps a failure from printing both ten-megabyte strings.
        EXPECT_TRUE(c.got == sent);
    }
    c.disconnect();
}

TEST(ClientSock, PeerCloseRunsHandleCloseOnceAndPollThreadIdles) {
    Listener l;
    TestClient c;
    ASSERT_EQ(c.connect("127.0.0.1", l.port(), 1000), 0);
    int peer = l.accept();
    ASSERT_EQ(c.startPollThread(), 0);
    EXPECT_EQ(CEpollClient::registered_count(), 1u);
    ::close(peer);
    ASSERT_TRUE(wait_until([&] { return c.closes.load() == 1; }));
    // A closed peer stays readable, so a poll thread still watching it would wake without pause
    // and use close to the full 1000 ms. The limit of 200 leaves room for the other threads, whose
    // time is counted too.
    const int64_t cpu0 = cpu_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const int64_t used = cpu_ms() - cpu0;
    EXPECT_EQ(c.closes.load(), 1);
    EXPECT_LT(used, 200) << "poll thread spins on a closed peer";
    // the owner still leaves through disconnect, which ends the shared thread
    testing::internal::CaptureStderr();
    // The capture ends right after this call, so the thread's exit line is found only if
    // disconnect waits for the shared thread to finish.
    c.disconnect();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("CEpollClient::stopPollThread - exit!\r\n"), std::string::npos);
    EXPECT_EQ(CEpollClient::registered_count(), 0u);
    EXPECT_EQ(static_cast<int>(c), -1);

    // the next registration builds the shared thread again
    TestClient d;
    ASSERT_EQ(d.connect("127.0.0.1", l.port(), 1000), 0);
    int p2 = l.accept();
    ASSERT_EQ(d.startPollThread(), 0);
    ::send(p2, "again", 5, 0);
    EXPECT_TRUE(wait_until([&] { return d.received() == 5; }));
    d.disconnect();
    ::close(p2);
}

TEST(ClientSock, InputHandlerRefusalClosesOnce) {
    class Refuser : public TestClient {
    public:
        // A nonzero answer refuses the input, and the engine has to close the connection in
        // response.
        int recv_data(const char*, int) override { return 1; }
    };
    Listener l;
    Refuser c;
    ASSERT_EQ(c.connect("127.0.0.1", l.port(), 1000), 0);
    int peer = l.accept();
    ASSERT_EQ(c.startPollThread(), 0);
    ::send(peer, "x", 1, 0);
    ASSERT_TRUE(wait_until([&] { return c.closes.load() == 1; }));
    ::send(peer, "y", 1, 0);
    // A second close that must not happen cannot be waited for, so the test allows the poll thread
    // some time to react to the second byte.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(c.closes.load(), 1);
    c.disconnect();
    ::close(peer);
}

// A real TLS server (openssl s_server -www) on a free loopback port, with a
// self-signed certificate for IP 127.0.0.1 made at run time.
TEST(ClientSock, TlsSessionReadsPageAndVerifiesCertificate) {
    char tmpl[] = "/tmp/lumen-client-tls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // Holds the settings found on entry and puts them back on every return, failed assertions
    // included. initalClient runs after both fields are restored so that it works from the old
    // values, and the error_code overload keeps the destructor from throwing.
    struct Cleanup {
        std::string dir;
        std::string ca;
        bool verify;
        ~Cleanup() {
            CSSLSocket::s_sClientCa = ca;
            CSSLSocket::s_bClientVerify = verify;
            CSSLSocket::initalClient();
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{dir, CSSLSocket::s_sClientCa, CSSLSocket::s_bClientVerify};
    const std::string key = dir + "/key.pem", cert = dir + "/cert.pem";
    const std::string req = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=lumen-test "
                            "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert +
                            " >/dev/null 2>&1";
    ASSERT_EQ(std::system(req.c_str()), 0);

    // The port is released before the fork because the openssl server has to bind it itself.
    const uint16_t port = closed_port();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        const std::string accept = "127.0.0.1:" + std::to_string(port);
        execlp("openssl", "openssl", "s_server", "-www", "-accept", accept.c_str(), "-cert", cert.c_str(), "-key",
               key.c_str(), static_cast<char*>(nullptr));
        // Reached only when execlp fails. _exit ends the child without running the exit handlers
        // it inherited from the test process.
        _exit(127);
    }
    // Declared after cleanup and so destroyed before it: the server has stopped, and waitpid has
    // collected it, by the time its key and certificate are removed.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            kill(pid, SIGTERM);
            int st;
            waitpid(pid, &st, 0);
        }
    } reaper{pid};
    // The child needs time to start and bind, so connects are retried until one succeeds.
    ASSERT_TRUE(wait_until([&] { return CClientSock::pingTime("127.0.0.1", port, 200) >= 0; }, 10000));

    const std::string servers = "127.0.0.1:" + std::to_string(port);
    struct Case {
        const char* what;
        std::string ca;
        bool verify;
        int connect;
    } cases[] = {
        {"trusted", cert, true, 0},
        {"untrusted", "", true, 102},
        {"unverified", "", false, 0},
    };
    for (const auto& k : cases) {
        CSSLSocket::s_sClientCa = k.ca;
        CSSLSocket::s_bClientVerify = k.verify;
        // Has to follow the two assignments and come before the connect, so that this row's
        // settings apply to the session.
        ASSERT_EQ(CSSLSocket::initalClient(), 0) << k.what;
        TestClient c(true);
        std::string chosen;
        ASSERT_EQ(c.connect(servers, chosen, 3000), k.connect) << k.what;
        if (k.connect != 0) {
            EXPECT_EQ(c.ssl_sock(), nullptr) << k.what;
            c.disconnect();
            continue;
        }
        ASSERT_NE(c.ssl_sock(), nullptr);
        char get[] = "GET / HTTP/1.0\r\n\r\n";
        EXPECT_EQ(c.send(get, static_cast<int>(strlen(get))), 0) << k.what;
        // the server ends the page with its close alert: the bytes read so far
        std::string page;
        for (int i = 0; i < 100; ++i) {
            char buf[65536];
            int len = sizeof(buf);
            int r = c.recv(buf, len, 3000);
            page.append(buf, static_cast<size_t>(len));
            // A full buffer means more may follow; an error or a shorter read ends the page. The
            // loop bound caps it at 100 * 65536 = 6553600 bytes.
            if (r != 0 || len < static_cast<int>(sizeof(buf))) break;
        }
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(page.rfind("HTTP/1.0 200 ok", 0), 0u) << k.what << ": " << page.substr(0, 80);
        c.disconnect();
    }
}
