#pragma once

#include <cstdint>

#include "engine/crypto/pgp/pgp_result.h"
#include "engine/crypto/pgp/pgp_s2k.h"
#include "engine/crypto/pka/pka.h"

// The parts of a secret-key packet body; pointers point into the body.
struct pgp_secret_key_parts {
    uint8_t version;
    uint8_t algorithm;
    const uint8_t* publicMpis;
    int32_t publicLength;
    uint8_t usage;   // 0 clear, 254 SHA-1 check, 255 or a cipher id: 16-bit sum
    uint8_t cipher;  // 0 when the secret data is stored in the clear
    pgp_s2k s2k;
    const uint8_t* iv;  // one cipher block
    const uint8_t* secret;
    int32_t secretLength;  // protected secret MPIs and their check value
};

// Splits a secret-key (or secret-subkey) packet body.
int pgp_parse_secret_key(pgp_secret_key_parts* parts, const uint8_t* body, int32_t length);

// The private-key object of a secret-key packet body; the passphrase (text,
// may be null for a key stored in the clear) deciphers its secret MPIs.
// 51 when the passphrase is missing or wrong.
int pgp_unlock_secret_key(cPKA** out, const uint8_t* body, int32_t length, const char* passphrase);
