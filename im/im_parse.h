#pragma once
// Received IM packages: the block pool they live in, the TCP reassembler that
// cuts them from a connection's byte ring, and the UDP reader that takes one
// datagram at a time and keeps a chain per sender. Codecs: no I/O, no log.
#include "core/platform.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

#include "core/jmutex.h"
#include "im/im_service.h"
#include "im/im_wire.h"

class ring_buffer;

namespace im {

struct im_css_package {
    uint8_t cmd{0};        // as received: bits 0-6 command, bit 7 chained
    uint8_t token_len{0};  // as received
    uint16_t bits{0};      // control word, host order
    uint8_t token[8]{};    // kept when token_len <= 8
    int32_t seq{-1};       // -1: none
    sockaddr_storage addr{};  // UDP: the sender; TCP: the initial address
    uint8_t* body{nullptr};   // a pool block, null for an empty body
    im_css_package* next{nullptr};

    bool last() const { return (bits & 1) != 0; }
    int seq_class() const { return (bits >> 1) & 3; }
    uint32_t body_len() const { return bits >> 3; }
    bool chained() const { return (cmd & kImChained) != 0; }
};

// Fixed-size blocks in six classes: 0 a package record, then 256, 512, 1024,
// 2048 and 4096 data bytes. Each class keeps a bounded free list, oldest
// reused first, so steady traffic allocates nothing and a burst's blocks are
// given back to the system once the lists are full.
class IMCSSMemory {
public:
    static constexpr int kClasses = 6;
    // bytes a class's free list may hold
    static constexpr size_t kFreeBytesPerClass = 4u << 20;

    IMCSSMemory();
    virtual ~IMCSSMemory();
    IMCSSMemory(const IMCSSMemory&) = delete;
    IMCSSMemory& operator=(const IMCSSMemory&) = delete;

    void init();
    void unInit();
    bool running() const { return m_running.load(); }

    // n = 0: a package record; null when not running, n > 4096 or no memory
    void* get(size_t n);
    // -1 null; -2 not a block of this pool (left alone); else 0
    int put(void* p);

    static int class_of(size_t n);
    static size_t class_size(int cls);
    // blocks handed out and not yet put back, by class
    int64_t outstanding(int cls) const { return m_out[cls].load(); }
    int64_t outstanding() const;
    size_t free_count(int cls);
    // the free-list length a class is held to
    static size_t free_limit(int cls);

private:
    struct klass {
        JMutex lock;
        std::deque<void*> free;
    };
    void release_all();

    std::atomic<bool> m_running{false};
    klass m_class[kClasses];
    std::atomic<int64_t> m_out[kClasses]{};
};

extern IMCSSMemory imMemory;

// Appends the bodies of the chain in order.
void im_css_get_body(const im_css_package* p, std::string& out);
// Returns every package of the chain and its body to its pool; null: nothing.
void im_css_free_package(im_css_package* p);
uint64_t im_css_message_size(const im_css_package* p);

// Chain assembly by sequence number; shared by both transports. Holds at
// most one chain in progress and resumes it where it stopped.
class im_chain {
public:
    // a chain past this many packages is a framing error: empty fragments
    // would otherwise grow it without growing its byte count
    static constexpr uint32_t kMaxPackages = 1025;

    im_chain() = default;
    ~im_chain() { drop(); }
    im_chain(const im_chain&) = delete;
    im_chain& operator=(const im_chain&) = delete;
    im_chain(im_chain&& o) noexcept;

    // Takes p; a completed message is appended to done. 110 when the chain
    // grew past the message bounds (it is dropped).
    int feed(im_css_package* p, std::deque<im_css_package*>& done);
    void drop();
    bool empty() const { return m_head == nullptr; }
    uint64_t bytes() const { return m_bytes; }

    int64_t last_ms{0};  // the UDP reader's idle clock

private:
    im_css_package* m_head{nullptr};
    im_css_package* m_tail{nullptr};
    uint32_t m_count{0};
    uint64_t m_bytes{0};
};

// The reassembler of one TCP connection. One thread at a time (the
// connection's work thread; free() once it is done).
class IMCSSParse {
public:
    explicit IMCSSParse(IMCSSMemory& pool = imMemory) : m_pool(pool) {}
    virtual ~IMCSSParse() { free(); }
    IMCSSParse(const IMCSSParse&) = delete;
    IMCSSParse& operator=(const IMCSSParse&) = delete;

    // 0 all bytes used or more needed; 110 framing error (sticky); 1005 no
    // pool block (the package stays unread); 2020 after free()
    int push(ring_buffer& ring);
    // the next whole message, or null
    im_css_package* get();
    void free();
    bool failed() const { return m_error; }
    // body bytes of the chain in progress
    uint64_t pending_bytes() const { return m_chain.bytes(); }

private:
    IMCSSMemory& m_pool;
    bool m_closed{false};
    bool m_error{false};
    im_chain m_chain;
    std::deque<im_css_package*> m_done;
};

// Cuts one datagram into packages. 0 and the packages (oldest first) linked
// through next; 110 for a partial or malformed package or a body over 4096
// (nothing kept); 1005 no pool block. addr is stored in every package.
int im_cut_datagram(IMCSSMemory& pool, const uint8_t* data, size_t len, const sockaddr_storage& addr,
                    im_css_package*& first);

// The UDP side: each datagram parsed alone, chains assembled per sender, so
// one sender's bad or partial bytes never reach another's messages. Used by
// the one UDP work thread; expire() from the housekeeping thread, hence the
// lock.
class IMUdpReader {
public:
    static constexpr size_t kMaxSenders = 1024;            // senders with a chain in progress
    static constexpr uint64_t kMaxPendingBytes = 16u << 20;  // their bytes together
    static constexpr int64_t kChainIdleMs = 10000;         // a stalled chain's life

    explicit IMUdpReader(IMCSSMemory& pool = imMemory) : m_pool(pool) { m_lock.init(); }
    virtual ~IMUdpReader() { clear(); }
    IMUdpReader(const IMUdpReader&) = delete;
    IMUdpReader& operator=(const IMUdpReader&) = delete;

    // 0 taken (whole messages then wait in get()); 110 the datagram was
    // dropped: malformed, or its chain ran past a bound; 1005 no pool block
    int push(const uint8_t* data, size_t len, const sockaddr_storage& from, int64_t now_ms);
    im_css_package* get();
    // drops chains idle for kChainIdleMs; the number dropped
    size_t expire(int64_t now_ms);
    void clear();
    size_t senders();
    uint64_t pending_bytes();

private:
    IMCSSMemory& m_pool;
    JMutex m_lock;
    std::unordered_map<im_sock, im_chain, im_sock_hash, im_sock_equal> m_chains;
    uint64_t m_bytes{0};
    std::deque<im_css_package*> m_done;
};

}  // namespace im
