#pragma once
#include <string>

#include "net/listen_socket.h"

// Start and stop of the rtsp service as the entry point drives them. The
// protocol engine comes later; until then the service holds its port.
class RTSPManager {
public:
    std::string start();
    std::string stop();
    void time_loop() {}

private:
    Ferrolite::CListenSocket m_listener{"CRtspServer", true};
};

extern RTSPManager rtspManager;
