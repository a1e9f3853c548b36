/*
 * Turns one RTMP message into a chunk sequence at the end of a send block. out_size computes the
 * exact byte count first, out_data makes room for all of it and only then writes, so a failure
 * leaves the block's length as it was. build_send1 fills an encoder from a media frame and runs
 * both.
 */
#include "rtmp/rtmp_encoder.h"

#include "core/byte_order.h"

#include <climits>
#include <cstring>

#include "core/result.h"
#include "media/flv.h"
#include "media/shared_buffer.h"

namespace {

// A timestamp from this value up does not fit below the mark in the 24-bit header field, so the
// field holds the mark and the real value follows in four bytes.
constexpr uint32_t kExtendedMark = 0xFFFFFF;
// the message header carries the length in 24 bits
constexpr uint32_t kMaxMessage = 0xFFFFFF;

using Ferrolite::put_be24;
using Ferrolite::put_be32;
using Ferrolite::put_le32;

}  // namespace

int RTMPEncoder::out_size(uint32_t n) const {
    if (chunk_size == 0 || n > kMaxMessage) return -1;
    const bool ext = timestamp >= kExtendedMark;
    // For n = 300 and chunk_size = 128 this gives 427 / 128 = 3 chunks, so 300 + 12 + 2 = 314
    // bytes, or 300 + 16 + 10 = 326 with an extended timestamp. An empty message still needs its
    // one header.
    const uint64_t chunks = n == 0 ? 1 : (static_cast<uint64_t>(n) + chunk_size - 1) / chunk_size;
    const uint64_t total = n + (ext ? 16u : 12u) + (chunks - 1) * (ext ? 5u : 1u);
    return total > static_cast<uint64_t>(INT32_MAX) ? -1 : static_cast<int>(total);
}

bool RTMPEncoder::grow(Ferrolite::tcp_send_data* block, int32_t capacity) {
    return block->reserve(capacity);
}

int RTMPEncoder::out_data(uint32_t n, const char* bytes, Ferrolite::tcp_send_data* block) {
    if (!bytes || !block || chunk_size == 0 || n > kMaxMessage) return Ferrolite::kRefused;
    const int size = out_size(n);
    if (size < 0 || block->length < 0 || block->length > INT32_MAX - size) return Ferrolite::kNoMemory;
    // The block is shared by every player of the stream: it gets the whole
    // message or nothing, never a torn chunk sequence.
    const int32_t start = block->length;
    // Cannot overflow: the check above left room for size below INT32_MAX.
    const int32_t need = start + size;
    if (need > block->capacity && !grow(block, need)) {
        block->length = start;
        return Ferrolite::kNoMemory;
    }
    if (!block->data || block->capacity < need) {
        block->length = start;
        return Ferrolite::kNoMemory;
    }

    const bool ext = timestamp >= kExtendedMark;
    const uint8_t csid = static_cast<uint8_t>(chunk_stream_id & 0x3F);
    char* p = block->data + start;
    *p++ = static_cast<char>(csid);
    put_be24(p, ext ? kExtendedMark : timestamp);
    put_be24(p + 3, n);
    p[6] = static_cast<char>(msg_type);
    put_le32(p + 7, msg_stream_id);
    p += 11;
    if (ext) {
        put_be32(p, timestamp);
        p += 4;
    }
    uint32_t done = 0;
    for (;;) {
        // Comparing what is left, rather than adding chunk_size to done, keeps a huge chunk size
        // from wrapping.
        const uint32_t piece = n - done < chunk_size ? n - done : chunk_size;
        memcpy(p, bytes + done, piece);
        p += piece;
        done += piece;
        // Tested after the copy, so an empty message is a bare header and an exact multiple of
        // chunk_size gets no trailing continuation header.
        if (done >= n) break;
        *p++ = static_cast<char>(csid | 0xC0);
        // The timestamp is repeated in each continuation chunk; out_size counts these as 5 bytes
        // instead of 1.
        if (ext) {
            put_be32(p, timestamp);
            p += 4;
        }
    }
    block->length = static_cast<int32_t>(p - block->data);
    return Ferrolite::kOk;
}

int build_send1(SharedBuffer* frame, uint32_t chunk_size, uint32_t msg_stream_id, Ferrolite::tcp_send_data* block) {
    if (!frame) return Ferrolite::kRefused;
    // Set before the other checks, so a refused frame is kind 2 as well.
    frame->kind = 2;
    if (!frame->data || !block) return Ferrolite::kRefused;
    if (frame->length > UINT32_MAX) return Ferrolite::kRefused;
    RTMPEncoder enc;
    enc.msg_type = frame->msg_type;
    enc.msg_stream_id = msg_stream_id;
    enc.timestamp = frame->timestamp;
    enc.chunk_stream_id = frame->msg_type == kMsgAudio ? 6 : 7;
    enc.chunk_size = chunk_size;
    const uint32_t n = static_cast<uint32_t>(frame->length);
    const int size = enc.out_size(n);
    // one exact allocation up front; a failure here is left to the encoder
    if (size > 0 && block->length >= 0 && block->length <= INT32_MAX - size)
        block->reserve(block->length + size);
    return enc.out_data(n, frame->data, block);
}
