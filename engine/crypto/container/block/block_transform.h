#pragma once

#include <cstddef>
#include <cstdint>

// A keyed block cipher as the sector modes drive it: independent blocks in
// bulk, and the chained operations the container's CBC scheme hands whole
// sectors to. Concrete transforms wrap the cipher cores; their schedules live
// in secure memory and are wiped when the transform is destroyed.
class cBlockTransform {
public:
    enum ChainMode : int { kPlainCbc = 0, kWordSwappedCbc = 1, kRestartingCfb = 2 };

    virtual ~cBlockTransform() = default;
    cBlockTransform(const cBlockTransform&) = delete;
    cBlockTransform& operator=(const cBlockTransform&) = delete;

    virtual uint32_t blockBytes() const noexcept = 0;
    // blocks consecutive independent blocks; in and out may be the same buffer.
    virtual void encryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) const noexcept = 0;
    virtual void decryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) const noexcept = 0;
    // 1 reads the halves of a block little-endian; only Blowfish has word order.
    virtual void setWordOrder(int /*order*/) noexcept {}

    // 1 word-swapped CBC, 2 restarting CFB, anything else plain CBC.
    void setChainMode(int variant) noexcept;
    ChainMode chainMode() const noexcept { return chainMode_; }
    // The IV holds blockBytes() bytes. CBC needs a multiple of the block size;
    // restarting CFB takes any length. 0, or kCipherInvalidArgument.
    int encryptChained(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t length) const noexcept;
    int decryptChained(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t length) const noexcept;

protected:
    cBlockTransform() = default;

private:
    void cbcEncrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t length, bool swapWords) const noexcept;
    void cbcDecrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t length, bool swapWords) const noexcept;
    void cfbCrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t length, bool encrypt) const noexcept;

    ChainMode chainMode_ = kPlainCbc;
};

// What the container library needs to know of a symmetric cipher id.
struct BlockCipherFacts {
    uint32_t registryId;
    const char* name;
    uint32_t defaultKeyBytes;
    uint32_t blockBytes;  // 0 for the pass-through id 0
};

// The facts of an id, or none for an id this library cannot create.
const BlockCipherFacts* block_cipher_facts(uint32_t registryId) noexcept;

// Keys a transform for a registry id with key bytes taken as the cipher class
// takes them (the first bytes it needs, or the given ones zero-padded). None
// for an unknown id, id 0 (nothing to transform) or when memory runs out.
cBlockTransform* block_transform_create(uint32_t registryId, const uint8_t* key, size_t keyLength) noexcept;
