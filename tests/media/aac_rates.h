#pragma once
// AAC LC mono at rates the FLV rate field cannot name (and 48 kHz, which it
// names as 44.1): the tag byte says 3 for each, the AudioSpecificConfig the rate.
#include <cstdint>
#include <string>
#include <vector>

namespace aactest {

struct Rate {
    uint32_t hz;
    uint8_t index;  // sampling-frequency index
};

inline const std::vector<Rate>& rates() {
    static const std::vector<Rate> r = {{8000, 11}, {16000, 8}, {32000, 5}, {96000, 0}, {48000, 3}};
    return r;
}

inline std::string asc(const Rate& r) {
    return std::string{static_cast<char>(0x10 | (r.index >> 1)), static_cast<char>(((r.index & 1) << 7) | 0x08)};
}

// the FLV sequence-header body every ingest sends: rate field 3
inline std::string flv_header(const Rate& r) { return std::string("\xAF\x00", 2) + asc(r); }

}  // namespace aactest
