#pragma once

// The byte-sliced Camellia kernel, shared by the AVX2 (32 blocks, two
// 128-bit lanes) and the AES-NI (16 blocks, one register) paths. Blocks are
// byte-sliced: register j holds byte j of 16 blocks in each 128-bit lane, so
// the round function's byte permutation P is plain register XORs and a subkey
// byte is a broadcast. The S-boxes go through AES-NI: Camellia's s1 is
// affine-equivalent to AES's SubBytes (both are inversion in GF(2^8) between
// affine maps), so s1(x) = post(SubBytes(pre(x))) with pre and post affine,
// each two nibble lookups. s2 and s3 rotate the output (folded into post), s4
// rotates the input (folded into pre). The round's subkey byte is folded into
// the low-nibble table of pre, so each round has its own tables, which the key
// schedule makes once (camellia_filters.h).
//
// aesenclast with a zero key is SubBytes after ShiftRows, which moves the
// blocks within each slice; aesdeclast is InvSubBytes (as affine-equivalent)
// after InvShiftRows, which moves them back. The rounds alternate the two, so
// the right half stays in ShiftRows order and the left half in plain order
// without a shuffle per S-box: two shuffles per right-half slice, on the way
// in and out, replace eight per round.
//
// The including file defines CAMELLIA_TARGET (the target attribute of its
// path), CAMELLIA_WIDE (1 for 256-bit registers), CAMELLIA_VAES (1 for one
// 256-bit aesenclast in place of one per lane) and CAMELLIA_GFNI (1 for GFNI
// S-boxes on 256-bit registers), after its own includes:
// everything here has internal linkage, compiled for that path only.

namespace {

using namespace camellia_filters;

// The helpers only run fast inlined and unrolled, with the slices in
// registers; left to itself the compiler copies arrays through memory.
#define CAMELLIA_INLINE inline __attribute__((always_inline))

#if CAMELLIA_GFNI
// With GFNI each S-box is two instructions: gf2p8affineqb applies pre, and
// gf2p8affineinvqb inverts in GF(2^8) (the AES field) and applies AES's
// affine map followed by post. The maps come from camellia_filters.h's tables:
// row i of a matrix (byte 7 - i of its word) says which input bits make
// output bit i.
struct Affine {
    uint64_t matrix;
    uint8_t constant;
};

template <class Map>
constexpr Affine affineOf(Map map) {
    const uint8_t constant = map(0);
    uint64_t matrix = 0;
    for (int i = 0; i < 8; ++i) {
        uint64_t row = 0;
        for (int j = 0; j < 8; ++j) row |= uint64_t(((map(uint8_t(1 << j)) ^ constant) >> i) & 1) << j;
        matrix |= row << (8 * (7 - i));
    }
    return {matrix, constant};
}

constexpr Affine kGfPre1 = affineOf([](uint8_t x) { return nibbleMap(kPre1, x); });
constexpr Affine kGfPre4 = affineOf([](uint8_t x) { return nibbleMap(kPre4, x); });
constexpr Affine kGfPost1 = affineOf([](uint8_t z) { return nibbleMap(kPost1, aesAffine(z)); });
constexpr Affine kGfPost2 = affineOf([](uint8_t z) { return nibbleMap(kPost2, aesAffine(z)); });
constexpr Affine kGfPost3 = affineOf([](uint8_t z) { return nibbleMap(kPost3, aesAffine(z)); });
#endif

#if CAMELLIA_WIDE
using Vec = __m256i;
constexpr int kBatch = 32;

CAMELLIA_TARGET inline Vec vxor(Vec a, Vec b) { return _mm256_xor_si256(a, b); }
CAMELLIA_TARGET inline Vec vand(Vec a, Vec b) { return _mm256_and_si256(a, b); }
CAMELLIA_TARGET inline Vec vor(Vec a, Vec b) { return _mm256_or_si256(a, b); }
CAMELLIA_TARGET inline Vec vadd8(Vec a, Vec b) { return _mm256_add_epi8(a, b); }
CAMELLIA_TARGET inline Vec vshr4(Vec a) { return _mm256_srli_epi16(a, 4); }
CAMELLIA_TARGET inline Vec vshr7(Vec a) { return _mm256_srli_epi16(a, 7); }
CAMELLIA_TARGET inline Vec vshuffle(Vec table, Vec index) { return _mm256_shuffle_epi8(table, index); }
CAMELLIA_TARGET inline Vec vbroadcast(uint8_t b) { return _mm256_set1_epi8(char(b)); }
CAMELLIA_TARGET inline Vec vunpacklo(Vec a, Vec b) { return _mm256_unpacklo_epi8(a, b); }
CAMELLIA_TARGET inline Vec vunpackhi(Vec a, Vec b) { return _mm256_unpackhi_epi8(a, b); }
CAMELLIA_TARGET inline Vec vtable(const uint8_t* t) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
}
#if CAMELLIA_VAES
CAMELLIA_TARGET inline Vec shiftedSubBytes(Vec x) { return _mm256_aesenclast_epi128(x, _mm256_setzero_si256()); }
CAMELLIA_TARGET inline Vec unshiftedInvSubBytes(Vec x) { return _mm256_aesdeclast_epi128(x, _mm256_setzero_si256()); }
#else
// The AES instructions have no 256-bit form without VAES: one per lane.
CAMELLIA_TARGET inline Vec shiftedSubBytes(Vec x) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_aesenclast_si128(_mm256_castsi256_si128(x), zero);
    const __m128i hi = _mm_aesenclast_si128(_mm256_extracti128_si256(x, 1), zero);
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}
CAMELLIA_TARGET inline Vec unshiftedInvSubBytes(Vec x) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_aesdeclast_si128(_mm256_castsi256_si128(x), zero);
    const __m128i hi = _mm_aesdeclast_si128(_mm256_extracti128_si256(x, 1), zero);
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}
#endif
// Blocks i and 16 + i share register i before the transpose.
CAMELLIA_TARGET inline Vec loadBlocks(const uint8_t* p, int i) {
    return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 16 * (16 + i)),
                               reinterpret_cast<const __m128i*>(p + 16 * i));
}
CAMELLIA_TARGET inline void storeBlocks(uint8_t* p, int i, Vec v) {
    _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(p + 16 * (16 + i)), reinterpret_cast<__m128i*>(p + 16 * i), v);
}
#else
using Vec = __m128i;
constexpr int kBatch = 16;

CAMELLIA_TARGET inline Vec vxor(Vec a, Vec b) { return _mm_xor_si128(a, b); }
CAMELLIA_TARGET inline Vec vand(Vec a, Vec b) { return _mm_and_si128(a, b); }
CAMELLIA_TARGET inline Vec vor(Vec a, Vec b) { return _mm_or_si128(a, b); }
CAMELLIA_TARGET inline Vec vadd8(Vec a, Vec b) { return _mm_add_epi8(a, b); }
CAMELLIA_TARGET inline Vec vshr4(Vec a) { return _mm_srli_epi16(a, 4); }
CAMELLIA_TARGET inline Vec vshr7(Vec a) { return _mm_srli_epi16(a, 7); }
CAMELLIA_TARGET inline Vec vshuffle(Vec table, Vec index) { return _mm_shuffle_epi8(table, index); }
CAMELLIA_TARGET inline Vec vbroadcast(uint8_t b) { return _mm_set1_epi8(char(b)); }
CAMELLIA_TARGET inline Vec vunpacklo(Vec a, Vec b) { return _mm_unpacklo_epi8(a, b); }
CAMELLIA_TARGET inline Vec vunpackhi(Vec a, Vec b) { return _mm_unpackhi_epi8(a, b); }
CAMELLIA_TARGET inline Vec vtable(const uint8_t* t) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(t)); }
CAMELLIA_TARGET inline Vec shiftedSubBytes(Vec x) { return _mm_aesenclast_si128(x, _mm_setzero_si128()); }
CAMELLIA_TARGET inline Vec unshiftedInvSubBytes(Vec x) { return _mm_aesdeclast_si128(x, _mm_setzero_si128()); }
CAMELLIA_TARGET inline Vec loadBlocks(const uint8_t* p, int i) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
}
CAMELLIA_TARGET inline void storeBlocks(uint8_t* p, int i, Vec v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16 * i), v);
}
#endif

struct Filter {
    Vec lo, hi;
};

CAMELLIA_TARGET inline Filter filter(const uint8_t (&t)[2][16]) { return {vtable(t[0]), vtable(t[1])}; }

CAMELLIA_TARGET CAMELLIA_INLINE Vec affine(Vec x, const Filter& f, Vec nibble) {
    return vxor(vshuffle(f.lo, vand(x, nibble)), vshuffle(f.hi, vand(vshr4(x), nibble)));
}

// Camellia's s1-s4: s2 and s3 rotate s1's output, s4 its input.
enum Box { kS1, kS2, kS3, kS4 };

// The subkeys, 8 rows per 64-bit subkey (one per byte), from the key record,
// broadcast to both lanes as they load: for GFNI every byte repeated, for the
// AES instructions the sliced rows (see camellia_filters.h).
using KeyBytes = const uint8_t (*)[16];
CAMELLIA_TARGET CAMELLIA_INLINE Vec keyAt(KeyBytes kb, int n) { return vtable(kb[n]); }

#if CAMELLIA_GFNI
struct Constants {
    Vec one;
};

CAMELLIA_TARGET inline Constants constants() { return {vbroadcast(0x01)}; }

// key: the subkey byte, broadcast.
template <Box B, bool>
CAMELLIA_TARGET CAMELLIA_INLINE Vec sbox(Vec x, Vec key, const Constants&) {
    constexpr Affine pre = B == kS4 ? kGfPre4 : kGfPre1;
    constexpr Affine post = B == kS2 ? kGfPost2 : B == kS3 ? kGfPost3 : kGfPost1;
    // Plain constants: unoptimised g++ takes a member of a constant as no immediate.
    constexpr int preConstant = pre.constant, postConstant = post.constant;
    x = _mm256_gf2p8affine_epi64_epi8(vxor(x, key), _mm256_set1_epi64x(int64_t(pre.matrix)), preConstant);
    return _mm256_gf2p8affineinv_epi64_epi8(x, _mm256_set1_epi64x(int64_t(post.matrix)), postConstant);
}
#else
// The high-nibble halves of pre (the low ones come with each round's subkey)
// and post, for the rounds with aesenclast and those with aesdeclast.
struct SboxFilters {
    Vec pre1, pre4;
    Filter post1, post2, post3;
};

struct Constants {
    Vec nibble, one, shiftRows, invShiftRows;
    SboxFilters forward, inverse;
};

CAMELLIA_TARGET inline Constants constants() {
    return {
        vbroadcast(0x0f),
        vbroadcast(0x01),
        vtable(kShiftRows),
        vtable(kInvShiftRows),
        {vtable(kPre1[1]), vtable(kPre4[1]), filter(kPost1), filter(kPost2), filter(kPost3)},
        {vtable(kInvPre1.t[1]), vtable(kInvPre4.t[1]), filter(kInvPost1.t), filter(kInvPost2.t), filter(kInvPost3.t)}};
}

// preLo: pre's low-nibble table with the subkey byte folded in. Inverse: the
// round runs aesdeclast on a half in ShiftRows order.
template <Box B, bool Inverse>
CAMELLIA_TARGET CAMELLIA_INLINE Vec sbox(Vec x, Vec preLo, const Constants& c) {
    const SboxFilters& f = Inverse ? c.inverse : c.forward;
    const Filter pre = {preLo, B == kS4 ? f.pre4 : f.pre1};
    const Filter& post = B == kS2 ? f.post2 : B == kS3 ? f.post3 : f.post1;
    x = affine(x, pre, c.nibble);
    return affine(Inverse ? unshiftedInvSubBytes(x) : shiftedSubBytes(x), post, c.nibble);
}
#endif

// b ^= F(a) under the round key rk.
template <bool Inverse>
CAMELLIA_TARGET CAMELLIA_INLINE void roundF(const Vec* a, Vec* b, KeyBytes rk, const Constants& c) {
    const Vec z[8] = {sbox<kS1, Inverse>(a[0], keyAt(rk, 0), c), sbox<kS2, Inverse>(a[1], keyAt(rk, 1), c),
                      sbox<kS3, Inverse>(a[2], keyAt(rk, 2), c), sbox<kS4, Inverse>(a[3], keyAt(rk, 3), c),
                      sbox<kS2, Inverse>(a[4], keyAt(rk, 4), c), sbox<kS3, Inverse>(a[5], keyAt(rk, 5), c),
                      sbox<kS4, Inverse>(a[6], keyAt(rk, 6), c), sbox<kS1, Inverse>(a[7], keyAt(rk, 7), c)};
#if CAMELLIA_GFNI
    // GFNI's S-boxes are short enough that the register pressure of the
    // shorter P below costs more than its five XORs save.
    const Vec z12 = vxor(z[0], z[1]), z34 = vxor(z[2], z[3]), z56 = vxor(z[4], z[5]), z78 = vxor(z[6], z[7]);
    const Vec z1278 = vxor(z12, z78), z3456 = vxor(z34, z56);
    b[0] = vxor(b[0], vxor(vxor(z[0], z34), vxor(z[5], z78)));
    b[1] = vxor(b[1], vxor(vxor(z12, z[3]), vxor(z[4], z78)));
    b[2] = vxor(b[2], vxor(vxor(z12, z[2]), vxor(z56, z[7])));
    b[3] = vxor(b[3], vxor(vxor(z[1], z3456), z[6]));
    b[4] = vxor(b[4], vxor(z1278, z[5]));
    b[5] = vxor(b[5], vxor(vxor(z[1], z[2]), vxor(z[4], z78)));
    b[6] = vxor(b[6], vxor(z3456, z[7]));
    b[7] = vxor(b[7], vxor(vxor(z[0], z[3]), vxor(z56, z[6])));
#else
    // P as two 32-bit words: the left one l from z1-z4, r from z5-z8; the
    // output's left word is l ^ r, its right word that ^ (l rotated by a byte).
    const Vec z12 = vxor(z[0], z[1]), z34 = vxor(z[2], z[3]), z56 = vxor(z[4], z[5]), z78 = vxor(z[6], z[7]);
    const Vec l[4] = {vxor(z[0], z34), vxor(z12, z[3]), vxor(z12, z[2]), vxor(z[1], z34)};
    const Vec r[4] = {vxor(z[5], z78), vxor(z[4], z78), vxor(z56, z[7]), vxor(z56, z[6])};
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        const Vec left = vxor(l[j], r[j]);
        b[j] = vxor(b[j], left);
        b[4 + j] = vxor(b[4 + j], vxor(left, l[(j + 3) & 3]));
    }
#endif
}

// x2 ^= rotl32(x1 & k1, 1) over the big-endian bytes x[0..3] (x1) and
// x[4..7] (x2): byte j of the rotation is (t_j << 1) | (t_j+1 >> 7).
CAMELLIA_TARGET CAMELLIA_INLINE void rotatedAnd(Vec* x, KeyBytes kb, Vec one) {
    Vec t[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) t[j] = vand(x[j], keyAt(kb, j));
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) x[4 + j] = vxor(x[4 + j], vor(vadd8(t[j], t[j]), vand(vshr7(t[(j + 1) & 3]), one)));
}

// x1 ^= x2 | k2.
CAMELLIA_TARGET CAMELLIA_INLINE void orIn(Vec* x, KeyBytes kb) {
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) x[j] = vxor(x[j], vor(x[4 + j], keyAt(kb, 4 + j)));
}

// A 16x16 byte transpose within each lane: every unpack stage rotates the
// (register, byte) index bits by one, so four stages swap them.
CAMELLIA_TARGET CAMELLIA_INLINE void transpose(Vec* r) {
#pragma GCC unroll 4
    for (int stage = 0; stage < 4; ++stage) {
        Vec n[16];
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            n[2 * i] = vunpacklo(r[i], r[i + 8]);
            n[2 * i + 1] = vunpackhi(r[i], r[i + 8]);
        }
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) r[i] = n[i];
    }
}

// kBatch blocks under the subkeys kb.
CAMELLIA_TARGET void cryptBatch(KeyBytes kb, bool longRounds, const uint8_t* tweaks, const uint8_t* in, uint8_t* out) {
    const Constants c = constants();
    Vec r[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        r[i] = loadBlocks(in, i);
        if (tweaks) r[i] = vxor(r[i], loadBlocks(tweaks, i));
    }
    transpose(r);
    Vec* d1 = r;
    Vec* d2 = r + 8;
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        d1[j] = vxor(d1[j], keyAt(kb, j)), d2[j] = vxor(d2[j], keyAt(kb, 8 + j));
#if !CAMELLIA_GFNI
        d2[j] = vshuffle(d2[j], c.shiftRows);
#endif
    }
    KeyBytes roundKeys = kb + 8 * kFirstRoundSlot;
    KeyBytes layerKeys = kb + 8 * kEndRoundSlot;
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
            roundF<false>(d1, d2, roundKeys + 8 * (6 * g + round), c);
            roundF<true>(d2, d1, roundKeys + 8 * (6 * g + round + 1), c);
        }
    }
    // The halves swap on the way out.
    Vec o[16];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
#if !CAMELLIA_GFNI
        d2[j] = vshuffle(d2[j], c.invShiftRows);
#endif
        o[j] = vxor(d2[j], keyAt(kb, 16 + j)), o[8 + j] = vxor(d1[j], keyAt(kb, 24 + j));
    }
    transpose(o);
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) storeBlocks(out, i, tweaks ? vxor(o[i], loadBlocks(tweaks, i)) : o[i]);
}

// Whole batches, then a short one padded when it has at least padFrom blocks;
// fewer go back to the dispatcher, which has narrower code for them.
CAMELLIA_TARGET void slicedCryptBlocks(const camellia_key* record, const uint8_t* tweaks, const uint8_t* in,
                                       uint8_t* out, size_t blocks, bool decrypt, size_t padFrom) {
    KeyBytes kb = CAMELLIA_GFNI ? record->repeated[decrypt] : record->sliced[decrypt];
    const bool longRounds = record->longRounds != 0;
    size_t i = 0;
    for (; i + kBatch <= blocks; i += kBatch)
        cryptBatch(kb, longRounds, tweaks ? tweaks + 16 * i : nullptr, in + 16 * i, out + 16 * i);
    const size_t rest = blocks - i;
    if (rest >= padFrom) {
        uint8_t work[16 * kBatch] = {}, workTweaks[16 * kBatch] = {};
        std::memcpy(work, in + 16 * i, 16 * rest);
        if (tweaks) std::memcpy(workTweaks, tweaks + 16 * i, 16 * rest);
        cryptBatch(kb, longRounds, tweaks ? workTweaks : nullptr, work, work);
        std::memcpy(out + 16 * i, work, 16 * rest);
        secure_wipe(work, sizeof work);
        secure_wipe(workTweaks, sizeof workTweaks);
    } else if (rest > 0) {
        camellia_crypt_blocks(record, tweaks ? tweaks + 16 * i : nullptr, in + 16 * i, out + 16 * i, rest, decrypt);
    }
}

}  // namespace

#undef CAMELLIA_INLINE
