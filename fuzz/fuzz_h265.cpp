// H.265 parameter sets and slice headers from arbitrary bytes: the input is
// cut at start codes and each unit fed to one parser, so parameter sets of
// the input govern its slices.
#include <cstddef>
#include <cstdint>

#include "rtp/h265_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HEVC::HEVCParse parser;
    size_t start = 0;
    for (size_t i = 0; i + 3 <= size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (i > start) parser.parse_nal(data + start, i - start);
            start = i + 3;
            i += 2;
        }
    }
    if (start < size) parser.parse_nal(data + start, size - start);
    parser.get_frame_type();
    if (parser.last_slice()) parser.last_slice()->copy();
    return 0;
}
