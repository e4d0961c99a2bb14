#pragma once

#include <cstdint>

// Subkeys are the big-endian 64-bit halves, in the order kw1-kw4, k1-k24,
// ke1-ke6; the decryption set holds the same keys reversed so that one round
// routine serves both directions.
struct camellia_key {
    int32_t longRounds;  // 0: the 18-round routine (128-bit keys); 1: the 24-round one
    uint64_t kl[2], kr[2], ka[2], kb[2];
    uint64_t enc[34];
    uint64_t dec[34];
};

// The stored form: kw1, kw2, k1 and k2 (the subkeys with rotation 0) are zero.
// bits: 128, 192 or 256. 0 on success; 1 for another length (nothing
// allocated); 2 without a handle; 3 when memory runs out (handle left empty).
int camellia_set_key(camellia_key** handle, const uint8_t* key, int bits);
// Camellia exactly as RFC 3713 defines it, for interoperability checks.
int camellia_set_key_rfc3713(camellia_key** handle, const uint8_t* key, int bits);
void camellia_encrypt_block(const camellia_key* record, uint8_t* out, const uint8_t* in);
void camellia_decrypt_block(const camellia_key* record, uint8_t* out, const uint8_t* in);
// 0 after the record is wiped and freed and the handle emptied; 2 without a handle.
int camellia_release(camellia_key** handle);
