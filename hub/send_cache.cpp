/*
 * Keeps send blocks in three pools by size, so that serialising a frame can reuse memory. A block
 * is taken by the estimated size but goes back by its actual capacity, so one whose area grew may
 * end up in a larger pool.
 */
#include "hub/send_cache.h"

#include "core/config.h"

namespace Ferrolite {

tcp_send_cache::tcp_send_cache()
    : send_min(Config::mSendMinMemory, true, "tcp send min"),
      send_mid(Config::mSendMidMemory, true, "tcp send mid"),
      send_max(Config::mSendMaxMemory, true, "tcp send max") {}

tcp_send_cache::~tcp_send_cache() = default;

void tcp_send_cache::prefill() {
    struct Fill {
        CFifoQueue<tcp_send_data>* pool;
        int32_t area;
    };
    for (const Fill& f : {Fill{&send_min, 682}, Fill{&send_mid, 16384}}) {
        // Multiplied before dividing, so the count is rounded down once: a bound of 100 gives 66
        // blocks.
        const int32_t n = f.pool->bound() * 2 / 3;
        for (int32_t i = 0; i < n; ++i) {
            tcp_send_data* b = safe_new<tcp_send_data>();
            if (!b) continue;
            // a block without an area is still worth pooling
            b->reserve(f.area);
            f.pool->put_cache(b);
        }
    }
}

tcp_send_data* tcp_send_cache::get_cache(int64_t estimate) {
    if (estimate < kMidFrom) return send_min.get_cache();
    if (estimate < kMaxFrom) return send_mid.get_cache();
    return send_max.get_cache();
}

void tcp_send_cache::put_cache(tcp_send_data* block) {
    if (!block) return;
    // A block taken for 900 bytes that grew to 4096 goes to send_mid; one of exactly 24576 goes to
    // send_max.
    if (block->capacity < kMidFrom)
        send_min.put_cache(block);
    else if (block->capacity < kMaxFrom)
        send_mid.put_cache(block);
    else
        send_max.put_cache(block);
}

void tcp_send_cache::tcp_send_data_free(void* owner, tcp_send_data* block) {
    if (owner)
        static_cast<tcp_send_cache*>(owner)->put_cache(block);
    else
        delete block;
}

}  // namespace Ferrolite
