#pragma once
// Pure pieces of the file transfer: the loss-list text, the received-chunk
// bitmap and the path rules. No I/O, no locks.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace im {

// A loss list names chunks by their offset from the window's begin in three
// groups of two-digit pieces ("0307.." lists offsets 3 and 7); offsets 0-299.
constexpr uint32_t kImLossMax = 300;

// Reads the loss list into absolute chunk numbers begin + offset, in text
// order, each number once. false (110 for the caller) on a missing ".", an
// odd group, or a piece that does not read as 0-99. A chunk number that
// would pass 32 bits is an error too.
bool im_loss_read(std::string_view text, uint32_t begin, std::vector<uint32_t>& out);
// Writes the offsets of chunks relative to begin; chunks outside
// [begin, begin + 300) are left out.
std::string im_loss_write(uint32_t begin, const std::vector<uint32_t>& chunks);

// Which chunks of an upload arrived. Pages are made as chunks arrive, so a
// declared size costs nothing until its chunks come; the pages of all
// bitmaps sharing one budget stay within its bytes.
struct ChunkBudget {
    std::atomic<size_t> used{0};
    size_t cap{0};
};

class ChunkBitmap {
public:
    explicit ChunkBitmap(ChunkBudget* budget = nullptr) : m_budget(budget) {}
    ~ChunkBitmap() { clear(); }
    ChunkBitmap(const ChunkBitmap&) = delete;
    ChunkBitmap& operator=(const ChunkBitmap&) = delete;
    void set_budget(ChunkBudget* budget) { m_budget = budget; }

    // 1 newly set, 0 set before, -1 a new page would pass the budget
    int set(uint32_t n);
    bool test(uint32_t n) const;
    uint64_t count() const { return m_count; }
    void clear();

    static constexpr uint32_t kPageBits = 4096;
    static constexpr size_t kPageBytes = kPageBits / 8;

private:
    using Page = std::array<uint64_t, kPageBits / 64>;
    std::unordered_map<uint32_t, std::unique_ptr<Page>> m_pages;
    uint64_t m_count{0};
    ChunkBudget* m_budget{nullptr};
};

// The client's "url" as a folder relative to ims (empty or ending in "/")
// and a file name. false for control bytes or NUL, a ".." component or an
// empty name. "\" separators count as "/"; a leading "/" stays under ims.
bool im_file_split(std::string_view url, std::string& folder, std::string& name);

}  // namespace im
