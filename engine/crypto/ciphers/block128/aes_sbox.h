#pragma once

#include <array>
#include <cstdint>

#include "engine/crypto/ciphers/cipher_words.h"

// The FIPS 197 S-box and its inverse, computed at compile time from the field
// inverse and the affine map. ARIA shares them as its SB1 and SB3.
struct AesSboxes {
    std::array<uint8_t, 256> fwd{};
    std::array<uint8_t, 256> inv{};
};

constexpr AesSboxes makeAesSboxes() {
    AesSboxes s;
    uint8_t p = 1, q = 1;
    // p runs through the powers of 3 and q through those of its inverse 0xF6.
    do {
        p = uint8_t(p ^ (p << 1) ^ ((p & 0x80) ? 0x1b : 0));
        q = uint8_t(q ^ (q << 1));
        q = uint8_t(q ^ (q << 2));
        q = uint8_t(q ^ (q << 4));
        if (q & 0x80) q ^= 0x09;
        uint8_t x = uint8_t(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
        s.fwd[p] = x;
    } while (p != 1);
    s.fwd[0] = 0x63;
    for (int i = 0; i < 256; ++i) s.inv[s.fwd[i]] = uint8_t(i);
    return s;
}

inline constexpr AesSboxes kAesSboxes = makeAesSboxes();

constexpr uint8_t gf256_mul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = uint8_t((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
        b >>= 1;
    }
    return r;
}
