#pragma once

#include <cstdint>

// RC6-32/20/32: the round keys S[0]-S[43].
struct rc6_key {
    uint32_t s[44];
};

// Takes exactly 32 key bytes. Returns 1.
int rc6_set_key(const uint8_t* key, rc6_key* record);
// direction: 1 encrypts, 0 decrypts.
void rc6_crypt_block(const rc6_key* record, const uint8_t* in, uint8_t* out, int direction);
