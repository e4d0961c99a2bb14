#include "engine/container/header/slot_keys.h"

#include <cstring>

#include "engine/container/engine_status.h"
#include "engine/container/header/tvc_format.h"
#include "engine/container/keymaterial/keyfile_material.h"
#include "engine/container/keymaterial/seed_pool.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/kdf/pkcs12_kdf.h"

namespace qkghost {

uint32_t derivedKeyIterations(const uint8_t* image) {
    if (imageVersion(image) == 5 && hasKeyGenId(image, kKeyGenId)) return get32(image + kIterationsOffset);
    return kLegacyIterations;
}

int deriveHeaderKey(TVPasswordRecord* password, const uint8_t* image, uint32_t hashId, uint32_t iterations) {
    const int size = digestSize(hashId);
    const uint32_t saltLength = size ? uint32_t(size) : 64;
    const uint8_t* salt = image + kSlotsOffset;
    password->derivedKeyValid = 0;
    if (password->keyFileCount == 0) {
        if (!derive_password_key(password, int32_t(hashId), salt, saltLength, iterations)) return TV_WRONG_PASSWORD;
        return TV_OK;
    }
    if (size == 0) return TV_WRONG_PASSWORD;
    cSecureBytes material;
    if (!keyfile_material(&material, password->keyFiles, password->keyFileCount, int32_t(hashId), salt, saltLength))
        return TV_CHANNEL_ERROR;
    if (!derive_password_key(password, int32_t(hashId), material.data(), uint32_t(material.length()), iterations))
        return TV_WRONG_PASSWORD;
    return TV_OK;
}

int newVolumeKey(uint32_t hashId, uint8_t* key) {
    constexpr uint32_t seedBytes = 128;
    WipedOnExit<uint8_t[seedBytes]> seed;
    if (!seed_pool_take(seed.value, seedBytes)) return TV_CANCELLED;
    const uint8_t noSalt[1] = {0};
    return pkcs12_derive_key(key, int32_t(kVolumeKeyBytes), noSalt, 0, 1, seed.value, int32_t(seedBytes), 1,
                             int32_t(hashId)) == 0
               ? TV_OK
               : TV_INVALID;
}

SlotKeyCache::SlotKeyCache(const TVPasswordRecord* password) {
    if (password->textLength <= TVPasswordRecord::maxTextBytes)
        spanValid_ = password_to_bmp(&span_, password, int64_t(password->textLength), 1);
}

SlotKeyCache::~SlotKeyCache() { span_wipe_free(&span_); }

bool SlotKeyCache::key(const uint8_t* salt, uint32_t hashId, uint32_t iterations, uint8_t* out) {
    if (!spanValid_) return false;
    auto* entries = reinterpret_cast<Entry*>(entries_.data());
    const size_t count = size_t(entries_.length()) / sizeof(Entry);
    for (size_t i = 0; i < count; ++i) {
        const Entry& e = entries[i];
        if (e.hashId == hashId && e.iterations == iterations && std::memcmp(e.salt, salt, 8) == 0) {
            if (e.valid) std::memcpy(out, e.key, sizeof e.key);
            return e.valid;
        }
    }
    Entry fresh{};
    std::memcpy(fresh.salt, salt, 8);
    fresh.hashId = hashId;
    fresh.iterations = iterations;
    fresh.valid = derive_span_key(&span_, int32_t(hashId), salt, 8, iterations, fresh.key, sizeof fresh.key);
    if (fresh.valid) std::memcpy(out, fresh.key, sizeof fresh.key);
    const bool valid = fresh.valid;
    entries_.append(&fresh, int32_t(sizeof fresh));
    secure_wipe(&fresh, sizeof fresh);
    return valid;
}

}  // namespace qkghost
