#pragma once

#include <cstdint>

struct blowfish_key {
    uint32_t p[18];
    uint32_t s[4][256];
};

// keyBits: 8 times the key bytes, at least 8; only the first 72 bytes count.
// 1; 0 when the key or the record is missing.
int blowfish_set_key(int keyBits, const uint8_t* key, blowfish_key* record);
// The block as two words; how bytes map to them is the caller's choice.
void blowfish_encrypt_block(uint32_t* left, uint32_t* right, const blowfish_key* record);
void blowfish_decrypt_block(uint32_t* left, uint32_t* right, const blowfish_key* record);
// Four blocks at once, left[i] and right[i] the words of block i: the same
// result as four single calls, in about the time of two.
void blowfish_encrypt_blocks4(uint32_t* left, uint32_t* right, const blowfish_key* record);
void blowfish_decrypt_blocks4(uint32_t* left, uint32_t* right, const blowfish_key* record);
