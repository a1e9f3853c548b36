#pragma once
// Big- and little-endian field writers for wire formats.
#include <cstdint>

namespace Ferrolite {

inline void put_be24(char* p, uint32_t v) {
    p[0] = static_cast<char>((v >> 16) & 0xFF);
    p[1] = static_cast<char>((v >> 8) & 0xFF);
    p[2] = static_cast<char>(v & 0xFF);
}

inline void put_be32(char* p, uint32_t v) {
    p[0] = static_cast<char>((v >> 24) & 0xFF);
    put_be24(p + 1, v);
}

inline void put_le32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace Ferrolite
