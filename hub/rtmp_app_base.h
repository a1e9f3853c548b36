#pragma once
// The identity, codec state, players and pools of one stream; the base of
// RTMPApplication.
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "core/jmutex.h"
#include "hub/send_cache.h"
#include "hub/swap_task.h"
#include "media/shared_buffer.h"
#include "rtmp/rtmp_handler.h"
#include "rtmp/rtmp_registry_app.h"

class RTMPSession;
class RTMPPusher;
class RTMPFlvFanout;
class HTTPSession;

struct rtmp_audio_attr {
    uint8_t bit{0};
    uint8_t channel{0};
    uint32_t sample{0};
    std::string codec;
    std::string info(bool brief) const;
};

struct rtmp_video_attr {
    int32_t width{0};
    int32_t height{0};
    int32_t fps{0};
    std::string codec;
    std::string info(bool brief) const;
};

rtmp_audio_attr make_audio_attr(uint32_t acodec, const std::string& header);
rtmp_video_attr make_video_attr(uint32_t vcodec, const std::string& header);

// Owned by the registry. The send-block pools are declared before the frame
// pool and the fan-out queue, so they are destroyed after them: a frame that
// still names a block always finds its pool alive.
class RTMPAppBase : public RTMPAppLink, public RTMPRegistryApp {
public:
    RTMPAppBase();
    ~RTMPAppBase() override;
    RTMPAppBase(const RTMPAppBase&) = delete;
    RTMPAppBase& operator=(const RTMPAppBase&) = delete;

    std::string get_url() const override { return url; }
    std::string get_info() const;
    uint32_t get_acodec() const override { return acodec.load(); }
    uint32_t get_vcodec() const { return vcodec.load(); }
    SharedBufferCache* get_shared_buffer() override { return &buffer_cache; }
    SharedBuffer* get_shared_cache(size_t size) { return buffer_cache.get_cache(size); }
    void put_shared_cache(SharedBuffer* frame) { buffer_cache.put_cache(frame); }

    void add_player(RTMPSession* session) override;
    void delete_player(RTMPSession* session) override;
    size_t player_count();
    // HTTP-FLV and WebSocket-FLV sessions; nothing while there is no fan-out
    void add_flv(HTTPSession* session) override;
    void delete_flv(HTTPSession* session) override;

    // Both copy the stored header under the lock; never call with it held.
    rtmp_audio_attr get_audio_attr();
    rtmp_video_attr get_video_attr();

    uint8_t forward_ready{0};
    uint8_t forward_due{0};
    // written by the dispatching worker, read by listings
    std::atomic<uint32_t> vcodec{0};
    std::atomic<uint32_t> acodec{17};
    std::string url;
    // Sequence headers and the "onMetaData" body: written and read only
    // under app_mutex.
    std::string audio_header;
    std::string video_header;
    std::string meta_body;
    // Lock order: after the registry lock; before a connection's send lock,
    // a pool's lock or the fan-out task's lock.
    JMutex app_mutex;
    RTMPSession* publisher{nullptr};
    // the push to an outside WebRTC gateway (owned); not one of the forwards
    RTMPPusher* webrtc_pusher{nullptr};
    // a gateway attempt is on the forwarding thread
    bool webrtc_pending{false};
    std::deque<RTMPSession*> players;
    // the HTTP-FLV fan-out, owned through the output list; under app_mutex
    RTMPFlvFanout* swap_flv{nullptr};
    Ferrolite::tcp_send_cache send_cache;
    SwapOutTask swap_task;
    SharedBufferCache buffer_cache;
    int32_t forward_delay{5000};
    timeval created{};
};
