#pragma once

#include <cstdint>

// The expanded key L[0]-L[127]; also the little-endian words K[0]-K[63].
struct rc2_key {
    uint8_t l[128];
};

// length: 1-128 bytes; effectiveBits: 1-1024, 0 meaning 1024.
void rc2_set_key(rc2_key* record, const uint8_t* key, int length, int effectiveBits);
void rc2_encrypt_block(const rc2_key* record, const uint8_t* in, uint8_t* out);
void rc2_decrypt_block(const rc2_key* record, uint8_t* out, const uint8_t* in);
