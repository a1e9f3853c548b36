#pragma once
// The load routine of the RTSP input path: 8192 pseudo-random bytes appended
// again and again to a handler's input ring (grown when short, counted as
// received), the handler's parse_data called after each append. Bounded
// here: at most `rounds` appends, and it stops at the first result other
// than 0, which it returns (0 when every round was accepted).
#include <cstdint>
#include <random>
#include <string>

#include "core/ring_buffer.h"

template <class Handler>
int rtsp_data_random(Handler* handler, ring_buffer& ring, int rounds, uint32_t seed = 1) {
    std::mt19937 gen(seed);
    std::string block(8192, '\0');
    for (char& c : block) c = static_cast<char>(gen() & 0xff);
    for (int i = 0; i < rounds; ++i) {
        if (!ring.append(block.data(), static_cast<int>(block.size()))) return -1;
        ring.rate.add(static_cast<int32_t>(block.size()));
        const int rc = handler->parse_data();
        if (rc != 0) return rc;
    }
    return 0;
}
