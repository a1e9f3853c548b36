#pragma once
// The SRT service: the listener and the registry of SRT streams, one
// SRTApplication per stream key (app/stream; the record application meets
// the live one). Encoders and players register from the listener's thread;
// the hub's converter of an RTMP-fed stream registers as that stream's
// publisher from the hub (add_publish in its rtmp_ready, del_publish when it
// is deleted).
#include <deque>
#include <mutex>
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
    // The stop of the hub's streams: every encoder's conversion thread ends
    // and its hub publisher leaves the hub; the SRT side of the publisher
    // stays until its connection closes.
    void end_ingests();

    bool has_publish(const std::string& url);
    std::deque<std::string> get_all_application();
    std::deque<rtmp_node> get_all_session(const std::string& key);

    static bool srt_parse_path(const std::string& url, std::string& key);
    // the registry key of an endpoint's URL
    static std::string stream_key(const std::string& url);

private:
    bool has_srt_publisher(const std::string& key);

    // Lock order: after the hub's locks and fan-out, before any
    // SRTApplication's lock.
    JMutex m_lock;
    // Serialises an encoder's publish and leave with end_ingests, so the
    // bridge is never ended half set up. Taken before the hub's locks and
    // m_lock; never for the hub's converter, which comes with hub locks held.
    std::mutex m_ingestLock;
    std::unordered_map<std::string, SRTApplication*> m_apps{10};
    CSrtServer m_server;
};

extern SRTManager srtManager;
