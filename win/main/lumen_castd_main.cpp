// Entry of the Windows build's GUI program.
#include "core/main/services.h"
#include "win/lumen_castd_app.h"
#include "win/port_check.h"

CLumen_CastdApp theApp;

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    // the hooks between the layers, before any configuration is read
    link_services();
    theApp.m_hInstance = instance;
    // the wide line, so names outside the ANSI page reach the dialog whole
    theApp.m_lpCmdLine = command_tail(GetCommandLineW());
    theApp.InitInstance();
    return theApp.ExitInstance();
}
