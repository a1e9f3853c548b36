#pragma once
#include <string>

#include "net/listen_socket.h"

// Start and stop of the IM service as the entry point drives them. The
// protocol engine and task pools come later; until then it holds its ports.
class IMManager {
public:
    std::string start();
    std::string stop();
    void time_loop() {}

private:
    Ferrolite::CListenSocket m_tcp{"CImTcpServer", true};
    Ferrolite::CListenSocket m_udp{"CImUdpServer", false};
};

extern IMManager imManager;
