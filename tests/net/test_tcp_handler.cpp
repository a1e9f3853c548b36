#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/send_data.h"
#include "net/tcp_handler.h"

using Ferrolite::block_fifo;
using Ferrolite::CTcpHandler;
using Ferrolite::tcp_send_data;
using Ferrolite::tcp_send_queue;

namespace {
struct QuietHandler : CTcpHandler {
    explicit QuietHandler(int fd) : CTcpHandler(fd, false, nullptr) {}
    int parse_data() override { return 0; }
    tcp_send_queue& producers() { return m_output.queues[m_output.index]; }
    bool behind() {
        CAutoLock g(m_output.lock);
        return m_output.behind != 0;
    }
};

struct SocketPair {
    int fd[2]{-1, -1};
    explicit SocketPair(int flags = 0) { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | flags, 0, fd), 0); }
    ~SocketPair() {
        ::close(fd[0]);
        ::close(fd[1]);
    }
};

std::string queued_text(tcp_send_queue& q) {
    std::string all;
    for (uint32_t i = 0; i < q.fifo.size(); ++i) all.append(q.fifo.at(i)->data, q.fifo.at(i)->length);
    return all;
}
}  // namespace

// A burst grows the slot array; draining it gives the heap array back, so a
// connection is left with its inline floor whatever its largest burst was.
TEST(BlockFifo, DrainedBurstReturnsToFloorAndKeepsOrder) {
    struct Case {
        uint32_t burst;
        uint32_t rounds;
    } cases[] = {{1, 3}, {block_fifo::kFloor, 3}, {block_fifo::kFloor + 1, 3}, {1000, 2}, {70000, 1}};
    std::vector<tcp_send_data> blocks(70000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.burst);
        block_fifo f;
        // start off the array's first slot so the copy on growth unwraps
        ASSERT_TRUE(f.push_back(&blocks[0]));
        for (uint32_t r = 0; r < c.rounds; ++r) {
            for (uint32_t i = 0; i < c.burst; ++i) ASSERT_TRUE(f.push_back(&blocks[i]));
            if (r == 0) f.pop_front();
            EXPECT_GE(f.capacity(), f.size());
            for (uint32_t i = 0; i < c.burst; ++i) {
                ASSERT_EQ(f.front(), &blocks[i]);
                f.pop_front();
            }
            EXPECT_TRUE(f.empty());
            EXPECT_EQ(f.capacity(), block_fifo::kFloor);
        }
    }
}

TEST(BlockFifo, RefusesPastItsBound) {
    tcp_send_data b;
    block_fifo f;
    for (uint32_t i = 0; i < block_fifo::kMaxSlots; ++i) ASSERT_TRUE(f.push_back(&b));
    EXPECT_FALSE(f.push_back(&b));
    EXPECT_EQ(f.size(), block_fifo::kMaxSlots);
    while (!f.empty()) f.pop_front();
    EXPECT_EQ(f.capacity(), block_fifo::kFloor);
}

// Small texts queued behind a block of ours join it, so a deep queue of notes
// holds few blocks and nothing is allocated per note; the bytes and their
// order are those sent, and a drained queue keeps no more than the bounded
// free list.
TEST(TcpHandler, SmallTextsJoinTheTailBlockAndDrainToTheFloor) {
    SocketPair sp;
    QuietHandler h(sp.fd[0]);
    std::string expect;
    for (int i = 0; i < 3000; ++i) {
        const std::string note = "{\"msg\":\"group_user\",\"uid\":" + std::to_string(i) + "}";
        h.send_data(note);
        expect += note;
    }
    tcp_send_queue& q = h.producers();
    EXPECT_EQ(queued_text(q), expect);
    EXPECT_EQ(q.bytes, static_cast<int64_t>(expect.size()));
    EXPECT_LE(q.fifo.size(), expect.size() / (CTcpHandler::kJoinMax / 2) + 1);
    for (uint32_t i = 0; i < q.fifo.size(); ++i) EXPECT_LE(q.fifo.at(i)->length, CTcpHandler::kJoinMax);
    h.close();
    EXPECT_EQ(q.fifo.capacity(), block_fifo::kFloor);
    EXPECT_LE(h.m_cacheCount, CTcpHandler::kFreeListMax);
    for (int i = CTcpHandler::kKeepAny; i < h.m_cacheCount; ++i)
        EXPECT_LE(h.m_cache[i]->capacity, CTcpHandler::kKeepCapacity);
}

// Only a block of ours that the queue alone references may grow.
TEST(TcpHandler, TextDoesNotJoinBlocksOthersSee) {
    enum Tail { kForeign, kStillHeld, kFile, kLargeText };
    for (Tail t : {kForeign, kStillHeld, kFile, kLargeText}) {
        SCOPED_TRACE(t);
        SocketPair sp;
        QuietHandler h(sp.fd[0]);
        auto* foreign = safe_new<tcp_send_data>();
        ASSERT_NE(foreign, nullptr);
        foreign->add_ref();
        ASSERT_TRUE(foreign->append("head", 4));
        tcp_send_data* held = nullptr;
        std::string text = "note";
        switch (t) {
            case kForeign: h.send_data1(foreign); break;
            case kStillHeld:
                held = h.get_cache();
                held->add_ref();
                ASSERT_TRUE(held->append("head", 4));
                h.send_data1(held);
                break;
            case kFile:
                held = h.get_cache();
                held->file_fd = ::dup(sp.fd[1]);
                held->length = 4;
                h.send_data1(held);
                held->release();
                held = nullptr;
                break;
            case kLargeText:
                h.send_data("head");
                text.assign(CTcpHandler::kJoinMax, 'x');
                break;
        }
        h.send_data(text);
        tcp_send_queue& q = h.producers();
        ASSERT_EQ(q.fifo.size(), 2u);
        EXPECT_EQ(std::string(q.fifo.back()->data, q.fifo.back()->length), text);
        if (t != kFile) {
            EXPECT_EQ(std::string(q.fifo.front()->data, q.fifo.front()->length), "head");
        }
        h.close();
        if (held) held->release();
        foreign->release();
    }
}

// A fan-out player queues many small header blocks per frame: a writer that
// drains them keeps them for the next frame, so steady sending allocates
// nothing (only data areas past the small size go back).
TEST(TcpHandler, DrainedSmallBlocksStayOnTheFreeList) {
    SocketPair sp;
    QuietHandler h(sp.fd[0]);
    tcp_send_data* first[CTcpHandler::kFreeListMax];
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < CTcpHandler::kFreeListMax; ++i) {
            tcp_send_data* b = h.get_cache();
            ASSERT_NE(b, nullptr);
            if (pass == 0) first[i] = b;
            else EXPECT_NE(std::find(first, first + CTcpHandler::kFreeListMax, b), first + CTcpHandler::kFreeListMax);
            b->add_ref();
            ASSERT_TRUE(b->append("$\x01\x00\x10", 4));
            h.send_data1(b);
            b->release();
        }
        h.handleOutput();  // no engine behind it: the wake-up's answer is moot
        char got[256];
        ASSERT_EQ(::recv(sp.fd[1], got, sizeof got, MSG_DONTWAIT), 4 * CTcpHandler::kFreeListMax);
        EXPECT_TRUE(h.producers().fifo.empty());
        EXPECT_EQ(h.m_cacheCount, CTcpHandler::kFreeListMax);
    }
}

// A peer is behind from the write that met its full socket until the writer
// has emptied both queues; output that only waits for the writer is not.
TEST(TcpHandler, BehindFromAFullSocketUntilBothQueuesAreEmpty) {
    SocketPair sp(SOCK_NONBLOCK);
    QuietHandler h(sp.fd[0]);
    const std::string big(1 << 22, 'x');  // past any socket buffer
    char sink[65536];
    size_t taken = 0;
    auto take = [&] {
        for (ssize_t n; (n = ::recv(sp.fd[1], sink, sizeof sink, MSG_DONTWAIT)) > 0;) taken += static_cast<size_t>(n);
    };
    h.send_data("small");
    EXPECT_FALSE(h.behind());
    h.handleOutput();
    take();
    EXPECT_EQ(taken, 5u);
    EXPECT_FALSE(h.behind());

    h.send_data(big);
    h.handleOutput();
    EXPECT_TRUE(h.behind());
    // queued while the writer still holds the rest: still behind
    h.send_data("tail");
    EXPECT_TRUE(h.behind());
    for (int i = 0; i < 100000 && h.behind(); ++i) {
        take();
        h.handleOutput();
    }
    take();
    EXPECT_FALSE(h.behind());
    EXPECT_EQ(taken, 5u + big.size() + 4u);
    EXPECT_TRUE(h.producers().fifo.empty());
}

// Once the writer has emptied both queues no free-list block keeps a data
// area past kKeepCapacity, whichever slot it came back to; small areas and
// the blocks themselves stay, so the next reply allocates nothing new.
TEST(TcpHandler, DrainedQueuesGiveBackLargeDataAreas) {
    struct Case {
        std::vector<size_t> texts;  // one reply each, queued before one write
    } cases[] = {
        {{100}},
        {{CTcpHandler::kKeepCapacity}},
        {{CTcpHandler::kKeepCapacity + 1}},
        {{3000, 40, 5000}},
        {{1500, 1500, 1500, 1500, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.texts.size());
        SocketPair sp;
        QuietHandler h(sp.fd[0]);
        size_t total = 0;
        for (int round = 0; round < 3; ++round) {
            // a foreign block between the texts keeps them from joining
            for (size_t n : c.texts) {
                h.send_data(std::string(n, 'r'));
                auto* note = safe_new<tcp_send_data>();
                ASSERT_NE(note, nullptr);
                note->add_ref();
                ASSERT_TRUE(note->append("n", 1));
                h.send_data1(note);
                note->release();
                total += n + 1;
            }
            h.handleOutput();
            char sink[65536];
            size_t got = 0;
            for (ssize_t r; (r = ::recv(sp.fd[1], sink, sizeof sink, MSG_DONTWAIT)) > 0;) got += static_cast<size_t>(r);
            ASSERT_EQ(got, total);
            total = 0;
            EXPECT_EQ(h.m_cacheCount, static_cast<int>(std::min<size_t>(c.texts.size(), CTcpHandler::kFreeListMax)));
            for (int i = 0; i < h.m_cacheCount; ++i) EXPECT_LE(h.m_cache[i]->capacity, CTcpHandler::kKeepCapacity);
        }
    }
}

// A connection's idle time counts from the last write that got bytes into the
// socket: queueing output is no activity, a write to a full socket is none
// either, and such a peer shows as stalled once the limit has passed.
TEST(TcpHandler, OnlyWriteProgressCountsAsActivity) {
    const struct Case {
        const char* what;
        size_t queued;      // bytes queued before the write
        bool fill_first;    // the peer's socket is full before the write
        bool active;        // the write counts as activity
        bool stalled;       // the peer shows as stalled (limit 0)
    } cases[] = {
        {"room for all", 5, false, true, false},
        {"room for part", 1 << 22, false, true, true},
        {"full socket", 100, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SocketPair sp(SOCK_NONBLOCK);
        QuietHandler h(sp.fd[0]);
        if (c.fill_first) {
            h.send_data(std::string(1 << 22, 'f'));
            h.handleOutput();
            ASSERT_TRUE(h.behind());
        }
        h.m_lastActiveUs.store(1);
        h.send_data(std::string(c.queued, 'x'));
        EXPECT_EQ(h.m_lastActiveUs.load(), 1) << "queueing counted as activity";
        h.handleOutput();
        EXPECT_EQ(h.m_lastActiveUs.load() != 1, c.active);
        EXPECT_EQ(h.output_stalled(0), c.stalled);
        // the limit counts from the last progress
        EXPECT_FALSE(c.active && h.output_stalled(60000));
    }
}
