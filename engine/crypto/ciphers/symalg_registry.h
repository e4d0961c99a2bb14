#pragma once

#include <cstdint>

#include "engine/crypto/ciphers/sym_alg.h"

// The symmetric registry: one-byte algorithm ids (OpenPGP numbering below 128,
// the system's own from 128 up) and what each makes.

// 0 and the new object; 28 for an unknown id (out untouched); 24 when the
// class refused the key or memory ran out.
int symalg_create(cSymAlg** out, uint32_t id, const uint8_t* key, int32_t keyLength);
// Default key bytes of the id (0 when unknown); writes the maximum when asked,
// except for id 0 and unknown ids.
int32_t symalg_key_length(uint32_t id, int32_t* maximum);
// Block bytes of the id; 0 when unknown.
int32_t symalg_id_block_size(uint32_t id);
bool symalg_is_known(uint32_t id);
// The OpenPGP name of a symmetric-algorithm id, or none.
const char* pgp_cipher_name(uint32_t id);
// The OpenPGP names below 128, the system's own names from 128 up; or none.
const char* symalg_variant_name(uint32_t id);
// The ids to try in turn when the cipher is unknown (16 of them). Returns 0.
int symalg_list(int32_t* count, const uint8_t** ids);

// Block bytes of an object; 0 for none or when its size query fails.
int32_t symalg_block_size(cSymAlg* alg);
// Destroys an object (none is fine).
void symalg_release(cSymAlg* alg);
