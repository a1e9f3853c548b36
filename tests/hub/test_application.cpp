/*
 * Checks how an RTMP application hands a publisher's frames to its players, caches recent GOPs and
 * reports its state. Most tests feed frames straight into dispatch on the test thread, so a
 * player's queue can be drained and compared at once. The fan-out tests go through producer_media
 * and the swap workers instead, and therefore wait for results. Cache and listing options live in
 * process-wide Config values, which the tests that change them put back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/config.h"
#include "hub/rtmp_application.h"
#include "rtmp/rtmp_manager.h"
#include "tests/hub/hub_test_util.h"
#include "tests/support/wait.h"

using namespace hubtest;

namespace {

// Sets the GOP options for one scope and restores them even when an ASSERT returns early. Declared
// before the App, it is destroyed after it, so the options hold for the App's whole life.
struct GopOn {
    GopOn(bool on, int size) : was(Config::mEnableGop), size_was(Config::mGopQueSize) {
        Config::mEnableGop = on;
        Config::mGopQueSize = size;
    }
    ~GopOn() {
        Config::mEnableGop = was;
        Config::mGopQueSize = size_was;
    }
    bool was;
    int size_was;
};

struct App : RTMPApplication {
    App() { inital("rtmp://h/live/s"); }
    // what the consumer does with a frame
    void feed(uint8_t type, uint32_t ts, const std::string& body) {
        SharedBuffer* f = make_frame(*this, type, ts, body);
        const bool kept = type == 8 ? dispatch_audio(f) : dispatch_video(f);
        if (!kept) buffer_cache.put_cache(f);
    }
    // The application is given the Peer's address. Peers are mostly declared after the App and so
    // destroyed before it, which is why tests call leave while both still exist.
    void join(Peer& p) { add_player(&p); }
    void leave(Peer& p) { delete_player(&p); }
};

// Asserting on this list first fixes the number of messages, so the indexed checks that follow
// cannot run past the end.
std::vector<uint8_t> types(const std::vector<Sent>& v) {
    std::vector<uint8_t> t;
    for (const auto& s : v) t.push_back(s.type);
    return t;
}

}  // namespace

// With the cache off, the key frame sent before the join is lost to this player. The frames at 40
// and 45 are withheld, and the key frame at 1000 opens the stream with the video header ahead of
// it. The AAC header comes just before the first audio frame, stamped 990, which is 20 below that
// frame's 1010.
TEST(Dispatch, LateJoinerWaitsForKeyFrameAndAudioWaitsForVideo) {
    GopOn gop(false, 64);
    App app;
    app.feed(9, 0, avc_header());
    app.feed(8, 0, aac_header());
    app.feed(9, 0, avc_key());
    Peer p;
    app.join(p);
    app.feed(9, 40, avc_inter());
    app.feed(8, 45, aac_frame());
    EXPECT_TRUE(p.drain().empty());
    app.feed(9, 1000, avc_key());
    app.feed(8, 1010, aac_frame());
    const auto got = p.drain();
    ASSERT_EQ(types(got), (std::vector<uint8_t>{9, 9, 8, 8}));
    EXPECT_EQ(got[0].body, avc_header());
    EXPECT_EQ(got[1].body, avc_key());
    EXPECT_EQ(got[2].body, aac_header());
    EXPECT_EQ(got[2].ts, 990u);
    app.leave(p);
}

// The AAC header is stamped earlier than its frame. For a frame at 5, going back 20 in unsigned
// arithmetic would give 4294967281, so the time stops at 0. No video was ever sent, so the audio
// does not wait for a key frame.
TEST(Dispatch, AacHeaderTimeNeverWrapsBelowZero) {
    App app;
    app.feed(8, 5, aac_header());
    Peer p;
    app.join(p);
    app.feed(8, 5, aac_frame());
    const auto got = p.drain();
    ASSERT_EQ(types(got), (std::vector<uint8_t>{8, 8}));
    EXPECT_EQ(got[0].ts, 0u);
    app.leave(p);
}

TEST(Dispatch, OneSerialisedBlockSharedByAllPlayers) {
    App app;
    app.feed(9, 0, avc_header());
    Peer a, b, c;
    for (Peer* p : {&a, &b, &c}) app.join(*p);
    app.feed(9, 0, avc_key(3000));
    app.feed(9, 40, avc_inter(500));
    // All blocks were queued before the first drain, so different addresses mean separate blocks.
    // After draining they serve only for comparison and must not be read through.
    const auto ga = a.drain(), gb = b.drain(), gc = c.drain();
    ASSERT_EQ(ga.size(), 3u);
    ASSERT_EQ(gb.size(), 3u);
    ASSERT_EQ(gc.size(), 3u);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(ga[i].block, gb[i].block);
        EXPECT_EQ(ga[i].block, gc[i].block);
    }
    // the header is one-off per player
    EXPECT_NE(ga[0].block, gb[0].block);
    for (Peer* p : {&a, &b, &c}) app.leave(*p);
}

TEST(Dispatch, NewSequenceHeaderReachesPlayersThatHadOne) {
    App app;
    app.feed(9, 0, avc_header());
    Peer p;
    app.join(p);
    app.feed(9, 0, avc_key());
    // Discards the first header and key frame, so what is drained later can only come from the
    // change to 0x1F.
    p.drain();
    app.feed(9, 80, avc_header(0x1F));
    app.feed(9, 80, avc_key());
    const auto got = p.drain();
    ASSERT_EQ(types(got), (std::vector<uint8_t>{9, 9}));
    EXPECT_EQ(got[0].body, avc_header(0x1F));
    app.leave(p);
}

// 2000 rounds change both headers each time, yet only three lines may be printed while frames
// flow. The rest is summed up when the publisher leaves: 2000 changes less the first one gives
// 1999 for audio and for video.
TEST(Dispatch, HeadersChangedAtWillAreCountedNotLoggedEach) {
    App app;
    Peer pub, p;
    pub.role = RTMPSession::kRolePublisher;
    ASSERT_TRUE(app.add_publisher(&pub, true));
    app.join(p);
    // Capturing starts after both peers are in, so nothing printed by their joining is counted.
    testing::internal::CaptureStdout();
    // every header differs from the one before: each is a change
    for (int i = 0; i < 2000; ++i) {
        app.feed(9, 40 * i, avc_header(i % 2 ? 0x1F : 0x1E));
        app.feed(9, 40 * i, avc_key());
        app.feed(8, 40 * i, i % 2 ? std::string("\xAF\x00\x11\x90", 4) : aac_header());
        p.drain();
    }
    const std::string during = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(during.begin(), during.end(), '\n'), 3) << during.substr(0, 2000);
    // The last round is 1999, an odd one, so the 0x1F variant must be the header left in place.
    EXPECT_EQ(app.video_header, avc_header(0x1F));  // the changes went through
    testing::internal::CaptureStdout();
    app.delete_publisher(&pub);
    const std::string end = testing::internal::GetCapturedStdout();
    EXPECT_NE(end.find(" 1999 more audio header changes after the first"), std::string::npos) << end;
    EXPECT_NE(end.find(" 1999 more video header changes after the first"), std::string::npos) << end;
    app.leave(p);
}

TEST(Dispatch, UnknownVideoCodecGoesToEveryPlayerAndNotToTheGop) {
    GopOn gop(true, 64);
    App app;
    Peer p;
    app.join(p);
    // 0x14 reads as frame type 1 with FLV codec id 4. No sequence header exists for it, so the
    // player gets both frames without one, and the cache stays empty although it is on.
    const std::string vp6 = std::string("\x14\x00", 2) + std::string(20, 'v');
    app.feed(9, 0, vp6);
    app.feed(9, 40, vp6);
    EXPECT_EQ(p.drain().size(), 2u);
    EXPECT_EQ(app.gop_length(), 0u);
    app.leave(p);
}

// A player served from the cache advances one cached frame for each new frame. The cache holds 0,
// 20 and 40 at the join. Feeding 80 sends the key frame at 0, feeding 90 sends 20 and feeding 120
// sends 40, so the player stays three frames behind.
TEST(GopCache, JoinerStartsAtCachedKeyFrameWithBothHeaders) {
    GopOn gop(true, 240);
    App app;
    app.feed(9, 0, avc_header());
    app.feed(8, 0, aac_header());
    app.feed(9, 0, avc_key());
    app.feed(8, 20, aac_frame());
    app.feed(9, 40, avc_inter());
    Peer p;
    app.join(p);
    app.feed(9, 80, avc_inter());
    auto got = p.drain();
    // AAC header, SPS/PPS, the cached key frame
    ASSERT_EQ(types(got), (std::vector<uint8_t>{8, 9, 9}));
    EXPECT_EQ(got[0].body, aac_header());
    EXPECT_EQ(got[1].body, avc_header());
    EXPECT_EQ(got[2].body, avc_key());
    EXPECT_EQ(got[2].ts, 0u);
    // then one queued frame per new frame, in arrival order
    app.feed(8, 90, aac_frame());
    app.feed(9, 120, avc_inter());
    got = p.drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].ts, 20u);
    EXPECT_EQ(got[1].ts, 40u);
    app.leave(p);
}

TEST(GopCache, TrimsAtEachKeyFrameToTheLastTwoGops) {
    GopOn gop(true, 240);
    App app;
    app.feed(9, 0, avc_header());
    uint32_t ts = 0;
    for (int gopn = 0; gopn < 4; ++gopn) {
        app.feed(9, ts, avc_key());
        // The timestamp is raised before the call, so the frames of the first GOP are at 0, 40,
        // 80, 120 and 160, and the next key frame is at 200.
        for (int i = 0; i < 4; ++i) app.feed(9, ts += 40, avc_inter());
        ts += 40;
    }
    EXPECT_EQ(app.gop_keyframe_count(), 2u);
    // Two GOPs of one key frame and four inter frames remain, those starting at 400 and 600.
    EXPECT_EQ(app.gop_length(), 10u);
}

// Each GOP has six frames, so the second one already overruns a length of 8. The upper bound is 9
// because the queue may stand one past its length until the next video frame finds it so.
TEST(GopCache, FullQueueDropsItsOldestGopAndKeepsCaching) {
    GopOn gop(true, 8);
    App app;
    app.feed(9, 0, avc_header());
    uint32_t ts = 0;
    for (int gopn = 0; gopn < 6; ++gopn) {
        app.feed(9, ts, avc_key());
        for (int i = 0; i < 5; ++i) app.feed(9, ts += 40, avc_inter());
        ts += 40;
    }
    EXPECT_GT(app.gop_length(), 0u);
    EXPECT_LE(app.gop_length(), 9u);
    // a joiner is still served from the cache
    Peer p;
    app.join(p);
    app.feed(9, ts, avc_inter());
    const auto got = p.drain();
    // One new frame releases one cached frame, so the last message is the key frame, with the
    // video header before it.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.back().body, avc_key());
    app.leave(p);
}

TEST(GopCache, QueueOverflowsOnlyWhenAVideoFrameFindsItPastItsLength) {
    GopOn gop(true, 8);
    App app;
    app.feed(9, 0, avc_header());
    app.feed(8, 0, aac_header());
    app.feed(9, 0, avc_key());
    // Seven inter frames, 40 to 280, join the key frame and make 8. The AAC header is not counted
    // among them.
    for (uint32_t t = 40; t <= 280; t += 40) app.feed(9, t, avc_inter());
    ASSERT_EQ(app.gop_length(), 8u);
    testing::internal::CaptureStdout();
    // exactly its length is no overflow, nor is the one frame more
    app.feed(9, 320, avc_inter());
    EXPECT_EQ(app.gop_length(), 9u);
    // audio never makes the test
    for (uint32_t t = 330; t <= 350; t += 10) app.feed(8, t, aac_frame());
    EXPECT_EQ(app.gop_length(), 12u);
    const std::string quiet = testing::internal::GetCapturedStdout();
    EXPECT_EQ(quiet.find("drop gop queue"), std::string::npos) << quiet;
    testing::internal::CaptureStdout();
    app.feed(9, 360, avc_inter());
    const std::string out = testing::internal::GetCapturedStdout();
#ifndef _WIN32
    // the rate-limited line does not reach the captured stream on Windows
    EXPECT_NE(out.find("drop gop queue(size: 12)"), std::string::npos) << out;
#endif
    // The queue held a single GOP, so dropping the oldest one empties it. The frame at 360 then
    // has no key frame before it and is not cached either.
    EXPECT_EQ(app.gop_length(), 0u);
}

TEST(GopCache, PlayerWhosePositionLeavesTheQueueGoesLiveAtNextKeyFrame) {
    GopOn gop(true, 6);
    App app;
    app.feed(9, 0, avc_header());
    app.feed(9, 0, avc_key());
    for (uint32_t t = 40; t <= 160; t += 40) app.feed(9, t, avc_inter());
    Peer p;
    app.join(p);
    app.feed(9, 200, avc_inter());  // fed from the key frame at 0, 5 behind
    p.drain();
    // the queue overflows on these and loses the GOP the player is in
    for (uint32_t t = 240; t <= 400; t += 40) app.feed(9, t, avc_inter());
    EXPECT_FALSE(p.has_gop());
    p.drain();
    app.feed(9, 440, avc_inter());
    EXPECT_TRUE(p.drain().empty());
    app.feed(9, 480, avc_key());
    const auto got = p.drain();
    ASSERT_EQ(got.size(), 2u);
    // The player had this header before, but going live sends it again ahead of the key frame.
    EXPECT_EQ(got[0].body, avc_header());
    EXPECT_EQ(got[1].ts, 480u);
    app.leave(p);
}

TEST(GopCache, OffKeepsStatisticsButNoFrames) {
    GopOn gop(false, 64);
    App app;
    app.feed(9, 0, avc_header());
    app.feed(9, 1000, avc_key());
    app.feed(9, 1040, avc_inter());
    app.feed(9, 2000, avc_key());
    // The same frames would be cached with the option on; here not even the key frames are held.
    EXPECT_EQ(app.gop_length(), 0u);
    const rtmp_app_info info = app.get_all_session();
    EXPECT_EQ(info.app, nullptr);  // no publisher: statistics not listed
    EXPECT_TRUE(info.nodes.empty());
}

TEST(Application, AddPlayerTwiceKeepsOneEntry) {
    App app;
    Peer p;
    app.join(p);
    // The second join adds nothing, so a single leave is enough to remove the player and make the
    // application recyclable.
    app.join(p);
    EXPECT_EQ(app.player_count(), 1u);
    Peer stranger;
    app.leave(stranger);
    EXPECT_EQ(app.player_count(), 1u);
    app.leave(p);
    EXPECT_TRUE(app.can_recycle());
}

TEST(Application, SecondPublisherRefusedAndItsFramesDropped) {
    App app;
    Peer a, b;
    a.role = b.role = RTMPSession::kRolePublisher;
    ASSERT_TRUE(app.add_publisher(&a, true));
    EXPECT_FALSE(app.add_publisher(&b, true));
    EXPECT_TRUE(app.has_publisher());
    const size_t before = app.buffer_cache.recv_min.count();
    // producer_media takes the frame over even from a peer that is not the publisher. Its buffer
    // did not come from this pool, so giving it back leaves the count one higher than before.
    app.producer_media(make_frame(app, 9, 0, avc_inter()), &b);
    EXPECT_EQ(app.swap_task.queued(), 0u);
    EXPECT_EQ(app.buffer_cache.recv_min.count(), static_cast<int32_t>(before + 1));
    app.producer_media(make_frame(app, 9, 0, avc_inter()), &a);
    // This test does not start the swap, so the accepted frame stays in the queue where it can be
    // counted.
    EXPECT_EQ(app.swap_task.queued(), 1u);
    app.delete_publisher(&b);  // not the publisher: nothing changes
    EXPECT_TRUE(app.has_publisher());
    app.delete_publisher(&a);
    EXPECT_FALSE(app.has_publisher());
    EXPECT_TRUE(app.can_recycle());
}

TEST(Application, SendPoolsFilledWhenThePublisherArrives) {
    App app;
    Peer player;
    app.join(player);
    EXPECT_EQ(app.send_cache.send_min.count(), 0);
    Peer pub;
    pub.role = RTMPSession::kRolePublisher;
    app.add_publisher(&pub, true);
    // A waiting player alone leaves the pool empty. The product is taken before the integer
    // division: a setting of 100 would give 66, while 2 / 3 on its own is 0.
    EXPECT_EQ(app.send_cache.send_min.count(), Config::mSendMinMemory * 2 / 3);
    app.delete_publisher(&pub);
    app.leave(player);
}

TEST(Application, AttributesAndListingTexts) {
    App app;
    EXPECT_EQ(app.get_audio_attr().info(true), "disabled sample:0 channel:0 bit:0");
    app.feed(8, 0, std::string("\x72", 1) + std::string(10, 'g'));  // G.711 mu-law, no header
    app.acodec.store(8);
    const rtmp_audio_attr a = app.get_audio_attr();
    EXPECT_EQ(a.bit, 1);
    // The rate bits of 0x72 are zero, which FLV reads as 5.5 kHz. The expected 8000 is the fixed
    // rate of G.711.
    EXPECT_EQ(a.sample, 8000u);
    EXPECT_EQ(app.get_video_attr().info(false), "video codec: reserved, size: 0x0, fps: 0");
    EXPECT_EQ(app.get_info().rfind("rtmp-app(obj:0x", 0), 0u);
    // The vector is made at full size and never grows, so the addresses given to the application
    // stay valid until the players leave.
    std::vector<Peer> nine(9);
    for (auto& p : nine) app.join(p);
    const rtmp_app_info info = app.get_all_session();
    // Nine players are folded into one node that gives only their number.
    ASSERT_EQ(info.nodes.size(), 1u);
    EXPECT_EQ(info.nodes[0].info, "rtmp-player(obj: all, size: 9)");
    EXPECT_EQ(app.get_player_count(false).front(), "rtmp:9");
    EXPECT_TRUE(app.get_player_count(true).empty());
    for (auto& p : nine) app.leave(p);
}

// The player's own thread pauses and resumes while the publisher's frames
// reach it on a worker (ThreadSanitizer watches the state both sides touch);
// resumed, it gets the stream again from the next key frame on.
TEST(FanOut, PlayerPausesAndResumesWhileFramesFlow) {
    GopOn gop(false, 64);
    // The workers start before the application exists and stop after the inner block has destroyed
    // it, so they are there for its whole life.
    rtmpManager.init_swap();
    {
        App app;
        Peer pub, player;
        pub.role = RTMPSession::kRolePublisher;
        app.add_publisher(&pub, true);
        app.join(player);
        player.player_registered = true;  // joined above, not through the registry
        auto send = [&](uint8_t type, uint32_t ts, const std::string& body) {
            app.producer_media(make_frame(app, type, ts, body), &pub);
        };
        send(9, 0, avc_header());
        std::atomic<bool> toggling{true};
        std::atomic<int> rounds{0};
        std::thread viewer([&] {
            // even rounds pause, odd ones resume: it ends resumed
            for (int i = 0; i < 100; ++i, ++rounds) {
                RtmpEncoder e;
                // The command name and transaction id have been consumed by the time a handler
                // runs, so the body starts with the null object, followed by the pause flag.
                amf_write::write(&e, AMFValue(AMF_NULL));
                amf_write::write(&e, i % 2 == 0);
                RtmpDecoder r;
                r.data = e.data;
                EXPECT_TRUE(player.handle_pause(i + 1.0, r)) << player.error;
                player.drain();
            }
            toggling = false;
        });
        // a few frames a round, so pauses, resumes and frames interleave
        uint32_t ts = 0;
        // The publisher may be only about four frames per round ahead: with no round finished it
        // sends frames 0 to 4 and then yields. Testing toggling in the inner loop as well keeps it
        // from waiting forever once the viewer is done.
        for (int n = 0; toggling.load(); ++n) {
            while (toggling.load() && n > 4 * (rounds.load() + 1)) std::this_thread::yield();
            ts += 40;
            send(9, ts, n % 5 == 0 ? avc_key() : avc_inter());
            send(8, ts, aac_frame());
        }
        viewer.join();
        // frames still on their way may overrun its queue and be dropped;
        // GOPs of their own kind go on until a whole one arrives
        const std::vector<std::string> whole{avc_key(41), avc_inter(21), avc_inter(21), avc_inter(21), avc_inter(21)};
        // Bodies of 41 and 21 filler bytes differ from the 40 and 20 used above, so leftovers
        // cannot match. Video collects over all attempts, so a GOP split between two drains is
        // still found, but its five frames must be adjacent.
        std::vector<std::string> video;
        EXPECT_TRUE(test_support::wait_until([&] {
            for (const auto& body : whole) send(9, ts += 40, body);
            for (const auto& m : player.drain())
                if (m.type == 9) video.push_back(m.body);
            return std::search(video.begin(), video.end(), whole.begin(), whole.end()) != video.end();
        }));
        app.delete_publisher(&pub);
        app.leave(player);
    }
    rtmpManager.uninit_swap();
}

TEST(FanOut, PublishedFramesReachPlayersThroughTheWorkers) {
    rtmpManager.init_swap();
    {
        App app;
        Peer pub, player;
        pub.role = RTMPSession::kRolePublisher;
        app.add_publisher(&pub, true);
        app.join(player);
        auto send = [&](uint8_t type, uint32_t ts, const std::string& body) {
            app.producer_media(make_frame(app, type, ts, body), &pub);
        };
        send(9, 0, avc_header());
        send(9, 0, avc_key());
        // Nine inter frames, 40 to 360, with the header and the key frame make the 11 messages
        // expected below.
        for (uint32_t t = 40; t < 400; t += 40) send(9, t, avc_inter());
        std::vector<Sent> got;
        EXPECT_TRUE(test_support::wait_until([&] {
            auto more = player.drain();
            got.insert(got.end(), more.begin(), more.end());
            return got.size() >= 11;
        }));
        // The wait ends at 11 or more; this also catches a surplus that came with the last drain.
        EXPECT_EQ(got.size(), 11u);
        app.delete_publisher(&pub);
        app.leave(player);
    }
    rtmpManager.uninit_swap();
}

TEST(Listing, ForwardsAndHlsDashPlayersAreCounted) {
    struct Flags {
        bool hls, dash;
    } const flags[] = {{true, true}, {false, true}, {false, false}};
    const bool hls_was = Config::mHasHls, dash_was = Config::mHasDash;
    auto hook_was = RTMPApplication::hls_dash_count;
    // Counts are given only for this application's URL, so the 2 and 3 in the listing also show
    // that the right URL was passed.
    RTMPApplication::hls_dash_count = [](const std::string& url, int& hls, int& dash) {
        hls = url == "rtmp://h/live/s" ? 2 : 0;
        dash = url == "rtmp://h/live/s" ? 3 : 0;
    };
    for (const Flags& fl : flags) {
        Config::mHasHls = fl.hls;
        Config::mHasDash = fl.dash;
        App app;
        Peer pub;
        pub.role = RTMPSession::kRolePublisher;
        ASSERT_TRUE(app.add_publisher(&pub, true));
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(app.add_forward(new RTMPPusher(&app, false), &pub));
        std::string text;
        for (const std::string& s : app.get_player_count(false)) text += s + ";";
        const rtmp_app_info info = app.get_all_session();
        std::string online;
        for (const stream_online& o : info.online) online += o.name + ":" + std::to_string(o.count) + ";";
        // Either option alone brings in both entries, so the case with only DASH on still expects
        // hls:2.
        const std::string want = std::string("rtmp:0;fwd:2;") + (fl.hls || fl.dash ? "hls:2;dash:3;" : "");
        // Only the start is compared, so other kinds of player may be listed after these.
        EXPECT_EQ(text.substr(0, want.size()), want);
        EXPECT_EQ(online.substr(0, want.size()), want);
        int forwards = 0;
        for (const rtmp_node& n : info.nodes)
            if (n.type == kNodeForward && n.info.rfind("rtmp-forward(obj: ", 0) == 0) ++forwards;
        EXPECT_EQ(forwards, 2);
        app.delete_publisher(&pub);
    }
    // The hook and both options are process-wide and are put back for the tests that follow.
    RTMPApplication::hls_dash_count = hook_was;
    Config::mHasHls = hls_was;
    Config::mHasDash = dash_was;
}
