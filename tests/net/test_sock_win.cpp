// The Winsock side of the shared net code: the UDP receive thread, sends of
// scattered blocks and file ranges, no-wait receives, port checks and the
// interface list.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/platform.h"
#include "net/address.h"
#include "net/listen_socket.h"
#include "net/sock_os.h"
#include "net/udp_server.h"
#include "tests/support/wait.h"

using namespace Ferrolite;
using test_support::wait_until;

namespace {

// Socket calls fail on Windows until WSAStartup has run. The global object does this before main
// starts any test and balances it with WSACleanup at exit.
struct WinsockUp {
    WinsockUp() {
        WSADATA d{};
        WSAStartup(MAKEWORD(2, 2), &d);
    }
    ~WinsockUp() { WSACleanup(); }
} g_winsock;

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// a connected loopback pair: first the client, second the accepted side
std::pair<int, int> tcp_pair() {
    // Binding to port 0 lets the system choose, and local_port reads the choice back for the
    // client. The connection completes in the listen queue, so connect and accept can run one
    // after the other on a single thread.
    int l = int(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback(0);
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(l, 4);
    a = loopback(local_port(l));
    int c = int(socket(AF_INET, SOCK_STREAM, 0));
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    int s = int(accept(l, nullptr, nullptr));
    closesocket(l);
    return {c, s};
}

// Asks for no more than is still missing, so later bytes stay queued on the socket. It gives up
// after 5 s without data, on an error or when the peer closes, and then returns a short string,
// which the callers notice by comparing.
std::string recv_exactly(int fd, size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        if (sock_can_readwrite(fd, false, 5000) != kOkReady) break;
        const int r = recv(fd, buf, int(std::min(sizeof(buf), n - out.size())), 0);
        if (r <= 0) break;
        out.append(buf, size_t(r));
    }
    return out;
}

class RecordingUdp : public CAppUdpServer {
public:
    explicit RecordingUdp(bool single) : CAppUdpServer(single) { set_name("recording udp"); }
    // Runs while the test thread reads the count, hence the lock. The bytes are copied into got
    // before the record is handed back, since a cached record can be filled again. In single mode
    // the one record stays with the server and must not go to the cache.
    int handleInput(udp_event& ev) override {
        {
            std::lock_guard<std::mutex> g(lock);
            got.emplace_back(ev.data, ev.length);
        }
        if (!m_single) put_cache(&ev);
        return 0;
    }
    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return got.size();
    }
    std::mutex lock;
    std::vector<std::string> got;
};

}  // namespace

TEST(UdpWin, OneReceiveThreadDeliversEveryDatagramAndDropsLongerOnes) {
    for (const bool single : {true, false}) {
        SCOPED_TRACE(single ? "single record" : "record per datagram");
        RecordingUdp server(single);
        server.set_addr("127.0.0.1", 0);
        ASSERT_EQ(server.start(4), "");
        const uint16_t port = server.get_port();
        ASSERT_NE(port, 0);
        int c = int(socket(AF_INET, SOCK_DGRAM, 0));
        const sockaddr_in to = loopback(port);
        // an unreachable earlier peer must not fail the server's next receive
        const sockaddr_in gone = loopback(1);
        // Windows reports the port-unreachable reply as a failed receive on the socket that sent
        // the datagram, so this one has to leave from the server's own socket.
        sendto(int(server), "x", 1, 0, reinterpret_cast<const sockaddr*>(&gone), sizeof(gone));
        // One byte over the limit: it must be counted as oversize and never reach handleInput.
        std::string big(udp_event::kMaxDatagram + 1, 'B');
        sendto(c, big.data(), int(big.size()), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        std::string expect;
        for (int i = 0; i < 200; ++i) {
            // The number in front makes each datagram distinct and the filler varies its length.
            // For i = 0 there is no filler, so the first one is just "0", which the check on the
            // front relies on.
            const std::string d = std::to_string(i) + std::string(size_t(i * 7 % udp_event::kMaxDatagram), 'a');
            sendto(c, d.data(), int(d.size()), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            // UDP drops datagrams when the receive buffer is full, so a short pause after every 20
            // gives the server time to catch up.
            if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const std::string edge(udp_event::kMaxDatagram, 'E');
        sendto(c, edge.data(), int(edge.size()), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        // 200 numbered datagrams plus the one of exactly the maximum size; the oversized one is
        // not among them.
        ASSERT_TRUE(wait_until([&] { return server.count() == 201; }, 5000)) << server.count();
        EXPECT_EQ(server.oversize_count(), 1u);
        EXPECT_EQ(server.got.back(), edge);
        EXPECT_EQ(server.got.front(), "0");
        closesocket(c);
        EXPECT_EQ(server.stop(), "");
        EXPECT_EQ(server.stop(), "");  // a second stop does nothing
        // and the server starts again
        ASSERT_EQ(server.start(1), "");
        EXPECT_EQ(server.stop(), "");
    }
}

TEST(SockWin, ScatteredBlocksAndFileRangesArriveWhole) {
    auto [c, s] = tcp_pair();
    ASSERT_GE(c, 0);
    ASSERT_GE(s, 0);
    char a[] = "head-", b[] = "middle-", t[] = "tail";
    // The lengths leave out the terminators, so the total is 5 + 7 + 4 = 16 bytes.
    iovec iov[3] = {{a, 5}, {b, 7}, {t, 4}};
    ASSERT_EQ(os_send_vec(c, iov, 3), 16);
    EXPECT_EQ(recv_exactly(s, 16), "head-middle-tail");

    char path[MAX_PATH] = "", dir[MAX_PATH] = "";
    GetTempPathA(sizeof(dir), dir);
    GetTempFileNameA(dir, "lum", 0, path);
    std::string data(300000, '\0');
    // i * 131 alone would repeat every 256 bytes. Adding i / 977 shifts the pattern as it goes, so
    // a piece sent from the wrong offset is likely to show up in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 131 + i / 977) & 0xFF);
    // In text mode Windows translates line feeds and takes 0x1a as the end of the file. Placed
    // near the start, the two bytes expose a transfer that is not purely binary.
    data[10] = '\n';
    data[11] = '\x1a';
    FILE* f = fopen(path, "wb");
    ASSERT_TRUE(f);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    const int fd = _open(path, _O_RDONLY | _O_BINARY);
    ASSERT_GE(fd, 0);
    // A start other than zero checks that the offset is honoured; 299995 bytes remain to be sent.
    const int64_t from = 5;
    const size_t want = data.size() - 5;
    std::string got;
    // The data may not fit into the socket buffers, so it has to be read while it is being sent or
    // the sender could block for good. s is a structured binding, which lambdas could not capture
    // directly before C++20, so it is copied under the same name.
    std::thread reader([&, s = s] { got = recv_exactly(s, want); });
    size_t sent = 0;
    // A call may send less than asked, so the offset and the remaining size both move on by what
    // was sent.
    while (sent < want) {
        const ssize_t n = os_send_file(c, fd, from + int64_t(sent), want - sent);
        ASSERT_GT(n, 0);
        sent += size_t(n);
    }
    EXPECT_EQ(os_send_file(c, fd, int64_t(data.size()), 10), 0);  // past the end
    reader.join();
    EXPECT_TRUE(got == data.substr(5)) << got.size();
    _close(fd);
    DeleteFileA(path);
    closesocket(c);
    closesocket(s);
}

TEST(SockWin, NoWaitReceivesAndClosedPeers) {
    auto [c, s] = tcp_pair();
    char buf[8];
    // a blocking socket with nothing queued answers at once
    EXPECT_EQ(os_recv_nowait(s, buf, sizeof(buf), false), -1);
    EXPECT_TRUE(sock_would_block(sock_errno()));
    EXPECT_FALSE(sock_is_closed(s));
    // False waits for data to read, and none is queued, so the 30 ms run out. True waits for room
    // to write, which an idle connection has at once.
    EXPECT_EQ(sock_can_readwrite(s, false, 30), kPollTimeout);
    EXPECT_EQ(sock_can_readwrite(s, true, 30), kOkReady);
    send(c, "xyz", 3, 0);
    ASSERT_EQ(sock_can_readwrite(s, false, 2000), kOkReady);
    EXPECT_EQ(os_recv_nowait(s, buf, sizeof(buf), true), 3);  // peeked, still there
    // Unread data must not be mistaken for a closed peer.
    EXPECT_FALSE(sock_is_closed(s));
    // Takes out the three bytes that the peek left behind, so the next receive finds nothing
    // again.
    read_all_data(s);
    EXPECT_EQ(os_recv_nowait(s, buf, sizeof(buf), false), -1);
    closesocket(c);
    // The close reaches the other end a little later, so the state is polled and not checked just
    // once.
    ASSERT_TRUE(wait_until([&] { return sock_is_closed(s); }, 3000));
    EXPECT_TRUE(set_sock_timeout(s, false, 250));
    EXPECT_TRUE(set_sock_nonblocking(s, true));
    EXPECT_FALSE(set_sock_cork(s, true));  // Windows has none
    closesocket(s);
}

TEST(SockWin, PortChecksAndExclusivePorts) {
    // 1 stands for TCP and 2 for UDP, both here and in is_port_used.
    for (const int type : {1, 2}) {
        SCOPED_TRACE(type == 1 ? "tcp" : "udp");
        int h = int(socket(AF_INET, type == 1 ? SOCK_STREAM : SOCK_DGRAM, 0));
        sockaddr_in a = loopback(0);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ASSERT_EQ(bind(h, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        if (type == 1) listen(h, 4);
        const uint16_t port = local_port(h);
        EXPECT_TRUE(is_port_used(port, type));
        // a server socket of ours is refused the held port too
        CListenSocket second("second", type == 1);
        std::string ip;
        const std::string err = second.open(ip, port);
        // open reports failure as text that begins with the service name and the failed step, and
        // success as an empty string.
        EXPECT_EQ(err.rfind("second bind(", 0), 0u) << err;
        closesocket(h);
        EXPECT_FALSE(is_port_used(port, type));
        // ip is both input and output: empty asks for any address, and the address used comes back
        // in it. Clearing it makes the second attempt independent of what the refused one wrote.
        ip.clear();
        EXPECT_EQ(second.open(ip, port), "");
        EXPECT_EQ(ip, "0.0.0.0");
    }
    EXPECT_TRUE(is_port_used(80, 3));  // no such type
}

TEST(SockWin, InterfaceListsAndErrorTexts) {
    std::vector<sockaddr_storage> own;
    os_local_addresses(own);
    bool loop = false;
    for (const auto& s : own)
        if (s.ss_family == AF_INET &&
            reinterpret_cast<const sockaddr_in&>(s).sin_addr.s_addr == htonl(INADDR_LOOPBACK))
            loop = true;
    EXPECT_TRUE(loop) << own.size();
    std::vector<os_card> cards;
    os_interface_ip4(cards);
    // Unlike os_local_addresses, which has to include loopback, the card list must leave it out.
    for (const auto& c : cards) EXPECT_NE(c.addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK)) << c.name;
    EXPECT_FALSE(os_sock_error_text(WSAECONNREFUSED).empty());
    // Even a number that is no real error code must give some text, so a log line is never left
    // without a reason.
    EXPECT_EQ(os_sock_error_text(-12345).empty(), false);
}
