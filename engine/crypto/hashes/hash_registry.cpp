/*
 * Maps numeric hash ids to hash objects and runs them. Lookups go through one table, whose row
 * supplies the creator and the digest length, while the calls that take an object forward to its
 * virtual methods. The one-shot path joins the two: find the row, create the object, run init,
 * update and final, then delete it. An object from hash_create belongs to the caller until
 * hash_release.
 */
#include "engine/crypto/hashes/hash_registry.h"

#include <limits>

const HashRegistryEntry hashRegistry[hashRegistrySize] = {
    {hashIdMD5, hash_new_md5, 16},
    {hashIdSHA1, hash_new_sha1, 20},
    {hashIdRipemd160, hash_new_ripemd160, 20},
    {hashIdSHA256, hash_new_sha256, 32},
    {hashIdSHA256OpenPGP, hash_new_sha256, 32},
    {hashIdSHA512, hash_new_sha512, 64},
    {hashIdWhirlpool, hash_new_whirlpool512, 64},
    {hashIdSkein512, hash_new_skein512, 64},
    {hashIdKeccak512, hash_new_sha3_512, 64},
};

namespace {

// Compares in 64 bits because the row id is unsigned and the argument signed: -1 stays -1 instead
// of turning into 4294967295, so a negative id matches no row.
const HashRegistryEntry* findRow(int32_t id) {
    for (const auto& row : hashRegistry)
        if (static_cast<int64_t>(row.id) == id) return &row;
    return nullptr;
}

// Eight ids for nine rows: hashIdSHA256OpenPGP is left out, as it creates the same hash as
// hashIdSHA256.
constexpr uint32_t kCreatableIds[8] = {hashIdMD5,    hashIdSHA1,      hashIdRipemd160, hashIdSHA256,
                                       hashIdSHA512, hashIdWhirlpool, hashIdKeccak512, hashIdSkein512};

int feed(cHashAlg* object, const void* data, uint32_t length) {
    // update takes a signed length, so 0x80000000 and above would turn negative in the cast; they
    // are refused before the object sees them.
    if (length > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return hashUnknownId;
    return object->update(data, static_cast<int32_t>(length));
}

}  // namespace

int hash_create(cHashAlg** out, int32_t id) {
    const HashRegistryEntry* row = findRow(id);
    if (!row) return hashUnknownId;
    cHashAlg* object = row->create();
    if (!object) return hashNoMemory;
    *out = object;
    return hashOk;
}

int hash_get_digest_size(int32_t* out, int32_t id) {
    const HashRegistryEntry* row = findRow(id);
    if (!row) return hashUnknownId;
    *out = row->digestBytes;
    return hashOk;
}

int hash_compute(int32_t id, uint8_t* output, const void* data, uint32_t length) {
    if (!output) return hashNoOutput;
    const HashRegistryEntry* row = findRow(id);
    if (!row) return hashUnknownId;
    cHashAlg* object = row->create();
    if (!object) return hashNoMemory;
    // The creator has already initialised the object and this call does so again, which merely
    // resets the fresh state.
    int result = hash_object_compute(object, output, data, length);
    delete object;
    return result;
}

const char* pgp_GetHashName(uint32_t id) {
    // Only the low byte counts, so 0x102 gives "SHA1". Some named ids, such as 5 and 9, have no
    // registry row and cannot be created.
    switch (id & 0xff) {
        case 1:
            return "MD5";
        case 2:
            return "SHA1";
        case 3:
            return "RIPEMD160";
        case 5:
            return "MD2";
        case 8:
            return "SHA-256";
        case 9:
            return "SHA-384";
        case 10:
            return "SHA-512";
        case 11:
            return "SHA-224";
        case 128:
            return "SHA-256";
        case 129:
            return "Whirlpool-512";
        case 130:
            return "SHA3-512";
        case 131:
            return "Skein-512";
        default:
            return nullptr;
    }
}

int hash_list_ids(int32_t* count, const uint32_t** ids) {
    if (count) *count = 8;
    if (ids) *ids = kCreatableIds;
    return hashOk;
}

int hash_init(cHashAlg* object) { return object->init(); }
int hash_update(cHashAlg* object, const void* data, int32_t length) { return object->update(data, length); }
int hash_final(cHashAlg* object, uint8_t* output) { return object->final(output); }
int32_t hash_digest_size(cHashAlg* object) { return object->getDigestSize(); }
void hash_release(cHashAlg* object) { delete object; }

int hash_object_compute(cHashAlg* object, uint8_t* output, const void* data, uint32_t length) {
    // Starting with init drops whatever the object had been fed before. If a step fails, final is
    // skipped and output stays unwritten.
    int result = object->init();
    if (result == hashOk) result = feed(object, data, length);
    if (result == hashOk) result = object->final(output);
    return result;
}

int sha1_digest(const void* data, int32_t length, uint8_t* output) {
    if (length < 0 || (length > 0 && !data)) return hashUnknownId;
    sha1_state* state = nullptr;
    if (sha1_state_new(&state) != 0) return hashNoMemory;
    sha1_update(state, data, static_cast<uint32_t>(length));
    sha1_final(state, output);
    sha1_state_free(state);
    return hashOk;
}
