#pragma once

// The Serpent rounds written once for a word type W: uint32_t for one block,
// or a vector of 32-bit lanes for as many blocks side by side (each lane one
// block's word). Internal to the Serpent sources: everything has internal
// linkage, so a source compiled for a wider instruction set gets its own copy.

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace {
namespace serpent_lanes {

// The rounds only run fast with everything inlined into one body that keeps
// the words in registers; left to itself the compiler calls the S-boxes.
#define SERPENT_INLINE inline __attribute__((always_inline))

// The eight 4-bit S-boxes.
constexpr uint8_t kBoxes[8][16] = {
    {3, 8, 15, 1, 10, 6, 5, 11, 14, 13, 4, 2, 7, 0, 9, 12}, {15, 12, 2, 7, 9, 0, 5, 10, 1, 11, 14, 8, 6, 13, 3, 4},
    {8, 6, 7, 9, 3, 12, 10, 15, 13, 1, 14, 4, 0, 11, 5, 2}, {0, 15, 11, 8, 12, 9, 6, 3, 13, 1, 2, 4, 10, 7, 5, 14},
    {1, 15, 8, 3, 12, 0, 11, 6, 2, 5, 4, 10, 9, 14, 7, 13}, {15, 5, 2, 11, 4, 10, 9, 12, 0, 3, 14, 8, 13, 6, 7, 1},
    {7, 2, 12, 5, 8, 4, 6, 11, 14, 9, 1, 15, 13, 3, 10, 0}, {1, 13, 15, 0, 14, 8, 2, 11, 7, 4, 12, 10, 9, 3, 5, 6},
};

// Each output bit of a box as its algebraic normal form: bit m of the mask says
// whether the product of the input words named by the bits of m is XORed in.
// The S-boxes then become Boolean expressions on whole words (bitsliced).
using Anf = std::array<uint16_t, 4>;

constexpr Anf anfOf(const std::array<uint8_t, 16>& box) {
    Anf anf{};
    for (int bit = 0; bit < 4; ++bit) {
        uint8_t f[16]{};
        for (int v = 0; v < 16; ++v) f[v] = (box[v] >> bit) & 1;
        for (int step = 1; step < 16; step <<= 1)
            for (int v = 0; v < 16; ++v)
                if (v & step) f[v] ^= f[v ^ step];
        for (int m = 0; m < 16; ++m) anf[bit] |= uint16_t(f[m] << m);
    }
    return anf;
}

// Boxes 0-7, then their inverses as 8-15.
constexpr std::array<Anf, 16> makeAnfs() {
    std::array<Anf, 16> all{};
    for (int b = 0; b < 8; ++b) {
        std::array<uint8_t, 16> fwd{}, inv{};
        for (int v = 0; v < 16; ++v) {
            fwd[v] = kBoxes[b][v];
            inv[kBoxes[b][v]] = uint8_t(v);
        }
        all[b] = anfOf(fwd);
        all[8 + b] = anfOf(inv);
    }
    return all;
}

constexpr std::array<Anf, 16> kAnfs = makeAnfs();

// The terms of an output split by x3: y = low(x0, x1, x2) ^ x3 & high(x0, x1, x2).
// One AND with x3 per output instead of one per product that contains it.
template <uint16_t Mask, class W>
SERPENT_INLINE W xorOf(const W* t) {
    W r = W{};
    [&]<size_t... M>(std::index_sequence<M...>) __attribute__((always_inline)) {
        ((((Mask >> M) & 1) ? void(r ^= t[M]) : void()), ...);
    }
    (std::make_index_sequence<8>());
    return r;
}

template <uint16_t Mask, class W>
SERPENT_INLINE W output(const W* t, W x3) {
    constexpr uint16_t low = Mask & 0xff, high = Mask >> 8;
    if constexpr (high == 0) {
        return xorOf<low>(t);
    } else if constexpr (low == 0) {
        return x3 & xorOf<high>(t);
    } else {
        return xorOf<low>(t) ^ (x3 & xorOf<high>(t));
    }
}

// Applies box Box (8-15 for the inverses) to the bitsliced words x[0..3];
// x[0] carries the least significant bit of each nibble.
template <int Box, class W>
SERPENT_INLINE void sbox(W* x) {
    const W x01 = x[0] & x[1];
    const W t[8] = {~W{}, x[0], x[1], x01, x[2], x[0] & x[2], x[1] & x[2], x01 & x[2]};
    const W y0 = output<kAnfs[Box][0]>(t, x[3]);
    const W y1 = output<kAnfs[Box][1]>(t, x[3]);
    const W y2 = output<kAnfs[Box][2]>(t, x[3]);
    const W y3 = output<kAnfs[Box][3]>(t, x[3]);
    x[0] = y0, x[1] = y1, x[2] = y2, x[3] = y3;
}

template <class W>
SERPENT_INLINE W rotl(W v, int n) {
    return W(v << n) | W(v >> (32 - n));
}

template <class W>
SERPENT_INLINE void addKey(W* x, const uint32_t* k) {
    if constexpr (sizeof(W) == 16) {
        // One load and four lane shuffles instead of four word moves into vectors.
        W key;
        __builtin_memcpy(&key, k, sizeof key);
        x[0] ^= __builtin_shufflevector(key, key, 0, 0, 0, 0);
        x[1] ^= __builtin_shufflevector(key, key, 1, 1, 1, 1);
        x[2] ^= __builtin_shufflevector(key, key, 2, 2, 2, 2);
        x[3] ^= __builtin_shufflevector(key, key, 3, 3, 3, 3);
    } else {
        x[0] ^= k[0];
        x[1] ^= k[1];
        x[2] ^= k[2];
        x[3] ^= k[3];
    }
}

template <class W>
SERPENT_INLINE void linear(W* x) {
    x[0] = rotl(x[0], 13);
    x[2] = rotl(x[2], 3);
    x[1] ^= x[0] ^ x[2];
    x[3] ^= x[2] ^ W(x[0] << 3);
    x[1] = rotl(x[1], 1);
    x[3] = rotl(x[3], 7);
    x[0] ^= x[1] ^ x[3];
    x[2] ^= x[3] ^ W(x[1] << 7);
    x[0] = rotl(x[0], 5);
    x[2] = rotl(x[2], 22);
}

template <class W>
SERPENT_INLINE void inverseLinear(W* x) {
    x[2] = rotl(x[2], 10);
    x[0] = rotl(x[0], 27);
    x[2] ^= x[3] ^ W(x[1] << 7);
    x[0] ^= x[1] ^ x[3];
    x[3] = rotl(x[3], 25);
    x[1] = rotl(x[1], 31);
    x[3] ^= x[2] ^ W(x[0] << 3);
    x[1] ^= x[0] ^ x[2];
    x[2] = rotl(x[2], 29);
    x[0] = rotl(x[0], 19);
}

// Runs step on each of the Chains independent word sets in turn. A whole round
// of one set, then of the next, rather than both interleaved instruction by
// instruction: the processor overlaps the two dependency chains anyway, and
// one round's temporaries at a time fit in the registers.
template <size_t Chains, class W, class Step>
SERPENT_INLINE void eachChain(W (&x)[Chains][4], Step step) {
    [&]<size_t... C>(std::index_sequence<C...>) __attribute__((always_inline)) { (step(x[C]), ...); }
    (std::make_index_sequence<Chains>());
}

// k: round keys K0-K32. The rounds stay a function of their own: inlined into
// the loop over the groups they get a worse register allocation.
#define SERPENT_ROUNDS __attribute__((noinline))

template <size_t Chains, class W>
SERPENT_ROUNDS void encryptWords(W (&x)[Chains][4], const uint32_t* k) {
    [&]<size_t... R>(std::index_sequence<R...>) __attribute__((always_inline)) {
        (eachChain(
             x, [&](W * w) __attribute__((always_inline)) { addKey(w, k + 4 * R), sbox<R % 8>(w), linear(w); }),
         ...);
    }
    (std::make_index_sequence<31>());
    eachChain(
        x, [&](W * w) __attribute__((always_inline)) { addKey(w, k + 4 * 31), sbox<7>(w), addKey(w, k + 4 * 32); });
}

template <size_t Chains, class W>
SERPENT_ROUNDS void decryptWords(W (&x)[Chains][4], const uint32_t* k) {
    eachChain(
        x, [&](W * w) __attribute__((always_inline)) { addKey(w, k + 4 * 32), sbox<15>(w), addKey(w, k + 4 * 31); });
    // R counts 0..30 up; the round it undoes is 30 - R.
    [&]<size_t... R>(std::index_sequence<R...>) __attribute__((always_inline)) {
        (eachChain(
             x, [&](W * w) __attribute__((
                    always_inline)) { inverseLinear(w), sbox<8 + (30 - R) % 8>(w), addKey(w, k + 4 * (30 - R)); }),
         ...);
    }
    (std::make_index_sequence<31>());
}

// Groups of sizeof(V) / 4 blocks: V holds a 32-bit word of each block of the
// group. Four vectors loaded straight from memory hold the group's blocks in
// order; a 4x4 transpose within every 128-bit lane turns them into word
// slices, and back (the blocks sit in permuted lanes meanwhile, which nothing
// sees).
template <class V>
SERPENT_INLINE void transposeLanes(V* r) {
    constexpr int n = int(sizeof(V) / 4);
    static_assert(n == 4 || n == 8 || n == 16);
    V t0, t1, t2, t3;
    if constexpr (n == 4) {
        t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5), t1 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
        t2 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7), t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
        r[0] = __builtin_shufflevector(t0, t1, 0, 1, 4, 5), r[1] = __builtin_shufflevector(t0, t1, 2, 3, 6, 7);
        r[2] = __builtin_shufflevector(t2, t3, 0, 1, 4, 5), r[3] = __builtin_shufflevector(t2, t3, 2, 3, 6, 7);
    } else if constexpr (n == 8) {
        t0 = __builtin_shufflevector(r[0], r[1], 0, 8, 1, 9, 4, 12, 5, 13);
        t1 = __builtin_shufflevector(r[2], r[3], 0, 8, 1, 9, 4, 12, 5, 13);
        t2 = __builtin_shufflevector(r[0], r[1], 2, 10, 3, 11, 6, 14, 7, 15);
        t3 = __builtin_shufflevector(r[2], r[3], 2, 10, 3, 11, 6, 14, 7, 15);
        r[0] = __builtin_shufflevector(t0, t1, 0, 1, 8, 9, 4, 5, 12, 13);
        r[1] = __builtin_shufflevector(t0, t1, 2, 3, 10, 11, 6, 7, 14, 15);
        r[2] = __builtin_shufflevector(t2, t3, 0, 1, 8, 9, 4, 5, 12, 13);
        r[3] = __builtin_shufflevector(t2, t3, 2, 3, 10, 11, 6, 7, 14, 15);
    } else {
        t0 = __builtin_shufflevector(r[0], r[1], 0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28, 13, 29);
        t1 = __builtin_shufflevector(r[2], r[3], 0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28, 13, 29);
        t2 = __builtin_shufflevector(r[0], r[1], 2, 18, 3, 19, 6, 22, 7, 23, 10, 26, 11, 27, 14, 30, 15, 31);
        t3 = __builtin_shufflevector(r[2], r[3], 2, 18, 3, 19, 6, 22, 7, 23, 10, 26, 11, 27, 14, 30, 15, 31);
        r[0] = __builtin_shufflevector(t0, t1, 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29);
        r[1] = __builtin_shufflevector(t0, t1, 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31);
        r[2] = __builtin_shufflevector(t2, t3, 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29);
        r[3] = __builtin_shufflevector(t2, t3, 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31);
    }
}

// Steps of Chains groups of sizeof(V) / 4 blocks each.
template <class V, size_t Chains = 1>
SERPENT_INLINE void cryptGroups(const uint32_t* k, const uint8_t* in, uint8_t* out, size_t steps, const uint8_t* tweaks,
                                bool encrypt) {
    static_assert(Chains == 1 || Chains == 2);
    constexpr size_t kGroupBytes = 4 * sizeof(V);
    constexpr size_t kStepBytes = Chains * kGroupBytes;
    for (size_t s = 0; s < steps; ++s, in += kStepBytes, out += kStepBytes) {
        V x[Chains][4], t[Chains][4];
        __builtin_memcpy(x, in, kStepBytes);
        if (tweaks) {
            __builtin_memcpy(t, tweaks + s * kStepBytes, kStepBytes);
            for (size_t c = 0; c < Chains; ++c)
                for (int i = 0; i < 4; ++i) x[c][i] ^= t[c][i];
        }
        for (size_t c = 0; c < Chains; ++c) transposeLanes(x[c]);
        if (encrypt)
            encryptWords(x, k);
        else
            decryptWords(x, k);
        for (size_t c = 0; c < Chains; ++c) transposeLanes(x[c]);
        if (tweaks)
            for (size_t c = 0; c < Chains; ++c)
                for (int i = 0; i < 4; ++i) x[c][i] ^= t[c][i];
        __builtin_memcpy(out, x, kStepBytes);
    }
}

#undef SERPENT_INLINE
#undef SERPENT_ROUNDS

}  // namespace serpent_lanes
}  // namespace
