#pragma once
// A loopback authoriser for tests of the authorisation hook.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "http/http_manager.h"
#include "tests/support/loopback_listener.h"

namespace test_support {

// The hook's pool threads, left in a call by a test that let its session go,
// must be joined before the crypto library's clean-up at exit runs under them.
class StopAsksAtExit : public ::testing::Environment {
public:
    void TearDown() override { httpManager.stop(); }
};
inline ::testing::Environment* const kStopAsksAtExit = ::testing::AddGlobalTestEnvironment(new StopAsksAtExit);

// An authoriser that answers 200 only once told to (or after a few
// seconds): what a session does meanwhile shows whether it waited.
class HeldAuth {
public:
    HeldAuth() { port = m_listener.port; }
    // the listener, declared last, stops once the ask in hand is let go
    ~HeldAuth() { release(); }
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
    void serve(int c) {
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
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_open{false};
    int m_asked{0};
    int m_answered{0};
    LoopbackListener m_listener{8, [this](int c) { serve(c); }};
};

}  // namespace test_support
