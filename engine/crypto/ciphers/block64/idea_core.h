#pragma once

#include <cstdint>

struct idea_key {
    uint16_t enc[52];
    uint16_t dec[52];
};

// 16 key bytes. 1; 0 when either pointer is missing.
int idea_set_key(const uint8_t* key, idea_key* record);
// direction: 1 encrypts with the first 52 subkeys, 0 decrypts with the second.
// 1; 0 when a pointer is missing.
int idea_crypt_block(const uint8_t* in, uint8_t* out, const idea_key* record, int direction);
