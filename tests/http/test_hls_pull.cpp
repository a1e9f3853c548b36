/*
 * Runs the HLS pull client against a one-reply server on the loopback interface and checks which
 * result code each kind of answer gives. The server thread counts connections, which lets a test
 * see how often the client connected as well as what it returned.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "http/hls_pull.h"

namespace {

// Answers each connection on a loopback port with one canned reply.
class CannedServer {
public:
    // Port 0 lets the kernel choose a free port, and getsockname() reads back the choice. If bind
    // or listen fails, no thread starts and port_ stays 0.
    explicit CannedServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 4) != 0) return;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = accept(fd_, nullptr, nullptr);
                if (c < 0 || stop_) {
                    if (c >= 0) close(c);
                    return;
                }
                // Counted before the reply goes out, so the number is already right when the
                // client has its answer.
                ++accepted_;
                char buf[4096];
                std::string req;
                // Reads up to the blank line that ends the request head; closing a socket with
                // unread input could reset the connection and lose the reply.
                while (req.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = recv(c, buf, sizeof(buf), 0);
                    if (n <= 0) break;
                    req.append(buf, static_cast<size_t>(n));
                }
                send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
                close(c);
            }
        });
    }
    // The flag is set first, then shutdown() wakes the blocked accept(), so join() can return.
    ~CannedServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/live/cam1/live.m3u8"; }
    int accepted() const { return accepted_; }

private:
    std::string reply_;
    int fd_{-1};
    int port_{0};
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

TEST(HLSClient, ExecWithoutUrlOpensNothing) {
    HLSClient c(false);
    EXPECT_EQ(2003, c.exec());
    EXPECT_EQ(0, c.uninit());
}

TEST(HLSClient, StatusDecidesTheResult) {
    // A well-formed error status gives 2020, while a status that is not a number gives 110.
    // Neither makes the client connect a second time.
    const struct {
        const char* reply;
        int rc;
    } rows[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n#EXTM3U\n", 0},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 2020},
        {"HTTP/1.1 50x Broken\r\nContent-Length: 0\r\n\r\n", 110},
    };
    for (const auto& row : rows) {
        CannedServer server(row.reply);
        HLSClient c(false);
        EXPECT_EQ(0, c.init(server.url()));
        EXPECT_EQ(row.rc, c.exec()) << row.reply;
        EXPECT_EQ(1, server.accepted());
    }
}

}  // namespace
