/*
 * Follows an MPEG-TS byte stream message by message and reports whether a message holds media and
 * whether a player may start there. scan cuts the bytes into 188-byte packets, keeping a cut one
 * in m_carry for the next call, and packet sorts them by PID. The PAT leads to the PMT and the PMT
 * to the stream PIDs, so media goes unnoticed until both were read. Messages of one stream must
 * therefore reach the same object in order.
 */
#include "srt/ts_scan.h"

#include <cstring>

namespace {

constexpr int kNullPid = 0x1FFF;
constexpr uint8_t kTypeH264 = 0x1B;
constexpr uint8_t kTypeH265 = 0x24;

}  // namespace

TsScan::Found TsScan::scan(const char* data, size_t len) {
    Found found;
    if (m_changed) {
        m_before = m_tables;
        m_changed = false;
    }
    const auto* d = reinterpret_cast<const uint8_t*>(data);
    size_t off = 0;
    if (m_carryLen > 0) {
        // A 1300-byte message leaves 172 bytes over, so 16 are taken from the next one; a message
        // too short to complete the packet just adds to the carry.
        const size_t take = len < kPacket - m_carryLen ? len : kPacket - m_carryLen;
        std::memcpy(m_carry + m_carryLen, d, take);
        m_carryLen += take;
        if (m_carryLen < kPacket) return found;
        off = take;
        m_carryLen = 0;
        // a join that does not meet the next packet's sync byte was a loss
        if (off >= len || d[off] == 0x47) packet(m_carry, found);
    }
    while (off < len) {
        if (d[off] != 0x47) {
            const void* sync = std::memchr(d + off, 0x47, len - off);
            if (!sync) break;
            off = static_cast<size_t>(static_cast<const uint8_t*>(sync) - d);
        }
        if (len - off < kPacket) {
            m_carryLen = len - off;
            std::memcpy(m_carry, d + off, m_carryLen);
            break;
        }
        packet(d + off, found);
        off += kPacket;
    }
    // a stream without video has no key pictures: any message is a start
    if (m_pmtKnown && m_videoPid < 0 && !m_before.empty()) found.key = true;
    return found;
}

void TsScan::packet(const uint8_t* p, Found& found) {
    const int pid = ((p[1] & 0x1F) << 8) | p[2];
    if (pid == kNullPid) return;
    const bool start = (p[1] & 0x40) != 0;
    const int afc = (p[3] >> 4) & 3;
    size_t at = 4;
    bool rai = false;
    // In this field the value 2 announces an adaptation field and 1 a payload. An adaptation
    // length of 183 puts at on 188, so no payload is left.
    if (afc & 2) {
        const size_t af = p[4];
        if (af > 183) return;
        if (af > 0) rai = (p[5] & 0x40) != 0;
        at = 5 + af;
    }
    if (!(afc & 1) || at >= kPacket) return;
    const uint8_t* pl = p + at;
    const size_t n = kPacket - at;
    if (pid == 0 || pid == m_pmtPid) {
        if (!start) return;  // sections over several packets are not looked into
        const size_t ptr = pl[0];
        if (1 + ptr >= n) return;
        // read_pat runs before the tables are joined: on a new PMT PID it empties m_pmt, and
        // m_tables then stays empty until the new PMT comes.
        if (pid == 0) {
            read_pat(pl + 1 + ptr, n - 1 - ptr);
            m_pat.assign(reinterpret_cast<const char*>(p), kPacket);
        } else {
            read_pmt(pl + 1 + ptr, n - 1 - ptr);
            m_pmt.assign(reinterpret_cast<const char*>(p), kPacket);
        }
        if (!m_pat.empty() && !m_pmt.empty()) {
            m_tables = m_pat;
            m_tables += m_pmt;
        } else {
            m_tables.clear();
        }
        m_changed = true;
        return;
    }
    if (!is_stream(pid)) return;
    found.media = true;
    if (pid == m_videoPid && start && (rai || key_start(pl, n))) found.key = true;
}

void TsScan::read_pat(const uint8_t* s, size_t n) {
    if (n < 8 || s[0] != 0x00) return;
    const size_t len = ((s[1] & 0x0F) << 8) | s[2];
    if (len < 9 || 3 + len > n) return;
    // A section length of 13 means one program: end is 12 and the loop runs once, at 8.
    const size_t end = 3 + len - 4;  // before the CRC
    // the first program that is not the network's
    for (size_t i = 8; i + 4 <= end; i += 4) {
        const int number = (s[i] << 8) | s[i + 1];
        if (number == 0) continue;
        const int pid = ((s[i + 2] & 0x1F) << 8) | s[i + 3];
        // A moved PMT makes the old stream list invalid; an unchanged PID keeps it, so repeated
        // PATs do not interrupt detection.
        if (pid != m_pmtPid) {
            m_pmtPid = pid;
            m_pmtKnown = false;
            m_videoPid = -1;
            m_streamCount = 0;
            m_pmt.clear();
            m_tables.clear();
        }
        return;
    }
}

void TsScan::read_pmt(const uint8_t* s, size_t n) {
    if (n < 12 || s[0] != 0x02) return;
    const size_t len = ((s[1] & 0x0F) << 8) | s[2];
    if (len < 13 || 3 + len > n) return;  // one packet holds it, or it is not read
    const size_t end = 3 + len - 4;
    // Entries follow the program descriptors. With none of those and a section length of 23, two
    // plain entries sit at 12 and 17 and end is 22.
    size_t i = 12 + (((s[10] & 0x0F) << 8) | s[11]);
    m_videoPid = -1;
    m_streamCount = 0;
    while (i + 5 <= end) {
        const uint8_t type = s[i];
        const int pid = ((s[i + 1] & 0x1F) << 8) | s[i + 2];
        if ((type == kTypeH264 || type == kTypeH265) && m_videoPid < 0) {
            m_videoPid = pid;
            m_h265 = type == kTypeH265;
        }
        // Streams beyond the eighth are not stored, so is_stream does not count their payload as
        // media.
        if (m_streamCount < kMaxStreams) m_streams[m_streamCount++] = pid;
        i += 5 + (((s[i + 3] & 0x0F) << 8) | s[i + 4]);
    }
    m_pmtKnown = true;
}

bool TsScan::is_stream(int pid) const {
    for (int i = 0; i < m_streamCount; ++i)
        if (m_streams[i] == pid) return true;
    return false;
}

bool TsScan::key_start(const uint8_t* pes, size_t n) const {
    if (n < 9 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1) return false;
    // pes[8] is the length of the optional header fields, and the picture data begins after them.
    // Just the part in this first packet is searched.
    size_t i = 9 + pes[8];
    // a parameter set or a key slice among the first units of the picture
    for (; i + 3 < n; ++i) {
        if (pes[i] != 0 || pes[i + 1] != 0 || pes[i + 2] != 1) continue;
        const uint8_t b = pes[i + 3];
        // H.265 types 16 to 21 are random-access pictures and 32 to 34 the VPS, SPS and PPS. In
        // H.264, 5 is an IDR slice and 7 an SPS: 0x67 & 0x1F = 7 matches.
        if (m_h265) {
            const int t = (b >> 1) & 0x3F;
            if ((t >= 16 && t <= 21) || (t >= 32 && t <= 34)) return true;
        } else {
            const int t = b & 0x1F;
            if (t == 5 || t == 7) return true;
        }
    }
    return false;
}
