#pragma once

#include <cstddef>
#include <cstdint>

// SHA-256 (FIPS 180-4).
struct sha256_state {
    uint32_t h[8];
    uint64_t count;  // message bytes
    uint8_t buffer[64];
};

int sha256_init(sha256_state* state);
int sha256_update(sha256_state* state, const void* data, uint32_t length);
int sha256_final(sha256_state* state, uint8_t* digest);  // 32 bytes

// The compression over whole 64-byte blocks: the SHA extensions where the
// processor has them, else AVX2 with BMI2, else the portable code; each form
// callable for tests.
void sha256_transform(uint32_t h[8], const uint8_t* blocks, size_t blockCount);
void sha256_transform_portable(uint32_t h[8], const uint8_t* blocks, size_t blockCount);
void sha256_transform_shani(uint32_t h[8], const uint8_t* blocks, size_t blockCount);  // needs cpu support
void sha256_transform_avx2(uint32_t h[8], const uint8_t* blocks, size_t blockCount);   // needs cpu support

extern const uint32_t sha256_round_constants[64];
