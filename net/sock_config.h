#pragma once
// What Config's loader hands the socket layer: the sock section's values and
// the address black lists of ipblack.xml.

// ipblack.xml into the four address black lists
void loadIPBlack();

namespace Ferrolite {

// Installs this layer's setters and loadIPBlack as Config's sock hooks;
// called once before Config::loadConfig.
void install_sock_config();

}  // namespace Ferrolite
