/*
 * Grows the byte storage behind media frames, recycles frames through three size-class pools and
 * decides which frames an overfull send queue drops. A frame comes out of get_cache emptied, is
 * sized with auto_size, filled, and goes back through put_cache, which picks the pool by the
 * capacity it has by then. ShrinkPolicy only answers whether to drop; disposing of the frame is
 * left to its caller. Growth also feeds the process-wide bufmax and the Config::mMaxMemory flag.
 */
#include "media/shared_buffer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "core/result.h"

std::atomic<uint32_t> PayloadBuffer::bufcount{0};
std::atomic<uint32_t> PayloadBuffer::bufmax{0};

namespace {

constexpr size_t kMidFrom = 770;
constexpr size_t kMaxFrom = 10240;

void note_max(size_t size) {
    const uint32_t want = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
    uint32_t seen = PayloadBuffer::bufmax.load();
    // A failed exchange reloads seen, so the loop ends once this size is stored or another thread
    // has stored one at least as large.
    while (want > seen && !PayloadBuffer::bufmax.compare_exchange_weak(seen, want)) {
    }
}

}  // namespace

PayloadBuffer::~PayloadBuffer() {
    free(data);
    data = nullptr;
    capacity = 0;
    length = 0;
}

char* PayloadBuffer::read_buffer(size_t offset) {
    return (capacity != 0 && offset < capacity) ? data + offset : nullptr;
}

char* PayloadBuffer::write_buffer() {
    return (capacity != 0 && length < capacity) ? data + length : nullptr;
}

bool PayloadBuffer::auto_size(size_t size) {
    if (capacity >= size) return true;
    note_max(size);
    // Growing carries the bytes already written along, but pointers taken from data earlier become
    // invalid. When realloc fails, the old block, data and capacity stay usable.
    void* p = capacity == 0 ? malloc(size) : realloc(data, size);
    if (!p) {
        const int err = errno;
        // while set, listeners refuse new connections
        Config::mMaxMemory.store(true);
        log_info("payload-buffer auto size --- max: %d, malloc failed(%d)", static_cast<int>(size), err);
        return false;
    }
    data = static_cast<char*>(p);
    capacity = size;
    if (Config::mMaxMemory.load(std::memory_order_relaxed)) Config::mMaxMemory.store(false);
    return true;
}

SharedBuffer::SharedBuffer() { bufcount.fetch_add(1); }

SharedBuffer::~SharedBuffer() {
    release_chunk();
    bufcount.fetch_sub(1);
}

void SharedBuffer::release_chunk() {
    if (!chunk_data) return;
    Ferrolite::tcp_send_data* block = chunk_data;
    chunk_data = nullptr;
    block->release();
}

void SharedBuffer::reset() {
    msg_type = 0;
    gop_hold = 0;
    timestamp = 0;
    kind = 0;
    release_chunk();
    length = 0;
}

// gop_hold and chunk_data are not copied and keep this frame's own values. A failed growth returns
// before any field changes.
bool SharedBuffer::copy(SharedBuffer* other) {
    if (!other) return false;
    if (other == this) return true;
    if (!auto_size(other->length)) return false;
    // An empty source can have null data, which memcpy must not be given.
    if (other->length > 0 && other->data) memcpy(data, other->data, other->length);
    length = other->length;
    kind = other->kind;
    msg_type = other->msg_type;
    timestamp = other->timestamp;
    return true;
}

std::string SharedBuffer::get_aac_hdr() const { return data ? std::string(data, length) : std::string(); }

std::string SharedBuffer::get_sps_pps() const { return data ? std::string(data, length) : std::string(); }

SharedBufferCache::SharedBufferCache()
    : recv_min(Config::mRecvMinMemory, true, "recv min"),
      recv_mid(Config::mRecvMidMemory, true, "recv mid"),
      recv_max(Config::mRecvMaxMemory, true, "recv max") {}

CFifoQueue<SharedBuffer>& SharedBufferCache::pool_for(size_t size) {
    if (size < kMidFrom) return recv_min;
    if (size < kMaxFrom) return recv_mid;
    return recv_max;
}

SharedBuffer* SharedBufferCache::get_cache(size_t size) {
    SharedBuffer* frame = pool_for(size).get_cache();
    if (frame) frame->reset();
    return frame;
}

void SharedBufferCache::put_cache(SharedBuffer* frame) {
    if (!frame) return;
    // a pooled frame must not pin a block of the stream's send pool
    frame->release_chunk();
    // Capacity decides here, not the size once asked for: a frame taken with get_cache(500) and
    // grown to 4000 bytes moves from recv_min to recv_mid.
    pool_for(frame->capacity).put_cache(frame);
}

void SharedBufferCache::free_cache() {
    for (CFifoQueue<SharedBuffer>* q : {&recv_max, &recv_mid, &recv_min}) q->clear();
}

std::string SharedBufferCache::get_info(const std::string& prefix) const {
    return prefix + std::to_string(recv_min.count()) + "." + std::to_string(recv_mid.count()) + "." +
           std::to_string(recv_max.count());
}

ShrinkPolicy::ShrinkPolicy() { gettimeofday(&last_report, nullptr); }

// The limit itself still passes: with limit 16, a queue of 16 lets the frame in and 17 drops it.
// Drops are first counted as pending and move to the dropped totals once a frame of that sort
// passes again, so a report covers only gaps that have ended.
bool ShrinkPolicy::decide(SharedBuffer* frame, uint32_t queued) {
    const bool audio = frame->msg_type == kMsgAudio;
    const bool video = frame->msg_type == kMsgVideo;
    if (queued > limit) {
        if (audio) {
            ++pending_audio;
        } else if (video) {
            ++pending_video;
            // Later video frames may refer to the lost one, so video stays shut out until a key
            // frame, even after the queue drains.
            wait_key = true;
        }
        return true;
    }
    if (pending_audio != 0 && audio) {
        dropped_audio += static_cast<uint32_t>(pending_audio);
        pending_audio = 0;
    }
    if (wait_key && video) {
        // Frame type 1 is the FLV key frame; the length test comes first so that an empty body is
        // not parsed for its type.
        if (frame->length == 0 || frame->get_frame_type() != 1) {
            ++pending_video;
            return true;
        }
        dropped_video += static_cast<uint32_t>(pending_video);
        pending_video = 0;
        wait_key = false;
    }
    report();
    return false;
}

void ShrinkPolicy::report() {
    timeval now{};
    gettimeofday(&now, nullptr);
    const int64_t ms = (static_cast<int64_t>(now.tv_sec) - last_report.tv_sec) * 1000 +
                       (static_cast<int64_t>(now.tv_usec) - last_report.tv_usec) / 1000;
    // unsigned on purpose: a clock set back counts as elapsed
    if (static_cast<uint64_t>(ms) <= 179999) return;
    if (dropped_audio != 0 || dropped_video != 0)
        log_info("%s drop frame(audio:%d, video:%d)", name.c_str(), static_cast<int>(dropped_audio),
                 static_cast<int>(dropped_video));
    dropped_audio = 0;
    dropped_video = 0;
    last_report = now;
}

bool ShrinkPolicy::maxcount(SharedBuffer* frame, uint32_t queued_frames) {
    if (!frame) return false;
    if (frame->kind != 2) {
        report();
        return false;
    }
    return decide(frame, queued_frames);
}

bool ShrinkPolicy::maxbytes(SharedBuffer* frame, uint32_t queued_bytes) {
    if (!frame || frame->kind != 2) return false;
    return decide(frame, queued_bytes);
}

bool ShrinkPolicy::maxbytes(bool is_audio, bool is_key, uint32_t queued_bytes) {
    if (queued_bytes > limit) {
        // Over the limit a key frame still passes, and this return leaves wait_key and the pending
        // counts as they were.
        if (is_key) return false;
        if (is_audio) {
            ++pending_audio;
        } else {
            ++pending_video;
            wait_key = true;
        }
        return true;
    }
    if (pending_audio != 0 && is_audio) {
        dropped_audio += static_cast<uint32_t>(pending_audio);
        pending_audio = 0;
    }
    if (!is_audio && wait_key) {
        if (!is_key) {
            ++pending_video;
            return true;
        }
        dropped_video += static_cast<uint32_t>(pending_video);
        pending_video = 0;
        wait_key = false;
    }
    report();
    return false;
}

void RTMPStream::empty() {
    ext_timestamp = 0;
    timestamp_delta = 0;
    msg_type = 0;
    msg_length = 0;
    msg_stream_id = 0;
    timestamp = 0;
    // Just forgets the frame: whoever still owns a partly filled one needs another pointer to it
    // to return it to its pool.
    payload = nullptr;
}
