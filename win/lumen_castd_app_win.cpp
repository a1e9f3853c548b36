#include "win/lumen_castd_app.h"

#include <commctrl.h>
#include <mmsystem.h>

#include "core/config.h"
#include "net/base_sock.h"
#include "win/dialog_entry.h"
#include "win/port_check.h"

namespace {

void set_program_directory() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (n == 0) return;
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    const size_t slash = path.find_last_of(L'\\');
    if (slash == std::wstring::npos) return;
    path.resize(slash + 1);
    SetCurrentDirectoryW(path.c_str());
}

}  // namespace

BOOL CLumen_CastdApp::InitInstance() {
    CheckPortInUse(m_lpCmdLine);

    // the link control of the About box is no Windows 95 class
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_WIN95_CLASSES | ICC_LINK_CLASS};
    InitCommonControlsEx(&controls);

    // relative names (config.xml and its siblings) must meet the working
    // directory, which is the program's own, however it was started
    set_program_directory();

    // the services' timers and pacing run on 1 ms sleeps while the dialog lives
    const bool fine_timer = timeBeginPeriod(1) == TIMERR_NOERROR;

    Config::env();
    // the loader reports its own problems; the dialog shows and starts anyway
    Config::loadConfig();
    Ferrolite::CBaseSock::inital();

    run_main_dialog(m_lpCmdLine);

    // whatever the services left taken of the socket layer goes too
    while (Ferrolite::CBaseSock::unInital() > 0) {
    }
    Sleep(1000);
    if (fine_timer) timeEndPeriod(1);
    return FALSE;
}

int CLumen_CastdApp::ExitInstance() { return 0; }
