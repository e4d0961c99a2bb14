/*
 * Expands a key into the Blowfish round keys and S-boxes, then runs blocks of two 32-bit words
 * through sixteen rounds, singly or four at a time. blowfish_set_key has to fill the record first,
 * and it uses blowfish_encrypt_block itself to do so. Encryption and decryption share F and differ
 * in the order in which they take the round keys.
 */
#include "engine/crypto/ciphers/block64/blowfish_core.h"

#include <cstring>

#include "engine/crypto/ciphers/block64/blowfish_pi_tables.h"

namespace {

// The additions wrap modulo 2^32 and the XOR sits between them, so the three operations can't be
// regrouped.
inline uint32_t F(const blowfish_key* k, uint32_t x) {
    return ((k->s[0][x >> 24] + k->s[1][(x >> 16) & 0xff]) ^ k->s[2][(x >> 8) & 0xff]) + k->s[3][x & 0xff];
}

}  // namespace

int blowfish_set_key(int keyBits, const uint8_t* key, blowfish_key* record) {
    if (!key || !record) return 0;
    const int length = keyBits / 8;
    std::memcpy(record->p, kBlowfishInitP, sizeof record->p);
    std::memcpy(record->s, kBlowfishInitS, sizeof record->s);
    int j = 0;
    for (int i = 0; i < 18; ++i) {
        // Key bytes repeat cyclically, big-endian: a 5-byte key gives bytes 0, 1, 2, 3 to the
        // first word and 4, 0, 1, 2 to the second. The length is the divisor of that cycle and
        // must not be 0.
        uint32_t word = 0;
        for (int b = 0; b < 4; ++b) {
            word = word << 8 | key[j];
            j = (j + 1) % length;
        }
        record->p[i] ^= word;
    }
    uint32_t l = 0, r = 0;
    // Each output pair replaces table entries at once, so the next call already runs under them.
    // The 9 calls here and the 512 below form one chain through l and r, which rules out
    // reordering or batching them.
    for (int i = 0; i < 18; i += 2) {
        blowfish_encrypt_block(&l, &r, record);
        record->p[i] = l, record->p[i + 1] = r;
    }
    for (int box = 0; box < 4; ++box) {
        for (int i = 0; i < 256; i += 2) {
            blowfish_encrypt_block(&l, &r, record);
            record->s[box][i] = l, record->s[box][i + 1] = r;
        }
    }
    return 1;
}

void blowfish_encrypt_block(uint32_t* left, uint32_t* right, const blowfish_key* record) {
    uint32_t l = *left, r = *right;
    // Two rounds per pass with the halves trading roles, so no swap is needed inside the loop.
    for (int i = 0; i < 16; i += 2) {
        l ^= record->p[i];
        r ^= F(record, l);
        r ^= record->p[i + 1];
        l ^= F(record, r);
    }
    *left = r ^ record->p[17];
    *right = l ^ record->p[16];
}

void blowfish_decrypt_block(uint32_t* left, uint32_t* right, const blowfish_key* record) {
    uint32_t l = *left, r = *right;
    for (int i = 17; i > 1; i -= 2) {
        l ^= record->p[i];
        r ^= F(record, l);
        r ^= record->p[i - 1];
        l ^= F(record, r);
    }
    *left = r ^ record->p[0];
    *right = l ^ record->p[1];
}

namespace {

// The rounds of four independent blocks interleaved: each round's table
// lookups of one block overlap those of the others instead of waiting on them.
template <bool Decrypt>
inline void cryptFour(uint32_t* left, uint32_t* right, const blowfish_key* record) {
    const uint32_t* p = record->p;
    uint32_t l[4], r[4];
    for (int b = 0; b < 4; ++b) l[b] = left[b], r[b] = right[b];
    for (int round = 0; round < 16; round += 2) {
        // Decryption takes keys 17 and 16 first and 3 and 2 last, which leaves 1 and 0 for the
        // final XOR.
        const int first = Decrypt ? 17 - round : round;
        const int second = Decrypt ? first - 1 : first + 1;
        for (int b = 0; b < 4; ++b) l[b] ^= p[first];
        for (int b = 0; b < 4; ++b) r[b] ^= F(record, l[b]) ^ p[second];
        for (int b = 0; b < 4; ++b) l[b] ^= F(record, r[b]);
    }
    const uint32_t lastLeft = Decrypt ? p[0] : p[17], lastRight = Decrypt ? p[1] : p[16];
    for (int b = 0; b < 4; ++b) {
        left[b] = r[b] ^ lastLeft;
        right[b] = l[b] ^ lastRight;
    }
}

}  // namespace

void blowfish_encrypt_blocks4(uint32_t* left, uint32_t* right, const blowfish_key* record) {
    cryptFour<false>(left, right, record);
}

void blowfish_decrypt_blocks4(uint32_t* left, uint32_t* right, const blowfish_key* record) {
    cryptFour<true>(left, right, record);
}
