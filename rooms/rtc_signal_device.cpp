// Camera and monitor devices: logins, their registries, the stream query and
// the relay of "get" and "set" between them.
#include "core/platform.h"
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <json/json.h>

#include "core/config.h"
#include "core/log.h"
#include "http/http_handler.h"
#include "http/websocket_handler.h"
#include "net/address.h"
#include "net/tcp_handler.h"
#include "rooms/rtc_device.h"
#include "rooms/rtc_manager.h"
#include "rooms/rtc_signal_util.h"
#include "rooms/rtc_user_pass.h"
#include "rtmp/rtmp_manager.h"

using rtc_signal::log_safe;

namespace rtc_device {

// Gives 32 lowercase hex digits, two per byte with the high half first, so 0xa7 becomes "a7". An
// empty result means the library could not compute the digest.
std::string md5_hex(const std::string& text) {
    static const char* digits = "0123456789abcdef";
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr) != 1) return {};
    std::string out;
    out.reserve(n * 2);
    for (unsigned i = 0; i < n; ++i) {
        out += digits[d[i] >> 4];
        out += digits[d[i] & 15];
    }
    return out;
}

// Sixteen random bytes become a salt of 32 hex digits. If the random source fails the result is
// empty, which the camera login answers with "server busy".
std::string new_salt() {
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) return {};
    // hashed so the salt keeps the form cameras expect
    return md5_hex(std::string(reinterpret_cast<const char*>(raw), sizeof raw));
}

// The server's proof to a camera that it knows the secret: two MD5 values joined to 64 hex digits,
// one over both salts and one over the camera's salt and name.
std::string server_digest(const std::string& c, const std::string& s, const std::string& n, const std::string& secret) {
    return md5_hex(c + s + secret) + md5_hex(c + n + secret);
}

// The proof expected from the camera. It joins the parts in another order than server_digest, so
// sending the server's own digest back does not match.
std::string camera_digest(const std::string& c, const std::string& s, const std::string& n, const std::string& secret) {
    return md5_hex(s + n + secret) + md5_hex(s + c + secret);
}

// Reads a decimal handle. Text without leading digits, or a number beyond 64 bits, returns false
// and leaves out untouched. Reading stops at the first other character, so "42abc" gives 42.
bool parse_handle(const std::string& text, uint64_t& out) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // make a good number look too large.
    errno = 0;
    const unsigned long long v = strtoull(begin, &end, 10);
    if (end == begin || errno == ERANGE) return false;
    out = v;
    return true;
}

// Gives the scheme and host that stream links start with. A configured nat host wins; otherwise
// the local end of the connection is used, with an IPv6 address in brackets so that its colons
// stay apart from the port. When there is no usable address, only the scheme comes back.
std::string base_url(bool tls, const std::string& nat, const sockaddr_storage& local) {
    std::string out = tls ? "https://" : "http://";
    if (!nat.empty()) return out + nat;
    sockaddr_storage a{};
    Ferrolite::addr_unmap(local, a);
    char text[INET6_ADDRSTRLEN] = {0};
    if (a.ss_family == AF_INET) {
        const auto& s4 = reinterpret_cast<const sockaddr_in&>(a);
        if (!inet_ntop(AF_INET, &s4.sin_addr, text, sizeof text)) return out;
        return out + text + ":" + std::to_string(ntohs(s4.sin_port));
    }
    if (a.ss_family == AF_INET6) {
        const auto& s6 = reinterpret_cast<const sockaddr_in6&>(a);
        if (!inet_ntop(AF_INET6, &s6.sin6_addr, text, sizeof text)) return out;
        return out + "[" + text + "]:" + std::to_string(ntohs(s6.sin6_port));
    }
    return out;
}

namespace {

// The first entry with the name wins if a name is configured twice. When none matches, secret
// keeps its former value.
bool lookup(const std::deque<rtc_device_conf>& list, const std::string& name, std::string& secret) {
    for (const auto& d : list)
        if (d.name == name) {
            secret = d.secret;
            return true;
        }
    return false;
}

}  // namespace

// For a camera the value found goes into the digests as it stands; for a monitor it is the stored
// form that password_matches checks a password against.
bool camera_secret(const std::string& name, std::string& secret) { return lookup(Config::mRtcCameras, name, secret); }
bool monitor_passwd(const std::string& name, std::string& stored) { return lookup(Config::mRtcMonitors, name, stored); }

}  // namespace rtc_device

using rtc_signal::styled;

namespace {

// Compares in a time that does not depend on where the first difference lies. CRYPTO_memcmp needs
// equal lengths, so the sizes are checked first.
bool equal_ct(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string peer_text(WebSocketHandler* h) {
    Ferrolite::CTcpHandler* t = h->getTcpHandler();
    return t ? Ferrolite::sock_str_remote(t->get_sock()) : std::string();
}

// Returns -1 when the connection has no TCP handler, a value no open socket has.
int peer_sock(WebSocketHandler* h) {
    Ferrolite::CTcpHandler* t = h->getTcpHandler();
    return t ? t->get_sock() : -1;
}

// The reply holds only a code, because this also answers frames that lack the "msg" and "type" it
// would echo.
int bad_msg(WebSocketHandler* h) {
    Json::Value r(Json::objectValue);
    r["code"] = "bad msg";
    RtcManager::send_json(h, r);
    return 1009;
}

// the start both sides share: "msg" and "type" present, copied into the reply
bool device_start(WebSocketHandler* h, const Json::Value& message, Json::Value& reply, std::string& word) {
    if (!message.isMember("msg") || !message.isMember("type")) {
        bad_msg(h);
        return false;
    }
    // A value that can't be read as a string throws, here as well as for "type", and
    // RtcSession::process turns that into a "bad type" reply.
    word = rtc_signal::field(message, "msg").asString();
    reply = Json::Value(Json::objectValue);
    reply["msg"] = word;
    reply["type"] = rtc_signal::field(message, "type").asString();
    return true;
}

// Sends the finished reply and hands back result, so a branch can end in a single return. The two
// codes are independent: a failed login tells the peer "verify failed" but returns 0.
int answer(WebSocketHandler* h, Json::Value& reply, const char* code, int result) {
    reply["code"] = code;
    RtcManager::send_json(h, reply);
    return result;
}

// before its login a device may only log in, with the fields its kind needs; -1: the login goes on
int login_gate(WebSocketHandler* h, const Json::Value& msg, Json::Value& reply, const std::string& word, const char* kind,
               bool fields) {
    // Any other word is refused with "no support" and the result 0, and a login that lacks fields
    // gives 1009. Callers stop on a result of 0 or more.
    if (word != "login") {
        log_info("the %s( %s ) login failed( %s )", kind, log_safe(rtc_signal::field(msg, "name").asString()).c_str(), log_safe(word).c_str());
        return answer(h, reply, "no support", 0);
    }
    return fields ? -1 : bad_msg(h);
}

// Marks the connection as a logged-in device. The id 1 only has to differ from 0, which the
// process methods test for; the type makes RtcSession::process send later frames to the device
// code.
void logged_in(WebSocketHandler* h, const std::string& name, const Json::Value& reply) {
    h->setName(name);
    h->setType(reply["type"].asString());
    h->setID(1);
}

}  // namespace

// ---- registries ----

uint64_t RtcManager::take_handle() {
    CAutoLock lock(m_handleLock);
    for (;;) {
        // Draws until the value is neither 0, which stands for "no handle", nor already in use.
        // Cameras and monitors share m_handles, so a handle belongs to one device of either kind.
        uint64_t v = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) return 0;
        // Masking with the bound minus one works only for a power of two: a bound of 16 would keep
        // the values 0 to 15.
        v &= rtc_device::kHandleBound - 1;
        if (v != 0 && m_handles.insert(v).second) return v;
    }
}

void RtcManager::give_handle(uint64_t handle) {
    CAutoLock lock(m_handleLock);
    m_handles.erase(handle);
}

// Registers a connection under a fresh handle and returns 2024 if it is already registered or no
// handle can be drawn. take_handle runs between the two locked blocks, so map.lock and
// m_handleLock are never held together.
int RtcManager::add_device(device_map& map, WebSocketHandler* h, const std::string& name, uint64_t& handle,
                           const char* kind) {
    {
        CAutoLock lock(map.lock);
        if (map.by_conn.count(h)) return 2024;
    }
    // a connection registers only from its own thread: nothing adds it meanwhile
    handle = take_handle();
    if (handle == 0) return 2024;
    {
        CAutoLock lock(map.lock);
        // The peer address and socket number are stored for the log line at logoff, when the
        // socket may no longer give them. Both maps change under one lock and so stay in step.
        map.by_conn[h] = device_entry{name, handle, peer_text(h), peer_sock(h)};
        map.by_handle[handle] = h;
    }
    h->mark_signed_in();
    log_info("the %s(obj: %p, name: %s, ip: %s, sock: %d) login success", kind, static_cast<void*>(h),
             log_safe(name).c_str(), peer_text(h).c_str(), peer_sock(h));
    return 0;
}

// Returns 0 for a connection that is not registered, so closing one that never finished its login
// does no harm.
int RtcManager::del_device(device_map& map, WebSocketHandler* h, const char* kind) {
    device_entry gone;
    {
        CAutoLock lock(map.lock);
        auto it = map.by_conn.find(h);
        if (it == map.by_conn.end()) return 0;
        // Copied before the erase, which invalidates it; the copy serves the handle's return and
        // the log line after the lock is released.
        gone = it->second;
        map.by_handle.erase(gone.handle);
        map.by_conn.erase(it);
    }
    // Comes after the entries are gone. Given back earlier, the handle could be drawn for a new
    // device while the map still led to this one.
    give_handle(gone.handle);
    if (!gone.name.empty())
        log_info("the %s(obj: %p, name: %s, ip: %s, sock: %d) logoff", kind, static_cast<void*>(h),
                 log_safe(gone.name).c_str(), gone.peer.c_str(), gone.sock);
    return 0;
}

// Returns 2017 when no device has the handle. The lock is held while sending, so del_device can't
// take the connection out of the map in between.
int RtcManager::send_device(device_map& map, uint64_t handle, const std::string& text) {
    CAutoLock lock(map.lock);
    auto it = map.by_handle.find(handle);
    if (it == map.by_handle.end()) return 2017;
    return it->second->send_text(text);
}

// Returns 0 for a connection that is not registered, a value take_handle never gives to a device.
uint64_t RtcManager::device_handle(device_map& map, WebSocketHandler* h) {
    CAutoLock lock(map.lock);
    auto it = map.by_conn.find(h);
    return it == map.by_conn.end() ? 0 : it->second.handle;
}

int RtcManager::add_camera(WebSocketHandler* h, const std::string& name, uint64_t& handle) {
    return add_device(m_cameras, h, name, handle, "camera");
}
int RtcManager::add_monitor(WebSocketHandler* h, const std::string& name, uint64_t& handle) {
    return add_device(m_monitors, h, name, handle, "monitor");
}
int RtcManager::del_camera(WebSocketHandler* h) { return del_device(m_cameras, h, "camera"); }
int RtcManager::del_monitor(WebSocketHandler* h) { return del_device(m_monitors, h, "monitor"); }
int RtcManager::send_camera(uint64_t handle, const std::string& text) { return send_device(m_cameras, handle, text); }
int RtcManager::send_monitor(uint64_t handle, const std::string& text) { return send_device(m_monitors, handle, text); }
uint64_t RtcManager::camera_handle(WebSocketHandler* h) { return device_handle(m_cameras, h); }
uint64_t RtcManager::monitor_handle(WebSocketHandler* h) { return device_handle(m_monitors, h); }

// Returns the handle of the first connection found under this name, or 0 if there is none. The
// maps have no index by name, so it walks the connections.
uint64_t RtcManager::query_camera(const std::string& name) {
    CAutoLock lock(m_cameras.lock);
    for (const auto& kv : m_cameras.by_conn)
        if (kv.second.name == name) return kv.second.handle;
    return 0;
}

// The two locks are taken one after the other, so devices may come or go between the counts and
// the sum need not match a single moment.
size_t RtcManager::device_count() {
    size_t n = 0;
    {
        CAutoLock lock(m_cameras.lock);
        n += m_cameras.by_conn.size();
    }
    CAutoLock lock(m_monitors.lock);
    return n + m_monitors.by_conn.size();
}

// ---- camera ----

int RtcCamera::process(WebSocketHandler* h, Json::Value& message) { return process(rtcManager, h, message); }

// A camera logs in with two frames. The first brings its salt and gets the server's salt and
// proof; the second brings the camera's digest over both salts. Once logged in it may send "get"
// and "set", which are its responses to what monitors asked for.
int RtcCamera::process(RtcManager& m, WebSocketHandler* h, Json::Value& message) {
    // Lookups go through a const view, so that asking for a missing name does not add it to the
    // message.
    const Json::Value& msg = message;
    Json::Value reply;
    std::string word;
    if (!device_start(h, msg, reply, word)) return 1009;
    if (h->getID() == 0) {
        const bool has_salt = msg.isMember("salt"), has_digest = msg.isMember("digest");
        const int rc = login_gate(h, msg, reply, word, "camera", msg.isMember("name") && (has_salt || has_digest));
        if (rc >= 0) return rc;
        const std::string name = rtc_signal::field(msg, "name").asString();
        reply["name"] = name;
        std::string secret;
        // a name nobody configured learns nothing, not even a proof
        if (!rtc_device::camera_secret(name, secret)) return answer(h, reply, "verify failed", 0);
        // A frame with both fields counts as the first step: the salt is answered and the digest
        // ignored.
        if (has_salt) {
            const std::string c = rtc_signal::field(msg, "salt").asString();
            const std::string s = rtc_device::new_salt();
            if (s.empty()) return answer(h, reply, "server busy", 2023);
            reply["salt"] = s;
            reply["digest"] = rtc_device::server_digest(c, s, name, secret);
            // Between the two login frames the handler's name and face hold the camera's and the
            // server's salt. A further salt frame replaces both, and a digest made for the earlier
            // pair no longer fits.
            h->setName(c);
            h->setFace(s);
            return answer(h, reply, "0", 0);
        }
        const std::string expect = rtc_device::camera_digest(h->getName(), h->getFace(), name, secret);
        if (!equal_ct(expect, rtc_signal::field(msg, "digest").asString())) return answer(h, reply, "verify failed", 0);
        uint64_t handle = 0;
        if (m.add_camera(h, name, handle) != 0) return answer(h, reply, "server busy", 2023);
        // The server's salt has served its purpose; the camera's is overwritten when logged_in
        // sets the real name.
        h->setFace("");
        logged_in(h, name, reply);
        reply["id"] = static_cast<Json::UInt64>(handle);
        return answer(h, reply, "0", 0);
    }
    if (word == "get") {
        if (!msg.isMember("code")) {
            log_info("the camera( %p ) bad response(get no code)", static_cast<void*>(h));
            return 0;
        }
        // The camera returns the "from" it was sent, which monitor_relay had filled with the
        // monitor's handle, so it now becomes the target.
        const uint64_t to = rtc_signal::field(msg, "from").asUInt64();
        Json::Value relay(Json::objectValue);
        relay["msg"] = word;
        relay["sid"] = 100;
        // Towards a monitor handles travel as decimal text, which parse_handle reads back; towards
        // a camera they are JSON numbers.
        relay["to"] = std::to_string(to);
        relay["from"] = std::to_string(m.camera_handle(h));
        relay["type"] = "monitor";
        relay["data"] = msg["data"];
        const int rc = m.send_monitor(to, styled(relay));
        if (rc != 0)
            log_info("the camera( %p ) send response to monitor( %p) failed( %d )", static_cast<void*>(h),
                     reinterpret_cast<void*>(static_cast<uintptr_t>(to)), rc);
        return rc;
    }
    if (word == "set") {
        // The answer to a "set" is logged but not relayed: the monitor got its reply when the
        // request was handed to the camera.
        const Json::Value& data = msg["data"];
        if (msg.isMember("code") && data.isObject() && data.isMember("name"))
            log_info("the camera( %p ) response ok(set: %s)", static_cast<void*>(h), log_safe(rtc_signal::field(data, "name").asString()).c_str());
        else
            log_info("the camera( %p ) response bad format(set)", static_cast<void*>(h));
        return 0;
    }
    return answer(h, reply, "no support", 0);
}

// ---- monitor ----

int RtcMonitor::process(WebSocketHandler* h, Json::Value& message) { return process(rtcManager, h, message); }

namespace {

// Lists the links of the streams found for a name and stops at one whose path ends in exactly that
// name. "find" tells the monitor which of the two it got, and "idx" is echoed from its request.
int monitor_query(RtcManager& m, WebSocketHandler* h, const Json::Value& msg, Json::Value& reply) {
    if (!msg.isMember("name") || !msg.isMember("idx")) return answer(h, reply, "bad query parameter", 1009);
    const std::string name = rtc_signal::field(msg, "name").asString();
    if (name.empty()) return answer(h, reply, "bad query parameter", 1009);
    const std::deque<std::string> paths = rtmpManager.get_application(name);
    if (paths.empty()) return answer(h, reply, "not found stream", 1009);
    // The leading slash makes the match cover a whole path part: for "cam1" the key "/cam1" fits
    // "live/cam1" but not "live/xcam1".
    const std::string key = name[0] == '/' ? name : "/" + name;
    // The slash is cut off again, so "cam1" and "/cam1" find the same camera. The id is "0" when
    // no camera of that name is connected.
    const std::string camera = std::to_string(m.query_camera(key.substr(1)));
    Ferrolite::CTcpHandler* t = h->getTcpHandler();
    const bool tls = t && t->m_tls;
    const sockaddr_storage local = t ? Ferrolite::sock_local(t->get_sock()) : sockaddr_storage{};
    const std::string base = rtc_device::base_url(tls, tls ? Config::mNatHttps : Config::mNatHttp, local);
    reply["data"] = Json::Value(Json::arrayValue);
    Json::ArrayIndex i = 0;
    for (const auto& path : paths) {
        Json::Value e(Json::objectValue);
        e["url"] = base + "/" + path;
        e["id"] = camera;
        e["name"] = name;
        // The length test has to come first: for a path shorter than the key the subtraction would
        // wrap around.
        const bool exact = path.size() >= key.size() && path.compare(path.size() - key.size(), key.size(), key) == 0;
        if (exact) {
            reply["data"][0] = e;
            reply["find"] = true;
            reply["idx"] = msg["idx"];
            return answer(h, reply, "0", 0);
        }
        reply["data"][i++] = e;
    }
    reply["find"] = false;
    reply["idx"] = msg["idx"];
    return answer(h, reply, "0", 0);
}

// Sends a monitor's "get" or "set" to the camera whose handle is in "to", then answers the monitor
// with the outcome. The camera's own response to a "get" comes later, through RtcCamera::process.
int monitor_relay(RtcManager& m, WebSocketHandler* h, const Json::Value& msg, Json::Value& reply, const std::string& word) {
    const bool get = word == "get";
    auto copy = [&] {
        reply["sid"] = msg["sid"];
        reply["to"] = msg["to"];
        reply["from"] = msg["from"];
        reply["data"]["name"] = msg["data"]["name"];
    };
    // For "get" the fields are copied before "to" is parsed, so even the "bad to id" reply carries
    // them; for "set" they are added only once the handle has been read.
    if (get) copy();
    uint64_t to = 0;
    if (!rtc_device::parse_handle(rtc_signal::field(msg, "to").asString(), to)) return answer(h, reply, "bad to id", 110);
    if (!get) copy();
    // A "get" that carries a code is the monitor's acknowledgement of a response, so it is logged
    // and goes no further.
    if (get && msg.isMember("code")) {
        log_info("the monitor( %p ) request ok(get : %s )", static_cast<void*>(h), log_safe(rtc_signal::field(rtc_signal::field(msg, "data"), "name").asString()).c_str());
        return 0;
    }
    Json::Value relay(Json::objectValue);
    relay["msg"] = word;
    relay["sid"] = 100;
    relay["to"] = static_cast<Json::UInt64>(to);
    relay["from"] = static_cast<Json::UInt64>(m.monitor_handle(h));
    relay["type"] = "camera";
    relay["data"] = msg["data"];
    const int rc = m.send_camera(to, styled(relay));
    // The peer gets the result as text: a handle that no camera has gives "2017".
    const std::string code = rc == 0 ? "0" : std::to_string(rc);
    return answer(h, reply, code.c_str(), rc);
}

}  // namespace

// A monitor logs in with one frame holding its name and password. The check runs elsewhere, so the
// reply is sent from the completion below and not before this method returns. Only a logged-in
// monitor can query streams or reach a camera.
int RtcMonitor::process(RtcManager& m, WebSocketHandler* h, Json::Value& message) {
    const Json::Value& msg = message;
    Json::Value reply;
    std::string word;
    if (!device_start(h, msg, reply, word)) return 1009;
    if (h->getID() == 0) {
        const int rc = login_gate(h, msg, reply, word, "monitor", msg.isMember("name") && msg.isMember("passwd"));
        if (rc >= 0) return rc;
        const std::string name = rtc_signal::field(msg, "name").asString();
        reply["name"] = name;
        std::string stored;
        if (!rtc_device::monitor_passwd(name, stored)) return answer(h, reply, "verify failed", 0);
        // the key derivation goes to the hash pool, behind the failure limit of logins
        const std::string from = RtcManager::peer_key(h);
        const int rank = m.login_guard().admit(from, 0, HTTPHandler::now_ms());
        // A refusal by the guard reads the same as a wrong password, and no hash is computed for
        // it.
        if (rank < 0) return answer(h, reply, "verify failed", 0);
        // Shared by the two functions below: the first writes the outcome, the second reads it,
        // and it lives as long as either still holds it.
        auto match = std::make_shared<bool>(false);
        const std::string secret = rtc_signal::field(msg, "passwd").asString();
        return m.hashed(
            h, [match, stored, secret] { *match = password_matches(stored, secret); },
            [&m, h, reply, name, match, from](bool ran) mutable {
                // When the hash did not run there is no outcome to record, so the guard's settle
                // is skipped and the monitor is told the service is busy.
                if (!ran) return answer(h, reply, RtcManager::kBusy, 0);
                // Reports the outcome under the same key that admit was given, whether the
                // password matched or not.
                m.login_guard().settle(from, 0, *match, HTTPHandler::now_ms());
                if (!*match) return answer(h, reply, "verify failed", 0);
                uint64_t handle = 0;
                if (m.add_monitor(h, name, handle) != 0) return answer(h, reply, "server busy", 2023);
                logged_in(h, name, reply);
                // Sent as text, while a camera gets its id as a number.
                reply["id"] = std::to_string(handle);
                return answer(h, reply, "0", 0);
            },
            rank, from);
    }
    if (word == "query") return monitor_query(m, h, msg, reply);
    if (word == "get" || word == "set") return monitor_relay(m, h, msg, reply, word);
    return answer(h, reply, "no support", 0);
}
