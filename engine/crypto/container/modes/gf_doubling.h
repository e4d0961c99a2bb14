#pragma once

#include <cstdint>
#include <cstring>

// Multiplication by x in the tweak fields, blocks read as little-endian
// integers. No branch on the bit that falls out: it becomes a mask.
inline void gf128_double(uint64_t& lo, uint64_t& hi) noexcept {
    const uint64_t carry = 0 - (hi >> 63);
    hi = hi << 1 | lo >> 63;
    lo = lo << 1 ^ (carry & 0x87);
}

inline uint64_t gf64_double(uint64_t v) noexcept { return v << 1 ^ ((0 - (v >> 63)) & 0x1B); }

inline uint64_t load_le64(const uint8_t* p) noexcept {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

inline void store_le64(uint8_t* p, uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
