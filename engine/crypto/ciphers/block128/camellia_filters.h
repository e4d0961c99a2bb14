#pragma once

// The affine maps around AES's S-box that make Camellia's s1-s4, as nibble
// lookups, for the byte-sliced kernels (camellia_sliced.h), and the subkeys in
// the form those kernels take them, which the key schedule stores.

#include <cstdint>

namespace camellia_filters {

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
// ShiftRows and InvShiftRows as byte shuffles.
alignas(16) constexpr uint8_t kShiftRows[16] = {0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 1, 6, 11};
alignas(16) constexpr uint8_t kInvShiftRows[16] = {0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3};

constexpr uint8_t nibbleMap(const uint8_t (&t)[2][16], uint8_t x) { return t[0][x & 15] ^ t[1][x >> 4]; }

// AES's affine map, the last step of SubBytes and the first of InvSubBytes.
constexpr uint8_t aesAffine(uint8_t z) {
    auto rotl = [](uint8_t v, int n) { return uint8_t(v << n | v >> (8 - n)); };
    return uint8_t(z ^ rotl(z, 1) ^ rotl(z, 2) ^ rotl(z, 3) ^ rotl(z, 4) ^ 0x63);
}

// The filters around aesdeclast: InvSubBytes undoes AES's affine map before
// inverting, so pre gains that map on its output and post on its input.
struct alignas(16) Nibbles {
    uint8_t t[2][16];
};

template <class Map>
constexpr Nibbles nibblesOf(Map map) {
    Nibbles n{};
    for (int i = 0; i < 16; ++i) {
        n.t[0][i] = map(uint8_t(i));
        n.t[1][i] = uint8_t(map(uint8_t(i << 4)) ^ map(0));
    }
    return n;
}

constexpr Nibbles kInvPre1 = nibblesOf([](uint8_t x) { return aesAffine(nibbleMap(kPre1, x)); });
constexpr Nibbles kInvPre4 = nibblesOf([](uint8_t x) { return aesAffine(nibbleMap(kPre4, x)); });
constexpr Nibbles kInvPost1 = nibblesOf([](uint8_t z) { return nibbleMap(kPost1, aesAffine(z)); });
constexpr Nibbles kInvPost2 = nibblesOf([](uint8_t z) { return nibbleMap(kPost2, aesAffine(z)); });
constexpr Nibbles kInvPost3 = nibblesOf([](uint8_t z) { return nibbleMap(kPost3, aesAffine(z)); });

constexpr int kSlots = 34;  // kw1-kw4, k1-k24, ke1-ke6, as in camellia_key
// Slots 4-27 hold the round subkeys k1-k24; the odd rounds (k2, k4, ...) run aesdeclast.
constexpr int kFirstRoundSlot = 4, kEndRoundSlot = 28;

// Per subkey byte j of slot i, 16 bytes: the byte repeated.
inline void repeatSubkeys(const uint64_t* s, uint8_t (*rows)[16]) {
    for (int i = 0; i < kSlots; ++i)
        for (int j = 0; j < 8; ++j)
            for (int n = 0; n < 16; ++n) rows[8 * i + j][n] = uint8_t(s[i] >> (56 - 8 * j));
}

// As repeatSubkeys for whitening and FL; for a round, pre's low-nibble table
// with the byte folded in, since pre(x ^ k) = pre(x) ^ pre(k) ^ pre(0).
inline void sliceSubkeys(const uint64_t* s, uint8_t (*rows)[16]) {
    repeatSubkeys(s, rows);
    for (int i = kFirstRoundSlot; i < kEndRoundSlot; ++i)
        for (int j = 0; j < 8; ++j) {
            const uint8_t k = uint8_t(s[i] >> (56 - 8 * j));
            const bool inverse = (i - kFirstRoundSlot) & 1, s4 = j == 3 || j == 6;
            const uint8_t(&pre)[2][16] = inverse ? (s4 ? kInvPre4.t : kInvPre1.t) : (s4 ? kPre4 : kPre1);
            const uint8_t offset = uint8_t(nibbleMap(pre, k) ^ pre[0][0]);
            uint8_t* row = rows[8 * i + j];
            for (int n = 0; n < 16; ++n) row[n] = uint8_t(pre[0][n] ^ offset);
        }
}

}  // namespace camellia_filters
