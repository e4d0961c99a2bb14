#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/hashes/hash_simd.h"
#include "engine/crypto/hashes/sha512.h"

// SHA-512 on AVX2 and BMI2 (there is no SHA-512 instruction to prefer): the
// schedules of two blocks expanded together, two words of each block per
// register, beside the first block's rounds; then the second block's rounds.
// (Unlike SHA-1 and SHA-256, two blocks at once measured faster here than one
// block on 128-bit registers.)
//
// The rounds are written out sixteen to an asm statement, the schedule's
// instructions placed among them: compiled from one round per statement, g++
// moved the words between registers from round to round and spilled the
// schedule, and with every round unrolled the code outgrew the processor's
// cache of decoded instructions, leaving the decoders as the limit. The
// sixteen rounds run in loops instead. Where the schedule's instructions sit
// in a round mattered by some percent; this order measured best.
namespace {

using namespace hash_simd;

#define SHA512_REG(n) "%[" #n "]"
#define SHA512_YMM(n) "%%ymm" #n

// One round. y comes in holding b ^ c (the majority is ((a ^ b) & (b ^ c)) ^ b,
// and a ^ b goes out in x as the next round's b ^ c), s0 holding Sigma0 of the
// round before's a, which this round adds to its own a before using it: the
// sum stays off the path from e to e. s0 then serves for Sigma1, x and y as
// scratch. W + K comes from off(%[p]); v0 to v3 are vector instructions to
// run beside.
#define SHA512_ROUND(a, b, c, d, e, f, g, h, x, y, off, v0, v1, v2, v3) \
    v0 "addq " SHA512_REG(s0) ", " SHA512_REG(a) "\n\t"                  \
    "addq " off "(%[p]), " SHA512_REG(h) "\n\t"                          \
    "rorx $41, " SHA512_REG(e) ", " SHA512_REG(s0) "\n\t"                \
    "rorx $18, " SHA512_REG(e) ", " SHA512_REG(x) "\n\t"                 \
    "xorq " SHA512_REG(x) ", " SHA512_REG(s0) "\n\t"                     \
    "andn " SHA512_REG(g) ", " SHA512_REG(e) ", " SHA512_REG(x) "\n\t"   \
    "addq " SHA512_REG(x) ", " SHA512_REG(h) "\n\t"                      \
    "rorx $14, " SHA512_REG(e) ", " SHA512_REG(x) "\n\t" v1              \
    "xorq " SHA512_REG(x) ", " SHA512_REG(s0) "\n\t"                     \
    "movq " SHA512_REG(f) ", " SHA512_REG(x) "\n\t"                      \
    "andq " SHA512_REG(e) ", " SHA512_REG(x) "\n\t"                      \
    "addq " SHA512_REG(x) ", " SHA512_REG(h) "\n\t"                      \
    "addq " SHA512_REG(s0) ", " SHA512_REG(h) "\n\t" v2                  \
    "movq " SHA512_REG(a) ", " SHA512_REG(x) "\n\t"                      \
    "rorx $39, " SHA512_REG(a) ", " SHA512_REG(s0) "\n\t"                \
    "xorq " SHA512_REG(b) ", " SHA512_REG(x) "\n\t"                      \
    "addq " SHA512_REG(h) ", " SHA512_REG(d) "\n\t"                      \
    "andq " SHA512_REG(x) ", " SHA512_REG(y) "\n\t"                      \
    "xorq " SHA512_REG(b) ", " SHA512_REG(y) "\n\t"                      \
    "addq " SHA512_REG(y) ", " SHA512_REG(h) "\n\t" v3                   \
    "rorx $34, " SHA512_REG(a) ", " SHA512_REG(y) "\n\t"                 \
    "xorq " SHA512_REG(y) ", " SHA512_REG(s0) "\n\t"                     \
    "rorx $28, " SHA512_REG(a) ", " SHA512_REG(y) "\n\t"                 \
    "xorq " SHA512_REG(y) ", " SHA512_REG(s0) "\n\t"

// One group of both schedules (words i and i + 1 of each block) in eight
// parts of three instructions. The last eight groups are in ymm0 to ymm7, the
// group eight back in slot s, the others in slots s1, s4, s5 and s7 (one,
// four, five and seven on from s); the new group replaces slot s, and its
// W + K goes to woff(%[p]), the constants coming from koff(%[k]).
// sigma0 = rotr 1 ^ rotr 8 ^ shr 7 of words i-15 and i-14, the rotation by 8
// a byte shuffle.
#define SHA512_G0(s, s1, s4, s5, s7, koff, woff) \
    "vpalignr $8, " SHA512_YMM(s) ", " SHA512_YMM(s1) ", %%ymm8\n\t"  \
    "vpalignr $8, " SHA512_YMM(s4) ", " SHA512_YMM(s5) ", %%ymm9\n\t" \
    "vpaddq %%ymm9, " SHA512_YMM(s) ", " SHA512_YMM(s) "\n\t"
#define SHA512_G1(s, s1, s4, s5, s7, koff, woff) \
    "vpsrlq $1, %%ymm8, %%ymm9\n\t"              \
    "vpsllq $63, %%ymm8, %%ymm10\n\t"            \
    "vpshufb %[rotate8], %%ymm8, %%ymm11\n\t"
#define SHA512_G2(s, s1, s4, s5, s7, koff, woff) \
    "vpsrlq $7, %%ymm8, %%ymm8\n\t"              \
    "vpxor %%ymm10, %%ymm9, %%ymm9\n\t"          \
    "vpxor %%ymm11, %%ymm8, %%ymm8\n\t"
// sigma1 = rotr 19 ^ rotr 61 ^ shr 6 of words i-2 and i-1.
#define SHA512_G3(s, s1, s4, s5, s7, koff, woff) \
    "vpxor %%ymm9, %%ymm8, %%ymm8\n\t"                        \
    "vpaddq %%ymm8, " SHA512_YMM(s) ", " SHA512_YMM(s) "\n\t" \
    "vpsrlq $6, " SHA512_YMM(s7) ", %%ymm12\n\t"
#define SHA512_G4(s, s1, s4, s5, s7, koff, woff) \
    "vpsrlq $19, " SHA512_YMM(s7) ", %%ymm13\n\t" \
    "vpsllq $45, " SHA512_YMM(s7) ", %%ymm14\n\t" \
    "vpsllq $3, " SHA512_YMM(s7) ", %%ymm11\n\t"
#define SHA512_G5(s, s1, s4, s5, s7, koff, woff) \
    "vpxor %%ymm13, %%ymm12, %%ymm12\n\t"         \
    "vpsrlq $61, " SHA512_YMM(s7) ", %%ymm13\n\t" \
    "vpxor %%ymm11, %%ymm14, %%ymm14\n\t"
#define SHA512_G6(s, s1, s4, s5, s7, koff, woff) \
    "vpxor %%ymm13, %%ymm12, %%ymm12\n\t"        \
    "vpxor %%ymm14, %%ymm12, %%ymm12\n\t"        \
    "vpaddq %%ymm12, " SHA512_YMM(s) ", " SHA512_YMM(s) "\n\t"
#define SHA512_G7(s, s1, s4, s5, s7, koff, woff) \
    "vbroadcasti128 " koff "(%[k]), %%ymm13\n\t"     \
    "vpaddq %%ymm13, " SHA512_YMM(s) ", %%ymm13\n\t" \
    "vmovdqa %%ymm13, " woff "(%[p])\n\t"

// Group j of the eight that sixteen rounds expand: its slots, then where its
// constants and W + K go (the sixteen rounds' next sixteen, 256 bytes on).
#define SHA512_GROUP_0 0, 1, 4, 5, 7, "0", "256"
#define SHA512_GROUP_1 1, 2, 5, 6, 0, "16", "288"
#define SHA512_GROUP_2 2, 3, 6, 7, 1, "32", "320"
#define SHA512_GROUP_3 3, 4, 7, 0, 2, "48", "352"
#define SHA512_GROUP_4 4, 5, 0, 1, 3, "64", "384"
#define SHA512_GROUP_5 5, 6, 1, 2, 4, "80", "416"
#define SHA512_GROUP_6 6, 7, 2, 3, 5, "96", "448"
#define SHA512_GROUP_7 7, 0, 3, 4, 6, "112", "480"

// The macros below pass lists with commas on as several arguments.
#define SHA512_CALL(m, ...) m(__VA_ARGS__)
#define SHA512_APPLY(m, ...) m(__VA_ARGS__)

// Rounds 2j and 2j + 1 expand group j, half of it beside each.
#define SHA512_FIRST_HALF(...) \
    SHA512_G0(__VA_ARGS__), SHA512_G1(__VA_ARGS__), SHA512_G2(__VA_ARGS__), SHA512_G3(__VA_ARGS__)
#define SHA512_SECOND_HALF(...) \
    SHA512_G4(__VA_ARGS__), SHA512_G5(__VA_ARGS__), SHA512_G6(__VA_ARGS__), SHA512_G7(__VA_ARGS__)
#define SHA512_EXPAND_0(j) SHA512_APPLY(SHA512_FIRST_HALF, SHA512_GROUP_##j)
#define SHA512_EXPAND_1(j) SHA512_APPLY(SHA512_SECOND_HALF, SHA512_GROUP_##j)
#define SHA512_EXPAND(half, j) SHA512_EXPAND_##half(j)
#define SHA512_PLAIN(half, j) "", "", "", ""

// Sixteen rounds, V(half, j) naming the vector work beside them; the words'
// roles rotate instead of the words moving.
#define SHA512_SIXTEEN(V)                                                   \
    SHA512_CALL(SHA512_ROUND, a, b, c, d, e, f, g, h, x, y, "0", V(0, 0))   \
    SHA512_CALL(SHA512_ROUND, h, a, b, c, d, e, f, g, y, x, "8", V(1, 0))   \
    SHA512_CALL(SHA512_ROUND, g, h, a, b, c, d, e, f, x, y, "32", V(0, 1))  \
    SHA512_CALL(SHA512_ROUND, f, g, h, a, b, c, d, e, y, x, "40", V(1, 1))  \
    SHA512_CALL(SHA512_ROUND, e, f, g, h, a, b, c, d, x, y, "64", V(0, 2))  \
    SHA512_CALL(SHA512_ROUND, d, e, f, g, h, a, b, c, y, x, "72", V(1, 2))  \
    SHA512_CALL(SHA512_ROUND, c, d, e, f, g, h, a, b, x, y, "96", V(0, 3))  \
    SHA512_CALL(SHA512_ROUND, b, c, d, e, f, g, h, a, y, x, "104", V(1, 3)) \
    SHA512_CALL(SHA512_ROUND, a, b, c, d, e, f, g, h, x, y, "128", V(0, 4)) \
    SHA512_CALL(SHA512_ROUND, h, a, b, c, d, e, f, g, y, x, "136", V(1, 4)) \
    SHA512_CALL(SHA512_ROUND, g, h, a, b, c, d, e, f, x, y, "160", V(0, 5)) \
    SHA512_CALL(SHA512_ROUND, f, g, h, a, b, c, d, e, y, x, "168", V(1, 5)) \
    SHA512_CALL(SHA512_ROUND, e, f, g, h, a, b, c, d, x, y, "192", V(0, 6)) \
    SHA512_CALL(SHA512_ROUND, d, e, f, g, h, a, b, c, y, x, "200", V(1, 6)) \
    SHA512_CALL(SHA512_ROUND, c, d, e, f, g, h, a, b, x, y, "224", V(0, 7)) \
    SHA512_CALL(SHA512_ROUND, b, c, d, e, f, g, h, a, y, x, "232", V(1, 7))

// The eight words, with what one round hands the next (see SHA512_ROUND).
struct Words {
    uint64_t a, b, c, d, e, f, g, h, s0, y;
};

// Sixteen rounds on the W + K of one block at p (a block's groups of two
// words 32 bytes apart).
HASH_AVX2_TARGET __attribute__((always_inline)) inline void sixteen(Words& w, const uint64_t* p) {
    uint64_t x;
    asm(SHA512_SIXTEEN(SHA512_PLAIN)
        : [a] "+r"(w.a), [b] "+r"(w.b), [c] "+r"(w.c), [d] "+r"(w.d), [e] "+r"(w.e), [f] "+r"(w.f), [g] "+r"(w.g),
          [h] "+r"(w.h), [s0] "+r"(w.s0), [y] "+r"(w.y), [x] "=&r"(x)
        : [p] "r"(p), "m"(*reinterpret_cast<const uint64_t(*)[32]>(p))
        : "cc");
}

// Rounds 0 to 63 of the first block, each sixteen of them expanding the next
// eight groups of both schedules: groups 8 to 39 from the first eight, which
// follow both blocks' W + K in wk, their W + K to wk. One statement, so that
// the schedule's last eight groups stay in registers throughout; it keeps the
// end of the constants in xmm15 rather than in one more general register,
// which debug builds do not have to spare.
HASH_AVX2_TARGET __attribute__((always_inline)) inline void sixtyFourExpanding(Words& w, uint64_t* wk) {
    alignas(32) static const uint8_t rotate8[32] = {1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,
                                                    1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8};
    uint64_t x;
    uint64_t* p = wk;
    const uint64_t* k = sha512_round_constants + 16;
    asm("vmovdqa 1280(%[p]), %%ymm0\n\t"
        "vmovdqa 1312(%[p]), %%ymm1\n\t"
        "vmovdqa 1344(%[p]), %%ymm2\n\t"
        "vmovdqa 1376(%[p]), %%ymm3\n\t"
        "vmovdqa 1408(%[p]), %%ymm4\n\t"
        "vmovdqa 1440(%[p]), %%ymm5\n\t"
        "vmovdqa 1472(%[p]), %%ymm6\n\t"
        "vmovdqa 1504(%[p]), %%ymm7\n\t"
        "leaq 512(%[k]), %[x]\n\t"
        "vmovq %[x], %%xmm15\n\t"
        "1:\n\t" SHA512_SIXTEEN(SHA512_EXPAND)
        "addq $256, %[p]\n\t"
        "addq $128, %[k]\n\t"
        "vmovq %%xmm15, %[x]\n\t"
        "cmpq %[x], %[k]\n\t"
        "jne 1b"
        : [a] "+r"(w.a), [b] "+r"(w.b), [c] "+r"(w.c), [d] "+r"(w.d), [e] "+r"(w.e), [f] "+r"(w.f), [g] "+r"(w.g),
          [h] "+r"(w.h), [s0] "+r"(w.s0), [y] "+r"(w.y), [x] "=&r"(x), [p] "+r"(p), [k] "+r"(k)
        : [rotate8] "m"(rotate8)
        : "cc", "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
          "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

#undef SHA512_SIXTEEN
#undef SHA512_PLAIN
#undef SHA512_EXPAND
#undef SHA512_EXPAND_1
#undef SHA512_EXPAND_0
#undef SHA512_SECOND_HALF
#undef SHA512_FIRST_HALF
#undef SHA512_APPLY
#undef SHA512_CALL
#undef SHA512_GROUP_7
#undef SHA512_GROUP_6
#undef SHA512_GROUP_5
#undef SHA512_GROUP_4
#undef SHA512_GROUP_3
#undef SHA512_GROUP_2
#undef SHA512_GROUP_1
#undef SHA512_GROUP_0
#undef SHA512_G7
#undef SHA512_G6
#undef SHA512_G5
#undef SHA512_G4
#undef SHA512_G3
#undef SHA512_G2
#undef SHA512_G1
#undef SHA512_G0
#undef SHA512_ROUND
#undef SHA512_YMM
#undef SHA512_REG

}  // namespace

// The eight words stay in registers from block to block (as the chaining
// values in memory are added back).
HASH_AVX2_TARGET void sha512_transform_avx2(uint64_t state[8], const uint8_t* blocks, size_t blockCount) {
    // Both blocks' W + K, then their first eight groups of words; wiped below.
    alignas(32) uint64_t wk[2 * 80 + 32];
    uint64_t* const v = wk + 2 * 80;
    const Vec256 byteSwap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1,
                                             0, 15, 14, 13, 12, 11, 10, 9, 8);
    Words w{state[0], state[1], state[2], state[3], state[4], state[5], state[6], state[7], 0, 0};
    while (blockCount) {
        // A lone last block is expanded twice over rather than beside bytes past the end.
        const bool pair = blockCount >= 2;
        const uint8_t* second = pair ? blocks + 128 : blocks;
        for (int g = 0; g < 8; ++g) {
            const Vec256 x = loadPair(blocks + 16 * g, second + 16 * g, byteSwap);
            _mm256_store_si256(reinterpret_cast<Vec256*>(v + 4 * g), x);
            _mm256_store_si256(reinterpret_cast<Vec256*>(wk + 4 * g),
                               _mm256_add_epi64(x, broadcast128(sha512_round_constants + 2 * g)));
        }
        for (int block = 0; block < (pair ? 2 : 1); ++block) {
            w.s0 = 0;
            w.y = w.b ^ w.c;
            const uint64_t* p = wk + 2 * block;
            int passes = 5;
            if (block == 0) {
                sixtyFourExpanding(w, wk);
                p += 4 * 32;
                passes = 1;
            }
#pragma GCC unroll 1
            for (int pass = 0; pass < passes; ++pass, p += 32) sixteen(w, p);
            w.a = state[0] += w.a + w.s0;
            w.b = state[1] += w.b;
            w.c = state[2] += w.c;
            w.d = state[3] += w.d;
            w.e = state[4] += w.e;
            w.f = state[5] += w.f;
            w.g = state[6] += w.g;
            w.h = state[7] += w.h;
        }
        blocks += pair ? 256 : 128;
        blockCount -= pair ? 2 : 1;
    }
    secure_wipe(wk, sizeof wk);
}
