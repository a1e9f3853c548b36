#pragma once
// The signalling service. Here only what it owns of the process-wide WebRTC
// state (crypto, the DTLS context and certificate, the SRTP library), which
// the WHIP/WHEP endpoints use: it lives from start to stop, started and
// stopped by the HTTP service.
#include <string>

class RtcManager {
public:
    RtcManager() = default;
    virtual ~RtcManager() = default;
    RtcManager(const RtcManager&) = delete;
    RtcManager& operator=(const RtcManager&) = delete;

    // "" on success, else what failed (the stages done are undone)
    std::string start();
    std::string stop();

private:
    bool m_started{false};
};

extern RtcManager rtcManager;
