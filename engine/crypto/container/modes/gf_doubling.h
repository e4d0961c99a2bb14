#pragma once

#include <cstdint>

#include "engine/crypto/base/byte_order.h"

// Multiplication by x in the tweak fields, blocks read as little-endian
// integers. No branch on the bit that falls out: it becomes a mask.
inline void gf128_double(uint64_t& lo, uint64_t& hi) noexcept {
    const uint64_t carry = 0 - (hi >> 63);
    hi = hi << 1 | lo >> 63;
    lo = lo << 1 ^ (carry & 0x87);
}

inline uint64_t gf64_double(uint64_t v) noexcept { return v << 1 ^ ((0 - (v >> 63)) & 0x1B); }
