// Camellia over 32 blocks at a time with AVX2. The blocks are byte-sliced:
// register j holds byte j of 16 blocks in each 128-bit lane, so the round
// function's byte permutation P is plain register XORs and a subkey byte is a
// broadcast. The S-boxes go through AES-NI: Camellia's s1 is affine-equivalent
// to AES's SubBytes (both are inversion in GF(2^8) between affine maps), so
// s1(x) = post(SubBytes(pre(x))) with pre and post affine, each two nibble
// lookups. s2 and s3 rotate the output (folded into post), s4 rotates the
// input (folded into pre). aesenclast with a zero key is SubBytes after
// ShiftRows; one shuffle undoes the row shift.
#include <immintrin.h>

#include <cstring>

#include "engine/crypto/base/byte_order.h"
#include "engine/crypto/base/cpu_features.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/ciphers/block128/camellia_core.h"

#define CAMELLIA_AVX2 __attribute__((target("avx2,aes")))

namespace {

// Affine maps as (low nibble, high nibble) lookups; the low table carries the constant.
alignas(16) constexpr uint8_t kPre1[2][16] = {
    {0x08, 0x09, 0x11, 0x10, 0xb9, 0xb8, 0xa0, 0xa1, 0xa3, 0xa2, 0xba, 0xbb, 0x12, 0x13, 0x0b, 0x0a},
    {0x00, 0xa7, 0x93, 0x34, 0x61, 0xc6, 0xf2, 0x55, 0xd9, 0x7e, 0x4a, 0xed, 0xb8, 0x1f, 0x2b, 0x8c}};
alignas(16) constexpr uint8_t kPre4[2][16] = {
    {0x08, 0x11, 0xb9, 0xa0, 0xa3, 0xba, 0x12, 0x0b, 0xaf, 0xb6, 0x1e, 0x07, 0x04, 0x1d, 0xb5, 0xac},
    {0x00, 0x93, 0x61, 0xf2, 0xd9, 0x4a, 0xb8, 0x2b, 0x01, 0x92, 0x60, 0xf3, 0xd8, 0x4b, 0xb9, 0x2a}};
alignas(16) constexpr uint8_t kPost1[2][16] = {
    {0x11, 0x82, 0x84, 0x17, 0x3e, 0xad, 0xab, 0x38, 0x71, 0xe2, 0xe4, 0x77, 0x5e, 0xcd, 0xcb, 0x58},
    {0x00, 0xb8, 0xd9, 0x61, 0xa0, 0x18, 0x79, 0xc1, 0xa8, 0x10, 0x71, 0xc9, 0x08, 0xb0, 0xd1, 0x69}};
alignas(16) constexpr uint8_t kPost2[2][16] = {
    {0x22, 0x05, 0x09, 0x2e, 0x7c, 0x5b, 0x57, 0x70, 0xe2, 0xc5, 0xc9, 0xee, 0xbc, 0x9b, 0x97, 0xb0},
    {0x00, 0x71, 0xb3, 0xc2, 0x41, 0x30, 0xf2, 0x83, 0x51, 0x20, 0xe2, 0x93, 0x10, 0x61, 0xa3, 0xd2}};
alignas(16) constexpr uint8_t kPost3[2][16] = {
    {0x88, 0x41, 0x42, 0x8b, 0x1f, 0xd6, 0xd5, 0x1c, 0xb8, 0x71, 0x72, 0xbb, 0x2f, 0xe6, 0xe5, 0x2c},
    {0x00, 0x5c, 0xec, 0xb0, 0x50, 0x0c, 0xbc, 0xe0, 0x54, 0x08, 0xb8, 0xe4, 0x04, 0x58, 0xe8, 0xb4}};
// InvShiftRows as a byte shuffle.
alignas(16) constexpr uint8_t kInvShiftRows[16] = {0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3};

constexpr int kSlots = 34;  // kw1-kw4, k1-k24, ke1-ke6, as in camellia_key
constexpr int kBatch = 32;

struct Filter {
    __m256i lo, hi;
};

struct Constants {
    __m256i nibble, one, invShiftRows;
    Filter pre1, pre4, post1, post2, post3;
};

CAMELLIA_AVX2 inline __m256i lanes(const uint8_t* table) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table)));
}

CAMELLIA_AVX2 inline Filter filter(const uint8_t (&t)[2][16]) { return {lanes(t[0]), lanes(t[1])}; }

CAMELLIA_AVX2 inline Constants constants() {
    return {_mm256_set1_epi8(0x0f), _mm256_set1_epi8(0x01), lanes(kInvShiftRows), filter(kPre1),
            filter(kPre4),          filter(kPost1),         filter(kPost2),       filter(kPost3)};
}

CAMELLIA_AVX2 inline __m256i affine(__m256i x, const Filter& f, __m256i nibble) {
    return _mm256_xor_si256(_mm256_shuffle_epi8(f.lo, _mm256_and_si256(x, nibble)),
                            _mm256_shuffle_epi8(f.hi, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble)));
}

CAMELLIA_AVX2 inline __m256i sbox(__m256i x, const Filter& pre, const Filter& post, const Constants& c) {
    x = affine(x, pre, c.nibble);
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_aesenclast_si128(_mm256_castsi256_si128(x), zero);
    const __m128i hi = _mm_aesenclast_si128(_mm256_extracti128_si256(x, 1), zero);
    x = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    return affine(_mm256_shuffle_epi8(x, c.invShiftRows), post, c.nibble);
}

// Subkeys arrive with every byte already broadcast: 8 registers per 64-bit subkey.
using KeyBytes = const __m256i*;

CAMELLIA_AVX2 inline __m256i keyByte(KeyBytes kb, int j) { return kb[j]; }

// b ^= F(a) under the subkey bytes kb.
CAMELLIA_AVX2 inline void roundF(const __m256i* a, __m256i* b, KeyBytes kb, const Constants& c) {
    const __m256i t1 = sbox(_mm256_xor_si256(a[0], keyByte(kb, 0)), c.pre1, c.post1, c);
    const __m256i t2 = sbox(_mm256_xor_si256(a[1], keyByte(kb, 1)), c.pre1, c.post2, c);
    const __m256i t3 = sbox(_mm256_xor_si256(a[2], keyByte(kb, 2)), c.pre1, c.post3, c);
    const __m256i t4 = sbox(_mm256_xor_si256(a[3], keyByte(kb, 3)), c.pre4, c.post1, c);
    const __m256i t5 = sbox(_mm256_xor_si256(a[4], keyByte(kb, 4)), c.pre1, c.post2, c);
    const __m256i t6 = sbox(_mm256_xor_si256(a[5], keyByte(kb, 5)), c.pre1, c.post3, c);
    const __m256i t7 = sbox(_mm256_xor_si256(a[6], keyByte(kb, 6)), c.pre4, c.post1, c);
    const __m256i t8 = sbox(_mm256_xor_si256(a[7], keyByte(kb, 7)), c.pre1, c.post1, c);
    // P, sharing the partial sums its rows have in common.
    const __m256i t12 = _mm256_xor_si256(t1, t2), t34 = _mm256_xor_si256(t3, t4), t56 = _mm256_xor_si256(t5, t6),
                  t78 = _mm256_xor_si256(t7, t8);
    const __m256i t1278 = _mm256_xor_si256(t12, t78), t3456 = _mm256_xor_si256(t34, t56);
    b[0] = _mm256_xor_si256(b[0], _mm256_xor_si256(_mm256_xor_si256(t1, t34), _mm256_xor_si256(t6, t78)));
    b[1] = _mm256_xor_si256(b[1], _mm256_xor_si256(_mm256_xor_si256(t12, t4), _mm256_xor_si256(t5, t78)));
    b[2] = _mm256_xor_si256(b[2], _mm256_xor_si256(_mm256_xor_si256(t12, t3), _mm256_xor_si256(t56, t8)));
    b[3] = _mm256_xor_si256(b[3], _mm256_xor_si256(_mm256_xor_si256(t2, t3456), t7));
    b[4] = _mm256_xor_si256(b[4], _mm256_xor_si256(t1278, t6));
    b[5] = _mm256_xor_si256(b[5], _mm256_xor_si256(_mm256_xor_si256(t2, t3), _mm256_xor_si256(t5, t78)));
    b[6] = _mm256_xor_si256(b[6], _mm256_xor_si256(t3456, t8));
    b[7] = _mm256_xor_si256(b[7], _mm256_xor_si256(_mm256_xor_si256(t1, t4), _mm256_xor_si256(t56, t7)));
}

// (t << 1) | (next >> 7) per byte: one byte of a 32-bit rotation by one.
CAMELLIA_AVX2 inline __m256i rotByte(__m256i t, __m256i next, __m256i one) {
    return _mm256_or_si256(_mm256_add_epi8(t, t), _mm256_and_si256(_mm256_srli_epi16(next, 7), one));
}

// x2 ^= rotl32(x1 & k1, 1) over the big-endian bytes x[0..3] (x1) and x[4..7] (x2).
CAMELLIA_AVX2 inline void rotatedAnd(__m256i* x, KeyBytes kb, __m256i one) {
    __m256i t[4];
    for (int j = 0; j < 4; ++j) t[j] = _mm256_and_si256(x[j], keyByte(kb, j));
    for (int j = 0; j < 4; ++j) x[4 + j] = _mm256_xor_si256(x[4 + j], rotByte(t[j], t[(j + 1) & 3], one));
}

// x1 ^= x2 | k2.
CAMELLIA_AVX2 inline void orIn(__m256i* x, KeyBytes kb) {
    for (int j = 0; j < 4; ++j) x[j] = _mm256_xor_si256(x[j], _mm256_or_si256(x[4 + j], keyByte(kb, 4 + j)));
}

CAMELLIA_AVX2 inline void whiten(__m256i* x, KeyBytes kb) {
    for (int j = 0; j < 8; ++j) x[j] = _mm256_xor_si256(x[j], keyByte(kb, j));
}

// A 16x16 byte transpose within each lane: every unpack stage rotates the
// (register, byte) index bits by one, so four stages swap them.
CAMELLIA_AVX2 inline void transpose(__m256i* r) {
    for (int stage = 0; stage < 4; ++stage) {
        __m256i n[16];
        for (int i = 0; i < 8; ++i) {
            n[2 * i] = _mm256_unpacklo_epi8(r[i], r[i + 8]);
            n[2 * i + 1] = _mm256_unpackhi_epi8(r[i], r[i + 8]);
        }
        for (int i = 0; i < 16; ++i) r[i] = n[i];
    }
}

// Blocks i and 16 + i share register i before the transpose.
CAMELLIA_AVX2 inline __m256i loadPair(const uint8_t* p, int i) {
    return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 16 * (16 + i)),
                               reinterpret_cast<const __m128i*>(p + 16 * i));
}

// kb: the subkey bytes in big-endian order, broadcast, 8 per slot.
CAMELLIA_AVX2 void crypt32(KeyBytes kb, bool longRounds, const uint8_t* tweaks, const uint8_t* in, uint8_t* out) {
    const Constants c = constants();
    __m256i r[16];
    for (int i = 0; i < 16; ++i) {
        r[i] = loadPair(in, i);
        if (tweaks) r[i] = _mm256_xor_si256(r[i], loadPair(tweaks, i));
    }
    transpose(r);
    __m256i* d1 = r;
    __m256i* d2 = r + 8;
    whiten(d1, kb + 8 * 0);
    whiten(d2, kb + 8 * 1);
    KeyBytes roundKeys = kb + 8 * 4;
    KeyBytes layerKeys = kb + 8 * 28;
    const int groups = longRounds ? 4 : 3;
    for (int g = 0; g < groups; ++g) {
        if (g > 0) {
            KeyBytes k1 = layerKeys + 16 * (g - 1);
            KeyBytes k2 = k1 + 8;
            rotatedAnd(d1, k1, c.one);  // FL
            orIn(d1, k1);
            orIn(d2, k2);  // FL^-1
            rotatedAnd(d2, k2, c.one);
        }
        for (int round = 0; round < 6; round += 2) {
            roundF(d1, d2, roundKeys + 8 * (6 * g + round), c);
            roundF(d2, d1, roundKeys + 8 * (6 * g + round + 1), c);
        }
    }
    // The halves swap on the way out.
    __m256i o[16];
    for (int j = 0; j < 8; ++j) {
        o[j] = _mm256_xor_si256(d2[j], keyByte(kb + 8 * 2, j));
        o[8 + j] = _mm256_xor_si256(d1[j], keyByte(kb + 8 * 3, j));
    }
    transpose(o);
    for (int i = 0; i < 16; ++i) {
        if (tweaks) o[i] = _mm256_xor_si256(o[i], loadPair(tweaks, i));
        _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(out + 16 * (16 + i)), reinterpret_cast<__m128i*>(out + 16 * i),
                             o[i]);
    }
}

CAMELLIA_AVX2 void broadcastKeys(const uint64_t* s, __m256i* kb) {
    for (int i = 0; i < kSlots; ++i)
        for (int j = 0; j < 8; ++j) kb[8 * i + j] = _mm256_set1_epi8(char(s[i] >> (56 - 8 * j)));
}

}  // namespace

bool camellia_avx2_available() noexcept { return cpuHasAvx2() && cpuHasAesNi(); }

CAMELLIA_AVX2 void camellia_avx2_crypt_blocks(const camellia_key* record, const uint8_t* tweaks, const uint8_t* in,
                                              uint8_t* out, size_t blocks, bool decrypt) {
    const uint64_t* s = decrypt ? record->dec : record->enc;
    __m256i kb[8 * kSlots];
    broadcastKeys(s, kb);
    const bool longRounds = record->longRounds != 0;
    size_t i = 0;
    for (; i + kBatch <= blocks; i += kBatch)
        crypt32(kb, longRounds, tweaks ? tweaks + 16 * i : nullptr, in + 16 * i, out + 16 * i);
    const size_t rest = blocks - i;
    if (rest >= kCamelliaWideFrom) {
        // A short batch padded through the wide code costs less than the blocks in fours.
        uint8_t work[16 * kBatch] = {}, workTweaks[16 * kBatch] = {};
        std::memcpy(work, in + 16 * i, 16 * rest);
        if (tweaks) std::memcpy(workTweaks, tweaks + 16 * i, 16 * rest);
        crypt32(kb, longRounds, tweaks ? workTweaks : nullptr, work, work);
        std::memcpy(out + 16 * i, work, 16 * rest);
        secure_wipe(work, sizeof work);
        secure_wipe(workTweaks, sizeof workTweaks);
    } else if (rest > 0) {
        camellia_portable_crypt_blocks(record, tweaks ? tweaks + 16 * i : nullptr, in + 16 * i, out + 16 * i, rest,
                                       decrypt);
    }
    secure_wipe(kb, sizeof kb);
}
