#pragma once

#include <immintrin.h>

#include <cstdint>

// What the AVX2 hash cores share. They run the rounds on general registers,
// where BMI2's rorx rotates without touching the flags and BMI1's andn forms
// (~x & y) in one instruction, and expand the message schedule in vector
// registers beside the rounds: SHA-1 and SHA-256 one block at a time in 128-bit
// registers, SHA-512 two blocks at once, one in each 128-bit half (whichever
// measured faster).
#define HASH_AVX2_TARGET __attribute__((target("avx2,bmi,bmi2")))

namespace hash_simd {

using Vec256 = __m256i;

// 16 bytes of each block, the first block in the low half.
HASH_AVX2_TARGET inline Vec256 loadPair(const uint8_t* first, const uint8_t* second, const Vec256& byteSwap) {
    const Vec256 both =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first))),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(second)), 1);
    return _mm256_shuffle_epi8(both, byteSwap);
}

// The same 16 bytes of constants in both halves.
HASH_AVX2_TARGET inline Vec256 broadcast128(const void* p) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(p)));
}

template <int N>
HASH_AVX2_TARGET inline Vec256 rotr64(Vec256 x) {
    return _mm256_or_si256(_mm256_srli_epi64(x, N), _mm256_slli_epi64(x, 64 - N));
}

}  // namespace hash_simd
