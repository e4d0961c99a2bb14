#pragma once

#include <cstdint>

#include "engine/crypto/pgp/pgp_result.h"

// Builds a version 4 password-encrypted session-key packet body (capacity
// convention): cipher id, an iterated and salted S2K with the hash id, the
// salt (8 bytes; null takes them from random_pool, 35 when it holds fewer)
// and the coded count, then the session-key algorithm and the session key
// enciphered under the S2K key. A session-key length of 0 builds a packet
// whose S2K key is itself the session key.
int pgp_build_skesk(uint8_t* buffer, int32_t* capacity, uint8_t sessionAlgorithm, const uint8_t* sessionKey,
                    int32_t sessionKeyLength, uint8_t cipherId, const char* password, uint8_t hashId,
                    const uint8_t* salt, int32_t count);

// Reads the session key of a password-encrypted session-key packet body
// (capacity convention; a null output answers the size only). A null password
// counts as empty.
int pgp_skesk_session_key(uint8_t* algorithm, uint8_t* sessionKey, int32_t* capacity, const uint8_t* body,
                          int32_t length, const char* password);
// The same for key blocks whose session key was enciphered with the cipher
// whose id equals the S2K hash id; password and output are required, and the
// algorithm is written only when the packet carries an encrypted key.
int pgp_skesk_session_key_compat(uint8_t* algorithm, uint8_t* sessionKey, int32_t* capacity, const uint8_t* body,
                                 int32_t length, const char* password);
