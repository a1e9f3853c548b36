#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "core/config.h"
#include "hub/rtmp_pusher.h"
#include "media/amf0.h"
#include "tests/support/wait.h"

namespace {

// A scripted RTMP target on loopback: plain handshake, then once the
// client's connect command arrives it sends `script` in one go and reads
// on until the client goes.
class FakeTarget {
public:
    explicit FakeTarget(std::string script, bool answer_handshake = true)
        : m_script(std::move(script)), m_answer(answer_handshake) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(m_fd, 4);
        socklen_t n = sizeof(a);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~FakeTarget() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::string received() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_got;
    }

private:
    // bytes until `n` are held, false on close or stop
    bool read_some(int c, size_t n) {
        char buf[4096];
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
            std::string s(1 + 2 * 1536, '\0');
            s[0] = 3;
            (void)!::send(c, s.data(), s.size(), MSG_NOSIGNAL);
            // C2, then the connect command
            if (read_some(c, 1537 + 1536 + 12)) (void)!::send(c, m_script.data(), m_script.size(), MSG_NOSIGNAL);
        }
        read_some(c, size_t(-1));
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

// one message in a single type-0 chunk (payloads below 128 bytes)
std::string chunk(uint8_t type, int csid, const std::string& payload) {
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

std::string command(const char* name, double txid, double sid = -1) {
    RtmpEncoder e;
    amf_write::write(&e, name);
    amf_write::write(&e, txid);
    amf_write::write_null(&e);
    if (sid >= 0) amf_write::write(&e, sid);
    return chunk(20, 3, e.data);
}

std::string status(const char* code) {
    RtmpEncoder e;
    amf_write::write(&e, "onStatus");
    amf_write::write(&e, 0.0);
    amf_write::write_null(&e);
    AMFObject info;
    info.emplace("code", AMFValue(code));
    amf_write::write(&e, info);
    return chunk(20, 3, e.data);
}

std::string chunk_size(uint32_t v) {
    std::string p(4, '\0');
    p[0] = char(v >> 24);
    p[1] = char(v >> 16);
    p[2] = char(v >> 8);
    p[3] = char(v);
    return chunk(1, 2, p);
}

class Pusher : public ::testing::Test {
protected:
    void SetUp() override { Config::mFwdTimeout = 3000; }
    void TearDown() override { Config::mFwdTimeout = 6000; }
};

TEST_F(Pusher, OnlyPublishStartBuildsTheForward) {
    const std::string accept = command("_result", 1) + command("_result", 4, 1);
    struct {
        const char* what;
        std::string script;
        int result;
    } cases[] = {
        {"accepted", accept + status("NetStream.Publish.Start"), 0},
        {"bad name", accept + status("NetStream.Publish.BadName"), 110},
        {"connect refused", command("_error", 1), 110},
        {"publish refused", accept + command("_error", 6), 110},
        {"chunk size 0", chunk_size(0), 108},
        {"chunk size too big", chunk_size(0x1000000), 108},
        {"usable chunk size", chunk_size(4096) + accept + status("NetStream.Publish.Start"), 0},
        {"silent", std::string(), 112},
    };
    for (auto& c : cases) {
        if (c.result == 112) Config::mFwdTimeout = 300;
        FakeTarget target(c.script);
        RTMPPusher p(nullptr, false);
        ASSERT_EQ(p.connect(target.address(), 3000), 0) << c.what;
        p.set_stream("cam1");
        p.set_conninfo(AMFObject{});
        EXPECT_EQ(p.rtmp_build(false), c.result) << c.what;
        EXPECT_EQ(p.is_ready(), c.result == 0) << c.what;
        if (c.result == 0) {
            // publish names the stream and carries this server's port
            EXPECT_TRUE(test_support::wait_until([&] { return target.received().find("onMetaData") != std::string::npos; }));
            const std::string got = target.received();
            EXPECT_NE(got.find("publish"), std::string::npos);
            EXPECT_NE(got.find("cam1"), std::string::npos);
            EXPECT_NE(got.find("lumen_castd"), std::string::npos);
        }
        p.disconnect();
    }
}

TEST_F(Pusher, ConnectFailsWithinItsBound) {
    Config::mFwdTimeout = 300;
    {
        FakeTarget mute("", false);  // accepts, never answers the handshake
        RTMPPusher p(nullptr, false);
        EXPECT_EQ(p.connect(mute.address(), 3000), 102);
        EXPECT_TRUE(p.is_close());
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);  // nobody listens there now
    RTMPPusher p(nullptr, false);
    EXPECT_EQ(p.connect("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), 2000), 102);
}

TEST_F(Pusher, MatchesAndRebuildsItsTarget) {
    FakeTarget target(command("_result", 1) + command("_result", 4, 5) + status("NetStream.Publish.Start"));
    RTMPPusher p(nullptr, false);
    ASSERT_EQ(p.connect(target.address(), 3000), 0);
    p.set_rewrite("rtmp://h/app/s", false);
    p.set_stream("ignored");
    EXPECT_EQ(p.get_stream(), "s");
    struct {
        const char* url;
        const char* rewrite;
        bool full;
        bool match;
    } cases[] = {
        {"", "rtmp://h/app", false, true},
        {"", "rtmp://h:1935/app/s", true, true},
        {"", "rtmp://h/app", true, false},
        {"", "", false, false},
        {"10.0.0.9", "rtmp://h/app", false, false},
    };
    for (const auto& c : cases) {
        rtmp_reconnect t;
        t.url = *c.url ? c.url : target.address();
        t.rewrite = c.rewrite;
        t.full_url = c.full;
        EXPECT_EQ(p.is_match(t), c.match) << c.url << " " << c.rewrite;
    }
    const rtmp_reconnect again = p.get_vhost();
    EXPECT_EQ(again.url, target.address());
    EXPECT_EQ(again.rewrite, "rtmp://h/app");
    EXPECT_FALSE(again.full_url);
    EXPECT_EQ(p.rtmp_build(false), 0);
    p.disconnect();
}

}  // namespace
