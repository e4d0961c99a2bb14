#pragma once

#include "engine/crypto/ciphers/block128/aes_core.h"
#include "engine/crypto/container/block/block_transform.h"
#include "engine/crypto/container/block/secure_schedule.h"

// AES with both schedule halves reachable, so XTS can run its own fused
// AES code over them.
class cAesTransform final : public cBlockTransform {
public:
    // keyLength 16, 24 or 32; false when the schedule could not be built.
    bool setKey(const uint8_t* key, int keyLength) noexcept;
    const aes_key& key() const noexcept { return *schedule_.get(); }

    uint32_t blockBytes() const noexcept override { return 16; }
    void encryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) const noexcept override;
    void decryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) const noexcept override;

private:
    SecureSchedule<aes_key> schedule_;
};
