#include "net/tcp_handler.h"

#include "core/platform.h"
#include "net/sock_os.h"
#include "core/os.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/log.h"
#include "core/result.h"
#include "net/base_sock.h"
#include "net/address.h"
#include "net/epoll_server.h"
#include "net/ssl_socket.h"

namespace {
constexpr int kInputRing = 1024;
// blocks gathered into one sendmsg
constexpr int kMaxIov = 64;
constexpr int kClosedCode = 107;
constexpr int kWriteFailed = 104;
constexpr int kShortBlock = 2009;
constexpr int kNoSession = 115;
constexpr int kTlsWantWrite = 117;
// bytes of a file block encrypted per TLS write
constexpr int kTlsFilePiece = 16384;

}  // namespace

namespace Ferrolite {

block_fifo::~block_fifo() {
    if (m_slots != m_inline) free(m_slots);
}

bool block_fifo::push_back(tcp_send_data* b) {
    if (m_count == m_cap) {
        if (m_cap >= kMaxSlots) return false;
        const uint32_t cap = m_cap * 2;
        auto* fresh = static_cast<tcp_send_data**>(malloc(sizeof(tcp_send_data*) * cap));
        if (!fresh) return false;
        for (uint32_t i = 0; i < m_count; ++i) fresh[i] = at(i);
        if (m_slots != m_inline) free(m_slots);
        m_slots = fresh;
        m_cap = cap;
        m_head = 0;
    }
    m_slots[(m_head + m_count) & (m_cap - 1)] = b;
    ++m_count;
    return true;
}

void block_fifo::pop_front() {
    if (m_count == 0) return;
    m_head = (m_head + 1) & (m_cap - 1);
    if (--m_count == 0) shrink();
}

void block_fifo::shrink() {
    m_head = 0;
    if (m_slots == m_inline) return;
    free(m_slots);
    m_slots = m_inline;
    m_cap = kFloor;
}

void tcp_send_queue::drop() {
    while (!fifo.empty()) {
        tcp_send_data* b = fifo.front();
        fifo.pop_front();
        b->release();
    }
    offset = 0;
    bytes = 0;
}

CTcpHandler::CTcpHandler(int sock, bool tls, void* server)
    : m_sock(sock), m_tls(tls), m_server(static_cast<CServerEngine*>(server)) {
    m_cacheLock.init();
    if (tls) {
        // without a binding the connection stays TLS and fails its first input
        m_ssl = new (std::nothrow) ssl_handler();
        if (m_ssl) m_ssl->openSSL(false, sock, &m_lastError);
    }
    touch();
    m_input.inital(kInputRing);
}

CTcpHandler::~CTcpHandler() {
    if (m_ssl) {
        m_ssl->closeSSL();
        delete m_ssl;
        m_ssl = nullptr;
    }
    m_sock = -1;
    {
        CAutoLock g(m_cacheLock);
        for (int i = 0; i < m_cacheCount; ++i) delete m_cache[i];
        m_cacheCount = 0;
    }
    m_input.uninital();
    drop_queues();
}

bool CTcpHandler::quiet_end(bool refusal) {
    const uint8_t state = m_quietState.load();
    if (state != 0) return state == 2;
    LogFirst* count = refusal && m_refusedCount ? m_refusedCount : m_unusedCount;
    if (!count || !unused()) return false;
    uint8_t expected = 0;
    const uint8_t want = count->first() ? 1 : 2;
    return m_quietState.compare_exchange_strong(expected, want) ? want == 2 : expected == 2;
}

void report_unused_ends(LogFirst& count, const std::string& server, const char* how) {
    if (const uint32_t n = count.take_more())
        log_info("%s %u more connections %s after the first", server.c_str(), n, how);
}

void CTcpHandler::touch() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    m_lastActiveUs.store(int64_t{tv.tv_sec} * 1000000 + tv.tv_usec, std::memory_order_relaxed);
}

ring_buffer& CTcpHandler::in_buffer() { return m_ssl ? *m_ssl->in_buffer() : m_input; }

int CTcpHandler::handleInput() {
    touch();
    if (!m_tls) return parse_data();
    if (!m_ssl || !m_ssl->ssl_sock()) return kNoSession;
    // The binding drops the ciphertext once the session holds it and, when
    // the handshake completes, decrypts what came behind the last flight.
    const int r = m_ssl->handle_input([this](int len, const char* data) -> int {
        // dropping decrypted bytes would corrupt the stream: end it instead
        if (!m_input.append(data, len)) return kNoMemory;
        const int p = parse_data();
        // 2023 keeps the connection: go on with the rest of the plaintext
        return p == kContinue ? 0 : p;
    });
    return (r == 0 || r == kTlsWantWrite) ? 0 : r;
}

// The queue was found empty; write interest left from a full socket goes.
int CTcpHandler::wakeup() { return m_server ? m_server->putSendEvent(this, kSockDisarmOut) : 1002; }

// Called under the send lock. The first block queued after the writer last
// emptied the queues hands the connection to its work thread; the rest ride
// along in the same write.
int CTcpHandler::out_flush() {
    // even when already queued: a prompt batch must reach the queued entry
    if (m_coalesce) flush_batch::note(m_server, this);
    uint8_t armed = 1;
    if (!m_flushArmed.compare_exchange_strong(armed, 0)) {
        // output of its own must not wait for the fan-out queued before it
        if (m_coalesce && m_server && !flush_batch::open()) m_server->urgeFlush(this);
        return 0;
    }
    const int r = m_server ? m_server->queueFlush(this) : 1002;
    // leave it armed so a later flush tries again
    if (r != 0) m_flushArmed.store(1);
    return r;
}

int CTcpHandler::resume_input() {
    sock_handler* record = m_record.load();
    if (!m_server || !record) return 1002;
    // re-registering read interest reports bytes that wait in the socket
    return m_server->putRecvEvent(reinterpret_cast<_tagSockPlus*>(record));
}

int CTcpHandler::flush_send(sock_action action) {
    return m_server ? m_server->putSendEvent(this, action) : 1002;
}

int CTcpHandler::send_data1(tcp_send_data* block) {
    CAutoLock g(m_output.lock);
    tcp_send_queue& q = m_output.queues[m_output.index];
    if (block && block->length > 0) {
        if (!q.fifo.push_back(block)) return kNoMemory;
        block->add_ref();
        q.bytes += block->length;
    }
    m_congested.store(q.bytes > CBaseSock::s_nTcpSendCache ? 1 : 0);
    return out_flush();
}

int CTcpHandler::send_data(const std::string& text) {
    if (text.empty()) return send_data1(nullptr);
    if (text.size() <= static_cast<size_t>(kJoinMax)) {
        CAutoLock g(m_output.lock);
        tcp_send_queue& q = m_output.queues[m_output.index];
        // The producers' queue is the writer's to touch only after it swaps
        // it out under this lock, and a block of ours that only the queue
        // references is seen by no one else: its tail may still grow.
        if (!q.fifo.empty()) {
            tcp_send_data* tail = q.fifo.back();
            const auto n = static_cast<int32_t>(text.size());
            if (tail->owner == this && tail->free_callback == &CTcpHandler::put_cache_cb && !tail->is_file() &&
                tail->references.load(std::memory_order_acquire) == 1 && tail->length > 0 &&
                tail->length <= kJoinMax - n) {
                int32_t want = tail->capacity;
                if (want < tail->length + n) {
                    want = tail->capacity * 2;
                    if (want < tail->length + n) want = tail->length + n;
                    if (want > kJoinMax) want = kJoinMax;
                }
                if (tail->reserve(want)) {
                    memcpy(tail->data + tail->length, text.data(), text.size());
                    tail->length += n;
                    q.bytes += n;
                    m_congested.store(q.bytes > CBaseSock::s_nTcpSendCache ? 1 : 0);
                    return out_flush();
                }
            }
        }
    }
    tcp_send_data* block = get_cache();
    if (!block) return kNoMemory;
    block->add_ref();
    if (!text.empty() && text.size() <= static_cast<size_t>(INT32_MAX - block->length) &&
        block->reserve(block->length + static_cast<int32_t>(text.size()))) {
        memcpy(block->data + block->length, text.data(), text.size());
        block->length += static_cast<int32_t>(text.size());
    }
    const int r = send_data1(block);
    block->release();
    return r;
}

tcp_send_data* CTcpHandler::get_cache() {
    tcp_send_data* b = nullptr;
    {
        CAutoLock g(m_cacheLock);
        if (m_cacheCount > 0) b = m_cache[--m_cacheCount];
    }
    if (!b) b = safe_new<tcp_send_data>();
    if (!b) return nullptr;
    if (!b->free_callback) {
        b->owner = this;
        b->free_callback = &CTcpHandler::put_cache_cb;
    }
    b->length = 0;
    return b;
}

void CTcpHandler::put_cache_cb(void* owner, tcp_send_data* block) {
    static_cast<CTcpHandler*>(owner)->put_cache(block);
}

void CTcpHandler::put_cache(tcp_send_data* block) {
    if (!block) return;
    if (m_sock != -1) {
        CAutoLock g(m_cacheLock);
        if (m_cacheCount < kFreeListMax) {
            if (m_cacheCount >= kKeepAny && block->capacity > kKeepCapacity) {
                free(block->data);
                block->data = nullptr;
                block->capacity = 0;
            }
            m_cache[m_cacheCount++] = block;
            return;
        }
    }
    delete block;
}

void CTcpHandler::trim_cache() {
    CAutoLock g(m_cacheLock);
    for (int i = 0; i < m_cacheCount; ++i) {
        tcp_send_data* b = m_cache[i];
        if (b->capacity <= kKeepCapacity) continue;
        free(b->data);
        b->data = nullptr;
        b->capacity = 0;
    }
}

void CTcpHandler::drop_queues() {
    CAutoLock g(m_output.lock);
    m_output.queues[0].drop();
    m_output.queues[1].drop();
}

bool CTcpHandler::output_stalled(int64_t limit_ms) {
    {
        CAutoLock g(m_output.lock);
        if (!m_output.behind) return false;
    }
    timeval tv{};
    gettimeofday(&tv, nullptr);
    const int64_t now = int64_t{tv.tv_sec} * 1000000 + tv.tv_usec;
    return now - m_lastActiveUs.load(std::memory_order_relaxed) >= limit_ms * 1000;
}

int CTcpHandler::close() {
    m_input.uninital();
    drop_queues();
    return 0;
}

int CTcpHandler::app_close() {
    uint8_t was = 0;
    if (!m_closed.compare_exchange_strong(was, 1)) return 0;
    // Wait before asking for the close: once asked, the work thread may
    // delete this handler at any moment. Until then it keeps the handler
    // even when the flag makes a writer or a session give up (the engine
    // leaves those closes to this request); a writer starting now sees it.
    // Callers may hold the registry or a stream lock, so this blocks on the
    // writer's exit (one non-blocking write at most, m_closed stops the rest)
    // instead of polling with sleeps.
    for (uint8_t w = m_writerRunning.load(); w != 0; w = m_writerRunning.load()) m_writerRunning.wait(w);
    if (m_server) m_server->appCloseSock(m_sock);
    return 0;
}

void CTcpHandler::writer_done() {
    m_writerRunning.store(0);
    // only app_close ever waits, and only after marking the connection
    // closed: a live connection's writer skips the wake-up
    if (m_closed.load()) m_writerRunning.notify_all();
}

int CTcpHandler::handleOutput() {
    m_writerRunning.store(1);
    if (m_closed.load()) {
        writer_done();
        return kClosedCode;
    }
    for (;;) {
        if (m_ssl) {
            // ciphertext of a write that met a full socket goes out first,
            // also when no block is left to push it
            const int f = flush_tls();
            if (f != 0) {
                writer_done();
                return f;
            }
        }
        tcp_send_queue* q;
        {
            CAutoLock g(m_output.lock);
            int idx;
            const bool resumed = m_output.retry != 0;
            if (resumed) {
                m_output.retry = 0;
                idx = m_output.index ^ 1;
            } else {
                idx = m_output.index;
                m_output.index ^= 1;
            }
            q = &m_output.queues[idx];
            // a write that met a full socket may have left its queue empty;
            // blocks queued meanwhile wait in the other one and asked no one
            if (q->fifo.empty() && resumed) continue;
            if (q->fifo.empty()) {
                m_output.behind = 0;
                // under the lock, so a block queued after this asks again
                m_flushArmed.store(1);
                writer_done();
                g.unlock();
                trim_cache();
                return wakeup();
            }
        }
        // the switched-out queue is ours alone until it is empty again
        const int64_t unsent = q->bytes.load(std::memory_order_relaxed) - q->offset;
        const int r = m_ssl ? write_tls(*q) : write_plain(*q);
        // a player's idle time counts from bytes the socket took, not from
        // frames queued for it: one that stops reading is idle
        if (q->bytes.load(std::memory_order_relaxed) - q->offset < unsent) touch();
        if (r == kWouldBlock) {
            CAutoLock g(m_output.lock);
            m_output.retry = 1;
            m_output.behind = 1;
        }
        if (r != 0) {
            writer_done();
            return r;
        }
    }
}

// Writes the queue until it is empty (0), the socket is full (111) or a
// failure; several memory blocks go out in one call, a file block goes out
// with sendfile.
int CTcpHandler::write_plain(tcp_send_queue& q) {
    iovec iov[kMaxIov];
    for (;;) {
        if (m_closed.load()) return kClosedCode;
        if (q.fifo.empty()) return 0;
        tcp_send_data* head = q.fifo.front();
        if (head->length < q.offset || head->length - q.offset <= 0) return kShortBlock;
        ssize_t w;
        bool short_file = false;
        if (head->is_file()) {
            const int64_t at = static_cast<int64_t>(head->file_offset + q.offset);
            const size_t want = static_cast<size_t>(head->length - q.offset);
            w = os_send_file(m_sock, head->file_fd, at, want);
            if (w == 0) {
                // the file ended before the bytes its reply promised
                log_info("the sock( %d ) file block ended short", m_sock);
                return kWriteFailed;
            }
            // Short almost always means a full socket; asking again would
            // read the next pages from the cache only to be refused.
            short_file = w > 0 && static_cast<size_t>(w) < want;
        } else {
            iov[0].iov_base = head->data + q.offset;
            iov[0].iov_len = static_cast<size_t>(head->length - q.offset);
            int cnt = 1;
            const uint32_t n = q.fifo.size();
            for (uint32_t i = 1; i < n && cnt < kMaxIov; ++i) {
                tcp_send_data* b = q.fifo.at(i);
                // a bad block is reported when it reaches the head
                if (b->length <= 0 || b->is_file()) break;
                iov[cnt].iov_base = b->data;
                iov[cnt].iov_len = static_cast<size_t>(b->length);
                ++cnt;
            }
            // A reply head leaves on its own, not held for the file data
            // behind it: corking it costs more CPU per byte on a socket
            // whose buffer holds the whole file.
            w = os_send_vec(m_sock, iov, cnt);
        }
        if (w < 0) {
            const int e = sock_errno();
            if (sock_interrupted(e)) continue;
            if (sock_would_block(e)) return kWouldBlock;
            m_lastError = e;
            log_info("the sock( %d ) send had been abort( %d )", m_sock, e);
            return kWriteFailed;
        }
        while (w > 0) {
            head = q.fifo.front();
            const int32_t rest = head->length - q.offset;
            if (w >= rest) {
                w -= rest;
                q.offset = 0;
                q.bytes -= head->length;
                q.fifo.pop_front();
                head->release();
            } else {
                q.offset += static_cast<int32_t>(w);
                w = 0;
            }
        }
        if (short_file) {
            // the engine registers the interest afresh, so a socket that
            // had room after all (a short read of the file) still reports
            m_shortFile = true;
            return kWouldBlock;
        }
    }
}

int CTcpHandler::flush_tls() {
    CSSLSocket* s = m_ssl->ssl_sock();
    if (!s) return kNoSession;
    if (s->pending_output().empty()) return 0;
    const int r = s->bioSockSend(false);
    return r == kTlsWantWrite ? 0 : r;
}

int CTcpHandler::write_tls(tcp_send_queue& q) {
    CSSLSocket* s = m_ssl->ssl_sock();
    if (!s) return kNoSession;
    // Each block's records leave in their own send; corked, they fill whole
    // segments, and uncorking pushes the tail at once instead of leaving it
    // to Nagle and the peer's delayed ACK.
    const bool cork = q.fifo.size() > 1;
    if (cork) set_sock_cork(m_sock, true);
    const int r = write_tls_blocks(*s, q);
    if (cork) set_sock_cork(m_sock, false);
    return r;
}

int CTcpHandler::write_tls_blocks(CSSLSocket& tls, tcp_send_queue& q) {
    CSSLSocket* s = &tls;
    for (;;) {
        if (m_closed.load()) return kClosedCode;
        if (q.fifo.empty()) return 0;
        tcp_send_data* head = q.fifo.front();
        if (head->length < q.offset || head->length - q.offset <= 0) return kShortBlock;
        int len = head->length - q.offset;
        char piece[kTlsFilePiece];
        const char* from = head->is_file() ? piece : head->data + q.offset;
        if (head->is_file()) {
            // TLS copies: the file's bytes pass through user space to be encrypted
            if (len > kTlsFilePiece) len = kTlsFilePiece;
            const long long got = os_read_at(head->file_fd, piece, static_cast<size_t>(len),
                                             static_cast<int64_t>(head->file_offset + q.offset));
            if (got <= 0) {
                log_info("the sock( %d ) file block ended short", m_sock);
                return kWriteFailed;
            }
            len = static_cast<int>(got);
        }
        const int r = s->bioWriteData(from, len, false);
        if (r != 0 && r != kWouldBlock) return r;
        if (len > 0) {
            if (len >= head->length - q.offset) {
                q.offset = 0;
                q.bytes -= head->length;
                q.fifo.pop_front();
                head->release();
            } else {
                q.offset += len;
            }
        }
        if (r == kWouldBlock) return kWouldBlock;
    }
}

}  // namespace Ferrolite
