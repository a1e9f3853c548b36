#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "core/auto_json.h"
#include "core/config.h"
#include "http/websocket_handler.h"
#include "rooms/rtc_manager.h"
#include "rooms/rtc_user_pass.h"

// Frame sequences from two user connections and a device, each in one of
// its login states, through the dispatcher against an in-memory database:
// every message sent is one JSON object, no message ever carries a password,
// and nothing stays registered behind a connection that is gone. A frame
// that names the password as anything but a password (a word, a user's or a
// room's name) may rightly get it back, now or from the database later, so
// such frames are left out.
namespace {

constexpr char kSecret[] = "Fz-S3CRET-pw";

struct Recorder {
    WebSocketHandler ws;
    Recorder() {
        ws.setSendCall([](const std::string& frame) {
            size_t off = 2;
            const unsigned n7 = static_cast<unsigned char>(frame[1]) & 0x7F;
            if (n7 == 126) off = 4;
            else if (n7 == 127) off = 10;
            const std::string text = frame.substr(off);
            if (text.find(kSecret) != std::string::npos) __builtin_trap();
            Json::Value v;
            std::string err;
            Json::CharReaderBuilder b;
            std::unique_ptr<Json::CharReader> r(b.newCharReader());
            if (!r->parse(text.data(), text.data() + text.size(), &v, &err) || !v.isObject()) __builtin_trap();
            return 0;
        });
    }
};

RtcManager& service() {
    static RtcManager* m = [] {
        // a camera with the plain handshake, so a frame can log one in, and
        // a monitor whose password is the one that must never come back
        Config::mRtcCameras = {{"fzcam", ""}};
        Config::mRtcMonitors = {{"fzmon", password_store(kSecret, "fuzz-salt", 1)}};
        auto* s = new RtcManager();
        s->open_store(":memory:", "/nonexistent/ice_server.json");
        return s;
    }();
    return *m;
}

const char* const kLogins[] = {
    nullptr,
    R"({"msg":"register","data":{"name":"fz","pwd":"Fz-S3CRET-pw","sex":1}})",
    R"({"msg":"login","data":{"name":"g","room":"fz-room","password":"Fz-S3CRET-pw","create":true}})",
    R"({"msg":"login","data":{"name":"h","room":"fz-room","password":"Fz-S3CRET-pw","create":false}})",
};

// the device's state: none, salted, a logged-in camera, a logged-in monitor
const char* const kDevice[] = {
    nullptr,
    R"({"msg":"login","type":"camera","name":"fzcam","salt":"c"})",
    R"({"msg":"login","type":"camera","name":"fzcam","digest":"66155f0f22d11de30ca638020032fbe5d41d8cd98f00b204e9800998ecf8427e"})",
    R"({"msg":"login","type":"monitor","name":"fzmon","passwd":"Fz-S3CRET-pw"})",
};

bool password_member(const std::string& name) {
    return name == "pwd" || name == "password" || name == "passwd";
}

bool names_secret(const Json::Value& v, bool as_password) {
    if (v.isString()) return !as_password && v.asString().find(kSecret) != std::string::npos;
    if (v.isArray()) {
        for (const Json::Value& e : v)
            if (names_secret(e, false)) return true;
    } else if (v.isObject()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            const std::string name = it.name();
            if (name.find(kSecret) != std::string::npos || names_secret(*it, password_member(name))) return true;
        }
    }
    return false;
}

// as the dispatcher parses it: a frame it cannot parse gets no field back
bool frame_names_secret(const std::string& frame) {
    if (frame.find(kSecret) == std::string::npos && frame.find('\\') == std::string::npos) return false;
    AutoJson doc;
    if (doc.parse(frame, 32, 10000) != 0 || !doc.root()) return false;
    return names_secret(*doc.root(), false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    RtcManager& m = service();
    Recorder conns[3];
    // the first byte picks each connection's login, the rest are frames
    // split at newlines; a frame's first byte picks its connection: high
    // bit clear the first user, 10xxxxxx the second, 11xxxxxx the device
    for (int i = 0; i < 2; ++i) {
        const char* login = kLogins[(data[0] >> (2 * i)) & 3];
        if (login) RtcSession::process(m, &conns[i].ws, login);
    }
    if (const char* device = kDevice[(data[0] >> 4) & 3]) RtcSession::process(m, &conns[2].ws, device);
    const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t pos = 0;
    while (pos <= in.size()) {
        size_t end = in.find('\n', pos);
        if (end == std::string::npos) end = in.size();
        std::string frame = in.substr(pos, end - pos);
        pos = end + 1;
        int who = 0;
        if (!frame.empty() && (static_cast<unsigned char>(frame[0]) & 0x80)) {
            who = (static_cast<unsigned char>(frame[0]) & 0x40) ? 2 : 1;
            frame.erase(0, 1);
        }
        if (frame_names_secret(frame)) continue;
        RtcSession::process(m, &conns[who].ws, frame);
    }
    for (auto& c : conns) {
        if (c.ws.getID() != 0) m.close_connection(&c.ws);
        c.ws.setID(0);
    }
    // nothing stays behind a connection that is gone
    if (m.online_count() != 0 || m.device_count() != 0) __builtin_trap();
    return 0;
}
