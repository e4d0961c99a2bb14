#include "engine/archive/block_crypt.h"

#include <climits>

#include "engine/archive/tva_archive.h"
#include "engine/crypto/base/byte_order.h"

namespace {

bool runCbc(const cTVArchive& archive, uint32_t k, uint8_t* output, const uint8_t* input, uint64_t length,
            bool encrypt) {
    uint32_t blockSize = archive.cipherBlockSize();
    if (blockSize == 0 || length % blockSize != 0 || length > INT32_MAX) return false;
    uint8_t iv[256] = {};
    store_le32(iv, k);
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
