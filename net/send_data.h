#pragma once
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/jmutex.h"

// Allocation that yields null instead of throwing.
template <class T>
T* safe_new() {
    return new (std::nothrow) T();
}

namespace Ferrolite {

// A reference-counted output block that may sit in many connections' queues
// at once; the last release hands it back to its owner (a handler's free list
// or a stream's block pool) with its data area intact.
class tcp_send_data {
public:
    using free_fn = void (*)(void* owner, tcp_send_data* block);

    tcp_send_data() = default;
    virtual ~tcp_send_data();
    tcp_send_data(const tcp_send_data&) = delete;
    tcp_send_data& operator=(const tcp_send_data&) = delete;

    void add_ref() { references.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference; the one that reaches 0 returns the block to its
    // owner (or deletes it when it has none). The block must not be used after.
    void release();
    // Grows the data area to at least n bytes; false (block unchanged) on failure.
    bool reserve(int32_t n);
    // Appends bytes, growing as needed; false (block unchanged) on failure.
    bool append(const char* bytes, int32_t n);

    // A file block: length bytes of the open file file_fd from file_offset,
    // sent without copying on plain sockets; the block owns the descriptor
    // and closes it on its last release. -1 for a memory block.
    bool is_file() const { return file_fd >= 0; }
    int file_fd{-1};
    int64_t file_offset{0};

    int32_t capacity{0};
    int32_t length{0};
    char* data{nullptr};
    std::atomic<uint32_t> references{0};
    void* owner{nullptr};
    free_fn free_callback{nullptr};
};

}  // namespace Ferrolite

// Bounded last-in first-out free list used for every pool. The lock is taken
// only when asked for at construction.
template <class T>
class CFifoQueue {
public:
    CFifoQueue(int32_t bound, bool use_lock, const std::string& name)
        : m_useLock(use_lock), m_bound(bound > 0 ? bound : 0), m_name(name) {
        m_slots = static_cast<T**>(calloc(m_bound ? m_bound : 1, sizeof(T*)));
        if (!m_slots) m_bound = 0;
        m_lock = new (std::nothrow) JMutex();
        if (m_lock) m_lock->init();
    }
    virtual ~CFifoQueue() {
        clear();
        delete m_lock;
        free(m_slots);
    }
    CFifoQueue(const CFifoQueue&) = delete;
    CFifoQueue& operator=(const CFifoQueue&) = delete;

    // The most recently stored element, or a new one (null when allocation fails).
    T* get_cache() {
        {
            Guard g(this);
            if (m_count > 0) return m_slots[--m_count];
        }
        return safe_new<T>();
    }
    // Stores the element while below the bound, deletes it otherwise.
    void put_cache(T* item) {
        if (!item) return;
        {
            Guard g(this);
            if (m_count < m_bound) {
                m_slots[m_count++] = item;
                return;
            }
        }
        delete item;
    }
    int32_t count() const {
        Guard g(this);
        return m_count;
    }
    // Deletes every stored element.
    void clear() {
        Guard g(this);
        for (int32_t i = 0; i < m_count; ++i) delete m_slots[i];
        m_count = 0;
    }
    int32_t bound() const { return m_bound; }
    const std::string& name() const { return m_name; }

private:
    struct Guard {
        explicit Guard(const CFifoQueue* q) : m((q->m_useLock && q->m_lock && q->m_lock->is_init()) ? q->m_lock : nullptr) {
            if (m) m->lock();
        }
        ~Guard() {
            if (m) m->unlock();
        }
        JMutex* m;
    };

    T** m_slots{nullptr};
    JMutex* m_lock{nullptr};
    bool m_useLock;
    int32_t m_count{0};
    int32_t m_bound;
    std::string m_name;
};
