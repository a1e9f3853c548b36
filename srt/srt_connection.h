#pragma once
// An accepted SRT connection, publisher or player. A publisher's messages
// are read into pooled buffers on "srt:server", relayed to the players at
// once and, while its stream is bridged into the hub, queued for the stream's
// "swap:in" thread, which hands them back after conversion.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "core/jmutex.h"
#include "srt/srt_endpoint.h"
#include "srt/ts_scan.h"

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
    // conversion while `queueing` is set, else back to the free list. True
    // when it carried media payload (not only tables or null packets).
    bool handle_input(cache_buffer* buffer);
    // A message read without a buffer: to the players only.
    bool handle_input(const char* data, int len);
    // Swaps the received queue with `queue`.
    void get_data(std::deque<cache_buffer*>& queue);
    // The conversion thread's idle wait: returns once something is queued,
    // wake() was called or `ms` passed.
    void wait_data(int ms);
    void wake();

    // "srt:server" after reading media; the idle rule measures from here
    // (and from accept)
    void touch();
    // The idle rule, on the housekeeping timer: a publisher silent for
    // srt/maxidle seconds is marked for the listener's sweep to close (the
    // socket is the listener's).
    void max_idle() override;
    bool idle_expired() const { return m_idleExpired.load(std::memory_order_acquire); }

    uint32_t buffer_count();
    size_t free_count();

    // set by the application while its conversion thread runs
    std::atomic<bool> queueing{false};
    // messages read while the cache was exhausted, since the last report;
    // "srt:server" only
    int unbuffered{0};

private:
    static int64_t now_ms();

    // Lock order: leaves; never held together.
    std::mutex m_queueLock;
    JMutex m_freeLock;
    // under m_queueLock: the conversion thread waits (so the next message
    // signals, once per batch, not per message), or was asked to look
    std::condition_variable m_queued;
    bool m_waiting{false};
    bool m_woken{false};
    uint32_t m_buffers{0};
    std::deque<cache_buffer*> m_queue;
    std::deque<cache_buffer*> m_free;
    std::atomic<int64_t> m_lastMedia{now_ms()};
    // "srt:server" only: what the publisher's messages carry
    TsScan m_scan;
    std::atomic<bool> m_idleExpired{false};
};
