// Direct messages, relayed or stored, and the acknowledgement of the stored ones.
#include <json/json.h>

#include "core/log.h"
#include "http/http_handler.h"
#include "http/websocket_handler.h"
#include "net/epoll_server.h"
#include "net/tcp_handler.h"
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
        const int64_t time = rtc_signal::field(data, "time").asInt64();
        const std::string text = rtc_signal::field(data, "msg").asString();
        // a receiver that confirms nothing of a flood gets the rest in its box
        if (it != m_online.end() && !relay_full(fid, tid, it->second, text.size())) {
            it->second->send_text(relay);
            note_relayed(tid, it->second, relayed_note{0, false, 0, fid, type, time, text});
        } else {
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
    auto it = m_owed.find(own);
    offmsg_cursor* c = it != m_owed.end() && it->second.conn == h ? &it->second : nullptr;
    // what was sent is acknowledged, not what still waits its turn
    const int64_t users = c ? c->user_row : INT64_MAX, groups = c ? c->group_row : INT64_MAX;
    if (!m_db.deleteData("delete from user_offmsg where tid = ? and rowid <= ?", {own, users}))
        reply["code"] = "delete user offmsg error!";
    else if (!m_db.deleteData("delete from group_offmsg where tid = ? and type < 10 and rowid <= ?", {own, groups}))
        reply["code"] = "delete groupchat offmsg error!";
    else if (c)
        c->ready = true;
    send_json(h, reply);
    return 0;
}

int64_t RtcManager::queued_bytes(WebSocketHandler* h) {
    Ferrolite::CTcpHandler* conn = h ? h->getTcpHandler() : nullptr;
    if (!conn) return 0;
    CAutoLock lock(conn->m_output.lock);
    return conn->m_output.queues[0].bytes + conn->m_output.queues[1].bytes;
}

bool RtcManager::send_offmsg_piece(int32_t id, offmsg_cursor& c, bool first) {
    Json::Value data(Json::objectValue);
    data["users"] = Json::Value();
    data["groups"] = Json::Value();
    size_t size = 0;
    bool any = false;
    // a row's text escaped may take six times its bytes: each is measured
    auto fits = [&](const Json::Value& e) {
        const size_t n = styled(e).size();
        if (any && size + n > kOffmsgPiece) return false;
        size += n;
        any = true;
        return true;
    };
    // the user box first, then the group one; a group row names its group
    struct box {
        const char* list;
        const char* query;
        int64_t offmsg_cursor::*row;
        bool offmsg_cursor::*done;
        bool group;
    };
    static const box kBoxes[] = {
        {"users",
         "select rowid as rid, fid, type, date, msg from user_offmsg where tid = ? and rowid > ? "
         "order by rowid limit 16",
         &offmsg_cursor::user_row, &offmsg_cursor::users_done, false},
        {"groups",
         "select rowid as rid, id, fid, type, date, msg from group_offmsg where tid = ? and type < 10 "
         "and rowid > ? order by rowid limit 16",
         &offmsg_cursor::group_row, &offmsg_cursor::groups_done, true},
    };
    for (const box& b : kBoxes) {
        while (!(c.*b.done) && size < kOffmsgPiece) {
            db_rows rows;
            m_db.selectData(b.query, rows, {id, c.*b.row});
            if (rows.empty()) c.*b.done = true;
            for (const auto& r : rows) {
                Json::Value e(Json::objectValue);
                if (b.group) e["gid"] = static_cast<Json::Int64>(db_int(r, "id"));
                e["fid"] = static_cast<Json::Int64>(db_int(r, "fid"));
                e["type"] = static_cast<Json::Int64>(db_int(r, "type"));
                e["time"] = static_cast<Json::Int64>(db_int(r, "date"));
                e["msg"] = db_text(r, "msg");
                if (!fits(e)) {
                    size = kOffmsgPiece;
                    break;
                }
                data[b.list].append(e);
                c.*b.row = db_int(r, "rid");
            }
        }
        if (!(c.*b.done)) break;
    }
    if (!any && !first) return false;
    Json::Value out(Json::objectValue);
    out["msg"] = "list_offmsg";
    out["code"] = "0";
    out["data"] = data;
    send_json(c.conn, out);
    // acknowledged before it went out: gone once it is shown delivered
    if (c.ready && any) c.unsettled.push_back({HTTPHandler::now_ms(), c.user_row, c.group_row});
    return any;
}

void RtcManager::settle_pieces(int32_t id, offmsg_cursor& c, int64_t confirmed) {
    while (!c.unsettled.empty() && c.unsettled.front().at_ms < confirmed) {
        const offmsg_cursor::piece& p = c.unsettled.front();
        m_db.deleteData("delete from user_offmsg where tid = ? and rowid <= ?", {id, p.user_row});
        m_db.deleteData("delete from group_offmsg where tid = ? and type < 10 and rowid <= ?", {id, p.group_row});
        c.unsettled.pop_front();
    }
}

void RtcManager::send_owed(int32_t id, offmsg_cursor& c, bool first) {
    if (!send_offmsg_piece(id, c, first)) return;
    while (!c.done() && queued_bytes(c.conn) < kOffmsgBudget)
        if (!send_offmsg_piece(id, c, false)) break;
}

void RtcManager::drain_owed() {
    CAutoLock lock(m_userLock);
    for (auto& kv : m_relayed) {
        auto it = m_online.find(kv.first);
        if (it != m_online.end() && it->second) drop_confirmed(kv.second, it->second->confirmed_ms());
    }
    for (auto& kv : m_owed) {
        offmsg_cursor& c = kv.second;
        auto it = m_online.find(kv.first);
        if (it == m_online.end() || it->second != c.conn) continue;
        settle_pieces(kv.first, c, c.conn->confirmed_ms());
        if (c.done()) continue;
        // a piece waits until most of the last ones are out
        if (queued_bytes(c.conn) >= kOffmsgBudget / 2) continue;
        send_owed(kv.first, c, false);
    }
}

void RtcManager::on_ws_tick() { rtcManager.drain_owed(); }

void RtcManager::drop_front(relayed_box& box) {
    box.bytes -= box.notes.front().text.size();
    m_relayedTotal -= box.notes.front().text.size();
    box.notes.pop_front();
}

void RtcManager::drop_confirmed(relayed_box& box, int64_t confirmed) {
    while (!box.notes.empty() && box.notes.front().at_ms < confirmed) drop_front(box);
}

void RtcManager::note_relayed(int32_t tid, WebSocketHandler* conn, relayed_note note) {
    if (!conn || tid < kFirstUserId || note.fid < kFirstUserId || note.text.size() > kMaxOffmsgText) return;
    relayed_box& box = m_relayed[tid];
    drop_confirmed(box, conn->confirmed_ms());
    if (m_relayedTotal + note.text.size() > kMaxRelayedTotal) return;
    // stamped after the queueing: a ping stamped later follows it on the wire
    note.at_ms = HTTPHandler::now_ms();
    box.bytes += note.text.size();
    m_relayedTotal += note.text.size();
    box.notes.push_back(std::move(note));
    while (box.notes.size() > static_cast<size_t>(kMaxOffmsgRows) || box.bytes > kMaxRelayedBytes) drop_front(box);
}

bool RtcManager::relay_full(int32_t fid, int32_t tid, WebSocketHandler* conn, size_t text) {
    // what is never kept never waits
    if (tid < kFirstUserId || fid < kFirstUserId || text > kMaxOffmsgText) return false;
    auto box = m_relayed.find(tid);
    if (box == m_relayed.end()) return m_relayedTotal + text > kMaxRelayedTotal;
    drop_confirmed(box->second, conn->confirmed_ms());
    return box->second.notes.size() >= static_cast<size_t>(kMaxOffmsgRows) ||
           box->second.bytes + text > kMaxRelayedBytes || m_relayedTotal + text > kMaxRelayedTotal;
}

void RtcManager::keep_unconfirmed(WebSocketHandler* h) {
    const int32_t id = h->getID();
    CAutoLock lock(m_userLock);
    auto owed = m_owed.find(id);
    // a peer that closed itself read what reached it; a lost one what a pong showed
    if (owed != m_owed.end() && owed->second.conn == h)
        settle_pieces(id, owed->second, h->peer_lost() ? h->confirmed_ms() : INT64_MAX);
    auto box = m_relayed.find(id);
    if (box == m_relayed.end()) return;
    auto online = m_online.find(id);
    if (h->peer_lost() && online != m_online.end() && online->second == h) {
        drop_confirmed(box->second, h->confirmed_ms());
        size_t kept = 0;
        for (const relayed_note& n : box->second.notes)
            kept += n.group ? store_group_offmsg(n.gid, n.fid, id, n.type, n.time, n.text, true)
                            : store_user_offmsg(n.fid, id, n.type, n.time, n.text, true);
        if (!box->second.notes.empty())
            log_info("rtc-manager user( %u ) lost: %llu of %llu messages it was sent kept offline", static_cast<unsigned>(id),
                     static_cast<unsigned long long>(kept), static_cast<unsigned long long>(box->second.notes.size()));
    }
    m_relayedTotal -= box->second.bytes;
    m_relayed.erase(box);
}
