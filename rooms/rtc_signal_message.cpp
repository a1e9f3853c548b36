// Direct messages, relayed or stored, and the acknowledgement of the stored ones.
#include <json/json.h>

#include "core/log.h"
#include "http/websocket_handler.h"
#include "net/epoll_server.h"
#include "rooms/rtc_manager.h"
#include "rooms/rtc_signal_util.h"

using rtc_signal::styled;

int RtcManager::msg_user(WebSocketHandler* h, const Json::Value& data) {
    const int32_t fid = h->getID();
    const int32_t tid = rtc_signal::field(data, "tid").asInt();
    const int64_t type = rtc_signal::field(data, "type").asInt64();
    Json::Value reply(Json::objectValue);
    reply["msg"] = "msg_user";
    reply["data"] = data;
    reply["data"]["fid"] = fid;
    // framed before the lock: every sender shares it, and only the queueing
    // needs the receiver to stay online
    const std::string relay = styled(reply);
    const char* refusal = nullptr;
    {
        // the receiver's work thread is woken after the lock is released: the
        // wake-up is a system call every sender would otherwise wait behind
        Ferrolite::flush_batch batch;
        // held to the end: the receiver cannot log in between the online test and the store
        CAutoLock lock(m_userLock);
        if (!m_online.count(fid)) return 0;
        auto it = m_online.find(tid);
        if (it != m_online.end()) {
            it->second->send_text(relay);
        } else {
            const int64_t time = rtc_signal::field(data, "time").asInt64();
            const std::string text = rtc_signal::field(data, "msg").asString();
            // nothing waits from or for a live id, nor for an id without an account
            if (fid < kFirstUserId) refusal = "user must register";
            else if (!has_user(tid)) refusal = "user not exist!";
            else if (!store_user_offmsg(fid, tid, type, time, text)) refusal = "insert db error!";
        }
    }
    if (refusal) {
        reply["code"] = refusal;
        send_json(h, reply);
        return 2018;
    }
    reply["code"] = "0";
    reply["data"].removeMember("msg");
    send_json(h, reply);
    return 0;
}

int RtcManager::ready_user(WebSocketHandler* h, const Json::Value&) {
    const int32_t own = h->getID();
    Json::Value reply = rtc_signal::reply("ready_user", "0");
    CAutoLock lock(m_userLock);
    if (!m_db.deleteData("delete from user_offmsg where tid = ?", {own}))
        reply["code"] = "delete user offmsg error!";
    else if (!m_db.deleteData("delete from group_offmsg where tid = ? and type < 10", {own}))
        reply["code"] = "delete groupchat offmsg error!";
    send_json(h, reply);
    return 0;
}
