#pragma once

#include <cstddef>
#include <cstdint>

// Fills the 16 nibble tables of the multiplier m (blockBytes 8 or 16 bytes):
// entry (p, v) = m * (v * x^(4p)), 16 entries of blockBytes per table.
void lrw_build_tables(const uint8_t* m, size_t blockBytes, uint8_t* tables) noexcept;
// tweak = m * index, from the tables; blockBytes bytes are written.
void lrw_tweak(const uint8_t* tables, size_t blockBytes, uint64_t index, uint8_t* tweak) noexcept;
