/*
 * Turns a numeric cipher id into a keyed object, its key and block sizes, or a display name.
 * Creation and the size queries by id go through one linear search of kEntries, while names come
 * from two separate tables, so a name does not prove that an id can be created: 5 and 6 have names
 * but no entry. The tables are constant; what a caller owns is the object from symalg_create,
 * which goes back through symalg_release.
 */
#include "engine/crypto/ciphers/symalg_registry.h"

#include <iterator>

#include "engine/crypto/ciphers/sym_alg_block128.h"
#include "engine/crypto/ciphers/sym_alg_block64.h"

namespace {

// One row per id, so a class can serve several ids with different defaults: cAlgBfish has default
// keys of 16, 32 and 56 bytes under ids 4, 128 and 129.
struct Entry {
    uint32_t id;
    cSymAlg* (*create)(const uint8_t* key, int32_t keyLength);
    int32_t defaultKey;
    int32_t maximumKey;  // not reported for id 0
    int32_t block;
};

// Searched by id in this order.
constexpr Entry kEntries[] = {
    {0, cAlgDummy::create, 0, 0, 0},           {1, cAlgIdea::create, 16, 16, 8},
    {2, cAlg3des::create, 24, 24, 8},          {3, cAlgCast::create, 16, 16, 8},
    {4, cAlgBfish::create, 16, 56, 8},         {128, cAlgBfish::create, 32, 56, 8},
    {129, cAlgBfish::create, 56, 56, 8},       {138, cAlgTFish::create, 32, 32, 16},
    {10, cAlgTFish::create, 32, 32, 16},       {133, cAlgGOST::create, 32, 32, 8},
    {136, cAlgRIJN::create, 32, 32, 16},       {7, cAlgRIJN::create, 16, 32, 16},
    {8, cAlgRIJN::create, 24, 32, 16},         {9, cAlgRIJN::create, 32, 32, 16},
    {137, cAlgSerpent::create, 32, 32, 16},    {131, cAlgDes::create, 8, 8, 8},
    {100, cAlgRC2_40::create, 5, 16, 8},       {101, cAlgRC2_128::create, 16, 16, 8},
    {11, cAlgCamellia128::create, 16, 16, 16}, {12, cAlgCamellia192::create, 24, 24, 16},
    {13, cAlgCamellia::create, 32, 32, 16},    {26, cAlgARIA128::create, 16, 16, 16},
    {27, cAlgARIA192::create, 24, 24, 16},     {28, cAlgARIA::create, 32, 32, 16},
    {135, cAlgRC6::create, 32, 32, 16},
};

const Entry* find(uint32_t id) {
    for (const Entry& e : kEntries)
        if (e.id == id) return &e;
    return nullptr;
}

struct Name {
    uint32_t id;
    const char* name;
};

constexpr Name kPgpNames[] = {
    {0, "Plaintext or unencrypted data"},
    {1, "IDEA"},
    {2, "Triple-DES"},
    {3, "CAST5"},
    {4, "Blowfish"},
    {5, "SAFER-SK128"},
    {6, "2-Key Triple-DES"},
    {7, "AES-128"},
    {8, "AES-192"},
    {9, "AES-256"},
    {10, "TWOFISH"},
    {11, "Camellia-128"},
    {12, "Camellia-192"},
    {13, "Camellia-256"},
    {26, "ARIA-128"},
    {27, "ARIA-192"},
    {28, "ARIA-256"},
    {100, "40BitRC2"},
    {101, "128BitRC2"},
};

constexpr Name kOwnNames[] = {
    {128, "Blowfish 256"}, {129, "Blowfish 448"},   {131, "DES"},     {133, "GOST"},
    {135, "RC6"},          {136, "AES (Rijndael)"}, {137, "SERPENT"}, {138, "TWOFISH"},
};

template <size_t N>
const char* lookup(const Name (&table)[N], uint32_t id) {
    for (const Name& n : table)
        if (n.id == id) return n.name;
    return nullptr;
}

constexpr uint8_t kTryList[] = {1, 2, 3, 4, 9, 128, 129, 138, 133, 136, 137, 100, 101, 13, 28, 0};

}  // namespace

int symalg_create(cSymAlg** out, uint32_t id, const uint8_t* key, int32_t keyLength) {
    const Entry* e = find(id);
    if (!e) return kSymAlgUnknownId;
    // Tested before the object is made, since an object created with nowhere to store it would
    // leak.
    if (!out) return kSymAlgSizeQueryFailed;
    cSymAlg* alg = e->create(key, keyLength);
    if (!alg) return kSymAlgSizeQueryFailed;
    *out = alg;
    return kSymAlgOk;
}

int32_t symalg_key_length(uint32_t id, int32_t* maximum) {
    const Entry* e = find(id);
    if (!e) return 0;
    // For id 0 the caller's value stays as it was, so it must be set beforehand if it will be
    // read.
    if (maximum && id != 0) *maximum = e->maximumKey;
    return e->defaultKey;
}

int32_t symalg_id_block_size(uint32_t id) {
    const Entry* e = find(id);
    return e ? e->block : 0;
}

// Id 0 is known although its block size is 0, so the size test alone would reject it.
bool symalg_is_known(uint32_t id) { return id == 0 || symalg_id_block_size(id) != 0; }

const char* pgp_cipher_name(uint32_t id) { return lookup(kPgpNames, id); }

const char* symalg_variant_name(uint32_t id) { return id < 128 ? pgp_cipher_name(id) : lookup(kOwnNames, id); }

// The ids pointer leads into a constant table that lives as long as the program, so the caller
// must not free it. The count includes the final 0.
int symalg_list(int32_t* count, const uint8_t** ids) {
    if (count) *count = int32_t(std::size(kTryList));
    if (ids) *ids = kTryList;
    return 0;
}

int32_t symalg_block_size(cSymAlg* alg) {
    if (!alg) return 0;
    int32_t block = 0, key = 0;
    return alg->getSizes(&block, &key) ? block : 0;
}

void symalg_release(cSymAlg* alg) { delete alg; }
