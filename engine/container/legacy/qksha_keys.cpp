/*
 * Derives the 64-byte keys of the legacy record, with the record's hash tag choosing between SHA-1
 * and SHA-256. Both password_key and master_key end in expand, either directly or through
 * split_expand, and hand its status back. The seed pool is the only outside source of key bytes.
 */
#include "engine/container/legacy/qksha_keys.h"

#include <cstring>

#include "engine/container/engine_status.h"
#include "engine/container/keymaterial/seed_pool.h"
#include "engine/container/legacy/qksha_layout.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/hashes/hash_registry.h"
#include "engine/crypto/hashes/seed_expanders.h"

namespace qksha {

int32_t hash_id_of_tag(uint32_t hashTag) {
    if (hashTag == kHashTagSha1) return hashIdSHA1;
    if (hashTag == kHashTagSha256) return hashIdSHA256;
    return 0;
}

uint32_t digest_bytes_of_tag(uint32_t hashTag) {
    if (hashTag == kHashTagSha1) return 20;
    if (hashTag == kHashTagSha256) return 32;
    return 0;
}

namespace {

int expand(uint32_t hashTag, const uint8_t* input, uint64_t n, uint8_t* output, uint64_t m) {
    if (hashTag == kHashTagSha256) return sha256_expand_seed(output, m, input, n) == 0 ? TV_OK : TV_NO_MEMORY;
    // The SHA-1 expander takes 32-bit lengths, so larger sizes are refused before the casts.
    if (n > INT32_MAX || m > UINT32_MAX) return TV_INVALID;
    return sha1_expand_seed(output, uint32_t(m), input, int32_t(n)) == 0 ? TV_OK : TV_NO_MEMORY;
}

}  // namespace

int split_expand(uint32_t hashTag, const uint8_t* input, uint64_t n, uint8_t* output, uint64_t m) {
    const uint64_t c = digest_bytes_of_tag(hashTag);
    if (c == 0) return TV_INVALID;
    const uint64_t blocks = m / c;
    if (blocks == 0 || n / blocks < c) return expand(hashTag, input, n, output, m);
    const uint64_t chunk = n / blocks;
    // Each block reads from its chunk's start to the end of the input. Under SHA-1, 128 bytes to
    // 64 gives c = 20, blocks = 3 and chunk = 42: the blocks read 128, 86 and 44 bytes and write
    // 20, 20 and 24.
    for (uint64_t i = 0; i < blocks; ++i) {
        const uint64_t length = i + 1 == blocks ? c + m % c : c;
        const int r = expand(hashTag, input + i * chunk, n - i * chunk, output + i * c, length);
        if (r != TV_OK) return r;
    }
    return TV_OK;
}

int password_key(uint32_t hashTag, const uint8_t* password, uint64_t length, uint8_t key[64]) {
    if (!password) return TV_MISSING_ARGUMENT;
    if (hashTag == kHashTagSha256) return split_expand(hashTag, password, length, key, kMasterKeyBytes);
    // SHA-1 must not go through split_expand: a 60-byte password would split there (60 / 3 = 20)
    // and yield a different key.
    if (hashTag == kHashTagSha1) return expand(hashTag, password, length, key, kMasterKeyBytes);
    return TV_INVALID;
}

int master_key(uint32_t hashTag, uint8_t key[64]) {
    uint8_t seed[kSeedBytes];
    if (!seed_pool_take(seed, sizeof seed)) return TV_CANCELLED;
    const int r = split_expand(hashTag, seed, sizeof seed, key, kMasterKeyBytes);
    secure_wipe(seed, sizeof seed);
    return r;
}

}  // namespace qksha
