/*
 * Sorts, reads and rewrites RTP and RTCP bytes in place or into caller buffers, and keeps the
 * small per-stream tables that loss recovery, key frame replay and TCP framing need. Incoming
 * bytes are classified first, then walked, remapped or measured by functions that check each
 * length before reading past the fixed header. nack_list finds gaps in arriving sequence numbers
 * and write_nack packs them; in the other direction read_nack unpacks a request that resend_map
 * and send_history can serve. Nothing here takes a lock, so callers must serialize the use of each
 * object.
 */
#include "rtc/rtc_packet.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/result.h"

namespace rtc_packet {

// STUN has a 20-byte header with the magic cookie 0x2112A442 at offset 4, which tells it from
// other traffic on the same port.
bool is_stun(const uint8_t* data, size_t length) {
    return length >= 20 && data[0] <= 2 && data[4] == 0x21 && data[5] == 0x12 && data[6] == 0xA4 && data[7] == 0x42;
}

kind classify(const uint8_t* data, size_t length) {
    if (!data) return kind::other;
    if (is_stun(data, length)) return kind::stun;
    // RTCP and RTP share the first-byte range, so RTCP is tested first by its second byte. Type
    // 200 is RTCP, while RTP payload type 96 with the marker gives 224 and falls through to the
    // RTP test.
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
        // The length field counts 32-bit words less one, so 6 means 28 bytes. The size is taken
        // before the callback runs, so a callback that edits the header does not derail the walk.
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
    // The marker bit survives and the low seven bits are replaced: 0xE0 with payload type 111
    // becomes 0xEF. Sequence number and timestamp stay as they came.
    out[1] = static_cast<uint8_t>((in[1] & 0x80) | (payload_type & 0x7F));
    out[8] = static_cast<uint8_t>(ssrc >> 24);
    out[9] = static_cast<uint8_t>(ssrc >> 16);
    out[10] = static_cast<uint8_t>(ssrc >> 8);
    out[11] = static_cast<uint8_t>(ssrc);
    return true;
}

// Renumbers header extensions in place and returns the new packet length, or -1 when the block is
// malformed. Elements whose id maps to 0 are dropped. A -1 found midway can leave earlier elements
// already rewritten, so the packet should not be used after it.
int map_extensions(uint8_t* data, int length, const ext_map& map) {
    if (!data || length < 12) return -1;
    const size_t len = static_cast<size_t>(length);
    if (!(data[0] & 0x10)) return length;
    const size_t at = 12 + 4u * (data[0] & 0x0F);  // extension header
    if (at + 4 > len) return -1;
    const uint16_t profile = static_cast<uint16_t>((data[at] << 8) | data[at + 1]);
    const size_t words = static_cast<size_t>((data[at + 2] << 8) | data[at + 3]);
    const size_t begin = at + 4, end = begin + 4 * words;
    if (end > len) return -1;
    const bool one = profile == 0xBEDE;
    const bool two = (profile & 0xFFF0) == 0x1000;
    if (!one && !two) return length;  // not ours to read
    // r reads and w writes over the same block. Skipped padding and dropped elements only widen
    // the gap, so w cannot overtake r and unread bytes stay intact.
    size_t r = begin, w = begin;
    while (r < end) {
        const uint8_t b = data[r];
        if (b == 0) {  // padding
            ++r;
            continue;
        }
        uint8_t id;
        size_t size, head;
        if (one) {
            id = static_cast<uint8_t>(b >> 4);
            if (id == 15) break;  // reserved: the rest is not to be read
            size = static_cast<size_t>(b & 0x0F) + 1;
            head = 1;
        } else {
            if (r + 2 > end) return -1;
            id = b;
            size = data[r + 1];
            head = 2;
        }
        if (r + head + size > end) return -1;
        const uint8_t to = map.to[id];
        // The one-byte form has four bits for the id and reserves 15, so a target id of 15 or more
        // cannot be written there and the element is dropped.
        if (to != 0 && (!one || to < 15)) {
            memmove(data + w, data + r, head + size);
            if (one)
                data[w] = static_cast<uint8_t>((to << 4) | (b & 0x0F));
            else
                data[w] = to;
            w += head + size;
        }
        r += head + size;
    }
    size_t payload_at = end;
    if (w == begin) {
        // nothing left: no block at all
        data[0] = static_cast<uint8_t>(data[0] & ~0x10);
        // Moving w back to the extension header removes its four bytes as well, matching the
        // cleared X bit.
        w = at;
    } else {
        while ((w - begin) % 4) data[w++] = 0;
        // The block length is in whole words, hence the zero padding. If 5 bytes of a 12-byte
        // block survive, they are padded to 8, the field becomes 2, and the payload moves down by
        // 4.
        const size_t nwords = (w - begin) / 4;
        data[at + 2] = static_cast<uint8_t>(nwords >> 8);
        data[at + 3] = static_cast<uint8_t>(nwords);
    }
    if (w != payload_at) memmove(data + w, data + payload_at, len - payload_at);
    return static_cast<int>(len - (payload_at - w));
}

// Collects id and URI pairs, skipping lines that do not parse. "a=extmap:3/recvonly urn:x" yields
// 3 and "urn:x"; text after the URI is ignored.
void parse_extmap(const std::string& lines, std::deque<std::pair<uint8_t, std::string>>& out) {
    out.clear();
    size_t at = 0;
    while (at < lines.size()) {
        size_t end = lines.find('\n', at);
        if (end == std::string::npos) end = lines.size();
        std::string line = lines.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        const size_t key = line.find("extmap:");
        if (key == std::string::npos) continue;
        size_t p = key + 7;
        unsigned id = 0;
        size_t digits = 0;
        // Stopping after four digits keeps id from overflowing: "12345" is read as 1234 and then
        // rejected for exceeding 255.
        while (p < line.size() && line[p] >= '0' && line[p] <= '9' && digits < 4) {
            id = id * 10 + static_cast<unsigned>(line[p] - '0');
            ++p;
            ++digits;
        }
        if (digits == 0 || id == 0 || id > 255) continue;
        while (p < line.size() && line[p] != ' ') ++p;  // "/direction"
        while (p < line.size() && line[p] == ' ') ++p;
        const size_t uri_end = line.find(' ', p);
        std::string uri = line.substr(p, uri_end == std::string::npos ? std::string::npos : uri_end - p);
        if (uri.empty()) continue;
        out.emplace_back(static_cast<uint8_t>(id), std::move(uri));
    }
}

// Pairs ids by equal URI. If the sender uses 3 and the receiver 5 for the same URI, to[3] becomes
// 5. If receiver_other gives 5 to a different URI, to[3] stays 0 and map_extensions drops the
// element.
void build_ext_map(const std::deque<std::pair<uint8_t, std::string>>& sender,
                   const std::deque<std::pair<uint8_t, std::string>>& receiver,
                   const std::deque<std::pair<uint8_t, std::string>>& receiver_other, ext_map& map) {
    map = ext_map{};
    for (const auto& s : sender) {
        for (const auto& r : receiver) {
            if (r.second != s.second) continue;
            bool ambiguous = false;
            for (const auto& o : receiver_other)
                if (o.first == r.first && o.second != r.second) ambiguous = true;
            if (!ambiguous) map.to[s.first] = r.first;
            break;
        }
    }
}

// Expands a generic NACK into sequence numbers, up to max; the rest are left out. A result of 0
// also covers malformed input, and media_ssrc is then not set.
size_t read_nack(const uint8_t* p, size_t length, uint32_t& media_ssrc, uint16_t* seqs, size_t max) {
    if (!p || length < 16 || (p[0] & 0xC0) != 0x80 || p[1] != kRtcpRtpfb || (p[0] & 0x1F) != 1) return 0;
    const size_t size = 4 * (static_cast<size_t>((p[2] << 8) | p[3]) + 1);
    if (size > length || size < 16) return 0;
    media_ssrc = (uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | uint32_t(p[11]);
    size_t n = 0;
    for (size_t at = 12; at + 4 <= size; at += 4) {
        const uint16_t pid = static_cast<uint16_t>((p[at] << 8) | p[at + 1]);
        const uint16_t blp = static_cast<uint16_t>((p[at + 2] << 8) | p[at + 3]);
        if (n < max) seqs[n++] = pid;
        // Bit k of the mask stands for pid + k + 1, modulo 65536. A pid of 100 with mask 0x0005
        // asks for 100, 101 and 103.
        for (int bit = 0; bit < 16; ++bit)
            if ((blp >> bit) & 1)
                if (n < max) seqs[n++] = static_cast<uint16_t>(pid + bit + 1);
    }
    return n;
}

// Packs ascending sequence numbers into as few entries as the 16-bit mask allows. For 100, 101,
// 103 and 120 the first entry is 100 with mask 0x0005; 120 lies 20 away and opens a second, giving
// 20 bytes.
size_t write_nack(uint32_t sender_ssrc, uint32_t media_ssrc, const uint16_t* seqs, size_t n, uint8_t* out,
                  size_t room) {
    if (!out || !n) return 0;
    size_t at = 12;
    for (size_t i = 0; i < n;) {
        // n is at least 1, so this check runs before any write, and by starting at 12 it covers
        // the fixed header that is filled in last.
        if (at + 4 > room) return 0;
        const uint16_t pid = seqs[i++];
        uint16_t blp = 0;
        while (i < n) {
            // The 16-bit difference survives wrap: 0 after 65535 is 1 away. Repeats give 0 and are
            // skipped.
            const uint16_t d = static_cast<uint16_t>(seqs[i] - pid);
            if (d == 0) {
                ++i;
                continue;
            }
            if (d > 16) break;
            blp = static_cast<uint16_t>(blp | (1u << (d - 1)));
            ++i;
        }
        out[at] = static_cast<uint8_t>(pid >> 8);
        out[at + 1] = static_cast<uint8_t>(pid);
        out[at + 2] = static_cast<uint8_t>(blp >> 8);
        out[at + 3] = static_cast<uint8_t>(blp);
        at += 4;
    }
    const size_t words = at / 4 - 1;
    out[0] = 0x81;
    out[1] = kRtcpRtpfb;
    out[2] = static_cast<uint8_t>(words >> 8);
    out[3] = static_cast<uint8_t>(words);
    for (int i = 0; i < 4; ++i) {
        out[4 + i] = static_cast<uint8_t>(sender_ssrc >> (24 - 8 * i));
        out[8 + i] = static_cast<uint8_t>(media_ssrc >> (24 - 8 * i));
    }
    return at;
}

size_t write_sender_report(uint32_t ssrc, uint64_t ntp, uint32_t rtp_time, uint32_t packets, uint32_t octets,
                           uint8_t* out, size_t room) {
    if (!out || room < kSenderReportSize) return 0;
    out[0] = 0x80;
    out[1] = 200;
    out[2] = 0;
    // The field is the size in words less one; with no report blocks the packet ends after the
    // octet count.
    out[3] = kSenderReportSize / 4 - 1;
    const auto put = [out](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    put(4, ssrc);
    put(8, static_cast<uint32_t>(ntp >> 32));
    put(12, static_cast<uint32_t>(ntp));
    put(16, rtp_time);
    put(20, packets);
    put(24, octets);
    return kSenderReportSize;
}

size_t write_bye(const uint32_t* ssrcs, size_t n, uint8_t* out, size_t room) {
    const size_t size = 4 + 4 * n;
    // The source count has five bits, which limits one BYE to 31 SSRCs.
    if (!out || !ssrcs || n == 0 || n > 31 || size > room) return 0;
    out[0] = static_cast<uint8_t>(0x80 | n);
    out[1] = 203;
    out[2] = 0;
    out[3] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n; ++i)
        for (int b = 0; b < 4; ++b) out[4 + 4 * i + b] = static_cast<uint8_t>(ssrcs[i] >> (24 - 8 * b));
    return size;
}

uint64_t ntp_of_unix_us(uint64_t unix_us) {
    constexpr uint64_t kEpochDelta = 2208988800ull;  // 1900 to 1970, seconds
    const uint64_t seconds = unix_us / 1000000 + kEpochDelta;
    // The fraction counts units of 2^-32 second: 500000 microseconds gives 0x80000000. The shifted
    // remainder stays below 2^52, so it cannot overflow.
    const uint64_t fraction = ((unix_us % 1000000) << 32) / 1000000;
    return (seconds << 32) | fraction;
}

uint32_t rtp_time_at(uint32_t ts, uint64_t at_ms, uint64_t now_ms, uint32_t rate) {
    // A now_ms before at_ms counts as no time passed. Otherwise 20 ms at rate 48000 adds 960
    // ticks, and the result wraps at 32 bits as RTP timestamps do.
    const uint64_t elapsed = now_ms > at_ms ? now_ms - at_ms : 0;
    return static_cast<uint32_t>(ts + elapsed * rate / 1000);
}

size_t rtp_payload_length(const uint8_t* rtp, size_t length) {
    if (!rtp || length < 12) return 0;
    size_t at = 12 + 4u * (rtp[0] & 0x0F);
    if (rtp[0] & 0x10) {
        if (at + 4 > length) return 0;
        at += 4 + 4u * static_cast<size_t>((rtp[at + 2] << 8) | rtp[at + 3]);
    }
    if (at > length) return 0;
    size_t end = length;
    if (rtp[0] & 0x20) {
        // The last byte gives the padding length, itself included. A 112-byte packet with a plain
        // 12-byte header and 4 bytes of padding carries 96. Padding larger than what follows the
        // header yields 0.
        const size_t pad = rtp[length - 1];
        if (pad > end - at) return 0;
        end -= pad;
    }
    return end - at;
}

bool send_history::add(const uint8_t* rtp, int length) {
    if (!rtp || length < 12 || length > kMaxRtp) return false;
    const uint16_t seq = static_cast<uint16_t>((rtp[2] << 8) | rtp[3]);
    // A newer packet that falls on the same slot overwrites the older one, so history is bounded
    // without any cleanup.
    slot& s = m_slots[seq % kSlots];
    s.used = true;
    s.seq = seq;
    s.length = static_cast<uint16_t>(length);
    memcpy(s.data, rtp, static_cast<size_t>(length));
    return true;
}

int send_history::copy(uint16_t seq, uint8_t* out) const {
    const slot& s = m_slots[seq % kSlots];
    // The slot may hold another packet by now, so the full sequence number must match. out needs
    // room for the stored length, at most kMaxRtp.
    if (!s.used || s.seq != seq) return 0;
    memcpy(out, s.data, s.length);
    return s.length;
}

void resend_map::sent(uint16_t out_seq, uint16_t in_seq) {
    slot& s = m_slots[out_seq % kSlots];
    s.used = true;
    s.resends = 0;
    s.out = out_seq;
    s.in = in_seq;
}

bool resend_map::take(uint16_t out_seq, uint16_t& in_seq) {
    slot& s = m_slots[out_seq % kSlots];
    // Refuses a number whose slot was reused or whose resend budget is spent; sent resets that
    // budget when the slot is written again.
    if (!s.used || s.out != out_seq || s.resends >= kMaxResends) return false;
    ++s.resends;
    in_seq = s.in;
    return true;
}

void nack_list::remove(size_t i) {
    // kept in order: the oldest first, and the writer's ranges ascending
    memmove(&m_list[i], &m_list[i + 1], (m_count - i - 1) * sizeof(entry));
    --m_count;
}

void nack_list::on_packet(uint32_t ssrc, uint16_t seq, uint64_t now_ms) {
    if (!m_started || ssrc != m_ssrc) {
        m_started = true;
        m_ssrc = ssrc;
        m_highest = seq;
        m_count = 0;
        return;
    }
    // The signed 16-bit difference orders numbers across the wrap. With 65534 highest and 1
    // arriving, delta is 3, and 65535 and 0 are listed as missing.
    const int16_t delta = static_cast<int16_t>(seq - m_highest);
    if (delta <= 0) {
        // late or resent: no longer missing
        for (size_t i = 0; i < m_count; ++i)
            if (m_list[i].seq == seq) {
                remove(i);
                break;
            }
        return;
    }
    if (static_cast<size_t>(delta) - 1 > kMax) {
        m_count = 0;  // a jump, not a loss
    } else {
        for (uint16_t s = static_cast<uint16_t>(m_highest + 1); s != seq; ++s) {
            // A full list gives up its oldest entry to make room for the newer loss.
            if (m_count == kMax) remove(0);
            m_list[m_count++] = entry{s, 0, now_ms, 0};
        }
    }
    m_highest = seq;
}

size_t nack_list::due(uint64_t now_ms, uint64_t retry_ms, uint16_t* out, size_t max) {
    size_t n = 0;
    for (size_t i = 0; i < m_count;) {
        entry& e = m_list[i];
        if (e.tries >= kTries || now_ms - e.first > kGiveUpMs) {
            // Removal shifts the next entry into position i, so i must not advance here.
            remove(i);
            continue;
        }
        // A first request goes out at once, later ones at least retry_ms apart. Entries beyond max
        // keep their try count and wait for the next call.
        if (n < max && (e.tries == 0 || now_ms - e.last >= retry_ms)) {
            ++e.tries;
            e.last = now_ms;
            out[n++] = e.seq;
        }
        ++i;
    }
    return n;
}

bool names_a_section(const std::string& uri) {
    return uri == "urn:ietf:params:rtp-hdrext:sdes:mid" || uri == "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id" ||
           uri == "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
}

void key_frame_cache::clear() {
    m_packets.clear();
    m_bytes = 0;
    m_collecting = false;
}

void key_frame_cache::append(const uint8_t* data, size_t length) {
    if (m_bytes + length > kCap) {
        // An oversized frame is discarded whole, and collecting stops until the next key packet,
        // so no truncated frame is left for replay.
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
        // A new timestamp ends the frame. The gathered packets stay available until the next key
        // packet replaces them.
        m_collecting = false;
        return;
    }
    append(data, length);
}

bool key_frame_pacer::take(uint64_t now_ms, uint64_t interval_ms) {
    if (!m_pending) return false;
    // Too early leaves the request pending, so it is delayed rather than lost. With an interval of
    // 1000 and the last one at 5000, 5400 is refused and 6000 is taken.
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
    // Zero capacity makes next allocate a default buffer again, so the framer stays usable after a
    // release.
    free(m_data);
    m_data = nullptr;
    m_capacity = 0;
}

// Returns 1 with one frame, 0 when more bytes are needed, or kNoMemory. data points into the
// framer's own buffer and holds until the next call or release.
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
        // An empty frame carries nothing to deliver; its prefix is consumed and the search goes
        // on.
        if (len == 0) {
            in.consume(2);
            continue;
        }
        // The prefix was only peeked at, so an incomplete frame stays whole in the ring for the
        // next call.
        if (static_cast<size_t>(in.stored) < len + 2) return 0;
        if (len > m_capacity) {
            // the whole frame is held already: growth follows received bytes
            auto* bigger = static_cast<uint8_t*>(malloc(len));
            if (!bigger) {
                // The frame is dropped with its prefix, which keeps the stream aligned on the next
                // one, and giving up the old buffer returns memory.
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
    // The prefix is big-endian and excludes itself: 300 becomes 0x01 0x2C. out needs length + 2
    // bytes.
    out[0] = static_cast<uint8_t>(length >> 8);
    out[1] = static_cast<uint8_t>(length);
    if (length) memcpy(out + 2, packet, length);
    return true;
}

namespace {
uint32_t timestamp_of(const uint8_t* rtp) {
    return uint32_t(rtp[4]) << 24 | uint32_t(rtp[5]) << 16 | uint32_t(rtp[6]) << 8 | rtp[7];
}
}  // namespace

// Tells the caller that the held packets must go out before this one is added. That is so after a
// marker, when the hold is full, or when the packet is too short or has another timestamp. An
// empty hold has nothing to break.
bool frame_hold::breaks(const uint8_t* rtp, int length) const {
    if (!m_count) return false;
    if (m_done || m_count == kPackets || length < 12) return true;
    return timestamp_of(rtp) != m_ts;
}

bool frame_hold::add(const uint8_t* rtp, int length) {
    if (!rtp || length < 12 || length > kMaxRtp || m_count == kPackets) return false;
    memcpy(m_data[m_count], rtp, static_cast<size_t>(length));
    m_len[m_count++] = length;
    m_ts = timestamp_of(rtp);
    // The marker bit closes the frame. add itself compares no timestamps, so breaks has to be
    // asked first to keep frames apart.
    m_done = (rtp[1] & 0x80) != 0;
    return true;
}

}  // namespace rtc_packet
