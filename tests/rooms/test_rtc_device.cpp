/*
 * Tests signalling for cameras and monitors: their logins, the parsing of handles, the base URL,
 * and the relay of messages between the two. Devices are set up in the global Config, requests go
 * through RtcSession::process, and the replies are read from the FakeConn that sent them. A camera
 * logs in by an exchange of salts and digests, a monitor by one message with its password. Either
 * login yields a handle, which the other side uses as an address until the connection is closed.
 */
#include "core/platform.h"
#include <gtest/gtest.h>

#include <json/json.h>

#include <cstring>
#include <string>

#include "core/config.h"
#include "rooms/rtc_device.h"
#include "rooms/rtc_user_pass.h"
#include "tests/rooms/signal_conn.h"

namespace {

using signal_test::FakeConn;
using signal_test::obj;

// Both sides of a comparison go through the same writer and jsoncpp keeps members sorted, so the
// order in which fields were added does not matter, but a number and a string holding it still
// differ.
std::string text(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    return Json::writeString(b, v);
}

// configured devices for one test, the defaults back afterwards
struct Devices {
    Devices() {
        // A camera's secret is kept as it is because the digests are computed from it, while a
        // monitor's entry holds what password_store makes of the password.
        Config::mRtcCameras = {{"cam1", "k"}, {"open", ""}};
        Config::mRtcMonitors = {{"mon1", password_store("m-pw", "0123456789abcdef", 1000)}};
    }
    ~Devices() {
        Config::mRtcCameras.clear();
        Config::mRtcMonitors.clear();
    }
};

struct Service {
    scratch::TempDir dir;
    RtcManager m;
    // Ties the configured devices to the life of the service, so each test that makes one starts
    // with the same devices and clears them at its end.
    Devices devices;
    Service() { m.open_store(dir.file("ims.db"), dir.file("ice_server.json")); }
    int send(FakeConn& c, const Json::Value& v) { return RtcSession::process(m, &c.ws, text(v)); }
    void close(FakeConn& c) {
        m.close_connection(&c.ws);
        c.ws.setID(0);
    }
    // the full handshake; the handle, or 0
    uint64_t camera(FakeConn& c, const std::string& name, const std::string& secret) {
        // The first step sends the camera's own salt; the reply brings the server's salt, which
        // the digest of the second step needs.
        send(c, obj({{"msg", "login"}, {"type", "camera"}, {"name", name}, {"salt", "c-salt"}}));
        const Json::Value first = c.last();
        if (first["code"].asString() != "0") return 0;
        const std::string digest = rtc_device::camera_digest("c-salt", first["salt"].asString(), name, secret);
        send(c, obj({{"msg", "login"}, {"type", "camera"}, {"name", name}, {"digest", digest}}));
        // A camera's id is a JSON number, whereas monitor() below has to parse its id from a
        // string.
        return c.last()["code"].asString() == "0" ? c.last()["id"].asUInt64() : 0;
    }
    uint64_t monitor(FakeConn& c, const std::string& name, const std::string& pw) {
        send(c, obj({{"msg", "login"}, {"type", "monitor"}, {"name", name}, {"passwd", pw}}));
        return c.last()["code"].asString() == "0" ? std::stoull(c.last()["id"].asString()) : 0;
    }
};

}  // namespace

TEST(RtcDevice, HandshakeDigests) {
    // independent MD5 values of the concatenations
    struct Case {
        const char* what;
        std::string got;
        const char* want;
    } cases[] = {
        {"second step alone, empty secret: MD5(N) then MD5 of nothing", rtc_device::camera_digest("", "", "cam1", ""),
         "ac4704b6b1b4cf41b0924ecb7bd863ecd41d8cd98f00b204e9800998ecf8427e"},
        {"second step alone, with a secret", rtc_device::camera_digest("", "", "cam1", "k"),
         "67e43f1c9e0255a4738e726d20357f408ce4b16b22b58894aa86c421e8759df3"},
        {"server proof with a secret", rtc_device::server_digest("c1", "s1", "cam1", "k"),
         "a297e2b03f58a84c37ee9e30d10568145e2e51b3432fd1412de108ee8140efbe"},
        {"camera digest with a secret", rtc_device::camera_digest("c1", "s1", "cam1", "k"),
         "14e9f4d5b67182aca232a2aef710cedc706734e08a786d2bcbca7ef7ab85e073"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    // Salts are 32 lower-case hex digits and two in a row must differ, since the digests are meant
    // to change from one login to the next.
    const std::string a = rtc_device::new_salt(), b = rtc_device::new_salt();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

TEST(RtcDevice, CameraLogin) {
    Service s;
    struct Case {
        const char* what;
        Json::Value first;   // null: no first step
        std::string digest;  // "good": the right one for the held salts
        std::string code;
        bool logged_in;
    } cases[] = {
        {"full handshake", obj({{"salt", "c"}}), "good", "0", true},
        {"first step carrying both fields is a first step", obj({{"salt", "c"}, {"digest", "x"}}), "good", "0", true},
        {"wrong digest", obj({{"salt", "c"}}), std::string(64, '0'), "verify failed", false},
        {"digest of the right length in upper case", obj({{"salt", "c"}}), "upper", "verify failed", false},
        {"no first step: the empty salts", Json::Value(), "good", "0", true},
    };
    // The cases share one service, so closing the connection at the end of each must free the name
    // for the next login.
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        FakeConn c;
        std::string salt_c, salt_s;
        if (!t.first.isNull()) {
            Json::Value m = t.first;
            m["msg"] = "login";
            m["type"] = "camera";
            m["name"] = "cam1";
            EXPECT_EQ(s.send(c, m), 0);
            const Json::Value r = c.last();
            ASSERT_EQ(r["code"].asString(), "0");
            // The first step alone logs nobody in: the reply has no id and the connection's own id
            // stays 0.
            EXPECT_FALSE(r.isMember("id"));
            salt_c = m["salt"].asString();
            salt_s = r["salt"].asString();
            // The server proves that it knows the secret before the camera has sent any digest of
            // its own.
            EXPECT_EQ(r["digest"].asString(), rtc_device::server_digest(salt_c, salt_s, "cam1", "k"));
            EXPECT_EQ(c.ws.getID(), 0);
        }
        std::string digest = rtc_device::camera_digest(salt_c, salt_s, "cam1", "k");
        // The length and the hex value stay the same here, so a refusal shows that the comparison
        // heeds letter case.
        if (t.digest == "upper")
            for (auto& ch : digest) ch = static_cast<char>(toupper(ch));
        else if (t.digest != "good") digest = t.digest;
        s.send(c, obj({{"msg", "login"}, {"type", "camera"}, {"name", "cam1"}, {"digest", digest}}));
        const Json::Value r = c.last();
        EXPECT_EQ(r["code"].asString(), t.code);
        EXPECT_EQ(r["name"].asString(), "cam1");
        EXPECT_EQ(c.ws.getType(), t.logged_in ? "camera" : "");
        if (t.logged_in) {
            EXPECT_TRUE(r["id"].isUInt64() && !r["id"].isString());
            EXPECT_GT(r["id"].asUInt64(), 0u);
            // The bound itself is excluded, and 0 is never a valid handle because query_camera
            // returns it for a camera that is not logged in.
            EXPECT_LT(r["id"].asUInt64(), rtc_device::kHandleBound);
            EXPECT_EQ(s.m.query_camera("cam1"), r["id"].asUInt64());
        }
        s.close(c);
        EXPECT_EQ(s.m.query_camera("cam1"), 0u);
    }
    // a wrong secret and a name nobody configured
    FakeConn c;
    // The helper returns 0 whichever step is refused. A wrong secret and an unknown name end in
    // the same code, so the reply does not tell them apart.
    EXPECT_EQ(s.camera(c, "cam1", "not-k"), 0u);
    EXPECT_EQ(c.last()["code"].asString(), "verify failed");
    c.got.clear();
    EXPECT_EQ(s.camera(c, "cam9", ""), 0u);
    EXPECT_EQ(c.last()["code"].asString(), "verify failed");
    EXPECT_EQ(s.m.device_count(), 0u);
    // the empty secret is the plain handshake
    EXPECT_NE(s.camera(c, "open", ""), 0u);
}

// Parsing follows strtoull: leading blanks and a sign are accepted and reading stops at the first
// character that is no digit, so "42abc" gives 42 and "-1" wraps to the largest value. At least
// one digit is needed. 18446744073709551615 is the largest 64-bit value, and one more is refused.
TEST(RtcDevice, ParseHandle) {
    struct Case {
        const char* in;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"42", true, 42},
        {"  \t42", true, 42},
        {"+42", true, 42},
        {"-1", true, UINT64_MAX},
        {"42abc", true, 42},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {"abc", false, 0},
        {"+", false, 0},
        {"true", false, 0},
    };
    for (const auto& c : cases) {
        // Starts at a value none of the cases expects, so a success that leaves the result
        // unwritten is noticed.
        uint64_t v = 7;
        EXPECT_EQ(rtc_device::parse_handle(c.in, v), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.in;
        }
    }
}

TEST(RtcDevice, BaseUrl) {
    // an IPv4 or IPv6 address, by what the text parses as
    auto addr = [](const char* ip, uint16_t port) {
        // Both references view the same zeroed storage, and the family written last decides how it
        // is read.
        sockaddr_storage a{};
        auto& s4 = reinterpret_cast<sockaddr_in&>(a);
        auto& s6 = reinterpret_cast<sockaddr_in6&>(a);
        if (inet_pton(AF_INET, ip, &s4.sin_addr) == 1) {
            s4.sin_family = AF_INET;
            s4.sin_port = htons(port);
        } else {
            EXPECT_EQ(inet_pton(AF_INET6, ip, &s6.sin6_addr), 1) << ip;
            s6.sin6_family = AF_INET6;
            s6.sin6_port = htons(port);
        }
        return a;
    };
    // A configured name replaces the local address and port as it stands, as "example.org:80" does
    // over ::1. IPv6 addresses get brackets, IPv4-mapped ones are written as plain IPv4, and an
    // address with no family leaves just the scheme.
    struct Case {
        bool tls;
        std::string nat;
        sockaddr_storage local;
        const char* want;
    } cases[] = {
        {false, "", addr("127.0.0.1", 8080), "http://127.0.0.1:8080"},
        {true, "", addr("10.0.0.2", 8181), "https://10.0.0.2:8181"},
        {false, "", addr("::1", 8080), "http://[::1]:8080"},
        {false, "", addr("::ffff:127.0.0.1", 8080), "http://127.0.0.1:8080"},
        {false, "example.org:80", addr("::1", 8080), "http://example.org:80"},
        {true, "", sockaddr_storage{}, "https://"},
    };
    for (const auto& c : cases) EXPECT_EQ(rtc_device::base_url(c.tls, c.nat, c.local), c.want) << c.want;
}

TEST(RtcDevice, MonitorLoginAndRelay) {
    Service s;
    FakeConn cam, mon, other;
    // a wrong password, an unknown name and a missing field
    EXPECT_EQ(s.monitor(mon, "mon1", "m-PW"), 0u);
    EXPECT_EQ(mon.last()["code"].asString(), "verify failed");
    EXPECT_EQ(s.monitor(mon, "mon2", "m-pw"), 0u);
    EXPECT_EQ(mon.last()["code"].asString(), "verify failed");
    // A missing field is a malformed message, not a failed login: process returns 1009 and the
    // reply is a bare code without the "msg" it answers.
    EXPECT_EQ(s.send(mon, obj({{"msg", "login"}, {"type", "monitor"}, {"name", "mon1"}})), 1009);
    EXPECT_EQ(text(mon.last()), text(obj({{"code", "bad msg"}})));

    const uint64_t ch = s.camera(cam, "cam1", "k");
    const uint64_t mh = s.monitor(mon, "mon1", "m-pw");
    ASSERT_NE(ch, 0u);
    ASSERT_NE(mh, 0u);
    // Handles of both kinds travel in the same "to" and "from" fields, so a camera and a monitor
    // must not share one.
    EXPECT_NE(ch, mh);
    EXPECT_LT(mh, rtc_device::kHandleBound);
    EXPECT_TRUE(mon.last()["id"].isString());

    // a "get" reaches the camera with the monitor's handle in "from"
    cam.got.clear();
    Json::Value get = obj({{"msg", "get"}, {"type", "monitor"}, {"to", std::to_string(ch)}, {"sid", 7}, {"data", obj({{"name", "zoom"}})}});
    EXPECT_EQ(s.send(mon, get), 0);
    // The monitor gets its own acknowledgement with the data echoed, separate from the camera's
    // later answer.
    EXPECT_EQ(mon.last()["code"].asString(), "0");
    EXPECT_EQ(mon.last()["data"]["name"].asString(), "zoom");
    ASSERT_EQ(cam.got.size(), 1u);
    // The relayed message is rebuilt for its receiver: the monitor's sid 7 becomes 100, the type
    // becomes "camera", and the handles are numbers. Towards a monitor the same fields are
    // strings, as the next check shows.
    EXPECT_EQ(text(cam.last()), text(obj({{"msg", "get"}, {"sid", 100}, {"to", Json::UInt64(ch)}, {"from", Json::UInt64(mh)},
                               {"type", "camera"}, {"data", obj({{"name", "zoom"}})}})));
    // its answer goes back, without the camera's "code"
    mon.got.clear();
    // The camera names the monitor in "from", the field in which it received that handle. On the
    // way back the handles swap roles, so the monitor finds itself in "to" and the camera in
    // "from".
    s.send(cam, obj({{"msg", "get"}, {"type", "camera"}, {"code", "0"}, {"from", Json::UInt64(mh)}, {"data", obj({{"v", 3}})}}));
    ASSERT_EQ(mon.got.size(), 1u);
    EXPECT_EQ(text(mon.last()), text(obj({{"msg", "get"}, {"sid", 100}, {"to", std::to_string(mh)}, {"from", std::to_string(ch)},
                               {"type", "monitor"}, {"data", obj({{"v", 3}})}})));
    // Still the one relayed get: the camera receives no reply to its own answer.
    EXPECT_TRUE(cam.got.size() == 1u);

    struct Case {
        const char* what;
        FakeConn* who;
        Json::Value message;
        Json::Value reply;  // null: no reply at all
    } cases[] = {
        {"bad to id on set carries nothing else", &mon, obj({{"msg", "set"}, {"type", "monitor"}, {"to", "abc"}, {"sid", 1}}),
         obj({{"msg", "set"}, {"type", "monitor"}, {"code", "bad to id"}})},
        {"a get carrying code is only logged", &mon,
         obj({{"msg", "get"}, {"type", "monitor"}, {"to", std::to_string(ch)}, {"code", "0"}}), Json::Value()},
        {"a camera message typed monitor", &cam, obj({{"msg", "query"}, {"type", "monitor"}, {"name", "cam1"}, {"idx", 0}}),
         obj({{"msg", "query"}, {"type", "monitor"}, {"code", "no support"}})},
        {"a user login on a camera", &cam, obj({{"msg", "login"}, {"data", obj({{"name", "g"}, {"room", "r"}, {"password", "p"}})}}),
         obj({{"msg", "login"}, {"code", "no support"}})},
        {"a second camera login", &cam, obj({{"msg", "login"}, {"type", "camera"}, {"name", "cam1"}, {"salt", "x"}}),
         obj({{"msg", "login"}, {"type", "camera"}, {"code", "no support"}})},
        {"a query nothing matches", &mon, obj({{"msg", "query"}, {"type", "monitor"}, {"name", "cam1"}, {"idx", 0}}),
         obj({{"msg", "query"}, {"type", "monitor"}, {"code", "not found stream"}})},
        {"a query with an empty name", &mon, obj({{"msg", "query"}, {"type", "monitor"}, {"name", ""}, {"idx", 0}}),
         obj({{"msg", "query"}, {"type", "monitor"}, {"code", "bad query parameter"}})},
        {"no type at all", &mon, obj({{"msg", "get"}}), obj({{"msg", "get"}, {"code", "no support"}})},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        // Both lists are emptied for each case, so the checks see just what this message caused on
        // either side.
        cam.got.clear();
        mon.got.clear();
        s.send(*t.who, t.message);
        if (t.reply.isNull()) {
            EXPECT_TRUE(t.who->got.empty());
        } else {
            EXPECT_EQ(text(t.who->last()), text(t.reply));
        }
        // nothing crossed to the other device
        EXPECT_TRUE((t.who == &cam ? mon : cam).got.empty());
    }
    // Two devices are logged in at this point, yet neither counts as an online user.
    EXPECT_EQ(s.m.online_count(), 0u);

    // a guest holding live id 1 outlives the camera's close
    s.send(other, obj({{"msg", "login"}, {"data", obj({{"name", "g"}, {"room", "r"}, {"password", "p"}, {"create", true}})}}));
    // Devices and users are numbered apart, so the first guest gets id 1 although two devices are
    // connected. Closing the camera must then leave this guest online.
    ASSERT_EQ(other.ws.getID(), 1);
    s.close(cam);
    EXPECT_EQ(s.m.online_count(), 1u);
    mon.got.clear();
    // The same get as before now names a handle that is gone. process returns 2017 as a number,
    // and the reply carries it as a string.
    EXPECT_EQ(s.send(mon, get), 2017);
    EXPECT_EQ(mon.last()["code"].asString(), "2017");
    s.close(mon);
    s.close(other);
    EXPECT_EQ(s.m.device_count(), 0u);
}
