#pragma once
// A small transport-stream packetiser of its own, apart from the muxer that
// HLS and SRT use: PAT, PMT and frames of two kinds (0: audio, 1: H.264
// video) cut into 188-byte packets that go to the user's output callback.
// The continuity counters of the two frame kinds are process-wide, so one
// thread at a time uses any ts_stream.
#include "media/mpeg_ts.h"

#include <cstdint>

struct ts_stream;
struct ts_packet_source;

// One frame handed to the packetiser. `data` (size bytes) is what the
// built-in PES payload writes after its header; null sends zeros.
struct ts_frame_info {
    uint8_t kind{0};  // 0 or 1
    int64_t time{0};  // PTS, 90 kHz
    int32_t size{0};
    const uint8_t* data{nullptr};
};

// Writes at the stream's cursor, moves it, lowers src->bytes_to_send by what
// it wrote; negative on failure (the packet is then not emitted).
using ts_payload_fn = int (*)(ts_packet_source* src, const ts_frame_info* frame);
using ts_output_fn = void (*)(void* user, const uint8_t* packet, int bytes);

struct ts_param {
    uint16_t reserved{0};
    uint16_t pmt_pid{0x1000};
    uint16_t pid0{0x101};  // frame kind 0
    uint16_t pid1{0x100};  // frame kind 1
    int64_t pcr_clock{0};  // 90 kHz; the user moves it on as time passes
    // read by the built-in payload writers only
    uint8_t type0{kTsTypeAac};
    uint8_t type1{kTsTypeH264};
    void* user{nullptr};
    ts_output_fn output{nullptr};
};

struct ts_packet_source {
    bool psi{false};        // a pointer_field precedes a unit's first byte
    bool exact_fill{false}; // a short last payload is padded in the adaptation field
    int32_t bytes_to_send{0};
    bool pcr{false};        // every packet carries an adaptation field with PCR
    ts_payload_fn payload{nullptr};
    ts_stream* owner{nullptr};
};

struct ts_header {
    uint8_t sync{0x47};
    uint8_t transport_error_indicator : 1;
    uint8_t payload_unit_start_indicator : 1;
    uint8_t transport_priority : 1;
    uint16_t pid : 13;
    uint8_t transport_scrambling_control : 2;
    uint8_t adaptation_field_control : 2;
    uint8_t continuity_counter : 4;
};

struct ts_stream {
    ts_param param;
    ts_packet_source pat;
    ts_packet_source pmt;
    ts_packet_source pes;
    ts_header header;
    uint8_t adapt[288];
    uint8_t* cursor{nullptr};
    uint8_t* packet{nullptr};  // 188 bytes
    uint8_t pat_cc{0};
    uint8_t pmt_cc{0};
};

// null for null parameters or when memory runs out (nothing is kept then)
ts_stream* ts_write_init(const ts_param* param);
void ts_write_free(ts_stream* ts);
// the built-in payload writers: PAT of program 1, PMT of the two kinds,
// PES header (PTS only, an access unit delimiter before kind 1) plus the frame
void ts_use_default_payloads(ts_stream* ts);

// 0; -1 for a null stream, one whose source has no payload writer, or a
// packet that could not be made
int ts_write_pat(ts_stream* ts);
int ts_write_pmt(ts_stream* ts);
int ts_write_frame(ts_stream* ts, const ts_frame_info* frame);
// one packet from `src`; 0, -1 when its payload writer failed
int ts_write_packet(ts_packet_source* src, const ts_frame_info* frame);

// Lays one frame's packets out in a scratch buffer of its own; 0.
int ts_write_frame(int kind, const uint8_t* bytes, int size, unsigned spare);

// Self-test: PAT, PMT, then empty frames of kinds 1 and 0 in turn to standard
// output until it refuses a write. 0 only when the stream cannot be made.
int ts_main();
