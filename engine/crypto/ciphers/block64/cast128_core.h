#pragma once

#include <cstdint>

struct cast_key {
    uint32_t km[16];      // masking keys Km1-Km16
    uint32_t kr[16];      // rotation keys Kr1-Kr16, low five bits
    uint32_t fullRounds;  // 1: 16 rounds; 0: 12 rounds (keys of 80 bits or less)
};

// length: 1-16 bytes, zero-padded to 16. Returns 1.
int cast_set_key(int length, const uint8_t* key, cast_key* record);
// direction: 1 encrypts, 0 decrypts. Returns 1.
int cast_crypt_block(const uint8_t* in, uint8_t* out, const cast_key* record, int direction);
