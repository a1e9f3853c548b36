#pragma once
#include <string>

#include "net/listen_socket.h"

namespace Ferrolite { struct _tagTaskTimer; }

// The RTMP service: process-wide initialisation, the housekeeping timer and
// the listener. Registry, sessions and the fan-out pool come later; until
// then the listener only holds its port.
class RTMPManager {
public:
    int inital();
    int unInital();
    std::string start();
    std::string stop();
    void time_loop() {}

    const std::string& start_time() const { return m_startTime; }

private:
    Ferrolite::CListenSocket m_listener{"CRtmpServer", true};
    std::string m_startTime;
    bool m_inited{false};
};

extern RTMPManager rtmpManager;

// the 6000 ms housekeeping pass over every service
int rtmp_timer_proc(Ferrolite::_tagTaskTimer& item);
