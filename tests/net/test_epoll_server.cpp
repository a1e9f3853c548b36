#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/thread.h"
#include "net/address.h"
#include "net/base_sock.h"
#include "net/ssl_socket.h"
#include "tests/net/echo_listener.h"
#include "tests/support/fds.h"
#include "tests/support/wait.h"

using namespace Ferrolite;
using test_echo::EchoServer;
using test_support::wait_until;

namespace {

using test_support::count_fds;

void raise_nofile(rlim_t want) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < want) {
        rl.rlim_cur = std::min(want, rl.rlim_max);
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

int connect_to(uint16_t port, int timeout_ms = 5000) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool read_exact(int fd, char* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Sends data from a second thread while reading the echo here.
std::string echo_through(int fd, const std::string& data) {
    std::thread writer([&] { write_all(fd, data.data(), data.size()); });
    std::string got(data.size(), '\0');
    const bool ok = read_exact(fd, got.data(), got.size());
    writer.join();
    if (!ok) got.clear();
    return got;
}

std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 4) {
        uint32_t v = rng();
        memcpy(&s[i], &v, std::min<size_t>(4, n - i));
    }
    return s;
}

class EpollServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        CBaseSock::inital();
    }
    static void TearDownTestSuite() { CBaseSock::unInital(); }

    void SetUp() override { start(); }
    void TearDown() override {
        server.stop();
        EXPECT_EQ(test_echo::g_liveHandlers.load(), 0);
    }
    void start() {
        ASSERT_EQ(server.xstart("127.0.0.1", 0, 1024), "");
        port = server.get_port();
        ASSERT_NE(port, 0);
    }

    EchoServer server;
    uint16_t port{0};
};

TEST_F(EpollServerTest, EchoesEightMiBByteExact) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    const std::string data = random_bytes(8u << 20, 7);
    EXPECT_TRUE(echo_through(fd, data) == data);
    ::close(fd);
    EXPECT_TRUE(wait_until([&] { return server.closes.load() == 1; }));
}

// Data and the peer's FIN in one edge: the short read must not hide the end
// of stream, or the connection sits in CLOSE-WAIT until something else wakes it.
TEST_F(EpollServerTest, CloseArrivingWithLastDataIsSeen) {
    for (int i = 0; i < 20; ++i) {
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        // data and FIN queued before the server registers the socket: one edge
        const char msg[] = "bye";
        ASSERT_EQ(::send(fd, msg, 3, MSG_NOSIGNAL), 3);
        ::shutdown(fd, SHUT_WR);
        // the client keeps its end open, so no reset can wake the server
        ASSERT_TRUE(wait_until([&] { return server.closes.load() == i + 1; }, 3000)) << "iteration " << i;
        ::close(fd);
    }
}

// A write that fills the ring exactly leaves the read loop on EAGAIN; the
// bytes must still reach the parser.
TEST_F(EpollServerTest, EchoesAtRingBoundaries) {
    const size_t sizes[] = {1, 1023, 1024, 1025, 16384, 17408, 262144, 262145, 300000};
    for (size_t n : sizes) {
        SCOPED_TRACE(n);
        int fd = connect_to(port, 3000);
        ASSERT_GE(fd, 0);
        const std::string data = random_bytes(n, static_cast<uint32_t>(n));
        EXPECT_TRUE(echo_through(fd, data) == data);
        ::close(fd);
    }
}

TEST_F(EpollServerTest, ThreadCountOutsideRangeIsRefused) {
    EchoServer other;
    EXPECT_EQ(other.xstart("127.0.0.1", 0, 0), "echo server the thread number invalid!\r\n");
    EXPECT_EQ(other.xstart("127.0.0.1", 0, 1025), "echo server the thread number invalid!\r\n");
    EXPECT_FALSE(other.isRun());
}

TEST_F(EpollServerTest, WorkThreadsOnePerProcessorAndNamed) {
    const long cpus = usable_processors();
    EXPECT_EQ(server.threadCount(), cpus);
    std::multiset<std::string> names;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string n;
            std::getline(f, n);
            names.insert(n);
        }
        closedir(d);
    }
    for (long i = 0; i < cpus; ++i) EXPECT_EQ(names.count("ts:epoll:work" + std::to_string(i)), 1u) << i;
    EXPECT_EQ(names.count("ts:epoll:listen"), 1u);
}

// Pinned to fewer processors (taskset, a cpuset), the engine starts one work
// thread per processor it may use, not per processor online.
TEST(EpollServerThreads, FollowTheAffinityMask) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    std::vector<int> mine;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) mine.push_back(c);
    for (size_t want : {size_t(1), size_t(2), mine.size()}) {
        if (want > mine.size()) continue;
        SCOPED_TRACE(want);
        cpu_set_t some;
        CPU_ZERO(&some);
        for (size_t i = 0; i < want; ++i) CPU_SET(mine[i], &some);
        ASSERT_EQ(sched_setaffinity(0, sizeof(some), &some), 0);
        EchoServer s;
        const std::string err = s.xstart("127.0.0.1", 0, 1024);
        const int count = s.threadCount();
        s.stop();
        ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
        EXPECT_EQ(err, "");
        EXPECT_EQ(count, static_cast<int>(want));
    }
}

TEST_F(EpollServerTest, ManyConnectionsLeaveNothingBehind) {
    raise_nofile(8192);
    const int base_fds = count_fds();
    constexpr int kConns = 2000;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const int news_before = server.news.load();
        std::vector<int> fds;
        for (int i = 0; i < kConns; ++i) {
            int fd = connect_to(port);
            ASSERT_GE(fd, 0) << i;
            fds.push_back(fd);
        }
        ASSERT_TRUE(wait_until([&] { return server.getSockCount() == kConns; }, 10000)) << server.getSockCount();
        EXPECT_EQ(server.news.load() - news_before, kConns);
        // one byte each way on a sample proves they are served, not just queued
        for (int i = 0; i < kConns; i += 97) {
            char c = 'x', back = 0;
            ASSERT_TRUE(write_all(fds[i], &c, 1));
            ASSERT_TRUE(read_exact(fds[i], &back, 1));
            EXPECT_EQ(back, 'x');
        }
        for (int fd : fds) ::close(fd);
        EXPECT_TRUE(wait_until([&] { return server.getSockCount() == 0; }, 10000)) << server.getSockCount();
    }
    EXPECT_TRUE(wait_until([&] { return test_echo::g_liveHandlers.load() == 0; }));
    EXPECT_TRUE(wait_until([&] { return count_fds() == base_fds; })) << count_fds() << " vs " << base_fds;
    EXPECT_EQ(server.news.load(), server.closes.load());
}

TEST_F(EpollServerTest, SlowReaderIsCongestedButGetsEveryByteInOrder) {
    server.stop();
    server.bulk_bytes = 20 << 20;
    start();
    int slow = connect_to(port, 10000);
    ASSERT_GE(slow, 0);
    ASSERT_TRUE(write_all(slow, "BULK", 4));
    ASSERT_TRUE(wait_until([&] { return server.news.load() == 1 && server.last.load() != nullptr; }));
    CTcpHandler* h = server.last.load();
    ASSERT_TRUE(wait_until([&] { return h->is_congested(); }, 5000));

    // others are served while the slow one's queue is full
    int quick = connect_to(port, 3000);
    ASSERT_GE(quick, 0);
    for (int i = 0; i < 20; ++i) {
        const std::string msg = "ping" + std::to_string(i);
        ASSERT_EQ(echo_through(quick, msg), msg);
    }
    ::close(quick);

    std::vector<char> buf(1 << 16);
    uint32_t expect = 0;
    int64_t total = 0;
    std::string carry;
    while (total < server.bulk_bytes) {
        ssize_t r = ::recv(slow, buf.data(), buf.size(), 0);
        ASSERT_GT(r, 0) << "after " << total;
        carry.append(buf.data(), static_cast<size_t>(r));
        total += r;
        size_t k = 0;
        for (; k + 4 <= carry.size(); k += 4, ++expect) {
            uint32_t v;
            memcpy(&v, carry.data() + k, 4);
            ASSERT_EQ(v, expect) << "at byte " << (total - static_cast<int64_t>(carry.size()) + static_cast<int64_t>(k));
        }
        carry.erase(0, k);
    }
    EXPECT_EQ(total, server.bulk_bytes);
    ::close(slow);
}

// Replies that outgrow the socket, one after another on one connection: each
// arrives whole and in order, whether the write interest a full socket armed
// is dropped once the queue empties or kept for the next reply.
TEST_F(EpollServerTest, RepliesBeyondTheSocketBufferWithInterestDroppedOrKept) {
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        server.stop();
        server.bulk_bytes = 8 << 20;
        server.keep_interest = keep;
        server.news = 0;
        server.closes = 0;
        start();
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        // a small window, so every reply meets a full socket
        const int small = 64 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        std::vector<char> buf(1 << 16);
        CTcpHandler* h = nullptr;
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            ASSERT_TRUE(write_all(fd, "BULK", 4));
            if (!h) {
                ASSERT_TRUE(wait_until([&] { return server.last.load() != nullptr; }));
                h = server.last.load();
            }
            uint32_t expect = 0;
            int64_t total = 0;
            std::string carry;
            while (total < server.bulk_bytes) {
                const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
                ASSERT_GT(r, 0) << "after " << total;
                carry.append(buf.data(), static_cast<size_t>(r));
                total += r;
                size_t k = 0;
                for (; k + 4 <= carry.size(); k += 4, ++expect) {
                    uint32_t v;
                    memcpy(&v, carry.data() + k, 4);
                    ASSERT_EQ(v, expect);
                }
                carry.erase(0, k);
            }
            EXPECT_EQ(total, server.bulk_bytes);
            // an echo runs the writer over an empty queue after the reply
            ASSERT_EQ(echo_through(fd, "x"), "x");
            if (keep)
                EXPECT_TRUE(server.writeInterest(h));
            else
                EXPECT_TRUE(wait_until([&] { return !server.writeInterest(h); }));
        }
        ::close(fd);
        EXPECT_TRUE(wait_until([&] { return server.getSockCount() == 0; }, 10000));
    }
}

// The fan-out's way of sending: one shared block queued on many connections
// from a thread outside the engine, a batch at a time. Readers that stall
// until the end take the full-socket road; all get every byte in order, and
// no write interest is left once the queues are empty.
TEST_F(EpollServerTest, SharedBlocksQueuedFromOutsideReachEveryConnectionInOrder) {
    constexpr int kConns = 16;
    constexpr int kStalled = 4;  // the first ones read only after the last block
    constexpr int kRounds = 300;
    constexpr int kWords = 4096;  // 16 KiB blocks: 4.8 MiB each, past any socket's buffers
    std::vector<int> fds;
    std::vector<CTcpHandler*> handlers;
    for (int i = 0; i < kConns; ++i) {
        int fd = connect_to(port, 10000);
        ASSERT_GE(fd, 0);
        // registered too, so the producer's first block finds the connection
        ASSERT_TRUE(wait_until([&] {
            return server.news.load() == i + 1 && server.last.load() != nullptr && server.getSockCount() == i + 1;
        }));
        fds.push_back(fd);
        handlers.push_back(server.last.load());
        handlers.back()->m_coalesce = i % 2 == 1;  // both ways of the writer
    }
    std::thread producer([&] {
        uint32_t counter = 0;
        for (int r = 0; r < kRounds; ++r) {
            flush_batch batch;
            auto* b = safe_new<tcp_send_data>();
            if (!b) return;
            b->add_ref();
            if (b->reserve(kWords * 4)) {
                for (int w = 0; w < kWords; ++w, ++counter) memcpy(b->data + 4 * w, &counter, 4);
                b->length = kWords * 4;
                for (CTcpHandler* h : handlers) h->send_data1(b);
            }
            b->release();
        }
    });
    const int64_t total = int64_t(kRounds) * kWords * 4;
    std::vector<int64_t> got(kConns, 0);
    std::vector<uint32_t> next(kConns, 0);
    std::vector<std::string> carry(kConns);
    std::vector<char> buf(1 << 16);
    auto drain = [&](int i) -> bool {
        ssize_t r = ::recv(fds[i], buf.data(), buf.size(), MSG_DONTWAIT);
        if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (r == 0) return false;
        got[i] += r;
        carry[i].append(buf.data(), static_cast<size_t>(r));
        size_t k = 0;
        for (; k + 4 <= carry[i].size(); k += 4, ++next[i]) {
            uint32_t v;
            memcpy(&v, carry[i].data() + k, 4);
            if (v != next[i]) return false;
        }
        carry[i].erase(0, k);
        return true;
    };
    auto read_until_done = [&](int from, int to) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            bool done = true;
            std::vector<pollfd> p;
            for (int i = from; i < to; ++i)
                if (got[i] < total) p.push_back({fds[i], POLLIN, 0});
            if (p.empty()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            ::poll(p.data(), p.size(), 100);
            for (auto& e : p) {
                const int i = static_cast<int>(std::find(fds.begin(), fds.end(), e.fd) - fds.begin());
                if (e.revents && !drain(i)) return false;
                done = done && got[i] >= total;
            }
            if (done) return true;
        }
    };
    const bool quick_ok = read_until_done(kStalled, kConns);
    producer.join();
    ASSERT_TRUE(quick_ok);
    ASSERT_TRUE(read_until_done(0, kStalled));
    for (int i = 0; i < kConns; ++i) EXPECT_EQ(got[i], total) << i;
    for (CTcpHandler* h : handlers)
        EXPECT_TRUE(wait_until([&] { return !server.writeInterest(h); }));
    for (int fd : fds) ::close(fd);
    EXPECT_TRUE(wait_until([&] { return server.getSockCount() == 0; }, 10000));
}

// Fan-out output of a plain batch waits out the window (here far longer
// than the test), while output outside a batch and the end of a prompt batch
// send at once. A prompt batch takes along what earlier batches left waiting
// on the connections it queues on, and only on those.
TEST_F(EpollServerTest, PromptBatchSendsWhatThePlainBatchesLeftWaiting) {
    server.setFlushWindow(10 * 60 * 1000);
    constexpr int kConns = 7;  // 0 never waits, 1..5 wait, 6 stands by
    constexpr int kBystander = kConns - 1;
    // output that cannot wait sends all its thread holds: the others keep
    // off connection 0's thread. A connection that lands on it stands aside,
    // with one more descriptor, so the next numbers fall elsewhere.
    const int threads = server.threadCount();
    if (threads < 2) GTEST_SKIP() << "one work thread";
    std::vector<int> fds, aside;
    std::vector<CTcpHandler*> handlers;
    for (int opened = 1; static_cast<int>(fds.size()) < kConns; ++opened) {
        ASSERT_LE(opened, 4 * kConns);
        int fd = connect_to(port, 10000);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(wait_until([&] { return server.news.load() == opened && server.last.load() != nullptr; }));
        CTcpHandler* h = server.last.load();
        if (!handlers.empty() && h->get_sock() % threads == handlers[0]->get_sock() % threads) {
            aside.push_back(fd);
            aside.push_back(::socket(AF_INET, SOCK_STREAM, 0));
            ASSERT_GE(aside.back(), 0);
            continue;
        }
        fds.push_back(fd);
        handlers.push_back(h);
        h->m_coalesce = handlers.size() != 1;
    }
    struct Step {
        const char* text;
        bool batched;
        bool prompt;
        bool bystander;         // queued on the bystander too
        const char* waiting;    // what 1..5 then read ("" nothing yet)
        const char* stands_by;  // what the bystander then reads
    };
    const Step steps[] = {
        {"a1", true, false, true, "", ""},
        {"a2", true, false, true, "", ""},
        {"v1", true, true, false, "a1a2v1", ""},
        {"a3", true, false, true, "", ""},
        {"v2", true, true, true, "a3v2", "a1a2a3v2"},
        {"a4", true, false, false, "", ""},
        {"r1", false, false, false, "a4r1", ""},  // a reply of its own
    };
    auto pending = [&](int i) {
        pollfd p{fds[i], POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    };
    auto expect_read = [&](int i, const std::string& want) {
        if (want.empty()) {
            // a wrong send would most likely be in by the time connection
            // 0's is
            EXPECT_FALSE(pending(i)) << i;
            return;
        }
        std::string got(want.size(), '\0');
        ASSERT_TRUE(read_exact(fds[i], got.data(), got.size())) << i;
        EXPECT_EQ(got, want) << i;
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.text);
        auto* b = safe_new<tcp_send_data>();
        ASSERT_NE(b, nullptr);
        b->add_ref();
        const size_t n = strlen(st.text);
        ASSERT_TRUE(b->reserve(static_cast<int32_t>(n)));
        memcpy(b->data, st.text, n);
        b->length = static_cast<int32_t>(n);
        auto queue = [&] {
            for (int i = 0; i < kConns; ++i)
                if (i != kBystander || st.bystander) handlers[i]->send_data1(b);
        };
        if (st.batched) {
            flush_batch batch(st.prompt);
            queue();
        } else {
            queue();
        }
        b->release();
        expect_read(0, st.text);
        for (int i = 1; i < kBystander; ++i) expect_read(i, st.waiting);
        expect_read(kBystander, st.stands_by);
        // a writer still in its pass would take the next step's block along
        // (none after the last: the handlers go once the peers close)
        if (&st != &steps[std::size(steps) - 1]) {
            for (CTcpHandler* h : handlers) EXPECT_TRUE(wait_until([&] { return h->m_writerRunning.load() == 0; }));
        }
    }
    for (int fd : fds) ::close(fd);
    for (int fd : aside) ::close(fd);
    EXPECT_TRUE(wait_until([&] { return server.getSockCount() == 0; }, 10000));
}

TEST_F(EpollServerTest, BlackListedPeerClosedWithoutHandler) {
    ASSERT_TRUE(add_tcp_black("127.0.0.1"));
    int fd = connect_to(port, 3000);
    bool closed_at_once = false;
    if (fd >= 0) {
        char c;
        ssize_t r = ::recv(fd, &c, 1, 0);
        closed_at_once = r == 0 || (r < 0 && errno == ECONNRESET);
        ::close(fd);
    }
    black_list empty4, empty6;
    swap_tcp4_black(empty4);
    swap_tcp6_black(empty6);
    EXPECT_TRUE(closed_at_once);
    EXPECT_EQ(server.news.load(), 0);

    fd = connect_to(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(echo_through(fd, "after"), "after");
    ::close(fd);
}

TEST_F(EpollServerTest, AppCloseFromAnotherThreadClosesOnce) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(echo_through(fd, "hi"), "hi");
    CTcpHandler* h = server.last.load();
    ASSERT_NE(h, nullptr);
    std::thread t([h] { h->app_close(); });
    t.join();
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    EXPECT_TRUE(wait_until([&] { return server.closes.load() == 1; }));
    EXPECT_EQ(server.appCloseSock(fd + 100000), 0);  // unknown socket: nothing happens
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(server.closes.load(), 1);
}

// The work thread deletes the handler as soon as the close is asked for; the
// asking thread must not touch it afterwards (ASan sees it within a few rounds).
TEST_F(EpollServerTest, AppCloseFromAnotherThreadNeverTouchesTheFreedHandler) {
    for (int i = 0; i < 40; ++i) {
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(echo_through(fd, "x"), "x");
        CTcpHandler* h = server.last.load();
        ASSERT_NE(h, nullptr);
        std::thread t([h] { h->app_close(); });
        t.join();
        char c;
        EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
        ASSERT_TRUE(wait_until([&] { return server.closes.load() == i + 1; }, 10000)) << "round " << i;
        ::close(fd);
    }
}

// A retry timer firing while its connection registers the next one clears
// the timer bit and is removed, and the waiting registration then stands
// with the bit clear. This thread registers as the work thread does when a
// write blocks, until that happened, then closes at once: the close must
// take the registration along, or it fires on the deleted handler.
TEST_F(EpollServerTest, CloseRemovesARetryTimerWhoseBitARunningOneCleared) {
    for (int round = 0; round < 5; ++round) {
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(echo_through(fd, "x"), "x");
        CTcpHandler* h = server.last.load();
        ASSERT_NE(h, nullptr);
        sock_handler* rec = h->m_record.load();
        ASSERT_NE(rec, nullptr);
        const int64_t retry_id = reinterpret_cast<int64_t>(h) + 1;
        bool orphan = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!orphan && std::chrono::steady_clock::now() < end) {
            server.addSockTimer(h, kSendTimer);
            // only this thread registers: a clear bit with the timer present
            // is a registration that came after the running one cleared it
            orphan = (rec->timer.load() & kSendTimer) == 0 && ThreadPoolManager.has_timer(retry_id);
        }
        ASSERT_TRUE(orphan) << "round " << round;
        const int closes = server.closes.load();
        EXPECT_EQ(server.appCloseSock(h->get_sock()), 0);
        ASSERT_TRUE(wait_until([&] { return server.closes.load() == closes + 1; }));
        EXPECT_FALSE(ThreadPoolManager.has_timer(retry_id)) << "round " << round;
        ::close(fd);
    }
}

// Between raising the closed flag and asking the engine, app_close still
// uses the handler; a writer stopped by the flag in that window must not get
// the connection closed (and the handler deleted) by its work thread. The
// flag is raised by hand here to hold the window open.
TEST_F(EpollServerTest, WriterStoppedByTheCloseFlagLeavesTheCloseToTheRequest) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(echo_through(fd, "x"), "x");
    CTcpHandler* h = server.last.load();
    ASSERT_NE(h, nullptr);
    const int sock = h->get_sock();
    h->m_closed.store(1);
    const int parses = test_echo::g_parses.load();
    // the echo of "y" meets the flag in the writer; "z" is read on a later
    // pass of the same work thread, so the handler outlived that writer
    ASSERT_EQ(::send(fd, "y", 1, MSG_NOSIGNAL), 1);
    ASSERT_TRUE(wait_until([&] { return test_echo::g_parses.load() == parses + 1; }));
    ASSERT_EQ(::send(fd, "z", 1, MSG_NOSIGNAL), 1);
    EXPECT_TRUE(wait_until([&] { return test_echo::g_parses.load() == parses + 2; }));
    EXPECT_EQ(server.closes.load(), 0);
    // the request, app_close's last step, closes it
    EXPECT_EQ(server.appCloseSock(sock), 0);
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    EXPECT_TRUE(wait_until([&] { return server.closes.load() == 1; }));
    ::close(fd);
}

// An app_close made before the engine registered the connection found no
// record to mark; registration carries the close out.
TEST_F(EpollServerTest, AppCloseBeforeRegistrationStillClosesTheConnection) {
    server.close_at_new = true;
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    const bool ended = ::poll(&p, 1, 10000) == 1;
    EXPECT_TRUE(ended);
    char c;
    if (ended) {
        EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    }
    EXPECT_TRUE(wait_until([&] { return server.closes.load() == 1; }));
    ::close(fd);
    server.close_at_new = false;
}

// A writer still running when the close is asked keeps app_close from
// returning (the handler may be deleted right after); its exit releases it.
TEST(TcpHandlerClose, AppCloseReturnsOnlyAfterTheRunningWriterExits) {
    struct Writer : test_echo::EchoHandler {
        using test_echo::EchoHandler::EchoHandler;
        void exit_writer() { writer_done(); }
    } h(-1, false, nullptr);
    h.m_writerRunning.store(1);  // as handleOutput does on entry
    std::atomic<bool> returned{false};
    std::thread t([&] {
        h.app_close();
        returned = true;
    });
    ASSERT_TRUE(wait_until([&] { return h.is_closed(); }));
    EXPECT_FALSE(returned.load());
    h.exit_writer();
    EXPECT_TRUE(wait_until([&] { return returned.load(); }));
    t.join();
    // closed already: a second call neither waits nor asks again
    h.m_writerRunning.store(1);
    EXPECT_EQ(h.app_close(), 0);
    h.m_writerRunning.store(0);
}

TEST_F(EpollServerTest, StopClosesOpenConnectionsAndRestartAccepts) {
    int a = connect_to(port), b = connect_to(port);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(wait_until([&] { return server.getSockCount() == 2; }));
    EXPECT_EQ(server.stop(), "");
    EXPECT_EQ(server.closes.load(), 2);
    EXPECT_FALSE(server.isRun());
    ::close(a);
    ::close(b);
    start();
    int c = connect_to(port);
    ASSERT_GE(c, 0);
    EXPECT_EQ(echo_through(c, "again"), "again");
    ::close(c);
}

// With no descriptor to spare accept fails with EMFILE; the loop must wait
// and serve the connection once descriptors are back.
TEST_F(EpollServerTest, AcceptSurvivesDescriptorExhaustion) {
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(echo_through(fd, "x"), "x");
    // every descriptor number up to the new limit is in use by now
    rlimit low = saved;
    int highest = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') highest = std::max(highest, atoi(e->d_name));
        closedir(d);
    }
    std::vector<int> fillers;
    for (int i = 0; i <= highest; ++i) {
        int f = dup(0);
        if (f < 0) break;
        if (f > highest) {
            ::close(f);
            break;
        }
        fillers.push_back(f);
    }
    // room for the client's socket and none for the accepted one
    low.rlim_cur = static_cast<rlim_t>(highest + 2);
    setrlimit(RLIMIT_NOFILE, &low);
    int pending = connect_to(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    setrlimit(RLIMIT_NOFILE, &saved);
    for (int f : fillers) ::close(f);
    ASSERT_GE(pending, 0);
    EXPECT_EQ(echo_through(pending, "back"), "back");
    ::close(pending);
    ::close(fd);
}

// ---- TLS ----

const char kTlsClient[] = R"PY(
import os, socket, ssl, sys
port, ver, total = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
v = ssl.TLSVersion.TLSv1_2 if ver == "1.2" else ssl.TLSVersion.TLSv1_3
ctx.minimum_version = v
ctx.maximum_version = v
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=20))
data = os.urandom(total)
got = bytearray()
chunk = 1 << 18
for off in range(0, total, chunk):
    part = data[off:off + chunk]
    s.sendall(part)
    need = len(part)
    while need:
        b = s.recv(need)
        if not b:
            print("EOF", len(got))
            sys.exit(1)
        got += b
        need -= len(b)
print("OK" if bytes(got) == data else "MISMATCH", s.version())
)PY";

std::string run_capture(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof(buf), p)) out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

class EpollTlsTest : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        CBaseSock::inital();
        char tmpl[] = "/tmp/lumen_tls_XXXXXX";
        const char* d = mkdtemp(tmpl);
        ASSERT_NE(d, nullptr);
        dir = d;
        run_capture("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                    "-addext subjectAltName=IP:127.0.0.1 -keyout " + dir + "/key.pem -out " + dir +
                    "/cert.pem 2>/dev/null");
        std::ofstream(dir + "/client.py") << kTlsClient;
        CSSLSocket::setServerKey(dir + "/key.pem");
        CSSLSocket::setServerCert(dir + "/cert.pem");
        CSSLSocket::inital();
        if (!CSSLSocket::s_ctxServer) CSSLSocket::initalServer();
    }
    static void TearDownTestSuite() {
        CSSLSocket::unInital();
        CBaseSock::unInital();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void SetUp() override {
        ASSERT_NE(CSSLSocket::s_ctxServer, nullptr);
        server.tls = true;
        ASSERT_EQ(server.xstart("127.0.0.1", 0, 1024), "");
    }
    void TearDown() override {
        server.stop();
        EXPECT_EQ(test_echo::g_liveHandlers.load(), 0);
    }

    static inline std::string dir;
    EchoServer server;
};

TEST_P(EpollTlsTest, EchoesEightMiBByteExact) {
    const std::string out = run_capture("timeout 25 /usr/bin/python3 " + dir + "/client.py " +
                                        std::to_string(server.get_port()) + " " + GetParam() + " " +
                                        std::to_string(8 << 20) + " 2>&1");
    EXPECT_EQ(out, std::string("OK TLSv") + GetParam());
    EXPECT_TRUE(wait_until([&] { return server.closes.load() == 1; }));
}

TEST_P(EpollTlsTest, PlainBytesOnTlsListenerAreRefused) {
    int fd = connect_to(server.get_port(), 3000);
    ASSERT_GE(fd, 0);
    const char junk[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(write_all(fd, junk, sizeof(junk) - 1));
    char buf[512];
    ssize_t r;
    do {
        r = ::recv(fd, buf, sizeof(buf), 0);
    } while (r > 0);
    EXPECT_TRUE(r == 0 || errno == ECONNRESET);
    ::close(fd);
    EXPECT_TRUE(wait_until([&] { return server.closes.load() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Versions, EpollTlsTest, ::testing::Values("1.2", "1.3"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string("TLS") + (i.param[2] == '2' ? "12" : "13");
                         });

}  // namespace
