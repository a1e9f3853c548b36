#pragma once
// Helpers the signalling commands share.
#include <cstdint>
#include <string>

#include <json/value.h>

class RtcChatRoom;
class WebSocketHandler;
class room_members;

namespace rtc_signal {

// a client's text fit for a log line: control bytes escaped, length bounded
std::string log_safe(const std::string& text);
// {"msg": word, "code": code}
Json::Value reply(const std::string& word, const char* code);

// A member of a peer's command, read by name. The names read last on this
// thread are kept so that a type error the dispatcher catches can name its
// field: the member that would not convert, or the one that is no object
// when a member is looked up in it.
const Json::Value& field(const Json::Value& v, const char* name);
// the field at fault in the type error just caught, nullptr when unknown
const char* fault_field();
// starts a command: nothing read yet
void forget_fields();
std::string now_text();
// the reply and note form of every command
std::string styled(const Json::Value& v);
// One frame for every member but self, queued by reference: a room's note
// is framed once, not copied per member.
void send_to_members(RtcChatRoom& room, int32_t self, const std::string& text);
void send_to_members(RtcChatRoom& room, int32_t self, const Json::Value& message);

// The styled text of the replies and notes a room's churn sends most, written
// straight into a buffer this thread keeps (valid until the same call again):
// the very text styled() gives their trees, without building one.
// {"msg": word, "code": code}; both plain ASCII words
const std::string& code_text(const char* word, const char* code);
// {"msg":"user_group","data":{"state":state,"peer":peer,"group":group}}
const std::string& user_group_text(const char* state, int32_t peer, uint32_t group);
// {"msg":"users_group","data":{"group":group,"users":[every member but self]}}
const std::string& users_group_text(uint32_t group, const room_members& members, int32_t self);

}  // namespace rtc_signal
