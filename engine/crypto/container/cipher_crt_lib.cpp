/*
 * Resolves container cipher ids to registry ciphers and runs their single-block and chained
 * operations. init looks an id up through getAlgorithmInfo, tests the sector mode against the key
 * sizes found, and only then stores both in the object. createCipher and the block helpers read
 * that stored state, so a successful init has to come first. Lookup, creation and release answer
 * result codes, while the encrypt and decrypt helpers return nothing and throw instead.
 */
#include <cstdint>
#include <cstring>
#include <new>

#include "engine/crypto/base/engine_log.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/ciphers/symalg_registry.h"
#include "engine/crypto/container/cipher_base.h"
#include "engine/crypto/container/container_cipher_table.h"

namespace {

// A linear scan over the table. The result points into the table itself, so callers do not free
// it; an id without a row gives null.
const ContainerCipherRow* findRow(uint32_t containerId) {
    size_t count = 0;
    const ContainerCipherRow* rows = container_cipher_rows(&count);
    for (size_t i = 0; i < count; ++i)
        if (rows[i].containerId == containerId) return &rows[i];
    return nullptr;
}

// Fills info from the registry; on an unknown id it is left all zero. A 256-bit cipher with
// 16-byte blocks gets keyBytes 32, lrwKeyBytes 64 and xtsKeyBytes 64; with 8-byte blocks the last
// becomes 0.
int32_t describeRow(const ContainerCipherRow& row, CipherAlgorithmInfo* info) {
    std::memset(info, 0, sizeof *info);
    const char* name = symalg_variant_name(row.registryId);
    if (!symalg_is_known(row.registryId) || !name) return kCipherUnknownAlg;
    info->containerId = row.containerId;
    // Zero-padded; a name of 16 bytes or more fills the field unterminated.
    std::memcpy(info->name, name, strnlen(name, sizeof info->name));
    info->keyBits = uint64_t(symalg_key_length(row.registryId, nullptr)) * 8;
    info->blockBytes = uint64_t(symalg_id_block_size(row.registryId));
    info->keyBytes = info->keyBits / 8;
    // A cipher without key bits gets 0 here, which init reads as the mode not being on offer.
    info->lrwKeyBytes = info->keyBits >= 8 ? 64 : 0;
    // XTS is defined on 16-byte blocks only: 8-byte ciphers offer none.
    info->xtsKeyBytes = info->keyBits >= 8 && info->blockBytes == 16 ? 64 : 0;
    info->registryId = row.registryId;
    return kCipherSuccess;
}

// The block and chained helpers take the lengths of the sector path; a
// length the cipher class cannot take is a failure like any other.
void requireChainLength(uint64_t length) {
    // The cipher methods take an int32_t length, so a larger value would change in the cast:
    // 4294967312 (2^32 + 16) would arrive as 16 and leave nearly all of the data unprocessed.
    if (length > uint64_t(INT32_MAX)) cipher_throw_not_initialized();
}

}  // namespace

int32_t CipherBase::init(uint32_t containerId, uint32_t mode) {
    // The lookup goes to a local, so a failed init leaves the earlier cipher and mode in force.
    CipherAlgorithmInfo looked{};
    const int32_t code = getAlgorithmInfo(containerId, &looked, nullptr);
    if (code != kCipherSuccess) {
        ENGINE_LOG_ERROR("Error %d in lookulAlgID 0x%x", code, containerId);
        return code;
    }
    // The no-encryption id is accepted with any mode value. Other ids need a known mode whose key
    // size is not 0, so an 8-byte block cipher asked for XTS ends in kCipherUnsupportedMode.
    const bool supported = containerId == kPlainContainerId || (mode == kSectorModeXts && looked.xtsKeyBytes) ||
                           (mode == kSectorModeCbc && looked.keyBytes) ||
                           (mode == kSectorModeLrw && looked.lrwKeyBytes);
    if (!supported) {
        ENGINE_LOG_ERROR("Unsupported mode 0x%x", mode);
        return kCipherUnsupportedMode;
    }
    info_ = looked;
    mode_ = mode;
    return kCipherSuccess;
}

CipherBase* CipherCrtLib::create() { return new (std::nothrow) CipherCrtLib(); }

int32_t CipherCrtLib::getAlgorithmInfo(uint32_t containerId, CipherAlgorithmInfo* info, uint32_t* registryId) {
    if (!info) return kCipherInvalidBuffer;
    const ContainerCipherRow* row = findRow(containerId);
    if (!row) return kCipherUnknownAlg;
    // Optional output; init passes null. It is written before the row is described, so it is set
    // even if describeRow then fails.
    if (registryId) *registryId = row->registryId;
    return describeRow(*row, info);
}

// The outputs are cleared first and set only at the end, so after a failure past the argument
// check the caller sees null and 0. One row that cannot be described fails the whole list.
int32_t CipherCrtLib::listAlgorithms(CipherAlgorithmInfo** list, uint32_t* count) {
    if (!list || !count) return kCipherInvalidArgument;
    *list = nullptr;
    *count = 0;
    size_t rowCount = 0;
    const ContainerCipherRow* rows = container_cipher_rows(&rowCount);
    auto* all = new (std::nothrow) CipherAlgorithmInfo[rowCount];
    if (!all) return kCipherNoMemory;
    // The test reads i before the decrement, so the unsigned index stops after 0 instead of
    // wrapping: 14 rows are visited as 13 down to 0.
    for (size_t i = rowCount; i-- > 0;) {
        if (describeRow(rows[i], &all[i]) != kCipherSuccess) {
            freeAlgorithmList(all, uint32_t(rowCount));
            return kCipherUnknownAlg;
        }
    }
    *list = all;
    *count = uint32_t(rowCount);
    return kCipherSuccess;
}

// count must be the one listAlgorithms gave, since it sets how many bytes are wiped before the
// array goes.
void CipherCrtLib::freeAlgorithmList(CipherAlgorithmInfo* list, uint32_t count) {
    if (!list) return;
    secure_wipe(list, sizeof(CipherAlgorithmInfo) * count);
    delete[] list;
}

int32_t CipherCrtLib::createCipher(const uint8_t* key, cSymAlg** cipher) {
    if (!cipher) return kCipherInvalidArgument;
    // No table row has id 0, so 0 means that init has not succeeded yet.
    if (info_.containerId == 0) return kCipherNotInitialized;
    cSymAlg* created = nullptr;
    // No key length is passed in, so key must hold keyBits / 8 readable bytes; prepareKey checks
    // this and createTweakCipher pads its copy to that size.
    if (symalg_create(&created, info_.registryId, key, int32_t(info_.keyBits / 8)) != kSymAlgOk || !created)
        return kCipherInvalidKey;
    created->setWordOrder(1);
    // These two ciphers chain differently in CBC sectors only; in the other modes they keep the
    // chaining they were created with.
    if (mode_ == kSectorModeCbc) {
        if (info_.containerId == 0xE0) created->setChainMode(kChainWordSwappedCbc);
        if (info_.containerId == 0xAA) created->setChainMode(kChainRestartingCfb);
    }
    *cipher = created;
    return kCipherSuccess;
}

int32_t CipherCrtLib::releaseCipher(cSymAlg*& cipher) {
    // A cipher without a block size is refused and the pointer stays set, so the caller still owns
    // it.
    if (symalg_block_size(cipher) == 0) return kCipherInternalError;
    symalg_release(cipher);
    cipher = nullptr;
    return kCipherSuccess;
}

void CipherCrtLib::encryptBlock(const uint8_t* in, uint8_t* out, cSymAlg* cipher) {
    // Exactly one block is processed, so both buffers must hold blockBytes bytes.
    if (!cipher || cipher->encryptBlock(in, out, int32_t(info_.blockBytes)) != kSymAlgOk)
        cipher_throw_not_initialized();
}

void CipherCrtLib::decryptBlock(const uint8_t* in, uint8_t* out, cSymAlg* cipher) {
    if (!cipher || cipher->decryptBlock(in, out, int32_t(info_.blockBytes)) != kSymAlgOk)
        cipher_throw_not_initialized();
}

void CipherCrtLib::encryptChained(const uint8_t* iv, const uint8_t* in, uint8_t* out, uint64_t length,
                                  cSymAlg* cipher) {
    requireChainLength(length);
    // The length check above must come before this cast. Whatever the cipher reports as its
    // failure, callers see kCipherNotInitialized.
    if (!cipher || cipher->encryptChained(iv, in, out, int32_t(length)) != kSymAlgOk) cipher_throw_not_initialized();
}

void CipherCrtLib::decryptChained(const uint8_t* iv, const uint8_t* in, uint8_t* out, uint64_t length,
                                  cSymAlg* cipher) {
    requireChainLength(length);
    if (!cipher || cipher->decryptChained(iv, in, out, int32_t(length)) != kSymAlgOk) cipher_throw_not_initialized();
}
