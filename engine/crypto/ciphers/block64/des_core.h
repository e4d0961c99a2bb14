#pragma once

#include <cstdint>

// 16 round keys, each as two words of four 6-bit groups (groups 1,3,5,7 and
// 2,4,6,8), ready to index the combined S-box and permutation tables.
struct des_key {
    uint32_t keys[32];
};

// Keying option 1 of TDEA: K1, K2, K3 from bytes 0-7, 8-15, 16-23.
struct des3_key {
    des_key k[3];
};

// Parity bits are ignored; there is no weak-key check. Returns 1.
int des_set_key(const uint8_t* key, des_key* record);
// direction: 0 encrypts, 1 decrypts.
void des_crypt_block(const uint8_t* in, uint8_t* out, const des_key* record, int direction);
// Returns 1. There is no two-key form: K3 always comes from bytes 16-23.
int des3_set_key(const uint8_t* key, des3_key* record);
// C = E_K3(D_K2(E_K1(P))); P = D_K1(E_K2(D_K3(C))). direction: 0 encrypts, 1 decrypts.
void des3_crypt_block(const uint8_t* in, uint8_t* out, const des3_key* record, int direction);
