/*
 * Sets up an archive's state, replaces its session key and cipher, and checks the cipher against
 * the signature's block size.
 */
#include "engine/archive/tva_archive.h"

#include <cstring>

#include "engine/archive/tva_result.h"
#include "engine/crypto/ciphers/symalg_registry.h"

cTVArchive::cTVArchive() {
    std::memcpy(signature.bytes, getArchiveEyeCatch(), 16);
    workBuffer.resize(32768);
}

cTVArchive::~cTVArchive() { symalg_release(sessionCipher); }

int cTVArchive::setSessionKey(uint8_t algorithm, const uint8_t* key, int32_t keyLength) {
    cSymAlg* cipher = nullptr;
    if (int rc = symalg_create(&cipher, algorithm, key, keyLength)) return rc;
    if (!sessionKey.assign(key, keyLength)) {
        symalg_release(cipher);
        return TVA_NO_MEMORY;
    }
    // The old cipher goes only after the new one and the key copy exist, so a failed change leaves
    // it in place.
    symalg_release(sessionCipher);
    sessionCipher = cipher;
    sessionAlgorithm = algorithm;
    return 0;
}

uint32_t cTVArchive::cipherBlockSize() const {
    uint32_t size = signature.blockSize();
    if (size < 8 || static_cast<uint32_t>(symalg_block_size(sessionCipher)) != size) return 0;
    return size;
}
