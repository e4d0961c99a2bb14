/*
 * Computes SHA-1 over a message fed in pieces, choosing the compression by what the CPU offers.
 * Updates and final go through the shared block buffer, which calls the dispatcher with runs of
 * whole blocks. The portable compression here runs eighty steps on a sixteen-word ring and is the
 * fallback when neither accelerated one applies. Heap states come from and return to secure memory
 * through the last two functions.
 */
#include "engine/crypto/hashes/sha1.h"

#include <bit>

#include "engine/crypto/base/byte_order.h"
#include "engine/crypto/base/cpu_features.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/hashes/block_buffer.h"

namespace {

// The schedule in a ring of sixteen words, each expanded in the step that uses it.
inline uint32_t expand(uint32_t* w, int i) {
    // Slot i & 15 still holds word i - 16, the oldest one needed, and is overwritten by word i.
    // Step 16 mixes slots 13, 8, 2 and 0. This works only if every index from 16 up is expanded
    // once and in order.
    w[i & 15] = std::rotl(w[(i - 3) & 15] ^ w[(i - 8) & 15] ^ w[(i - 14) & 15] ^ w[i & 15], 1);
    return w[i & 15];
}

// Same result as (b & c) | (~b & d): where a bit of b is 1 the two d terms cancel and leave c,
// otherwise d remains.
inline uint32_t choose(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
inline uint32_t parity(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
inline uint32_t majority(uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (d & (b | c)); }

}  // namespace

// One step without moving the five words: the callers rotate their roles.
#define SHA1_STEP(f, k, a, b, c, d, e, word)              \
    do {                                                  \
        e += std::rotl(a, 5) + f(b, c, d) + (k) + (word); \
        b = std::rotl(b, 30);                             \
    } while (0)

// Five steps bring the words back to their roles.
#define SHA1_FIVE(f, k, i, word)                     \
    do {                                             \
        SHA1_STEP(f, k, a, b, c, d, e, word(i));     \
        SHA1_STEP(f, k, e, a, b, c, d, word(i + 1)); \
        SHA1_STEP(f, k, d, e, a, b, c, word(i + 2)); \
        SHA1_STEP(f, k, c, d, e, a, b, word(i + 3)); \
        SHA1_STEP(f, k, b, c, d, e, a, word(i + 4)); \
    } while (0)

void sha1_transform_portable(uint32_t h[5], const uint8_t* blocks, size_t blockCount) {
    uint32_t w[16];  // message schedule, wiped below
    for (; blockCount; --blockCount, blocks += 64) {
        for (int i = 0; i < 16; ++i) w[i] = load_be32(blocks + 4 * i);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
#define SHA1_LOADED(i) w[(i)]
// The step macro uses its word argument exactly once, which matters because expand changes the
// ring.
#define SHA1_EXPANDED(i) expand(w, (i))
        SHA1_FIVE(choose, 0x5a827999u, 0, SHA1_LOADED);
        SHA1_FIVE(choose, 0x5a827999u, 5, SHA1_LOADED);
        SHA1_FIVE(choose, 0x5a827999u, 10, SHA1_LOADED);
        // Written out singly because this group of five straddles the switch from loaded to
        // expanded words: step 15 uses the last loaded word, while steps 16 to 19 expand yet keep
        // the first round's function and constant.
        SHA1_STEP(choose, 0x5a827999u, a, b, c, d, e, w[15]);
        SHA1_STEP(choose, 0x5a827999u, e, a, b, c, d, expand(w, 16));
        SHA1_STEP(choose, 0x5a827999u, d, e, a, b, c, expand(w, 17));
        SHA1_STEP(choose, 0x5a827999u, c, d, e, a, b, expand(w, 18));
        SHA1_STEP(choose, 0x5a827999u, b, c, d, e, a, expand(w, 19));
        SHA1_FIVE(parity, 0x6ed9eba1u, 20, SHA1_EXPANDED);
        SHA1_FIVE(parity, 0x6ed9eba1u, 25, SHA1_EXPANDED);
        SHA1_FIVE(parity, 0x6ed9eba1u, 30, SHA1_EXPANDED);
        SHA1_FIVE(parity, 0x6ed9eba1u, 35, SHA1_EXPANDED);
        SHA1_FIVE(majority, 0x8f1bbcdcu, 40, SHA1_EXPANDED);
        SHA1_FIVE(majority, 0x8f1bbcdcu, 45, SHA1_EXPANDED);
        SHA1_FIVE(majority, 0x8f1bbcdcu, 50, SHA1_EXPANDED);
        SHA1_FIVE(majority, 0x8f1bbcdcu, 55, SHA1_EXPANDED);
        SHA1_FIVE(parity, 0xca62c1d6u, 60, SHA1_EXPANDED);
        SHA1_FIVE(parity, 0xca62c1d6u, 65, SHA1_EXPANDED);
        SHA1_FIVE(parity, 0xca62c1d6u, 70, SHA1_EXPANDED);
        SHA1_FIVE(parity, 0xca62c1d6u, 75, SHA1_EXPANDED);
#undef SHA1_LOADED
#undef SHA1_EXPANDED
        // Eighty is a multiple of five, so the five variables are back in their own roles and can
        // be added straight to the chaining words.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    secure_wipe(w, sizeof w);
}

#undef SHA1_FIVE
#undef SHA1_STEP

void sha1_transform(uint32_t h[5], const uint8_t* blocks, size_t blockCount) {
    // The feature tests must come before the calls, as an unsupported instruction would fault. The
    // branches have to give identical results, because a message may be hashed on any of them.
    if (cpuHasShaNi())
        sha1_transform_shani(h, blocks, blockCount);
    else if (cpuHasAvx2Bmi2())
        sha1_transform_avx2(h, blocks, blockCount);
    else
        sha1_transform_portable(h, blocks, blockCount);
}

int sha1_init(sha1_state* state) {
    state->h[0] = 0x67452301;
    state->h[1] = 0xefcdab89;
    state->h[2] = 0x98badcfe;
    state->h[3] = 0x10325476;
    state->h[4] = 0xc3d2e1f0;
    state->count = 0;
    return 0;
}

int sha1_update(sha1_state* state, const void* data, uint32_t length) {
    block_buffer_update<64>(state->buffer, state->count, static_cast<const uint8_t*>(data), length,
                            [state](const uint8_t* b, size_t n) { sha1_transform(state->h, b, n); });
    return 0;
}

int sha1_final(sha1_state* state, uint8_t* digest) {
    // Three message bytes give 24 bits: 0x80 goes to byte 3, zeros follow up to byte 55, and the
    // length fills bytes 56 to 63. With 56 to 63 bytes left in the buffer the length no longer
    // fits, and a second block is compressed.
    const uint64_t bits = state->count << 3;
    block_buffer_pad<64, 8>(
        state->buffer, state->count, [state](const uint8_t* b, size_t n) { sha1_transform(state->h, b, n); },
        [bits](uint8_t* p) { store_be64(p, bits); });
    for (int i = 0; i < 5; ++i) store_be32(digest + 4 * i, state->h[i]);
    return 0;
}

int sha1_state_new(sha1_state** state) {
    *state = static_cast<sha1_state*>(secure_alloc_zeroed(sizeof(sha1_state)));
    // On failure the caller's pointer has already been set to null.
    if (!*state) return 1;
    sha1_init(*state);
    return 0;
}

// Takes the pointer by reference so that the caller's copy is cleared along with the release.
int sha1_state_free(sha1_state*& state) {
    secure_free(state);
    state = nullptr;
    return 0;
}
