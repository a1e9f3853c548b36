#pragma once
#include <string>

namespace Ferrolite {

// Puts the configuration the management API saved back: config.xml and
// apicall.xml trade contents and config.bak keeps the former config.xml.
// dir is prefixed to the three names as it is (the working directory with
// its separator, or empty for the current directory). Each copy replaces its
// target only when complete and the rotation stops at the first failed copy,
// so no file is ever lost. Nothing happens without apicall.xml.
// True when config.xml now holds the saved configuration (reload it).
bool restore_rotation(const std::string& dir);

}  // namespace Ferrolite
