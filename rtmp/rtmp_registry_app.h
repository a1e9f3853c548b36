#pragma once
// What the stream registry (RTMPManager) needs of the applications it holds,
// of the hub that makes them and of the fan-out tasks its "swap:out" workers
// run. The stream hub implements them; rtmp/ cannot include the hub.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "rtmp/center_link.h"
#include "rtmp/rtmp_policy.h"

class RTMPSession;
class HTTPSession;

// Every call comes with the registry lock held, except has_audio and
// has_video, which may also be called without it.
class RTMPRegistryApp {
public:
    virtual ~RTMPRegistryApp() = default;

    virtual void inital(const std::string& address) = 0;
    // false, and nothing changed, when another session publishes the stream
    virtual bool add_publisher(RTMPSession* session, bool main) = 0;
    virtual void delete_publisher(RTMPSession* session) = 0;
    // takes the publisher out and returns it for closing
    virtual RTMPSession* kike_publisher() = 0;
    virtual bool has_publisher() = 0;
    virtual void add_player(RTMPSession* session) = 0;
    virtual void delete_player(RTMPSession* session) = 0;
    virtual void add_flv(HTTPSession* session) = 0;
    virtual void delete_flv(HTTPSession* session) = 0;
    // nothing keeps the stream alive: the registry then deletes it
    virtual bool can_recycle() = 0;
    // the publisher is a socket-less one fed by another protocol's thread
    virtual bool fed_by_ingest() { return false; }

    // the periodic work of the housekeeping pass
    virtual void time_loop() = 0;
    // a changed forwarding policy, for a stream with a publisher
    virtual void refresh_forward(rtmp_rule_map& url_rules, rtmp_rule_map& vhost_rules) = 0;
    // the publisher is itself an incoming forward of the cluster
    virtual bool forward_publisher() { return false; }
    // queues a push ordered by the centre or a peer; false when none is queued
    virtual bool exec_forward_task(const Ferrolite::center_task& task) { (void)task; return false; }

    // listings
    virtual std::string get_url() const = 0;
    virtual uint32_t get_acodec() const = 0;
    virtual bool has_audio() const = 0;
    virtual bool has_video() const = 0;
    virtual std::deque<std::string> get_player_count(bool none) = 0;
};

// The hub as the registry sees it: it makes the applications and runs their
// forwards, whose connects must not run under the registry lock.
class RTMPRegistryHub {
public:
    virtual ~RTMPRegistryHub() = default;

    // null when it cannot be allocated
    virtual RTMPRegistryApp* create() = 0;
    // with the RTMP service
    virtual void start() = 0;
    virtual void stop() = 0;
    // The housekeeping pass: collect for each application with the registry
    // lock held, then flush once after the lock is released.
    virtual void collect(RTMPRegistryApp& app) = 0;
    virtual void flush() = 0;
};

// A stream's fan-out task as a "swap:out" worker runs it (SwapOutTask).
class RTMPSwapConsumer {
public:
    virtual ~RTMPSwapConsumer() = default;
    // 1 when at least one batch ran. Runs under the worker's slot lock.
    virtual int consumer(std::function<int()>& check) = 0;
    // fixes the task's "swap:out" slot for its life
    virtual uint64_t pool_number() = 0;
    virtual bool has_pool_number() const = 0;
};
