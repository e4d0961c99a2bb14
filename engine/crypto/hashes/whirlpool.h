#pragma once

#include <cstddef>
#include <cstdint>

// Whirlpool, the final (2003) version.
struct whirlpool_state {
    uint8_t bitLength[32];  // message length in bits, big-endian
    uint8_t buffer[64];
    int32_t bufferBits;
    int32_t bufferPos;
    uint64_t hash[8];
};

int whirlpool_init(whirlpool_state* state);
// Adds whole bytes; the length counter takes the full bit count of any call.
int whirlpool_add_bits(whirlpool_state* state, const void* data, uint32_t byteCount);
int whirlpool_final(whirlpool_state* state, uint8_t* digest);  // 64 bytes
void whirlpool_transform(whirlpool_state* state);
