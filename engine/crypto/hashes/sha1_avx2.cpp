#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/hashes/hash_simd.h"
#include "engine/crypto/hashes/sha1.h"

// SHA-1 for processors with AVX2 and BMI2 but without the SHA extensions,
// laid out as SHA-256 in sha256_avx2.cpp: the rounds on general registers, the
// schedule four words at a time in 128-bit registers beside them.
namespace {

constexpr uint32_t kRound[4] = {0x5a827999u, 0x6ed9eba1u, 0x8f1bbcdcu, 0xca62c1d6u};

using Vec = __m128i;

template <int N>
HASH_AVX2_TARGET inline Vec rotl(Vec x) {
    return _mm_or_si128(_mm_slli_epi32(x, N), _mm_srli_epi32(x, 32 - N));
}

// W + K: group g of four words at wk[4g]. x keeps the last eight groups of words.
HASH_AVX2_TARGET __attribute__((always_inline)) inline void scheduleStart(const uint8_t* block, Vec x[8],
                                                                          uint32_t* wk) {
    const Vec byteSwap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    const Vec k = _mm_set1_epi32(static_cast<int>(kRound[0]));
    for (int g = 0; g < 4; ++g) {
        x[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const Vec*>(block + 16 * g)), byteSwap);
        _mm_store_si128(reinterpret_cast<Vec*>(wk + 4 * g), _mm_add_epi32(x[g], k));
    }
}

// Group G (4 to 19) from those before it.
template <int G>
HASH_AVX2_TARGET __attribute__((always_inline)) inline void scheduleGroup(Vec x[8], uint32_t* wk) {
    auto at = [x](int g) -> Vec& { return x[g & 7]; };
    Vec w;
    if constexpr (G < 8) {
        // w[i] = rotl1(w[i-3] ^ w[i-8] ^ w[i-14] ^ w[i-16]): the last word of
        // the group needs the first, so it is taken as zero and corrected.
        const Vec t = _mm_xor_si128(_mm_xor_si128(_mm_srli_si128(at(G - 1), 4), at(G - 2)),
                                    _mm_xor_si128(_mm_alignr_epi8(at(G - 3), at(G - 4), 8), at(G - 4)));
        w = _mm_xor_si128(rotl<1>(t), _mm_slli_si128(rotl<2>(t), 12));
    } else {
        // From word 32 on the same recurrence reads w[i] =
        // rotl2(w[i-6] ^ w[i-16] ^ w[i-28] ^ w[i-32]), free of the group's own words.
        w = rotl<2>(_mm_xor_si128(_mm_xor_si128(_mm_alignr_epi8(at(G - 1), at(G - 2), 8), at(G - 4)),
                                  _mm_xor_si128(at(G - 7), at(G - 8))));
    }
    at(G) = w;
    _mm_store_si128(reinterpret_cast<Vec*>(wk + 4 * G),
                    _mm_add_epi32(w, _mm_set1_epi32(static_cast<int>(kRound[G / 5]))));
}

template <int G>
HASH_AVX2_TARGET __attribute__((always_inline)) inline void maybeSchedule(Vec x[8], uint32_t* wk) {
    if constexpr (G < 20) scheduleGroup<G>(x, wk);
}

// The rounds, written out so that W + K is read from memory (g++ would
// forward it from the vector registers word by word) and the additions into
// e come in an order that keeps a's rotation last.
HASH_AVX2_TARGET __attribute__((always_inline)) inline void roundChoose(uint32_t a, uint32_t& b, uint32_t c, uint32_t d,
                                                                        uint32_t& e, const uint32_t& wk) {
    uint32_t t;
    asm("addl %[wk], %[e]\n\t"
        "andn %[d], %[b], %[t]\n\t"
        "addl %[t], %[e]\n\t"
        "movl %[c], %[t]\n\t"
        "andl %[b], %[t]\n\t"
        "addl %[t], %[e]\n\t"
        "rorx $27, %[a], %[t]\n\t"
        "rorx $2, %[b], %[b]\n\t"
        "addl %[t], %[e]"
        : [b] "+r"(b), [e] "+r"(e), [t] "=&r"(t)
        : [a] "r"(a), [c] "r"(c), [d] "r"(d), [wk] "m"(wk)
        : "cc");
}

HASH_AVX2_TARGET __attribute__((always_inline)) inline void roundParity(uint32_t a, uint32_t& b, uint32_t c, uint32_t d,
                                                                        uint32_t& e, const uint32_t& wk) {
    uint32_t t;
    asm("addl %[wk], %[e]\n\t"
        "movl %[c], %[t]\n\t"
        "xorl %[d], %[t]\n\t"
        "xorl %[b], %[t]\n\t"
        "addl %[t], %[e]\n\t"
        "rorx $27, %[a], %[t]\n\t"
        "rorx $2, %[b], %[b]\n\t"
        "addl %[t], %[e]"
        : [b] "+r"(b), [e] "+r"(e), [t] "=&r"(t)
        : [a] "r"(a), [c] "r"(c), [d] "r"(d), [wk] "m"(wk)
        : "cc");
}

// The majority as (b & c) + (d & (b ^ c)), two parts without common bits.
HASH_AVX2_TARGET __attribute__((always_inline)) inline void roundMajority(uint32_t a, uint32_t& b, uint32_t c,
                                                                          uint32_t d, uint32_t& e, const uint32_t& wk) {
    uint32_t t;
    asm("addl %[wk], %[e]\n\t"
        "movl %[c], %[t]\n\t"
        "andl %[b], %[t]\n\t"
        "addl %[t], %[e]\n\t"
        "movl %[c], %[t]\n\t"
        "xorl %[b], %[t]\n\t"
        "andl %[d], %[t]\n\t"
        "addl %[t], %[e]\n\t"
        "rorx $27, %[a], %[t]\n\t"
        "rorx $2, %[b], %[b]\n\t"
        "addl %[t], %[e]"
        : [b] "+r"(b), [e] "+r"(e), [t] "=&r"(t)
        : [a] "r"(a), [c] "r"(c), [d] "r"(d), [wk] "m"(wk)
        : "cc");
}

#define SHA1_AVX2_WK(i) wk[(i)]

// Five rounds bring the words back to their roles; each five expand one
// group first, up to four groups ahead of its first use.
#define SHA1_AVX2_FIVE(round, i)                     \
    do {                                             \
        maybeSchedule<(i) / 5 + 4>(words, wk);       \
        round(a, b, c, d, e, SHA1_AVX2_WK(i));       \
        round(e, a, b, c, d, SHA1_AVX2_WK((i) + 1)); \
        round(d, e, a, b, c, SHA1_AVX2_WK((i) + 2)); \
        round(c, d, e, a, b, SHA1_AVX2_WK((i) + 3)); \
        round(b, c, d, e, a, SHA1_AVX2_WK((i) + 4)); \
    } while (0)

#define SHA1_AVX2_TWENTY(round, i)       \
    do {                                 \
        SHA1_AVX2_FIVE(round, (i));      \
        SHA1_AVX2_FIVE(round, (i) + 5);  \
        SHA1_AVX2_FIVE(round, (i) + 10); \
        SHA1_AVX2_FIVE(round, (i) + 15); \
    } while (0)

}  // namespace

// The five words stay in registers from block to block (as the chaining
// values in memory are added back).
HASH_AVX2_TARGET void sha1_transform_avx2(uint32_t state[5], const uint8_t* blocks, size_t blockCount) {
    alignas(16) uint32_t wk[80];  // W + K, wiped below
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (; blockCount; --blockCount, blocks += 64) {
        Vec words[8];
        scheduleStart(blocks, words, wk);
        SHA1_AVX2_TWENTY(roundChoose, 0);
        SHA1_AVX2_TWENTY(roundParity, 20);
        SHA1_AVX2_TWENTY(roundMajority, 40);
        SHA1_AVX2_TWENTY(roundParity, 60);
        a = state[0] += a;
        b = state[1] += b;
        c = state[2] += c;
        d = state[3] += d;
        e = state[4] += e;
    }
    secure_wipe(wk, sizeof wk);
}

#undef SHA1_AVX2_TWENTY
#undef SHA1_AVX2_FIVE
#undef SHA1_AVX2_WK
