// Live rooms: listing, finding, entering and leaving.
#include <vector>

#include <json/json.h>

#include "core/log.h"
#include "http/websocket_handler.h"
#include "net/send_data.h"
#include "rooms/rtc_manager.h"
#include "rooms/rtc_signal_util.h"

namespace {

// Answers the messages that list, find, enter and leave live rooms. Handlers look the room up in
// m_rooms under m_roomLock and hold the lock until they return, so a membership change and the
// notes about it are not interleaved with another handler's. There are two ways in and out,
// join_room with leave_room and login_room_chat with logoff_room_chat; they tell the other members
// in different message formats but change the same member table, so a user who entered by one is
// already a member for the other. On entry the client gets its reply first and the running shows
// after it.
Json::Value describe(WebSocketHandler* h) {
    Json::Value d(Json::objectValue);
    d["id"] = h->getID();
    d["status"] = 1;
    d["sex"] = h->getSex();
    d["name"] = h->getName();
    return d;
}

}  // namespace

// Gives the lowest free id from 1 up, or 0 when all ids below m_roomBound are taken; with 1, 2 and
// 4 in use it gives 3. It takes no lock itself, while the handlers here touch m_rooms under
// m_roomLock.
uint32_t RtcManager::get_new_roomid() {
    for (uint32_t id = 1; id < m_roomBound; ++id)
        if (!m_rooms.count(id)) return id;
    return 0;
}

// Sends the member one list of the shows others run in the room, leaving out its own. Nothing is
// sent when no such show exists, and 1001 says so; the handlers here ignore the result. Call it
// with m_roomLock held, as it walks the room's shows.
int RtcManager::notify_show(WebSocketHandler* member, uint32_t room_id) {
    auto it = m_rooms.find(room_id);
    if (it == m_rooms.end() || !it->second) return 0;
    RtcChatRoom& room = *it->second;
    if (room.m_shows.empty()) return 1001;
    Json::Value note(Json::objectValue);
    note["msg"] = "list_show";
    note["data"]["gid"] = room_id;
    const int32_t self = member->getID();
    bool any = false;
    for (rtc_room_show* show : room.m_shows) {
        if (!show || show->get_uid() == self) continue;
        Json::Value e(Json::objectValue);
        e["id"] = show->get_uid();
        e["type"] = show->get_type();
        note["data"]["show"].append(e);
        any = true;
    }
    if (!any) return 1001;
    send_json(member, note);
    return 0;
}

int RtcManager::find_room(WebSocketHandler* h, const Json::Value& data) {
    Json::Value reply = rtc_signal::reply("find_room", "0");
    const int64_t id = rtc_signal::field(data, "room").asInt64();
    CAutoLock lock(m_roomLock);
    // The range is tested before the cast: 4294967297 would otherwise be cut to 1 and report room
    // 1. A room not found still gets code "0", just without an id.
    if (id > 0 && id <= UINT32_MAX && m_rooms.count(static_cast<uint32_t>(id))) reply["data"][0] = static_cast<Json::UInt>(id);
    send_json(h, reply);
    return 0;
}

int RtcManager::list_room(WebSocketHandler* h, const Json::Value& data) {
    Json::Value reply = rtc_signal::reply("list_room", "0");
    const int idx = rtc_signal::field(data, "idx").asInt();
    const int page = rtc_signal::field(data, "page").asInt();
    if (page < 1 || page > 1000 || idx < 0) {
        reply["code"] = "bad parameter";
        send_json(h, reply);
        return 110;
    }
    // idx is a page number counted from 0 and page the number of rooms on it: idx 3 with page 20
    // covers positions 60 to 79. The product is taken in 64 bits because a large idx times 1000
    // does not fit an int.
    const int64_t first = static_cast<int64_t>(idx) * page;
    const int64_t end = first + page;
    CAutoLock lock(m_roomLock);
    int64_t pos = 0;
    for (auto& kv : m_rooms) {
        // Pages are found by counting from the start of the map on each request, so rooms added or
        // removed between two requests can shift entries across pages.
        if (pos >= end) break;
        if (pos >= first) reply["data"].append(kv.first);
        ++pos;
    }
    send_json(h, reply);
    return 0;
}

int RtcManager::join_room(WebSocketHandler* h, const Json::Value& data) {
    const int32_t uid = h->getID();
    if (uid <= 0) {
        h->send_text(rtc_signal::code_text("join_room", "user must login"));
        return 2006;
    }
    const int64_t id = rtc_signal::field(data, "room").asInt64();
    if (id <= 0) {
        h->send_text(rtc_signal::code_text("join_room", "room id too long."));
        return 2015;
    }
    CAutoLock lock(m_roomLock);
    // An id too wide for the key is treated as a room that is not there instead of being truncated
    // to some other room's id.
    auto it = id <= UINT32_MAX ? m_rooms.find(static_cast<uint32_t>(id)) : m_rooms.end();
    // A user who may not enter gets the same answer as for a missing room, so the reply does not
    // reveal that the room exists.
    if (it == m_rooms.end() || !it->second || !may_enter(uid, *it->second)) {
        h->send_text(rtc_signal::code_text("join_room", "room not exist."));
        return 2017;
    }
    RtcChatRoom& room = *it->second;
    // Rooms numbered from m_roomBound up are tied to a group of the same id and admit its members
    // only; lower ids, the ones get_new_roomid gives out, skip this test.
    if (room.m_id >= m_roomBound && !is_group_member(room.m_id, uid)) {
        h->send_text(rtc_signal::code_text("join_room", "user no in group"));
        return 2017;
    }
    if (room.m_members.size() > static_cast<size_t>(kMaxRoomMembers)) {
        h->send_text(rtc_signal::code_text("join_room", "room max user count."));
        return 2009;
    }
    // the churn's replies and notes are written as text, not built as trees
    const char* code = "0";
    // A repeated join changes nothing and tells nobody, but the client still gets the user list
    // and the shows again and the call returns 0.
    if (room.is_member(uid)) {
        code = "user is already in room";
    } else {
        room.m_members[uid] = rtc_room_user{uid, h};
        rtc_signal::send_to_members(room, uid, rtc_signal::user_group_text("on", uid, room.m_id));
        log_info("rtc-manager user( %u ) join room( %u )", static_cast<unsigned>(uid), room.m_id);
    }
    h->send_text(rtc_signal::code_text("join_room", code));
    h->send_text(rtc_signal::users_group_text(room.m_id, room.m_members, uid));
    notify_show(h, room.m_id);
    return 0;
}

int RtcManager::leave_room(WebSocketHandler* h, const Json::Value& data) {
    const int32_t uid = h->getID();
    const int64_t id = rtc_signal::field(data, "room").asInt64();
    CAutoLock lock(m_roomLock);
    auto it = id > 0 && id <= UINT32_MAX ? m_rooms.find(static_cast<uint32_t>(id)) : m_rooms.end();
    if (it == m_rooms.end() || !it->second) {
        h->send_text(rtc_signal::code_text("leave_room", "room not exist"));
        return 2017;
    }
    RtcChatRoom& room = *it->second;
    // the watchers of the shows that end here are told of each, as on off_show
    std::vector<int32_t> ended;
    // Collected before room.leave, while the user's shows are still in the room; the notes need
    // their types afterwards.
    for (const rtc_room_show* show : room.m_shows)
        if (show && show->get_uid() == uid) ended.push_back(show->get_type());
    // The notes go out only if leave reports a change. The client gets code "0" either way, so
    // leaving a room twice is no error.
    if (room.leave(uid)) {
        // Each ended show is announced before the departure itself: a user with shows of types 1
        // and 2 causes two off_show notes, then one "off".
        for (int32_t type : ended) {
            Json::Value note(Json::objectValue);
            note["msg"] = "off_show";
            note["data"]["gid"] = room.m_id;
            note["data"]["type"] = type;
            note["data"]["fid"] = uid;
            rtc_signal::send_to_members(room, uid, note);
        }
        rtc_signal::send_to_members(room, uid, rtc_signal::user_group_text("off", uid, room.m_id));
        log_info("rtc-manager user( %u ) leave room( %u )", static_cast<unsigned>(uid), room.m_id);
    }
    h->send_text(rtc_signal::code_text("leave_room", "0"));
    return 0;
}

int RtcManager::login_room_chat(WebSocketHandler* h, const Json::Value& data) {
    Json::Value reply = rtc_signal::reply("login_room_chat", "0");
    const int32_t uid = h->getID();
    const int64_t id = rtc_signal::field(data, "gid").asInt64();
    const Json::Value me = describe(h);
    CAutoLock lock(m_roomLock);
    auto it = id > 0 && id <= UINT32_MAX ? m_rooms.find(static_cast<uint32_t>(id)) : m_rooms.end();
    if (it == m_rooms.end() || !it->second || !may_enter(uid, *it->second)) {
        reply["code"] = "room not exist.";
        send_json(h, reply);
        return 2017;
    }
    RtcChatRoom& room = *it->second;
    if (room.m_id >= m_roomBound && !is_group_member(room.m_id, uid)) {
        reply["code"] = "user no in group";
        send_json(h, reply);
        return 2017;
    }
    // An existing member gets the code and the shows, but no user list, and the others hear
    // nothing.
    if (room.is_member(uid)) {
        reply["code"] = "user is already in group";
        send_json(h, reply);
        notify_show(h, room.m_id);
        return 0;
    }
    reply["data"]["gid"] = room.m_id;
    // Made an array explicitly, so that the first one in gets an empty list and not null.
    reply["data"]["users"] = Json::Value(Json::arrayValue);
    // Gathered before the newcomer is added, so the list holds the others only. Members without a
    // handler are skipped, because describe reads through it.
    for (auto& m : room.m_members)
        if (m.first != uid && m.second.handler) reply["data"]["users"].append(describe(m.second.handler));
    room.m_members[uid] = rtc_room_user{uid, h};
    Json::Value note(Json::objectValue);
    note["msg"] = "group_user";
    note["data"] = me;
    // Set after the assignment above, which replaces the whole data value and would drop a gid
    // written earlier.
    note["data"]["gid"] = room.m_id;
    rtc_signal::send_to_members(room, uid, note);
    log_info("rtc-manager user( %u ) join room ( %u )", static_cast<unsigned>(uid), room.m_id);
    send_json(h, reply);
    notify_show(h, room.m_id);
    return 0;
}

int RtcManager::logoff_room_chat(WebSocketHandler* h, const Json::Value& data) {
    Json::Value reply = rtc_signal::reply("logoff_room_chat", "0");
    const int32_t uid = h->getID();
    const int64_t id = rtc_signal::field(data, "gid").asInt64();
    CAutoLock lock(m_roomLock);
    auto it = id > 0 && id <= UINT32_MAX ? m_rooms.find(static_cast<uint32_t>(id)) : m_rooms.end();
    if (it == m_rooms.end() || !it->second) {
        reply["code"] = "room not exist";
        send_json(h, reply);
        return 2017;
    }
    RtcChatRoom& room = *it->second;
    // As in leave_room, the others are told only when leave reports a change, and the caller gets
    // "0" regardless.
    if (room.leave(uid)) {
        Json::Value note(Json::objectValue);
        note["msg"] = "group_user";
        note["data"]["id"] = uid;
        // 0 marks a departure; the entry note of the same name carries the 1 that describe sets.
        note["data"]["status"] = 0;
        note["data"]["gid"] = room.m_id;
        rtc_signal::send_to_members(room, uid, note);
        log_info("rtc-manager user( %u ) logoff room chat( %u )", static_cast<unsigned>(uid), room.m_id);
    }
    send_json(h, reply);
    return 0;
}
