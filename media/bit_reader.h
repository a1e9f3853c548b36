#pragma once
// MSB-first bit reader over a byte range, and the ADTS frame-table tool.
#include <cstdint>

// Past the end every read yields 0 and sets overrun, so a caller may run a
// whole syntax walk and test overrun once.
struct bit_reader_t {
    const uint8_t* next;
    const uint8_t* end;
    uint32_t bit_offset;  // bits of *next consumed, 0-7
    uint32_t overrun;

    void init(const uint8_t* begin, const uint8_t* end);
    uint64_t read(unsigned n);
    // ue(v). More than 32 leading zeros is no valid code: the reader stops
    // there and returns 0xFFFFFFFF, beyond every range a caller accepts.
    uint64_t read_golomb();
    // se(v) built on read_golomb
    int64_t read_signed_golomb();
    void skip(unsigned n);
};

int get_aac_profile(int profile, char* out);
int get_aac_samplerate(int index, char* out);
// `frame` must hold 8191 bytes, the largest aac_frame_length.
int get_adts_frame(const uint8_t* data, int n, uint8_t* frame, int* frame_size);
int get_adif_frame(const uint8_t* data, int n);
int aac_frame_table(const char* path);
