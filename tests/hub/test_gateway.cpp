/*
 * Exercises the push of a published stream to one of the configured gateways, and the record
 * through which that gateway is looked up. The fixture publishes a stream through the shared
 * rtmpManager; a test then sets the gateway options in Config, takes a job from pass(), runs it
 * with RTMPForwarder::attempt and gives the result to forward_done, after which the pusher and the
 * record are in place. Config and rtmpManager outlive each test, so TearDown removes the publisher
 * and puts the settings back. The plain tests work on the record table alone.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "core/config.h"
#include "hub/rtmp_application.h"
#include "hub/rtmp_forwarder.h"
#include "media/amf0.h"
#include "rtmp/rtmp_manager.h"
#include "tests/hub/hub_test_util.h"
#include "tests/hub/rtmp_peer.h"
#include "tests/support/wait.h"

namespace {

using hubtest::FakeGateway;

// The address is left with no port, so bind picks a free one and getsockname reads it back. Once
// the socket is closed nobody listens there, and a connect to the address is refused.
std::string closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

struct Source : hubtest::Peer {
    Source() {
        role = kRolePublisher;
        tcurl = "rtmp://h/live";
        stream_name = "gw";
    }
};

class Gateway : public ::testing::Test {
protected:
    void SetUp() override {
        Config::mFwdTimeout = 3000;
        ASSERT_TRUE(rtmpManager.add_publisher(kUrl, &source, true));
        app = rtmpManager.get_all_session(kUrl).app;
        ASSERT_NE(app, nullptr);
        app->forward_delay = 0;
    }
    // Two tests have already deleted the publisher themselves, so this call may find nothing and
    // its result is not checked.
    void TearDown() override {
        rtmpManager.delete_publisher(kUrl, &source);
        Config::mHasWebRtc = true;
        Config::mWebRtcHost.clear();
        Config::mFwdTimeout = 6000;
    }
    // one pass: the gateway job it queued, if any
    std::deque<rtmp_forward_job> pass() {
        std::deque<rtmp_forward_job> jobs;
        std::deque<RTMPPusher*> dead;
        app->collect_forward(jobs, dead);
        EXPECT_TRUE(dead.empty());
        return jobs;
    }
    static constexpr const char* kUrl = "rtmp://h/live/gw";
    Source source;
    RTMPApplication* app{nullptr};
};

// A record is found by application and stream name alone: the second add, with another host, a
// port and a query, replaces the first, and the bare live/rec finds it. A failed lookup leaves out
// as it was, and deleting a record that is already gone still returns true.
TEST(GatewayRecords, AddReplaceLookUpAndDelete) {
    rtmp_webrtc out{"untouched", "untouched"};
    EXPECT_FALSE(rtmpManager.get_webrtc("rtmp://h/live/rec", out));
    EXPECT_EQ(out.rtmp, "untouched");
    EXPECT_TRUE(rtmpManager.add_webrtc("rtmp://h/live/rec", {"g1:1935", "g1:80"}));
    EXPECT_TRUE(rtmpManager.add_webrtc("rtmp://other:1936/live/rec?k=v", {"g2:1935", "g2:80"}));
    ASSERT_TRUE(rtmpManager.get_webrtc("live/rec", out));
    EXPECT_EQ(out.rtmp + "|" + out.http, "g2:1935|g2:80");
    EXPECT_TRUE(rtmpManager.del_webrtc("rtmp://h/live/rec"));
    EXPECT_FALSE(rtmpManager.get_webrtc("rtmp://h/live/rec", out));
    EXPECT_TRUE(rtmpManager.del_webrtc("rtmp://h/live/rec"));
}

// The HTTP side reads the records on its own threads while the hub's timer
// adds and removes them.
TEST(GatewayRecords, ReadWhileTheyChange) {
    std::atomic<bool> done{false};
    std::thread reader([&] {
        rtmp_webrtc out;
        while (!done.load())
            for (int i = 0; i < 64; ++i) rtmpManager.get_webrtc("live/race" + std::to_string(i), out);
    });
    for (int round = 0; round < 4; ++round) {
        // enough names that the table grows, and shrinks back
        for (int i = 0; i < 64; ++i)
            rtmpManager.add_webrtc("rtmp://h/live/race" + std::to_string(i), {"g:1935", "g:80"});
        for (int i = 0; i < 64; ++i) rtmpManager.del_webrtc("rtmp://h/live/race" + std::to_string(i));
    }
    done = true;
    reader.join();
    rtmp_webrtc out;
    EXPECT_FALSE(rtmpManager.get_webrtc("live/race0", out));
}

// A job needs both the setting off and a gateway to dial: first the list is filled but the setting
// is on, then the setting is off but the list is empty.
TEST_F(Gateway, NoPushWhileTheGatewaySettingIsOn) {
    FakeGateway gw;
    Config::mWebRtcHost = {{gw.address(), "127.0.0.1:1"}};
    EXPECT_TRUE(pass().empty());
    Config::mHasWebRtc = false;
    Config::mWebRtcHost.clear();
    EXPECT_TRUE(pass().empty());
}

TEST_F(Gateway, PushRecordedUntilThePublisherGoes) {
    FakeGateway gw;
    const std::string dead_gw = closed_port();
    Config::mHasWebRtc = false;
    Config::mWebRtcHost = {{dead_gw, "dead:80"}, {gw.address(), "live:80"}};
    // a random pick: the live gateway comes up within a few passes
    for (int i = 0; i < 40 && !app->webrtc_pusher; ++i) {
        std::deque<rtmp_forward_job> jobs = pass();
        ASSERT_EQ(jobs.size(), 1u);
        const rtmp_forward_job& job = jobs.front();
        ASSERT_TRUE(job.webrtc);
        // another pass while the attempt is out dials nobody
        EXPECT_TRUE(pass().empty());
        // attempt gives null for the closed port. forward_done is called with that null too,
        // because it ends the outstanding attempt and lets the next pass offer a job again.
        RTMPPusher* p = RTMPForwarder::attempt(job);
        EXPECT_EQ(p != nullptr, job.gateway.rtmp == gw.address());
        rtmpManager.forward_done(job, p);
    }
    ASSERT_NE(app->webrtc_pusher, nullptr);
    EXPECT_EQ(app->forward_count(), 0u);  // never one of the forwards
    EXPECT_TRUE(pass().empty());
    rtmp_webrtc rec;
    ASSERT_TRUE(rtmpManager.get_webrtc(kUrl, rec));
    EXPECT_EQ(rec.http, "live:80");
    bool listed = false;
    for (const auto& n : rtmpManager.get_all_session(kUrl).nodes)
        listed = listed || (n.type == kNodeWebrtc && n.url == gw.address() && n.info.rfind("webrtc-forward(obj: ", 0) == 0);
    EXPECT_TRUE(listed);
    // the gateway gets the source's own stream name
    EXPECT_TRUE(test_support::wait_until([&] { return gw.received().find("onMetaData") != std::string::npos; }));
    EXPECT_NE(gw.received().find("gw"), std::string::npos);

    // Removing the publisher takes the record away and also closes the pusher, which the gateway
    // sees as the end of its connection.
    EXPECT_TRUE(rtmpManager.delete_publisher(kUrl, &source));
    EXPECT_FALSE(rtmpManager.get_webrtc(kUrl, rec));
    EXPECT_TRUE(test_support::wait_until([&] { return gw.ended.load(); }));
}

TEST_F(Gateway, ResultForAGonePublisherIsClosed) {
    FakeGateway gw;
    Config::mHasWebRtc = false;
    Config::mWebRtcHost = {{gw.address(), "live:80"}};
    std::deque<rtmp_forward_job> jobs = pass();
    ASSERT_EQ(jobs.size(), 1u);
    RTMPPusher* p = RTMPForwarder::attempt(jobs.front());
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(rtmpManager.delete_publisher(kUrl, &source));
    // The stream went before the result came in, so nothing can hold p any more. forward_done has
    // to close it and must not leave a record behind.
    rtmpManager.forward_done(jobs.front(), p);
    rtmp_webrtc rec;
    EXPECT_FALSE(rtmpManager.get_webrtc(kUrl, rec));
    EXPECT_TRUE(test_support::wait_until([&] { return gw.ended.load(); }));
}

}  // namespace
