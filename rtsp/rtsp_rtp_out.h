#pragma once
// Hub frames of one stream made into RTP for its RTSP players. Each packet is
// packed once. A UDP player gets the packet with its own sequence number
// written in; a TCP player gets a 16-byte block of its own (the interleave
// header and the RTP header) ahead of the packet's payload block, which all
// TCP players of the frame share by reference: no per-player packet copy.
#include <atomic>
#include <cstdint>
#include <vector>

#include "core/platform.h"
#include "media/codec.h"
#include "media/media_attr.h"
#include "media/shared_buffer.h"
#include "rtp/rtp_packetizer.h"

namespace Ferrolite {
class CTcpHandler;
}

// One active subscription of a frame's track, gathered under the
// application's lock for that frame.
struct rtsp_out_sub {
    // counters, UDP destination and the parameter sets the player has had;
    // empty sets: its video has not started yet
    Ferrolite::send_rtp_data* state{nullptr};
    // video: nothing but a key frame goes out while set; set when a frame
    // is dropped for congestion. Null for audio, which never waits for it.
    bool* wait_key{nullptr};
    // the player's connection; interleaved packets go out on it; for a UDP
    // player every frame counts as activity
    Ferrolite::CTcpHandler* conn{nullptr};
    // interleaved on the connection, else UDP to state->addr
    bool tcp{true};
    // interleaved RTP channel of this track, as the player's SETUP chose it
    uint8_t channel{0};
    // audio only: the player's video is under way, or it takes no video
    bool video_started{true};
};

// Sends one datagram to a UDP player; the application's RTP socket in
// service, a recorder in the tests.
class rtsp_udp_sink {
public:
    virtual ~rtsp_udp_sink() = default;
    virtual int send_to(char* data, int len, const sockaddr_storage& to) = 0;
};

// Payload blocks shared by the players' queues. A slow player may hold a
// block after its stream is gone, so the pool lives until the last block
// is back.
class rtsp_block_pool {
public:
    // Enough for the frames in flight to players that keep up; more would
    // keep what a stalled player's backlog brought back for the stream's life.
    static constexpr int32_t kKeepIdle = 512;

    static rtsp_block_pool* create();
    // the owner's reference: frees what is idle, the rest goes with the last block
    void close();
    // a block holding one reference of the caller's; null without memory
    Ferrolite::tcp_send_data* get();
    int32_t idle() const { return m_free.count(); }

private:
    rtsp_block_pool() : m_free(kKeepIdle, true, "rtsp-out") {}
    ~rtsp_block_pool() = default;
    static void put_cb(void* owner, Ferrolite::tcp_send_data* block);
    void unref();

    std::atomic<int32_t> m_refs{1};
    std::atomic<bool> m_closed{false};
    CFifoQueue<Ferrolite::tcp_send_data> m_free;
};

class RTSPRtpOut {
public:
    RTSPRtpOut();
    virtual ~RTSPRtpOut();
    RTSPRtpOut(const RTSPRtpOut&) = delete;
    RTSPRtpOut& operator=(const RTSPRtpOut&) = delete;

    // codec 10 G.711 A-law, 11 mu-law, 12 AAC, -1 none
    void set_audio(int codec, uint32_t sample_rate, uint16_t payload_type, uint32_t ssrc);
    // codec 0 H.264, 1 H.265, -1 none; the parameter sets go to every player
    // ahead of its first video unit and again whenever they change
    void set_video(int codec, int nal_length_size, const video_attr& sets, uint16_t payload_type, uint32_t ssrc);
    void set_udp(rtsp_udp_sink* sink) { m_udp = sink; }
    int audio_codec() const { return m_acodec; }
    int video_codec() const { return m_vcodec; }
    const video_attr& parameter_sets() const { return m_sets; }

    // The frame stays the caller's. 1 when packets were made, 0 when the
    // frame had nothing to send.
    int put_audio(SharedBuffer* frame, rtsp_out_sub* subs, size_t count);
    int put_video(SharedBuffer* frame, rtsp_out_sub* subs, size_t count);

    // the packet size limit: the socket MTU less IP and UDP headroom
    static int mtu();
    // Queued bytes of the connection's open queue above the send-cache
    // limit, read when a frame is about to go out rather than when
    // something was last queued: a player that drained is served again
    // without a request of its own.
    static bool congested(Ferrolite::CTcpHandler* conn);

private:
    // Packets [first, first + count) of m_rtp to one player, numbered from
    // its own counter; false when a TCP player is congested (nothing sent).
    bool send_packets(rtsp_out_sub& sub, size_t first, size_t count, bool video);
    bool send_tcp(rtsp_out_sub& sub, size_t first, size_t count, bool video);
    void send_udp(rtsp_out_sub& sub, size_t first, size_t count, bool video);
    // the shared payload blocks of packets [first, first + count), each made
    // at the first TCP player that is sent it
    bool make_bodies(size_t first, size_t count);
    void drop_bodies();
    // records the three arrays all hold (a failed grow may leave them apart)
    size_t capacity() const;
    bool grow(size_t n);

    int m_acodec{-1};
    uint32_t m_rate{8000};
    uint16_t m_apt{8};
    uint32_t m_assrc{0};
    int m_vcodec{-1};
    int m_nalSize{4};
    uint16_t m_vpt{96};
    uint32_t m_vssrc{0};
    video_attr m_sets;

    rtsp_udp_sink* m_udp{nullptr};
    rtsp_block_pool* m_pool;
    // The frame's packets, whole (header first), in order: m_rtp[0] holds
    // the parameter sets, the frame's packets follow. Grows, never shrinks.
    std::vector<Ferrolite::udp_event> m_rtp;
    size_t m_count{0};
    // payload blocks of m_rtp[0 .. m_count), null until a TCP player needs them
    std::vector<Ferrolite::tcp_send_data*> m_bodies;
    // Each body is made holding one reference per player of the frame, so
    // queueing it costs no atomic operation; what was not used goes back
    // at the frame's end.
    std::vector<uint32_t> m_used;
    uint32_t m_reserve{0};
    bool m_bodiesMade{false};
    std::vector<rtmp_buffer> m_units;
};
