#pragma once
// What a stream hands its outputs beside the RTMP players: HTTP-FLV,
// HLS/DASH/recording, RTSP/SRT, ... Each output family implements this and
// registers a factory; the application's dispatch only walks the list.
#include <cstdint>
#include <deque>
#include <string>

#include "media/shared_buffer.h"

class RTMPApplication;
class RTMPSession;
class HTTPSession;
struct media_url;

// The kinds of a listing node (shown by the management API).
enum rtmp_app_type : int {
    kNodeNone = 0,
    kNodeApp = 1,
    kNodePlayer = 2,
    kNodeRtmp = 3,
    kNodeWebrtc = 4,
    kNodeForward = 5,
    kNodeWsFlv = 6,
    kNodeHttpFlv = 7,
    kNodeHls = 8,
    kNodeDash = 9,
    kNodeRtsp = 10,
    kNodeSrt = 11,
    kNodeAttr = 12,
};

struct stream_online {
    std::string name;
    int count{0};
};

struct rtmp_node {
    int type{kNodeNone};
    std::string url;
    std::string info;
};

class RTMPOutput {
public:
    virtual ~RTMPOutput() = default;

    // false: served after the application lock is released, for outputs that
    // copy frames to a thread of their own
    virtual bool under_lock() const { return true; }
    // false: takes audio of any codec (the RTSP/SRT family)
    virtual bool audio_gated() const { return true; }
    // A frame; the output must not keep the pointer past the call (it may
    // take a reference on frame->chunk_data, or copy).
    virtual void put_data(SharedBuffer* frame) = 0;
    // A sequence header that this output has not had, or a changed one.
    virtual void put_audio_header(uint32_t acodec, bool changed, const std::string& header) {
        (void)acodec; (void)changed; (void)header;
    }
    virtual void put_video_header(uint32_t vcodec, bool changed, const std::string& header) {
        (void)vcodec; (void)changed; (void)header;
    }
    // The "onMetaData" message body and the codec numbers it names.
    virtual void put_meta(const std::string& body, int audio_codec, int video_codec) {
        (void)body; (void)audio_codec; (void)video_codec;
    }
    // Sessions attached to this output keep the application alive.
    virtual size_t sessions() const { return 0; }
    virtual void list(std::deque<rtmp_node>& nodes) { (void)nodes; }
    virtual void count(std::deque<stream_online>& online) { (void)online; }
    // Before deletion, with the application's lock held.
    virtual void close() {}
};

// The HTTP-FLV fan-out as the application sees it: the output family that
// builds it (in http/) sets the application's swap_flv, and HTTP-FLV and
// WebSocket-FLV sessions join and leave through it.
class RTMPFlvFanout {
public:
    virtual ~RTMPFlvFanout() = default;
    virtual void add_flv(HTTPSession* session) = 0;
    virtual void delete_flv(HTTPSession* session) = 0;
    virtual size_t size() const = 0;
};

// Builds one output for a new publisher; null when this family does not
// apply (disabled, or the stream comes from the same protocol).
using rtmp_output_factory = RTMPOutput* (*)(RTMPApplication& app, RTMPSession& publisher, media_url& address);
