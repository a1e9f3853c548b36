#pragma once
#include <string>

// Shows the main dialog over the server's own services until it ends; the
// configuration and the socket layer are ready before this is called.
// `cmdline` is the program's command line without the program's name.
int run_main_dialog(const std::wstring& cmdline);
