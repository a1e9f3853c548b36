/*
 * Counts the accepted packets of a stream by sequence number, time and layer, and turns the counts
 * into rates, a score and RTCP receiver reports. ReceivePacket is the entry: it checks the
 * sequence number first, and only a packet that passes reaches the jitter estimate, the layer
 * counters and the stream total. ReceiveRtcpSenderReport stores the times that later receiver
 * reports echo, and closes a scoring interval. Scores and reports both compare the packets
 * expected from sequence numbers with those counted, but each keeps its own previous totals, so
 * running one does not shorten the other's interval.
 */
#include "rtp/rtp_stats.h"

#include <time.h>

#include <cmath>
#include <cstring>
#include <new>

#include "rtp/rtp_extension.h"

namespace Ferrolite {

// The realtime clock can be stepped by the system, so a later reading may be smaller than an
// earlier one.
uint64_t rtp_now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// ---------------------------------------------------------------------------
// RateCalculator

RateCalculator::RateCalculator(size_t window_ms, float scale, uint16_t items)
    : m_windowSize(window_ms), m_scale(scale), m_items(items), m_itemSize(items ? window_ms / items : 1) {
    // A window shorter than the item count divides to 0, and then no packet could join an open
    // bucket; 1 ms lets packets of the same millisecond share one.
    if (m_itemSize < 1) m_itemSize = 1;
    m_buffer.resize(items);
}

// Empties the window only: m_bytes is a lifetime total and stays.
void RateCalculator::clear() {
    for (bucket& b : m_buffer) b = bucket{};
    m_newestIndex = -1;
    m_oldestIndex = -1;
    m_newestTime = 0;
    m_oldestTime = 0;
    m_total = 0;
    m_lastRate = 0;
    m_lastTime = 0;
}

// Drops the buckets that began at or before now - window. With a 2500 ms window and now = 10000, a
// bucket begun at 7500 goes and one begun at 7501 stays. The first test also keeps the unsigned
// subtraction from wrapping.
void RateCalculator::remove_old(uint64_t now) {
    if (m_newestIndex < 0 || now < m_windowSize) return;
    uint64_t t = now - m_windowSize;
    // If even the newest bucket is too old, the whole ring is, so it is reset without walking it.
    if (t >= m_newestTime) {
        clear();
        return;
    }
    if (t < m_oldestTime) return;
    while (m_oldestIndex != m_newestIndex && m_oldestTime <= t) {
        m_total -= m_buffer[m_oldestIndex].count;
        m_buffer[m_oldestIndex] = bucket{};
        m_oldestIndex = (m_oldestIndex + 1) % m_items;
        m_oldestTime = m_buffer[m_oldestIndex].time;
    }
}

void RateCalculator::Update(size_t bytes, uint64_t now) {
    // A time before the oldest bucket is ignored entirely, lifetime bytes included. The m_items
    // test must come first, because the ring index below is taken modulo m_items.
    if (m_items == 0 || now < m_oldestTime) return;
    m_bytes += bytes;
    remove_old(now);
    // A bucket is open for m_itemSize ms from its first packet, not on a fixed grid: with 25 ms
    // items, one begun at 1010 takes packets up to 1034, and 1035 begins the next.
    if (m_newestIndex >= 0 && now - m_newestTime < m_itemSize) {
        m_buffer[m_newestIndex].count += bytes;
        m_total += bytes;
    } else {
        int32_t next = m_newestIndex < 0 ? 0 : (m_newestIndex + 1) % m_items;
        // a full ring would overwrite a bucket still counted
        if (next == m_oldestIndex && m_newestIndex >= 0) {
            // Reached when the buckets together span less than the window, as with 250 ms in 100
            // items: 2 ms each, 200 ms in all. The oldest count leaves m_total before its slot is
            // reused.
            m_total -= m_buffer[m_oldestIndex].count;
            m_oldestIndex = (m_oldestIndex + 1) % m_items;
            m_oldestTime = m_buffer[m_oldestIndex].time;
        }
        m_newestIndex = next;
        m_buffer[next] = bucket{bytes, now};
        m_newestTime = now;
        m_total += bytes;
    }
    if (m_oldestIndex == -1) {
        m_oldestIndex = m_newestIndex;
        m_oldestTime = now;
    }
    // Drops the cached rate, so that a GetRate in this same millisecond sees the new bytes.
    m_lastRate = 0;
    m_lastTime = 0;
}

uint32_t RateCalculator::GetRate(uint64_t now) {
    if (now == m_lastTime) return m_lastRate;
    remove_old(now);
    // With the default scale of 8000, bytes in the window become bits per second: 2500 bytes in
    // 2500 ms give 2500 * 3.2 = 8000. The 0.5 added below rounds to the nearest integer.
    float scale = m_windowSize ? m_scale / static_cast<float>(m_windowSize) : 0.0f;
    m_lastRate = static_cast<uint32_t>(std::trunc(static_cast<float>(m_total) * scale + 0.5f));
    m_lastTime = now;
    return m_lastRate;
}

void RtpDataCounter::Update(rtp_package_t* pkt, uint64_t now_ms) {
    ++packets;
    rate.Update(size_t(pkt->length) + kRtpHeaderSize, now_ms);
}

// ---------------------------------------------------------------------------
// TransmissionCounter

RTPStreamRecv::TransmissionCounter::TransmissionCounter(uint8_t spatial, uint8_t temporal, size_t window_ms) {
    // At least one layer of each kind must exist: Update clamps to size() - 1, which would wrap on
    // an empty vector.
    if (spatial == 0) spatial = 1;
    if (temporal == 0) temporal = 1;
    m_layers.resize(spatial);
    for (auto& s : m_layers) s.assign(temporal, RtpDataCounter(window_ms));
}

// Finds the packet's layer with the codec's own payload parser and counts it there. A packet
// without payload or with an unlisted codec returns 1 and enters no layer, though ReceivePacket
// still adds it to the stream total.
int RTPStreamRecv::TransmissionCounter::Update(RtpCodecMimeType& codec, rtp_package_t* pkt, uint64_t now) {
    if (init_rtp_payload(pkt) == kRtpNoPayload) return 1;
    const uint8_t* payload = rtp_payload(pkt);
    size_t len = rtp_payload_size(pkt);
    size_t spatial = 0, temporal = 0;
    bool key = false;
    switch (codec.subtype) {
    case RtpCodecMimeType::kOpus: {
        opus_payloadDescriptor d;
        opus_payload(payload, len, &d);
        break;
    }
    case RtpCodecMimeType::kVP8: {
        vp8_payloadDescriptor d;
        vp8_payload(payload, len, &d);
        temporal = d.has_tid ? (d.tid & 3) : 0;
        key = d.IsKeyFrame();
        break;
    }
    case RtpCodecMimeType::kVP9: {
        vp9_payloadDescriptor d;
        vp9_payload(payload, len, &d);
        spatial = d.GetSpatialLayer();
        // Layer numbers come from the packet, so one above the configured range is counted in the
        // highest layer instead of indexing past the vector.
        if (spatial > m_layers.size() - 1) spatial = m_layers.size() - 1;
        temporal = d.GetTemporalLayer();
        key = d.IsKeyFrame();
        break;
    }
    case RtpCodecMimeType::kH264: {
        h264_payloadDescriptor d;
        h264_payload(pkt, &d);
        temporal = d.GetTemporalLayer();
        key = d.IsKeyFrame();
        break;
    }
    default:
        return 1;
    }
    auto& layer = m_layers[spatial];
    if (temporal > layer.size() - 1) temporal = layer.size() - 1;
    layer[temporal].Update(pkt, now);
    return key ? 0 : 1;
}

uint32_t RTPStreamRecv::TransmissionCounter::GetBitrate(uint64_t now) {
    uint32_t sum = 0;
    for (auto& s : m_layers)
        for (auto& c : s) sum += c.rate.GetRate(now);
    return sum;
}

// Rate needed to receive the given layer: all temporal layers of the lower spatial layers, plus
// this spatial layer up to the temporal one. For (1, 1) that is layer 0 in full, 1/0 and 1/1. It
// is 0 when the layer itself is idle, even if lower ones carry data.
uint32_t RTPStreamRecv::TransmissionCounter::GetBitrate(uint64_t now, uint8_t spatial, uint8_t temporal) {
    if (spatial >= m_layers.size() || temporal >= m_layers[spatial].size()) return 0;
    if (m_layers[spatial][temporal].rate.GetRate(now) == 0) return 0;
    uint32_t sum = 0;
    for (size_t s = 0; s < spatial; ++s)
        for (auto& c : m_layers[s]) sum += c.rate.GetRate(now);
    for (size_t t = 0; t <= temporal; ++t) sum += m_layers[spatial][t].rate.GetRate(now);
    return sum;
}

uint32_t RTPStreamRecv::TransmissionCounter::GetSpatialLayerBitrate(uint64_t now, uint8_t spatial) {
    if (spatial >= m_layers.size()) return 0;
    uint32_t sum = 0;
    for (auto& c : m_layers[spatial]) sum += c.rate.GetRate(now);
    return sum;
}

uint32_t RTPStreamRecv::TransmissionCounter::GetLayerBitrate(uint64_t now, uint8_t spatial, uint8_t temporal) {
    if (spatial >= m_layers.size() || temporal >= m_layers[spatial].size()) return 0;
    return m_layers[spatial][temporal].rate.GetRate(now);
}

size_t RTPStreamRecv::TransmissionCounter::GetPacketCount() const {
    size_t n = 0;
    for (auto& s : m_layers)
        for (auto& c : s) n += c.packets;
    return n;
}

size_t RTPStreamRecv::TransmissionCounter::GetBytes() const {
    size_t n = 0;
    for (auto& s : m_layers)
        for (auto& c : s) n += c.rate.GetBytes();
    return n;
}

// ---------------------------------------------------------------------------
// RTPStreamRecv

RTPStreamRecv::RTPStreamRecv(const Params& params) : RTPStreamRecv(params, rtp_now_ms()) {}

RTPStreamRecv::RTPStreamRecv(const Params& params, uint64_t now_ms)
    : m_params(params),
      m_activeSince(now_ms),
      m_transmission(params.spatial_layers, params.temporal_layers, params.window_ms),
      m_media(2500) {}

void RTPStreamRecv::InitSeq(uint16_t seq, uint32_t timestamp, uint64_t now_ms) {
    m_baseSeq = seq;
    m_maxSeq = seq;
    // No 16-bit sequence number equals 65537, so no jump is pending.
    m_badSeq = 65537;
    m_maxPacketTs = timestamp;
    m_maxPacketMs = now_ms;
}

// Sorts a packet by its distance ahead of the highest number, modulo 65536. Less than 3000 moves
// the maximum on; more than 64036, that is fewer than 1500 behind, is accepted without moving it;
// anything between is a jump and is refused at first.
bool RTPStreamRecv::UpdateSeq(uint16_t seq, uint32_t timestamp, uint64_t now_ms) {
    uint16_t d = static_cast<uint16_t>(seq - m_maxSeq);
    if (d < 3000) {
        // A smaller number that is still ahead means a wrap: from 65534 to 2 the distance is 4,
        // and one cycle is added.
        if (seq < m_maxSeq) m_cycles += 65536;
        m_maxSeq = seq;
        return true;
    }
    if (d <= 65536 - 1500) {
        // Two consecutive numbers confirm a jump. With the maximum at 100, 40000 is refused and
        // 40001 awaited; if that is the next jump to arrive, tracking restarts from it.
        if (seq == m_badSeq) {
            InitSeq(seq, timestamp, now_ms);
            return true;
        }
        m_badSeq = static_cast<uint16_t>(seq + 1);
        ++m_discarded;
        return false;
    }
    return true;  // duplicate or late
}

// Smooths the change in transit time between packets, in RTP clock units, with a gain of 1/16. At
// 90000 Hz, packets 33 ms apart with timestamps 3000 apart differ by |2970 - 3000| = 30, which
// lifts a jitter of 0 to 1.875. The first packet only sets the reference.
void RTPStreamRecv::CalculateJitter(uint32_t rtp_timestamp, uint64_t now_ms) {
    if (m_params.clock_rate == 0) return;
    uint32_t arrival = static_cast<uint32_t>(now_ms * m_params.clock_rate / 1000);
    int32_t transit = static_cast<int32_t>(arrival - rtp_timestamp);
    if (m_hasTransit) {
        int64_t d = int64_t(transit) - int64_t(m_transit);
        if (d < 0) d = -d;
        m_jitter += (static_cast<double>(d) - m_jitter) / 16.0;
    }
    m_transit = transit;
    m_hasTransit = true;
}

// Returns false for a bad size or a refused sequence number, leaving key_frame untouched and the
// packet out of every rate and packet count.
bool RTPStreamRecv::ReceivePacket(char* data, size_t length, bool& key_frame, uint64_t now_ms) {
    if (!data || length < kRtpHeaderSize || length > kRtpMaxPacket) return false;
    rtp_package_t pkt;
    pkt.thread = kRtpNoPool;
    uint32_t ts = init_rtp_packet(data, length, &pkt);
    uint16_t seq = rtp_seq(&pkt);
    if (!m_started) {
        // the first packet starts the run; taking it as max - 1 would count
        // a wrap when it carries 0
        InitSeq(seq, ts, now_ms);
        m_started = true;
    } else if (!UpdateSeq(seq, ts, now_ms)) {
        return false;
    }
    // The signed difference keeps the order across a timestamp wrap: 0x00000100 counts as 512
    // after 0xFFFFFF00.
    if (static_cast<int32_t>(ts - m_maxPacketTs) > 0) {
        m_maxPacketTs = ts;
        m_maxPacketMs = now_ms;
    }
    CalculateJitter(ts, now_ms);
    key_frame = m_transmission.Update(m_params.mime, &pkt, now_ms) == 0;
    m_media.Update(&pkt, now_ms);
    return true;
}

void RTPStreamRecv::ReceiveRtcpSenderReport(char* data, size_t length, uint64_t now_ms) {
    // the sender info ends at byte 28
    if (!data || length < 28) return;
    rtcp_package_t pkt;
    if (init_rtcp_packet(data, length, &pkt) != 0) return;
    uint32_t sec = rd32(pkt.data + 8);
    uint32_t frac = rd32(pkt.data + 12);
    uint32_t rtp = rd32(pkt.data + 16);
    m_lastSrReceived = now_ms;
    // The middle 32 bits of the NTP time, the form a receiver report echoes: seconds 0x83AA7E80
    // with fraction 0x80000000 give 0x7E808000.
    m_lastSrTimestamp = (sec << 16) | (frac >> 16);
    // The fraction counts 1/2^32 of a second, so 0x80000000 adds 500 ms. The result counts from
    // the NTP epoch of 1900, unlike rtp_now_ms.
    m_lastSrNtpMs = uint64_t(sec) * 1000 + static_cast<uint64_t>(std::llround(double(frac) * 1000.0 / 4294967296.0));
    m_lastSrRtp = rtp;
    UpdateScore(now_ms, true);
}

// Scores the interval since the previous call. Nothing newly expected gives 10, and packets
// expected with none received give 0.
void RTPStreamRecv::UpdateScore(uint64_t now_ms, bool) {
    int64_t total = int64_t(m_cycles) + m_maxSeq - int64_t(m_baseSeq) + 1;
    int64_t expected = total - int64_t(m_expectedPriorScore);
    m_expectedPriorScore = static_cast<uint32_t>(total);
    int64_t received = int64_t(m_media.packets) - int64_t(m_receivedPriorScore);
    m_receivedPriorScore = static_cast<uint32_t>(m_media.packets);
    if (expected <= 0) {
        AddScore(10, now_ms);
        return;
    }
    if (received <= 0) {
        AddScore(0, now_ms);
        return;
    }
    int64_t lost = expected > received ? expected - received : 0;
    // Loss is set against the packets received and the fourth power makes it weigh heavily: 90 of
    // 100 gives (80/90)^4 * 10 = 6.2, so 6, and half lost already gives 0.
    double ratio = double(received - (lost < received ? lost : received)) / double(received);
    AddScore(static_cast<uint8_t>(std::lround(std::pow(ratio, 4) * 10.0)), now_ms);
}

// Averages the last 24 scores, weighted 1, 2, 3 and so on from the oldest, so recent ones count
// more: 10, 10, 4 give (10 + 20 + 12) / 6 = 7. Leaving score 0 restarts the active time.
void RTPStreamRecv::AddScore(uint8_t score, uint64_t now_ms) {
    if (m_scores.size() >= 24) m_scores.erase(m_scores.begin());
    m_scores.push_back(score);
    uint64_t sum = 0, weights = 0;
    for (size_t i = 0; i < m_scores.size(); ++i) {
        sum += uint64_t(i + 1) * m_scores[i];
        weights += i + 1;
    }
    uint8_t prev = m_score;
    m_score = static_cast<uint8_t>(std::lround(double(sum) / double(weights)));
    if (prev == 0 && m_score != 0) m_activeSince = now_ms;
}

// Sets the score directly and forgets the history, so the next AddScore averages its own value
// alone.
void RTPStreamRecv::ResetScore(uint8_t score, bool) {
    m_scores.clear();
    if (m_score == 0 && score != 0) m_activeSince = rtp_now_ms();
    m_score = score;
}

// The caller owns the returned report. It is null before the first accepted packet or when
// allocation fails. Each call closes a loss interval, so calling it just to look changes the next
// fraction.
ReceiverReport* RTPStreamRecv::GetRtcpReceiverReport(uint64_t now_ms) {
    if (!m_started) return nullptr;
    ReceiverReport* r = new (std::nothrow) ReceiverReport();
    if (!r) return nullptr;
    int64_t total = int64_t(m_cycles) + m_maxSeq - int64_t(m_baseSeq) + 1;
    int64_t packets = static_cast<int64_t>(m_media.packets);
    // Duplicates count as received and can push packets above total; the loss is then held at 0.
    int32_t lost = total > packets ? static_cast<int32_t>(total - packets) : 0;

    int64_t ie = total - int64_t(m_expectedPriorRr);
    int64_t ir = packets - int64_t(m_receivedPriorRr);
    m_expectedPriorRr = static_cast<uint32_t>(total);
    m_receivedPriorRr = static_cast<uint32_t>(packets);
    int64_t il = ie - ir;
    uint8_t fraction = 0;
    if (il > 0 && ie > 0) {
        // all lost is 256/256, which the 8-bit field cannot hold
        long f = std::lround(double(il) * 256.0 / double(ie));
        fraction = static_cast<uint8_t>(f > 255 ? 255 : f);
    }
    m_fractionLost = fraction;
    m_reportedLost += lost - m_packetsLost;
    m_packetsLost = lost;

    // The field is a signed 24-bit number, so 0x7FFFFF is its largest value; the bytes go in high
    // byte first.
    int32_t cum = m_reportedLost < 0 ? 0 : (m_reportedLost > 0x7FFFFF ? 0x7FFFFF : m_reportedLost);
    r->ssrc = m_params.ssrc;
    r->fraction_lost = fraction;
    r->lost[0] = static_cast<uint8_t>(cum >> 16);
    r->lost[1] = static_cast<uint8_t>(cum >> 8);
    r->lost[2] = static_cast<uint8_t>(cum);
    r->last_seq = m_cycles + m_maxSeq;
    r->jitter = static_cast<uint32_t>(m_jitter);
    if (m_lastSrReceived) {
        uint64_t delay = now_ms > m_lastSrReceived ? now_ms - m_lastSrReceived : 0;
        r->lsr = m_lastSrTimestamp;
        // Delay in 1/65536 s: 2500 ms is 2 << 16 plus 500 * 65536 / 1000 = 32768, so 0x28000.
        r->dlsr = static_cast<uint32_t>(((delay / 1000) << 16) | ((delay % 1000) * 65536 / 1000));
    }
    return r;
}

}  // namespace Ferrolite
