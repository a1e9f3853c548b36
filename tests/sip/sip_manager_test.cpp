/*
 * Drives SIPManager with a recording agent, substitute media and a clock the test sets by hand. A
 * test registers devices and channels, moves clock_ms forward, runs a housekeeping pass and then
 * compares the recorded INVITEs and BYEs. Teardowns may run apart from the pass, so their results
 * are read after wait_endings(). Settings live in static Config fields, which tests put back when
 * they end. Config loading, id rules and the nonce book are checked on objects of their own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/config.h"
#include "sip/sip_ids.h"
#include "sip/sip_manager.h"

namespace {

// Keeps a copy of each call in the order made, so tests can check host, port and channel as well
// as the count. Returning 0 makes each call count as sent. get_ip() supplies the fallback address
// for a device whose source is not an address.
struct FakeAgent : SipAgent {
    std::vector<sip_call> invites, byes;
    std::string start(const std::string&, uint16_t) override { return {}; }
    std::string stop() override { return {}; }
    std::string get_ip(const std::string&) override { return "127.0.0.1"; }
    int sip_call_start(const sip_call& c) override { invites.push_back(c); return 0; }
    int sip_call_stop(const sip_call& c) override { byes.push_back(c); return 0; }
};

// The static fields act as switches for every instance, because the manager creates and owns the
// objects and tests seldom hold a pointer to one. live counts the instances and must return to 0,
// which shows that the manager deletes what the factory made.
struct FakeMedia : SipMedia {
    static inline std::atomic<int> live{0};
    static inline uint16_t next_port = 30000;
    static inline bool idle = false;
    static inline int refused = 0;
    static inline std::string ended;
    std::string url, sdp;
    uint16_t port{0};
    FakeMedia() { ++live; }
    ~FakeMedia() override { --live; }
    // Succeeds even when next_port is 0. The manager therefore learns of a missing port only from
    // get_rtp_port().
    int inital(const std::string& u) override { url = u; port = next_port; return 0; }
    // Static, so the name can still be read after the manager has destroyed the object.
    void unInital(const std::string& u) override { ended = u; }
    uint16_t get_rtp_port() override { return port; }
    void set_sdp(const std::string& s, const std::string&) override { sdp = s; }
    // A refused video type also counts as idle, so setting refused alone is enough to have the
    // channel ended at the next pass.
    bool timeout() override { return idle || refused; }
    int refused_video() const override { return refused; }
};

// Gives each test a manager with the fakes installed, the service enabled and known settings, and
// restores the settings afterwards.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        saved_call = Config::mSipCallTimeout;
        saved_reg = Config::mSipRegTimeout;
        saved_enable = Config::mSipEnable;
        saved_live = Config::mAppLive;
        Config::mSipEnable = true;
        // Devices expire after three call timeouts, so 12 puts the limit at 36 seconds in the
        // tests below.
        Config::mSipCallTimeout = 12;
        Config::mAppLive = "live";
        FakeMedia::next_port = 30000;
        FakeMedia::idle = false;
        FakeMedia::refused = 0;
        m.set_agent(&agent);
        m.set_media_factory([] { return new FakeMedia; });
        m.set_clock([this] { return clock_ms; });
    }
    void TearDown() override {
        // Has to come before the check of live, since the manager still holds the media of running
        // calls until then.
        m.reset_for_test();
        EXPECT_EQ(FakeMedia::live, 0);
        Config::mSipCallTimeout = saved_call;
        Config::mSipRegTimeout = saved_reg;
        Config::mSipEnable = saved_enable;
        Config::mAppLive = saved_live;
    }
    // Calling it again with the same id acts as a new REGISTER. The address the device registers
    // and the source it is seen from are the same here. The port is text, while an INVITE carries
    // it as a number.
    void add(const std::string& id, const std::string& host = "127.0.0.1") {
        sip_device d;
        d.id = id;
        d.host = host;
        d.port = "5070";
        d.domain = "3402000000";
        d.source = host;
        m.add_device(d);
    }
    // one housekeeping pass and the teardowns it handed off
    void pass() {
        m.time_loop();
        // Without this wait a test could look at the fakes while a teardown is still running.
        m.wait_endings();
    }
    static sip_channel chan(const std::string& id, const std::string& name = "cam") {
        sip_channel c;
        c.id = id;
        c.name = name;
        return c;
    }

    // Clock and agent are declared before the manager, so they are destroyed after it and the
    // references it holds stay valid for its whole life.
    int64_t clock_ms{1'700'000'000'000};
    FakeAgent agent;
    SIPManager m;
    int saved_call{}, saved_reg{};
    bool saved_enable{};
    std::string saved_live;
};

// Each row loads one text into a fresh manager and checks both timeouts and the resulting device
// list.
TEST(Gb28181Config, LoadingTable) {
    struct Case {
        const char* xml;
        int reg, call;
        std::vector<std::string> devids;  // "-" means the list stays untouched
    };
    const Case cases[] = {
        {"<gb28181><regtimeout>60</regtimeout><calltimeout>2</calltimeout>"
         "<platforms><platform id=\"p\" devid=\"d1\" realm=\"r\" passwd=\"x\" name=\"n\"/></platforms></gb28181>",
         60, 2, {"d1"}},
        // order of the three elements does not matter
        {"<gb28181><platforms><platform devid=\"a\"/></platforms><calltimeout>7</calltimeout>"
         "<regtimeout>9</regtimeout></gb28181>",
         9, 7, {"a"}},
        // digits then a letter, and a letter first
        {"<gb28181><regtimeout>45x</regtimeout><calltimeout>x45</calltimeout></gb28181>", 45, 0, {"-"}},
        // only the first of each counts; other children of platforms skipped
        {"<gb28181><regtimeout>1</regtimeout><regtimeout>2</regtimeout><platforms><other devid=\"z\"/>"
         "<platform devid=\"b\"/><platform/></platforms><platforms><platform devid=\"c\"/></platforms></gb28181>",
         1, 12, {"b", ""}},
        // children all named otherwise: empty list
        {"<gb28181><platforms><item devid=\"q\"/></platforms></gb28181>", 180, 12, {}},
        // no root: nothing changes
        {"<other><regtimeout>5</regtimeout></other>", 180, 12, {"-"}},
        {"", 180, 12, {"-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        // The loader writes into static fields, so each row starts again from 180 and 12. A row
        // that expects these numbers expects no change.
        Config::mSipRegTimeout = 180;
        Config::mSipCallTimeout = 12;
        SIPManager m;
        // The third field is the device id. This entry shows whether a load replaced the list:
        // without a platforms element it survives, with one it is gone even if no platform was
        // read.
        std::deque<sip_gb28181> seed{{"keep", "", "seed", "", ""}};
        m.set_gb28181(seed);
        m.load_config_text(c.xml);
        EXPECT_EQ(Config::mSipRegTimeout, c.reg);
        EXPECT_EQ(Config::mSipCallTimeout, c.call);
        std::deque<sip_gb28181> got;
        m.get_gb28181(got);
        std::vector<std::string> ids;
        for (const auto& p : got) ids.push_back(p.devid);
        // Tells an untouched list from an emptied one. The dash row expects the seed entry, while
        // an empty devids row expects no entry.
        if (c.devids.size() == 1 && c.devids[0] == "-")
            EXPECT_EQ(ids, std::vector<std::string>{"seed"});
        else
            EXPECT_EQ(ids, c.devids);
    }
    Config::mSipRegTimeout = 180;
    Config::mSipCallTimeout = 12;
}

// Two platforms share one device id. Lookups answer from the first, but both stay in the list and
// in the dump. The second half loads the configuration file that ships with the source tree, so
// editing that file means editing the expected values here too.
TEST(Gb28181Config, LookupsFirstDuplicateWinsAndShippedFile) {
    SIPManager m;
    m.load_config_text(
        "<gb28181><platforms><platform id=\"p1\" devid=\"d\" realm=\"r1\" passwd=\"w1\"/>"
        "<platform id=\"p2\" devid=\"d\" realm=\"r2\" passwd=\"w2\"/></platforms></gb28181>");
    EXPECT_EQ(m.get_id("d"), "p1");
    EXPECT_EQ(m.get_realm("d"), "r1");
    EXPECT_EQ(m.get_passwd("d"), "w1");
    // The lookup is case sensitive, and an unknown id gives an empty string.
    EXPECT_EQ(m.get_id("D"), "");
    // get_gb28181() appends to what the caller passes in: two entries before the call make four
    // after it, with the old ones in front.
    std::deque<sip_gb28181> got{{"a", "", "", "", ""}, {"b", "", "", "", ""}};
    m.get_gb28181(got);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].name, "a");
    EXPECT_EQ(got[2].realm, "r1");
    EXPECT_EQ(m.dump_info(),
              "------------------------------------ sip-manager ------------------------------------\r\n"
              "the gb28181 count: 2\r\n  name: , id: p1, dev: d\r\n  name: , id: p2, dev: d\r\n");

    // Loading overwrites the global timeouts, so they are kept here and put back at the end.
    int reg = Config::mSipRegTimeout, call = Config::mSipCallTimeout;
    SIPManager shipped;
    shipped.load_config(std::string(LUMEN_SOURCE_DIR) + "/conf/gb28181.xml");
    EXPECT_EQ(Config::mSipRegTimeout, 60);
    EXPECT_EQ(Config::mSipCallTimeout, 2);
    EXPECT_EQ(shipped.get_id("34020000001320000001"), "34020000002000000001");
    EXPECT_EQ(shipped.get_realm("34020000001320000001"), "3402000000");
    Config::mSipRegTimeout = reg;
    Config::mSipCallTimeout = call;
}

// The limit is 3 * 12 = 36 seconds since the last sign of life. A heartbeat starts the count
// again, and expiry also ends the running call with a BYE.
TEST_F(Registry, ExpiryAtThreeCallTimeouts) {
    add("dev");
    m.add_channel("dev", chan("ch1"));
    ASSERT_EQ(agent.invites.size(), 1u);
    clock_ms += 35'900;
    pass();
    EXPECT_TRUE(m.has_device("dev"));
    m.heartbeat_device("dev");
    // One millisecond short of the limit the device stays; the single millisecond added next
    // reaches 36,000 exactly and removes it. The limit itself therefore already counts as expired.
    clock_ms += 35'999;
    pass();
    EXPECT_TRUE(m.has_device("dev"));
    clock_ms += 1;
    pass();
    EXPECT_FALSE(m.has_device("dev"));
    EXPECT_EQ(agent.byes.size(), 1u);  // the running call ended
    EXPECT_EQ(FakeMedia::live, 0);
}

// A second REGISTER updates the existing entry. Calls then go to the new address, and the expiry
// count starts again as it does after a heartbeat.
TEST_F(Registry, ReRegisterRefreshesAddressAndKeepsTheDeviceAlive) {
    add("dev", "127.0.0.1");
    clock_ms += 30'000;
    add("dev", "127.0.0.9");
    EXPECT_EQ(m.device_source("dev"), "127.0.0.9");
    m.add_channel("dev", chan("ch1"));
    ASSERT_EQ(agent.invites.size(), 1u);
    EXPECT_EQ(agent.invites[0].host, "127.0.0.9");
    EXPECT_EQ(agent.invites[0].port, 5070);
    // 36 s since the first REGISTER, 6 s since the second: it stays
    clock_ms += 6'000;
    pass();
    EXPECT_TRUE(m.has_device("dev"));
    // registrations alone, without a keep-alive, keep it for good
    for (int i = 0; i < 5; ++i) {
        clock_ms += 30'000;
        add("dev", "127.0.0.9");
        pass();
        EXPECT_TRUE(m.has_device("dev"));
    }
    // The last REGISTER was 36 seconds ago, with nothing heard since, so this pass removes the
    // device.
    clock_ms += 36'000;
    pass();
    EXPECT_FALSE(m.has_device("dev"));
}

// Follows channels through their calls. The INVITE goes out when a channel is first reported, and
// a channel that lost its call is invited again by a later pass.
TEST_F(Registry, ChannelsAndCalls) {
    add("dev");
    EXPECT_FALSE(m.add_channel("nodev", chan("x")));
    m.add_channel("dev", chan("ch1", "a"));
    m.add_channel("dev", chan("ch1", "b"));  // a second report: no INVITE
    ASSERT_EQ(agent.invites.size(), 1u);
    EXPECT_EQ(agent.invites[0].rtp_port, 30000);
    EXPECT_EQ(agent.invites[0].channel, "ch1");
    // In this test 2024 comes back when the channel already has a call, and 2017 when the device,
    // the channel or its call cannot be found.
    EXPECT_EQ(m.gb28181_call_start("dev", "ch1"), 2024);
    EXPECT_EQ(m.gb28181_call_start("dev", "nope"), 2017);
    EXPECT_EQ(m.gb28181_call_start("nodev", "ch1"), 2017);

    sip_call answered;
    answered.device = "dev";
    answered.channel = "ch1";
    answered.sdp = "v=0\r\ns=Play\r\n";
    answered.cid = 3;
    answered.did = 4;
    answered.route = "sip:127.0.0.1:5070";
    EXPECT_EQ(m.gb28181_call_update(answered), 0);
    // The same answer for a channel that was not reported must be turned down and must not create
    // one.
    answered.channel = "gone";
    EXPECT_EQ(m.gb28181_call_update(answered), 2017);

    // release by the device: no BYE, a new INVITE at the next pass
    EXPECT_EQ(m.gb28181_call_finish("dev", "ch1"), 0);
    EXPECT_EQ(m.gb28181_call_finish("dev", "ch1"), 2017);
    EXPECT_TRUE(agent.byes.empty());
    pass();
    EXPECT_EQ(agent.invites.size(), 2u);

    // two channels without application: two INVITEs in list order
    m.add_channel("dev", chan("ch2"));
    EXPECT_EQ(agent.invites.size(), 3u);
    // With both calls gone the next pass makes up for them in the order of the channel list, which
    // the positions 3 and 4 in the record confirm.
    m.gb28181_call_finish("dev", "ch1");
    m.gb28181_call_finish("dev", "ch2");
    pass();
    ASSERT_EQ(agent.invites.size(), 5u);
    EXPECT_EQ(agent.invites[3].channel, "ch1");
    EXPECT_EQ(agent.invites[4].channel, "ch2");

    // idle: BYE now, INVITE one pass later
    FakeMedia::idle = true;
    // The pass that ends the idle calls does not invite again, so the count of INVITEs stays at 5.
    // The following pass brings it to 7.
    pass();
    EXPECT_EQ(agent.byes.size(), 2u);
    EXPECT_EQ(agent.invites.size(), 5u);
    FakeMedia::idle = false;
    pass();
    EXPECT_EQ(agent.invites.size(), 7u);
}

// Without a port there is nothing to offer, so no INVITE is sent and the application is dropped.
// The channel itself stays listed, which lets the next pass try again once a port is available.
TEST_F(Registry, NoPortNoInviteAndChannelCap) {
    add("dev");
    FakeMedia::next_port = 0;
    m.add_channel("dev", chan("ch1"));
    EXPECT_TRUE(agent.invites.empty());
    EXPECT_FALSE(m.has_application("dev", "ch1"));
    FakeMedia::next_port = 30002;
    pass();
    EXPECT_EQ(agent.invites.size(), 1u);

    // ch1 already takes one place, so the loop offers more channels than the list can still hold.
    // The surplus must be ignored and the count must stop at the limit.
    for (size_t i = 0; i < SIPManager::kMaxChannels + 10; ++i) m.add_channel("dev", chan("c" + std::to_string(i)));
    EXPECT_EQ(m.channel_count("dev"), SIPManager::kMaxChannels);
}

// A device reporting 300 channels must not fill the log with one line for each one refused. The
// first is logged by name and the others are summed up at the next pass.
TEST_F(Registry, ChannelLimitIsLoggedOnceThenTheSkippedItemsCounted) {
    add("dev");
    testing::internal::CaptureStdout();
    for (int i = 0; i < 300; ++i) m.add_channel("dev", chan("c" + std::to_string(i)));
    pass();
    pass();  // nothing new: no further line
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(m.channel_count("dev"), SIPManager::kMaxChannels);
    // Counts occurrences in the captured output by searching again from one position after the
    // last hit.
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
        return n;
    };
#ifndef _WIN32
    // the Windows logger's lines of the housekeeping pass do not reach the captured stream
    EXPECT_EQ(count("sip-manager device(url: dev) channel limit (256): catalog item c256 skipped"), 1u) << out;
    EXPECT_EQ(count("channel limit (256)"), 2u) << out;
    // c0 to c255 fill the 256 places and c256 gets the line of its own. That leaves c257 to c299,
    // which are 43. The second pass has nothing new to report, so the sum appears once.
    EXPECT_EQ(count("sip-manager device(url: dev) channel limit (256): catalog items skipped: 43 more"), 1u) << out;
#endif
}

TEST_F(Registry, StreamUrlUsesConfiguredLiveApp) {
    // Changed after the manager was built, so the name must be read from Config when the URL is
    // made and not stored earlier.
    Config::mAppLive = "cams";
    EXPECT_EQ(m.rtmp_url("127.0.0.1", "ch"), "rtmp://127.0.0.1/cams/ch");
}

// A channel's stream is named by this server's address toward the device,
// never by the domain code of the REGISTER, and keeps that name for its life;
// the INVITE asks for the media at that same address.
TEST_F(Registry, ChannelStreamsAreNamedByTheServerAddress) {
    struct {
        const char* source;
        const char* url;
    } cases[] = {
        {"127.0.0.1", "rtmp://127.0.0.1/live/ch1"},
        // loopback routes answer from 127.0.0.1 whichever 127/8 peer
        {"127.0.0.9", "rtmp://127.0.0.1/live/ch1"},
        // no address to route to: the agent's
        {"cam.example", "rtmp://127.0.0.1/live/ch1"},
    };
    for (const auto& k : cases) {
        add("dev", k.source);
        FakeMedia* media = nullptr;
        // The factory notes the object it creates so that the test can read its URL. The manager
        // owns it, so the pointer must not be used once del_device() has run.
        m.set_media_factory([&media] { return media = new FakeMedia; });
        m.add_channel("dev", chan("ch1"));
        ASSERT_NE(media, nullptr) << k.source;
        EXPECT_EQ(media->url, k.url) << k.source;
        EXPECT_EQ(media->url.find("3402000000"), std::string::npos);
        ASSERT_FALSE(agent.invites.empty());
        EXPECT_EQ("rtmp://" + agent.invites.back().media_host + "/live/ch1", k.url) << k.source;
        // Cleared so that a name left by an earlier case cannot pass the check. The stream has to
        // be ended under the same name it was started with.
        FakeMedia::ended.clear();
        m.del_device("dev");
        EXPECT_EQ(FakeMedia::ended, k.url) << k.source;
    }
}

// A new platform list also applies to devices already registered. Those whose id is not on it are
// removed, together with their calls.
TEST_F(Registry, SetPlatformsRemovesUnadmitted) {
    add("a");
    add("b");
    m.add_channel("a", chan("ch"));
    // The third field admits b. Device a had a running call, so it accounts for the one BYE; b has
    // no channel and causes none.
    std::deque<sip_gb28181> list{{"", "p", "b", "r", "new"}};
    m.set_gb28181(list);
    EXPECT_FALSE(m.has_device("a"));
    EXPECT_TRUE(m.has_device("b"));
    EXPECT_EQ(agent.byes.size(), 1u);
    EXPECT_EQ(m.get_passwd("b"), "new");
    // An empty list admits nobody, so the last device goes as well.
    m.set_gb28181({});
    EXPECT_FALSE(m.has_device("b"));
}

// With the service off, housekeeping does no work: a device silent for 100 seconds, far beyond the
// 36-second limit, stays registered. start() and stop() both return an empty string.
TEST_F(Registry, DisabledServiceDoesNothing) {
    Config::mSipEnable = false;
    add("dev");
    clock_ms += 100'000;
    pass();
    EXPECT_TRUE(m.has_device("dev"));
    EXPECT_EQ(m.start(), "");
    EXPECT_EQ(m.stop(), "");
    // no user agent listens while the service is off
    EXPECT_FALSE(m.is_run());
}

// The two rules overlap without one containing the other. A plain number passes both, an
// underscore is fine in an id but not in a host, and dots, colons and brackets are for hosts.
// Blanks, slashes, semicolons and line breaks are refused by both.
TEST(Gb28181Ids, IdAndHostRules) {
    struct Case { const char* text; bool id, host; };
    const Case cases[] = {
        {"34020000001320000001", true, true},
        {"cam_1-a", true, false},
        {"", false, false},
        {"a b", false, false},
        {"a/b", false, false},
        {"a;b", false, false},
        {"a\r\nb", false, false},
        {"3402000000", true, true},
        {"127.0.0.1", false, true},
        {"[::1]", false, true},
        {"::1", false, true},
        {"host.example", false, true},
        {"a..b", false, false},
        {"a@b", false, false},
        {"[zz]", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(gb_id_valid(c.text), c.id);
        EXPECT_EQ(gb_host_valid(c.text), c.host);
    }
    // The longest id allowed is 64 characters; one more is refused.
    EXPECT_TRUE(gb_id_valid(std::string(64, '1')));
    EXPECT_FALSE(gb_id_valid(std::string(65, '1')));
}

// Walks one device through the states of its nonce. Time is an argument, so the life span can be
// tested without waiting.
TEST(Gb28181Digest, NonceShapeAndRules) {
    std::string n1 = gb_make_nonce(), n2 = gb_make_nonce();
    ASSERT_EQ(n1.size(), 16u);
    EXPECT_NE(n1, n2);
    for (char c : n1) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << c;

    NonceBook book;
    const int64_t t = 1000;
    EXPECT_EQ(book.check("d", n1, 0, t), NonceBook::kUnknown);  // never issued
    book.issue("d", n1, t);
    // check() only looks and uses nothing up. accept() is what records a count as spent, so
    // several checks of the same nonce may answer kFresh.
    EXPECT_EQ(book.check("d", n1, 0, t + 1), NonceBook::kFresh);
    EXPECT_EQ(book.check("other", n1, 0, t + 1), NonceBook::kUnknown);  // issued to another device
    // The life span excludes its end: an age of exactly kLifeMs is already stale.
    EXPECT_EQ(book.check("d", n1, 0, t + NonceBook::kLifeMs), NonceBook::kStale);
    book.issue("d", n2, t + 10);  // a newer challenge supersedes
    // The old nonce is reported as stale, not as unknown, because the book still recognises it as
    // one it issued to this device.
    EXPECT_EQ(book.check("d", n1, 0, t + 11), NonceBook::kStale);
    EXPECT_EQ(book.check("d", n2, 1, t + 11), NonceBook::kFresh);
    book.accept("d", 1);
    EXPECT_EQ(book.check("d", n2, 1, t + 12), NonceBook::kReplay);  // nc must rise
    EXPECT_EQ(book.check("d", n2, 2, t + 12), NonceBook::kFresh);
    book.issue("d", n1, t + 20);
    book.accept("d", 0);  // without qop a nonce serves once
    EXPECT_EQ(book.check("d", n1, 0, t + 21), NonceBook::kReplay);
    book.forget("d");
    // After forget() the nonce is unknown again, and no longer a replay.
    EXPECT_EQ(book.check("d", n1, 0, t + 22), NonceBook::kUnknown);
}

}  // namespace

namespace {

// A channel that keeps sending a video type the server does not carry is ended each time, but the
// wait before the next INVITE grows and the log names the problem once.
TEST_F(Registry, ChannelOfAVideoNotCarriedIsLoggedOnceAndInvitedLessAndLessOften) {
    add("dev");
    testing::internal::CaptureStdout();
    m.add_channel("dev", chan("ch1"));
    ASSERT_EQ(agent.invites.size(), 1u);
    FakeMedia::refused = 0x24;
    // passes every 6 s, keep-alives coming, for 4 minutes: ended at once, then
    // invited again after 60 s and 120 s, not at every pass
    std::vector<int64_t> invited_at;
    const int64_t start = clock_ms;
    for (int round = 0; round < 40; ++round) {
        clock_ms += 6'000;
        // Each round needs a heartbeat, since the device would otherwise expire after 36 seconds
        // and take the channel with it.
        m.heartbeat_device("dev");
        const size_t before = agent.invites.size();
        pass();
        // Records the second, counted from the start, at which a pass sent a new INVITE.
        if (agent.invites.size() > before) invited_at.push_back((clock_ms - start) / 1000);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // The call is ended at 6 s and invited 60 s later, at 66. The pass at 72 ends it again, and
    // 120 s on is 192. It ends once more at 198, and the wait after that is not over when the loop
    // stops at 240.
    EXPECT_EQ(invited_at, (std::vector<int64_t>{66, 192})) << out;
    // One BYE each at 6, 72 and 198 seconds.
    EXPECT_EQ(agent.byes.size(), 3u);
#ifndef _WIN32
    // the Windows logger's lines of the housekeeping pass do not reach the captured stream
    size_t lines = 0;
    for (size_t at = out.find("which is not carried"); at != std::string::npos;
         at = out.find("which is not carried", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << out;
    EXPECT_NE(out.find("sip-manager channel(url: dev.ch1) sends H.265 video (stream type 0x24) in PS, which is not "
                       "carried: invited again after 60 s"),
              std::string::npos)
        << out;
#endif
}

}  // namespace

namespace {

// media whose stop costs what a real one does (a BYE, a thread and two
// sockets to end)
struct SlowMedia : SipMedia {
    // Raised only after the sleep, so it counts finished stops and not begun ones. It is atomic
    // because stops run on a thread other than the test's.
    static inline std::atomic<int> stopped{0};
    int inital(const std::string&) override { return 0; }
    void unInital(const std::string&) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        ++stopped;
    }
    uint16_t get_rtp_port() override { return 30000; }
    void set_sdp(const std::string&, const std::string&) override {}
    // Idle from the start, so the first pass after the INVITE already ends the channel.
    bool timeout() override { return true; }
};

// A hundred idle channels become due in the same pass. Stopping them one after another would take
// 100 * 60 ms = 6 seconds, which must not hold up housekeeping.
TEST_F(Registry, IdleChannelsEndOffTheHousekeepingPass) {
    SlowMedia::stopped = 0;
    m.set_media_factory([] { return new SlowMedia; });
    add("dev");
    for (int i = 0; i < 100; ++i) m.add_channel("dev", chan("c" + std::to_string(i)));
    ASSERT_EQ(agent.invites.size(), 100u);
    const auto t0 = std::chrono::steady_clock::now();
    m.time_loop();
    const auto took = std::chrono::steady_clock::now() - t0;
    // the pass is back before the stops are done, and a channel still
    // being stopped is not invited again
    EXPECT_LT(SlowMedia::stopped.load(), 100);
    m.time_loop();
    EXPECT_EQ(agent.invites.size(), 100u);
    // Once the endings are done, the counts are final and the channels are free to be invited
    // again, which the next pass does for all 100.
    m.wait_endings();
    EXPECT_EQ(SlowMedia::stopped.load(), 100);
    EXPECT_EQ(agent.byes.size(), 100u);
    m.time_loop();
    EXPECT_EQ(agent.invites.size(), 200u);
    // The duration is only noted in the test report. Nothing is asserted on it, so a slow machine
    // does not fail the test because of this number.
    RecordProperty("pass_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    m.wait_endings();
    m.reset_for_test();
}

}  // namespace
