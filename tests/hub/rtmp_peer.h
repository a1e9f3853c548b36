/*
 * Plays the server side of an RTMP connection on a loopback port, with a reply prepared in
 * advance. The helpers build AMF commands and wrap each in one chunk. A server thread accepts one
 * client, goes through the handshake, sends the script and then records bytes until the client
 * leaves or the object is destroyed. The test thread reads the record under a lock.
 */
#pragma once
// A scripted RTMP target for the outbound clients' tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "media/amf0.h"

namespace hubtest {

// Writes a full 12-byte chunk header with zero timestamp and stream id. The payload is never
// split, so it must fit the receiver's chunk size, 128 bytes by default in RTMP.
inline std::string chunk(int csid, const std::string& payload, uint8_t type = 20) {
    std::string h;
    h.push_back(char(csid));
    h.append(3, '\0');
    h.push_back(char(payload.size() >> 16));
    h.push_back(char(payload.size() >> 8));
    h.push_back(char(payload.size()));
    h.push_back(char(type));
    h.append(4, '\0');
    return h + payload;
}

// A negative sid leaves the trailing number out.
inline std::string command(const char* name, double txid, double sid = -1) {
    RtmpEncoder e;
    amf_write::write(&e, name);
    amf_write::write(&e, txid);
    amf_write::write_null(&e);
    if (sid >= 0) amf_write::write(&e, sid);
    return chunk(3, e.data);
}

// The replies carry fixed transaction ids 1 and 4, so they suit only a client that numbers its
// requests that way.
inline std::string publish_start() {
    RtmpEncoder e;
    amf_write::write(&e, "onStatus");
    amf_write::write(&e, 0.0);
    amf_write::write_null(&e);
    AMFObject info;
    info.emplace("code", AMFValue("NetStream.Publish.Start"));
    amf_write::write(&e, info);
    return command("_result", 1) + command("_result", 4, 1) + chunk(3, e.data);
}

// An RTMP target on loopback: answers the handshake (unless told not to),
// sends `script` once the connect command is in, and notes when the client
// goes. By default it accepts one publish.
class FakeGateway {
public:
    explicit FakeGateway(std::string script = publish_start(), bool answer_handshake = true)
        : m_script(std::move(script)), m_answer(answer_handshake) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(m_fd, 4);
        socklen_t n = sizeof(a);
        // Port 0 let the kernel choose, so the real port is read back here.
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~FakeGateway() {
        // The server thread polls in 20 ms steps, so it soon sees the flag and the join ends
        // before the listening socket is closed.
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::string received() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_got;
    }
    std::atomic<bool> ended{false};

private:
    // bytes until `n` are held, false on close or stop
    bool read_some(int c, size_t n) {
        char buf[4096];
        // The target n counts all bytes since the connection began, not further ones.
        while (m_size < n && !m_stop) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            ssize_t r = ::recv(c, buf, sizeof(buf), 0);
            if (r <= 0) return false;
            std::lock_guard<std::mutex> g(m_lock);
            m_got.append(buf, size_t(r));
            m_size = m_got.size();
        }
        return !m_stop;
    }
    void serve() {
        int c = -1;
        while (!m_stop && c < 0) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) c = accept(m_fd, nullptr, nullptr);
        }
        if (c < 0) return;
        if (m_answer && read_some(c, 1537)) {
            // S0, S1 and S2 go out together: 1 + 1536 + 1536 = 3073 bytes, zero apart from the
            // version.
            std::string s(1 + 2 * 1536, '\0');
            s[0] = 3;
            (void)!::send(c, s.data(), s.size(), MSG_NOSIGNAL);
            // C2, then the connect command
            if (read_some(c, 1537 + 1536 + 12)) (void)!::send(c, m_script.data(), m_script.size(), MSG_NOSIGNAL);
        }
        // This target is never reached, so the call keeps recording until close or stop.
        if (!read_some(c, size_t(-1))) ended = true;
        ::close(c);
    }

    std::string m_script;
    bool m_answer;
    int m_fd{-1};
    uint16_t m_port{0};
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::string m_got;
    size_t m_size{0};
    std::thread m_thread;
};

}  // namespace hubtest
