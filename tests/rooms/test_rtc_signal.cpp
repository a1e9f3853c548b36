/*
 * Drives the signalling service through fake connections: a test sends JSON text or a word with
 * data, the connection collects the replies in got, and the checks read them back by position or
 * by word. Most tests start from a fresh Service, so literal ids such as 1 or 100000 follow from
 * the order of logins within that test. A connection has to register or log in before account and
 * room commands are accepted, and the state it leaves in the manager lasts until it is closed. The
 * remaining tests work directly on the manager's stored id counter, the room member container and
 * the functions that write reply texts.
 */
#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/websocket_handler.h"
#include "rooms/rtc_manager.h"
#include "rooms/rtc_signal_util.h"
#include "rooms/rtc_user_pass.h"
#include "tests/rooms/signal_conn.h"
#include "tests/support/scratch.h"

using namespace signal_test;

// One connection is taken through both states. Before login an ordinary word gets "bad command"
// and -1, while a top-level "type" sends the text down another path: type "x" is a "bad type" with
// result 110, and "camera" is "no support" with result 0. After login the same field no longer
// matters.
TEST(RtcSession, RoutesByLoginState) {
    Service s;
    FakeConn c;
    struct Case {
        std::string text;
        std::string msg;
        // An empty code here stands for a refusal whose text is not pinned: the reply must come
        // and its code must differ from "0".
        std::string code;
        int result;
    } before[] = {
        {"", "error", "bad json", 0},
        {"{oops", "error", "bad json", 0},
        {R"({"msg":"get_user","data":100000})", "get_user", "bad command", -1},
        {R"({"msg":"join_room","data":{"room":1}})", "join_room", "bad command", -1},
        {R"({"msg":"login","type":"x"})", "login", "bad type", 110},
        {R"({"msg":"anything","type":"camera"})", "anything", "no support", 0},
        {R"({"msg":"login","data":{"id":"text","password":"S3CRET"}})", "login", "", -1},
        {R"({"msg":"login","data":[1]})", "login", "", -1},
        {R"({"msg":"ask_offmsg_group_chat"})", "ask_offmsg_group_chat", "bad command", -1},
    };
    // Clearing got first makes the size check count this case's reply alone; the ASSERT also keeps
    // last() from being called with nothing received.
    for (const auto& t : before) {
        c.got.clear();
        EXPECT_EQ(s.send(c, t.text), t.result) << t.text;
        ASSERT_EQ(c.got.size(), 1u) << t.text;
        EXPECT_EQ(c.last()["msg"].asString(), t.msg) << t.text;
        if (!t.code.empty()) EXPECT_EQ(c.last()["code"].asString(), t.code) << t.text;
        else EXPECT_NE(c.last()["code"].asString(), "0") << t.text;
    }
    c.got.clear();
    // A bare 5 is valid JSON but not an object, so there is no word to echo and the reply carries
    // "code" alone. Broken JSON such as "{oops" differs: it is answered with msg "error" and
    // result 0.
    EXPECT_EQ(s.send(c, "5"), -1);
    EXPECT_EQ(c.last().getMemberNames(), std::vector<std::string>{"code"});

    // Registering also logs the connection in, which hasUser confirms before the second table
    // relies on it.
    s.reg(c, "u");
    ASSERT_TRUE(c.ws.hasUser());
    struct After {
        std::string text;
        std::string code;  // "" when no reply at all
        // The result is independent of the reply: silence goes with 0 here, "bad command" with -1,
        // and the refused on_show returns its own number, 2017.
        int result;
    } after[] = {
        {R"({"msg":"ask_offmsg_group_chat"})", "", 0},
        {R"({"msg":"ack_offmsg_group_chat","data":{}})", "", 0},
        {R"({"msg":"register","data":{"name":"x","pwd":"y"}})", "bad command", -1},
        {R"({"msg":"login","data":{"id":100000,"password":"x"}})", "bad command", -1},
        // after login a top-level type is ignored
        {R"({"msg":"list_online","type":"x","data":{"idx":0,"page":5}})", "0", 0},
        {R"({"msg":"get_user","data":"x"})", "?", -1},
        {R"({"msg":"on_show","data":{}})", "room not exist", 2017},
        {R"({"msg":"candidate_show","data":{"candidate":"x"}})", "", 0},
        {R"({"msg":"nope"})", "bad command", -1},
    };
    for (const auto& t : after) {
        c.got.clear();
        EXPECT_EQ(s.send(c, t.text), t.result) << t.text;
        // In this table an empty code means that no reply may come at all, unlike in the table
        // above, so "?" takes over the meaning of any code but "0".
        if (t.code.empty()) {
            EXPECT_TRUE(c.got.empty()) << t.text;
        } else {
            ASSERT_EQ(c.got.size(), 1u) << t.text;
            if (t.code != "?") EXPECT_EQ(c.last()["code"].asString(), t.code) << t.text;
            else EXPECT_NE(c.last()["code"].asString(), "0");
        }
    }
    s.close(c);
}

// Wrong JSON types are refused with -1 and a code that names the offending field, such as "bad
// type: id". The number 99999999999 is refused like a text because it does not fit a 32-bit id,
// and a "data" of the wrong kind is reported as "data" itself, since no field inside it can be
// reached.
TEST(RtcSession, TypeErrorsAreAnsweredWithTheFieldNotTheLibraryText) {
    Service s;
    FakeConn c;
    struct Case {
        std::string text;
        // The word is echoed only if it could be read. With {"msg":{"a":1}} the word itself has
        // the wrong type, so the reply must leave "msg" out.
        const char* msg;  // nullptr: the reply has no "msg"
        const char* code;
    };
    const Case before[] = {
        {R"({"msg":"login","data":{"id":"text","password":"S3CRET"}})", "login", "bad type: id"},
        {R"({"msg":"login","data":{"id":99999999999,"password":"x"}})", "login", "bad type: id"},
        {R"({"msg":"login","data":[1]})", "login", "bad type: data"},
        {R"({"msg":"login","data":7})", "login", "bad type: data"},
        {R"({"msg":"login","type":{}})", "login", "bad type: type"},
        {R"({"msg":{"a":1}})", nullptr, "bad type: msg"},
        {"5", nullptr, "not an object"},
        {"[1,2]", nullptr, "not an object"},
    };
    const Case after[] = {
        {R"({"msg":"get_user","data":"x"})", "get_user", "bad type: data"},
        {R"({"msg":"get_user","data":99999999999})", "get_user", "bad type: data"},
        {R"({"msg":"add_roster","data":{"id":"x","name":"n"}})", "add_roster", "bad type: id"},
        {R"({"msg":"add_roster","data":{"id":99999999999}})", "add_roster", "bad type: id"},
        {R"({"msg":"ask_user","data":{"tid":1,"time":"soon"}})", "ask_user", "bad type: time"},
        {R"({"msg":"ask_user","data":5})", "ask_user", "bad type: data"},
    };
    // An ASSERT that fails here returns from the lambda only, so the cases after it still run.
    auto check = [&](const Case& t) {
        c.got.clear();
        EXPECT_EQ(s.send(c, t.text), -1) << t.text;
        ASSERT_EQ(c.got.size(), 1u) << t.text;
        const Json::Value r = c.last();
        EXPECT_EQ(r["code"].asString(), t.code) << t.text;
        if (t.msg) EXPECT_EQ(r["msg"].asString(), t.msg) << t.text;
        else EXPECT_FALSE(r.isMember("msg")) << t.text;
    };
    for (const auto& t : before) check(t);
    // The words in the second table need a logged-in user; sent earlier they would stop at "bad
    // command" before their fields were looked at.
    s.reg(c, "u");
    ASSERT_TRUE(c.ws.hasUser());
    for (const auto& t : after) check(t);
    s.close(c);
}

// Registered ids count up from 100000. Connection a takes 100000, the refused empty name uses up
// 100001, and b therefore gets 100002.
TEST(RtcManager, AccountIdsAndDigestLogin) {
    Service s;
    FakeConn a, b, c, d;
    EXPECT_EQ(s.reg(a, "a"), 100000);
    // an empty name spends an id
    s.send(b, "register", obj({{"name", ""}, {"pwd", "pw"}}));
    EXPECT_EQ(b.last()["code"].asString(), "name or password can not as null.");
    EXPECT_EQ(s.reg(b, "b"), 100002);
    // the account's digest, lower case only
    s.send(c, "login", obj({{"id", 100000}, {"password", login_digest(100000, "pw")}}));
    // The digest is right, but a is still online with this account, so a second login is refused.
    // Closing a is what lets the later login succeed.
    EXPECT_EQ(c.last()["code"].asString(), "user exist");
    s.close(a);
    std::string upper = login_digest(100000, "pw");
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    // Digits in the digest stay as they are.
    for (auto& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    s.send(c, "login", obj({{"id", 100000}, {"password", upper}}));
    EXPECT_EQ(c.last()["code"].asString(), "verify user failed.");
    s.send(c, "login", obj({{"id", 100000}, {"password", login_digest(100000, "pw")}}));
    // c's messages were never cleared, so the first two "login" entries are the refusals for the
    // online account and the upper-case digest. The successful login sends its three lists first
    // and its own reply last, which is why last() below reads the login result.
    EXPECT_EQ(c.words(), (std::vector<std::string>{"login", "login", "list_user", "list_group_chat", "list_offmsg", "login"}));
    EXPECT_EQ(c.last()["code"].asString(), "0");
    EXPECT_FALSE(c.last()["data"].isMember("password"));
    // the top of the id space: the last id, then no more, never negative
    s.m.set_next_user_id(RtcManager::kLastUserId);
    // This is the largest int32 value. Taking it moves the counter to 2147483648, which no 32-bit
    // id can hold, so the next registration fails and leaves its connection without a user.
    EXPECT_EQ(s.reg(d, "top"), 2147483647);
    FakeConn e;
    s.send(e, "register", obj({{"name", "over"}, {"pwd", "pw"}}));
    EXPECT_EQ(e.last()["code"].asString(), "write db error!");
    EXPECT_FALSE(e.ws.hasUser());
    s.close(b);
    s.close(c);
    s.close(d);
}

// The counter is rebuilt from the largest stored id plus one, or starts at 100000 for an empty
// table. Ids 100000, 100007 and 100003 give 100008: neither the row count nor the row inserted
// last decides.
TEST(RtcManager, NextIdAfterRestart) {
    scratch::TempDir dir;
    struct Case {
        std::vector<int64_t> stored;
        // 64 bits wide because the counter may stand one past the last 32-bit id, as the third
        // case expects.
        int64_t next;
    } cases[] = {{{}, 100000}, {{100000, 100007, 100003}, 100008}, {{2147483647}, 2147483648LL}};
    for (const auto& c : cases) {
        // Rows from the case before would raise the maximum, so the database file is removed
        // first. The result is ignored, as there may be no file yet.
        std::remove(dir.file("ims.db").c_str());
        {
            // The inner scope destroys this database object before the manager opens the same
            // file.
            Sqlite3DB db;
            ASSERT_TRUE(db.open(dir.file("ims.db")));
            ASSERT_TRUE(db.init_im());
            for (int64_t id : c.stored) db.insertData("insert into user_base(id, name) values(?, 'x')", {id});
        }
        RtcManager m;
        m.open_store(dir.file("ims.db"), dir.file("none.json"));
        EXPECT_EQ(m.next_user_id(), c.next);
    }
}

// Walks both edges of the length limits: 1 to 256 characters for the user name and the room name,
// 1 to 128 for the password. One field at a time is taken out of range, so the expected code
// points to that field.
TEST(RtcManager, LiveLoginLimits) {
    Service s;
    struct Case {
        size_t name, room, pwd;
        // Compared exactly, so the blank at the end of "room name illegal " counts.
        std::string code;
    } cases[] = {
        {0, 1, 1, "user name length illegal"}, {1, 1, 1, "0"},   {256, 1, 1, "0"},
        {257, 1, 1, "user name length illegal"}, {1, 0, 1, "room name illegal "}, {1, 257, 1, "room name illegal "},
        {1, 256, 1, "0"}, {1, 2, 0, "password length illegal"}, {1, 3, 128, "0"}, {1, 4, 129, "password length illegal"},
    };
    // The connections are kept open until the loop is over, so rooms created by earlier cases can
    // still exist; a repeated room name could then change a later result.
    std::vector<std::unique_ptr<FakeConn>> conns;
    char room_char = 'a';
    for (const auto& c : cases) {
        conns.push_back(std::make_unique<FakeConn>());
        // every case names a room of its own
        const std::string room(c.room, room_char++);
        // The final true asks for the room to be created; tests that enter an existing room pass
        // false.
        const Json::Value r = s.live(*conns.back(), std::string(c.name, 'n'), room, std::string(c.pwd, 'p'), true);
        EXPECT_EQ(r["code"].asString(), c.code) << c.name << " " << c.room << " " << c.pwd;
    }
    for (auto& c : conns) s.close(*c);
}

// Live users draw from the low ids, apart from registered accounts. a and b get 1 and 2, closing a
// frees 1, and c takes 1 again rather than 3.
TEST(RtcManager, LiveIdsAndRoomIds) {
    Service s;
    FakeConn a, b, c;
    EXPECT_EQ(s.live(a, "a", "r", "p", true)["data"]["id"].asInt(), 1);
    EXPECT_EQ(s.live(b, "b", "r", "p", false)["data"]["id"].asInt(), 2);
    // a member keeps the room when its creator leaves
    s.send(b, "join_room", obj({{"room", 1}}));
    s.close(a);
    // the lowest free one is reused
    EXPECT_EQ(s.live(c, "c", "r", "p", false)["data"]["id"].asInt(), 1);
    // live ids never reach the registered range, however far it moved
    s.m.set_next_user_id(5000000);
    // With the registered counter at 5000000 the live range still ends below 100000, where
    // registered ids begin.
    EXPECT_LT(s.m.get_new_liveid(), 100000u);
    s.m.set_next_user_id(3);
    // The counter also bounds the live range from above. At 3 only 1 and 2 are left, held by c and
    // b, so the answer is 0, which means no id is free and makes the login below fail with "reach
    // max user".
    EXPECT_EQ(s.m.get_new_liveid(), 0u);
    FakeConn d;
    EXPECT_EQ(s.live(d, "d", "r", "p", false)["code"].asString(), "reach max user");
    s.close(b);
    s.close(c);
}

// Live logins finishing together each get an id of its own, none is turned
// away as a duplicate, and the ids are still the lowest ones. (Each creates a
// room: entering a sealed room from one address is rationed by the guard.)
TEST(RtcManager, ConcurrentLiveLoginsGetDistinctIds) {
    Service s;
    FakeConn first;
    // Takes id 1 before the threads start, so theirs are expected to begin at 2.
    ASSERT_EQ(s.live(first, "f", "first", "p", true)["data"]["id"].asInt(), 1);
    constexpr int kThreads = 8, kEach = 64;
    // Sized before any thread starts, so the outer vector never reallocates. Each thread appends
    // to its own inner list and needs no lock for it.
    std::vector<std::vector<std::unique_ptr<FakeConn>>> conns(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it while the threads run.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Threads spin here until all eight have arrived, so their logins overlap instead of
            // running one after another.
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < kEach; ++i) {
                conns[t].push_back(std::make_unique<FakeConn>());
                // Thread and step both go into the room name, for example "r3-17", so no two
                // logins try to create the same room.
                s.live(*conns[t].back(), "g", "r" + std::to_string(t) + "-" + std::to_string(i), "p", true);
            }
        });
    // The lists are read only after the joins, when no thread can still be appending to them.
    for (auto& th : threads) th.join();
    std::set<int> ids;
    for (auto& list : conns)
        for (auto& c : list) {
            // Picked by word, since a login may be accompanied by other messages.
            const Json::Value r = c->last("login");
            EXPECT_EQ(r["code"].asString(), "0");
            ids.insert(r["data"]["id"].asInt());
        }
    // 8 threads with 64 logins give 512 distinct ids. With a smallest id of 2 and a largest of 513
    // there is no room for a gap, so the three checks together prove the block is complete.
    EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(*ids.begin(), 2);
    EXPECT_EQ(*ids.rbegin(), kThreads * kEach + 1);
    for (auto& list : conns)
        for (auto& c : list) s.close(*c);
    s.close(first);
}

TEST(RtcManager, PagingOfRoomsAndOnlineUsers) {
    Service s;
    std::vector<std::unique_ptr<FakeConn>> guests;
    FakeConn lister;
    s.reg(lister, "l");
    // Sends one listing request and returns the newest reply to that word, so replies from earlier
    // pages need not be cleared.
    auto page = [&](const char* word, int idx, int size) {
        s.send(lister, word, obj({{"idx", idx}, {"page", size}}));
        return lister.last(word);
    };
    for (int i = 0; i < 12; ++i) {
        guests.push_back(std::make_unique<FakeConn>());
        s.live(*guests.back(), "g", "room" + std::to_string(i), "p", true);
        // At this point three guests have each created a room, so both lists hold three rows. The
        // registered lister is online too but is not counted.
        if (i == 2) {
            EXPECT_EQ(page("list_room", 0, 10)["data"].size(), 3u);
            EXPECT_FALSE(page("list_room", 1, 10).isMember("data"));
            EXPECT_EQ(page("list_online", 0, 10)["data"].size(), 3u);
        }
    }
    // Rows start at idx times size. For 12 rooms, page 1 of size 10 holds rows 10 and 11, and page
    // 2 starts at 20 and is empty. For 12 users, page 5 of size 2 is the last with rows and page 6
    // starts at 12. A page past the end still answers "0"; a size of 0 or above 1000, or a
    // negative idx, is a "bad parameter".
    struct Case {
        const char* word;
        int idx, size;
        std::string code;
        unsigned rows;
    } cases[] = {
        {"list_room", 0, 10, "0", 10}, {"list_room", 1, 10, "0", 2},  {"list_room", 2, 10, "0", 0},
        {"list_room", 0, 0, "bad parameter", 0}, {"list_room", 0, 1001, "bad parameter", 0},
        {"list_room", -1, 10, "bad parameter", 0}, {"list_online", 0, 1000, "0", 12}, {"list_online", 5, 2, "0", 2},
        {"list_online", 6, 2, "0", 0}, {"list_online", 0, 0, "bad parameter", 0}, {"list_online", -1, 1, "bad parameter", 0},
    };
    for (const auto& c : cases) {
        // Must stay const: reading r["data"] on a non-const Json::Value would insert the missing
        // member, and the isMember check below would then find it. On a const one a missing member
        // reads as null, whose size is 0.
        const Json::Value r = page(c.word, c.idx, c.size);
        EXPECT_EQ(r["code"].asString(), c.code) << c.word << " " << c.idx << " " << c.size;
        EXPECT_EQ(r["data"].size(), c.rows) << c.word << " " << c.idx << " " << c.size;
        EXPECT_EQ(r.isMember("data"), c.rows > 0);
    }
    // the lister never lists itself
    const Json::Value all = page("list_online", 0, 1000);
    for (const auto& id : all["data"]) EXPECT_NE(id.asInt(), lister.ws.getID());
    for (auto& g : guests) s.close(*g);
    s.close(lister);
}

// A live room's password binds every account: none enters it, its chat or
// its shows, while its guests do; a group chat still takes its members.
TEST(RtcChatRoom, AccountsStayOutOfPasswordRooms) {
    Service s;
    FakeConn guest, account;
    const int gid = s.live(guest, "g", "locked", "secret", true)["data"]["gid"].asInt();
    s.reg(account, "intruder");
    // The guest becomes a member so that it would be told if the account got in or posted; the
    // empty got checked later depends on this.
    s.send(guest, "join_room", obj({{"room", gid}}));
    ASSERT_EQ(guest.last("join_room")["code"].asString(), "0");
    guest.got.clear();
    // The entering words answer "room not exist.", the same text an unknown room id gets, while
    // the words for a chat or show report that the user is not in it.
    struct Case {
        const char* word;
        Json::Value data;
        const char* code;
    } cases[] = {
        {"join_room", obj({{"room", gid}}), "room not exist."},
        {"login_room_chat", obj({{"gid", gid}}), "room not exist."},
        {"login_group_chat", obj({{"gid", gid}}), "user no in group"},
        {"msg_group_chat", obj({{"gid", gid}, {"msg", "hi"}}), "user no in room"},
        {"watch_show", obj({{"gid", gid}, {"tid", guest.ws.getID()}, {"type", 1}, {"watch", true}}), "user no in room"},
    };
    for (const auto& c : cases) {
        s.send(account, c.word, c.data);
        EXPECT_EQ(account.last(c.word)["code"].asString(), c.code) << c.word;
    }
    // the guest heard of nobody and got no post
    EXPECT_TRUE(guest.got.empty()) << guest.words().size();
    // the guest's own login went through the password: it enters the chat too
    s.send(guest, "login_room_chat", obj({{"gid", gid}}));
    // The earlier join_room already made the guest a member, hence this text instead of the "room
    // not exist." given to the account.
    EXPECT_EQ(guest.last("login_room_chat")["code"].asString(), "user is already in group");
    s.close(account);
    s.close(guest);
}

// Follows two rooms from login to removal. Logging in to a room does not make a member: join_room
// does, and it is what triggers the notices to the others.
TEST(RtcChatRoom, JoinLeaveAndClose) {
    Service s;
    FakeConn a, b, other;
    const int gid = s.live(a, "a", "r1", "p1", true)["data"]["gid"].asInt();
    // The refused login leaves b usable: it tries again on the same connection, and its id is
    // still 2 as the closing notice later shows.
    EXPECT_EQ(s.live(b, "b", "r1", "p2", false)["code"].asString(), "auth failed");
    EXPECT_EQ(s.live(b, "b", "r1", "p1", false)["code"].asString(), "0");
    const int other_gid = s.live(other, "o", "r2", "p", true)["data"]["gid"].asInt();
    s.send(a, "join_room", obj({{"room", gid}}));
    s.send(b, "join_room", obj({{"room", gid}}));
    // An arrival is told from both sides: a, already inside, hears that somebody came on, while b
    // gets the list of those it found, which starts with a and not with b itself.
    EXPECT_EQ(a.last("user_group")["data"]["state"].asString(), "on");
    EXPECT_EQ(b.last("users_group")["data"]["users"][0].asInt(), a.ws.getID());
    b.got.clear();
    s.send(b, "join_room", obj({{"room", gid}}));
    // Joining twice is refused in the code, yet the member list is sent again after the reply.
    EXPECT_EQ(b.words(), (std::vector<std::string>{"join_room", "users_group"}));
    EXPECT_EQ(b.last("join_room")["code"].asString(), "user is already in room");
    // A room that exists but was not named at b's login is refused with the same text as the
    // unknown id 777. The texts are compared exactly: joining says "room not exist." with a full
    // stop, leaving says it without.
    struct Case {
        const char* word;
        const char* key;
        int room;
        const char* code;
    } refusals[] = {
        {"join_room", "room", 0, "room id too long."},   {"join_room", "room", 777, "room not exist."},
        {"join_room", "room", other_gid, "room not exist."}, {"login_room_chat", "gid", other_gid, "room not exist."},
        {"leave_room", "room", 777, "room not exist"},   {"logoff_room_chat", "gid", 777, "room not exist"},
    };
    for (const auto& r : refusals) {
        s.send(b, r.word, obj({{r.key, r.room}}));
        EXPECT_EQ(b.last(r.word)["code"].asString(), r.code) << r.word << " " << r.room;
    }
    // closing b: a hears it; r1 stays while a is in it, r2 without members goes
    a.got.clear();
    s.close(b);
    // Status 0 marks b as gone, and 2 is its live id, the second one handed out in this test.
    EXPECT_EQ(a.last("group_user")["data"]["status"].asInt(), 0);
    EXPECT_EQ(a.last("group_user")["data"]["id"].asInt(), 2);
    EXPECT_EQ(s.m.room_count(), 1u);
    s.close(a);
    EXPECT_EQ(s.m.room_count(), 0u);
    // the id comes back for a new room, which o's login never named
    FakeConn c;
    EXPECT_EQ(s.live(c, "c", "r3", "p", true)["data"]["gid"].asInt(), gid);
    s.send(other, "join_room", obj({{"room", gid}}));
    EXPECT_EQ(other.last("join_room")["code"].asString(), "room not exist.");
    s.close(other);
    s.close(c);
}

TEST(RtcChatRoom, MembersCapAndReachMaxRoom) {
    Service s;
    std::vector<std::unique_ptr<FakeConn>> conns;
    FakeConn creator;
    const int gid = s.live(creator, "c", "big", "p", true)["data"]["gid"].asInt();
    FakeConn late;
    s.live(late, "late", "big", "p", false);
    // The creator and late have logged in but not joined, so these 101 joins fill the room. The
    // join at i = 100 must still succeed; the one after it is refused.
    for (int i = 0; i < 101; ++i) {
        conns.push_back(std::make_unique<FakeConn>());
        s.live(*conns.back(), "g", "big", "p", false);
        s.send(*conns.back(), "join_room", obj({{"room", gid}}));
        ASSERT_EQ(conns.back()->last("join_room")["code"].asString(), "0") << i;
    }
    s.send(late, "join_room", obj({{"room", gid}}));
    EXPECT_EQ(late.last("join_room")["code"].asString(), "room max user count.");
    // a member over the cap is told the cap, not that it is in already
    s.send(*conns.front(), "join_room", obj({{"room", gid}}));
    // The cap is checked before membership. In a room that is not full the same repeated join is
    // answered with "user is already in room".
    EXPECT_EQ(conns.front()->last("join_room")["code"].asString(), "room max user count.");
    for (auto& c : conns) s.close(*c);
    s.close(creator);
    s.close(late);
}

// A room's members sit in one flat array in order of arrival; entering and
// leaving, again and again, reuse its slots instead of making a node per entry.
TEST(RtcChatRoom, MembersKeepArrivalOrderAndTheirSlots) {
    struct Case {
        const char* what;
        std::vector<int32_t> start;             // joined first, in order
        // The sign carries the action, so an id must be positive to be usable in a step.
        std::vector<std::vector<int32_t>> round;  // per step: {-id} leaves, {id} enters
        // The start list may differ from this one, but repeating the round must not change the
        // result again. With 5, 6, 7, 8 the first round drops 6 and 8 and appends 6, giving 5, 7,
        // 6; the second drops 6, finds no 8 and appends 6 once more.
        std::vector<int32_t> after;             // members after each round
    } cases[] = {
        {"last leaves and comes back", {1, 2, 3}, {{-3}, {3}}, {1, 2, 3}},
        {"first leaves and comes back", {1, 2, 3}, {{-1}, {1}}, {2, 3, 1}},
        {"middle twice, another stays out", {5, 6, 7, 8}, {{-6}, {-8}, {6}}, {5, 7, 6}},
        {"a leave of a stranger", {1, 2}, {{-9}, {-2}, {2}}, {1, 2}},
        {"enter twice", {4}, {{4}, {5}, {-5}, {5}}, {4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        room_members m;
        for (int32_t id : c.start) m[id] = rtc_room_user{id, nullptr};
        size_t slots = 0;
        for (int r = 0; r < 100; ++r) {
            for (const auto& step : c.round) {
                const int32_t id = step[0];
                if (id < 0) {
                    // Either 0 or 1, as an id is held once. A leave by a stranger must therefore
                    // erase 0 and change nothing.
                    const size_t was = m.count(-id);
                    EXPECT_EQ(m.erase(-id), was);
                    EXPECT_EQ(m.count(-id), 0u);
                } else {
                    // Entering an id that is already present keeps its place and adds no second
                    // entry, as the case "enter twice" expects.
                    m[id] = rtc_room_user{id, nullptr};
                    EXPECT_EQ(m.find(id)->second.id, id);
                }
            }
            // The first round sets the reference for order and capacity. The 99 rounds after it
            // must end with the same size and capacity, so a slot lost or added per round would
            // show up.
            if (r == 0) {
                std::vector<int32_t> ids;
                for (const auto& e : m) ids.push_back(e.first);
                EXPECT_EQ(ids, c.after);
                slots = m.capacity();
            }
            ASSERT_EQ(m.size(), c.after.size()) << "round " << r;
            ASSERT_EQ(m.capacity(), slots) << "round " << r;
        }
    }
}

// The texts written without a tree are byte for byte what the writer gives
// the tree: short and long member lists, wide and narrow ids, self first or
// not among them.
TEST(RtcSignalText, WrittenTextsMatchTheirTrees) {
    struct CodeCase {
        const char* word;
        const char* code;
    } codes[] = {{"join_room", "0"}, {"leave_room", "room not exist"}, {"join_room", "user is already in room"}};
    for (const auto& c : codes) EXPECT_EQ(rtc_signal::code_text(c.word, c.code), rtc_signal::styled(rtc_signal::reply(c.word, c.code)));

    // Covers the ends of both types: peer is signed and may be written with a minus, while group
    // is unsigned and must print 4294967295 rather than -1.
    struct NoteCase {
        const char* state;
        int32_t peer;
        uint32_t group;
    } notes[] = {{"on", 1, 1}, {"off", 2147483647, 99999}, {"on", -5, 4294967295u}};
    for (const auto& n : notes) {
        // A Json object writes its members sorted by key, so the order of these assignments does
        // not matter, but the hand-written text has to follow the sorted order.
        Json::Value v(Json::objectValue);
        v["msg"] = "user_group";
        v["data"]["state"] = n.state;
        v["data"]["peer"] = n.peer;
        v["data"]["group"] = n.group;
        EXPECT_EQ(rtc_signal::user_group_text(n.state, n.peer, n.group), rtc_signal::styled(v)) << n.peer;
    }

    // The ids run upwards from first_id: {17, 1} mixes one and two digits, and {100, 2147483547}
    // ends at 2147483646, just below the int32 limit.
    struct ListCase {
        int count;
        int32_t first_id;
    } lists[] = {{1, 7}, {2, 7}, {11, 10000}, {17, 1}, {26, 1}, {99, 100000}, {100, 2147483547}};
    for (const auto& l : lists) {
        // 0 is no member here, so nobody is left out; first_id leaves out the first entry. With a
        // single member 7 and self 7, the expected list is empty.
        for (int32_t self : {0, l.first_id}) {
            room_members m;
            Json::Value v(Json::objectValue);
            v["msg"] = "users_group";
            v["data"]["group"] = 42u;
            // Set explicitly so that an empty list is written as an array; without it, a list with
            // nothing appended would be written as null.
            v["data"]["users"] = Json::Value(Json::arrayValue);
            for (int i = 0; i < l.count; ++i) {
                const int32_t id = l.first_id + i;
                m[id] = rtc_room_user{id, nullptr};
                if (id != self) v["data"]["users"].append(id);
            }
            EXPECT_EQ(rtc_signal::users_group_text(42, m, self), rtc_signal::styled(v)) << l.count << " from " << l.first_id;
        }
    }
    // A room without members, where self is not found either, must still give a complete text with
    // an empty array.
    room_members none;
    Json::Value v(Json::objectValue);
    v["msg"] = "users_group";
    v["data"]["group"] = 3u;
    v["data"]["users"] = Json::Value(Json::arrayValue);
    EXPECT_EQ(rtc_signal::users_group_text(3, none, 1), rtc_signal::styled(v));
}

// With its hash pool running the service answers a login once the pool's
// work is back on the connection's side; a flood of wrong digests from one
// address is refused after a few, the right one included, without a hash.
TEST(RtcManager, LoginsHashOnThePoolAndFailuresAreLimited) {
    Service s;
    ASSERT_TRUE(s.m.start_hashing());
    FakeConn a, b;
    // Sends a request and returns its reply, whether it is answered at once or by way of the pool.
    // A refused digest returns 0 as well, so the outcome is read from the reply's code.
    auto answer = [&](FakeConn& c, const std::string& word, const Json::Value& data) {
        c.got.clear();
        EXPECT_EQ(s.send(c, word, data), 0);
        // nothing yet: the work is away until the connection takes it back
        if (!c.ws.waiting()) return c.last(word);
        EXPECT_TRUE(c.got.empty());
        // Polls for up to 500 times 10 ms, about five seconds, so a stuck pool fails the test
        // instead of hanging it. The reply is produced by resume on this thread, not by the pool.
        for (int i = 0; i < 500 && !c.ws.ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(c.ws.resume(), 0);
        return c.last(word);
    };
    const Json::Value reg = answer(a, "register", obj({{"name", "pool"}, {"pwd", "pw"}, {"sex", 1}}));
    ASSERT_EQ(reg["code"].asString(), "0");
    const int32_t id = reg["data"]["id"].asInt();
    // The account must be offline first: while it is online even a correct digest is answered with
    // "user exist".
    s.close(a);
    const Json::Value wrong = obj({{"id", id}, {"password", login_digest(id, "nope")}});
    // Uses up exactly the failures allowed to one address; these attempts still go through the
    // ordinary check.
    for (uint32_t i = 0; i < RtcLoginGuard::kAddressFailures; ++i)
        EXPECT_EQ(answer(b, "login", wrong)["code"].asString(), "verify user failed.") << i;
    // refused at once now, nothing handed to the pool
    b.got.clear();
    s.send(b, "login", obj({{"id", id}, {"password", login_digest(id, "pw")}}));
    // Not waiting means the request never went to the pool. The text is the same as for a wrong
    // digest, so the reply alone does not show that the limit was hit.
    EXPECT_FALSE(b.ws.waiting());
    EXPECT_EQ(b.last("login")["code"].asString(), "verify user failed.");
    EXPECT_FALSE(b.ws.hasUser());
    s.m.stop_hashing();
}
