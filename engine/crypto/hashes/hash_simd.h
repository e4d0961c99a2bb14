#pragma once

#include <immintrin.h>

#include <cstdint>

// What the AVX2 hash cores share. They expand the message schedule of two
// blocks at once, one block in each 128-bit half of a register, and run the
// rounds on general registers, where BMI2's rorx rotates without touching the
// flags and BMI1's andn forms (~x & y) in one instruction.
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
HASH_AVX2_TARGET inline Vec256 rotr32(Vec256 x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, N), _mm256_slli_epi32(x, 32 - N));
}

template <int N>
HASH_AVX2_TARGET inline Vec256 rotl32(Vec256 x) {
    return _mm256_or_si256(_mm256_slli_epi32(x, N), _mm256_srli_epi32(x, 32 - N));
}

template <int N>
HASH_AVX2_TARGET inline Vec256 rotr64(Vec256 x) {
    return _mm256_or_si256(_mm256_srli_epi64(x, N), _mm256_slli_epi64(x, 64 - N));
}

// Scalar rotations: with BMI2 enabled these compile to rorx.
HASH_AVX2_TARGET inline uint32_t ror32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
HASH_AVX2_TARGET inline uint64_t ror64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

}  // namespace hash_simd
