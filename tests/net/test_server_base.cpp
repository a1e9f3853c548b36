/*
 * Runs the listening server, the send and receive helpers and the message objects, mostly over
 * real loopback sockets, and checks return codes, lengths and error texts. Many socket tests start
 * from Pair, which opens a listener, connects to it and keeps the two connected ends once the
 * listener is gone. Length arguments go in as the size asked for and come back as the bytes moved,
 * but they stay as passed when a call times out or rejects its arguments. The IPv6 flag and the
 * write timeout are shared by the process, so tests that change them restore them.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/result.h"
#include "net/address.h"
#include "net/base_sock.h"
#include "net/server_base.h"

using namespace Ferrolite;

namespace {

// A steady clock, so that a change of the system time can't distort the measured waits.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// a bound loopback TCP socket, without address reuse or with both reuse
// options on (another server process listening as older builds did)
int plain_bound(uint16_t& port, bool reuse = false) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    if (reuse) {
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
    socklen_t len = sizeof(a);
    // sin_port was left at zero, so the system picked the port during bind and it has to be read
    // back.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int connect_to(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A connected loopback pair: a = client end, b = accepted end.
struct Pair {
    int a{-1};
    int b{-1};
    // connect can finish before accept is called because the kernel completes the connection in
    // the listen queue, so one thread can do both. Stopping the listener does not touch a
    // connection that was already accepted. If the start fails both ends stay -1, which the tests
    // check before going on.
    Pair() {
        CTcpServer srv;
        srv.set_addr("127.0.0.1", 0);
        if (!srv.start(1).empty()) return;
        a = connect_to(srv.get_port());
        b = accept(srv, nullptr, nullptr);
        srv.stop();
    }
    ~Pair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
};

}  // namespace

TEST(TcpServer, BindConflictNamesServiceAddressAndErrorAndLeavesClosed) {
    uint16_t port = 0;
    int holder = plain_bound(port);
    ASSERT_GE(holder, 0);
    listen(holder, 4);
    uint16_t shared_port = 0;
    int sharer = plain_bound(shared_port, true);
    ASSERT_GE(sharer, 0);
    listen(sharer, 4);

    // held by a socket without port reuse, by one that would share the port
    // (the kernel would split the connections between the two), and by our
    // own listener
    CTcpServer first;
    first.set_name("first server");
    first.set_addr("127.0.0.1", 0);
    ASSERT_EQ(first.start(1), "");
    struct Case {
        uint16_t port;
        // Whether the server under test asks for port sharing. Asking for it must not get past a
        // holder that doesn't share, and not asking must fail even against a holder that does.
        bool reuse;
    } cases[] = {{port, true}, {shared_port, false}, {first.get_port(), false}};
    for (const auto& c : cases) {
        CTcpServer srv;
        srv.set_name("test server");
        if (c.reuse) srv.set_reuseport(true);
        EXPECT_EQ(srv.xstart("127.0.0.1", c.port, 1),
                  "test server cannot listen on 127.0.0.1:" + std::to_string(c.port) + ": Address already in use");
        EXPECT_EQ(static_cast<int>(srv), -1);
    }
    first.stop();
    ::close(holder);
    ::close(sharer);
}

// what a refused start says: the service, where it would listen, why
TEST(ListenFailure, TextShowsAnyAddressOfTheFamilyAndBracketsIPv6) {
    // Reads the flag when constructed and writes it back when the scope ends, so the loop below
    // can set it freely.
    struct Saved {
        bool v6 = Config::mHasIPv6;
        ~Saved() { Config::mHasIPv6 = v6; }
    } saved;
    const struct {
        bool v6;
        const char* ip;
        const char* text;
    } cases[] = {
        {false, "", "rtsp server cannot listen on 0.0.0.0:8554: Address already in use"},
        {true, "", "rtsp server cannot listen on [::]:8554: Address already in use"},
        {false, "192.0.2.7", "rtsp server cannot listen on 192.0.2.7:8554: Address already in use"},
        {true, "2001:db8::1", "rtsp server cannot listen on [2001:db8::1]:8554: Address already in use"},
    };
    for (const auto& c : cases) {
        Config::mHasIPv6 = c.v6;
        EXPECT_EQ(listen_failure_text("rtsp server", c.ip, 8554, "Address already in use"), c.text);
    }
}

TEST(TcpServer, PortZeroTakesSystemPortAndRestartsAfterStop) {
    CTcpServer srv;
    srv.set_name("t");
    srv.set_addr("127.0.0.1", 0);
    ASSERT_EQ(srv.start(1), "");
    uint16_t port = srv.get_port();
    EXPECT_NE(port, 0);
    EXPECT_EQ(srv.random_port(), port);
    int c = connect_to(port);
    EXPECT_GE(c, 0);
    ::close(c);
    EXPECT_EQ(srv.stop(), "");
    EXPECT_EQ(static_cast<int>(srv), -1);
    // the stored port is reused by the next start
    ASSERT_EQ(srv.start(1), "");
    EXPECT_EQ(srv.get_port(), port);
    srv.stop();
}

TEST(TcpServer, UnresolvableAddressFailsToBind) {
    CTcpServer srv;
    srv.set_name("x");
    // Names under .invalid are reserved and never resolve. The reason at the end of the text
    // depends on the system, so only the start is compared: rfind with position 0 is a prefix
    // test.
    std::string text = srv.xstart("no.such.host.invalid", 0, 1);
    EXPECT_EQ(text.rfind("x cannot listen on no.such.host.invalid:0: ", 0), 0u) << text;
    EXPECT_EQ(static_cast<int>(srv), -1);
}

TEST(BaseSock, RecvRejectsBadArgumentsWithoutTouchingSocket) {
    char buf[4];
    struct Case {
        char* buf;
        int len;
    } cases[] = {{nullptr, 4}, {buf, 0}, {buf, -3}};
    // The socket is -1 as well, so getting 1001 means the arguments were judged before the socket
    // was used.
    for (auto c : cases) {
        int len = c.len;
        EXPECT_EQ(CBaseSock::recv(-1, c.buf, len, 100), 1001);
        EXPECT_EQ(len, c.len);
    }
}

TEST(BaseSock, RecvOnSilentPeerGivesUpAfterPollingSteps) {
    Pair p;
    ASSERT_GE(p.b, 0);
    // limit = min(arg, 3000 ms); gives up once steps * 120 exceed it
    struct Case {
        int timeout;
        int expect_ms;
    } cases[] = {{250, 360}, {10000, 3120}};
    for (auto c : cases) {
        char buf[16];
        int len = sizeof(buf);
        int64_t t0 = now_ms();
        EXPECT_EQ(CBaseSock::recv(p.b, buf, len, c.timeout), 112);
        int64_t took = now_ms() - t0;
        EXPECT_EQ(len, 16);
        // The 10 ms below allow for timer rounding, the 1000 ms above for a busy machine.
        EXPECT_GE(took, c.expect_ms - 10) << c.timeout;
        EXPECT_LT(took, c.expect_ms + 1000) << c.timeout;
    }
}

TEST(BaseSock, RecvDataThenPeerClose) {
    Pair p;
    ASSERT_GE(p.a, 0);
    ASSERT_EQ(::send(p.a, "hello", 5, 0), 5);
    // Smaller than the five bytes sent, so the first call fills it with "hel" and the second
    // returns the two bytes left without waiting for a third.
    char buf[3];
    int len = sizeof(buf);
    EXPECT_EQ(CBaseSock::recv(p.b, buf, len, 1000), 0);
    EXPECT_EQ(len, 3);  // never more than asked for
    EXPECT_EQ(std::string(buf, 3), "hel");
    len = sizeof(buf);
    EXPECT_EQ(CBaseSock::recv(p.b, buf, len, 1000), 0);
    EXPECT_EQ(len, 2);
    ::shutdown(p.a, SHUT_WR);
    len = sizeof(buf);
    // The peer's end of stream has its own code, 106, and sets len to 0, unlike a timeout, which
    // gives 112 and leaves len alone.
    EXPECT_EQ(CBaseSock::recv(p.b, buf, len, 1000), 106);
    EXPECT_EQ(len, 0);
}

TEST(BaseSock, SendOnFullSocketWouldBlockOrTimesOut) {
    Pair p;
    ASSERT_GE(p.a, 0);
    // Small buffers on both ends and 8 MiB of data make sure the send can't be taken whole, since
    // nobody reads from b.
    int small = 4096;
    setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(p.b, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    set_sock_nonblocking(p.a, true);
    std::vector<char> big(8 << 20, 'x');

    int len = static_cast<int>(big.size());
    int err = 0;
    // Without waiting, send reports would-block and sets len to the part the kernel did accept, so
    // a caller can go on from there.
    EXPECT_EQ(CBaseSock::send(p.a, big.data(), len, err, false), kWouldBlock);
    EXPECT_GT(len, 0);
    EXPECT_LT(len, static_cast<int>(big.size()));
    EXPECT_EQ(err, EAGAIN);

    int saved = CBaseSock::s_nTimeoutWrite;
    // The value counts in seconds, as the 1000 ms lower bound below shows. The socket is still
    // full from the first send, so this one can only wait and time out.
    CBaseSock::setTimeoutWrite(1);
    len = 1000;
    int64_t t0 = now_ms();
    EXPECT_EQ(CBaseSock::send(p.a, big.data(), len, err, true), 112);
    int64_t took = now_ms() - t0;
    CBaseSock::s_nTimeoutWrite = saved;
    EXPECT_EQ(len, 1000);
    EXPECT_GE(took, 1000);
    EXPECT_LT(took, 3000);
}

TEST(BaseSock, WriteHelpersOnPlainSockets) {
    Pair p;
    ASSERT_GE(p.a, 0);
    int err = 0;
    EXPECT_EQ(send_all(nullptr, p.a, "abcdef", 6, err), 6);
    char buf[6];
    EXPECT_EQ(recv_all(nullptr, p.b, buf, 6), 6u);
    EXPECT_EQ(std::string(buf, 6), "abcdef");

    int len = 3;
    EXPECT_EQ(tcp_send(nullptr, p.b, "xyz", len, err), 0);
    EXPECT_EQ(len, 3);
    iovec v{};
    // A block with a null base and zero length is turned down with 2003.
    EXPECT_EQ(tcp_send(p.b, v, 1), 2003);

    // a reset peer: a failed write, and no signal takes the process down
    linger l{1, 0};
    // Lingering with a zero timeout makes close send a reset in place of the normal end of stream.
    setsockopt(p.a, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    ::close(p.a);
    // Keeps the destructor of Pair from closing the same descriptor number again, which by then
    // could belong to another socket.
    p.a = -1;
    ASSERT_TRUE(CBaseSock::isValidSock(p.b) != 0);
    len = 3;
    int r = 0;
    // A write can still be accepted before the reset has been noticed, so up to three are tried
    // and the loop stops at the first error.
    for (int i = 0; i < 3 && r == 0; ++i) r = tcp_send(nullptr, p.b, "xyz", len, err);
    EXPECT_EQ(r, 104);
    // send_all returns the number of bytes written, so failure shows as 0, whereas tcp_send
    // returns an error code and 0 means success.
    EXPECT_EQ(send_all(nullptr, p.b, "xyz", 3, err), 0);
}

TEST(BaseSock, OpenCloseAndNames) {
    CBaseSock s;
    EXPECT_EQ(static_cast<int>(s), -1);
    EXPECT_EQ(s.close(), 0);  // nothing to close
    ASSERT_EQ(s.open(SOCK_DGRAM, 0), 0);
    EXPECT_GE(static_cast<int>(s), 0);
    sockaddr_storage a{};
    EXPECT_EQ(CBaseSock::getSockName(s, a), 0);
    EXPECT_EQ(a.ss_family, AF_INET);
    // A failed open leaves the object without a socket; the datagram socket it held before is not
    // kept.
    EXPECT_EQ(s.open(12345, 0), -1);
    EXPECT_EQ(static_cast<int>(s), -1);
    errno = 0;
    EXPECT_EQ(CBaseSock::err_str(), "");
    errno = EINVAL;
    EXPECT_EQ(CBaseSock::err_str(), std::string("22: ") + strerror(EINVAL));
}

TEST(BaseSock, InitalCounts) {
    // Something else in the process may already have raised the count, so the checks are relative
    // to its present value.
    int base = CBaseSock::s_nCount.load();
    EXPECT_EQ(CBaseSock::inital(), base + 1);
    EXPECT_EQ(CBaseSock::inital(), base + 2);
    EXPECT_EQ(CBaseSock::unInital(), base + 1);
    EXPECT_EQ(CBaseSock::unInital(), base);
    // The lower bound can only be tried from zero, where one more unInital must stay at 0. With a
    // higher base the extra call would take away someone else's count.
    if (base == 0) {
        EXPECT_EQ(CBaseSock::unInital(), 0);
    }
}

TEST(MsgOB, CopiesOwnBytes) {
    CTCPMsgOB t;
    EXPECT_EQ(t.get_type(), kMsgTcp);
    EXPECT_EQ(t.get_length(), 0u);
    EXPECT_EQ(t.get_data(), nullptr);

    char src[] = "payload";
    EXPECT_EQ(t.set_data(7, src), 1);
    src[0] = 'P';  // the object keeps its own copy
    // The length given was 7, without the terminator, so this also needs the object to put a zero
    // after its copy.
    EXPECT_STREQ(t.get_data(), "payload");
    EXPECT_EQ(static_cast<unsigned long>(t), 7u);

    EXPECT_EQ(t.set_data(3, nullptr), 0);  // left unchanged
    EXPECT_STREQ(static_cast<char*>(t), "payload");

    CUDPMsgOB u;
    EXPECT_EQ(u.get_type(), kMsgUdp);
    u.setPeerAddress(0x7f000001, 5000);
    unsigned int ip = 0;
    unsigned short port = 0;
    u.getPeerAddress(ip, port);
    EXPECT_EQ(ip, 0x7f000001u);
    EXPECT_EQ(port, 5000);
    u = t;
    EXPECT_EQ(u.get_length(), 7u);
    EXPECT_STREQ(u.get_data(), "payload");
    // Assignment copies the bytes into a separate buffer, so either object can be freed or changed
    // without the other.
    EXPECT_NE(u.get_data(), t.get_data());
    // Self-assignment must not release the buffer before copying from it, or the text would be
    // lost.
    u = u;
    EXPECT_STREQ(u.get_data(), "payload");

    // An empty string is valid content and returns 1, unlike the null pointer above, which returns
    // 0 and changes nothing.
    EXPECT_EQ(u.set_data(std::string()), 1);
    EXPECT_EQ(u.get_length(), 0u);
    u.free();
    EXPECT_EQ(u.get_data(), nullptr);
    EXPECT_EQ(u.get_length(), 0u);
}
