/*
 * Turns text and chunk numbers from file transfers into checked values and back. Loss lists travel
 * as three dot-separated groups of two-digit offsets from a begin number, read and written by a
 * matching pair of functions. A paged bitmap remembers chunk numbers and charges each new page to
 * an optional shared budget. A path splitter reduces client paths to a relative folder and a file
 * name.
 */
#include "im/im_file_codec.h"

#include <bitset>
#include <cstdio>

namespace im {

namespace {

// a piece reads like a decimal field: leading blanks and a sign are taken,
// reading stops at the first non-digit ("5x" is 5)
bool read_piece(char a, char b, int& value) {
    const char s[2] = {a, b};
    size_t i = 0;
    while (i < 2 && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f'))
        ++i;
    bool neg = false;
    if (i < 2 && (s[i] == '+' || s[i] == '-')) {
        neg = s[i] == '-';
        ++i;
    }
    int v = 0, digits = 0;
    while (i < 2 && s[i] >= '0' && s[i] <= '9') {
        v = v * 10 + (s[i] - '0');
        ++i;
        ++digits;
    }
    value = neg ? -v : v;
    // At least one digit is needed, so two blanks or a lone sign fail; "-0" passes as 0 while "-5"
    // fails.
    return digits > 0 && value >= 0 && value <= 99;
}

}  // namespace

// Group g adds g * 100 to its pieces: with begin 1000, "0507.12." yields 1005, 1007 and 1112. Both
// dots are required even when groups are empty. On false, out may already hold the pieces read
// before the bad one.
bool im_loss_read(std::string_view text, uint32_t begin, std::vector<uint32_t>& out) {
    out.clear();
    const size_t d1 = text.find('.');
    if (d1 == std::string_view::npos) return false;
    const size_t d2 = text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return false;
    const std::string_view groups[3] = {text.substr(0, d1), text.substr(d1 + 1, d2 - d1 - 1), text.substr(d2 + 1)};
    std::bitset<kImLossMax> seen;
    for (uint32_t g = 0; g < 3; ++g) {
        const std::string_view grp = groups[g];
        if (grp.size() % 2) return false;
        for (size_t i = 0; i < grp.size(); i += 2) {
            int v = 0;
            if (!read_piece(grp[i], grp[i + 1], v)) return false;
            const uint32_t off = g * 100 + static_cast<uint32_t>(v);
            // Summed in 64 bits, since a 32-bit sum would wrap to a small chunk number.
            if (static_cast<uint64_t>(begin) + off > 0xFFFFFFFFull) return false;
            if (seen.test(off)) continue;
            seen.set(off);
            out.push_back(begin + off);
        }
    }
    return true;
}

std::string im_loss_write(uint32_t begin, const std::vector<uint32_t>& chunks) {
    std::string g[3];
    for (uint32_t n : chunks) {
        // The first test keeps the unsigned subtraction from wrapping; chunks outside the window
        // are left out silently.
        if (n < begin || n - begin >= kImLossMax) continue;
        const uint32_t off = n - begin;
        char two[3];
        std::snprintf(two, sizeof(two), "%02u", off % 100);
        g[off / 100].append(two, 2);
    }
    return g[0] + "." + g[1] + "." + g[2];
}

// Returns 1 for a newly set chunk, 0 for a repeat, and -1 when the budget has no room for another
// page.
int ChunkBitmap::set(uint32_t n) {
    auto it = m_pages.find(n / kPageBits);
    if (it == m_pages.end()) {
        if (m_budget) {
            // Reserve first, then check, so that bitmaps sharing the budget cannot both take the
            // last room; a refused page is given back.
            if (m_budget->used.fetch_add(kPageBytes) + kPageBytes > m_budget->cap) {
                m_budget->used.fetch_sub(kPageBytes);
                return -1;
            }
        }
        it = m_pages.emplace(n / kPageBits, std::make_unique<Page>(Page{})).first;
    }
    const uint32_t bit = n % kPageBits;
    uint64_t& word = (*it->second)[bit / 64];
    const uint64_t mask = 1ull << (bit % 64);
    if (word & mask) return 0;
    word |= mask;
    ++m_count;
    return 1;
}

void ChunkBitmap::clear() {
    // The refund needs the page count, so it comes before the pages are dropped.
    if (m_budget) m_budget->used.fetch_sub(m_pages.size() * kPageBytes);
    m_pages.clear();
    m_count = 0;
}

bool ChunkBitmap::test(uint32_t n) const {
    auto it = m_pages.find(n / kPageBits);
    if (it == m_pages.end()) return false;
    const uint32_t bit = n % kPageBits;
    return ((*it->second)[bit / 64] >> (bit % 64)) & 1u;
}

// "a\.\b//c.txt" gives folder "a/b/" and name "c.txt". Dropping empty parts also removes a leading
// slash. Use the outputs only on true, as folder may be partly filled on failure.
bool im_file_split(std::string_view url, std::string& folder, std::string& name) {
    folder.clear();
    name.clear();
    std::string path(url);
    for (char& c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return false;
        if (c == '\\') c = '/';
    }
    // every component: ".." refused, "" and "." dropped
    size_t pos = 0;
    std::string last;
    while (true) {
        const size_t slash = path.find('/', pos);
        const std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (part == "..") return false;
        if (slash == std::string::npos) {
            last = part;
            break;
        }
        if (!part.empty() && part != ".") folder += part + "/";
        pos = slash + 1;
    }
    if (last.empty() || last == ".") return false;
    name = last;
    return true;
}

}  // namespace im
