#pragma once
// The GB28181 service: the platform list of gb28181.xml, the registered
// devices with their channels and the media application of every invited
// channel. One lock guards all of it; INVITE, BYE and the media stops run
// after it is released, from copies taken under it.
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/jmutex.h"
#include "sip/sip_ids.h"
#include "sip/sip_records.h"

struct sip_device {
    std::string id;
    std::string host;
    std::string port;
    std::string domain;
    // the IP address the accepted REGISTER came from; MESSAGEs must too
    std::string source;
    // host of the channels' stream URLs: this server's address as the device
    // reaches it (the domain code names no address); fixed at the first
    // REGISTER, so a stream is removed under the name it was added with
    std::string stream_host;
    timeval heartbeat{};
    // channels whose video the gateway does not carry: not invited before
    // `until` (ms), each refusal doubling the wait
    struct Backoff {
        int64_t until{0};
        int64_t wait_ms{0};
    };
    std::map<std::string, Backoff> backoff;
    // channels whose ended application is still being torn down off the
    // timer: not invited until it is gone (its hub stream too)
    std::map<std::string, int> ending;
    std::map<std::string, SipMedia*> applications;
    std::list<sip_channel> channels;
};

class SIPManager {
public:
    // channels one device may have listed; further Catalog items are skipped
    static constexpr size_t kMaxChannels = 256;
    // the first and the longest wait before a channel whose codec is not
    // carried is invited again
    static constexpr int64_t kRefusedFirstMs = 60'000;
    static constexpr int64_t kRefusedMaxMs = 960'000;

    SIPManager();
    virtual ~SIPManager();
    SIPManager(const SIPManager&) = delete;
    SIPManager& operator=(const SIPManager&) = delete;

    std::string start();
    std::string stop();
    // The stop of the hub's streams: every channel's media thread ends and
    // its publisher leaves the hub; calls, ports and channels stay for stop.
    void end_ingests();
    // the user agent listens
    bool is_run() const { return m_agentRunning.load(); }
    std::string dump_info();
    std::deque<std::string> get_all_application();
    std::deque<std::string> get_all_session(const std::string& url);

    // platforms (gb28181.xml)
    void load_config(const std::string& path = "gb28181.xml");
    // the same from text; false when it has no root "gb28181"
    bool load_config_text(const std::string& xml);
    int get_gb28181(std::deque<sip_gb28181>& list);
    int set_gb28181(const std::deque<sip_gb28181>& list);
    std::string get_id(const std::string& devid);
    std::string get_realm(const std::string& devid);
    std::string get_passwd(const std::string& devid);

    std::string rtmp_url(const std::string& host, const std::string& channel) const;
    // this server's address toward a device at `peer` (an IP address); the
    // agent's address when no route says
    std::string local_address(const std::string& peer);

    // registry; add_device refreshes host, port, source and heartbeat of a
    // registered device (a device that moved, or renewed its registration)
    int add_device(const sip_device& device);
    bool heartbeat_device(const std::string& id);
    bool del_device(const std::string& id);
    bool has_device(const std::string& id);
    // the address the device registered from; empty when not registered
    std::string device_source(const std::string& id);
    bool add_channel(const std::string& device, const sip_channel& channel);
    bool del_channel(const std::string& device, const std::string& channel);
    size_t channel_count(const std::string& device);
    int gb28181_call_start(const std::string& device, const std::string& channel);
    int gb28181_call_update(const sip_call& call);
    int gb28181_call_finish(const std::string& device, const std::string& channel);
    int gb28181_call_stop(const std::string& device, const std::string& channel);
    bool has_application(const std::string& device, const std::string& channel);
    // The housekeeping pass. What it ends (idle applications, silent
    // devices) is torn down on the "sip:reaper" thread, so a pass returns
    // whatever the BYEs and the media stops cost.
    void time_loop();
    // returns once every teardown handed off so far is done
    void wait_endings();

    // wiring: the user agent, the media factory and the wall clock (ms)
    void set_agent(SipAgent* agent) { m_agent = agent; }
    SipAgent* agent() const { return m_agent; }
    void set_media_factory(std::function<SipMedia*()> f) { m_factory = std::move(f); }
    void set_clock(std::function<int64_t()> now_ms) { m_now = std::move(now_ms); }
    // test use: forget devices and platforms without BYE
    void reset_for_test();

private:
    int64_t now_ms() const;
    void reap(std::function<void()> job);
    void reaper_main();
    void stop_reaper();
    void end_application(SipMedia* app, const std::string& device, const std::string& channel,
                         const std::string& domain, bool bye);

    std::deque<sip_gb28181> m_platforms;
    JMutex m_lock;
    SipAgent* m_agent{nullptr};
    std::atomic<bool> m_agentRunning{false};
    std::function<SipMedia*()> m_factory;
    std::function<int64_t()> m_now;
    std::unordered_map<std::string, sip_device> m_devices;
    // under m_lock
    RefusalLog m_refusals;
    std::atomic<bool> m_stopped{false};

    std::mutex m_reapLock;
    std::condition_variable m_reapCv;
    std::deque<std::function<void()>> m_reapJobs;
    bool m_reapBusy{false};
    bool m_reapQuit{false};
    std::thread m_reaper;
};

extern SIPManager sipManager;
