/*
 * Checks the parts of a file transfer that need no socket: loss lists written as text, the paged
 * bitmap of chunk numbers, and the split of a requested path into folder and name. The loss list
 * and path cases sit mostly in tables of input and expected result. The bitmap tests run as a
 * sequence instead, where a later expectation depends on pages taken earlier. Bitmaps given the
 * same budget share it by pointer, so it has to outlive them.
 */
#include <gtest/gtest.h>

#include "im/im_file_codec.h"

using namespace im;

// Each group holds two-digit offsets and its position adds 0, 100 or 200: with begin 10,
// "00.00.00" gives 10, 110 and 210.
TEST(ImLossList, ReadTable) {
    struct Row {
        const char* text;
        uint32_t begin;
        bool ok;
        std::vector<uint32_t> chunks;
    } rows[] = {
        {"..", 0, true, {}},
        {"0307..", 0, true, {3, 7}},
        {"0307..", 256, true, {259, 263}},
        {"00.00.00", 10, true, {10, 110, 210}},
        {"99.99.99", 0, true, {99, 199, 299}},
        {"0303..", 0, true, {3}},        // named once however often listed
        {"5x..", 40, true, {45}},        // reading stops at the letter
        {" 5..", 0, true, {5}},
        {"+5..", 0, true, {5}},
        {"000..", 0, false, {}},         // odd group
        {"0307", 0, false, {}},          // no dots
        {"0307.", 0, false, {}},         // one dot
        {"-1..", 0, false, {}},          // reads as -1
        {"..0", 0, false, {}},
        {"ab..", 0, false, {}},         // no digit at all
        {"01..", 0xFFFFFFFFu, false, {}},  // past 32 bits
    };
    for (const auto& r : rows) {
        // The stale 42 shows that an accepted read replaces the old contents: ".." must leave the
        // vector empty.
        std::vector<uint32_t> out{42};
        EXPECT_EQ(im_loss_read(r.text, r.begin, out), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(out, r.chunks) << r.text;
        }
    }
}

TEST(ImLossList, ManyRepeatsNameAtMostThreeHundred) {
    std::string g;
    for (int i = 0; i < 5000; ++i) g += "42";
    std::vector<uint32_t> out;
    ASSERT_TRUE(im_loss_read(g + "." + g + "." + g, 0, out));
    EXPECT_EQ(out, (std::vector<uint32_t>{42, 142, 242}));
    std::string all[3];
    // The leading zero keeps every offset two digits wide. The third group is then doubled, so 400
    // offsets are read but only 300 distinct chunks come out.
    for (int i = 0; i < 100; ++i)
        for (auto& a : all) a += (i < 10 ? "0" : "") + std::to_string(i);
    ASSERT_TRUE(im_loss_read(all[0] + "." + all[1] + "." + all[2] + all[2], 0, out));
    EXPECT_EQ(out.size(), kImLossMax);
}

TEST(ImLossList, WriteTableAndRoundTrip) {
    EXPECT_EQ(im_loss_write(0, {}), "..");
    EXPECT_EQ(im_loss_write(0, {3, 7}), "0307..");
    // 205 lies 105 past 100, so it is written as 05 in the second group; 399 lies 299 past it, the
    // last offset that fits.
    EXPECT_EQ(im_loss_write(100, {100, 205, 399}), "00.05.99");
    EXPECT_EQ(im_loss_write(100, {99, 400}), "..");  // outside the window
    std::vector<uint32_t> chunks;
    for (uint32_t n = 1000; n < 1256; n += 3) chunks.push_back(n);
    std::vector<uint32_t> back;
    ASSERT_TRUE(im_loss_read(im_loss_write(1000, chunks), 1000, back));
    EXPECT_EQ(back, chunks);
}

TEST(ImChunkBitmap, SetTestCount) {
    ChunkBitmap b;
    EXPECT_FALSE(b.test(0));
    EXPECT_EQ(b.set(0), 1);
    EXPECT_EQ(b.set(0), 0);
    EXPECT_EQ(b.set(4095), 1);
    EXPECT_EQ(b.set(4096), 1);
    EXPECT_EQ(b.set(0xFFFFFFFEu), 1);
    EXPECT_TRUE(b.test(4095) && b.test(4096) && b.test(0xFFFFFFFEu));
    EXPECT_FALSE(b.test(1) || b.test(4097) || b.test(0xFFFFFFFFu));
    EXPECT_EQ(b.count(), 4u);
    b.clear();
    EXPECT_EQ(b.count(), 0u);
    EXPECT_FALSE(b.test(0));
}

// chunks spread over a huge declared size cost pages; all bitmaps of one
// budget stop at its bytes and give them back when cleared
TEST(ImChunkBitmap, PagesStayWithinTheBudget) {
    ChunkBudget budget;
    // Room for three pages in all: a takes two and b one. A fourth page then fails with -1 for
    // either bitmap, while new bits in a page already held still succeed.
    budget.cap = 3 * ChunkBitmap::kPageBytes;
    ChunkBitmap a(&budget), b(&budget);
    EXPECT_EQ(a.set(0), 1);
    EXPECT_EQ(a.set(1), 1);  // same page
    EXPECT_EQ(a.set(ChunkBitmap::kPageBits * 1000), 1);
    EXPECT_EQ(b.set(ChunkBitmap::kPageBits * 7), 1);
    EXPECT_EQ(b.set(ChunkBitmap::kPageBits * 8), -1);
    EXPECT_EQ(a.set(ChunkBitmap::kPageBits * 9), -1);
    EXPECT_EQ(b.set(ChunkBitmap::kPageBits * 7 + 5), 1);  // a page it has
    EXPECT_EQ(budget.used.load(), budget.cap);
    a.clear();
    EXPECT_EQ(budget.used.load(), ChunkBitmap::kPageBytes);
    EXPECT_EQ(b.set(ChunkBitmap::kPageBits * 8), 1);
    {
        ChunkBitmap c(&budget);
        EXPECT_EQ(c.set(0), 1);
    }
    EXPECT_EQ(budget.used.load(), 2 * ChunkBitmap::kPageBytes);
}

TEST(ImFilePath, Table) {
    struct Row {
        // A std::string rather than a char pointer, so that the row with a zero byte inside keeps
        // its three bytes instead of ending at "a".
        std::string url;
        bool ok;
        const char* folder;
        const char* name;
    } rows[] = {
        {"y.bin", true, "", "y.bin"},
        {"a/b/c.bin", true, "a/b/", "c.bin"},
        {"/x/y.bin", true, "x/", "y.bin"},
        {"\\x\\y.bin", true, "x/", "y.bin"},  // lands under ims, not beside it
        {"a\\b/c", true, "a/b/", "c"},
        {"a/./b", true, "a/", "b"},
        {"//a//b", true, "a/", "b"},
        {"...", true, "", "..."},
        {"../y.bin", false, "", ""},
        {"a/../../y.bin", false, "", ""},
        {"\\..\\y.bin", false, "", ""},
        {"a/..", false, "", ""},
        {"..", false, "", ""},
        {"", false, "", ""},
        {"a/", false, "", ""},
        {"a/.", false, "", ""},
        {std::string("a\0b", 3), false, "", ""},
        {"a\x01.bin", false, "", ""},
        {"a\n.bin", false, "", ""},
        {"a\x7f", false, "", ""},
    };
    for (const auto& r : rows) {
        std::string folder, name;
        EXPECT_EQ(im_file_split(r.url, folder, name), r.ok) << r.url;
        if (r.ok) {
            EXPECT_EQ(folder, r.folder) << r.url;
            EXPECT_EQ(name, r.name) << r.url;
        }
    }
}
