#pragma once
#include <string>

#include "net/listen_socket.h"

// Start and stop of the srt service as the entry point drives them. The
// protocol engine comes later; until then the service holds its port.
class SRTManager {
public:
    std::string start();
    std::string stop();
    void time_loop() {}

private:
    Ferrolite::CListenSocket m_listener{"CSrtServer", false};
};

extern SRTManager srtManager;
