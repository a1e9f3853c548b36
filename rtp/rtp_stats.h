/*
 * Layers its counters from small to large: RateCalculator measures bytes over a sliding window,
 * RtpDataCounter adds a packet count to one, and TransmissionCounter keeps a grid of these by
 * spatial and temporal layer. RTPStreamRecv owns one grid and one further counter for the whole
 * stream, and feeds both from ReceivePacket. Methods that need a time come with an overload that
 * reads the wall clock; a caller passing its own times should keep to one clock for a stream,
 * since windows, jitter and report delays are differences between them.
 */
#pragma once
// Receive statistics of one remote RTP stream: RFC 3550 sequence tracking,
// jitter, per-layer rates, a 0-10 quality score and the receiver reports.
// No lock: the transport calls it on the thread that receives the stream.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtp/rtcp_packet.h"
#include "rtp/rtp_packet.h"

namespace Ferrolite {

// wall-clock milliseconds
uint64_t rtp_now_ms();

// Sliding-window rate over a ring of time buckets, so old bytes leave in bucket-sized steps and
// memory stays fixed whatever the packet rate.
class RateCalculator {
public:
    static constexpr size_t DefaultWindowSize = 1000;
    // 8 bits a byte times 1000 ms a second; divided by the window length it turns a byte sum into
    // bits per second.
    static constexpr float DefaultBpsScale = 8000.0f;
    static constexpr uint16_t DefaultWindowItems = 100;

    explicit RateCalculator(size_t window_ms = DefaultWindowSize, float scale = DefaultBpsScale,
                            uint16_t items = DefaultWindowItems);

    void Update(size_t bytes, uint64_t now_ms);
    uint32_t GetRate(uint64_t now_ms);
    // Bytes over the whole lifetime, not just the window.
    size_t GetBytes() const { return m_bytes; }

private:
    struct bucket {
        size_t count = 0;
        // Time of the packet that opened the bucket.
        uint64_t time = 0;
    };
    void remove_old(uint64_t now_ms);
    void clear();

    size_t m_windowSize;
    float m_scale;
    uint16_t m_items;
    size_t m_itemSize;
    std::vector<bucket> m_buffer;
    uint64_t m_newestTime{0};
    // -1 while the window is empty; the live buckets run from m_oldestIndex to here, wrapping at
    // m_items.
    int32_t m_newestIndex{-1};
    uint64_t m_oldestTime{0};
    int32_t m_oldestIndex{-1};
    // Sum of the live buckets, kept up to date so that GetRate need not add them up.
    size_t m_total{0};
    size_t m_bytes{0};
    uint32_t m_lastRate{0};
    // Time m_lastRate was computed for; Update sets it to 0 to force a new computation.
    uint64_t m_lastTime{0};
};

struct RtpDataCounter {
    explicit RtpDataCounter(size_t window_ms = 2500) : rate(window_ms) {}
    void Update(rtp_package_t* pkt) { Update(pkt, rtp_now_ms()); }
    void Update(rtp_package_t* pkt, uint64_t now_ms);

    size_t packets{0};
    RateCalculator rate;
};

struct RtpCodecMimeType {
    static constexpr uint8_t kAudio = 0;
    static constexpr uint8_t kVideo = 1;
    static constexpr uint16_t kOpus = 100;
    static constexpr uint16_t kVP8 = 200;
    static constexpr uint16_t kVP9 = 201;
    static constexpr uint16_t kH264 = 202;

    uint8_t kind{0};
    uint16_t subtype{0};
};

class RTPStreamRecv {
public:
    // Packet and byte counts for each layer. The number of layers is fixed at construction, and
    // higher layer numbers are counted in the last one.
    class TransmissionCounter {
    public:
        TransmissionCounter(uint8_t spatial, uint8_t temporal, size_t window_ms);
        // 0 when the packet begins a key frame, else 1
        int Update(RtpCodecMimeType& codec, rtp_package_t* pkt) { return Update(codec, pkt, rtp_now_ms()); }
        int Update(RtpCodecMimeType& codec, rtp_package_t* pkt, uint64_t now_ms);
        uint32_t GetBitrate(uint64_t now);
        uint32_t GetBitrate(uint64_t now, uint8_t spatial, uint8_t temporal);
        uint32_t GetSpatialLayerBitrate(uint64_t now, uint8_t spatial);
        uint32_t GetLayerBitrate(uint64_t now, uint8_t spatial, uint8_t temporal);
        size_t GetPacketCount() const;
        size_t GetBytes() const;

    private:
        // Indexed [spatial][temporal]; neither level is ever empty.
        std::vector<std::vector<RtpDataCounter>> m_layers;
    };

    struct Params {
        uint32_t ssrc{0};
        RtpCodecMimeType mime;
        uint32_t clock_rate{0};  // 0: no jitter
        uint8_t spatial_layers{1};
        uint8_t temporal_layers{1};
        size_t window_ms{2500};
    };

    explicit RTPStreamRecv(const Params& params);
    explicit RTPStreamRecv(const Params& params, uint64_t now_ms);

    bool ReceivePacket(char* data, size_t length, bool& key_frame) {
        return ReceivePacket(data, length, key_frame, rtp_now_ms());
    }
    bool ReceivePacket(char* data, size_t length, bool& key_frame, uint64_t now_ms);
    bool ReceiveRtxPacket(rtp_package_t*) { return false; }
    void ReceiveRtcpSenderReport(char* data, size_t length) { ReceiveRtcpSenderReport(data, length, rtp_now_ms()); }
    void ReceiveRtcpSenderReport(char* data, size_t length, uint64_t now_ms);
    ReceiverReport* GetRtcpReceiverReport() { return GetRtcpReceiverReport(rtp_now_ms()); }
    ReceiverReport* GetRtcpReceiverReport(uint64_t now_ms);
    ReceiverReport* GetRtxRtcpReceiverReport() { return nullptr; }

    void UpdateScore() { UpdateScore(rtp_now_ms(), true); }
    // Adds a given score to the history. The one-argument form takes a score, while the private
    // two-argument form takes a time and computes the score from loss.
    void UpdateScore(uint8_t score) { AddScore(score, rtp_now_ms()); }
    void ResetScore(uint8_t score, bool notify);
    void CalculateJitter(uint32_t rtp_timestamp, uint64_t now_ms);
    // False means the packet belongs to an unconfirmed jump and must not be counted.
    bool UpdateSeq(uint16_t seq, uint32_t timestamp, uint64_t now_ms);

    uint8_t GetScore() const { return m_score; }
    size_t GetScoreCount() const { return m_scores.size(); }
    // Highest sequence number with its wraps: after one wrap, number 5 reads 65541.
    uint32_t GetExtendedMaxSeq() const { return m_cycles + m_maxSeq; }
    size_t GetPacketsDiscarded() const { return m_discarded; }
    double GetJitter() const { return m_jitter; }
    uint64_t GetActiveSince() const { return m_activeSince; }
    uint64_t GetLastSrNtpMs() const { return m_lastSrNtpMs; }
    uint32_t GetLastSrRtpTimestamp() const { return m_lastSrRtp; }
    size_t GetPacketCount() const { return m_media.packets; }
    TransmissionCounter& GetTransmissionCounter() { return m_transmission; }

private:
    void UpdateScore(uint64_t now_ms, bool);
    void AddScore(uint8_t score, uint64_t now_ms);
    void InitSeq(uint16_t seq, uint32_t timestamp, uint64_t now_ms);

    Params m_params;
    uint16_t m_maxSeq{0};
    // Wraps of the sequence number times 65536, ready to be added to m_maxSeq.
    uint32_t m_cycles{0};
    uint32_t m_baseSeq{0};
    // Number that would confirm a jump. It is wider than 16 bits so that 65537 can mean none.
    uint32_t m_badSeq{65537};
    uint32_t m_maxPacketTs{0};
    uint64_t m_maxPacketMs{0};
    int32_t m_packetsLost{0};
    uint8_t m_fractionLost{0};
    size_t m_discarded{0};
    uint64_t m_lastSrNtpMs{0};
    uint32_t m_lastSrRtp{0};
    uint8_t m_score{10};
    // Oldest first, at most 24; the position sets the weight.
    std::vector<uint8_t> m_scores;
    bool m_started{false};
    uint64_t m_activeSince{0};
    // Totals at the last receiver report; the Score pair below does the same for the last score,
    // so the two intervals stay independent.
    uint32_t m_expectedPriorRr{0};
    uint32_t m_expectedPriorScore{0};
    uint32_t m_receivedPriorRr{0};
    uint32_t m_receivedPriorScore{0};
    uint32_t m_lastSrTimestamp{0};
    // 0 until a sender report arrives; receiver reports carry its echo and delay only after that.
    uint64_t m_lastSrReceived{0};
    int32_t m_transit{0};
    bool m_hasTransit{false};
    double m_jitter{0};
    int32_t m_reportedLost{0};
    TransmissionCounter m_transmission;
    // Counts every accepted packet, also those that m_transmission cannot place in a layer, so
    // loss is computed from this one.
    RtpDataCounter m_media;
};

}  // namespace Ferrolite
