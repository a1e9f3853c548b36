#pragma once
// The forwarding thread: connects, handshakes and publish exchanges of
// forward pushers run here, never on the housekeeping timer's thread and
// never under the registry lock, so a hanging target delays only other
// forwards.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/config.h"
#include "hub/rtmp_pusher.h"
#include "media/amf0.h"

class RTMPSession;

// One attempt, with everything copied from the publisher when it was queued.
struct rtmp_forward_job {
    std::string app_url;
    std::string tag;  // the application's log tag
    const RTMPSession* publisher{nullptr};  // identity only, never used
    rtmp_reconnect target;                  // tries already spent for this attempt
    std::string rewrite;                    // R: completed with the stream name
    std::string stream;
    AMFObject conninfo;
    AMFObject metadata;
    bool webrtc{false};  // the push to an outside WebRTC gateway
    rtmp_webrtc gateway;
};

class RTMPForwarder {
public:
    // connect bound and total bound of one attempt
    static constexpr int kConnectTimeout = 9000;
    // a gateway is picked afresh on every pass, so it is not waited for long
    static constexpr int kWebRtcTimeout = 1500;

    RTMPForwarder() = default;
    ~RTMPForwarder() { stop(); }
    RTMPForwarder(const RTMPForwarder&) = delete;
    RTMPForwarder& operator=(const RTMPForwarder&) = delete;

    using done_fn = std::function<void(const rtmp_forward_job&, RTMPPusher*)>;
    // `done` gets every attempt's result on the forwarding thread
    void start(done_fn done);
    // waits for the attempt in progress; queued attempts are dropped
    void stop();
    void post(std::deque<rtmp_forward_job>& jobs);
    // the built pusher, or null
    static RTMPPusher* attempt(const rtmp_forward_job& job);

private:
    void run();

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<rtmp_forward_job> m_jobs;
    bool m_stop{true};
    done_fn m_done;
    std::thread m_thread;
};
