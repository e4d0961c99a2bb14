#pragma once

#include <cstddef>
#include <cstdint>

// Skein-512 (version 1.3), simple hashing with a 512-bit output.
struct skein512_state {
    uint64_t outputBits;
    uint64_t bufferBytes;
    uint64_t tweak[2];
    uint64_t chain[8];
    uint8_t buffer[64];
};

int skein512_init(skein512_state* state);
int skein512_update(skein512_state* state, const void* data, uint32_t length);
int skein512_final(skein512_state* state, uint8_t* digest);  // 64 bytes
// UBI over blockCount whole blocks, each counting byteCountAdd message bytes.
void threefish512_ubi_blocks(skein512_state* state, const uint8_t* blocks, size_t blockCount, uint64_t byteCountAdd);
