#pragma once
// The dialog's rewrite of config.xml's ports and switches.
#include <string>
#include <vector>

#include "win/dialog_model.h"

namespace lumen_win {

// Writes each element <config><section><element> that exists, searched
// afresh within its section; nothing is added. False, and the file left
// as it was, when it does not load, its root is not "config" or the save
// fails.
bool write_config_elements(const std::string& path, const std::vector<ConfigWrite>& writes);

}  // namespace lumen_win
