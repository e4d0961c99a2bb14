#pragma once

#include <cstdint>

// The 32 round keys in the order encryption uses them.
struct gost_key {
    uint32_t k[32];
};

// The system's key transformation of a 32-byte key (see gost_core.cpp).
// 1; 0 when either pointer is missing.
int gost_set_key(const uint8_t* key, gost_key* record);
// Standard GOST 28147-89 key order for eight round-key words, without the transformation.
void gost_set_round_keys(const uint32_t* words, gost_key* record);
// first: the word that bytes 0-3 hold (the one the first round key is added to);
// second: bytes 4-7. Both transformed in place.
void gost_encrypt_block(uint32_t* first, uint32_t* second, const gost_key* record);
void gost_decrypt_block(uint32_t* first, uint32_t* second, const gost_key* record);
