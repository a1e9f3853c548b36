// Finding users, friend requests and answers, and rosters.
#include <cstdlib>

#include <json/json.h>

#include "core/log.h"
#include "http/websocket_handler.h"
#include "rooms/rtc_manager.h"
#include "rooms/rtc_signal_util.h"

namespace {

// a live id passes to the next guest: nothing lasting hangs on one
bool is_guest(int32_t id) { return id < RtcManager::kFirstUserId; }

// Refuses a guest under the word of its own request and yields 2006, so a handler can answer and
// leave in one return statement.
int must_register(WebSocketHandler* h, const char* word) {
    RtcManager::send_json(h, rtc_signal::reply(word, "user must register"));
    return 2006;
}

// Turns a row of user_view_friend into the client's form: the row's fid becomes "id" and its gid
// is the roster the friend is filed under. Presence is no column of the row, so the caller looks
// it up and passes it in.
Json::Value friend_entry(const db_row& r, bool online) {
    Json::Value e(Json::objectValue);
    e["id"] = static_cast<Json::Int64>(db_int(r, "fid"));
    e["gid"] = static_cast<Json::Int64>(db_int(r, "gid"));
    e["name"] = db_text(r, "name");
    e["face"] = db_text(r, "face");
    e["signature"] = db_text(r, "signature");
    e["sex"] = static_cast<Json::Int64>(db_int(r, "sex"));
    e["status"] = online ? 1 : 0;
    return e;
}

// the text's leading decimal number, 0 without one
int64_t leading_number(const std::string& text) {
    // "12ab" gives 12 and "ab" gives 0. The bound is tested after each digit, so a long run of
    // digits ends the loop early instead of overflowing n.
    int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        n = n * 10 + (c - '0');
        // past any id; further digits cannot match one
        if (n > RtcManager::kLastUserId) return -1;
    }
    return n;
}

}  // namespace

// Reads friends of id in one of two shapes. A positive fid makes out that friend's object; fid 0
// appends each friend to out, which must then come in as null or an array. No matching row leaves
// out as it was, and the result is still 0. It reads m_online without taking a lock, so hold
// m_userLock around the call, as ack_user does.
int RtcManager::get_user(int32_t id, int32_t fid, Json::Value& out) {
    db_rows rows;
    if (fid != 0)
        m_db.selectData("select gid, fid, name, sex, face, signature from user_view_friend where id = ? and fid = ?", rows,
                        {id, fid});
    else
        m_db.selectData("select gid, fid, name, sex, face, signature from user_view_friend where id = ?", rows, {id});
    for (const auto& r : rows) {
        Json::Value e = friend_entry(r, m_online.count(static_cast<int32_t>(db_int(r, "fid"))) != 0);
        if (fid > 0) {
            out = e;
            return 0;
        }
        out.append(e);
    }
    return 0;
}

// Finds users whose name begins with the text or whose id is the number it begins with: "12" lists
// names starting with 12 and also user 12. At most kFindLimit rows come back, and idx is the
// number of rows to skip, not a page number; a negative one counts as 0.
int RtcManager::find_user(WebSocketHandler* h, const Json::Value& data) {
    Json::Value reply = rtc_signal::reply("find_user", "0");
    int64_t idx = rtc_signal::field(data, "idx").asInt64();
    const std::string text = rtc_signal::field(data, "msg").asString();
    if (idx < 0) idx = 0;
    db_rows rows;
    m_db.selectData("select id, name, sex from user_base where name like ? or id = ? limit ? offset ?", rows,
                    {text + "%", leading_number(text), kFindLimit, idx});
    // Taken after the query, so the database read does not hold up others who need the lock; it
    // covers the lookups in m_online below.
    CAutoLock lock(m_userLock);
    for (const auto& r : rows) {
        Json::Value e(Json::objectValue);
        const int64_t id = db_int(r, "id");
        e["id"] = static_cast<Json::Int64>(id);
        e["name"] = db_text(r, "name");
        e["sex"] = static_cast<Json::Int64>(db_int(r, "sex"));
        e["status"] = m_online.count(static_cast<int32_t>(id)) ? 1 : 0;
        reply["data"].append(e);
    }
    send_json(h, reply);
    return 0;
}

// Keeps a notice for a user who is not online. False means that no row was written; ask_user and
// ack_user pass that on from inside their transaction, so the change that belongs to the notice is
// dropped with it. past_bound skips the row limit but not the guest and size tests.
bool RtcManager::store_user_offmsg(int32_t fid, int32_t tid, int64_t type, int64_t time, const std::string& text,
                                   bool past_bound) {
    if (is_guest(fid) || is_guest(tid)) return false;
    if (text.size() > kMaxOffmsgText) {
        log_info("rtc-manager user( %u ) offline text of %llu bytes refused", static_cast<unsigned>(fid),
                 static_cast<unsigned long long>(text.size()));
        return false;
    }
    // bounded per sender: one flooding account fills its own share only
    db_rows rows;
    // Counts the rows from this sender to this receiver. A sender who has filled the share with
    // one user can still leave notices for another. With past_bound set, rows stays empty and the
    // limit below does not apply.
    if (!past_bound) m_db.selectData("select count(*) as n from user_offmsg where tid = ? and fid = ?", rows, {tid, fid});
    if (!rows.empty() && db_int(rows.front(), "n") >= kMaxOffmsgRows) {
        log_info("rtc-manager user( %u ) offline store full for user( %u )", static_cast<unsigned>(tid),
                 static_cast<unsigned>(fid));
        return false;
    }
    return m_db.insertData("insert into user_offmsg(fid, tid, type, date, msg) values(?, ?, ?, ?, ?)",
                           {fid, tid, type, time, text});
}

// Records a friend request as the row (asker, asked) in user_ask, which ack_user must find before
// it accepts an answer. One JSON value serves twice: first as the notice to the target, without a
// code, then as the answer to the asker, with a code and without the text.
int RtcManager::ask_user(WebSocketHandler* h, const Json::Value& data) {
    const int32_t fid = h->getID();
    if (is_guest(fid)) return must_register(h, "ask_user");
    const int32_t tid = rtc_signal::field(data, "tid").asInt();
    const int64_t time = rtc_signal::field(data, "time").asInt64();
    const std::string text = rtc_signal::field(data, "msg").asString();
    Json::Value reply(Json::objectValue);
    reply["msg"] = "ask_user";
    reply["data"] = data;
    // Overwrites whatever fid the client sent with the id of its connection, so the target sees
    // who really asked.
    reply["data"]["fid"] = fid;
    if (fid == tid) {
        reply["code"] = "user ask self!";
        send_json(h, reply);
        return 2015;
    }
    if (!has_user(tid)) {
        reply["code"] = "user not exist!";
        send_json(h, reply);
        return 2018;
    }
    // Held to the end, so the online pointer found here stays in step with the choice between
    // sending and storing.
    CAutoLock lock(m_userLock);
    auto it = m_online.find(tid);
    WebSocketHandler* online = it != m_online.end() ? it->second : nullptr;
    // the request and its notice are kept together or not at all
    const bool kept = m_db.transact([&] {
        // A target who is online gets the message directly, so a row is stored just for an absent
        // one. Type 0 marks a request; answers are stored with their cmd as the type.
        if (!online && !store_user_offmsg(fid, tid, 0, time, text)) return false;
        // one pending request per pair however often it is asked
        return m_db.insertData("insert or ignore into user_ask(fid, tid) values(?, ?)", {fid, tid});
    });
    if (!kept) {
        reply["code"] = "insert db error!";
        send_json(h, reply);
        return 2018;
    }
    if (online) {
        send_json(online, reply);
        // Hands over the same sender, type, time and text that an absent target would have had
        // stored.
        note_relayed(tid, online, relayed_note{0, false, 0, fid, 0, time, text});
    }
    reply["code"] = "0";
    reply["data"].removeMember("msg");
    send_json(h, reply);
    return 0;
}

// Answers a friend request: fid is the user who answers and tid the one who asked. A cmd of 1
// accepts and makes the friendship; any other value just ends the request and is passed on to the
// asker. The two sides then get separate messages, since each needs the other's entry.
int RtcManager::ack_user(WebSocketHandler* h, const Json::Value& data) {
    const int32_t fid = h->getID();
    if (is_guest(fid)) return must_register(h, "ack_user");
    const int64_t cmd = rtc_signal::field(data, "cmd").asInt64();
    const int32_t tid = rtc_signal::field(data, "tid").asInt();
    const int64_t time = rtc_signal::field(data, "time").asInt64();
    const std::string text = rtc_signal::field(data, "msg").asString();
    Json::Value copy = data;
    copy["fid"] = fid;
    Json::Value reply = rtc_signal::reply("ack_user", "0");
    // The message to an online asker carries no code. refuse and the final answer put one in for
    // the caller.
    reply.removeMember("code");
    auto refuse = [&](const char* code, bool with_data) {
        reply["code"] = code;
        if (with_data) reply["data"] = copy;
        send_json(h, reply);
        return 2018;
    };
    if (!has_user(tid)) return refuse("user not exist!", false);
    CAutoLock lock(m_userLock);
    auto it = m_online.find(tid);
    WebSocketHandler* online = it != m_online.end() ? it->second : nullptr;
    // the answer, the friendship and the asker's notice are one change: a
    // notice that cannot be kept leaves the request to be answered again
    const char* refusal = nullptr;
    bool with_data = true;
    const bool done = m_db.transact([&] {
        db_rows pending;
        // The ids are swapped against the caller's view, because the row was written by the asker.
        // If 7 asks 9, the row is (7, 9); when 9 answers, fid is 9 and tid is 7, so the lookup is
        // for (7, 9). Without this row nobody can make a friendship by answering.
        if (!m_db.selectData("select fid from user_ask where fid = ? and tid = ?", pending, {tid, fid})) {
            refusal = "no friend request!";
            with_data = false;
            return false;
        }
        // From here on a failure is reported as a database error, with the request echoed back.
        refusal = "insert db error!";
        // any answer ends the request
        if (!m_db.deleteData("delete from user_ask where fid = ? and tid = ?", {tid, fid})) return false;
        if (cmd == 1) {
            // A friendship is two rows, one for each direction, both starting in roster 0.
            // del_user removes just the deleter's row, so the one who answers may still hold
            // theirs when the other asks again; this insert therefore does not decide the outcome,
            // while the asker's row below must go in.
            m_db.insertData("insert into user_friend(id, gid, fid) values(?, 0, ?)", {fid, tid});
            if (!m_db.insertData("insert into user_friend(id, gid, fid) values(?, 0, ?)", {tid, fid})) return false;
        }
        return online || store_user_offmsg(fid, tid, cmd, time, text);
    });
    if (!done) return refuse(refusal ? refusal : "insert db error!", with_data);
    if (online) {
        if (cmd == 1) {
            reply["data"] = Json::Value(Json::objectValue);
            reply["data"]["cmd"] = 1;
            Json::Value user(Json::objectValue);
            // Read after the transaction, so the new row is there to be found. The asker gets its
            // own view of the answering user, and the call further down fetches the reverse view
            // for the caller.
            get_user(tid, fid, user);
            reply["data"]["user"] = user;
        } else {
            reply["data"] = copy;
        }
        send_json(online, reply);
        note_relayed(tid, online, relayed_note{0, false, 0, fid, cmd, time, text});
    }
    if (cmd == 1) {
        reply["data"] = Json::Value(Json::objectValue);
        reply["data"]["cmd"] = 1;
        Json::Value user(Json::objectValue);
        get_user(fid, tid, user);
        reply["data"]["user"] = user;
    } else {
        reply["data"] = copy;
    }
    reply["code"] = "0";
    send_json(h, reply);
    return 0;
}

// Takes the friend's bare id as data, not an object. It deletes the caller's direction of the
// friendship and leaves the friend's own row in place.
int RtcManager::del_user(WebSocketHandler* h, const Json::Value& data) {
    const int32_t own = h->getID();
    if (is_guest(own)) return must_register(h, "del_user");
    const int32_t fid = data.asInt();
    Json::Value reply = rtc_signal::reply("del_user", "0");
    reply["data"] = fid;
    if (!m_db.deleteData("delete from user_friend where id = ? and fid = ?", {own, fid})) reply["code"] = "delete db error!";
    send_json(h, reply);
    return 0;
}

// Creates a roster under a number chosen by the client. In user_group, id is the owner and gid the
// roster, so two users can use the same number. The tests form one chain: the first that fails
// sets the code, and data is filled in just on success. The return value is 0 either way; the
// client learns the outcome from the code.
int RtcManager::add_roster(WebSocketHandler* h, const Json::Value& data) {
    const int32_t own = h->getID();
    if (is_guest(own)) return must_register(h, "add_roster");
    const int32_t id = rtc_signal::field(data, "id").asInt();
    const std::string name = rtc_signal::field(data, "name").asString();
    Json::Value reply = rtc_signal::reply("add_roster", "0");
    if (id <= kReservedRosters) reply["code"] = "roster id error.";
    else if (name.size() > kMaxRosterName) reply["code"] = "roster name too long.";
    else if (!m_db.insertData("insert into user_group(id, gid, gname) values(?, ?, ?)", {own, id, name}))
        reply["code"] = "write db error!";
    else {
        reply["data"]["id"] = id;
        reply["data"]["name"] = name;
    }
    send_json(h, reply);
    return 0;
}

// Renames a roster. Matching on both owner and gid keeps the change to the caller's own rosters.
int RtcManager::mdf_roster(WebSocketHandler* h, const Json::Value& data) {
    const int32_t own = h->getID();
    if (is_guest(own)) return must_register(h, "mdf_roster");
    const int32_t id = rtc_signal::field(data, "id").asInt();
    const std::string name = rtc_signal::field(data, "name").asString();
    Json::Value reply = rtc_signal::reply("mdf_roster", "0");
    if (name.size() > kMaxRosterName) reply["code"] = "roster name too long.";
    else if (!m_db.updateData("update user_group set gname = ? where id = ? and gid = ?", {name, own, id}))
        reply["code"] = "update db error!";
    else {
        reply["data"]["id"] = id;
        reply["data"]["name"] = name;
    }
    send_json(h, reply);
    return 0;
}

// Files a friend under another roster: "id" is the friend and "new" the roster. The friend's row
// for the caller is a separate one and keeps its roster.
int RtcManager::move_roster(WebSocketHandler* h, const Json::Value& data) {
    const int32_t own = h->getID();
    if (is_guest(own)) return must_register(h, "move_roster");
    const int32_t fid = rtc_signal::field(data, "id").asInt();
    const int32_t to = rtc_signal::field(data, "new").asInt();
    Json::Value reply = rtc_signal::reply("move_roster", "0");
    if (!m_db.updateData("update user_friend set gid = ? where id = ? and fid = ?", {to, own, fid}))
        reply["code"] = "update db error!";
    else
        reply["data"] = data;
    send_json(h, reply);
    return 0;
}

// Takes the bare roster number as data. Numbers up to kReservedRosters are refused, which protects
// roster 0, where new friends are placed.
int RtcManager::del_roster(WebSocketHandler* h, const Json::Value& data) {
    const int32_t own = h->getID();
    if (is_guest(own)) return must_register(h, "del_roster");
    const int32_t id = data.asInt();
    Json::Value reply = rtc_signal::reply("del_roster", "0");
    if (id <= kReservedRosters) reply["code"] = "roster id error!";
    else if (!m_db.deleteData("delete from user_group where id = ? and gid = ?", {own, id}))
        reply["code"] = "delete db error!";
    else if (!m_db.updateData("update user_friend set gid = 0 where id = ? and gid = ?", {own, id}))
        reply["code"] = "update db error!";
    else
        reply["data"] = id;
    send_json(h, reply);
    return 0;
}
