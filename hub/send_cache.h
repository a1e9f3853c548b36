#pragma once
// The send-block pools of one stream: every frame serialised for its RTMP
// players is written once into a block from here, and the block comes back by
// itself when the last connection has written it.
#include <cstdint>

#include "net/send_data.h"

namespace Ferrolite {

class tcp_send_cache {
public:
    static constexpr int32_t kMidFrom = 1024;
    static constexpr int32_t kMaxFrom = 24576;

    tcp_send_cache();
    virtual ~tcp_send_cache();
    tcp_send_cache(const tcp_send_cache&) = delete;
    tcp_send_cache& operator=(const tcp_send_cache&) = delete;

    // Two thirds of the min and mid pools, with 682- and 16384-byte areas.
    void prefill();
    // A block for a serialised size estimate; null when none can be had.
    tcp_send_data* get_cache(int64_t estimate);
    // Back to the pool of its capacity class (not the one it came from);
    // deleted when that pool is full.
    void put_cache(tcp_send_data* block);
    static void tcp_send_data_free(void* owner, tcp_send_data* block);

    // declared min first so destruction empties max, mid, min
    CFifoQueue<tcp_send_data> send_min;
    CFifoQueue<tcp_send_data> send_mid;
    CFifoQueue<tcp_send_data> send_max;
};

}  // namespace Ferrolite
