#pragma once
#include <string>

#include "net/listen_socket.h"

// Start and stop of the sip service as the entry point drives them. The
// protocol engine comes later; until then the service holds its port.
class SIPManager {
public:
    std::string start();
    std::string stop();
    void time_loop() {}

private:
    Ferrolite::CListenSocket m_udp{"CSipServer", false};
    Ferrolite::CListenSocket m_tcp{"CSipServer", true};
};

extern SIPManager sipManager;
