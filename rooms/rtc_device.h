#pragma once
// Cameras and monitors on the signalling socket. A camera logs in by a
// two-step salted handshake keyed by its configured secret, a monitor by its
// configured password; a monitor then finds a camera's streams by name and
// passes "get" and "set" to it, and the camera's answers to "get" go back.
#include "core/platform.h"

#include <cstdint>
#include <string>

#include <json/value.h>

class WebSocketHandler;
class RtcManager;

class RtcCamera {
public:
    virtual ~RtcCamera() = default;
    static int process(WebSocketHandler* h, Json::Value& message);
    static int process(RtcManager& m, WebSocketHandler* h, Json::Value& message);
};

class RtcMonitor {
public:
    virtual ~RtcMonitor() = default;
    static int process(WebSocketHandler* h, Json::Value& message);
    static int process(RtcManager& m, WebSocketHandler* h, Json::Value& message);
};

namespace rtc_device {

// handles stay exact as JSON numbers in a browser
constexpr uint64_t kHandleBound = uint64_t(1) << 53;

std::string md5_hex(const std::string& text);
// 32 lower-case hex characters from the secure random source; "" on failure
std::string new_salt();
// the server's proof in the first step: camera salt c, server salt s, name n
std::string server_digest(const std::string& c, const std::string& s, const std::string& n, const std::string& secret);
// what the camera must send in the second step
std::string camera_digest(const std::string& c, const std::string& s, const std::string& n, const std::string& secret);
// a decimal handle as the C library reads one (blanks, a sign); false
// without digits or out of range
bool parse_handle(const std::string& text, uint64_t& out);
// "http[s]://" and the advertised address, else the local one (an IPv6
// address in brackets)
std::string base_url(bool tls, const std::string& nat, const sockaddr_storage& local);
// the configured camera secret or monitor password of a name
bool camera_secret(const std::string& name, std::string& secret);
bool monitor_passwd(const std::string& name, std::string& stored);

}  // namespace rtc_device
