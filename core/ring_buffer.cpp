#include "core/ring_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace {
constexpr uint64_t kRateWrap = 2147483648ULL;
constexpr int32_t kReadGrowMin = 16384;
constexpr int32_t kReadGrowExtra = 4096;

int64_t elapsed_ms(const rate_data& r, int64_t now_sec, int64_t now_usec) {
    int64_t ms = (now_sec - r.start_sec) * 1000 + (now_usec - r.start_usec) / 1000;
    // a clock reading before the start counts like no time at all
    return ms <= 0 ? 0 : ms;
}
}  // namespace

// Monotonic, so a wall-clock step never yields a negative or huge rate.
void rate_data::now(int64_t& sec, int64_t& usec) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    sec = ts.tv_sec;
    usec = ts.tv_nsec / 1000;
}

void rate_data::init() {
    total = 0;
    now(start_sec, start_usec);
}

void rate_data::add(int32_t n) {
    if (n <= 0) return;
    if (total + static_cast<uint64_t>(n) > kRateWrap) {
        init();
        return;
    }
    total += static_cast<uint64_t>(n);
}

bool rate_data::is_max_at(int32_t limit, int64_t now_sec, int64_t now_usec) const {
    int64_t ms = elapsed_ms(*this, now_sec, now_usec);
    double secs = ms == 0 ? 0.001 : ms / 1000.0;
    return static_cast<double>(total) / secs >= static_cast<double>(limit);
}

bool rate_data::is_max(int32_t limit) const {
    int64_t s, us;
    now(s, us);
    return is_max_at(limit, s, us);
}

std::string rate_data::display_at(int64_t now_sec, int64_t now_usec) const {
    int64_t ms = elapsed_ms(*this, now_sec, now_usec);
    if (ms == 0) ms = 1;
    // every started 1460-byte segment carries 40 bytes of headers
    uint64_t segments = (total + 1459) / 1460;
    double r = (static_cast<double>(total) + 40.0 * static_cast<double>(segments)) * 8000.0 /
               static_cast<double>(ms);
    const char* unit = " b/s";
    if (r > 1073741824.0) {
        r /= 1073741824.0;
        unit = " Gb/s";
    } else if (r > 1048576.0) {
        r /= 1048576.0;
        unit = " Mb/s";
    } else if (r > 1024.0) {
        r /= 1024.0;
        unit = " Kb/s";
    }
    char text[64];
    snprintf(text, sizeof(text), "%f", r);
    std::string out(text);
    // cut, not rounded: two digits after the point
    size_t dot = out.find('.');
    if (dot != std::string::npos && out.size() > dot + 3) out.resize(dot + 3);
    return out + unit;
}

std::string rate_data::display() const {
    int64_t s, us;
    now(s, us);
    return display_at(s, us);
}

ring_buffer::~ring_buffer() { free(area); }

void ring_buffer::inital(int n) {
    if (n <= 0) return;
    size = n;
    if (!area) area = static_cast<uint8_t*>(malloc(static_cast<size_t>(n)));
    stored = 0;
    read_pos = write_pos = area;
    area_end = area ? area + n : nullptr;
}

// The positions would dangle into the freed area, so the ring is left empty.
void ring_buffer::uninital() {
    free(area);
    area = area_end = read_pos = write_pos = nullptr;
    stored = 0;
}

bool ring_buffer::peek(void* dst, int n, int skip) const {
    if (n <= 0 || skip < 0 || !area) return false;
    if (static_cast<int64_t>(n) + skip > stored) return false;
    const int64_t cap = area_end - area;
    int64_t off = (read_pos - area + skip) % cap;
    int64_t first = cap - off;
    if (first > n) first = n;
    memcpy(dst, area + off, static_cast<size_t>(first));
    if (first < n) memcpy(static_cast<uint8_t*>(dst) + first, area, static_cast<size_t>(n - first));
    return true;
}

void ring_buffer::consume(int k) {
    if (k <= 0 || !area) return;
    if (k > stored) k = stored;
    const int64_t cap = area_end - area;
    read_pos = area + (read_pos - area + k) % cap;
    stored -= k;
    if (stored == 0) read_pos = write_pos = area;
}

int ring_buffer::read_erase(void* dst, int n, int skip) {
    if (!peek(dst, n, skip)) return 0;
    consume(n + skip);
    return 1;
}

bool ring_buffer::regrow(int64_t new_size) {
    if (new_size > INT32_MAX || new_size < stored) return false;
    uint8_t* fresh = static_cast<uint8_t*>(malloc(static_cast<size_t>(new_size)));
    if (!fresh) return false;
    if (stored > 0 && area) peek(fresh, stored, 0);
    free(area);
    area = fresh;
    size = static_cast<int32_t>(new_size);
    area_end = area + size;
    read_pos = area;
    write_pos = area + stored;
    if (write_pos == area_end) write_pos = area;
    return true;
}

bool ring_buffer::append(const void* src, int n) {
    if (n <= 0) return true;
    // a ring whose area could not be allocated has no room at all
    if (!area || static_cast<int64_t>(stored) + n > size) {
        const int64_t need = static_cast<int64_t>(stored) + n;
        // doubling, so a large input fed in small pieces is copied a few
        // times in all, not once per piece; the exact size when that fails
        const int64_t twice = area ? std::min<int64_t>(static_cast<int64_t>(size) * 2, INT32_MAX) : 0;
        if (!(twice > need && regrow(twice)) && !regrow(need)) return false;
    }
    const uint8_t* from = static_cast<const uint8_t*>(src);
    int64_t first = area_end - write_pos;
    if (first > n) first = n;
    memcpy(write_pos, from, static_cast<size_t>(first));
    if (first < n) memcpy(area, from + first, static_cast<size_t>(n - first));
    const int64_t cap = area_end - area;
    write_pos = area + (write_pos - area + n) % cap;
    stored += n;
    rate.add(n);
    return true;
}

int ring_buffer::write_span(uint8_t*& p) const {
    p = nullptr;
    if (!area || stored >= size) return 0;
    if (write_pos >= read_pos) {
        if (write_pos == area_end) {
            p = area;
            return static_cast<int>(read_pos - area);
        }
        p = write_pos;
        return static_cast<int>(area_end - write_pos);
    }
    p = write_pos;
    return static_cast<int>(read_pos - write_pos);
}

bool ring_buffer::grow() {
    // Doubling keeps a large message that waits whole in the ring from being
    // copied once per socket read; the fixed step stays the least growth.
    const int64_t least = static_cast<int64_t>(stored) + kReadGrowExtra;
    if (least > INT32_MAX) return false;
    const int64_t twice = std::min<int64_t>(static_cast<int64_t>(stored) * 2, INT32_MAX);
    const int64_t want = std::max<int64_t>({kReadGrowMin, least, twice});
    // near the top of the range the least growth may still fit
    return regrow(want) || (want > least && regrow(least));
}

void ring_buffer::produced(int k) {
    if (k <= 0 || !area) return;
    int64_t room = size - stored;
    if (k > room) k = static_cast<int>(room);
    const int64_t cap = area_end - area;
    write_pos = area + (write_pos - area + k) % cap;
    stored += k;
    rate.add(k);
}

auto_buffer::auto_buffer(const std::string& text) {
    m_data = new (std::nothrow) char[text.size()];
    if (m_data) {
        if (!text.empty()) memcpy(m_data, text.data(), text.size());
        m_size = text.size();
    }
}

auto_buffer::~auto_buffer() { delete[] m_data; }
