#pragma once
// An accepted SRT connection, publisher or player. A publisher's messages
// are read into pooled buffers on "srt:server", relayed to the players at
// once and, while its stream is bridged into the hub, queued for the stream's
// "swap:in" thread, which hands them back after conversion.
#include <cstdint>
#include <deque>
#include <string>

#include "core/jmutex.h"
#include "srt/srt_endpoint.h"

constexpr int kSrtMessageSize = 1456;    // the most a live-mode message holds
constexpr int kSrtPlayerMessage = 1316;  // what a player takes by default (7 TS packets)

struct cache_buffer {
    cache_buffer() = default;
    virtual ~cache_buffer();
    cache_buffer(const cache_buffer&) = delete;
    cache_buffer& operator=(const cache_buffer&) = delete;

    char* data{nullptr};
    uint32_t capacity{0};
    int32_t offset{0};
    int32_t length{0};
};

class SRTConnection : public SRTEndpoint {
public:
    SRTConnection();
    ~SRTConnection() override;

    std::string get_info(bool brief) override;
    void handle_output(const char* data, int len) override;

    // Null when the cache is exhausted (more than srt/cache buffers out) or
    // no memory.
    cache_buffer* get_cache();
    void put_cache(cache_buffer* buffer);
    // A received message in a buffer: to the players, then queued for the
    // conversion while `queueing` is set, else back to the free list.
    void handle_input(cache_buffer* buffer);
    // A message read without a buffer: to the players only.
    void handle_input(const char* data, int len);
    // Swaps the received queue with `queue`.
    void get_data(std::deque<cache_buffer*>& queue);

    uint32_t buffer_count();
    size_t free_count();

    // set by the application while its conversion thread runs
    std::atomic<bool> queueing{false};
    // messages read while the cache was exhausted, since the last report;
    // "srt:server" only
    int unbuffered{0};

private:
    // Lock order: leaves; never held together.
    JMutex m_queueLock;
    JMutex m_freeLock;
    uint32_t m_buffers{0};
    std::deque<cache_buffer*> m_queue;
    std::deque<cache_buffer*> m_free;
};
