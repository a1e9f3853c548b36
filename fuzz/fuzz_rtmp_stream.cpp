#include <cstddef>
#include <cstdint>
#include <string>

#include "core/ring_buffer.h"
#include "rtmp/chunk_decoder.h"
#include "rtmp/rtmp_handshake.h"

namespace {

// Owns messages like a session would: applies Set Chunk Size, lets a command
// raise the message limit as a completed connect does, takes media.
class Owner : public RTMPDecoder {
public:
    bool handle_rtmp() override {
        SharedBuffer* p = current->payload;
        if (current->msg_type == 1) {
            if (p->length < 4) return false;
            const auto* b = reinterpret_cast<const uint8_t*>(p->data);
            uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
            if (v == 0 || v > 0xFFFFFF) return false;
            in_chunk_size = static_cast<int>(v);
        } else if (current->msg_type == 20) {
            set_max_message_size(1024 * 1024);
        } else if (current->msg_type == 8 || current->msg_type == 9) {
            delete p;
        }
        return true;
    }
};

void check(const Owner& d) {
    if (d.buffered_bytes() > d.max_message_size()) __builtin_trap();
    if (d.chunk_stream_count() > RTMPDecoder::kMaxChunkStreams) __builtin_trap();
    // Storage follows the data that arrived, never a declared length; a
    // recycled buffer may keep what an earlier (completed) message needed.
    const size_t recycled = 2 * static_cast<size_t>(d.largest_message);
    for (const auto& kv : d.streams) {
        const SharedBuffer* p = kv.second.payload;
        if (p && p->capacity > 2 * p->length && p->capacity > recycled) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ring_buffer in;
    in.inital(4096);
    RTMPServerHandshake hs;
    Owner dec;
    std::string replies, error;
    // pieces of a size the input picks, so every wait point is crossed
    const size_t step = size % 251 + 1;
    for (size_t off = 0; off < size; off += step) {
        const size_t n = size - off < step ? size - off : step;
        if (!in.append(data + off, static_cast<int>(n))) return 0;
        if (hs.state() != RTMPServerHandshake::kChunks) {
            if (hs.parse(in, replies, error) < 0) return 0;
            if (hs.state() != RTMPServerHandshake::kChunks) continue;
        }
        int rc = dec.parse(in);
        check(dec);
        if (rc != 0) {
            if (dec.error.empty() && rc != -1) __builtin_trap();
            return 0;
        }
    }
    return 0;
}
