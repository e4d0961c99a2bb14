/*
 * Builds and destroys the prepared key contexts that sector runs work with. prepareKey reads the
 * cipher and mode set by init, creates only the members that mode uses, and hands the context out
 * once it is complete. Any failure on the way destroys the partly built context and leaves the
 * caller's pointer untouched. releaseKey drops one reference and destroys the context with the
 * last.
 */
#include <algorithm>
#include <cstring>
#include <new>

#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/ciphers/symalg_registry.h"
#include "engine/crypto/container/cipher_base.h"
#include "engine/crypto/container/modes/lrw_tables.h"

namespace {

// With 64 bytes of XTS material and a 32-byte key, bytes 0-31 key the data cipher and bytes 32-63
// the tweak cipher.
constexpr size_t kTweakKeyOffset = 32;

// A cipher that releaseCipher refuses (the no-encryption row's, which has no
// block size) is destroyed all the same: a released context leaves nothing.
void releaseMember(CipherBase& library, cSymAlg*& cipher) {
    if (cipher && library.releaseCipher(cipher) != kCipherSuccess) {
        symalg_release(cipher);
        cipher = nullptr;
    }
}

// Also takes a half-built context: members not reached yet are null from the value initialisation
// in prepareKey.
void destroyContext(CipherBase& library, CipherKeyContext* context) {
    releaseMember(library, context->dataCipher);
    secure_free(context->lrwTable);
    releaseMember(library, context->tweakCipher);
    secure_free(context->sectorTable);
    std::memset(context, 0, sizeof *context);
    delete context;
}

// The tweak key starts at byte 32 of the material. It is taken from a
// zero-padded copy, so a material shorter than 32 + keyBytes (CBC material,
// Blowfish 448) is never read past its end.
int32_t createTweakCipher(CipherBase& library, const uint8_t* key, size_t length, cSymAlg** cipher) {
    const size_t keyBytes = library.info().keyBytes;
    // At least one byte is requested, so a null result means only that memory ran out, even for a
    // cipher without a key.
    auto* padded = static_cast<uint8_t*>(secure_alloc_zeroed(keyBytes ? keyBytes : 1));
    if (!padded) return kCipherNoMemory;
    // Without this test the unsigned subtraction would wrap for short material. With 48 bytes and
    // a 32-byte key, 16 bytes are copied and the other 16 stay zero.
    if (length > kTweakKeyOffset)
        std::memcpy(padded, key + kTweakKeyOffset, std::min(length - kTweakKeyOffset, keyBytes));
    const int32_t code = library.createCipher(padded, cipher);
    // Freed before the code is looked at, so the key copy goes on failure too.
    secure_free(padded);
    return code;
}

}  // namespace

int32_t CipherCrtLib::prepareKey(const uint8_t* key, uint64_t keyLength, const uint8_t* sectorTable,
                                 CipherKeyContext** out) {
    if (!key || !out) return kCipherInvalidArgument;
    // Bits are rounded up to whole bytes; a 256-bit cipher needs at least 32.
    if (keyLength < (info_.keyBits + 7) / 8) return kCipherInvalidArgument;
    auto* context = new (std::nothrow) CipherKeyContext{};
    if (!context) return kCipherNoMemory;
    auto fail = [&](int32_t code) {
        destroyContext(*this, context);
        return code;
    };
    int32_t code = createCipher(key, &context->dataCipher);
    if (code != kCipherSuccess) return fail(code);
    if (mode_ == kSectorModeXts) {
        code = createTweakCipher(*this, key, keyLength, &context->tweakCipher);
        if (code != kCipherSuccess) return fail(code);
    }
    // There is no default table here; cryptSectors puts in the zero table before it calls. The
    // ciphers already exist, hence fail and not a plain return.
    if (!sectorTable) return fail(kCipherInvalidArgument);
    context->sectorTable = static_cast<uint8_t*>(secure_alloc(kSectorBytes));
    if (!context->sectorTable) return fail(kCipherNoMemory);
    std::memcpy(context->sectorTable, sectorTable, kSectorBytes);
    const size_t block = info_.blockBytes;
    // A cipher without a block size ends here, so the no-encryption row gets no context.
    if (block != 8 && block != 16) return fail(kCipherInvalidKey);
    if (mode_ == kSectorModeLrw) {
        context->lrwTable = static_cast<uint8_t*>(secure_alloc_zeroed(kLrwTableBytes));
        if (!context->lrwTable) return fail(kCipherNoMemory);
        // The LRW tweak key is the last block of the material: bytes 48-63 of 64 for 16-byte
        // blocks, bytes 56-63 for 8-byte blocks.
        lrw_build_tables(key + keyLength - block, block, context->lrwTable);
    }
    context->refCount = 1;
    *out = context;
    return kCipherSuccess;
}

int32_t CipherCrtLib::releaseKey(CipherKeyContext* context) {
    if (!context) return kCipherNotInitialized;
    // The test uses the count before the decrement: 2 becomes 1 and the context lives on, 1
    // destroys it. The count is a plain integer, so threads sharing a context must serialise their
    // releases.
    if (context->refCount-- > 1) return kCipherSuccess;
    destroyContext(*this, context);
    return kCipherSuccess;
}
