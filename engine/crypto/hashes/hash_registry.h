#pragma once

#include <cstdint>

#include "engine/crypto/hashes/hash_alg.h"
#include "engine/crypto/hashes/hash_result.h"

// Hash ids: the OpenPGP numbers, and the system's own 128 to 131. Containers
// and archives store them, so they and the digest lengths are fixed.
enum HashId : int32_t {
    hashIdMD5 = 1,
    hashIdSHA1 = 2,
    hashIdRipemd160 = 3,
    hashIdSHA256OpenPGP = 8,
    hashIdSHA512 = 10,
    hashIdSHA256 = 128,
    hashIdWhirlpool = 129,
    hashIdKeccak512 = 130,
    hashIdSkein512 = 131,
};

struct HashRegistryEntry {
    uint32_t id;
    cHashAlg* (*create)();
    int32_t digestBytes;
};

constexpr int hashRegistrySize = 9;
extern const HashRegistryEntry hashRegistry[hashRegistrySize];

// By id. hash_create and hash_compute answer hashNoMemory when the object or
// its state cannot be allocated (out untouched).
int hash_create(cHashAlg** out, int32_t id);
int hash_get_digest_size(int32_t* out, int32_t id);
int hash_compute(int32_t id, uint8_t* output, const void* data, uint32_t length);

// Display name of an id taken as one byte; none for ids without a name.
const char* pgp_GetHashName(uint32_t id);
// The ids offered when a storage is created (8 of them, in offering order).
int hash_list_ids(int32_t* count, const uint32_t** ids);

// Thin calls on an existing object.
int hash_init(cHashAlg* object);
int hash_update(cHashAlg* object, const void* data, int32_t length);
int hash_final(cHashAlg* object, uint8_t* output);
int32_t hash_digest_size(cHashAlg* object);
void hash_release(cHashAlg* object);
// init, update, final on a living object, which stays usable.
int hash_object_compute(cHashAlg* object, uint8_t* output, const void* data, uint32_t length);

// One-shot SHA-1 into 20 bytes: 0, or hashNoMemory.
int sha1_digest(const void* data, int32_t length, uint8_t* output);
