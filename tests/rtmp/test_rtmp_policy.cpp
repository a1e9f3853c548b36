/*
 * Checks the rules that decide which RTMP URLs and forward targets are acceptable. Table-driven
 * tests pass text to the URL, rewrite and target checks and compare both the verdict and the text
 * left behind, since several of these checks tidy their argument in place. The loop-back tests ask
 * whether a target would lead back to this server, judged by host and port together. The answers
 * depend on static Config values, which the fixture resets around each test.
 */
#include "rtmp/rtmp_policy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>

#include "core/config.h"
#include "net/address.h"

namespace {

// Config is static and outlives a test, so the port and addresses one test sets would change the
// loop-back answers of the next. Tear-down puts back these baseline values, not whatever was there
// before.
class RtmpPolicy : public ::testing::Test {
protected:
    void SetUp() override {
        Config::mRtmpPort = 1935;
        Config::mNatRtmp.clear();
        Config::mCenterRtmp.clear();
        Config::mAppLive = "live";
    }
    void TearDown() override { SetUp(); }
};

// first IPv4 address of an up, non-loopback interface; empty when none
std::string own_ipv4() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::string();
    std::string found;
    for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
        // An interface may be listed without an address, so the pointer is tested before the
        // family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof(text));
        found = text;
    }
    // The list belongs to the caller of getifaddrs and is freed once, after the loop; the text was
    // copied out before that.
    freeifaddrs(list);
    return found;
}

TEST_F(RtmpPolicy, RuleUrlIsNormalisedAndChecked) {
    struct {
        bool full;
        const char *in, *out;
        bool ok;
    } cases[] = {
        {false, "  rtmp://h:1935/live/*  ", "rtmp://h/live", true},
        {false, "rtmp://h/live/", "rtmp://h/live", true},
        {false, "rtmps://h:1936/live", "rtmps://h:1936/live", true},
        {false, "rtmp://h/live/x", "rtmp://h/live/x", false},
        {false, "rtmp://h:1935/", "rtmp://h", false},
        {false, "rtmp://h/..", "rtmp://h/..", false},
        {false, "http://h/live", "http://h/live", false},
        {false, "   ", "", false},
        {false, "/*", "", false},
        {true, "rtmp://h:1935/live/s", "rtmp://h/live/s", true},
        {true, "rtmp://h:1935/live:1935/s", "rtmp://h/live/s", true},
        {true, " rtmp://u:p@h/live/s?k=v ", "rtmp://u:p@h/live/s?k=v", true},
        {true, "rtmp://h/live", "rtmp://h/live", false},
        {true, "rtmp://h/live/..", "rtmp://h/live/..", false},
        {true, "rtmp://h/live/x/*", "rtmp://h/live/x/*", false},
        {true, "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string url = c.in;
        EXPECT_EQ(rtmp_url_valid(c.full, url), c.ok);
        EXPECT_EQ(url, c.out);
        // The rule object must agree with the free function, in its verdict and in how it rewrites
        // its name.
        rtmp_vhost rule;
        rule.full_url = c.full;
        rule.name = c.in;
        EXPECT_EQ(rule.valid(), c.ok);
        EXPECT_EQ(rule.name, c.out);
    }
}

TEST_F(RtmpPolicy, RewriteSetsTlsFlagOnlyWhenValid) {
    std::string name = "rtmp://h/live";
    rtmp_fwdurl f;
    f.rtmps = true;
    // With no rewrite set there is nothing to check, and the flag keeps its value.
    EXPECT_TRUE(f.valid_rewrite(false, name));
    EXPECT_TRUE(f.rtmps);

    f.rewrite = " rtmps://t:1935/app ";
    EXPECT_TRUE(f.valid_rewrite(false, name));
    EXPECT_EQ(f.rewrite, "rtmps://t/app");
    EXPECT_TRUE(f.rtmps);

    f.rewrite = "rtmp://t/app/s";
    EXPECT_TRUE(f.valid_rewrite(true, name));
    EXPECT_FALSE(f.rtmps);

    // The URL names a stream while the first argument asks for an application alone, so it is
    // refused; the same text passes with true just below.
    f.rtmps = true;
    f.rewrite = "rtmps://t/app/s";
    EXPECT_FALSE(f.valid_rewrite(false, name));
    f.rtmps = false;
    EXPECT_TRUE(f.valid_rewrite(true, name));
    EXPECT_TRUE(f.rtmps);
    EXPECT_EQ(name, "rtmp://h/live");

    // The scheme here would clear the flag, but the path has one part too many, so the refused
    // rewrite leaves it set.
    f.rtmps = true;
    f.rewrite = "rtmp://t/app/s/x";
    EXPECT_FALSE(f.valid_rewrite(true, name));
    EXPECT_TRUE(f.rtmps);
}

TEST_F(RtmpPolicy, LoopbackTargets) {
    struct {
        const char* target;
        bool loop;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:1935", true},
        {":1935", true},
        {"[::1]", true},
        {"[::1]:1935", true},
        {"localhost", true},
        {"LocalHost:1935", true},
        {"127.0.0.1:1936", false},
        {"[::1]:1936", false},
        {"localhost:1936", false},
        {"192.0.2.77", false},
        {"192.0.2.77:1935", false},
        {"remote.example:1935", false},
        {"27.0.0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_loopback_forward(c.target), c.loop) << c.target;

    Config::mRtmpPort = 1936;
    EXPECT_TRUE(is_loopback_forward("127.0.0.1:1936"));
    // A target without a port still means 1935, not the configured port, so it no longer reaches
    // this server.
    EXPECT_FALSE(is_loopback_forward("127.0.0.1"));
}

// The colons of a bare IPv6 address must not be taken for a port separator: "2001:db8::5" gets
// brackets and then :1935. Splitting the result and joining it again must give the same text.
TEST_F(RtmpPolicy, ForwardAddressKeepsIPv6HostsWhole) {
    struct {
        const char *target, *dialled;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7:1935"},       {"192.0.2.7:1936", "192.0.2.7:1936"},
        {"[::1]", "[::1]:1935"},               {"[::1]:11965", "[::1]:11965"},
        {"2001:db8::5", "[2001:db8::5]:1935"}, {"peer.example", "peer.example:1935"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rtmp_forward_address(c.target), c.dialled) << c.target;
        std::string host;
        uint16_t port = 0;
        ASSERT_TRUE(Ferrolite::from_server(rtmp_forward_address(c.target), host, port)) << c.target;
        EXPECT_EQ(Ferrolite::to_server(host, port), c.dialled) << c.target;
    }
}

TEST_F(RtmpPolicy, OwnAddressesCompareWhole) {
    const std::string own = own_ipv4();
    if (own.empty()) GTEST_SKIP() << "no non-loopback IPv4 interface";
    EXPECT_TRUE(is_loopback_forward(own));
    EXPECT_TRUE(is_loopback_forward(own + ":1935"));
    EXPECT_FALSE(is_loopback_forward(own + ":1936"));
    // and as the one number the resolver also reads
    in_addr a{};
    ASSERT_EQ(inet_pton(AF_INET, own.c_str(), &a), 1);
    const std::string number = std::to_string(ntohl(a.s_addr));
    EXPECT_TRUE(is_loopback_forward(number + ":1935")) << number;
    EXPECT_FALSE(is_loopback_forward(number + ":1936")) << number;
    // a part of the machine's address is another machine
    const std::string part = own.substr(1);
    in_addr tmp{};
    if (inet_pton(AF_INET, part.c_str(), &tmp) == 1) {
        EXPECT_FALSE(is_loopback_forward(part)) << part;
    }
}

TEST_F(RtmpPolicy, PublicAndCentreAddresses) {
    Config::mNatRtmp = "203.0.113.5";
    Config::mCenterRtmp = "198.51.100.7:1935";
    struct {
        const char* target;
        bool loop;
    } cases[] = {
        {"203.0.113.5", true},
        {"203.0.113.5:1935", true},
        {"203.0.113.5:1936", false},
        {"203.0.113.50", false},
        {"198.51.100.7:1935", true},
        {"198.51.100.7", true},
        {"198.51.100.7:1936", false},
        {"198.51.100.70:1935", false},
        {":1936", false},
        // the same addresses spelt otherwise
        {"203.0.113.5:01935", true},
        {"3405803781", true},
        {"198.51.100.7:01935", true},
        {"0xc6.51.100.7", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_loopback_forward(c.target), c.loop) << c.target;
}

// The forwarder resolves its target (numeric forms included) and reads the
// port as a number: every spelling that reaches this server is a loop-back.
TEST_F(RtmpPolicy, EverySpellingOfThisServerIsLoopback) {
    Config::mRtmpPort = 19350;
    struct {
        const char* target;
        bool loop;
    } cases[] = {
        {"127.1:19350", true},
        {"0.0.0.0:19350", true},
        {"2130706433:19350", true},
        {"0x7f000001:19350", true},
        {"0177.0.0.1:19350", true},
        {"127.0.0.1:019350", true},
        {"127.0.0.1:84886", true},  // the port is cut to 16 bits
        {"127.0.0.2:19350", true},
        {":19350", true},
        {"localhost:19350", true},
        {"192.0.2.77:19350;127.1", true},  // an alternate host of the list
        {"[::ffff:127.0.0.1]:19350", true},
        {"127.1:19351", false},
        {"0.0.0.0:19351", false},
        {"2130706433:19351", false},
        {"0x7f000001", false},
        {"127.0.0.1:1935", false},
        {"192.0.2.77:19350", false},
        {"3221226061:19350", false},  // 192.0.2.77
        {"0.0.0.1:19350", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_loopback_forward(c.target), c.loop) << c.target;
    Config::mRtmpPort = 1935;
    EXPECT_TRUE(is_loopback_forward("127.1"));
    EXPECT_TRUE(is_loopback_forward("0"));
}

TEST_F(RtmpPolicy, TargetIsTrimmedAndChecked) {
    struct {
        const char *in, *out;
        bool ok;
    } cases[] = {
        {"   ", "", false},
        {"", "", false},
        {"  192.0.2.77:1935 ", "192.0.2.77:1935", true},
        {" 127.0.0.1 ", "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        rtmp_fwdurl f;
        f.url = c.in;
        EXPECT_EQ(f.valid_host(true), c.ok) << c.in;
        EXPECT_EQ(f.url, c.out);
        // The first call trimmed the field, so the raw text is set again before the other argument
        // value is tried.
        f.url = c.in;
        EXPECT_EQ(f.valid_host(false), c.ok);
    }
}

}  // namespace
