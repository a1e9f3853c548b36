// Block pool, TCP reassembly and the per-datagram UDP reader.
#include <gtest/gtest.h>

#include <random>

#include "core/ring_buffer.h"
#include "im/im_parse.h"
#include "im/im_result.h"
#include "im/im_wire.h"
#include "im_test_util.h"

using namespace im;
using namespace im_test;

namespace {

// Gives each test a fresh global pool and requires every block back at the end. Parsers and
// readers are locals of the test body, destroyed before TearDown, so what they still hold must
// have been returned by then.
class ImPool : public ::testing::Test {
protected:
    void SetUp() override { imMemory.init(); }
    void TearDown() override {
        EXPECT_EQ(imMemory.outstanding(), 0) << "blocks not given back";
        imMemory.unInit();
    }
};

// Packs a body as one message, split over several packages when it is longer than 4096 bytes. The
// parser reports chained packages with 0x80 added to the command, so 6 reads back as 0x86.
std::string chained(uint8_t cmd, const std::string& body, bool big = true) {
    im_css_param p;
    p.cmd = cmd;
    p.body = body.data();
    p.body_len = body.size();
    std::string out;
    im_css_pack_common(out, p, big);
    return out;
}

// Both parts are kept because an error does not cancel the messages completed before it.
struct parse_result {
    int rc;
    std::vector<msg_view> msgs;
};

parse_result parse_all(const std::string& bytes) {
    ring r;
    IMCSSParse parser;
    r.add(bytes);
    parse_result out;
    out.rc = parser.push(r.r);
    out.msgs = drain(parser);
    return out;
}

// A seq of -1 stands for a package without a sequence number, and n is the number of packages the
// message was joined from.
msg_view mv(uint8_t cmd, int32_t seq, const std::string& body, size_t n = 1) { return {cmd, seq, body, n}; }

}  // namespace

using ImBlockPool = ImPool;

// A size goes to the first class that can hold it: 256 fits class 1, 257 moves on to class 2, and
// 4097 is beyond the last class and gets null. Size 0 asks for a package record.
TEST_F(ImBlockPool, ClassesBySize) {
    const std::pair<size_t, int> rows[] = {{0, 0}, {1, 1}, {256, 1}, {257, 2}, {512, 2}, {1024, 3},
                                           {1025, 4}, {2048, 4}, {2049, 5}, {4096, 5}};
    for (auto [n, cls] : rows) {
        EXPECT_EQ(IMCSSMemory::class_of(n), cls) << n;
        void* p = imMemory.get(n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(imMemory.outstanding(cls), 1);
        EXPECT_GE(IMCSSMemory::class_size(cls), n);
        // Given back within the turn, so the count of 1 above is exact even for classes that
        // several rows share.
        EXPECT_EQ(imMemory.put(p), 0);
    }
    EXPECT_EQ(IMCSSMemory::class_size(0), sizeof(im_css_package));
    EXPECT_EQ(imMemory.get(4097), nullptr);
}

// The return value tells the cases apart: -1 for null, -2 for a block of another pool, 0 for a
// block taken back.
TEST_F(ImBlockPool, PutRefusesNullAndForeignBlocks) {
    EXPECT_EQ(imMemory.put(nullptr), -1);
    IMCSSMemory other;
    other.init();
    void* foreign = other.get(10);
    EXPECT_EQ(imMemory.put(foreign), -2);
    EXPECT_EQ(other.outstanding(1), 1) << "a refused block is left alone";
    // The refused block still belongs to the other pool, which has to take it back itself.
    EXPECT_EQ(other.put(foreign), 0);
    // reused oldest first from a bounded free list
    void* a = imMemory.get(100);
    void* b = imMemory.get(100);
    imMemory.put(a);
    imMemory.put(b);
    EXPECT_EQ(imMemory.get(100), a);
    EXPECT_EQ(imMemory.get(100), b);
    imMemory.put(a);
    imMemory.put(b);
}

TEST_F(ImBlockPool, FreeListsAreBounded) {
    const size_t limit = IMCSSMemory::free_limit(5);
    std::vector<void*> blocks;
    // Fifty more blocks than the free list may keep. All of them are returned, but only the first
    // limit of them stay for reuse.
    for (size_t i = 0; i < limit + 50; ++i) blocks.push_back(imMemory.get(4096));
    for (void* p : blocks) imMemory.put(p);
    EXPECT_EQ(imMemory.free_count(5), limit);
}

TEST_F(ImBlockPool, StoppedPoolHandsOutNothingAndReleasesReturns) {
    void* p = imMemory.get(0);
    // The block p is still out when the pool stops. Its later return is accepted with 0, yet
    // nothing is kept on a free list.
    imMemory.unInit();
    EXPECT_EQ(imMemory.get(0), nullptr);
    EXPECT_EQ(imMemory.put(p), 0);
    EXPECT_EQ(imMemory.free_count(0), 0u);
    // TearDown expects a running pool, which it counts and then stops itself.
    imMemory.init();
}

using ImReassembly = ImPool;

// The two flags given to package are chain and last, and a 0 after them means no sequence number.
// A chain has to start at 0 and rise by one under a single command; one that does not is dropped
// with result 0 and parsing goes on. A header that cannot be right, such as a body over 4096
// bytes, gives kImFraming instead.
TEST_F(ImReassembly, AcceptanceAndAssemblyRules) {
    const std::string t9 = "123456789";
    struct row {
        const char* name;
        std::string bytes;
        int rc;
        std::vector<msg_view> want;
    } rows[] = {
        {"single chained package", chained(6, "{}"), 0, {mv(0x86, -1, "{}")}},
        {"command 4 passes the framing", chained(4, "x"), 0, {mv(0x84, -1, "x")}},
        {"two fragments", chained(2, std::string(4097, 'a')), 0, {mv(0x82, 0, std::string(4097, 'a'), 2)}},
        {"stream package alone", package(10, "cc", false, false, 2, 5), 0, {mv(10, 5, "cc")}},
        {"header of 4097 bytes, body present", package(2, std::string(4097, 'a'), true, true, 0, 0), kImFraming, {}},
        {"unsequenced fragment that is not last", package(2, "a", true, false, 0, 0), kImFraming, {}},
        {"chain starting at 1 is dropped, next starts afresh", frag(6, 1, false) + chained(6, "ok"), 0,
         {mv(0x86, -1, "ok")}},
        {"chain broken by another command", frag(6, 0, false) + frag(6, 1, false) + frag(10, 2, true), 0, {}},
        {"chain broken, breaker starts its own", frag(6, 0, false, "a") + frag(10, 0, true, "z"), 0,
         {mv(0x8a, 0, "z")}},
        {"out-of-order fragment", frag(6, 0, false) + frag(6, 2, true), 0, {}},
        {"stream package completes a chain", frag(10, 0, false, "a") + package(10, "b", false, false, 1, 1), 0,
         {mv(0x8a, 0, "ab", 2)}},
        {"nine-byte token dropped, body intact", package(2, "body", true, true, 0, 0, t9) + chained(2, "n"), 0,
         {mv(0x82, -1, "body"), mv(0x82, -1, "n")}},
        {"seq 0xFFFFFFFF reads as none", package(10, "s", false, true, 3, 0xFFFFFFFF), 0, {mv(10, -1, "s")}},
        {"messages before a framing error are kept",
         chained(2, "a") + package(2, "", true, true, 0, 0, "", 5000), kImFraming, {mv(0x82, -1, "a")}},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets its own ring and parser, so a chain left open in one cannot join the next.
        // A breaker starts a chain of its own only with sequence 0: command 10 at 2 yields
        // nothing, at 0 it yields "z".
        auto got = parse_all(r.bytes);
        EXPECT_EQ(got.rc, r.rc);
        EXPECT_EQ(got.msgs, r.want);
    }
}

TEST_F(ImReassembly, TokenUpToEightBytesKept) {
    ring r;
    IMCSSParse parser;
    // The explicit length of 6 is needed because the token contains zero bytes.
    r.add(package(10, "x", false, true, 1, 0, std::string("\0\0\0\7\0\2", 6)));
    ASSERT_EQ(parser.push(r.r), 0);
    im_css_package* p = parser.get();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->token_len, 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p->token), 6), std::string("\0\0\0\7\0\2", 6));
    // A message taken with get belongs to the caller, who must free it, or the count in TearDown
    // fails.
    im_css_free_package(p);
}

TEST_F(ImReassembly, FramingErrorIsStickyAndShutDownRefuses) {
    ring r;
    IMCSSParse parser;
    // The last argument declares 4097 bytes of body while none follow, so the header alone has to
    // raise the error without waiting for more input.
    r.add(package(2, "", true, true, 0, 0, "", 4097));
    EXPECT_EQ(parser.push(r.r), kImFraming);
    // Good bytes do not revive the parser: after a bad length there is no telling where the next
    // package begins.
    r.add(chained(2, "fine"));
    EXPECT_EQ(parser.push(r.r), kImFraming);
    EXPECT_EQ(parser.get(), nullptr);
    parser.free();
    // Once freed, the parser answers kImShutDown even though the framing error came first.
    EXPECT_EQ(parser.push(r.r), kImShutDown);
}

TEST_F(ImReassembly, ChainBoundsAreFramingErrors) {
    struct row {
        const char* name;
        std::string bytes;
        int rc;
    };
    std::string endless_empty;
    // Empty bodies never reach the byte bound, so only the count of packages can stop this chain.
    for (uint32_t i = 0; i < im_chain::kMaxPackages + 1; ++i) endless_empty += package(2, "", true, false, 2, i);
    std::string over_1m;
    // 256 bodies of 4096 bytes make exactly 1 MiB, and the 257th goes past it.
    for (uint32_t i = 0; i < 257; ++i) over_1m += package(2, std::string(4096, 'm'), true, false, 2, i);
    std::string at_1m = chained(2, std::string(kImMaxMessage, 'm'));
    row rows[] = {{"empty fragments past the count", endless_empty, kImFraming},
                  {"bodies past 1 MiB", over_1m, kImFraming},
                  {"exactly 1 MiB", at_1m, 0}};
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto got = parse_all(r.bytes);
        EXPECT_EQ(got.rc, r.rc);
        EXPECT_EQ(got.msgs.size(), r.rc == 0 ? 1u : 0u);
    }
}

TEST_F(ImReassembly, ByteByByteEqualsWhole) {
    // The fixed seed gives the same bodies on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string all;
    for (int i = 0; i < 40; ++i) {
        // Up to 8999 bytes, so a chained body may need one, two or three packages; the
        // single-package kinds below cut it to 4096 or 100.
        const size_t n = rng() % 9000;
        std::string body(n, '\0');
        for (auto& c : body) c = static_cast<char>(rng());
        switch (i % 4) {
            case 0: all += chained(static_cast<uint8_t>(2 + i % 9), body); break;
            case 1: all += chained(6, body, false); break;
            case 2: all += package(10, body.substr(0, 4096), false, true, 2, i, "tok"); break;
            default: all += package(4, body.substr(0, 100), true, true, 0, 0, std::string(20, 't')); break;
        }
    }
    auto whole = parse_all(all);
    ASSERT_EQ(whole.rc, 0);
    ASSERT_EQ(whole.msgs.size(), 40u);

    // Steps of 1 and 3 are shorter than a header and so cut through headers; 4097 is one more than
    // a full body, so its cuts wander across the packages.
    const size_t steps[] = {1, 3, 4097};
    for (size_t step : steps) {
        SCOPED_TRACE(step);
        ring r;
        IMCSSParse parser;
        std::vector<msg_view> got;
        for (size_t pos = 0; pos < all.size(); pos += step) {
            r.add(all.substr(pos, step));
            ASSERT_EQ(parser.push(r.r), 0);
            auto part = drain(parser);
            got.insert(got.end(), part.begin(), part.end());
        }
        EXPECT_EQ(got, whole.msgs);
        // Nothing may stay behind in the ring, as the stream ends on a package boundary.
        EXPECT_EQ(r.r.stored, 0);
    }
}

TEST_F(ImReassembly, IncompleteChainWaitsThenComesWhole) {
    ring r;
    IMCSSParse parser;
    r.add(frag(6, 0, false, "a") + frag(6, 1, false, "b"));
    ASSERT_EQ(parser.push(r.r), 0);
    EXPECT_EQ(parser.get(), nullptr);
    // Asking twice shows that a get without result leaves the waiting chain as it was.
    EXPECT_EQ(parser.get(), nullptr);
    r.add(frag(6, 2, true, "c"));
    ASSERT_EQ(parser.push(r.r), 0);
    EXPECT_EQ(drain(parser), (std::vector<msg_view>{mv(0x86, 0, "abc", 3)}));
}

TEST_F(ImReassembly, FreeReturnsEveryBlockOnce) {
    {
        ring r;
        IMCSSParse parser;
        // whole messages not taken, a partly linked chain, and half a package
        r.add(chained(2, std::string(5000, 'w')) + chained(6, "{}") + frag(6, 0, false, std::string(300, 'p')) +
              frag(6, 1, false, std::string(3000, 'q')));
        // Only 50 of its 104 bytes arrive, so it waits in the ring without a block and is missing
        // from the counts below.
        std::string half = chained(2, std::string(100, 'h'));
        r.add(half.substr(0, 50));
        ASSERT_EQ(parser.push(r.r), 0);
        // 2 + 1 + 2 records, bodies of 4096, 904, 2, 300 and 3000 bytes
        EXPECT_EQ(imMemory.outstanding(0), 5);
        EXPECT_EQ(imMemory.outstanding(), 10);
        parser.free();
        EXPECT_EQ(imMemory.outstanding(), 0);
        // Blocks returned a second time would lengthen the free list, so its length is compared
        // around the second free.
        const size_t before = imMemory.free_count(0);
        parser.free();
        EXPECT_EQ(imMemory.free_count(0), before) << "returned twice";
    }
    // Checked again outside the scope, after the parser's destructor has run on top of the two
    // calls to free.
    EXPECT_EQ(imMemory.outstanding(), 0);
}

TEST_F(ImReassembly, NoBlockLeavesThePackageUnread) {
    ring r;
    IMCSSParse parser;
    r.add(chained(2, "x"));
    // Stopping the pool makes each request for a block fail, which stands in for running out of
    // memory.
    imMemory.unInit();
    EXPECT_EQ(parser.push(r.r), kImNoMemory);
    // The four header bytes and the one of body are still in the ring. Unlike a framing error this
    // one does not stick, so the same parser succeeds once blocks are available.
    EXPECT_EQ(r.r.stored, 5);
    imMemory.init();
    EXPECT_EQ(parser.push(r.r), 0);
    EXPECT_EQ(drain(parser).size(), 1u);
}

using ImUdpRead = ImPool;

TEST_F(ImUdpRead, EachDatagramAlone) {
    // One reader serves all the rows, so a bad datagram must not spoil the ones after it.
    IMUdpReader reader;
    const auto a = addr4(1000), b = addr4(2000);
    auto push = [&](const std::string& d, const sockaddr_storage& from) {
        return reader.push(reinterpret_cast<const uint8_t*>(d.data()), d.size(), from, 0);
    };
    struct row {
        const char* name;
        std::string datagram;
        int rc;
        size_t messages;
    } rows[] = {
        {"two whole packages", chained(6, "1") + chained(8, "2"), 0, 2},
        {"partial package drops the whole datagram", chained(6, "1") + chained(6, "22").substr(0, 5), kImFraming, 0},
        {"three stray bytes", "abc", kImFraming, 0},
        {"body over 4096", package(6, "", true, true, 0, 0, "", 4097), kImFraming, 0},
        {"unsequenced not last", package(6, "x", true, false, 0, 0), kImFraming, 0},
        {"good again afterwards", chained(6, "3"), 0, 1},
        {"empty datagram", "", 0, 0},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(push(r.datagram, a), r.rc);
        auto got = drain(reader);
        // In the row with a partial package the first package is whole, yet it is not delivered
        // either: a datagram counts as a whole or not at all.
        EXPECT_EQ(got.size(), r.messages);
        // the other sender is served all along
        EXPECT_EQ(push(chained(6, "b"), b), 0);
        EXPECT_EQ(drain(reader).size(), 1u);
    }
}

TEST_F(ImUdpRead, ChainsPerSender) {
    IMUdpReader reader;
    // a and b differ only in port, a and c only in address, so a sender has to be told apart by
    // both.
    const auto a = addr4(1000), b = addr4(1001), c = addr4(1000, 0x7f000002);
    auto push = [&](const std::string& d, const sockaddr_storage& from) {
        return reader.push(reinterpret_cast<const uint8_t*>(d.data()), d.size(), from, 0);
    };
    EXPECT_EQ(push(frag(6, 0, false, "A0"), a), 0);
    EXPECT_EQ(push(frag(6, 0, false, "B0"), b), 0);
    EXPECT_EQ(push(frag(6, 0, false, "C0"), c), 0);
    EXPECT_EQ(reader.senders(), 3u);
    // b finishes before a although a began first, and messages come out in the order they were
    // completed.
    EXPECT_EQ(push(frag(6, 1, true, "B1"), b), 0);
    EXPECT_EQ(push(frag(6, 1, true, "A1"), a), 0);
    // garbage from c breaks only c's chain
    EXPECT_EQ(push("\xff\xff", c), kImFraming);
    EXPECT_EQ(push(frag(6, 5, true, "C5"), c), 0);
    std::vector<std::pair<uint16_t, std::string>> got;
    while (im_css_package* p = reader.get()) {
        std::string body;
        im_css_get_body(p, body);
        got.push_back({ntohs(reinterpret_cast<sockaddr_in&>(p->addr).sin_port), body});
        im_css_free_package(p);
    }
    EXPECT_EQ(got, (std::vector<std::pair<uint16_t, std::string>>{{1001, "B0B1"}, {1000, "A0A1"}}));
    // Finished and broken chains alike give up their sender's entry.
    EXPECT_EQ(reader.senders(), 0u) << "c's chain was broken by its out-of-order fragment";
}

TEST_F(ImUdpRead, PendingChainsBoundedAndExpired) {
    IMUdpReader reader;
    std::string first = frag(6, 0, false, std::string(1000, 'x'));
    for (uint32_t i = 0; i < IMUdpReader::kMaxSenders + 10; ++i) {
        // Ports run from 1 to 60000 and then the address moves up by one, so no two senders
        // coincide and port 0 is not used.
        auto from = addr4(static_cast<uint16_t>(i % 60000 + 1), 0x7f000001 + i / 60000);
        reader.push(reinterpret_cast<const uint8_t*>(first.data()), first.size(), from, i < 5 ? 0 : 5000);
    }
    EXPECT_EQ(reader.senders(), IMUdpReader::kMaxSenders);
    EXPECT_LE(reader.pending_bytes(), IMUdpReader::kMaxPendingBytes);
    // The first five, pushed at time 0, are still there to expire, so the ten senders over the
    // limit were refused rather than put in place of the oldest. Being idle for exactly
    // kChainIdleMs is enough.
    EXPECT_EQ(reader.expire(IMUdpReader::kChainIdleMs), 5u);
    EXPECT_EQ(reader.expire(5000 + IMUdpReader::kChainIdleMs), IMUdpReader::kMaxSenders - 5);
    EXPECT_EQ(reader.pending_bytes(), 0u);
    // The reader still exists here, so expiry itself has to return the blocks.
    EXPECT_EQ(imMemory.outstanding(), 0);
}

TEST_F(ImUdpRead, EndlessChainDroppedAtTheMessageBound) {
    IMUdpReader reader;
    const auto a = addr4(1000);
    int refused = 0;
    // 800 fragments of 1400 bytes add up to 1,120,000, more than the 1,048,576 a message may have,
    // and none is marked last, so the chain has to be refused along the way.
    for (uint32_t i = 0; i < 800; ++i) {
        std::string d = package(10, std::string(1400, 'e'), true, false, 2, i);
        if (reader.push(reinterpret_cast<const uint8_t*>(d.data()), d.size(), a, 0) != 0) ++refused;
    }
    EXPECT_GT(refused, 0);
    EXPECT_LE(reader.pending_bytes(), kImMaxMessage);
    reader.clear();
}
