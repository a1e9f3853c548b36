/*
 * Packs audio and video frames into 188-byte MPEG transport stream packets and hands each one to
 * the caller's callbacks. A muxer is created with alloc and write callbacks, streams are added,
 * and the returned PID names the stream in later calls. Writing a frame first sends the program
 * tables if they are due, then builds a PES header and cuts header and frame into packets. Changes
 * to the stream set raise the table version and mark the tables as due; the continuity counters
 * live in the muxer and carry on from one call to the next.
 */
#include "media/mpeg_ts.h"

#include <cstring>
#include <new>

namespace {

constexpr uint16_t kPmtPid = 0x1000;
// Streams get consecutive PIDs from here, 0x100 to 0x103 with four of them, well below the PMT's.
constexpr uint16_t kFirstPid = 0x100;
constexpr int kMaxStreams = 4;

// Remainders for each possible top byte, high bit first, so that ts_crc32() can take a byte per
// step. Entry 1 is shifted seven times before its bit reaches the top, and the eighth step leaves
// the polynomial itself, 0x04C11DB7.
struct CrcTable {
    uint32_t v[256];
    CrcTable() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            v[i] = c;
        }
    }
};

const CrcTable kCrc;

// Appends the checksum, high byte first, behind the `len` bytes it covers. The section length must
// already be filled in, and four more bytes must be free.
void put_crc(uint8_t* section, size_t len) {
    const uint32_t crc = ts_crc32(section, len);
    section[len] = static_cast<uint8_t>(crc >> 24);
    section[len + 1] = static_cast<uint8_t>(crc >> 16);
    section[len + 2] = static_cast<uint8_t>(crc >> 8);
    section[len + 3] = static_cast<uint8_t>(crc);
}

// Starts a packet that carries one whole section from p + 5 on. Filling it with 0xFF first means
// that whatever the section leaves unused is already valid stuffing.
void psi_header(uint8_t* p, uint16_t pid, uint8_t cc) {
    memset(p, 0xFF, kTsPacket);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>(0x40 | ((pid >> 8) & 0x1F));
    p[2] = static_cast<uint8_t>(pid);
    p[3] = static_cast<uint8_t>(0x10 | (cc & 0x0F));
    p[4] = 0;  // pointer_field
}

// 5 bytes: prefix nibble, 33 bits split 3 + 15 + 15 with marker bits
void put_time(uint8_t* p, uint8_t prefix, uint64_t t) {
    // Time stamps wrap at 33 bits, about 26.5 hours at 90 kHz. With prefix 2, a time of 90000
    // gives the bytes 21 00 05 BF 21.
    t &= 0x1FFFFFFFFull;
    p[0] = static_cast<uint8_t>((prefix << 4) | ((t >> 29) & 0x0E) | 1);
    p[1] = static_cast<uint8_t>(t >> 22);
    p[2] = static_cast<uint8_t>(((t >> 14) & 0xFE) | 1);
    p[3] = static_cast<uint8_t>(t >> 7);
    p[4] = static_cast<uint8_t>(((t << 1) & 0xFE) | 1);
}

bool is_video_type(int type) { return type == kTsTypeH264 || type == kTsTypeH265; }

}  // namespace

// The MPEG-2 variant: it starts from all ones and has no final inversion. Run over a section
// together with its stored checksum, it gives 0.
uint32_t ts_crc32(const uint8_t* data, size_t len) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) crc = (crc << 8) ^ kCrc.v[((crc >> 24) ^ data[i]) & 0xFF];
    return crc;
}

int ts_write_pat(uint8_t* p, const std::deque<ts_pat_program>& programs, uint8_t cc) {
    psi_header(p, 0, cc);
    // one packet holds at most 42 program entries
    const size_t n = programs.size() > 42 ? 42 : programs.size();
    uint8_t* s = p + 5;
    // Counts what follows the length field: 5 fixed bytes, the entries and the CRC. One program
    // gives 13.
    const int section_length = 9 + 4 * static_cast<int>(n);
    s[0] = 0x00;
    s[1] = static_cast<uint8_t>(0xB0 | ((section_length >> 8) & 0x0F));
    s[2] = static_cast<uint8_t>(section_length);
    s[3] = 0x00;
    s[4] = 0x01;  // transport_stream_id 1
    s[5] = 0xC1;
    s[6] = 0x00;
    s[7] = 0x00;
    uint8_t* e = s + 8;
    for (size_t i = 0; i < n; ++i, e += 4) {
        const ts_pat_program& pr = programs[i];
        e[0] = static_cast<uint8_t>(pr.program_number >> 8);
        e[1] = static_cast<uint8_t>(pr.program_number);
        e[2] = static_cast<uint8_t>(0xE0 | ((pr.pmt_pid >> 8) & 0x1F));
        e[3] = static_cast<uint8_t>(pr.pmt_pid);
    }
    put_crc(s, static_cast<size_t>(e - s));
    return kTsPacket;
}

// Builds the table for program 1 in a single packet. The section length is written last, because
// it depends on how many streams fitted.
int ts_write_pmt(uint8_t* p, uint16_t pmt_pid, uint16_t pcr_pid, uint8_t version,
                 const std::deque<ts_pmt_stream>& streams, uint8_t cc) {
    psi_header(p, pmt_pid, cc);
    uint8_t* s = p + 5;
    s[0] = 0x02;
    s[3] = 0x00;
    s[4] = 0x01;  // program_number 1
    s[5] = static_cast<uint8_t>(0xC1 | ((version & 0x1F) << 1));
    s[6] = 0x00;
    s[7] = 0x00;
    s[8] = static_cast<uint8_t>(0xE0 | ((pcr_pid >> 8) & 0x1F));
    s[9] = static_cast<uint8_t>(pcr_pid);
    s[10] = 0xF0;
    s[11] = 0x00;
    uint8_t* e = s + 12;
    // room: 183 after the pointer_field, minus the fixed 12 and the CRC
    uint8_t* const limit = p + kTsPacket - 4;
    for (const ts_pmt_stream& st : streams) {
        const int info = st.ES_info_length > 4 ? 4 : st.ES_info_length;
        // Checked before anything of the entry is written, so the table ends with a whole entry;
        // this stream and those after it are left out.
        if (e + 5 + info > limit) break;
        e[0] = st.stream_type;
        e[1] = static_cast<uint8_t>(0xE0 | ((st.elementary_PID >> 8) & 0x1F));
        e[2] = static_cast<uint8_t>(st.elementary_PID);
        e[3] = static_cast<uint8_t>(0xF0 | ((info >> 8) & 0x0F));
        e[4] = static_cast<uint8_t>(info);
        e += 5;
        // The descriptor is sent from its top byte down: a length of 2 sends bits 31 to 24 and
        // then 23 to 16.
        for (int i = 0; i < info; ++i) *e++ = static_cast<uint8_t>(st.descriptor >> (8 * (3 - i)));
    }
    // Takes off the 3 bytes up to and including the length field and adds the CRC. Two streams
    // without descriptors give 22 - 3 + 4 = 23.
    const int section_length = static_cast<int>(e - s) - 3 + 4;
    s[1] = static_cast<uint8_t>(0xB0 | ((section_length >> 8) & 0x0F));
    s[2] = static_cast<uint8_t>(section_length);
    put_crc(s, static_cast<size_t>(e - s));
    return kTsPacket;
}

// Writes the header fields as given and returns the bytes used: 6, 9, 14 or 19.
// PES_header_data_length is not worked out here, so the caller has to match it to PTS_DTS_flags, 5
// for one time stamp and 10 for two.
int ts_write_pes(uint8_t* out, const ts_pes& pes) {
    out[0] = static_cast<uint8_t>(pes.packet_start_code_prefix >> 16);
    out[1] = static_cast<uint8_t>(pes.packet_start_code_prefix >> 8);
    out[2] = static_cast<uint8_t>(pes.packet_start_code_prefix);
    out[3] = pes.stream_id;
    out[4] = static_cast<uint8_t>(pes.PES_packet_length >> 8);
    out[5] = static_cast<uint8_t>(pes.PES_packet_length);
    switch (pes.stream_id) {
        // These stream ids have no optional header; their data follows the length field directly.
        case 0xBC: case 0xBE: case 0xBF: case 0xF0: case 0xF1: case 0xF2: case 0xF8: case 0xFF:
            return 6;
        default:
            break;
    }
    out[6] = static_cast<uint8_t>(0x80 | ((pes.PES_scrambling_control & 3) << 4) | ((pes.PES_priority & 1) << 3) |
                                  ((pes.data_alignment_indicator & 1) << 2) | ((pes.copyright & 1) << 1) |
                                  (pes.original_or_copy & 1));
    out[7] = static_cast<uint8_t>(((pes.PTS_DTS_flags & 3) << 6) | ((pes.ESCR_flag & 1) << 5) |
                                  ((pes.ES_rate_flag & 1) << 4) | ((pes.DSM_trick_mode_flag & 1) << 3) |
                                  ((pes.additional_copy_info_flag & 1) << 2) | ((pes.PES_CRC_flag & 1) << 1) |
                                  (pes.PES_extension_flag & 1));
    out[8] = pes.PES_header_data_length;
    int n = 9;
    if (pes.PTS_DTS_flags == 2) {
        put_time(out + n, 2, pes.PTS);
        n += 5;
    } else if (pes.PTS_DTS_flags == 3) {
        // The prefix tells a reader which stamp follows: 2 is a PTS alone, 3 a PTS with a DTS
        // behind it, and 1 that DTS.
        put_time(out + n, 3, pes.PTS);
        put_time(out + n + 5, 1, pes.DTS);
        n += 10;
    }
    return n;
}

// Writes the adaptation field from its flags byte on; the length byte before it is the caller's.
// Returns 1, or 7 with a clock, and -1 without writing if `room` is too small.
int ts_write_adapt(const ts_adapt_field& af, uint8_t* out, int room) {
    const int need = 1 + (af.PCR_flag ? 6 : 0);
    if (room < need) return -1;
    out[0] = static_cast<uint8_t>((af.discontinuity_indicator ? 0x80 : 0) | (af.random_access_indicator ? 0x40 : 0) |
                                  (af.elementary_stream_priority_indicator ? 0x20 : 0) | (af.PCR_flag ? 0x10 : 0));
    if (af.PCR_flag) {
        // The clock runs at 27 MHz and is sent as a 90 kHz base plus a remainder from 0 to 299.
        // 27000000 splits into 90000 and 0.
        const uint64_t base = (af.PCR / 300) & 0x1FFFFFFFFull;
        const uint64_t ext = af.PCR % 300;
        out[1] = static_cast<uint8_t>(base >> 25);
        out[2] = static_cast<uint8_t>(base >> 17);
        out[3] = static_cast<uint8_t>(base >> 9);
        out[4] = static_cast<uint8_t>(base >> 1);
        out[5] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | (ext >> 8));
        out[6] = static_cast<uint8_t>(ext);
    }
    return need;
}

// One elementary stream. `cc` is its own 4-bit packet counter, which a receiver uses to notice
// lost packets, so it must not be shared between streams.
struct ts_es {
    uint16_t pid{0};
    int type{0};
    uint8_t cc{0};
    uint8_t stream_id{0};
};

// The muxer's state. `psi_due` starts out true so that the tables go out before the first frame,
// and `version` tells receivers when the stream list has changed.
struct mpeg_ts_t {
    mpeg_ts_func_t func{};
    void* param{nullptr};
    ts_es streams[kMaxStreams];
    int count{0};
    uint8_t pat_cc{0};
    uint8_t pmt_cc{0};
    uint8_t version{0};
    bool psi_due{true};
};

namespace {

ts_es* find_stream(mpeg_ts_t* ts, int pid) {
    for (int i = 0; i < ts->count; ++i)
        if (ts->streams[i].pid == pid) return &ts->streams[i];
    return nullptr;
}

// The clock travels with the first video stream, or with the first stream if there is no video.
// 0x1FFF in the PMT stands for no clock.
uint16_t pcr_pid(const mpeg_ts_t* ts) {
    for (int i = 0; i < ts->count; ++i)
        if (is_video_type(ts->streams[i].type)) return ts->streams[i].pid;
    return ts->count > 0 ? ts->streams[0].pid : 0x1FFF;
}

bool has_video(const mpeg_ts_t* ts) {
    for (int i = 0; i < ts->count; ++i)
        if (is_video_type(ts->streams[i].type)) return true;
    return false;
}

// Copies a finished packet into a buffer from the caller's alloc and passes it to write. The
// buffer is not released here, so its fate is up to the callbacks.
int emit(mpeg_ts_t* ts, const uint8_t* src) {
    void* p = ts->func.alloc(ts->param, kTsPacket);
    if (!p) return -1;
    memcpy(p, src, kTsPacket);
    ts->func.write(ts->param, p, kTsPacket);
    return 0;
}

int write_psi(mpeg_ts_t* ts) {
    uint8_t pkt[kTsPacket];
    std::deque<ts_pat_program> programs(1);
    programs[0].program_number = 1;
    programs[0].pmt_pid = kPmtPid;
    programs[0].zero = 0;
    programs[0].reserved = 0;
    ts_write_pat(pkt, programs, ts->pat_cc);
    ts->pat_cc = (ts->pat_cc + 1) & 0x0F;
    if (emit(ts, pkt) != 0) return -1;
    std::deque<ts_pmt_stream> streams;
    for (int i = 0; i < ts->count; ++i) {
        ts_pmt_stream s;
        s.stream_type = static_cast<uint8_t>(ts->streams[i].type);
        s.elementary_PID = ts->streams[i].pid;
        streams.push_back(s);
    }
    ts_write_pmt(pkt, kPmtPid, pcr_pid(ts), ts->version, streams, ts->pmt_cc);
    ts->pmt_cc = (ts->pmt_cc + 1) & 0x0F;
    if (emit(ts, pkt) != 0) return -1;
    // Cleared only when both tables are out, so a failed allocation leaves them due for the next
    // frame.
    ts->psi_due = false;
    return 0;
}

// Reads the PES bytes from two pieces (head, then body) as one run.
struct Run {
    const uint8_t* a;
    size_t na;
    const uint8_t* b;
    size_t nb;
    size_t left() const { return na + nb; }
    // Takes n bytes, crossing from head to body where needed; n must not exceed left(), as there
    // is no check here.
    void take(uint8_t* out, size_t n) {
        const size_t x = n < na ? n : na;
        memcpy(out, a, x);
        a += x;
        na -= x;
        if (n > x) {
            memcpy(out + x, b, n - x);
            b += n - x;
            nb -= n - x;
        }
    }
};

}  // namespace

// The callback table is copied, so the caller's own need not outlive this call; `param` is kept as
// a plain pointer and goes back to the callbacks unchanged. Returns null if a needed callback is
// missing or memory runs out.
mpeg_ts_t* mpeg_ts_create(const mpeg_ts_func_t* func, void* param) {
    if (!func || !func->alloc || !func->write) return nullptr;
    auto* ts = new (std::nothrow) mpeg_ts_t;
    if (!ts) return nullptr;
    ts->func = *func;
    ts->param = param;
    return ts;
}

int mpeg_ts_destroy(mpeg_ts_t* ts) {
    delete ts;
    return 0;
}

// Returns the new PID, which is the `stream` argument of the other calls, or -1 when four streams
// exist. The two unnamed arguments are ignored.
int mpeg_ts_add_stream(mpeg_ts_t* ts, int stream_type, const void*, size_t) {
    if (!ts || ts->count >= kMaxStreams) return -1;
    ts_es& s = ts->streams[ts->count];
    s.pid = static_cast<uint16_t>(kFirstPid + ts->count);
    s.type = stream_type;
    s.cc = 0;
    int audio = 0, video = 0;
    for (int i = 0; i < ts->count; ++i) (is_video_type(ts->streams[i].type) ? video : audio)++;
    // Ids are numbered per medium: video followed by two audio streams gives 0xE0, 0xC0 and 0xC1.
    s.stream_id = static_cast<uint8_t>(is_video_type(stream_type) ? 0xE0 + video : 0xC0 + audio);
    ++ts->count;
    ts->version = (ts->version + 1) & 0x1F;
    ts->psi_due = true;
    return s.pid;
}

// Keeps the PID and its packet counter, so the caller's handle stays valid. Setting the same type
// again does nothing, which spares receivers a needless table version.
int mpeg_ts_change_stream(mpeg_ts_t* ts, int stream, int stream_type) {
    if (!ts) return -1;
    ts_es* s = find_stream(ts, stream);
    if (!s) return -1;
    if (s->type == stream_type) return 0;
    s->type = stream_type;
    ts->version = (ts->version + 1) & 0x1F;
    ts->psi_due = true;
    return 0;
}

// Makes the next write repeat the tables, for instance at the start of a new segment; counters and
// version go on unchanged.
int mpeg_ts_reset(mpeg_ts_t* ts) {
    if (!ts) return -1;
    ts->psi_due = true;
    return 0;
}

// Writes one frame as one PES packet, with `pts` and `dts` in 90 kHz ticks. On -1 from a failed
// allocation, packets already handed over stay out, so the frame may be cut short.
int mpeg_ts_write(mpeg_ts_t* ts, int stream, int flags, int64_t pts, int64_t dts, const void* data, size_t bytes) {
    if (!ts) return -1;
    ts_es* s = find_stream(ts, stream);
    if (!s || (!data && bytes)) return -1;
    const bool video = is_video_type(s->type);
    const bool key = (flags & MPEG_FLAG_IDR_FRAME) != 0;
    // each key frame may open a segment (audio-only: the caller resets)
    if ((video && key) || ts->psi_due) {
        if (write_psi(ts) != 0) return -1;
    }

    // Large enough for the longest case: 9 fixed bytes, 10 for two time stamps and a 7-byte
    // delimiter make 26.
    uint8_t head[32];
    size_t nhead = 0;
    static const uint8_t kAud264[] = {0, 0, 0, 1, 0x09, 0xF0};
    static const uint8_t kAud265[] = {0, 0, 0, 1, 0x46, 0x01, 0x50};
    const uint8_t* aud = nullptr;
    size_t naud = 0;
    if (video && !(flags & MPEG_FLAG_H264_H265_WITH_AUD)) {
        aud = s->type == kTsTypeH264 ? kAud264 : kAud265;
        naud = s->type == kTsTypeH264 ? sizeof(kAud264) : sizeof(kAud265);
    }
    ts_pes pes;
    pes.stream_id = s->stream_id;
    pes.data_alignment_indicator = video ? 1 : 0;
    // Audio sends its PTS alone, even when the two times differ; its dts then counts only for the
    // clock.
    const bool both = video && pts != dts;
    pes.PTS_DTS_flags = both ? 3 : 2;
    pes.PES_header_data_length = both ? 10 : 5;
    pes.PTS = static_cast<uint64_t>(pts);
    pes.DTS = static_cast<uint64_t>(dts);
    // The length counts from behind its own field: 3 flag bytes, the time stamps, the delimiter
    // and the data. A 200-byte audio frame gives 3 + 5 + 200 = 208.
    const size_t pes_len = 3 + pes.PES_header_data_length + naud + bytes;
    // video may exceed the 16-bit length: 0 means unbounded
    pes.PES_packet_length = (video || pes_len > 0xFFFF) ? 0 : static_cast<uint16_t>(pes_len);
    nhead = static_cast<size_t>(ts_write_pes(head, pes));
    if (naud) {
        memcpy(head + nhead, aud, naud);
        nhead += naud;
    }

    const bool carries_pcr = s->pid == pcr_pid(ts);
    // Marks where decoding can start: key frames when the stream is video, and each frame of other
    // streams as long as the program has no video.
    const bool rai = video ? key : !has_video(ts);
    Run run{head, nhead, static_cast<const uint8_t*>(data), bytes};
    bool first = true;
    while (run.left() > 0) {
        auto* p = static_cast<uint8_t*>(ts->func.alloc(ts->param, kTsPacket));
        if (!p) return -1;
        const size_t left = run.left();
        size_t af = 0;  // bytes from adaptation_field_length on
        ts_adapt_field field;
        bool fields = false;
        if (first && (carries_pcr || rai)) {
            field.PCR_flag = carries_pcr ? 1 : 0;
            // the clock runs at the decoding time, which no frame precedes
            field.PCR = static_cast<uint64_t>(dts < 0 ? 0 : dts) * 300;
            field.random_access_indicator = rai ? 1 : 0;
            fields = true;
            // The length byte, the flags byte and, if present, the 6 clock bytes.
            af = 2 + (carries_pcr ? 6 : 0);
        }
        // A packet has 184 bytes behind its header. With 100 bytes left and no fields, `af`
        // becomes 84 and the payload starts at 88. With 183 left it becomes 1: a length byte of 0
        // and no flags byte.
        if (left + af < 184) af = 184 - left;  // stuffing completes the packet
        p[0] = 0x47;
        p[1] = static_cast<uint8_t>((first ? 0x40 : 0) | ((s->pid >> 8) & 0x1F));
        p[2] = static_cast<uint8_t>(s->pid);
        p[3] = static_cast<uint8_t>((af ? 0x30 : 0x10) | s->cc);
        s->cc = (s->cc + 1) & 0x0F;
        size_t pos = 4;
        if (af) {
            p[4] = static_cast<uint8_t>(af - 1);
            pos = 5;
            if (af >= 2) {
                int w = 1;
                if (fields) {
                    w = ts_write_adapt(field, p + 5, static_cast<int>(af - 1));
                } else {
                    p[5] = 0;
                }
                pos = 5 + static_cast<size_t>(w);
                // Whatever the fields leave free, up to the start of the payload at 4 + af, is
                // filled with stuffing bytes.
                memset(p + pos, 0xFF, 4 + af - pos);
                pos = 4 + af;
            }
        }
        // The padding above ensures that this is at most run.left(), which take() relies on; the
        // last packet comes out exactly full.
        const size_t n = kTsPacket - pos;
        run.take(p + pos, n);
        ts->func.write(ts->param, p, kTsPacket);
        first = false;
    }
    return 0;
}
