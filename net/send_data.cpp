/*
 * Manages the memory, file descriptor and lifetime of an output block. A new block counts 0
 * references, so a holder calls add_ref before its matching release.
 */
#include "net/send_data.h"

#include <unistd.h>

namespace Ferrolite {

tcp_send_data::~tcp_send_data() {
    references.store(0, std::memory_order_relaxed);
    if (file_fd >= 0) ::close(file_fd);
    file_fd = -1;
    capacity = 0;
    length = 0;
    free(data);
    data = nullptr;
}

void tcp_send_data::release() {
    // acq_rel makes the other holders' writes visible to the thread that drops the last reference,
    // before it resets the block.
    if (references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    length = 0;
    if (file_fd >= 0) {
        // a pooled block comes back as a memory block
        ::close(file_fd);
        file_fd = -1;
        file_offset = 0;
    }
    if (free_callback)
        free_callback(owner, this);
    else
        delete this;
}

bool tcp_send_data::reserve(int32_t n) {
    if (n <= capacity) return true;
    if (n < 0) return false;
    char* p = static_cast<char*>(realloc(data, static_cast<size_t>(n)));
    if (!p) return false;
    data = p;
    capacity = n;
    return true;
}

bool tcp_send_data::append(const char* bytes, int32_t n) {
    if (n <= 0) return n == 0;
    if (length > INT32_MAX - n) return false;
    int32_t need = length + n;
    if (need > capacity) {
        // grow geometrically so repeated appends stay linear
        int64_t want = capacity > 0 ? static_cast<int64_t>(capacity) * 2 : 256;
        while (want < need) want *= 2;
        if (want > INT32_MAX) want = need;
        if (!reserve(static_cast<int32_t>(want)) && !reserve(need)) return false;
    }
    memcpy(data + length, bytes, static_cast<size_t>(n));
    length = need;
    return true;
}

}  // namespace Ferrolite
