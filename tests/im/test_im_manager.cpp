// The service's start and stop, and connections named by ids that are never
// handed out twice, over loopback sockets.
#include "core/platform.h"
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "core/thread_pool_manager.h"
#include "im/im_manager.h"
#include "im/im_result.h"
#include "im_test_util.h"

using namespace im;

namespace {

// Accepts each open and records connection ids. The lists are locked and the counters atomic
// because the service may call in from other threads while the test reads them.
class recording_files : public im_file_service {
public:
    int open(const im_sock& peer, const Json::Value&, Json::Value&) override {
        std::lock_guard<std::mutex> g(lock);
        opened.push_back(peer.conn);
        return 0;
    }
    int command(const im_sock&, const im_message&) override { return 0; }
    void time_loop() override { ++loops; }
    void peer_closed(const im_sock& peer) override {
        std::lock_guard<std::mutex> g(lock);
        closed.push_back(peer.conn);
    }
    void stop() override { ++stops; }
    // Stays true after the connection has closed, since nothing is removed from opened. This is
    // what marks a connection as having a file task in the idle test.
    bool holds(const im_sock& peer) override {
        std::lock_guard<std::mutex> g(lock);
        for (uint64_t c : opened)
            if (c == peer.conn) return true;
        return false;
    }

    std::mutex lock;
    std::vector<uint64_t> opened, closed;
    std::atomic<int> loops{0};
    std::atomic<int> stops{0};
};

// Binding to port 0 lets the kernel choose a port, getsockname reads the choice back, and closing
// the socket leaves the number for the service to bind.
uint16_t free_port(int type) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// Gives a socket on the loopback port, or -1 when the bind fails, so the same helper serves to
// occupy a port and to probe whether one is free.
int bound(int type, uint16_t port) {
    int fd = socket(AF_INET, type, 0);
    int one = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    if (type == SOCK_STREAM) listen(fd, 4);
    return fd;
}

int connect_to(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// reads until the whole open reply (one package) is in; its body
std::string read_reply(int fd) {
    std::string got;
    char buf[8192];
    // At most 100 rounds of up to 100 ms, so a reply that never comes ends the wait after about
    // ten seconds.
    for (int i = 0; i < 100; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        if (got.size() >= 4) {
            // Bytes 2 and 3 are a big-endian word with the body length above its low three bits:
            // 0x0010 means 2 bytes, so the package is complete at 4 + 2 = 6.
            const uint16_t w = static_cast<uint16_t>((uint8_t(got[2]) << 8) | uint8_t(got[3]));
            if (got.size() >= 4u + (w >> 3)) return got.substr(4, w >> 3);
        }
    }
    // On a timeout or end of stream the raw bytes so far come back, header included; the result is
    // empty if nothing arrived.
    return got;
}

template <class F>
bool eventually(F f) {
    // Waits up to 200 times 10 ms, about two seconds, then asks once more so that a change during
    // the last sleep still counts.
    for (int i = 0; i < 200; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

// The settings are static and outlive a test, so they are saved and put back. The thread pool
// starts before the manager and stops only after it.
class ImManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Ferrolite::ThreadPoolManager.start();
        saved_enable = Config::mImsEnable;
        saved_ip = Config::mImIP;
        saved_tcp = Config::mImTcpPort;
        saved_udp = Config::mImUdpPort;
        Config::mImsEnable = true;
        Config::mImIP = "127.0.0.1";
        Config::mImTcpPort = free_port(SOCK_STREAM);
        Config::mImUdpPort = free_port(SOCK_DGRAM);
    }
    void TearDown() override {
        // Runs even when an ASSERT has left the test early; after a test's own stop this is a
        // second one, which has to be harmless.
        manager.stop();
        Config::mImsEnable = saved_enable;
        Config::mImIP = saved_ip;
        Config::mImTcpPort = saved_tcp;
        Config::mImUdpPort = saved_udp;
        Ferrolite::ThreadPoolManager.stop();
    }

    IMManager manager;
    bool saved_enable;
    std::string saved_ip;
    uint16_t saved_tcp, saved_udp;
};

std::string open_request(uint8_t cmd = kImCmdOpen) {
    std::string body = R"({"type":"file","cmd":"download"})";
    im_css_param p;
    p.cmd = cmd;
    p.body = body.data();
    p.body_len = body.size();
    std::string out;
    im_css_pack_common(out, p);
    return out;
}

}  // namespace

TEST_F(ImManagerTest, PortsInUseAndDisabled) {
    struct row {
        const char* name;
        bool enable;
        int busy;  // 0 none, 1 TCP, 2 UDP
        bool fails;
    } rows[] = {{"disabled opens nothing", false, 0, false},
                {"TCP port taken", true, 1, true},
                {"UDP port taken, TCP released again", true, 2, true},
                {"both free", true, 0, false}};
    // One manager goes through all the rows, so the last one also shows that it can still start
    // after a disabled start and two failed ones.
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        Config::mImsEnable = r.enable;
        int blocker = r.busy == 1 ? bound(SOCK_STREAM, Config::mImTcpPort)
                      : r.busy == 2 ? bound(SOCK_DGRAM, Config::mImUdpPort)
                                    : -1;
        const std::string err = manager.start();
        EXPECT_EQ(!err.empty(), r.fails) << err;
        EXPECT_EQ(manager.running(), r.enable && !r.fails);
        // The blocker has to go before the probe below, or in the TCP row the probe would find the
        // test's own socket.
        if (blocker >= 0) close(blocker);
        // what start left bound: nothing unless it succeeded
        const int probe = bound(SOCK_STREAM, Config::mImTcpPort);
        EXPECT_EQ(probe >= 0, !manager.running());
        if (probe >= 0) close(probe);
        EXPECT_EQ(manager.stop(), "");
        EXPECT_FALSE(manager.running());
    }
}

TEST_F(ImManagerTest, ConnectionsNamedByIdsNeverReused) {
    // Ownership passes to the manager; the raw pointer is kept only to look at the records and
    // must not be deleted here.
    auto* files = new recording_files;
    manager.set_file_service(std::unique_ptr<im_file_service>(files));
    ASSERT_EQ(manager.start(), "");
    std::vector<uint64_t> ids;
    for (int i = 0; i < 3; ++i) {
        int fd = connect_to(Config::mImTcpPort);
        ASSERT_GE(fd, 0);
        const std::string req = open_request();
        ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
        Json::Value reply;
        Json::Reader().parse(read_reply(fd), reply);
        EXPECT_EQ(reply["code"].asString(), "0");
        close(fd);
        // The server notices the close on its own time, so the next round waits for it. The old
        // descriptor is then free to be reused, which is the case under test.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> g(files->lock);
            return files->closed.size() == static_cast<size_t>(i + 1);
        }));
        std::lock_guard<std::mutex> g(files->lock);
        ASSERT_EQ(files->opened.size(), static_cast<size_t>(i + 1));
        EXPECT_EQ(files->closed.back(), files->opened.back()) << "the close names the connection that opened";
        ids.push_back(files->opened.back());
    }
    // the descriptor comes back, the id does not; a late reply to a gone id
    // reaches nobody
    EXPECT_TRUE(ids[0] != ids[1] && ids[1] != ids[2] && ids[0] != ids[2]);
    for (uint64_t id : ids) EXPECT_EQ(manager.send(im_sock::tcp(id, {}), "late"), kImUnknownPeer);
    manager.time_loop();
    // An exact count: one call reaches the file service once, and it would not hold if the manager
    // also ran the loop by itself.
    EXPECT_EQ(files->loops.load(), 1);
    EXPECT_EQ(manager.stop(), "");
}

// a peer's end of a connection the server closed reads end of stream
bool closed_by_server(int fd) {
    // The zero timeout makes this a snapshot, so a caller that expects a close repeats it. Pending
    // data would be eaten one byte at a time and a reset reads as -1, both giving false.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char c;
    return read(fd, &c, 1) == 0;
}

TEST_F(ImManagerTest, StalledAndSilentConnectionsAreClosedUnlessAFileTaskWaits) {
    auto* files = new recording_files;
    manager.set_file_service(std::unique_ptr<im_file_service>(files));
    ASSERT_EQ(manager.start(), "");
    const int silent = connect_to(Config::mImTcpPort), partial = connect_to(Config::mImTcpPort),
              task = connect_to(Config::mImTcpPort);
    ASSERT_TRUE(silent >= 0 && partial >= 0 && task >= 0);
    const std::string req = open_request();
    ASSERT_EQ(write(task, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    // Once the reply is in, the open has been recorded, so the sweeps below already find the task.
    // Reading it also empties the socket for the later rtt reply.
    ASSERT_FALSE(read_reply(task).empty());
    // Two bytes are only half of the four-byte header, so the server is left waiting for the rest
    // of a package.
    ASSERT_EQ(write(partial, req.data(), 2), 2);
    // A connect succeeds before the server has accepted, hence the wait until it counts all three.
    ASSERT_TRUE(eventually([&] { return manager.tcp().connections() == 3; }));
    const int64_t t0 = im_steady_clock().now_ms();

    manager.close_idle(t0 + IMHandler::kPartialPackageMs - 2000);
    // the partial header reaches the server at some point: sweep until it is closed
    ASSERT_TRUE(eventually([&] {
        // The time is passed in, so nothing has to sleep through the limits. The extra second
        // leaves room for a header that is handled shortly after t0.
        manager.close_idle(t0 + IMHandler::kPartialPackageMs + 1000);
        return closed_by_server(partial);
    }));
    EXPECT_TRUE(eventually([&] { return manager.tcp().connections() == 2; }));
    // It never sent a byte, so the limit for partial packages does not apply and the longer
    // kSilentMs does.
    EXPECT_FALSE(closed_by_server(silent));

    manager.close_idle(t0 + IMHandler::kSilentMs + 1000);
    EXPECT_TRUE(eventually([&] { return closed_by_server(silent); }));
    // The task connection has been quiet as well, but the file service holds it, so it is the one
    // left.
    EXPECT_TRUE(eventually([&] { return manager.tcp().connections() == 1; }));
    // the connection with a task is served still
    const std::string rtt = open_request(kImCmdRtt);
    ASSERT_EQ(write(task, rtt.data(), rtt.size()), static_cast<ssize_t>(rtt.size()));
    EXPECT_FALSE(read_reply(task).empty());
    for (int fd : {silent, partial, task}) close(fd);
    EXPECT_EQ(manager.stop(), "");
}
