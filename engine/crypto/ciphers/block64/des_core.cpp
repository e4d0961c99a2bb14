/*
 * Runs DES and three-key triple DES on 8-byte blocks, with tables that merge each S-box with the
 * permutation P at compile time. des_set_key places the 6-bit key groups in the same byte lanes
 * that crypt uses for its table lookups, so the two must change together. crypt keeps both halves
 * rotated left by one bit during the rounds, and makeSp rotates its entries to match. The triple
 * form chains three crypt calls through the output buffer.
 */
#include "engine/crypto/ciphers/block64/des_core.h"

#include <array>

#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/ciphers/cipher_words.h"

namespace {

// Each box is stored as four rows of sixteen values, one row after another.
constexpr uint8_t kSboxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8, 14, 6,  11, 3,  4, 9, 7, 2,  13, 12, 0, 5, 10, 3,  13, 4,  7, 15, 2,  8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0,  14, 7, 11, 10, 4,  13, 1, 5, 8, 12, 6,  9,  3, 2, 15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0, 8, 13, 3,  12, 9, 7, 5, 10, 6, 1, 13, 0,  11, 7, 4, 9, 1,  10, 14, 3, 5, 12, 2,  15, 8, 6,
     1, 4,  11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5,  9, 2, 6,  11, 13, 8, 1, 4, 10, 7,  9,  5, 0, 15, 14, 2,  3, 12},
    {13, 2,  8, 4, 6, 15, 11, 1, 10, 9, 3,  14, 5,  0, 12, 7, 1, 15, 13, 8, 10, 3,  7, 4,  12, 5,  6, 11, 0, 14, 9, 2,
     7,  11, 4, 1, 9, 12, 14, 2, 0,  6, 10, 13, 15, 3, 5,  8, 2, 1,  14, 7, 4,  10, 8, 13, 15, 12, 9, 0,  3, 5,  6, 11},
};

// Entry i names the input bit, counted from 1 at the top, that supplies output bit i + 1.
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Picks 56 of the 64 key bits. The multiples of 8, which are the parity bits, don't occur. The
// first 28 entries fill C and the rest fill D.
constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                              35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                              46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// Picks 48 of the 56 bits, the first 24 from C and the last 24 from D; each run of six feeds one
// S-box.
constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, so C and D are back where they started after the last round.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Bit n (1 = most significant, as the standard counts) of a 32-bit word.
constexpr uint32_t bit(int n) { return 1u << (32 - n); }

// Each S-box merged with P, the output rotated left by one bit because the
// rounds keep both halves rotated that way. Indexed by the six E-expansion
// bits of the box, most significant first.
constexpr std::array<std::array<uint32_t, 64>, 8> makeSp() {
    std::array<std::array<uint32_t, 64>, 8> sp{};
    for (int box = 0; box < 8; ++box) {
        for (int v = 0; v < 64; ++v) {
            // The outer two of the six bits choose the row and the inner four the column: v = 27
            // (011011) gives row 1, column 13, where the first box holds 5, so s is 0x50000000.
            const int row = ((v >> 4) & 2) | (v & 1);
            const int col = (v >> 1) & 15;
            const uint32_t s = uint32_t(kSboxes[box][16 * row + col]) << (28 - 4 * box);
            uint32_t p = 0;
            // s has bits only in its own box's nibble, so the eight tables set disjoint output
            // bits and crypt can join their lookups with OR.
            for (int i = 0; i < 32; ++i)
                if (s & bit(kP[i])) p |= bit(i + 1);
            sp[box][v] = rotl32(p, 1);
        }
    }
    return sp;
}

constexpr auto kSp = makeSp();

void crypt(const uint8_t* in, uint8_t* out, const uint32_t* keys, bool decrypt) {
    // The whole block is loaded before any output, which lets the triple form pass out as its own
    // input.
    uint32_t left = load_be32(in), right = load_be32(in + 4), work;
    // Initial permutation by swaps of masked bit groups.
    work = ((left >> 4) ^ right) & 0x0f0f0f0fu, right ^= work, left ^= work << 4;
    // work holds the bits in which the two groups differ, so XORing it into both sides swaps them.
    work = ((left >> 16) ^ right) & 0x0000ffffu, right ^= work, left ^= work << 16;
    work = ((right >> 2) ^ left) & 0x33333333u, left ^= work, right ^= work << 2;
    work = ((right >> 8) ^ left) & 0x00ff00ffu, left ^= work, right ^= work << 8;
    // The one-bit rotation starts here: right turns before the last swap and left after it, so
    // both halves enter the rounds rotated.
    right = rotl32(right, 1);
    work = (left ^ right) & 0xaaaaaaaau, left ^= work, right ^= work;
    left = rotl32(left, 1);

    for (int round = 0; round < 16; ++round) {
        const int r = decrypt ? 15 - round : round;
        const uint32_t k0 = keys[2 * r], k1 = keys[2 * r + 1];
        // Thanks to the rotation the E expansion needs no table. The low six bits of right are
        // bits 28-32 and 1, the input of the eighth box, and turning right by four more brings the
        // inputs of the odd-numbered boxes into the same byte lanes.
        work = rotr32(right, 4) ^ k0;
        uint32_t f = kSp[6][work & 0x3f] | kSp[4][(work >> 8) & 0x3f] | kSp[2][(work >> 16) & 0x3f] |
                     kSp[0][(work >> 24) & 0x3f];
        work = right ^ k1;
        f |= kSp[7][work & 0x3f] | kSp[5][(work >> 8) & 0x3f] | kSp[3][(work >> 16) & 0x3f] |
             kSp[1][(work >> 24) & 0x3f];
        left ^= f;
        const uint32_t t = left;
        left = right, right = t;
    }
    // The last round also swapped the halves, so right now comes first. The steps of the initial
    // permutation are undone in reverse order with the two names exchanged.
    right = rotr32(right, 1);
    work = (left ^ right) & 0xaaaaaaaau, left ^= work, right ^= work;
    left = rotr32(left, 1);
    work = ((left >> 8) ^ right) & 0x00ff00ffu, right ^= work, left ^= work << 8;
    work = ((left >> 2) ^ right) & 0x33333333u, right ^= work, left ^= work << 2;
    work = ((right >> 16) ^ left) & 0x0000ffffu, left ^= work, right ^= work << 16;
    work = ((right >> 4) ^ left) & 0x0f0f0f0fu, left ^= work, right ^= work << 4;
    store_be32(out, right);
    store_be32(out + 4, left);
}

}  // namespace

int des_set_key(const uint8_t* key, des_key* record) {
    uint8_t bits[64];
    // One bit per element, most significant first, so that the tables, which count from 1, can
    // index it after subtracting 1.
    for (int i = 0; i < 64; ++i) bits[i] = (key[i / 8] >> (7 - i % 8)) & 1;
    uint8_t cd[56];
    for (int i = 0; i < 56; ++i) cd[i] = bits[kPc1[i] - 1];
    for (int round = 0; round < 16; ++round) {
        for (int s = 0; s < kShifts[round]; ++s) {
            // The loop overwrites the first bit of C and of D; saved here, they close the two
            // 28-bit rings separately.
            const uint8_t c0 = cd[0], d0 = cd[28];
            for (int i = 0; i < 27; ++i) cd[i] = cd[i + 1], cd[28 + i] = cd[29 + i];
            cd[27] = c0, cd[55] = d0;
        }
        uint32_t groups[8] = {};
        for (int i = 0; i < 48; ++i) groups[i / 6] = groups[i / 6] << 1 | cd[kPc2[i] - 1];
        // groups[0] lands in bits 24-29, where crypt forms the index for kSp[0]; the other seven
        // line up with their tables in the same way.
        record->keys[2 * round] = groups[0] << 24 | groups[2] << 16 | groups[4] << 8 | groups[6];
        record->keys[2 * round + 1] = groups[1] << 24 | groups[3] << 16 | groups[5] << 8 | groups[7];
    }
    secure_wipe(bits, sizeof bits);
    secure_wipe(cd, sizeof cd);
    return 1;
}

void des_crypt_block(const uint8_t* in, uint8_t* out, const des_key* record, int direction) {
    // Only direction 1 decrypts and any other value encrypts, whereas des3_crypt_block decrypts
    // for any value but 0.
    crypt(in, out, record->keys, direction == 1);
}

int des3_set_key(const uint8_t* key, des3_key* record) {
    for (int i = 0; i < 3; ++i) des_set_key(key + 8 * i, &record->k[i]);
    return 1;
}

void des3_crypt_block(const uint8_t* in, uint8_t* out, const des3_key* record, int direction) {
    if (direction == 0) {
        // With three equal keys the first two passes cancel and the result is single DES.
        crypt(in, out, record->k[0].keys, false);
        crypt(out, out, record->k[1].keys, true);
        crypt(out, out, record->k[2].keys, false);
    } else {
        // The inverse takes the keys in the opposite order and flips the direction of each pass.
        crypt(in, out, record->k[2].keys, true);
        crypt(out, out, record->k[1].keys, false);
        crypt(out, out, record->k[0].keys, true);
    }
}
