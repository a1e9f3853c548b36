/*
 * Converts between narrow text and UTF-16 with pairs of system calls, the first measuring the
 * result and the second filling a buffer of that size. The wtext functions share two converters
 * that report failure as false with an empty output. The two global UTF-8 functions include the
 * terminator in the conversion and differ in how they fail: one throws, the other returns an empty
 * text.
 */
#ifdef _WIN32
#include "core/text_win.h"

#include "core/text.h"

#include <windows.h>

#include <climits>
#include <cwchar>
#include <new>
#include <stdexcept>

namespace {

// Runs a callable that returns bool and turns a failed allocation into false, so callers have a
// single failure path.
template <class Fn>
bool guarded(Fn&& fn) {
    // the strings' allocations are the only thing that can throw here
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

}  // namespace

namespace wtext {

bool mb_to_wide(const std::string& text, unsigned code_page, std::wstring& out) {
    out.clear();
    // Handled here because the system call treats a length of 0 as an error.
    if (text.empty()) return true;
    if (text.size() > static_cast<size_t>(INT_MAX)) return false;
    const int in_len = static_cast<int>(text.size());
    // With an explicit length no terminator is counted, so need is the exact size of the result
    // and zero characters inside the text survive.
    const int need = MultiByteToWideChar(code_page, 0, text.data(), in_len, nullptr, 0);
    if (need <= 0) return false;
    const bool ok = guarded([&] {
        out.resize(static_cast<size_t>(need));
        return MultiByteToWideChar(code_page, 0, text.data(), in_len, out.data(), need) == need;
    });
    // The resize may have succeeded before the conversion failed; this keeps the rule that false
    // means an empty out.
    if (!ok) out.clear();
    return ok;
}

bool wide_to_mb(const std::wstring& text, unsigned code_page, std::string& out) {
    out.clear();
    if (text.empty()) return true;
    if (text.size() > static_cast<size_t>(INT_MAX)) return false;
    const int in_len = static_cast<int>(text.size());
    // The last two arguments must be null for CP_UTF8, or the call fails.
    const int need = WideCharToMultiByte(code_page, 0, text.data(), in_len, nullptr, 0, nullptr, nullptr);
    if (need <= 0) return false;
    const bool ok = guarded([&] {
        out.resize(static_cast<size_t>(need));
        return WideCharToMultiByte(code_page, 0, text.data(), in_len, out.data(), need, nullptr, nullptr) ==
               need;
    });
    if (!ok) out.clear();
    return ok;
}

std::wstring ta2w(const std::string& text) {
    std::wstring out;
    // The result can be ignored, since a failure leaves out empty.
    mb_to_wide(text, CP_ACP, out);
    return out;
}

std::string tw2a(const std::wstring& text) {
    std::string out;
    wide_to_mb(text, CP_ACP, out);
    return out;
}

std::wstring tu2w(const std::string& text) {
    std::wstring out;
    mb_to_wide(text, CP_UTF8, out);
    return out;
}

std::string tw2u(const std::wstring& text) {
    std::string out;
    wide_to_mb(text, CP_UTF8, out);
    return out;
}

}  // namespace wtext

std::wstring utf8_to_wstring(const std::string& text) {
    // the terminator goes through the system too, so an empty text is a
    // length of 1 rather than a failure
    if (text.size() >= static_cast<size_t>(INT_MAX)) throw std::runtime_error("Error in conversion.");
    // Counts the terminator that c_str() supplies; the size check above leaves room for the + 1.
    // "ab" gives in_len 3 and need 3, cut back to 2 at the end.
    const int in_len = static_cast<int>(text.size()) + 1;
    const int need = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), in_len, nullptr, 0);
    if (need <= 0) {
        if (GetLastError() == ERROR_NO_UNICODE_TRANSLATION) throw std::runtime_error("Invalid UTF-8 sequence.");
        throw std::runtime_error("Error in conversion.");
    }
    std::wstring out(static_cast<size_t>(need), L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, text.c_str(), in_len, out.data(), need) != need)
        throw std::runtime_error("La falla!");
    // Removes only the converted terminator, so zero characters inside the text stay.
    out.resize(static_cast<size_t>(need) - 1);
    return out;
}

std::wstring utf8_assign_wstring(const std::string& text) {
    if (text.size() >= static_cast<size_t>(INT_MAX)) return std::wstring();
    const int in_len = static_cast<int>(text.size()) + 1;
    const int need = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), in_len, nullptr, 0);
    if (need <= 0) return std::wstring();
    std::wstring out;
    if (!guarded([&] {
            // Zero-filled, so if the second call writes nothing the length found below is 0 and
            // the result is empty; that is why its return value is not tested.
            out.assign(static_cast<size_t>(need) + 1, L'\0');
            return true;
        }))
        return std::wstring();
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), in_len, out.data(), need);
    // Ends the text at its first zero: "a", zero, "b" becomes "a" here, while utf8_to_wstring
    // keeps all three.
    out.resize(wcslen(out.c_str()));
    return out;
}

// the shared code's narrow texts are already in the form the core's narrow
// interfaces take
std::string ta2w(const std::string& text) { return text; }
std::string tw2a(const std::string& text) { return text; }
std::string tu2w(const std::string& text) { return text; }
std::string tw2u(const std::string& text) { return text; }

#endif  // _WIN32
