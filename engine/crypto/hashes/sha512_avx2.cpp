#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/hashes/hash_simd.h"
#include "engine/crypto/hashes/sha512.h"

// SHA-512 on AVX2 and BMI2 (there is no SHA-512 instruction to prefer): the
// schedules of two blocks expanded together, two words of each block per
// register, the first block's rounds expanding the rest of both schedules
// beside them; then the second block's rounds. (Unlike SHA-1 and SHA-256,
// two blocks at once measured faster here than one block on 128-bit registers.)
namespace {

using namespace hash_simd;

// rotr 1 ^ rotr 8 ^ shr 7; the rotation by 8 is a byte shuffle.
HASH_AVX2_TARGET inline Vec256 sigma0(Vec256 x) {
    const Vec256 rotate8 = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1, 2, 3, 4, 5, 6, 7,
                                            0, 9, 10, 11, 12, 13, 14, 15, 8);
    return _mm256_xor_si256(_mm256_xor_si256(rotr64<1>(x), _mm256_shuffle_epi8(x, rotate8)), _mm256_srli_epi64(x, 7));
}

// rotr 19 ^ rotr 61 ^ shr 6.
HASH_AVX2_TARGET inline Vec256 sigma1(Vec256 x) {
    return _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(x, 6), _mm256_srli_epi64(x, 19)),
                                             _mm256_xor_si256(_mm256_slli_epi64(x, 45), _mm256_slli_epi64(x, 3))),
                            _mm256_srli_epi64(x, 61));
}

// W + K of both blocks: group g of two words at wk[4g] (first block) and
// wk[4g + 2] (second block). x keeps the last eight groups of words.
HASH_AVX2_TARGET __attribute__((always_inline)) inline void scheduleStart(const uint8_t* first, const uint8_t* second,
                                                                          Vec256 x[8], uint64_t* wk) {
    const Vec256 byteSwap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1,
                                             0, 15, 14, 13, 12, 11, 10, 9, 8);
    for (int g = 0; g < 8; ++g) {
        x[g] = loadPair(first + 16 * g, second + 16 * g, byteSwap);
        _mm256_store_si256(reinterpret_cast<Vec256*>(wk + 4 * g),
                           _mm256_add_epi64(x[g], broadcast128(sha512_round_constants + 2 * g)));
    }
}

// Group g (8 to 39) from the eight before it; Slot is g % 8.
template <int Slot>
HASH_AVX2_TARGET __attribute__((always_inline)) inline void scheduleGroup(int g, Vec256 x[8], uint64_t* wk) {
    // For i = 2g: words i-16, i-15 in x[Slot], words i-2, i-1 in x[Slot + 7].
    const Vec256 x0 = x[Slot];
    const Vec256 t = _mm256_add_epi64(
        _mm256_add_epi64(x0, sigma0(_mm256_alignr_epi8(x[(Slot + 1) & 7], x0, 8))),
        _mm256_add_epi64(_mm256_alignr_epi8(x[(Slot + 5) & 7], x[(Slot + 4) & 7], 8), sigma1(x[(Slot + 7) & 7])));
    x[Slot] = t;
    _mm256_store_si256(reinterpret_cast<Vec256*>(wk + 4 * g),
                       _mm256_add_epi64(t, broadcast128(sha512_round_constants + 2 * g)));
}

// One round, written out as for SHA-256 (sha256_avx2.cpp): x receives a ^ b,
// y comes in holding b ^ c, and Sigma0(a) is added by the next round.
HASH_AVX2_TARGET __attribute__((always_inline)) inline void round(uint64_t& a, uint64_t b, uint64_t& d, uint64_t e,
                                                                  uint64_t f, uint64_t g, uint64_t& h, uint64_t& s0,
                                                                  uint64_t& x, uint64_t& y, const uint64_t& wk) {
    uint64_t t0, t1;
    asm("addq %[wk], %[h]\n\t"
        "rorx $41, %[e], %[t0]\n\t"
        "rorx $18, %[e], %[t1]\n\t"
        "addq %[s0], %[a]\n\t"
        "xorq %[t1], %[t0]\n\t"
        "andn %[g], %[e], %[t1]\n\t"
        "addq %[t1], %[h]\n\t"
        "rorx $14, %[e], %[t1]\n\t"
        "xorq %[t1], %[t0]\n\t"
        "movq %[f], %[t1]\n\t"
        "andq %[e], %[t1]\n\t"
        "addq %[t1], %[h]\n\t"
        "addq %[t0], %[h]\n\t"
        "movq %[a], %[x]\n\t"
        "rorx $39, %[a], %[s0]\n\t"
        "xorq %[b], %[x]\n\t"
        "rorx $34, %[a], %[t1]\n\t"
        "addq %[h], %[d]\n\t"
        "xorq %[t1], %[s0]\n\t"
        "andq %[x], %[y]\n\t"
        "rorx $28, %[a], %[t1]\n\t"
        "xorq %[b], %[y]\n\t"
        "xorq %[t1], %[s0]\n\t"
        "addq %[y], %[h]"
        :
        [a] "+r"(a), [d] "+r"(d), [h] "+r"(h), [s0] "+r"(s0), [x] "=&r"(x), [y] "+r"(y), [t0] "=&r"(t0), [t1] "=&r"(t1)
        : [b] "r"(b), [e] "r"(e), [f] "r"(f), [g] "r"(g), [wk] "m"(wk)
        : "cc");
}

#define SHA512_AVX2_ROUND(a, b, c, d, e, f, g, h, i, x, y) \
    round(a, b, d, e, f, g, h, s0, x, y, wk[((i) >> 1) * 4 + ((i)&1)])

// Eight rounds; in the first block each pair of them expands one group.
#define SHA512_AVX2_EIGHT(i, slot)                                    \
    do {                                                              \
        if (expand) scheduleGroup<slot>((i) / 2 + 8, words, wk);      \
        SHA512_AVX2_ROUND(a, b, c, d, e, f, g, h, (i), x, y);         \
        SHA512_AVX2_ROUND(h, a, b, c, d, e, f, g, (i) + 1, y, x);     \
        if (expand) scheduleGroup<slot + 1>((i) / 2 + 9, words, wk);  \
        SHA512_AVX2_ROUND(g, h, a, b, c, d, e, f, (i) + 2, x, y);     \
        SHA512_AVX2_ROUND(f, g, h, a, b, c, d, e, (i) + 3, y, x);     \
        if (expand) scheduleGroup<slot + 2>((i) / 2 + 10, words, wk); \
        SHA512_AVX2_ROUND(e, f, g, h, a, b, c, d, (i) + 4, x, y);     \
        SHA512_AVX2_ROUND(d, e, f, g, h, a, b, c, (i) + 5, y, x);     \
        if (expand) scheduleGroup<slot + 3>((i) / 2 + 11, words, wk); \
        SHA512_AVX2_ROUND(c, d, e, f, g, h, a, b, (i) + 6, x, y);     \
        SHA512_AVX2_ROUND(b, c, d, e, f, g, h, a, (i) + 7, y, x);     \
    } while (0)

// The rounds of one block; the first block's rounds also expand groups 8 to
// 39 of both schedules, each eight groups ahead of its use.
template <bool Expand>
HASH_AVX2_TARGET __attribute__((always_inline)) inline void rounds(uint64_t state[8], uint64_t* wk, Vec256 words[8]) {
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5], g = state[6],
             h = state[7];
    uint64_t s0 = 0, x = 0, y = b ^ c;
#pragma GCC unroll 5
    for (int i = 0; i < 80; i += 16) {
        const bool expand = Expand && i < 64;
        SHA512_AVX2_EIGHT(i, 0);
        SHA512_AVX2_EIGHT(i + 8, 4);
    }
    a += s0;
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

#undef SHA512_AVX2_EIGHT
#undef SHA512_AVX2_ROUND

}  // namespace

HASH_AVX2_TARGET void sha512_transform_avx2(uint64_t h[8], const uint8_t* blocks, size_t blockCount) {
    alignas(32) uint64_t wk[2 * 80];  // both blocks' W + K, wiped below
    while (blockCount) {
        // A lone last block is expanded twice over rather than beside bytes past the end.
        const bool pair = blockCount >= 2;
        Vec256 x[8];
        scheduleStart(blocks, pair ? blocks + 128 : blocks, x, wk);
        rounds<true>(h, wk, x);
        if (pair) rounds<false>(h, wk + 2, x);
        blocks += pair ? 256 : 128;
        blockCount -= pair ? 2 : 1;
    }
    secure_wipe(wk, sizeof wk);
}
