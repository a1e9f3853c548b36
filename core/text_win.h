#pragma once
// Windows only: conversions between narrow texts in a code page and UTF-16
// for the places where a text meets a wide Win32 interface (controls, message
// boxes, the command line). Invalid input turns into the code page's
// replacement or substitute characters rather than failing; a conversion
// fails only on oversized input or when memory runs out; only
// utf8_to_wstring throws. Safe from any thread.
//
// The global ta2w/tw2a/tu2w/tw2u of core/text.h stay narrow-to-narrow in the
// Windows build too: the shared code keeps every text narrow, in UTF-8, and
// the core's file and system wrappers widen it from UTF-8 at the system call.
#include <string>

namespace wtext {

// false (and out empty) when the text cannot be converted
bool mb_to_wide(const std::string& text, unsigned code_page, std::wstring& out);
bool wide_to_mb(const std::wstring& text, unsigned code_page, std::string& out);

// empty on failure; a caller that must tell a failure from an empty text
// uses the forms above
std::wstring ta2w(const std::string& text);  // ANSI code page -> UTF-16
std::string tw2a(const std::wstring& text);  // UTF-16 -> ANSI code page
std::wstring tu2w(const std::string& text);  // UTF-8 -> UTF-16
std::string tw2u(const std::wstring& text);  // UTF-16 -> UTF-8

}  // namespace wtext

// UTF-8 -> UTF-16 for names a peer gave that become file paths. Bad sequences
// still turn into replacement characters; a conversion the system refuses
// throws std::runtime_error ("Invalid UTF-8 sequence.", "Error in conversion."
// or "La falla!"), so a caller can tell it from an empty name.
std::wstring utf8_to_wstring(const std::string& text);
// The same conversion that never throws: empty on failure, and the text ends
// at its first zero character.
std::wstring utf8_assign_wstring(const std::string& text);
