#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "core/config.h"
#include "net/address.h"
#include "rtp/rtp_udp_server.h"
#include "tests/rtp/rtp_packet_util.h"
#include "tests/rtp/udp_test_util.h"
#include "tests/support/wait.h"

using namespace Ferrolite;
using test_support::wait_until;

namespace {

// A peer's receiver: claims datagrams whose first byte is its tag.
struct Receiver {
    explicit Receiver(char t) : tag(t) {}
    char tag;
    std::mutex lock;
    std::vector<std::string> got;
    std::atomic<int> probes{0};
    rtp_callback0 callback() {
        rtp_callback0 cb;
        cb.fn = [this](udp_event& ev, bool probe) {
            if (probe) {
                ++probes;
                if (ev.length == 0 || ev.data[0] != tag) return 1;
            }
            std::lock_guard<std::mutex> g(lock);
            got.emplace_back(ev.data, ev.length);
            return 0;
        };
        return cb;
    }
    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return got.size();
    }
};

struct Port {
    explicit Port(bool callback) : srv(callback) {}
    bool start() { return srv.xstart("127.0.0.1", 0, 1).empty(); }
    ~Port() { srv.stop(); }
    RTPUdpServer srv;
};

}  // namespace

TEST(RtpUdpServer, PeersBindToTheCallbackThatClaims) {
    Port p(true);
    Receiver a('A'), b('B');
    p.srv.add_rtp_callback(1, a.callback());
    p.srv.add_rtp_callback(2, b.callback());
    ASSERT_TRUE(p.start());
    int pa = udptest::client(), pb = udptest::client(), stranger = udptest::client();
    udptest::send(pa, p.srv.get_port(), "A-first");
    ASSERT_TRUE(wait_until([&] { return a.count() == 1; }));
    EXPECT_EQ(p.srv.bound_count(), 1u);
    // bound: later datagrams from A go to a whatever they hold
    udptest::send(pa, p.srv.get_port(), "B-looking but from A");
    ASSERT_TRUE(wait_until([&] { return a.count() == 2; }));
    EXPECT_EQ(b.count(), 0u);
    // B is offered only to the callback still unbound
    int before = a.probes.load();
    udptest::send(pb, p.srv.get_port(), "B-first");
    ASSERT_TRUE(wait_until([&] { return b.count() == 1; }));
    EXPECT_EQ(a.probes.load(), before);
    // nobody left to claim a third sender: dropped
    udptest::send(stranger, p.srv.get_port(), "A-stranger");
    udptest::send(pa, p.srv.get_port(), "A-sync");
    ASSERT_TRUE(wait_until([&] { return a.count() == 3; }));
    EXPECT_EQ(a.got.back(), "A-sync");
    EXPECT_EQ(b.count(), 1u);
    close(pa);
    close(pb);
    close(stranger);
}

TEST(RtpUdpServer, ReRegisterAndDeleteDropBinding) {
    Port p(true);
    Receiver a('A');
    p.srv.add_rtp_callback(7, a.callback());
    ASSERT_TRUE(p.start());
    int pa = udptest::client();
    udptest::send(pa, p.srv.get_port(), "A1");
    ASSERT_TRUE(wait_until([&] { return a.count() == 1; }));
    // registering the key again: the sender must be claimed again
    p.srv.add_rtp_callback(7, a.callback());
    EXPECT_EQ(p.srv.bound_count(), 0u);
    EXPECT_EQ(p.srv.registered_count(), 1u);
    int probes = a.probes.load();
    udptest::send(pa, p.srv.get_port(), "A2");
    ASSERT_TRUE(wait_until([&] { return a.count() == 2; }));
    EXPECT_EQ(a.probes.load(), probes + 1);
    // deleted: no more delivery from its sender
    p.srv.del_rtp_callback(7);
    p.srv.del_rtp_callback(99);  // unknown: nothing changes
    EXPECT_EQ(p.srv.bound_count(), 0u);
    EXPECT_EQ(p.srv.registered_count(), 0u);
    udptest::send(pa, p.srv.get_port(), "A3");
    Receiver sync('S');
    p.srv.add_rtp_callback(8, sync.callback());
    int ps = udptest::client();
    udptest::send(ps, p.srv.get_port(), "S");
    ASSERT_TRUE(wait_until([&] { return sync.count() == 1; }));
    EXPECT_EQ(a.count(), 2u);
    close(pa);
    close(ps);
}

TEST(RtpUdpServer, QueueModeEchoesOnlyTheExpectedPeerRateLimited) {
    Port p(false);
    p.srv.getParse().setproxy(true);
    p.srv.getParse().seth264(96);
    ASSERT_TRUE(p.start());
    int peer = udptest::client(), spoof = udptest::client();
    sockaddr_storage pa{};
    ASSERT_TRUE(str2addr_any("127.0.0.1", udptest::port_of(peer), pa));
    p.srv.set_peer(pa);
    udptest::send(peer, p.srv.get_port(), "ping");
    EXPECT_EQ(udptest::recv(peer), "ping");
    // at once again: within the interval, no echo
    udptest::send(peer, p.srv.get_port(), "ping");
    EXPECT_EQ(udptest::recv(peer), "");
    // another source, for instance a second port of ours, is never answered
    udptest::send(spoof, p.srv.get_port(), "pong");
    EXPECT_EQ(udptest::recv(spoof), "");
    // an oversize datagram is refused, not echoed, not queued
    udptest::send(peer, p.srv.get_port(), std::string(1501, 'x'));
    udptest::send(peer, p.srv.get_port(), rtptest::rtp(96, 1, 0, "\x65xx"));
    ASSERT_TRUE(wait_until([&] { return p.srv.getParse().queued() == 1; }));
    EXPECT_EQ(udptest::recv(peer), "");
    udp_event* ev = p.srv.getParse().get_data();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->length, 15);
    p.srv.getParse().put_data(ev);
    close(peer);
    close(spoof);
}

TEST(RtpUdpServer, QueueModeLearnsPeerFromFirstRtp) {
    Port p(false);
    p.srv.getParse().setproxy(true);
    p.srv.getParse().seth264(96);
    ASSERT_TRUE(p.start());
    int peer = udptest::client(), other = udptest::client();
    udptest::send(other, p.srv.get_port(), "ka");  // before any RTP: nobody is expected
    EXPECT_EQ(udptest::recv(other), "");
    udptest::send(peer, p.srv.get_port(), rtptest::rtp(96, 1, 0, "\x65xx"));
    ASSERT_TRUE(wait_until([&] { return p.srv.getParse().queued() == 1; }));
    udptest::send(peer, p.srv.get_port(), "ka");
    EXPECT_EQ(udptest::recv(peer), "ka");
    udptest::send(other, p.srv.get_port(), "ka");
    EXPECT_EQ(udptest::recv(other), "");
    close(peer);
    close(other);
}

#ifndef _WIN32
namespace {

// Datagrams of the given sizes, each filled with its index, as sendmmsg takes
// them on a connected socket.
struct Batch {
    explicit Batch(const std::vector<size_t>& sizes) : bufs(sizes.size()), iov(sizes.size()), msg(sizes.size()) {
        for (size_t i = 0; i < sizes.size(); ++i) {
            bufs[i].assign(sizes[i], static_cast<char>('a' + i % 26));
            iov[i] = {bufs[i].data(), bufs[i].size()};
            msg[i] = mmsghdr{};
            msg[i].msg_hdr.msg_iov = &iov[i];
            msg[i].msg_hdr.msg_iovlen = 1;
        }
    }
    std::vector<std::string> bufs;
    std::vector<iovec> iov;
    std::vector<mmsghdr> msg;
};

// A datagram socket pair whose receive queue fills after a few datagrams,
// the way a busy NIC fills a UDP socket's send buffer.
struct Pair {
    Pair() {
        ok = socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fd) == 0;
        const int small = 16384;
        if (ok) setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    }
    ~Pair() {
        if (ok) close(fd[0]), close(fd[1]);
    }
    std::vector<std::string> drain() {
        std::vector<std::string> got;
        char b[65536];
        for (ssize_t n; (n = recv(fd[1], b, sizeof(b), MSG_DONTWAIT)) >= 0;) got.emplace_back(b, static_cast<size_t>(n));
        return got;
    }
    bool ok{false};
    int fd[2]{-1, -1};
};

}  // namespace

// A full socket is waited on, not given up after a few tries; a datagram the
// kernel refuses costs only itself.
TEST(UdpSendBatch, WaitsForRoomAndSkipsRefusedDatagrams) {
    const size_t kTooBig = 40000;  // over the small send buffer: EMSGSIZE
    struct Case {
        const char* name;
        std::vector<size_t> sizes;
        std::vector<size_t> want;  // indexes of the datagrams that arrive
    };
    std::vector<Case> cases;
    cases.push_back({"300 into a queue of a few", std::vector<size_t>(300, 1000), {}});
    cases.push_back({"one refused in the middle", {100, 200, kTooBig, 300, 400}, {0, 1, 3, 4}});
    cases.push_back({"refused first and last", {kTooBig, 100, kTooBig}, {1}});
    for (size_t i = 0; i < 300; ++i) cases[0].want.push_back(i);
    for (const Case& c : cases) {
        Pair p;
        ASSERT_TRUE(p.ok) << c.name;
        Batch b(c.sizes);
        std::vector<std::string> got;
        std::atomic<bool> done{false};
        // a reader slower than the sender: the queue holds ten datagrams
        std::thread reader([&] {
            char buf[65536];
            for (;;) {
                const bool last = done.load();
                pollfd pf{p.fd[1], POLLIN, 0};
                if (poll(&pf, 1, 1) > 0) {
                    const ssize_t n = recv(p.fd[1], buf, sizeof(buf), MSG_DONTWAIT);
                    if (n >= 0) got.emplace_back(buf, static_cast<size_t>(n));
                    continue;
                }
                if (last) break;
            }
        });
        // a bound no loaded machine reaches: the case is the waiting, not its length
        const unsigned taken = udp_send_batch(p.fd[0], b.msg.data(), static_cast<unsigned>(b.msg.size()), 10000);
        done.store(true);
        reader.join();
        EXPECT_EQ(taken, c.want.size()) << c.name;
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k], b.bufs[c.want[k]]) << c.name << " #" << k;
    }
}

TEST(UdpSendBatch, NobodyReadingGivesUpAfterTheBound) {
    Pair p;
    ASSERT_TRUE(p.ok);
    Batch b(std::vector<size_t>(64, 1000));
    const unsigned taken = udp_send_batch(p.fd[0], b.msg.data(), 64, 20);
    EXPECT_GT(taken, 0u);
    EXPECT_LT(taken, 64u);
    // what it counts is what the socket holds, first ones first
    const std::vector<std::string> got = p.drain();
    ASSERT_EQ(got.size(), taken);
    for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k], b.bufs[k]) << k;
}

namespace {

bool is_train(const msghdr& m) {
    if (!m.msg_control) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), c))
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) return true;
    return false;
}

// The kernel in the tests' place: counts the trains it is handed and, when
// told to, refuses them with the given error: EIO as a kernel or device
// without segmentation would, EINVAL as for segments over the path's size.
std::atomic<int> g_trainsTaken{0};
std::atomic<int> g_refuseTrains{0};
int test_sendmmsg(int fd, mmsghdr* msg, unsigned count, int flags) {
    if (g_refuseTrains.load()) {
        // as the kernel: the messages before the first train go, the train
        // fails the call only when it comes first
        unsigned first = 0;
        while (first < count && !is_train(msg[first].msg_hdr)) ++first;
        if (first == 0 && count) {
            errno = g_refuseTrains.load();
            return -1;
        }
        count = first;
    }
    const int r = ::sendmmsg(fd, msg, count, flags);
    for (int k = 0; k < r; ++k) g_trainsTaken += is_train(msg[k].msg_hdr) ? 1 : 0;
    return r;
}

struct KernelScope {
    explicit KernelScope(int refuse) {
        g_trainsTaken = 0;
        g_refuseTrains = refuse;
        udp_set_sendmmsg(&test_sendmmsg);
        udp_set_gso_enabled(true);
    }
    ~KernelScope() {
        udp_set_sendmmsg(nullptr);
        udp_set_gso_enabled(true);
    }
};

std::atomic<int> g_flushes{0};
std::atomic<int> g_seenAtFlush{0};
std::atomic<int> g_seen{0};
void count_flush() {
    ++g_flushes;
    g_seenAtFlush = g_seen.load();
}

}  // namespace

// Messages of several segments to one receiver leave as the very datagrams
// they carry, in order; refused by the kernel, the same datagrams leave one
// by one, and segmentation stays off only where the kernel cannot do it at
// all: a train over one path's size leaves the others' trains as they are.
TEST(UdpSendTrains, ArriveAsTheSameDatagramsAlsoWhenRefused) {
    struct Case {
        const char* name;
        std::vector<std::vector<size_t>> messages;  // each one's datagram sizes
        int refuse;  // the error trains meet, 0 for none
        int trains;  // that the kernel takes as trains
        bool gso_after;
    } cases[] = {
        {"equal, the last shorter", {{1200, 1200, 1200, 700}}, 0, 1, true},
        {"trains and plain ones mixed", {{900}, {1210, 1210}, {80}, {1000, 1000, 1000}}, 0, 2, true},
        {"64 segments", {std::vector<size_t>(64, 900)}, 0, 1, true},
        {"no segmentation in the kernel", {{1200, 1200, 700}, {50}, {1100, 1100}}, EIO, 0, false},
        {"segments over the path's size", {{1200, 1200, 700}, {50}, {1100, 1100}}, EINVAL, 0, true},
    };
    for (const Case& c : cases) {
        KernelScope kernel(c.refuse);
        const int rx = udptest::client(1000);
        const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        int big = 1 << 20;
        setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        sockaddr_in to = udptest::loopback(udptest::port_of(rx));
        std::vector<std::string> want;
        for (const auto& m : c.messages)
            for (size_t size : m) want.emplace_back(size, static_cast<char>('a' + want.size() % 26));
        std::vector<iovec> iov(want.size());
        std::vector<mmsghdr> msg(c.messages.size());
        struct ctl {
            alignas(cmsghdr) char b[kUdpSegmentControlSize];
        };
        std::vector<ctl> control(c.messages.size());
        size_t at = 0;
        for (size_t k = 0; k < c.messages.size(); ++k) {
            msghdr& h = msg[k].msg_hdr;
            h.msg_name = &to;
            h.msg_namelen = sizeof to;
            h.msg_iov = &iov[at];
            h.msg_iovlen = c.messages[k].size();
            for (size_t q = 0; q < c.messages[k].size(); ++q, ++at) iov[at] = {&want[at][0], want[at].size()};
            if (c.messages[k].size() > 1) {
                h.msg_control = control[k].b;
                h.msg_controllen =
                    udp_segment_control(static_cast<uint16_t>(c.messages[k][0]), control[k].b, sizeof(control[k].b));
                ASSERT_GT(h.msg_controllen, 0u) << c.name;
            }
        }
        EXPECT_EQ(udp_send_trains(tx, msg.data(), static_cast<unsigned>(msg.size())), want.size()) << c.name;
        EXPECT_EQ(g_trainsTaken.load(), c.trains) << c.name;
        EXPECT_EQ(udp_gso_enabled(), c.gso_after) << c.name;
        char buf[65536];
        for (size_t k = 0; k < want.size(); ++k) {
            const ssize_t n = ::recv(rx, buf, sizeof buf, 0);
            ASSERT_GE(n, 0) << c.name << " #" << k;
            EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), want[k]) << c.name << " #" << k;
        }
        EXPECT_LT(::recv(rx, buf, sizeof buf, MSG_DONTWAIT), 0) << c.name << ": nothing more";
        close(rx);
        close(tx);
    }
}

// What a callback holds back leaves when its thread's drain ends, once for
// the datagrams of that drain; the drain names the port's socket.
TEST(RtpUdpServer, HeldDatagramsLeaveWhenTheDrainEnds) {
    Port p(true);
    ASSERT_TRUE(p.start());
    g_flushes = 0;
    g_seen = 0;
    std::atomic<int> drained_fd{-2};
    rtp_callback0 cb;
    cb.fn = [&](udp_event&, bool) {
        udp_drain& d = udp_thread_drain();
        drained_fd = d.fd;
        ++g_seen;
        d.pending = &count_flush;
        return 0;
    };
    p.srv.add_rtp_callback(1, cb);
    const int peer = udptest::client();
    udptest::send(peer, p.srv.get_port(), "one");
    ASSERT_TRUE(wait_until([] { return g_flushes.load() == 1; }));
    EXPECT_EQ(g_seenAtFlush.load(), 1);
    EXPECT_EQ(drained_fd.load(), static_cast<int>(p.srv));
    udptest::send(peer, p.srv.get_port(), "two");
    ASSERT_TRUE(wait_until([] { return g_flushes.load() == 2; }));
    EXPECT_EQ(g_seenAtFlush.load(), 2);
    // outside a drain nothing is held
    EXPECT_EQ(udp_thread_drain().fd, -1);
    p.srv.del_rtp_callback(1);
    close(peer);
}
#endif
