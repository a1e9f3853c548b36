#pragma once
// The SRT service: the listener and the registry of SRT streams, one
// SRTApplication per stream key (app/stream; the record application meets
// the live one). Encoders and players register from the listener's thread;
// the hub's converter of an RTMP-fed stream registers as that stream's
// publisher from the hub (add_publish in its rtmp_ready, del_publish when it
// is deleted).
#include <deque>
#include <string>
#include <unordered_map>

#include "core/jmutex.h"
#include "hub/rtmp_output.h"
#include "srt/srt_server.h"

class SRTApplication;
class SRTEndpoint;

class SRTManager {
public:
    SRTManager();
    virtual ~SRTManager();
    SRTManager(const SRTManager&) = delete;
    SRTManager& operator=(const SRTManager&) = delete;

    std::string start();
    std::string stop();
    bool is_run();
    std::string dump_info();
    void time_loop();

    // false when refused: the caller closes and deletes the endpoint (the
    // converter: the hub deletes it). An encoder's publish enters the hub
    // here, after the registry and application locks are released.
    bool add_publish(SRTEndpoint* s);
    bool add_player(SRTEndpoint* s);
    // false when the registry does not hold s; the converter then releases
    // the application it is attached to itself (unInital, delete).
    bool del_publish(SRTEndpoint* s);
    bool del_player(SRTEndpoint* s);
    void recycle();

    bool has_publish(const std::string& url);
    std::deque<std::string> get_all_application();
    std::deque<rtmp_node> get_all_session(const std::string& key);

    static bool srt_parse_path(const std::string& url, std::string& key);
    // the registry key of an endpoint's URL
    static std::string stream_key(const std::string& url);

private:
    // Lock order: after the hub's locks and fan-out, before any
    // SRTApplication's lock.
    JMutex m_lock;
    std::unordered_map<std::string, SRTApplication*> m_apps{10};
    CSrtServer m_server;
};

extern SRTManager srtManager;
