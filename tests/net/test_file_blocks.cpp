// File blocks in a connection's send queue: they go out between memory
// blocks in queue order, a file that ends short of its block ends the
// connection, and every descriptor a block held is closed with it.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "net/base_sock.h"
#include "net/epoll_server.h"
#include "net/tcp_handler.h"
#include "tests/support/fds.h"
#include "tests/support/wait.h"

using namespace Ferrolite;
using test_support::wait_until;

namespace {

using test_support::count_fds;

std::string pattern(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// A row of the queue a request asks for: a memory block (text) or a block
// of the file (offset, length; the length may run past the file's end).
struct Piece {
    std::string text;
    int64_t offset{-1};
    int32_t length{0};
};

std::atomic<int> g_live{0};

// Any input queues the pieces of the test's row once.
class FileHandler : public CTcpHandler {
public:
    FileHandler(int sock, void* server) : CTcpHandler(sock, false, server) { ++g_live; }
    ~FileHandler() override { --g_live; }
    int parse_data() override {
        m_input.consume(m_input.stored);
        if (sent) return 0;
        sent = true;
        for (const Piece& p : *pieces) {
            tcp_send_data* b = get_cache();
            if (!b) return 1005;
            b->add_ref();
            if (p.offset >= 0) {
                b->file_fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
                b->file_offset = p.offset;
                b->length = p.length;
            } else {
                b->append(p.text.data(), static_cast<int32_t>(p.text.size()));
            }
            const int rc = send_data1(b);
            b->release();
            if (rc != 0) return rc;
        }
        return 0;
    }
    const std::vector<Piece>* pieces{nullptr};
    const std::string* path{nullptr};
    bool sent{false};
};

class FileServer : public CAppTcpServer {
public:
    FileServer() { set_name("file block server"); }
    ~FileServer() override { stop(); }
    int handleNew(tcp_new& r) override {
        auto* h = new (std::nothrow) FileHandler(r.fd, this);
        if (!h) return 1005;
        h->pieces = &pieces;
        h->path = &path;
        r.handler = h;
        return 0;
    }
    int handleClose(tcp_event& e) override {
        if (e.handler) {
            e.handler->close();
            delete e.handler;
        }
        ++closes;
        return 0;
    }
    int handleInput(tcp_event& e) override { return e.handler ? e.handler->handleInput() : -1; }
    int handleOutput(tcp_event& e) override { return e.handler ? e.handler->handleOutput() : -1; }

    std::vector<Piece> pieces;
    std::string path;
    std::atomic<int> closes{0};
};

int connect_to(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // a small window makes the sender meet a full socket inside file blocks
    const int small = 16384;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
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

// Everything the server sends until it closes (or the read times out).
std::string read_to_end(int fd, bool& eof) {
    std::string out;
    char buf[65536];
    eof = false;
    for (;;) {
        const ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
        if (r == 0) {
            eof = true;
            return out;
        }
        if (r < 0) return out;
        out.append(buf, static_cast<size_t>(r));
    }
}

class FileBlockTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        CBaseSock::inital();
    }
    static void TearDownTestSuite() { CBaseSock::unInital(); }
    void SetUp() override {
        char tmpl[] = "/tmp/lumen_fileblock_XXXXXX";
        const int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        server.path = tmpl;
        content = pattern(3 << 20, 7);
        ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(fd);
    }
    void TearDown() override {
        server.stop();
        ::unlink(server.path.c_str());
        EXPECT_EQ(g_live.load(), 0);
    }
    // the connection asks once, reads to the end and closes; the bytes seen
    std::string run(bool& eof) {
        EXPECT_EQ(server.xstart("127.0.0.1", 0, 1024), "");
        const int fd = connect_to(server.get_port());
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::send(fd, "go", 2, MSG_NOSIGNAL), 2);
        // the server closes only on a failure; the reader stops at the expected size
        std::string got;
        size_t want = 0;
        for (const Piece& p : server.pieces) want += p.offset >= 0 ? static_cast<size_t>(p.length) : p.text.size();
        char buf[65536];
        eof = false;
        while (got.size() < want) {
            const ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
            if (r <= 0) {
                eof = r == 0;
                break;
            }
            got.append(buf, static_cast<size_t>(r));
        }
        if (!eof && got.size() >= want) {
            ::shutdown(fd, SHUT_WR);
            std::string rest = read_to_end(fd, eof);
            got += rest;
        }
        ::close(fd);
        return got;
    }

    FileServer server;
    std::string content;
};

TEST_F(FileBlockTest, MemoryAndFileBlocksLeaveInQueueOrder) {
    server.pieces = {{"HEAD\r\n", -1, 0},
                     {"", 0, 2 << 20},
                     {"mid", -1, 0},
                     {"", 12345, 700001},
                     {"", (3 << 20) - 10, 10},
                     {"TAIL", -1, 0}};
    const int fds = count_fds();
    bool eof = false;
    const std::string got = run(eof);
    const std::string want = "HEAD\r\n" + content.substr(0, 2 << 20) + "mid" + content.substr(12345, 700001) +
                             content.substr((3 << 20) - 10) + "TAIL";
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_TRUE(eof);
    // the blocks' descriptors went with the connection
    EXPECT_TRUE(wait_until([&] { return server.closes.load() == 1; }));
    server.stop();
    EXPECT_LE(count_fds(), fds);
}

TEST_F(FileBlockTest, FileEndingShortOfItsBlockEndsTheConnection) {
    // the block promises 1 MiB past the end: what exists goes, then the close
    server.pieces = {{"HEAD", -1, 0}, {"", (3 << 20) - 1000, 1 << 20}, {"never", -1, 0}};
    bool eof = false;
    const std::string got = run(eof);
    EXPECT_TRUE(eof);
    EXPECT_EQ(got, "HEAD" + content.substr((3 << 20) - 1000));
    EXPECT_TRUE(wait_until([&] { return server.closes.load() == 1; }));
}

TEST(SendData, FileBlockClosesItsDescriptorOnLastRelease) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto* b = safe_new<tcp_send_data>();
    ASSERT_NE(b, nullptr);
    b->add_ref();
    b->add_ref();
    b->file_fd = fd;
    b->length = 10;
    EXPECT_TRUE(b->is_file());
    b->release();
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "closed while still referenced";
    b->release();  // deleted: it has no owner
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

}  // namespace
