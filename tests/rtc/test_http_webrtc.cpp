/*
 * Checks how WHIP publishers and WHEP players enter the session registry and leave it: by
 * deletion, by silence or for want of ICE. The helpers build an endpoint from a transport and a
 * checked offer; add_publish or add_player then places it and writes the answer. A publisher has
 * to be placed first, because a player is matched against the stream it sends. An endpoint placed
 * with rtc_place::ok belongs to the registry, while a refused one is still the test's to delete.
 * Other tests work directly on the table of sessions without ICE, the session URL and the texts
 * explaining a codec mismatch.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/platform.h"
#include "http/http_manager.h"
#include "rooms/rtc_manager.h"
#include "rtc/http_webrtc.h"
#include "rtc/rtc_transport.h"
#include "rtmp/rtmp_manager.h"
#include "tests/support/scratch.h"

namespace {

// The path starts at the source directory compiled in as LUMEN_SOURCE_DIR, so the tests find their
// offers from whatever directory they are run in.
std::string fixture(const std::string& name) {
    return scratch::read_file(std::string(LUMEN_SOURCE_DIR) + "/tests/rtc/fixtures/" + name);
}

// Replaces the first occurrence of `from`.
std::string edit(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    // Text without `from` comes back unchanged and nothing fails here, so a caller has to be sure
    // that its fixture holds the words it replaces.
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The transport comes back as a raw pointer for an endpoint to hold. The best IP is set by hand to
// loopback.
RtcTransport* transport(const char* user) {
    auto* t = new RtcTransport();
    t->setOffer(true);
    t->setUser(user);
    t->setBestIP("127.0.0.1");
    return t;
}

// Goes through the steps in the order an endpoint needs them: a transport, then the fingerprint
// that check_offer reads out of the offer, then init. EXPECT is used because the ASSERT macros
// return without a value and do not compile in a function that returns a pointer. The caller owns
// the result until add_publish answers ok.
WebRtcWhipEndpoint* publisher(const std::string& offer) {
    auto* e = new WebRtcWhipEndpoint();
    e->transport = transport("whip");
    std::string fp;
    EXPECT_EQ(rtc_sdp::check_offer(offer, fp), 0);
    e->fingerprint = fp;
    EXPECT_TRUE(e->init("live", "cam1", offer));
    return e;
}

// Follows the same steps as publisher(), but init gets no app or name: the stream is named by the
// URL given to add_player. Whether the offer suits the stream is also settled there, so init is
// expected to succeed even for an offer with no codec in common.
WebRtcWhepEndpoint* player(const std::string& offer) {
    auto* e = new WebRtcWhepEndpoint();
    e->transport = transport("whep");
    std::string fp;
    EXPECT_EQ(rtc_sdp::check_offer(offer, fp), 0);
    e->fingerprint = fp;
    EXPECT_TRUE(e->init("", offer));
    return e;
}

// Gives each test its own HTTPManager, as gtest builds a new fixture object per test. The RTC
// manager and the port range in Config are shared by the whole process, so they are started or
// saved in SetUp and stopped or put back in TearDown.
class WebRtcRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(rtcManager.start(), "");
        lo = Config::mRtpMinPort;
        hi = Config::mRtpMaxPort;
    }
    void TearDown() override {
        // Sessions left over by a test end first, while the RTC manager they were set up under is
        // still running. This is why tests need not delete what they placed.
        m.webrtc_stop_all();
        rtcManager.stop();
        Config::mRtpMinPort = lo;
        Config::mRtpMaxPort = hi;
    }
    HTTPManager m;
    // The port range as it was before the test, for tests that change it.
    uint16_t lo{0}, hi{0};
    const std::string url = "webrtc://127.0.0.1:8080/live/cam1";
};

}  // namespace

// App and name are percent-encoded, since a bare & in "a&b" would split the query: it becomes
// a%26b, and "c d/e" becomes c%20d%2Fe. The host is copied as given, with its port or IPv6
// brackets. Without a host the result is a path alone, and the TLS flag then makes no difference.
TEST(WebRtcUrl, Forms) {
    struct Case {
        bool whip, tls;
        const char* host;
        const char* app;
        const char* name;
        const char* want;
    } cases[] = {
        {true, false, "h:8080", "live", "cam1", "http://h:8080/whip/v1?app=live&name=cam1&id=42"},
        {false, true, "h", "live", "cam1", "https://h/whep/v1?app=live&name=cam1&id=42"},
        {true, false, "[::1]:80", "a&b", "c d/e", "http://[::1]:80/whip/v1?app=a%26b&name=c%20d%2Fe&id=42"},
        {true, true, "", "live", "x", "/whip/v1?app=live&name=x&id=42"},
    };
    for (const Case& c : cases) EXPECT_EQ(webrtc_url(c.whip, c.tls, c.host, c.app, c.name, 42), c.want) << c.want;
}

TEST_F(WebRtcRegistry, PublishPlayAndDelete) {
    const std::string whip = fixture("chromium_offer_whip.sdp"), whep = fixture("chromium_offer_whep.sdp");
    std::string answer;
    WebRtcWhepEndpoint* early = player(whep);
    // A player cannot wait for a stream that is not there yet: it is refused, and the endpoint
    // stays with the test, which deletes it.
    EXPECT_EQ(m.add_player(url, early, answer), rtc_place::no_stream);
    delete early;

    WebRtcWhipEndpoint* pub = publisher(whip);
    ASSERT_EQ(m.add_publish(url, pub, answer), rtc_place::ok);
    // The peer needs the server's certificate fingerprint from the answer to check the DTLS
    // handshake.
    EXPECT_NE(answer.find("a=fingerprint:sha-256 "), std::string::npos);
    EXPECT_GT(pub->id, 0);
    // another host, same app and name: the same stream
    WebRtcWhipEndpoint* second = publisher(whip);
    EXPECT_EQ(m.add_publish("webrtc://other/live/cam1", second, answer), rtc_place::exists);
    delete second;
    // The stream's key is app and name joined by a semicolon, with no host in it. The application
    // list gives the URL of the first publish, so the refused second one has left no trace in
    // either list.
    EXPECT_EQ(m.get_whip_list(), std::deque<std::string>{"live;cam1"});
    EXPECT_EQ(m.get_all_application(), std::deque<std::string>{url});
    EXPECT_TRUE(m.has_publish("webrtc://x/live/cam1"));

    WebRtcWhepEndpoint* p1 = player(whep);
    WebRtcWhepEndpoint* p2 = player(whep);
    ASSERT_EQ(m.add_player(url, p1, answer), rtc_place::ok);
    // Towards a player the server sends media and takes none, and the answer has to say so.
    EXPECT_NE(answer.find("a=sendonly"), std::string::npos) << answer;
    ASSERT_EQ(m.add_player(url, p2, answer), rtc_place::ok);
    EXPECT_NE(p1->id, p2->id);
    EXPECT_NE(p1->id, pub->id);
    // A player gets no RTP server of its own but shares the publisher's, and with it the stream's
    // media port.
    EXPECT_EQ(p1->transport->rtpServer(), pub->transport->rtpServer());

    // ids of the wrong kind or stream find nothing
    EXPECT_FALSE(m.del_player(url, pub->id));
    EXPECT_FALSE(m.del_publish(url, p1->id));
    EXPECT_FALSE(m.del_publish("webrtc://h/live/other", pub->id));
    // The id is copied because p1 is gone after the deletion, and the second del_player still
    // needs it to show that a used id finds nothing.
    const int64_t p1_id = p1->id;
    EXPECT_TRUE(m.del_player(url, p1_id));  // deletes p1
    EXPECT_FALSE(m.del_player(url, p1_id));
    whip_app_info info = m.get_all_session(url);
    ASSERT_NE(info.application, nullptr);
    const uint16_t port = info.application->media_port();
    EXPECT_NE(port, 0);
    // The id is read before the call, which deletes the publisher and then leaves both pub and p2
    // dangling. Neither may be touched below.
    EXPECT_TRUE(m.del_publish(url, pub->id));  // takes p2 along
    EXPECT_EQ(m.get_publish_count(), 0);
    EXPECT_EQ(m.get_all_session(url).application, nullptr);
    // Publishers and players share this one id table, so a player forgotten when its publisher
    // went would show up here.
    EXPECT_TRUE(m.m_rtcIds.empty());
}

// Silence is counted from the transport's last activity. The player is not deleted by itself here;
// an empty id table at the end shows that it went with the stream.
TEST_F(WebRtcRegistry, SilencedPublisherEndsWithItsPlayers) {
    std::string answer;
    WebRtcWhipEndpoint* pub = publisher(fixture("chromium_offer_whip.sdp"));
    ASSERT_EQ(m.add_publish(url, pub, answer), rtc_place::ok);
    WebRtcWhepEndpoint* p = player(fixture("chromium_offer_whep.sdp"));
    ASSERT_EQ(m.add_player(url, p, answer), rtc_place::ok);
    const int64_t born = static_cast<int64_t>(pub->transport->lastActive());
    // The limit is exclusive: silence of exactly kEndpointSilenceMs still keeps the session, and
    // only more than that ends it.
    m.webrtc_time_loop(born + kEndpointSilenceMs);
    EXPECT_EQ(m.get_publish_count(), 1);
    m.webrtc_time_loop(born + kEndpointSilenceMs + 1000);
    EXPECT_EQ(m.get_publish_count(), 0);
    EXPECT_TRUE(m.m_rtcIds.empty());
}

namespace {
// setClock is given a plain function, which cannot carry state, so the faked time has to be a
// global. A test sets it before any transport reads it.
uint64_t g_fake_now = 0;
uint64_t fake_clock() { return g_fake_now; }
}  // namespace

TEST_F(WebRtcRegistry, SilentPlayerGoesAloneAndItsPortStays) {
    std::string answer;
    WebRtcWhipEndpoint* pub = publisher(fixture("chromium_offer_whip.sdp"));
    ASSERT_EQ(m.add_publish(url, pub, answer), rtc_place::ok);
    WebRtcWhepEndpoint* quiet = player(fixture("chromium_offer_whep.sdp"));
    ASSERT_EQ(m.add_player(url, quiet, answer), rtc_place::ok);
    WebRtcWhepEndpoint* heard = player(fixture("chromium_offer_whep.sdp"));
    ASSERT_EQ(m.add_player(url, heard, answer), rtc_place::ok);
    // Taken now so that the player can be looked up by id after the sweep, without going through a
    // pointer that might be stale.
    const int64_t heard_id = heard->id;
    // the publisher and one player hear from their peers 20 s later
    const int64_t later = static_cast<int64_t>(quiet->transport->lastActive()) + 20000;
    g_fake_now = static_cast<uint64_t>(later);
    // The clock is swapped before touch(), so that the activity is recorded at the faked time. At
    // the sweep at later + 100 these two have been silent for 100 ms, while the quiet player has
    // been silent for 20100 ms and is ended.
    for (RtcTransport* t : {pub->transport, heard->transport}) {
        t->setClock(&fake_clock);
        t->touch();
    }
    m.webrtc_time_loop(later + 100);
    ASSERT_EQ(m.get_publish_count(), 1);
    EXPECT_EQ(m.m_rtcIds.size(), 2u);  // the publisher and the heard player
    HttpWebRtcApplication* app = m.get_all_session(url).application;
    ASSERT_NE(app, nullptr);
    EXPECT_NE(app->media_port(), 0);
    EXPECT_NE(app->find_player(heard_id), nullptr);
    // One millisecond past the limit, counted from the touch at `later`: now the publisher has
    // been silent too long as well, and the stream ends.
    m.webrtc_time_loop(later + kEndpointSilenceMs + 1);
    EXPECT_EQ(m.get_publish_count(), 0);
}

TEST_F(WebRtcRegistry, NoMediaPortRegistersNothing) {
    // Equal bounds leave no port to pick, so add_publish has to fail with no_port and undo
    // whatever it had begun: no stream and no id may remain. TearDown puts the old range back.
    Config::mRtpMinPort = 40000;
    Config::mRtpMaxPort = 40000;  // no range at all
    std::string answer;
    WebRtcWhipEndpoint* pub = publisher(fixture("chromium_offer_whip.sdp"));
    EXPECT_EQ(m.add_publish(url, pub, answer), rtc_place::no_port);
    delete pub;
    EXPECT_EQ(m.get_publish_count(), 0);
    EXPECT_TRUE(m.m_rtcIds.empty());
}

TEST_F(WebRtcRegistry, OffersWithNothingToTake) {
    const std::string whip = fixture("chromium_offer_whip.sdp");
    // no opus and no VP8 in the publisher's offer
    std::string bare = edit(edit(whip, "opus/48000/2", "oqus/48000/2"), "VP8/90000", "VQ8/90000");
    {
        // No transport is set: init settles the codecs from the offer text alone. With neither
        // Opus nor VP8 left to take, it refuses.
        WebRtcWhipEndpoint e;
        EXPECT_FALSE(e.init("live", "cam1", bare));
    }
    std::string answer;
    WebRtcWhipEndpoint* pub = publisher(whip);
    ASSERT_EQ(m.add_publish(url, pub, answer), rtc_place::ok);
    // a player offering neither of the publisher's formats
    std::string whep = fixture("chromium_offer_whep.sdp");
    std::string none = whep;
    for (const char* codec : {"opus/48000/2", "VP8/90000"}) {
        // Each round overwrites the first letter of one match, so "VP8/90000" becomes "ZP8/90000"
        // and is not found again. That ends the loop, and the offer keeps its length.
        for (size_t at; (at = none.find(codec)) != std::string::npos;) none[at] = 'Z';
    }
    WebRtcWhepEndpoint* p = player(none);
    EXPECT_EQ(m.add_player(url, p, answer), rtc_place::bad_sdp);
    // A refused player has already lost its transport, so what is left to delete is the endpoint
    // itself.
    EXPECT_EQ(p->transport, nullptr);
    delete p;
    EXPECT_EQ(m.m_rtcIds.size(), 1u);
}

namespace {
// A peer address to complete ICE with. sockaddr_storage has room for either address family, and
// port and address are stored in network byte order.
sockaddr_storage loopback_peer() {
    sockaddr_storage a{};
    auto& in = reinterpret_cast<sockaddr_in&>(a);
    in.sin_family = AF_INET;
    in.sin_port = htons(40000);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}
}  // namespace

TEST(UnconnectedSessions, EachSourceHoldsAFewUntilIceOrTheirEnd) {
    UnconnectedSessions table;
    std::deque<std::unique_ptr<RtcTransport>> ts;
    // The table is handed raw pointers, so `ts` keeps every transport alive until the test ends,
    // refused ones included.
    auto fresh = [&] { return ts.emplace_back(new RtcTransport()).get(); };
    std::deque<RtcTransport*> mine;
    for (size_t i = 0; i < kUnconnectedPerSource; ++i) {
        mine.push_back(fresh());
        ASSERT_TRUE(table.take("10.0.0.1", mine.back()));
    }
    RtcTransport* refused = fresh();
    EXPECT_FALSE(table.take("10.0.0.1", refused));
    EXPECT_TRUE(table.take("10.0.0.2", fresh()));
    // The refused transport is not listed: there are kUnconnectedPerSource entries from the first
    // source and one from the second.
    EXPECT_EQ(table.listed(), kUnconnectedPerSource + 1);
    // a peer past ICE no longer counts, though still listed
    mine[0]->onIceCompleted(false, loopback_peer());
    EXPECT_TRUE(table.take("10.0.0.1", refused));
    EXPECT_FALSE(table.take("10.0.0.1", fresh()));
    // a session that ends gives its place back
    table.leave("10.0.0.1", mine[1]);
    EXPECT_TRUE(table.take("10.0.0.1", fresh()));
    table.leave("10.0.0.9", mine[2]);  // not listed there: nothing changes
    // The sum: kUnconnectedPerSource + 1 from before, one more when `refused` got in, one less for
    // mine[1] and one more for its successor. Refused transports and the wrong-source leave add
    // and remove nothing.
    EXPECT_EQ(table.listed(), kUnconnectedPerSource + 2);
}

// An IPv6 host commonly has a whole /64 to pick addresses from, so counting single addresses would
// give it a new allowance with each one. An IPv4 address mapped into IPv6 has to count as the
// plain IPv4 address, or one host would be counted as two sources.
TEST(UnconnectedSessions, PendingSourceIsTheAddressOrItsSlash64) {
    const struct {
        const char* address;
        const char* source;
    } cases[] = {
        {"10.1.2.3", "10.1.2.3"},
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"2001:db8:1:2::5", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::5", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
    };
    for (const auto& c : cases) {
        sockaddr_storage a{};
        if (inet_pton(AF_INET, c.address, &reinterpret_cast<sockaddr_in&>(a).sin_addr) == 1) {
            a.ss_family = AF_INET;
        } else {
            ASSERT_EQ(inet_pton(AF_INET6, c.address, &reinterpret_cast<sockaddr_in6&>(a).sin6_addr), 1) << c.address;
            a.ss_family = AF_INET6;
        }
        EXPECT_EQ(pending_source(a), c.source) << c.address;
    }
}

TEST(UnconnectedSessions, PortHoldersTakeAShareAndAFreshSourceMakesRoom) {
    UnconnectedSessions table;
    std::deque<std::unique_ptr<RtcTransport>> ts;
    auto fresh = [&] { return ts.emplace_back(new RtcTransport()).get(); };
    // At most three waiting sessions for one source, and at most four port holders over all
    // sources together.
    const UnconnectedSessions::bounds b{3, 4};
    bool made = false;
    std::deque<RtcTransport*> a, bb;
    for (int i = 0; i < 3; ++i) {
        a.push_back(fresh());
        ASSERT_TRUE(table.take("a", a.back(), true, b, made));
        EXPECT_FALSE(made);
    }
    bb.push_back(fresh());
    ASSERT_TRUE(table.take("b", bb.back(), true, b, made));
    EXPECT_FALSE(made);
    // the share is taken: the heaviest source makes no room for itself...
    EXPECT_FALSE(table.take("a", fresh(), true, b, made));
    // ...but a lighter one ends the heaviest's oldest
    bb.push_back(fresh());
    ASSERT_TRUE(table.take("b", bb.back(), true, b, made));
    EXPECT_TRUE(made);
    // The table only marks a session as ended. It stays listed until its owner deletes it and
    // calls leave.
    EXPECT_TRUE(table.ended("a", a[0]));
    EXPECT_FALSE(table.ended("a", a[1]));
    // a and b hold two each: a fresh source ends the one that came first
    ASSERT_TRUE(table.take("c", fresh(), true, b, made));
    EXPECT_TRUE(made);
    EXPECT_TRUE(table.ended("a", a[1]));
    EXPECT_FALSE(table.ended("b", bb[0]));
    // b holds as many as any: refused; c, lighter, ends b's oldest
    EXPECT_FALSE(table.take("b", fresh(), true, b, made));
    ASSERT_TRUE(table.take("c", fresh(), true, b, made));
    EXPECT_TRUE(made);
    EXPECT_TRUE(table.ended("b", bb[0]));
    EXPECT_FALSE(table.take("c", fresh(), true, b, made));
    // sessions holding no port count against their source's bound alone
    ASSERT_TRUE(table.take("c", fresh(), false, b, made));
    EXPECT_FALSE(made);
    EXPECT_FALSE(table.take("c", fresh(), false, b, made));
    // a peer past ICE gives its share back
    bb[1]->onIceCompleted(false, loopback_peer());
    ASSERT_TRUE(table.take("b", fresh(), true, b, made));
    EXPECT_FALSE(made);
    // an ended session leaves with its deletion
    table.leave("a", a[0]);
    EXPECT_FALSE(table.ended("a", a[0]));
    // Three were listed for each of a, b and c, ended ones included, which makes nine, and the
    // leave of a[0] takes one away.
    EXPECT_EQ(table.listed(), 8u);
}

TEST_F(WebRtcRegistry, SessionEndedToMakeRoomEndsBeforeItsDeadline) {
    std::string answer;
    WebRtcWhipEndpoint* pub = publisher(fixture("chromium_offer_whip.sdp"));
    // The endpoint has to carry the same source it was entered under, so that its entry can be
    // found again when the endpoint is deleted.
    pub->source = "10.9.9.1";
    const UnconnectedSessions::bounds one{1, 1};
    bool made = false;
    // This is the process-wide table, not a local one. Bounds of one and one make the next port
    // holder from another source push this one out.
    ASSERT_TRUE(webrtc_unconnected().take(pub->source, pub->transport, true, one, made));
    ASSERT_EQ(m.add_publish(url, pub, answer), rtc_place::ok);
    // One millisecond after birth the session is far from its deadline, and without the mark the
    // sweep leaves it alone. The same call with the same time ends it further down, so the mark
    // alone makes the difference.
    m.webrtc_end_unconnected(pub->born + 1);
    ASSERT_EQ(m.get_publish_count(), 1);
    RtcTransport other;
    ASSERT_TRUE(webrtc_unconnected().take("10.9.9.2", &other, true, one, made));
    EXPECT_TRUE(made);
    m.webrtc_end_unconnected(pub->born + 1);
    EXPECT_EQ(m.get_publish_count(), 0);
    EXPECT_TRUE(m.m_rtcIds.empty());
    // `other` lives on the stack while the table outlives the test, so its entry has to go before
    // the function returns. That nothing is listed then shows that the publisher's entry left with
    // its deletion.
    webrtc_unconnected().leave("10.9.9.2", &other);
    EXPECT_EQ(webrtc_unconnected().listed(), 0u);
}

TEST_F(WebRtcRegistry, PeersWithoutIceEndAtTheirDeadline) {
    std::string answer;
    WebRtcWhipEndpoint* pub = publisher(fixture("chromium_offer_whip.sdp"));
    ASSERT_EQ(m.add_publish(url, pub, answer), rtc_place::ok);
    WebRtcWhepEndpoint* idle = player(fixture("chromium_offer_whep.sdp"));
    ASSERT_EQ(m.add_player(url, idle, answer), rtc_place::ok);
    WebRtcWhepEndpoint* joined = player(fixture("chromium_offer_whep.sdp"));
    ASSERT_EQ(m.add_player(url, joined, answer), rtc_place::ok);
    const int64_t joined_id = joined->id;
    pub->transport->onIceCompleted(false, loopback_peer());
    joined->transport->onIceCompleted(false, loopback_peer());
    // Kept as a value because the sweep below deletes `idle`. The deadline itself is still in
    // time; the session ends one millisecond later.
    const int64_t deadline = idle->born + kUnconnectedMs;
    m.webrtc_end_unconnected(deadline);
    EXPECT_EQ(m.m_rtcIds.size(), 3u);
    // only the player without ICE goes; the inactivity pass had left it
    m.webrtc_end_unconnected(deadline + 1);
    ASSERT_EQ(m.get_publish_count(), 1);
    EXPECT_EQ(m.m_rtcIds.size(), 2u);
    EXPECT_NE(m.get_all_session(url).application->find_player(joined_id), nullptr);

    // a publisher without ICE takes its stream, port and players along
    const std::string url2 = "webrtc://127.0.0.1:8080/live/cam2";
    WebRtcWhipEndpoint* silent_pub = publisher(fixture("chromium_offer_whip.sdp"));
    ASSERT_EQ(m.add_publish(url2, silent_pub, answer), rtc_place::ok);
    WebRtcWhepEndpoint* follower = player(fixture("chromium_offer_whep.sdp"));
    ASSERT_EQ(m.add_player(url2, follower, answer), rtc_place::ok);
    // This player is past ICE and has no deadline of its own any more, so only the end of its
    // publisher can take it away.
    follower->transport->onIceCompleted(false, loopback_peer());
    m.webrtc_end_unconnected(silent_pub->born + kUnconnectedMs + 1);
    EXPECT_EQ(m.get_publish_count(), 1);
    EXPECT_EQ(m.get_all_session(url2).application, nullptr);
    // The two ids left are the first publisher and its joined player, which are past ICE and
    // outlast this later sweep.
    EXPECT_EQ(m.m_rtcIds.size(), 2u);
}

namespace {
// An offer as a browser writes it, one section per kind given; "" leaves
// the kind out. mid=false drops the sections' mid lines.
std::string small_offer(const std::vector<std::string>& audio, const std::vector<std::string>& video, bool mid = true) {
    std::string out = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n";
    // Counts the sections written, not the kinds, so a video section standing alone gets mid 0.
    // The BUNDLE line names 0 and 1 regardless.
    int n = 0;
    for (const auto& [kind, maps] : {std::pair{"audio", audio}, std::pair{"video", video}}) {
        if (maps.empty()) continue;
        std::string pts;
        // The payload type is the text before the first space: "111 opus/48000/2" adds " 111" to
        // the m= line.
        for (const std::string& m : maps) pts += " " + m.substr(0, m.find(' '));
        out += std::string("m=") + kind + " 9 UDP/TLS/RTP/SAVPF" + pts + "\r\nc=IN IP4 0.0.0.0\r\n";
        out += "a=ice-ufrag:w1x2\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n";
        out += "a=fingerprint:sha-256 " + std::string(95, 'A') + "\r\na=setup:actpass\r\n";
        if (mid) out += "a=mid:" + std::to_string(n) + "\r\n";
        out += "a=sendrecv\r\na=rtcp-mux\r\n";
        for (const std::string& m : maps) out += "a=rtpmap:" + m + "\r\n";
        ++n;
    }
    return out;
}

struct CodecConfig {
    // The members copy the configured codecs before the body overwrites them. The destructor puts
    // them back, also when an ASSERT leaves the test early, so later tests see their own
    // configuration.
    CodecConfig() : audio(Config::mRtcACodec), video(Config::mRtcVCodec) {
        Config::mRtcACodec = "opus";
        Config::mRtcVCodec = "vp8";
    }
    ~CodecConfig() {
        Config::mRtcACodec = audio;
        Config::mRtcVCodec = video;
    }
    std::string audio, video;
};

}  // namespace

// One codec in common is enough to be taken, and `miss` then still names the kind that found none.
// Helper formats such as rtx, red, ulpfec, CN and telephone-event are not codecs to choose from:
// they are left out of the offered names, and an offer of rtx alone counts as "nothing". A kind
// with no section in the offer is not complained about.
TEST(WebRtcOffer, WhipRefusalsAndMissesSayWhatWasOfferedAndConfigured) {
    CodecConfig codecs;
    const std::vector<std::string> opus{"111 opus/48000/2"}, pcmu{"0 PCMU/8000"}, vp8{"96 VP8/90000"};
    struct Case {
        std::string offer;
        bool taken;
        const char* miss;
    } cases[] = {
        {small_offer(opus, vp8), true, ""},
        {small_offer(opus, {"102 H264/90000", "103 rtx/90000", "118 red/90000", "120 ulpfec/90000"}), true,
         "no video codec in common: offered H264, configured vp8"},
        {small_offer({"0 PCMU/8000", "13 CN/8000", "126 telephone-event/8000"}, vp8), true,
         "no audio codec in common: offered PCMU, configured opus"},
        {small_offer(pcmu, {"97 H265/90000", "98 VP9/90000"}), false,
         "no audio codec in common: offered PCMU, configured opus; "
         "no video codec in common: offered H265,VP9, configured vp8"},
        {small_offer({}, {"100 rtx/90000"}), false, "no video codec in common: offered nothing, configured vp8"},
        {small_offer({}, vp8, false), false, "the video section has no mid"},
        {"hello", false, "offer does not parse"},
    };
    for (const Case& c : cases) {
        WebRtcWhipEndpoint e;
        EXPECT_EQ(e.init("live", "cam1", c.offer), c.taken) << c.miss;
        EXPECT_EQ(e.miss, c.miss);
    }
}

TEST_F(WebRtcRegistry, WhepMissesSayWhatTheStreamSends) {
    // Set before the publisher is built, because its init picks the codecs from this
    // configuration.
    CodecConfig codecs;
    std::string answer;
    WebRtcWhipEndpoint* pub = publisher(fixture("chromium_offer_whip.sdp"));
    ASSERT_EQ(m.add_publish(url, pub, answer), rtc_place::ok);
    const std::vector<std::string> opus{"111 opus/48000/2"};
    // Unlike the WHIP texts, these name what the stream sends, not what is configured. A player
    // with only Opus in common is placed and gets audio alone; with nothing in common it is
    // refused as bad_sdp.
    struct Case {
        std::string offer;
        rtc_place place;
        const char* miss;
    } cases[] = {
        {small_offer(opus, {"96 VP8/90000"}), rtc_place::ok, ""},
        {small_offer(opus, {"102 H264/90000"}), rtc_place::ok,
         "no video codec in common: offered H264, the stream sends VP8"},
        {small_offer({"0 PCMU/8000"}, {"102 H264/90000"}), rtc_place::bad_sdp,
         "no audio codec in common: offered PCMU, the stream sends opus; "
         "no video codec in common: offered H264, the stream sends VP8"},
    };
    for (const Case& c : cases) {
        WebRtcWhepEndpoint* p = player(c.offer);
        EXPECT_EQ(m.add_player(url, p, answer), c.place) << c.miss;
        EXPECT_EQ(p->miss, c.miss);
        // Placed players belong to the registry and end in TearDown; deleting them here would free
        // them twice.
        if (c.place != rtc_place::ok) delete p;
    }
}
