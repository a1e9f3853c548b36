// ADTS search, header reader and the AAC configuration reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "media/bit_reader.h"
#include "media/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // 8191 is the largest value of the 13-bit ADTS frame length.
    static uint8_t frame[8191];
    int frame_size = 0;
    get_adts_frame(data, static_cast<int>(size), frame, &frame_size);
    get_adif_frame(data, static_cast<int>(size));
    adts_hdr h{};
    // Only a header that was read successfully is written back; 7 bytes hold an ADTS header
    // without CRC.
    if (read_adts_header(data, size, h)) {
        uint8_t out[7];
        write_adts_header(h, out);
    }
    std::string_view in(reinterpret_cast<const char*>(data), size);
    audio_attr a;
    rtmp_parse_aac_header(in, a);
    // h is reused and may still hold fields from the read above.
    if (make_adts_header(in, h)) {
        uint8_t out[7];
        write_adts_header(h, out);
    }
    return 0;
}
