#pragma once
#include <cstdint>
#include <string>

#include "core/jmutex.h"
#include "rtmp/port_pool.h"
#include "rtmp/rtmp_server.h"

namespace Ferrolite { struct _tagTaskTimer; }
class RTMPSession;

// The RTMP service: process-wide initialisation, the housekeeping timer, the
// listener, the UDP port pool and the stream registry. The registry holds
// no streams yet: every stream is one that cannot be served.
class RTMPManager {
public:
    RTMPManager();
    int inital();
    int unInital();
    std::string start();
    std::string stop();
    void time_loop() {}

    bool is_run() const { return m_listener.isRun(); }
    std::string get_starttime();
    const std::string& start_time() const { return m_startTime; }
    CRtmpServer& listener() { return m_listener; }

    // registry
    bool max_publisher();
    bool has_publisher(const std::string& url);
    bool kike_publisher(const std::string& url);
    bool add_publisher(const std::string& url, RTMPSession* session, bool flag);
    bool delete_publisher(const std::string& url, RTMPSession* session);
    bool add_player(const std::string& url, RTMPSession* session);
    bool delete_player(const std::string& url, RTMPSession* session);

    uint16_t get_port() { return m_ports.get_port(); }
    void put_port(unsigned short port) { m_ports.put_port(port); }

private:
    // Lock order: the registry lock, then an application's lock, then a
    // connection's send lock or the policy lock.
    JMutex m_registryLock;
    JMutex m_policyLock;
    RTMPPortPool m_ports{&m_policyLock};
    CRtmpServer m_listener;
    std::string m_startTime;
    bool m_inited{false};
};

extern RTMPManager rtmpManager;

// the 6000 ms housekeeping pass over every service
int rtmp_timer_proc(Ferrolite::_tagTaskTimer& item);
