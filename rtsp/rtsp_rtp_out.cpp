#include "rtsp/rtsp_rtp_out.h"

#include <sys/time.h>

#include <algorithm>
#include <cstring>

#include "core/config.h"
#include "core/jmutex.h"
#include "core/platform.h"
#include "net/base_sock.h"
#include "net/tcp_handler.h"

using Ferrolite::CTcpHandler;
using Ferrolite::send_rtp_data;
using Ferrolite::tcp_send_data;
using Ferrolite::udp_event;

namespace {

constexpr int kInterleaveHeader = 4;
constexpr int kHeaderBlock = kInterleaveHeader + 12;

int64_t now_us() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return int64_t{tv.tv_sec} * 1000000 + tv.tv_usec;
}

// Records a unit of `size` bytes needs, as RTPEncoder cuts it.
size_t unit_packets(int codec, size_t size, int limit) {
    if (size + 11 < static_cast<size_t>(limit)) return 1;
    const size_t head = codec == 1 ? 2 : 1;
    const size_t piece = static_cast<size_t>(limit) - (codec == 1 ? 3 : 2);
    return size <= head ? 1 : (size - head + piece - 1) / piece;
}

bool same_sets(const send_rtp_data& st, const video_attr& sets) {
    return st.sps == sets.sps && st.pps == sets.pps && st.vps == sets.vps;
}

void set_marker(udp_event& e, bool on) { e.data[1] = static_cast<char>((e.data[1] & 0x7F) | (on ? 0x80 : 0)); }

}  // namespace

// ---- payload blocks

rtsp_block_pool* rtsp_block_pool::create() { return new (std::nothrow) rtsp_block_pool(); }

void rtsp_block_pool::close() {
    m_closed.store(true);
    m_free.clear();
    unref();
}

tcp_send_data* rtsp_block_pool::get() {
    tcp_send_data* b = m_free.get_cache();
    if (!b) return nullptr;
    b->owner = this;
    b->free_callback = &rtsp_block_pool::put_cb;
    b->length = 0;
    m_refs.fetch_add(1, std::memory_order_relaxed);
    b->add_ref();
    return b;
}

void rtsp_block_pool::put_cb(void* owner, tcp_send_data* block) {
    auto* pool = static_cast<rtsp_block_pool*>(owner);
    if (pool->m_closed.load())
        delete block;
    else
        pool->m_free.put_cache(block);
    pool->unref();
}

void rtsp_block_pool::unref() {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// ---- packetiser

RTSPRtpOut::RTSPRtpOut() : m_pool(rtsp_block_pool::create()) {}

RTSPRtpOut::~RTSPRtpOut() {
    drop_bodies();
    if (m_pool) m_pool->close();
}

int RTSPRtpOut::mtu() {
    int limit = Ferrolite::CBaseSock::s_nUdpMtuSize - 40;
    if (limit > Ferrolite::RTPEncoder::kMaxLimit) limit = Ferrolite::RTPEncoder::kMaxLimit;
    // the smallest the socket settings accept, so a fragment always has room
    if (limit < 169) limit = 169;
    return limit;
}

bool RTSPRtpOut::congested(CTcpHandler* conn) {
    CAutoLock g(conn->m_output.lock);
    return conn->m_output.queues[conn->m_output.index].bytes > Ferrolite::CBaseSock::s_nTcpSendCache;
}

void RTSPRtpOut::set_audio(int codec, uint32_t sample_rate, uint16_t payload_type, uint32_t ssrc) {
    m_acodec = codec;
    m_rate = sample_rate ? sample_rate : 8000;
    m_apt = payload_type;
    m_assrc = ssrc;
}

void RTSPRtpOut::set_video(int codec, int nal_length_size, const video_attr& sets, uint16_t payload_type,
                           uint32_t ssrc) {
    m_vcodec = codec;
    m_nalSize = nal_length_size;
    m_vpt = payload_type;
    m_vssrc = ssrc;
    try {
        m_sets = sets;
    } catch (const std::bad_alloc&) {
        m_vcodec = -1;
    }
}

size_t RTSPRtpOut::capacity() const { return std::min({m_rtp.size(), m_bodies.size(), m_used.size()}); }

bool RTSPRtpOut::grow(size_t n) {
    if (capacity() >= n) return true;
    try {
        m_rtp.resize(n);
        m_bodies.resize(n, nullptr);
        m_used.resize(n, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

int RTSPRtpOut::put_audio(SharedBuffer* frame, rtsp_out_sub* subs, size_t count) {
    if (m_acodec < 0 || count == 0 || !frame || !frame->data) return 0;
    const size_t head = m_acodec == CODEC_AAC ? 2 : 1;
    if (frame->length <= head) return 0;
    // a sequence header reaches the outputs on its own path
    if (m_acodec == CODEC_AAC && frame->data[1] == 0) return 0;
    // frames of another codec than the track's would be misread by players
    const int format = frame->get_codec_aid();
    if (format != (m_acodec == CODEC_AAC ? 10 : m_acodec == CODEC_G711U ? 8 : 7)) return 0;
    if (!grow(1)) return 0;

    send_rtp_data d;
    d.payload_type = m_apt;
    d.ssrc = m_assrc;
    d.timestamp = static_cast<uint32_t>(uint64_t{static_cast<uint32_t>(frame->get_pts_time())} * m_rate / 1000);
    d.data = reinterpret_cast<const uint8_t*>(frame->data + head);
    d.length = frame->length - head;
    const int r = m_acodec == CODEC_AAC ? Ferrolite::RTPEncoder::pack_aac(d, m_rtp[0])
                                        : Ferrolite::RTPEncoder::pack_pcm(d, m_rtp[0]);
    if (r != 0) return 0;
    m_count = 1;
    m_reserve = static_cast<uint32_t>(count);

    for (size_t i = 0; i < count; ++i) {
        rtsp_out_sub& sub = subs[i];
        // dropped or not, the next frame is tried again: audio never waits
        if (sub.video_started) send_packets(sub, 0, 1, false);
    }
    drop_bodies();
    return 1;
}

int RTSPRtpOut::put_video(SharedBuffer* frame, rtsp_out_sub* subs, size_t count) {
    if (m_vcodec < 0 || count == 0 || !frame) return 0;
    if (frame->is_video_sequence_header()) return 0;
    const int vcodec = frame->get_codec_vid();
    const bool hevc = vcodec == kFourCCHevc || (Config::mCodecIdH265 >= 0 && vcodec == Config::mCodecIdH265);
    if (m_vcodec == CODEC_H265 ? !hevc : vcodec != kFlvCodecAvc) return 0;
    m_units.clear();
    if (!frame->getNaluData(m_nalSize, false, m_units)) return 0;
    const int limit = mtu();
    size_t total = 1;
    size_t last = m_units.size();
    for (size_t u = 0; u < m_units.size(); ++u) {
        if (m_units[u].length < (m_vcodec == CODEC_H265 ? 2u : 1u)) continue;
        total += unit_packets(m_vcodec, m_units[u].length, limit);
        last = u;
    }
    if (last == m_units.size()) return 0;
    // without room for the whole frame, the units that do not fit are left out
    if (!grow(total) && !grow(1)) return 0;
    const size_t room = capacity();

    const bool key = frame->is_video_keyframe();
    send_rtp_data d;
    d.payload_type = m_vpt;
    d.ssrc = m_vssrc;
    d.timestamp = static_cast<uint32_t>(frame->get_pts_time()) * 90u;

    size_t at = 1;
    for (size_t u = 0; u <= last; ++u) {
        if (m_units[u].length < (m_vcodec == CODEC_H265 ? 2u : 1u)) continue;
        if (at + unit_packets(m_vcodec, m_units[u].length, limit) > room) continue;
        d.data = reinterpret_cast<const uint8_t*>(m_units[u].start);
        d.length = m_units[u].length;
        d.frame_end = u == last;
        const int n = m_vcodec == CODEC_H265 ? Ferrolite::RTPEncoder::pack_h265(d, &m_rtp[at], limit)
                                             : Ferrolite::RTPEncoder::pack_h264(d, &m_rtp[at], limit);
        if (n > 0) at += static_cast<size_t>(n);
    }
    if (at == 1) return 0;
    // one marker per frame, on its last packet, whatever the units' packing
    for (size_t k = 1; k < at; ++k) set_marker(m_rtp[k], k + 1 == at);
    m_count = at;
    m_reserve = static_cast<uint32_t>(count);

    // the parameter-set packet, packed at the first player that needs it
    int sets = 0;  // 0 not tried, 1 packed, -1 too large to send
    for (size_t i = 0; i < count; ++i) {
        rtsp_out_sub& sub = subs[i];
        send_rtp_data& st = *sub.state;
        const bool fresh = st.sps.empty() && st.pps.empty() && st.vps.empty();
        // a player's video opens at a key frame, its parameter sets first
        if (fresh && !key) continue;
        if (sub.wait_key && *sub.wait_key && !key) continue;
        const bool need_sets = fresh || !same_sets(st, m_sets);
        if (need_sets && sets == 0) {
            send_rtp_data s;
            s.payload_type = m_vpt;
            s.ssrc = m_vssrc;
            s.timestamp = d.timestamp;
            try {
                s.sps = m_sets.sps;
                s.pps = m_sets.pps;
                s.vps = m_sets.vps;
                sets = Ferrolite::RTPEncoder::pack_sps(s, m_rtp[0]) == 0 ? 1 : -1;
            } catch (const std::bad_alloc&) {
                sets = -1;
            }
            if (sets == 1) set_marker(m_rtp[0], false);
        }
        const size_t first = need_sets && sets == 1 ? 0 : 1;
        if (!send_packets(sub, first, m_count - first, true)) {
            if (sub.wait_key) *sub.wait_key = true;
            continue;
        }
        if (sub.wait_key) *sub.wait_key = false;
        if (need_sets) {
            try {
                st.sps = m_sets.sps;
                st.pps = m_sets.pps;
                st.vps = m_sets.vps;
            } catch (const std::bad_alloc&) {
            }
        }
    }
    drop_bodies();
    m_units.clear();
    return 1;
}

bool RTSPRtpOut::send_packets(rtsp_out_sub& sub, size_t first, size_t count, bool video) {
    if (count == 0) return true;
    // an interleaved player is active when its writer gets bytes out
    if (sub.tcp) return send_tcp(sub, first, count, video);
    if (sub.conn) sub.conn->m_lastActiveUs.store(now_us(), std::memory_order_relaxed);
    send_udp(sub, first, count, video);
    return true;
}

void RTSPRtpOut::send_udp(rtsp_out_sub& sub, size_t first, size_t count, bool video) {
    send_rtp_data& st = *sub.state;
    for (size_t k = first; k < first + count; ++k) {
        udp_event& e = m_rtp[k];
        Ferrolite::wr16(e.data + 2, video ? st.vseq++ : st.aseq++);
        if (m_udp) m_udp->send_to(e.data, e.length, st.addr);
    }
}

bool RTSPRtpOut::make_bodies(size_t first, size_t count) {
    if (!m_pool) return false;
    // only the packets asked for: the parameter-set slot is packed on demand
    for (size_t k = first; k < first + count && k < m_count; ++k) {
        if (m_bodies[k]) continue;
        const udp_event& e = m_rtp[k];
        if (e.length <= 12) continue;
        tcp_send_data* b = m_pool->get();
        if (!b) return false;
        b->references.fetch_add(m_reserve, std::memory_order_relaxed);
        m_used[k] = 0;
        m_bodies[k] = b;
        if (!b->append(e.data + 12, e.length - 12)) return false;
    }
    return true;
}

void RTSPRtpOut::drop_bodies() {
    for (size_t k = 0; k < m_bodies.size(); ++k) {
        tcp_send_data* b = m_bodies[k];
        if (!b) continue;
        // ours is still held, so this cannot be the last
        const uint32_t unused = m_reserve - m_used[k];
        if (unused) b->references.fetch_sub(unused, std::memory_order_acq_rel);
        b->release();
        m_bodies[k] = nullptr;
    }
}

bool RTSPRtpOut::send_tcp(rtsp_out_sub& sub, size_t first, size_t count, bool video) {
    CTcpHandler* conn = sub.conn;
    if (!conn) return false;
    // a closing connection takes nothing but is not congested either
    if (conn->is_closed()) return true;
    // A player of bodies not made yet would miss packets: all or nothing.
    if (!make_bodies(first, count)) return false;
    send_rtp_data& st = *sub.state;
    CAutoLock g(conn->m_output.lock);
    Ferrolite::tcp_send_queue& q = conn->m_output.queues[conn->m_output.index];
    if (q.bytes > Ferrolite::CBaseSock::s_nTcpSendCache) {
        conn->m_congested.store(1);
        return false;
    }
    // A player's audio may wait out the engine's short window to leave with
    // the next video frame in one write, as an RTMP player's does; the flag
    // is read only under this lock.
    conn->m_coalesce = true;
    // A frame cut short leaves a gap in the sequence where its rest would
    // have gone, so the player sees the loss, and the player waits for the
    // next key frame (the caller's part, on false).
    const auto cut_short = [&](size_t k) {
        const uint16_t skipped = static_cast<uint16_t>(first + count - k);
        if (video)
            st.vseq = static_cast<uint16_t>(st.vseq + skipped);
        else
            st.aseq = static_cast<uint16_t>(st.aseq + skipped);
        conn->m_congested.store(q.bytes > Ferrolite::CBaseSock::s_nTcpSendCache ? 1 : 0);
        conn->out_flush();
        return false;
    };
    for (size_t k = first; k < first + count; ++k) {
        const udp_event& e = m_rtp[k];
        tcp_send_data* body = m_bodies[k];
        if (!body || e.length <= 12) continue;
        tcp_send_data* h = conn->get_cache();
        if (!h || !h->reserve(kHeaderBlock)) {
            if (h) conn->put_cache(h);
            return cut_short(k);
        }
        h->data[0] = '$';
        h->data[1] = static_cast<char>(sub.channel);
        Ferrolite::wr16(h->data + 2, e.length);
        memcpy(h->data + kInterleaveHeader, e.data, 12);
        Ferrolite::wr16(h->data + kInterleaveHeader + 2, video ? st.vseq : st.aseq);
        h->length = kHeaderBlock;
        if (!q.fifo.push_back(h)) {
            conn->put_cache(h);
            return cut_short(k);
        }
        h->add_ref();
        q.bytes += h->length;
        if (!q.fifo.push_back(body)) {
            // the header went alone: the rest of the stream would misread
            conn->m_congested.store(1);
            g.unlock();
            conn->app_close();
            return false;
        }
        ++m_used[k];  // one of the references the body was made with
        q.bytes += body->length;
        if (video)
            ++st.vseq;
        else
            ++st.aseq;
    }
    conn->m_congested.store(q.bytes > Ferrolite::CBaseSock::s_nTcpSendCache ? 1 : 0);
    conn->out_flush();
    return true;
}
