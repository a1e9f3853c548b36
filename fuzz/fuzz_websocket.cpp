#include <cstddef>
#include <cstdint>
#include <string>

#include "core/ring_buffer.h"
#include "http/websocket_frame.h"

// Frames fed in pieces; the queue stays within its caps, every message
// handed out is no larger than the input nor, under a message bound, than
// the bound, and a refusal carries its code.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t step = (data[0] % 64) + 1;
    ring_buffer ring;
    ring.inital(32);
    WebSocketParse parse;
    // half the inputs run under a small message bound
    const uint64_t bound = (data[0] & 0x80) ? 200 : kWsMaxQueued;
    parse.set_max_message(bound);
    size_t delivered = 0;
    for (size_t pos = 1; pos < size; pos += step) {
        const size_t n = std::min(step, size - pos);
        if (!ring.append(data + pos, static_cast<int>(n))) return 0;
        if (parse.putData(ring) != 0) {
            // every refusal says which close code the peer is to get
            if (parse.close_code() == 0) __builtin_trap();
            break;
        }
        if (parse.queued_frames() > kWsMaxFrames) __builtin_trap();
        ws_package m;
        while (parse.getData(m) == 0) {
            delivered += m.payload.size();
            if (delivered > size) __builtin_trap();
            if (m.opcode < 8 && m.payload.size() > bound) __builtin_trap();
        }
    }
    std::string out;
    WebSocketUtils::encode_multiple(std::string(reinterpret_cast<const char*>(data), size), 7, out);
    return 0;
}
