/*
 * Turns media frames and control messages into RTMP chunks in outgoing send blocks. build_stream
 * writes a frame either through RTMPEncoder or through build2, which chooses the header format
 * from the last audio or video timestamp and length sent to this receiver. build2 only reads that
 * state; build_stream advances it once the block has grown, so frames must be built in sending
 * order. put_signal wraps a payload in a block of its own and passes it to put_data.
 */
#include "rtmp/rtmp_base.h"

#include "core/byte_order.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "rtmp/rtmp_encoder.h"

namespace {

constexpr uint32_t kExtendedMark = 0xFFFFFF;
constexpr int64_t kSyncLimit = 6000;

using Ferrolite::put_be24;
using Ferrolite::put_be32;
using Ferrolite::put_le32;

// Settings below 128 are raised to it: 60 becomes 128, 4096 stays.
uint32_t out_chunk(int configured) { return static_cast<uint32_t>(configured < 128 ? 128 : configured); }

}  // namespace

// With a null block only the size is returned; with a block the chunks are appended. A return of 0
// means nothing was written. The receiver's last values are left alone, so a sizing pass and the
// writing pass after it agree.
int build2(RTMPBase* receiver, SharedBuffer* frame, Ferrolite::tcp_send_data* block) {
    if (!receiver || !frame) return 0;
    const bool audio = frame->msg_type == 8;
    uint64_t& last_ts = audio ? receiver->last_audio_ts : receiver->last_video_ts;
    const uint64_t prev_len = audio ? receiver->last_audio_len : receiver->last_video_len;
    const int64_t ts = frame->timestamp;
    const uint32_t n = frame->length > kExtendedMark ? kExtendedMark : static_cast<uint32_t>(frame->length);
    if (frame->length > kExtendedMark) return 0;

    // A delta is unsigned on the wire: a step back in time can only be
    // carried by an absolute timestamp.
    int fmt;
    uint32_t value;
    // A last timestamp of 0 counts as nothing sent yet. After 1000, a frame at 1040 goes out as
    // delta 40 and one at 990 as absolute 990.
    const int64_t prev = static_cast<int64_t>(last_ts);
    if (prev == 0 || ts < prev) {
        fmt = 0;
        value = static_cast<uint32_t>(ts);
    } else {
        const int64_t delta = ts - prev;
        // counted in the pass that writes, not in the one that only sizes
        if (delta > kSyncLimit && block)
            receiver->sync_log.print("rtmp-buffer(%p) the deltime(now:%d, pre:%d) out of sync ...",
                                     static_cast<void*>(receiver), static_cast<int>(ts), static_cast<int>(prev));
        value = static_cast<uint32_t>(delta);
        if (n != prev_len)
            fmt = 1;
        else
            fmt = delta != 0 ? 2 : 3;
    }
    static constexpr int kHeader[4] = {11, 7, 3, 0};
    // 0xFFFFFF in the 24-bit field announces a 4-byte value, so that number itself already needs
    // the long form.
    const bool ext = value > 0xFFFFFE;
    const uint32_t chunk = receiver->out_chunk_size > 0 ? static_cast<uint32_t>(receiver->out_chunk_size) : 128;
    // 300 bytes in chunks of 128 make 3 pieces; with format 1 and no extended timestamp the total
    // is 1 + 7 + 300 + 2 = 310. The sum is 64-bit so that it cannot wrap before the INT32_MAX
    // check.
    const uint64_t pieces = n == 0 ? 1 : (uint64_t{n} + chunk - 1) / chunk;
    const uint64_t total = 1 + kHeader[fmt] + (ext ? 4 : 0) + uint64_t{n} + (pieces - 1) * (ext ? 5 : 1);
    if (total > static_cast<uint64_t>(INT32_MAX)) return 0;
    if (!block) return static_cast<int>(total);
    if (block->length < 0 || block->length > INT32_MAX - static_cast<int32_t>(total)) return 0;
    const int32_t need = block->length + static_cast<int32_t>(total);
    if (need > block->capacity && !block->reserve(need)) return 0;

    const uint8_t csid = static_cast<uint8_t>((audio ? 6 : 7) & 0x3F);
    char* p = block->data + block->length;
    *p++ = static_cast<char>(csid | (fmt << 6));
    // The full header is built once and cut to size when copied, as each shorter format is a
    // prefix of these 11 bytes.
    char hdr[11];
    put_be24(hdr, ext ? kExtendedMark : value);
    put_be24(hdr + 3, n);
    hdr[6] = static_cast<char>(frame->msg_type);
    put_le32(hdr + 7, receiver->msg_stream_id);
    memcpy(p, hdr, kHeader[fmt]);
    p += kHeader[fmt];
    if (ext) {
        put_be32(p, value);
        p += 4;
    }
    uint32_t done = 0;
    for (;;) {
        const uint32_t piece = n - done < chunk ? n - done : chunk;
        if (piece) memcpy(p, frame->data + done, piece);
        p += piece;
        done += piece;
        if (done >= n) break;
        *p++ = static_cast<char>(csid | 0xC0);
        // Repeated after each continuation header, as RTMPDecoder::parse expects for a message
        // that began with an extended timestamp.
        if (ext) {
            put_be32(p, value);
            p += 4;
        }
    }
    block->length = need;
    return static_cast<int>(total);
}

int RTMPBase::build_stream(SharedBuffer* frame, Ferrolite::tcp_send_data& block) {
    if (!frame || frame->kind != 2) {
        log_info("%s build data bad package type", get_info(false).c_str());
        return 0;
    }
    // Frames built in this mode do not depend on earlier ones, and the last timestamps and lengths
    // stay untouched.
    if (header_mode == 1) {
        RTMPEncoder enc;
        enc.msg_type = frame->msg_type;
        enc.timestamp = frame->timestamp;
        enc.chunk_stream_id = frame->msg_type == 8 ? 6 : 7;
        enc.msg_stream_id = 1;
        enc.chunk_size = out_chunk(Config::mOutChunkSize);
        if (frame->length > 0xFFFFFF) return 0;
        const int size = enc.out_size(static_cast<uint32_t>(frame->length));
        if (size > 0 && block.capacity < size) block.reserve(size);
        // an empty body still has a data pointer to hand over
        static const char kNone = 0;
        return enc.out_data(static_cast<uint32_t>(frame->length), frame->data ? frame->data : &kNone, &block);
    }
    const int32_t before = block.length;
    build2(this, frame, &block);
    // A refusal by build2 shows as an unchanged length. Keeping the old values then lets the next
    // delta be measured from the last frame really written.
    if (block.length == before) return 0;
    if (frame->msg_type == 8) {
        last_audio_ts = frame->timestamp;
        last_audio_len = frame->length;
    } else if (frame->msg_type == 9) {
        last_video_ts = frame->timestamp;
        last_video_len = frame->length;
    }
    return 0;
}

void RTMPBase::put_signal(unsigned char type, unsigned int stream, const std::string& payload, unsigned int timestamp,
                          int chunk_stream) {
    SharedBuffer* buf = own_cache.cache.get_cache();
    if (!buf) {
        log_info("rtmp base not enough memory for shared buffer");
        return;
    }
    buf->reset();
    auto* block = safe_new<Ferrolite::tcp_send_data>();
    if (!block) {
        log_info("rtmp base no enough memory for tcp send data");
        own_cache.cache.put_cache(buf);
        return;
    }
    buf->kind = 1;
    // This reference belongs to chunk_data; release_chunk drops it at the end, on success and
    // failure alike.
    block->add_ref();
    buf->chunk_data = block;
    buf->msg_type = type;
    buf->timestamp = timestamp;

    RTMPEncoder enc;
    enc.msg_type = type;
    enc.msg_stream_id = stream;
    enc.timestamp = timestamp;
    enc.chunk_stream_id = static_cast<uint32_t>(chunk_stream);
    enc.chunk_size = static_cast<uint32_t>(out_chunk_size > 0 ? out_chunk_size : 128);
    // The -1 stops a payload too long for the 24-bit length field before its size is narrowed.
    // out_data below runs only once reserve has succeeded.
    const int size = payload.size() > 0xFFFFFF ? -1 : enc.out_size(static_cast<uint32_t>(payload.size()));
    if (size <= 0 || !block->reserve(size) ||
        enc.out_data(static_cast<uint32_t>(payload.size()), payload.data(), block) != 0) {
        log_info("rtmp base no enough memory for tcp out data");
    } else {
        // The buffer goes back to the cache right after this call, so put_data has to copy or
        // reference whatever it keeps.
        put_data(buf);
    }
    buf->release_chunk();
    own_cache.cache.put_cache(buf);
}
