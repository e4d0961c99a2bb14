#pragma once

#include <cstdint>

// Round keys ek1..ek(n+1) of RFC 5794, then the decryption keys dk1..dk(n+1).
struct aria_key {
    int32_t rounds;  // 12, 14 or 16
    uint8_t enc[17][16];
    uint8_t dec[17][16];
};

// length in bytes: 16, 24 or 32. 0 on success; -1 for another length; -4 when
// memory runs out; -5 without key bytes. Nothing is kept after a failure.
int aria_set_key(aria_key** handle, const uint8_t* key, int length);
void aria_encrypt_block(const aria_key* record, const uint8_t* in, uint8_t* out);
void aria_decrypt_block(const aria_key* record, const uint8_t* in, uint8_t* out);
// Wipes and frees the record and empties the handle.
void aria_release(aria_key** handle);
