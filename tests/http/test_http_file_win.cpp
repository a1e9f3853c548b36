// The Windows forms of the HTTP file reader: opening below a root, where a
// file lies, positional reads, file blocks, and files replaced while sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/os.h"
#include "core/platform.h"
#include "core/ring_buffer.h"
#include "http/http_file.h"
#include "net/send_data.h"

namespace fs = std::filesystem;

namespace {

// Wine's ntdll exports wine_get_version and the Windows one does not. The answer only excuses a
// refused rename in the replacement test.
bool under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Builds a private tree for each test: a root with two files, a secret beside it, and a sibling
// directory whose name begins with the root's name.
class FileTree : public ::testing::Test {
protected:
    void SetUp() override {
        std::error_code ec;
        const fs::path base = fs::temp_directory_path(ec);
        ASSERT_FALSE(ec);
        // create_directory returns false for a directory that already exists, so a leftover from
        // an earlier process with the same id is skipped, not reused.
        for (int n = 0; n < 100 && top.empty(); ++n) {
            const fs::path p = base / ("lumen-file-win-" + std::to_string(_getpid()) + "-" + std::to_string(n));
            if (fs::create_directory(p, ec)) top = p.string();
        }
        ASSERT_FALSE(top.empty());
        root = top + "\\root";
        ASSERT_TRUE(fs::create_directories(root + "\\sub"));
        ASSERT_TRUE(fs::create_directory(top + "\\rootother"));
        write(root + "\\a.txt", "0123456789abcdef");
        write(root + "\\sub\\in.bin", "inner");
        write(top + "\\outside.txt", "secret");
        write(top + "\\rootother\\x.txt", "sibling");
    }
    void TearDown() override {
        std::error_code ec;
        // gtest calls TearDown even after a fatal failure in SetUp, so top may still be empty. The
        // error code form keeps a failed removal from throwing.
        if (!top.empty()) fs::remove_all(top, ec);
    }
    static void write(const std::string& path, const std::string& data) {
        // Binary mode prevents newline translation, and the temporary stream closes at the end of
        // the statement, so the data is on file before a reader opens it.
        std::ofstream(path, std::ios::binary) << data;
    }
    // every byte the reader delivers, piece after piece
    static std::string drain(HttpFile& f) {
        std::string out;
        // The bound ends the loop if the reader kept returning 0 forever.
        for (int guard = 0; guard < 100; ++guard) {
            ring_buffer ring;
            const int rc = f.read_data(ring);
            std::string piece(static_cast<size_t>(ring.stored), '\0');
            if (ring.stored > 0) ring.read_erase(piece.data(), ring.stored, 0);
            // The piece is kept before rc is tested, because the final one comes with a nonzero
            // result. An error also ends the loop, so callers notice it only by comparing the
            // text.
            out += piece;
            if (rc != 0) break;
        }
        return out;
    }

    std::string top, root;
};

// Either slash is accepted as separator, and a leading slash still means below the root. Each case
// uses a new reader, and is_open must agree with the result code.
TEST_F(FileTree, OpenBelowTakesRegularFilesInsideTheRootOnly) {
    struct Case {
        const char* rel;
        bool opens;
        const char* body;
    } cases[] = {
        {"a.txt", true, "0123456789abcdef"},
        {"/a.txt", true, "0123456789abcdef"},
        {"sub/in.bin", true, "inner"},
        {"sub\\in.bin", true, "inner"},
        {"sub", false, ""},
        {"missing.txt", false, ""},
        {"../outside.txt", false, ""},
        {"..\\outside.txt", false, ""},
        // a name that shares the root's text but is not below it
        {"../rootother/x.txt", false, ""},
    };
    for (const auto& c : cases) {
        HttpFile f;
        const int rc = f.open_below(root, c.rel);
        EXPECT_EQ(rc == 0, c.opens) << c.rel;
        EXPECT_EQ(f.is_open(), c.opens) << c.rel;
        if (c.opens) {
            EXPECT_EQ(drain(f), c.body) << c.rel;
        }
    }
}

// Paths are compared after resolving: root\..\outside.txt begins with the root's text yet lies
// outside it. The root counts as inside itself, and a missing file does not.
TEST_F(FileTree, InsideResolvesBothSides) {
    EXPECT_TRUE(HttpPath::inside(root, root + "\\a.txt"));
    EXPECT_TRUE(HttpPath::inside(root, root + "/sub/in.bin"));
    EXPECT_TRUE(HttpPath::inside(root, root));
    EXPECT_FALSE(HttpPath::inside(root, top + "\\outside.txt"));
    EXPECT_FALSE(HttpPath::inside(root, root + "\\..\\outside.txt"));
    EXPECT_FALSE(HttpPath::inside(root, top + "\\rootother\\x.txt"));
    EXPECT_FALSE(HttpPath::inside(root, root + "\\missing.txt"));
}

// Bytes 10 to 13 inclusive are 13 - 10 + 1 = 4 bytes, which in this file are "abcd".
TEST_F(FileTree, RangesReadAtTheirOffset) {
    HttpFile f;
    ASSERT_EQ(f.open(root + "\\a.txt"), 0);
    int64_t length = 0;
    std::string content_range;
    http_status st;
    ASSERT_EQ(f.read_range("bytes=10-13", length, content_range, st), 0);
    EXPECT_EQ(content_range, "10-13");
    f.bytes_left = length;
    ASSERT_EQ(f.seek(), 0);
    EXPECT_EQ(drain(f), "abcd");
}

// A block must stay readable after the reader has closed its own file, since it may be sent later
// than the reader finishes.
TEST_F(FileTree, BlocksKeepTheirOwnDescriptor) {
    HttpFile f;
    ASSERT_EQ(f.open(root + "\\a.txt"), 0);
    // Shortening the body to 6 bytes makes the first block also the last, which is when the reader
    // closes.
    f.bytes_left = 6;
    Ferrolite::tcp_send_data block;
    ASSERT_EQ(f.read_block(&block), HttpFileResult::kLastPiece);
    ASSERT_GE(block.file_fd, 0);
    EXPECT_FALSE(f.is_open());
    char buf[6] = {};
    OVERLAPPED ov{};
    // ReadFile takes its position from the OVERLAPPED structure, so the read does not depend on
    // where the descriptor's file pointer stands.
    ov.Offset = static_cast<DWORD>(block.file_offset);
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(reinterpret_cast<HANDLE>(_get_osfhandle(block.file_fd)), buf, sizeof(buf), &got, &ov));
    EXPECT_EQ(std::string(buf, got), "012345");
}

TEST_F(FileTree, AFileBeingSentMayBeReplaced) {
    // playlists are written beside and renamed over the one being served
    HttpFile f;
    ASSERT_EQ(f.open(root + "\\a.txt"), 0);
    write(root + "\\a.tmp", "new");
    const bool replaced = Ferrolite::os_replace_file(root + "\\a.tmp", root + "\\a.txt");
    // Whether or not the rename succeeded, the open reader must deliver the old 16 bytes, not a
    // mixture with the new content.
    EXPECT_EQ(drain(f), "0123456789abcdef");
    if (!replaced) {
        // Windows lets a file opened for shared deletion be renamed over;
        // wine refuses while any handle is open
        ASSERT_TRUE(under_wine());
        // The reader must let go of the file before the second attempt, as an open handle is what
        // blocks the rename here.
        f.reset();
        ASSERT_TRUE(Ferrolite::os_replace_file(root + "\\a.tmp", root + "\\a.txt"));
    }
    // Only a new open goes through the name again and so sees the replacement.
    HttpFile again;
    ASSERT_EQ(again.open(root + "\\a.txt"), 0);
    EXPECT_EQ(drain(again), "new");
}

}  // namespace
