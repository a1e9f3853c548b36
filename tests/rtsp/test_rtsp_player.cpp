#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/text.h"
#include "net/ssl_socket.h"
#include "rtsp/rtsp_fields.h"
#include "rtsp/rtsp_player.h"
#include "tests/rtsp/rtsp_test_util.h"
#include "tests/support/scratch.h"
#include "tests/support/wait.h"

using rtsp_test::FakeServer;
using rtsp_test::Helper;
using State = RTSPPlayer::state;

namespace {

std::string sdp(const std::vector<std::string>& medias) {
    std::string s = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=fake\r\nt=0 0\r\na=control:*\r\n";
    for (const auto& m : medias) s += m;
    return s;
}

const char* kVideo = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n";
const char* kAudio = "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=2\r\n";

std::vector<rtsp_attr> auth_params(const std::string& value, const char* scheme) {
    EXPECT_EQ(value.rfind(scheme, 0), 0u) << value;
    return rtsp_auth_params(value.substr(strlen(scheme)));
}

std::string param(const std::vector<rtsp_attr>& list, const char* name) {
    for (const auto& a : list)
        if (a.name == name) return a.value;
    return {};
}

void send_rtp(int port, uint8_t pt, int count) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
        uint8_t pkt[32] = {0x80, pt, 0, static_cast<uint8_t>(i), 0, 0, 0, 0, 1, 2, 3, pt};
        sendto(fd, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    close(fd);
}

bool wait_state(RTSPPlayer& p, State s, int ms = 5000) {
    return test_support::wait_until([&] { return p.get_state() == s; }, ms);
}

bool wait_media(RTSPPlayer& p, int video_pt, int audio_pt, int ms) {
    return test_support::wait_until(
        [&] {
            p.handle_rtp();
            return p.rtp_count(video_pt) > 0 && p.rtp_count(audio_pt) > 0;
        },
        ms);
}

}  // namespace

// The whole exchange against a scripted server: credentials never on a
// request line, the challenge read by name, an absolute control used as it
// is, the Session sent back without its parameters, RTP of both tracks on
// the pair.
TEST(RtspPlayerFake, DigestExchangeToPlay) {
    FakeServer srv;
    ASSERT_GT(srv.port(), 0);
    RTSPPlayer player(false);
    const std::string base = srv.url("/live/cam");
    ASSERT_EQ(player.connect("rtsp://alice:s%40cret@127.0.0.1:" + std::to_string(srv.port()) + "/live/cam"), 0);
    ASSERT_TRUE(srv.accept_one());
    EXPECT_EQ(player.get_url(), "rtsp://alice:s%40cret@127.0.0.1:" + std::to_string(srv.port()) + "/live/cam");
    EXPECT_EQ(player.get_info().find("alice"), std::string::npos);

    auto options = srv.next();
    ASSERT_TRUE(options);
    EXPECT_TRUE(options->is_options());
    EXPECT_EQ(options->get_field("CSeq"), "1");
    EXPECT_EQ(options->get_field("User-Agent"), "lumen_castd");
    EXPECT_EQ(options->get_field("Authorization"), "");
    srv.send_text(FakeServer::reply(*options, "200 OK", {"Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN"}));

    auto d1 = srv.next();
    ASSERT_TRUE(d1);
    EXPECT_TRUE(d1->is_description());
    EXPECT_EQ(d1->get_field("Accept"), "application/sdp");
    EXPECT_EQ(d1->get_field("Authorization"), "");
    // a reply to an older request first: ignored
    srv.send_text("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
    srv.send_text(FakeServer::reply(*d1, "401 Unauthorized",
                                    {"WWW-Authenticate: Basic realm=\"fake realm\"",
                                     "WWW-Authenticate: Digest nonce=\"abc123\", realm=\"fake realm\", stale=FALSE"}));

    auto d2 = srv.next();
    ASSERT_TRUE(d2);
    EXPECT_TRUE(d2->is_description());
    auto a = auth_params(d2->get_field("Authorization"), "Digest ");
    EXPECT_EQ(param(a, "username"), "alice");
    EXPECT_EQ(param(a, "realm"), "fake realm");
    EXPECT_EQ(param(a, "nonce"), "abc123");
    EXPECT_EQ(param(a, "uri"), base);
    const std::string ha1 = rtsp_md5_hex("alice:fake realm:s@cret");
    EXPECT_EQ(param(a, "response"), rtsp_md5_hex(ha1 + ":abc123:" + rtsp_md5_hex("DESCRIBE:" + base)));

    const std::string absolute = srv.url("/elsewhere/v");
    std::string body = sdp({"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:" + absolute + "\r\n", kAudio,
                            "m=application 0 RTP/AVP 107\r\na=control:trackID=3\r\n"});
    // an interleaved frame in front of the reply is not the client's to read
    std::string frame = std::string("$\x00\x00\x04", 4) + "rtp!";
    srv.send_text(frame + FakeServer::reply(*d2, "200 OK", {"Content-Type: application/sdp"}, body));

    auto s1 = srv.next();
    ASSERT_TRUE(s1);
    EXPECT_TRUE(s1->is_setup());
    EXPECT_EQ(s1->get_raw_url(), absolute);
    const int rtp = player.rtp_port();
    ASSERT_GT(rtp, 0);
    EXPECT_EQ(rtp % 2, 0);
    EXPECT_EQ(s1->get_field("Transport"),
              "RTP/AVP/UDP;unicast;client_port=" + std::to_string(rtp) + "-" + std::to_string(rtp + 1));
    EXPECT_EQ(s1->get_field("Session"), "");
    EXPECT_EQ(param(auth_params(s1->get_field("Authorization"), "Digest "), "uri"), absolute);
    srv.send_text(FakeServer::reply(*s1, "200 OK", {"Session: x;timeout=60", "Transport: RTP/AVP;unicast"}));

    auto s2 = srv.next();
    ASSERT_TRUE(s2);
    EXPECT_TRUE(s2->is_setup());
    EXPECT_EQ(s2->get_raw_url(), base + "/trackID=2");
    EXPECT_EQ(s2->get_field("Session"), "x");
    srv.send_text(FakeServer::reply(*s2, "200 OK", {"Session: x;timeout=60"}));

    auto play = srv.next();
    ASSERT_TRUE(play);
    EXPECT_TRUE(play->is_play());
    EXPECT_EQ(play->get_field("CSeq"), "6");
    EXPECT_EQ(play->get_field("Session"), "x");
    EXPECT_EQ(play->get_field("Range"), "npt=0.000-");
    EXPECT_EQ(play->get_raw_url(), base);
    // the reply split across reads: the header limit lets it wait
    std::string r = FakeServer::reply(*play, "200 OK", {"Session: x;timeout=60", "RTP-Info: url=trackID=1"});
    srv.send_text(r.substr(0, 9));
    usleep(20 * 1000);
    srv.send_text(r.substr(9));
    ASSERT_TRUE(wait_state(player, State::playing));
    EXPECT_EQ(player.session_id(), "x");

    send_rtp(rtp, 96, 3);
    send_rtp(rtp, 8, 3);
    EXPECT_TRUE(wait_media(player, 96, 8, 5000));

    EXPECT_GT(player.send_teardown(), -1);
    auto teardown = srv.next();
    ASSERT_TRUE(teardown);
    EXPECT_TRUE(teardown->is_teardown());
    EXPECT_EQ(teardown->get_field("Session"), "x");
    for (const auto& line : srv.lines()) EXPECT_EQ(line.find("alice"), std::string::npos) << line;
    EXPECT_EQ(srv.lines().size(), 7u);
    player.disconnect();
}

// Refused credentials end the exchange after the one retry, with no third DESCRIBE.
TEST(RtspPlayerFake, WrongPasswordStopsAfterOneRetry) {
    FakeServer srv;
    RTSPPlayer player(false);
    ASSERT_EQ(player.connect("rtsp://bob:bad@127.0.0.1:" + std::to_string(srv.port()) + "/s"), 0);
    ASSERT_TRUE(srv.accept_one());
    auto o = srv.next();
    ASSERT_TRUE(o);
    srv.send_text(FakeServer::reply(*o, "200 OK"));
    auto d1 = srv.next();
    ASSERT_TRUE(d1);
    srv.send_text(FakeServer::reply(*d1, "401 Unauthorized", {"WWW-Authenticate: Basic realm=\"r\""}));
    auto d2 = srv.next();
    ASSERT_TRUE(d2);
    EXPECT_EQ(d2->get_field("Authorization"), "Basic " + base64_encode("bob:bad"));
    srv.send_text(FakeServer::reply(*d2, "401 Unauthorized", {"WWW-Authenticate: Basic realm=\"r\""}));
    ASSERT_TRUE(wait_state(player, State::stopped));
    EXPECT_EQ(player.stop_status(), 401);
    EXPECT_FALSE(srv.next(300));
    EXPECT_EQ(srv.lines().size(), 3u);
    player.disconnect();
}

// Where a reply ends the exchange: the step it answers and what follows.
TEST(RtspPlayerFake, RefusalsEndTheExchange) {
    struct Row {
        const char* name;
        int refuse_at;  // 0 OPTIONS, 1 DESCRIBE, 2 first SETUP
        std::string status;
        std::vector<std::string> headers;
        std::string body;
        int stop_status;
        size_t requests;  // that the server sees in all
    } rows[] = {
        {"options 404", 0, "404 Not Found", {}, "", 404, 1},
        {"describe 404", 1, "404 Not Found", {}, "", 404, 2},
        {"no challenge", 1, "401 Unauthorized", {}, "", 401, 2},
        {"unknown challenge", 1, "401 Unauthorized", {"WWW-Authenticate: Bearer realm=\"x\""}, "", 401, 2},
        {"not sdp", 1, "200 OK", {"Content-Type: text/plain"}, "v=0\r\n", 200, 2},
        {"no media", 1, "200 OK", {"Content-Type: application/sdp"}, sdp({}), 200, 2},
        {"vp8", 1, "200 OK", {"Content-Type: application/sdp"},
         sdp({"m=video 0 RTP/AVP 100\r\na=rtpmap:100 VP8/90000\r\na=control:trackID=1\r\n"}), 200, 2},
        {"no control", 1, "200 OK", {"Content-Type: application/sdp"},
         sdp({"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"}), 200, 2},
        {"setup 461", 2, "461 Unsupported Transport", {}, "", 461, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeServer srv;
        RTSPPlayer player(false);
        ASSERT_EQ(player.connect(srv.url("/s")), 0);
        ASSERT_TRUE(srv.accept_one());
        for (int step = 0; step <= row.refuse_at; ++step) {
            auto req = srv.next();
            ASSERT_TRUE(req);
            if (step < row.refuse_at) {
                std::vector<std::string> h;
                std::string b;
                if (step == 1) {
                    h = {"Content-Type: application/sdp"};
                    b = sdp({kVideo});
                }
                srv.send_text(FakeServer::reply(*req, "200 OK", h, b));
            } else {
                srv.send_text(FakeServer::reply(*req, row.status, row.headers, row.body));
            }
        }
        ASSERT_TRUE(wait_state(player, State::stopped));
        EXPECT_EQ(player.stop_status(), row.stop_status);
        EXPECT_FALSE(srv.next(200));
        EXPECT_EQ(srv.lines().size(), row.requests);
        player.disconnect();
    }
}

// One media section: one SETUP then PLAY; a TCP section asks for TCP; a
// header block past the limit closes the connection.
TEST(RtspPlayerFake, OneTrackAndOversizeReply) {
    FakeServer srv;
    RTSPPlayer player(false);
    ASSERT_EQ(player.connect(srv.url("/one/")), 0);
    ASSERT_TRUE(srv.accept_one());
    auto o = srv.next();
    ASSERT_TRUE(o);
    srv.send_text(FakeServer::reply(*o, "200 OK"));
    auto d = srv.next();
    ASSERT_TRUE(d);
    srv.send_text(FakeServer::reply(*d, "200 OK", {"Content-Type: application/sdp", "Session: early;timeout=30"},
                                    sdp({"m=audio 0 RTP/AVP/TCP 0\r\na=control:stream=0\r\n"})));
    auto s = srv.next();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->get_raw_url(), srv.url("/one/stream=0"));
    EXPECT_EQ(s->get_field("Transport"), "RTP/AVP/TCP");
    EXPECT_EQ(s->get_field("Session"), "early");
    srv.send_text(FakeServer::reply(*s, "200 OK", {"Session: late"}));
    auto p = srv.next();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->is_play());
    EXPECT_EQ(p->get_field("Session"), "late");
    srv.send_text("RTSP/1.0 200 OK\r\nCSeq: 4\r\nX: " + std::string(9000, 'y'));
    EXPECT_TRUE(srv.peer_closed());
    EXPECT_TRUE(test_support::wait_until([&] { return player.is_close(); }, 5000));
    EXPECT_EQ(player.put_data("OPTIONS * RTSP/1.0\r\n\r\n"), -1);
    player.disconnect();
}

TEST(RtspPlayerFake, ConnectFailures) {
    // nothing listens on port 1; a scheme that is not RTSP
    for (const char* url : {"rtsp://127.0.0.1:1/x", "http://127.0.0.1/x", "rtsp:///x"}) {
        RTSPPlayer player(false);
        EXPECT_EQ(player.connect(url), 102) << url;
        EXPECT_EQ(player.get_state(), State::idle) << url;
    }
}

namespace {

struct GstRun {
    const char* auth;
    const char* password;
    const char* launch;  // empty: the helper's H.264 + G.711 A-law
    int video_pt;
    int audio_pt;
};

std::string helper_path() { return std::string(LUMEN_SOURCE_DIR) + "/tests/e2e/gst_rtsp_server.py"; }

}  // namespace

// The GStreamer RTSP server with Basic, then Digest: PLAY reached and RTP of
// both tracks received; a wrong password stops at the second 401.
TEST(RtspPlayerGst, BasicThenDigest) {
    const GstRun runs[] = {
        {"basic", "secret", "", 96, 8},
        {"digest", "secret",
         "( videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=15/1 ! x264enc tune=zerolatency "
         "speed-preset=ultrafast key-int-max=15 ! rtph264pay name=pay0 pt=96 audiotestsrc is-live=true ! "
         "audio/x-raw,rate=44100,channels=1 ! avenc_aac ! rtpmp4gpay name=pay1 pt=97 )",
         96, 97},
    };
    for (const GstRun& run : runs) {
        SCOPED_TRACE(run.auth);
        std::vector<std::string> argv = {"/usr/bin/timeout", "120", "/usr/bin/python3", helper_path(),
                                         "--auth", run.auth, "--user", "user", "--password", "secret"};
        if (*run.launch) {
            argv.push_back("--launch");
            argv.push_back(run.launch);
        }
        Helper server(argv);
        const std::string ready = server.line(30000);
        ASSERT_EQ(ready.rfind("ready ", 0), 0u) << "helper said: " << ready;
        const std::string port = ready.substr(6);

        RTSPPlayer player(false);
        ASSERT_EQ(player.connect("rtsp://user:" + std::string(run.password) + "@127.0.0.1:" + port + "/test"), 0);
        ASSERT_TRUE(wait_state(player, State::playing, 30000))
            << "state " << static_cast<int>(player.get_state()) << " status " << player.stop_status();
        EXPECT_EQ(player.description().medias.size(), 2u);
        EXPECT_TRUE(wait_media(player, run.video_pt, run.audio_pt, 20000))
            << player.rtp_count(run.video_pt) << " " << player.rtp_count(run.audio_pt);
        EXPECT_GE(player.send_teardown(), 0);
        player.disconnect();

        RTSPPlayer wrong(false);
        ASSERT_EQ(wrong.connect("rtsp://user:wrong@127.0.0.1:" + port + "/test"), 0);
        ASSERT_TRUE(wait_state(wrong, State::stopped, 20000)) << static_cast<int>(wrong.get_state());
        EXPECT_EQ(wrong.stop_status(), 401);
        wrong.disconnect();
    }
}

// RTSPS: the same exchange over TLS, the server's certificate checked
// against its own self-signed one for 127.0.0.1.
TEST(RtspPlayerGst, Rtsps) {
    scratch::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
    const std::string gen = "/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                            "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(gen.c_str()), 0);
    Helper server({"/usr/bin/timeout", "120", "/usr/bin/python3", helper_path(), "--auth", "digest", "--user", "user",
                   "--password", "secret", "--tls", cert, key});
    const std::string ready = server.line(30000);
    ASSERT_EQ(ready.rfind("ready ", 0), 0u) << "helper said: " << ready;
    const std::string port = ready.substr(6);

    const std::string saved_ca = Ferrolite::CSSLSocket::s_sClientCa;
    const bool saved_verify = Ferrolite::CSSLSocket::s_bClientVerify;
    Ferrolite::CSSLSocket::s_sClientCa = cert;
    Ferrolite::CSSLSocket::s_bClientVerify = true;
    ASSERT_EQ(Ferrolite::CSSLSocket::initalClient(), 0);
    {
        RTSPPlayer player(true);
        ASSERT_EQ(player.connect("rtsps://user:secret@127.0.0.1:" + port + "/test"), 0);
        EXPECT_TRUE(wait_state(player, State::playing, 30000))
            << "state " << static_cast<int>(player.get_state()) << " status " << player.stop_status();
        EXPECT_TRUE(wait_media(player, 96, 8, 20000)) << player.rtp_count(96) << " " << player.rtp_count(8);
        player.disconnect();
    }
    // a certificate its trust anchors do not vouch for ends at the connect
    const std::string other = dir.path() + "/other.pem";
    const std::string gen2 = "/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                             "-addext subjectAltName=IP:127.0.0.1 -keyout " + dir.path() + "/other.key -out " + other +
                             " >/dev/null 2>&1";
    ASSERT_EQ(std::system(gen2.c_str()), 0);
    Ferrolite::CSSLSocket::s_sClientCa = other;
    ASSERT_EQ(Ferrolite::CSSLSocket::initalClient(), 0);
    {
        RTSPPlayer untrusted(true);
        EXPECT_EQ(untrusted.connect("rtsps://user:secret@127.0.0.1:" + port + "/test"), 102);
    }
    // a plain client on the TLS port gets nowhere
    {
        RTSPPlayer plain(false);
        plain.connect("rtsp://user:secret@127.0.0.1:" + port + "/test");
        EXPECT_NE(plain.get_state(), State::playing);
        EXPECT_FALSE(wait_state(plain, State::playing, 1000));
        plain.disconnect();
    }
    Ferrolite::CSSLSocket::s_sClientCa = saved_ca;
    Ferrolite::CSSLSocket::s_bClientVerify = saved_verify;
    Ferrolite::CSSLSocket::initalClient();
}
