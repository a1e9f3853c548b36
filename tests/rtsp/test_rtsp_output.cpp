// The RTSP output session of a hub stream: registration, the description its
// sequence headers write, and its frames reaching a subscribed player.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/result.h"
#include "core/text.h"
#include "media/avc.h"
#include "media/media_url.h"
#include "net/base_sock.h"
#include "rtsp/rtsp_application.h"
#include "rtsp/rtsp_fwd_target.h"
#include "rtsp/rtsp_manager.h"
#include "rtsp/rtsp_session.h"
#include "tests/rtsp/rtsp_out_util.h"

using namespace rtsp_test;

namespace {

struct Settings {
    std::string nat_rtsp = Config::mNatRtsp, nat_rtp = Config::mNatRtp;
    uint16_t port = Config::mRtspPort;
    Settings() { Config::mRtspPort = 8554; }
    ~Settings() {
        Config::mNatRtsp = nat_rtsp;
        Config::mNatRtp = nat_rtp;
        Config::mRtspPort = port;
    }
};

const std::string kSps("\x67\x64\x00\x1F\xAC\xD9\x40\x50", 8);
const std::string kPps("\x68\xEB\xE3\xCB", 4);

// FLV AVC sequence-header body with the given NAL length size
std::string avc_header(const std::string& sps, const std::string& pps, int length_size = 4) {
    std::string rec;
    EXPECT_TRUE(rtmp_write_avc_header(sps, pps, rec));
    std::string body("\x17\x00\x00\x00\x00", 5);
    body += rec;
    body[5 + 4] = static_cast<char>(0xFC | (length_size - 1));
    return body;
}

// An output session as the fan-out's factory leaves it, owned by its adapter.
struct Output {
    explicit Output(const std::string& hub_url) : address(hub_url) {
        session = new RTSPSession(address);
        target = std::make_unique<RTSPFwdTarget>(session);
    }
    RTSPApplication* app() const { return session->application(); }
    std::string sdp() const { return app() ? app()->get_sdp() : std::string(); }
    media_url address;
    RTSPSession* session;
    std::unique_ptr<RTSPFwdTarget> target;
};

// A player connection on one end of a socket pair, never written: what the
// stream sends it stays in its queue.
struct Viewer {
    int fds[2]{-1, -1};
    RTSPSession* s{nullptr};
    Viewer() {
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        s = new RTSPSession(fds[0], nullptr);
    }
    ~Viewer() {
        s->close();
        delete s;
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void subscribe(RTSPApplication* app, const std::string& url, uint8_t channel) {
        rtsp_rtp rec;
        rec.url = url;
        rec.owner = s;
        rec.tcp = true;
        rec.send.channel = channel;
        app->add_rtp(rec);
    }
    std::string bytes() {
        std::string out;
        CAutoLock g(s->m_output.lock);
        for (auto& q : s->m_output.queues)
            for (uint32_t i = 0; i < q.fifo.size(); ++i) out.append(q.fifo.at(i)->data, q.fifo.at(i)->length);
        return out;
    }
};

}  // namespace

TEST(RtspOutput, RegistersUnderTheStreamsRtspUrl) {
    Settings keep;
    Output out("rtmp://127.0.0.1:1935/live/o1");
    EXPECT_EQ(out.session->get_url(), "rtsp://127.0.0.1:8554/live/o1");
    ASSERT_TRUE(out.session->rtmp_ready());
    ASSERT_NE(out.app(), nullptr);
    EXPECT_EQ(out.target->get_url(false), "127.0.0.1:8554/live/o1");
    // no tracks yet: the session lines only
    EXPECT_EQ(out.sdp(), "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=lumen_castd\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n");
    // the path has its publisher
    Output second("rtmp://127.0.0.1:1935/live/o1");
    EXPECT_FALSE(second.session->rtmp_ready());
    out.target->reset();
    EXPECT_EQ(out.app(), nullptr);
    Output third("rtmp://127.0.0.1:1935/live/o1");
    EXPECT_TRUE(third.session->rtmp_ready());
}

TEST(RtspOutput, PublicAddresses) {
    Settings keep;
    Config::mNatRtsp = "203.0.113.5:8554";
    Config::mNatRtp.clear();
    Output without_rtp("rtmp://127.0.0.1/live/n1");
    EXPECT_FALSE(without_rtp.session->rtmp_ready());
    Config::mNatRtp = "203.0.113.6";
    Output with_rtp("rtmp://127.0.0.1/live/n2");
    ASSERT_TRUE(with_rtp.session->rtmp_ready());
    EXPECT_EQ(with_rtp.session->get_url(), "rtsp://203.0.113.5:8554/live/n2");
    EXPECT_NE(with_rtp.sdp().find("c=IN IP4 203.0.113.6\r\n"), std::string::npos) << with_rtp.sdp();
}

// Headers refused and taken; a changed header rewrites the description.
TEST(RtspOutput, SequenceHeaders) {
    Settings keep;
    Output out("rtmp://127.0.0.1:1935/live/h1");
    ASSERT_TRUE(out.session->rtmp_ready());
    RTMPFwdTarget& t = *out.target;

    {
        std::unique_ptr<SharedBuffer> early(audio_frame(10, 0, 50));
        EXPECT_EQ(out.session->rtmp_to_rtp_audio(early.get()), 0);  // before any audio header
    }
    EXPECT_EQ(t.put_aachdr(std::string("\xAF\x00\x12", 3)), -1);
    EXPECT_FALSE(t.has_audio_header());
    EXPECT_EQ(out.sdp().find("m=audio"), std::string::npos);
    EXPECT_EQ(t.put_aachdr(std::string("\xAF\x00\x12\x10", 4)), 0);
    EXPECT_TRUE(t.has_audio_header());
    EXPECT_EQ(t.put_spspps(9, avc_header(kSps, kPps)), -1);
    EXPECT_FALSE(t.has_video_header());
    EXPECT_EQ(t.put_spspps(7, avc_header(kSps, kPps, 2)), 0);
    EXPECT_EQ(out.session->nalu_length(), 2);
    std::string sdp = out.sdp();
    EXPECT_LT(sdp.find("m=video"), sdp.find("m=audio"));
    EXPECT_NE(sdp.find("a=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("sprop-parameter-sets=" + base64_encode(kSps) + "," + base64_encode(kPps) + ";"),
              std::string::npos);

    std::string wider = kSps;
    wider[3] = 0x28;
    EXPECT_EQ(t.put_spspps(7, avc_header(wider, kPps)), 0);
    EXPECT_EQ(out.session->nalu_length(), 4);
    EXPECT_EQ(t.put_aachdr(std::string("\xAF\x00\x15\x88", 4)), 0);
    sdp = out.sdp();
    EXPECT_NE(sdp.find("profile-level-id=640028;"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("sprop-parameter-sets=" + base64_encode(wider) + ","), std::string::npos);
    EXPECT_NE(sdp.find("MPEG4-GENERIC/8000/1"), std::string::npos);
    EXPECT_EQ(sdp.find(base64_encode(kSps)), std::string::npos);
}

TEST(RtspOutput, G711AndHevcHeaders) {
    Settings keep;
    const int h265 = Config::mCodecIdH265;
    Output out("rtmp://127.0.0.1:1935/live/g1");
    ASSERT_TRUE(out.session->rtmp_ready());
    EXPECT_EQ(out.target->put_pcmhdr(CODEC_G711U), 0);
    EXPECT_TRUE(out.target->has_audio_header());
    EXPECT_NE(out.sdp().find("m=audio 0 RTP/AVP 0\r\na=control:streamid=1\r\n"), std::string::npos) << out.sdp();
    // an HEVC record under the configured codec id
    std::string rec = std::string("\x1C\x00\x00\x00\x00", 5);
    std::string hvcc("\x01\x01\x60\x00\x00\x00\x90\x00\x00\x00\x00\x00\x5D\xF0\x00\xFC\xFD\xF8\xF8\x00\x00\x0F\x03", 23);
    auto array = [](uint8_t type, const std::string& nal) {
        std::string a(1, static_cast<char>(0x80 | type));
        a += std::string("\x00\x01", 2);
        a.push_back(static_cast<char>(nal.size() >> 8));
        a.push_back(static_cast<char>(nal.size()));
        return a + nal;
    };
    const std::string vps("\x40\x01\x0C\x01", 4), sps("\x42\x01\x01\x01\x60", 5), pps("\x44\x01\xC1\x72", 4);
    rec += hvcc + array(32, vps) + array(33, sps) + array(34, pps);
    ASSERT_EQ(h265, 12);
    EXPECT_EQ(out.target->put_spspps(12, rec), 0);
    const std::string sdp = out.sdp();
    EXPECT_NE(sdp.find("a=rtpmap:98 H265/90000"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("sprop-vps=" + base64_encode(vps) + ";"), std::string::npos) << sdp;
    EXPECT_LT(sdp.find("m=video"), sdp.find("m=audio"));
}

// Frames reach a player on the channels of its SETUP: video from a key frame
// with the parameter sets first, audio only once its video is under way, and
// the new parameter sets ahead of the next unit after a changed header.
TEST(RtspOutput, FramesReachAPlayer) {
    Settings keep;
    Output out("rtmp://127.0.0.1:1935/live/f1");
    ASSERT_TRUE(out.session->rtmp_ready());
    RTMPFwdTarget& t = *out.target;
    ASSERT_EQ(t.put_pcmhdr(CODEC_G711A), 0);
    ASSERT_EQ(t.put_spspps(7, avc_header(kSps, kPps)), 0);
    Viewer v;
    const std::string url = out.session->get_url();
    ASSERT_TRUE(rtspManager.add_player(url, v.s));
    RTSPApplication* app = out.app();
    v.subscribe(app, url + "/streamid=0", 4);
    v.subscribe(app, url + "/streamid=1", 6);
    app->set_rtp(v.s);

    std::unique_ptr<SharedBuffer> sound(audio_frame(7, 0, 160));
    std::unique_ptr<SharedBuffer> inter(video_frame(7, false, 0, {nal(300, 0x41)}));
    std::unique_ptr<SharedBuffer> key(video_frame(7, true, 40, {nal(300, 0x65)}));
    EXPECT_EQ(t.put_audio(sound.get()), 0);
    EXPECT_EQ(t.put_video(inter.get()), 0);
    EXPECT_TRUE(v.bytes().empty());
    t.put_video(key.get());
    t.put_audio(sound.get());
    auto fr = frames_of(v.bytes());
    ASSERT_EQ(fr.size(), 3u);
    EXPECT_EQ(fr[0].channel, 4);
    EXPECT_EQ(static_cast<uint8_t>(fr[0].rtp[12]), 0x78);
    EXPECT_EQ(pt_of(fr[1].rtp), 96);
    EXPECT_EQ(fr[2].channel, 6);
    EXPECT_EQ(pt_of(fr[2].rtp), 8);

    std::string wider = kSps;
    wider[3] = 0x28;
    ASSERT_EQ(t.put_spspps(7, avc_header(wider, kPps)), 0);
    t.put_video(inter.get());
    fr = frames_of(v.bytes());
    ASSERT_EQ(fr.size(), 5u);
    EXPECT_EQ(static_cast<uint8_t>(fr[3].rtp[12]), 0x78);
    EXPECT_EQ(fr[3].rtp.substr(15, wider.size()), wider);
    EXPECT_EQ(static_cast<uint8_t>(fr[4].rtp[12]), 0x41);
    EXPECT_EQ(t.get_player_count(), 1);
    rtspManager.del_player(url, v.s);
}

// A relayed packet is dropped for a player whose socket filled, not for
// one whose queue holds a burst of the source its writer has yet to write.
TEST(RtspRelay, OnlyAPlayerWhoseSocketFilledLosesPackets) {
    struct Cache {
        int32_t was = Ferrolite::CBaseSock::s_nTcpSendCache;
        Cache() { Ferrolite::CBaseSock::setTcpSendCache(1000); }
        ~Cache() { Ferrolite::CBaseSock::setTcpSendCache(was); }
    } keep;
    RTSPApplication app;
    Viewer v;
    rtsp_rtp sub;
    sub.active = true;
    sub.wait_key = false;
    sub.tcp = true;
    sub.owner = v.s;
    Ferrolite::udp_event packet;
    memset(packet.data, 0, 600);
    packet.data[0] = static_cast<char>(0x80);
    packet.data[1] = 96;
    packet.data[12] = 0x41;
    packet.length = 600;

    for (int i = 0; i < 4; ++i) app.send_sub(sub, packet, true, false);
    EXPECT_EQ(v.bytes().size(), 4u * 604);
    EXPECT_FALSE(sub.wait_key);

    {
        CAutoLock g(v.s->m_output.lock);
        v.s->m_output.behind = 1;
    }
    EXPECT_EQ(app.send_sub(sub, packet, true, false), Ferrolite::kWouldBlock);
    EXPECT_TRUE(sub.wait_key);
    EXPECT_EQ(v.bytes().size(), 4u * 604);
}

// SETUP sequences over TCP: the pair each is answered (named or handed out)
// and the channel the track's data then uses. The interleave header holds
// one byte, so a SETUP that finds no free pair is refused.
TEST(RtspSetup, InterleavedChannelsStayWithinOneByte) {
    struct Step {
        const char* track;  // "0" video, "1" audio
        const char* named;  // the player's interleaved=, null for none
        const char* answer; // the answered pair, or "461"
    };
    struct Case {
        const char* name;
        int fill;  // audio SETUPs naming 0-1, 2-3 ... ahead of the steps
        std::vector<Step> steps;
        int video, audio;  // the data's channels after PLAY
    } cases[] = {
        {"handed out in turn", 0, {{"0", nullptr, "0-1"}, {"1", nullptr, "2-3"}}, 0, 2},
        {"above a named pair", 0, {{"0", "2-3", "2-3"}, {"1", nullptr, "4-5"}}, 2, 4},
        {"the last pair", 0, {{"1", "252-253", "252-253"}, {"0", nullptr, "254-255"}}, 254, 252},
        {"after the last pair", 0, {{"0", "254-255", "254-255"}, {"1", nullptr, "0-1"}}, 254, 0},
        {"odd named pair", 0, {{"0", "1-2", "1-2"}, {"1", nullptr, "3-4"}}, 1, 3},
        {"none free", 127, {{"0", "254-255", "254-255"}, {"1", nullptr, "461"}}, 254, 252},
    };
    Settings keep;
    Output out("rtmp://127.0.0.1:1935/live/ch1");
    ASSERT_TRUE(out.session->rtmp_ready());
    RTMPFwdTarget& t = *out.target;
    ASSERT_EQ(t.put_pcmhdr(CODEC_G711A), 0);
    ASSERT_EQ(t.put_spspps(7, avc_header(kSps, kPps)), 0);
    const std::string url = out.session->get_url();
    RTSPApplication* app = out.app();
    std::unique_ptr<SharedBuffer> key(video_frame(7, true, 0, {nal(300, 0x65)}));
    std::unique_ptr<SharedBuffer> sound(audio_frame(7, 0, 160));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Viewer v;
        ASSERT_TRUE(rtspManager.add_player(url, v.s));
        size_t seen = 0;
        // the status and the answered pair of one SETUP
        auto setup = [&](const char* track, const std::string& named) {
            RTSPPackage req;
            req.set_type(true);
            req.set_method("SETUP");
            req.set_url(url + "/streamid=" + track);
            req.set_field("CSeq", "2");
            req.set_field("Transport", "RTP/AVP/TCP;unicast" + (named.empty() ? "" : ";interleaved=" + named));
            v.s->handle_setup(&req);
            const std::string all = v.bytes();
            const std::string reply = all.substr(seen);
            seen = all.size();
            if (reply.compare(0, 13, "RTSP/1.0 200 ") != 0) return reply.substr(9, 3);
            const size_t at = reply.find(";interleaved=");
            return at == std::string::npos ? std::string("none") : reply.substr(at + 13, reply.find('\r', at) - at - 13);
        };
        for (int i = 0; i < c.fill; ++i) {
            const std::string pair = std::to_string(2 * i) + "-" + std::to_string(2 * i + 1);
            ASSERT_EQ(setup("1", pair), pair);
        }
        for (const Step& s : c.steps) EXPECT_EQ(setup(s.track, s.named ? s.named : ""), s.answer) << s.track;

        app->set_rtp(v.s);
        t.put_video(key.get());
        t.put_audio(sound.get());
        const auto fr = frames_of(v.bytes().substr(seen));
        ASSERT_EQ(fr.size(), 3u);  // parameter sets, the unit, the sound
        EXPECT_EQ(fr[0].channel, c.video);
        EXPECT_EQ(fr[1].channel, c.video);
        EXPECT_EQ(pt_of(fr[2].rtp), 8);
        EXPECT_EQ(fr[2].channel, c.audio);
        rtspManager.del_player(url, v.s);
    }
}
