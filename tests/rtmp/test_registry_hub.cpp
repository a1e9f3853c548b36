// The stream registry holds its streams only through RTMPRegistryApp and gets
// them from its RTMPRegistryHub: what it asks of them, and when. A registry of
// its own with fake streams, so no stream hub is involved.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "rtmp/rtmp_manager.h"
#include "rtmp/rtmp_registry_app.h"

namespace {

using Log = std::vector<std::string>;

class FakeApp : public RTMPRegistryApp {
public:
    explicit FakeApp(Log& log) : m_log(log) {}
    ~FakeApp() override { m_log.push_back("delete " + m_url); }

    void inital(const std::string& address) override {
        m_url = address;
        m_log.push_back("inital " + address);
    }
    bool add_publisher(RTMPSession* session, bool) override {
        if (m_publisher) return false;
        m_publisher = session;
        return true;
    }
    void delete_publisher(RTMPSession* session) override {
        if (m_publisher == session) m_publisher = nullptr;
    }
    RTMPSession* kike_publisher() override { return nullptr; }
    bool has_publisher() override { return m_publisher != nullptr; }
    void add_player(RTMPSession*) override { ++m_players; }
    void delete_player(RTMPSession*) override { --m_players; }
    void add_flv(HTTPSession*) override { ++m_players; }
    void delete_flv(HTTPSession*) override { --m_players; }
    bool can_recycle() override { return !m_publisher && m_players == 0; }
    void time_loop() override { m_log.push_back("time_loop " + m_url); }
    void refresh_forward(rtmp_rule_map&, rtmp_rule_map&) override { m_log.push_back("refresh " + m_url); }
    std::string get_url() const override { return m_url; }
    // G.711 A-law: audio without a sequence header
    uint32_t get_acodec() const override { return 7; }
    bool has_audio() const override { return false; }
    bool has_video() const override { return true; }
    std::deque<std::string> get_player_count(bool) override { return {"rtmp:" + std::to_string(m_players)}; }

private:
    Log& m_log;
    std::string m_url;
    RTMPSession* m_publisher{nullptr};
    int m_players{0};
};

class FakeHub : public RTMPRegistryHub {
public:
    RTMPRegistryApp* create() override {
        log.push_back("create");
        return refuse ? nullptr : new FakeApp(log);
    }
    void start() override { log.push_back("start"); }
    void stop() override { log.push_back("stop"); }
    void collect(RTMPRegistryApp& app) override { log.push_back("collect " + app.get_url()); }
    void flush() override { log.push_back("flush"); }

    Log log;
    bool refuse{false};
};

// stand-ins: the registry only passes sessions on to the streams
RTMPSession* session(int n) { return reinterpret_cast<RTMPSession*>(static_cast<uintptr_t>(0x1000 * n)); }

size_t count(const Log& log, const std::string& line) { return std::count(log.begin(), log.end(), line); }

}  // namespace

TEST(RegistryHub, StreamsComeFromTheHubAndGoWhenNothingUsesThem) {
    RTMPManager reg;
    EXPECT_FALSE(reg.add_publisher("rtmp://h/live/a", session(1), true)) << "no hub, no stream";
    EXPECT_EQ(reg.get_application_count(), 0u);

    FakeHub hub;
    reg.set_hub(&hub);
    ASSERT_TRUE(reg.add_publisher("rtmp://h/live/a", session(1), true));
    EXPECT_EQ(hub.log, (Log{"create", "inital rtmp://h/live/a"}));
    // the same path under another host: the stream itself refuses a second publisher
    EXPECT_FALSE(reg.add_publisher("rtmp://other:1936/live/a?k=1", session(2), true));
    EXPECT_TRUE(reg.has_publisher("live/a"));
    ASSERT_TRUE(reg.add_player("rtmp://h/live/b", session(3)));
    EXPECT_EQ(count(hub.log, "create"), 2u);

    // the listings read the streams through the interface
    EXPECT_EQ(reg.get_application_type("live/b"), 4 + 1);
    EXPECT_EQ(reg.get_player_count("rtmp://h/live/b"), (std::deque<std::string>{"rtmp:1"}));
    auto urls = reg.get_all_application();
    std::sort(urls.begin(), urls.end());
    EXPECT_EQ(urls, (std::deque<std::string>{"rtmp://h/live/a", "rtmp://h/live/b"}));

    EXPECT_TRUE(reg.delete_publisher("rtmp://h/live/a", session(2)));
    EXPECT_EQ(count(hub.log, "delete rtmp://h/live/a"), 0u) << "its publisher is still there";
    EXPECT_TRUE(reg.delete_publisher("rtmp://h/live/a", session(1)));
    EXPECT_EQ(count(hub.log, "delete rtmp://h/live/a"), 1u);
    EXPECT_FALSE(reg.has_application("live/a"));
    EXPECT_TRUE(reg.delete_player("rtmp://h/live/b", session(3)));
    EXPECT_EQ(count(hub.log, "delete rtmp://h/live/b"), 1u);
    EXPECT_EQ(reg.get_application_count(), 0u);

    hub.refuse = true;
    EXPECT_FALSE(reg.add_player("rtmp://h/live/c", session(4)));
    EXPECT_EQ(reg.get_application_count(), 0u);
}

TEST(RegistryHub, HousekeepingCollectsEachStreamThenFlushesOnceAndPoliciesReachPublishedOnes) {
    RTMPManager reg;
    FakeHub hub;
    reg.set_hub(&hub);
    ASSERT_TRUE(reg.add_publisher("rtmp://h/live/a", session(1), true));
    ASSERT_TRUE(reg.add_player("rtmp://h/live/b", session(2)));
    hub.log.clear();

    reg.time_loop();
    ASSERT_EQ(hub.log.size(), 5u);
    EXPECT_EQ(hub.log.back(), "flush");
    for (const char* url : {"rtmp://h/live/a", "rtmp://h/live/b"}) {
        const auto tick = std::find(hub.log.begin(), hub.log.end(), std::string("time_loop ") + url);
        ASSERT_NE(tick, hub.log.end()) << url;
        ASSERT_NE(tick + 1, hub.log.end());
        EXPECT_EQ(*(tick + 1), std::string("collect ") + url) << "collected right after its own tick";
    }

    hub.log.clear();
    rtmp_rule_map urls, vhosts;
    reg.setPolicy(urls, vhosts);
    EXPECT_EQ(hub.log, (Log{"refresh rtmp://h/live/a"}));

    reg.delete_publisher("rtmp://h/live/a", session(1));
    reg.delete_player("rtmp://h/live/b", session(2));
    EXPECT_EQ(reg.get_application_count(), 0u);
}
