// Stands in for the main dialog in the application object's test program:
// records the command tail it was given (UTF-8, in dialog.txt beside the
// program) and the socket layer's state, then ends as a closed dialog does.
#include "core/platform.h"

#include <string>

#include "core/text_win.h"
#include "net/base_sock.h"
#include "win/dialog_entry.h"

int run_main_dialog(const std::wstring& cmdline) {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring file(path, n);
    file = file.substr(0, file.find_last_of(L'\\') + 1) + L"dialog.txt";
    // one more reference than the application object took must be released too
    const int refs = Ferrolite::CBaseSock::inital();
    const std::string text = wtext::tw2u(cmdline) + "\nrefs " + std::to_string(refs) + "\n";
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        DWORD w = 0;
        WriteFile(h, text.data(), DWORD(text.size()), &w, nullptr);
        CloseHandle(h);
    }
    return 0;
}
