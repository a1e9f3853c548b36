/*
 * Drives room signalling without a network. Requests go as JSON text straight into
 * RtcSession::process, and FakeConn hooks the send callback of its WebSocketHandler to decode
 * outgoing frames and store them in order. The Service helpers send a request and read its answer
 * from that list right away, so they rely on the reply being recorded by the time process returns.
 */
#pragma once
// Signalling connections for the room tests: a WebSocket handler that records
// what it is sent, and a service on a scratch database.
#include <gtest/gtest.h>

#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "http/websocket_handler.h"
#include "rooms/rtc_manager.h"
#include "tests/support/scratch.h"

namespace signal_test {

// A connection that records the messages sent to it.
struct FakeConn {
    WebSocketHandler ws;
    std::vector<Json::Value> got;

    FakeConn() {
        ws.setSendCall([this](const std::string& frame) {
            // The text starts after the frame header: 2 bytes for short payloads, 4 when the
            // length field is 126 and 10 when it is 127. A 200-byte message has 126 there, so its
            // text begins at offset 4. Server frames carry no mask to skip.
            size_t off = 2;
            const unsigned n7 = static_cast<unsigned char>(frame[1]) & 0x7F;
            if (n7 == 126) off = 4;
            else if (n7 == 127) off = 10;
            Json::Value v;
            std::string err;
            Json::CharReaderBuilder b;
            std::unique_ptr<Json::CharReader> r(b.newCharReader());
            const std::string text = frame.substr(off);
            r->parse(text.data(), text.data() + text.size(), &v, &err);
            got.push_back(v);
            return 0;
        });
    }
    ~FakeConn() { ws.setID(0); }
    Json::Value last() const { return got.empty() ? Json::Value() : got.back(); }
    // the last message of a word, and how many there were
    Json::Value last(const std::string& word) const {
        for (auto it = got.rbegin(); it != got.rend(); ++it)
            if ((*it)["msg"].asString() == word) return *it;
        return Json::Value();
    }
    size_t count(const std::string& word) const {
        size_t n = 0;
        for (const auto& m : got) n += m["msg"].asString() == word;
        return n;
    }
    std::vector<std::string> words() const {
        std::vector<std::string> w;
        for (const auto& m : got) w.push_back(m["msg"].asString());
        return w;
    }
};

inline std::string frame(const std::string& word, const Json::Value& data) {
    Json::Value v(Json::objectValue);
    v["msg"] = word;
    v["data"] = data;
    Json::StreamWriterBuilder b;
    return Json::writeString(b, v);
}

inline Json::Value obj(std::initializer_list<std::pair<const char*, Json::Value>> kv) {
    Json::Value v(Json::objectValue);
    for (const auto& p : kv) v[p.first] = p.second;
    return v;
}

struct Service {
    // Declared before the manager, so the directory exists before the store is opened and is
    // removed after the manager is gone.
    scratch::TempDir dir;
    RtcManager m;
    Service() { m.open_store(dir.file("ims.db"), dir.file("ice_server.json")); }
    int send(FakeConn& c, const std::string& text) { return RtcSession::process(m, &c.ws, text); }
    int send(FakeConn& c, const std::string& word, const Json::Value& data) { return send(c, frame(word, data)); }
    void close(FakeConn& c) {
        m.leave_group(&c.ws);
        m.del_user(&c.ws);
        // The id is cleared last, after both manager calls have had the handler with its id still
        // set.
        c.ws.setID(0);
    }
    // Gives 0 when no register reply carries an id, as jsoncpp reads a null value as 0.
    int32_t reg(FakeConn& c, const std::string& name) {
        send(c, "register", obj({{"name", name}, {"pwd", "pw"}, {"sex", 1}}));
        return c.last("register")["data"]["id"].asInt();
    }
    Json::Value live(FakeConn& c, const std::string& name, const std::string& room, const std::string& pwd, bool create) {
        send(c, "login", obj({{"name", name}, {"room", room}, {"password", pwd}, {"sex", 0}, {"create", create}}));
        return c.last("login");
    }
};

}  // namespace signal_test
