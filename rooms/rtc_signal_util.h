#pragma once
// Helpers the signalling commands share.
#include <cstdint>
#include <string>

#include <json/value.h>

class RtcChatRoom;
class WebSocketHandler;

namespace rtc_signal {

// a client's text fit for a log line: control bytes escaped, length bounded
std::string log_safe(const std::string& text);
// {"msg": word, "code": code}
Json::Value reply(const std::string& word, const char* code);
std::string now_text();
// the reply and note form of every command
std::string styled(const Json::Value& v);
// One frame for every member but self, queued by reference: a room's note
// is framed once, not copied per member.
void send_to_members(RtcChatRoom& room, int32_t self, const std::string& text);
void send_to_members(RtcChatRoom& room, int32_t self, const Json::Value& message);

}  // namespace rtc_signal
