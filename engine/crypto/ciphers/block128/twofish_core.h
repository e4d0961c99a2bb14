#pragma once

#include <cstddef>
#include <cstdint>

// Full-keying schedule: the key-dependent S-boxes merged with the MDS matrix
// into four 256-word tables, held as two tables of pairs.
struct twofish_key {
    uint32_t sboxKeys[4];  // S3, S2, S1, S0
    uint32_t subkeys[40];  // K0-K39
    uint32_t t01[256][2];  // (T0[x], T1[x])
    uint32_t t23[256][2];  // (T2[x], T3[x])
};

// Always the 256-bit schedule: a shorter key zero-filled to 32 bytes gives
// Twofish-256 of the padded key. Returns 1.
int twofish_set_key(const uint8_t* key, twofish_key* record);
// Transform the 16-byte block in place.
void twofish_encrypt_block(uint8_t* block, const twofish_key* record);
void twofish_decrypt_block(uint8_t* block, const twofish_key* record);
// blocks independent blocks from in to out (which may be the same), several
// at a time. With tweaks (16 bytes for each block), every block is XORed with
// its tweak before and after the cipher, as XTS and LRW do.
void twofish_crypt_blocks(const twofish_key* record, const uint8_t* in, uint8_t* out, size_t blocks,
                          const uint8_t* tweaks, bool encrypt);
