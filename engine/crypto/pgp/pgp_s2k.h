#pragma once

#include <cstdint>

#include "engine/crypto/pgp/pgp_result.h"

// String-to-key record. type: bit 0 salted, bit 1 iterated (0 simple, 1
// salted, 3 iterated and salted). cipher 0 leaves the key length to the caller.
struct pgp_s2k {
    uint8_t type;
    uint8_t hash;
    uint8_t cipher;
    uint8_t salt[8];
    uint8_t count;
};

// Bytes hashed per round for a coded count octet.
int64_t pgp_s2k_count_bytes(uint8_t coded);
// The coded count for a requested byte count: 0x60 (65536) for -1 and for
// 65536 and above, the largest coded count not above the request from 1024
// to 65535, 0 below 1024.
uint8_t pgp_s2k_encode_count(int32_t count);

// Reads a specifier of at most length bytes; answers its length (2, 10 or 11),
// or 0 when the type is not supported or the specifier does not fit.
int pgp_parse_s2k(pgp_s2k* record, const uint8_t* specifier, int32_t length);
// Writes type, hash, salt and count as the type needs (capacity convention).
int pgp_write_s2k(const pgp_s2k* record, uint8_t* out, int32_t* capacity);

// Derives a key. With a cipher in the record the key length is that cipher's
// (a smaller *keyLength receives it and 1 is answered); without one,
// *keyLength is the length wanted. No record: simple S2K with MD5.
int pgp_string_to_key(uint8_t* key, int32_t* keyLength, const uint8_t* password, int32_t passwordLength,
                      const pgp_s2k* record);
// The simple S2K of keyLength bytes with the given hash.
int pgp_s2k_derive(uint8_t* key, int32_t keyLength, const uint8_t* password, int32_t passwordLength, uint8_t hashId);

// Key length of an OpenPGP cipher id from the symmetric registry (0: unknown).
int32_t pgp_cipher_key_length(uint8_t cipherId);
