/*
 * Packs audio and video frames, and the PAT and PMT tables describing them, into 188-byte
 * transport stream packets for a stream's output callback. Each ts_packet_source counts the bytes
 * it still has to send; ts_write_packet lays down the header and any adaptation field, then lets
 * the source's payload function write at the cursor and lower that count. For a frame this repeats
 * until the count is zero. ts_write_init comes first, then the payload functions must be set, for
 * which ts_use_default_payloads offers a set; without them writes to the stream return -1.
 */
#include "media/ts_stream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// one per frame kind, for every stream of the process
uint8_t g_cc[2] = {0, 0};

constexpr int kPesHeader = 14;  // PTS only
constexpr uint8_t kAud[6] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};

int room_of(const ts_stream* ts) { return static_cast<int>(ts->packet + kTsPacket - ts->cursor); }

// a section from a whole PSI packet of the block writers, after its header
// and pointer_field
int put_section(ts_packet_source* src, const uint8_t* psi_packet) {
    ts_stream* ts = src->owner;
    const uint8_t* s = psi_packet + 5;
    // The 12-bit section_length counts what follows its own field, hence the 3 bytes in front: a
    // value of 13 copies 16 bytes.
    const int len = 3 + (((s[1] & 0x0F) << 8) | s[2]);
    if (len > room_of(ts)) return -1;
    memcpy(ts->cursor, s, static_cast<size_t>(len));
    ts->cursor += len;
    src->bytes_to_send -= len;
    return len;
}

int pat_payload(ts_packet_source* src, const ts_frame_info*) {
    ts_pat_program program{};
    program.program_number = 1;
    program.pmt_pid = src->owner->param.pmt_pid & 0x1FFF;
    uint8_t packet[kTsPacket];
    ts_write_pat(packet, std::deque<ts_pat_program>{program}, 0);
    return put_section(src, packet);
}

int pmt_payload(ts_packet_source* src, const ts_frame_info*) {
    const ts_param& p = src->owner->param;
    ts_pmt_stream s0, s1;
    s0.stream_type = p.type0;
    s0.elementary_PID = p.pid0;
    s1.stream_type = p.type1;
    s1.elementary_PID = p.pid1;
    uint8_t packet[kTsPacket];
    ts_write_pmt(packet, p.pmt_pid, p.pid1, 0, std::deque<ts_pmt_stream>{s0, s1}, 0);
    return put_section(src, packet);
}

int pes_prefix(const ts_frame_info& f, uint8_t* out) {
    ts_pes pes;
    pes.stream_id = f.kind ? 0xE0 : 0xC0;
    // PES_packet_length counts from after its own field: 3 bytes of flags and header length, 5 of
    // PTS, then the frame. Audio of 65527 bytes gives 65535, the most it can say; one byte more
    // writes 0.
    const int32_t after_length = 8 + f.size;
    // unbounded for video, and for audio too large to say
    pes.PES_packet_length = (f.kind == 0 && after_length <= 0xFFFF) ? static_cast<uint16_t>(after_length) : 0;
    pes.data_alignment_indicator = 1;
    pes.PTS_DTS_flags = 2;
    pes.PES_header_data_length = 5;
    pes.PTS = static_cast<uint64_t>(f.time);
    int n = ts_write_pes(out, pes);
    if (f.kind) {
        memcpy(out + n, kAud, sizeof kAud);
        n += static_cast<int>(sizeof kAud);
    }
    return n;
}

// Keeps no position of its own: it rebuilds the prefix for each packet and finds its place from
// bytes_to_send. For a 300-byte video frame the total is 320; with 144 left, at is 176, past the
// 20-byte prefix, so copying resumes at frame byte 156.
int pes_payload(ts_packet_source* src, const ts_frame_info* f) {
    if (!f) return -1;
    ts_stream* ts = src->owner;
    uint8_t prefix[kPesHeader + sizeof kAud];
    const int plen = pes_prefix(*f, prefix);
    const int32_t total = plen + f->size;
    int32_t at = total - src->bytes_to_send;
    int n = room_of(ts) < src->bytes_to_send ? room_of(ts) : src->bytes_to_send;
    if (n < 0 || at < 0) return -1;
    const int wrote = n;
    if (at < plen) {
        const int k = plen - at < n ? plen - at : n;
        memcpy(ts->cursor, prefix + at, static_cast<size_t>(k));
        ts->cursor += k;
        at += k;
        n -= k;
    }
    if (n > 0) {
        if (f->data)
            memcpy(ts->cursor, f->data + (at - plen), static_cast<size_t>(n));
        else
            memset(ts->cursor, 0, static_cast<size_t>(n));
        ts->cursor += n;
    }
    src->bytes_to_send -= wrote;
    return wrote;
}

void set_header(ts_stream* ts, uint16_t pid, bool start, uint8_t cc) {
    ts->header.pid = pid & 0x1FFF;
    ts->header.payload_unit_start_indicator = start ? 1 : 0;
    ts->header.continuity_counter = cc & 0x0F;
}

int write_psi(ts_stream* ts, ts_packet_source& src, uint16_t pid, uint8_t& cc) {
    if (!ts || !src.payload || !ts->packet) return -1;
    set_header(ts, pid, true, cc);
    // Advances before the packet is written, so a failed write uses up a counter value too; 15
    // wraps to 0.
    cc = (cc + 1) & 0x0F;
    // the room after the header and pointer_field: what a section may take
    src.bytes_to_send = kTsPacket - 5;
    const int r = ts_write_packet(&src, nullptr);
    src.bytes_to_send = 0;
    return r;
}

}  // namespace

ts_stream* ts_write_init(const ts_param* param) {
    if (!param) return nullptr;
    ts_stream* ts = new (std::nothrow) ts_stream;
    if (!ts) return nullptr;
    ts->packet = static_cast<uint8_t*>(calloc(1, kTsPacket));
    if (!ts->packet) {
        delete ts;
        return nullptr;
    }
    ts->param = *param;
    // Each source points back at ts, so the stream must stay at this address; a copied ts_stream
    // would have sources still writing through the first one.
    ts->pat = ts_packet_source{true, false, 0, false, nullptr, ts};
    ts->pmt = ts_packet_source{true, false, 0, false, nullptr, ts};
    ts->pes = ts_packet_source{false, true, 0, true, nullptr, ts};
    ts->header = ts_header{};
    ts->header.transport_error_indicator = 0;
    ts->header.transport_priority = 0;
    ts->header.transport_scrambling_control = 0;
    ts->header.adaptation_field_control = 0;
    set_header(ts, 0, false, 0);
    memset(ts->adapt, 0, sizeof ts->adapt);
    ts->cursor = ts->packet;
    return ts;
}

void ts_write_free(ts_stream* ts) {
    if (!ts) return;
    free(ts->packet);
    delete ts;
}

void ts_use_default_payloads(ts_stream* ts) {
    if (!ts) return;
    ts->pat.payload = &pat_payload;
    ts->pmt.payload = &pmt_payload;
    ts->pes.payload = &pes_payload;
}

int ts_write_pat(ts_stream* ts) { return ts ? write_psi(ts, ts->pat, 0, ts->pat_cc) : -1; }

int ts_write_pmt(ts_stream* ts) { return ts ? write_psi(ts, ts->pmt, ts->param.pmt_pid, ts->pmt_cc) : -1; }

int ts_write_frame(ts_stream* ts, const ts_frame_info* frame) {
    // kind picks an element of the two-entry g_cc, so anything above 1 is refused before it is
    // used.
    if (!ts || !frame || !ts->pes.payload || !ts->packet || frame->kind > 1 || frame->size < 0) return -1;
    // Leaves room to add the longest prefix, 20 bytes, without overflowing 32 bits.
    if (frame->size > INT32_MAX - 20) return -1;
    const uint8_t kind = frame->kind;
    // Must equal the prefix length from pes_prefix plus the frame size: a 14-byte PES header, and
    // for video the 6-byte delimiter as well. pes_payload works out its position from this total.
    ts->pes.bytes_to_send = frame->size + (kind ? 20 : kPesHeader);
    const uint16_t pid = kind ? ts->param.pid1 : ts->param.pid0;
    bool first = true;
    while (ts->pes.bytes_to_send > 0) {
        const int32_t before = ts->pes.bytes_to_send;
        set_header(ts, pid, first, g_cc[kind]);
        g_cc[kind] = (g_cc[kind] + 1) & 0x0F;
        // a payload writer that fails or writes nothing would never finish
        if (ts_write_packet(&ts->pes, frame) != 0 || ts->pes.bytes_to_send >= before) {
            ts->pes.bytes_to_send = 0;
            return -1;
        }
        first = false;
    }
    return 0;
}

int ts_write_packet(ts_packet_source* src, const ts_frame_info* frame) {
    if (!src || !src->owner || !src->payload) return -1;
    ts_stream* ts = src->owner;
    uint8_t* p = ts->packet;
    const int32_t remaining = src->bytes_to_send;
    // A full payload is 184 bytes, so only a shorter remainder needs an adaptation field to pad
    // it; a PCR needs the field in any packet.
    const bool adapt = src->pcr || (src->exact_fill && remaining >= 1 && remaining <= 183);
    const ts_header& h = ts->header;
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((h.payload_unit_start_indicator << 6) | ((h.pid >> 8) & 0x1F));
    p[2] = static_cast<uint8_t>(h.pid);
    p[3] = static_cast<uint8_t>((adapt ? 0x30 : 0x10) | h.continuity_counter);
    uint8_t* c = p + 4;
    if (adapt) {
        int len = src->pcr ? 7 : 1;
        // After the 4-byte header and the length byte, a flags byte leaves 182 bytes of payload,
        // or 176 with the 6-byte PCR. With 100 bytes left and no PCR, stuffing is 82 and len 83,
        // so the payload starts at byte 88 and ends with the packet. With 183 left nothing is
        // stuffed: 182 go out now and 1 in the next packet.
        const int32_t stuffing = (src->pcr ? 176 : 182) - remaining;
        if (stuffing > 0) len += stuffing;
        c[0] = static_cast<uint8_t>(len);
        ts_adapt_field af;
        af.PCR_flag = src->pcr ? 1 : 0;
        af.random_access_indicator = src->pcr ? 1 : 0;
        // The PCR base is 33 bits of a 90 kHz clock; times 300 gives 27 MHz units, so a pcr_clock
        // of 90000 becomes 27000000.
        af.PCR = (static_cast<uint64_t>(ts->param.pcr_clock) & 0x1FFFFFFFFull) * 300;
        const int n = ts_write_adapt(af, c + 1, len);
        if (n < 0) return -1;
        memset(c + 1 + n, 0xFF, static_cast<size_t>(len - n));
        c += 1 + len;
    }
    // A pointer_field of 0 says the section starts at the very next byte.
    if (src->psi && h.payload_unit_start_indicator) *c++ = 0;
    ts->cursor = c;
    if (src->payload(src, frame) < 0) {
        ts->cursor = p;
        return -1;
    }
    if (!src->exact_fill && ts->cursor < p + kTsPacket)
        memset(ts->cursor, 0xFF, static_cast<size_t>(p + kTsPacket - ts->cursor));
    ts->cursor = p;
    // The next packet overwrites this buffer, so the callback must use or copy the bytes before it
    // returns.
    if (ts->param.output) ts->param.output(ts->param.user, p, kTsPacket);
    return 0;
}

int ts_write_frame(int kind, const uint8_t* bytes, int size, unsigned) {
    if (size < 0 || (size > 0 && !bytes)) return 0;
    ts_frame_info f;
    f.kind = kind ? 1 : 0;
    f.size = size;
    uint8_t header[kPesHeader + sizeof kAud];
    const int hlen = pes_prefix(f, header) - (f.kind ? static_cast<int>(sizeof kAud) : 0);
    const size_t total = static_cast<size_t>(hlen) + static_cast<size_t>(size);
    const size_t packets = (total + 183) / 184;
    std::vector<uint8_t> scratch;
    try {
        scratch.assign(packets * kTsPacket, 0xFF);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    size_t at = 0;  // of header + bytes
    for (size_t i = 0; i < packets; ++i) {
        uint8_t* p = scratch.data() + i * kTsPacket;
        const size_t left = total - at;
        size_t take = left < 184 ? left : 184;
        p[0] = 0x47;
        p[1] = i == 0 ? 0x40 : 0x00;
        p[3] = take < 184 ? 0x30 : 0x10;
        uint8_t* c = p + 4;
        if (take < 184) {
            // the adaptation field pads the short last payload to the end
            const size_t len = 183 - take;
            *c++ = static_cast<uint8_t>(len);
            if (len > 0) *c++ = 0;
            c = p + kTsPacket - take;
        }
        for (size_t k = 0; k < take; ++k, ++at)
            c[k] = at < static_cast<size_t>(hlen) ? header[at] : bytes[at - static_cast<size_t>(hlen)];
    }
    return 0;
}

namespace {

// The output callback returns nothing, so this flag is how a failed write stops the loop in
// ts_main.
bool g_main_out_failed = false;

void main_output(void*, const uint8_t* packet, int bytes) {
    if (fwrite(packet, 1, static_cast<size_t>(bytes), stdout) != static_cast<size_t>(bytes) || fflush(stdout) != 0)
        g_main_out_failed = true;
}

}  // namespace

int ts_main() {
    ts_param param;
    param.pcr_clock = 0;
    param.output = &main_output;
    ts_stream* ts = ts_write_init(&param);
    if (!ts) return 0;
    ts_use_default_payloads(ts);
    g_main_out_failed = false;
    ts_write_pat(ts);
    ts_write_pmt(ts);
    ts_frame_info f;
    // without end while standard output takes the packets
    for (uint8_t kind = 1; !g_main_out_failed; kind ^= 1) {
        f.kind = kind;
        ts_write_frame(ts, &f);
    }
    ts_write_free(ts);
    return 1;
}
