/*
 * Handles a complete sector request from raw key bytes: cryptSectors checks key and length,
 * prepares a context, runs the data in place and releases the context. Result codes from those
 * steps leave it as exceptions.
 */
#include <cstdlib>

#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/container/cipher_base.h"

namespace {

// Allocated once, released at process exit.
struct ZeroTable {
    // Null if the allocation failed, and it stays null, because the one static object is never
    // built again.
    uint8_t* bytes = static_cast<uint8_t*>(secure_alloc_zeroed(kSectorBytes));
    ~ZeroTable() { secure_free(bytes); }
};

// 0 stands both for an unknown mode and for a mode the cipher does not offer.
uint64_t modeKeyBytes(const CipherAlgorithmInfo& info, uint32_t mode) {
    switch (mode) {
        case kSectorModeLrw:
            return info.lrwKeyBytes;
        case kSectorModeCbc:
            return info.keyBytes;
        case kSectorModeXts:
            return info.xtsKeyBytes;
        default:
            return 0;
    }
}

bool knownMode(uint32_t mode) { return mode == kSectorModeLrw || mode == kSectorModeCbc || mode == kSectorModeXts; }

}  // namespace

const uint8_t* cipher_zero_sector_table() noexcept {
    static const ZeroTable table;
    return table.bytes;
}

void CipherCrtLib::cryptSectors(uint64_t sector, int32_t direction, const uint8_t* key, uint64_t keyLength,
                                const uint8_t* sectorTable, uint8_t* data, uint64_t length) {
    if (!sectorTable) {
        sectorTable = cipher_zero_sector_table();
        if (!sectorTable) cipher_throw_no_memory();
    }
    const uint64_t needed = modeKeyBytes(info_, mode_);
    // XTS with 64 bytes needed and a 32-byte key stops here, before anything is allocated for the
    // context.
    if (knownMode(mode_) && keyLength < needed) cipher_throw_invalid_key();
    // Must come before the remainder below, which would divide by zero. A cipher with neither
    // block size nor key need leaves the data as it is.
    if (info_.blockBytes == 0) {
        if (knownMode(mode_) && needed != 0) cipher_throw_unknown_alg();
        return;
    }
    if (length % info_.blockBytes) cipher_throw_invalid_buffer();
    CipherKeyContext* context = nullptr;
    if (prepareKey(key, keyLength, sectorTable, &context) != kCipherSuccess) cipher_throw_invalid_key();
    const int32_t code = direction == 1 ? cipher_encrypt_sectors(this, context, sector, data, data, length, mode_)
                                        : cipher_decrypt_sectors(this, context, sector, data, data, length, mode_);
    // Released before the throw, since nothing else would free the context once the exception
    // leaves.
    releaseKey(context);
    if (code != kCipherSuccess) cipher_throw(code);
}
