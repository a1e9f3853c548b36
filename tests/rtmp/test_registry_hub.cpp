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
#include "rtmp/rtmp_session.h"

namespace {

using Log = std::vector<std::string>;

// Keeps just enough state to act as a stream: one publisher pointer and a player count. Calls the
// tests care about are written to the hub's log, which is held by reference. In the tests the hub
// is declared after the registry and so destroyed first, which is why each test removes its
// streams and ends with an application count of 0.
class FakeApp : public RTMPRegistryApp {
public:
    explicit FakeApp(Log& log) : m_log(log) {}
    // The registry deletes streams through the interface, so this line in the log marks the moment
    // it let one go.
    ~FakeApp() override { m_log.push_back("delete " + m_url); }

    void inital(const std::string& address) override {
        m_url = address;
        m_log.push_back("inital " + address);
    }
    // The first publisher stays and a second one is refused, so add_publisher on the registry can
    // fail even though the stream exists.
    bool add_publisher(RTMPSession* session, bool) override {
        if (m_publisher) return false;
        m_publisher = session;
        return true;
    }
    // Only the session that holds the place can clear it. A refused publisher that leaves later
    // must not remove the real one.
    void delete_publisher(RTMPSession* session) override {
        if (m_publisher == session) m_publisher = nullptr;
    }
    RTMPSession* kike_publisher() override { return nullptr; }
    bool has_publisher() override { return m_publisher != nullptr; }
    void add_player(RTMPSession*) override { ++m_players; }
    void delete_player(RTMPSession*) override { --m_players; }
    // FLV viewers share the counter with RTMP players, so either kind keeps the stream from being
    // recycled.
    void add_flv(HTTPSession*) override { ++m_players; }
    void delete_flv(HTTPSession*) override { --m_players; }
    // Once this is true after a publisher or player has left, the tests expect the registry to
    // delete the stream at once.
    bool can_recycle() override { return !m_publisher && m_players == 0; }
    void time_loop() override { m_log.push_back("time_loop " + m_url); }
    void refresh_forward(rtmp_rule_map&, rtmp_rule_map&) override { m_log.push_back("refresh " + m_url); }
    std::string get_url() const override { return m_url; }
    // G.711 A-law: audio without a sequence header
    uint32_t get_acodec() const override { return 7; }
    // False on purpose, together with codec 7 above: the type expected for a stream is 4 + 1, so
    // its audio has to be recognised by the codec id.
    bool has_audio() const override { return false; }
    bool has_video() const override { return true; }
    std::deque<std::string> get_player_count(bool) override { return {"rtmp:" + std::to_string(m_players)}; }
    // only real sessions may be asked (the centre tests use them)
    bool forward_publisher() override { return m_publisher && m_publisher->is_forward(); }
    // The pointer is checked first, so a stream with players only answers false. The Ingest
    // sessions below use kinds 1 and 2 to make this true, which tells the registry's stop to leave
    // the stream alone.
    bool fed_by_ingest() override { return m_publisher && (m_publisher->is_rtsp() || m_publisher->is_srt()); }
    // Accepts every order, so a false result in the tests comes from the registry and not from the
    // stream.
    bool exec_forward_task(const Ferrolite::center_task& t) override {
        m_log.push_back("forward " + m_url + " to " + t.task_forward);
        return true;
    }

private:
    Log& m_log;
    std::string m_url;
    RTMPSession* m_publisher{nullptr};
    int m_players{0};
};

// Creates the streams but keeps no pointer to them; from then on they belong to the registry. Its
// calls and those of its streams go into one log, so the order between hub and stream calls can be
// checked.
class FakeHub : public RTMPRegistryHub {
public:
    RTMPRegistryApp* create() override {
        log.push_back("create");
        // The attempt is logged before a refusal, and a null result must leave the registry
        // without a new entry.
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

// Counts exact matches of the whole line, so "create" does not match longer lines that contain it.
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
    // Lookups accept the bare path, since streams are keyed by app and name. Host, port and query
    // are no part of the key, which is why the address on another host above met the same stream.
    EXPECT_TRUE(reg.has_publisher("live/a"));
    ASSERT_TRUE(reg.add_player("rtmp://h/live/b", session(3)));
    // One create for live/a and one for live/b: the refused publisher reached the existing stream
    // and did not cause a third.
    EXPECT_EQ(count(hub.log, "create"), 2u);

    // the listings read the streams through the interface
    EXPECT_EQ(reg.get_application_type("live/b"), 4 + 1);
    EXPECT_EQ(reg.get_player_count("rtmp://h/live/b"), (std::deque<std::string>{"rtmp:1"}));
    auto urls = reg.get_all_application();
    // The order of the listing is not part of what is tested, so it is sorted before the
    // comparison.
    std::sort(urls.begin(), urls.end());
    EXPECT_EQ(urls, (std::deque<std::string>{"rtmp://h/live/a", "rtmp://h/live/b"}));

    // The registry answers true because the stream was found, even though session(2) is not its
    // publisher. The stream stays until session(1) leaves.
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
    // Drops the create and inital lines, so the count below covers the housekeeping pass alone.
    hub.log.clear();

    reg.time_loop();
    // Two streams with one tick and one collect each, plus a single flush, make five lines.
    ASSERT_EQ(hub.log.size(), 5u);
    EXPECT_EQ(hub.log.back(), "flush");
    for (const char* url : {"rtmp://h/live/a", "rtmp://h/live/b"}) {
        // Which stream comes first is left open. Each tick is looked up in the log and only the
        // line after it is compared, once it is known to exist.
        const auto tick = std::find(hub.log.begin(), hub.log.end(), std::string("time_loop ") + url);
        ASSERT_NE(tick, hub.log.end()) << url;
        ASSERT_NE(tick + 1, hub.log.end());
        EXPECT_EQ(*(tick + 1), std::string("collect ") + url) << "collected right after its own tick";
    }

    hub.log.clear();
    rtmp_rule_map urls, vhosts;
    reg.setPolicy(urls, vhosts);
    // live/b has a player but no publisher, so it gets no refresh.
    EXPECT_EQ(hub.log, (Log{"refresh rtmp://h/live/a"}));

    reg.delete_publisher("rtmp://h/live/a", session(1));
    reg.delete_player("rtmp://h/live/b", session(2));
    EXPECT_EQ(reg.get_application_count(), 0u);
}

namespace {

// The centre link takes plain function pointers, which cannot carry state, so the fakes below
// record their calls in this global. Tests clear it before they look at it.
Log center_calls;
// 0 stands for a centre that is set and -1 for one that is not; with -1 the registry must not ask
// for a stream.
int center_verify_result = 0;

int fake_verify() { return center_verify_result; }
int fake_add(const std::string& type, const std::string& url, bool main) {
    center_calls.push_back("on " + type + " " + url + (main ? " main" : " fwd"));
    return 0;
}
int fake_del(const std::string& type, const std::string& url, bool main) {
    center_calls.push_back("off " + type + " " + url + (main ? " main" : " fwd"));
    return 0;
}
int fake_get(const std::string& type, const std::string& url) {
    center_calls.push_back("find " + type + " " + url);
    return 0;
}

// Kind 3 makes the session a forwarded one, which the registry reports to the centre with main as
// false; kind 0 is an ordinary publisher. These are real objects, unlike the bare addresses from
// session(), because here the stream calls methods on its publisher.
struct Sess : RTMPSession {
    explicit Sess(bool forward) : RTMPSession(-1, nullptr) { source.kind = forward ? 3 : 0; }
};

}  // namespace

// What the registry tells the centre client, and what it answers it.
TEST(RegistryHub, CentreReportsFindsAndForwardOrders) {
    // The link is static and shared by all registries, so the old value is kept and put back at
    // the end.
    const rtmp_center_link keep = RTMPManager::center_link;
    RTMPManager::center_link = {&fake_verify, &fake_add, &fake_del, &fake_get};
    center_calls.clear();
    RTMPManager reg;
    FakeHub hub;
    reg.set_hub(&hub);
    Sess own(false), pulled(true), second(false), player(false);

    ASSERT_TRUE(reg.add_publisher("rtmp://h/live/a", &own, true));
    ASSERT_TRUE(reg.add_publisher("rtmp://h/live/b", &pulled, true));
    EXPECT_FALSE(reg.add_publisher("rtmp://h/live/a", &second, true));
    // a refused second publisher leaving is no stream-off
    reg.delete_publisher("rtmp://h/live/a", &second);
    // a player of a stream without publisher asks, once the centre is set
    ASSERT_TRUE(reg.add_player("rtmp://h/live/c", &player));
    center_verify_result = -1;
    ASSERT_TRUE(reg.add_player("rtmp://h/live/d", &player));
    center_verify_result = 0;
    ASSERT_TRUE(reg.add_player("rtmp://h/live/a", &player));
    // Three calls are expected for six requests. The refused publisher and its leave report
    // nothing, the player of live/d came while the centre was not set, and live/a already had a
    // publisher, so its player had nothing to ask for.
    EXPECT_EQ(center_calls, (Log{"on rtmp rtmp://h/live/a main", "on rtmp rtmp://h/live/b fwd",
                                 "find rtmp rtmp://h/live/c"}));

    std::deque<Ferrolite::center_task> list;
    // The return value is 1 although the list gets two entries, so it must not be read as the
    // list's length. Streams with players only are not listed.
    EXPECT_EQ(reg.get_publisher_urls(list), 1);
    std::sort(list.begin(), list.end(),
              [](const Ferrolite::center_task& x, const Ferrolite::center_task& y) { return x.task_url < y.task_url; });
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (Ferrolite::center_task{0, true, false, "rtmp://h/live/a", "rtmp", "", ""}));
    EXPECT_EQ(list[1], (Ferrolite::center_task{0, false, false, "rtmp://h/live/b", "rtmp", "", ""}));

    struct {
        const char* url;
        bool done;
    } orders[] = {
        {"rtmp://other/live/a", true},  // the host is no part of the key
        {"rtmp://h/live/c", false},     // players only
        {"rtmp://h/live/zz", false},    // no stream
    };
    for (const auto& o : orders) {
        // The log is emptied for each order, so the count below cannot pick up a line from the
        // order before.
        hub.log.clear();
        EXPECT_EQ(reg.exec_forward_task({0, false, false, o.url, "rtmp", "t:1935", ""}), o.done) << o.url;
        // The order named another host, yet the line carries the stream's own address, which shows
        // that the registry found it by path.
        EXPECT_EQ(count(hub.log, "forward rtmp://h/live/a to t:1935"), o.done ? 1u : 0u) << o.url;
    }

    center_calls.clear();
    reg.delete_publisher("rtmp://h/live/a", &own);
    reg.delete_publisher("rtmp://h/live/b", &pulled);
    // Each leave is reported with the same main or fwd mark as the arrival. live/a still has a
    // player at this point, so the report follows the publisher and not the deletion of the
    // stream.
    EXPECT_EQ(center_calls, (Log{"off rtmp rtmp://h/live/a main", "off rtmp rtmp://h/live/b fwd"}));
    reg.delete_player("rtmp://h/live/a", &player);
    reg.delete_player("rtmp://h/live/c", &player);
    reg.delete_player("rtmp://h/live/d", &player);
    EXPECT_EQ(reg.get_application_count(), 0u);
    RTMPManager::center_link = keep;
}

namespace {

// a socket-less publisher of another protocol's ingest (1 RTSP, 2 SRT)
struct Ingest : RTMPSession {
    explicit Ingest(int kind) : RTMPSession(0, nullptr) { source.kind = static_cast<uint8_t>(kind); }
};

// Input and result of the ingest end hook, which takes no arguments and so has to find them in a
// global. late_taken starts as true, so the later check for false also proves that the hook ran.
struct IngestEnd {
    RTMPManager* reg{nullptr};
    Log* log{nullptr};
    RTMPSession* leaving{nullptr};
    RTMPSession* late{nullptr};
    bool late_taken{true};
};
IngestEnd ingest_end;

// Runs inside reg.stop() and calls back into the same registry, as ending ingests would do. stop()
// therefore has to call it at a point where publishers can still be removed.
void end_ingests_of_the_test() {
    IngestEnd& e = ingest_end;
    e.log->push_back("ingests end");
    // the RTSP ingest leaves; the SRT one is still leaving on its own thread
    e.reg->delete_publisher("rtmp://h/live/rtsp", e.leaving);
    // The registry is already stopping, so this must be refused; otherwise a new stream would
    // appear behind the stop.
    e.late_taken = e.reg->add_publisher("rtmp://h/live/late", e.late, true);
}

}  // namespace

// Ingest threads feed their streams through socket-less publishers: the stop
// ends them before it deletes a stream, takes no new publisher meanwhile, and
// leaves a stream whose ingest is still there to that ingest's leave.
TEST(RegistryHub, StopEndsTheIngestsBeforeItDeletesTheStreams) {
    RTMPManager reg;
    FakeHub hub;
    reg.set_hub(&hub);
    Sess rtmp(false);
    Ingest rtsp(1), srt(2), late(1);
    ASSERT_TRUE(reg.add_publisher("rtmp://h/live/rtmp", &rtmp, true));
    ASSERT_TRUE(reg.add_publisher("rtmp://h/live/rtsp", &rtsp, true));
    ASSERT_TRUE(reg.add_publisher("rtmp://h/live/srt", &srt, true));
    // Filled before the hook is installed, because the hook uses these pointers without checking
    // them.
    ingest_end = {&reg, &hub.log, &rtsp, &late, true};
    void (*const keep)() = RTMPManager::ingest_end_hook;
    RTMPManager::ingest_end_hook = &end_ingests_of_the_test;
    reg.stop();
    RTMPManager::ingest_end_hook = keep;

    // Gives the position of a line in the log. A line that is absent gets the log's size, which
    // sorts after all real positions.
    const auto at = [&](const std::string& line) {
        return std::find(hub.log.begin(), hub.log.end(), line) - hub.log.begin();
    };
    ASSERT_EQ(count(hub.log, "ingests end"), 1u);
    // The RTSP stream goes during the hook, when its ingest leaves. The plain RTMP stream has no
    // ingest to wait for, and stop() deletes it itself afterwards.
    EXPECT_LT(at("ingests end"), at("delete rtmp://h/live/rtsp"));
    EXPECT_LT(at("delete rtmp://h/live/rtsp"), at("delete rtmp://h/live/rtmp"));
    EXPECT_FALSE(ingest_end.late_taken) << "a publisher taken during the stop";
    EXPECT_FALSE(reg.has_application("live/late"));
    EXPECT_FALSE(reg.has_application("live/rtmp"));
    EXPECT_EQ(count(hub.log, "delete rtmp://h/live/srt"), 0u) << "deleted under its ingest";
    // The SRT ingest leaves after stop() has returned, and that leave is what deletes its stream.
    // The registry must still accept it, and the stream must be deleted exactly once.
    EXPECT_TRUE(reg.delete_publisher("rtmp://h/live/srt", &srt));
    EXPECT_EQ(count(hub.log, "delete rtmp://h/live/srt"), 1u);
    EXPECT_EQ(reg.get_application_count(), 0u);
}
