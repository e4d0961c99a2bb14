#include <algorithm>
#include <cstring>

#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/container/block/block128_transforms.h"
#include "engine/crypto/container/block/block_transform.h"

namespace {

// The symmetric ids the container cipher table refers to, with the names,
// default key lengths and block sizes the symmetric registry gives them.
constexpr BlockCipherFacts kFacts[] = {
    {0, "Plaintext or unencrypted data", 0, 0},
    {135, "RC6", 32, 16},
    {136, "AES (Rijndael)", 32, 16},
    {137, "SERPENT", 32, 16},
    {138, "TWOFISH", 32, 16},
    {13, "Camellia-256", 32, 16},
};

// Holds the key bytes a cipher takes: the first `need` given bytes, or all of
// them zero-padded to `need`. Never reads past what it was given.
class PaddedKey {
public:
    PaddedKey(const uint8_t* key, size_t given, size_t need)
        : bytes_(static_cast<uint8_t*>(secure_alloc_zeroed(need ? need : 1))) {
        if (bytes_ && key) std::memcpy(bytes_, key, std::min(given, need));
    }
    ~PaddedKey() { secure_free(bytes_); }
    PaddedKey(const PaddedKey&) = delete;
    PaddedKey& operator=(const PaddedKey&) = delete;
    const uint8_t* get() const noexcept { return bytes_; }

private:
    uint8_t* bytes_;
};

cBlockTransform* createKeyed(uint32_t id, const uint8_t* key, size_t length) noexcept {
    switch (id) {
    case 136: {  // AES-128/192/256 by the given length; shorter keys padded
        const size_t told = std::min<size_t>(length, 32);
        PaddedKey k(key, length, 32);
        return k.get() ? block128_create_aes(k.get(), int(told)) : nullptr;
    }
    case 135:
    case 137:
    case 138: {
        PaddedKey k(key, length, 32);
        if (!k.get()) return nullptr;
        return id == 135 ? block128_create_rc6(k.get())
             : id == 137 ? block128_create_serpent(k.get())
                         : block128_create_twofish(k.get());
    }
    case 13: {
        PaddedKey k(key, length, 32);
        return k.get() ? block128_create_camellia(k.get(), 256) : nullptr;
    }
    default:
        return nullptr;
    }
}

}  // namespace

const BlockCipherFacts* block_cipher_facts(uint32_t registryId) noexcept {
    for (const auto& facts : kFacts)
        if (facts.registryId == registryId) return &facts;
    return nullptr;
}

cBlockTransform* block_transform_create(uint32_t registryId, const uint8_t* key, size_t keyLength) noexcept {
    const BlockCipherFacts* facts = block_cipher_facts(registryId);
    if (!facts || facts->blockBytes == 0) return nullptr;
    return createKeyed(registryId, key, keyLength);
}
