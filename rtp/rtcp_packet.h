#pragma once
// RTCP readers of the packets a WebRTC peer sends in a compound packet, and
// the writers of the reports and key-frame requests we send back.
#include <cstddef>
#include <cstdint>
#include <deque>

namespace Ferrolite {

constexpr int kRtcpSR = 200;
constexpr int kRtcpRR = 201;
constexpr int kRtcpSDES = 202;
constexpr int kRtcpBYE = 203;
constexpr int kRtcpAPP = 204;
constexpr int kRtcpRTPFB = 205;
constexpr int kRtcpPSFB = 206;
constexpr int kRtcpXR = 207;

struct rtcp_package_t {
    char data[1504];
    uint32_t length{0};  // packet length minus 4
};

struct rtcp_hdr_t {
    uint8_t first{0};  // version, padding, count or FMT
    uint8_t type{0};
    uint16_t length{0};  // 32-bit words minus one
};

// Host order after rtcp_read_psfb; the writers copy the 8 bytes as they
// stand, so a caller filling it for writing stores network order.
struct rtcp_feedback_t {
    uint32_t sender_ssrc{0};
    uint32_t media_ssrc{0};
};

// One FIR entry, written as stored.
struct rtcp_psfir_t {
    uint32_t ssrc{0};
    uint8_t seq{0};
    uint8_t reserved[3]{0, 0, 0};
};

// One report block; lost is kept in wire byte order, the other integers in
// host order.
struct ReceiverReport {
    uint32_t ssrc{0};
    uint8_t fraction_lost{0};
    uint8_t lost[3]{0, 0, 0};
    uint32_t last_seq{0};
    uint32_t jitter{0};
    uint32_t lsr{0};
    uint32_t dlsr{0};

    size_t Serialize(uint8_t* out) const;
};

// Description tree of the tree writers. key null: a group node.
struct node_t {
    node_t* next{nullptr};
    node_t* child{nullptr};
    const char* key{nullptr};
    int64_t value{0};
    const char* text{nullptr};
};

// Readers: len is the packet length in bytes as the caller takes it from the
// compound packet; the announced length is trusted only as far as len goes.
// Each turns the 16-bit length to host order in place (when len >= 4) and
// returns 0 for a valid packet, -1 otherwise.
int rtcp_read_sr(char* data, int len);
int rtcp_read_rr(char* data, int len);
int rtcp_read_sdes(char* data, int len);
int rtcp_read_bye(char* data, int len);
int rtcp_read_app(char* data, int len);
int rtcp_read_rtpfb(char* data, int len);
int rtcp_read_psfb(char* data, int len, uint8_t& fmt, rtcp_feedback_t& fb);
int rtcp_read_xr(char* data, int len);

int init_rtcp_hdr(rtcp_hdr_t& hdr, int type);
// -1 when len is over 1500
int init_rtcp_packet(char* data, size_t len, rtcp_package_t* pkt);

class ReceiverReportPacket {
public:
    static constexpr size_t kMaxPackets = 53;
    static constexpr size_t kBufferSize = kMaxPackets * 32;  // 1696
    // One 32-byte RR per report, at most 53 per call, taken from the front
    // and deleted; buf holds kBufferSize bytes.
    static void write(std::deque<ReceiverReport*>& reports, int& count, uint8_t* buf, size_t& size);
};

class FeedbackPsPliPacket {
public:
    static void write(const rtcp_feedback_t& fb, uint8_t* buf, size_t& size);
};

class FeedbackPsFirPacket {
public:
    static constexpr size_t kMaxSize = 1292;
    // size 0 when the entries do not fit in kMaxSize (nothing to send); the
    // entries stay queued
    static void write(const rtcp_feedback_t& fb, const std::deque<rtcp_psfir_t>& entries, uint8_t* buf,
                      size_t& size);
};

uint32_t usec2ntp(uint32_t usec);

// Tree writers: the packet size, or -1 on an unknown key or when the packet
// would pass cap bytes of out.
int rtcp_write_rr(node_t* tree, char* out, size_t cap = 1500);
int rtcp_write_sdes(node_t* tree, char* out, size_t cap = 1500);
int rtcp_write_bye(node_t* tree, char* out, size_t cap = 1500);
int rtcp_write_app(node_t* tree, char* out);

}  // namespace Ferrolite
