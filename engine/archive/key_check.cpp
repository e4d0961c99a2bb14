/*
 * Derives a check value from the signature and the session cipher, then stores or compares it.
 */
#include "engine/archive/key_check.h"

#include <cstring>

#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/hashes/hash_registry.h"
#include "engine/crypto/pgp/pgp_result.h"

int computeKeyCheck(cSymAlg* cipher, EYE_CATCH_BLOCK& signature, bool verify) {
    constexpr int32_t kCheckBytes = 20;
    if (!cipher) return 24;
    uint8_t check[kCheckBytes];
    // The hash stops right before the check field at 40, so the fields below it must be final
    // before storing, while position and size field are not covered.
    if (int rc = sha1_digest(signature.bytes, 40, check)) return rc;
    if (int rc = cipher->cfbInit(nullptr)) return rc;
    if (int rc = cipher->cfbEncrypt(check, check, kCheckBytes)) return rc;
    int result = pgpOk;
    if (verify) {
        if (std::memcmp(check, signature.keyCheck(), kCheckBytes) != 0) result = pgpBadPassphrase;
    } else {
        std::memcpy(signature.keyCheck(), check, kCheckBytes);
    }
    secure_wipe(check, sizeof check);
    return result;
}
