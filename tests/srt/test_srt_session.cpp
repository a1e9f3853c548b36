// The SRT output of an RTMP-fed hub stream: its address and description, its
// place as the SRT publisher of the stream, the factory's conditions, and
// what its players receive through the SRT application.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "hub/rtmp_application.h"
#include "media/flv.h"
#include "media/media_url.h"
#include "rtmp/rtmp_session.h"
#include "srt/srt_application.h"
#include "srt/srt_endpoint.h"
#include "srt/srt_manager.h"
#include "srt/srt_session.h"
#include "tests/support/frames.h"

namespace {

// Checks the converter that offers a hub stream to SRT players. An SRTSession is built from a
// parsed media_url, and rtmp_ready registers it with the global srtManager as the publisher of its
// key. Codec headers go in first, then frames, and the muxed messages travel through the shared
// SRTApplication into the got list of a Player. The manager and the Config values outlive each
// test, so tests that register use stream names of their own, take their players out before these
// go out of scope, and restore the settings through SettingsGuard.
struct SettingsGuard {
    uint16_t port = Config::mSrtPort;
    std::string nat = Config::mNatSrt;
    bool has = Config::mHasSrt;
    bool enable = Config::mSrtEnable;
    ~SettingsGuard() {
        Config::mSrtPort = port;
        Config::mNatSrt = nat;
        Config::mHasSrt = has;
        Config::mSrtEnable = enable;
    }
};

// a player without a socket: what it is sent stays here
struct Player : SRTEndpoint {
    Player(const std::string& url) {
        set_url(url);
        set_player(true);
    }
    std::string get_info(bool) override { return "test-player"; }
    void handle_output(const char* data, int len) override { got.emplace_back(data, size_t(len)); }
    std::vector<std::string> got;
};

// Builds a hub message with the given body and time; the caller owns it and has to keep it alive
// while it is being put into the session.
std::unique_ptr<SharedBuffer> frame(uint8_t type, const std::string& body, uint32_t ts) {
    std::unique_ptr<SharedBuffer> f(test_support::frame_of(type, 2, body));
    f->timestamp = ts;
    return f;
}

// Each piece is given its length because the bytes contain zeros: a string built from the pointer
// alone would end at the first one.
const std::string kAvcHeader = std::string("\x17\x00\x00\x00\x00\x01\x42\xC0\x1E\xFF\xE1\x00\x0A", 13) +
                               std::string("\x67\x42\xC0\x1E\xDA\x02\x80\xBF\xE5\x84", 10) +
                               std::string("\x01\x00\x04\x68\xCE\x3C\x80", 7);

// Puts a 5-byte head and a 4-byte big-endian length before a NAL unit of n + 2 bytes. For a key
// frame with n = 2000 the length is 2002, written 00 00 07 D2, and the whole body has 2011 bytes.
std::string avc_frame(bool key, size_t n) {
    std::string nal = std::string(key ? "\x65\x88" : "\x41\x9A", 2) + std::string(n, '\x5A');
    std::string b(key ? "\x17\x01\x00\x00\x00" : "\x27\x01\x00\x00\x00", 5);
    const uint32_t len = uint32_t(nal.size());
    b += char(len >> 24);
    b += char(len >> 16);
    b += char(len >> 8);
    b += char(len);
    return b + nal;
}

}  // namespace

TEST(SrtSession, AddressAndDescription) {
    SettingsGuard keep;
    Config::mSrtPort = 9000;
    struct Case {
        const char* nat;
        const char* url;
        const char* with_scheme;
    };
    const Case cases[] = {
        {"", "10.0.0.5:9000/live/cam1", "srt://10.0.0.5:9000/live/cam1"},
        {"192.0.2.7:9000", "192.0.2.7:9000/live/cam1", "srt://192.0.2.7:9000/live/cam1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nat);
        Config::mNatSrt = c.nat;
        media_url u;
        ASSERT_TRUE(u.parse("rtmp://10.0.0.5/live/cam1"));
        SRTSession s(u, nullptr);
        EXPECT_EQ(s.get_url(false), c.url);
        EXPECT_EQ(s.get_url(true), c.with_scheme);
        const std::string info = s.get_info(true);
        EXPECT_EQ(info.rfind("rtmp-srt(obj: 0x", 0), 0u) << info;
        EXPECT_NE(info.find(std::string(", url: ") + c.with_scheme + ")"), std::string::npos) << info;
        // A converter has no socket and is not a player, so it reports -1 and false even before it
        // is registered.
        EXPECT_EQ(s.get_sock(), -1);
        EXPECT_FALSE(s.is_player());
        EXPECT_EQ(s.get_player_count(), 0);
    }
}

// One SRT publisher per key: a second converter is refused, and deleting it
// releases nothing but itself.
TEST(SrtSession, RegistersAsThePublisherOfItsKey) {
    SettingsGuard keep;
    Config::mNatSrt.clear();
    media_url u;
    ASSERT_TRUE(u.parse("rtmp://127.0.0.1/live/reg1"));
    // Held by pointer so that the test can destroy it at a chosen moment and look at the registry
    // afterwards.
    auto first = std::make_unique<SRTSession>(u, nullptr);
    ASSERT_TRUE(first->rtmp_ready());
    ASSERT_NE(first->get_application(), nullptr);
    {
        // The inner scope destroys the refused session before the checks below, which then show
        // that the first one is still registered.
        SRTSession second(u, nullptr);
        EXPECT_FALSE(second.rtmp_ready());
        EXPECT_EQ(second.get_application(), nullptr);
    }
    SRTApplication* app = first->get_application();
    EXPECT_TRUE(app->has_publish());
    EXPECT_TRUE(app->is_rtmp());
    Player p(first->get_url(false));
    ASSERT_TRUE(srtManager.add_player(&p));
    EXPECT_EQ(first->get_player_count(), 1);
    // The player lives on the stack, so it must leave the registry before the test ends.
    EXPECT_TRUE(srtManager.del_player(&p));
    // Destroying the session is what unregisters it. No player is left either, so the application
    // goes too and app must not be used again.
    first.reset();
    for (const std::string& url : srtManager.get_all_application()) EXPECT_EQ(url.find("/live/reg1"), std::string::npos);

    // A url that was never parsed gives no usable key, so registration is refused.
    media_url none;
    SRTSession empty(none, nullptr);
    EXPECT_FALSE(empty.rtmp_ready());
}

TEST(SrtSession, FactoryFollowsSettingsAndSource) {
    SettingsGuard keep;
    struct Case {
        const char* name;
        bool has, enable;
        // The kind of publisher: 0 for rtmp, 1 for rtsp and 2 for srt. The last gets no converter,
        // even with both settings on.
        uint8_t source;
        bool built;
    };
    const Case cases[] = {
        {"rtmp publisher", true, true, 0, true},
        {"rtsp publisher", true, true, 1, true},
        {"srt publisher", true, true, 2, false},
        {"rtmp/hassrt off", false, true, 0, false},
        {"srt service off", true, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config::mHasSrt = c.has;
        Config::mSrtEnable = c.enable;
        RTMPApplication app;
        RTMPSession publisher(-1, nullptr);
        publisher.source.kind = c.source;
        media_url u;
        ASSERT_TRUE(u.parse("rtmp://127.0.0.1/live/fac1"));
        // The factory returns null when it builds nothing. Otherwise the pointer owns the session
        // and destroys it at the end of the round, which frees the key: without that the rtsp case
        // would meet the rtmp case's publisher on the same stream.
        std::unique_ptr<RTMPFwdTarget> t(SRTSession::factory(app, publisher, u));
        EXPECT_EQ(t != nullptr, c.built);
        if (t) {
            auto* s = dynamic_cast<SRTSession*>(t.get());
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->owner(), &app);
            // The session already has its application, so the factory registers it as well as
            // building it.
            EXPECT_NE(s->get_application(), nullptr);
        }
    }
}

// The converter feeds its SRT application: nothing is muxed while the
// stream has no player, and a player starts at a message opening with the
// tables written before a key frame, whenever it joins.
TEST(SrtSession, PlayersStartAtAKeyFrame) {
    SettingsGuard keep;
    Config::mNatSrt.clear();
    media_url u;
    ASSERT_TRUE(u.parse("rtmp://127.0.0.1/live/play1"));
    SRTSession s(u, nullptr);
    ASSERT_TRUE(s.rtmp_ready());
    RTMPFwdTarget& t = s;
    ASSERT_EQ(t.put_spspps(kFlvCodecAvc, kAvcHeader), 0);
    ASSERT_EQ(t.put_aachdr(std::string("\xAF\x00\x12\x10", 4)), 0);
    EXPECT_TRUE(t.has_video_header());
    EXPECT_TRUE(t.has_audio_header());

    uint32_t ts = 0;
    // Sends a key frame, then pairs of audio and non-key video 40 apart. The clock is shared by
    // reference, so calls follow on from each other: the first gop(7) puts its key frame at 0 and
    // its pairs at 40 to 280, and leaves ts at 320.
    auto gop = [&](int frames) {
        auto k = frame(kMsgVideo, avc_frame(true, 2000), ts);
        t.put_video(k.get());
        for (int i = 0; i < frames; ++i) {
            ts += 40;
            auto a = frame(kMsgAudio, std::string("\xAF\x01", 2) + std::string(180, '\x21'), ts);
            t.put_audio(a.get());
            auto v = frame(kMsgVideo, avc_frame(false, 400 + size_t(i) * 3), ts);
            t.put_video(v.get());
        }
        ts += 40;
    };
    auto nobody = frame(kMsgVideo, avc_frame(true, 100), 0);
    // Without a player the frame is turned away with -2, even though it is a key frame and both
    // headers are present.
    EXPECT_EQ(t.put_video(nobody.get()), -2);

    Player early(s.get_url(false));
    ASSERT_TRUE(srtManager.add_player(&early));
    gop(7);
    // joins mid-GOP: waits for the next key frame
    Player late(s.get_url(false));
    ASSERT_TRUE(srtManager.add_player(&late));
    // Three non-key frames at 320, 360 and 400: the late player must receive none of them, as it
    // could not decode from there.
    for (int i = 0; i < 3; ++i) {
        auto v = frame(kMsgVideo, avc_frame(false, 500), ts);
        t.put_video(v.get());
        ts += 40;
    }
    EXPECT_TRUE(late.got.empty());
    gop(7);
    gop(7);
    for (Player* p : {&early, &late}) {
        ASSERT_FALSE(p->got.empty());
        // 0x47 is the transport stream sync byte, and the next two bytes mark a payload start on
        // PID 0, the program association table. A player can only begin decoding from such tables.
        EXPECT_EQ(p->got[0].substr(0, 3), std::string("\x47\x40\x00", 3));
        // A message is seven transport packets of 188 bytes, 1316 in all, and partly filled ones
        // are not sent to players.
        for (const std::string& m : p->got) ASSERT_EQ(m.size(), 1316u);
    }
    // The late player missed the whole first group of pictures, so it must hold fewer messages
    // than the early one.
    EXPECT_LT(late.got.size(), early.got.size());
    EXPECT_EQ(s.get_player_count(), 2);
    EXPECT_TRUE(srtManager.del_player(&early));
    EXPECT_TRUE(srtManager.del_player(&late));
    // A reset forgets the stored codec headers, so they have to be put again before further frames
    // can be used.
    t.reset();
    EXPECT_FALSE(t.has_video_header());
    EXPECT_FALSE(t.has_audio_header());
}
