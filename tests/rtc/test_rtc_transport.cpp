// The peer transport on a loopback shared port and ICE-TCP listener: ICE
// binding, the send rewrite and limits, key-frame cache and requests,
// receiver reports on an injected clock, and the ICE-TCP binding rules.
#include "core/platform.h"
#include <gtest/gtest.h>
#ifndef _WIN32
#include <netinet/udp.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/result.h"
#include "net/base_sock.h"
#include "rtc/ice_tcp.h"
#include "rtc/rtc_crypto.h"
#include "rtc/rtc_farewell.h"
#include "rtc/rtc_packet.h"
#include "rtc/rtc_transport.h"
#include "rtc/srtp_channel.h"
#include "rtc/stun_packet.h"
#include "rtp/rtp_stats.h"
#include "rtp/rtp_udp_server.h"
#include "tests/rtp/udp_test_util.h"
#include "tests/support/wait.h"

using test_support::wait_until;

namespace {

std::atomic<uint64_t> g_now{1'000'000'000};
uint64_t test_clock() { return g_now.load(); }

const std::string kServerKey(30, 'S');
const std::string kClientKey(30, 'C');
const char* const kProfile = "SRTP_AES128_CM_SHA1_80";

// libsrtp for one test: declared first, so it outlives every session
struct SrtpScope {
    SrtpScope() { EXPECT_EQ(srtp_rtc::SrtpChannel::inital(), 0); }
    ~SrtpScope() { srtp_rtc::SrtpChannel::unInital(); }
};

struct Port {
    Port() : srv(true) { started = srv.xstart("127.0.0.1", 0, 1).empty(); }
    ~Port() { srv.stop(); }
    RTPUdpServer srv;
    bool started{false};
};

// A binding request of the remote peer named by ufrag, signed with pwd.
std::string stun_request(const std::string& username, const std::string& pwd) {
    uint8_t tid[12];
    for (int i = 0; i < 12; ++i) tid[i] = static_cast<uint8_t>(rand());
    RTC::StunPacket req(RTC::StunPacket::Request, RTC::StunPacket::Binding, tid, nullptr, 0);
    req.SetUsername(username);
    req.SetPriority(1853817087);
    req.SetIceControlling(1);
    req.SetUseCandidate();
    req.Authenticate(pwd);
    uint8_t buf[512];
    req.Serialize(buf, sizeof buf);
    return std::string(reinterpret_cast<char*>(buf), req.GetSize());
}

std::string rtp_packet(int pt, uint16_t seq, uint32_t ts, uint32_t ssrc, const std::string& payload, bool marker = false) {
    std::string p(12, '\0');
    p[0] = static_cast<char>(0x80);
    p[1] = static_cast<char>((marker ? 0x80 : 0) | pt);
    p[2] = static_cast<char>(seq >> 8), p[3] = static_cast<char>(seq);
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<char>(ts >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
    return p + payload;
}

uint32_t be32(const std::string& s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
           uint32_t(uint8_t(s[at + 3]));
}

// The remote browser: a UDP socket and its SRTP session.
struct Client {
    Client() : fd(udptest::client(1000)) {
        srtp.setCryptoSuite(kProfile);
        srtp.setRtpParams(kClientKey, kServerKey);
    }
    ~Client() { close(fd); }
    sockaddr_storage addr() const {
        sockaddr_storage a{};
        auto& s4 = reinterpret_cast<sockaddr_in&>(a);
        s4 = udptest::loopback(udptest::port_of(fd));
        return a;
    }
    void send(uint16_t port, const std::string& bytes) { udptest::send(fd, port, bytes); }
    void send_rtp(uint16_t port, const std::string& plain) {
        std::string buf = plain + std::string(32, '\0');
        int n = static_cast<int>(plain.size());
        ASSERT_EQ(srtp.protectRtp(reinterpret_cast<uint8_t*>(&buf[0]), &n), 0);
        send(port, buf.substr(0, static_cast<size_t>(n)));
    }
    void send_rtcp(uint16_t port, const std::string& plain) {
        std::string buf = plain + std::string(32, '\0');
        int n = static_cast<int>(plain.size());
        ASSERT_EQ(srtp.protectRtcp(reinterpret_cast<uint8_t*>(&buf[0]), &n), 0);
        send(port, buf.substr(0, static_cast<size_t>(n)));
    }
    // next datagram, decrypted when it is SRTP or SRTCP ("" on time-out)
    std::string recv() {
        char buf[4096];
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        std::string d = got > 0 ? std::string(buf, static_cast<size_t>(got)) : std::string();
        if (d.size() < 12 || (uint8_t(d[0]) & 0xC0) != 0x80) return d;
        int n = static_cast<int>(d.size());
        const uint8_t type = uint8_t(d[1]);
        const int r = (type >= 192 && type <= 223) ? srtp.unprotectRtcp(reinterpret_cast<uint8_t*>(&d[0]), &n)
                                                   : srtp.unprotectRtp(reinterpret_cast<uint8_t*>(&d[0]), &n);
        return r == 0 ? d.substr(0, static_cast<size_t>(n)) : std::string("undecryptable");
    }
    int fd;
    srtp_rtc::SrtpChannel srtp;
};

bool is_rtcp(const std::string& d, int type) { return d.size() >= 8 && (uint8_t(d[0]) & 0xC0) == 0x80 && uint8_t(d[1]) == type; }

// A transport on the port, bound to the client by a binding request and
// given the SRTP keys a DTLS handshake would have exported.
struct Peer {
    explicit Peer(Port& port, Client& c, bool ready = true) {
        t.setClock(&test_clock);
        t.setUser("test");
        t.setRtpServer(&port.srv);
        c.send(port.srv.get_port(), stun_request(t.get_iceufrag() + ":cli", t.get_icepwd()));
        reply = c.recv();
        // the answer leaves before the completion runs
        wait_until([&] { return t.iceDone(); });
        if (ready) t.onDtlsCompleted(kProfile, kServerKey, kClientKey);
    }
    ~Peer() { t.stop(); }
    RtcTransport t;
    std::string reply;
};

}  // namespace

TEST(RtcTransportIce, ProbeBindsTheSenderAndOnlyItsOwnIsAnswered) {
    SrtpScope srtp;
    Port port;
    ASSERT_TRUE(port.started);
    RtcTransport t;
    t.setClock(&test_clock);
    t.setRtpServer(&port.srv);
    ASSERT_EQ(t.get_iceufrag().size(), 4u);
    ASSERT_EQ(t.get_icepwd().size(), 24u);
    const uint64_t created = t.lastActive();
    g_now += 5000;

    // a request for another transport's ufrag: silence, nothing bound
    Client stranger;
    stranger.send(port.srv.get_port(), stun_request("zzzz:cli", t.get_icepwd()));
    // junk that is no STUN is claimed by nobody either
    stranger.send(port.srv.get_port(), std::string(40, 'j'));
    EXPECT_EQ(stranger.recv(), "");
    EXPECT_EQ(port.srv.bound_count(), 0u);
    EXPECT_FALSE(t.iceDone());

    Client c;
    c.send(port.srv.get_port(), stun_request(t.get_iceufrag() + ":cli", t.get_icepwd()));
    const std::string reply = c.recv();
    ASSERT_GE(reply.size(), 20u);
    EXPECT_EQ(uint8_t(reply[0]), 0x01);  // binding success
    EXPECT_EQ(uint8_t(reply[1]), 0x01);
    ASSERT_TRUE(wait_until([&] { return t.iceDone(); }));
    EXPECT_EQ(t.mode(), 1);
    EXPECT_EQ(port.srv.bound_count(), 1u);
    EXPECT_TRUE(Ferrolite::addr_equal(t.peerAddress(), c.addr()));
    // the probe that bound the sender does not count as activity
    EXPECT_EQ(t.lastActive(), created);
    c.send(port.srv.get_port(), stun_request(t.get_iceufrag() + ":cli", t.get_icepwd()));
    EXPECT_NE(c.recv(), "");
    EXPECT_EQ(t.lastActive(), g_now.load());
    t.stop();
    EXPECT_EQ(port.srv.registered_count(), 0u);
    EXPECT_EQ(port.srv.bound_count(), 0u);
}

TEST(RtcTransportSend, RewritesPayloadTypeAndSsrcAndProtects) {
    SrtpScope srtp;
    Port port;
    ASSERT_TRUE(port.started);
    Client c;
    Peer p(port, c);
    ASSERT_TRUE(p.t.srtpReady());
    sdp_value audio, video;
    audio.key = video.key = "a";
    audio.values = {"rtpmap:109", "opus/48000/2"};
    video.values = {"rtpmap:100", "VP8/90000"};
    p.t.setPayload(audio, video);

    struct Case {
        const char* name;
        bool audio;
        int in_pt;
        bool marker;
        size_t payload;
        bool sent;
        int want_byte1;
        uint32_t want_ssrc;
    } cases[] = {
        {"audio with marker", true, 111, true, 100, true, 0x80 | 109, p.t.identifier()},
        {"video without marker", false, 96, false, 100, true, 100, p.t.identifier() + 1},
        {"2047 bytes", false, 96, false, 2047 - 12, true, 100, p.t.identifier() + 1},
        {"2048 bytes", false, 96, false, 2048 - 12, false, 0, 0},
    };
    // libsrtp checks replay on the sending side too: every packet of one
    // SSRC needs a sequence number of its own, in order
    uint16_t seq = 4242;
    for (const Case& k : cases) {
        const std::string in = rtp_packet(k.in_pt, ++seq, 90000, 0xDEADBEEF, std::string(k.payload, 'p'), k.marker);
        const std::string before = in;
        p.t.writeRtpPacket(k.audio, in.data(), static_cast<int>(in.size()));
        EXPECT_EQ(in, before) << k.name;
        // a marker datagram after each case: what came before it is the case's
        const std::string sync = rtp_packet(111, ++seq, 1, 1, "sync");
        p.t.writeRtpPacket(true, sync.data(), static_cast<int>(sync.size()));
        std::string got = c.recv();
        ASSERT_GE(got.size(), 12u) << k.name;
        if (!k.sent) {
            EXPECT_EQ(got.substr(12), "sync") << k.name;
            continue;
        }
        ASSERT_EQ(got.size(), in.size()) << k.name;
        EXPECT_EQ(uint8_t(got[1]), k.want_byte1) << k.name;
        EXPECT_EQ(be32(got, 8), k.want_ssrc) << k.name;
        EXPECT_EQ(got.substr(2, 6), in.substr(2, 6)) << k.name;
        EXPECT_EQ(got.substr(12), in.substr(12)) << k.name;
        const std::string after = c.recv();
        ASSERT_GE(after.size(), 12u) << k.name;
        EXPECT_EQ(after.substr(12), "sync") << k.name;
    }
}

namespace {

// A browser-like offer with its audio and video sections in the order asked,
// both carrying the MID extension as id 4; mids are "0" and "1" in order.
std::string ordered_offer(bool video_first, bool sending) {
    const std::string dir = sending ? "a=sendonly\r\n" : "a=recvonly\r\n";
    const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:@\r\n" + dir +
                              "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
                              "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
                              "a=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n" +
                              (sending ? "a=ssrc:5000 cname:x\r\n" : "");
    const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:@\r\n" + dir +
                              "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
                              "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
                              "a=rtcp-mux\r\na=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack\r\n" +
                              (sending ? "a=ssrc:6000 cname:x\r\n" : "");
    std::string first = video_first ? video : audio, second = video_first ? audio : video;
    first.replace(first.find('@'), 1, "0");
    second.replace(second.find('@'), 1, "1");
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
           "a=fingerprint:sha-256 AB:CD\r\n" +
           first + second;
}

std::string answer_to(RtcTransport& t, const std::string& text, bool sending) {
    SdpParse offer;
    EXPECT_EQ(offer.put_data(text), 0);
    sdp_value audio, video;
    offer.get_rtpmap("audio", "opus", audio, 0);
    offer.get_rtpmap("video", "VP8", video, 0);
    t.setPayload(audio, video);
    return t.answer_sdp(offer, audio, video, sending);
}

// The answer's section of a kind: from its m= line to the next.
std::string section_of(const std::string& answer, const std::string& kind) {
    const size_t at = answer.find("m=" + kind + " ");
    if (at == std::string::npos) return {};
    return answer.substr(at, answer.find("\r\nm=", at) - at);
}

// The one-byte extension elements of an RTP packet as (id, value).
std::vector<std::pair<int, std::string>> extensions_of(const std::string& p) {
    std::vector<std::pair<int, std::string>> out;
    if (p.size() < 16 || !(uint8_t(p[0]) & 0x10)) return out;
    const size_t words = (uint8_t(p[14]) << 8) | uint8_t(p[15]);
    size_t r = 16;
    const size_t end = 16 + 4 * words;
    while (r < end && r < p.size()) {
        const uint8_t b = uint8_t(p[r]);
        if (b == 0) {
            ++r;
            continue;
        }
        const size_t len = (b & 0x0F) + 1u;
        out.emplace_back(b >> 4, p.substr(r + 1, len));
        r += 1 + len;
    }
    return out;
}

}  // namespace

// Each player's answer gives its audio section the audio SSRC and msid and its
// video section the video ones, whatever the order of its sections and the
// publisher's, and the publisher's MID values never reach it: they name the
// publisher's sections, which a player of another order has the other way
// round, and binding by them swapped its receivers.
TEST(RtcTransportSend, PlayersOfEitherOrderGetEachKindOnItsOwnSection) {
    SrtpScope srtp;
    Port port;
    ASSERT_TRUE(port.started);
    for (bool pub_video_first : {false, true}) {
        RtcTransport pub;
        pub.setClock(&test_clock);
        pub.setRtpServer(&port.srv);
        ASSERT_FALSE(answer_to(pub, ordered_offer(pub_video_first, true), false).empty());
        // the first player the other way round, then one of each order
        for (bool player_video_first : {!pub_video_first, pub_video_first, !pub_video_first}) {
            SCOPED_TRACE(std::string("publisher ") + (pub_video_first ? "video" : "audio") + " first, player " +
                         (player_video_first ? "video" : "audio") + " first");
            Client c;
            Peer p(port, c);
            p.t.setProducer(&pub);
            const std::string answer = answer_to(p.t, ordered_offer(player_video_first, false), true);
            ASSERT_FALSE(answer.empty());
            EXPECT_EQ(answer.find("m=video") < answer.find("m=audio"), player_video_first);
            for (bool audio : {true, false}) {
                const std::string sec = section_of(answer, audio ? "audio" : "video");
                const std::string own = std::to_string(audio ? p.t.identifier() : p.t.identifier() + 1);
                const std::string other = std::to_string(audio ? p.t.identifier() + 1 : p.t.identifier());
                const char* label = audio ? "lumen_castd_a0" : "lumen_castd_v0";
                EXPECT_NE(sec.find("a=mid:" + std::string(audio == player_video_first ? "1" : "0")), std::string::npos);
                EXPECT_NE(sec.find("a=ssrc:" + own + " msid:" + label + " " + label), std::string::npos) << sec;
                EXPECT_NE(sec.find(std::string("a=msid:") + label), std::string::npos) << sec;
                EXPECT_EQ(sec.find("a=ssrc:" + other + " "), std::string::npos) << sec;
            }
            // the publisher's packets as they come in: its MID (id 4) and
            // the kind's other extension
            const char pub_audio_mid = pub_video_first ? '1' : '0', pub_video_mid = pub_video_first ? '0' : '1';
            const std::string ext_audio = std::string("\xBE\xDE\x00\x01", 4) + "\x40" + pub_audio_mid + "\x10\x55";
            const std::string ext_video = std::string("\xBE\xDE\x00\x02", 4) + "\x40" + pub_video_mid + "\x22\x01\x02\x03" +
                                          std::string(2, '\0');
            std::string a = rtp_packet(111, 7, 960, 5000, ext_audio + "opus");
            std::string v = rtp_packet(96, 9, 3000, 6000, ext_video + "vp8!", true);
            a[0] = static_cast<char>(0x90);
            v[0] = static_cast<char>(0x90);
            p.t.writeRtpPacket(true, a.data(), static_cast<int>(a.size()));
            p.t.writeRtpPacket(false, v.data(), static_cast<int>(v.size()));
            for (bool audio : {true, false}) {
                const std::string got = c.recv();
                ASSERT_GE(got.size(), 12u);
                EXPECT_EQ(be32(got, 8), audio ? p.t.identifier() : p.t.identifier() + 1);
                const auto ext = extensions_of(got);
                ASSERT_EQ(ext.size(), 1u) << (audio ? "audio" : "video");
                EXPECT_EQ(ext[0].first, audio ? 1 : 2);
                EXPECT_EQ(got.substr(got.size() - 4), audio ? "opus" : "vp8!");
            }
        }
    }
}

// A publisher whose offer gives id 2 to its audio level and to its video's
// send time (as some stacks do in one bundle) is watched through our offer:
// the offer names no id two ways, and what the player is sent carries only
// ids its offer named one way. A player reading the audio level as a send
// time failed on the packet and took no more media.
TEST(RtcTransportSend, OfferedPlayerGetsNoIdTheBundleReadsTwoWays) {
    SrtpScope srtp;
    Port port;
    ASSERT_TRUE(port.started);
    const std::string offer_text =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
        "a=fingerprint:sha-256 AB:CD\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=sendrecv\r\n"
        "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
        "a=extmap:2 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
        "a=rtcp-mux\r\na=ssrc:5000 cname:x\r\na=rtpmap:96 opus/48000/2\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 97\r\na=mid:1\r\na=sendrecv\r\n"
        "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
        "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
        "a=extmap:3 urn:3gpp:video-orientation\r\n"
        "a=rtcp-mux\r\na=ssrc:6000 cname:x\r\na=rtpmap:97 VP8/90000\r\n";
    RtcTransport pub;
    pub.setClock(&test_clock);
    pub.setRtpServer(&port.srv);
    SdpParse offer;
    ASSERT_EQ(offer.put_data(offer_text), 0);
    sdp_value audio, video;
    offer.get_rtpmap("audio", "opus", audio, 0);
    offer.get_rtpmap("video", "VP8", video, 0);
    pub.setPayload(audio, video);
    ASSERT_FALSE(pub.answer_sdp(offer, audio, video, false).empty());

    Client c;
    Peer p(port, c);
    p.t.setProducer(&pub);
    p.t.setPayload(audio, video);
    std::list<sdp_media_idx> list;
    ASSERT_EQ(offer.get_mid(audio, video, list), 0);
    const std::string ours = p.t.offer_sdp(list);
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(ours.find("a=extmap:2 "), std::string::npos) << ours;
    EXPECT_NE(section_of(ours, "video").find("a=extmap:3 urn:3gpp:video-orientation"), std::string::npos) << ours;
    EXPECT_NE(section_of(ours, "audio").find("a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid"), std::string::npos);

    // the publisher's packets as they come: MID, the id read two ways and,
    // on video, the orientation
    const struct {
        bool audio;
        std::string ext;
        std::vector<std::pair<int, std::string>> sent;
    } cases[] = {
        {true, std::string("\xBE\xDE\x00\x01", 4) + "\x10" + "0" + "\x20\x55", {}},
        {false, std::string("\xBE\xDE\x00\x02", 4) + "\x10" + "1" + "\x22\x01\x02\x03" + "\x30\x07", {{3, "\x07"}}},
    };
    uint16_t seq = 10;
    for (const auto& k : cases) {
        std::string in = k.audio ? rtp_packet(96, ++seq, 960, 5000, k.ext + "opus")
                                 : rtp_packet(97, ++seq, 3000, 6000, k.ext + "vp8!", true);
        in[0] = static_cast<char>(0x90);
        p.t.writeRtpPacket(k.audio, in.data(), static_cast<int>(in.size()));
        const std::string got = c.recv();
        ASSERT_GE(got.size(), 12u) << k.audio;
        EXPECT_EQ(extensions_of(got), k.sent) << k.audio;
        EXPECT_EQ(got.substr(got.size() - 4), k.audio ? "opus" : "vp8!");
    }
}

TEST(RtcTransportSend, FanoutMatchesOnePacketPerPlayer) {
    SrtpScope srtp;
    Port port;
    ASSERT_TRUE(port.started);
    // 40 ready players (more than one batch), one stopped, one not ready
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 42; ++i) {
        clients.emplace_back(new Client());
        peers.emplace_back(new Peer(port, *clients.back(), i != 41));
    }
    peers[40]->t.stop();
    std::vector<RtcTransport*> list;
    for (auto& p : peers) list.push_back(&p->t);
    list.push_back(nullptr);
    const std::string in = rtp_packet(96, 777, 4242, 0xDEADBEEF, std::string(1000, 'f'), true);
    RtcTransport::writeRtpFanout(list.data(), list.size(), false, in.data(), static_cast<int>(in.size()));
    const std::string too_big = rtp_packet(96, 778, 4242, 0xDEADBEEF, std::string(2048 - 12, 'f'));
    RtcTransport::writeRtpFanout(list.data(), list.size(), false, too_big.data(), static_cast<int>(too_big.size()));
    for (int i = 0; i < 40; ++i) {
        const std::string got = clients[i]->recv();
        ASSERT_EQ(got.size(), in.size()) << i;
        EXPECT_EQ(be32(got, 8), peers[i]->t.identifier() + 1) << i;
        EXPECT_EQ(uint8_t(got[1]), 0x80 | 96) << i;
        EXPECT_EQ(got.substr(2, 6), in.substr(2, 6)) << i;
        EXPECT_EQ(got.substr(12), in.substr(12)) << i;
    }
    // the sync: what the stopped and the unready ones got before it is all
    for (int i : {40, 41}) {
        peers[i]->t.onDtlsCompleted(kProfile, kServerKey, kClientKey);
    }
    const std::string sync = rtp_packet(111, 1, 1, 1, "sync");
    for (int i : {40, 41}) peers[i]->t.writeRtpPacket(true, sync.data(), static_cast<int>(sync.size()));
    EXPECT_TRUE(is_rtcp(clients[40]->recv(), 203)) << "its goodbye when it stopped";
    EXPECT_EQ(clients[40]->recv(), "");
    const std::string last = clients[41]->recv();
    ASSERT_GE(last.size(), 12u);
    EXPECT_EQ(last.substr(12), "sync");
}

#ifndef _WIN32
namespace {

// The kernel in the test's place: counts the trains it takes and, told so,
// refuses them as a kernel without segmentation would.
std::atomic<int> g_trains{0};
std::atomic<bool> g_refuse{false};
int counting_sendmmsg(int fd, mmsghdr* msg, unsigned count, int flags) {
    auto train = [](const msghdr& m) {
        if (!m.msg_control) return false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), c))
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) return true;
        return false;
    };
    if (count && train(msg[0].msg_hdr) && g_refuse.load()) {
        errno = EIO;
        return -1;
    }
    const int r = ::sendmmsg(fd, msg, count, flags);
    for (int k = 0; k < r; ++k) g_trains += train(msg[k].msg_hdr) ? 1 : 0;
    return r;
}

// sends from here on go through it, trains allowed and counted afresh
void use_counting_kernel(bool refuse) {
    g_trains = 0;
    g_refuse = refuse;
    udp_set_gso_enabled(true);
    udp_set_sendmmsg(&counting_sendmmsg);
}

// n ready players on the port, each with its own client
struct Players {
    Players(Port& port, int n) {
        for (int i = 0; i < n; ++i) {
            clients.emplace_back(new Client());
            peers.emplace_back(new Peer(port, *clients.back()));
            list.push_back(&peers.back()->t);
        }
    }
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<RtcTransport*> list;
};

bool waiting(const Client& c) {
    char b;
    return ::recv(c.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

}  // namespace

// Inside a drain of the shared port each player's copies are held and leave
// when it ends as trains of equal datagrams (the last may be shorter), a
// size break starting another, audio apart from video; a DTLS datagram of
// the player's own in between passes them, an RTP one of its own lets them
// go first. Whatever the kernel does with them, each player gets the same
// datagrams, each stream (video, audio, DTLS) in its order; outside a drain
// every copy leaves at once.
TEST(RtcTransportSend, FanoutInADrainLeavesAsTrains) {
    SrtpScope srtp;
    Port port;
    ASSERT_TRUE(port.started);
    Players all(port, 3);
    auto& clients = all.clients;
    auto& peers = all.peers;
    auto& list = all.list;
    // kOwn: a DTLS datagram of each player's own; kOwnRtp: a key-frame
    // burst's RTP one
    enum Kind { kVideo, kAudio, kOwn, kOwnRtp, kMarked };  // kMarked: video, a frame's last
    struct Item {
        Kind kind;
        size_t payload;
    };
    struct Case {
        const char* name;
        bool drain;
        bool refuse;
        std::vector<Item> items;
        int trains;  // per player
    } cases[] = {
        {"equal, the last shorter", true, false, {{kVideo, 1000}, {kVideo, 1000}, {kVideo, 1000}, {kVideo, 400}}, 1},
        {"a size break starts another",
         true,
         false,
         {{kVideo, 1000}, {kVideo, 1000}, {kVideo, 1200}, {kVideo, 1200}, {kVideo, 300}, {kVideo, 1000}},
         2},
        {"audio apart from video", true, false, {{kVideo, 900}, {kVideo, 900}, {kAudio, 100}, {kVideo, 900}}, 1},
        {"audio trains of their own",
         true,
         false,
         {{kAudio, 100}, {kVideo, 900}, {kAudio, 100}, {kVideo, 900}, {kAudio, 100}},
         2},
        {"a DTLS datagram of its own passes",
         true,
         false,
         {{kVideo, 1000}, {kVideo, 1000}, {kOwn, 50}, {kVideo, 1000}, {kVideo, 1000}},
         1},
        {"an RTP datagram of its own between",
         true,
         false,
         {{kVideo, 1000}, {kVideo, 1000}, {kOwnRtp, 500}, {kVideo, 1000}, {kVideo, 1000}},
         2},
        {"more packets than a drain holds", true, false, std::vector<Item>(15, Item{kVideo, 800}), 2},
        {"a frame's last packet lets them go",
         true,
         false,
         {{kVideo, 1000}, {kVideo, 1000}, {kMarked, 600}, {kVideo, 1000}, {kVideo, 1000}, {kMarked, 300}},
         2},
        {"refused by the kernel", true, true, {{kVideo, 1000}, {kVideo, 1000}, {kVideo, 500}}, 0},
        {"outside a drain", false, false, {{kVideo, 1000}, {kVideo, 1000}}, 0},
    };
    uint16_t seq = 100;
    for (const Case& c : cases) {
        use_counting_kernel(c.refuse);
        std::vector<std::pair<Kind, std::string>> sent;  // what each player should get, in order
        {
            std::unique_ptr<udp_drain_scope> drain(c.drain ? new udp_drain_scope(static_cast<int>(port.srv)) : nullptr);
            for (const Item& it : c.items) {
                if (it.kind == kOwn) {
                    const std::string dtls = std::string("\x16\xfe\xfd", 3) + std::string(it.payload, 'd');
                    for (RtcTransport* t : list) t->writePacket(reinterpret_cast<const uint8_t*>(dtls.data()), dtls.size());
                    sent.emplace_back(kOwn, dtls);
                    continue;
                }
                if (it.kind == kOwnRtp) {
                    const std::string burst = rtp_packet(96, 1, 4242, 0xDEADBEEF, std::string(it.payload, 'k'));
                    for (RtcTransport* t : list) t->writeRtpBurst({burst});
                    sent.emplace_back(kVideo, burst.substr(12));
                    continue;
                }
                const bool audio = it.kind == kAudio;
                ++seq;
                const std::string in = rtp_packet(audio ? 111 : 96, seq, 4242, 0xDEADBEEF,
                                                  std::string(it.payload, char('a' + seq % 26)), it.kind == kMarked);
                RtcTransport::writeRtpFanout(list.data(), list.size(), audio, in.data(), static_cast<int>(in.size()));
                sent.emplace_back(audio ? kAudio : kVideo, in.substr(12));
                if (!c.drain) {
                    for (auto& cl : clients) EXPECT_TRUE(waiting(*cl)) << c.name << ": at once";
                }
            }
            const bool quiet = std::none_of(c.items.begin(), c.items.end(), [](const Item& it) {
                return it.kind == kOwn || it.kind == kOwnRtp || it.kind == kMarked;
            });
            if (c.drain && c.items.size() <= 12 && quiet) {
                for (auto& cl : clients) EXPECT_FALSE(waiting(*cl)) << c.name << ": held until the drain ends";
            }
        }
        udp_set_sendmmsg(nullptr);
        EXPECT_EQ(g_trains.load(), c.trains * 3) << c.name;
        EXPECT_EQ(udp_gso_enabled(), !c.refuse) << c.name;
        for (size_t i = 0; i < clients.size(); ++i) {
            // each stream in its order; streams may pass each other
            const uint32_t audio_ssrc = peers[i]->t.identifier();
            std::vector<std::string> got[3], want[3];
            for (const auto& [kind, text] : sent) want[kind].push_back(text);
            for (size_t k = 0; k < sent.size(); ++k) {
                const std::string d = clients[i]->recv();
                ASSERT_GE(d.size(), 12u) << c.name << " player " << i << " #" << k;
                if (d[0] == '\x16') got[kOwn].push_back(d);
                else got[be32(d, 8) == audio_ssrc ? kAudio : kVideo].push_back(d.substr(12));
            }
            for (int kind = 0; kind < 3; ++kind) EXPECT_EQ(got[kind], want[kind]) << c.name << " player " << i << " kind " << kind;
            EXPECT_FALSE(waiting(*clients[i])) << c.name << " player " << i << ": nothing more";
        }
    }
    udp_set_gso_enabled(true);
}

// A held frame leaves player by player as each one's trains, in batches of
// a few players; whatever the kernel does with them, each player gets the
// frame's packets in order.
TEST(RtcTransportSend, HeldFrameLeavesAsEachPlayersTrains) {
    SrtpScope srtp;
    Port port;
    ASSERT_TRUE(port.started);
    Players all(port, 20);  // more than one batch
    auto& clients = all.clients;
    auto& peers = all.peers;
    auto& list = all.list;
    struct Case {
        const char* name;
        std::vector<size_t> sizes;
        bool refuse;
        int trains;  // per player
    } cases[] = {
        {"equal, the last shorter", {1000, 1000, 1000, 400}, false, 1},
        {"a size break starts another", {1000, 1000, 1200, 1200, 300}, false, 2},
        {"one packet", {700}, false, 0},
        {"refused by the kernel", {1000, 1000, 500}, true, 0},
    };
    uint16_t seq = 500;
    for (const Case& c : cases) {
        use_counting_kernel(c.refuse);
        rtc_packet::frame_hold frame;
        std::vector<std::string> sent;
        for (size_t k = 0; k < c.sizes.size(); ++k) {
            ++seq;
            const std::string in = rtp_packet(96, seq, 9000, 0xDEADBEEF, std::string(c.sizes[k], char('a' + seq % 26)),
                                              k + 1 == c.sizes.size());
            ASSERT_TRUE(frame.add(reinterpret_cast<const uint8_t*>(in.data()), static_cast<int>(in.size())));
            sent.push_back(in.substr(12));
        }
        RtcTransport::writeRtpFrame(list.data(), list.size(), frame);
        udp_set_sendmmsg(nullptr);
        EXPECT_EQ(g_trains.load(), c.trains * static_cast<int>(list.size())) << c.name;
        for (size_t i = 0; i < clients.size(); ++i) {
            for (size_t k = 0; k < sent.size(); ++k) {
                const std::string got = clients[i]->recv();
                ASSERT_GE(got.size(), 12u) << c.name << " player " << i << " #" << k;
                EXPECT_EQ(be32(got, 8), peers[i]->t.identifier() + 1) << c.name;
                EXPECT_EQ(got.substr(12), sent[k]) << c.name << " player " << i << " #" << k;
            }
            EXPECT_FALSE(waiting(*clients[i])) << c.name << " player " << i << ": nothing more";
        }
    }
    udp_set_gso_enabled(true);
}
#endif

TEST(RtcTransportSend, NothingBeforeReadyOrAfterStop) {
    SrtpScope srtp;
    Port port;
    ASSERT_TRUE(port.started);
    Client c;
    Peer p(port, c, false);
    ASSERT_TRUE(p.t.iceDone());
    const std::string pkt = rtp_packet(111, 1, 1, 1, "early");
    p.t.writeRtpPacket(true, pkt.data(), static_cast<int>(pkt.size()));
    p.t.onDtlsCompleted(kProfile, kServerKey, kClientKey);
    const std::string ok = rtp_packet(111, 2, 2, 1, "ready");
    p.t.writeRtpPacket(true, ok.data(), static_cast<int>(ok.size()));
    EXPECT_EQ(c.recv().substr(12), "ready");
    p.t.stop();
    p.t.writeRtpPacket(true, ok.data(), static_cast<int>(ok.size()));
    EXPECT_TRUE(is_rtcp(c.recv(), 203)) << "its goodbye";
    EXPECT_EQ(c.recv(), "");
}

namespace {

// An offer announcing one Opus and one VP8 SSRC of the client.
SdpParse offer_with_ssrcs(uint32_t audio_ssrc, uint32_t video_ssrc) {
    const std::string text =
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=sendonly\r\na=rtpmap:111 opus/48000/2\r\n"
        "a=ssrc:" + std::to_string(audio_ssrc) + " cname:x\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=sendonly\r\na=rtpmap:96 VP8/90000\r\n"
        "a=ssrc:" + std::to_string(video_ssrc) + " cname:x\r\n";
    SdpParse sdp;
    sdp.put_data(text);
    return sdp;
}

// as Chromium writes it: X and I set, a 15-bit picture id
std::string vp8(bool start, bool key) {
    std::string d = {static_cast<char>(start ? 0x90 : 0x80), static_cast<char>(0x80), static_cast<char>(0x80), 0x01};
    d += static_cast<char>(key ? 0x00 : 0x01);
    return d + std::string(60, 'v');
}

struct Publisher {
    Publisher(Port& port, Client& c) : peer(port, c) {
        SdpParse offer = offer_with_ssrcs(5000, 6000);
        sdp_value audio, video;
        offer.get_rtpmap("audio", "opus", audio, 0);
        offer.get_rtpmap("video", "vp8", video, 0);
        peer.t.setPayload(audio, video);
        peer.t.setRtpDispatch([this](char*, int) { ++dispatched; });
        EXPECT_NE(peer.t.answer_sdp(offer, audio, video, false), "");
    }
    Peer peer;
    std::atomic<int> dispatched{0};
};

}  // namespace

TEST(RtcTransportKeyFrame, CacheServesPlayersAndRequestsArePaced) {
    SrtpScope srtp;
    Port port;
    ASSERT_TRUE(port.started);
    Client src, viewer;
    Publisher pub(port, src);
    RtcTransport& T = pub.peer.t;
    ASSERT_EQ(T.streamCount(), 2u);
    const uint16_t sport = port.srv.get_port();
    // a key frame of three packets at timestamp 0, then the next frame
    src.send_rtp(sport, rtp_packet(96, 10, 0, 6000, vp8(true, true)));
    src.send_rtp(sport, rtp_packet(96, 11, 0, 6000, vp8(false, false)));
    src.send_rtp(sport, rtp_packet(96, 12, 0, 6000, vp8(false, false), true));
    src.send_rtp(sport, rtp_packet(96, 13, 3000, 6000, vp8(true, false)));
    src.send_rtp(sport, rtp_packet(111, 14, 960, 5000, "opus"));
    ASSERT_TRUE(wait_until([&] { return pub.dispatched.load() == 5; }));
    EXPECT_EQ(T.cachePackets(), 3u);

    Peer player(port, viewer);
    player.t.setProducer(&T);
    {
        SdpParse offer = offer_with_ssrcs(8000, 9000);
        sdp_value audio, video;
        offer.get_rtpmap("audio", "opus", audio, 0);
        offer.get_rtpmap("video", "vp8", video, 0);
        ASSERT_NE(player.t.answer_sdp(offer, audio, video, true), "");
    }
    const uint16_t vport = port.srv.get_port();
    // a PLI without the media SSRC asks for nothing
    auto pli = [&](uint32_t sender, uint32_t media) {
        std::string p = {char(0x81), char(206), 0, 2};
        for (int i = 0; i < 4; ++i) p += static_cast<char>(sender >> (24 - 8 * i));
        for (int i = 0; i < 4; ++i) p += static_cast<char>(media >> (24 - 8 * i));
        return p;
    };
    viewer.send_rtcp(vport, pli(77, 0));
    viewer.send_rtcp(vport, pli(77, T.identifier() + 1));
    // the cache comes at once, rewritten for the player
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) got.push_back(viewer.recv());
    for (const std::string& g : got) {
        ASSERT_GE(g.size(), 12u);
        EXPECT_EQ(be32(g, 8), player.t.identifier() + 1);
    }
    EXPECT_EQ(be32(got[0], 4), 0u);
    EXPECT_EQ(uint8_t(got[2][1]), 0x80 | 96);
    ASSERT_TRUE(wait_until([&] { return T.keyFramePending(); }));

    // the source hears one PLI, with the next packet it sends
    auto next_pli = [&]() {
        for (int i = 0; i < 8; ++i) {
            const std::string d = src.recv();
            if (d.empty()) return std::string();
            if (is_rtcp(d, 206)) return d;
        }
        return std::string();
    };
    src.send_rtp(sport, rtp_packet(111, 15, 1920, 5000, "opus"));
    const std::string first = next_pli();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(uint8_t(first[0]) & 0x1F, 1);
    EXPECT_EQ(be32(first, 4), T.identifier() + 1);
    EXPECT_EQ(be32(first, 8), 6000u);
    EXPECT_FALSE(T.keyFramePending());

    // a second player's request inside the interval waits for it
    viewer.send_rtcp(vport, pli(77, T.identifier() + 1));
    for (int i = 0; i < 3; ++i) EXPECT_NE(viewer.recv(), "");
    ASSERT_TRUE(wait_until([&] { return T.keyFramePending(); }));
    g_now += 2999;
    src.send_rtp(sport, rtp_packet(111, 16, 2880, 5000, "opus"));
    ASSERT_TRUE(wait_until([&] { return pub.dispatched.load() == 7; }));
    EXPECT_TRUE(T.keyFramePending());
    g_now += 1;
    src.send_rtp(sport, rtp_packet(111, 17, 3840, 5000, "opus"));
    EXPECT_FALSE(next_pli().empty());
    EXPECT_FALSE(T.keyFramePending());
}

// A gap in the source's video is asked of it at once by a generic NACK, and
// a player's NACK gets it the packet again under the number it saw, from the
// source's history.
TEST(RtcTransportNack, LostVideoIsAskedOfTheSourceAndResentToPlayers) {
    SrtpScope srtp;
    Port port;
    ASSERT_TRUE(port.started);
    Client src, viewer;
    Peer source(port, src);
    std::atomic<RtcTransport*> relay_to{nullptr};
    {
        SdpParse offer = offer_with_ssrcs(5000, 6000);
        sdp_value audio, video;
        offer.get_rtpmap("audio", "opus", audio, 0);
        offer.get_rtpmap("video", "vp8", video, 0);
        source.t.setPayload(audio, video);
        source.t.setRtpDispatch([&](char* data, int length) {
            if (RtcTransport* p = relay_to.load()) p->writeRtpPacket((data[1] & 0x7F) == 111, data, length);
        });
        ASSERT_NE(source.t.answer_sdp(offer, audio, video, false), "");
    }
    Peer player(port, viewer);
    player.t.setProducer(&source.t);
    {
        SdpParse offer = offer_with_ssrcs(8000, 9000);
        sdp_value audio, video;
        offer.get_rtpmap("audio", "opus", audio, 0);
        offer.get_rtpmap("video", "vp8", video, 0);
        ASSERT_NE(player.t.answer_sdp(offer, audio, video, true), "");
    }
    relay_to = &player.t;
    const uint16_t sport = port.srv.get_port();
    for (uint16_t seq : {10, 11, 14}) src.send_rtp(sport, rtp_packet(96, seq, 3000, 6000, "frame" + std::to_string(seq)));

    std::string nack;
    for (int i = 0; i < 8 && nack.empty(); ++i) {
        const std::string d = src.recv();
        if (d.empty()) break;
        if (is_rtcp(d, 205)) nack = d;
    }
    ASSERT_FALSE(nack.empty()) << "the source was not asked";
    uint32_t media = 0;
    uint16_t lost[8];
    ASSERT_EQ(rtc_packet::read_nack(reinterpret_cast<const uint8_t*>(nack.data()), nack.size(), media, lost, 8), 2u);
    EXPECT_EQ(media, 6000u);
    EXPECT_EQ(be32(nack, 4), source.t.identifier() + 1);
    EXPECT_EQ(lost[0], 12);
    EXPECT_EQ(lost[1], 13);
    EXPECT_EQ(source.t.nackedPackets(), 2u);

    // the player's sender reports come between: media only
    auto next_rtp = [&] {
        for (int i = 0; i < 8; ++i) {
            const std::string d = viewer.recv();
            if (d.empty() || !is_rtcp(d, 200)) return d;
        }
        return std::string();
    };
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) got.push_back(next_rtp());
    ASSERT_GE(got[1].size(), 12u);
    EXPECT_EQ(got[1].substr(12), "frame11");
    const uint16_t seen = static_cast<uint16_t>(uint8_t(got[1][2]) << 8 | uint8_t(got[1][3]));
    auto player_nack = [&](uint32_t to, std::vector<uint16_t> seqs) {
        uint8_t buf[64];
        const size_t n = rtc_packet::write_nack(9000, to, seqs.data(), seqs.size(), buf, sizeof buf);
        viewer.send_rtcp(port.srv.get_port(), std::string(reinterpret_cast<char*>(buf), n));
    };
    // another SSRC's loss, and numbers it never saw, bring nothing
    player_nack(player.t.identifier(), {seen});
    player_nack(player.t.identifier() + 1, {static_cast<uint16_t>(seen + 100)});
    player_nack(player.t.identifier() + 1, {seen});
    // the viewer's session saw this index already: a receiver that lost it
    // reads it afresh
    char raw[2048];
    ssize_t len = 0;
    for (int i = 0; i < 8; ++i) {
        len = ::recv(viewer.fd, raw, sizeof raw, 0);
        if (len < 2 || uint8_t(raw[1]) != 200) break;
    }
    ASSERT_GT(len, 12);
    srtp_rtc::SrtpChannel fresh;
    fresh.setCryptoSuite(kProfile);
    fresh.setRtpParams(kClientKey, kServerKey);
    int n = static_cast<int>(len);
    ASSERT_EQ(fresh.unprotectRtp(reinterpret_cast<uint8_t*>(raw), &n), 0);
    EXPECT_EQ(std::string(raw, static_cast<size_t>(n)), got[1]);
    EXPECT_EQ(next_rtp(), "") << "one resend";
    EXPECT_EQ(player.t.resentPackets(), 1u);
    relay_to = nullptr;
}

// A player hears a sender report of each stream it is sent with its first
// packets and then once a second: the RTP time carried on from the source's
// latest packet by the clock, and the counts of what it was sent.
TEST(RtcTransportReports, PlayersGetSenderReportsOfEachStream) {
    SrtpScope srtp;
    Port port;
    ASSERT_TRUE(port.started);
    Client src, viewer;
    Publisher pub(port, src);
    Peer player(port, viewer);
    player.t.setProducer(&pub.peer.t);
    {
        SdpParse offer = offer_with_ssrcs(8000, 9000);
        sdp_value audio, video;
        offer.get_rtpmap("audio", "opus", audio, 0);
        offer.get_rtpmap("video", "vp8", video, 0);
        player.t.setPayload(audio, video);
        ASSERT_NE(player.t.answer_sdp(offer, audio, video, true), "");
    }
    const uint16_t sport = port.srv.get_port();
    // the source's latest packets: audio at 48000, video at 3000
    src.send_rtp(sport, rtp_packet(111, 1, 48000, 5000, "opus"));
    src.send_rtp(sport, rtp_packet(96, 1, 3000, 6000, vp8(true, true), true));
    ASSERT_TRUE(wait_until([&] { return pub.dispatched.load() == 2; }));
    // what the player was sent (its own bytes: the relay is the test's)
    const std::string a = rtp_packet(111, 1, 48000, 5000, std::string(40, 'a'));
    const std::string v = rtp_packet(96, 1, 3000, 6000, std::string(700, 'v'), true);
    player.t.writeRtpPacket(false, v.data(), static_cast<int>(v.size()));
    g_now += 20;
    player.t.writeRtpPacket(true, a.data(), static_cast<int>(a.size()));
    auto next_report = [&] {
        for (int i = 0; i < 6; ++i) {
            const std::string d = viewer.recv();
            if (d.empty()) break;
            if (is_rtcp(d, 200)) return d;
        }
        return std::string();
    };
    const std::string first = next_report();
    ASSERT_EQ(first.size(), 28u) << "the video report alone: no audio sent yet";
    EXPECT_EQ(be32(first, 4), player.t.identifier() + 1);
    EXPECT_EQ(be32(first, 16), 3000u);
    EXPECT_EQ(be32(first, 20), 1u);
    EXPECT_EQ(be32(first, 24), 700u);
    const uint64_t unix_s = static_cast<uint64_t>(time(nullptr));
    EXPECT_NEAR(static_cast<double>(be32(first, 8)), static_cast<double>(unix_s + 2208988800ull), 2.0);
    EXPECT_EQ(next_report(), "") << "a second report within the second";

    g_now += 1000;
    player.t.writeRtpPacket(true, a.data(), static_cast<int>(a.size()));
    const std::string second = next_report();
    ASSERT_EQ(second.size(), 56u);
    // audio first: 1020 ms after the source's packet at 48 kHz
    EXPECT_EQ(be32(second, 4), player.t.identifier());
    EXPECT_EQ(be32(second, 16), 48000u + 1020u * 48u);
    EXPECT_EQ(be32(second, 20), 2u);
    EXPECT_EQ(be32(second, 24), 80u);
    EXPECT_EQ(be32(second, 28 + 4), player.t.identifier() + 1);
    EXPECT_EQ(be32(second, 28 + 16), 3000u + 1020u * 90u);
    EXPECT_EQ(be32(second, 28 + 8), be32(second, 8)) << "one instant for both";
}

// A session that ends says so: an RTCP BYE of its SSRCs, once, and nothing
// from a peer that never became ready.
TEST(RtcTransportSend, StopSaysGoodbyeOnce) {
    SrtpScope srtp;
    Port port;
    ASSERT_TRUE(port.started);
    Client c, idle;
    Peer p(port, c);
    Peer unready(port, idle, false);
    p.t.goodbye();
    const std::string bye = c.recv();
    ASSERT_TRUE(is_rtcp(bye, 203)) << bye.size();
    ASSERT_EQ(bye.size(), 12u);
    EXPECT_EQ(uint8_t(bye[0]) & 0x1F, 2);
    EXPECT_EQ(be32(bye, 4), p.t.identifier());
    EXPECT_EQ(be32(bye, 8), p.t.identifier() + 1);
    p.t.stop();
    unready.t.stop();
    EXPECT_EQ(c.recv(), "") << "said once";
    EXPECT_EQ(idle.recv(), "");

    // stop alone says it too
    Client d;
    Peer q(port, d);
    q.t.stop();
    EXPECT_TRUE(is_rtcp(d.recv(), 203));
}

// A publisher bound over both UDP and ICE-TCP delivers on two threads at
// once: the receive side takes them in turn (ThreadSanitizer watches the
// statistics and the key-frame cache), and every packet is dispatched.
TEST(RtcTransportReceive, TwoThreadsDeliverInTurn) {
    SrtpScope srtp;
    Port port;
    ASSERT_TRUE(port.started);
    Client src;
    Publisher pub(port, src);
    RtcTransport& T = pub.peer.t;
    // one video stream, the threads taking every other packet: fewer
    // packets than the replay window, so however they interleave all pass
    constexpr int kPackets = 1000;
    std::vector<std::string> sealed;
    for (int i = 0; i < kPackets; ++i) {
        std::string buf = rtp_packet(96, static_cast<uint16_t>(100 + i), 3000u * (i / 10), 6000,
                                     vp8(i % 10 == 0, i % 300 == 0), i % 10 == 9) +
                          std::string(32, '\0');
        int n = static_cast<int>(buf.size() - 32);
        ASSERT_EQ(src.srtp.protectRtp(reinterpret_cast<uint8_t*>(&buf[0]), &n), 0);
        buf.resize(static_cast<size_t>(n));
        sealed.push_back(buf);
    }
    auto feed = [&](int first) {
        for (int i = first; i < kPackets; i += 2) {
            std::string b = sealed[static_cast<size_t>(i)];
            T.parse_rtp(reinterpret_cast<uint8_t*>(&b[0]), b.size());
        }
    };
    std::thread even(feed, 0), odd(feed, 1);
    even.join();
    odd.join();
    EXPECT_EQ(pub.dispatched.load(), kPackets);
}

// A player whose peer never sends a PLI gets the cached key frame as soon as
// its SRTP is ready; with nothing cached the source is asked instead.
TEST(RtcTransportKeyFrame, LatePlayerGetsTheCacheWhenSrtpIsReady) {
    for (bool cached : {true, false}) {
        SrtpScope srtp;
        Port port;
        ASSERT_TRUE(port.started);
        Client src, viewer;
        Publisher pub(port, src);
        RtcTransport& T = pub.peer.t;
        const uint16_t sport = port.srv.get_port();
        int sent = 0;
        if (cached) {
            src.send_rtp(sport, rtp_packet(96, 10, 90, 6000, vp8(true, true)));
            src.send_rtp(sport, rtp_packet(96, 11, 90, 6000, vp8(false, false), true));
            sent = 2;
        }
        src.send_rtp(sport, rtp_packet(111, 12, 960, 5000, "opus"));
        ++sent;
        ASSERT_TRUE(wait_until([&] { return pub.dispatched.load() == sent; })) << cached;
        EXPECT_EQ(T.cachePackets(), cached ? 2u : 0u);
        EXPECT_FALSE(T.keyFramePending());

        Peer player(port, viewer, false);
        player.t.setProducer(&T);
        {
            SdpParse offer = offer_with_ssrcs(8000, 9000);
            sdp_value audio, video;
            offer.get_rtpmap("audio", "opus", audio, 0);
            offer.get_rtpmap("video", "vp8", video, 0);
            ASSERT_NE(player.t.answer_sdp(offer, audio, video, true), "");
        }
        EXPECT_EQ(viewer.recv(), "") << "nothing before SRTP is ready";
        player.t.onDtlsCompleted(kProfile, kServerKey, kClientKey);
        if (cached) {
            for (int i = 0; i < 2; ++i) {
                const std::string g = viewer.recv();
                ASSERT_GE(g.size(), 12u) << i;
                EXPECT_EQ(be32(g, 8), player.t.identifier() + 1);
                EXPECT_EQ(be32(g, 4), 90u);
            }
            EXPECT_FALSE(T.keyFramePending());
            // its peer may not have listened yet: the first report from it
            // brings the frame once more, later ones do not
            const std::string rr = {char(0x80), char(201), 0, 1, 0, 0, 0, 77};
            viewer.send_rtcp(port.srv.get_port(), rr);
            for (int i = 0; i < 2; ++i) EXPECT_GE(viewer.recv().size(), 12u) << i;
            viewer.send_rtcp(port.srv.get_port(), rr);
            EXPECT_EQ(viewer.recv(), "");
        } else {
            EXPECT_EQ(viewer.recv(), "");
            EXPECT_TRUE(T.keyFramePending());
        }
    }
}

TEST(RtcTransportKeyFrame, CachedFrameFollowsWhatThePlayerAlreadyGot) {
    SrtpScope srtp;
    Port port;
    ASSERT_TRUE(port.started);
    Client viewer;
    Peer player(port, viewer);
    // live video far past the cached frame's numbers (beyond SRTP's window)
    for (uint16_t seq = 5000; seq < 5003; ++seq) {
        const std::string live = rtp_packet(96, seq, 9000, 7, vp8(false, false));
        player.t.writeRtpPacket(false, live.data(), static_cast<int>(live.size()));
    }
    std::deque<std::string> cache;
    for (uint16_t seq = 10; seq < 13; ++seq) cache.push_back(rtp_packet(96, seq, 0, 7, vp8(seq == 10, seq == 10)));
    player.t.writeRtpBurst(cache);
    for (uint16_t seq = 5003; seq < 5005; ++seq) {
        const std::string live = rtp_packet(96, seq, 12000, 7, vp8(false, false));
        player.t.writeRtpPacket(false, live.data(), static_cast<int>(live.size()));
    }
    // every packet decrypts at the player, numbered without a gap or a step back
    std::vector<uint32_t> stamps;
    for (uint16_t want = 5000; want < 5008; ++want) {
        const std::string got = viewer.recv();
        ASSERT_GE(got.size(), 12u) << want;
        EXPECT_EQ((uint8_t(got[2]) << 8) | uint8_t(got[3]), want);
        stamps.push_back(be32(got, 4));
    }
    EXPECT_EQ(stamps, (std::vector<uint32_t>{9000, 9000, 9000, 0, 0, 0, 12000, 12000}));
}

TEST(RtcTransportKeyFrame, SourceWithoutAFlaggedKeyFrameIsAskedByItsSsrc) {
    SrtpScope srtp;
    Port port;
    ASSERT_TRUE(port.started);
    Client src;
    Publisher pub(port, src);
    const uint16_t sport = port.srv.get_port();
    // delta frames only: nothing cached
    src.send_rtp(sport, rtp_packet(96, 1, 3000, 6000, vp8(true, false)));
    ASSERT_TRUE(wait_until([&] { return pub.dispatched.load() == 1; }));
    EXPECT_EQ(pub.peer.t.cachePackets(), 0u);
    g_now += 10000;
    pub.peer.t.writePsfbPli(nullptr);
    src.send_rtp(sport, rtp_packet(96, 2, 6000, 6000, vp8(true, false)));
    std::string pli;
    for (int i = 0; i < 8 && pli.empty(); ++i) {
        const std::string d = src.recv();
        ASSERT_NE(d, "");
        if (is_rtcp(d, 206)) pli = d;
    }
    ASSERT_GE(pli.size(), 12u);
    EXPECT_EQ(be32(pli, 8), 6000u);
}

TEST(RtcTransportKeyFrame, FirSequenceNumbersCount) {
    SrtpScope srtp;
    const uint16_t mode = Config::mRtcKeyMode;
    Config::mRtcKeyMode = 1;
    Port port;
    ASSERT_TRUE(port.started);
    Client src;
    Publisher pub(port, src);
    RtcTransport& T = pub.peer.t;
    const uint16_t sport = port.srv.get_port();
    src.send_rtp(sport, rtp_packet(96, 1, 0, 6000, vp8(true, true)));
    ASSERT_TRUE(wait_until([&] { return pub.dispatched.load() == 1; }));
    for (int n = 1; n <= 3; ++n) {
        T.writePsfbPli(nullptr);
        g_now += 3000;
        src.send_rtp(sport, rtp_packet(111, static_cast<uint16_t>(1 + n), 0, 5000, "opus"));
        std::string fir;
        for (int i = 0; i < 8 && fir.empty(); ++i) {
            const std::string d = src.recv();
            ASSERT_NE(d, "");
            if (is_rtcp(d, 206)) fir = d;
        }
        ASSERT_GE(fir.size(), 20u);
        EXPECT_EQ(uint8_t(fir[0]) & 0x1F, 4);
        EXPECT_EQ(be32(fir, 12), 6000u);
        EXPECT_EQ(uint8_t(fir[16]), n);
    }
    Config::mRtcKeyMode = mode;
}

TEST(RtcTransportReports, DueAt870MillisecondsOfTheInjectedClock) {
    SrtpScope srtp;
    Port port;
    ASSERT_TRUE(port.started);
    Client src;
    Publisher pub(port, src);
    const uint16_t sport = port.srv.get_port();
    // the RRs that arrive before the datagram echoed after each packet
    auto reports_after = [&](uint16_t seq, uint64_t advance) {
        g_now += advance;
        const int before = pub.dispatched.load();
        src.send_rtp(sport, rtp_packet(111, seq, seq * 960u, 5000, "opus"));
        EXPECT_TRUE(wait_until([&] { return pub.dispatched.load() == before + 1; }));
        const std::string sync = rtp_packet(111, seq, 1, 1, "sync");
        pub.peer.t.writeRtpPacket(true, sync.data(), static_cast<int>(sync.size()));
        int rr = 0;
        for (;;) {
            const std::string d = src.recv();
            if (d.empty() || d.substr(12) == "sync") break;
            if (is_rtcp(d, 201)) ++rr;
        }
        return rr;
    };
    EXPECT_EQ(reports_after(1, 0), 1);   // the first cycle
    EXPECT_EQ(reports_after(2, 869), 0);
    EXPECT_EQ(reports_after(3, 1), 1);   // 870 ms after the cycle
    EXPECT_EQ(reports_after(4, 500), 0);
    EXPECT_EQ(reports_after(5, 370), 1);
}

TEST(RtcTransportSetup, BestIpForms) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"192.0.2.7:8080", "192.0.2.7"},
        {"192.0.2.7", "192.0.2.7"},
        {"[2001:db8::5]:8080", "2001:db8::5"},
        {"2001:db8::5:8080", "2001:db8::5"},
        {"::1:8080", "::1"},
        {"::ffff:127.0.0.1:8080", "127.0.0.1"},
        {"[::ffff:192.0.2.9]:443", "192.0.2.9"},
        {"", ""},
    };
    for (const Case& c : cases) {
        RtcTransport t;
        t.setBestIP(c.in);
        EXPECT_EQ(t.getBestIP(), c.want) << c.in;
    }
    sockaddr_storage mapped{};
    Ferrolite::str2addr_any("::ffff:10.1.2.3", 5, mapped);
    RtcTransport t;
    t.setBestIP(mapped);
    EXPECT_EQ(t.getBestIP(), "10.1.2.3");
}

TEST(RtcTransportSetup, IdentifiersAndTheirSuccessorsAreDistinct) {
    std::vector<std::unique_ptr<RtcTransport>> live;
    std::set<uint32_t> used;
    for (int i = 0; i < 200; ++i) {
        live.emplace_back(new RtcTransport());
        const uint32_t id = live.back()->identifier();
        EXPECT_TRUE(used.insert(id).second);
        EXPECT_TRUE(used.insert(id + 1).second);
    }
}

TEST(RtcTransportSetup, WritersNeedAPort) {
    RtcTransport t;
    EXPECT_EQ(t.get_ice(), "");
    EXPECT_EQ(t.get_iceufrag(), "");
    SdpParse offer = offer_with_ssrcs(1, 2);
    sdp_value a, v;
    EXPECT_EQ(t.answer_sdp(offer, a, v, false), "");
    EXPECT_EQ(t.streamCount(), 0u);
    EXPECT_EQ(t.parse_stun(nullptr, 0, false, sockaddr_storage{}), -1);
}

TEST(RtcTransportSetup, ConfiguredVideoCodecIsTakenFromChromiumOffers) {
    SrtpScope srtp;
    Port port;
    ASSERT_TRUE(port.started);
    std::ifstream in(std::string(LUMEN_SOURCE_DIR) + "/tests/rtc/fixtures/chromium_offer_whip.sdp", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string saved = Config::mRtcVCodec;
    struct Case {
        const char* codec;
        const char* rtpmap;  // "": the video section is rejected
    } cases[] = {{"vp8", "VP8/90000"}, {"VP9", "VP9/90000"}, {"h264", "H264/90000"}, {"av1", "AV1/90000"}, {"h265", ""}};
    for (const Case& c : cases) {
        Config::mRtcVCodec = c.codec;
        RtcTransport t;
        t.setRtpServer(&port.srv);
        SdpParse offer;
        ASSERT_EQ(offer.put_data(text), 0);
        sdp_value audio, video;
        offer.get_rtpmap("audio", "opus", audio, 0);
        offer.get_rtpmap("video", c.codec, video, 0);  // falls back to the first line when absent
        t.setPayload(audio, video);
        const std::string answer = t.answer_sdp(offer, audio, video, false);
        const size_t m = answer.find("m=video ");
        ASSERT_NE(m, std::string::npos) << c.codec;
        if (*c.rtpmap)
            EXPECT_NE(answer.find(std::string(" ") + c.rtpmap + "\r\n", m), std::string::npos) << c.codec;
        else
            EXPECT_EQ(answer.compare(m, 10, "m=video 0 "), 0) << c.codec;
    }
    Config::mRtcVCodec = saved;
}

// ---- ICE-TCP

namespace {

int tcp_connect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = udptest::loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

void tcp_send(int fd, const std::string& packet) {
    std::string f(2, '\0');
    f[0] = static_cast<char>(packet.size() >> 8);
    f[1] = static_cast<char>(packet.size());
    f += packet;
    ASSERT_EQ(::send(fd, f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
}

// one framed packet; "" on time-out, "EOF" when the server closed
std::string tcp_recv(int fd) {
    uint8_t hdr[2];
    ssize_t n = ::recv(fd, hdr, 2, MSG_WAITALL);
    if (n == 0) return "EOF";
    if (n != 2) return "";
    std::string body((hdr[0] << 8) | hdr[1], '\0');
    if (!body.empty() && ::recv(fd, &body[0], body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) return "";
    return body;
}

struct TcpListener {
    TcpListener() : srv(&keys) { started = srv.start("127.0.0.1", 0, 1).empty(); }
    ~TcpListener() { srv.stop(); }
    IceTcpKeyMap keys;
    RTPTcpServer srv;
    bool started{false};
};

}  // namespace

TEST(RtcIceTcp, BindsOnlyAuthenticatedAndNeverReplaces) {
    SrtpScope srtp;
    Port port;
    TcpListener tcp;
    ASSERT_TRUE(port.started);
    ASSERT_TRUE(tcp.started);
    RtcTransport t;
    t.setUser("tcp");
    t.setRtpServer(&port.srv);
    ASSERT_TRUE(t.setTcpRtpKey(&tcp.keys, "cli"));
    EXPECT_FALSE(RtcTransport().setTcpRtpKey(&tcp.keys, "cli"));  // no port: nothing to key
    const std::string user = t.get_iceufrag() + ":cli";

    // the right user name with a wrong MESSAGE-INTEGRITY binds nothing
    const int liar = tcp_connect(tcp.srv.get_port());
    ASSERT_GE(liar, 0);
    tcp_send(liar, stun_request(user, "wrong-password-123456789"));
    tcp_send(liar, rtp_packet(96, 1, 1, 1, "after"));
    const int good = tcp_connect(tcp.srv.get_port());
    ASSERT_GE(good, 0);
    tcp_send(good, stun_request(user, t.get_icepwd()));
    const std::string reply = tcp_recv(good);
    ASSERT_GE(reply.size(), 20u);
    EXPECT_EQ(uint8_t(reply[1]), 0x01);
    EXPECT_TRUE(t.tcp_bound());
    ASSERT_TRUE(wait_until([&] { return t.mode() == 2; }));
    EXPECT_EQ(tcp_recv(liar), "");

    // a second connection with the right credentials does not take it over
    const int late = tcp_connect(tcp.srv.get_port());
    tcp_send(late, stun_request(user, t.get_icepwd()));
    EXPECT_EQ(tcp_recv(late), "");
    // still the first connection's: another request is answered there
    tcp_send(good, stun_request(user, t.get_icepwd()));
    EXPECT_GE(tcp_recv(good).size(), 20u);

    // unbound ones go after 10 s, the bound one stays
    ASSERT_EQ(tcp.srv.connection_count(), 3u);
    tcp.srv.close_unbound(static_cast<int64_t>(Ferrolite::rtp_now_ms()) + RTPHandler::kUnboundLimitMs);
    EXPECT_EQ(tcp_recv(liar), "EOF");
    EXPECT_EQ(tcp_recv(late), "EOF");
    ASSERT_TRUE(wait_until([&] { return tcp.srv.connection_count() == 1u; }));

    // stop detaches the connection and closes it
    t.stop();
    EXPECT_FALSE(t.tcp_bound());
    EXPECT_EQ(tcp_recv(good), "EOF");
    EXPECT_EQ(tcp.keys.size(), 0u);
    close(liar);
    close(late);
    close(good);
}

TEST(RtcIceTcp, ClosingConnectionLetsGoOfTheTransport) {
    SrtpScope srtp;
    Port port;
    TcpListener tcp;
    ASSERT_TRUE(port.started && tcp.started);
    auto t = std::make_unique<RtcTransport>();
    t->setRtpServer(&port.srv);
    ASSERT_TRUE(t->setTcpRtpKey(&tcp.keys, "cli"));
    const int fd = tcp_connect(tcp.srv.get_port());
    tcp_send(fd, stun_request(t->get_iceufrag() + ":cli", t->get_icepwd()));
    ASSERT_NE(tcp_recv(fd), "");
    ASSERT_TRUE(t->tcp_bound());
    close(fd);
    ASSERT_TRUE(wait_until([&] { return !t->tcp_bound(); }));
    // output now goes nowhere, and the transport dies without the connection
    t->onDtlsCompleted(kProfile, kServerKey, kClientKey);
    const std::string pkt = rtp_packet(111, 1, 1, 1, "x");
    t->writeRtpPacket(true, pkt.data(), static_cast<int>(pkt.size()));
    t->stop();
    t.reset();
    EXPECT_TRUE(wait_until([&] { return tcp.srv.connection_count() == 0u; }));
}

TEST(RtcIceTcp, StopRacingTheConnectionsClose) {
    SrtpScope srtp;
    Port port;
    TcpListener tcp;
    ASSERT_TRUE(port.started && tcp.started);
    // the two ways apart meet in every order; neither may touch the other after
    for (int round = 0; round < 30; ++round) {
        auto t = std::make_unique<RtcTransport>();
        t->setRtpServer(&port.srv);
        ASSERT_TRUE(t->setTcpRtpKey(&tcp.keys, "cli"));
        const int fd = tcp_connect(tcp.srv.get_port());
        ASSERT_GE(fd, 0);
        tcp_send(fd, stun_request(t->get_iceufrag() + ":cli", t->get_icepwd()));
        ASSERT_NE(tcp_recv(fd), "");
        t->onDtlsCompleted(kProfile, kServerKey, kClientKey);
        std::atomic<bool> go{false};
        std::thread sender([&] {
            const std::string pkt = rtp_packet(111, 1, 1, 1, std::string(200, 'x'));
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 50; ++i) t->writeRtpPacket(true, pkt.data(), static_cast<int>(pkt.size()));
        });
        std::thread closer([&] {
            while (!go.load()) std::this_thread::yield();
            if (round % 2) close(fd);
        });
        go.store(true);
        if (round % 3) t->stop();
        closer.join();
        sender.join();
        t.reset();
        if (!(round % 2)) close(fd);
    }
    EXPECT_TRUE(wait_until([&] { return tcp.srv.connection_count() == 0u; }));
}

TEST(RtcIceTcp, StalledPeerQueueIsBounded) {
    const int32_t saved = Ferrolite::CBaseSock::s_nTcpSendCache;
    Ferrolite::CBaseSock::s_nTcpSendCache = 10000;
    {
        RTPHandler h(-1, nullptr, nullptr);  // no engine: nothing is ever written out
        const std::string pkt(998, 'r');
        int dropped = 0;
        for (int i = 0; i < 100; ++i)
            if (h.send_data(reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size()) == Ferrolite::kWouldBlock) ++dropped;
        const int64_t queued = h.m_output.queues[h.m_output.index].bytes;
        EXPECT_GT(queued, 10000);
        EXPECT_LE(queued, 10000 + 1000);
        EXPECT_EQ(dropped, 100 - static_cast<int>(queued / 1000));
        EXPECT_EQ(h.send_data(reinterpret_cast<const uint8_t*>(pkt.data()), 65536), Ferrolite::kRefused);
    }
    Ferrolite::CBaseSock::s_nTcpSendCache = saved;
}

TEST(RtcIceTcp, KeyMapBindingRulesTable) {
    SrtpScope srtp;
    Port port;
    ASSERT_TRUE(port.started);
    IceTcpKeyMap keys;
    RtcTransport a, b;
    a.setRtpServer(&port.srv);
    b.setRtpServer(&port.srv);
    ASSERT_TRUE(a.setTcpRtpKey(&keys, "r"));
    ASSERT_TRUE(b.setTcpRtpKey(&keys, "r"));
    EXPECT_FALSE(a.setTcpRtpKey(&keys, "again"));
    // someone else's key is not removed by a transport that failed to take it
    keys.del_tcp_rtp(a.getTcpRtpKey(), &b);
    EXPECT_EQ(keys.size(), 2u);

    auto link = [] {
        auto l = std::make_shared<IceTcpLink>();
        l->handler.store(reinterpret_cast<RTPHandler*>(0x1));  // a live connection stands here
        return l;
    };
    std::string good = stun_request(a.getTcpRtpKey(), a.get_icepwd());
    std::string other = stun_request(a.getTcpRtpKey(), b.get_icepwd());
    auto bind = [&](std::string req, const std::shared_ptr<IceTcpLink>& l) {
        return keys.bind_tcp_rtp(a.getTcpRtpKey(), reinterpret_cast<uint8_t*>(&req[0]), req.size(), l);
    };
    EXPECT_FALSE(bind(other, link()));  // b's password does not open a
    EXPECT_FALSE(keys.bind_tcp_rtp("nobody:r", reinterpret_cast<uint8_t*>(&good[0]), good.size(), link()));
    auto first = link();
    EXPECT_TRUE(bind(good, first));
    EXPECT_EQ(first->transport, &a);
    EXPECT_FALSE(bind(good, link()));  // bound already
    a.unbind_tcp(first.get());
    first->transport = nullptr;
    a.onIceCompleted(false, sockaddr_storage{});
    EXPECT_FALSE(bind(good, link()));  // done elsewhere
    a.stop();
    b.stop();
    EXPECT_EQ(keys.size(), 0u);
}

namespace {
// the next STUN datagram, past the goodbye's RTCP and DTLS ("" on time-out)
std::string next_stun(Client& c) {
    for (int i = 0; i < 8; ++i) {
        const std::string d = c.recv();
        if (d.empty() || RTC::StunPacket::IsStun(reinterpret_cast<const uint8_t*>(d.data()), d.size())) return d;
    }
    return {};
}

uint16_t be16s(const std::string& s, size_t at) { return uint16_t((uint8_t(s[at]) << 8) | uint8_t(s[at + 1])); }
}  // namespace

TEST(RtcFarewell, ReplyIsASigned403ToTheSessionsOwnChecksOnly) {
    const std::string ufrag = "abcd", pwd = "0123456789abcdef01234567";
    const std::string good = stun_request(ufrag + ":cli", pwd);
    std::string success = good;
    success[0] = 0x01, success[1] = 0x01;
    const struct {
        const char* what;
        std::string datagram;
        bool answered;
    } cases[] = {
        {"its check", good, true},
        {"another session's ufrag", stun_request("abce:cli", pwd), false},
        {"the ufrag without its separator", stun_request(ufrag + "x:cli", pwd), false},
        {"a wrong password", stun_request(ufrag + ":cli", std::string(24, 'z')), false},
        {"no request", success, false},
        {"no STUN", std::string(40, 'j'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string in = c.datagram;
        uint8_t out[256];
        const size_t n = farewell_reply(reinterpret_cast<uint8_t*>(&in[0]), in.size(), ufrag, pwd, out, sizeof out);
        EXPECT_EQ(in, c.datagram);  // the request is left as it came
        if (!c.answered) {
            EXPECT_EQ(n, 0u);
            continue;
        }
        const std::string r(reinterpret_cast<char*>(out), n);
        ASSERT_EQ(n, 20u + 8 + 24 + 8);  // ERROR-CODE, MESSAGE-INTEGRITY, FINGERPRINT
        EXPECT_EQ(be16s(r, 0), 0x0111);
        EXPECT_EQ(r.substr(8, 12), good.substr(8, 12));
        EXPECT_EQ(be16s(r, 20), 0x0009);
        EXPECT_EQ(uint8_t(r[26]), 4);
        EXPECT_EQ(uint8_t(r[27]), 3);
        EXPECT_EQ(be16s(r, 28), 0x0008);
        // signed over the message up to the integrity, its length counting it
        std::string head = r.substr(0, 28);
        head[2] = 0, head[3] = 8 + 24;
        uint8_t digest[20];
        ASSERT_TRUE(rtc::Crypto::GetHmacShA1(pwd, reinterpret_cast<const uint8_t*>(head.data()), head.size(), digest));
        EXPECT_EQ(r.substr(32, 20), std::string(reinterpret_cast<char*>(digest), 20));
        EXPECT_EQ(be16s(r, 52), 0x8028);
    }
}

TEST(RtcFarewell, EndedPeerIsAnsweredWithAnErrorUntilItsTime) {
    SrtpScope srtp;
    Port port;
    ASSERT_TRUE(port.started);
    Client c;
    RtcFarewells farewells;
    {
        Peer p(port, c);
        farewells.add(p.t, 1000);
        p.t.stop();
        const std::string check = stun_request(p.t.get_iceufrag() + ":cli", p.t.get_icepwd());
        c.send(port.srv.get_port(), check);
        const std::string r = next_stun(c);
        ASSERT_GE(r.size(), 28u);
        EXPECT_EQ(be16s(r, 0), 0x0111);
        EXPECT_EQ(uint8_t(r[27]), 3);
        farewells.expire(1000 + RtcFarewells::kAnswerMs - 1);
        c.send(port.srv.get_port(), check);
        EXPECT_EQ(be16s(next_stun(c), 0), 0x0111);
        farewells.expire(1000 + RtcFarewells::kAnswerMs);
        EXPECT_EQ(farewells.answers(), 0u);
        c.send(port.srv.get_port(), check);
        EXPECT_EQ(next_stun(c), "");
    }
    EXPECT_EQ(port.srv.registered_count(), 0u);
    EXPECT_EQ(port.srv.bound_count(), 0u);
    // a peer that never did ICE gets nothing
    RtcTransport idle;
    idle.setRtpServer(&port.srv);
    farewells.add(idle, 1000);
    EXPECT_EQ(farewells.answers(), 0u);
    idle.stop();
}

TEST(RtcFarewell, PortIsHeldOnlyWithAnswersAndGoesToANewStreamOrAtTheirEnd) {
    SrtpScope srtp;
    RtcFarewells farewells;
    // a peer past ICE on the server, stopped with its farewell: its check
    const auto ended_peer = [&](RTPUdpServer& server, Client& c) {
        RtcTransport t;
        t.setClock(&test_clock);
        t.setRtpServer(&server);
        const std::string check = stun_request(t.get_iceufrag() + ":cli", t.get_icepwd());
        c.send(server.get_port(), check);
        EXPECT_NE(c.recv(), "");
        EXPECT_TRUE(wait_until([&] { return t.iceDone(); }));
        farewells.add(t, 0);
        t.stop();
        return check;
    };
    Port bare;
    ASSERT_TRUE(bare.started);
    EXPECT_FALSE(farewells.hold(&bare.srv, 0, 4));  // nothing answered on it
    auto* server = new RTPUdpServer(true);
    ASSERT_TRUE(server->xstart("127.0.0.1", 0, 1).empty());
    Client c1, c2, c3;
    // no room: its answers end, and the caller stops the port
    const std::string check1 = ended_peer(*server, c1);
    EXPECT_FALSE(farewells.hold(server, 0, 0));
    EXPECT_EQ(farewells.answers(), 0u);
    EXPECT_EQ(server->registered_count() + server->bound_count(), 0u);
    // held, then taken over by a new stream: the old peer hears nothing more
    const std::string check2 = ended_peer(*server, c2);
    ASSERT_TRUE(farewells.hold(server, 0, 1));
    EXPECT_EQ(farewells.held(), 1u);
    uint16_t port = 1;
    EXPECT_EQ(farewells.adopt(port), server);
    EXPECT_EQ(port, 0);
    EXPECT_EQ(farewells.held(), 0u);
    EXPECT_EQ(farewells.adopt(port), nullptr);
    c2.send(server->get_port(), check2);
    EXPECT_EQ(next_stun(c2), "");
    // held until its answers end: then the table stops and deletes it
    ended_peer(*server, c3);
    ASSERT_TRUE(farewells.hold(server, 0, 1));
    farewells.expire(RtcFarewells::kAnswerMs - 1);
    EXPECT_EQ(farewells.held(), 1u);
    farewells.expire(RtcFarewells::kAnswerMs);
    EXPECT_EQ(farewells.held(), 0u);
    EXPECT_EQ(farewells.answers(), 0u);
}
