/*
 * Runs the archive's CBC encryption and decryption through one routine that checks the length and
 * builds the initial vector. Long decryptions are split into parallel slices; encryption stays
 * serial, because each block needs the ciphertext of the one before it.
 */
#include "engine/archive/block_crypt.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

#include "engine/archive/tva_archive.h"
#include "engine/crypto/base/byte_order.h"
#include "platform/dispatch/parallel_slices.h"

namespace {

// A long run is deciphered in slices side by side, each from the ciphertext
// block before it, taken aside first since the run may be deciphered in
// place. The cipher's keyed state is only read meanwhile.
constexpr uint64_t kDecryptSliceBytes = 64 * 1024;

bool decryptInSlices(const cTVArchive& archive, uint32_t blockSize, const uint8_t* iv, uint8_t* output,
                     const uint8_t* input, uint64_t length) {
    // Slices must end on a cipher block: blocks of 16 give 65536 bytes, blocks of 24 give 65520.
    const uint64_t slice = kDecryptSliceBytes / blockSize * blockSize;
    const size_t slices = size_t((length + slice - 1) / slice);
    std::vector<uint8_t> vectors(slices * blockSize);
    std::memcpy(vectors.data(), iv, blockSize);
    // With blocks of 16, slice 1 starts from input bytes 65520 to 65535.
    for (size_t s = 1; s < slices; ++s) std::memcpy(&vectors[s * blockSize], input + s * slice - blockSize, blockSize);
    std::atomic<bool> refused{false};
    tessarine::runParallelSlices(slices, [&](size_t s) {
        const uint64_t from = s * slice;
        // The last slice takes the rest: 150000 bytes in slices of 65536 leave 18928 for the
        // third.
        const auto n = static_cast<int32_t>(std::min(slice, length - from));
        if (archive.sessionCipher->decryptChained(&vectors[s * blockSize], input + from, output + from, n) != 0)
            refused.store(true, std::memory_order_relaxed);
    });
    return !refused.load(std::memory_order_relaxed);
}

bool runCbc(const cTVArchive& archive, uint32_t k, uint8_t* output, const uint8_t* input, uint64_t length,
            bool encrypt) {
    uint32_t blockSize = archive.cipherBlockSize();
    // The upper limit comes from the cipher calls, which take a 32-bit signed length.
    if (blockSize == 0 || length % blockSize != 0 || length > INT32_MAX) return false;
    uint8_t iv[256] = {};
    store_le32(iv, k);
    // Below 128 KiB there would not be two full slices to share out.
    if (!encrypt && archive.sessionCipher && archive.sessionCipher->decryptsCbc() && length >= 2 * kDecryptSliceBytes &&
        blockSize <= sizeof iv && tessarine::parallelSliceLanes() > 1)
        return decryptInSlices(archive, blockSize, iv, output, input, length);
    auto n = static_cast<int32_t>(length);
    int rc = encrypt ? archive.sessionCipher->encryptChained(iv, input, output, n)
                     : archive.sessionCipher->decryptChained(iv, input, output, n);
    return rc == 0;
}

}  // namespace

bool encryptArchiveBlock(const cTVArchive& archive, uint32_t k, uint8_t* output, const uint8_t* input,
                         uint64_t length) {
    return runCbc(archive, k, output, input, length, true);
}

bool decryptArchiveBlock(const cTVArchive& archive, uint32_t k, uint8_t* output, const uint8_t* input,
                         uint64_t length) {
    return runCbc(archive, k, output, input, length, false);
}
