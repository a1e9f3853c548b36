#pragma once
// The application object of the Windows build: answers the port check,
// prepares the configuration and the socket layer, runs the main dialog and
// releases what it took when the dialog ends.
#include "core/platform.h"

#include <string>

class CLumen_CastdApp {
public:
    // FALSE always: the program ends when it returns
    BOOL InitInstance();
    int ExitInstance();

    HINSTANCE m_hInstance = nullptr;
    // the command line without the program's name
    std::wstring m_lpCmdLine;
};

extern CLumen_CastdApp theApp;
