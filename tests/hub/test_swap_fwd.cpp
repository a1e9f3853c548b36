/*
 * Checks how RTMPSwapFwd passes a stream's frames on to an RTSP and an SRT output. put_data on
 * SwapFwdOutput only queues a frame; consumer() later takes the queue and hands frames to the
 * outputs that have the matching audio or video header. The tests call both on one thread through
 * Fwd, with FakeTarget recording what arrives, so the results don't depend on timing. The last
 * test lets RTMPApplication build the outputs through factories and checks which ones a
 * publisher's source allows.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/config.h"
#include "hub/rtmp_application.h"
#include "hub/rtmp_swap_fwd.h"
#include "rtmp/flv_codec.h"
#include "tests/hub/hub_test_util.h"

using namespace hubtest;

namespace {

// An output session that records what reaches it.
struct FakeTarget : RTMPFwdTarget {
    // deleted may be null; when given, the counter has to outlive the target, because the
    // destructor writes to it.
    explicit FakeTarget(bool pcm, int* deleted = nullptr) : takes_pcm(pcm), deleted(deleted) {}
    ~FakeTarget() override {
        if (deleted) ++*deleted;
    }
    bool has_audio_header() const override { return audio; }
    bool has_video_header() const override { return video; }
    int put_pcmhdr(int codec) override {
        calls.push_back("pcm:" + std::to_string(codec));
        // A refusal leaves audio false, so has_audio_header() keeps reporting that this output is
        // not ready.
        if (!takes_pcm) return -1;
        audio = true;
        return 0;
    }
    int put_aachdr(const std::string&) override {
        calls.push_back("aac");
        audio = true;
        return 0;
    }
    int put_spspps(uint32_t vcodec, const std::string& header) override {
        calls.push_back("sps:" + std::to_string(vcodec) + (header.empty() ? ":empty" : ""));
        // Returns 0 even when the header is not accepted, so a caller learns the outcome from
        // has_video_header(), not from the result.
        if (!header.empty() && !refuse_video) video = true;
        return 0;
    }
    int add_track(int a, int v) override {
        calls.push_back("track:" + std::to_string(a) + "," + std::to_string(v));
        return 0;
    }
    int put_audio(SharedBuffer* f) override {
        frames.push_back("a" + std::to_string(f->timestamp));
        return 0;
    }
    int put_video(SharedBuffer* f) override {
        frames.push_back("v" + std::to_string(f->timestamp));
        return 0;
    }
    // A fixed number that the tests expect to find again in the reported counts, as in "rtsp:3".
    int get_player_count() override { return 3; }
    std::string get_url(bool) override { return "x://h/live/s"; }
    std::string get_info(bool) override { return "fake"; }
    void reset() override { calls.push_back("reset"); }

    bool takes_pcm;
    int* deleted;
    bool audio{false};
    bool video{false};
    bool refuse_video{false};
    std::vector<std::string> calls;
    std::vector<std::string> frames;
};

// A stream's fan-out driven as the dispatch and a "swap:out" pass would.
struct Fwd {
    // Either target may be null. The raw pointers are kept for inspection only: the forwarder
    // deletes the targets on close, after which rtsp and srt must not be read.
    explicit Fwd(FakeTarget* rtsp_target, FakeTarget* srt_target) : rtsp(rtsp_target), srt(srt_target) {
        app.inital("rtmp://h/live/s");
        auto* fwd = new RTMPSwapFwd();
        fwd->open(&app);
        fwd->set_rtsp(rtsp);
        fwd->set_srt(srt);
        output = new SwapFwdOutput(fwd);
    }
    ~Fwd() {
        // close() has to come before the delete and may be a repeat, since a test can close the
        // output itself.
        output->close();
        delete output;
    }
    void feed(uint8_t type, uint32_t ts, const std::string& body) {
        SharedBuffer* f = make_frame(app, type, ts, body);
        // The frame is still read when run() consumes the queue, after this method has returned,
        // so a test sees nothing in a target until it calls run().
        output->put_data(f);
        app.put_shared_cache(f);
    }
    void run() {
        // An empty function is passed, so consumer() has to work without a callback.
        std::function<int()> check;
        output->fwd()->consumer(check);
    }
    RTMPApplication app;
    FakeTarget* rtsp;
    FakeTarget* srt;
    SwapFwdOutput* output{nullptr};
};

// The first byte carries the format in its high four bits: format 8 gives 0x8E.
std::string g711(uint8_t format) { return std::string(1, static_cast<char>((format << 4) | 0x0E)) + "pcmdata"; }

}  // namespace

TEST(SwapFwd, AudioOnlyAacReachesRtspOnceItHasItsHeader) {
    Fwd s(new FakeTarget(true), nullptr);
    s.app.acodec = 10;
    s.feed(kMsgAudio, 10, aac_frame());  // before any header: nowhere
    // This pass consumes the early frame for good: it is missing from the list below even though
    // the header arrives afterwards.
    s.run();
    EXPECT_TRUE(s.rtsp->frames.empty());
    s.output->put_audio_header(10, true, aac_header());
    s.feed(kMsgAudio, 20, aac_frame());
    s.feed(kMsgAudio, 40, aac_frame());
    s.run();
    EXPECT_EQ(s.rtsp->frames, (std::vector<std::string>{"a20", "a40"}));
    EXPECT_TRUE(s.output->fwd()->is_audio());
}

TEST(SwapFwd, G711ReachesRtspButNeverSrt) {
    Fwd s(new FakeTarget(true), new FakeTarget(false));
    s.app.acodec = 8;
    s.feed(kMsgAudio, 5, g711(8));
    s.feed(kMsgAudio, 25, g711(8));
    s.run();
    // the format comes from the first frame, once
    EXPECT_EQ(s.rtsp->calls, (std::vector<std::string>{"pcm:" + std::to_string(rtmp_acodecid(8))}));
    EXPECT_EQ(s.rtsp->frames, (std::vector<std::string>{"a5", "a25"}));
    // The SRT target was not even asked, so it is the forwarder that keeps G.711 away and not the
    // target's own refusal.
    EXPECT_TRUE(s.srt->calls.empty());
    EXPECT_TRUE(s.srt->frames.empty());
}

TEST(SwapFwd, VideoGoesOnlyToOutputsWithTheirHeader) {
    auto* srt = new FakeTarget(false);
    // This target records header calls but never becomes ready, so frames must pass it by without
    // holding up RTSP.
    srt->refuse_video = true;
    Fwd s(new FakeTarget(true), srt);
    s.app.vcodec = 7;
    s.output->put_video_header(7, true, avc_header());
    s.feed(kMsgVideo, 0, avc_key());
    s.feed(kMsgVideo, 33, avc_inter());
    s.run();
    EXPECT_EQ(s.rtsp->frames, (std::vector<std::string>{"v0", "v33"}));
    EXPECT_TRUE(s.srt->frames.empty());
    // each frame retries the header for the output that lacks it, SRT first
    ASSERT_GE(s.srt->calls.size(), 2u);
    EXPECT_EQ(s.srt->calls[0], "sps:7");
    // RTSP took the header the first time and is not sent it again while the retries for SRT go
    // on.
    EXPECT_EQ(s.rtsp->calls, (std::vector<std::string>{"sps:7"}));
}

TEST(SwapFwd, ChangedHeaderReachesOutputsThatHadOne) {
    Fwd s(new FakeTarget(true), new FakeTarget(false));
    s.output->put_video_header(7, true, avc_header());
    s.output->put_video_header(7, false, avc_header());  // unchanged, both have it
    // The second argument marks a change. Of these three calls the middle one is skipped because
    // both outputs already have a header, which leaves two records for each.
    s.output->put_video_header(7, true, avc_header(0x1F));
    EXPECT_EQ(s.rtsp->calls, (std::vector<std::string>{"sps:7", "sps:7"}));
    EXPECT_EQ(s.srt->calls, (std::vector<std::string>{"sps:7", "sps:7"}));
    // an empty header still reaches SRT, never RTSP
    s.output->put_video_header(7, true, std::string());
    EXPECT_EQ(s.srt->calls.back(), "sps:7:empty");
    EXPECT_EQ(s.rtsp->calls.size(), 2u);
    s.output->put_meta(std::string(), 10, 7);
    EXPECT_EQ(s.srt->calls.back(), "track:10,7");
}

TEST(SwapFwd, WithoutOutputsFramesGoBackToThePool) {
    Fwd s(nullptr, nullptr);
    s.app.vcodec = 7;
    for (uint32_t t = 0; t < 8; ++t) s.feed(kMsgVideo, t, avc_key());
    EXPECT_EQ(s.output->fwd()->queued(), 8u);
    // With no outputs the queue still has to be emptied, or its frames would never return to the
    // pool.
    s.run();
    EXPECT_EQ(s.output->fwd()->queued(), 0u);
    EXPECT_TRUE(s.output->fwd()->is_audio());
    EXPECT_TRUE(s.output->fwd()->is_video());
}

TEST(SwapFwd, AfterCloseFramesQueueButNeverArrive) {
    // Declared before s so that it is still alive when the destructor of s closes the output.
    int deleted = 0;
    Fwd s(new FakeTarget(true, &deleted), nullptr);
    s.app.acodec = 10;
    s.output->put_audio_header(10, true, aac_header());
    RTMPSwapFwd* fwd = s.output->fwd();
    // Closes the forwarder alone. The target still exists, so its frames can be checked until
    // output->close() deletes it.
    fwd->close();
    s.feed(kMsgAudio, 1, aac_frame());
    EXPECT_EQ(fwd->queued(), 1u);
    s.run();
    EXPECT_TRUE(s.rtsp->frames.empty());
    // closing the output resets and deletes its sessions once
    s.output->close();
    EXPECT_EQ(deleted, 1);
    s.output->close();
    EXPECT_EQ(deleted, 1);
}

TEST(SwapFwd, ListsAndCountsItsOutputs) {
    // The flags are static and shared with other tests, so their old values are restored at the
    // end.
    const bool rtsp = Config::mHasRtsp, srt = Config::mHasSrt;
    Config::mHasRtsp = true;
    Config::mHasSrt = true;
    Fwd s(new FakeTarget(true), new FakeTarget(false));
    std::deque<rtmp_node> nodes;
    s.output->list(nodes);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].type, kNodeRtsp);
    EXPECT_EQ(nodes[1].type, kNodeSrt);
    std::deque<stream_online> online;
    s.output->count(online);
    ASSERT_EQ(online.size(), 2u);
    EXPECT_EQ(online[0].name, "rtsp");
    EXPECT_EQ(online[1].name, "srt");
    // The count is what the target reports through get_player_count(), not the number of outputs.
    EXPECT_EQ(online[1].count, 3);
    Config::mHasRtsp = rtsp;
    Config::mHasSrt = srt;
}

TEST(SwapFwd, DropRuleKeepsKeyFramesOverOthers) {
    Fwd s(nullptr, nullptr);
    RTMPSwapFwd* fwd = s.output->fwd();
    const uint32_t limit = fwd->policy().limit;
    ASSERT_GT(limit, 0u);
    s.feed(kMsgVideo, 0, avc_key());
    // Offers limit + 9 inter frames after the key frame, enough to go past the limit and force
    // drops, so the queue settles at limit + 1 or less.
    for (uint32_t t = 1; t < limit + 10; ++t) s.feed(kMsgVideo, t, avc_inter());
    const size_t full = fwd->queued();
    EXPECT_LE(full, static_cast<size_t>(limit) + 1);
    s.feed(kMsgVideo, 999, avc_key());
    EXPECT_EQ(fwd->queued(), full);  // it took a non-key frame's place
}

namespace {

// The factories are plain functions with no context argument, so what they create is counted in
// globals.
int g_made_rtsp = 0;
int g_made_srt = 0;
int g_deleted = 0;

RTMPFwdTarget* make_rtsp(RTMPApplication&, RTMPSession&, media_url&) {
    ++g_made_rtsp;
    return new FakeTarget(true, &g_deleted);
}
RTMPFwdTarget* make_srt(RTMPApplication&, RTMPSession&, media_url&) {
    ++g_made_srt;
    return new FakeTarget(false, &g_deleted);
}

struct OutputsOn {
    OutputsOn(bool rtsp, bool srt) {
        Config::mHasRtsp = Config::mRtspEnable = rtsp;
        Config::mHasSrt = Config::mSrtEnable = srt;
        RTMPSwapFwd::set_rtsp_factory(&make_rtsp);
        RTMPSwapFwd::set_srt_factory(&make_srt);
        // Starts the counters afresh for each case, since an OutputsOn is built on every pass of
        // the loop.
        g_made_rtsp = g_made_srt = g_deleted = 0;
    }
    ~OutputsOn() {
        RTMPSwapFwd::set_rtsp_factory(nullptr);
        RTMPSwapFwd::set_srt_factory(nullptr);
        Config::mHasRtsp = hr;
        Config::mRtspEnable = re;
        Config::mHasSrt = hs;
        Config::mSrtEnable = se;
    }
    // These initialisers run before the constructor body, so they capture the old settings before
    // it overwrites them.
    bool hr{Config::mHasRtsp}, re{Config::mRtspEnable}, hs{Config::mHasSrt}, se{Config::mSrtEnable};
};

}  // namespace

TEST(SwapFwd, ApplicationBuildsOutputsByTheirSourceAndDeletesThemWithThePublisher) {
    struct Case {
        bool rtsp, srt;
        int kind;  // publisher source: 0 RTMP, 1 RTSP, 2 SRT
        int want_rtsp, want_srt;
        const char* counts;
    } cases[] = {
        {true, true, 0, 1, 1, "rtsp:3 srt:3"},
        {true, true, 1, 0, 1, "srt:3"},  // an RTSP-fed stream is not offered back over RTSP
        {true, true, 2, 1, 0, "rtsp:3"},
        {true, false, 1, 0, 0, ""},
        {false, false, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        // Declared before app so that it is destroyed after it: the factories and settings stay in
        // place for the stream's whole life.
        OutputsOn on(c.rtsp, c.srt);
        RTMPApplication app;
        app.inital("rtmp://h/live/s");
        Peer pub;
        pub.role = RTMPSession::kRolePublisher;
        pub.source.kind = c.kind;
        pub.source.url = "x://h/live/s";
        pub.tcurl = "rtmp://h/live";
        pub.stream_name = "s";
        ASSERT_TRUE(app.add_publisher(&pub, true));
        EXPECT_EQ(g_made_rtsp, c.want_rtsp) << c.counts;
        EXPECT_EQ(g_made_srt, c.want_srt) << c.counts;
        std::string counts;
        // Other kinds of player may be listed too, so only the rtsp and srt entries are joined, in
        // the order reported.
        for (const std::string& s : app.get_player_count(false))
            if (s.rfind("rtsp:", 0) == 0 || s.rfind("srt:", 0) == 0) counts += (counts.empty() ? "" : " ") + s;
        EXPECT_EQ(counts, c.counts);
        app.delete_publisher(&pub);
        // Checked while app still exists, which shows that the publisher's leaving deletes the
        // outputs and not the stream's destructor.
        EXPECT_EQ(g_deleted, c.want_rtsp + c.want_srt) << c.counts;
    }
}
