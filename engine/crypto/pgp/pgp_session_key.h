#pragma once

#include <cstdint>

#include "engine/crypto/pgp/pgp_result.h"

// Checks a public-key encrypted session-key packet body (version 2 or 3) and
// answers the length of its MPI area (bit counts included).
int pgp_check_pkesk(const uint8_t* body, int32_t length, int32_t* mpiLength);
int pgp_parse_pkesk_packet(const uint8_t** keyId, uint8_t* algorithm, const uint8_t** mpis, int32_t* mpiLength,
                           const uint8_t* body, int32_t length);

// The engine's session-key checksum: the key read as big-endian 16-bit words,
// summed modulo 65536. An unpaired last byte counts as a word with a zero low byte.
uint16_t pgp_session_key_checksum(const uint8_t* key, int32_t length);

// A PKCS #1 type-2 block of blockLength bytes: 00 02, at least 7 non-zero
// random bytes, 00, the algorithm octet, the checksum (high byte first), the key.
int pgp_encode_session_key(uint8_t* block, int32_t blockLength, uint8_t algorithm, const uint8_t* key,
                           int32_t keyLength);
// Reads a block in the engine's order or in RFC 4880 order (key, then the sum
// of its octets); the key pointer points into the block.
int pgp_decode_session_key(const uint8_t** key, int32_t* keyLength, uint8_t* algorithm, const uint8_t* block,
                           int32_t blockLength);

// Recovers the session key of a public-key encrypted session-key packet body
// with a secret key: keyData is the recipient's secret-key packet body, or a
// secret keyring that holds it (as primary key or subkey). The passphrase
// unlocks it. Capacity convention for the key; 55 when no key has the
// packet's key id, 30 without a capacity or when the private operation fails.
int pgp_pkesk_decrypt(uint8_t* algorithm, uint8_t* sessionKey, int32_t* capacity, const uint8_t* pkesk,
                      int32_t pkeskLength, const uint8_t* keyData, int32_t keyDataLength, const char* passphrase);
