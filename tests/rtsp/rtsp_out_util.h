/*
 * Makes input for the RTSP output code and reads back what came out. A Player hands out a
 * rtsp_out_sub that points into its own state and its QueueHandler. Interleaved output stays in
 * the handler's queues, from where bytes and frames_of turn it into RTP packets, while UDP output
 * is collected by UdpRecorder. The small readers ending in _of then pick header fields out of a
 * packet from either path.
 */
#pragma once
// Players and frames for the RTSP output tests: a connection that never
// writes, so everything queued for it can be read back, and FLV bodies of
// hub frames.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "media/shared_buffer.h"
#include "net/tcp_handler.h"
#include "rtp/rtp_packet.h"
#include "rtsp/rtsp_rtp_out.h"
#include "tests/support/frames.h"

namespace rtsp_test {

class QueueHandler : public Ferrolite::CTcpHandler {
public:
    QueueHandler() : CTcpHandler(-1, false, nullptr) {}
    ~QueueHandler() override { close(); }
    int parse_data() override { return 0; }

    // every queued byte, in order
    std::string bytes() {
        // The order is queue by queue, oldest entry first within a queue, under the output lock.
        std::string out;
        CAutoLock g(m_output.lock);
        for (auto& q : m_output.queues)
            for (uint32_t i = 0; i < q.fifo.size(); ++i) out.append(q.fifo.at(i)->data, q.fifo.at(i)->length);
        return out;
    }
    // Returns the queued entries themselves, not copies, and the lock is gone on return, so use
    // them before drain or further output changes the queues.
    std::vector<Ferrolite::tcp_send_data*> blocks() {
        std::vector<Ferrolite::tcp_send_data*> out;
        CAutoLock g(m_output.lock);
        for (auto& q : m_output.queues)
            for (uint32_t i = 0; i < q.fifo.size(); ++i) out.push_back(q.fifo.at(i));
        return out;
    }
    // the player read everything
    void drain() {
        CAutoLock g(m_output.lock);
        for (auto& q : m_output.queues) q.drop();
    }
};

struct Interleaved {
    int channel;
    std::string rtp;
};

// Splits "$" frames; a malformed stream fails the test.
inline std::vector<Interleaved> frames_of(const std::string& s) {
    std::vector<Interleaved> out;
    size_t at = 0;
    while (at < s.size()) {
        EXPECT_GE(s.size() - at, 4u);
        // EXPECT_GE only records the failure and carries on, so this break keeps rd16 from reading
        // past the end.
        if (s.size() - at < 4) break;
        EXPECT_EQ(s[at], '$');
        // The header is '$', a channel byte and a 16-bit length: a length of 12 puts the next
        // frame 16 bytes on. If the length overruns, substr cuts the packet short and the loop
        // ends.
        const size_t len = Ferrolite::rd16(s.data() + at + 2);
        EXPECT_LE(at + 4 + len, s.size());
        out.push_back({static_cast<uint8_t>(s[at + 1]), s.substr(at + 4, len)});
        at += 4 + len;
    }
    return out;
}

// These readers do not check the size; the packet must hold the 12-byte fixed RTP header.
inline uint16_t seq_of(const std::string& p) { return Ferrolite::rd16(p.data() + 2); }
inline uint32_t ts_of(const std::string& p) { return Ferrolite::rd32(p.data() + 4); }
inline uint32_t ssrc_of(const std::string& p) { return Ferrolite::rd32(p.data() + 8); }
// The marker shares this byte with the payload type: 0xE0 is type 96 with the marker set.
inline int pt_of(const std::string& p) { return static_cast<uint8_t>(p[1]) & 0x7F; }
inline bool marker_of(const std::string& p) { return (static_cast<uint8_t>(p[1]) & 0x80) != 0; }

class UdpRecorder : public rtsp_udp_sink {
public:
    int send_to(char* data, int len, const sockaddr_storage& to) override {
        // The port is read from its network-order bytes, so it is stored in host order. The
        // payload is copied, which leaves the caller free to reuse its buffer.
        sent.push_back({Ferrolite::rd16(&reinterpret_cast<const sockaddr_in&>(to).sin_port), std::string(data, len)});
        return len;
    }
    struct datagram {
        uint16_t port;
        std::string rtp;
    };
    std::vector<datagram> sent;
};

// Put into a state's addr, this makes the family non-zero, and Player::sub then selects UDP.
inline sockaddr_storage udp_dest(uint16_t port) {
    sockaddr_storage a{};
    auto& in = reinterpret_cast<sockaddr_in&>(a);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline std::string nal(size_t size, uint8_t header) {
    std::string u(size, '\0');
    // The pattern runs 8, 15, 22 from the second byte and repeats only after 256, so a lost or
    // swapped fragment shows. The size must be at least 1, as the first byte is overwritten with
    // the header.
    for (size_t i = 0; i < size; ++i) u[i] = static_cast<char>(i * 7 + 1);
    u[0] = static_cast<char>(header);
    return u;
}

// FLV video body with 4-byte length prefixes; codec 7 or the H.265 id
inline SharedBuffer* video_frame(int codec, bool key, uint32_t ms, const std::vector<std::string>& units,
                                 uint32_t cts = 0) {
    std::string body;
    // Frame type in the high four bits, codec in the low four: a key frame with codec 7 gives
    // 0x17.
    body.push_back(static_cast<char>(((key ? 1 : 2) << 4) | codec));
    body.push_back(1);
    // Composition time as 24 bits, high byte first: 40 becomes 00 00 28 in hex.
    body.push_back(static_cast<char>(cts >> 16));
    body.push_back(static_cast<char>(cts >> 8));
    body.push_back(static_cast<char>(cts));
    for (const std::string& u : units) {
        char len[4];
        Ferrolite::wr32(len, static_cast<uint32_t>(u.size()));
        body.append(len, 4);
        body += u;
    }
    SharedBuffer* f = test_support::frame_of(kMsgVideo, 2, body);
    f->timestamp = ms;
    return f;
}

// FLV audio body: sound format 10 AAC (packet type 1) or 7/8 G.711
inline SharedBuffer* audio_frame(int format, uint32_t ms, size_t samples) {
    std::string body;
    // Format 10 gives 0xAF, format 7 gives 0x72 and format 8 gives 0x82.
    body.push_back(static_cast<char>((format << 4) | (format == 10 ? 0x0F : 0x02)));
    if (format == 10) body.push_back(1);
    // For G.711 one byte is one sample, so the count is also the duration; for AAC it is only the
    // payload size.
    body += nal(samples, 0x21);
    SharedBuffer* f = test_support::frame_of(kMsgAudio, 2, body);
    f->timestamp = ms;
    return f;
}

// One player and track as the application gathers it.
struct Player {
    Ferrolite::send_rtp_data state;
    Ferrolite::send_rtp_data audio_state;
    bool wait_key{false};
    QueueHandler conn;
    // The result points into this Player, which must outlive it and stay in place. Video and audio
    // have separate states, and audio gets no key frame flag.
    rtsp_out_sub sub(uint8_t channel = 0, bool audio = false, bool video_started = true) {
        rtsp_out_sub s;
        s.state = audio ? &audio_state : &state;
        s.wait_key = audio ? nullptr : &wait_key;
        // Decided at the time of the call, so a UDP address has to be in the state before sub is
        // called.
        s.tcp = s.state->addr.ss_family == 0;
        s.conn = &conn;
        s.channel = channel;
        s.video_started = video_started;
        return s;
    }
};

}  // namespace rtsp_test
