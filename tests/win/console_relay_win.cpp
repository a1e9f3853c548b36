// console_relay.exe PROGRAM [ARGS...]: a console program that runs PROGRAM
// on its own console with no standard handles, so whatever PROGRAM prints
// can reach only that console, and exits with PROGRAM's exit code (250 when
// it cannot be run, 251 on a time-out). Without arguments the command line
// is taken verbatim from the environment variable LUMEN_RELAY_COMMAND, for
// lines an argument list cannot spell (two blanks in a row).
#include <windows.h>

#include <string>

int main() {
    const wchar_t* p = GetCommandLineW();
    if (*p == L'"') {
        for (++p; *p && *p != L'"'; ++p) {
        }
        if (*p) ++p;
    } else {
        while (*p && *p != L' ' && *p != L'\t') ++p;
    }
    while (*p == L' ' || *p == L'\t') ++p;
    std::wstring child = p;
    if (child.empty()) {
        wchar_t buf[4096];
        const DWORD n = GetEnvironmentVariableW(L"LUMEN_RELAY_COMMAND", buf, 4096);
        if (n == 0 || n >= 4096) return 250;
        child.assign(buf, n);
    }
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;  // all three empty
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, child.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 250;
    DWORD code = 251;
    if (WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0) {
        GetExitCodeProcess(pi.hProcess, &code);
    } else {
        TerminateProcess(pi.hProcess, 251);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return int(code);
}
