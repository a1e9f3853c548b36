#include "win/port_check.h"

#include "core/platform.h"
#include "core/text_win.h"
#include "net/address.h"

#include <cstdio>

std::wstring command_tail(const wchar_t* full) {
    if (!full) return {};
    const wchar_t* p = full;
    if (*p == L'"') {
        ++p;
        while (*p && *p != L'"') ++p;
        if (*p == L'"') ++p;
    } else {
        while (*p && *p != L' ' && *p != L'\t') ++p;
    }
    while (*p == L' ' || *p == L'\t') ++p;
    return p;
}

port_check_args parse_port_check(const std::string& text) {
    port_check_args out;
    if (text.compare(0, 3, "tcp") != 0 && text.compare(0, 3, "udp") != 0) return out;
    const size_t space = text.find(' ');
    // one space and two words, neither empty ("tcp  80" has an empty middle word)
    if (space == std::string::npos || text.find(' ', space + 1) != std::string::npos || space + 1 == text.size()) {
        out.kind = port_check_args::bad_parameter;
        return out;
    }
    const std::string word = text.substr(0, space);
    if (word != "tcp" && word != "udp") {
        out.kind = port_check_args::bad_parameter;
        return out;
    }
    unsigned long port = 0;
    for (size_t i = space + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9' || port > 65535) {
            out.kind = port_check_args::bad_range;
            return out;
        }
        port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port < 1 || port > 65535) {
        out.kind = port_check_args::bad_range;
        return out;
    }
    out.kind = word == "tcp" ? port_check_args::tcp : port_check_args::udp;
    out.port = static_cast<uint16_t>(port);
    return out;
}

bool run_port_check(const std::wstring& tail, std::string& line, int& code) {
    std::string text = wtext::tw2a(tail);
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const port_check_args args = parse_port_check(text);
    switch (args.kind) {
    case port_check_args::not_a_check:
        return false;
    case port_check_args::bad_parameter:
        line = "bad port check parameter!\r\n";
        code = kPortBadArgs;
        return true;
    case port_check_args::bad_range:
        line = "bad port check range!\r\n";
        code = kPortBadArgs;
        return true;
    default:
        break;
    }
    const bool tcp = args.kind == port_check_args::tcp;
    WSADATA wsa;
    const bool started = WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
    // no socket layer: the port cannot be tested, which counts as in use
    const bool used = !started || Ferrolite::is_port_used(args.port, tcp ? 1 : 2);
    if (started) WSACleanup();
    char buf[64];
    snprintf(buf, sizeof(buf), "%s:%u is %s\r\n", tcp ? "tcp" : "udp", unsigned(args.port), used ? "used" : "idle");
    line = buf;
    code = used ? kPortUsed : kPortIdle;
    return true;
}

namespace {

void write_all(HANDLE h, const std::string& text) {
    const char* p = text.data();
    DWORD left = static_cast<DWORD>(text.size());
    while (left > 0) {
        DWORD n = 0;
        if (!WriteFile(h, p, left, &n, nullptr) || n == 0) return;
        p += n;
        left -= n;
    }
}

// The parent's console when there is one; otherwise the standard output a
// parent without a console (a pipe, a file) handed over; else nowhere.
void print_to_parent(const std::string& line) {
    // "access denied": a console is attached already (the parent's, handed
    // over at the start), which is where the line belongs too
    if (AttachConsole(ATTACH_PARENT_PROCESS) || GetLastError() == ERROR_ACCESS_DENIED) {
        HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
        if (out != INVALID_HANDLE_VALUE) {
            write_all(out, line);
            CloseHandle(out);
            return;
        }
    }
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out != nullptr && out != INVALID_HANDLE_VALUE) write_all(out, line);
}

}  // namespace

void CheckPortInUse(const std::wstring& tail) {
    std::string line;
    int code = 0;
    if (!run_port_check(tail, line, code)) return;
    print_to_parent(line);
    // nothing started yet that would need an orderly end
    ExitProcess(static_cast<UINT>(code));
}
