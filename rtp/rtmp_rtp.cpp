/*
 * Turns one media unit into RTP records held in a reusable cache and passes them to a send
 * callback. The to_ methods make the cache large enough, pack into it and send; send_cache can
 * then repeat the video records for a further receiver, rewriting sequence number and marker in
 * place. The counters live in the caller's send_rtp_data, so each receiver needs its own. The
 * records are shared, so one send pass must end before the next begins.
 */
#include "rtp/rtmp_rtp.h"

#include <new>

namespace Ferrolite {

namespace {

int ceil_div(long a, long b) { return static_cast<int>((a + b - 1) / b); }

// Records a unit of `size` bytes needs, as the packetisers cut it; 0 when
// the limit leaves no room for a fragment.
int record_count(int kind, int size, int limit) {
    // The packers are not told the array size, so this count must not fall below what they write.
    // In fragments the H.264 header byte, or the two of H.265, give way to 2 or 3 bytes in each:
    // an H.264 unit of 3000 bytes at limit 1400 needs 2999 / 1398, rounded up, 3 records.
    switch (kind) {
    case 0:
        if (limit > size + 11) return 1;
        return limit > 2 ? ceil_div(size - 1, limit - 2) : 0;
    case 1:
        if (limit > size + 11) return 1;
        return limit > 3 ? ceil_div(size - 2, limit - 3) : 0;
    case 2:
        if (size + 12 < limit) return 1;
        return limit > 1 ? ceil_div(size, limit - 1) : 0;
    default:
        return 0;
    }
}

void set_marker(udp_event& e, bool on) {
    e.data[1] = static_cast<char>((e.data[1] & 0x7F) | (on ? 0x80 : 0));
}

}  // namespace

RTMP_RTP::~RTMP_RTP() { delete[] m_cache; }

int RTMP_RTP::make_cache() {
    if (m_cache) return 0;
    return make_cache(0, 1, 1500);
}

int RTMP_RTP::make_cache(int kind, int size, int limit) {
    int n = record_count(kind, size, limit);
    if (n <= 0) return -1;
    if (m_cache && m_cacheSize >= n) return 0;
    // Pointer and size are reset before allocating, so a failed allocation leaves an empty cache
    // and not a dangling pointer.
    delete[] m_cache;
    m_cache = nullptr;
    m_cacheSize = 0;
    udp_event* c = new (std::nothrow) udp_event[static_cast<size_t>(n)];
    if (!c) return -1;
    for (int i = 0; i < n; ++i) {
        c[i].length = 0;
        c[i].mark = -1;
        c[i].thread = 0;
    }
    m_cache = c;
    m_cacheSize = n;
    return 0;
}

int RTMP_RTP::send_cache(send_rtp_data& d, int n, send_fn& send) {
    if (n > m_cacheSize) n = m_cacheSize;
    for (int i = 0; i < n; ++i) {
        udp_event& e = m_cache[i];
        wr16(e.data + 2, d.vseq++);
        set_marker(e, i + 1 == n && d.frame_end);
        if (send) send(e);
    }
    return 0;
}

int RTMP_RTP::send_pcm(send_rtp_data& d, udp_event& pkt, send_fn& send) {
    wr16(pkt.data + 2, d.aseq++);
    if (send) send(pkt);
    return 0;
}

int RTMP_RTP::send_aac(send_rtp_data& d, udp_event& pkt, send_fn& send) { return send_pcm(d, pkt, send); }

int RTMP_RTP::to_video(int kind, send_rtp_data& d, send_fn& send, int limit) {
    if (make_cache(kind, static_cast<int>(d.length), limit) != 0) return -1;
    int n;
    if (kind == 0)
        n = RTPEncoder::pack_h264(d, m_cache, limit);
    else if (kind == 1)
        n = RTPEncoder::pack_h265(d, m_cache, limit);
    else
        n = RTPEncoder::pack_vp8(d, m_cache, limit);
    send_cache(d, n, send);
    return 0;
}

int RTMP_RTP::to_h264(send_rtp_data& d, send_fn& send, int limit) { return to_video(0, d, send, limit); }
int RTMP_RTP::to_h265(send_rtp_data& d, send_fn& send, int limit) { return to_video(1, d, send, limit); }
int RTMP_RTP::to_vp8(send_rtp_data& d, send_fn& send, int limit) { return to_video(2, d, send, limit); }

int RTMP_RTP::to_audio(send_rtp_data& d, send_fn& send, int (*pack)(send_rtp_data&, udp_event&)) {
    if (make_cache() != 0) return -1;
    if (pack(d, m_cache[0]) != 0) return -1;
    // The number moves on after a successful pack, so a failed one leaves no gap.
    ++d.aseq;
    if (send) send(m_cache[0]);
    return 0;
}

int RTMP_RTP::to_aac(send_rtp_data& d, send_fn& send) { return to_audio(d, send, &RTPEncoder::pack_aac); }
int RTMP_RTP::to_pcm(send_rtp_data& d, send_fn& send) { return to_audio(d, send, &RTPEncoder::pack_pcm); }
int RTMP_RTP::to_opus(send_rtp_data& d, send_fn& send) { return to_audio(d, send, &RTPEncoder::pack_opus); }

int RTMP_RTP::to_sps(send_rtp_data& d, send_fn& send) {
    // The result is 0 even when nothing was packed; vseq then stays as it was.
    if (make_cache() != 0) return 0;
    if (RTPEncoder::pack_sps(d, m_cache[0]) != 0) return 0;
    if (send) send(m_cache[0]);
    ++d.vseq;
    return 0;
}

}  // namespace Ferrolite
