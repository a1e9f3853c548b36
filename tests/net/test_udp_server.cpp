/*
 * Runs UDP servers on local sockets and drives them with plain client sockets, checking echo,
 * restart, failed starts, size limits, peer filtering, record reuse and exclusive use of a port.
 * Datagrams leave from the test thread and are handled on the server's work threads, so results
 * come back either as a reply the client receives or through counters that the test polls.
 * CollectUdp fills its lists under a mutex before raising its count, so a test waits on the count
 * and then reads the lists. Config values and the UDP black list are process-wide, and the tests
 * that change them set them back for those that follow.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/config.h"
#include "net/address.h"
#include "net/udp_server.h"
#include "tests/support/wait.h"

using namespace Ferrolite;
using test_support::wait_until;

namespace {

// Takes the port in host byte order. Port 0 makes sense for a bind, where the system then picks a
// free port.
sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// a loopback UDP client with a receive time-out
int udp_client() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // After two seconds without a datagram recv gives -1, which the callers turn into an empty
    // string, so a lost reply fails a comparison instead of hanging the run.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

// Returns void because a fatal gtest assertion needs it. A failed send marks the test as failed
// but leaves this helper alone, and the caller carries on.
void send_dgram(int fd, uint16_t port, const std::string& bytes) {
    sockaddr_in a = loopback(port);
    ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)),
              static_cast<ssize_t>(bytes.size()));
}

// Takes the second field of statm, the resident pages, and scales it by the page size: 500 pages
// of 4096 bytes give 2000 KiB. The result is 0 when the file cannot be opened or parsed.
long rss_kib() {
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

class EchoUdp : public CAppUdpServer {
public:
    // The name set here opens the error texts compared below. The handler does not give its record
    // back, in contrast to CollectUdp, which passes false and calls put_cache itself.
    EchoUdp() : CAppUdpServer(true) { set_name("echo udp"); }
    int handleInput(udp_event& ev) override {
        send_to(ev.data, ev.length, ev.peer, 0);
        return 0;
    }
};

// Free-list mode: notes every record and datagram, gives records back at once.
class CollectUdp : public CAppUdpServer {
public:
    CollectUdp() : CAppUdpServer(false) { set_name("collect udp"); }
    int handleInput(udp_event& ev) override {
        {
            // The lock ends before the count is raised and the record returned, so a test that has
            // seen the count can take the lock and find this datagram already listed.
            std::lock_guard<std::mutex> g(lock);
            records.insert(&ev);
            lengths.push_back(ev.length);
            // An empty datagram has no first byte, so firsts can be shorter than lengths.
            if (ev.length) firsts.push_back(ev.data[0]);
            if (keep) kept.push_back(&ev);
        }
        ++received;
        // This has to be the last use of ev, since a returned record may be filled with the next
        // datagram at once.
        if (!keep) put_cache(&ev);
        return 0;
    }
    size_t list_count(size_t i) { return i < m_lists.size() && m_lists[i] ? m_lists[i]->count() : 0; }
    size_t lists() const { return m_lists.size(); }

    // Guards records, lengths, firsts and kept, which work threads write and the test reads;
    // received is atomic so that it can be polled without the lock.
    std::mutex lock;
    // A set of addresses, so its size is the number of distinct records used, however many
    // datagrams passed through them.
    std::set<udp_event*> records;
    std::vector<int> lengths;
    std::vector<char> firsts;
    std::atomic<int> received{0};
    // Plain bool, so it is set before the server starts and left alone while work threads may read
    // it.
    bool keep{false};
    std::vector<udp_event*> kept;
};

}  // namespace

TEST(UdpServer, EchoesDatagramAndStoresSystemPort) {
    EchoUdp srv;
    // Port 0 lets the system choose, and get_port must then give the chosen port rather than the 0
    // asked for.
    ASSERT_EQ(srv.xstart("127.0.0.1", 0, 1), "");
    ASSERT_NE(srv.get_port(), 0);
    int c = udp_client();
    send_dgram(c, srv.get_port(), "ping");
    char buf[64];
    ssize_t n = recv(c, buf, sizeof(buf), 0);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "ping");
    EXPECT_EQ(srv.stop(), "");
    // The conversion to int yields the socket descriptor, which is -1 while the server is stopped.
    EXPECT_EQ(static_cast<int>(srv), -1);
    // can be started again after stop
    ASSERT_EQ(srv.start(1), "");
    // The port is asked for again instead of remembered, so the check does not depend on the
    // restart keeping the same one.
    send_dgram(c, srv.get_port(), "again");
    n = recv(c, buf, sizeof(buf), 0);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "again");
    srv.stop();
    ::close(c);
}

TEST(UdpServer, WorkThreadCountOutsideRangeFailsStartAndCloses) {
    // Both ends are tried: 0 threads would leave nobody reading, and 1001 is over the upper limit.
    // Neither may leave the socket open behind the failed start.
    for (unsigned threads : {0u, 1001u}) {
        EchoUdp srv;
        EXPECT_EQ(srv.xstart("127.0.0.1", 0, threads), "echo udp start udp-server work thread failed!\r\n");
        EXPECT_EQ(static_cast<int>(srv), -1);
        EXPECT_EQ(srv.startWorkThread(threads), -1);
    }
}

TEST(UdpServer, BindConflictReportsErrno) {
    EchoUdp first;
    // Sharing is switched off on both servers so that the second bind has to meet the conflict.
    first.set_reuseport(false);
    ASSERT_EQ(first.xstart("127.0.0.1", 0, 1), "");
    EchoUdp second;
    second.set_reuseport(false);
    EXPECT_EQ(second.xstart("127.0.0.1", first.get_port(), 1),
              "echo udp cannot listen on 127.0.0.1:" + std::to_string(first.get_port()) + ": Address already in use");
    EXPECT_EQ(static_cast<int>(second), -1);
    first.stop();
}

TEST(UdpServer, HundredThousandDatagramsReuseRecordsInFreeListMode) {
    CollectUdp srv;
    ASSERT_EQ(srv.xstart("127.0.0.1", 0, 1), "");
    int c = udp_client();
    sockaddr_in a = loopback(srv.get_port());
    const std::string payload(200, 'd');
    // Up to 256 datagrams of 200 bytes, 51200 bytes of payload, are in flight before the sender
    // waits for the server to catch up.
    const int total = 100000, window = 256;
    // warm up so the first record and the list exist before measuring
    send_dgram(c, srv.get_port(), payload);
    ASSERT_TRUE(wait_until([&] { return srv.received.load() == 1; }));
    const long before = rss_kib();
    // The warm-up datagram counts as sent, so the loop runs to total + 1. The 100000 others go out
    // as 390 full windows and a last one of 160.
    int sent = 1;
    while (sent < total + 1) {
        for (int i = 0; i < window && sent < total + 1; ++i, ++sent)
            sendto(c, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        // pace the sender so loopback does not drop; a loss only shortens the wait
        wait_until([&] { return srv.received.load() >= sent; }, 200);
    }
    const long after = rss_kib();
    // Up to a tenth may be lost, as UDP promises no delivery. Keeping the payloads of 100000
    // datagrams would take about 19 MiB, far over the 4096 KiB of growth allowed below.
    EXPECT_GT(srv.received.load(), total * 9 / 10);
    {
        std::lock_guard<std::mutex> g(srv.lock);
        EXPECT_LE(srv.records.size(), 2u);  // the returned record is taken again
    }
#ifndef __SANITIZE_THREAD__
    // ThreadSanitizer's own bookkeeping grows with every access recorded
    EXPECT_LT(after - before, 4096) << "RSS grew from " << before << " KiB to " << after << " KiB";
#else
    (void)before;
    (void)after;
#endif
    srv.stop();
    ::close(c);
}

TEST(UdpServer, OversizedDatagramIsCountedAndDropped) {
    CollectUdp srv;
    ASSERT_EQ(srv.xstart("127.0.0.1", 0, 1), "");
    int c = udp_client();
    // 1536 bytes is the longest datagram delivered and 1537 the shortest one tried that is
    // dropped. The small one at the end shows that reading goes on after the drops.
    struct Case {
        size_t size;
        char tag;
        bool delivered;
    } cases[] = {{1536, 'a', true}, {1537, 'b', false}, {2000, 'c', false}, {65000, 'd', false}, {10, 'e', true}};
    for (const auto& k : cases) send_dgram(c, srv.get_port(), std::string(k.size, k.tag));
    // Waits for both counters, two delivered and three oversized, so that all five datagrams are
    // accounted for before the lists are read.
    ASSERT_TRUE(wait_until([&] { return srv.received.load() == 2 && srv.oversize_count() == 3; }));
    std::lock_guard<std::mutex> g(srv.lock);
    EXPECT_EQ(srv.lengths, (std::vector<int>{1536, 10}));
    EXPECT_EQ(srv.firsts, (std::vector<char>{'a', 'e'}));
    srv.stop();
    ::close(c);
}

TEST(UdpServer, BlackListedPeerIsDropped) {
    CollectUdp srv;
    ASSERT_EQ(srv.xstart("127.0.0.1", 0, 1), "");
    int c = udp_client();
    // The list belongs to the process, not to this server, so the entry would also hit later tests
    // if it stayed.
    ASSERT_TRUE(add_udp_black("127.0.0.1"));
    send_dgram(c, srv.get_port(), "blocked");
    EXPECT_TRUE(wait_until([&] { return srv.filtered_count() == 1; }));
    black_list empty;
    // Swapping in an empty list lifts the block for the next send and leaves nothing behind for
    // other tests.
    swap_udp4_black(empty);
    send_dgram(c, srv.get_port(), "open");
    EXPECT_TRUE(wait_until([&] { return srv.received.load() == 1; }));
    EXPECT_EQ(srv.filtered_count(), 1u);
    std::lock_guard<std::mutex> g(srv.lock);
    // The 'o' comes from "open"; a 'b' here would mean that "blocked" had reached the handler.
    EXPECT_EQ(srv.firsts, (std::vector<char>{'o'}));
    srv.stop();
    ::close(c);
}

TEST(UdpServer, FreeListBoundsAndRecordsReturnedAfterStop) {
    const int saved = Config::mRtpMaxCount;
    // Caps the free list at two records, so the third one returned below meets a full list.
    Config::mRtpMaxCount = 2;
    CollectUdp srv;
    srv.keep = true;
    ASSERT_EQ(srv.xstart("127.0.0.1", 0, 1), "");
    // Indexes just below and just past the lists must give null rather than touch a list that is
    // not there.
    EXPECT_EQ(srv.get_cache(-1), nullptr);
    EXPECT_EQ(srv.get_cache(static_cast<int>(srv.lists())), nullptr);

    int c = udp_client();
    for (int i = 0; i < 4; ++i) send_dgram(c, srv.get_port(), "x");
    ASSERT_TRUE(wait_until([&] { return srv.received.load() == 4; }));
    std::vector<udp_event*> kept;
    {
        std::lock_guard<std::mutex> g(srv.lock);
        kept = srv.kept;
    }
    ASSERT_EQ(kept.size(), 4u);
    // With a single work thread the records belong to list 0, the index put_cache uses to find
    // where to return them.
    for (udp_event* ev : kept) EXPECT_EQ(ev->thread, 0);
    // a list at capacity deletes instead of growing (leaks would show under ASan)
    srv.put_cache(kept[0]);
    srv.put_cache(kept[1]);
    // The third return finds two records already held, so this one is deleted and the count stays
    // at 2.
    srv.put_cache(kept[2]);
    EXPECT_EQ(srv.list_count(0), 2u);
    srv.stop();
    // after stop there is no list to keep it; an unknown index is deleted too
    srv.put_cache(kept[3]);
    udp_event* stray = safe_new<udp_event>();
    ASSERT_NE(stray, nullptr);
    EXPECT_EQ(stray->mark, -1);
    // No list has this index, so put_cache cannot file the record and has to delete it.
    stray->thread = 0xFFFF;
    srv.put_cache(stray);
    srv.put_cache(nullptr);
    Config::mRtpMaxCount = saved;
    ::close(c);
}

TEST(UdpServer, AcceptMakesConnectedPerPeerSocket) {
    EchoUdp srv;
    srv.set_reuseport(true);  // the per-peer socket shares the server's port
    sockaddr_storage local{}, peer{};
    EXPECT_EQ(srv.accept(local, peer), -1);  // no socket yet
    ASSERT_EQ(srv.xstart("127.0.0.1", 0, 1), "");
    int c = udp_client();
    sockaddr_in ca = loopback(0);
    // Binding to port 0 gives the client a definite loopback address and port, which sock_local
    // can then report as the peer.
    bind(c, reinterpret_cast<sockaddr*>(&ca), sizeof(ca));
    ASSERT_TRUE(str2addr("127.0.0.1", srv.get_port(), local));
    peer = sock_local(c);
    // The new descriptor belongs to the caller, which closes it apart from stopping the server.
    int fd = srv.accept(local, peer);
    ASSERT_GE(fd, 0);
    // A send without a destination works because this socket is connected to the peer.
    ASSERT_EQ(send(fd, "hi", 2, 0), 2);
    char buf[8];
    ssize_t n = recv(c, buf, sizeof(buf), 0);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "hi");
    ::close(fd);
    srv.stop();
    ::close(c);
}

TEST(MulticastServer, ReceivesGroupDatagrams) {
    class Mc : public CMulticastServer {
    public:
        int handleInput(udp_event& ev) override {
            // Counts by length, five bytes as in "group", so stray traffic of another size on the
            // group is ignored.
            if (ev.length == 5) ++got;
            return 0;
        }
        std::atomic<int> got{0};
    } srv;
    EXPECT_EQ(srv.get_name(), "multicast server");
    srv.set_addr("239.255.42.99", 0);
    std::string text = srv.start(1);
    // A host without a multicast route cannot run this test, so that one error skips it while
    // others still fail.
    if (text == "multicast server join multicast group failed!\r\n") GTEST_SKIP() << "no multicast route";
    ASSERT_EQ(text, "");
    int c = socket(AF_INET, SOCK_DGRAM, 0);
    unsigned char loop = 1;
    // Looping on the sending socket is what lets a receiver on the same host get the datagram.
    setsockopt(c, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
    sockaddr_in g{};
    g.sin_family = AF_INET;
    g.sin_port = htons(srv.get_port());
    inet_pton(AF_INET, "239.255.42.99", &g.sin_addr);
    if (sendto(c, "group", 5, 0, reinterpret_cast<sockaddr*>(&g), sizeof(g)) != 5) {
        ::close(c);
        srv.stop();
        GTEST_SKIP() << "multicast send refused";
    }
    EXPECT_TRUE(wait_until([&] { return srv.got.load() == 1; }, 2000));
    srv.stop();
    ::close(c);
}

namespace {

struct Holder {
    const char* what;
    int family;
    const char* addr;
    bool reuseaddr, reuseport;
};

// a UDP socket bound the way the holder says; -1 when the bind fails
int hold_udp(const Holder& h, uint16_t port) {
    int fd = socket(h.family, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    int on = 1, off = 0;
    // Both options must be set before bind, since that is when the kernel decides whether the port
    // may be shared.
    if (h.reuseaddr) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (h.reuseport) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    sockaddr_storage ss{};
    socklen_t len;
    if (h.family == AF_INET6) {
        // With V6ONLY off a socket on "::" also takes the port for IPv4, so it conflicts with IPv4
        // servers as well.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, h.addr, &a->sin6_addr);
        len = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, h.addr, &a->sin_addr);
        len = sizeof(*a);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// a port free on both families now
uint16_t free_udp_port() {
    // Without reuse flags a dual-stack wildcard bind succeeds just where neither family has the
    // port in use. If the bind fails the result is 0, which the caller checks for.
    Holder any{"probe", AF_INET6, "::", false, false};
    int fd = hold_udp(any, 0);
    if (fd < 0) return 0;
    sockaddr_in6 a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin6_port);
}

// Holds the port from a child process until release(); bound() tells
// whether the child's bind worked.
class ChildHolder {
public:
    ChildHolder(const Holder& h, uint16_t port) {
        // The up pipe carries one byte telling whether the child's bind worked. The down pipe
        // carries no data: its closing tells the child to leave.
        int up[2], down[2];
        if (pipe(up) != 0) return;
        if (pipe(down) != 0) {
            ::close(up[0]);
            ::close(up[1]);
            return;
        }
        m_pid = fork();
        // The child must close its own copy of down[1], or its read below would never see the end
        // of the pipe.
        if (m_pid == 0) {
            ::close(up[0]);
            ::close(down[1]);
            const char ok = hold_udp(h, port) >= 0 ? 1 : 0;
            if (write(up[1], &ok, 1) != 1) _exit(1);
            char c;
            // Nothing is written to this pipe, so read blocks until the parent closes its end and
            // then returns 0. The bound socket stays open all that time.
            while (read(down[0], &c, 1) > 0) {
            }
            // Skips the exit handlers and buffered output copied from the parent, which would
            // otherwise run or print twice.
            _exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        m_release = down[1];
        char ok = 0;
        // If the child dies before reporting, read returns 0 since the parent has closed its own
        // write end, and the holder counts as not bound.
        m_bound = m_pid > 0 && read(up[0], &ok, 1) == 1 && ok == 1;
        ::close(up[0]);
    }
    ~ChildHolder() { release(); }
    bool bound() const { return m_bound; }
    void release() {
        // Closing comes before waitpid, as the child exits on this signal and waiting first would
        // never end. Once waitpid returns, the child's socket is gone and the port is free.
        // Resetting both members makes a second call harmless.
        if (m_release >= 0) ::close(m_release);
        m_release = -1;
        if (m_pid > 0) waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid{-1};
    int m_release{-1};
    bool m_bound{false};
};

}  // namespace

// A port any other socket holds is refused, however that socket shares:
// with SO_REUSEPORT or SO_REUSEADDR on both sides the kernel would hand the
// other holder part of the port's datagrams. Once it lets go, the port binds.
TEST(UdpServer, PortHeldElsewhereIsRefusedNotShared) {
    struct Saved {
        // The destructor restores the setting even when a fatal assertion leaves the test early.
        bool v6 = Config::mHasIPv6;
        ~Saved() { Config::mHasIPv6 = v6; }
    } saved;
    const Holder holders[] = {
        {"plain", AF_INET, "0.0.0.0", false, false},
        {"SO_REUSEADDR", AF_INET, "0.0.0.0", true, false},
        {"SO_REUSEPORT", AF_INET, "0.0.0.0", false, true},
        {"both, as an older server bound", AF_INET, "0.0.0.0", true, true},
        {"both, on loopback only", AF_INET, "127.0.0.1", true, true},
        {"both, dual stack", AF_INET6, "::", true, true},
    };
    for (bool v6 : {false, true}) {
        Config::mHasIPv6 = v6;
        for (const Holder& h : holders) {
            for (bool child : {false, true}) {
                SCOPED_TRACE(std::string(h.what) + (v6 ? ", ours dual stack" : ", ours IPv4") +
                             (child ? ", in another process" : ""));
                const uint16_t port = free_udp_port();
                ASSERT_NE(port, 0);
                int fd = -1;
                std::unique_ptr<ChildHolder> other;
                if (child) {
                    // The child is forked before srv exists, so it cannot inherit the server's
                    // socket and keep the port busy by accident.
                    other = std::make_unique<ChildHolder>(h, port);
                    ASSERT_TRUE(other->bound());
                } else {
                    fd = hold_udp(h, port);
                    ASSERT_GE(fd, 0);
                }
                EchoUdp srv;
                EXPECT_EQ(srv.xstart("", port, 1), std::string("echo udp cannot listen on ") + (v6 ? "[::]" : "0.0.0.0") +
                                                       ":" + std::to_string(port) + ": Address already in use");
                EXPECT_EQ(static_cast<int>(srv), -1);
                if (fd >= 0) ::close(fd);
                if (other) other->release();
                // Starts the same object again, so the refused start must also have left the
                // server fit for another try.
                EXPECT_EQ(srv.xstart("", port, 1), "");
                srv.stop();
            }
        }
    }
}
