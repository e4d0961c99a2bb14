#pragma once

#include <cstdint>

#include "engine/container/getters/pwd_get.h"
#include "engine/container/keymaterial/password_key.h"
#include "engine/crypto/base/secure_bytes.h"

// The keys a password gives for a header: the derived key (key files, then the
// salt slot) kept in the password record, and the per-slot keys that depend
// only on a slot's own 8-byte salt.
namespace qkghost {

// Iteration count of the derived key for an image: the stored count of a
// current version-5 header, else 256.
uint32_t derivedKeyIterations(const uint8_t* image);

// Derives the record's key with the image's salt slot (digest size of the hash
// long, 64 when unknown) behind the key-file material. TV_OK;
// TV_CHANNEL_ERROR when a key file cannot be read; TV_WRONG_PASSWORD when the
// password does not derive (the key is then marked invalid).
int deriveHeaderKey(TVPasswordRecord* password, const uint8_t* image, uint32_t hashId, uint32_t iterations);

// New volume key material: the PKCS #12 derivation (no salt, one iteration)
// of 128 seed-pool bytes. TV_OK; TV_CANCELLED when the pool holds too few
// bytes; TV_INVALID when the hash is unknown.
int newVolumeKey(uint32_t hashId, uint8_t* key);

// Per-slot keys of one attempt: each (salt, hash, count) is derived once.
class SlotKeyCache {
public:
    explicit SlotKeyCache(const TVPasswordRecord* password);
    ~SlotKeyCache();
    SlotKeyCache(const SlotKeyCache&) = delete;
    SlotKeyCache& operator=(const SlotKeyCache&) = delete;

    // The 64-byte key into out; false when the password does not derive.
    bool key(const uint8_t* salt, uint32_t hashId, uint32_t iterations, uint8_t* out);

private:
    struct Entry {
        uint8_t salt[8];
        uint32_t hashId;
        uint32_t iterations;
        uint8_t key[64];
        uint8_t valid;
    };
    TVPasswordSpan span_{};
    bool spanValid_ = false;
    cSecureBytes entries_;
};

}  // namespace qkghost
