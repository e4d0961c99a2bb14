#pragma once

#include <cstdint>

#include "engine/crypto/pgp/pgp_result.h"
#include "engine/crypto/pka/pka.h"

// Public MPIs of an OpenPGP public-key algorithm (0 when the id is not supported).
int pgp_public_mpi_count(uint8_t algorithm);
// Secret MPIs of an algorithm: four for RSA, one for DSA and ElGamal, else 0.
int pgp_secret_mpi_count(uint8_t algorithm);
// Bytes taken by count MPIs at data, or -1 when they do not fit in length.
int32_t pgp_mpi_area_length(const uint8_t* data, int32_t length, int count);

// Key id of a public- or secret-key packet body (8 bytes out).
int pgp_public_key_id(const uint8_t* body, int32_t length, uint8_t* keyId);
// Version 4 fingerprint (SHA-1, 20 bytes out).
int pgp_v4_fingerprint(const uint8_t* creationTime, uint8_t algorithm, const uint8_t* mpis, int32_t mpisLength,
                       uint8_t* digest);

// The public-key object of a public-key (or secret-key) packet body.
int pgp_load_public_key(cPKA** out, const uint8_t* body, int32_t length);

// Display name of a public-key algorithm id, or null.
const char* pka_algorithm_name(uint32_t id);
