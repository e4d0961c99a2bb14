#include "engine/crypto/hashes/sha1.h"

#include <bit>

#include "engine/crypto/base/byte_order.h"
#include "engine/crypto/base/cpu_features.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/hashes/block_buffer.h"

void sha1_transform_portable(uint32_t h[5], const uint8_t* blocks, size_t blockCount) {
    uint32_t w[80];  // message schedule, wiped below
    for (; blockCount; --blockCount, blocks += 64) {
        for (int i = 0; i < 16; ++i) w[i] = load_be32(blocks + 4 * i);
        for (int i = 16; i < 80; ++i) w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        auto step = [&](int i, uint32_t f, uint32_t k) {
            const uint32_t t = std::rotl(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = std::rotl(b, 30);
            b = a;
            a = t;
        };
        for (int i = 0; i < 20; ++i) step(i, (b & c) | (~b & d), 0x5a827999);
        for (int i = 20; i < 40; ++i) step(i, b ^ c ^ d, 0x6ed9eba1);
        for (int i = 40; i < 60; ++i) step(i, (b & c) | (b & d) | (c & d), 0x8f1bbcdc);
        for (int i = 60; i < 80; ++i) step(i, b ^ c ^ d, 0xca62c1d6);
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    secure_wipe(w, sizeof w);
}

void sha1_transform(uint32_t h[5], const uint8_t* blocks, size_t blockCount) {
    if (cpuHasShaNi())
        sha1_transform_shani(h, blocks, blockCount);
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
    const uint64_t bits = state->count << 3;
    block_buffer_pad<64, 8>(
        state->buffer, state->count, [state](const uint8_t* b, size_t n) { sha1_transform(state->h, b, n); },
        [bits](uint8_t* p) { store_be64(p, bits); });
    for (int i = 0; i < 5; ++i) store_be32(digest + 4 * i, state->h[i]);
    return 0;
}

int sha1_state_new(sha1_state** state) {
    *state = static_cast<sha1_state*>(secure_alloc_zeroed(sizeof(sha1_state)));
    if (!*state) return 1;
    sha1_init(*state);
    return 0;
}

int sha1_state_free(sha1_state*& state) {
    secure_free(state);
    state = nullptr;
    return 0;
}
