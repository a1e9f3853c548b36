// The stream-id grammar, the authorisation path, registry keys and the
// registry's bookkeeping, and an encoder connection's receive cache.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "srt/srt_application.h"
#include "srt/srt_connection.h"
#include "srt/srt_manager.h"
#include "srt/srt_server.h"

namespace {

// Checks SRT ids, registry and connection buffers without a real link: the socket numbers used
// here are made up. Tables of stream ids go through split_srt_url, whose url and parameters then
// feed srt_auth_path. The registry tests put fake endpoints into a local SRTManager and push bytes
// through the SRTApplication that publisher and player share. The connection tests drive the
// buffer cache, the wait and the idle mark of SRTConnection directly. Config values are shared by
// the whole process, so a test that changes one puts the old value back.
struct IdCase {
    const char* streamid;
    bool parsed;
    const char* url;
    const char* role;
    const char* params;
    const char* auth_path;
};

TEST(SrtStreamId, GrammarAndAuthorisationPath) {
    // The field after the first comma is the only place a role is read from. In
    // "live/cam1,publisher" it has no key, so the role stays empty, and in "live/cam1,,m=player"
    // it is empty, so m=player becomes an ordinary parameter. The keys m, r and role all name the
    // role, which comes out in lower case.
    const IdCase cases[] = {
        {"live/cam1,m=publisher", true, "10.0.0.5:9000/live/cam1", "publisher", "", "/live/cam1"},
        {"/live/cam1,r=Player", true, "10.0.0.5:9000/live/cam1", "player", "", "/live/cam1"},
        {"192.0.2.7:9000/live/cam1,m=player,a=1,b=2", true, "192.0.2.7:9000/live/cam1", "player", "a=1&b=2",
         "/live/cam1?a=1&b=2"},
        {"live/cam1,role=PLAYER,a=1,b=2", true, "10.0.0.5:9000/live/cam1", "player", "a=1&b=2",
         "/live/cam1?a=1&b=2"},
        // the parser takes any role; the listener refuses it with its line
        {"live/cam1,m=publish", true, "10.0.0.5:9000/live/cam1", "publish", "", "/live/cam1"},
        {"live/cam1,publisher", true, "10.0.0.5:9000/live/cam1", "", "", "/live/cam1"},
        {"live/cam1,,m=player", true, "10.0.0.5:9000/live/cam1", "", "m=player", "/live/cam1?m=player"},
        {"live/cam1,m=player,", true, "10.0.0.5:9000/live/cam1", "player", "", "/live/cam1"},
        {"live/cam1", false, "", "", "", ""},
        {"live/cam1,", false, "", "", "", ""},
        {"cam1,m=player", false, "", "", "", ""},
        {"a/b/c/d,m=player", false, "", "", "", ""},
        {",m=player", false, "", "", "", ""},
        {"", false, "", "", "", ""},
        // names become keys, log text and hub streams
        {"live/..,m=player", false, "", "", "", ""},
        {"./cam1,m=player", false, "", "", "", ""},
        {"live/ca\x01m,m=player", false, "", "", "", ""},
        {"live/ca\\m,m=player", false, "", "", "", ""},
        {"live//cam1,m=player", false, "", "", "", ""},
        {"?lv/cam1,m=player", false, "", "", "", ""},
        {"live/cam1?a=1,m=player", false, "", "", "", ""},
        // nor is a relative-path word a host: the hub stream takes it
        {"../x/cam1,m=publisher", false, "", "", "", ""},
        {".:9000/x/cam1,m=publisher", false, "", "", "", ""},
        {"..:9000/live/cam1,m=player", false, "", "", "", ""},
        {"..a:9000/live/cam1,m=player", true, "..a:9000/live/cam1", "player", "", "/live/cam1"},
    };
    for (const IdCase& c : cases) {
        SCOPED_TRACE(c.streamid);
        std::string url, role, params;
        ASSERT_EQ(split_srt_url(c.streamid, "10.0.0.5", "9000", url, role, params), c.parsed);
        // The empty columns of a refused id are only fillers: what the outputs hold after a
        // refusal is not checked.
        if (!c.parsed) continue;
        EXPECT_EQ(url, c.url);
        EXPECT_EQ(role, c.role);
        EXPECT_EQ(params, c.params);
        // The authorisation path drops the host and adds "?" only when there are parameters, so
        // "a=1&b=2" gives "/live/cam1?a=1&b=2" and an empty string gives "/live/cam1".
        EXPECT_EQ(srt_auth_path(url, params), c.auth_path);
    }
}

TEST(SrtStreamId, RefusalNamesItsReason) {
    // These two lengths are the sides of the limit: a publisher's stream name of 255 characters
    // passes and one of 256 is refused.
    const std::string longest(255, 'n'), over(256, 'n');
    const std::pair<std::string, const char*> cases[] = {
        {"live/cam1", "no role"},
        {"", "no role"},
        {"cam1,m=player", "address must be [host:port/]app/stream"},
        {"a/b/c/d,m=player", "address must be [host:port/]app/stream"},
        {"../x/cam1,m=publisher", "bad host, app or stream name"},
        {"live/.,m=player", "bad host, app or stream name"},
        {"live/cam1?a=1,m=player", "bad host, app or stream name"},
        {"live/cam1,m=player", nullptr},
        // a publisher's name must fit a file under live/, as on every ingest
        {"live/" + longest + ",m=publisher", nullptr},
        {"live/" + over + ",m=publisher", "the stream name is too long for a file"},
        {"live/" + std::string(400, 'n') + ",m=Publisher", "the stream name is too long for a file"},
    };
    for (const auto& [id, why] : cases) {
        std::string url, role, params;
        // Starting from a text that no case expects shows that the parser writes the reason on
        // success too: an accepted id must turn it into null.
        const char* reason = "unset";
        // A null reason in the table also means the id is accepted, so one column gives both the
        // expected result and the expected text.
        EXPECT_EQ(split_srt_url(id, "10.0.0.5", "9000", url, role, params, &reason), why == nullptr) << id;
        EXPECT_STREQ(reason, why) << id;
    }
}

TEST(SrtStreamId, RefusedIdIsLoggedWithParametersMasked) {
    // The address and the role field stay readable, while later fields lose their value:
    // "token=secret" becomes "token=***" and the bare "x" becomes "***". A control byte turns into
    // "?", so it can't reach the log.
    const std::pair<const char*, const char*> cases[] = {
        {"live/s1,m=publish", "live/s1,m=publish"},
        {"live/s1,m=publish,token=secret,x", "live/s1,m=publish,token=***,***"},
        {"live/s1,m=bad\x01,k=v", "live/s1,m=bad?,k=***"},
        {"live/s1", "live/s1"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(mask_srt_streamid(in), out) << in;
}

TEST(SrtRegistry, ParsePathAndKeysOfRecordAndLive) {
    const struct {
        const char* url;
        bool ok;
        const char* key;
    } cases[] = {
        {"srt://10.0.0.5:9000/live/cam1", true, "live/cam1"},
        {"srt://10.0.0.5:9000/live/cam1?a=1", true, "live/cam1"},
        {"srt://10.0.0.5:9000", false, "10.0.0.5:9000"},
        {"rtmp://h/live/cam1", false, "rtmp://h/live/cam1"},
    };
    for (const auto& c : cases) {
        std::string key;
        EXPECT_EQ(SRTManager::srt_parse_path(c.url, key), c.ok) << c.url;
        EXPECT_EQ(key, c.key) << c.url;
    }
    // The application name rec is folded into live, so a publisher on rec/cam1 and a player on
    // live/cam1 share one key.
    EXPECT_EQ(SRTManager::stream_key("srt://10.0.0.5:9000/rec/cam1"), "live/cam1");
    EXPECT_EQ(SRTManager::stream_key("srt://10.0.0.5:9000/live/cam1"), "live/cam1");
}

// An endpoint without socket, as the hub's converter is.
class FakeSource : public SRTEndpoint {
public:
    explicit FakeSource(const std::string& url) { set_url(url); }
    std::string get_info(bool) override { return "fake(" + get_url(true) + ")"; }
};

// Stands in for a connected player and records each message it is handed, in order, so a test can
// see what the application let through.
class FakePlayer : public SRTEndpoint {
public:
    explicit FakePlayer(const std::string& url) {
        set_url(url);
        set_sock(12345);  // never used: handle_output is ours
    }
    std::string get_info(bool) override { return "player"; }
    // The bytes are copied with their length, so the record doesn't depend on the caller's buffer
    // or on a closing zero.
    void handle_output(const char* data, int len) override { got.emplace_back(data, static_cast<size_t>(len)); }
    std::vector<std::string> got;
};

TEST(SrtRegistry, DumpInfoWithNoStreams) {
    // A manager of its own, not the global srtManager, so the counts start from zero whatever
    // other tests have registered.
    SRTManager m;
    EXPECT_EQ(m.dump_info(),
              "------------------------------------ srt-manager ------------------------------------\r\n"
              "srt server socket count is : 0\r\n"
              "the application count: 0\r\n");
}

TEST(SrtRegistry, RecordPublisherMeetsLivePlayerAndKeyFramesGateConverterOutput) {
    SRTManager m;
    FakeSource source("10.0.0.5:9000/rec/cam1");
    // The test owns this player and deletes it at the end, after del_player has taken it out of
    // the registry.
    auto* player = new FakePlayer("10.0.0.5:9000/live/cam1");
    ASSERT_TRUE(m.add_player(player));  // before any publisher: it waits
    ASSERT_TRUE(m.add_publish(&source));
    // One application for two different urls: rec/cam1 and live/cam1 meet under the key live/cam1.
    EXPECT_EQ(m.get_all_application().size(), 1u);
    EXPECT_NE(m.dump_info().find("  url: live/cam1\r\n"), std::string::npos);

    SRTApplication* app = source.get_application();
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(player->get_application(), app);
    EXPECT_TRUE(app->is_rtmp());
    EXPECT_EQ(app->get_player_count(), 1);

    // The arguments are data, length, message type (8 for audio, 9 for video) and the key-frame
    // flag. "a" passes as audio, "b" is dropped, "c" opens the gate and "d" passes because it is
    // open, which leaves a, c, d.
    app->process_srt("a", 1, 8, false);  // audio passes
    app->process_srt("b", 1, 9, false);  // video waits for a key frame
    app->process_srt("c", 1, 9, true);
    app->process_srt("d", 1, 9, false);
    EXPECT_EQ(player->got, (std::vector<std::string>{"a", "c", "d"}));

    // a second publisher of the key is refused
    FakeSource other("10.0.0.5:9000/live/cam1");
    // The refusal goes by key, not by url: this source says live where the registered one says
    // rec.
    EXPECT_FALSE(m.add_publish(&other));
    EXPECT_EQ(other.get_application(), nullptr);

    // the publisher leaves, the player keeps the application and waits again
    EXPECT_TRUE(m.del_publish(&source));
    // A second removal finds nothing and returns false without disturbing the player that remains.
    EXPECT_FALSE(m.del_publish(&source));
    EXPECT_EQ(m.get_all_application().size(), 1u);
    // The application pointer still holds here because the player keeps the application alive. The
    // gate closed again when the publisher left, so this non-key frame is dropped and the count
    // stays at 3.
    app->process_srt("e", 1, 9, false);
    EXPECT_EQ(player->got.size(), 3u);

    EXPECT_TRUE(m.del_player(player));
    EXPECT_FALSE(m.del_player(player));
    // With publisher and player both gone the registry drops the application, so app must not be
    // used from here on.
    EXPECT_EQ(m.get_all_application().size(), 0u);
    delete player;
}

TEST(SrtRegistry, ListingFoldsMoreThanEightPlayers) {
    SRTManager m;
    std::vector<FakePlayer*> players;
    for (int i = 0; i < 9; ++i) {
        // Allocated with new and not deleted here: recycle frees these players, so a delete in the
        // test would free them twice.
        players.push_back(new FakePlayer("h:1/live/many"));
        ASSERT_TRUE(m.add_player(players.back()));
    }
    // Nine players are one more than the listing shows singly, so a single node with the total
    // stands for them all.
    std::deque<rtmp_node> nodes = m.get_all_session("live/many");
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].info, "srt-player(obj: all, size: 9)");
    // the registry still holds them: recycle releases the players with it
    m.recycle();
    EXPECT_EQ(m.get_all_application().size(), 0u);
}

// Fixes the cache size at 300, so the tests can expect exact buffer counts whatever the configured
// value is, and restores it even when an assertion ends the test early.
class CacheSize : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = Config::mSrtCacheSize;
        Config::mSrtCacheSize = 300;
    }
    void TearDown() override { Config::mSrtCacheSize = saved_; }
    int saved_{0};
};

TEST_F(CacheSize, AtMostCachePlusOneBuffersAndTheLastReturnedIsReusedFirst) {
    SRTConnection c;
    std::vector<cache_buffer*> out;
    // The loop ends when get_cache returns null at the limit. The bound of 400 below stops it from
    // allocating without end if that limit is ever lost.
    while (cache_buffer* b = c.get_cache()) {
        ASSERT_EQ(b->capacity, static_cast<uint32_t>(kSrtMessageSize));
        out.push_back(b);
        ASSERT_LE(out.size(), 400u);
    }
    // The limit is tested as one more than the setting: 300 gives 301 buffers, and the next
    // request gets null while they are all out.
    EXPECT_EQ(out.size(), 301u);
    EXPECT_EQ(c.buffer_count(), 301u);
    EXPECT_EQ(c.get_cache(), nullptr);

    // All 301 fit in the free list, so none is deleted and the pointers in out stay valid for the
    // checks below.
    for (cache_buffer* b : out) c.put_cache(b);
    // the free list keeps one more than the cache size, then deletes
    EXPECT_EQ(c.free_count(), 301u);
    cache_buffer* last = out.back();
    // Dirty values, to show that get_cache clears offset and length on a reused buffer: whoever
    // takes one may rely on both being 0.
    last->offset = 5;
    last->length = 9;
    cache_buffer* again = c.get_cache();
    EXPECT_EQ(again, last);
    EXPECT_EQ(again->offset, 0);
    EXPECT_EQ(again->length, 0);
    c.put_cache(again);
}

TEST_F(CacheSize, WithoutConversionBuffersGoBackAfterTheRelay) {
    SRTConnection c;
    // Far more rounds than the 301 buffers the cache allows: if handle_input kept even one per
    // round, get_cache would return null at i = 301.
    for (int i = 0; i < 2000; ++i) {
        cache_buffer* b = c.get_cache();
        ASSERT_NE(b, nullptr) << i;
        b->length = 10;
        c.handle_input(b);  // no application, not queueing: straight back
    }
    EXPECT_EQ(c.buffer_count(), 1u);
    std::deque<cache_buffer*> q;
    c.get_data(q);
    EXPECT_TRUE(q.empty());
}

// The conversion thread of an idle stream sleeps in wait_data: what ends
// the wait must do so long before its bound, and a wake that comes before
// the wait must not be lost (a stop asked just then would go unseen).
TEST(SrtConnection, ConversionWaitEndsOnDataOrWakeNotOnItsBound) {
    using clock = std::chrono::steady_clock;
    const auto bound = std::chrono::seconds(30);
    SRTConnection c;
    // Without this flag handle_input would put the buffer straight back, and the data round would
    // have nothing to wake the waiter or to collect.
    c.queueing.store(true);
    for (const char* what : {"data", "wake", "wake before the wait"}) {
        SCOPED_TRACE(what);
        const std::string kind = what;
        std::thread other;
        if (kind == "wake before the wait") {
            // Nobody is waiting yet, so the wake has to be remembered until wait_data is called.
            c.wake();
        } else {
            other = std::thread([&c, kind] {
                // The pause gives the main thread time to enter wait_data. If it is slower than
                // that, the round still ends, since an early wake or queued data counts too.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (kind == "wake") {
                    c.wake();
                    return;
                }
                cache_buffer* b = c.get_cache();
                b->length = 1;
                c.handle_input(b);
            });
        }
        const auto t0 = clock::now();
        c.wait_data(static_cast<int>(std::chrono::milliseconds(bound).count()));
        // A third of the bound, 10 s, leaves room for a slow machine yet still fails if the wait
        // ran its full 30 s.
        EXPECT_LT(clock::now() - t0, bound / 3);
        // Joined before the queue is read and before c can go away, since the thread uses c by
        // reference.
        if (other.joinable()) other.join();
        std::deque<cache_buffer*> q;
        c.get_data(q);
        EXPECT_EQ(q.size(), kind == "data" ? 1u : 0u);
        // The connection is reused by the next round, so the buffers go back and the queue is left
        // empty: leftover data would end the next wait at once.
        for (cache_buffer* b : q) c.put_cache(b);
    }
}

TEST(SrtConnection, IdleRuleMarksOnlyAPublisherThatSentNothing) {
    const int saved = Config::mSrtIdle;
    const struct {
        const char* what;
        bool player;
        int sock;
        int idle;
        bool touched;
        bool marked;
    } cases[] = {
        {"silent publisher", false, 7, 1, false, true},
        {"publisher that just sent", false, 7, 1, true, false},
        {"player", true, 7, 1, false, false},
        {"no socket", false, -1, 1, false, false},
        {"limit 0", false, 7, 0, false, false},
    };
    std::vector<std::unique_ptr<SRTConnection>> conns;
    for (const auto& k : cases) {
        conns.push_back(std::make_unique<SRTConnection>());
        conns.back()->set_player(k.player);
        conns.back()->set_sock(k.sock);
    }
    // All connections are created before this one sleep, so each has been silent for longer than
    // the limit of 1 when its turn comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (size_t i = 0; i < conns.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        Config::mSrtIdle = cases[i].idle;
        if (cases[i].touched) conns[i]->touch();
        // Silence alone sets no mark: it appears only once max_idle has compared the time with the
        // limit, so max_idle has to be called regularly.
        EXPECT_FALSE(conns[i]->idle_expired());
        conns[i]->max_idle();
        EXPECT_EQ(conns[i]->idle_expired(), cases[i].marked);
    }
    Config::mSrtIdle = saved;
}

TEST(SrtConnection, InfoAndNatAddress) {
    SRTConnection c;
    c.set_url("10.0.0.5:9000/live/cam1");
    EXPECT_EQ(c.get_url(false), "10.0.0.5:9000/live/cam1");
    // The object's address differs from run to run, so only the text around it is compared; rfind
    // with position 0 is a test for the prefix.
    EXPECT_EQ(c.get_info(false).rfind("srt-live(obj: 0x", 0), 0u);
    EXPECT_NE(c.get_info(false).find(", url: srt://10.0.0.5:9000/live/cam1)"), std::string::npos);
    const std::string saved = Config::mNatSrt;
    Config::mNatSrt = "192.0.2.7:9000";
    EXPECT_EQ(c.get_url(true), "srt://192.0.2.7:9000/live/cam1");
    Config::mNatSrt = saved;
}

}  // namespace
