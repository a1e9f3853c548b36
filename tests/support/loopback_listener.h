#pragma once
// A listener on a free loopback port whose thread hands each accepted
// connection to serve, one at a time; serve closes it. Declared last in its
// owner, it stops (and joins) before the state serve uses is gone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

namespace test_support {

class LoopbackListener {
public:
    LoopbackListener(int backlog, std::function<void(int)> serve) : m_serve(std::move(serve)) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(m_fd, backlog) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    ~LoopbackListener() {
        m_stop = true;
        shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        if (m_thread.joinable()) m_thread.join();
    }
    int port{0};

private:
    void run() {
        while (!m_stop) {
            const int c = accept(m_fd, nullptr, nullptr);
            if (c < 0) return;
            m_serve(c);
        }
    }
    std::function<void(int)> m_serve;
    int m_fd{-1};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace test_support
