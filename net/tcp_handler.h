#pragma once
// The base of every accepted TCP connection: input ring, two swapped output
// queues of shared blocks, optional TLS binding and a small block free list.
#include "core/platform.h"

#include <atomic>
#include <cstdint>
#include <string>

#include "core/jmutex.h"
#include "core/log.h"
#include "core/ring_buffer.h"
#include "net/send_data.h"
#include "net/sock_events.h"

namespace Ferrolite {

// the listener engine of the build: epoll on Linux, completion ports on Windows
#ifdef _WIN32
class CIocpServer;
using CServerEngine = CIocpServer;
using CEpollServer = CIocpServer;
#else
class CEpollServer;
using CServerEngine = CEpollServer;
#endif
struct sock_handler;
class ssl_handler;
class CSSLSocket;

// values of sock_action
constexpr sock_action kSockArmOut = 0;     // arm write interest once
constexpr sock_action kSockDisarmOut = 1;  // disarm it
constexpr sock_action kSockRearmOut = 2;   // re-register EPOLLOUT, leaving the write-interest bit alone
// arm write interest even when armed: registering polls the socket again,
// so one with room reports at once and a full one is sure to report its edge
constexpr sock_action kSockForceArmOut = 3;

// FIFO of block pointers. Up to kFloor entries live in the object itself, so
// steady queueing allocates nothing; a burst grows a heap array (doubling, at
// most kMaxSlots entries) that goes back to the inline slots once drained, so
// a connection keeps no memory from its largest burst.
class block_fifo {
public:
    static constexpr uint32_t kFloor = 16;
    static constexpr uint32_t kMaxSlots = 1u << 18;

    block_fifo() = default;
    ~block_fifo();
    block_fifo(const block_fifo&) = delete;
    block_fifo& operator=(const block_fifo&) = delete;

    // false when full (kMaxSlots) or out of memory; the queue is unchanged
    bool push_back(tcp_send_data* b);
    tcp_send_data* front() const { return m_slots[m_head]; }
    // i-th element from the front; i < size()
    tcp_send_data* at(uint32_t i) const { return m_slots[(m_head + i) & (m_cap - 1)]; }
    tcp_send_data* back() const { return at(m_count - 1); }
    void pop_front();
    uint32_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    uint32_t capacity() const { return m_cap; }

private:
    void shrink();

    tcp_send_data* m_inline[kFloor]{};
    tcp_send_data** m_slots{m_inline};
    uint32_t m_cap{kFloor};  // power of two
    uint32_t m_head{0};
    uint32_t m_count{0};
};

class tcp_send_queue {
public:
    tcp_send_queue() = default;
    virtual ~tcp_send_queue() = default;

    // releases every block's reference and empties the queue
    void drop();

    int32_t offset{0};  // bytes of the head block already written
    // 64-bit: a stalled peer can be handed more than 2 GiB. Atomic: the
    // writer takes from its queue without the lock while back-pressure
    // checks read both counts.
    std::atomic<int64_t> bytes{0};
    block_fifo fifo;
};

class tcp_send_swap {
public:
    tcp_send_swap() { lock.init(); }
    virtual ~tcp_send_swap() = default;

    int32_t index{0};  // the queue producers append to
    uint8_t retry{0};  // the last write met a full socket: keep draining the same queue
    // A write met a full socket and the writer has not emptied both queues
    // since: the peer takes less than it is sent. Until then what waits in
    // the producers' queue waits for the writer's next run only.
    uint8_t behind{0};
    // Lock order: taken before an engine's work-thread lock and before the
    // handler's cache lock, never after them.
    JMutex lock;
    tcp_send_queue queues[2];
};

// One accepted connection. Reading, parsing and writing run on the
// connection's work thread; any thread may queue output and call app_close.
// The engine record and the peer address are filled by the engine.
class CTcpHandler {
public:
    static constexpr int kFreeListMax = 17;
    // text queued behind one of our own blocks joins it up to this size, so
    // a deep queue of small notes holds few blocks
    static constexpr int32_t kJoinMax = 2048;
    // While output flows, the free list's first kKeepAny blocks keep their
    // data area whatever its size (a steady sender reuses them); the rest keep
    // at most kKeepCapacity, so what a burst grew goes back. Once the writer
    // has emptied both queues every block keeps at most kKeepCapacity: an idle
    // connection holds no large area from its last reply for good.
    static constexpr int kKeepAny = 2;
    static constexpr int32_t kKeepCapacity = 1024;

    CTcpHandler(int sock, bool tls, void* server);
    virtual ~CTcpHandler();
    CTcpHandler(const CTcpHandler&) = delete;
    CTcpHandler& operator=(const CTcpHandler&) = delete;

    virtual int wakeup();
    virtual int handleInput();
    virtual int handleOutput();
    // Consumes complete messages from the input ring; 0 or 2023 keep the
    // connection, anything else ends it.
    virtual int parse_data() = 0;
    // True while the connection takes no more input: the engine leaves the
    // bytes in the socket, so the peer's window closes, until the handler
    // asks for input again with resume_input.
    virtual bool hold_input() { return false; }

    int out_flush();
    // the engine reads the socket again after hold_input was true
    int resume_input();
    int flush_send(sock_action action);
    ring_buffer& in_buffer();
    int send_data1(tcp_send_data* block);
    int send_data(const std::string& text);
    tcp_send_data* get_cache();
    void put_cache(tcp_send_data* block);
    // the writer found both queues empty: large data areas go back
    void trim_cache();
    static void put_cache_cb(void* owner, tcp_send_data* block);

    int close();
    int app_close();
    // A write met a full socket and nothing has left since, for limit_ms:
    // the peer stopped reading.
    bool output_stalled(int64_t limit_ms);

    // Connections that end before they served anything (health checks,
    // scanners, bad handshakes) share their listener's count: the first of a
    // housekeeping pass is logged with its reason, the rest only counted.
    // Refusals (a bad handshake, an unknown application) count apart, so that
    // a refusal's reason is not lost behind the silent ones of its pass.
    void set_unused_count(LogFirst* silent, LogFirst* refused = nullptr) {
        m_unusedCount = silent;
        m_refusedCount = refused;
    }
    // true when this connection's lines are to be left out; decided by the
    // first line asked about, so a logged connection is logged whole
    bool quiet_end(bool refusal = false);

    bool is_closed() const { return m_closed.load() != 0; }
    bool is_congested() const { return m_congested.load() != 0; }
    int get_sock() const { return m_sock; }

    int m_sock;
    bool m_tls;
    std::atomic<uint8_t> m_closed{0};
    std::atomic<uint8_t> m_congested{0};
    CServerEngine* m_server;
    int m_lastError{0};
    // set and cleared by the listener's threads, read by any thread queueing
    std::atomic<sock_handler*> m_record{nullptr};
    ssl_handler* m_ssl{nullptr};
    ring_buffer m_input;
    tcp_send_swap m_output;
    // fan-out output may wait a few ms on the work thread to leave in fewer,
    // larger writes; only for handlers whose drop rule counts frames, not bytes
    bool m_coalesce{false};
    // write interest, once armed by a full socket, stays until the socket
    // closes: a keep-alive connection whose every reply outgrows the socket
    // buffer would otherwise re-register it twice per reply; edge-triggered,
    // a kept interest costs one empty writer pass per later input event
    bool m_keepWriteInterest{false};
    std::atomic<uint8_t> m_flushArmed{1};
    // a prompt batch queued output here: it leaves at that batch's end
    std::atomic<uint8_t> m_flushPrompt{0};
    std::atomic<uint8_t> m_writerRunning{0};
    // the last write stopped at a short sendfile instead of a refused one;
    // the work thread's alone
    bool m_shortFile{false};
    JMutex m_cacheLock;
    tcp_send_data* m_cache[kFreeListMax]{};
    int m_cacheCount{0};
    sockaddr_storage m_peer{};
    // wall-clock microseconds of the last input or of the last write that
    // the socket took; read by the idle checks
    std::atomic<int64_t> m_lastActiveUs{0};

protected:
    // true while the connection has served nothing its peer asked for
    virtual bool unused() const { return false; }
    void touch();
    // every exit of the writer; wakes an app_close waiting for it
    void writer_done();
    int write_plain(tcp_send_queue& q);
    int write_tls(tcp_send_queue& q);
    int write_tls_blocks(CSSLSocket& tls, tcp_send_queue& q);
    int flush_tls();
    void drop_queues();

private:
    LogFirst* m_unusedCount{nullptr};
    LogFirst* m_refusedCount{nullptr};
    std::atomic<uint8_t> m_quietState{0};  // 0 undecided, 1 logged, 2 left out
};

// The line for what `count` left out since the last pass; from housekeeping.
void report_unused_ends(LogFirst& count, const std::string& server, const char* how = "ended unused");

// Holder of a pointer and a value; owns nothing.
class AutoHandler {
public:
    AutoHandler(void* pointer, int value) : m_value(value), m_pointer(pointer) {}
    virtual ~AutoHandler() = default;

    int m_value;
    void* m_pointer;
};

}  // namespace Ferrolite
