/*
 * Computes SHA-256 as a stream: sha256_init sets the chaining words, sha256_update may follow any
 * number of times, and sha256_final pads the message and writes the digest. The block buffer
 * helpers hand blocks to sha256_transform, which picks a form by processor and folds them into the
 * state's h. The vector forms load their round constants from the table defined here, so its order
 * matters to them too.
 */
#include "engine/crypto/hashes/sha256.h"

#include <bit>

#include "engine/crypto/base/byte_order.h"
#include "engine/crypto/base/cpu_features.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/hashes/block_buffer.h"

const uint32_t sha256_round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// One round: h takes t1 + t2 (the next a), d takes d + t1 (the next e).
#define SHA256_ROUND(a, b, c, d, e, f, g, h, i)                                                            \
    do {                                                                                                   \
        const uint32_t t1 = (h) + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) +                \
                            ((g) ^ ((e) & ((f) ^ (g)))) + sha256_round_constants[i] + w[i];                \
        const uint32_t t2 =                                                                                \
            (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + (((a) & (b)) | ((c) & ((a) | (b)))); \
        d += t1;                                                                                           \
        h = t1 + t2;                                                                                       \
    } while (0)

void sha256_transform_portable(uint32_t h[8], const uint8_t* blocks, size_t blockCount) {
    uint32_t w[64];  // message schedule, wiped below
    for (; blockCount; --blockCount, blocks += 64) {
        for (int i = 0; i < 16; ++i) w[i] = load_be32(blocks + 4 * i);
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            // Word 16, for example, is w[0] + s0 of w[1] + w[9] + s1 of w[14]. The sums wrap
            // modulo 2^32, as the hash requires.
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        // Eight rounds per pass, the words' roles rotated instead of moved.
        for (int i = 0; i < 64; i += 8) {
            // After this round hh holds the new a and d the new e, so the next call names hh
            // first. Eight such shifts bring each name back to its own word, so a pass has to be a
            // multiple of eight rounds.
            SHA256_ROUND(a, b, c, d, e, f, g, hh, i);
            SHA256_ROUND(hh, a, b, c, d, e, f, g, i + 1);
            SHA256_ROUND(g, hh, a, b, c, d, e, f, i + 2);
            SHA256_ROUND(f, g, hh, a, b, c, d, e, i + 3);
            SHA256_ROUND(e, f, g, hh, a, b, c, d, i + 4);
            SHA256_ROUND(d, e, f, g, hh, a, b, c, i + 5);
            SHA256_ROUND(c, d, e, f, g, hh, a, b, i + 6);
            SHA256_ROUND(b, c, d, e, f, g, hh, a, i + 7);
        }
        // The next block starts from these sums, so blocks have to be run in message order.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }
    // One wipe after the loop is enough, since each block overwrites all 64 words.
    secure_wipe(w, sizeof w);
}

#undef SHA256_ROUND

void sha256_transform(uint32_t h[8], const uint8_t* blocks, size_t blockCount) {
    // The vector forms use instructions that fault on a processor lacking them, so each is reached
    // only behind its check.
    if (cpuHasShaNi())
        sha256_transform_shani(h, blocks, blockCount);
    else if (cpuHasAvx2Bmi2())
        sha256_transform_avx2(h, blocks, blockCount);
    else
        sha256_transform_portable(h, blocks, blockCount);
}

int sha256_init(sha256_state* state) {
    static constexpr uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    for (int i = 0; i < 8; ++i) state->h[i] = initial[i];
    // A count of zero marks the buffer as holding no message bytes, so its old contents need no
    // clearing.
    state->count = 0;
    return 0;
}

int sha256_update(sha256_state* state, const void* data, uint32_t length) {
    block_buffer_update<64>(state->buffer, state->count, static_cast<const uint8_t*>(data), length,
                            [state](const uint8_t* b, size_t n) { sha256_transform(state->h, b, n); });
    return 0;
}

// The padding is compressed into state->h as well, so the state needs sha256_init before it takes
// another message.
int sha256_final(sha256_state* state, uint8_t* digest) {
    // The length field at the end of the padding counts bits: a 3-byte message stores 24.
    const uint64_t bits = state->count << 3;
    block_buffer_pad<64, 8>(
        state->buffer, state->count, [state](const uint8_t* b, size_t n) { sha256_transform(state->h, b, n); },
        [bits](uint8_t* p) { store_be64(p, bits); });
    for (int i = 0; i < 8; ++i) store_be32(digest + 4 * i, state->h[i]);
    return 0;
}
