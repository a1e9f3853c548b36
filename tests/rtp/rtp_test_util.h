#pragma once
// Shared by the H.265 and TS tests: NAL unit building and Annex B splitting.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/media/media_test_util.h"

namespace rtest {

// Emulation prevention as an encoder writes it.
inline std::string escape(const std::string& rbsp) {
    std::string out;
    int zeros = 0;
    for (char ch : rbsp) {
        const uint8_t c = static_cast<uint8_t>(ch);
        if (zeros >= 2 && c <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(ch);
        zeros = c == 0 ? zeros + 1 : 0;
    }
    return out;
}

inline std::string nal(unsigned type, const std::string& rbsp) {
    std::string n;
    n.push_back(static_cast<char>(type << 1));
    n.push_back(1);
    return n + escape(rbsp);
}

// NAL units of an Annex B stream, without their start codes.
inline std::vector<std::string> split_annexb(const std::string& s) {
    std::vector<std::string> units;
    size_t i = 0, start = std::string::npos;
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && s[end - 1] == 0) --end;
                units.push_back(s.substr(start, end - start));
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != std::string::npos && start < s.size()) units.push_back(s.substr(start));
    return units;
}

}  // namespace rtest
