/*
 * Builds and reads the body of a password-encrypted session-key packet, with the enciphering key
 * derived from the password through the S2K specifier stored in that same body. Both directions
 * settle the output size first, so a size query ends before a derived key is allocated, and then
 * go through deriveKey and openCipher. The two public readers differ only in the flag they hand to
 * readSkesk. Derived keys live in secure buffers that are released on success and failure alike.
 */
#include "engine/crypto/pgp/pgp_skesk.h"

#include <cstring>

#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/ciphers/symalg_registry.h"
#include "engine/crypto/pgp/pgp_s2k.h"
#include "engine/crypto/pka/random_pool.h"

namespace {

// The S2K part takes 11 octets: type, hash id, 8 of salt and the coded count.
constexpr int32_t kSkeskHeadLength = 2 + 11;  // version, cipher, iterated and salted S2K

int32_t textLength(const char* text) { return text ? static_cast<int32_t>(std::strlen(text)) : 0; }

const uint8_t* textBytes(const char* text) { return reinterpret_cast<const uint8_t*>(text ? text : ""); }

// The S2K key of the record's cipher into a secure buffer of keyLength bytes.
int deriveKey(uint8_t** key, int32_t keyLength, const char* password, const pgp_s2k& s2k) {
    *key = static_cast<uint8_t*>(secure_alloc(static_cast<size_t>(keyLength)));
    if (!*key) return pgpNoObject;
    int32_t length = keyLength;
    const int rc = pgp_string_to_key(*key, &length, textBytes(password), textLength(password), &s2k);
    // On failure the buffer is freed and the pointer cleared here, so a caller owns a key only
    // when the result is 0.
    if (rc) {
        secure_free(*key);
        *key = nullptr;
    }
    return rc;
}

// A cipher keyed with key and a CFB stream from a zero register.
int openCipher(cSymAlg** alg, uint32_t id, const uint8_t* key, int32_t keyLength) {
    int rc = symalg_create(alg, id, key, keyLength);
    if (rc) return rc;
    rc = (*alg)->cfbInit(nullptr);
    // A cipher that cannot start its stream is released here, so callers release alg only after
    // success.
    if (rc) {
        symalg_release(*alg);
        *alg = nullptr;
    }
    return rc;
}

int readSkesk(uint8_t* algorithm, uint8_t* sessionKey, int32_t* capacity, const uint8_t* body, int32_t length,
              const char* password, bool compat) {
    if (compat && (!password || !sessionKey)) return pgpEmptyInput;
    if (!capacity) return pgpEmptyInput;
    // Three octets are the least that can hold the version, the cipher id and the start of a
    // specifier.
    if (!body || length < 3) return pgpTruncated;
    pgp_s2k s2k{};
    const int specifierLength = pgp_parse_s2k(&s2k, body + 2, length - 2);
    if (specifierLength == 0) return pgpBadS2k;
    const uint8_t cipherId = body[1];
    // Stored ahead of the size answer, this id stands as the algorithm when no encrypted key
    // follows; otherwise the decrypted octet replaces it at the end.
    if (!compat && algorithm) *algorithm = cipherId;
    s2k.cipher = cipherId;

    int32_t keyLength = 0;
    // With a null output the S2K only reports the key length, so pgpTooSmall is the answer that
    // lets the read go on.
    int rc = pgp_string_to_key(nullptr, &keyLength, textBytes(password), textLength(password), &s2k);
    if (rc != pgpTooSmall) return rc;

    const int32_t encryptedLength = length - 2 - specifierLength;
    const bool hasEncryptedKey = encryptedLength > 0;
    // The encrypted part opens with the algorithm octet, which is not part of the output. A
    // 46-octet body with an 11-octet specifier has 33 encrypted octets and needs 32; a 13-octet
    // body has none and needs the S2K key length.
    const int32_t needed = hasEncryptedKey ? encryptedLength - 1 : keyLength;
    if (*capacity < needed) {
        *capacity = needed;
        return pgpTooSmall;
    }
    *capacity = needed;
    if (!sessionKey) return pgpOk;

    uint8_t* key = nullptr;
    rc = deriveKey(&key, keyLength, password, s2k);
    if (rc) return rc;
    if (!hasEncryptedKey) {
        std::memcpy(sessionKey, key, static_cast<size_t>(keyLength));
        secure_free(key);
        return pgpOk;
    }
    cSymAlg* alg = nullptr;
    rc = openCipher(&alg, compat ? s2k.hash : cipherId, key, keyLength);
    // Freed before rc is examined, so one call covers both outcomes.
    secure_free(key);
    if (rc) return rc;
    const uint8_t* encrypted = body + 2 + specifierLength;
    uint8_t keyAlgorithm = 0;
    // Both calls continue one CFB stream, so the algorithm octet must be decrypted before the
    // session key.
    rc = alg->cfbDecrypt(&keyAlgorithm, encrypted, 1);
    if (!rc) rc = alg->cfbDecrypt(sessionKey, encrypted + 1, needed);
    symalg_release(alg);
    if (!rc && algorithm) *algorithm = keyAlgorithm;
    return rc;
}

}  // namespace

int pgp_build_skesk(uint8_t* buffer, int32_t* capacity, uint8_t sessionAlgorithm, const uint8_t* sessionKey,
                    int32_t sessionKeyLength, uint8_t cipherId, const char* password, uint8_t hashId,
                    const uint8_t* salt, int32_t count) {
    // The upper limit keeps the 13 head octets, the algorithm octet and the key within int32_t.
    if (!capacity || sessionKeyLength < 0 || (sessionKeyLength > 0 && !sessionKey) ||
        sessionKeyLength > INT32_MAX - kSkeskHeadLength - 1)
        return pgpEmptyInput;
    const int32_t size = kSkeskHeadLength + (sessionKeyLength > 0 ? sessionKeyLength + 1 : 0);
    if (*capacity < size) {
        *capacity = size;
        return pgpTooSmall;
    }
    *capacity = size;
    // A null buffer gets pgpOk only when the capacity suffices; a query with capacity 0 has
    // already left with pgpTooSmall and the size stored.
    if (!buffer) return pgpOk;

    // The salt is drawn only when the packet is written, so that a size query
    // leaves the pool untouched.
    pgp_s2k s2k{3, hashId, cipherId, {}, pgp_s2k_encode_count(count)};
    if (salt)
        std::memcpy(s2k.salt, salt, sizeof(s2k.salt));
    else if (random_pool_take(s2k.salt, sizeof(s2k.salt)))
        return pgpNoRandom;
    buffer[0] = 4;
    buffer[1] = cipherId;
    int32_t specifierLength = kSkeskHeadLength - 2;
    int rc = pgp_write_s2k(&s2k, buffer + 2, &specifierLength);
    if (rc || sessionKeyLength == 0) return rc;

    const int32_t keyLength = pgp_cipher_key_length(cipherId);
    if (keyLength <= 0) return pgpUnsupported;
    uint8_t* key = nullptr;
    rc = deriveKey(&key, keyLength, password, s2k);
    if (rc) return rc;
    cSymAlg* alg = nullptr;
    rc = openCipher(&alg, cipherId, key, keyLength);
    secure_free(key);
    if (rc) return rc;
    // The algorithm octet and the key are one CFB stream.
    rc = alg->cfbEncrypt(buffer + kSkeskHeadLength, &sessionAlgorithm, 1);
    if (!rc) rc = alg->cfbEncrypt(buffer + kSkeskHeadLength + 1, sessionKey, sessionKeyLength);
    symalg_release(alg);
    return rc;
}

int pgp_skesk_session_key(uint8_t* algorithm, uint8_t* sessionKey, int32_t* capacity, const uint8_t* body,
                          int32_t length, const char* password) {
    return readSkesk(algorithm, sessionKey, capacity, body, length, password, false);
}

int pgp_skesk_session_key_compat(uint8_t* algorithm, uint8_t* sessionKey, int32_t* capacity, const uint8_t* body,
                                 int32_t length, const char* password) {
    return readSkesk(algorithm, sessionKey, capacity, body, length, password, true);
}
