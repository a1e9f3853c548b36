/*
 * Checks how RTMPSwapFlv turns one stream's frames into FLV tags for HTTP and WebSocket sessions.
 * A session is given the metadata on joining if there is a publisher, then waits for a frame it
 * can start at: a video key frame, or the first audio frame when the stream has no video. A
 * sequence header, where the codec has one, goes out just before the first frame of its kind. The
 * earlier tests drive the fan-out by hand through Stream; the later ones let add_publisher build
 * it, which needs flv_output_factory registered first and the static factory list cleared
 * afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "core/config.h"
#include "hub/rtmp_application.h"
#include "http/rtmp_swap_flv.h"
#include "rtmp/rtmp_manager.h"
#include "tests/hub/flv_test_util.h"
#include "tests/hub/hub_test_util.h"

using namespace hubtest;

namespace {

using Types = std::vector<std::pair<uint8_t, uint32_t>>;

// Reduces tags to type and timestamp, so that a whole sequence compares in one line; bodies are
// checked separately where they matter.
Types types(const std::vector<FlvTag>& v) {
    Types t;
    for (const auto& x : v) t.push_back({x.type, x.ts});
    return t;
}

// A stream with the fan-out driven directly, as the dispatch would.
struct Stream {
    Stream() {
        app.inital("rtmp://h/live/s");
        pub.role = RTMPSession::kRolePublisher;
        // Setting the pointer directly skips add_publisher, so no factory runs and the swap member
        // below is the only fan-out.
        app.publisher = &pub;
        app.meta_body = "\x02\x00\x0AonMetaData";
    }
    // Members are destroyed in reverse order, pub before app, so app must let go of the pointer
    // first.
    ~Stream() { app.publisher = nullptr; }
    void video_header() {
        app.video_header = avc_header();
        app.video_seen = true;
        app.vcodec = 7;
    }
    void aac_header() {
        // The qualifier is needed: inside this method the plain name aac_header would find the
        // method itself, not the helper that builds the body.
        app.audio_header = hubtest::aac_header();
        app.audio_seen = true;
        app.acodec = 10;
    }
    void feed(uint8_t type, uint32_t ts, const std::string& body) {
        SharedBuffer* f = make_frame(app, type, ts, body);
        swap.put_data(f);
        app.put_shared_cache(f);
    }
    RTMPApplication app;
    Peer pub;
    // Declared after app because it is built from its address and has to be destroyed before it.
    RTMPSwapFlv swap{&app};
};

}  // namespace

TEST(SwapFlv, AddTwiceKeepsOneEntryAndSendsMetadataOnce) {
    Stream s;
    FlvPeer a(HTTPSession::kFlv), b(HTTPSession::kWebSocket), stranger(HTTPSession::kFlv);
    s.swap.add_flv(&a);
    s.swap.add_flv(&a);
    s.swap.add_flv(&b);
    EXPECT_EQ(s.swap.size(), 2u);
    EXPECT_EQ(s.swap.http_count(), 1);
    EXPECT_EQ(s.swap.websocket_count(), 1);
    for (FlvPeer* p : {&a, &b}) {
        const auto got = p->drain();
        // a was added twice but sees a single metadata tag, so the second add_flv did nothing.
        ASSERT_EQ(types(got), (Types{{18, 0}}));
        EXPECT_EQ(got[0].body, s.app.meta_body);
    }
    // Removing a session that never joined, or one that has already left, must leave the counts
    // alone.
    s.swap.delete_flv(&stranger);
    EXPECT_EQ(s.swap.size(), 2u);
    s.swap.delete_flv(&a);
    s.swap.delete_flv(&a);
    EXPECT_EQ(s.swap.size(), 1u);
    EXPECT_EQ(s.swap.http_count(), 0);
    s.swap.delete_flv(&b);
}

TEST(SwapFlv, WithoutPublisherNoMetadataUntilTheNextOne) {
    Stream s;
    s.app.publisher = nullptr;
    FlvPeer a(HTTPSession::kFlv);
    s.swap.add_flv(&a);
    // meta_body is filled in, yet nothing is sent on joining without a publisher; the next
    // put_meta reaches the waiting session.
    EXPECT_TRUE(a.drain().empty());
    EXPECT_EQ(s.swap.put_meta("\x02\x00\x01m"), 0);
    EXPECT_EQ(types(a.drain()), (Types{{18, 0}}));
    s.swap.delete_flv(&a);
}

TEST(SwapFlv, MidGopJoinerWaitsForKeyFrameLedByHeaderStampedZero) {
    Stream s;
    s.video_header();
    s.aac_header();
    // This key frame precedes the joiner and is not replayed to it, as this setup feeds no GOP
    // cache.
    s.feed(9, 0, avc_key());
    FlvPeer a(HTTPSession::kFlv);
    s.swap.add_flv(&a);
    a.drain();
    s.feed(9, 40, avc_inter());
    s.feed(8, 45, aac_frame());  // audio waits for video
    EXPECT_TRUE(a.drain().empty());
    s.feed(9, 2000, avc_key());
    auto got = a.drain();
    // The video header is stamped 0 rather than 2000, and the key frame keeps its own time.
    ASSERT_EQ(types(got), (Types{{9, 0}, {9, 2000}}));
    EXPECT_EQ(got[0].body, avc_header());
    EXPECT_EQ(got[1].body, avc_key());
    EXPECT_TRUE(a.video_started);
    s.feed(8, 2010, aac_frame());
    s.feed(8, 2033, aac_frame());
    s.feed(9, 2040, avc_inter());
    got = a.drain();
    // The AAC header is held back until the first audio frame after video has started, and is
    // stamped 20 before it: 2010 - 20 = 1990. Later frames go out without another header.
    ASSERT_EQ(types(got), (Types{{8, 1990}, {8, 2010}, {8, 2033}, {9, 2040}}));
    EXPECT_EQ(got[0].body, hubtest::aac_header());
    s.swap.delete_flv(&a);
}

TEST(SwapFlv, AudioOnlyStreamsStartAtTheFirstAudioFrame) {
    struct Case {
        const char* name;
        uint32_t acodec;
        std::string frame;
        uint32_t ts;
        Types want;
    };
    // The AAC header takes the frame's time less 20, so 500 gives 480, while 5 is clamped to 0.
    // The G.711 rows have no header to send, and their frame goes out alone with its own
    // timestamp.
    const Case cases[] = {
        {"aac later", 10, aac_frame(), 500, {{8, 480}, {8, 500}}},
        // the header of an early frame stays at 0 instead of wrapping round
        {"aac early", 10, aac_frame(), 5, {{8, 0}, {8, 5}}},
        {"alaw", 7, std::string("\x72", 1) + std::string(20, 'g'), 5, {{8, 5}}},
        {"mulaw", 8, std::string("\x82", 1) + std::string(20, 'g'), 5, {{8, 5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stream s;
        if (c.acodec == 10) s.aac_header();
        s.app.acodec = c.acodec;
        FlvPeer a(HTTPSession::kWebSocket);
        s.swap.add_flv(&a);
        a.drain();
        s.feed(8, c.ts, c.frame);
        EXPECT_EQ(types(a.drain()), c.want);
        s.swap.delete_flv(&a);
    }
}

TEST(SwapFlv, NoSequenceHeaderMeansOnlyMetadata) {
    Stream s;
    // Video is marked as seen but its header stays empty, so no key frame can start the session.
    // The audio then waits for video that never starts, even though its own header is present.
    s.app.video_seen = true;
    s.aac_header();
    FlvPeer a(HTTPSession::kFlv);
    s.swap.add_flv(&a);
    s.feed(9, 0, avc_key());
    s.feed(8, 10, aac_frame());
    EXPECT_EQ(types(a.drain()), (Types{{18, 0}}));
    s.swap.delete_flv(&a);
}

TEST(SwapFlv, EachKindFramedOnlyWhenItHasSessions) {
    // a framing made for nobody would land back in the (so far empty) pool
    for (int kind : {HTTPSession::kFlv, HTTPSession::kWebSocket}) {
        SCOPED_TRACE(kind);
        Stream s;
        s.video_header();
        // Without a publisher no metadata is sent, so no metadata block can reach the pool and
        // disturb the count below.
        s.app.publisher = nullptr;
        FlvPeer a(kind);
        s.swap.add_flv(&a);
        s.feed(9, 0, avc_key());
        s.feed(9, 40, avc_inter());
        // Must run before drain(). The session's own blocks are still queued, so a block found in
        // the pool now could only come from framing for the kind that has no session.
        EXPECT_EQ(s.app.send_cache.send_min.count() + s.app.send_cache.send_mid.count(), 0);
        const auto got = a.drain();
        EXPECT_EQ(types(got), (Types{{9, 0}, {9, 0}, {9, 40}}));
        s.swap.delete_flv(&a);
    }
}

TEST(SwapFlv, OneBlockPerKindSharedByAllItsSessions) {
    Stream s;
    s.video_header();
    FlvPeer h1(HTTPSession::kFlv), h2(HTTPSession::kFlv), w(HTTPSession::kWebSocket);
    for (FlvPeer* p : {&h1, &h2, &w}) s.swap.add_flv(p);
    s.feed(9, 0, avc_key());
    // Empties the queues of metadata, header and key frame, so that front() below is the block of
    // the frame at 40.
    for (FlvPeer* p : {&h1, &h2, &w}) p->drain();
    s.feed(9, 40, avc_inter());
    const auto* b1 = h1.m_output.queues[h1.m_output.index].fifo.front();
    const auto* b2 = h2.m_output.queues[h2.m_output.index].fifo.front();
    const auto* bw = w.m_output.queues[w.m_output.index].fifo.front();
    EXPECT_EQ(b1, b2);
    EXPECT_NE(b1, bw);
    // One reference for each of the two HTTP sessions. The WebSocket session holds a different
    // block because its framing differs.
    EXPECT_EQ(b1->references.load(), 2u);
    for (FlvPeer* p : {&h1, &h2, &w}) {
        EXPECT_EQ(types(p->drain()), (Types{{9, 40}}));
        s.swap.delete_flv(p);
    }
}

TEST(SwapFlv, CloseLetsGoOfAllAndGivesTheirBlocksBack) {
    Stream s;
    s.video_header();
    FlvPeer a(HTTPSession::kFlv), b(HTTPSession::kWebSocket);
    s.swap.add_flv(&a);
    s.swap.add_flv(&b);
    s.feed(9, 0, avc_key());
    EXPECT_GT(a.queued_blocks(), 0u);
    s.swap.close();
    EXPECT_EQ(s.swap.size(), 0u);
    for (FlvPeer* p : {&a, &b}) {
        EXPECT_TRUE(p->is_closed());
        EXPECT_EQ(p->queued_blocks(), 0u);
        // nothing more is taken
        auto* late = new Ferrolite::tcp_send_data();
        // The test's own reference keeps the block valid after put_data refuses it, and the
        // release below then frees it.
        late->add_ref();
        late->append("late", 4);
        EXPECT_EQ(p->put_data(late, true, true), 0);
        late->release();
        EXPECT_EQ(p->queued_blocks(), 0u);
    }
    // close() has already dropped the session, so a late delete_flv must be harmless.
    s.swap.delete_flv(&a);
    EXPECT_EQ(s.swap.size(), 0u);
}

TEST(SwapFlv, PublisherBringsTheFanOutAndTakesItAway) {
    // add_publisher builds swap_flv from the registered factories, so this has to come before it.
    // The list is static and would carry over into later tests if it were not cleared at the end.
    RTMPApplication::add_output_factory(&flv_output_factory);
    struct App : RTMPApplication {
        App() { inital("rtmp://h/live/s"); }
        void feed(uint8_t type, uint32_t ts, const std::string& body) {
            SharedBuffer* f = make_frame(*this, type, ts, body);
            const bool kept = type == 8 ? dispatch_audio(f) : dispatch_video(f);
            // When dispatch returns false it has not kept the frame, which is then still the
            // caller's to give back. Returning a kept frame would put it in the pool while it is
            // in use.
            if (!kept) buffer_cache.put_cache(f);
        }
    } app;
    Peer pub;
    pub.role = RTMPSession::kRolePublisher;
    pub.tcurl = "rtmp://h/live";
    pub.stream_name = "s";
    FlvPeer early(HTTPSession::kFlv);
    app.add_flv(&early);  // no fan-out yet: nothing happens
    ASSERT_TRUE(app.add_publisher(&pub, true));
    ASSERT_NE(app.swap_flv, nullptr);
    FlvPeer a(HTTPSession::kFlv);
    app.add_flv(&a);
    EXPECT_FALSE(app.can_recycle());
    app.feed(9, 0, avc_header());
    app.feed(8, 0, aac_header());
    app.feed(9, 0, avc_key());
    app.feed(8, 23, aac_frame());
    // The header frames fed first are stored, not forwarded at once: each is sent ahead of the
    // first real frame of its type. The audio header gets 23 - 20 = 3.
    EXPECT_EQ(types(a.drain()), (Types{{9, 0}, {9, 0}, {8, 3}, {8, 23}}));
    EXPECT_TRUE(early.drain().empty());
    const auto counts = app.get_player_count(false);
    EXPECT_NE(std::find(counts.begin(), counts.end(), "flv:1"), counts.end());
    app.delete_publisher(&pub);
    // The fan-out lives only as long as the publisher. Its removal closes the sessions, and with
    // nobody left the stream can be recycled.
    EXPECT_EQ(app.swap_flv, nullptr);
    EXPECT_TRUE(a.is_closed());
    EXPECT_TRUE(app.can_recycle());
    app.delete_flv(&a);
    RTMPApplication::clear_output_factories();
}

TEST(SwapFlv, MidGopJoinerStartsAtTheCachedKeyFrameWhenTheCacheIsOn) {
    struct App : RTMPApplication {
        App() { inital("rtmp://h/live/s"); }
        void feed(uint8_t type, uint32_t ts, const std::string& body) {
            SharedBuffer* f = make_frame(*this, type, ts, body);
            const bool kept = type == 8 ? dispatch_audio(f) : dispatch_video(f);
            if (!kept) buffer_cache.put_cache(f);
        }
    };
    // Config is static, so both settings are saved here and put back at the end for the tests that
    // follow.
    const bool was = Config::mEnableGop;
    const int size_was = Config::mGopQueSize;
    Config::mGopQueSize = 240;
    RTMPApplication::add_output_factory(&flv_output_factory);
    for (bool cache : {true, false}) {
        SCOPED_TRACE(cache ? "cache on" : "cache off");
        Config::mEnableGop = cache;
        App app;
        Peer pub;
        pub.role = RTMPSession::kRolePublisher;
        pub.tcurl = "rtmp://h/live";
        pub.stream_name = "s";
        ASSERT_TRUE(app.add_publisher(&pub, true));
        app.feed(9, 0, avc_header());
        app.feed(8, 0, aac_header());
        app.feed(9, 0, avc_key());
        app.feed(9, 40, avc_inter());
        // A second key frame begins a new GOP, so a joiner is started here and never sees the
        // frames at 0 and 40.
        app.feed(9, 2000, avc_key());
        app.feed(8, 2023, aac_frame());
        app.feed(9, 2040, avc_inter());
        app.feed(8, 2046, aac_frame());
        FlvPeer a(HTTPSession::kFlv), b(HTTPSession::kWebSocket);
        app.add_flv(&a);
        app.add_flv(&b);
        // the newest cached GOP at once, led by both headers; then live
        const Types want = cache ? Types{{9, 0}, {9, 2000}, {8, 2003}, {8, 2023}, {9, 2040}, {8, 2046}} : Types{};
        for (FlvPeer* p : {&a, &b}) {
            // With the cache on, both sessions get the burst before another frame is fed: video
            // header at 0, key frame at 2000, audio header at 2023 - 20 = 2003, then the rest in
            // order. With it off they get nothing.
            const auto got = p->drain();
            ASSERT_EQ(types(got), want);
            if (!cache) continue;
            EXPECT_EQ(got[0].body, avc_header());
            EXPECT_EQ(got[1].body, avc_key());
            EXPECT_EQ(got[2].body, hubtest::aac_header());
        }
        // An inter frame shows the difference: the cached start lets it through, while the session
        // without a cache still waits for a key frame.
        app.feed(9, 2080, avc_inter());
        const Types live = cache ? Types{{9, 2080}} : Types{};
        for (FlvPeer* p : {&a, &b}) EXPECT_EQ(types(p->drain()), live);
        app.delete_publisher(&pub);
        app.delete_flv(&a);
        app.delete_flv(&b);
    }
    RTMPApplication::clear_output_factories();
    Config::mEnableGop = was;
    Config::mGopQueSize = size_was;
}

TEST(SwapFlv, RegistryJoinsOnlyExistingStreamsAndTypesG711AsAudio) {
    const std::string url = "rtmp://h/live/g";
    FlvPeer a(HTTPSession::kFlv);
    EXPECT_FALSE(rtmpManager.add_flv(url, &a));  // never creates a stream
    EXPECT_EQ(rtmpManager.get_application_count(), 0u);
    EXPECT_EQ(rtmpManager.get_application_type(url), 0);
    RTMPApplication::add_output_factory(&flv_output_factory);
    Peer pub;
    pub.role = RTMPSession::kRolePublisher;
    pub.tcurl = "rtmp://h/live";
    pub.stream_name = "g";
    ASSERT_TRUE(rtmpManager.add_publisher(url, &pub, true));
    auto* app = static_cast<RTMPApplication*>(pub.application);
    ASSERT_NE(app, nullptr);
    struct Case {
        uint32_t acodec;
        bool aac_seen;
        bool video;
        int want;
    };
    // The result adds 1 for video and 4 for audio. Audio codecs 7 and 8 count as soon as they are
    // set; 10 is counted with its header seen, and 17 without one is not. So codec 7 with video
    // gives 4 + 1 = 5.
    const Case cases[] = {
        {17, false, false, 0}, {17, false, true, 1}, {10, true, true, 5},
        {10, true, false, 4},  {7, false, true, 5},  {8, false, false, 4},
    };
    for (const auto& c : cases) {
        // The fields are overwritten on the live stream, so one publisher serves all the cases.
        app->acodec = c.acodec;
        app->audio_seen = c.aac_seen;
        app->video_seen = c.video;
        EXPECT_EQ(rtmpManager.get_application_type("rtmp://other:99/live/g?x=1"), c.want) << c.acodec << c.video;
    }
    EXPECT_TRUE(rtmpManager.add_flv(url, &a));
    EXPECT_EQ(app->swap_flv->size(), 1u);
    // the publisher leaving closes the player and nothing keeps the stream
    EXPECT_TRUE(rtmpManager.delete_publisher(url, &pub));
    EXPECT_TRUE(a.is_closed());
    EXPECT_FALSE(rtmpManager.has_application(url));
    // False because the stream itself is gone, not just the session.
    EXPECT_FALSE(rtmpManager.delete_flv(url, &a));
    RTMPApplication::clear_output_factories();
}
