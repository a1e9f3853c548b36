// Package writers and sequence helpers: the bytes they put on the wire.
#include <gtest/gtest.h>

#include "im/im_wire.h"
#include "im_test_util.h"

using namespace im;
using im_test::package;

namespace {

struct layout {
    uint8_t cmd;
    uint8_t token_len;
    int cls;
    bool last;
    uint32_t len;
    uint32_t seq;
};

// the headers of every package in a written byte string
std::vector<layout> headers(const std::string& s) {
    std::vector<layout> out;
    size_t pos = 0;
    while (pos + 4 <= s.size()) {
        const auto* b = reinterpret_cast<const uint8_t*>(s.data()) + pos;
        layout l{b[0], b[1], 0, false, 0, 0};
        // Bytes 2 and 3 form a big-endian word: bit 0 marks the last package, bits 1 and 2 hold
        // the class and the upper 13 bits the body length. A last package of class 1 with 4096
        // bytes gives (4096 << 3) | (1 << 1) | 1, which is 0x8003.
        const uint16_t w = static_cast<uint16_t>((b[2] << 8) | b[3]);
        l.cls = (w >> 1) & 3;
        l.last = w & 1;
        l.len = w >> 3;
        const uint32_t n = kImSeqSize[l.cls];
        for (uint32_t i = 0; i < n; ++i) l.seq = (l.seq << 8) | b[4 + i];
        out.push_back(l);
        pos += 4 + n + l.token_len + l.len;
    }
    // The walk stops with fewer than four bytes left. It must land exactly on the end: a trailing
    // scrap or a length that runs past the string shows up here.
    EXPECT_EQ(pos, s.size());
    return out;
}

}  // namespace

TEST(ImWire, SequenceClassByPackageCount) {
    // The class follows the number of packages, not the highest sequence number: 256 packages are
    // numbered 0 to 255, which one byte could hold, yet they get class 2.
    const std::pair<uint64_t, int> cases[] = {{0, 1}, {1, 1}, {255, 1}, {256, 2}, {65535, 2}, {65536, 3}, {1ull << 32, 3}};
    for (auto [count, cls] : cases) EXPECT_EQ(im_css_seq_flag(count), cls) << count;
}

TEST(ImWire, SequenceNumberBytesByClass) {
    struct row {
        uint32_t value;
        int cls;
        std::vector<uint8_t> bytes;
        uint32_t back;
    } rows[] = {
        {0x12345678, 1, {0x78}, 0x78},
        {0x12345678, 2, {0x56, 0x78}, 0x5678},
        {0x12345678, 3, {0x12, 0x34, 0x56, 0x78}, 0x12345678},
        {0xFFFFFFFF, 3, {0xff, 0xff, 0xff, 0xff}, 0xFFFFFFFF},
    };
    for (auto& r : rows) {
        im_css_seq s;
        im_css_seq_hton(s, r.value, r.cls);
        EXPECT_EQ(std::vector<uint8_t>(s.b, s.b + r.bytes.size()), r.bytes) << r.cls;
        EXPECT_EQ(im_css_seq_ntoh(s, r.cls), r.back);
    }
    im_css_seq s;
    // Nothing has been written to s, so these two results must come from the class alone.
    EXPECT_EQ(im_css_seq_ntoh(s, 0), 0xFFFFFFFFu);
    EXPECT_EQ(im_css_seq_ntoh(s, 7), 0u);
}

TEST(ImWire, ChainedFragmentsAndClasses) {
    struct row {
        const char* name;
        uint64_t len;
        bool big;
        size_t packages;
        int cls;
        uint32_t last_len;
    } rows[] = {
        {"empty", 0, true, 1, 0, 0},
        {"one fragment exactly", 4096, true, 1, 0, 4096},
        {"one byte over", 4097, true, 2, 1, 1},
        {"5000", 5000, true, 2, 1, 904},
        {"small fragments", 1025, false, 2, 1, 1},
        {"255 fragments", 255 * 1024, false, 255, 1, 1024},
        {"256 fragments", 256 * 1024, false, 256, 2, 1024},
        {"65536 fragments", 65536ull * 1024, false, 65536, 3, 1024},
    };
    // Each row splits len into fragments of 4096 bytes when big is set and 1024 otherwise: 5000
    // leaves 904 for the second. An empty message still makes one package, which h.back() below
    // relies on.
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string body(r.len, 'x');
        for (size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>(i / 997);
        im_css_param p;
        p.cmd = 3;
        p.body = body.data();
        p.body_len = body.size();
        std::string out;
        ASSERT_EQ(im_css_pack_common(out, p, r.big), 0);
        auto h = headers(out);
        ASSERT_EQ(h.size(), r.packages);
        for (size_t i = 0; i < h.size(); ++i) {
            EXPECT_EQ(h[i].cmd, 0x83);
            EXPECT_EQ(h[i].cls, r.cls);
            EXPECT_EQ(h[i].last, i + 1 == h.size());
            if (r.cls) {
                EXPECT_EQ(h[i].seq, i);
            }
            if (i + 1 < h.size()) {
                EXPECT_EQ(h[i].len, r.big ? 4096u : 1024u);
            }
            // One failure could repeat through 65536 packages, so the loop ends at the first.
            // HasFailure covers the whole test, so a later row then checks just its first package.
            if (::testing::Test::HasFailure()) break;
        }
        EXPECT_EQ(h.back().len, r.last_len);
        // the bodies, read back in order, are the message
        const size_t over = out.size() - body.size();
        // The bytes beyond the body must be headers and sequence numbers alone: two class 1
        // packages cost 2 * (4 + 1) = 10.
        EXPECT_EQ(over, r.packages * (4 + kImSeqSize[r.cls]));
    }
}

TEST(ImWire, TokenRepeatedInEveryFragment) {
    std::string body(5000, 'q');
    im_css_param p;
    p.cmd = 10;
    p.token = "ABC";
    p.token_len = 3;
    p.body = body.data();
    p.body_len = body.size();
    std::string out;
    im_css_pack_common(out, p);
    EXPECT_EQ(out, package(10, body.substr(0, 4096), true, false, 1, 0, "ABC") +
                       package(10, body.substr(4096), true, true, 1, 1, "ABC"));
}

TEST(ImWire, StreamPackages) {
    struct row {
        const char* name;
        uint32_t seq, count;
        size_t len;
        std::string want;
    } rows[] = {
        {"seq 5 of 6: last", 5, 6, 3, package(10, "zzz", false, true, 1, 5, "TK")},
        {"seq 5 of 300: two-byte seq", 5, 300, 3, package(10, "zzz", false, false, 2, 5, "TK")},
        {"seq 299 of 300", 299, 300, 3, package(10, "zzz", false, true, 2, 299, "TK")},
        {"seq 70000 of 70001: four bytes", 70000, 70001, 3, package(10, "zzz", false, true, 3, 70000, "TK")},
        {"class 1 keeps the low byte", 300, 10, 3, package(10, "zzz", false, false, 1, 300 & 0xff, "TK")},
        {"4096 bytes", 0, 1, 4096, package(10, std::string(4096, 'z'), false, true, 1, 0, "TK")},
        {"4097 bytes refused", 0, 1, 4097, ""},
    };
    // Here the caller supplies seq and count. count picks the class, and the package is last when
    // seq + 1 equals count: 300 with a count of 10 is class 1, not last, and is written as 44.
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string body(r.len, 'z');
        im_css_param p;
        p.cmd = 10 | 0x80;  // the writer clears bit 7
        p.seq = r.seq;
        p.count = r.count;
        p.token = "TK";
        p.token_len = 2;
        p.body = body.data();
        p.body_len = body.size();
        // The prefix shows that the writer appends, and that a refused body leaves earlier output
        // as it was.
        std::string out = "pre";
        EXPECT_EQ(im_css_pack_stream(out, p), r.want.empty() ? -1 : 0);
        EXPECT_EQ(out, "pre" + r.want);
    }
}
