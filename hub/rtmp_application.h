#pragma once
// One live stream path: its publisher, players, GOP cache, outputs and the
// dispatch of every frame to them.
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "core/log.h"
#include "hub/rtmp_app_base.h"
#include "hub/rtmp_forwarder.h"
#include "hub/rtmp_output.h"
#include "hub/rtmp_pusher.h"
#include "rtmp/rtmp_policy.h"
#include "media/amf0.h"

class RTMPApplication;

// The listing of one stream.
struct rtmp_app_info {
    RTMPApplication* app{nullptr};
    bool record{false};
    std::string type;
    std::string rate;
    std::string task;
    std::string duration;
    uint32_t frames_since_key{0};
    uint32_t gop_keyframes{0};
    uint32_t gop_frames{0};
    uint64_t last_key_time{0};
    uint64_t gop_duration{0};
    rtmp_audio_attr audio;
    rtmp_video_attr video;
    std::deque<rtmp_node> nodes;
    std::deque<stream_online> online;
};

// Created and deleted by the registry, which holds its lock around every
// call here except the dispatch (on the stream's "swap:out" worker) and
// producer_media (on the publisher's thread). Owns its outputs, the frames of
// its GOP queue and every block of its send pools; the publisher and the
// players are connections owned by their listeners (or by an ingest).
//
// Teardown order: the GOP frames go back to the frame pool, the fan-out task
// stops, the outputs are deleted; then the frame pool is destroyed before
// the send-block pools (the base declares them in that order), so no frame
// outlives the pool its chunk block returns to.
class RTMPApplication : public RTMPAppBase {
public:
    RTMPApplication();
    ~RTMPApplication() override;

    void inital(const std::string& address) override;
    // false, and nothing changed, when another session publishes the stream:
    // the check and the install are one step under the application's lock.
    bool add_publisher(RTMPSession* session, bool main) override;
    void delete_publisher(RTMPSession* session) override;
    RTMPSession* kike_publisher() override;
    bool has_publisher() override;
    bool forward_publisher() override;
    bool has_audio() const override { return audio_seen.load(); }
    bool has_video() const override { return video_seen.load(); }
    bool can_recycle() override;
    bool fed_by_ingest() override;

    // RTMPAppLink: frames of any session but the current publisher are dropped.
    void producer_media(SharedBuffer* frame, const void* from) override;
    void dispatch_meta_1(const AMFObject& meta) override;
    void dispatch_meta_0(const AMFObject& meta) override;

    // The batch handler of the fan-out task.
    void consume(std::deque<SharedBuffer*>& batch);
    // true when the GOP queue kept the frame
    bool dispatch_audio(SharedBuffer* frame);
    bool dispatch_video(SharedBuffer* frame);
    void recycle_gop(bool all);

    void time_loop() override;
    std::deque<std::string> get_player_count(bool none) override;
    // the record form; app_mutex held by the caller
    void get_player_count(std::deque<stream_online>& online);
    rtmp_app_info get_all_session();
    // The HLS and DASH players of a stream URL, kept by the HTTP service
    // (which sets this at start-up); takes that service's own lock, after
    // app_mutex.
    static void (*hls_dash_count)(const std::string& url, int& hls, int& dash);

    // Output families register once at start-up, before any stream exists.
    // forwards: targets queued from the policy when the publisher arrives;
    // the housekeeping pass (registry lock held) recycles closed pushers into
    // `dead` and hands due attempts to the forwarding thread as `jobs`.
    void init_forward(RTMPSession* session);
    // where init_forward takes its copy of the policy (the registry sets it)
    static void (*policy_hook)(rtmp_rule_map& url_rules, rtmp_rule_map& vhost_rules);
    void collect_forward(std::deque<rtmp_forward_job>& jobs, std::deque<RTMPPusher*>& dead);
    // false when the publisher changed meanwhile: the caller disposes of it
    bool add_forward(RTMPPusher* pusher, const RTMPSession* expected);
    void requeue_forward(const rtmp_reconnect& target, const RTMPSession* expected);
    size_t forward_count();
    // the forwarding thread's gateway push for `expected`; false when it is
    // no longer wanted (the caller then closes it)
    bool add_webrtc(RTMPPusher* pusher, const RTMPSession* expected);
    // unregisters the gateway record, closes and deletes; the slot ends null
    void destroy_webrtc(RTMPPusher** slot);
    size_t pending_forward_count();
    // an ordered push: started at once (a player waits for it at the node
    // that ordered it) unless the same target is pending, under way or served
    bool exec_forward_task(const Ferrolite::center_task& task) override;
    // where exec_forward_task hands its attempt (the hub link sets it); false
    // when not taken, and when unset, the order waits for the next pass
    static bool (*forward_now)(std::deque<rtmp_forward_job>& jobs);
    // a changed policy: queues the targets it adds, stops the forwards it made
    // and no longer wants; pushes started by a forward order are left alone
    void refresh_forward(rtmp_rule_map& url_rules, rtmp_rule_map& vhost_rules) override;

    static void add_output_factory(rtmp_output_factory factory);
    static void clear_output_factories();

    size_t gop_length();
    uint32_t gop_keyframe_count();
    // The cached frames from the newest key frame on, oldest first; empty
    // without a cache. app_mutex held by the caller.
    std::deque<SharedBuffer*> gop_since_key() const;

    bool initialised{false};
    bool main_stream{false};
    std::atomic<bool> audio_seen{false};
    std::atomic<bool> video_seen{false};
    int32_t framerate{0};

private:
    rtmp_forward_job forward_job(const rtmp_reconnect& e, const std::string& tag) const;
    // ordered targets whose attempt is under way; under app_mutex
    std::deque<std::string> m_ordering;
    void reset_publisher(RTMPSession* session);
    bool attach_block(SharedBuffer* frame, int extra);
    bool video_known() const;
    void gop_video(SharedBuffer* frame, bool& kept);
    void gop_audio(SharedBuffer* frame, bool& kept);
    void gop_feed();
    void gop_drop_front_gop();
    void fall_out(RTMPSession* player);
    bool meta_common(const AMFObject& meta, int& acodec_id, int& vcodec_id);

    bool audio_changed{false};
    bool video_changed{false};
    bool m_prefilled{false};
    // the session whose frames are taken; read per frame without the lock
    std::atomic<const void*> m_feeder{nullptr};
    LogHuge gop_log;
    // a publisher can change its codec headers at will: the first of each
    // kind is logged, the changes after it counted until it leaves
    LogFirst audio_header_log;
    LogFirst video_header_log;
    uint32_t frames_since_key{0};
    uint32_t gop_keyframes{0};
    uint32_t gop_frames{0};
    uint64_t last_key_time{0};
    uint64_t gop_duration{0};
    std::deque<SharedBuffer*> gop_queue;
    std::deque<RTMPOutput*> outputs;
    std::deque<RTMPPusher*> forwards;
    std::deque<rtmp_reconnect> reconnects;

    bool has_forward(const rtmp_reconnect& target) const;
    void timer_tryforward();
    void feed_forward_audio(SharedBuffer* f, bool known);
    // a metadata update to the pushers that are up
    void meta_forwards();
    void feed_forward_video(SharedBuffer* f, bool known, bool key, bool is_header);
    void drop_forwards();
};
