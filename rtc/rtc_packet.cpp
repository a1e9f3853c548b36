#include "rtc/rtc_packet.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/result.h"

namespace rtc_packet {

bool is_stun(const uint8_t* data, size_t length) {
    return length >= 20 && data[0] <= 2 && data[4] == 0x21 && data[5] == 0x12 && data[6] == 0xA4 && data[7] == 0x42;
}

kind classify(const uint8_t* data, size_t length) {
    if (!data) return kind::other;
    if (is_stun(data, length)) return kind::stun;
    if (length >= 4 && data[0] >= 128 && data[0] <= 191 && data[1] >= 192 && data[1] <= 223) return kind::rtcp;
    if (length >= 12 && data[0] >= 128 && data[0] <= 191) return kind::rtp;
    if (length >= 13 && data[0] >= 20 && data[0] <= 63) return kind::dtls;
    return kind::other;
}

int rtcp_walk(uint8_t* data, size_t length, const std::function<void(uint8_t*, size_t, int)>& f) {
    int visited = 0;
    size_t at = 0;
    while (length - at >= 4) {
        uint8_t* p = data + at;
        if (p[0] < 128 || p[0] > 191 || p[1] < 192 || p[1] > 223) break;
        const size_t size = (static_cast<size_t>((p[2] << 8) | p[3]) + 1) * 4;
        if (size > length - at) break;
        ++visited;
        if (f) f(p, size, p[1]);
        at += size;
    }
    return visited;
}

bool rewrite_rtp(const uint8_t* in, int length, uint8_t payload_type, uint32_t ssrc, uint8_t* out) {
    if (!in || length < 12 || length > kMaxRtp) return false;
    memcpy(out, in, static_cast<size_t>(length));
    out[1] = static_cast<uint8_t>((in[1] & 0x80) | (payload_type & 0x7F));
    out[8] = static_cast<uint8_t>(ssrc >> 24);
    out[9] = static_cast<uint8_t>(ssrc >> 16);
    out[10] = static_cast<uint8_t>(ssrc >> 8);
    out[11] = static_cast<uint8_t>(ssrc);
    return true;
}

void key_frame_cache::clear() {
    m_packets.clear();
    m_bytes = 0;
    m_collecting = false;
}

void key_frame_cache::append(const uint8_t* data, size_t length) {
    if (m_bytes + length > kCap) {
        clear();
        return;
    }
    try {
        m_packets.emplace_back(reinterpret_cast<const char*>(data), length);
        m_bytes += length;
    } catch (const std::bad_alloc&) {
        clear();
    }
}

void key_frame_cache::on_video(const uint8_t* data, size_t length, uint32_t timestamp, bool key) {
    if (key) {
        // every flagged packet restarts the frame, also one of the frame
        // being gathered: the statistics flag only a frame's first packet
        m_packets.clear();
        m_bytes = 0;
        m_collecting = true;
        m_timestamp = timestamp;
        append(data, length);
        return;
    }
    if (!m_collecting) return;
    if (timestamp != m_timestamp) {
        m_collecting = false;
        return;
    }
    append(data, length);
}

bool key_frame_pacer::take(uint64_t now_ms, uint64_t interval_ms) {
    if (!m_pending) return false;
    if (now_ms - m_last < interval_ms) return false;
    m_pending = false;
    m_last = now_ms;
    return true;
}

bool report_due(uint64_t now_ms, uint64_t last_ms, uint16_t interval_ms) {
    const uint64_t elapsed = now_ms - last_ms;
    // elapsed * 1.15 < interval, in integers: 870 ms is the first due value
    return elapsed * 115 >= static_cast<uint64_t>(interval_ms) * 100;
}

void tcp_framer::release() {
    free(m_data);
    m_data = nullptr;
    m_capacity = 0;
}

int tcp_framer::next(ring_buffer& in, uint8_t*& data, size_t& length) {
    for (;;) {
        if (m_capacity == 0) {
            m_data = static_cast<uint8_t*>(malloc(kDefaultCapacity));
            if (!m_data) return Ferrolite::kNoMemory;
            m_capacity = kDefaultCapacity;
        }
        uint8_t hdr[2];
        if (in.stored < 2 || !in.peek(hdr, 2, 0)) return 0;
        const size_t len = static_cast<size_t>((hdr[0] << 8) | hdr[1]);
        if (len == 0) {
            in.consume(2);
            continue;
        }
        if (static_cast<size_t>(in.stored) < len + 2) return 0;
        if (len > m_capacity) {
            // the whole frame is held already: growth follows received bytes
            auto* bigger = static_cast<uint8_t*>(malloc(len));
            if (!bigger) {
                in.consume(static_cast<int>(len + 2));
                release();
                continue;
            }
            free(m_data);
            m_data = bigger;
            m_capacity = len;
        }
        in.peek(m_data, static_cast<int>(len), 2);
        in.consume(static_cast<int>(len + 2));
        data = m_data;
        length = len;
        return 1;
    }
}

bool tcp_framer::frame(const uint8_t* packet, size_t length, uint8_t* out) {
    if (length > 0xFFFF) return false;
    out[0] = static_cast<uint8_t>(length >> 8);
    out[1] = static_cast<uint8_t>(length);
    if (length) memcpy(out + 2, packet, length);
    return true;
}

}  // namespace rtc_packet
