#pragma once

#include <cstdint>

#include "engine/crypto/ciphers/sym_alg.h"
#include "engine/crypto/container/cipher_exception.h"
#include "engine/crypto/container/cipher_types.h"

// The container cipher library's interface. Operations answer library result
// codes; cryptSectors and the block and chained helpers throw CipherException.
class CipherBase {
public:
    virtual ~CipherBase() = default;

    // direction 1 enciphers, anything else deciphers; the data is processed in
    // place. A null sectorTable uses the process-wide zero table.
    virtual void cryptSectors(uint64_t sector, int32_t direction, const uint8_t* key, uint64_t keyLength,
                              const uint8_t* sectorTable, uint8_t* data, uint64_t length) = 0;
    virtual int32_t prepareKey(const uint8_t* key, uint64_t keyLength, const uint8_t* sectorTable,
                               CipherKeyContext** context) = 0;
    virtual int32_t releaseKey(CipherKeyContext* context) = 0;
    // A fresh unconfigured object of the same kind, or none when out of memory.
    virtual CipherBase* create() = 0;
    virtual int32_t getAlgorithmInfo(uint32_t containerId, CipherAlgorithmInfo* info, uint32_t* registryId) = 0;
    virtual int32_t createCipher(const uint8_t* key, cSymAlg** cipher) = 0;
    virtual int32_t releaseCipher(cSymAlg*& cipher) = 0;
    virtual void encryptBlock(const uint8_t* in, uint8_t* out, cSymAlg* cipher) = 0;
    virtual void decryptBlock(const uint8_t* in, uint8_t* out, cSymAlg* cipher) = 0;
    virtual void encryptChained(const uint8_t* iv, const uint8_t* in, uint8_t* out, uint64_t length,
                                cSymAlg* cipher) = 0;
    virtual void decryptChained(const uint8_t* iv, const uint8_t* in, uint8_t* out, uint64_t length,
                                cSymAlg* cipher) = 0;
    virtual int32_t listAlgorithms(CipherAlgorithmInfo** list, uint32_t* count) = 0;
    virtual void freeAlgorithmList(CipherAlgorithmInfo* list, uint32_t count) = 0;

    // Configures the object for a container cipher and sector mode.
    int32_t init(uint32_t containerId, uint32_t mode);

    const CipherAlgorithmInfo& info() const noexcept { return info_; }
    uint32_t mode() const noexcept { return mode_; }

protected:
    CipherAlgorithmInfo info_{};
    uint32_t mode_ = 0;
};

// The library's only implementation.
class CipherCrtLib : public CipherBase {
public:
    void cryptSectors(uint64_t sector, int32_t direction, const uint8_t* key, uint64_t keyLength,
                      const uint8_t* sectorTable, uint8_t* data, uint64_t length) override;
    int32_t prepareKey(const uint8_t* key, uint64_t keyLength, const uint8_t* sectorTable,
                       CipherKeyContext** context) override;
    int32_t releaseKey(CipherKeyContext* context) override;
    CipherBase* create() override;
    int32_t getAlgorithmInfo(uint32_t containerId, CipherAlgorithmInfo* info, uint32_t* registryId) override;
    int32_t createCipher(const uint8_t* key, cSymAlg** cipher) override;
    int32_t releaseCipher(cSymAlg*& cipher) override;
    void encryptBlock(const uint8_t* in, uint8_t* out, cSymAlg* cipher) override;
    void decryptBlock(const uint8_t* in, uint8_t* out, cSymAlg* cipher) override;
    void encryptChained(const uint8_t* iv, const uint8_t* in, uint8_t* out, uint64_t length, cSymAlg* cipher) override;
    void decryptChained(const uint8_t* iv, const uint8_t* in, uint8_t* out, uint64_t length, cSymAlg* cipher) override;
    int32_t listAlgorithms(CipherAlgorithmInfo** list, uint32_t* count) override;
    void freeAlgorithmList(CipherAlgorithmInfo* list, uint32_t count) override;
};

// Sector runs with a prepared key context. Source and destination may be the
// same buffer; length is a multiple of the cipher's block size. The mode is
// normally the library object's mode.
int32_t cipher_encrypt_sectors(const CipherBase* library, CipherKeyContext* context, uint64_t sector,
                               const uint8_t* source, uint8_t* destination, uint64_t length, uint32_t mode);
int32_t cipher_decrypt_sectors(const CipherBase* library, CipherKeyContext* context, uint64_t sector,
                               const uint8_t* source, uint8_t* destination, uint64_t length, uint32_t mode);

// The process-wide 512-byte all-zero sector table, made on first use; none
// when it could not be allocated.
const uint8_t* cipher_zero_sector_table() noexcept;
