/*
 * Recovers the session key of a public-key encrypted session-key packet: it checks the packet,
 * finds the secret key its key id names, unlocks that key, decrypts the MPIs into a secure buffer
 * and decodes the block found there. A failure before that buffer exists returns at once; later
 * ones travel in rc to the single exit that frees the buffer.
 */
#include <cstring>

#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/pgp/pgp_key_node.h"
#include "engine/crypto/pgp/pgp_keys.h"
#include "engine/crypto/pgp/pgp_secret_key.h"
#include "engine/crypto/pgp/pgp_session_key.h"

namespace {

// The secret-key packet body for the wanted id: the key data itself when it
// is that key, else the matching subkey or primary key of a keyring.
int chooseKey(const uint8_t* wantedId, const uint8_t* keyData, int32_t keyDataLength, const uint8_t** body,
              int32_t* length) {
    uint8_t id[8];
    // keyData is first tried as one bare packet body; a failure or another id here only means that
    // it is searched as a keyring next.
    if (pgp_public_key_id(keyData, keyDataLength, id) == pgpOk && std::memcmp(id, wantedId, 8) == 0) {
        *body = keyData;
        *length = keyDataLength;
        return pgpOk;
    }
    pgp_found_key found;
    pgp_FindKeyByID(&found, wantedId, keyData, keyDataLength);
    if (found.subkey.body) {
        *body = found.subkey.body;
        *length = found.subkey.length;
        return pgpOk;
    }
    // A later primary key may have replaced the match: check the id again.
    if (found.primary.body && pgp_public_key_id(found.primary.body, found.primary.length, id) == pgpOk &&
        std::memcmp(id, wantedId, 8) == 0) {
        *body = found.primary.body;
        *length = found.primary.length;
        return pgpOk;
    }
    return pgpKeyNotFound;
}

}  // namespace

int pgp_pkesk_decrypt(uint8_t* algorithm, uint8_t* sessionKey, int32_t* capacity, const uint8_t* pkesk,
                      int32_t pkeskLength, const uint8_t* keyData, int32_t keyDataLength, const char* passphrase) {
    int32_t mpiLength = 0;
    int rc = pgp_check_pkesk(pkesk, pkeskLength, &mpiLength);
    if (rc) return rc;
    const uint8_t* body = nullptr;
    int32_t length = 0;
    // The key id stands in octets 1 to 8 of the packet body, behind the version.
    rc = chooseKey(pkesk + 1, keyData, keyDataLength, &body, &length);
    if (rc) return rc;

    cPKA* key = nullptr;
    rc = pgp_unlock_secret_key(&key, body, length, passphrase);
    if (rc) return rc;
    int32_t blockLength = key->getKeyBytes();
    auto* block = static_cast<uint8_t*>(secure_alloc(static_cast<size_t>(blockLength > 0 ? blockLength : 1)));
    if (!block) {
        pka_release(key);
        return pgpNoObject;
    }
    // The MPIs begin at octet 10. blockLength goes in as the key's byte size and is read
    // afterwards as the length of the decrypted block.
    rc = pka_decrypt(key, block, &blockLength, pkesk + 10, mpiLength) ? pgpPrivateOpFailed : pgpOk;
    pka_release(key);

    const uint8_t* found = nullptr;
    int32_t foundLength = 0;
    uint8_t foundAlgorithm = 0;
    if (!rc) rc = pgp_decode_session_key(&found, &foundLength, &foundAlgorithm, block, blockLength);
    if (!rc) {
        // The algorithm is stored even when the key does not fit: capacity 16 for a 32-byte key
        // answers pgpTooSmall and leaves 32 in *capacity.
        if (algorithm) *algorithm = foundAlgorithm;
        if (!capacity) {
            rc = pgpPrivateOpFailed;
        } else if (*capacity < foundLength) {
            *capacity = foundLength;
            rc = pgpTooSmall;
        } else {
            *capacity = foundLength;
            if (sessionKey) std::memcpy(sessionKey, found, static_cast<size_t>(foundLength));
        }
    }
    // found points into block, so the copy has to come before this.
    secure_free(block);
    return rc;
}
