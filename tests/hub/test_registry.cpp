/*
 * Exercises the process-wide rtmpManager, which creates a stream when its first publisher or
 * player arrives and drops it when the last of them leaves. Streams are matched by path, so the
 * tests vary scheme, host, port and query freely. The registry is shared between tests and several
 * check its absolute count, so whatever a test adds it must also remove. The last test pushes
 * frames through a session that has no socket behind it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/config.h"
#include "hub/rtmp_application.h"
#include "rtmp/rtmp_manager.h"
#include "tests/hub/hub_test_util.h"

using namespace hubtest;

namespace {

struct Publisher : Peer {
    Publisher() { role = kRolePublisher; }
};

}  // namespace

TEST(Registry, HostPortAndQueryNameTheSameStream) {
    Publisher a, b;
    ASSERT_TRUE(rtmpManager.add_publisher("rtmp://h1/live/cam", &a, true));
    EXPECT_TRUE(rtmpManager.has_publisher("rtmps://other:1940/live/cam?x=1"));
    // the second encoder is refused by the registration itself
    EXPECT_FALSE(rtmpManager.add_publisher("rtmp://h2:1936/live/cam", &b, true));
    EXPECT_EQ(rtmpManager.get_application_count(), 1u);
    // True here means the stream was found, not that b was its publisher: b was refused above, so
    // a stays registered.
    EXPECT_TRUE(rtmpManager.delete_publisher("rtmp://h2/live/cam", &b));
    EXPECT_TRUE(rtmpManager.has_publisher("rtmp://h1/live/cam"));
    EXPECT_TRUE(rtmpManager.delete_publisher("rtmp://h1/live/cam", &a));
    EXPECT_FALSE(rtmpManager.has_application("rtmp://h1/live/cam"));
    // a was the last member, so the stream went with it and a repeated delete finds nothing.
    EXPECT_FALSE(rtmpManager.delete_publisher("rtmp://h1/live/cam", &a));
}

TEST(Registry, RacingEncodersOneWins) {
    for (int round = 0; round < 50; ++round) {
        std::vector<Publisher> pubs(4);
        std::atomic<int> wins{0};
        std::vector<std::thread> th;
        for (auto& p : pubs)
            th.emplace_back([&p, &wins] {
                if (rtmpManager.add_publisher("rtmp://h/live/race", &p, true)) ++wins;
            });
        for (auto& t : th) t.join();
        EXPECT_EQ(wins.load(), 1);
        // The threads don't record who won, so each contender is deleted. A loser's call must not
        // evict the winner, and the winner's own call empties the registry whatever the order.
        for (auto& p : pubs) rtmpManager.delete_publisher("rtmp://h/live/race", &p);
        EXPECT_EQ(rtmpManager.get_application_count(), 0u);
    }
}

TEST(Registry, WaitingPlayerCreatesTheStreamAndCountsForTheLimit) {
    const uint16_t saved = Config::mMaxCount;
    Config::mMaxCount = 1;
    Peer player;
    ASSERT_TRUE(rtmpManager.add_player("rtmp://viewer:99/live/later", &player));
    // One waiting player without a publisher already fills a limit of 1.
    EXPECT_TRUE(rtmpManager.max_publisher());
    const auto urls = rtmpManager.get_all_application();
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(urls[0], "rtmp://viewer:99/live/later");
    EXPECT_EQ(rtmpManager.get_application_type("rtmp://x/live/later"), 0);
    // This lookup accepts a fragment of the URL: "ater" is the tail of "later".
    EXPECT_EQ(rtmpManager.get_application("ater").size(), 1u);
    EXPECT_TRUE(rtmpManager.delete_player("rtmp://x/live/later", &player));
    EXPECT_EQ(rtmpManager.get_application_count(), 0u);
    EXPECT_FALSE(rtmpManager.max_publisher());
    Config::mMaxCount = saved;
}

TEST(Registry, PublisherLeavingKeepsStreamForItsPlayers) {
    Publisher pub;
    Peer player;
    rtmpManager.add_player("rtmp://h/live/keep", &player);
    rtmpManager.add_publisher("rtmp://h/live/keep", &pub, true);
    rtmpManager.delete_publisher("rtmp://h/live/keep", &pub);
    EXPECT_TRUE(rtmpManager.has_application("rtmp://h/live/keep"));
    rtmpManager.delete_player("rtmp://h/live/keep", &player);
    EXPECT_FALSE(rtmpManager.has_application("rtmp://h/live/keep"));
    const std::string dump = rtmpManager.dump_info();
    EXPECT_NE(dump.find("the application count: 0\r\n"), std::string::npos);
}

TEST(SocketlessPublisher, FrameBodiesAndRefusals) {
    RTMPSession s(0, nullptr);
    rtmp_src_type src;
    src.kind = 1;
    media_url u;
    ASSERT_TRUE(u.parse("rtsp://cam:554/live/door"));
    s.set_appsrc(src, u);
    EXPECT_EQ(s.stream_name, "door");
    rtmp_audio_hdr ah{};
    rtmp_video_hdr vh{};
    const std::string data(1000, 'x');
    ah.format = 10;
    EXPECT_FALSE(s.send_flv_audio(data.data(), 200, ah));  // not registered yet
    ASSERT_TRUE(rtmpManager.add_publisher("rtmp://cam/live/door", &s, true));
    struct Case {
        int format;
        unsigned long size;
        bool taken;
        size_t body;
    } cases[] = {{7, 160, true, 161}, {10, 200, true, 202}, {2, 100, false, 0}};
    RTMPApplication* app = nullptr;
    {
        // A player attached for a moment exposes the stream's application pointer. It stays valid
        // after the probe leaves because s still publishes the stream.
        Peer probe;
        rtmpManager.add_player("rtmp://cam/live/door", &probe);
        app = static_cast<RTMPApplication*>(probe.application);
        rtmpManager.delete_player("rtmp://cam/live/door", &probe);
    }
    ASSERT_NE(app, nullptr);
    size_t queued = 0;
    for (const Case& c : cases) {
        ah.format = static_cast<uint8_t>(c.format);
        EXPECT_EQ(s.send_flv_audio(data.data(), c.size, ah), c.taken) << c.format;
        if (c.taken) ++queued;
        // A refused frame must not be queued, so the count runs 1, 2, 2 over the three formats.
        EXPECT_EQ(app->swap_task.queued(), queued);
    }
    vh.frame_type = 1;
    vh.codec_id = 7;
    EXPECT_TRUE(s.send_flv_video(data.data(), 1000, vh));
    s.set_vcodec(CODEC_H265);
    s.set_vcodec(CODEC_G711A);  // not a video codec: nothing changes
    EXPECT_EQ(s.video_codec, CODEC_H265);
    EXPECT_TRUE(s.is_rtsp());
    EXPECT_FALSE(s.is_closeplayer());
    rtmpManager.delete_publisher("rtmp://cam/live/door", &s);
    EXPECT_FALSE(rtmpManager.has_application("rtmp://cam/live/door"));
}
