#pragma once
// Sending side of an RTMP stream played over RTP: each NAL unit is packed
// once into the cache, then every receiver gets the same records with its own
// sequence numbers and marker bits.
#include <functional>

#include "rtp/rtp_packetizer.h"

namespace Ferrolite {

class RTMP_RTP {
public:
    using send_fn = std::function<int(const udp_event&)>;

    RTMP_RTP() = default;
    virtual ~RTMP_RTP();
    RTMP_RTP(const RTMP_RTP&) = delete;
    RTMP_RTP& operator=(const RTMP_RTP&) = delete;

    int get_assrc() const { return m_assrc; }
    void set_assrc(int ssrc) { m_assrc = ssrc; }
    int get_vssrc() const { return m_vssrc; }
    void set_vssrc(int ssrc) { m_vssrc = ssrc; }

    int make_cache();
    // kind 0 H.264, 1 H.265, 2 VP8; -1 for a non-positive count or no memory
    int make_cache(int kind, int size, int limit);
    int send_cache(send_rtp_data& d, int n, send_fn& send);
    static int send_pcm(send_rtp_data& d, udp_event& pkt, send_fn& send);
    static int send_aac(send_rtp_data& d, udp_event& pkt, send_fn& send);

    int to_h264(send_rtp_data& d, send_fn& send, int limit);
    int to_h265(send_rtp_data& d, send_fn& send, int limit);
    int to_vp8(send_rtp_data& d, send_fn& send, int limit);
    int to_aac(send_rtp_data& d, send_fn& send);
    int to_pcm(send_rtp_data& d, send_fn& send);
    int to_opus(send_rtp_data& d, send_fn& send);
    int to_sps(send_rtp_data& d, send_fn& send);

    int cache_size() const { return m_cacheSize; }
    udp_event* cache() { return m_cache; }

private:
    int to_audio(send_rtp_data& d, send_fn& send, int (*pack)(send_rtp_data&, udp_event&));
    int to_video(int kind, send_rtp_data& d, send_fn& send, int limit);

    int m_assrc{0};
    int m_vssrc{0};
    int m_cacheSize{0};
    udp_event* m_cache{nullptr};
};

}  // namespace Ferrolite
