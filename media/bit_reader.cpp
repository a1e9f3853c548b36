/*
 * Reads big-endian bit fields and Exp-Golomb codes from a bounded byte range and uses them to find
 * AAC frames in a buffer or a file. A read that runs out sets `overrun`, which only init clears,
 * so a caller can do a chain of reads and test once at the end. find_adts_frame does the searching
 * for both get_adts_frame and aac_frame_table, and the latter feeds it the file in chunks, moving
 * an incomplete frame to the front of the buffer before reading on.
 */
#include "media/bit_reader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void bit_reader_t::init(const uint8_t* b, const uint8_t* e) {
    next = b;
    end = e;
    bit_offset = 0;
    overrun = 0;
}

uint64_t bit_reader_t::read(unsigned n) {
    uint64_t v = 0;
    // Takes up to one byte's worth per pass, highest bits first. With bit_offset 6 and n = 4, two
    // bits come from this byte and two from the next.
    while (n > 0 && next < end) {
        unsigned avail = 8 - bit_offset;
        unsigned take = n < avail ? n : avail;
        unsigned bits = (static_cast<unsigned>(*next) >> (avail - take)) & ((1u << take) - 1);
        v = (v << take) | bits;
        n -= take;
        bit_offset += take;
        if (bit_offset == 8) {
            bit_offset = 0;
            ++next;
        }
    }
    // A short read has used up the remaining bits yet returns 0, so only `overrun` tells it from a
    // real zero. Reading 0 bits succeeds even at the end.
    if (n > 0) {
        overrun = 1;
        return 0;
    }
    return v;
}

uint64_t bit_reader_t::read_golomb() {
    unsigned zeros = 0;
    for (;;) {
        uint64_t b = read(1);
        if (overrun) break;
        if (b) break;
        // Caps the prefix so the shifts below stay within 64 bits. This exit does not set
        // `overrun`; callers have to reject the huge value by range.
        if (++zeros > 32) return 0xFFFFFFFFull;
    }
    if (overrun) return (1ull << zeros) - 1;
    // The suffix is as long as the run of zeros: 00101 has two zeros and suffix 01, giving 3 + 1 =
    // 4.
    return (1ull << zeros) - 1 + read(zeros);
}

int64_t bit_reader_t::read_signed_golomb() {
    uint64_t k = read_golomb();
    // Codes alternate in sign: 1, 2, 3, 4 map to 1, -1, 2, -2.
    return (k & 1) ? static_cast<int64_t>((k + 1) / 2) : -static_cast<int64_t>(k / 2);
}

void bit_reader_t::skip(unsigned n) {
    while (n > 32) {
        read(32);
        n -= 32;
    }
    read(n);
}

int get_aac_profile(int profile, char* out) {
    static const char* const names[] = {"Main", "LC", "SSR"};
    const char* s = (profile >= 0 && profile < 3) ? names[profile] : "unknow";
    // `out` needs room for 7 bytes, the longest text here with its terminator.
    std::strcpy(out, s);
    return 0;
}

int get_aac_samplerate(int index, char* out) {
    static const char* const rates[] = {"96000Hz", "88200Hz", "64000Hz", "48000Hz",
                                        "44100Hz", "32000Hz", "24000Hz", "22050Hz",
                                        "16000Hz", "12000Hz", "11025Hz", "8000Hz"};
    const char* s = (index >= 0 && index < 12) ? rates[index] : "unknow";
    // `out` needs 8 bytes, for texts such as "96000Hz" with the terminator.
    std::strcpy(out, s);
    return 0;
}

int get_adif_frame(const uint8_t* data, int n) {
    if (!data || n < 4) return -1;
    bit_reader_t br;
    br.init(data, data + n);
    // The four letters are skipped, not compared; find_adts_frame has matched them before it calls
    // this.
    br.read(32);  // "ADIF"
    if (br.read(1)) br.skip(72);  // copyright_id
    br.read(1);                   // original_copy
    br.read(1);                   // home
    br.read(1);                   // bitstream_type
    br.read(23);                  // bitrate
    br.read(4);                   // num_program_config_elements
    return br.overrun ? -1 : 0;
}

namespace {

// The largest value the 13-bit ADTS length field can hold.
enum { kMaxAdtsFrame = 8191 };

// Like get_adts_frame, but tells where the frame began and copies only when
// it fits `cap`; a frame larger than `cap` is reported with *frame_size set and
// nothing copied (result 2), so a caller can step over it.
int find_adts_frame(const uint8_t* data, int n, uint8_t* frame, int cap, int* frame_size,
                    int* at) {
    int i = 0;
    // Seven bytes is the shortest ADTS header, and enough for every field read below.
    while (n - i >= 7) {
        const uint8_t* p = data + i;
        if (p[0] == 0xFF && p[1] >= 0xF0) {
            bit_reader_t br;
            br.init(p, data + n);
            // 30 bits of sync word and header fields come before the frame length.
            br.read(12 + 1 + 2 + 1 + 2 + 4 + 1 + 3 + 1 + 1 + 1 + 1);
            int len = static_cast<int>(br.read(13));
            br.read(11 + 2);
            // shorter than its own header: not a frame, keep searching
            if (len >= 7) {
                *at = i;
                // Result 1: the frame starts at *at but its end is not in the buffer yet.
                // *frame_size stays unset.
                if (n - i < len) return 1;
                *frame_size = len;
                if (len > cap) return 2;
                std::memcpy(frame, p, static_cast<size_t>(len));
                return 0;
            }
        }
        if (std::memcmp(p, "ADIF", 4) == 0) {
            get_adif_frame(p, n - i);
            *at = i;
            *frame_size = 0;
            // Size 0 marks ADIF; it cannot be mistaken for an ADTS frame, whose length is at least
            // 7.
            return 0;
        }
        ++i;
    }
    return -1;
}

}  // namespace

int get_adts_frame(const uint8_t* data, int n, uint8_t* frame, int* frame_size) {
    if (!data || !frame || !frame_size) return -1;
    int at = 0;
    // The cap equals the largest possible length, so result 2 cannot occur here, and `frame` must
    // have room for 8191 bytes.
    return find_adts_frame(data, n, frame, kMaxAdtsFrame, frame_size, &at);
}

int aac_frame_table(const char* path) {
    enum { kFrameBuf = 5120, kInBuf = 1048576 };
    FILE* log = std::fopen("output_log.txt", "wb+");
    uint8_t* frame = static_cast<uint8_t*>(std::malloc(kFrameBuf));
    uint8_t* in = static_cast<uint8_t*>(std::malloc(kInBuf));
    FILE* f = path ? std::fopen(path, "rb") : nullptr;
    // A missing log file is tolerated: rows are then simply not written, while the heading still
    // goes to stdout.
    if (!f || !frame || !in) {
        std::printf("Open file error\n");
        if (f) std::fclose(f);
        if (log) std::fclose(log);
        std::free(frame);
        std::free(in);
        return -1;
    }
    std::printf("-----+- ADTS Frame Table -+------+\n");
    std::printf(" NUM | Profile | Frequency| Size |\n");
    std::printf("-----+---------+----------+------+\n");

    int carried = 0;
    int cnt = 0;
    bool done = false;
    while (!done && !std::feof(f)) {
        // A carried piece is shorter than one frame, at most 8190 bytes, so there is always room
        // to read more behind it.
        size_t got = std::fread(in + carried, 1, static_cast<size_t>(kInBuf - carried), f);
        int n = carried + static_cast<int>(got);
        int pos = 0;
        carried = 0;
        for (;;) {
            int size = 0, at = 0;
            int r = find_adts_frame(in + pos, n - pos, frame, kFrameBuf, &size, &at);
            if (r == 0 && size == 0) {  // ADIF: no frames to table
                done = true;
                break;
            }
            if (r == 0) {
                char profile[10], rate[10];
                // The third header byte holds the profile in its top two bits and the rate index
                // in the next four: 0x50 gives 1 and 4, "LC" and "44100Hz".
                get_aac_profile((frame[2] & 0xC0) >> 6, profile);
                get_aac_samplerate((frame[2] & 0x3C) >> 2, rate);
                if (log) std::fprintf(log, "%5d| %8s|  %8s| %5d\n", cnt, profile, rate, size);
                ++cnt;
                // `at` counts from in + pos, so any junk before the frame is stepped over with it.
                pos += at + size;
            } else if (r == 2) {  // too big for the frame buffer: skipped
                pos += at + size;
            } else if (r == 1) {
                carried = n - (pos + at);
                // memmove, because the kept tail may overlap its new place at the front.
                std::memmove(in, in + pos + at, static_cast<size_t>(carried));
                break;
            } else {
                break;
            }
        }
        if (got == 0 && carried > 0 && std::feof(f)) break;
    }
    std::fclose(f);
    if (log) std::fclose(log);
    std::free(frame);
    std::free(in);
    return 0;
}
