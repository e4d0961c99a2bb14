/*
 * Declares the RIPEMD-160 state, with five chaining words, a byte count and room for one 64-byte
 * block, and the operations on it.
 */
#pragma once

#include <cstddef>
#include <cstdint>

// RIPEMD-160 (ISO/IEC 10118-3).
struct ripemd160_state {
    uint32_t h[5];
    uint64_t count;  // message bytes
    uint8_t buffer[64];
};

int ripemd160_init(ripemd160_state* state);
int ripemd160_update(ripemd160_state* state, const void* data, uint32_t length);
int ripemd160_final(ripemd160_state* state, uint8_t* digest);  // 20 bytes
void ripemd160_transform(uint32_t h[5], const uint8_t* blocks, size_t blockCount);
