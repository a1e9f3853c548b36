#pragma once
// The one call from the application object into the main dialog: shows it
// modally with the command tail (its start/restore words) and returns when
// the dialog has ended.
#include <string>

int run_main_dialog(const std::wstring& cmdline);
