#include "srt/srt_connection.h"

#include <srt/srt.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <sstream>

#include "core/config.h"
#include "srt/srt_application.h"

cache_buffer::~cache_buffer() { std::free(data); }

SRTConnection::SRTConnection() { m_freeLock.init(); }

SRTConnection::~SRTConnection() {
    std::deque<cache_buffer*> q;
    {
        std::lock_guard<std::mutex> g(m_queueLock);
        q.swap(m_queue);
    }
    for (cache_buffer* b : q) delete b;
    q.clear();
    {
        CAutoLock g(m_freeLock);
        q.swap(m_free);
    }
    for (cache_buffer* b : q) delete b;
}

std::string SRTConnection::get_info(bool) {
    std::ostringstream out;
    out << "srt-live(obj: " << static_cast<const void*>(this) << ", url: " << get_url(true) << ")";
    return out.str();
}

void SRTConnection::handle_output(const char* data, int len) {
    if (m_sock == -1) return;
    // a live-mode peer takes messages of up to 1316 bytes unless both ends
    // agreed on more; an encoder may send up to 1456 (a pipe read whole)
    while (len > 0) {
        const int n = len > kSrtPlayerMessage ? kSrtPlayerMessage : len;
        srt_sendmsg2(m_sock, data, n, nullptr);
        data += n;
        len -= n;
    }
}

cache_buffer* SRTConnection::get_cache() {
    CAutoLock g(m_freeLock);
    if (!m_free.empty()) {
        cache_buffer* b = m_free.front();
        m_free.pop_front();
        b->offset = 0;
        b->length = 0;
        return b;
    }
    if (m_buffers > static_cast<uint32_t>(Config::mSrtCacheSize)) return nullptr;
    auto* b = new (std::nothrow) cache_buffer();
    if (!b) return nullptr;
    b->data = static_cast<char*>(std::malloc(kSrtMessageSize));
    if (!b->data) {
        delete b;
        return nullptr;
    }
    b->capacity = kSrtMessageSize;
    ++m_buffers;
    return b;
}

void SRTConnection::put_cache(cache_buffer* buffer) {
    if (!buffer) return;
    CAutoLock g(m_freeLock);
    if (m_free.size() > static_cast<size_t>(Config::mSrtCacheSize)) {
        --m_buffers;
        delete buffer;
        return;
    }
    // the buffer touched last is the one likely still in the cache
    m_free.push_front(buffer);
}

bool SRTConnection::handle_input(cache_buffer* buffer) {
    const bool media = handle_input(buffer->data + buffer->offset, buffer->length - buffer->offset);
    if (queueing.load(std::memory_order_acquire)) {
        bool signal;
        {
            std::lock_guard<std::mutex> g(m_queueLock);
            m_queue.push_back(buffer);
            signal = m_waiting;
            m_waiting = false;
        }
        if (signal) m_queued.notify_one();
        return media;
    }
    put_cache(buffer);
    return media;
}

bool SRTConnection::handle_input(const char* data, int len) {
    const TsScan::Found f = m_scan.scan(data, len > 0 ? static_cast<size_t>(len) : 0);
    // a joining player starts at a key picture, the tables in front
    if (SRTApplication* app = get_application()) app->process_srt(data, len, 9, f.key, &m_scan.tables());
    return f.media;
}

void SRTConnection::get_data(std::deque<cache_buffer*>& queue) {
    std::lock_guard<std::mutex> g(m_queueLock);
    queue.swap(m_queue);
}

void SRTConnection::wait_data(int ms) {
    std::unique_lock<std::mutex> g(m_queueLock);
    if (m_queue.empty() && !m_woken) {
        m_waiting = true;
        m_queued.wait_for(g, std::chrono::milliseconds(ms), [this] { return !m_queue.empty() || m_woken; });
    }
    m_waiting = false;
    m_woken = false;
}

void SRTConnection::wake() {
    {
        std::lock_guard<std::mutex> g(m_queueLock);
        m_woken = true;
    }
    m_queued.notify_one();
}

int64_t SRTConnection::now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SRTConnection::touch() { m_lastMedia.store(now_ms(), std::memory_order_relaxed); }

void SRTConnection::max_idle() {
    // the library's keep-alives hold a silent caller open
    if (m_sock == -1 || Config::mSrtIdle <= 0 || idle_expired()) return;
    const int64_t limit = static_cast<int64_t>(Config::mSrtIdle) * 1000;
    if (m_player) {
        // The send buffer takes minutes of the stream, so a send it accepts
        // says nothing, and a peer that still acknowledges keeps the link:
        // a player is idle once what it has not acknowledged spans the
        // limit, i.e. the last message that reached it is that old.
        SRT_TRACEBSTATS st{};
        if (srt_bstats(m_sock, &st, 0) == 0 && st.msSndBuf >= limit)
            m_idleExpired.store(true, std::memory_order_release);
        return;
    }
    const int64_t idle = now_ms() - m_lastMedia.load(std::memory_order_relaxed);
    if (idle < limit) return;
    m_idleExpired.store(true, std::memory_order_release);
}

uint32_t SRTConnection::buffer_count() {
    CAutoLock g(m_freeLock);
    return m_buffers;
}

size_t SRTConnection::free_count() {
    CAutoLock g(m_freeLock);
    return m_free.size();
}
