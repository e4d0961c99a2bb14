/*
 * Checks a sector request and routes it to the LRW, XTS or CBC run. Both public entry points go
 * through cryptRun and differ only in the direction flag; the run's code is then mapped to a
 * container result.
 */
#include <cstring>

#include "engine/crypto/ciphers/symalg_registry.h"
#include "engine/crypto/container/cipher_base.h"
#include "engine/crypto/container/modes/sector_mode_runs.h"

namespace {

// A failure of the cipher class inside a run.
int32_t runResult(int code) {
    if (code == kSymAlgOk) return kCipherSuccess;
    // Any failure other than lack of memory is reported as not initialized.
    return code == kSymAlgNoMemory ? kCipherNoMemory : kCipherNotInitialized;
}

int32_t cryptRun(const CipherBase* library, CipherKeyContext* context, uint64_t sector, const uint8_t* source,
                 uint8_t* destination, uint64_t length, uint32_t mode, bool encrypt) {
    if (!library || (length && (!source || !destination))) return kCipherInvalidArgument;
    if (library->info().containerId == kPlainContainerId) {
        // memmove, since the two buffers may overlap in part.
        if (length && source != destination) std::memmove(destination, source, length);
        return kCipherSuccess;
    }
    const uint64_t block = library->info().blockBytes;
    // Zero must be ruled out before the mask is formed. The mask works for powers of two: with
    // block 16, length 40 leaves 40 & 15 = 8 and is refused. An empty run is refused too, though
    // the plain container above accepts it.
    if (block == 0 || length == 0 || (length & (block - 1)) != 0) return kCipherInvalidArgument;
    if (!context) return kCipherNotInitialized;
    // The sector table is required in every mode, although only the CBC run receives it.
    if (!context->dataCipher || !context->sectorTable) return kCipherInvalidArgument;
    cSymAlg& data = *context->dataCipher;
    // The context's cipher must agree with the library on the block size, because the length was
    // checked against the library's.
    if (uint64_t(symalg_block_size(&data)) != block) return kCipherInvalidArgument;
    switch (mode) {
        case kSectorModeLrw:
            if (!context->lrwTable) return kCipherInvalidArgument;
            return runResult(
                lrw_crypt_run(data, block, context->lrwTable, sector, source, destination, length, encrypt));
        case kSectorModeXts:
            if (block != 16) return kCipherUnsupportedMode;
            if (!context->tweakCipher) return kCipherInvalidArgument;
            return runResult(xts_crypt_run(data, *context->tweakCipher, sector, source, destination, length, encrypt));
        case kSectorModeCbc:
            return runResult(cbc_crypt_run(data, context->sectorTable, sector, source, destination, length, encrypt));
        default:
            // An unknown mode gives a different code in each direction.
            return encrypt ? kCipherInvalidArgument : kCipherUnsupportedMode;
    }
}

}  // namespace

int32_t cipher_encrypt_sectors(const CipherBase* library, CipherKeyContext* context, uint64_t sector,
                               const uint8_t* source, uint8_t* destination, uint64_t length, uint32_t mode) {
    return cryptRun(library, context, sector, source, destination, length, mode, true);
}

int32_t cipher_decrypt_sectors(const CipherBase* library, CipherKeyContext* context, uint64_t sector,
                               const uint8_t* source, uint8_t* destination, uint64_t length, uint32_t mode) {
    return cryptRun(library, context, sector, source, destination, length, mode, false);
}
