#pragma once
// The hub's side of the stream registry: rtmpManager makes its applications
// here, and its housekeeping pass hands their forwards to the forwarding
// thread, which reports back through RTMPManager::forward_done.
#include <deque>

#include "hub/rtmp_forwarder.h"
#include "rtmp/rtmp_registry_app.h"

class RTMPHubLink : public RTMPRegistryHub {
public:
    RTMPRegistryApp* create() override;
    void start() override;
    void stop() override;
    void collect(RTMPRegistryApp& app) override;
    void flush() override;

    RTMPForwarder& forwarder() { return m_forwarder; }

    // Joins the hub to rtmpManager, once, before the RTMP service starts;
    // later calls only return the same link.
    static RTMPHubLink& install();

private:
    RTMPForwarder m_forwarder;
    // filled and emptied by one housekeeping pass
    std::deque<rtmp_forward_job> m_jobs;
    std::deque<RTMPPusher*> m_dead;
};
