#pragma once

#include <cstddef>
#include <cstdint>

// SHA-512 (FIPS 180-4), the full 512-bit form.
struct sha512_state {
    uint64_t h[8];
    uint64_t count;  // message bytes (the 128-bit bit length is built from it at final)
    uint8_t buffer[128];
};

int sha512_init(sha512_state* state);
int sha512_update(sha512_state* state, const void* data, uint32_t length);
int sha512_final(sha512_state* state, uint8_t* digest);  // 64 bytes

// The compression over whole 128-byte blocks: AVX2 with BMI2 where the
// processor has them, else the portable code; each form callable for tests.
void sha512_transform(uint64_t h[8], const uint8_t* blocks, size_t blockCount);
void sha512_transform_portable(uint64_t h[8], const uint8_t* blocks, size_t blockCount);
void sha512_transform_avx2(uint64_t h[8], const uint8_t* blocks, size_t blockCount);  // needs cpu support

extern const uint64_t sha512_round_constants[80];
