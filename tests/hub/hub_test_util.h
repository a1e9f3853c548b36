#pragma once
// Frames, sessions without sockets, and a reader of what a session queued.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"
#include "hub/rtmp_application.h"
#include "rtmp/rtmp_session.h"

namespace hubtest {

// AVC sequence header: 5-byte FLV prefix and a minimal configuration record.
inline std::string avc_header(char variant = 0x1E) {
    return std::string("\x17\x00\x00\x00\x00\x01\x42\x00", 8) + std::string(1, variant) +
           std::string("\xFF\xE1\x00\x00\x01\x00\x00", 7);
}
inline std::string avc_key(int n = 40) { return std::string("\x17\x01\x00\x00\x00", 5) + std::string(n, 'K'); }
inline std::string avc_inter(int n = 20) { return std::string("\x27\x01\x00\x00\x00", 5) + std::string(n, 'P'); }
inline std::string aac_header() { return std::string("\xAF\x00\x12\x10", 4); }
inline std::string aac_frame(int n = 10) { return std::string("\xAF\x01", 2) + std::string(n, 'A'); }

inline SharedBuffer* make_frame(RTMPAppBase& app, uint8_t type, uint32_t ts, const std::string& body) {
    SharedBuffer* f = app.get_shared_cache(body.size());
    f->auto_size(body.size());
    memcpy(f->data, body.data(), body.size());
    f->length = body.size();
    f->kind = 2;
    f->msg_type = type;
    f->timestamp = ts;
    return f;
}

struct Sent {
    uint8_t type;
    uint32_t ts;
    std::string body;
    const Ferrolite::tcp_send_data* block;
};

// A session with no socket: what is sent to it stays in its queue.
struct Peer : RTMPSession {
    Peer() : RTMPSession(-1, nullptr) {
        role = kRolePlayer;
        out_chunk_size = Config::mOutChunkSize;
    }
    // Every queued message (each small enough for one chunk), then empties
    // the queues.
    std::vector<Sent> drain() {
        std::vector<Sent> out;
        CAutoLock g(m_output.lock);
        for (auto& q : m_output.queues) {
            for (uint32_t i = 0; i < q.fifo.size(); ++i) {
                const Ferrolite::tcp_send_data* b = q.fifo.at(i);
                const auto* d = reinterpret_cast<const unsigned char*>(b->data);
                if (b->length < 12 || (d[0] >> 6) != 0) continue;
                const uint32_t ts = (uint32_t{d[1]} << 16) | (d[2] << 8) | d[3];
                const uint32_t len = (uint32_t{d[4]} << 16) | (d[5] << 8) | d[6];
                out.push_back({d[7], ts, std::string(b->data + 12, std::min<uint32_t>(len, b->length - 12)), b});
            }
            q.drop();
        }
        return out;
    }
};

}  // namespace hubtest
