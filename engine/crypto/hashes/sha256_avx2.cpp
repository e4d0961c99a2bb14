#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/hashes/hash_simd.h"
#include "engine/crypto/hashes/sha256.h"

// SHA-256 for processors with AVX2 and BMI2 but without the SHA extensions:
// the rounds on general registers, the message schedule expanded with the
// round constants added four words at a time in vector registers, beside the
// rounds. One block at a time on 128-bit registers measured faster than the
// schedules of two blocks in one 256-bit register, which puts all the vector
// work beside the first block's rounds.
namespace {

using Vec = __m128i;

// sigma0 of four words: rotr 7 ^ rotr 18 ^ shr 3, the shifts of 18 and 25
// taken from those of 7 and 14.
HASH_AVX2_TARGET inline Vec sigma0(Vec x) {
    const Vec r7 = _mm_srli_epi32(x, 7), l14 = _mm_slli_epi32(x, 14);
    return _mm_xor_si128(_mm_xor_si128(_mm_xor_si128(r7, _mm_srli_epi32(x, 3)), l14),
                         _mm_xor_si128(_mm_srli_epi32(r7, 11), _mm_slli_epi32(l14, 11)));
}

// sigma1 (rotr 17 ^ rotr 19 ^ shr 10) of words given twice over, as (w, w)
// pairs: a 64-bit shift of such a pair leaves the rotation in its low half.
// The results are the low halves.
HASH_AVX2_TARGET inline Vec sigma1OfPairs(Vec pairs) {
    const Vec r17 = _mm_srli_epi64(pairs, 17);
    return _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(pairs, 10), r17), _mm_srli_epi64(r17, 2));
}

// W + K: group g of four words at wk[4g]. x keeps the last four groups of words.
HASH_AVX2_TARGET __attribute__((always_inline)) inline void scheduleStart(const uint8_t* block, Vec x[4],
                                                                          uint32_t* wk) {
    const Vec byteSwap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    for (int g = 0; g < 4; ++g) {
        x[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const Vec*>(block + 16 * g)), byteSwap);
        _mm_store_si128(
            reinterpret_cast<Vec*>(wk + 4 * g),
            _mm_add_epi32(x[g], _mm_loadu_si128(reinterpret_cast<const Vec*>(sha256_round_constants + 4 * g))));
    }
}

// The next group from the four before it, into out, with the four constants
// at k added; Slot is the group's number modulo 4.
template <int Slot>
HASH_AVX2_TARGET __attribute__((always_inline)) inline void scheduleGroup(const uint32_t* k, Vec x[4], uint32_t* out) {
    // Picks the low halves of the two 64-bit lanes into the words 0, 1 (low)
    // or 2, 3 (high), the others zero.
    const Vec low = _mm_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1);
    const Vec high = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 8, 9, 10, 11);
    // x0..x3 hold words i-16 .. i-1 for the group's first word i.
    const Vec x0 = x[Slot], x1 = x[(Slot + 1) & 3], x2 = x[(Slot + 2) & 3], x3 = x[(Slot + 3) & 3];
    Vec t = _mm_add_epi32(_mm_add_epi32(x0, _mm_alignr_epi8(x3, x2, 4)), sigma0(_mm_alignr_epi8(x1, x0, 4)));
    // sigma1 of words i-2 and i-1 gives words i and i+1, whose sigma1 then gives i+2 and i+3.
    t = _mm_add_epi32(t, _mm_shuffle_epi8(sigma1OfPairs(_mm_shuffle_epi32(x3, 0xfa)), low));
    t = _mm_add_epi32(t, _mm_shuffle_epi8(sigma1OfPairs(_mm_shuffle_epi32(t, 0x50)), high));
    x[Slot] = t;
    _mm_store_si128(reinterpret_cast<Vec*>(out), _mm_add_epi32(t, _mm_loadu_si128(reinterpret_cast<const Vec*>(k))));
}

// One round, written out because g++ orders these additions badly (and
// forwards W + K from the vector registers word by word). The majority is
// ((a ^ b) & (b ^ c)) ^ b: x receives a ^ b, which is the next round's b ^ c,
// and y comes in holding this round's b ^ c. Sigma0(a) goes to the next round
// in s0, which adds it to its own a (this round's h) before using it, so the
// sum leaves the path from e to e.
HASH_AVX2_TARGET __attribute__((always_inline)) inline void round(uint32_t& a, uint32_t b, uint32_t& d, uint32_t e,
                                                                  uint32_t f, uint32_t g, uint32_t& h, uint32_t& s0,
                                                                  uint32_t& x, uint32_t& y, const uint32_t* wk,
                                                                  int offset) {
    uint32_t t0, t1;
    asm("addl %c[offset](%[wk]), %[h]\n\t"
        "rorx $25, %[e], %[t0]\n\t"
        "rorx $11, %[e], %[t1]\n\t"
        "addl %[s0], %[a]\n\t"
        "xorl %[t1], %[t0]\n\t"
        "andn %[g], %[e], %[t1]\n\t"
        "addl %[t1], %[h]\n\t"
        "rorx $6, %[e], %[t1]\n\t"
        "xorl %[t1], %[t0]\n\t"
        "movl %[f], %[t1]\n\t"
        "andl %[e], %[t1]\n\t"
        "addl %[t1], %[h]\n\t"
        "addl %[t0], %[h]\n\t"
        "movl %[a], %[x]\n\t"
        "rorx $22, %[a], %[s0]\n\t"
        "xorl %[b], %[x]\n\t"
        "rorx $13, %[a], %[t1]\n\t"
        "addl %[h], %[d]\n\t"
        "xorl %[t1], %[s0]\n\t"
        "andl %[x], %[y]\n\t"
        "rorx $2, %[a], %[t1]\n\t"
        "xorl %[b], %[y]\n\t"
        "xorl %[t1], %[s0]\n\t"
        "addl %[y], %[h]"
        :
        [a] "+r"(a), [d] "+r"(d), [h] "+r"(h), [s0] "+r"(s0), [x] "=&r"(x), [y] "+r"(y), [t0] "=&r"(t0), [t1] "=&r"(t1)
        : [b] "r"(b), [e] "r"(e), [f] "r"(f), [g] "r"(g), [wk] "r"(wk), [offset] "i"(offset),
          "m"(*reinterpret_cast<const uint32_t(*)[16]>(wk))
        : "cc");
}

#define SHA256_AVX2_ROUND(a, b, c, d, e, f, g, h, i, x, y) round(a, b, d, e, f, g, h, s0, x, y, p, 4 * (i))

}  // namespace

// The eight words stay in registers from block to block (as the chaining
// values in memory are added back); the rounds run sixteen a pass, which keeps
// the code small enough for the processor's cache of decoded instructions.
// The first three passes also expand the next four groups of the schedule,
// one ahead of four rounds.
HASH_AVX2_TARGET void sha256_transform_avx2(uint32_t state[8], const uint8_t* blocks, size_t blockCount) {
    alignas(16) uint32_t wk[64];  // W + K, wiped below
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5], g = state[6],
             h = state[7];
    for (; blockCount; --blockCount, blocks += 64) {
        Vec words[4];
        scheduleStart(blocks, words, wk);
        uint32_t s0 = 0, x = 0, y = b ^ c;
        const uint32_t* k = sha256_round_constants + 16;
        uint32_t* p = wk;
#pragma GCC unroll 1
        for (int pass = 0; pass < 4; ++pass, p += 16, k += 16) {
            const bool more = pass < 3;
            if (more) scheduleGroup<0>(k, words, p + 16);
            SHA256_AVX2_ROUND(a, b, c, d, e, f, g, h, 0, x, y);
            SHA256_AVX2_ROUND(h, a, b, c, d, e, f, g, 1, y, x);
            SHA256_AVX2_ROUND(g, h, a, b, c, d, e, f, 2, x, y);
            SHA256_AVX2_ROUND(f, g, h, a, b, c, d, e, 3, y, x);
            if (more) scheduleGroup<1>(k + 4, words, p + 20);
            SHA256_AVX2_ROUND(e, f, g, h, a, b, c, d, 4, x, y);
            SHA256_AVX2_ROUND(d, e, f, g, h, a, b, c, 5, y, x);
            SHA256_AVX2_ROUND(c, d, e, f, g, h, a, b, 6, x, y);
            SHA256_AVX2_ROUND(b, c, d, e, f, g, h, a, 7, y, x);
            if (more) scheduleGroup<2>(k + 8, words, p + 24);
            SHA256_AVX2_ROUND(a, b, c, d, e, f, g, h, 8, x, y);
            SHA256_AVX2_ROUND(h, a, b, c, d, e, f, g, 9, y, x);
            SHA256_AVX2_ROUND(g, h, a, b, c, d, e, f, 10, x, y);
            SHA256_AVX2_ROUND(f, g, h, a, b, c, d, e, 11, y, x);
            if (more) scheduleGroup<3>(k + 12, words, p + 28);
            SHA256_AVX2_ROUND(e, f, g, h, a, b, c, d, 12, x, y);
            SHA256_AVX2_ROUND(d, e, f, g, h, a, b, c, 13, y, x);
            SHA256_AVX2_ROUND(c, d, e, f, g, h, a, b, 14, x, y);
            SHA256_AVX2_ROUND(b, c, d, e, f, g, h, a, 15, y, x);
        }
        a = state[0] += a + s0;
        b = state[1] += b;
        c = state[2] += c;
        d = state[3] += d;
        e = state[4] += e;
        f = state[5] += f;
        g = state[6] += g;
        h = state[7] += h;
    }
    secure_wipe(wk, sizeof wk);
}

#undef SHA256_AVX2_ROUND
