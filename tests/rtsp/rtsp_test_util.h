/*
 * Lets a test play the server side of an RTSP connection step by step, or run a real server as a
 * child process. FakeServer listens once constructed; the test gives its url to the client, calls
 * accept_one, then takes requests with next and answers through send_text, usually with text from
 * reply. Helper starts a program and hands over its output line by line. Waits in both are bounded
 * by poll and a deadline, so a silent peer gives a false, null or empty result instead of a hang.
 */
#pragma once
// A scripted RTSP peer on loopback for the client tests, and a helper
// process runner for the GStreamer RTSP server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "rtsp/rtsp_decoder.h"

namespace rtsp_test {

// One listening socket, one accepted connection, requests decoded by the codec.
class FakeServer {
public:
    FakeServer() {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The zero port in the address makes the kernel choose one; m_port stays 0 if bind or
        // listen fails.
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(m_listen, 4) == 0) {
            socklen_t len = sizeof a;
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
            m_port = ntohs(a.sin_port);
        }
        m_decoder.set_max(1 << 20);
    }
    ~FakeServer() {
        if (m_conn >= 0) close(m_conn);
        if (m_listen >= 0) close(m_listen);
    }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    int port() const { return m_port; }
    std::string url(const std::string& path) const { return "rtsp://127.0.0.1:" + std::to_string(m_port) + path; }

    // A client may connect before this call, since the kernel completes the connection from the
    // listen backlog.
    bool accept_one(int ms = 5000) {
        pollfd p{m_listen, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return false;
        m_conn = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        return m_conn >= 0;
    }

    // the next request, null when none comes in ms or the peer closed
    std::unique_ptr<RTSPPackage> next(int ms = 5000) {
        // One deadline covers the whole call, so a request arriving in small pieces does not
        // restart the wait.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            // The decoder is asked before the socket: two requests that came in one read are
            // returned by two calls, the second without waiting.
            if (RTSPPackage* p = m_decoder.getPacket()) {
                m_lines.push_back(p->get_method() + " " + p->get_raw_url() + " " + p->get_version());
                return std::unique_ptr<RTSPPackage>(p);
            }
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0 || m_conn < 0) return nullptr;
            pollfd p{m_conn, POLLIN, 0};
            if (poll(&p, 1, left) != 1) return nullptr;
            char buf[4096];
            const ssize_t n = recv(m_conn, buf, sizeof buf, 0);
            if (n <= 0) {
                // A receive error counts as closed too, and peer_closed then returns at once.
                m_closed = true;
                return nullptr;
            }
            m_decoder.putData(buf, static_cast<size_t>(n));
        }
    }

    // true when the peer closed the connection within ms
    bool peer_closed(int ms = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!m_closed && std::chrono::steady_clock::now() < end) {
            pollfd p{m_conn, POLLIN, 0};
            // Short waits let the loop look at the deadline again. Without an accepted connection
            // poll ignores the negative descriptor, and the result is false after ms.
            if (poll(&p, 1, 50) != 1) continue;
            char buf[4096];
            // Bytes read here are dropped and never reach the decoder, so take the expected
            // requests with next first.
            const ssize_t n = recv(m_conn, buf, sizeof buf, 0);
            if (n <= 0) m_closed = true;
        }
        return m_closed;
    }

    bool send_text(const std::string& text) {
        // MSG_NOSIGNAL turns a write to a closed peer into false instead of a SIGPIPE that would
        // end the test. A partial send is also false.
        return m_conn >= 0 && ::send(m_conn, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }

    // "RTSP/1.0 <status>" with the request's CSeq and the given lines
    static std::string reply(const RTSPPackage& req, const std::string& status,
                             const std::vector<std::string>& headers = {}, const std::string& body = "") {
        // Status "200 OK" for CSeq 3 starts "RTSP/1.0 200 OK", then "CSeq: 3". Header lines are
        // passed without line ends, and Content-Length is added here when there is a body.
        std::string out = "RTSP/1.0 " + status + "\r\nCSeq: " + req.get_field("CSeq") + "\r\n";
        for (const auto& h : headers) out += h + "\r\n";
        if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return out + "\r\n" + body;
    }

    // Holds just the requests that next has returned, in that order.
    const std::vector<std::string>& lines() const { return m_lines; }

private:
    int m_listen{-1};
    int m_conn{-1};
    int m_port{0};
    bool m_closed{false};
    RTSPDecoder m_decoder;
    std::vector<std::string> m_lines;
};

// A child process in its own group with its standard output on a pipe;
// killed with its group at the end.
class Helper {
public:
    explicit Helper(const std::vector<std::string>& argv) {
        int fds[2];
        // O_CLOEXEC closes both pipe ends at exec, but the copy dup2 makes on descriptor 1 stays
        // open.
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            setpgid(0, 0);
            dup2(fds[1], 1);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            // execv does not search PATH, so the first argument must be a path to the program.
            execv(args[0], args.data());
            // _exit skips the exit handlers and buffered output inherited from the test process.
            // The parent sees a failed exec as end of output.
            _exit(127);
        }
        // While the parent held this end, read could not report end of output after the child is
        // gone.
        close(fds[1]);
        m_out = fds[0];
    }
    ~Helper() {
        if (m_pid > 0) {
            // The group kill reaches processes the child started; the second kill covers a child
            // that has not yet run setpgid.
            kill(-m_pid, SIGKILL);
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) close(m_out);
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // the next output line, empty when none comes within ms
    std::string line(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            // One read may bring several lines, so the buffer is searched first: "a\nb" yields "a"
            // and keeps "b" until its line end arrives.
            size_t nl = m_buf.find('\n');
            if (nl != std::string::npos) {
                std::string l = m_buf.substr(0, nl);
                m_buf.erase(0, nl + 1);
                return l;
            }
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0 || m_out < 0) return {};
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, left) != 1) return {};
            char buf[512];
            const ssize_t n = read(m_out, buf, sizeof buf);
            if (n <= 0) return {};
            m_buf.append(buf, static_cast<size_t>(n));
        }
    }

private:
    pid_t m_pid{-1};
    int m_out{-1};
    std::string m_buf;
};

}  // namespace rtsp_test
