// Echo throughput of the completion-port engine under wine beside a plain
// blocking Winsock echo (one thread per connection), both driven by the
// Linux-side clients of tests/net/win_peer.py: 100 and 1000 connections,
// 64 KiB messages, each connection waiting for its echo before the next.
//   tests/net/win_peer.py scripts/win/wine-run.sh iocp_echo_win.exe [SECONDS]
#include "core/platform.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/base_sock.h"
#include "tests/net/echo_listener.h"

namespace {

// Sends one line of JSON over a new connection and blocks until a one-line reply comes. It returns
// an empty string when the port is not set or the connection fails, which number then turns into
// -1.
std::string py_job(const std::string& json) {
    const char* port = getenv("LUMEN_PY_PEER");
    if (!port) return "";
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(atoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::closesocket(s);
        return "";
    }
    const std::string line = json + "\n";
    ::send(s, line.data(), static_cast<int>(line.size()), 0);
    std::string reply;
    char c;
    while (::recv(s, &c, 1, 0) == 1 && c != '\n') reply += c;
    ::closesocket(s);
    return reply;
}

// Matches the key with exactly one space after the colon, the way Python's json module writes it
// by default. A missing key gives -1.
double number(const std::string& reply, const std::string& name) {
    const std::string key = "\"" + name + "\": ";
    const size_t at = reply.find(key);
    return at == std::string::npos ? -1 : atof(reply.c_str() + at + key.size());
}

// The reference: accept, then a thread per connection echoing with blocking calls.
class BlockingEcho {
public:
    // Binds to port 0, so the system picks a free port and getsockname reads it back. The socket
    // is already listening when the constructor returns, so clients may connect at once.
    BlockingEcho() {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(m_listen, SOMAXCONN);
        int len = sizeof(a);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_accept = std::thread([this] { run(); });
    }
    // The order matters: closing the listener makes accept fail and ends run, and joining it means
    // no connection or thread is added any more. Only then are the connections shut down, which
    // wakes threads blocked in recv so that they can be joined.
    ~BlockingEcho() {
        ::closesocket(m_listen);
        m_accept.join();
        {
            std::lock_guard<std::mutex> g(m_lock);
            for (SOCKET c : m_conns) ::shutdown(c, SD_BOTH);
        }
        for (std::thread& t : m_threads) t.join();
    }
    uint16_t port() const { return m_port; }

private:
    void run() {
        for (;;) {
            SOCKET c = ::accept(m_listen, nullptr, nullptr);
            if (c == INVALID_SOCKET) return;
            {
                std::lock_guard<std::mutex> g(m_lock);
                m_conns.push_back(c);
            }
            // The thread captures only its socket, by value, and touches no member of the object.
            m_threads.emplace_back([c] {
                std::vector<char> buf(65536);
                for (;;) {
                    const int n = ::recv(c, buf.data(), static_cast<int>(buf.size()), 0);
                    if (n <= 0) break;
                    // send may accept fewer bytes than offered, so the rest is sent before the
                    // next recv.
                    for (int off = 0; off < n;) {
                        const int w = ::send(c, buf.data() + off, n - off, 0);
                        if (w <= 0) break;
                        off += w;
                    }
                }
                ::closesocket(c);
            });
        }
    }

    SOCKET m_listen;
    uint16_t m_port{0};
    std::thread m_accept;
    // Guards m_conns only. m_threads needs no lock because the destructor reads it after the
    // accept thread has been joined.
    std::mutex m_lock;
    std::vector<SOCKET> m_conns;
    std::vector<std::thread> m_threads;
};

}  // namespace

int main(int argc, char** argv) {
    if (!getenv("LUMEN_PY_PEER")) {
        fprintf(stderr, "run through tests/net/win_peer.py\n");
        return 2;
    }
    const int seconds = argc > 1 ? atoi(argv[1]) : 5;
    // Comes before the first socket is made, both in the servers below and in py_job.
    Ferrolite::CBaseSock::inital();
    int bad = 0;
    printf("%-10s %6s %12s %9s\n", "engine", "conns", "MiB/s", "failures");
    for (int conns : {100, 1000}) {
        double figures[2] = {0, 0};
        // Mode 0 is the completion-port server and mode 1 the blocking one. Both get the same job,
        // and each server is gone before the next starts, so they do not compete.
        for (int mode = 0; mode < 2; ++mode) {
            std::string reply;
            const auto job = [&](uint16_t port) {
                return py_job("{\"op\": \"pingpong\", \"port\": " + std::to_string(port) +
                              ", \"clients\": " + std::to_string(conns) + ", \"bytes\": 65536, \"seconds\": " +
                              std::to_string(seconds) + "}");
            };
            if (mode == 0) {
                test_echo::EchoServer server;
                if (server.xstart("127.0.0.1", 0, 16) != "") return 1;
                reply = job(server.get_port());
                server.stop();
            } else {
                BlockingEcho server;
                reply = job(server.port());
            }
            const double secs = number(reply, "seconds");
            // Bytes per second divided by 2^20: 2621440000 bytes in 5 s give 500 MiB/s. A missing
            // reply makes secs -1 and the figure 0.
            const double mib = secs > 0 ? number(reply, "bytes") / secs / (1 << 20) : 0;
            const int failed = static_cast<int>(number(reply, "failed"));
            figures[mode] = mib;
            // An empty reply gives failed = -1, so a job that never ran also counts as bad. bad
            // counts runs, not connections.
            if (failed != 0) ++bad;
            printf("%-10s %6d %12.1f %9d\n", mode == 0 ? "iocp" : "blocking", conns, mib, failed);
            // Shows each row as soon as it is measured, even when the output is buffered.
            fflush(stdout);
        }
        // A blocking figure of 0 would make the ratio meaningless, so 0.00 is printed instead.
        printf("iocp / blocking at %d connections: %.2f\n", conns, figures[1] > 0 ? figures[0] / figures[1] : 0.0);
    }
    Ferrolite::CBaseSock::unInital();
    return bad == 0 ? 0 : 1;
}
