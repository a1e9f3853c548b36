#pragma once
// MPEG-TS demuxer of SRT ingest: buffers of whole 188-byte packets in,
// H.264/H.265 access units (Annex B) and AAC (ADTS) PES payloads out, with
// their 90 kHz times. No I/O, no thread; the caller owns the parser.
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

#include "core/log.h"
#include "media/media_attr.h"
#include "media/mpeg_ts.h"  // ts_pat_program, ts_pmt_stream

constexpr int kTsPacketSize = 188;
constexpr uint32_t kTsStreamH264 = 27;
constexpr uint32_t kTsStreamH265 = 36;
constexpr uint32_t kTsStreamAac = 15;

struct ts_media_data {
    int64_t DTS = 0;
    int64_t PTS = 0;
    std::string data;
    uint32_t stream_type = 0;
};

struct ts_pmt {
    uint8_t table_id = 0;
    uint8_t section_syntax_indicator = 0;
    uint8_t zero = 0;
    uint8_t reserved = 0;
    uint16_t section_length = 0;
    uint16_t program_number = 0;
    uint8_t version_number = 0;
    uint8_t current_next_indicator = 0;
    uint8_t section_number = 0;
    uint8_t last_section_number = 0;
    uint16_t PCR_PID = 0;
    uint16_t program_info_length = 0;
    std::deque<ts_pmt_stream> streams;
    std::unordered_map<int, int> pid_type{10};
    uint32_t CRC_32 = 0;
};

struct ts_pat_header {
    uint8_t table_id = 0;
    uint8_t section_syntax_indicator = 0;
    uint8_t zero = 0;
    uint8_t reserved = 0;
    uint16_t section_length = 0;
    uint16_t transport_stream_id = 0;
    uint8_t version_number = 0;
    uint8_t current_next_indicator = 0;
    uint8_t section_number = 0;
    uint8_t last_section_number = 0;
};

// One per publisher. The caller drains `ready` after every call, pushing
// each record onto the front of `free_list`, and frees every record (lists
// and slots) with the parser.
struct ts_parser {
    uint32_t pmt_pid = static_cast<uint32_t>(-1);
    int audio_cc = -1;  // -2 after a loss until the next PES start
    int video_cc = -1;  // H.264 and H.265 together
    ts_pat_header pat;
    std::deque<ts_pat_program> programs;
    uint16_t network_pid = 0;
    uint32_t pat_crc = 0;
    ts_pmt pmt;
    video_attr attr;  // the consumer's cache; the demuxer never touches it
    ts_media_data* aac = nullptr;
    ts_media_data* h264 = nullptr;
    ts_media_data* h265 = nullptr;
    std::deque<ts_media_data*> ready;
    std::deque<ts_media_data*> free_list;
    std::string name;  // stream URL for the log lines
    // a sender's bad starts and losses: the first of each is logged, the
    // rest counted and reported by ts_parser_free
    LogFirst bad_start_log;
    LogFirst loss_log;
    // frames dropped for growing past kTsMaxVideoPes / kTsMaxAudioPes
    LogHuge oversize_log;
};

// A PES is assembled in memory until the next one starts: bounded, so a
// sender that never starts a new PES cannot exhaust memory.
constexpr size_t kTsMaxVideoPes = 8u << 20;
constexpr size_t kTsMaxAudioPes = 256u << 10;

// 0 when the walk reached the end (a tail under 188 bytes is ignored), -1 at
// the first malformed packet, the rest of the buffer then being dropped.
// Finished frames are appended to parser.ready; the newest frame of each
// stream stays in its slot until the next PES start of that stream.
int ts_parse_data(char* data, int len, ts_parser& parser);

// Frees every record the parser holds (slots, ready and free lists) and logs
// how many bad starts and losses followed the first of each.
void ts_parser_free(ts_parser& parser);
