#pragma once
// Serialises one RTMP message into chunks appended to an output block.
#include <cstdint>

#include "net/send_data.h"

// Stateless apart from the header fields the caller fills before each use;
// every message gets a type-0 first chunk, so no per-stream state is kept.
class RTMPEncoder {
public:
    RTMPEncoder() = default;
    virtual ~RTMPEncoder() = default;

    // Exact byte count out_data appends for an n-byte message; -1 when the
    // chunk size is 0 or n does not fit the 24-bit message length.
    int out_size(uint32_t n) const;
    // 0; 110 for null input, a chunk size of 0 or a message over 24 bits of
    // length; 1005 when the block cannot
    // grow, in which case the block is left exactly as it was.
    int out_data(uint32_t n, const char* bytes, Ferrolite::tcp_send_data* block);

    uint8_t msg_type{0};
    uint32_t msg_stream_id{0};
    uint32_t timestamp{0};
    uint32_t chunk_stream_id{0};  // low 6 bits only: one-byte basic headers
    uint32_t chunk_size{0};

protected:
    // The one place a block is enlarged; overridable so failure can be forced.
    virtual bool grow(Ferrolite::tcp_send_data* block, int32_t capacity);
};

class SharedBuffer;

// Serialises a published frame once for all its receivers: its body as one
// message on chunk stream 6 (audio) or 7, appended to block (normally the
// frame's chunk_data); the frame becomes kind 2. 0, 110 for missing storage
// or block, 1005 when the block cannot grow (the block is then unchanged
// and the frame must not be sent).
int build_send1(SharedBuffer* frame, uint32_t chunk_size, uint32_t msg_stream_id, Ferrolite::tcp_send_data* block);
