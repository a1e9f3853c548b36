#pragma once
// The forwarding threads: connects, handshakes and publish exchanges of
// forward pushers run here, never on the housekeeping timer's thread and
// never under the registry lock. Attempts run side by side on a bounded set
// of threads, so a target that accepts and never answers holds only its own
// attempt.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    // attempts at once; threads are made as the queue needs them
    static constexpr size_t kMaxThreads = 32;

    RTMPForwarder() = default;
    ~RTMPForwarder() { stop(); }
    RTMPForwarder(const RTMPForwarder&) = delete;
    RTMPForwarder& operator=(const RTMPForwarder&) = delete;

    using done_fn = std::function<void(const rtmp_forward_job&, RTMPPusher*)>;
    // `done` gets every attempt's result on a forwarding thread, from
    // several threads at once
    void start(done_fn done);
    // cuts the attempts in progress short (their results are dropped) and
    // drops the queued ones
    void stop();
    // false (jobs left as they were) when the threads are not running
    bool post(std::deque<rtmp_forward_job>& jobs);
    // the built pusher, or null; `cancel` turning true ends the attempt's waits
    static RTMPPusher* attempt(const rtmp_forward_job& job, const std::atomic<bool>* cancel = nullptr);

    // the connect properties a forward sends
    static AMFObject connect_of(const rtmp_forward_job& job);

private:
    void run();

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<rtmp_forward_job> m_jobs;
    bool m_stop{true};
    std::atomic<bool> m_cancel{false};
    // threads waiting for a job
    size_t m_idle{0};
    done_fn m_done;
    std::vector<std::thread> m_threads;
};
