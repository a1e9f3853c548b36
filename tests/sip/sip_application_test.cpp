/*
 * Runs SIPApplication against real loopback UDP sockets and the port pool of the global
 * rtmpManager. The fixture moves the configured RTP range to a free block and records how many
 * entries the pool then gives out, so a test can show that a release returned what was taken.
 * Tests start an application, read its port, send hand-built datagrams to it and look at the
 * queue, the counters or the pool. Reception is asynchronous, so results are polled with a limit
 * and not read straight after a send.
 */
#include "core/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <random>
#include <thread>
#include <vector>

#include "core/config.h"
#include "rtmp/rtmp_manager.h"
#include "sip/sip_application.h"

namespace {

// The member initialisers copy the global settings when the object is built and the destructor
// writes them back. Held as a fixture member, it restores them even when an ASSERT leaves SetUp or
// a test early.
struct Saved {
    uint16_t lo = Config::mRtpMinPort, hi = Config::mRtpMaxPort;
    std::string live = Config::mAppLive, nat = Config::mNatRtp;
    ~Saved() {
        Config::mRtpMinPort = lo;
        Config::mRtpMaxPort = hi;
        Config::mAppLive = live;
        Config::mNatRtp = nat;
    }
};

// Binds to the wildcard address, since a{} leaves sin_addr zero. The caller owns the returned
// descriptor and must close it; -1 means the bind failed, for instance because the port is in use.
int bind_udp(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Looks for n consecutive bindable ports starting at an even one between 40000 and 55998. The
// candidate ports are held together while the run is tested, then closed so that the application
// can bind them. Seeding with the process id makes test processes running side by side try
// different blocks. Returns 0 after 200 failed tries.
uint16_t free_range(int n) {
    std::mt19937 rng(static_cast<unsigned>(getpid()) * 7u + 3u);
    for (int t = 0; t < 200; ++t) {
        const uint16_t base = static_cast<uint16_t>(40000 + 2 * (rng() % 8000));
        std::vector<int> fds;
        bool ok = true;
        for (int i = 0; i < n && ok; ++i) {
            int fd = bind_udp(static_cast<uint16_t>(base + i));
            ok = fd >= 0;
            if (ok) fds.push_back(fd);
        }
        for (int fd : fds) ::close(fd);
        if (ok) return base;
    }
    return 0;
}

// Counts by draining the pool until get_port() gives 0, then puts the ports back in the order they
// came. Ports held by a running application are missing from the count, which is how the tests
// detect a leak.
size_t free_in_pool() {
    std::vector<uint16_t> taken;
    for (uint16_t p = rtmpManager.get_port(); p != 0; p = rtmpManager.get_port()) taken.push_back(p);
    for (uint16_t p : taken) rtmpManager.put_port(p);
    return taken.size();
}

class SipApp : public ::testing::Test {
protected:
    void SetUp() override {
        base = free_range(16);
        ASSERT_NE(base, 0);
        Config::mRtpMinPort = base;
        // The range is inclusive, so 16 ports make eight pairs of an even RTP port and the odd
        // RTCP port above it.
        Config::mRtpMaxPort = static_cast<uint16_t>(base + 15);
        Config::mAppLive = "live";
        // The count of this first drain is dropped: only the second one, taken after the pool has
        // been emptied and refilled under the new range, serves as the baseline.
        free_in_pool();
        all = free_in_pool();
        ASSERT_GE(all, 3u);
    }
    Saved saved;
    uint16_t base{0};
    size_t all{0};
};

const char* kOffer =
    "v=0\r\no=34020000002000000001 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=video 30000 RTP/AVP 96\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\ny=0100000001\r\n";

// Two applications share one URL. The first becomes the publisher; the second gets none but still
// holds a port and does not count as timed out. After both are released the pool must be back at
// its baseline.
TEST_F(SipApp, PublisherPortsAndRelease) {
    const std::string url = "rtmp://3402000000/live/gbchan1";
    SIPApplication a;
    a.inital(url);
    ASSERT_NE(a.publisher(), nullptr);
    EXPECT_TRUE(rtmpManager.has_publisher(url));
    const uint16_t port = a.get_rtp_port();
    EXPECT_NE(port, 0);
    EXPECT_EQ(port % 2, 0);
    EXPECT_FALSE(a.timeout());

    // the same channel twice: no second publisher, ports all the same
    SIPApplication b;
    b.inital(url);
    EXPECT_EQ(b.publisher(), nullptr);
    EXPECT_NE(b.get_rtp_port(), 0);
    EXPECT_FALSE(b.timeout());
    b.unInital(url);

    EXPECT_TRUE(a.set_sdp_text(kOffer, "127.0.0.1"));
    EXPECT_EQ(a.get_sdp().s_line.values.size(), 1u);
    EXPECT_EQ(a.get_sdp().s_line.get_value(0ul), "Play");
    // Text that does not parse is reported by the return value, after a valid offer was already
    // accepted on the same object.
    EXPECT_FALSE(a.set_sdp_text("garbage\r\n", "127.0.0.1"));

    // Release clears the port to 0, gives it back to the pool and frees the URL for another
    // publisher.
    a.unInital(url);
    EXPECT_EQ(a.get_rtp_port(), 0);
    EXPECT_EQ(free_in_pool(), all);
    EXPECT_FALSE(rtmpManager.has_publisher(url));
}

#ifndef _WIN32
// voluntary context switches of this process's ingest threads
long ingest_wakeups() {
    long n = 0;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(t.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // Threads are picked by name, so renaming the ingest thread would make the sum 0 and let
        // the idle test pass without measuring anything. A thread that ends during the walk yields
        // an empty name and is skipped.
        if (name != "swap:in") continue;
        std::ifstream status(t.path() / "status");
        // Requiring the match at position 0 keeps out the nonvoluntary_ctxt_switches line. The
        // label is 24 characters long, and atol skips the blank space before the number.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n += std::atol(line.c_str() + 24);
    }
    return n;
}

// A channel whose media has not come (or has paused) leaves its ingest thread asleep.
TEST_F(SipApp, IdleChannelDoesNotPoll) {
    const std::string url = "rtmp://3402000000/live/gbidle";
    SIPApplication a;
    a.inital(url);
    ASSERT_NE(a.get_rtp_port(), 0);
    // Lets the thread finish starting up, so that its first wake-ups fall before the baseline and
    // not into the measured second.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = ingest_wakeups();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long woke = ingest_wakeups() - before;
    // polling every few milliseconds wakes hundreds of times a second
    EXPECT_LT(woke, 40);
    a.unInital(url);
}
#endif

// an RTP datagram carrying a pack header and a program stream map whose
// one video stream has `type`
std::vector<unsigned char> psm_datagram(int type) {
    // Builds 12 + 14 + 24 = 50 bytes in one datagram. The type byte is the only one that differs
    // between calls.
    std::vector<unsigned char> d = {0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
    const unsigned char pack[] = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0, 3, 0xF8};
    d.insert(d.end(), pack, pack + sizeof pack);
    const unsigned char map[] = {0, 0, 1, 0xBC, 0, 18, 0xE0, 0xFF, 0, 0, 0, 8,
                                 static_cast<unsigned char>(type), 0xE0, 0, 0, 0x90, 0xC0, 0, 0, 0, 0, 0, 0};
    d.insert(d.end(), map, map + sizeof map);
    return d;
}

// Sends one stream map for each case. Type 0x1B must leave refused_video() at 0 and the channel
// alive; type 0x24 must be reported as itself and make timeout() true. Both cases use the same
// URL, so the first application has to release it before the second starts.
TEST_F(SipApp, VideoOtherThanH264IsRefusedAndCountsAsIdle) {
    struct Case {
        int type;
        int refused;
    } cases[] = {{0x1B, 0}, {0x24, 0x24}};
    for (const auto& k : cases) {
        const std::string url = "rtmp://3402000000/live/gbcodec";
        SIPApplication a;
        a.inital(url);
        const std::vector<unsigned char> d = psm_datagram(k.type);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(a.get_rtp_port());
        inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
        ::close(fd);
        // Waits up to one second for a refusal. In the accepted case the value is already 0 and
        // the loop ends at once, so the sleep after it is what gives a wrong refusal time to show.
        for (int i = 0; i < 200 && a.refused_video() != k.refused; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(a.refused_video(), k.refused) << k.type;
        EXPECT_EQ(a.timeout(), k.refused != 0) << k.type;
        a.unInital(url);
    }
}

// The URL ends after the slash with no stream name. That yields no publisher, yet a port is still
// taken, and unInital() must return it all the same.
TEST_F(SipApp, BadUrlStillHoldsPorts) {
    const std::string url = "rtmp://3402000000/live/";
    SIPApplication a;
    a.inital(url);
    EXPECT_EQ(a.publisher(), nullptr);
    EXPECT_NE(a.get_rtp_port(), 0);
    a.unInital(url);
    EXPECT_EQ(free_in_pool(), all);
}

// Covers three states of the range: no pair usable, exactly one usable, and a pool with nothing
// left. start_udp() has to give up in the first and last, and pairs it tried and rejected must
// return to the pool.
TEST_F(SipApp, RtcpTakenGivesFreshPairAndEmptyPoolNoPort) {
    // every RTCP port of the range held elsewhere: bounded, port 0, all back
    std::vector<int> held;
    // Takes the odd ports base + 1, base + 3 up to base + 15 and leaves the even ones free, so
    // only the RTCP half of a pair can fail to bind.
    for (int i = 0; i < 8; ++i) held.push_back(bind_udp(static_cast<uint16_t>(base + 2 * i + 1)));
    {
        SIPApplication none;
        EXPECT_FALSE(none.start_udp());
        EXPECT_EQ(none.get_rtp_port(), 0);
    }
    EXPECT_EQ(free_in_pool(), all);
    // one RTCP port freed: that pair is the one taken
    ::close(held[3]);
    {
        SIPApplication a;
        EXPECT_TRUE(a.start_udp());
        // held[3] was base + 2 * 3 + 1 = base + 7, so the matching RTP port is base + 6. The pool
        // is then short by one entry, not two: an entry stands for the whole pair.
        EXPECT_EQ(a.get_rtp_port(), base + 6);
        EXPECT_EQ(free_in_pool(), all - 1);
        a.stop_udp();
    }
    // Index 3 is already closed. Closing it again could hit an unrelated descriptor that has since
    // been given the same number.
    for (size_t i = 0; i < held.size(); ++i)
        if (i != 3) ::close(held[i]);
    EXPECT_EQ(free_in_pool(), all);

    // Drained by hand because free_in_pool() would put the ports straight back, and the
    // application must meet an empty pool.
    std::vector<uint16_t> taken;
    for (uint16_t p = rtmpManager.get_port(); p != 0; p = rtmpManager.get_port()) taken.push_back(p);
    SIPApplication dry;
    EXPECT_FALSE(dry.start_udp());
    EXPECT_EQ(dry.get_rtp_port(), 0);
    for (uint16_t p : taken) rtmpManager.put_port(p);
}

// sends one datagram of `size` bytes from ip:port (0: any) to the loopback port
void send_from(const char* ip, uint16_t from_port, uint16_t to, uint16_t seq, size_t size = 40) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    // Repeated calls bind the same from_port with a new socket; address reuse helps that succeed.
    // To the receiver they look like one sender, because address and port stay the same.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_port = htons(from_port);
    inet_pton(AF_INET, ip, &src.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(to);
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    // The sequence number goes in high byte first. The buffer holds 64 bytes, so size must not be
    // larger.
    unsigned char rtp[64] = {0x80, 96, static_cast<unsigned char>(seq >> 8), static_cast<unsigned char>(seq)};
    sendto(fd, rtp, size, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    ::close(fd);
}

// Binding to port 0 lets the kernel choose; getsockname() then tells which port it was. The socket
// is closed so that send_from() can bind the number itself.
uint16_t free_udp_port() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The stray datagram comes first in both cases. Without a known device address the device must
// still win the port by going on sending; with one, set through allow_source(), the other host
// must not take it.
TEST_F(SipApp, StrayFirstDatagramDoesNotKeepThePortFromTheDevice) {
    struct Case {
        const char* name;
        const char* stray_ip;
        bool allow_device;  // the device's address is known
    } cases[] = {
        {"stray from the device's host, other socket", "127.0.0.1", false},
        {"stray from another host", "127.0.0.2", true},
    };
    for (const auto& k : cases) {
        SIPApplication a;
        a.set_udp(false);  // nothing drains: the queue shows what was kept
        ASSERT_TRUE(a.start_udp());
        if (k.allow_device) a.allow_source("127.0.0.1");
        const uint16_t port = a.get_rtp_port();
        const uint16_t device = free_udp_port();
        send_from(k.stray_ip, 0, port, 1, 16);
        // the device streams at 25 packets a second, its first packets right behind the stray one
        size_t queued = 0;
        // Asks for ten queued packets out of at most 75 sent over about 1.5 seconds, so packets
        // lost while the port changes over do not fail the test.
        for (int i = 0; i < 75 && queued < 10; ++i) {
            send_from("127.0.0.1", device, port, static_cast<uint16_t>(100 + i));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            queued = a.rtp_server().getParse().queued();
        }
        EXPECT_GE(queued, 10u) << k.name;
        a.stop_udp();
    }
}

// Without allow_source(), the first sender heard owns the port and a datagram from another address
// is counted as refused.
TEST_F(SipApp, SecondSourceIsNotHeard) {
    SIPApplication a;
    a.set_udp(false);  // nothing drains: the queue shows what was kept
    ASSERT_TRUE(a.start_udp());
    const uint16_t port = a.get_rtp_port();
    // Hides the function of the same name. It binds no fixed port, so each call comes from one the
    // kernel picks.
    auto send_from = [&](const char* ip, uint16_t seq) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &src.sin_addr);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
        unsigned char rtp[40] = {0x80, 96, static_cast<unsigned char>(seq >> 8), static_cast<unsigned char>(seq)};
        sendto(fd, rtp, sizeof rtp, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
        ::close(fd);
    };
    send_from("127.0.0.1", 1);
    // The second datagram may go out only once the first is queued, otherwise the order of arrival
    // would not be certain.
    for (int i = 0; i < 200 && a.rtp_server().getParse().queued() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(a.rtp_server().getParse().queued(), 1u);
    send_from("127.0.0.2", 2);
    // Waiting for the refusal counter proves that the second datagram arrived. An unchanged queue
    // alone could just mean it was still on its way.
    for (int i = 0; i < 200 && a.rtp_server().refused() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(a.rtp_server().refused(), 1u);
    EXPECT_EQ(a.rtp_server().getParse().queued(), 1u);
    a.stop_udp();
}

}  // namespace
