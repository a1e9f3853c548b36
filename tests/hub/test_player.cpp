/*
 * Runs RTMPPlayer against a fake gateway, through a full publish and through several malformed
 * replies. Both tests follow the same order: connect, set the stream and the connect properties,
 * then rtmp_build, which does the publish exchange. The fixture shortens Config::mFwdTimeout for
 * the test and puts it back after.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/config.h"
#include "hub/rtmp_application.h"
#include "hub/rtmp_player.h"
#include "tests/hub/rtmp_peer.h"
#include "tests/support/wait.h"

using hubtest::chunk;
using hubtest::FakeGateway;

namespace {

class Player : public ::testing::Test {
protected:
    void SetUp() override { Config::mFwdTimeout = 3000; }
    void TearDown() override { Config::mFwdTimeout = 6000; }
};

TEST_F(Player, PublishesLikeThePusherAndPullsNothing) {
    RTMPApplication app;
    // Runs without an owning application and with one; the outcome must be the same.
    for (RTMPApplication* owner : {static_cast<RTMPApplication*>(nullptr), &app}) {
        FakeGateway target;
        RTMPPlayer p(owner, false);
        ASSERT_EQ(p.connect(target.address(), 3000), 0);
        EXPECT_EQ(p.get_info(false).rfind("rtmp-forward(obj: ", 0), 0u);
        p.set_webrtc(true);
        EXPECT_EQ(p.get_info(false).rfind("webrtc-forward(obj: ", 0), 0u);
        p.set_stream("cam7");
        p.set_conninfo(AMFObject{});
        EXPECT_EQ(p.rtmp_pull(), 0);
        EXPECT_EQ(p.rtmp_build(false), 0);
        EXPECT_TRUE(p.is_ready());
        EXPECT_TRUE(test_support::wait_until([&] { return target.received().find("onMetaData") != std::string::npos; }));
        EXPECT_NE(target.received().find("cam7"), std::string::npos);
        p.disconnect();
        EXPECT_TRUE(p.is_close());
        EXPECT_TRUE(test_support::wait_until([&] { return target.ended.load(); }));
    }
}

// Two bytes are too short for a chunk size and one for a window size, as both are four-byte
// values. The nine zero bytes are a whole AMF0 number, one type byte and eight of value, so that
// data message has content but does not start with a name.
TEST_F(Player, ShortControlAndEmptyMessagesEndTheConnection) {
    struct {
        const char* what;
        std::string script;
        const char* error;
    } cases[] = {
        {"set chunk size", chunk(2, "\x01\x02", 1), " not enough data(set chunk size)"},
        {"window ack size", chunk(2, "\x01", 5), " bad ack size"},
        {"empty amf3 command", chunk(3, "", 17), " bad amf cmd"},
        {"empty data message", chunk(3, "", 18), " bad meta"},
        {"data not named", chunk(3, std::string("\x00\x00\x00\x00\x00\x00\x00\x00\x00", 9), 18), " bad amf meta"},
    };
    for (const auto& c : cases) {
        FakeGateway target(c.script);
        RTMPPlayer p(nullptr, false);
        ASSERT_EQ(p.connect(target.address(), 3000), 0) << c.what;
        p.set_stream("cam7");
        p.set_conninfo(AMFObject{});
        EXPECT_NE(p.rtmp_build(false), 0) << c.what;
        // The close may come a little after rtmp_build has failed, so it is waited for; error is
        // then the player's own info followed by the reason.
        EXPECT_TRUE(test_support::wait_until([&] { return p.is_close(); })) << c.what;
        const std::string want = p.get_info(false) + c.error;
        EXPECT_EQ(p.error, want) << c.what;
        p.disconnect();
    }
}

}  // namespace
