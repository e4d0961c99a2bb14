#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/hashes/hash_simd.h"
#include "engine/crypto/hashes/sha256.h"

// SHA-256 for processors with AVX2 and BMI2 but without the SHA extensions:
// the schedules of two blocks expanded together, with the round constants
// added, then the rounds of each block on general registers.
namespace {

using namespace hash_simd;

// sigma0 of four words: rotr 7 ^ rotr 18 ^ shr 3, the shifts of 18 and 25
// taken from those of 7 and 14.
HASH_AVX2_TARGET inline Vec256 sigma0(Vec256 x) {
    const Vec256 r7 = _mm256_srli_epi32(x, 7), l14 = _mm256_slli_epi32(x, 14);
    return _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(r7, _mm256_srli_epi32(x, 3)), l14),
                            _mm256_xor_si256(_mm256_srli_epi32(r7, 11), _mm256_slli_epi32(l14, 11)));
}

// sigma1 (rotr 17 ^ rotr 19 ^ shr 10) of words given twice over, as (w, w)
// pairs: a 64-bit shift of such a pair leaves the rotation in its low half.
// The results are the low halves.
HASH_AVX2_TARGET inline Vec256 sigma1OfPairs(Vec256 pairs) {
    const Vec256 r17 = _mm256_srli_epi64(pairs, 17);
    return _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi32(pairs, 10), r17), _mm256_srli_epi64(r17, 2));
}

// W + K of both blocks: group g of four words at wk[8g] (first block) and
// wk[8g + 4] (second block). x keeps the last four groups of words.
HASH_AVX2_TARGET __attribute__((always_inline)) inline void scheduleStart(const uint8_t* first, const uint8_t* second,
                                                                          Vec256 x[4], uint32_t* wk) {
    const Vec256 byteSwap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5,
                                             4, 11, 10, 9, 8, 15, 14, 13, 12);
    for (int g = 0; g < 4; ++g) {
        x[g] = loadPair(first + 16 * g, second + 16 * g, byteSwap);
        _mm256_store_si256(reinterpret_cast<Vec256*>(wk + 8 * g),
                           _mm256_add_epi32(x[g], broadcast128(sha256_round_constants + 4 * g)));
    }
}

// The next group from the four before it, into out, with the four constants
// at k added; Slot is the group's number modulo 4.
template <int Slot>
HASH_AVX2_TARGET __attribute__((always_inline)) inline void scheduleGroup(const uint32_t* k, Vec256 x[4],
                                                                          uint32_t* out) {
    // Picks the low halves of the two 64-bit lanes into the words 0, 1 (low)
    // or 2, 3 (high), the others zero.
    const Vec256 low = _mm256_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 8, 9, 10,
                                        11, -1, -1, -1, -1, -1, -1, -1, -1);
    const Vec256 high = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 8, 9, 10, 11, -1, -1, -1, -1, -1,
                                         -1, -1, -1, 0, 1, 2, 3, 8, 9, 10, 11);
    // x0..x3 hold words i-16 .. i-1 for the group's first word i.
    const Vec256 x0 = x[Slot], x1 = x[(Slot + 1) & 3], x2 = x[(Slot + 2) & 3], x3 = x[(Slot + 3) & 3];
    Vec256 t =
        _mm256_add_epi32(_mm256_add_epi32(x0, _mm256_alignr_epi8(x3, x2, 4)), sigma0(_mm256_alignr_epi8(x1, x0, 4)));
    // sigma1 of words i-2 and i-1 gives words i and i+1, whose sigma1 then gives i+2 and i+3.
    t = _mm256_add_epi32(t, _mm256_shuffle_epi8(sigma1OfPairs(_mm256_shuffle_epi32(x3, 0xfa)), low));
    t = _mm256_add_epi32(t, _mm256_shuffle_epi8(sigma1OfPairs(_mm256_shuffle_epi32(t, 0x50)), high));
    x[Slot] = t;
    _mm256_store_si256(reinterpret_cast<Vec256*>(out), _mm256_add_epi32(t, broadcast128(k)));
}

// One round, written out because g++ orders these additions badly (and
// forwards W + K from the vector registers word by word). The majority is ((a ^ b) & (b ^ c)) ^ b: x receives
// a ^ b, which is the next round's b ^ c, and y comes in holding this round's
// b ^ c. Sigma0(a) goes to the next round in s0, which adds it to its own a (this
// round's h) before using it, so the sum leaves the path from e to e.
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
        : [b] "r"(b), [e] "r"(e), [f] "r"(f), [g] "r"(g), [wk] "r"(wk), [offset] "i"(offset)
        : "cc", "memory");
}

#define SHA256_AVX2_ROUND(a, b, c, d, e, f, g, h, i, x, y) \
    round(a, b, d, e, f, g, h, s0, x, y, p, 4 * (((i) >> 2) * 8 + ((i)&3)))

// The rounds of one block, sixteen a pass: unrolled further, the code would
// overflow the processor's cache of decoded instructions. For the first block
// (expand) each pass also expands the next four groups of both schedules, so
// that the vector work runs beside the rounds.
HASH_AVX2_TARGET __attribute__((always_inline)) inline void rounds(uint32_t state[8], uint32_t* wk, Vec256 words[4],
                                                                   bool expand) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5], g = state[6],
             h = state[7];
    uint32_t s0 = 0, x = 0, y = b ^ c;
    const uint32_t* k = sha256_round_constants + 16;
    uint32_t* p = wk;
#pragma GCC unroll 1
    for (int pass = 0; pass < 4; ++pass, p += 32, k += 16) {
        const bool more = expand && pass < 3;
        if (more) scheduleGroup<0>(k, words, p + 32);
        SHA256_AVX2_ROUND(a, b, c, d, e, f, g, h, 0, x, y);
        SHA256_AVX2_ROUND(h, a, b, c, d, e, f, g, 1, y, x);
        SHA256_AVX2_ROUND(g, h, a, b, c, d, e, f, 2, x, y);
        SHA256_AVX2_ROUND(f, g, h, a, b, c, d, e, 3, y, x);
        if (more) scheduleGroup<1>(k + 4, words, p + 40);
        SHA256_AVX2_ROUND(e, f, g, h, a, b, c, d, 4, x, y);
        SHA256_AVX2_ROUND(d, e, f, g, h, a, b, c, 5, y, x);
        SHA256_AVX2_ROUND(c, d, e, f, g, h, a, b, 6, x, y);
        SHA256_AVX2_ROUND(b, c, d, e, f, g, h, a, 7, y, x);
        if (more) scheduleGroup<2>(k + 8, words, p + 48);
        SHA256_AVX2_ROUND(a, b, c, d, e, f, g, h, 8, x, y);
        SHA256_AVX2_ROUND(h, a, b, c, d, e, f, g, 9, y, x);
        SHA256_AVX2_ROUND(g, h, a, b, c, d, e, f, 10, x, y);
        SHA256_AVX2_ROUND(f, g, h, a, b, c, d, e, 11, y, x);
        if (more) scheduleGroup<3>(k + 12, words, p + 56);
        SHA256_AVX2_ROUND(e, f, g, h, a, b, c, d, 12, x, y);
        SHA256_AVX2_ROUND(d, e, f, g, h, a, b, c, 13, y, x);
        SHA256_AVX2_ROUND(c, d, e, f, g, h, a, b, 14, x, y);
        SHA256_AVX2_ROUND(b, c, d, e, f, g, h, a, 15, y, x);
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

#undef SHA256_AVX2_ROUND

}  // namespace

HASH_AVX2_TARGET void sha256_transform_avx2(uint32_t h[8], const uint8_t* blocks, size_t blockCount) {
    alignas(32) uint32_t wk[2 * 64];  // both blocks' W + K, wiped below
    while (blockCount) {
        // A lone last block is expanded twice over rather than beside bytes past the end.
        const bool pair = blockCount >= 2;
        Vec256 x[4];
        scheduleStart(blocks, pair ? blocks + 64 : blocks, x, wk);
        for (int second = 0; second <= int(pair); ++second) rounds(h, wk + 4 * second, x, !second);
        blocks += pair ? 128 : 64;
        blockCount -= pair ? 2 : 1;
    }
    secure_wipe(wk, sizeof wk);
}
