#pragma once
#include <string>

#include "net/listen_socket.h"

// Start and stop of the HTTP service as the entry point drives them. The
// HTTP engine, worker pool, signalling and centre client come later; until
// then the service holds its ports.
class HTTPManager {
public:
    std::string start();
    std::string stop();
    void time_loop() {}

private:
    void release();

    Ferrolite::CListenSocket m_http{"CHttpServer", true};
    Ferrolite::CListenSocket m_https{"CHttpsServer", true};
    bool m_sockRef{false};
};

extern HTTPManager httpManager;
