/*
 * Hashes a byte stream to a 64-byte digest in three steps: init loads the starting words, update
 * feeds the data through a 128-byte buffer, and final pads the tail and writes the result. Update
 * and final both reach the compression through sha512_transform, which picks the AVX2 or the
 * portable form. The chaining words and the byte count in the state link the calls. Final leaves
 * the padded chain in place, so another message needs init first.
 */
#include "engine/crypto/hashes/sha512.h"

#include <bit>

#include "engine/crypto/base/byte_order.h"
#include "engine/crypto/base/cpu_features.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/hashes/block_buffer.h"

// One constant per round, in round order. The AVX2 code loads these in pairs from the same table,
// so order and contiguity matter to both forms. The extern declaration in the header gives this
// const array external linkage.
const uint64_t sha512_round_constants[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// One round: h takes t1 + t2 (the next a), d takes d + t1 (the next e).
#define SHA512_ROUND(a, b, c, d, e, f, g, h, i)                                                             \
    do {                                                                                                    \
        const uint64_t t1 = (h) + (std::rotr(e, 14) ^ std::rotr(e, 18) ^ std::rotr(e, 41)) +                \
                            ((g) ^ ((e) & ((f) ^ (g)))) + sha512_round_constants[i] + w[i];                 \
        const uint64_t t2 =                                                                                 \
            (std::rotr(a, 28) ^ std::rotr(a, 34) ^ std::rotr(a, 39)) + (((a) & (b)) | ((c) & ((a) | (b)))); \
        d += t1;                                                                                            \
        h = t1 + t2;                                                                                        \
    } while (0)

// Folds each block into h in turn, so the result of one block is the input of the next. A
// blockCount of zero leaves h as it was.
void sha512_transform_portable(uint64_t h[8], const uint8_t* blocks, size_t blockCount) {
    uint64_t w[80];  // message schedule, wiped below
    for (; blockCount; --blockCount, blocks += 128) {
        for (int i = 0; i < 16; ++i) w[i] = load_be64(blocks + 8 * i);
        // Each further word mixes four earlier ones: w[16], for example, comes from w[0], w[1],
        // w[9] and w[14]. Sums wrap modulo 2^64, as the algorithm requires.
        for (int i = 16; i < 80; ++i) {
            uint64_t s0 = std::rotr(w[i - 15], 1) ^ std::rotr(w[i - 15], 8) ^ (w[i - 15] >> 7);
            uint64_t s1 = std::rotr(w[i - 2], 19) ^ std::rotr(w[i - 2], 61) ^ (w[i - 2] >> 6);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint64_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        // Eight rounds per pass, the words' roles rotated instead of moved.
        for (int i = 0; i < 80; i += 8) {
            // The macro leaves the new a in its h argument, so the next call names hh first. After
            // eight calls each name has its old role again, and 80 is a multiple of eight, so the
            // additions below need no reordering.
            SHA512_ROUND(a, b, c, d, e, f, g, hh, i);
            SHA512_ROUND(hh, a, b, c, d, e, f, g, i + 1);
            SHA512_ROUND(g, hh, a, b, c, d, e, f, i + 2);
            SHA512_ROUND(f, g, hh, a, b, c, d, e, i + 3);
            SHA512_ROUND(e, f, g, hh, a, b, c, d, i + 4);
            SHA512_ROUND(d, e, f, g, hh, a, b, c, i + 5);
            SHA512_ROUND(c, d, e, f, g, hh, a, b, i + 6);
            SHA512_ROUND(b, c, d, e, f, g, hh, a, i + 7);
        }
        // Adding the block's input words back keeps the compression from being undone by running
        // the rounds in reverse.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }
    // The first sixteen words are the last block itself and the rest derive from it, so the
    // schedule must not stay on the stack.
    secure_wipe(w, sizeof w);
}

#undef SHA512_ROUND

// The processor is asked before the AVX2 form is entered, since its instructions would fault where
// unsupported. Both forms must give identical results, as one message may be spread over many
// calls.
void sha512_transform(uint64_t h[8], const uint8_t* blocks, size_t blockCount) {
    if (cpuHasAvx2Bmi2())
        sha512_transform_avx2(h, blocks, blockCount);
    else
        sha512_transform_portable(h, blocks, blockCount);
}

int sha512_init(sha512_state* state) {
    static constexpr uint64_t initial[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                            0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                            0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
    for (int i = 0; i < 8; ++i) state->h[i] = initial[i];
    // No fill level is stored apart from this count, so zero also marks the buffer as empty and
    // its old bytes need no clearing.
    state->count = 0;
    return 0;
}

// Length is 32 bits wide, so a longer message has to come in several calls; how it is split does
// not change the digest.
int sha512_update(sha512_state* state, const void* data, uint32_t length) {
    block_buffer_update<128>(state->buffer, state->count, static_cast<const uint8_t*>(data), length,
                             [state](const uint8_t* b, size_t n) { sha512_transform(state->h, b, n); });
    return 0;
}

int sha512_final(sha512_state* state, uint8_t* digest) {
    // A copy taken before padding, so that the length field describes the message alone.
    const uint64_t count = state->count;
    block_buffer_pad<128, 16>(
        state->buffer, count, [state](const uint8_t* b, size_t n) { sha512_transform(state->h, b, n); },
        [count](uint8_t* p) {
            // The bit length is count times 8 as a 128-bit big-endian number. The high word takes
            // the three bits that the shift below pushes out: a count of 3 gives 0 and 24, a count
            // of 2^61 gives 1 and 0.
            store_be64(p, count >> 61);
            store_be64(p + 8, count << 3);
        });
    for (int i = 0; i < 8; ++i) store_be64(digest + 8 * i, state->h[i]);
    return 0;
}
