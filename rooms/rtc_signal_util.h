#pragma once
// Helpers the signalling commands share.
#include <string>

#include <json/value.h>

class WebSocketHandler;

namespace rtc_signal {

// a client's text fit for a log line: control bytes escaped, length bounded
std::string log_safe(const std::string& text);
// {"msg": word, "code": code}
Json::Value reply(const std::string& word, const char* code);
std::string now_text();

}  // namespace rtc_signal
