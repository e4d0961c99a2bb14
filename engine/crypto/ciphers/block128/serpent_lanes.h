#pragma once

// The Serpent rounds written once for a word type W: uint32_t for one block,
// or a vector of 32-bit lanes for as many blocks side by side (each lane one
// block's word). Internal to the Serpent sources: everything has internal
// linkage, so a source compiled for a wider instruction set gets its own copy.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "engine/crypto/ciphers/block128/serpent_circuits.h"

namespace {
namespace serpent_lanes {

// The rounds only run fast with everything inlined into one body that keeps
// the words in registers; left to itself the compiler calls the S-boxes.
#define SERPENT_INLINE inline __attribute__((always_inline))

// Gate G of box Box's circuit on the signals s. The gate's fields are taken
// as scalar constants one by one: a copy of the whole circuit would be built
// on the stack and the signals indexed through it.
template <int Box, size_t G, class W>
SERPENT_INLINE void gate(W* s) {
    constexpr uint8_t op = kSerpentCircuits[Box].gates[G].op;
    const W a = s[kSerpentCircuits[Box].gates[G].a], b = s[kSerpentCircuits[Box].gates[G].b];
    if constexpr (op == kAnd) s[4 + G] = a & b;
    if constexpr (op == kOr) s[4 + G] = a | b;
    if constexpr (op == kXor) s[4 + G] = a ^ b;
    if constexpr (op == kAndNot) s[4 + G] = ~a & b;
    if constexpr (op == kNot) s[4 + G] = ~a;
}

// Applies box Box (8-15 for the inverses) to the bitsliced words x[0..3];
// x[0] carries the least significant bit of each nibble.
template <int Box, class W>
SERPENT_INLINE void sbox(W* x) {
    constexpr size_t size = kSerpentCircuits[Box].size;
    W s[4 + size];
    s[0] = x[0], s[1] = x[1], s[2] = x[2], s[3] = x[3];
    [&]<size_t... G>(std::index_sequence<G...>) __attribute__((always_inline)) { (gate<Box, G>(s), ...); }
    (std::make_index_sequence<size>());
    x[0] = s[kSerpentCircuits[Box].out[0]], x[1] = s[kSerpentCircuits[Box].out[1]];
    x[2] = s[kSerpentCircuits[Box].out[2]], x[3] = s[kSerpentCircuits[Box].out[3]];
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
// the loop over the groups they get a worse register allocation. They work on
// a local copy of the words, which the key loads cannot alias: on the
// caller's, every round's words would be stored before the next key is read.
#define SERPENT_ROUNDS __attribute__((noinline))

template <size_t Chains, class W>
SERPENT_ROUNDS void encryptWords(W (&io)[Chains][4], const uint32_t* k) {
    W x[Chains][4];
    __builtin_memcpy(x, io, sizeof x);
    [&]<size_t... R>(std::index_sequence<R...>) __attribute__((always_inline)) {
        (eachChain(
             x, [&](W * w) __attribute__((always_inline)) { addKey(w, k + 4 * R), sbox<R % 8>(w), linear(w); }),
         ...);
    }
    (std::make_index_sequence<31>());
    eachChain(
        x, [&](W * w) __attribute__((always_inline)) { addKey(w, k + 4 * 31), sbox<7>(w), addKey(w, k + 4 * 32); });
    __builtin_memcpy(io, x, sizeof x);
}

template <size_t Chains, class W>
SERPENT_ROUNDS void decryptWords(W (&io)[Chains][4], const uint32_t* k) {
    W x[Chains][4];
    __builtin_memcpy(x, io, sizeof x);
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
    __builtin_memcpy(io, x, sizeof x);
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

// groups of sizeof(V) / 4 blocks, two at a time while there are two: one
// group's rounds are a single dependency chain that leaves most of the vector
// units idle.
template <class V>
SERPENT_INLINE void cryptGroupsPaired(const uint32_t* k, const uint8_t* in, uint8_t* out, size_t groups,
                                      const uint8_t* tweaks, bool encrypt) {
    cryptGroups<V, 2>(k, in, out, groups / 2, tweaks, encrypt);
    if (groups % 2) {
        const size_t done = (groups - 1) * 4 * sizeof(V);
        cryptGroups<V>(k, in + done, out + done, 1, tweaks ? tweaks + done : nullptr, encrypt);
    }
}

#undef SERPENT_INLINE
#undef SERPENT_ROUNDS

}  // namespace serpent_lanes
}  // namespace
