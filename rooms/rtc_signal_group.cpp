// Group chats: creation, join requests and invitations, presence, messages
// and exit or destruction. A group is a room of the room map at or above the
// room id bound; membership is the group_user table.
#include <json/json.h>

#include "core/log.h"
#include "http/websocket_handler.h"
#include "net/epoll_server.h"
#include "net/send_data.h"
#include "rooms/rtc_manager.h"
#include "rooms/rtc_signal_util.h"

using rtc_signal::log_safe;

using rtc_signal::send_to_members;
using rtc_signal::styled;

namespace {

// Tells guests from registered users by the id alone. The handlers that write membership, requests
// or stored notices turn guests away with it.
bool is_guest(int32_t id) { return id < RtcManager::kFirstUserId; }

// Sends the refusal under the request's own word and gives the 2006 that the handler returns.
int must_register(WebSocketHandler* h, const char* word) {
    RtcManager::send_json(h, rtc_signal::reply(word, "user must register"));
    return 2006;
}

// Reads the number a search text begins with, for matching against group ids: "42 cats" gives 42,
// "cats" gives 0, and "4294967296" gives -1, as group ids are 32 bits wide.
int64_t leading_number(const std::string& text) {
    int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        n = n * 10 + (c - '0');
        // Tested after each digit, so n is at most 4294967295 when it is next multiplied by ten,
        // which fits easily in 64 bits.
        if (n > UINT32_MAX) return -1;
    }
    return n;
}

}  // namespace

// Copies what a client is told about a group. It reads the room without locking, so call it with
// m_roomLock held; the result is independent of the room and can be used after the lock is
// released.
Json::Value RtcManager::group_json(const RtcChatRoom& room) {
    Json::Value g(Json::objectValue);
    g["id"] = room.m_id;
    g["name"] = room.m_name;
    g["owner"] = room.m_owner;
    g["face"] = Json::Value();
    g["memo"] = Json::Value();
    g["bulletin"] = room.m_bulletin;
    return g;
}

// Sets where the search for a free id starts. A value below m_roomBound does no harm, as
// get_new_groupid lifts it to the bound.
void RtcManager::set_next_group_id(uint32_t id) {
    CAutoLock lock(m_roomLock);
    m_nextGroupId = id;
}

// Finds an id that has no row in group_base, or returns 0 if it gives up. Each pass takes one
// candidate under m_roomLock and moves the counter on, so two callers at once try different ids;
// the database is asked after the lock is released.
uint32_t RtcManager::get_new_groupid() {
    for (;;) {
        uint32_t n;
        bool wrapped = false;
        {
            CAutoLock lock(m_roomLock);
            n = static_cast<uint32_t>(m_nextGroupId);
            // The cast lets the counter wrap: after 4294967295 comes 0. The next call sees 0 below
            // m_roomBound and starts again from the bound, since lower ids belong to live rooms.
            m_nextGroupId = static_cast<uint32_t>(n + 1);
            if (n < m_roomBound) {
                n = m_roomBound;
                m_nextGroupId = n + 1;
                wrapped = true;
            }
        }
        db_rows rows;
        if (!m_db.selectData("select id from group_base where id = ?", rows, {n})) return n;
        if (!wrapped) continue;
        rows.clear();
        // Reached when the search has just restarted at the bound and found that id taken, the
        // moment to ask whether going on makes sense. As one id is known to be taken, a count of 0
        // means the count could not be read, and it ends the search, as does a count above
        // 1000000. Otherwise the loop tries the next id.
        m_db.selectData("select count(*) as n from group_base", rows);
        const int64_t count = rows.empty() ? 0 : db_int(rows.front(), "n");
        if (count == 0 || count > 1000000) return 0;
    }
}

// Asks the group_user table, so it is true for a member who is away. RtcChatRoom::is_member
// answers another question: whether the user is in the room now.
bool RtcManager::is_group_member(uint32_t gid, int32_t uid) {
    db_rows rows;
    return m_db.selectData("select uid from group_user where id = ? and uid = ?", rows, {gid, uid});
}

// Keeps a group notice for an absent user, by the same rules as store_user_offmsg. False makes
// group_deliver's transaction fail, so the membership change is not kept without its notice.
bool RtcManager::store_group_offmsg(uint32_t gid, int32_t fid, int32_t tid, int64_t type, int64_t time,
                                    const std::string& text, bool past_bound) {
    if (is_guest(fid) || is_guest(tid)) return false;
    if (text.size() > kMaxOffmsgText) {
        log_info("rtc-manager user( %u ) group offline text of %llu bytes refused", static_cast<unsigned>(fid),
                 static_cast<unsigned long long>(text.size()));
        return false;
    }
    // bounded per sender, as the direct box
    db_rows rows;
    // The count leaves out the group id: one sender's notices to one receiver share a single limit
    // across all groups.
    if (!past_bound) m_db.selectData("select count(*) as n from group_offmsg where tid = ? and fid = ?", rows, {tid, fid});
    if (!rows.empty() && db_int(rows.front(), "n") >= kMaxOffmsgRows) {
        log_info("rtc-manager user( %u ) group offline store full for user( %u )", static_cast<unsigned>(tid),
                 static_cast<unsigned>(fid));
        return false;
    }
    return m_db.insertData("insert into group_offmsg(id, fid, tid, type, date, msg) values(?, ?, ?, ?, ?, ?)",
                           {gid, fid, tid, type, time, text});
}

// Creates a group in steps that later ones depend on: a free id, the group_base row, the room in
// m_rooms, then the creator's own group_user row. The creator becomes owner, the one who may
// answer join requests and destroy the group.
int RtcManager::add_group_chat(WebSocketHandler* h, const Json::Value& data) {
    const int32_t uid = h->getID();
    if (is_guest(uid)) return must_register(h, "add_group_chat");
    const std::string name = rtc_signal::field(data, "name").asString();
    const std::string bulletin = rtc_signal::field(data, "bulletin").asString();
    Json::Value reply = rtc_signal::reply("add_group_chat", "0");
    auto refuse = [&](const char* code, int result) {
        reply["code"] = code;
        send_json(h, reply);
        return result;
    };
    if (name.size() > kMaxGroupName) return refuse("group chat name too long.", 2015);
    if (bulletin.size() > kMaxBulletin) return refuse("group chat bulletin too long.", 2015);
    const uint32_t id = get_new_groupid();
    if (id == 0) return refuse("group chat max count.", 2015);
    if (name.empty()) return refuse("name can not as null.", 2015);
    // Written before the room exists in memory, so a failed insert leaves no room behind that
    // would vanish at the next start.
    if (!m_db.insertData("insert into group_base(id, name, face, bulletin, memo, owner, verify) values(?, ?, '', ?, '', ?, 1)",
                         {id, name, bulletin, uid}))
        return refuse("write db error!", 2021);
    auto* room = new (std::nothrow) RtcChatRoom();
    if (!room) return refuse("write db error!", 2021);
    // The room is filled in and entered in the map under one hold of the lock, so others who look
    // it up never see it half set.
    CAutoLock lock(m_roomLock);
    room->m_id = id;
    room->m_owner = static_cast<uint32_t>(uid);
    room->m_name = name;
    room->m_bulletin = bulletin;
    // A group id can be given out again after its group is destroyed; the serial is taken afresh
    // for each room created here.
    room->m_serial = ++m_roomSerial;
    room->inital();
    m_rooms[id] = room;
    m_db.insertData("insert into group_user(id, uid) values(?, ?)", {id, uid});
    reply["data"]["id"] = id;
    reply["data"]["name"] = name;
    send_json(h, reply);
    log_info("rtc-manager user( %u ) create group chat( %u:%s )", static_cast<unsigned>(uid), id, log_safe(name).c_str());
    return 0;
}

// Searches groups as find_user searches users: by the beginning of the name or by exact id, at
// most kFindLimit rows after skipping idx. Guests may search too.
int RtcManager::find_group_chat(WebSocketHandler* h, const Json::Value& data) {
    Json::Value reply = rtc_signal::reply("find_group_chat", "0");
    const std::string text = rtc_signal::field(data, "msg").asString();
    int64_t idx = rtc_signal::field(data, "idx").asInt64();
    if (idx < 0) idx = 0;
    db_rows rows;
    m_db.selectData("select id, name, face from group_base where name like ? or id = ? limit ? offset ?", rows,
                    {text + "%", leading_number(text), kFindLimit, idx});
    CAutoLock lock(m_userLock);
    for (const auto& r : rows) {
        Json::Value e(Json::objectValue);
        e["name"] = db_text(r, "name");
        e["face"] = db_text(r, "face");
        e["id"] = static_cast<Json::Int64>(db_int(r, "id"));
        reply["data"].append(e);
    }
    send_json(h, reply);
    return 0;
}

// Carries out the five steps of joining a group. In each, it finds the room, checks the caller's
// right, changes the tables and stores or relays a notice, then answers the caller. A request goes
// to the group's owner; the other four go to the user named by tid. The notice type is 0 for a
// request, cmd for its answer, 3 for an invitation, 4 for its acceptance and 5 for its rejection.
int RtcManager::group_deliver(WebSocketHandler* h, const Json::Value& data, const std::string& word) {
    const int32_t uid = h->getID();
    if (is_guest(uid)) return must_register(h, word.c_str());
    // A rejection has no flag of its own: it is what remains when the four are false, and it takes
    // the last branch each time.
    const bool ask = word == "ask_group_chat", invite = word == "invite_group_chat", ack = word == "ack_group_chat",
               accept = word == "accept_group_chat";
    const int64_t gid64 = rtc_signal::field(data, "gid").asInt64();
    const int32_t tid_in = rtc_signal::field(data, "tid").asInt();
    const int64_t cmd = ack ? rtc_signal::field(data, "cmd").asInt64() : 0;
    const int64_t time = rtc_signal::field(data, "time").asInt64();
    const std::string text = rtc_signal::field(data, "msg").asString();
    Json::Value out(Json::objectValue);
    out["msg"] = word;
    out["data"] = data;
    // Replaces any fid in the request with the caller's real id, which the target relies on.
    out["data"]["fid"] = uid;
    auto refuse = [&](const std::string& code, int result, bool echo) {
        Json::Value r = rtc_signal::reply(word, code.c_str());
        if (echo) {
            r["data"] = out["data"];
            r["data"].removeMember("msg");
        }
        send_json(h, r);
        return result;
    };
    // A join request names no target, since it goes to the owner, who is not known until the room
    // is found.
    if (!ask && !has_user(tid_in)) return refuse("user not exist!", 2021, true);
    // Out of range ids become 0, which is never given to a group. A plain cast would turn
    // 4294967297 into 1 and so address some other room.
    const uint32_t gid = gid64 > 0 && gid64 <= UINT32_MAX ? static_cast<uint32_t>(gid64) : 0;
    int32_t target = tid_in;
    Json::Value group;
    int64_t type = 0;
    // The room lock holds the group in place, the user lock the target's
    // state; the change and its offline notice are then one transaction, so
    // a notice that cannot be kept leaves nothing done.
    CAutoLock room_lock(m_roomLock);
    // Live rooms share the map under ids below the bound. They have no membership table to change,
    // so here they count as not found.
    auto found = gid >= m_roomBound ? m_rooms.find(gid) : m_rooms.end();
    if (found == m_rooms.end() || !found->second) {
        if (ask || invite) return refuse("group chat(" + std::to_string(gid64) + ") not exist", 2017, true);
        return refuse("room not exist", 2017, true);
    }
    RtcChatRoom& room = *found->second;
    const int32_t owner = static_cast<int32_t>(room.m_owner);
    if (ask) {
        if (uid == owner) return refuse("group chat owner", 2017, true);
        if (is_group_member(gid, uid)) return refuse("user is already in group", 2017, true);
        target = owner;
    } else if (invite) {
        if (tid_in == owner) return refuse("group chat owner", 2017, true);
        // Any member may invite, not just the owner.
        if (!is_group_member(gid, uid)) return refuse("user no in group", 2017, true);
        type = 3;
    } else if (ack) {
        // Requests are answered by the owner alone.
        if (uid != owner) return refuse("not group chat owner", 2017, true);
        group = group_json(room);
        type = cmd;
    } else {
        group = group_json(room);
        type = accept ? 4 : 5;
    }
    // stored under the user lock: a row written after the target's login
    // would go unseen with its acknowledgement
    CAutoLock user_lock(m_userLock);
    auto it = m_online.find(target);
    WebSocketHandler* online = it != m_online.end() ? it->second : nullptr;
    const char* refusal = nullptr;
    int result = 2021;
    const bool done = m_db.transact([&] {
        if (ask) {
            // Asking again while a request is pending succeeds without adding a row, and the owner
            // is notified again.
            if (!m_db.insertData("insert or ignore into group_ask(id, uid) values(?, ?)", {gid, uid})) return false;
        } else if (invite) {
            // Repeating an invitation replaces the row it collides with instead of failing.
            if (!m_db.insertData("insert or replace into group_invite(id, uid, fid) values(?, ?, ?)", {gid, tid_in, uid}))
                return false;
        } else if (ack) {
            db_rows pending;
            // The owner can admit just those who asked. A second answer to the same request fails
            // here, since the first one deleted the row.
            if (!m_db.selectData("select uid from group_ask where id = ? and uid = ?", pending, {gid, tid_in})) {
                refusal = "no group request!";
                result = 2017;
                return false;
            }
            if (!m_db.deleteData("delete from group_ask where id = ? and uid = ?", {gid, tid_in})) return false;
            // A cmd of 1 makes the asker a member; any other value leaves it at the deleted
            // request.
            if (cmd == 1) m_db.insertData("insert into group_user(id, uid) values(?, ?)", {gid, tid_in});
        } else {
            db_rows pending;
            // The invitation must come from the user the caller names. If 7 invited 9, the row
            // holds uid 9 and fid 7, and 9 must answer with tid 7.
            if (!m_db.selectData("select fid from group_invite where id = ? and uid = ? and fid = ?", pending,
                                 {gid, uid, tid_in})) {
                refusal = "no group invitation!";
                result = 2017;
                return false;
            }
            // Leaves out the inviter, so one answer ends every invitation this user has to the
            // group, whoever sent it.
            if (!m_db.deleteData("delete from group_invite where id = ? and uid = ?", {gid, uid})) return false;
            if (accept && !m_db.insertData("insert into group_user(id, uid) values(?, ?)", {gid, uid})) return false;
        }
        // An online target needs no row. For an absent one the result of storing decides whether
        // the whole transaction stands.
        return online || store_group_offmsg(gid, uid, target, type, time, text);
    });
    if (!done) {
        // No reason was set, so a statement or the storing of the notice failed; the wording
        // depends on the kind of request.
        if (!refusal) refusal = ask || invite ? "write db error!" : "insert db error!";
        return refuse(refusal, result, true);
    }
    if (online) {
        // The asker gets a message built for it, with the group's details if admitted, as it may
        // know nothing of the group but its id. In the other cases the target gets the request
        // itself, text included.
        if (ack) {
            Json::Value note(Json::objectValue);
            note["msg"] = "ack_group_chat";
            note["data"]["fid"] = uid;
            note["data"]["gid"] = gid;
            note["data"]["cmd"] = static_cast<Json::Int64>(cmd);
            if (cmd == 1) note["data"]["group"] = group;
            send_json(online, note);
        } else {
            send_json(online, out);
        }
        // Carries the same values as the stored row would, with the group flag and id set, unlike
        // the notes of the friend requests.
        note_relayed(target, online, relayed_note{0, true, gid, uid, type, time, text});
    }
    // Both locks go before the caller is answered. Everything used from here on is a local copy,
    // including the group details, so the room may disappear meanwhile.
    user_lock.unlock();
    room_lock.unlock();
    Json::Value r = rtc_signal::reply(word, "0");
    r["data"] = out["data"];
    r["data"].removeMember("msg");
    if (accept) r["data"]["group"] = group;
    send_json(h, r);
    return 0;
}

// The word does two jobs here and in the four functions below: it picks the branch in
// group_deliver and names the answer. It must match the strings compared there, as an unknown word
// would be handled like a rejection.
int RtcManager::ask_group_chat(WebSocketHandler* h, const Json::Value& d) { return group_deliver(h, d, "ask_group_chat"); }
int RtcManager::ack_group_chat(WebSocketHandler* h, const Json::Value& d) { return group_deliver(h, d, "ack_group_chat"); }
int RtcManager::invite_group_chat(WebSocketHandler* h, const Json::Value& d) {
    return group_deliver(h, d, "invite_group_chat");
}
int RtcManager::accept_group_chat(WebSocketHandler* h, const Json::Value& d) {
    return group_deliver(h, d, "accept_group_chat");
}
int RtcManager::reject_group_chat(WebSocketHandler* h, const Json::Value& d) {
    return group_deliver(h, d, "reject_group_chat");
}

// Enters a user in a room, which is presence and not membership. For a group the caller must be in
// its table; for a live room may_enter decides. The caller gets the list of other members with
// their presence, and those in the room are told of the arrival.
int RtcManager::login_group_chat(WebSocketHandler* h, const Json::Value& data) {
    const int32_t uid = h->getID();
    const int64_t gid64 = rtc_signal::field(data, "gid").asInt64();
    const uint32_t gid = gid64 > 0 && gid64 <= UINT32_MAX ? static_cast<uint32_t>(gid64) : 0;
    Json::Value reply = rtc_signal::reply("login_group_chat", "0");
    db_rows rows;
    // Read before the room lock is taken. The one result serves three ends: proof of membership,
    // the caller's own details, and the member list.
    m_db.selectData("select uid, name, sex, face from group_view_user where id = ?", rows, {gid});
    Json::Value me(Json::objectValue);
    bool member = false;
    for (const auto& r : rows)
        if (db_int(r, "uid") == uid) {
            member = true;
            me["id"] = uid;
            me["name"] = db_text(r, "name");
            me["face"] = db_text(r, "face");
            me["sex"] = static_cast<Json::Int64>(db_int(r, "sex"));
            me["status"] = 1;
        }
    CAutoLock lock(m_roomLock);
    // Accepts ids on both sides of the bound, unlike logoff_group_chat, because live rooms are
    // entered here too.
    auto it = gid > 0 ? m_rooms.find(gid) : m_rooms.end();
    if (it == m_rooms.end() || !it->second) {
        reply["code"] = "group not exist.";
        send_json(h, reply);
        return 2017;
    }
    RtcChatRoom& room = *it->second;
    if (gid < m_roomBound) {
        // a live room: its guest only, with the name of its login
        member = may_enter(uid, room);
        me["id"] = uid;
        me["name"] = h->getName();
        me["face"] = "";
        me["sex"] = h->getSex();
        me["status"] = 1;
    }
    if (!member) {
        reply["code"] = "user no in group";
        send_json(h, reply);
        return 2017;
    }
    // Entering twice changes nothing in the room and announces nothing. The caller is told so, but
    // the call still goes on to notify_show and returns 0.
    if (room.is_member(uid)) {
        reply["code"] = "user is already in room";
    } else {
        reply["data"]["gid"] = static_cast<Json::Int64>(gid64);
        reply["data"]["users"] = Json::Value();
        for (const auto& r : rows) {
            const int64_t id = db_int(r, "uid");
            if (id == uid) continue;
            Json::Value e(Json::objectValue);
            e["id"] = static_cast<Json::Int64>(id);
            e["name"] = db_text(r, "name");
            e["face"] = db_text(r, "face");
            e["sex"] = static_cast<Json::Int64>(db_int(r, "sex"));
            // Says whether the member is in this room now, not whether they are online elsewhere.
            e["status"] = room.is_member(static_cast<int32_t>(id)) ? 1 : 0;
            reply["data"]["users"].append(e);
        }
        // The entry keeps the connection's pointer for later messages, so it must be removed
        // before the handler is destroyed.
        room.m_members[uid] = rtc_room_user{uid, h};
        Json::Value note(Json::objectValue);
        note["msg"] = "group_user";
        note["data"] = me;
        note["data"]["gid"] = room.m_id;
        send_to_members(room, uid, note);
        log_info("rtc-manager user( %u ) login group chat( %u )", static_cast<unsigned>(uid), room.m_id);
    }
    send_json(h, reply);
    notify_show(h, room.m_id);
    return 0;
}

// Ends the caller's presence in a group and leaves the group_user row alone, so the user remains a
// member and can log in again. Ids below the bound are answered as not existing.
int RtcManager::logoff_group_chat(WebSocketHandler* h, const Json::Value& data) {
    const int32_t uid = h->getID();
    const int64_t gid64 = rtc_signal::field(data, "gid").asInt64();
    const uint32_t gid = gid64 > 0 && gid64 <= UINT32_MAX ? static_cast<uint32_t>(gid64) : 0;
    Json::Value reply = rtc_signal::reply("logoff_group_chat", "0");
    CAutoLock lock(m_roomLock);
    auto it = gid >= m_roomBound ? m_rooms.find(gid) : m_rooms.end();
    if (it == m_rooms.end() || !it->second) {
        reply["code"] = "group not exist";
        send_json(h, reply);
        return 2017;
    }
    RtcChatRoom& room = *it->second;
    // True just when the user was in the room. Logging off twice is therefore answered with
    // success both times but announced once.
    if (room.leave(uid)) {
        Json::Value note(Json::objectValue);
        note["msg"] = "group_user";
        note["data"]["id"] = uid;
        note["data"]["status"] = 0;
        note["data"]["gid"] = room.m_id;
        send_to_members(room, uid, note);
        log_info("rtc-manager user( %u ) logoff group chat( %u )", static_cast<unsigned>(uid), room.m_id);
    }
    send_json(h, reply);
    return 0;
}

// Relays a message to those in the room at this moment; nothing is stored for absent members. The
// sender must have logged in to the room, and being a member in the table is not enough. Live
// rooms are served as well as groups.
int RtcManager::msg_group_chat(WebSocketHandler* h, const Json::Value& data) {
    const int32_t uid = h->getID();
    const int64_t gid64 = rtc_signal::field(data, "gid").asInt64();
    const uint32_t gid = gid64 > 0 && gid64 <= UINT32_MAX ? static_cast<uint32_t>(gid64) : 0;
    Json::Value out(Json::objectValue);
    out["msg"] = "msg_group_chat";
    out["data"] = data;
    out["data"]["fid"] = uid;
    Json::Value reply = rtc_signal::reply("msg_group_chat", "0");
    // serialised before the room lock, which every member's message takes
    const std::string text = styled(out);
    {
        // Each work thread is woken once, after the last member is queued and
        // the room lock is released, not once per member it writes meanwhile.
        Ferrolite::flush_batch batch;
        // Must stay declared after the batch: locals are destroyed in reverse order, so the lock
        // is released first and the threads are woken afterwards.
        CAutoLock lock(m_roomLock);
        auto it = gid > 0 ? m_rooms.find(gid) : m_rooms.end();
        if (it == m_rooms.end() || !it->second) {
            lock.unlock();
            reply["code"] = "room not exist";
            reply["data"] = out["data"];
            reply["data"].removeMember("msg");
            send_json(h, reply);
            return 2017;
        }
        RtcChatRoom& room = *it->second;
        if (!room.is_member(uid)) {
            // Released by hand in both refusals, so answering one sender does not hold up the
            // other rooms.
            lock.unlock();
            reply["code"] = "user no in room";
            send_json(h, reply);
            return 2017;
        }
        send_to_members(room, uid, text);
    }
    reply["data"] = out["data"];
    reply["data"].removeMember("msg");
    send_json(h, reply);
    return 0;
}

// One request with two meanings: from the owner it destroys the group, from another member it is
// an exit. The "cmd" in the note tells the clients which, true for destruction and false for an
// exit.
int RtcManager::del_group_chat(WebSocketHandler* h, const Json::Value& data) {
    const int32_t uid = h->getID();
    if (is_guest(uid)) return must_register(h, "del_group_chat");
    const int64_t gid64 = rtc_signal::field(data, "gid").asInt64();
    const uint32_t gid = gid64 > 0 && gid64 <= UINT32_MAX ? static_cast<uint32_t>(gid64) : 0;
    Json::Value reply = rtc_signal::reply("del_group_chat", "0");
    int32_t owner = 0;
    std::string name;
    {
        // Copies the owner and name and lets go of the lock before the database is asked. The room
        // may be deleted from then on, so no pointer to it is kept and both branches look it up
        // again.
        CAutoLock lock(m_roomLock);
        auto it = gid >= m_roomBound ? m_rooms.find(gid) : m_rooms.end();
        if (it == m_rooms.end() || !it->second) {
            reply["code"] = "group chat(" + std::to_string(gid64) + ") not exist";
            send_json(h, reply);
            return 2017;
        }
        owner = static_cast<int32_t>(it->second->m_owner);
        name = it->second->m_name;
    }
    const bool destroy = uid == owner;
    // a stranger's exit would only tell the members a falsehood
    if (!destroy && !is_group_member(gid, uid)) {
        reply["code"] = "user no in group";
        send_json(h, reply);
        return 2017;
    }
    Json::Value note(Json::objectValue);
    note["msg"] = "del_group_chat";
    note["data"]["cmd"] = destroy;
    note["data"]["gid"] = gid;
    note["data"]["fid"] = uid;
    if (!destroy) {
        m_db.deleteData("delete from group_user where id = ? and uid = ?", {gid, uid});
        m_db.deleteData("delete from group_offmsg where id = ? and tid = ?", {gid, uid});
        m_db.deleteData("delete from group_ask where id = ? and uid = ?", {gid, uid});
        // Covers invitations to the leaver and those sent by the leaver. If 9 invited 12 and then
        // leaves, 12 can no longer accept, since accepting needs the row that names 9.
        m_db.deleteData("delete from group_invite where id = ? and (uid = ? or fid = ?)", {gid, uid, uid});
        CAutoLock lock(m_roomLock);
        // The owner may have destroyed the group since the first lookup; then there is nobody left
        // to tell.
        auto it = m_rooms.find(gid);
        if (it != m_rooms.end() && it->second) {
            send_to_members(*it->second, uid, note);
            it->second->leave(uid);
        }
        log_info("rtc-manager user( %d ) exit group chat( %d:%s )", uid, static_cast<int>(gid), log_safe(name).c_str());
    } else {
        // Every row of a group is written under the room lock while its room
        // is in the map: deleted under that lock, with the room gone before
        // it is released, no join can come after the delete.
        CAutoLock lock(m_roomLock);
        auto it = m_rooms.find(gid);
        // destroyed meanwhile: its id may already be another group's
        if (it == m_rooms.end() || !it->second || static_cast<int32_t>(it->second->m_owner) != uid) {
            lock.unlock();
            reply["code"] = "group chat(" + std::to_string(gid64) + ") not exist";
            send_json(h, reply);
            return 2017;
        }
        // The deletes stop at the first that fails and are undone together. The room in memory is
        // not touched until they succeed, so after a failure the group goes on working.
        const bool removed = m_db.transact([&] {
            return m_db.deleteData("delete from group_base where id = ? and owner = ?", {gid, uid}) &&
                   m_db.deleteData("delete from group_user where id = ?", {gid}) &&
                   m_db.deleteData("delete from group_offmsg where id = ?", {gid}) &&
                   m_db.deleteData("delete from group_ask where id = ?", {gid}) &&
                   m_db.deleteData("delete from group_invite where id = ?", {gid});
        });
        if (!removed) {
            lock.unlock();
            reply["code"] = "write db error!";
            send_json(h, reply);
            return 2021;
        }
        RtcChatRoom* room = it->second;
        // The order matters: the members are told while the room still holds them, and the map
        // entry is erased under the same lock, so no lookup can reach the deleted room.
        send_to_members(*room, uid, note);
        room->destroy();
        delete room;
        m_rooms.erase(it);
        lock.unlock();
        log_info("rtc-manager user( %d ) destroy group chat( %d:%s )", uid, static_cast<int>(gid), log_safe(name).c_str());
    }
    // The caller gets the same data as the members, so its client can handle both alike.
    reply["data"] = note["data"];
    send_json(h, reply);
    return 0;
}

int RtcManager::mdf_group_chat(WebSocketHandler*, const Json::Value&) { return 0; }
