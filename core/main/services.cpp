#include "core/main/services.h"

#include "net/sock_config.h"

void link_services() {
    // Config's sock section and ipblack.xml feed the socket layer
    Ferrolite::install_sock_config();
}
