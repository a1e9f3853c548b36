/*
 * Checks how forwarding rules get from policy.xml or setPolicy to the streams they apply to. One
 * group writes a file, loads it through rtmpManager and reads the normalised rules back as two
 * maps, one for single streams and one for applications. filter_loopback is run on its own to show
 * how targets that lead back to this server are dropped. The later tests publish a live stream and
 * watch its application queue, start and keep forwards. The rules live in the shared manager, so
 * tests that set them put an empty policy back before they end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <string>

#include "../core/helpers_support.h"
#include "tests/hub/hub_test_util.h"
#include "core/config.h"
#include "net/address.h"
#include "rtmp/center_link.h"
#include "rtmp/rtmp_manager.h"
#include "rtmp/rtmp_policy.h"

namespace {

using rule_map = RTMPManager::rule_map;

// Runs the loader on a policy.xml in a temporary working directory.
class PolicyLoad : public ::testing::Test {
protected:
    void SetUp() override {
        Config::mRtmpPort = 1935;
        Config::mNatRtmp.clear();
        Config::mCenterRtmp.clear();
        char buf[4096] = {0};
        ASSERT_NE(getcwd(buf, sizeof(buf)), nullptr);
        old_cwd = buf;
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }
    // Leaves the temporary directory before dir is destroyed, then swaps in empty maps so that no
    // rule reaches a later test.
    void TearDown() override {
        (void)!chdir(old_cwd.c_str());
        rule_map none_u, none_v;
        rtmpManager.setPolicy(none_u, none_v);
        Config::mRtmpPort = 1935;
    }
    // getPolicy does not overwrite an entry the caller already has, so a test that wants just the
    // loaded rules passes empty maps.
    void load(const std::string& xml, rule_map& urls, rule_map& vhosts) {
        test_support::put_file("policy.xml", xml);
        rtmpManager.loadConfig();
        rtmpManager.getPolicy(urls, vhosts);
    }
    static std::string targets(const rtmp_vhost& r) {
        std::string s;
        for (const auto& f : r.forwards) s += (s.empty() ? "" : ",") + f.url + (f.rtmps ? "+s" : "") + "|" + f.rewrite;
        return s;
    }

    test_support::TempDir dir;
    std::string old_cwd;
};

TEST_F(PolicyLoad, RuleNamesAreNormalisedOrRefused) {
    struct {
        const char* section;
        const char* name;
        const char* key;  // empty: refused
    } cases[] = {
        {"vhost", "rtmp://h:1935/live/*", "rtmp://h/live"},
        {"vhost", "rtmp://h/live/", "rtmp://h/live"},
        {"vhost", "  rtmps://h:1936/live  ", "rtmps://h:1936/live"},
        {"vhost", "rtmp://h/live/cam", ""},
        {"vhost", "", ""},
        {"url", "rtmp://h/live", ""},
        {"url", "rtmp://h:1935/live/cam?k=v", "rtmp://h/live/cam?k=v"},
        {"url", "rtmp://h/live/", ""},
    };
    for (const auto& c : cases) {
        const std::string kind = c.section;
        const std::string xml = "<policy><" + kind + "s><" + kind + " name=\"" + c.name +
                                "\"><forward>10.9.8.7</forward></" + kind + "></" + kind + "s></policy>";
        rule_map urls, vhosts;
        load(xml, urls, vhosts);
        rule_map& got = kind == "url" ? urls : vhosts;
        rule_map& other = kind == "url" ? vhosts : urls;
        EXPECT_TRUE(other.empty()) << c.name;
        if (!*c.key) {
            EXPECT_TRUE(got.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << c.name;
        // Checked before the lookups below, because operator[] would add the missing key itself.
        ASSERT_EQ(got.count(c.key), 1u) << c.name;
        EXPECT_EQ(got[c.key].name, c.key);
        EXPECT_EQ(got[c.key].full_url, kind == "url");
        EXPECT_EQ(targets(got[c.key]), "10.9.8.7|") << c.name;
    }
}

// A rewrite of the wrong kind drops its whole forward: under a vhost it must name an application,
// under a url a stream. A blank target is dropped as well. Of the five forwards of the first
// vhost, the third and fourth go and the other three stay in file order; the rtmps flag comes from
// the scheme of the rewrite.
TEST_F(PolicyLoad, TargetsAreTrimmedAndTakeTheirSchemeFromTheRewrite) {
    rule_map urls, vhosts;
    load("<policy><vhosts><vhost name=\"rtmp://h/live\">"
         "<forward>  10.0.0.1:1940  </forward>"
         "<forward rewrite=\"rtmps://t:1935/app2/*\">10.0.0.2</forward>"
         "<forward rewrite=\"rtmp://t/app2/x\">10.0.0.3</forward>"  // not an application URL
         "<forward rewrite=\"\">   </forward>"
         "<forward rewrite=\"rtmp://t/app3\">10.0.0.4</forward>"
         "</vhost><vhost name=\"rtmp://h/empty\"/></vhosts>"
         "<urls><url name=\"rtmp://h/live/cam\">"
         "<forward rewrite=\"rtmps://t/app/x?k=v\">10.0.0.5</forward>"
         "<forward rewrite=\"rtmp://t/app\">10.0.0.6</forward>"  // no stream name
         "</url></urls></policy>",
         urls, vhosts);
    ASSERT_EQ(vhosts.count("rtmp://h/live"), 1u);
    EXPECT_EQ(targets(vhosts["rtmp://h/live"]), "10.0.0.1:1940|,10.0.0.2+s|rtmps://t/app2,10.0.0.4|rtmp://t/app3");
    ASSERT_EQ(vhosts.count("rtmp://h/empty"), 1u);
    EXPECT_TRUE(vhosts["rtmp://h/empty"].forwards.empty());
    ASSERT_EQ(urls.count("rtmp://h/live/cam"), 1u);
    EXPECT_EQ(targets(urls["rtmp://h/live/cam"]), "10.0.0.5+s|rtmps://t/app/x?k=v");
}

TEST_F(PolicyLoad, FirstRuleWinsAndSectionOrderDoesNotMatter) {
    const std::string v = "<vhosts><vhost name=\"rtmp://h:1935/live/*\"><forward>10.0.0.1</forward></vhost>"
                          "<vhost name=\"rtmp://h/live/\"><forward>10.0.0.2</forward></vhost></vhosts>";
    const std::string u = "<urls><url name=\"rtmp://h/live/a\"><forward>10.0.0.3</forward></url></urls>";
    rule_map u1, v1, u2, v2;
    load("<policy>" + v + u + "</policy>", u1, v1);
    load("<policy>" + u + v + "</policy>", u2, v2);
    for (auto* m : {&v1, &v2}) {
        ASSERT_EQ(m->size(), 1u);
        EXPECT_EQ(targets((*m)["rtmp://h/live"]), "10.0.0.1|");
    }
    EXPECT_EQ(targets(u1["rtmp://h/live/a"]), "10.0.0.3|");
    EXPECT_EQ(targets(u2["rtmp://h/live/a"]), "10.0.0.3|");
}

TEST_F(PolicyLoad, MissingOrRootlessFileLeavesNoRules) {
    rule_map urls, vhosts;
    // A rule is loaded first so that the empty maps below show that it was removed, not that none
    // was there.
    load("<policy><urls><url name=\"rtmp://h/live/a\"><forward>10.0.0.3</forward></url></urls></policy>", urls, vhosts);
    ASSERT_EQ(urls.size(), 1u);
    for (const char* text : {"", "<other><urls><url name=\"rtmp://h/live/a\"/></urls></other>", "<policy"}) {
        rule_map u, v;
        load(text, u, v);
        EXPECT_TRUE(u.empty() && v.empty()) << text;
    }
    unlink("policy.xml");
    rule_map u, v;
    // load() would write the file again, so the loader is called directly.
    rtmpManager.loadConfig();
    rtmpManager.getPolicy(u, v);
    EXPECT_TRUE(u.empty() && v.empty());
}

TEST(PolicyFilter, OwnAddressesAtOwnPortAreDropped) {
    struct {
        uint16_t port;
        const char* target;
        const char* left;  // empty: removed
    } cases[] = {
        {1935, "10.1.1.1", ""},
        {1935, "10.1.1.1:1935", ""},
        {1935, "10.1.1.1:1936", "10.1.1.1:1936"},
        {1935, "10.1.1.10", "10.1.1.10"},  // whole addresses only
        {2935, "10.1.1.1", "10.1.1.1:1935"},
        {2935, "10.1.1.1:2935", ""},
        {2935, "110.1.1.1:2935", "110.1.1.1:2935"},
    };
    for (const auto& c : cases) {
        Config::mRtmpPort = c.port;
        rule_map rules;
        rtmp_vhost r;
        r.name = "rtmp://h/live";
        r.forwards.push_back({false, c.target, ""});
        rules[r.name] = r;
        filter_loopback({"10.1.1.1"}, rules);
        const auto& f = rules[r.name].forwards;
        if (!*c.left) {
            EXPECT_TRUE(f.empty()) << c.target << " port " << c.port;
        } else {
            ASSERT_EQ(f.size(), 1u) << c.target;
            EXPECT_EQ(f[0].url, c.left);
        }
    }
    Config::mRtmpPort = 1935;
}

TEST_F(PolicyLoad, LoopbackTargetsAreNotKept) {
    Ferrolite::load_all_ip();
    Config::mRtmpPort = 2935;
    rule_map urls, vhosts;
    load("<policy><vhosts><vhost name=\"rtmp://h/live\">"
         "<forward>127.0.0.1:2935</forward><forward>localhost:2935</forward>"
         "<forward>127.0.0.1</forward><forward>127.0.0.2:2935</forward>"
         "<forward>127.1:2935</forward><forward>0.0.0.0:2935</forward><forward>2130706433:2935</forward>"
         "<forward>127.0.0.1:02935</forward>"
         "</vhost></vhosts></policy>",
         urls, vhosts);
    // only the bare address survives: this server is not on the standard port
    const auto& f = vhosts["rtmp://h/live"].forwards;
    ASSERT_EQ(f.size(), 1u);
    // Compared by prefix, since a kept own address may come back with its port written out.
    EXPECT_EQ(f[0].url.rfind("127.0.0.1", 0), 0u);
}

TEST_F(PolicyLoad, SetPolicyHandsBackThePreviousOne) {
    rule_map urls, vhosts;
    load("<policy><urls><url name=\"rtmp://h/live/a\"><forward>10.0.0.3</forward></url></urls></policy>", urls, vhosts);
    rule_map nu, nv;
    nv["rtmp://h/app"] = rtmp_vhost{"rtmp://h/app", false, {}};
    // setPolicy swaps: the caller's maps go in and come back with the rules that were active, here
    // the one loaded url rule and no vhost rule.
    rtmpManager.setPolicy(nu, nv);
    EXPECT_EQ(nu.size(), 1u);
    EXPECT_EQ(nu.count("rtmp://h/live/a"), 1u);
    EXPECT_TRUE(nv.empty());
    rule_map gu, gv;
    gv["rtmp://h/app"] = rtmp_vhost{"rtmp://h/app", true, {}};  // caller's entry stays
    rtmpManager.getPolicy(gu, gv);
    EXPECT_TRUE(gu.empty());
    EXPECT_TRUE(gv["rtmp://h/app"].full_url);
}

}  // namespace

namespace {

struct Source : hubtest::Peer {
    Source() {
        role = kRolePublisher;
        tcurl = "rtmp://h/live";
        stream_name = "cam";
    }
};

TEST(PolicyRefresh, NewTargetsAreQueuedOnTheLiveStream) {
    Source s;
    ASSERT_TRUE(rtmpManager.add_publisher("rtmp://h/live/cam", &s, true));
    rtmp_rule_map urls, vhosts;
    // The full_url flags are given the wrong way round here. setPolicy puts them right on the two
    // rules that apply to the live stream; the rule for the other stream matches nothing live and
    // keeps its false.
    vhosts["rtmp://h/live"] = rtmp_vhost{"rtmp://h/live", true, {{false, "10.0.0.1", ""}, {false, "10.0.0.2", ""}}};
    urls["rtmp://h/live/cam"] = rtmp_vhost{"rtmp://h/live/cam", false, {{false, "10.0.0.3", ""}}};
    urls["rtmp://h/live/other"] = rtmp_vhost{"rtmp://h/live/other", false, {{false, "10.0.0.4", ""}}};
    rtmpManager.setPolicy(urls, vhosts);
    {
        rtmp_rule_map u, v;
        rtmpManager.getPolicy(u, v);
        // the rule kinds are set from the map each was found in
        EXPECT_FALSE(v["rtmp://h/live"].full_url);
        EXPECT_TRUE(u["rtmp://h/live/cam"].full_url);
        EXPECT_FALSE(u["rtmp://h/live/other"].full_url);
    }
    RTMPApplication* app = nullptr;
    rtmp_app_info info = rtmpManager.get_all_session("rtmp://h/live/cam");
    app = info.app;
    ASSERT_NE(app, nullptr);
    // Two targets from the application's rule and one from the stream's own rule: both kinds add
    // up, and the other stream's target is not among them.
    EXPECT_EQ(app->pending_forward_count(), 3u);
    EXPECT_EQ(app->forward_due, 1);
    rtmp_rule_map none_u, none_v;
    rtmpManager.setPolicy(none_u, none_v);
    EXPECT_TRUE(rtmpManager.delete_publisher("rtmp://h/live/cam", &s));
}

}  // namespace

namespace {

// An ordered push joins the pending list once per target; the registry
// answers for streams it cannot serve.
TEST(ForwardOrder, QueuedOnceOnTheLiveStream) {
    Source s;
    ASSERT_TRUE(rtmpManager.add_publisher("rtmp://h/live/cam", &s, true));
    RTMPApplication* app = rtmpManager.get_all_session("rtmp://h/live/cam").app;
    ASSERT_NE(app, nullptr);
    const size_t before = app->pending_forward_count();
    // The cases run in order on one stream, so the pending counts build up. The first names
    // another host and still reaches the stream. A repeated target returns true without being
    // added; false means there is no such stream.
    struct {
        const char* url;
        const char* target;
        const char* rewrite;
        bool run;
        size_t pending;
    } cases[] = {
        {"rtmp://other/live/cam", "10.0.0.9:1935", "", true, before + 1},
        // the same target, even with another rewrite, is pending already
        {"rtmp://h/live/cam", "10.0.0.9:1935", "rtmp://x/app", true, before + 1},
        {"rtmp://h/live/cam", "10.0.0.8", "rtmp://x/app", true, before + 2},
        {"rtmp://h/live/none", "10.0.0.7", "", false, before + 2},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(rtmpManager.exec_forward_task({0, false, false, k.url, "rtmp", k.target, k.rewrite}), k.run) << k.url;
        EXPECT_EQ(app->pending_forward_count(), k.pending) << k.url << " " << k.target;
    }
    EXPECT_EQ(app->forward_due, 1);
    EXPECT_TRUE(rtmpManager.delete_publisher("rtmp://h/live/cam", &s));
}

std::deque<rtmp_forward_job> g_handed;
// Stands in for RTMPApplication::forward_now: the jobs land in g_handed, where a test can look at
// them, and no connection is tried. The list is cleared because its elements have been moved from.
bool take_now(std::deque<rtmp_forward_job>& jobs) {
    for (auto& j : jobs) g_handed.push_back(std::move(j));
    jobs.clear();
    return true;
}

// An order means a player waits at the node that gave it: the attempt is
// handed on at once, not at the next housekeeping pass, and while it is
// under way or after it failed the same order starts no second one.
TEST(ForwardOrder, AttemptStartsAtOnceAndOnlyOnce) {
    Source s;
    ASSERT_TRUE(rtmpManager.add_publisher("rtmp://h/live/cam", &s, true));
    RTMPApplication* app = rtmpManager.get_all_session("rtmp://h/live/cam").app;
    ASSERT_NE(app, nullptr);
    auto* const keep = RTMPApplication::forward_now;
    RTMPApplication::forward_now = &take_now;
    g_handed.clear();
    const size_t before = app->pending_forward_count();
    const Ferrolite::center_task order{0, false, false, "rtmp://h/live/cam", "rtmp", "10.0.0.6:1935", ""};
    EXPECT_TRUE(rtmpManager.exec_forward_task(order));
    ASSERT_EQ(g_handed.size(), 1u);
    EXPECT_EQ(g_handed[0].target.url, "10.0.0.6:1935");
    EXPECT_TRUE(g_handed[0].target.ordered);
    EXPECT_EQ(int(g_handed[0].target.tries), 4);
    EXPECT_EQ(g_handed[0].stream, "cam");
    // The job left the pending list when it was handed on, so the count is back where it was.
    EXPECT_EQ(app->pending_forward_count(), before);
    // under way: not again
    EXPECT_TRUE(rtmpManager.exec_forward_task(order));
    EXPECT_EQ(g_handed.size(), 1u);
    // failed: retried by the passes with the tries left, not by a new order
    rtmpManager.forward_done(g_handed[0], nullptr);
    // A null result puts the target back on the pending list, and while it waits there the next
    // order starts no other attempt.
    EXPECT_EQ(app->pending_forward_count(), before + 1);
    EXPECT_TRUE(rtmpManager.exec_forward_task(order));
    EXPECT_EQ(g_handed.size(), 1u);
    RTMPApplication::forward_now = keep;
    EXPECT_TRUE(rtmpManager.delete_publisher("rtmp://h/live/cam", &s));
}

// A policy change stops only the pushers the policy made: an ordered push
// feeds another node's players.
TEST(PolicyRefresh, OrderedPushesOutliveAPolicyChange) {
    Source s;
    ASSERT_TRUE(rtmpManager.add_publisher("rtmp://h/live/cam", &s, true));
    RTMPApplication* app = rtmpManager.get_all_session("rtmp://h/live/cam").app;
    ASSERT_NE(app, nullptr);
    auto* by_policy = new RTMPPusher(app, false);
    auto* ordered = new RTMPPusher(app, false);
    ordered->set_ordered(true);
    // From here the application owns both pushers. The empty policy below takes by_policy away, so
    // the test does not touch that pointer again.
    ASSERT_TRUE(app->add_forward(by_policy, &s));
    ASSERT_TRUE(app->add_forward(ordered, &s));
    EXPECT_TRUE(ordered->get_vhost().ordered);  // a recycled push stays ordered
    rtmp_rule_map none_u, none_v;
    rtmpManager.setPolicy(none_u, none_v);
    EXPECT_EQ(app->forward_count(), 1u);
    EXPECT_TRUE(rtmpManager.delete_publisher("rtmp://h/live/cam", &s));
}

}  // namespace
