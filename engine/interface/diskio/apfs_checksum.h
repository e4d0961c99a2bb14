#pragma once

#include <cstddef>
#include <cstdint>

namespace tessarine::apfs {

// The object checksum: Fletcher-64 over 32-bit little-endian words modulo
// 2^32 - 1, with the two check words chosen so that the sums over the whole
// object come out zero. `data` holds `length` bytes, a multiple of 4.
uint64_t fletcher64(const uint8_t* data, size_t length);

// Whether the first 8 bytes of an object hold the checksum of the rest. The
// length must be divisible by 4 and at least 32.
bool objectChecksumValid(const uint8_t* object, size_t length);

}  // namespace tessarine::apfs
