#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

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
