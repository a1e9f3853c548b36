#pragma once
// One SRT stream: its publisher (an encoder's connection or the hub's
// converter), its players, the relay of the publisher's messages to the
// players and, while srt/hasrtmp is set, the bridge of an encoder's MPEG-TS
// into a hub stream on the stream's own "swap:in" thread.
//
// Lock order: hub registry -> hub application -> fan-out -> SRT registry ->
// this lock. Nothing here calls the hub while holding it: the registry makes
// the hub calls (bridge_start, bridge_stop) after releasing both SRT locks,
// and the conversion thread feeds the hub, and asks again for a name another
// publisher held there, without this lock.
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "core/jmutex.h"
#include "hub/rtmp_output.h"  // rtmp_node
#include "hub/swap_task.h"

class RTMPSession;
class SRTEndpoint;
class SRTConnection;

class SRTApplication {
public:
    SRTApplication();
    virtual ~SRTApplication();
    SRTApplication(const SRTApplication&) = delete;
    SRTApplication& operator=(const SRTApplication&) = delete;

    void inital(const std::string& url);
    // Stops the thread and deletes the connections still present (the
    // converter belongs to the hub). Service stop, or the converter
    // releasing an application the registry no longer holds.
    void unInital();

    // The registry adds a publisher only where there is none.
    void add_publish(SRTEndpoint* s);
    // true when s was the publisher. An encoder's thread must have been
    // stopped first (stop_thread). `hub` takes the stream's hub publisher,
    // which the caller unregisters and deletes once the SRT locks are free.
    bool del_publish(SRTEndpoint* s, RTMPSession** hub = nullptr);
    void add_player(SRTEndpoint* s);
    bool del_player(SRTEndpoint* s);

    bool has_publish();
    bool has_player(bool lock);
    // the publisher is the hub's converter
    bool is_rtmp();
    bool can_recycle();
    const std::string& get_url() const { return m_url; }
    void get_player_count(int& count);
    int get_player_count();
    std::deque<rtmp_node> get_all_session();
    // whether the current publisher is bridged into the hub
    bool is_bridging();

    // One piece of MPEG-TS to every player. The converter passes the RTMP
    // message type (8/9) and key-frame flag of the frame that completed the
    // message; an encoder's messages come as type 9, key set where a key
    // picture begins, with the PAT and PMT that a player starting there
    // gets first.
    void process_srt(const char* data, int len, unsigned char type, bool key, const std::string* tables = nullptr);

    // Without any lock held (see the lock order above): the hub side of an
    // encoder's publish. bridge_start registers the socketless publisher;
    // stop_thread ends the conversion before the publisher leaves.
    void bridge_start(SRTEndpoint* s);
    void stop_thread(SRTEndpoint* s);
    // Ends an encoder's conversion thread and returns the hub publisher it
    // fed (null when none), with its hub URL, for the caller to unregister;
    // the encoder stays the SRT publisher. No SRT lock held.
    RTMPSession* end_ingest(std::string& hub_url);

    void heartbeat();
    void time_loop();

    // the conversion loop of the "swap:in" thread
    void convert_loop(std::function<int()>& check);

private:
    void start_thread();
    // The hub registration of bridge_start; a retry (from the conversion
    // thread) logs only its success.
    void bridge(SRTEndpoint* s, bool retry);

    bool m_initialised{false};
    bool m_bridging{false};
    // Guards publisher and players.
    JMutex m_lock;
    SwapInTask m_worker;
    bool m_workerRunning{false};
    SRTEndpoint* m_publisher{nullptr};
    // set by bridge_start, read by the conversion thread, taken by
    // del_publish after the thread stopped
    std::atomic<RTMPSession*> m_hub{nullptr};
    // set by a bridge refused for a name another publisher holds in the
    // hub; the conversion thread then asks again until the name is free and
    // takes it over
    std::atomic<bool> m_waitsHub{false};
    std::string m_url;
    std::deque<SRTEndpoint*> m_players;
};
