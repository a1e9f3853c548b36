// Room shows: publishing, watching and ending WebRTC shows in live rooms and
// group chats alike.
#include <json/json.h>

#include "core/log.h"
#include "http/websocket_handler.h"
#include "net/address.h"
#include "net/tcp_handler.h"
#include "rooms/rtc_manager.h"
#include "rooms/rtc_signal_util.h"

namespace {

// the address the member reached us at: its candidates name it
std::string local_address(WebSocketHandler* h) {
    // A handler may have no TCP connection behind it; the empty string is then what on_show and
    // get_watch receive as the address.
    Ferrolite::CTcpHandler* conn = h->getTcpHandler();
    return conn ? Ferrolite::sock_str_local(conn->get_sock()) : std::string();
}

// Finds a room by the 64-bit number a client sent. The range is tested before the cast because the
// map is keyed by 32 bits: 4294967297 would otherwise be cut to 1 and find room 1. Null stands for
// a bad number as well as an unknown room. The caller must hold m_roomLock for the lookup and for
// as long as it uses the pointer.
RtcChatRoom* room_of(std::unordered_map<uint32_t, RtcChatRoom*>& rooms, int64_t id) {
    if (id <= 0 || id > UINT32_MAX) return nullptr;
    auto it = rooms.find(static_cast<uint32_t>(id));
    return it == rooms.end() ? nullptr : it->second;
}

}  // namespace

// Opens a place for a show; the description follows through whip_show or offer_show, where a
// result of 2008 from set_show means the user has no such place. The tests go from the room to the
// show and the first that fails sets the code, and each path leaves through the one send_json at
// the end. The other members are not told yet; publish_show does that.
int RtcManager::on_show(WebSocketHandler* h, const Json::Value& data) {
    Json::Value reply = rtc_signal::reply("on_show", "0");
    const int32_t uid = h->getID();
    const int64_t gid = rtc_signal::field(data, "gid").asInt64();
    const int type = rtc_signal::field(data, "type").asInt();
    reply["data"]["gid"] = rtc_signal::field(data, "gid");
    reply["data"]["type"] = type;
    const std::string local = local_address(h);
    CAutoLock lock(m_roomLock);
    RtcChatRoom* room = room_of(m_rooms, gid);
    int result = 0;
    if (!room) {
        reply["code"] = "room not exist";
        result = 2017;
    } else if (!room->is_member(uid)) {
        reply["code"] = "user no in room";
        result = 2008;
    } else if (room->m_shows.size() >= RtcChatRoom::kMaxShows) {
        reply["code"] = "room show reach max count";
        result = 2009;
    } else if (!room->can_show(type)) {
        // can_show judges by type, so a room with places left may still refuse this show. The
        // result is 2009 as for a full room, and only the text tells the two apart.
        reply["code"] = "room show reach max screen";
        result = 2009;
    } else if (!room->on_show(uid, type, local)) {
        reply["code"] = "room show create failed";
        result = 1005;
    } else {
        log_info("rtc-manager user( %u ) on show in room( %u )", static_cast<unsigned>(uid), room->m_id);
    }
    send_json(h, reply);
    return result;
}

int RtcManager::whip_show(WebSocketHandler* h, const Json::Value& data) { return publish_show(h, data, "whip_show"); }

int RtcManager::offer_show(WebSocketHandler* h, const Json::Value& data) { return publish_show(h, data, "offer_show"); }

// Shared body of whip_show and offer_show, which differ only in the word their reply carries. The
// publisher gets its answer first, then the members get an on_show note naming it as fid. Each
// refusal returns before the note, so the members hear nothing of a failed attempt.
int RtcManager::publish_show(WebSocketHandler* h, const Json::Value& data, const char* word) {
    Json::Value reply = rtc_signal::reply(word, "0");
    const int32_t uid = h->getID();
    const int64_t gid = rtc_signal::field(data, "gid").asInt64();
    const int type = rtc_signal::field(data, "type").asInt();
    std::string sdp = rtc_signal::field(data, "sdp").asString();
    reply["data"]["gid"] = rtc_signal::field(data, "gid");
    reply["data"]["type"] = type;
    CAutoLock lock(m_roomLock);
    RtcChatRoom* room = room_of(m_rooms, gid);
    if (!room) {
        reply["code"] = "room not exist";
        send_json(h, reply);
        return 2017;
    }
    if (!room->is_member(uid)) {
        reply["code"] = "user no in room";
        send_json(h, reply);
        return 2008;
    }
    // the others are told only of a show they can watch
    const int r = room->set_show(uid, type, sdp);
    if (r != 0) {
        // The result of set_show is passed on as the return value; only 2008 has a text of its
        // own, and every other nonzero result reads as bad ice.
        reply["code"] = r == 2008 ? "user no onshow" : "bad ice";
        send_json(h, reply);
        return r;
    }
    // This is the same string that was handed to set_show, so the publisher receives what it holds
    // after that call.
    reply["data"]["sdp"] = sdp;
    send_json(h, reply);
    Json::Value note(Json::objectValue);
    note["msg"] = "on_show";
    note["data"]["gid"] = room->m_id;
    note["data"]["type"] = type;
    note["data"]["fid"] = uid;
    rtc_signal::send_to_members(*room, uid, note);
    return 0;
}

int RtcManager::off_show(WebSocketHandler* h, const Json::Value& data) {
    const int32_t uid = h->getID();
    const int64_t gid = rtc_signal::field(data, "gid").asInt64();
    const int type = rtc_signal::field(data, "type").asInt();
    CAutoLock lock(m_roomLock);
    RtcChatRoom* room = room_of(m_rooms, gid);
    if (!room) {
        send_json(h, rtc_signal::reply("off_show", "room not exist"));
        return 2017;
    }
    if (!room->is_member(uid)) {
        send_json(h, rtc_signal::reply("off_show", "user no in room"));
        return 2008;
    }
    if (!room->off_show(uid, type)) {
        send_json(h, rtc_signal::reply("off_show", "user no onshow"));
        return 2008;
    }
    log_info("rtc-manager user( %u ) off show in room( %u )", static_cast<unsigned>(uid), room->m_id);
    Json::Value reply = rtc_signal::reply("off_show", "0");
    reply["data"]["gid"] = room->m_id;
    reply["data"]["type"] = type;
    send_json(h, reply);
    // The answer just sent is turned into the note for the members: the code belongs to a reply
    // and goes, and fid names who stopped. Done before the send above, this would change the
    // publisher's own answer.
    reply.removeMember("code");
    reply["data"]["fid"] = uid;
    rtc_signal::send_to_members(*room, uid, reply);
    return 0;
}

// Starts or stops one member's watching of another's show, as the watch flag says. Starting has
// get_watch supply the sdp for the reply, and the viewer's own description comes later through
// answer_show. Stopping is answered with code 0 whether or not a watch was there.
int RtcManager::watch_show(WebSocketHandler* h, const Json::Value& data) {
    const int32_t uid = h->getID();
    const int64_t gid = rtc_signal::field(data, "gid").asInt64();
    const int32_t tid = rtc_signal::field(data, "tid").asInt();
    const int type = rtc_signal::field(data, "type").asInt();
    const bool watch = rtc_signal::field(data, "watch").asBool();
    const Json::Value& mode = rtc_signal::field(data, "mode");
    // The type is tested first, so a missing or textual mode simply counts as not 1; asInt on
    // arbitrary text would throw.
    const bool whep = mode.isNumeric() && mode.asInt() == 1;
    const std::string local = local_address(h);
    CAutoLock lock(m_roomLock);
    RtcChatRoom* room = room_of(m_rooms, gid);
    if (!room) {
        send_json(h, rtc_signal::reply("watch_show", "room not exist"));
        return 2017;
    }
    // asked again: no way into the member list may skip the room's gate
    if (!room->is_member(uid) || !may_enter(uid, *room)) {
        send_json(h, rtc_signal::reply("watch_show", "user no in room"));
        return 2008;
    }
    if (!room->is_member(tid)) {
        send_json(h, rtc_signal::reply("watch_show", "peer no in room"));
        return 2008;
    }
    Json::Value reply = rtc_signal::reply("watch_show", "0");
    reply["data"]["gid"] = room->m_id;
    reply["data"]["tid"] = tid;
    reply["data"]["type"] = type;
    reply["data"]["watch"] = watch;
    int result = 0;
    if (watch) {
        std::string sdp;
        // Asked before get_watch, so a repeated request gets 2021 and never reaches the call that
        // sets up a watch.
        if (room->has_watch(tid, type, uid)) {
            reply["code"] = "user is watching";
            result = 2021;
        } else if (!room->get_watch(tid, type, uid, sdp, local)) {
            reply["code"] = "watch show failed";
            result = 2017;
        } else {
            // With mode 1 the description is left out of this reply; the reply of whep_show
            // carries one instead.
            if (!whep) reply["data"]["sdp"] = sdp;
            log_info("rtc-manager user( %u ) on watch user( %u ) in room( %u )", static_cast<unsigned>(uid),
                     static_cast<unsigned>(tid), room->m_id);
        }
    } else {
        room->off_watch(tid, type, uid);
        log_info("rtc-manager user( %u ) off watch user( %u ) in room( %u )", static_cast<unsigned>(uid),
                 static_cast<unsigned>(tid), room->m_id);
    }
    send_json(h, reply);
    return result;
}

// Second half of a watch: hands the viewer's description to the show of tid. Membership of both is
// tested again, since either may have left after watch_show answered.
int RtcManager::answer_show(WebSocketHandler* h, const Json::Value& data) {
    const int32_t uid = h->getID();
    const int64_t gid = rtc_signal::field(data, "gid").asInt64();
    const int32_t tid = rtc_signal::field(data, "tid").asInt();
    const int type = rtc_signal::field(data, "type").asInt();
    const std::string sdp = rtc_signal::field(data, "sdp").asString();
    CAutoLock lock(m_roomLock);
    RtcChatRoom* room = room_of(m_rooms, gid);
    if (!room) {
        send_json(h, rtc_signal::reply("answer_show", "room not exist"));
        return 2017;
    }
    if (!room->is_member(uid)) {
        send_json(h, rtc_signal::reply("answer_show", "user no in room"));
        return 2008;
    }
    if (!room->is_member(tid)) {
        send_json(h, rtc_signal::reply("answer_show", "peer no in room"));
        return 2008;
    }
    Json::Value reply = rtc_signal::reply("answer_show", "0");
    reply["data"]["gid"] = room->m_id;
    int result = 0;
    if (!room->set_watch(tid, type, uid, sdp)) {
        log_info("rtc-manager user( %u ) can't watch show( %u : bad ice ) in room( %u )", static_cast<unsigned>(uid),
                 static_cast<unsigned>(tid), room->m_id);
        reply["code"] = "bad ice";
        result = 110;
    }
    send_json(h, reply);
    return result;
}

// Does in one exchange what watch_show and answer_show do in two: set_whep takes the viewer's sdp,
// and the same string goes into the reply. The data is filled in on the refused path too, so a
// client must look at code before it uses the sdp.
int RtcManager::whep_show(WebSocketHandler* h, const Json::Value& data) {
    const int32_t uid = h->getID();
    const int64_t gid = rtc_signal::field(data, "gid").asInt64();
    const int32_t tid = rtc_signal::field(data, "tid").asInt();
    const int type = rtc_signal::field(data, "type").asInt();
    std::string sdp = rtc_signal::field(data, "sdp").asString();
    CAutoLock lock(m_roomLock);
    RtcChatRoom* room = room_of(m_rooms, gid);
    if (!room) {
        send_json(h, rtc_signal::reply("whep_show", "room not exist"));
        return 2017;
    }
    if (!room->is_member(uid)) {
        send_json(h, rtc_signal::reply("whep_show", "user no in room"));
        return 2008;
    }
    if (!room->is_member(tid)) {
        send_json(h, rtc_signal::reply("whep_show", "peer no in room"));
        return 2008;
    }
    Json::Value reply = rtc_signal::reply("whep_show", "0");
    int result = 0;
    if (!room->set_whep(tid, type, uid, sdp)) {
        log_info("rtc-manager user( %u ) can't whep show( %u : bad ice ) in room( %u )", static_cast<unsigned>(uid),
                 static_cast<unsigned>(tid), room->m_id);
        reply["code"] = "bad ice";
        result = 110;
    }
    reply["data"]["gid"] = room->m_id;
    reply["data"]["tid"] = tid;
    reply["data"]["type"] = type;
    reply["data"]["sdp"] = sdp;
    send_json(h, reply);
    return result;
}

// the server's descriptions carry its candidates; a client's are not used
int RtcManager::candidate_show(WebSocketHandler*, const Json::Value&) { return 0; }
