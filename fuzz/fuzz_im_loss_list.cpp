#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "im/im_file_codec.h"

// Reads arbitrary text as a loss list after a 4-byte window begin: what is
// read lies in the window, is named once, and writes back to the same set.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint32_t begin = (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3];
    const std::string text(reinterpret_cast<const char*>(data + 4), size - 4);
    std::vector<uint32_t> out;
    if (!im::im_loss_read(text, begin, out)) return 0;
    if (out.size() > im::kImLossMax) __builtin_trap();
    for (uint32_t n : out)
        if (n < begin || n - begin >= im::kImLossMax) __builtin_trap();
    std::vector<uint32_t> sorted = out;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) __builtin_trap();
    std::vector<uint32_t> back;
    if (!im::im_loss_read(im::im_loss_write(begin, out), begin, back)) __builtin_trap();
    std::sort(back.begin(), back.end());
    if (back != sorted) __builtin_trap();
    return 0;
}
