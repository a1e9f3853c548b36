#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http_handler.h"
#include "rooms/rtc_user_pass.h"
#include "tests/rooms/signal_conn.h"

namespace {

using signal_test::FakeConn;
using signal_test::obj;

struct Service : signal_test::Service {
    Json::Value ask(FakeConn& c, const std::string& word, const Json::Value& data) {
        c.got.clear();
        send(c, word, data);
        return c.last(word);
    }
    // registers and leaves the account logged off
    int32_t account(const std::string& name) {
        FakeConn c;
        const int32_t id = reg(c, name);
        close(c);
        return id;
    }
    void login(FakeConn& c, int32_t id) {
        c.got.clear();
        send(c, "login", obj({{"id", id}, {"password", login_digest(id, "pw")}}));
        ASSERT_EQ(c.last("login")["code"].asString(), "0");
    }
    void guest(FakeConn& c, const std::string& room) {
        send(c, "login", obj({{"name", "g"}, {"room", room}, {"password", "p"}, {"sex", 0}, {"create", true}}));
        ASSERT_EQ(c.last("login")["code"].asString(), "0");
    }
    int64_t rows(const std::string& sql, const db_args& args = {}) {
        db_rows r;
        m.database().selectData(sql, r, args);
        return r.empty() ? 0 : db_int(r.front(), "n");
    }
};

Json::Value msg(int32_t fid, int32_t tid, int64_t type, const std::string& text) {
    return obj({{"fid", fid}, {"tid", tid}, {"type", static_cast<Json::Int64>(type)}, {"time", static_cast<Json::Int64>(1234567890123LL)}, {"msg", text}});
}

}  // namespace

TEST(RtcFriends, RequestsAnswersAndForgedSenders) {
    Service s;
    const int32_t a = s.account("alice"), b = s.account("bob"), c = s.account("carol");
    FakeConn ca, cb, cc;
    s.login(ca, a);
    // B offline: two requests, two rows, the forged sender replaced
    for (int i = 0; i < 2; ++i) {
        Json::Value r = s.ask(ca, "ask_user", obj({{"fid", c}, {"tid", b}, {"time", 7}, {"msg", "hi"}}));
        EXPECT_EQ(r["code"].asString(), "0");
        EXPECT_EQ(r["data"]["fid"].asInt(), a);
        EXPECT_FALSE(r["data"].isMember("msg"));
    }
    EXPECT_EQ(s.rows("select count(*) as n from user_offmsg where fid = ? and tid = ? and type = 0", {a, b}), 2);
    struct Refusal {
        int32_t tid;
        const char* code;
    } refusals[] = {{a, "user ask self!"}, {999999, "user not exist!"}, {1, "user not exist!"}};
    for (const auto& t : refusals)
        EXPECT_EQ(s.ask(ca, "ask_user", obj({{"tid", t.tid}, {"time", 1}, {"msg", ""}}))["code"].asString(), t.code);

    s.login(cb, b);
    const Json::Value list = cb.last("list_offmsg")["data"]["users"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["fid"].asInt(), a);
    EXPECT_EQ(s.ask(cb, "ready_user", Json::Value())["code"].asString(), "0");
    EXPECT_EQ(s.rows("select count(*) as n from user_offmsg where tid = ?", {b}), 0);

    // without a request of its own, C's answer writes nothing
    s.login(cc, c);
    EXPECT_EQ(s.ask(cc, "ack_user", obj({{"cmd", 1}, {"tid", a}, {"time", 1}, {"msg", ""}}))["code"].asString(),
              "no friend request!");
    EXPECT_EQ(s.rows("select count(*) as n from user_friend"), 0);

    ca.got.clear();
    Json::Value r = s.ask(cb, "ack_user", obj({{"cmd", 1}, {"fid", c}, {"tid", a}, {"time", 1}, {"msg", "ok"}}));
    EXPECT_EQ(r["code"].asString(), "0");
    EXPECT_EQ(r["data"]["user"]["id"].asInt(), a);
    EXPECT_EQ(r["data"]["user"]["status"].asInt(), 1);
    const Json::Value told = ca.last("ack_user");
    EXPECT_FALSE(told.isMember("code"));
    EXPECT_EQ(told["data"]["user"]["id"].asInt(), b);
    EXPECT_EQ(s.rows("select count(*) as n from user_friend where (id = ? and fid = ?) or (id = ? and fid = ?)", {a, b, b, a}),
              2);
    // the request is used up
    EXPECT_EQ(s.ask(cb, "ack_user", obj({{"cmd", 1}, {"tid", a}, {"time", 1}, {"msg", ""}}))["code"].asString(),
              "no friend request!");

    // a declining answer passes on and befriends nobody
    s.ask(cc, "ask_user", obj({{"tid", a}, {"time", 1}, {"msg", ""}}));
    ca.got.clear();
    EXPECT_EQ(s.ask(ca, "ack_user", obj({{"cmd", 2}, {"tid", c}, {"time", 1}, {"msg", "no"}}))["code"].asString(), "0");
    EXPECT_EQ(cc.last("ack_user")["data"]["cmd"].asInt(), 2);
    EXPECT_EQ(cc.last("ack_user")["data"]["fid"].asInt(), a);
    EXPECT_EQ(s.rows("select count(*) as n from user_friend where id = ? or fid = ?", {c, c}), 0);

    // logoff tells the friend
    ca.got.clear();
    s.close(cb);
    EXPECT_EQ(ca.last("user_logoff")["data"].asInt(), b);
    s.close(ca);
    s.close(cc);
}

TEST(RtcFriends, Rosters) {
    Service s;
    const int32_t a = s.account("a"), b = s.account("b");
    s.m.database().insertData("insert into user_friend(id, gid, fid) values(?, 7, ?)", {a, b});
    FakeConn ca;
    s.login(ca, a);
    const std::string n127(127, 'x'), n128(128, 'x');
    struct Case {
        const char* word;
        Json::Value data;
        const char* code;
    } cases[] = {
        {"add_roster", obj({{"id", 5}, {"name", "r"}}), "roster id error."},
        {"add_roster", obj({{"id", -1}, {"name", "r"}}), "roster id error."},
        {"add_roster", obj({{"id", 6}, {"name", n127}}), "0"},
        {"add_roster", obj({{"id", 6}, {"name", "again"}}), "write db error!"},
        {"add_roster", obj({{"id", 8}, {"name", n128}}), "roster name too long."},
        {"add_roster", obj({{"id", 7}, {"name", "seven"}}), "0"},
        {"mdf_roster", obj({{"id", 6}, {"name", n128}}), "roster name too long."},
        {"mdf_roster", obj({{"id", 6}, {"name", "six"}}), "0"},
        {"mdf_roster", obj({{"id", 99}, {"name", "none"}}), "0"},
        {"del_roster", Json::Value(0), "roster id error!"},
        {"del_roster", Json::Value(7), "0"},
        {"move_roster", obj({{"id", b}, {"old", 0}, {"new", 42}}), "0"},
        {"del_user", Json::Value(12345), "0"},
    };
    for (const auto& t : cases) {
        const Json::Value r = s.ask(ca, t.word, t.data);
        EXPECT_EQ(r["code"].asString(), t.code) << t.word << " " << t.data.toStyledString();
    }
    // roster 7 went and its friend with it to 0, then moved on to 42
    EXPECT_EQ(s.rows("select count(*) as n from user_group where id = ? and gid = 7", {a}), 0);
    EXPECT_EQ(s.rows("select gid as n from user_friend where id = ? and fid = ?", {a, b}), 42);
    EXPECT_EQ(s.ask(ca, "del_user", Json::Value(b))["data"].asInt(), b);
    EXPECT_EQ(s.rows("select count(*) as n from user_friend where id = ?", {a}), 0);
    s.close(ca);
}

TEST(RtcFriends, FindUser) {
    Service s;
    const int32_t a = s.account("anna");
    s.account("Annabel");
    s.account("bob");
    s.account("100001x");
    FakeConn ca;
    s.login(ca, a);
    struct Case {
        std::string text;
        size_t found;
    } cases[] = {{"ann", 2}, {"nobody", 0}, {"%", 4}, {"_ob", 1}, {"100001", 2}, {"99999999999999999999", 0}};
    for (const auto& t : cases) {
        const Json::Value r = s.ask(ca, "find_user", obj({{"idx", 0}, {"msg", t.text}}));
        EXPECT_EQ(r["code"].asString(), "0") << t.text;
        EXPECT_EQ(r["data"].size(), t.found) << t.text;
        if (t.found == 0) {
            EXPECT_FALSE(r.isMember("data")) << t.text;
        }
    }
    const Json::Value r = s.ask(ca, "find_user", obj({{"idx", 0}, {"msg", "anna"}}));
    EXPECT_EQ(r["data"][0]["status"].asInt(), 1);
    s.close(ca);
}

TEST(RtcFriends, GuestsMustRegister) {
    Service s;
    const int32_t a = s.account("a");
    FakeConn g;
    s.guest(g, "room");
    const char* words[] = {"ask_user", "ack_user", "del_user", "add_roster", "mdf_roster", "move_roster", "del_roster"};
    for (const char* w : words) {
        Json::Value data = std::string(w) == "del_user" ? Json::Value(a) : obj({{"tid", a}, {"id", 9}, {"name", "x"}});
        EXPECT_EQ(s.ask(g, w, data)["code"].asString(), "user must register") << w;
    }
    EXPECT_EQ(s.ask(g, "find_user", obj({{"idx", 0}, {"msg", "a"}}))["code"].asString(), "0");
    // a guest's message to an offline user is not kept
    EXPECT_EQ(s.ask(g, "msg_user", msg(0, a, 5, "x"))["code"].asString(), "user must register");
    EXPECT_EQ(s.rows("select count(*) as n from user_offmsg"), 0);
    EXPECT_EQ(s.rows("select count(*) as n from user_group"), 0);
    EXPECT_EQ(s.rows("select count(*) as n from user_ask"), 0);
    s.close(g);
}

TEST(RtcMessages, RelayStoreAndBounds) {
    Service s;
    const int32_t a = s.account("a"), b = s.account("b");
    FakeConn ca, cb, g;
    s.login(ca, a);
    s.login(cb, b);
    s.guest(g, "room");
    // live: the receiver gets the sender's id whatever the frame claimed
    Json::Value r = s.ask(ca, "msg_user", msg(g.ws.getID(), b, 5, "hello"));
    EXPECT_EQ(r["code"].asString(), "0");
    EXPECT_FALSE(r["data"].isMember("msg"));
    EXPECT_EQ(cb.last("msg_user")["data"]["fid"].asInt(), a);
    EXPECT_EQ(cb.last("msg_user")["data"]["msg"].asString(), "hello");
    // a guest reaches an online user
    cb.got.clear();
    EXPECT_EQ(s.ask(g, "msg_user", msg(a, b, 5, "from guest"))["code"].asString(), "0");
    EXPECT_EQ(cb.last("msg_user")["data"]["fid"].asInt(), g.ws.getID());
    s.close(cb);

    const std::string quoted = "it's \"quoted\" 100% _x_ '); drop table user_base;--";
    struct Case {
        int32_t tid;
        std::string text;
        const char* code;
    } cases[] = {
        {b, quoted, "0"},
        {b, std::string(RtcManager::kMaxOffmsgText, 'x'), "0"},
        {b, std::string(RtcManager::kMaxOffmsgText + 1, 'x'), "insert db error!"},
        {b, std::string(17 * 1024, 'x'), "insert db error!"},
        {999999, "nobody", "user not exist!"},
        {2, "a live id nobody holds", "user not exist!"},
    };
    for (const auto& t : cases) {
        const Json::Value reply = s.ask(ca, "msg_user", msg(a, t.tid, 5, t.text));
        EXPECT_EQ(reply["code"].asString(), t.code) << t.tid << " " << t.text.size();
        if (std::string(t.code) != "0") {
            EXPECT_TRUE(reply["data"].isMember("msg"));
        }
    }
    EXPECT_EQ(s.rows("select count(*) as n from user_offmsg"), 2);
    // fill to the bound; the next is refused
    for (int64_t i = 2; i < RtcManager::kMaxOffmsgRows; ++i)
        ASSERT_EQ(s.ask(ca, "msg_user", msg(a, b, 5, std::to_string(i)))["code"].asString(), "0") << i;
    EXPECT_EQ(s.ask(ca, "msg_user", msg(a, b, 5, "one too many"))["code"].asString(), "insert db error!");
    EXPECT_EQ(s.rows("select count(*) as n from user_offmsg where tid = ?", {b}), RtcManager::kMaxOffmsgRows);

    s.login(cb, b);
    const Json::Value users = cb.last("list_offmsg")["data"]["users"];
    ASSERT_EQ(users.size(), static_cast<unsigned>(RtcManager::kMaxOffmsgRows));
    EXPECT_EQ(users[0]["msg"].asString(), quoted);
    EXPECT_EQ(users[0]["time"].asInt64(), 1234567890123LL);
    EXPECT_EQ(users[0]["type"].asInt(), 5);
    for (int64_t i = 2; i < RtcManager::kMaxOffmsgRows; ++i) EXPECT_EQ(users[static_cast<int>(i)]["msg"].asString(), std::to_string(i));
    // listed again until acknowledged
    s.close(cb);
    s.login(cb, b);
    EXPECT_EQ(cb.last("list_offmsg")["data"]["users"].size(), static_cast<unsigned>(RtcManager::kMaxOffmsgRows));
    EXPECT_EQ(s.ask(cb, "ready_user", Json::Value())["code"].asString(), "0");
    s.close(cb);
    s.login(cb, b);
    EXPECT_TRUE(cb.last("list_offmsg")["data"]["users"].isNull());
    s.close(ca);
    s.close(cb);
    s.close(g);
}

TEST(RtcMessages, BoxOfEscapedTextsComesInBoundedPiecesBeforeTheLogin) {
    Service s;
    const int32_t a = s.account("a"), b = s.account("b");
    FakeConn ca, cb;
    s.login(ca, a);
    const std::string text(RtcManager::kMaxOffmsgText, '\x01');
    constexpr int kRows = 40;
    for (int i = 0; i < kRows; ++i)
        ASSERT_EQ(s.ask(ca, "msg_user", msg(a, b, i, text))["code"].asString(), "0") << i;
    s.login(cb, b);
    size_t pieces = 0, rows = 0, after_login = 0;
    bool logged_in = false;
    Json::StreamWriterBuilder w;
    for (const auto& m : cb.got) {
        if (m["msg"].asString() == "login") logged_in = true;
        if (m["msg"].asString() != "list_offmsg") continue;
        ++pieces;
        after_login += logged_in;
        // escaped, one text is six times its bytes: a piece holds a few
        EXPECT_LE(Json::writeString(w, m).size(), RtcManager::kOffmsgPiece + 2 * text.size() * 6);
        for (const auto& u : m["data"]["users"]) {
            EXPECT_EQ(u["type"].asInt(), static_cast<int>(rows));
            EXPECT_EQ(u["msg"].asString(), text);
            ++rows;
        }
    }
    EXPECT_TRUE(logged_in);
    EXPECT_EQ(after_login, 0u);
    EXPECT_GT(pieces, 4u);
    EXPECT_EQ(rows, static_cast<size_t>(kRows));
    EXPECT_EQ(s.ask(cb, "ready_user", Json::Value())["code"].asString(), "0");
    EXPECT_EQ(s.rows("select count(*) as n from user_offmsg"), 0);
    s.close(ca);
    s.close(cb);
}

TEST(RtcMessages, WrongTypesStoreNothing) {
    Service s;
    const int32_t a = s.account("a"), b = s.account("b");
    FakeConn ca;
    s.login(ca, a);
    const Json::Value bad[] = {
        obj({{"tid", "x"}, {"type", 1}, {"time", 1}, {"msg", "m"}}),
        obj({{"tid", b}, {"type", "x"}, {"time", 1}, {"msg", "m"}}),
        obj({{"tid", b}, {"type", 1}, {"time", "x"}, {"msg", "m"}}),
        obj({{"tid", b}, {"type", 1}, {"time", 1}, {"msg", obj({{"x", 1}})}}),
    };
    for (const auto& d : bad) {
        const Json::Value r = s.ask(ca, "msg_user", d);
        EXPECT_NE(r["code"].asString(), "0") << d.toStyledString();
    }
    EXPECT_EQ(s.rows("select count(*) as n from user_offmsg"), 0);
    s.close(ca);
}

TEST(RtcGroups, IdAllocationWraps) {
    Service s;
    EXPECT_EQ(s.m.get_new_groupid(), 100000u);
    EXPECT_EQ(s.m.get_new_groupid(), 100001u);
    s.m.database().insertData("insert into group_base(id, name, owner) values(100003, 'g', 1)");
    s.m.set_next_group_id(100003);
    EXPECT_EQ(s.m.get_new_groupid(), 100004u);
    struct Case {
        uint32_t next;
        uint32_t want;
    } cases[] = {{4294967295u, 4294967295u}, {0u, 100000u}, {5u, 100000u}};
    for (const auto& t : cases) {
        s.m.set_next_group_id(t.next);
        EXPECT_EQ(s.m.get_new_groupid(), t.want) << t.next;
    }
    // wrapped onto a taken id: the search goes on past it
    s.m.database().insertData("insert into group_base(id, name, owner) values(100000, 'g', 1)");
    s.m.set_next_group_id(7);
    EXPECT_EQ(s.m.get_new_groupid(), 100001u);
}

TEST(RtcGroups, AcceptsRacingTheDestructionLeaveNoRow) {
    Service s;
    const int32_t o = s.account("owner");
    constexpr int kAccepters = 24, kRounds = 20;
    std::vector<int32_t> ids;
    std::vector<std::unique_ptr<FakeConn>> conns;
    for (int i = 0; i < kAccepters; ++i) {
        ids.push_back(s.account("a" + std::to_string(i)));
        conns.push_back(std::make_unique<FakeConn>());
        s.login(*conns.back(), ids.back());
    }
    FakeConn co;
    s.login(co, o);
    // the accepters' notes reach the owner from their threads
    std::mutex owner_lock;
    Json::Value destroyed;
    co.ws.setSendCall([&](const std::string& frame) {
        std::lock_guard<std::mutex> g(owner_lock);
        if (frame.find("\"del_group_chat\"") != std::string::npos) {
            Json::CharReaderBuilder b;
            std::string err;
            std::unique_ptr<Json::CharReader> r(b.newCharReader());
            const size_t off = (static_cast<unsigned char>(frame[1]) & 0x7F) == 126 ? 4 : 2;
            r->parse(frame.data() + off, frame.data() + frame.size(), &destroyed, &err);
        }
        return 0;
    });
    int64_t left = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (auto& c : conns) c->got.clear();
        // the group and its invitations, made before the race
        s.send(co, "add_group_chat", obj({{"name", "g"}}));
        db_rows top;
        s.m.database().selectData("select max(id) as n from group_base", top);
        const int64_t group = db_int(top.front(), "n");
        for (int32_t id : ids)
            s.send(co, "invite_group_chat", obj({{"gid", static_cast<Json::Int64>(group)}, {"tid", id}, {"time", 1}, {"msg", ""}}));
        ASSERT_EQ(s.rows("select count(*) as n from group_invite where id = ?", {group}), kAccepters);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < kAccepters; ++i)
            threads.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                s.send(*conns[i], "accept_group_chat", obj({{"gid", static_cast<Json::Int64>(group)}, {"tid", o}, {"time", 1}, {"msg", ""}}));
            });
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            // a few accepts go in first
            std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
            s.send(co, "del_group_chat", obj({{"gid", static_cast<Json::Int64>(group)}}));
        });
        go.store(true);
        for (auto& t : threads) t.join();
        {
            std::lock_guard<std::mutex> g(owner_lock);
            ASSERT_EQ(destroyed["code"].asString(), "0") << round;
        }
        for (const char* table : {"group_user", "group_offmsg", "group_invite", "group_ask"})
            left += s.rows(std::string("select count(*) as n from ") + table + " where id = ?", {group});
    }
    EXPECT_EQ(left, 0);
    for (auto& c : conns) s.close(*c);
    s.close(co);
}

TEST(RtcGroups, RowsOfDestroyedGroupsGoAtStartAndNoNewGroupInheritsThem) {
    Service s;
    const int32_t o = s.account("owner"), x = s.account("stranger");
    // what an older version left of a destroyed group 100000
    for (const char* sql : {"insert into group_user(id, uid) values(100000, ?)",
                            "insert into group_offmsg(id, fid, tid, type, date, msg) values(100000, ?, 1, 0, 0, '')",
                            "insert into group_ask(id, uid) values(100000, ?)",
                            "insert into group_invite(id, uid, fid) values(100000, ?, 1)"})
        ASSERT_TRUE(s.m.database().insertData(sql, {x}));
    s.m.close_store();
    s.m.open_store(s.dir.file("ims.db"), s.dir.file("ice_server.json"));
    FakeConn co, cx;
    s.login(co, o);
    ASSERT_EQ(s.ask(co, "add_group_chat", obj({{"name", "private"}}))["data"]["id"].asInt(), 100000);
    s.login(cx, x);
    EXPECT_TRUE(cx.last("list_group_chat")["data"].isNull());
    EXPECT_EQ(s.ask(cx, "login_group_chat", obj({{"gid", 100000}}))["code"].asString(), "user no in group");
    EXPECT_EQ(s.rows("select count(*) as n from group_user where uid = ?", {x}), 0);
    s.close(co);
    s.close(cx);
}

TEST(RtcMessages, AnswersWhoseNoticeCannotBeKeptChangeNothingUntilRetried) {
    Service s;
    const int32_t f = s.account("friend"), o = s.account("owner"), v = s.account("asker");
    FakeConn cf, co, cv;
    s.login(co, o);
    const int64_t gid = s.ask(co, "add_group_chat", obj({{"name", "g"}}))["data"]["id"].asInt64();
    s.login(cv, v);
    ASSERT_EQ(s.ask(cv, "ask_user", obj({{"tid", f}, {"time", 1}, {"msg", "be my friend"}}))["code"].asString(), "0");
    ASSERT_EQ(s.ask(cv, "ask_group_chat", obj({{"gid", gid}, {"time", 1}, {"msg", "let me in"}}))["code"].asString(), "0");
    s.close(cv);
    s.login(cf, f);
    // each answerer has filled its own share of the asker's box
    for (int64_t i = 0; i < RtcManager::kMaxOffmsgRows; ++i) {
        ASSERT_EQ(s.ask(cf, "msg_user", msg(f, v, 5, "m"))["code"].asString(), "0");
        ASSERT_EQ(s.ask(co, "invite_group_chat", obj({{"gid", gid}, {"tid", v}, {"time", 1}, {"msg", ""}}))["code"].asString(), "0");
    }
    struct Answer {
        FakeConn* who;
        const char* word;
        Json::Value data;
        const char* pending;
        const char* joined;
    } answers[] = {
        {&cf, "ack_user", obj({{"cmd", 1}, {"tid", v}, {"time", 2}, {"msg", "yes"}}),
         "select count(*) as n from user_ask", "select count(*) as n from user_friend where id = ?"},
        {&co, "ack_group_chat", obj({{"gid", gid}, {"cmd", 1}, {"tid", v}, {"time", 2}, {"msg", "yes"}}),
         "select count(*) as n from group_ask", "select count(*) as n from group_user where uid = ?"},
    };
    for (const auto& a : answers) {
        EXPECT_EQ(s.ask(*a.who, a.word, a.data)["code"].asString(), "insert db error!") << a.word;
        EXPECT_EQ(s.rows(a.pending), 1) << a.word;
        EXPECT_EQ(s.rows(a.joined, {v}), 0) << a.word;
    }
    // the asker reads its box; the answers then go through, once
    s.login(cv, v);
    EXPECT_EQ(s.ask(cv, "ready_user", Json::Value())["code"].asString(), "0");
    s.close(cv);
    for (const auto& a : answers) {
        EXPECT_EQ(s.ask(*a.who, a.word, a.data)["code"].asString(), "0") << a.word;
        EXPECT_EQ(s.rows(a.pending), 0) << a.word;
        EXPECT_GE(s.rows(a.joined, {v}), 1) << a.word;
    }
    EXPECT_EQ(s.rows("select count(*) as n from user_offmsg where tid = ? and type = 1", {v}), 1);
    EXPECT_EQ(s.rows("select count(*) as n from group_offmsg where tid = ? and type = 1", {v}), 1);
    s.close(cf);
    s.close(co);
}

TEST(RtcMessages, WhatALostConnectionWasSentSinceItsLastPongIsKeptOffline) {
    struct Case {
        const char* name;
        bool pong_after;
        bool lost;
        int64_t kept;
    } cases[] = {
        {"lost before any pong", false, true, 2},
        {"lost after a pong to a later ping", true, true, 0},
        {"closed by its peer", false, false, 0},
    };
    for (const auto& t : cases) {
        Service s;
        const int32_t a = s.account("a"), b = s.account("b");
        FakeConn ca, cb;
        s.login(ca, a);
        s.login(cb, b);
        ASSERT_EQ(s.ask(ca, "msg_user", msg(a, b, 5, "live"))["code"].asString(), "0");
        ASSERT_EQ(s.ask(ca, "ask_user", obj({{"tid", b}, {"time", 2}, {"msg", "friends?"}}))["code"].asString(), "0");
        ASSERT_EQ(cb.count("msg_user") + cb.count("ask_user"), 2u);
        if (t.pong_after) {
            const int64_t at = HTTPHandler::now_ms() + 1;
            while (HTTPHandler::now_ms() < at) {
            }
            cb.ws.ping_sent(HTTPHandler::now_ms());
            ws_package pong;
            cb.ws.process_pong(pong);
        }
        if (t.lost) cb.ws.mark_lost();
        s.m.close_connection(&cb.ws);
        cb.ws.setID(0);
        EXPECT_EQ(s.rows("select count(*) as n from user_offmsg where tid = ? and fid = ?", {b, a}), t.kept) << t.name;
        if (t.kept) {
            EXPECT_EQ(s.rows("select count(*) as n from user_offmsg where tid = ? and type = 5 and msg = 'live'", {b}), 1);
            EXPECT_EQ(s.rows("select count(*) as n from user_offmsg where tid = ? and type = 0 and msg = 'friends?'", {b}), 1);
        }
        s.close(ca);
    }
}

TEST(RtcGroups, RightsOfEachCommand) {
    Service s;
    const int32_t o = s.account("owner"), m = s.account("member"), i = s.account("invitee"), x = s.account("stranger");
    FakeConn co, cm, ci, cx, g;
    s.login(co, o);
    s.login(cm, m);
    s.login(ci, i);
    s.login(cx, x);
    s.guest(g, "room");
    Json::Value r = s.ask(co, "add_group_chat", obj({{"name", "g"}, {"bulletin", "b"}}));
    ASSERT_EQ(r["code"].asString(), "0");
    const int32_t gid = r["data"]["id"].asInt();
    EXPECT_EQ(gid, 100000);
    auto d = [&](int32_t tid, int cmd = 1) {
        return obj({{"gid", gid}, {"tid", tid}, {"cmd", cmd}, {"time", 3}, {"msg", "m"}});
    };
    // m asks and the owner lets it in
    EXPECT_EQ(s.ask(cm, "ask_group_chat", d(0))["code"].asString(), "0");
    EXPECT_EQ(co.last("ask_group_chat")["data"]["fid"].asInt(), m);
    struct Case {
        FakeConn* who;
        const char* word;
        Json::Value data;
        const char* code;
    } cases[] = {
        {&g, "add_group_chat", obj({{"name", "x"}}), "user must register"},
        {&g, "ask_group_chat", d(0), "user must register"},
        {&g, "del_group_chat", d(0), "user must register"},
        {&co, "add_group_chat", obj({{"name", std::string(257, 'n')}}), "group chat name too long."},
        {&co, "add_group_chat", obj({{"name", "n"}, {"bulletin", std::string(4097, 'b')}}), "group chat bulletin too long."},
        {&co, "ask_group_chat", d(0), "group chat owner"},
        {&cx, "ack_group_chat", d(m), "not group chat owner"},
        {&cm, "ack_group_chat", d(m), "not group chat owner"},
        {&co, "ack_group_chat", d(x), "no group request!"},
        {&co, "ack_group_chat", d(m), "0"},
        {&co, "ack_group_chat", d(m), "no group request!"},
        {&cx, "invite_group_chat", d(i), "user no in group"},
        {&cx, "accept_group_chat", d(o), "no group invitation!"},
        {&cx, "reject_group_chat", d(o), "no group invitation!"},
        {&cx, "login_group_chat", obj({{"gid", gid}}), "user no in group"},
        {&cx, "join_room", obj({{"room", gid}}), "user no in group"},
        {&cx, "login_room_chat", obj({{"gid", gid}}), "user no in group"},
        {&cx, "msg_group_chat", obj({{"gid", gid}, {"t", "x"}}), "user no in room"},
        {&cx, "del_group_chat", d(0), "user no in group"},
        {&cm, "invite_group_chat", d(i), "0"},
        {&ci, "accept_group_chat", d(x), "no group invitation!"},
        {&ci, "accept_group_chat", d(m), "0"},
        {&ci, "accept_group_chat", d(m), "no group invitation!"},
        {&cm, "login_group_chat", obj({{"gid", gid}}), "0"},
        {&ci, "login_group_chat", obj({{"gid", gid}}), "0"},
        {&cm, "login_group_chat", obj({{"gid", gid}}), "user is already in room"},
        {&cx, "login_group_chat", obj({{"gid", 123456}}), "group not exist."},
    };
    for (const auto& t : cases) {
        const Json::Value reply = s.ask(*t.who, t.word, t.data);
        EXPECT_EQ(reply["code"].asString(), t.code) << t.word << " " << t.data.toStyledString();
        if (std::string(t.word) == "ack_group_chat" && std::string(t.code) == "0") {
            const Json::Value group = cm.last("ack_group_chat")["data"]["group"];
            EXPECT_EQ(group["bulletin"].asString(), "b");
            EXPECT_TRUE(group["face"].isNull());
        }
        if (std::string(t.word) == "accept_group_chat" && std::string(t.code) == "0") {
            EXPECT_EQ(reply["data"]["group"]["id"].asInt(), gid);
        }
    }
    EXPECT_EQ(s.rows("select count(*) as n from group_user where id = ?", {gid}), 3);
    // one message each to the logged-in members, sender set by the server
    cm.got.clear();
    ci.got.clear();
    EXPECT_EQ(s.ask(cm, "msg_group_chat", obj({{"gid", gid}, {"fid", o}, {"t", "hi"}}))["code"].asString(), "0");
    EXPECT_EQ(ci.count("msg_group_chat"), 1u);
    EXPECT_EQ(ci.last("msg_group_chat")["data"]["fid"].asInt(), m);
    EXPECT_EQ(cm.count("msg_group_chat"), 1u);
    // the owner's destruction removes every trace
    s.ask(cx, "ask_group_chat", d(0));
    EXPECT_EQ(s.rows("select count(*) as n from group_ask"), 1);
    s.close(co);
    s.ask(cm, "del_group_chat", d(0));
    EXPECT_EQ(s.ask(cx, "ask_group_chat", d(0))["code"].asString(), "0");
    EXPECT_EQ(s.rows("select count(*) as n from group_offmsg where id = ?", {gid}), 1);
    s.login(co, o);
    EXPECT_EQ(co.last("list_offmsg")["data"]["groups"][0]["fid"].asInt(), x);
    Json::Value gone = s.ask(co, "del_group_chat", d(0));
    EXPECT_EQ(gone["code"].asString(), "0");
    EXPECT_TRUE(gone["data"]["cmd"].asBool());
    EXPECT_TRUE(ci.last("del_group_chat")["data"]["cmd"].asBool());
    for (const char* table : {"group_base", "group_user", "group_offmsg", "group_ask", "group_invite"})
        EXPECT_EQ(s.rows(std::string("select count(*) as n from ") + table), 0) << table;
    EXPECT_EQ(s.ask(ci, "login_group_chat", obj({{"gid", gid}}))["code"].asString(), "group not exist.");
    for (FakeConn* c : {&co, &cm, &ci, &cx, &g}) s.close(*c);
}

TEST(RtcCalls, RelayOnlyFromTheCaller) {
    Service s;
    const int32_t a = s.account("a"), b = s.account("b"), gone = s.account("c");
    FakeConn ca, cb, g;
    s.login(ca, a);
    s.login(cb, b);
    s.guest(g, "room");
    const int32_t gid = g.ws.getID();
    struct Case {
        FakeConn* who;
        const char* word;
        int32_t fid, tid;
        FakeConn* reaches;
        const char* code;  // the caller's answer, "" for none
    } cases[] = {
        {&ca, "offer_call", a, b, &cb, ""},
        {&ca, "candidate_call", a, b, &cb, ""},
        {&cb, "answer_call", b, a, &ca, ""},
        {&g, "ask_call", gid, a, &ca, ""},
        {&ca, "ask_call", a, a, &ca, ""},
        {&ca, "ask_call", a, gone, nullptr, "peer offline"},
        {&ca, "stop_call", a, 0, nullptr, "peer offline"},
        {&ca, "offer_call", b, b, nullptr, ""},
        {&g, "agree_call", a, b, nullptr, ""},
    };
    for (const auto& t : cases) {
        for (FakeConn* c : {&ca, &cb, &g}) c->got.clear();
        const Json::Value data = obj({{"fid", t.fid}, {"tid", t.tid}, {"sdp", "v=0\r\n"}, {"extra", obj({{"k", 1}})}});
        s.send(*t.who, t.word, data);
        for (FakeConn* c : {&ca, &cb, &g}) {
            const Json::Value got = c->last(t.word);
            if (c == t.reaches) {
                EXPECT_EQ(got["data"], data) << t.word;
                EXPECT_FALSE(got.isMember("code")) << t.word;
            } else if (c == t.who && *t.code) {
                EXPECT_EQ(got["code"].asString(), t.code) << t.word;
            } else {
                EXPECT_TRUE(got.isNull()) << t.word << " " << t.fid << ">" << t.tid;
            }
        }
    }
    for (FakeConn* c : {&ca, &cb, &g}) s.close(*c);
}

TEST(RtcNotes, NamesAndRepositoryPaths) {
    struct Name {
        std::string name;
        bool plain;
    } names[] = {{"a.txt", true},  {".hidden", true}, {"", false},   {".", false},
                 {"..", false},     {"../x", false},   {"a/b", false}, {"a\\b", false},
                 {std::string("a\0b", 3), false}};
    for (const auto& t : names) EXPECT_EQ(rtc_note_plain_name(t.name), t.plain) << t.name;
    struct Path {
        std::string path;
        std::string dir;
    } paths[] = {{"", "ims/repo"},         {"/", "ims/repo"},        {"/docs", "ims/repo/docs"},
                 {"/a/./b/", "ims/repo/a/b"}, {"/a/../b", "ims/repo/b"}, {"/..", ""},
                 {"/../..", ""},           {"/a/../../repo", "ims/repo"},    {"x", ""},
                 {"/../repo2", ""},        {std::string("/a\0b", 4), ""}};
    for (const auto& t : paths) EXPECT_EQ(rtc_repo_dir(t.path), t.dir) << t.path;
}

TEST(RtcNotes, GroupsAndBooks) {
    Service s;
    const int32_t a = s.account("a");
    FakeConn ca, g;
    s.login(ca, a);
    s.guest(g, "room");
    const std::string n127(127, 'n'), n128(128, 'n');
    struct Case {
        FakeConn* who;
        const char* word;
        Json::Value data;
        const char* code;
    } cases[] = {
        {&g, "add_notegroup", obj({{"id", 3}, {"name", "x"}}), "user must register"},
        {&ca, "add_notegroup", obj({{"id", 2}, {"name", "x"}}), "notegroup id error."},
        {&ca, "add_notegroup", obj({{"id", 3}, {"name", n127}}), "0"},
        {&ca, "add_notegroup", obj({{"id", 3}, {"name", "again"}}), "write db error!"},
        {&ca, "add_notegroup", obj({{"id", 4}, {"name", n128}}), "notegroup name too long."},
        {&ca, "add_notegroup", obj({{"id", 5}, {"name", "five"}}), "0"},
        {&ca, "add_notebook", obj({{"id", 2}, {"time", 1}, {"name", "x"}}), "notebook id error."},
        {&ca, "add_notebook", obj({{"id", 3}, {"time", 77}, {"name", "b.txt"}}), "0"},
        {&ca, "add_notebook", obj({{"id", 3}, {"time", 77}, {"name", "b.txt"}}), "write db error!"},
        {&ca, "add_notebook", obj({{"id", 5}, {"time", 1}, {"name", "moved"}}), "0"},
        {&ca, "add_notebook", obj({{"id", 3}, {"time", 1}, {"name", n128}}), "notebook name too long."},
        {&ca, "del_notegroup", Json::Value(2), "notegroup id error!"},
        {&ca, "del_notegroup", Json::Value(5), "0"},
        {&ca, "del_notebook", obj({{"id", 0}, {"name", "moved"}}), "notebook id error!"},
        {&ca, "del_notebook", obj({{"id", 3}, {"name", "never"}}), "0"},
        {&g, "get_repo", obj({{"path", "/../.."}}), "0"},
    };
    for (const auto& t : cases)
        EXPECT_EQ(s.ask(*t.who, t.word, t.data)["code"].asString(), t.code) << t.word << " " << t.data.toStyledString();
    Json::Value r = s.ask(ca, "get_notegroup", obj({{"id", 0}}));
    ASSERT_EQ(r["data"]["list"].size(), 1u);
    EXPECT_EQ(r["data"]["list"][0]["id"].asInt(), 3);
    r = s.ask(ca, "get_notegroup", obj({{"id", 3}}));
    ASSERT_EQ(r["data"]["book"].size(), 1u);
    EXPECT_EQ(r["data"]["book"][0]["ctime"].asInt64(), 77);
    EXPECT_EQ(r["data"]["book"][0]["mtime"].asInt64(), 77);
    EXPECT_TRUE(s.ask(ca, "get_notegroup", obj({{"id", 9}}))["data"]["book"].isNull());
    EXPECT_EQ(s.rows("select count(*) as n from note_book where cid = 0 and name = 'moved'"), 1);
    EXPECT_EQ(s.rows("select count(*) as n from note_group where id < ?", {RtcManager::kFirstUserId}), 0);
    s.close(ca);
    s.close(g);
}
