#pragma once

#include <cstdint>

// Words 0-7: the key as little-endian words; words 8-139: round keys K0-K32.
struct serpent_key {
    uint32_t words[140];
};

// Takes exactly 32 key bytes; a shorter key is zero-filled by the caller and
// gets no padding bit. Returns 1.
int serpent_set_key(const uint8_t* key, serpent_key* record);
void serpent_encrypt_block(const uint8_t* in, uint8_t* out, const serpent_key* record);
void serpent_decrypt_block(const uint8_t* in, uint8_t* out, const serpent_key* record);
