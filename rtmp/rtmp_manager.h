#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

#include "core/config.h"
#include "core/jmutex.h"
#include "core/task_thread_pool.h"
#include "rtmp/center_link.h"
#include "rtmp/port_pool.h"
#include "rtmp/rtmp_policy.h"
#include "rtmp/rtmp_registry_app.h"
#include "rtmp/rtmp_server.h"

namespace Ferrolite { struct _tagTaskTimer; }
class RTMPSession;
class RTMPPusher;
class HTTPSession;
struct rtmp_app_info;
struct rtmp_forward_job;

// The RTMP service and the stream registry: process-wide initialisation,
// the "swap:out" workers, the housekeeping timer, the listener, the UDP
// port pool and the map of stream path -> application (which it owns).
class RTMPManager {
public:
    RTMPManager();
    ~RTMPManager();
    int inital();
    int unInital();
    std::string start();
    std::string stop();
    // Every application's periodic work (the housekeeping tick).
    void time_loop();
    std::string dump_info();
    // The hub that makes the applications and runs their forwards; set once
    // before the service starts. Without it no stream can be registered.
    void set_hub(RTMPRegistryHub* hub) { m_hub = hub; }
    // The whole 6000 ms pass over every service, which the entry point
    // installs since it knows them all; while null the pass is this
    // service's time_loop alone.
    static void (*housekeeping_hook)();
    // Ends the ingests of the other protocols (RTSP, SRT, GB28181), whose
    // threads feed streams through socket-less publishers: stop runs it
    // before it deletes the streams. Installed by the entry point.
    static void (*ingest_end_hook)();

    bool is_run() const { return m_listener.isRun(); }
    std::string get_starttime();
    const std::string& start_time() const { return m_startTime; }
    CRtmpServer& listener() { return m_listener; }

    // The "swap:out" pool: one worker per online processor, each serving
    // the fan-out tasks of its slot (the order in which the task first
    // joined, modulo the worker count: fixed for the task's life).
    int init_swap();
    int uninit_swap();
    bool add_swap(RTMPSwapConsumer* task);
    bool delete_swap(RTMPSwapConsumer* task);
    int exec_swap(int slot, std::function<int()>& check);
    int swap_count() const { return m_swapCount; }
    static int slot_of(RTMPSwapConsumer* task, int count);

    // registry; every url is reduced to its stream path (app/stream)
    bool max_publisher();
    bool has_publisher(const std::string& url);
    bool kike_publisher(const std::string& url);
    // false when the application cannot be allocated or another session
    // already publishes the path (checked and installed in one step)
    bool add_publisher(const std::string& url, RTMPSession* session, bool flag);
    bool delete_publisher(const std::string& url, RTMPSession* session);
    bool add_player(const std::string& url, RTMPSession* session);
    bool delete_player(const std::string& url, RTMPSession* session);

    // an HTTP-FLV or WebSocket-FLV player joins or leaves; joining never
    // creates an application
    bool add_flv(const std::string& url, HTTPSession* session);
    bool delete_flv(const std::string& url, HTTPSession* session);

    bool has_application(const std::string& url);
    // FLV header flags: 4 audio, 1 video
    int get_application_type(const std::string& url);
    std::deque<std::string> get_application(const std::string& text);
    std::deque<std::string> get_all_application();
    // defined by the hub, whose record it returns (hub/rtmp_hub_link.cpp)
    rtmp_app_info get_all_session(const std::string& url);
    std::deque<std::string> get_player_count(const std::string& url);
    size_t get_application_count();
    // the centre client's login report: one record per stream with a
    // publisher, in map order; always 1
    int get_publisher_urls(std::deque<Ferrolite::center_task>& out);
    // a forward order of the centre or a peer; false when the stream is
    // missing or has no publisher
    bool exec_forward_task(const Ferrolite::center_task& task);
    // the centre client (api/), installed by the program
    static rtmp_center_link center_link;

    // forwarding policy (policy.xml in the working directory)
    using rule_map = rtmp_rule_map;
    void loadConfig();
    // empties both maps and reads the file; takes no lock
    void loadPolicy();
    // adds deep copies; keys already in the arguments are left as they are
    void getPolicy(rule_map& url_rules, rule_map& vhost_rules);
    // installs both maps; the arguments get the previous policy
    void setPolicy(rule_map& url_rules, rule_map& vhost_rules);

    // the forwarding thread's result for one attempt; pusher null on failure
    // (defined by the hub, which runs the forwards: hub/rtmp_hub_link.cpp)
    void forward_done(const rtmp_forward_job& job, RTMPPusher* pusher);

    // which outside WebRTC gateway carries a pushed stream; always true
    bool add_webrtc(const std::string& url, const rtmp_webrtc& gw);
    bool del_webrtc(const std::string& url);
    // false and `out` untouched when the stream has no gateway
    bool get_webrtc(const std::string& url, rtmp_webrtc& out);

    uint16_t get_port() { return m_ports.get_port(); }
    void put_port(unsigned short port) { m_ports.put_port(port); }
    size_t port_capacity() const { return m_ports.capacity(); }

private:
    RTMPRegistryApp* find(const std::string& url);
    RTMPRegistryApp* lookup_or_create(const std::string& url);
    void recycle(const std::string& url, RTMPRegistryApp* app);

    // Lock order: the registry lock, then an application's lock, then a
    // connection's send lock or the policy lock.
    JMutex m_registryLock;
    JMutex m_policyLock;
    // a leaf lock: nothing is taken while it is held
    JMutex m_gatewayLock;
    std::unordered_map<std::string, rtmp_webrtc> m_gateways;
    std::unordered_map<std::string, RTMPRegistryApp*> m_applications;
    RTMPPortPool m_ports{&m_policyLock};
    rule_map m_urlRules;
    rule_map m_vhostRules;
    RTMPRegistryHub* m_hub{nullptr};
    CRtmpServer m_listener;
    std::string m_startTime;
    // from stop's ending of the ingests to the next start no publisher is
    // taken; under the registry lock
    bool m_closing{false};
    bool m_inited{false};

    Ferrolite::CTaskThreadPool m_swapPool;
    std::atomic<bool> m_swapStop{true};
    int m_swapCount{0};
    // a worker holds its slot's lock while it runs that slot's consumers
    JMutex* m_swapLocks{nullptr};
    std::deque<RTMPSwapConsumer*>* m_swapSlots{nullptr};
};

extern RTMPManager rtmpManager;

// the 6000 ms housekeeping pass over every service
int rtmp_timer_proc(Ferrolite::_tagTaskTimer& item);
int rtmp_swap_thread(Ferrolite::_tagTaskRun& run);
