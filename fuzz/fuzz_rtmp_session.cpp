#include <cstddef>
#include <cstdint>
#include <string>

#include "hub/rtmp_hub_link.h"
#include "rtmp/rtmp_session.h"

namespace {

// A session with no socket: replies pile up in its output queue, which is
// emptied after every read as a writer would.
struct Session : RTMPSession {
    Session() : RTMPSession(-1, nullptr) {}
    void drain() {
        for (auto& q : m_output.queues) q.drop();
    }
};

}  // namespace

// as in the program, a publish or play reaches the stream hub
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    RTMPHubLink::install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Session s;
    // pieces of a size the input picks, so every wait point is crossed
    const size_t step = size % 251 + 1;
    for (size_t off = 0; off < size; off += step) {
        const size_t n = size - off < step ? size - off : step;
        if (!s.m_input.append(data + off, static_cast<int>(n))) break;
        const int r = s.parse_data();
        s.drain();
        if (r != 0) {
            if (r != 110) __builtin_trap();
            break;
        }
        if (s.buffered_bytes() > s.max_message_size()) __builtin_trap();
    }
    s.close();
    return 0;
}
