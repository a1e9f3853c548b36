// Replies and media leave the shared port from the local address the peer
// sent to: 127.0.0.1 and 127.0.0.2 reach the same port bound to all
// addresses, and a peer drops datagrams from another source.
#include "core/platform.h"
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/config.h"
#include "net/address.h"
#include "rtc/rtc_transport.h"
#include "rtc/srtp_channel.h"
#include "rtc/stun_packet.h"
#include "rtp/rtp_udp_server.h"
#include "tests/support/wait.h"

using test_support::wait_until;

namespace {

const char* const kProfile = "SRTP_AES128_CM_SHA1_80";
const std::string kServerKey(30, 'S');
const std::string kClientKey(30, 'C');

struct SrtpScope {
    SrtpScope() { EXPECT_EQ(srtp_rtc::SrtpChannel::inital(), 0); }
    ~SrtpScope() { srtp_rtc::SrtpChannel::unInital(); }
};

// Config::mHasIPv6 for one test
struct Ipv6Scope {
    explicit Ipv6Scope(bool on) : saved(Config::mHasIPv6) { Config::mHasIPv6 = on; }
    ~Ipv6Scope() { Config::mHasIPv6 = saved; }
    bool saved;
};

sockaddr_in v4(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A peer's socket on 127.0.0.1: sends to a chosen address of the port and
// tells where each datagram came from.
struct Peer {
    Peer() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = v4("127.0.0.1", 0);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        timeval tv{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Peer() { close(fd); }
    void send(const char* to, uint16_t port, const std::string& bytes) {
        sockaddr_in a = v4(to, port);
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // "" on time-out; from: the source address's text
    std::string recv(std::string& from) {
        char buf[2048];
        sockaddr_in a{};
        socklen_t len = sizeof a;
        const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &len);
        char text[INET_ADDRSTRLEN] = "";
        if (n > 0) inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        from = text;
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    sockaddr_storage addr() const {
        sockaddr_storage s{};
        socklen_t len = sizeof s;
        getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
        return s;
    }
    int fd{-1};
};

// the IPv4 text of a local address, also in its v4-mapped form
std::string local_text(const udp_local& l) {
    in_addr a{};
    if (l.addr.ss_family == AF_INET) {
        a = reinterpret_cast<const sockaddr_in&>(l.addr).sin_addr;
    } else if (l.addr.ss_family == AF_INET6) {
        memcpy(&a, &reinterpret_cast<const sockaddr_in6&>(l.addr).sin6_addr.s6_addr[12], 4);
    } else {
        return "";
    }
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

std::string stun_request(const std::string& username, const std::string& pwd, bool nominate) {
    uint8_t tid[12];
    for (int i = 0; i < 12; ++i) tid[i] = static_cast<uint8_t>(rand());
    RTC::StunPacket req(RTC::StunPacket::Request, RTC::StunPacket::Binding, tid, nullptr, 0);
    req.SetUsername(username);
    req.SetPriority(1853817087);
    req.SetIceControlling(1);
    if (nominate) req.SetUseCandidate();
    req.Authenticate(pwd);
    uint8_t buf[512];
    req.Serialize(buf, sizeof buf);
    return std::string(reinterpret_cast<char*>(buf), req.GetSize());
}

}  // namespace

TEST(RtcSourceAddress, EchoLeavesFromTheAddressTheDatagramReached) {
    struct Case {
        const char* name;
        bool ipv6;
        const char* bind;
    } cases[] = {
        {"IPv4 socket", false, "0.0.0.0"},
        {"dual-stack socket, v4-mapped", true, "::"},
    };
    for (const Case& c : cases) {
        Ipv6Scope v6(c.ipv6);
        RTPUdpServer srv(true);
        rtp_callback0 cb;
        bool arrivalSeen = true;
        cb.fn = [&](Ferrolite::udp_event& ev, bool) {
            const udp_local* local = RTPUdpServer::arrival();
            if (!local) {
                arrivalSeen = false;
                return 0;
            }
            srv.send_from(ev.data, ev.length, ev.peer, *local);
            return 0;
        };
        srv.add_rtp_callback(1, cb);
        ASSERT_TRUE(srv.xstart(c.bind, 0, 1).empty()) << c.name;
        const uint16_t port = srv.get_port();
        Peer p;
        for (const char* to : {"127.0.0.2", "127.0.0.1", "127.0.0.2"}) {
            p.send(to, port, std::string("ping ") + to);
            std::string from;
            EXPECT_EQ(p.recv(from), std::string("ping ") + to) << c.name;
            EXPECT_EQ(from, to) << c.name;
        }
        EXPECT_TRUE(arrivalSeen) << c.name;
        // outside a callback there is none
        EXPECT_EQ(RTPUdpServer::arrival(), nullptr);
        srv.stop();
    }
}

// A peer whose checks reach two of our addresses: every STUN answer returns
// from the address its request reached, media and DTLS from the nominated
// pair's, and an un-nominated check after the nomination moves nothing.
TEST(RtcSourceAddress, SelectedPairFollowsOnlyNominatedChecks) {
    SrtpScope srtp;
    RTPUdpServer srv(true);
    ASSERT_TRUE(srv.xstart("0.0.0.0", 0, 1).empty());
    const uint16_t port = srv.get_port();
    RtcTransport t;
    t.setUser("test");
    t.setRtpServer(&srv);
    Peer p;
    const std::string user = t.get_iceufrag() + ":cli";
    std::string from;

    // a plain check before any nomination: answered from where it came
    p.send("127.0.0.1", port, stun_request(user, t.get_icepwd(), false));
    ASSERT_GE(p.recv(from).size(), 20u);
    EXPECT_EQ(from, "127.0.0.1");
    ASSERT_TRUE(wait_until([&] { return t.iceDone(); }));

    p.send("127.0.0.2", port, stun_request(user, t.get_icepwd(), true));
    ASSERT_GE(p.recv(from).size(), 20u);
    EXPECT_EQ(from, "127.0.0.2");
    EXPECT_TRUE(Ferrolite::addr_equal(t.peerAddress(), p.addr()));
    ASSERT_TRUE(wait_until([&] { return local_text(t.localAddress()) == "127.0.0.2"; }));
    t.onDtlsCompleted(kProfile, kServerKey, kClientKey);

    struct Step {
        const char* check_to;  // nullptr: no check first
        bool nominate;
        const char* media_from;
    } steps[] = {
        {nullptr, false, "127.0.0.2"},
        {"127.0.0.1", false, "127.0.0.2"},  // answered, moves nothing
        {"127.0.0.1", true, "127.0.0.1"},
        {"127.0.0.2", false, "127.0.0.1"},
    };
    const std::string rtp = std::string("\x80\x6f\x00\x01", 4) + std::string(8, '\0') + "media";
    for (const Step& s : steps) {
        const std::string label = std::string(s.check_to ? s.check_to : "-") + (s.nominate ? " nominated" : "");
        if (s.check_to) {
            p.send(s.check_to, port, stun_request(user, t.get_icepwd(), s.nominate));
            ASSERT_GE(p.recv(from).size(), 20u) << label;
            EXPECT_EQ(from, s.check_to) << label << ": the answer returns the way the check came";
        }
        // the answer leaves before the tuple moves
        ASSERT_TRUE(wait_until([&] { return local_text(t.localAddress()) == s.media_from; })) << label;
        const uint8_t dtls[] = {22, 0xfe, 0xfd, 0, 0};
        t.writePacket(dtls, sizeof dtls);
        EXPECT_EQ(p.recv(from).size(), sizeof dtls) << label;
        EXPECT_EQ(from, s.media_from) << label << ": dtls";
        t.writeRtpPacket(true, rtp.data(), static_cast<int>(rtp.size()));
        EXPECT_GT(p.recv(from).size(), rtp.size()) << label;
        EXPECT_EQ(from, s.media_from) << label << ": rtp";
        RtcTransport* players[] = {&t};
        RtcTransport::writeRtpFanout(players, 1, true, rtp.data(), static_cast<int>(rtp.size()));
        EXPECT_GT(p.recv(from).size(), rtp.size()) << label;
        EXPECT_EQ(from, s.media_from) << label << ": fan-out";
    }
    t.stop();
    srv.stop();
}
