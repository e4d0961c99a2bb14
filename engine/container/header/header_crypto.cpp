/*
 * Seals, enciphers and checks header images and check blocks with the cipher, mode, key and hash
 * named by a data block. Sector work passes through cryptRun, which turns exceptions into a false
 * result. An image has two forms: plain, with a signature and only its digest area sealed, and
 * encrypted, with its leading bytes enciphered as a whole. encryptImage and decryptImage convert
 * between them. Both forms supply the sector number and IV from the image itself, so these must
 * stay outside the enciphered bytes.
 */
#include "engine/container/header/header_crypto.h"

#include <cstring>
#include <new>

#include "engine/container/header/tvc_format.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/ciphers/random_fill.h"
#include "engine/crypto/hashes/hash_registry.h"

namespace qkghost {

namespace {}  // namespace

std::unique_ptr<CipherBase> newCipherLibrary() {
    auto* library = new (std::nothrow) CipherCrtLib();
    if (!library) cipher_throw_no_memory();
    return std::unique_ptr<CipherBase>(library);
}

bool cryptRun(CipherBase& library, int direction, const uint8_t* key, uint64_t sector, const uint8_t* iv, uint8_t* data,
              size_t length, int32_t* code) {
    // No exception from the library leaves this function, so callers need only test the result.
    // The code is written on failure alone; after a success it keeps its earlier value.
    try {
        library.cryptSectors(sector, direction, key, kVolumeKeyBytes, iv, data, length);
        return true;
    } catch (const CipherException& e) {
        if (code) *code = e.code();
        return false;
    } catch (...) {
        if (code) *code = kCipherInternalError;
        return false;
    }
}

bool cryptWithDataBlock(const uint8_t* dataBlock, int direction, uint64_t sector, const uint8_t* iv, uint8_t* data,
                        size_t length) {
    CipherCrtLib library;
    if (library.init(get32(dataBlock + kDbCipher), get32(dataBlock + kDbMode)) != kCipherSuccess) return false;
    return cryptRun(library, direction, dataBlock + kDbKey, sector, iv, data, length);
}

bool digestMatches(uint32_t hashId, const uint8_t* data, size_t length, const uint8_t* stored, size_t span) {
    const int size = digestSize(hashId);
    // A hash without a digest size cannot match, and a digest above 64 bytes would overrun the
    // buffer below.
    if (size == 0 || size > 64) return false;
    uint8_t digest[64];
    if (hash_compute(int32_t(hashId), digest, data, uint32_t(length)) != 0) return false;
    return std::memcmp(digest, stored, digestCompared(size, span)) == 0;
}

void sealDigest(uint8_t* image, const uint8_t* dataBlock) {
    const int size = digestSize(dataBlock[kDbHash]);
    uint8_t digest[64];
    if (!headerDigest(image, imageHash(image), digest)) return;
    const int imageSize = digestSize(imageHash(image));
    std::memcpy(image + kDigestOffset, digest, size_t(imageSize));
    const size_t span = digestSpan(size);
    uint8_t sealed[64];
    // Sealing works on a separate copy, so a refusal by the cipher leaves the plain digest in the
    // image. The span follows the data block's hash, while the digest follows the image's own.
    std::memcpy(sealed, image + kDigestOffset, span);
    if (cryptWithDataBlock(dataBlock, 1, get64(image + sectorNumberOffset(size)), image + kIvOffset, sealed, span))
        std::memcpy(image + kDigestOffset, sealed, span);
}

bool checkDigest(const uint8_t* image, const uint8_t* dataBlock) {
    const uint32_t hash = dataBlock[kDbHash];
    const int size = digestSize(hash);
    if (size == 0) return false;
    const size_t span = digestSpan(size);
    const uint64_t sector = get64(image + sectorNumberOffset(size));
    if (hasSignature(image)) {
        // Opening the sealed area is the same test as sealing the computed
        // digest, and it also holds for digests shorter than their area.
        uint8_t stored[64];
        std::memcpy(stored, image + kDigestOffset, span);
        if (!cryptWithDataBlock(dataBlock, 0, sector, image + kIvOffset, stored, span)) return false;
        uint8_t digest[64];
        return headerDigest(image, hash, digest) && std::memcmp(digest, stored, digestCompared(size, span)) == 0;
    }
    // The encrypted form can only be checked after deciphering, which runs in place; the copy
    // keeps the caller's image encrypted and is wiped because it holds plain header bytes.
    WipedOnExit<uint8_t[720]> copy;
    const size_t leading = leadingBytes(size);
    std::memcpy(copy.value, image, leading);
    if (!cryptWithDataBlock(dataBlock, 0, sector, image + kIvOffset, copy.value, leading)) return false;
    uint8_t digest[64];
    return headerDigest(copy.value, hash, digest) &&
           std::memcmp(digest, copy.value + kDigestOffset, digestCompared(size, span)) == 0;
}

bool encryptImage(uint8_t* image, const uint8_t* dataBlock) {
    const int size = digestSize(dataBlock[kDbHash]);
    uint8_t digest[64];
    if (size == 0 || !headerDigest(image, imageHash(image), digest)) return false;
    // The digest has to be in place before the enciphering, because decryptImage looks for it
    // among the deciphered leading bytes.
    std::memcpy(image + kDigestOffset, digest, size_t(digestSize(imageHash(image))));
    const size_t leading = leadingBytes(size);
    return cryptWithDataBlock(dataBlock, 1, get64(image + sectorNumberOffset(size)), image + kIvOffset, image, leading);
}

bool decryptImage(uint8_t* image, const uint8_t* dataBlock) {
    const int size = digestSize(dataBlock[kDbHash]);
    if (size == 0) return false;
    const size_t span = digestSpan(size);
    const size_t leading = leadingBytes(size);
    WipedOnExit<uint8_t[720]> copy;
    std::memcpy(copy.value, image, leading);
    if (!cryptWithDataBlock(dataBlock, 0, get64(image + sectorNumberOffset(size)), image + kIvOffset, copy.value,
                            leading))
        return false;
    uint8_t digest[64];
    if (!headerDigest(copy.value, dataBlock[kDbHash], digest) ||
        std::memcmp(digest, copy.value + kDigestOffset, digestCompared(size, span)) != 0)
        return false;
    // The image is first touched here, after the digest has matched. sealDigest then writes the
    // digest area anew, which gives the plain form that checkDigest expects.
    std::memcpy(image, copy.value, kDigestCoveredBytes);
    sealDigest(image, dataBlock);
    return true;
}

bool writeCheckBlock(uint8_t* at, const uint8_t* dataBlock, const uint8_t* iv) {
    const uint32_t hash = dataBlock[kDbHash];
    const int size = digestSize(hash);
    if (size == 0) return false;
    // A 64-byte block has 48 covered bytes and a 96-byte block has 80. The last 16 stay
    // unenciphered, and the first 8 of them are the sector number, which verifyCheckBlock needs
    // before it can decipher the rest.
    const size_t covered = checkBlockBytes(size) - 16;
    // Random filling must come first, since the mark, the zeros and the digest are written over
    // it. What they leave, such as bytes 11 to 15, stays random.
    random_fill(at, int64_t(covered + 16));
    std::memcpy(at, kCheckMark, sizeof kCheckMark);
    std::memset(at + 2, 0, 9);
    if (hash_compute(int32_t(hash), at + 16, at, 11) != 0) return false;
    return cryptWithDataBlock(dataBlock, 1, get64(at + covered), iv, at, covered);
}

bool verifyCheckBlock(const uint8_t* at, const uint8_t* dataBlock, const uint8_t* iv) {
    const uint32_t hash = dataBlock[kDbHash];
    const int size = digestSize(hash);
    if (size == 0) return false;
    const size_t covered = checkBlockBytes(size) - 16;
    WipedOnExit<uint8_t[80]> plain;
    std::memcpy(plain.value, at, covered);
    if (!cryptWithDataBlock(dataBlock, 0, get64(at + covered), iv, plain.value, covered)) return false;
    // Both the mark and the digest of the first 11 bytes must agree. Bytes 11 to 15 are random and
    // take no part; the digest area starts at 16 and spans 32 or 64 bytes.
    return std::memcmp(plain.value, kCheckMark, sizeof kCheckMark) == 0 &&
           digestMatches(hash, plain.value, 11, plain.value + 16, covered - 16);
}

}  // namespace qkghost
