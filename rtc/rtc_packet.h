#pragma once
// Byte-level pieces of the WebRTC peer transport, apart from its I/O: the
// datagram classifier, the RTCP compound walk, the RTP rewrite of relayed
// packets, the key-frame cache, the key-frame request pacing and the receiver
// report rule. Nothing here locks, logs or reads a clock.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "core/ring_buffer.h"

namespace rtc_packet {

enum class kind { other, stun, rtcp, rtp, dtls };

// What a datagram or ICE-TCP frame carries, by its first bytes only.
kind classify(const uint8_t* data, size_t length);
bool is_stun(const uint8_t* data, size_t length);

// Walks a compound RTCP packet: f(packet, packet length, packet type) for each
// whole packet, stopping at the first that is not RTCP or passes the end.
// Returns the number of packets visited.
int rtcp_walk(uint8_t* data, size_t length, const std::function<void(uint8_t*, size_t, int)>& f);

// Largest relayed RTP packet; the send buffer keeps room for the SRTP tag.
constexpr int kMaxRtp = 2047;
constexpr int kSrtpTrailer = 20;  // tag and SRTCP index

// Copies an RTP packet into out (kMaxRtp + kSrtpTrailer bytes), with the
// payload type replaced (marker bit kept) and the SSRC set (host order
// argument, written big-endian). false for packets under 12 or over kMaxRtp bytes.
bool rewrite_rtp(const uint8_t* in, int length, uint8_t payload_type, uint32_t ssrc, uint8_t* out);

// Header-extension ids of a relayed packet: to[id] is the receiver's id for
// the sender's id (0: the receiver has none, the element is dropped).
struct ext_map {
    uint8_t to[256]{};
};

// Renumbers the header extensions of an RTP packet in place (one-byte and
// two-byte forms), dropping elements the map does not carry and the whole
// block when none is left; the payload moves up behind it. Returns the new
// length, or -1 for a packet whose extension block passes its end.
int map_extensions(uint8_t* data, int length, const ext_map& map);

// The "a=extmap:" lines of a section ("\r\n" each) as (id, URI) pairs.
void parse_extmap(const std::string& lines, std::deque<std::pair<uint8_t, std::string>>& out);

// The map from a sender's extensions to a receiver's, by URI. An id the
// receiver gives another URI in its other kind's section is left out: one
// bundle reading one id two ways misreads one of them.
void build_ext_map(const std::deque<std::pair<uint8_t, std::string>>& sender,
                   const std::deque<std::pair<uint8_t, std::string>>& receiver,
                   const std::deque<std::pair<uint8_t, std::string>>& receiver_other, ext_map& map);

// Extensions whose values name the sender's own sections or layers (MID,
// RID, repaired RID): relayed to another peer they would name that peer's
// sections wrongly, so a relay drops them and the peer binds by SSRC.
bool names_a_section(const std::string& uri);

// A source's video packets held to their frame's end: the packet with the
// marker bit, or the first of the next frame (a lost last packet). A player
// decodes nothing of a frame before its end, so the hold costs no delay, and
// the frame leaves player by player: each player's state and its copies stay
// in the cache while its trains are made. At most kPackets; no allocation.
class frame_hold {
public:
    static constexpr size_t kPackets = 16;
    // what is held must leave before this packet joins (another frame, full)
    bool breaks(const uint8_t* rtp, int length) const;
    // false for a packet under 12 or over kMaxRtp bytes
    bool add(const uint8_t* rtp, int length);
    // the frame is complete or the hold full: it leaves now
    bool due() const { return m_done || m_count == kPackets; }
    size_t count() const { return m_count; }
    const uint8_t* packet(size_t i) const { return m_data[i]; }
    int length(size_t i) const { return m_len[i]; }
    void clear() {
        m_count = 0;
        m_done = false;
    }

private:
    uint8_t m_data[kPackets][kMaxRtp];
    int m_len[kPackets]{};
    size_t m_count{0};
    uint32_t m_ts{0};
    bool m_done{false};
};

// The packets of the latest video key frame of a source, in arrival order.
// collecting is the frame being gathered; a frame that passes kCap bytes is
// dropped whole: half a key frame decodes to nothing.
class key_frame_cache {
public:
    static constexpr size_t kCap = 4u << 20;

    // One decrypted video packet with its RTP timestamp (as on the wire) and
    // whether the receive statistics flag it as the start of a key frame.
    void on_video(const uint8_t* data, size_t length, uint32_t timestamp, bool key);
    void clear();

    bool collecting() const { return m_collecting; }
    uint32_t timestamp() const { return m_timestamp; }
    size_t bytes() const { return m_bytes; }
    const std::deque<std::string>& packets() const { return m_packets; }

private:
    void append(const uint8_t* data, size_t length);

    std::deque<std::string> m_packets;
    size_t m_bytes{0};
    uint32_t m_timestamp{0};
    bool m_collecting{false};
};

// PLI/FIR to a source: at most one per interval however many players ask;
// a request asked for meanwhile waits for the first packet after it.
class key_frame_pacer {
public:
    void request() { m_pending = true; }
    bool pending() const { return m_pending; }
    // true when a request is pending and due at now_ms; the caller sends it
    // and the pacer counts it as sent
    bool take(uint64_t now_ms, uint64_t interval_ms);
    // the sequence number of the next FIR: 1 first, wrapping after 255 to 0
    uint8_t next_fir_seq() { return ++m_firSeq; }

private:
    bool m_pending{false};
    uint64_t m_last{0};
    uint8_t m_firSeq{0};
};

// Generic NACK (RTCP RTPFB, FMT 1): a packet ID and a bitmask of the 16
// that follow it per entry.
constexpr int kRtcpRtpfb = 205;
// The sequence numbers a generic NACK names, in its order, at most max (the
// rest are left out); 0 for a packet that is no well-formed generic NACK.
size_t read_nack(const uint8_t* rtcp, size_t length, uint32_t& media_ssrc, uint16_t* seqs, size_t max);
// A generic NACK of n sequence numbers (ascending, in 16-bit order) into out;
// its length, or 0 when it does not fit in room.
size_t write_nack(uint32_t sender_ssrc, uint32_t media_ssrc, const uint16_t* seqs, size_t n, uint8_t* out,
                  size_t room);

// An RTCP sender report without report blocks (RFC 3550 6.4.1), 28 bytes:
// the NTP time (seconds since 1900 in the high 32 bits), the RTP time of the
// same instant and the packet and payload octet counts so far.
constexpr size_t kSenderReportSize = 28;
size_t write_sender_report(uint32_t ssrc, uint64_t ntp, uint32_t rtp_time, uint32_t packets, uint32_t octets,
                           uint8_t* out, size_t room);
// An RTCP BYE of up to 31 SSRCs, without a reason; its length, or 0 when it
// does not fit in room.
size_t write_bye(const uint32_t* ssrcs, size_t n, uint8_t* out, size_t room);
// A wall-clock time in microseconds since 1970 as NTP.
uint64_t ntp_of_unix_us(uint64_t unix_us);
// The RTP time at now_ms of a stream whose packet of timestamp ts was seen at
// at_ms, with clock rate Hz.
uint32_t rtp_time_at(uint32_t ts, uint64_t at_ms, uint64_t now_ms, uint32_t rate);
// The payload bytes of an RTP packet (after CSRCs and the extension block,
// before padding); 0 for one that does not hold together.
size_t rtp_payload_length(const uint8_t* rtp, size_t length);

// A source's last packets by sequence number, for retransmission: a slot per
// number modulo kSlots, so a packet lasts kSlots packets (about two seconds
// of video). No allocation after construction.
class send_history {
public:
    static constexpr size_t kSlots = 512;
    // false for a packet under 12 or over kMaxRtp bytes
    bool add(const uint8_t* rtp, int length);
    // the packet of seq copied into out (kMaxRtp bytes); its length, or 0
    // when it is gone
    int copy(uint16_t seq, uint8_t* out) const;

private:
    struct slot {
        bool used{false};
        uint16_t seq{0};
        uint16_t length{0};
        uint8_t data[kMaxRtp];
    };
    slot m_slots[kSlots];
};

// What a peer was sent, by the sequence number it saw: the source's number
// each left with, so that a packet it reports lost is found in the source's
// history. A packet is resent at most kMaxResends times.
class resend_map {
public:
    static constexpr size_t kSlots = send_history::kSlots;
    static constexpr uint8_t kMaxResends = 3;
    void sent(uint16_t out_seq, uint16_t in_seq);
    // the source's number of out_seq, counting a resend; false when it was
    // not sent lately or was resent often enough
    bool take(uint16_t out_seq, uint16_t& in_seq);

private:
    struct slot {
        bool used{false};
        uint8_t resends{0};
        uint16_t out{0};
        uint16_t in{0};
    };
    slot m_slots[kSlots];
};

// The gaps in a source's sequence numbers, to be asked for again: each is
// asked at once, then every retry interval, kTries times in all, and given
// up after kGiveUpMs. A jump of more than kMax numbers (a restart) asks for
// nothing. No allocation.
class nack_list {
public:
    static constexpr size_t kMax = 256;
    static constexpr uint8_t kTries = 3;
    static constexpr uint64_t kGiveUpMs = 1000;
    void on_packet(uint32_t ssrc, uint16_t seq, uint64_t now_ms);
    // the numbers due at now_ms, ascending, at most max, each counted as asked
    size_t due(uint64_t now_ms, uint64_t retry_ms, uint16_t* out, size_t max);
    size_t size() const { return m_count; }
    uint32_t ssrc() const { return m_ssrc; }

private:
    struct entry {
        uint16_t seq;
        uint8_t tries;
        uint64_t first;
        uint64_t last;
    };
    void remove(size_t i);
    entry m_list[kMax]{};
    size_t m_count{0};
    bool m_started{false};
    uint32_t m_ssrc{0};
    uint16_t m_highest{0};
};

// Receiver reports are due 870 ms after the previous cycle (1000 ms / 1.15),
// so a 1 s report interval survives a little jitter in packet arrival.
bool report_due(uint64_t now_ms, uint64_t last_ms, uint16_t interval_ms);

// RFC 4571 framing: a 2-byte big-endian length before each packet.
class tcp_framer {
public:
    static constexpr size_t kDefaultCapacity = 1500;

    tcp_framer() = default;
    ~tcp_framer() { release(); }
    tcp_framer(const tcp_framer&) = delete;
    tcp_framer& operator=(const tcp_framer&) = delete;

    // The next whole packet of the ring, copied into the frame buffer and
    // dropped from the ring: 1 with data/length set, 0 when more bytes are
    // needed, kNoMemory (1005) when the first buffer cannot be had. Zero
    // lengths are skipped; a frame that cannot be buffered is dropped. The
    // buffer grows only to frames already received whole.
    int next(ring_buffer& in, uint8_t*& data, size_t& length);
    size_t capacity() const { return m_capacity; }
    void release();

    // one frame of the packet (2 + length bytes) into out, which holds that
    // many; false when the length does not fit in 16 bits
    static bool frame(const uint8_t* packet, size_t length, uint8_t* out);

private:
    uint8_t* m_data{nullptr};
    size_t m_capacity{0};
};

}  // namespace rtc_packet
