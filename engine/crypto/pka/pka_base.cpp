/*
 * Supplies the default behaviour of key objects and the free functions that work on them. An
 * operation that a key class does not override answers 30, so each class implements just what it
 * supports. The free functions accept a null key, and the fingerprint ones hash the key's DER
 * encoding, the private-key variant by way of a temporary public object.
 */
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/hashes/hash_registry.h"
#include "engine/crypto/pka/pka.h"

int cPKA::encrypt(uint8_t*, int32_t*, const uint8_t*, int32_t) { return 30; }
int cPKA::encryptEncoded(uint8_t*, int32_t*, const uint8_t*, int32_t) { return 30; }
int cPKA::verify(const uint8_t*, int32_t, const uint8_t*, int32_t) { return 30; }
int cPKA::verifyEncoded(const uint8_t*, int32_t, const uint8_t*, int32_t) { return 30; }
int cPKA::decrypt(uint8_t*, int32_t*, const uint8_t*, int32_t) { return 30; }
int cPKA::decryptEncoded(uint8_t*, int32_t*, const uint8_t*, int32_t) { return 30; }
int cPKA::sign(uint8_t*, int32_t*, const uint8_t*, int32_t) { return 30; }
int cPKA::signEncoded(uint8_t*, int32_t*, const uint8_t*, int32_t) { return 30; }
int cPKA::exportKey(uint8_t*, int32_t*) { return 30; }
int cPKA::exportKeyDer(uint8_t*, int32_t*) { return 30; }
int cPKA::exportSshKey(uint8_t*, int32_t*) { return 30; }
int cPKA::derivePublicKey(cPKA** out) {
    if (out) *out = nullptr;
    return 30;
}
int cPKA::publicDecryptEncoded(const uint8_t*, int32_t, uint8_t*, int32_t*) { return 30; }
int cPKA::publicRecover(const uint8_t*, int32_t, uint8_t*, int32_t*) { return 30; }

// The virtual destructor runs the concrete class's own clean-up, and deleting null does nothing.
void pka_release(cPKA* key) { delete key; }

int32_t pka_block_bytes(cPKA* key) { return key ? key->getBlockBytes() : 0; }

uint32_t pka_algorithm_id(const cPKA* key) { return key ? key->algorithm : 0; }

int pka_decrypt(cPKA* key, uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen) {
    return key ? key->decrypt(out, outLen, in, inLen) : 30;
}

int pka_derive_public(cPKA** holder, cPKA* privateKey) {
    if (!privateKey) return 30;
    const int rc = privateKey->derivePublicKey(holder);
    // The ElGamal constructors always set id 20, so a private key marked 16 would change its id
    // without this copy; the dates are carried over in the same way.
    if (rc) return rc;
    (*holder)->algorithm = privateKey->algorithm;
    (*holder)->creationTime = privateKey->creationTime;
    (*holder)->validityDays = privateKey->validityDays;
    return 0;
}

int pka_key_fingerprint(cPKA* key, uint8_t* digest, int32_t* digestLen, int32_t hashId) {
    if (!key) return 30;
    const int32_t id = hashId == 0 ? hashIdSHA1 : hashId;
    int32_t digestSize = 0;
    int rc = hash_get_digest_size(&digestSize, id);
    if (rc) return rc;
    const int32_t old = *digestLen;
    *digestLen = digestSize;
    // The digest size is stored in either case: a SHA-1 request with room for 16 bytes returns 1
    // and leaves 20.
    if (old < digestSize) return 1;

    int32_t derSize = 0;
    rc = key->exportKeyDer(nullptr, &derSize);
    // With no buffer and size 0 the export is expected to return 1 and store the size; other codes
    // end the call here.
    if (rc != 1) return rc;
    auto* der = static_cast<uint8_t*>(secure_alloc(static_cast<size_t>(derSize)));
    if (!der) return 31;
    rc = key->exportKeyDer(der, &derSize);
    if (rc == 0) rc = hash_compute(id, digest, der, static_cast<uint32_t>(derSize));
    secure_free(der);
    return rc;
}

int pka_public_key_fingerprint(cPKA* privateKey, uint8_t* digest, int32_t* digestLen) {
    if (!privateKey) return 30;
    cPKA* derived = nullptr;
    const int rc = pka_derive_public(&derived, privateKey);
    if (rc) return rc;
    const int result = pka_key_fingerprint(derived, digest, digestLen, hashIdSHA1);
    // The temporary object is released whether or not the hashing succeeded.
    pka_release(derived);
    return result;
}
