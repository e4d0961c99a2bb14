#include "engine/crypto/ciphers/block128/serpent_core.h"

#include <array>
#include <utility>

#include "engine/crypto/ciphers/cipher_words.h"

namespace {

// The eight 4-bit S-boxes, then their inverses (boxes 8-15).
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

template <uint16_t Mask, size_t... M>
inline uint32_t xorTerms(const uint32_t* terms, std::index_sequence<M...>) {
    return (0u ^ ... ^ (((Mask >> M) & 1) ? terms[M] : 0u));
}

// Applies box Box (8-15 for the inverses) to the bitsliced words x[0..3];
// x[0] carries the least significant bit of each nibble.
template <int Box>
inline void sbox(uint32_t* x) {
    // Written out term by term: a loop here gets vectorised through the stack.
    const uint32_t x01 = x[0] & x[1], x02 = x[0] & x[2], x12 = x[1] & x[2], x012 = x01 & x[2];
    const uint32_t t[16] = {~0u,         x[0],       x[1],       x01,         x[2],        x02,
                            x12,         x012,       x[3],       x[0] & x[3], x[1] & x[3], x01 & x[3],
                            x[2] & x[3], x02 & x[3], x12 & x[3], x012 & x[3]};
    const auto seq = std::make_index_sequence<16>();
    const uint32_t y0 = xorTerms<kAnfs[Box][0]>(t, seq);
    const uint32_t y1 = xorTerms<kAnfs[Box][1]>(t, seq);
    const uint32_t y2 = xorTerms<kAnfs[Box][2]>(t, seq);
    const uint32_t y3 = xorTerms<kAnfs[Box][3]>(t, seq);
    x[0] = y0, x[1] = y1, x[2] = y2, x[3] = y3;
}

inline void addKey(uint32_t* x, const uint32_t* k) {
    x[0] ^= k[0];
    x[1] ^= k[1];
    x[2] ^= k[2];
    x[3] ^= k[3];
}

inline void linear(uint32_t* x) {
    x[0] = rotl32(x[0], 13);
    x[2] = rotl32(x[2], 3);
    x[1] ^= x[0] ^ x[2];
    x[3] ^= x[2] ^ (x[0] << 3);
    x[1] = rotl32(x[1], 1);
    x[3] = rotl32(x[3], 7);
    x[0] ^= x[1] ^ x[3];
    x[2] ^= x[3] ^ (x[1] << 7);
    x[0] = rotl32(x[0], 5);
    x[2] = rotl32(x[2], 22);
}

inline void inverseLinear(uint32_t* x) {
    x[2] = rotr32(x[2], 22);
    x[0] = rotr32(x[0], 5);
    x[2] ^= x[3] ^ (x[1] << 7);
    x[0] ^= x[1] ^ x[3];
    x[3] = rotr32(x[3], 7);
    x[1] = rotr32(x[1], 1);
    x[3] ^= x[2] ^ (x[0] << 3);
    x[1] ^= x[0] ^ x[2];
    x[2] = rotr32(x[2], 3);
    x[0] = rotr32(x[0], 13);
}

using BoxFn = void (*)(uint32_t*);
constexpr BoxFn kForward[8] = {sbox<0>, sbox<1>, sbox<2>, sbox<3>, sbox<4>, sbox<5>, sbox<6>, sbox<7>};

template <size_t... R>
inline void encryptRounds(uint32_t* x, const uint32_t* k, std::index_sequence<R...>) {
    ((addKey(x, k + 4 * R), sbox<R % 8>(x), linear(x)), ...);
}

template <size_t... R>
inline void decryptRounds(uint32_t* x, const uint32_t* k, std::index_sequence<R...>) {
    // R counts 0..30 up; the round it undoes is 30 - R.
    ((inverseLinear(x), sbox<8 + (30 - R) % 8>(x), addKey(x, k + 4 * (30 - R))), ...);
}

}  // namespace

int serpent_set_key(const uint8_t* key, serpent_key* record) {
    uint32_t* w = record->words;
    for (int i = 0; i < 8; ++i) w[i] = load_le32(key + 4 * i);
    // w[8 + i] is the prekey w_i; the eight key words stand for w_-8 ... w_-1.
    for (int i = 0; i < 132; ++i)
        w[8 + i] = rotl32(w[i] ^ w[i + 3] ^ w[i + 5] ^ w[i + 7] ^ 0x9e3779b9u ^ uint32_t(i), 11);
    for (int j = 0; j < 33; ++j) kForward[(3 - j + 32) % 8](w + 8 + 4 * j);
    return 1;
}

void serpent_encrypt_block(const uint8_t* in, uint8_t* out, const serpent_key* record) {
    const uint32_t* k = record->words + 8;
    uint32_t x[4];
    for (int i = 0; i < 4; ++i) x[i] = load_le32(in + 4 * i);
    encryptRounds(x, k, std::make_index_sequence<31>());
    addKey(x, k + 4 * 31);
    sbox<7>(x);
    addKey(x, k + 4 * 32);
    for (int i = 0; i < 4; ++i) store_le32(out + 4 * i, x[i]);
}

void serpent_decrypt_block(const uint8_t* in, uint8_t* out, const serpent_key* record) {
    const uint32_t* k = record->words + 8;
    uint32_t x[4];
    for (int i = 0; i < 4; ++i) x[i] = load_le32(in + 4 * i);
    addKey(x, k + 4 * 32);
    sbox<15>(x);
    addKey(x, k + 4 * 31);
    decryptRounds(x, k, std::make_index_sequence<31>());
    for (int i = 0; i < 4; ++i) store_le32(out + 4 * i, x[i]);
}
