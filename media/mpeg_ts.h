#pragma once
// MPEG-2 transport stream writer (ISO/IEC 13818-1): the packet blocks (PAT,
// PMT, PES header, adaptation field) and a muxer of one program that cuts
// frames into 188-byte packets and hands each to its user's callbacks.
// Pure code: no I/O, no thread; one muxer is used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <deque>

constexpr int kTsPacket = 188;

// PAT and PMT entries, shared with the demuxer
struct ts_pat_program {
    uint32_t pmt_pid : 13;
    uint32_t zero : 3;
    uint32_t program_number : 13;
    uint32_t reserved : 3;
};

struct ts_pmt_stream {
    uint8_t stream_type = 0;
    uint16_t elementary_PID = 0;  // 13 bits
    uint16_t ES_info_length = 0;  // 12 bits
    uint32_t descriptor = 0;      // first descriptor bytes, not interpreted
};

constexpr int kTsTypeAac = 0x0F;
constexpr int kTsTypeH264 = 0x1B;
constexpr int kTsTypeH265 = 0x24;
constexpr int kTsTypeG711A = 0x90;
constexpr int kTsTypeG711U = 0x91;

// mpeg_ts_write flags
constexpr int MPEG_FLAG_IDR_FRAME = 0x0001;
// the H.264/H.265 frame starts with its own access unit delimiter
constexpr int MPEG_FLAG_H264_H265_WITH_AUD = 0x8000;

// CRC-32/MPEG-2 (poly 0x04C11DB7, init all ones, no reflection, no final xor)
uint32_t ts_crc32(const uint8_t* data, size_t len);

// Whole PSI packets (header, pointer_field, section, CRC, 0xFF fill): 188.
int ts_write_pat(uint8_t* packet, const std::deque<ts_pat_program>& programs, uint8_t cc);
int ts_write_pmt(uint8_t* packet, uint16_t pmt_pid, uint16_t pcr_pid, uint8_t version,
                 const std::deque<ts_pmt_stream>& streams, uint8_t cc);

struct ts_pes {
    uint32_t packet_start_code_prefix{1};
    uint8_t stream_id{0};
    uint16_t PES_packet_length{0};
    uint8_t PES_scrambling_control{0};
    uint8_t PES_priority{0};
    uint8_t data_alignment_indicator{0};
    uint8_t copyright{0};
    uint8_t original_or_copy{0};
    uint8_t PTS_DTS_flags{0};
    uint8_t ESCR_flag{0};
    uint8_t ES_rate_flag{0};
    uint8_t DSM_trick_mode_flag{0};
    uint8_t additional_copy_info_flag{0};
    uint8_t PES_CRC_flag{0};
    uint8_t PES_extension_flag{0};
    uint8_t PES_header_data_length{0};
    uint64_t PTS{0};
    uint64_t DTS{0};
};

// PES header bytes written (6, 9, 14 or 19 for the fields filled here).
int ts_write_pes(uint8_t* out, const ts_pes& pes);

struct ts_adapt_field {
    uint8_t discontinuity_indicator{0};
    uint8_t random_access_indicator{0};
    uint8_t elementary_stream_priority_indicator{0};
    uint8_t PCR_flag{0};
    uint64_t PCR{0};  // 27 MHz
};

// From the flags byte on (the caller owns adaptation_field_length): bytes
// written, -1 when `room` is too small.
int ts_write_adapt(const ts_adapt_field& af, uint8_t* out, int room);

// Muxer callbacks. alloc gives room for one packet, write takes it back
// filled (always 188 bytes), free releases a packet that was not written.
struct mpeg_ts_func_t {
    void* (*alloc)(void* param, size_t bytes);
    void (*free)(void* param, void* packet);
    int (*write)(void* param, const void* packet, size_t bytes);
};

struct mpeg_ts_t;

mpeg_ts_t* mpeg_ts_create(const mpeg_ts_func_t* func, void* param);
int mpeg_ts_destroy(mpeg_ts_t* ts);
// The stream's handle (its PID), -1 when the program is full (4 streams).
int mpeg_ts_add_stream(mpeg_ts_t* ts, int stream_type, const void* extra, size_t bytes);
// Gives a stream a new type (a codec change); the PMT version advances and
// PAT/PMT precede the next packet. 0, -1 for an unknown stream.
int mpeg_ts_change_stream(mpeg_ts_t* ts, int stream, int stream_type);
// PAT and PMT precede the next packet (the caller starts a new segment).
int mpeg_ts_reset(mpeg_ts_t* ts);
// One access unit; pts/dts in 90 kHz. 0, -1 for an unknown stream or a
// refused packet buffer.
int mpeg_ts_write(mpeg_ts_t* ts, int stream, int flags, int64_t pts, int64_t dts, const void* data, size_t bytes);
