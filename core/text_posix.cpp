/*
 * Outside Windows each conversion returns a copy of its text, bytes unchanged.
 */
#ifndef _WIN32
#include "core/text.h"

std::string ta2w(const std::string& text) { return text; }
std::string tw2a(const std::string& text) { return text; }
std::string tu2w(const std::string& text) { return text; }
std::string tw2u(const std::string& text) { return text; }
#endif
