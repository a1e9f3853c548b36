#pragma once
// The RTSP service: the listener and the registry of stream paths, each
// with the RTSPApplication it owns.
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/jmutex.h"
#include "hub/rtmp_output.h"
#include "rtsp/rtsp_handler.h"

class RTSPApplication;
class RTSPSession;

class RTSPManager {
public:
    RTSPManager();
    virtual ~RTSPManager();

    std::string start();
    std::string stop();
    bool is_run() const { return m_server.isRun(); }
    std::string dump_info();
    void time_loop();

    // false: bad URL, the publisher limit, the path taken, no memory
    bool add_publish(const std::string& url, RTSPSession* session);
    // Only a path that has a publisher takes a player (checked and
    // registered in one step); false otherwise.
    bool add_player(const std::string& url, RTSPSession* session);
    bool del_publish(const std::string& url, RTSPSession* session);
    bool del_player(const std::string& url, RTSPSession* session);
    bool has_publish(const std::string& url);
    std::deque<std::string> get_all_application();
    std::deque<rtmp_node> get_all_session(const std::string& key);
    size_t application_count();
    // The stop of the hub's streams: every announcing publisher's ingest
    // thread ends and its hub publisher leaves the hub; the RTSP side of
    // the publisher stays until its connection closes.
    void end_ingests();

    // the stream key of an RTSP URL ("live/s"); empty when not parsable
    static std::string stream_key(const std::string& url);

    CRtspServer& listener() { return m_server; }

private:
    RTSPApplication* find_or_create(const std::string& key, const std::string& url);

    // Lock order: after the hub's registry, application and fan-out locks,
    // before an RTSP application's lock.
    JMutex m_lock;
    // Serialises the start and end of the announcing publishers' ingests
    // (their publish, their leave, end_ingests), so one never meets another
    // half done. Taken before the hub's locks and m_lock; never by the
    // hub's own output sessions, which come with hub locks held.
    std::mutex m_ingestLock;
    std::unordered_map<std::string, RTSPApplication*> m_apps;
    CRtspServer m_server;
};

extern RTSPManager rtspManager;
