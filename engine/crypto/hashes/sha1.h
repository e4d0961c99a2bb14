#pragma once

#include <cstddef>
#include <cstdint>

// SHA-1 (FIPS 180-4).
struct sha1_state {
    uint32_t h[5];
    uint64_t count;  // message bytes
    uint8_t buffer[64];
};

int sha1_init(sha1_state* state);
int sha1_update(sha1_state* state, const void* data, uint32_t length);
int sha1_final(sha1_state* state, uint8_t* digest);  // 20 bytes

// A state in a secure block, for callers without a hash object. new: 0, or 1
// when no block can be had; free wipes, releases and clears the reference.
int sha1_state_new(sha1_state** state);
int sha1_state_free(sha1_state*& state);

// The compression over whole 64-byte blocks: the SHA extensions where the
// processor has them, else AVX2 with BMI2, else the portable code. Each form
// is callable directly so that tests can hold them against each other.
void sha1_transform(uint32_t h[5], const uint8_t* blocks, size_t blockCount);
void sha1_transform_portable(uint32_t h[5], const uint8_t* blocks, size_t blockCount);
void sha1_transform_shani(uint32_t h[5], const uint8_t* blocks, size_t blockCount);  // needs cpu support
void sha1_transform_avx2(uint32_t h[5], const uint8_t* blocks, size_t blockCount);   // needs cpu support
