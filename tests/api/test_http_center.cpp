/*
 * Drives HTTPCenter through login, heartbeats, queued reports and requests to peers, mostly
 * against a scripted centre. The fixture swaps in a clock that moves only when a test moves it and
 * a post function that logs the request and answers from a map keyed by the URL's last segment. A
 * test scripts replies, calls execute() for each simulated pass and inspects the log, so schedules
 * of minutes run without waiting. Two tests near the end differ: one performs real exchanges over
 * a loopback socket, the other lets the client run on its own thread.
 */
#include "api/http_center.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include "core/auto_json.h"
#include "core/config.h"
#include "core/result.h"

using Ferrolite::center_task;

namespace {

// Builds the HTTP message that the centre sends as the body of its outer response. The reason
// phrase X is needed, as read_reply refuses a status line without one, and the length is computed
// so that the message is complete.
std::string inner(const std::string& status, const std::string& body = "") {
    return "HTTP/1.1 " + status + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kOk = inner("200");

struct posted {
    // Fake clock in milliseconds at the moment of posting, before a during hook has moved the
    // clock.
    int64_t at;
    std::string url;
    std::string body;
};

// A centre and its peers on a fake exchange and a fake wall clock.
class CenterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The order here is the one TearDown uses to restore by index.
        saved = {Config::mCenterID, Config::mCenterUrl, Config::mCenterRtmp, Config::mCenterHttp};
        savedReconnect = Config::mCenterReconnect;
        savedHeartbeat = Config::mCenterHeartbeat;
        // All four settings must be non-empty: with one of them missing the client sends nothing
        // and refuses tasks.
        Config::mCenterID = "node-a";
        Config::mCenterUrl = "http://centre";
        Config::mCenterRtmp = "10.0.0.1:1935";
        Config::mCenterHttp = "http://10.0.0.1:8080";
        // The intervals expected by the tests follow from these two values: login waits are
        // multiples of 10 s and heartbeats come every 30 s.
        Config::mCenterReconnect = 10;
        Config::mCenterHeartbeat = 30;
        center_env env;
        env.now_ms = [this] { return clock; };
        env.post = [this](const std::string& url, const std::string& body, std::string& reply) {
            // Logged before the reply is looked up, so failed attempts can be counted too.
            log.push_back({clock, url, body});
            const std::string cmd = url.substr(url.rfind('/') + 1);
            // Runs while the client is in the middle of its exchange, so a test can change the
            // queue, the clock or its own data at that point.
            if (during.count(cmd)) during[cmd]();
            auto it = replies.find(cmd);
            // No scripted reply stands for a transport failure, so erasing a key is how a test
            // makes an exchange fail.
            if (it == replies.end()) return -1;
            reply = it->second;
            return 0;
        };
        env.publishers = [this](std::deque<center_task>& out) { out.insert(out.end(), streams.begin(), streams.end()); };
        env.forward = [this](const center_task& t) {
            forwards.push_back(t);
            return true;
        };
        c.set_env(env);
    }
    void TearDown() override {
        // Config is static and outlives the fixture, so later tests in the same program would
        // otherwise see these values.
        Config::mCenterID = saved[0];
        Config::mCenterUrl = saved[1];
        Config::mCenterRtmp = saved[2];
        Config::mCenterHttp = saved[3];
        Config::mCenterReconnect = savedReconnect;
        Config::mCenterHeartbeat = savedHeartbeat;
    }

    // the times (s after start) at which `cmd` was posted, one pass per second
    std::vector<int64_t> run_seconds(int seconds, const std::string& cmd) {
        std::vector<int64_t> at;
        // Both ends are included: seconds = 25 means 26 passes, and the clock ends one second
        // after the last of them.
        for (int s = 0; s <= seconds; ++s) {
            const size_t before = log.size();
            c.execute();
            // Looks only at what this pass added, as the log may already hold entries from before
            // the call.
            for (size_t i = before; i < log.size(); ++i)
                if (log[i].url == "http://centre/" + cmd) at.push_back((clock - kStart) / 1000);
            clock += 1000;
        }
        return at;
    }
    // passes a second apart until the login schedule's next attempt logs in
    void login() {
        replies["register"] = kOk;
        // A hundred one-second steps exceed the longest login wait of 70 s, so the limit is
        // reached only if the login itself fails.
        for (int i = 0; i < 100 && !c.is_login(); ++i) {
            c.execute();
            // The clock stays put on success, so on return it shows the exact moment of the login;
            // the heartbeat test measures from there.
            if (!c.is_login()) clock += 1000;
        }
        ASSERT_TRUE(c.is_login());
        // Removes the register posts, leaving the caller to count only its own traffic.
        log.clear();
    }
    std::vector<posted> sent(const std::string& url) const {
        std::vector<posted> out;
        for (const auto& p : log)
            if (p.url == url) out.push_back(p);
        return out;
    }
    // Bodies are compared as parsed values, so key order and spacing do not matter, while array
    // order does. The root is copied because it belongs to doc, which ends with this function.
    static Json::Value json(const std::string& text) {
        AutoJson doc;
        EXPECT_EQ(doc.parse(text), 0) << text;
        return doc.root() ? *doc.root() : Json::Value();
    }

    static constexpr int64_t kStart = 1700000000000;
    int64_t clock{kStart};
    HTTPCenter c;
    std::vector<posted> log;
    // Also changed in the middle of a test, to give a later exchange a different answer.
    std::map<std::string, std::string> replies;
    // Keyed like replies; a hook stays active until the test clears the map.
    std::map<std::string, std::function<void()>> during;
    // What the fake publishers callback hands to a login as the current stream list.
    std::deque<center_task> streams;
    std::vector<center_task> forwards;
    std::vector<std::string> saved;
    uint16_t savedReconnect{0}, savedHeartbeat{0};
};

// n times give n - 1 gaps; an empty or single-element list gives none.
std::vector<int64_t> gaps(const std::vector<int64_t>& at) {
    std::vector<int64_t> g;
    for (size_t i = 1; i < at.size(); ++i) g.push_back(at[i] - at[i - 1]);
    return g;
}

TEST_F(CenterTest, LoginBackOffCyclesThroughSevenIntervals) {
    // No register reply is scripted, so each attempt fails. The span is the sum of the expected
    // gaps, which puts the last attempt on the final pass: 0, 20, 50, 90, 140, 200, 270, 280, 300
    // and 330 s. The waits run from twice to seven times the reconnect interval, then once, then
    // start over at twice.
    const std::vector<int64_t> at = run_seconds(20 + 30 + 40 + 50 + 60 + 70 + 10 + 20 + 30, "register");
    ASSERT_FALSE(at.empty());
    EXPECT_EQ(at[0], 0);
    EXPECT_EQ(gaps(at), (std::vector<int64_t>{20, 30, 40, 50, 60, 70, 10, 20, 30}));
    EXPECT_FALSE(c.is_login());
}

TEST_F(CenterTest, IncompleteSettingsSendNothing) {
    // Empties one setting at a time through its pointer and puts it back at the end of the round,
    // so that exactly one is missing each time.
    for (std::string* s : {&Config::mCenterID, &Config::mCenterUrl, &Config::mCenterRtmp, &Config::mCenterHttp}) {
        const std::string keep = *s;
        s->clear();
        // A new client per setting, so no schedule or queue carries over from the previous round.
        HTTPCenter fresh;
        center_env env;
        env.now_ms = [this] { return clock; };
        env.post = [this](const std::string& u, const std::string& b, std::string&) {
            log.push_back({clock, u, b});
            return -1;
        };
        fresh.set_env(env);
        // Two hundred seconds are far more than the longest login wait, so an attempt that was
        // merely delayed would show up.
        for (int i = 0; i < 200; ++i, clock += 1000) EXPECT_EQ(fresh.execute(), 0);
        EXPECT_TRUE(log.empty());
        // With a setting missing the task is refused at once and not queued for later.
        EXPECT_EQ(fresh.new_task({0, false, false, "rtmp://h/live/a", "rtmp", "t:1935", ""}), -1);
        *s = keep;
    }
}

// After a heartbeat the login schedule starts again one interval on.
TEST_F(CenterTest, HeartbeatTimingAndLogoutByHeartbeat) {
    struct {
        const char* name;
        const char* reply;  // nullptr: the exchange fails
        bool logged_in;
        int64_t next_register;  // s after the heartbeat, -1 none within 100 s
    } cases[] = {
        {"inner 200", "HTTP/1.1 200 OK\r\n\r\n", true, -1},
        {"inner 401", "HTTP/1.1 401 No\r\n\r\n", false, 10},
        {"transport failure", nullptr, false, 10},
        {"unreadable keeps the login", "{\"code\": 0}", true, -1},
    };
    for (const auto& k : cases) {
        // The client is shared by the cases, so its login state and schedule are reset first.
        c.reset();
        log.clear();
        replies.clear();
        replies["streaminfo"] = kOk;
        // two failed attempts first: a retry count left over must not stretch the wait
        run_seconds(25, "register");
        login();
        const int64_t logged = clock;
        replies["heartbeat"] = kOk;
        // Sixty-five seconds hold the heartbeats at 30 s and 60 s and stop short of the third at
        // 90 s.
        run_seconds(65, "heartbeat");
        const auto beats = sent("http://centre/heartbeat");
        ASSERT_EQ(beats.size(), 2u) << k.name;
        EXPECT_EQ(beats[0].at - logged, 30000) << k.name;
        EXPECT_EQ(beats[1].at - beats[0].at, 30000) << k.name;
        EXPECT_EQ(json(beats[0].body), json("{\"id\": \"node-a\"}")) << k.name;
        // the third heartbeat gets the case's reply
        if (k.reply)
            replies["heartbeat"] = k.reply;
        else
            replies.erase("heartbeat");
        // The client must not get back in, since the check further down is about the state the
        // heartbeat left and the time of the next attempt.
        replies.erase("register");
        log.clear();
        // Steps until the third heartbeat has been posted; its time comes from the log because the
        // clock has already moved on by then.
        while (sent("http://centre/heartbeat").empty()) {
            c.execute();
            clock += 1000;
        }
        const int64_t beat = sent("http://centre/heartbeat")[0].at;
        EXPECT_EQ(c.is_login(), k.logged_in) << k.name;
        std::vector<int64_t> at;
        // run_seconds() is not used here because it counts from kStart, and these times have to
        // count from the heartbeat.
        for (int s = 0; s < 100; ++s, clock += 1000) {
            const size_t before = log.size();
            c.execute();
            for (size_t i = before; i < log.size(); ++i)
                if (log[i].url == "http://centre/register") at.push_back((clock - beat) / 1000);
        }
        if (k.next_register < 0) {
            EXPECT_TRUE(at.empty()) << k.name;
        } else {
            ASSERT_FALSE(at.empty()) << k.name;
            // 10 s is one reconnect interval. A retry count kept from the two failed attempts
            // would give a longer wait.
            EXPECT_EQ(at[0], k.next_register) << k.name;
        }
    }
}

TEST(CenterReply, InnerMessageTable) {
    struct {
        const char* name;
        std::string outer;
        int result;
        const char* status;
        const char* body;
    } cases[] = {
        {"status line and empty line only", "HTTP/1.1 200 OK\r\n\r\n", 0, "200", ""},
        {"other status", "HTTP/1.1 401 Unauthorized\r\n\r\n", 0, "401", ""},
        {"body by length", inner("200", "{\"a\":1}"), 0, "200", "{\"a\":1}"},
        {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 0, "200", "abc"},
        {"no reason phrase", "HTTP/1.1 200\r\n\r\n", -1, "", ""},
        {"plain JSON", "{\"code\": 200}", -1, "", ""},
        {"empty", "", -1, "", ""},
        {"cut short in the head", "HTTP/1.1 200 OK\r\nContent-Le", -1, "", ""},
        {"cut short in the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", -1, "", ""},
        {"a request is no reply", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", -1, "", ""},
    };
    // A reply is accepted only as a complete HTTP response. The row cut short in the body
    // announces 10 bytes and brings 3, so it fails although its head is in order.
    for (const auto& k : cases) {
        std::string status, body;
        EXPECT_EQ(HTTPCenter::read_reply(k.outer, status, body), k.result) << k.name;
        // After a failure the output strings carry no promise, so they are not compared.
        if (k.result != 0) continue;
        EXPECT_EQ(status, k.status) << k.name;
        EXPECT_EQ(body, k.body) << k.name;
    }
}

// The register reply decides the login; the outer status is never looked at
// (the exchange hands over the outer body only).
TEST_F(CenterTest, RegisterRepliesAndTheFirstBody) {
    struct {
        const char* name;
        std::string reply;
        bool logged_in;
    } cases[] = {
        {"inner 200", "HTTP/1.1 200 OK\r\n\r\n", true},
        {"inner 403", "HTTP/1.1 403 Forbidden\r\n\r\n", false},
        {"plain JSON", "{\"code\": \"200\"}", false},
        {"no reason phrase", "HTTP/1.1 200\r\n\r\n", false},
        {"empty", "", false},
    };
    for (const auto& k : cases) {
        c.reset();
        log.clear();
        replies["register"] = k.reply;
        replies["streaminfo"] = kOk;
        // The result tells whether the centre gave a readable answer, not whether the login
        // worked: 403 returns 1 without a login, while plain JSON or an empty reply returns 0.
        EXPECT_EQ(c.execute(), k.logged_in || k.reply.find("403") != std::string::npos ? 1 : 0) << k.name;
        EXPECT_EQ(c.is_login(), k.logged_in) << k.name;
        // The pass that logs in posts the register request and nothing else.
        ASSERT_EQ(log.size(), 1u) << k.name;
        const Json::Value b = json(log[0].body);
        EXPECT_EQ(b["id"].asString(), "node-a");
        EXPECT_EQ(b["service"]["rtmp"]["url"].asString(), "10.0.0.1:1935");
        EXPECT_EQ(b["service"]["http"]["url"].asString(), "http://10.0.0.1:8080");
        // With no streams to list the key is still sent, as a JSON null rather than an empty array
        // or a missing member.
        EXPECT_TRUE(b.isMember("stream-on") && b["stream-on"].isNull());
        // Accepts a tab or three spaces as indentation.
        EXPECT_TRUE(log[0].body.find("\n\t\"id\"") != std::string::npos ||
                    log[0].body.find("\n   \"id\"") != std::string::npos)
            << "indented: " << log[0].body;
        // a node that is not logged in reports nothing
        c.add_stream("rtmp", "rtmp://h/live/x", true);
        log.clear();
        // The clock has not moved since the failed attempt, so no new login is due and this pass
        // shows only what becomes of the report.
        c.execute();
        EXPECT_TRUE(sent("http://centre/streaminfo").size() == (k.logged_in ? 1u : 0u)) << k.name;
    }
}

TEST_F(CenterTest, RegisterListsOwnStreamsOnly) {
    // The first flag of a task marks an own stream. The pulled one has it false and must be
    // missing from the request, while the other two keep their order.
    streams = {{0, true, false, "rtmp://h/live/cam1", "rtmp", "", ""},
               {0, false, false, "rtmp://h/live/pulled", "rtmp", "", ""},
               {0, true, false, "rtmp://h/live/cam2", "rtmp", "", ""}};
    replies["register"] = kOk;
    c.execute();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(json(log[0].body)["stream-on"],
              json("[{\"url\": \"rtmp://h/live/cam1\", \"type\": \"rtmp\", \"main\": true},"
                   " {\"url\": \"rtmp://h/live/cam2\", \"type\": \"rtmp\", \"main\": true}]"));
}

TEST_F(CenterTest, JobPassBodies) {
    // The clock stands still from here on, so neither a heartbeat nor a new login mixes with the
    // posts being counted.
    login();
    replies["streaminfo"] = kOk;
    struct job {
        char what;  // o on, x off, f forward order, n not our own (on)
        const char* url;
    };
    struct {
        const char* name;
        std::vector<job> jobs;
        // A null pointer means that no streaminfo is expected at all, while the text "null" means
        // that one is sent with this member as JSON null. A pass with only forward orders is of
        // the second kind.
        const char* on;
        const char* off;
        size_t forwards;
    } cases[] = {
        {"only forward orders", {{'f', "rtmp://h/live/a"}, {'f', "rtmp://h/live/b"}}, "null", "null", 2},
        {"on and off in queue order",
         {{'o', "rtmp://h/live/a"}, {'x', "rtmp://h/live/b"}, {'f', "rtmp://h/live/c"}, {'o', "rtmp://h/live/d"}},
         "[{\"type\":\"rtmp\",\"url\":\"rtmp://h/live/a\",\"main\":true},"
         "{\"type\":\"rtmp\",\"url\":\"rtmp://h/live/d\",\"main\":true}]",
         "[{\"type\":\"rtmp\",\"url\":\"rtmp://h/live/b\",\"main\":true}]", 1},
        {"incoming forwards are not ours", {{'n', "rtmp://h/live/a"}}, nullptr, nullptr, 0},
    };
    for (const auto& k : cases) {
        log.clear();
        forwards.clear();
        for (const job& j : k.jobs) {
            if (j.what == 'o') c.add_stream("rtmp", j.url, true);
            // With the last argument false the stream is not the node's own, and nothing is queued
            // for it.
            if (j.what == 'n') c.add_stream("rtmp", j.url, false);
            if (j.what == 'x') c.del_stream("rtmp", j.url, true);
            if (j.what == 'f') {
                EXPECT_EQ(c.new_task({0, false, true, j.url, "rtmp", "t:1935", ""}), 0);
            }
        }
        c.execute();
        // Forward orders go to the env callback and do not show up in the report's lists.
        EXPECT_EQ(forwards.size(), k.forwards) << k.name;
        const auto info = sent("http://centre/streaminfo");
        if (!k.on) {
            EXPECT_TRUE(info.empty()) << k.name;
            continue;
        }
        ASSERT_EQ(info.size(), 1u) << k.name;
        const Json::Value b = json(info[0].body);
        EXPECT_EQ(b["id"].asString(), "node-a");
        EXPECT_TRUE(b.isMember("stream-on") && b.isMember("stream-off")) << k.name;
        EXPECT_EQ(b["stream-on"], json(k.on)) << k.name;
        EXPECT_EQ(b["stream-off"], json(k.off)) << k.name;
        EXPECT_EQ(c.queued(), 0u);
    }
}

TEST_F(CenterTest, QueueBoundAndDuplicates) {
    // The index goes into the URL, so different indexes give different tasks; the other parameters
    // vary one field of the same task.
    auto order = [](int i, const char* target = "t:1935", bool ssl = false, const char* rewrite = "") {
        return center_task{0, false, ssl, "rtmp://h/live/s" + std::to_string(i), "rtmp", target, rewrite};
    };
    // an equal order is not queued again; one differing in any field is
    EXPECT_EQ(c.new_task(order(0)), 0);
    EXPECT_EQ(c.new_task(order(0)), 0);
    EXPECT_EQ(c.queued(), 1u);
    EXPECT_EQ(c.new_task(order(0, "u:1935")), 0);
    EXPECT_EQ(c.new_task(order(0, "t:1935", true)), 0);
    EXPECT_EQ(c.new_task(order(0, "t:1935", false, "rtmp://x/app")), 0);
    // The first order plus one variant each for target, ssl and rewrite.
    EXPECT_EQ(c.queued(), 4u);
    c.get_stream("rtmp", "rtmp://h/live/find");
    c.get_stream("rtmp", "rtmp://h/live/find");
    // Stream searches are held to the same rule: the second equal one adds nothing.
    EXPECT_EQ(c.queued(), 5u);
    // Starts at 1 because order 0 is already in the queue, and repeating it would not make the
    // queue grow.
    for (int i = 1; c.queued() < HTTPCenter::kMaxTasks; ++i) ASSERT_EQ(c.new_task(order(i)), 0);
    EXPECT_EQ(c.new_task(order(100000)), Ferrolite::kRefused);
    c.get_stream("rtmp", "rtmp://h/live/other");
    // get_stream's result is not looked at here; the unchanged size shows that a full queue takes
    // no search either.
    EXPECT_EQ(c.queued(), HTTPCenter::kMaxTasks);
    // a duplicate of a queued job is still no refusal
    EXPECT_EQ(c.new_task(order(0)), 0);
    // the pass that drains it makes room again
    replies["register"] = kOk;
    replies["streaminfo"] = kOk;
    replies["streamfind"] = kOk;
    // Two passes are needed: the first logs in and leaves the queue alone, the second works it
    // off.
    c.execute();
    c.execute();
    EXPECT_EQ(c.queued(), 0u);
    // The full queue was forward orders except for the single search. An empty streamfind body
    // names no peers, so that search adds no exchange.
    EXPECT_EQ(forwards.size(), HTTPCenter::kMaxTasks - 1);
    EXPECT_EQ(c.new_task(order(100000)), 0);
}

// A login reads the stream list before its exchange; what starts or stops
// meanwhile is reported after it, or dropped when the login failed.
TEST_F(CenterTest, ReportsMadeDuringTheLoginExchange) {
    struct {
        const char* name;
        std::string reply;
        bool reported;
    } cases[] = {
        {"login succeeds", kOk, true},
        {"login refused", inner("403"), false},
        {"login unreadable", "garbage", false},
    };
    for (const auto& k : cases) {
        c.reset();
        log.clear();
        replies.clear();
        replies["register"] = k.reply;
        replies["streaminfo"] = kOk;
        // Called from inside execute() on the same thread, so the client has to accept add_stream
        // and del_stream while its exchange is still under way.
        during["register"] = [this] {
            EXPECT_EQ(c.state(), HTTPCenter::login_state::in_progress);
            c.add_stream("rtmp", "rtmp://h/live/cam1", true);
            c.del_stream("rtmp", "rtmp://h/live/cam0", true);
        };
        c.execute();
        during.clear();
        // Both reports are waiting whatever the centre answered; the outcome of the login takes
        // effect in the next pass.
        EXPECT_EQ(c.queued(), 2u) << k.name;
        // Keeps a second login out of the way, so the pass below either reports or drops what is
        // queued.
        replies.erase("register");
        c.execute();
        // The queue ends up empty in all three cases; the log shows whether the reports were sent
        // or dropped.
        EXPECT_EQ(c.queued(), 0u) << k.name;
        const auto info = sent("http://centre/streaminfo");
        ASSERT_EQ(info.size(), k.reported ? 1u : 0u) << k.name;
        if (!k.reported) continue;
        const Json::Value b = json(info[0].body);
        EXPECT_EQ(b["stream-on"][0]["url"].asString(), "rtmp://h/live/cam1");
        EXPECT_EQ(b["stream-off"][0]["url"].asString(), "rtmp://h/live/cam0");
    }
}

TEST_F(CenterTest, FailedStreaminfoLogsOut) {
    struct {
        const char* name;
        const char* reply;  // nullptr: the exchange fails
        bool logged_in;
    } cases[] = {
        {"inner 200", "HTTP/1.1 200 OK\r\n\r\n", true},
        {"inner 500 is still an answer", "HTTP/1.1 500 Oops\r\n\r\n", true},
        {"transport failure", nullptr, false},
        {"unreadable", "{}", false},
        {"empty", "", false},
    };
    for (const auto& k : cases) {
        c.reset();
        replies.clear();
        login();
        // For the null row nothing is scripted, since replies was cleared above, and the exchange
        // fails.
        if (k.reply) replies["streaminfo"] = k.reply;
        c.add_stream("rtmp", "rtmp://h/live/cam1", true);
        c.execute();
        EXPECT_EQ(c.is_login(), k.logged_in) << k.name;
        if (k.logged_in) continue;
        // the next login, on the schedule, reports the stream again
        streams = {{0, true, false, "rtmp://h/live/cam1", "rtmp", "", ""}};
        log.clear();
        // The register reply set by login() is still in place, so the first attempt in this span
        // succeeds and no second one follows.
        run_seconds(25, "register");
        const auto reg = sent("http://centre/register");
        ASSERT_EQ(reg.size(), 1u) << k.name;
        EXPECT_EQ(json(reg[0].body)["stream-on"][0]["url"].asString(), "rtmp://h/live/cam1") << k.name;
        // Otherwise the next case's login would list this stream too.
        streams.clear();
    }
}

// What a streamfind answer makes the node post to the peers it names.
TEST_F(CenterTest, StreamfindAnswerTable) {
    // Nine peers p0 to p8, joined with commas from the second on. Only eight may be asked, so p8
    // must not appear among the posts.
    std::string nine;
    for (int i = 0; i < 9; ++i)
        nine += std::string(i ? "," : "") + "{\"peer\": {\"http\": \"http://p" + std::to_string(i) +
                ":80\", \"url\": [\"rtmp://h/live/cam1\"]}}";
    struct {
        const char* name;
        std::string inner;
        std::vector<std::string> peers;  // forward URLs posted, in order
        std::vector<std::string> bodies; // their bodies, "" not checked
    } cases[] = {
        {"one peer",
         inner("200", "{\"service\": [{\"peer\": {\"http\": \"http://b:8080\", \"url\": [\"rtmp://h/live/cam1\"]}}]}"),
         {"http://b:8080/api/forward"},
         {"{\"id\": \"node-a\", \"streams\": [{\"url\": \"rtmp://h/live/cam1\", \"ssl\": false, \"forward\": "
          "\"10.0.0.1:1935\", \"rewrite\": \"\"}]}"}},
        {"an empty url list posts only the id",
         inner("200", "{\"service\": [{\"peer\": {\"http\": \"https://b\", \"url\": []}}]}"),
         {"https://b/api/forward"},
         {"{\"id\": \"node-a\"}"}},
        {"nine peers: eight asked", inner("200", "{\"service\": [" + nine + "]}"),
         {"http://p0:80/api/forward", "http://p1:80/api/forward", "http://p2:80/api/forward",
          "http://p3:80/api/forward", "http://p4:80/api/forward", "http://p5:80/api/forward",
          "http://p6:80/api/forward", "http://p7:80/api/forward"},
         {}},
        {"http values that are no URL are skipped",
         inner("200", "{\"service\": [{\"peer\": {\"http\": \"b:8080\", \"url\": [\"u\"]}},"
                      " {\"peer\": {\"http\": \"file:///etc\", \"url\": [\"u\"]}},"
                      " {\"peer\": {\"http\": \"http://\", \"url\": [\"u\"]}},"
                      " {\"peer\": {\"http\": \"http://a b\", \"url\": [\"u\"]}},"
                      " {\"peer\": {\"http\": \"http://c\", \"url\": [\"u\"]}}]}"),
         {"http://c/api/forward"},
         {}},
        {"service not a list", inner("200", "{\"service\": {\"peer\": {}}}"), {}, {}},
        {"wrong type ends the walk",
         inner("200", "{\"service\": [{\"peer\": {\"http\": \"http://a\", \"url\": [\"u\"]}},"
                      " {\"peer\": {\"http\": 5, \"url\": [\"u\"]}},"
                      " {\"peer\": {\"http\": \"http://c\", \"url\": [\"u\"]}}]}"),
         {"http://a/api/forward"},
         {}},
        {"url element of the wrong type",
         inner("200", "{\"service\": [{\"peer\": {\"http\": \"http://a\", \"url\": [1]}}]}"), {}, {}},
        {"peer not an object", inner("200", "{\"service\": [[1]]}"), {}, {}},
        {"not JSON", inner("200", "{\"service\": ["), {}, {}},
        {"inner status other than 200",
         inner("404", "{\"service\": [{\"peer\": {\"http\": \"http://b\", \"url\": []}}]}"), {}, {}},
        {"unreadable", "{\"service\": []}", {}, {}},
    };
    for (const auto& k : cases) {
        c.reset();
        replies.clear();
        login();
        replies["streaminfo"] = kOk;
        // No reply is scripted for forward, so the peers' exchanges fail here; the nine-peer row
        // shows that the remaining ones are asked all the same.
        replies["streamfind"] = k.inner;
        c.get_stream("rtmp", "rtmp://h/live/cam1");
        c.execute();
        const auto find = sent("http://centre/streamfind");
        ASSERT_EQ(find.size(), 1u) << k.name;
        EXPECT_EQ(json(find[0].body),
                  json("{\"id\": \"node-a\", \"stream-on\": [{\"type\": \"rtmp\", \"url\": \"rtmp://h/live/cam1\"}]}"));
        std::vector<std::string> peers;
        std::vector<std::string> bodies;
        for (const auto& p : log)
            if (p.url.find("/api/forward") != std::string::npos) {
                peers.push_back(p.url);
                bodies.push_back(p.body);
            }
        EXPECT_EQ(peers, k.peers) << k.name;
        // Rows without bodies compare none. Both sizes limit the loop, so a missing post shows up
        // in the peers comparison instead of an access past the end.
        for (size_t i = 0; i < k.bodies.size() && i < bodies.size(); ++i)
            EXPECT_EQ(json(bodies[i]), json(k.bodies[i])) << k.name;
        // the job pass still reports to the centre
        EXPECT_EQ(sent("http://centre/streaminfo").size(), 1u) << k.name;
    }
}

// Worker 0 runs the passes: once a pass has spent the exchange bound it
// takes no further find or peer exchange, and what is left runs in the next
// passes in the order it would have run in one.
TEST_F(CenterTest, JobPassIsBoundedAsAWhole) {
    // Four searches with two peers each make twelve exchanges. At 2000 ms they begin at 0, 2000
    // and 4000 ms, and by 6000 ms the bound is spent: three a pass, four passes. In the last row
    // one exchange alone exceeds the bound, so each pass manages just one. A running exchange is
    // not cut off; the bound only stops the next from starting.
    struct {
        const char* name;
        int64_t cost;  // ms each find or peer exchange takes
        size_t passes;
    } cases[] = {
        {"quick exchanges: one pass", 0, 1},
        {"2 s each: three exchanges a pass", 2000, 4},
        {"a trickling centre: one exchange a pass", HTTPCenter::kExchangeMs + 500, 12},
    };
    const std::string answer = "{\"service\": [{\"peer\": {\"http\": \"http://p0\", \"url\": [\"u\"]}},"
                               " {\"peer\": {\"http\": \"http://p1\", \"url\": [\"u\"]}}]}";
    for (const auto& k : cases) {
        c.reset();
        replies.clear();
        login();
        replies["streaminfo"] = kOk;
        replies["streamfind"] = inner("200", answer);
        replies["forward"] = kOk;
        replies["heartbeat"] = kOk;
        // Both hooks refer to this round's k, so they are cleared before the round ends.
        during["streamfind"] = during["forward"] = [this, &k] { clock += k.cost; };
        // four finds, a report behind the second
        std::vector<std::string> want;
        for (int f = 1; f <= 4; ++f) {
            const std::string url = "rtmp://h/live/cam" + std::to_string(f);
            c.get_stream("rtmp", url);
            if (f == 2) c.add_stream("rtmp", "rtmp://h/live/mine", true);
            // The order expected across all passes: each search followed by its two peers, before
            // the next search begins.
            want.insert(want.end(), {"find " + url, "http://p0/api/forward", "http://p1/api/forward"});
        }
        std::vector<std::string> got;
        std::vector<int64_t> reported;
        size_t passes = 0;
        // Both conditions are needed, since the queue may be empty while peers of the last search
        // are still to be asked. The limit of 40 ends the loop if the client makes no progress.
        for (; passes < 40 && (c.queued() > 0 || got.size() < want.size()); ++passes) {
            const int64_t begin = clock;
            const size_t first = log.size();
            c.execute();
            for (size_t i = first; i < log.size(); ++i) {
                const posted& p = log[i];
                if (p.url == "http://centre/streaminfo") {
                    // A pass can also send a report whose stream-on is null, so only the one with
                    // a list counts. The value kept is the number of exchanges made before it.
                    if (json(p.body)["stream-on"].isArray()) reported.push_back(int64_t(got.size()));
                    continue;
                }
                // The clock moves far enough in the slow rows for a heartbeat to fall due, and it
                // is not part of the order under test.
                if (p.url == "http://centre/heartbeat") continue;
                // The log holds the time at which an exchange began, so this checks that none
                // starts after the bound is spent.
                EXPECT_LT(p.at - begin, HTTPCenter::kExchangeMs) << k.name << " pass " << passes;
                got.push_back(p.url == "http://centre/streamfind"
                                  ? "find " + json(p.body)["stream-on"][0]["url"].asString()
                                  : p.url);
            }
            clock += 100;
        }
        during.clear();
        EXPECT_EQ(got, want) << k.name;
        EXPECT_EQ(passes, k.passes) << k.name;
        EXPECT_EQ(c.queued(), 0u) << k.name;
        EXPECT_TRUE(c.is_login()) << k.name;
        // the report goes out in the pass that reaches it, after the second find
        ASSERT_EQ(reported.size(), 1u) << k.name;
        // Four is the first search, its two peers and the second search. The number can be higher,
        // because a pass may make further exchanges before its report goes out.
        EXPECT_GE(reported[0], 4) << k.name;
    }
}

}  // namespace

#include "core/platform.h"

#include <thread>

namespace {

// A loopback centre answering one request per connection with a fixed outer
// response; it keeps each request as received.
class LoopCentre {
public:
    explicit LoopCentre(std::vector<std::string> answers) : m_answers(std::move(answers)) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        // Zero-initialised, so the port is 0 and the system picks a free one; getsockname() below
        // tells which.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        // In and out parameter: it passes in the size of the buffer and comes back with the size
        // used.
        socklen_t n = sizeof(a);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
        // Listening before the thread starts means a client can connect at once; the connection
        // waits in the backlog until accept() takes it.
        listen(m_fd, 8);
        // Started in the constructor's body, when all members exist; an initialiser for m_thread
        // would run before m_answers was built.
        m_thread = std::thread([this] { run(); });
    }
    ~LoopCentre() {
        // Releases the thread if it is still waiting in accept(), which on Linux then returns an
        // error and lets run() end, so that the join can finish.
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_thread.join();
    }
    int port{0};
    std::vector<std::string> requests;

private:
    void run() {
        // One connection for each answer; after the last one the thread ends by itself.
        for (const std::string& answer : m_answers) {
            const int c = accept(m_fd, nullptr, nullptr);
            if (c < 0) return;
            // A client that stops sending makes recv() fail after 10 s, so the thread, and with it
            // the destructor's join, does not hang for good.
            timeval tv{10, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            std::string req;
            char buf[4096];
            for (;;) {
                const size_t end = req.find("\r\n\r\n");
                if (end != std::string::npos) {
                    const size_t cl = req.find("Content-Length: ");
                    // 16 is the length of "Content-Length: ". The number ends at the carriage
                    // return, where stoul stops, and a request without the header needs no body.
                    const size_t need = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
                    // Complete once the head, its four-byte end mark and the announced body are
                    // all there; a request may arrive in several pieces.
                    if (req.size() >= end + 4 + need) break;
                }
                const ssize_t r = recv(c, buf, sizeof(buf), 0);
                // On a close, an error or the timeout, whatever has arrived is kept as the
                // request.
                if (r <= 0) break;
                req.append(buf, size_t(r));
            }
            // Stored before the answer goes out, so the request is in the list by the time the
            // client has its reply and the test looks.
            requests.push_back(req);
            // MSG_NOSIGNAL turns a connection already closed by the client into an error result
            // instead of a SIGPIPE that would end the test program.
            send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            // For the row without a length this close is what marks the end of the outer body.
            close(c);
        }
    }
    int m_fd{-1};
    std::thread m_thread;
    std::vector<std::string> m_answers;
};

// The real exchange: the outer status is ignored, an outer body that runs to
// the close reads as empty.
TEST(CenterExchange, RegisterOverLoopback) {
    const std::vector<std::string> keep{Config::mCenterID, Config::mCenterUrl, Config::mCenterRtmp,
                                        Config::mCenterHttp};
    // 19 bytes long, which is the hexadecimal 13 written as the chunk size below; a change to this
    // text needs a new chunk size.
    const std::string in200 = "HTTP/1.1 200 OK\r\n\r\n";
    struct {
        const char* name;
        std::string outer;
        bool logged_in;
    } cases[] = {
        {"outer 500 carrying inner 200",
         "HTTP/1.1 500 Oops\r\nContent-Length: " + std::to_string(in200.size()) + "\r\n\r\n" + in200, true},
        {"chunked outer body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n13\r\n" + in200 + "\r\n0\r\n\r\n",
         true},
        {"outer body ended by the close", "HTTP/1.1 200 OK\r\n\r\n" + in200, false},
    };
    for (const auto& k : cases) {
        // Created before the settings, as the centre's URL contains the port it was given.
        LoopCentre centre({k.outer});
        Config::mCenterID = "node-a";
        Config::mCenterUrl = "http://127.0.0.1:" + std::to_string(centre.port) + "/c";
        Config::mCenterRtmp = "127.0.0.1:1935";
        Config::mCenterHttp = "http://127.0.0.1:8080";
        HTTPCenter c;
        center_env env;
        // Only the stream list is replaced, so post remains the client's real exchange. The empty
        // list is why stream-on is null at the end.
        env.publishers = [](std::deque<center_task>&) {};
        c.set_env(env);
        c.execute();
        EXPECT_EQ(c.is_login(), k.logged_in) << k.name;
        ASSERT_EQ(centre.requests.size(), 1u) << k.name;
        const std::string& req = centre.requests[0];
        // The 17 characters include the space after the path, so a longer path would not pass.
        EXPECT_EQ(req.compare(0, 17, "POST /c/register "), 0) << req;
        // The extra two bytes keep the line end of the last header, so the search below finds a
        // header by its surrounding line breaks even in last place.
        std::string head = req.substr(0, req.find("\r\n\r\n") + 2);
        // Header names are case-insensitive, hence the lower case. The cast avoids passing a
        // negative char to tolower(), which is undefined.
        for (char& ch : head) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        EXPECT_NE(head.find("\r\ncontent-type: text/plain;charset=utf-8\r\n"), std::string::npos) << req;
        // The lambda ends the life of the parser early and returns a copy of the root; + 4 skips
        // the blank line after the head.
        const Json::Value b = [&] {
            AutoJson doc;
            EXPECT_EQ(doc.parse(req.substr(req.find("\r\n\r\n") + 4)), 0);
            return doc.root() ? *doc.root() : Json::Value();
        }();
        EXPECT_EQ(b["id"].asString(), "node-a");
        EXPECT_TRUE(b["service"].isObject());
        EXPECT_TRUE(b.isMember("stream-on") && b["stream-on"].isNull());
    }
    Config::mCenterID = keep[0];
    Config::mCenterUrl = keep[1];
    Config::mCenterRtmp = keep[2];
    Config::mCenterHttp = keep[3];
}

}  // namespace

// The exchanges block for seconds against a slow centre, so the client
// drives itself on its own thread: nobody else calls execute().
TEST_F(CenterTest, StartedClientRunsItsExchangesOnItsOwnThread) {
    // Guards urls and threads, which the client's thread writes and the test reads.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> urls;
    std::set<std::thread::id> threads;
    center_env env;
    // Holds references to this test's locals, so the client has to be stopped before they go out
    // of scope. The same good answer serves register, heartbeat and streaminfo.
    env.post = [&](const std::string& url, const std::string&, std::string& reply) {
        std::lock_guard<std::mutex> g(m);
        urls.push_back(url.substr(url.rfind('/') + 1));
        threads.insert(std::this_thread::get_id());
        cv.notify_all();
        reply = kOk;
        return 0;
    };
    env.publishers = [](std::deque<center_task>&) {};
    env.forward = [](const center_task&) { return true; };
    c.set_env(env);
    ASSERT_EQ(c.start(), 0);
    auto seen = [&](const std::string& cmd) {
        // The condition is checked under the lock before waiting, so a command posted earlier is
        // found even though its notification has passed.
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(5),
                           [&] { return std::find(urls.begin(), urls.end(), cmd) != urls.end(); });
    };
    EXPECT_TRUE(seen("register"));
    // Seeing the request is not enough: the client becomes logged in only after post has returned
    // and the reply is read. The wait is at most about 5 s.
    for (int i = 0; i < 500 && !c.is_login(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(c.is_login());
    // a queued report wakes the thread; it does not wait for a poll
    EXPECT_EQ(c.add_stream("rtmp", "rtmp://10.0.0.1/live/cam1", true), 0);
    EXPECT_TRUE(seen("streaminfo"));
    // With a heartbeat interval of 30 s, stopping within 2 s shows that stop() does not wait for
    // the thread's next scheduled exchange.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    std::lock_guard<std::mutex> g(m);
    // One id in the set means that login and report ran on the same thread, and the next check
    // shows that it was not the test's own.
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}
