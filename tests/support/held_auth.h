#pragma once
// A loopback authoriser for tests of the authorisation hook.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace test_support {

// An authoriser that answers 200 only once told to (or after a few
// seconds): what a session does meanwhile shows whether it waited.
class HeldAuth {
public:
    HeldAuth() {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(m_fd, 8) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~HeldAuth() {
        release();
        m_stop = true;
        shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        if (m_thread.joinable()) m_thread.join();
    }
    void release() {
        std::lock_guard<std::mutex> g(m_lock);
        m_open = true;
        m_cv.notify_all();
    }
    int asked() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_asked;
    }
    int answered() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_answered;
    }
    int port{0};

private:
    void run() {
        while (!m_stop) {
            const int c = accept(m_fd, nullptr, nullptr);
            if (c < 0) return;
            std::string in;
            char buf[1024];
            while (in.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = recv(c, buf, sizeof(buf), 0);
                if (n <= 0) break;
                in.append(buf, static_cast<size_t>(n));
            }
            std::unique_lock<std::mutex> g(m_lock);
            ++m_asked;
            m_cv.wait_for(g, std::chrono::seconds(2), [this] { return m_open; });
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(c);
            ++m_answered;
        }
    }
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_open{false};
    int m_asked{0};
    int m_answered{0};
    int m_fd{-1};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace test_support
