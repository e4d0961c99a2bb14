#pragma once

#include <cstddef>
#include <cstdint>

// Hash-based seed expanders of the container key generators. The output is
// H(V0) || H(V1) || ... cut to length, with V0 = H(seed) and each next V the
// counter step of the one before. The seed is hashed completely before any
// output is written, so output and seed may be the same buffer.
// Both answer 0, or 1 when their state cannot be allocated (nothing written);
// a negative SHA-1 seed length answers 22.
int sha256_expand_seed(uint8_t* output, uint64_t outputLength, const uint8_t* seed, uint64_t seedLength);
int sha1_expand_seed(uint8_t* output, uint32_t outputLength, const uint8_t* seed, int32_t seedLength);

// The counter step: from the last byte towards the first, each byte gains 1;
// the walk goes on past a byte only if that byte held 0x00. It is not a binary
// increment (0xFF wraps to 0x00 and stops), and the derived keys depend on it.
void expandseed_counter_step(uint8_t* counter, size_t length);
