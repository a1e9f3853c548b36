#ifdef _WIN32
#include "core/text_win.h"

#include "core/text.h"

#include <windows.h>

#include <climits>
#include <new>
#include <stdexcept>

namespace {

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
    if (text.empty()) return true;
    if (text.size() > static_cast<size_t>(INT_MAX)) return false;
    const int in_len = static_cast<int>(text.size());
    const int need = MultiByteToWideChar(code_page, 0, text.data(), in_len, nullptr, 0);
    if (need <= 0) return false;
    const bool ok = guarded([&] {
        out.resize(static_cast<size_t>(need));
        return MultiByteToWideChar(code_page, 0, text.data(), in_len, out.data(), need) == need;
    });
    if (!ok) out.clear();
    return ok;
}

bool wide_to_mb(const std::wstring& text, unsigned code_page, std::string& out) {
    out.clear();
    if (text.empty()) return true;
    if (text.size() > static_cast<size_t>(INT_MAX)) return false;
    const int in_len = static_cast<int>(text.size());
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

// the shared code's narrow texts are already in the form the core's narrow
// interfaces take
std::string ta2w(const std::string& text) { return text; }
std::string tw2a(const std::string& text) { return text; }
std::string tu2w(const std::string& text) { return text; }
std::string tw2u(const std::string& text) { return text; }

#endif  // _WIN32
