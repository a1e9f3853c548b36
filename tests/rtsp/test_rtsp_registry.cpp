// The RTSP stream registry, its applications' port pairs and the relay's
// key-frame test.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/config.h"
#include "rtmp/rtmp_manager.h"
#include "rtmp/rtmp_session.h"
#include "rtsp/rtsp_application.h"
#include "rtsp/rtsp_manager.h"
#include "rtsp/rtsp_session.h"
#include "tests/support/held_auth.h"
#include "tests/support/wait.h"

namespace {

// A connection session on one end of a socket pair (no listener).
struct Conn {
    // fds[0] is the end the session works on; fds[1] stays open as its peer until the destructor.
    int fds[2]{-1, -1};
    RTSPSession* s{nullptr};
    Conn() {
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        s = new RTSPSession(fds[0], nullptr);
    }
    ~Conn() {
        // The session goes first, while its descriptor is still open; both ends are closed only
        // after it.
        delete s;
        ::close(fds[0]);
        ::close(fds[1]);
    }
};

// Copies the settings when it is built and writes them back when it is destroyed, so a failed
// ASSERT, which returns early, restores them too. Declare it first in a test: it is then destroyed
// last, after the connections and applications that ran under the changed values.
struct Saved {
    bool bridge = Config::mHasRtspRtmp;
    uint16_t lo = Config::mRtpMinPort, hi = Config::mRtpMaxPort;
    uint16_t max = Config::mMaxCount;
    ~Saved() {
        Config::mHasRtspRtmp = bridge;
        Config::mRtpMinPort = lo;
        Config::mRtpMaxPort = hi;
        Config::mMaxCount = max;
    }
};

// Returns a bound descriptor that the caller must close, or -1 when the port can't be bound.
int bind_udp(uint16_t port, bool reuseport) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    // Has to be set before bind. It lets a second socket onto the port only if that one sets the
    // option as well, so a plain bind is still refused.
    if (reuseport) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    // Zeroing leaves the address at INADDR_ANY, so the port is taken on every local IPv4 address.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// a base whose n UDP ports are all free now
uint16_t free_range(int n) {
    // Seeding from the process id lets test processes running side by side try different ranges.
    std::mt19937 rng(static_cast<unsigned>(getpid()));
    for (int t = 0; t < 200; ++t) {
        // The base is even and lies between 40000 and 55998, so it can be an RTP port with its
        // RTCP port just above, and adding a small n can't overflow 16 bits.
        const uint16_t base = static_cast<uint16_t>(40000 + 2 * (rng() % 8000));
        std::vector<int> fds;
        bool ok = true;
        for (int i = 0; i < n && ok; ++i) {
            int fd = bind_udp(static_cast<uint16_t>(base + i), false);
            ok = fd >= 0;
            if (ok) fds.push_back(fd);
        }
        // The probes are closed whether or not the range was complete. The range is therefore only
        // known to be free at this moment, not reserved.
        for (int fd : fds) ::close(fd);
        if (ok) return base;
    }
    // Zero means that 200 tries found no range; callers assert on it before using the base.
    return 0;
}

}  // namespace

TEST(RtspPath, StreamKeyOfUrls) {
    struct Case {
        const char* url;
        bool ok;
        const char* key;
    } cases[] = {
        {"rtsp://host:554/live/cam1?token=abc", true, "live/cam1"},
        {"rtsps://host/live/cam1", true, "live/cam1"},
        {"rtsp://host", false, "host"},
        {"rtsp://host/live/s", true, "live/s"},
        {"rtmp://host/live/s", false, "rtmp://host/live/s"},
    };
    for (const Case& c : cases) {
        std::string key;
        // The key is compared for refused URLs too: without a path it holds the host, and with a
        // foreign scheme the whole URL.
        EXPECT_EQ(rtsp_parse_path(c.url, key), c.ok) << c.url;
        EXPECT_EQ(key, c.key) << c.url;
    }
    // the record application names the live stream
    EXPECT_EQ(RTSPManager::stream_key("rtsp://h/rec/s"), "live/s");
    EXPECT_EQ(RTSPManager::stream_key("rtsps://h:8554/live/s?x=1"), "live/s");
}

TEST(RtspRegistry, OnePublisherPerPathAndPlayersOnlyOfPublishedPaths) {
    Saved saved;
    // Without the bridge, publishing here does not involve the RTMP hub.
    Config::mHasRtspRtmp = false;
    Conn pub, other, player, early;
    // a player never creates a path: DESCRIBE of nothing is a 404
    EXPECT_FALSE(rtspManager.add_player("rtsp://h/live/reg", early.s));
    EXPECT_EQ(rtspManager.application_count(), 0u);

    ASSERT_TRUE(rtspManager.add_publish("rtsp://h/live/reg", pub.s));
    // Host, port and query differ from the published URL, yet the lookup succeeds because only the
    // path makes the key.
    EXPECT_TRUE(rtspManager.has_publish("rtsp://other:8554/live/reg?x=1"));
    EXPECT_FALSE(rtspManager.add_publish("rtsp://h2/live/reg", other.s));
    // The key of rec/reg is live/reg, which already has its publisher, so this is refused as a
    // duplicate.
    EXPECT_FALSE(rtspManager.add_publish("rtsp://h2/rec/reg", other.s));
    EXPECT_FALSE(rtspManager.add_publish("not a url", other.s));
    ASSERT_TRUE(rtspManager.add_player("rtsp://h/live/reg", player.s));
    EXPECT_EQ(player.s->get_player_count(), 1u);
    // The player joined the publisher's application; a second one would make this 2.
    EXPECT_EQ(rtspManager.application_count(), 1u);

    // only what is registered can be removed
    EXPECT_FALSE(rtspManager.del_publish("rtsp://h/live/reg", other.s));
    EXPECT_FALSE(rtspManager.del_player("rtsp://h/live/none", player.s));
    // the publisher leaving keeps the path for its player
    EXPECT_TRUE(rtspManager.del_publish("rtsp://h/live/reg", pub.s));
    EXPECT_FALSE(rtspManager.has_publish("rtsp://h/live/reg"));
    EXPECT_EQ(rtspManager.application_count(), 1u);
    EXPECT_TRUE(rtspManager.del_player("rtsp://h/live/reg", player.s));
    // The application goes only when its last member does, here the player that outlasted the
    // publisher.
    EXPECT_EQ(rtspManager.application_count(), 0u);
    EXPECT_NE(rtspManager.dump_info().find("the application count: 0\r\n"), std::string::npos);
}

TEST(RtspRegistry, PublisherLimitSparesTheHubOutput) {
    Saved saved;
    Config::mHasRtspRtmp = false;
    Config::mMaxCount = 1;
    RTMPSession hub_pub(0, nullptr);
    // This hub publisher uses up the limit of one, so the RTSP publisher below is refused although
    // its path is different and free.
    ASSERT_TRUE(rtmpManager.add_publisher("rtmp://h/live/limit1", &hub_pub, true));
    Conn pub;
    EXPECT_FALSE(rtspManager.add_publish("rtsp://h/live/limit2", pub.s));
    // A refused publisher must not leave an empty application behind.
    EXPECT_EQ(rtspManager.application_count(), 0u);
    // The registry was given the address of a session on this stack, so it has to be taken out
    // before the test returns.
    EXPECT_TRUE(rtmpManager.delete_publisher("rtmp://h/live/limit1", &hub_pub));
}

TEST(RtspRegistry, AnnouncedStreamBridgesIntoTheHubUnlessTaken) {
    Saved saved;
    Config::mHasRtspRtmp = true;
    Conn a, b;
    ASSERT_TRUE(rtspManager.add_publish("rtsp://127.0.0.1/live/bridge", a.s));
    // Publishing over RTSP has also registered a publisher in the hub under the same path;
    // removing it below takes the hub's application away again.
    EXPECT_TRUE(rtmpManager.has_publisher("rtmp://127.0.0.1/live/bridge"));
    EXPECT_TRUE(rtspManager.del_publish("rtsp://127.0.0.1/live/bridge", a.s));
    EXPECT_FALSE(rtmpManager.has_application("rtmp://127.0.0.1/live/bridge"));

    // the hub path already published: the RTSP stream goes on without it,
    // and its leaving leaves the other publisher alone
    RTMPSession owner(0, nullptr);
    rtmp_src_type src;
    media_url mu("rtmp://127.0.0.1/live/taken");
    owner.set_appsrc(src, mu);
    ASSERT_TRUE(rtmpManager.add_publisher("rtmp://127.0.0.1/live/taken", &owner, true));
    ASSERT_TRUE(rtspManager.add_publish("rtsp://127.0.0.1/live/taken", b.s));
    EXPECT_TRUE(rtspManager.del_publish("rtsp://127.0.0.1/live/taken", b.s));
    EXPECT_TRUE(rtmpManager.has_publisher("rtmp://127.0.0.1/live/taken"));
    EXPECT_TRUE(rtmpManager.delete_publisher("rtmp://127.0.0.1/live/taken", &owner));
    EXPECT_EQ(rtspManager.application_count(), 0u);
}

// ports the pool still hands out (it keeps its place in the range)
size_t free_in_pool() {
    // Ports are kept until get_port returns 0. Handing them back inside the loop could make the
    // pool give them out again without end.
    std::vector<uint16_t> taken;
    for (uint16_t p = rtmpManager.get_port(); p != 0; p = rtmpManager.get_port()) taken.push_back(p);
    for (uint16_t p : taken) rtmpManager.put_port(p);
    return taken.size();
}

TEST(RtspPorts, RefusedBindsGoBackToThePool) {
    Saved saved;
    // Eight ports make four RTP/RTCP pairs, starting at base, base + 2, base + 4 and base + 6.
    const uint16_t base = free_range(8);
    ASSERT_NE(base, 0);
    Config::mRtpMinPort = base;
    Config::mRtpMaxPort = static_cast<uint16_t>(base + 7);
    // the range's first port is handed only on the pool's first call
    free_in_pool();
    // This second count is the baseline for the checks below; the first pass has already used the
    // port that is handed out just once.
    const size_t all = free_in_pool();
    ASSERT_GE(all, 3u);

    // every even port held elsewhere, one of them with SO_REUSEPORT: the
    // pair is never shared, and every refused port goes back
    int held[4];
    for (int i = 0; i < 4; ++i) held[i] = bind_udp(static_cast<uint16_t>(base + 2 * i), i == 0);
    {
        RTSPApplication app;
        EXPECT_FALSE(app.start_udp());
        EXPECT_FALSE(app.udp_open());
        // With no pair open, the RTP port shows as 0 and the RTCP port as the number after it.
        EXPECT_EQ(app.get_transport(false), ";server_port=0-1");
    }
    EXPECT_EQ(free_in_pool(), all);

    // an RTCP port held: its RTP port is given up too
    ::close(held[2]);
    // Moves the block from base + 4 to base + 5: the RTP bind can now succeed there, but its RTCP
    // partner can't.
    held[2] = bind_udp(static_cast<uint16_t>(base + 5), false);
    {
        RTSPApplication app;
        EXPECT_FALSE(app.start_udp());
    }
    EXPECT_EQ(free_in_pool(), all);

    ::close(held[1]);
    // Marks the slot as closed, so the loop at the end doesn't close a descriptor number that may
    // since belong to another socket.
    held[1] = -1;
    {
        RTSPApplication app;
        ASSERT_TRUE(app.start_udp());
        // Only base + 2 and base + 3 are both free, so no other pair can be the one opened.
        EXPECT_EQ(app.rtp_port(), base + 2);
        EXPECT_EQ(app.get_transport(true), ";server_port=" + std::to_string(base + 2) + "-" + std::to_string(base + 3));
        // An open pair costs the pool one entry, since only the RTP port is drawn from it and the
        // RTCP port is the next number.
        EXPECT_EQ(free_in_pool(), all - 1);
        app.stop_udp();
        EXPECT_FALSE(app.udp_open());
    }
    // The application was stopped and then destroyed. Had both steps returned the port, it would
    // be counted twice and exceed the baseline.
    EXPECT_EQ(free_in_pool(), all);
    for (int fd : held)
        if (fd >= 0) ::close(fd);
}

TEST(RtspPorts, EveryPairComesBackWhenClosed) {
    Saved saved;
    const uint16_t base = free_range(8);
    ASSERT_NE(base, 0);
    Config::mRtpMinPort = base;
    Config::mRtpMaxPort = static_cast<uint16_t>(base + 7);
    free_in_pool();
    const size_t all = free_in_pool();
    {
        std::vector<std::unique_ptr<RTSPApplication>> apps;
        // One application for each port the pool can give, all kept alive so that no pair comes
        // back early.
        for (size_t i = 0; i < all; ++i) {
            apps.push_back(std::make_unique<RTSPApplication>());
            EXPECT_TRUE(apps.back()->start_udp()) << i;
        }
        // the range used up
        RTSPApplication more;
        EXPECT_FALSE(more.start_udp());
        EXPECT_EQ(free_in_pool(), 0u);
        apps[0]->stop_udp();
        EXPECT_EQ(free_in_pool(), 1u);
        // the rest close with their applications
    }
    EXPECT_EQ(free_in_pool(), all);
}

TEST(RtspRelay, KeyFrameStart) {
    struct Case {
        const char* name;
        codec_id codec;
        // The NAL type is the low five bits for H.264 (0x65 gives 5, an IDR) and bits 1 to 6 for
        // H.265 (0x26 gives 19). In a fragment the second header byte (third for H.265) carries
        // the start bit 0x80 and the real type: 0x85 starts an IDR, 0x05 continues one.
        std::vector<uint8_t> payload;
        bool key;
    } cases[] = {
        {"h264 idr", CODEC_H264, {0x65, 0x88}, true},
        {"h264 slice", CODEC_H264, {0x41, 0x9a}, false},
        {"h264 sps", CODEC_H264, {0x67, 0x42}, true},
        {"h264 pps", CODEC_H264, {0x68, 0xce}, true},
        {"h264 sei", CODEC_H264, {0x06, 0x05}, false},
        {"h264 stap sps pps", CODEC_H264, {0x78, 0x00, 0x02, 0x67, 0x42, 0x00, 0x02, 0x68, 0xce}, true},
        {"h264 stap sei slice", CODEC_H264, {0x78, 0x00, 0x02, 0x06, 0x05, 0x00, 0x02, 0x41, 0x9a}, false},
        {"h264 stap size past end", CODEC_H264, {0x78, 0x00, 0x09, 0x65, 0x88}, false},
        {"h264 fu start idr", CODEC_H264, {0x7c, 0x85, 0x01}, true},
        {"h264 fu middle idr", CODEC_H264, {0x7c, 0x05, 0x01}, false},
        {"h264 fu start slice", CODEC_H264, {0x7c, 0x81, 0x01}, false},
        {"h264 fu without header", CODEC_H264, {0x7c}, false},
        {"h265 idr_w_radl", CODEC_H265, {0x26, 0x01, 0xaf}, true},
        {"h265 cra", CODEC_H265, {0x2a, 0x01, 0xaf}, true},
        {"h265 trail", CODEC_H265, {0x02, 0x01, 0xd0}, false},
        {"h265 vps", CODEC_H265, {0x40, 0x01, 0x0c}, true},
        {"h265 ap vps", CODEC_H265, {0x60, 0x01, 0x00, 0x02, 0x40, 0x01, 0x00, 0x02, 0x42, 0x01}, true},
        {"h265 ap trail", CODEC_H265, {0x60, 0x01, 0x00, 0x03, 0x02, 0x01, 0xd0}, false},
        {"h265 fu start idr", CODEC_H265, {0x62, 0x01, 0x93, 0xaa}, true},
        {"h265 fu middle idr", CODEC_H265, {0x62, 0x01, 0x13, 0xaa}, false},
        {"h265 one byte", CODEC_H265, {0x26}, false},
        {"audio codec", CODEC_AAC, {0x65, 0x88}, false},
    };
    for (const Case& c : cases) {
        // A plain 12-byte RTP header: version 2, no padding, extension or CSRC, payload type 96.
        // The payload then starts at offset 12.
        std::vector<uint8_t> pkt = {0x80, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
        pkt.insert(pkt.end(), c.payload.begin(), c.payload.end());
        EXPECT_EQ(rtsp_rtp_keystart(c.codec, pkt.data(), pkt.size()), c.key) << c.name;
    }
    // header forms: CSRC list, extension, padding, wrong version, no payload
    const std::vector<uint8_t> idr = {0x65, 0x88};
    // The low four bits of 0x82 announce two CSRC entries of 4 bytes, which moves the payload to
    // offset 20.
    std::vector<uint8_t> csrc = {0x82, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2};
    csrc.insert(csrc.end(), idr.begin(), idr.end());
    EXPECT_TRUE(rtsp_rtp_keystart(CODEC_H264, csrc.data(), csrc.size()));
    // 0x90 sets the extension bit. The extension has a 4-byte header and a length of one 32-bit
    // word, so the payload starts at 12 + 4 + 4 = 20.
    std::vector<uint8_t> ext = {0x90, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xbe, 0xde, 0, 1, 9, 9, 9, 9};
    ext.insert(ext.end(), idr.begin(), idr.end());
    EXPECT_TRUE(rtsp_rtp_keystart(CODEC_H264, ext.data(), ext.size()));
    // Nine words would need 36 bytes where one is left; that 0x65 must not be taken for an IDR.
    std::vector<uint8_t> ext_long = {0x90, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xbe, 0xde, 0, 9, 0x65};
    EXPECT_FALSE(rtsp_rtp_keystart(CODEC_H264, ext_long.data(), ext_long.size()));
    // The last byte counts the padding, itself included: 16 - 3 leaves 13 bytes, so one payload
    // byte, 0x65, remains.
    std::vector<uint8_t> pad = {0xa0, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0x65, 0x88, 0, 3};
    EXPECT_TRUE(rtsp_rtp_keystart(CODEC_H264, pad.data(), pad.size()));
    // Four bytes of padding leave just the header, so the 0x65 belongs to the padding.
    std::vector<uint8_t> all_pad = {0xa0, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0x65, 0x88, 0, 4};
    EXPECT_FALSE(rtsp_rtp_keystart(CODEC_H264, all_pad.data(), all_pad.size()));
    std::vector<uint8_t> v1 = {0x40, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0x65};
    EXPECT_FALSE(rtsp_rtp_keystart(CODEC_H264, v1.data(), v1.size()));
    // a CSRC list longer than the packet, with padding
    std::vector<uint8_t> past = {0xa5, 0x80, 0x5c, 0, 1, 0, 1, 0x93, 0xff, 0xbe, 0x40, 0xf6, 0xd6, 0x41, 0x19, 0x19, 0x2d};
    // Five CSRC entries put the payload at 32 in a 17-byte packet, and the last byte claims 45
    // bytes of padding. Unsigned lengths must not wrap here.
    EXPECT_FALSE(rtsp_rtp_keystart(CODEC_H265, past.data(), past.size()));
    std::vector<uint8_t> bare = {0x80, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_FALSE(rtsp_rtp_keystart(CODEC_H264, bare.data(), bare.size()));
    EXPECT_FALSE(rtsp_rtp_keystart(CODEC_H264, nullptr, 0));
}

// A DESCRIBE is answered once the hook has: meanwhile no work thread waits,
// nothing is answered, and the request behind it waits its turn.
TEST(RtspAuth, DescribeWaitsForTheHookWithTheRequestsBehindIt) {
    test_support::HeldAuth auth;
    ASSERT_NE(auth.port, 0);
    Config::mAuthHost = "127.0.0.1:" + std::to_string(auth.port);
    Conn c;
    // Empties the session's output queues under their lock, so each call returns only what was
    // queued since the one before.
    auto take = [&] {
        std::string out;
        CAutoLock g(c.s->m_output.lock);
        for (auto& q : c.s->m_output.queues) {
            for (uint32_t i = 0; i < q.fifo.size(); ++i) out.append(q.fifo.at(i)->data, q.fifo.at(i)->length);
            q.drop();
        }
        return out;
    };
    // Both requests arrive in one buffer, so the OPTIONS is already there while the DESCRIBE is
    // waiting.
    const std::string two =
        "DESCRIBE rtsp://h/live/none RTSP/1.0\r\nCSeq: 2\r\n\r\nOPTIONS rtsp://h/live/none RTSP/1.0\r\nCSeq: 3\r\n\r\n";
    c.s->in_buffer().append(two.data(), static_cast<int32_t>(two.size()));
    // Zero here means the session carries on: a request waiting for its hook is not an error.
    EXPECT_EQ(c.s->parse_data(), 0);
    EXPECT_EQ(auth.answered(), 0);
    EXPECT_EQ(take(), "");
    EXPECT_TRUE(c.s->hold_input());
    auth.release();
    ASSERT_TRUE(test_support::wait_until([&] { return c.s->auth_ready(); }, 10000));
    // The test drives the session itself: once the hook's answer is in, this call finishes the
    // DESCRIBE and goes on to the buffered OPTIONS.
    EXPECT_EQ(c.s->resume_auth(), 0);
    const std::string out = take();
    const size_t describe = out.find("RTSP/1.0 404");
    const size_t options = out.find("RTSP/1.0 200");
    ASSERT_NE(describe, std::string::npos) << out;
    ASSERT_NE(options, std::string::npos) << out;
    // The path has no publisher, so DESCRIBE gets the 404 and OPTIONS the 200; the replies must
    // keep the order of the requests.
    EXPECT_LT(describe, options);
    EXPECT_NE(out.find("CSeq: 2"), std::string::npos);
    EXPECT_FALSE(c.s->hold_input());
    Config::mAuthHost.clear();
}
