#pragma once
#include <cstdint>
#include <string>

// Byte counter with a start time: a bytes-per-second limit test and a bit-rate
// text. Not atomic: it belongs to one connection's thread.
struct rate_data {
    uint64_t total{0};
    int64_t start_sec{0};
    int64_t start_usec{0};

    rate_data() { init(); }
    void init();
    void add(int32_t n);
    bool is_max(int32_t limit) const;
    std::string display() const;

    // the same against a given clock reading (monotonic seconds/microseconds)
    bool is_max_at(int32_t limit, int64_t now_sec, int64_t now_usec) const;
    std::string display_at(int64_t now_sec, int64_t now_usec) const;
    static void now(int64_t& sec, int64_t& usec);
};

// The byte ring every socket input is read into. Producers and parsers work on
// the positions directly; the helpers below are the fill and consume rules
// they share. One thread at a time, no lock.
class ring_buffer {
public:
    int32_t size{0};
    int32_t stored{0};
    uint8_t* area{nullptr};
    uint8_t* area_end{nullptr};
    uint8_t* read_pos{nullptr};
    uint8_t* write_pos{nullptr};
    rate_data rate;

    ring_buffer() = default;
    virtual ~ring_buffer();
    ring_buffer(const ring_buffer&) = delete;
    ring_buffer& operator=(const ring_buffer&) = delete;

    void inital(int n);
    void uninital();

    // n bytes starting skip bytes after the read position; 1 taken, 0 not enough held
    int read_erase(void* dst, int n, int skip);

    // Copying producer: short of room, doubles the area (or grows to
    // stored + n when that is more). false (nothing added) when the growth fails.
    bool append(const void* src, int n);

    // Socket producer: contiguous free span at the write position (0: none).
    int write_span(uint8_t*& p) const;
    // Grow a full ring for socket reads: max(16384, stored + 4096, 2 * stored)
    // bytes, never past INT32_MAX.
    bool grow();
    // k bytes were read into the span
    void produced(int k);

    // Parser side: drop k held bytes from the read position.
    void consume(int k);

    // Copy n bytes starting skip bytes after the read position without moving it.
    bool peek(void* dst, int n, int skip) const;

private:
    bool regrow(int64_t new_size);
};

// Heap copy of a string's bytes; data() is null when the allocation failed.
class auto_buffer {
public:
    explicit auto_buffer(const std::string& text);
    virtual ~auto_buffer();
    auto_buffer(const auto_buffer&) = delete;
    auto_buffer& operator=(const auto_buffer&) = delete;

    char* data() const { return m_data; }
    uint64_t size() const { return m_size; }

private:
    char* m_data{nullptr};
    uint64_t m_size{0};
};
