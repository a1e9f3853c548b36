// One-to-one calls: the service relays each step from caller to peer and
// keeps no call state.
#include <json/json.h>

#include "core/log.h"
#include "http/websocket_handler.h"
#include "rooms/rtc_manager.h"
#include "rooms/rtc_signal_util.h"

// Passes "data" on unchanged, under the same word, to the connection of user tid. Returns 0 once
// the message is handed over and 2008 if it is not. m_userLock is held across the send, so the
// entry found in m_online stays put while its handler is used.
int RtcManager::relay_call(WebSocketHandler* h, const Json::Value& data, const char* word, const char* verb) {
    // Both ids must be JSON numbers: a string makes asInt throw, and RtcSession::process answers
    // with the field's name.
    const int32_t tid = rtc_signal::field(data, "tid").asInt();
    const int32_t fid = rtc_signal::field(data, "fid").asInt();
    CAutoLock lock(m_userLock);
    // the sender is the connection's user; a frame naming another is dropped
    if (fid != h->getID() || !m_online.count(fid)) return 2008;
    auto it = m_online.find(tid);
    if (it == m_online.end()) {
        // Only an absent peer is reported back; a mismatched sender gets no reply.
        send_json(h, rtc_signal::reply(word, "peer offline"));
        return 2008;
    }
    Json::Value out(Json::objectValue);
    out["msg"] = word;
    out["data"] = data;
    send_json(it->second, out);
    if (verb) log_info("rtc-manager user( %u ) %s call to user( %u )", static_cast<unsigned>(fid), verb, static_cast<unsigned>(tid));
    return 0;
}

int RtcManager::ask_call(WebSocketHandler* h, const Json::Value& d) { return relay_call(h, d, "ask_call", "ask"); }
int RtcManager::stop_call(WebSocketHandler* h, const Json::Value& d) { return relay_call(h, d, "stop_call", "stop"); }
int RtcManager::refuse_call(WebSocketHandler* h, const Json::Value& d) { return relay_call(h, d, "refuse_call", "refuse"); }
int RtcManager::agree_call(WebSocketHandler* h, const Json::Value& d) { return relay_call(h, d, "agree_call", "agree"); }
// The null verb keeps ICE candidates, of which a call may send many, out of the log.
int RtcManager::candidate_call(WebSocketHandler* h, const Json::Value& d) {
    return relay_call(h, d, "candidate_call", nullptr);
}
int RtcManager::offer_call(WebSocketHandler* h, const Json::Value& d) { return relay_call(h, d, "offer_call", "offer"); }
int RtcManager::answer_call(WebSocketHandler* h, const Json::Value& d) { return relay_call(h, d, "answer_call", "answer"); }
