/*
 * Turns raw bytes into messages: a header is checked, a record and a body block are taken from a
 * pool, and im_chain joins numbered packages into one linked message. IMCSSParse does this for one
 * TCP stream and has no lock of its own, so one thread at a time may use it. IMUdpReader does it
 * for many senders at once, with a chain per sender under one lock. Both put finished messages
 * into a queue that get() empties, and whoever takes a message returns it with
 * im_css_free_package. Blocks carry a small header naming their pool, so freeing needs nothing but
 * the pointer.
 */
#include "im/im_parse.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/ring_buffer.h"
#include "im/im_result.h"
#include "net/address.h"

namespace im {

// Gives out nothing until init() has run; before that, and after unInit(), get() returns null.
IMCSSMemory imMemory;

namespace {

constexpr uint32_t kBlockMagic = 0x494d424bu;

// precedes every data area: 16 bytes, so the data stays aligned
struct block_header {
    // Found again from the data pointer alone, so a package can be freed without knowing which
    // pool it came from.
    IMCSSMemory* owner;
    uint32_t cls;
    uint32_t magic;
};
static_assert(sizeof(block_header) == 16);

// Class 0 holds package records and is asked for with a size of 0; the other classes hold bodies
// of up to the given size.
constexpr size_t kClassSize[IMCSSMemory::kClasses] = {sizeof(im_css_package), 256, 512, 1024, 2048, 4096};

// p must be a pointer that get() returned, since the header is read from the 16 bytes in front of
// it.
block_header* header_of(void* p) { return reinterpret_cast<block_header*>(static_cast<uint8_t*>(p) - sizeof(block_header)); }

}  // namespace

IMCSSMemory::IMCSSMemory() {
    for (auto& k : m_class) k.lock.init();
}

IMCSSMemory::~IMCSSMemory() { unInit(); }

// The smallest class that fits: 256 gives class 1, 257 gives class 2, and 4097 gives -1, which
// get() turns into null.
int IMCSSMemory::class_of(size_t n) {
    if (n == 0) return 0;
    if (n <= 256) return 1;
    if (n <= 512) return 2;
    if (n <= 1024) return 3;
    if (n <= 2048) return 4;
    if (n <= 4096) return 5;
    return -1;
}

size_t IMCSSMemory::class_size(int cls) { return cls >= 0 && cls < kClasses ? kClassSize[cls] : 0; }

// How many free blocks a class may keep: its share of kFreeBytesPerClass, but at least 64 even
// when the blocks are large.
size_t IMCSSMemory::free_limit(int cls) { return std::max<size_t>(64, kFreeBytesPerClass / kClassSize[cls]); }

void IMCSSMemory::init() {
    release_all();
    m_running.store(true);
}

// The flag goes off first, so later get() calls fail and later put() calls delete their block.
// Blocks still in use stay valid and may be returned after this.
void IMCSSMemory::unInit() {
    m_running.store(false);
    release_all();
}

void IMCSSMemory::release_all() {
    for (auto& k : m_class) {
        std::deque<void*> taken;
        {
            CAutoLock g(k.lock);
            // The list is swapped out under the lock and deleted outside it, which keeps the lock
            // short however many blocks there are.
            taken.swap(k.free);
        }
        for (void* b : taken) ::operator delete(b);
    }
}

// Reuses the block that has been free longest, or allocates one of the full class size. The
// contents of a reused block are not cleared, so the caller must fill what it later reads. Null
// means the pool is off, the size is over 4096 or memory ran out.
void* IMCSSMemory::get(size_t n) {
    if (!m_running.load()) return nullptr;
    int cls = class_of(n);
    if (cls < 0) return nullptr;
    void* block = nullptr;
    {
        CAutoLock g(m_class[cls].lock);
        auto& fl = m_class[cls].free;
        if (!fl.empty()) {
            block = fl.front();
            fl.pop_front();
        }
    }
    if (!block) {
        block = ::operator new(sizeof(block_header) + kClassSize[cls], std::nothrow);
        if (!block) return nullptr;
        auto* h = static_cast<block_header*>(block);
        // Written once per block. The header stays intact while the block is on a free list, so a
        // reused one needs no new header.
        h->owner = this;
        h->cls = static_cast<uint32_t>(cls);
        h->magic = kBlockMagic;
    }
    m_out[cls].fetch_add(1);
    return static_cast<uint8_t*>(block) + sizeof(block_header);
}

// Returns -1 for null and -2 for a block whose header does not name this pool. Otherwise the block
// goes to its class's free list, or back to the system when that list is full or the pool is off.
int IMCSSMemory::put(void* p) {
    if (!p) return -1;
    block_header* h = header_of(p);
    if (h->owner != this || h->magic != kBlockMagic || h->cls >= kClasses) return -2;
    const int cls = static_cast<int>(h->cls);
    m_out[cls].fetch_sub(1);
    if (m_running.load()) {
        CAutoLock g(m_class[cls].lock);
        auto& fl = m_class[cls].free;
        if (fl.size() < free_limit(cls)) {
            fl.push_back(h);
            return 0;
        }
    }
    ::operator delete(h);
    return 0;
}

// Adds the counters one after another without a lock, so the sum is exact only while no other
// thread gets or puts blocks.
int64_t IMCSSMemory::outstanding() const {
    int64_t n = 0;
    for (auto& c : m_out) n += c.load();
    return n;
}

size_t IMCSSMemory::free_count(int cls) {
    CAutoLock g(m_class[cls].lock);
    return m_class[cls].free.size();
}

static IMCSSMemory* pool_of(void* p) { return header_of(p)->owner; }

// Appends to what out already holds. The reserve covers the whole chain, so the text is not moved
// again for each package.
void im_css_get_body(const im_css_package* p, std::string& out) {
    out.reserve(out.size() + im_css_message_size(p));
    for (; p; p = p->next)
        if (p->body && p->body_len()) out.append(reinterpret_cast<const char*>(p->body), p->body_len());
}

uint64_t im_css_message_size(const im_css_package* p) {
    uint64_t n = 0;
    for (; p; p = p->next) n += p->body_len();
    return n;
}

void im_css_free_package(im_css_package* p) {
    while (p) {
        // Read before the record is returned, because another thread may get that block at once.
        // The body goes first for the same reason, as its pointer is in the record.
        im_css_package* next = p->next;
        if (p->body) pool_of(p->body)->put(p->body);
        pool_of(p)->put(p);
        p = next;
    }
}

// ---- chains ----

im_chain::im_chain(im_chain&& o) noexcept
    : last_ms(o.last_ms), m_head(o.m_head), m_tail(o.m_tail), m_count(o.m_count), m_bytes(o.m_bytes) {
    // The source is emptied so that one chain alone owns the packages; otherwise they could be
    // returned twice.
    o.m_head = o.m_tail = nullptr;
    o.m_count = 0;
    o.m_bytes = 0;
}

void im_chain::drop() {
    im_css_free_package(m_head);
    m_head = m_tail = nullptr;
    m_count = 0;
    m_bytes = 0;
}

// Takes over p whatever the result: it ends in done, stays in the chain or is freed. Example:
// numbers 0, 1 and 2 with the last mark on 2 build a chain of three, and done receives its head.
// An error means the joined message passed a limit, and the whole chain is gone by then.
int im_chain::feed(im_css_package* p, std::deque<im_css_package*>& done) {
    p->next = nullptr;
    if (m_head) {
        // The next number must be the head's plus the packages held: with 0, 1 and 2 in the chain
        // only 3 fits, and the command must match. The sum is made in 64 bits so that it cannot
        // overflow.
        const bool member = (p->cmd & kImCmdMask) == (m_head->cmd & kImCmdMask) &&
                            static_cast<int64_t>(p->seq) == static_cast<int64_t>(m_head->seq) + m_count;
        if (!member) {
            // the breaking package may start a message of its own
            drop();
        } else {
            m_tail->next = p;
            m_tail = p;
            ++m_count;
            m_bytes += p->body_len();
            // Checked after p is linked, so drop() frees p together with the rest.
            if (m_bytes > kImMaxMessage || m_count > kMaxPackages) {
                drop();
                return kImFraming;
            }
            if (p->last() || !p->chained()) {
                done.push_back(m_head);
                m_head = m_tail = nullptr;
                m_count = 0;
                m_bytes = 0;
            }
            return 0;
        }
    }
    if (!p->chained() || p->seq == -1) {
        done.push_back(p);
        return 0;
    }
    // A continuation whose start is not here cannot be completed. It is dropped without an error,
    // so the stream or the rest of the datagram goes on.
    if (p->seq != 0) {
        im_css_free_package(p);
        return 0;
    }
    if (p->last()) {
        done.push_back(p);
        return 0;
    }
    m_head = m_tail = p;
    m_count = 1;
    m_bytes = p->body_len();
    return 0;
}

// ---- package header ----

namespace {

struct head_info {
    uint8_t cmd, token_len;
    uint16_t bits;
    uint32_t seq_size, body_len, total;
};

// 110 for a body over 4096 or an unsequenced package that is not last
int decode_head(const uint8_t h[4], head_info& i) {
    i.cmd = h[0];
    i.token_len = h[1];
    // Big-endian 16 bits: the lowest is the last mark, the next two choose the size of the number,
    // the upper 13 are the body length. Example: 0x0323 is 803, which gives last set, size class 1
    // and a body of 100 bytes. Thirteen bits reach 8191, hence the length check below.
    i.bits = static_cast<uint16_t>((h[2] << 8) | h[3]);
    const int cls = (i.bits >> 1) & 3;
    i.seq_size = kImSeqSize[cls];
    i.body_len = i.bits >> 3;
    if (i.body_len > kImMaxBody) return kImFraming;
    if (cls == 0 && (i.bits & 1) == 0) return kImFraming;
    i.total = kImHeaderSize + i.seq_size + i.token_len + i.body_len;
    return 0;
}

int32_t decode_seq(const uint8_t* s, uint32_t size) {
    im_css_seq q;
    std::memcpy(q.b, s, size);
    // Goes back from the byte count to the size class that im_css_seq_ntoh expects.
    const int cls = size == 0 ? 0 : size == 1 ? 1 : size == 2 ? 2 : 3;
    return static_cast<int32_t>(im_css_seq_ntoh(q, cls));
}

// record and body block for a package; 1005 when the pool has none
int make_package(IMCSSMemory& pool, const head_info& i, im_css_package*& out) {
    // Both blocks are taken before the record is set up, so a failure leaves nothing half-made. A
    // package without a body keeps a null body pointer.
    auto* p = static_cast<im_css_package*>(pool.get(0));
    if (!p) return kImNoMemory;
    uint8_t* body = nullptr;
    if (i.body_len) {
        body = static_cast<uint8_t*>(pool.get(i.body_len));
        if (!body) {
            pool.put(p);
            return kImNoMemory;
        }
    }
    // A reused block still holds an old record, so a fresh one is constructed in it before the
    // fields are set.
    new (p) im_css_package();
    p->cmd = i.cmd;
    p->token_len = i.token_len;
    p->bits = i.bits;
    p->body = body;
    out = p;
    return 0;
}

}  // namespace

// ---- TCP ----

int IMCSSParse::push(ring_buffer& ring) {
    // After free() or a framing error the parser stays refused: once a header is wrong, the start
    // of the next package in the stream is unknown.
    if (m_closed) return kImShutDown;
    if (m_error) return kImFraming;
    while (ring.stored >= static_cast<int32_t>(kImHeaderSize)) {
        uint8_t h[4];
        ring.peek(h, 4, 0);
        head_info i;
        if (decode_head(h, i) != 0) {
            m_error = true;
            return kImFraming;
        }
        // the whole package first: a partial one costs a 4-byte peek per read
        if (ring.stored < static_cast<int32_t>(i.total)) return 0;
        im_css_package* p = nullptr;
        // Nothing has left the ring yet, so the package is still there in full when no block could
        // be had.
        if (make_package(m_pool, i, p) != 0) return kImNoMemory;
        ring.consume(4);
        uint8_t s[4] = {};
        if (i.seq_size) ring.read_erase(s, static_cast<int>(i.seq_size), 0);
        p->seq = decode_seq(s, i.seq_size);
        // A token longer than the record can hold is skipped, yet its bytes must leave the ring or
        // the body would be read from the wrong place. token_len keeps the length that was sent.
        if (i.token_len) {
            if (i.token_len <= kImMaxToken)
                ring.read_erase(p->token, i.token_len, 0);
            else
                ring.consume(i.token_len);
        }
        if (i.body_len) ring.read_erase(p->body, static_cast<int>(i.body_len), 0);
        Ferrolite::initaddr(p->addr);
        if (m_chain.feed(p, m_done) != 0) {
            m_error = true;
            return kImFraming;
        }
    }
    return 0;
}

im_css_package* IMCSSParse::get() {
    if (m_done.empty()) return nullptr;
    im_css_package* p = m_done.front();
    m_done.pop_front();
    return p;
}

// Closes the parser for good: later push calls are refused, and both the unfinished chain and the
// messages nobody took are returned.
void IMCSSParse::free() {
    m_closed = true;
    m_chain.drop();
    for (auto* p : m_done) im_css_free_package(p);
    m_done.clear();
}

// ---- UDP ----

int im_cut_datagram(IMCSSMemory& pool, const uint8_t* data, size_t len, const sockaddr_storage& addr,
                    im_css_package*& first) {
    // The packages are linked in datagram order through next, which does not yet make them one
    // message. The result is all or nothing: an error frees what was cut before it. An empty
    // datagram gives 0 and a null first.
    first = nullptr;
    im_css_package* tail = nullptr;
    size_t pos = 0;
    int rc = 0;
    while (pos < len) {
        if (len - pos < kImHeaderSize) {
            rc = kImFraming;
            break;
        }
        head_info i;
        // Unlike on TCP, a package that runs past the end is an error, since the missing bytes
        // will not follow.
        if (decode_head(data + pos, i) != 0 || len - pos < i.total) {
            rc = kImFraming;
            break;
        }
        im_css_package* p = nullptr;
        if ((rc = make_package(pool, i, p)) != 0) break;
        const uint8_t* q = data + pos + kImHeaderSize;
        p->seq = decode_seq(q, i.seq_size);
        q += i.seq_size;
        if (i.token_len <= kImMaxToken) std::memcpy(p->token, q, i.token_len);
        q += i.token_len;
        if (i.body_len) std::memcpy(p->body, q, i.body_len);
        // Kept in the package because the handler's reply is sent to this address.
        p->addr = addr;
        if (tail)
            tail->next = p;
        else
            first = p;
        tail = p;
        pos += i.total;
    }
    if (rc != 0) {
        im_css_free_package(first);
        first = nullptr;
    }
    return rc;
}

int IMUdpReader::push(const uint8_t* data, size_t len, const sockaddr_storage& from, int64_t now_ms) {
    im_css_package* first = nullptr;
    // Cutting and copying are done before the lock is taken, so they do not hold up get() or
    // expire().
    int rc = im_cut_datagram(m_pool, data, len, from, first);
    if (rc != 0) return rc;
    CAutoLock g(m_lock);
    const im_sock key = im_sock::udp(from);
    while (first) {
        im_css_package* p = first;
        // The rest of the list is saved before p is fed, because feed may free p or link it into
        // another chain.
        first = p->next;
        p->next = nullptr;
        auto it = m_chains.find(key);
        if (it == m_chains.end()) {
            // most messages are one package: no entry for them
            const bool starts = p->chained() && p->seq == 0 && !p->last();
            if (!starts) {
                // With no chain open for the sender, a package that starts none either becomes a
                // message at once or is dropped by feed. The temporary chain is empty again
                // afterwards.
                im_chain none;
                none.feed(p, m_done);
                continue;
            }
            // Limits how many senders may have an unfinished message and how many bytes these hold
            // in total. The package is dropped and the error remembered, but the loop goes on, as
            // later packages may be whole messages.
            if (m_chains.size() >= kMaxSenders || m_bytes + p->body_len() > kMaxPendingBytes) {
                im_css_free_package(p);
                rc = kImFraming;
                continue;
            }
            it = m_chains.try_emplace(key).first;
        }
        im_chain& c = it->second;
        const uint64_t before = c.bytes();
        const int r = c.feed(p, m_done);
        // Replaces the chain's old share by its new one. With 5000 in total and a chain growing
        // from 1000 to 1500 the total becomes 5500; if the package completes the message, the
        // chain is empty and the total falls to 4000.
        m_bytes = m_bytes - before + c.bytes();
        c.last_ms = now_ms;
        // The sender that passed the total loses its chain; the chains of others stay.
        if (r == 0 && m_bytes > kMaxPendingBytes) {
            m_bytes -= c.bytes();
            c.drop();
            rc = kImFraming;
        }
        if (r != 0) rc = r;
        // Finished and dropped chains leave the map, so its size is the number of senders with an
        // unfinished message.
        if (c.empty()) m_chains.erase(it);
    }
    return rc;
}

im_css_package* IMUdpReader::get() {
    CAutoLock g(m_lock);
    if (m_done.empty()) return nullptr;
    im_css_package* p = m_done.front();
    m_done.pop_front();
    return p;
}

// Drops chains that got no package for kChainIdleMs, so a lost datagram does not hold its sender's
// place and bytes for good. Finished messages waiting in m_done are not affected. Returns the
// number of chains dropped.
size_t IMUdpReader::expire(int64_t now_ms) {
    CAutoLock g(m_lock);
    size_t n = 0;
    for (auto it = m_chains.begin(); it != m_chains.end();) {
        if (now_ms - it->second.last_ms >= kChainIdleMs) {
            // Subtracted before the erase, while the chain can still be asked.
            m_bytes -= it->second.bytes();
            it = m_chains.erase(it);
            ++n;
        } else {
            ++it;
        }
    }
    return n;
}

// Empties both the open chains and the finished messages, and resets the byte total that goes with
// the chains. The reader can be used again afterwards.
void IMUdpReader::clear() {
    CAutoLock g(m_lock);
    m_chains.clear();
    m_bytes = 0;
    for (auto* p : m_done) im_css_free_package(p);
    m_done.clear();
}

size_t IMUdpReader::senders() {
    CAutoLock g(m_lock);
    return m_chains.size();
}

// Bytes of unfinished messages; those already waiting for get() are not included.
uint64_t IMUdpReader::pending_bytes() {
    CAutoLock g(m_lock);
    return m_bytes;
}

}  // namespace im
