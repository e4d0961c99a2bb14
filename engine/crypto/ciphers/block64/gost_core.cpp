#include "engine/crypto/ciphers/block64/gost_core.h"

#include <array>

#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/ciphers/cipher_words.h"

namespace {

// Both constants below are part of the stored format of GOST containers.

// Substitution table K1-K8: id-Gost28147-89-CryptoPro-A-ParamSet (RFC 4357).
constexpr uint8_t kSbox[8][16] = {
    {0x9, 0x6, 0x3, 0x2, 0x8, 0xB, 0x1, 0x7, 0xA, 0x4, 0xE, 0xF, 0xC, 0x0, 0xD, 0x5},
    {0x3, 0x7, 0xE, 0x9, 0x8, 0xA, 0xF, 0x0, 0x5, 0x2, 0x6, 0xC, 0xB, 0x4, 0xD, 0x1},
    {0xE, 0x4, 0x6, 0x2, 0xB, 0x3, 0xD, 0x8, 0xC, 0xF, 0x5, 0xA, 0x0, 0x7, 0x1, 0x9},
    {0xE, 0x7, 0xA, 0xC, 0xD, 0x1, 0x3, 0x9, 0x0, 0x2, 0xB, 0x4, 0xF, 0x8, 0x5, 0x6},
    {0xB, 0x5, 0x1, 0x9, 0x8, 0xD, 0xF, 0x0, 0xE, 0x4, 0x2, 0x3, 0xC, 0x7, 0xA, 0x6},
    {0x3, 0xA, 0xD, 0xC, 0x1, 0x2, 0x0, 0xB, 0x7, 0x5, 0x9, 0x4, 0x8, 0xF, 0xE, 0x6},
    {0x1, 0xD, 0x2, 0x9, 0x7, 0xA, 0x6, 0x0, 0x8, 0xC, 0x4, 0x5, 0xF, 0x3, 0xB, 0xE},
    {0xB, 0xA, 0xF, 0x5, 0x0, 0xC, 0xE, 0x8, 0x6, 0x2, 0x3, 0x9, 0x1, 0x7, 0xD, 0x4},
};

// Transform key: the first 32 bits of the fractional parts of the square roots
// of the first eight primes. Raw key words are deciphered under it, pair by
// pair, before they become round keys.
constexpr uint32_t kTransformKey[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Byte table j substitutes nibbles 2j and 2j+1 in one lookup.
constexpr std::array<std::array<uint8_t, 256>, 4> makeByteTables() {
    std::array<std::array<uint8_t, 256>, 4> t{};
    for (int j = 0; j < 4; ++j)
        for (int x = 0; x < 256; ++x) t[j][x] = uint8_t(kSbox[2 * j][x & 15] | kSbox[2 * j + 1][x >> 4] << 4);
    return t;
}

constexpr auto kTables = makeByteTables();

inline uint32_t f(uint32_t t) {
    const uint32_t s = uint32_t(kTables[0][t & 0xff]) | uint32_t(kTables[1][(t >> 8) & 0xff]) << 8 |
                       uint32_t(kTables[2][(t >> 16) & 0xff]) << 16 | uint32_t(kTables[3][t >> 24]) << 24;
    return rotl32(s, 11);
}

template <bool Reverse>
void crypt(uint32_t* first, uint32_t* second, const uint32_t* k) {
    uint32_t a = *first, b = *second;
    for (int i = 0; i < 32; ++i) {
        const uint32_t t = f(a + k[Reverse ? 31 - i : i]) ^ b;
        b = a;
        a = t;
    }
    *first = b;
    *second = a;
}

}  // namespace

void gost_set_round_keys(const uint32_t* words, gost_key* record) {
    for (int i = 0; i < 24; ++i) record->k[i] = words[i % 8];
    for (int i = 0; i < 8; ++i) record->k[24 + i] = words[7 - i];
}

int gost_set_key(const uint8_t* key, gost_key* record) {
    if (!key || !record) return 0;
    gost_key transform;
    gost_set_round_keys(kTransformKey, &transform);
    uint32_t words[8];
    for (int i = 0; i < 8; ++i) words[i] = load_le32(key + 4 * i);
    for (int j = 0; j < 4; ++j) gost_decrypt_block(&words[2 * j], &words[2 * j + 1], &transform);
    gost_set_round_keys(words, record);
    secure_wipe(words, sizeof words);
    return 1;
}

void gost_encrypt_block(uint32_t* first, uint32_t* second, const gost_key* record) {
    crypt<false>(first, second, record->k);
}

void gost_decrypt_block(uint32_t* first, uint32_t* second, const gost_key* record) {
    crypt<true>(first, second, record->k);
}
