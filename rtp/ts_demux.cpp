/*
 * Takes MPEG transport stream packets apart and reassembles the H.264, H.265 and AAC PES payloads
 * they carry. ts_parse_data passes a buffer to walk, which reads each packet header and sends the
 * payload to parse_pat, parse_pmt or parse_pes. The order in the stream matters: the PAT yields
 * the PMT's PID, the PMT fills pid_type, and media packets are passed over until their PID is
 * listed there. A frame being built sits in its codec's slot of ts_parser and moves to ready when
 * the next PES of that codec starts. The parser carries this state from call to call, so one
 * stream needs one parser throughout.
 */
#include "rtp/ts_demux.h"

#include <new>

#include "core/log.h"

namespace {

constexpr int kWalkOk = 0;
constexpr int kWalkFailed = -1;
constexpr int kSkip = 1;  // packet done, go on with the next

// Last time stamps of one codec within a single walk call; they are not carried into the next
// call. The flag tells a real stamp of 0 from none at all.
struct call_times {
    bool have = false;
    int64_t dts = 0;
    int64_t pts = 0;
};

// Joins the 33 bits spread over 5 bytes as 3, 15 and 15, shifting out the marker bit that ends
// each group. The bytes 21 00 05 BF 21 (hex) give 0, 2 << 15 = 65536 and 24464, together 90000,
// which is one second of the 90 kHz clock.
int64_t pes_time(const uint8_t* p) {
    return (static_cast<int64_t>((p[0] >> 1) & 0x07) << 30) |
           (static_cast<int64_t>((p[1] << 7) | (p[2] >> 1)) << 15) | static_cast<int64_t>((p[3] << 7) | (p[4] >> 1));
}

uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Whatever is not one of the two video types is called aac; parse_pes turns other types away
// before it needs a name.
const char* codec_name(uint32_t type) {
    return type == kTsStreamH264 ? "h264" : type == kTsStreamH265 ? "h265" : "aac";
}

// The header fields are stored before the length is checked, so a refused section changes them but
// leaves programs and pmt_pid as they were.
int parse_pat(const uint8_t* s, int n, ts_parser& p) {
    if (n < 8) return kWalkFailed;
    ts_pat_header& h = p.pat;
    h.table_id = s[0];
    h.section_syntax_indicator = s[1] >> 7;
    h.zero = (s[1] >> 6) & 1;
    h.reserved = (s[1] >> 4) & 3;
    h.section_length = static_cast<uint16_t>(((s[1] & 0x0F) << 8) | s[2]);
    h.transport_stream_id = static_cast<uint16_t>((s[3] << 8) | s[4]);
    h.version_number = (s[5] >> 1) & 0x1F;
    h.current_next_indicator = s[5] & 1;
    h.section_number = s[6];
    h.last_section_number = s[7];
    const int sl = h.section_length;
    // a section shorter than its fixed fields and CRC would put the CRC
    // before the section
    if (sl + 3 > 187 || sl + 3 > n || sl < 9) return kWalkFailed;
    p.pat_crc = be32(s + 3 + sl - 4);
    p.programs.clear();
    // Of the sl bytes, 5 belong to the fixed fields and 4 to the CRC, which leaves sl - 9 for
    // entries of 4 bytes: sl = 13 means one program.
    for (int off = 0; off < sl - 9; off += 4) {
        const uint8_t* e = s + 8 + off;
        const uint16_t number = static_cast<uint16_t>((e[0] << 8) | e[1]);
        const uint16_t pid = static_cast<uint16_t>(((e[2] & 0x1F) << 8) | e[3]);
        // Program number 0 names the network PID and is no program, so it stays out of the list.
        if (number == 0) {
            p.network_pid = pid;
            continue;
        }
        ts_pat_program prog{};
        prog.pmt_pid = pid;
        prog.program_number = number & 0x1FFF;
        prog.reserved = e[2] >> 5;
        p.programs.push_back(prog);
    }
    // Only an entry stored with number 1 sets the PMT to follow; without one, pmt_pid keeps its
    // earlier value.
    for (const ts_pat_program& prog : p.programs) {
        if (prog.program_number == 1) {
            p.pmt_pid = prog.pmt_pid;
            break;
        }
    }
    return kSkip;
}

int parse_pmt(const uint8_t* s, int n, ts_parser& p) {
    ts_pmt& m = p.pmt;
    // the first PMT with a stream fixes the stream set for good
    if (!m.streams.empty()) return kSkip;
    if (n < 12) return kWalkFailed;
    m.table_id = s[0];
    m.section_syntax_indicator = s[1] >> 7;
    m.zero = (s[1] >> 6) & 1;
    m.reserved = (s[1] >> 4) & 3;
    m.section_length = static_cast<uint16_t>(((s[1] & 0x0F) << 8) | s[2]);
    m.program_number = static_cast<uint16_t>((s[3] << 8) | s[4]);
    m.version_number = (s[5] >> 1) & 0x1F;
    m.current_next_indicator = s[5] & 1;
    m.section_number = s[6];
    m.last_section_number = s[7];
    m.PCR_PID = static_cast<uint16_t>(((s[8] & 0x1F) << 8) | s[9]);
    m.program_info_length = static_cast<uint16_t>(((s[10] & 0x0F) << 8) | s[11]);
    const int sl = m.section_length;
    // The whole section has to lie in this packet. The 13 is made of 9 bytes of fixed fields and 4
    // of CRC.
    if (sl + 3 > 187 || sl + 3 > n || sl < 13) return kWalkFailed;
    m.CRC_32 = be32(s + 3 + sl - 4);
    m.streams.clear();
    // The section takes sl + 3 bytes including its 4-byte CRC. With sl = 18 and no program info,
    // entries run from 12 to 17, room for exactly one without descriptors.
    const int end = sl - 1;  // where the CRC begins
    for (int off = 12 + m.program_info_length; off < end;) {
        // an entry cut by the CRC is not an entry
        if (off + 5 > end) break;
        const uint8_t* e = s + off;
        ts_pmt_stream st;
        st.stream_type = e[0];
        st.elementary_PID = static_cast<uint16_t>(((e[1] & 0x1F) << 8) | e[2]);
        st.ES_info_length = static_cast<uint16_t>(((e[3] & 0x0F) << 8) | e[4]);
        // Keeps up to four descriptor bytes, the first in the top byte: 05 04 48 45 (hex) becomes
        // 0x05044845. Missing bytes stay 0.
        for (int i = 0; i < 4 && i < st.ES_info_length && off + 5 + i < end; ++i)
            st.descriptor |= static_cast<uint32_t>(e[5 + i]) << (24 - 8 * i);
        off += 5 + st.ES_info_length;
        m.streams.push_back(st);
        // emplace keeps the first type when a PID is listed twice.
        m.pid_type.emplace(st.elementary_PID, st.stream_type);
    }
    return kSkip;
}

// These stream ids have no flags or time stamps, so their payload starts at byte 6, right after
// the packet length.
bool no_optional_header(uint8_t stream_id) {
    switch (stream_id) {
        case 0xBC: case 0xBF: case 0xFF: case 0xF0: case 0xF1: case 0xF2: case 0xF8:
            return true;
        default:
            return false;
    }
}

// The header of a PES packet beginning in this TS payload; false for a bad
// start, with `prefix` set when its start code was wrong.
bool parse_pes_start(const uint8_t* pes, int n, ts_media_data& frame, call_times& times, bool& prefix) {
    if (n <= 5) return false;
    if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1) {
        prefix = true;
        return false;
    }
    const uint8_t stream_id = pes[3];
    if (stream_id == 0xBE) {
        // padding: nothing to keep
    } else if (no_optional_header(stream_id)) {
        if (n == 6) return false;
        frame.data.append(reinterpret_cast<const char*>(pes) + 6, static_cast<size_t>(n - 6));
    } else {
        if (n <= 8) return false;
        const int pts_dts = pes[7] >> 6;
        const int header_len = pes[8];
        // the payload follows the announced header, whatever fields it holds
        const int payload = 9 + header_len;
        if (payload > n) return false;
        // Each time stamp takes 5 bytes, PTS before DTS, and the announced header must have room
        // for them. With both present and header_len 10, they sit at 9 and 14 and the payload
        // starts at 19.
        if (pts_dts == 2) {
            if (header_len < 5) return false;
            times.pts = times.dts = pes_time(pes + 9);
            times.have = true;
        } else if (pts_dts == 3) {
            if (header_len < 10) return false;
            times.pts = pes_time(pes + 9);
            times.dts = pes_time(pes + 14);
            times.have = true;
        }
        // a header that fills the packet is a valid start: the payload
        // comes with the next packet
        frame.data.append(reinterpret_cast<const char*>(pes) + payload, static_cast<size_t>(n - payload));
    }
    // without a time of its own the PES takes the last one seen in this call
    frame.DTS = times.have ? times.dts : 0;
    frame.PTS = times.have ? times.pts : 0;
    return true;
}

// Adds one packet to the frame of its codec. A packet with pusi set closes the previous frame and
// opens a new one; others are appended only if the continuity counter fits. A record is always in
// one place: a slot, ready or free_list.
int parse_pes(const uint8_t* pk, int hl, int pid, bool pusi, int cc, call_times* times, ts_parser& p) {
    auto it = p.pmt.pid_type.find(pid);
    // null packets, PCR-only PIDs and tables the PMT does not list
    if (it == p.pmt.pid_type.end()) return kSkip;
    const uint32_t type = static_cast<uint32_t>(it->second);
    ts_media_data** slot;
    int idx;
    if (type == kTsStreamH264) {
        slot = &p.h264;
        idx = 0;
    } else if (type == kTsStreamH265) {
        slot = &p.h265;
        idx = 1;
    } else if (type == kTsStreamAac) {
        slot = &p.aac;
        idx = 2;
    } else {
        return kSkip;
    }
    const bool audio = type == kTsStreamAac;
    // H.264 and H.265 share one counter, although each has its own slot.
    int& counter = audio ? p.audio_cc : p.video_cc;
    const int n = kTsPacketSize - hl;
    const uint8_t* payload = pk + hl;

    // the one repeat the standard allows carries nothing new
    if (counter >= 0 && cc == counter) return kSkip;

    if (pusi) {
        ts_media_data* rec = *slot;
        // The finished frame is handed over before the new header is parsed, so a bad start does
        // not cost the frame before it. A record that is still empty is used again.
        if (rec && !rec->data.empty()) {
            p.ready.push_back(rec);
            rec = nullptr;
        }
        if (!rec) {
            if (!p.free_list.empty()) {
                rec = p.free_list.front();
                p.free_list.pop_front();
            } else {
                rec = new (std::nothrow) ts_media_data();
            }
        }
        *slot = rec;
        // The slot already holds the record here, so an append that throws further down leaves it
        // where ts_parser_free finds it.
        if (!rec) return kWalkFailed;
        rec->data.clear();
        rec->stream_type = type;
        bool prefix = false;
        if (!parse_pes_start(payload, n, *rec, times[idx], prefix)) {
            if (prefix)
                p.bad_start_log.print("srt( %s ) parse_ts_pes start_code_prefix error.", p.name.c_str());
            else
                p.bad_start_log.print("srt( %s ) bad %s ts stream", p.name.c_str(), codec_name(type));
            p.free_list.push_front(rec);
            *slot = nullptr;
            return kWalkFailed;
        }
        // A valid start takes over its counter whatever came before, which is how reading resumes
        // after a loss.
        counter = cc;
        return kSkip;
    }

    // The counter has 4 bits, so 0 follows 15.
    const bool accepted = cc == counter + 1 || (counter == 15 && cc == 0);
    if (!accepted) {
        if (counter != -2) {
            if (audio)
                p.loss_log.print("srt( %s ) had been drop aac package", p.name.c_str());
            else
                p.loss_log.print("srt( %s ) had been drop %s package(%d : %d)", p.name.c_str(), codec_name(type), cc,
                                 counter);
        }
        // No cc from 0 to 15 follows -2, so packets are passed over until the next valid start,
        // and the loss is logged once. What the slot has gathered stays there and goes to ready at
        // that start.
        counter = -2;
        return kSkip;
    }
    counter = cc;
    // joined in the middle of a PES: wait for the next start
    if (!*slot) return kSkip;
    // The size is checked before the append, so a frame never grows past the limit. With the slot
    // emptied and the counter kept up to date, the rest of this PES is passed over without being
    // logged as a loss.
    if ((*slot)->data.size() + static_cast<size_t>(n) > (audio ? kTsMaxAudioPes : kTsMaxVideoPes)) {
        p.oversize_log.print("srt( %s ) %s frame over %llu bytes dropped", p.name.c_str(), codec_name(type),
                             static_cast<unsigned long long>(audio ? kTsMaxAudioPes : kTsMaxVideoPes));
        (*slot)->data.clear();
        (*slot)->data.shrink_to_fit();
        // The record enters the list before the slot is cleared; if this throws, the slot still
        // owns it.
        p.free_list.push_front(*slot);
        *slot = nullptr;
        return kSkip;
    }
    (*slot)->data.append(reinterpret_cast<const char*>(payload), static_cast<size_t>(n));
    return kSkip;
}

// Handles whole packets only: a shorter buffer gives kWalkOk unread, and leftover bytes at the end
// are ignored. The first failure ends the walk, so later packets of the buffer are not looked at,
// while frames already in ready stay.
int walk(const uint8_t* b, int len, ts_parser& p) {
    if (len < kTsPacketSize) return kWalkOk;
    if (b[0] != 0x47) return kWalkFailed;
    call_times times[3];
    for (int off = 0; len - off >= kTsPacketSize; off += kTsPacketSize) {
        const uint8_t* pk = b + off;
        if (pk[0] != 0x47) return kWalkFailed;
        const bool tei = pk[1] & 0x80;
        const bool pusi = pk[1] & 0x40;
        const int pid = ((pk[1] & 0x1F) << 8) | pk[2];
        const int afc = (pk[3] >> 4) & 3;
        const int cc = pk[3] & 0x0F;
        if (tei || afc == 0) return kWalkFailed;
        int hl = 4;
        if (afc & 2) {
            // 4 header bytes, the length byte and the adaptation field itself: a length of 7 puts
            // the payload at 12.
            hl = 5 + pk[4];
            if (hl > kTsPacketSize) return kWalkFailed;
        }
        // adaptation field only (PCR, stuffing): no payload and no step of
        // the continuity counter
        if (!(afc & 1)) continue;
        if (pusi) {
            // The next test reads the byte at hl, which would lie behind the packet here.
            if (hl == kTsPacketSize) return kWalkFailed;
            if (pid == 0 || pid == 1 || static_cast<uint32_t>(pid) == p.pmt_pid || pid == p.network_pid) {
                // In a packet that starts a table, the first payload byte tells how many bytes to
                // pass before the section; the 1 is that byte itself.
                hl += pk[hl] + 1;
                if (hl > kTsPacketSize) return kWalkFailed;
            }
        }
        int r;
        if (pid == 1 || pid == 2 || pid == 0x11)
            r = kSkip;
        else if (pid == 0)
            r = parse_pat(pk + hl, kTsPacketSize - hl, p);
        else if (static_cast<uint32_t>(pid) == p.pmt_pid)
            r = parse_pmt(pk + hl, kTsPacketSize - hl, p);
        else
            r = parse_pes(pk, hl, pid, pusi, cc, times, p);
        if (r == kWalkFailed) return kWalkFailed;
    }
    return kWalkOk;
}

}  // namespace

// No exception leaves this function. Empty input counts as success and does not touch the parser.
int ts_parse_data(char* data, int len, ts_parser& parser) {
    if (!data || len <= 0) return kWalkOk;
    try {
        return walk(reinterpret_cast<const uint8_t*>(data), len, parser);
    } catch (...) {
        // a payload that could not be stored: the frame keeps what it had
        return kWalkFailed;
    }
}

// Reports the messages the logs held back, then deletes the records. Frames still in ready are
// deleted too, so whoever reads them must be done by then.
void ts_parser_free(ts_parser& parser) {
    if (const uint32_t n = parser.bad_start_log.take_more())
        log_info("srt( %s ) %u more bad ts stream starts after the first", parser.name.c_str(), n);
    if (const uint32_t n = parser.loss_log.take_more())
        log_info("srt( %s ) %u more ts package losses after the first", parser.name.c_str(), n);
    for (ts_media_data** slot : {&parser.aac, &parser.h264, &parser.h265}) {
        delete *slot;
        *slot = nullptr;
    }
    // No record is in two places, so each is deleted once. Clearing the containers and slots
    // leaves nothing for a second call to delete.
    for (ts_media_data* rec : parser.ready) delete rec;
    for (ts_media_data* rec : parser.free_list) delete rec;
    parser.ready.clear();
    parser.free_list.clear();
}
