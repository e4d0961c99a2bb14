/*
 * Checks the password-based MAC that protects the contents of a PFX. pkcs12_verify_mac takes the
 * digest, salt and iteration count out of MacData, pkcs12_compute_mac derives a 20-byte key from
 * the password and runs hmac_sha1 over the AuthenticatedSafe, and the result is compared with the
 * stored digest. The password's BMP form must exist before either of them is called, as they only
 * read it; without it the result is 51.
 */
#include <climits>
#include <cstring>

#include "engine/crypto/asn1/oid_table.h"
#include "engine/crypto/base/password.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/hashes/hash_registry.h"
#include "engine/crypto/kdf/pkcs12_kdf.h"
#include "engine/crypto/pkcs12/pkcs12.h"
#include "engine/crypto/pkcs12/pkcs12_internal.h"

namespace {

constexpr size_t kSha1Block = 64;
constexpr size_t kSha1Digest = 20;
constexpr int kPurposeMac = 3;

// Releases the hash object on every return path. It must not be copied, since both copies would
// release the same object.
class HashHolder {
public:
    ~HashHolder() { hash_release(hash_); }
    cHashAlg** slot() { return &hash_; }
    cHashAlg* get() const { return hash_; }

private:
    cHashAlg* hash_ = nullptr;
};

// Message length checked against the hash objects' 32-bit counts.
bool hashRange(cHashAlg* hash, const uint8_t* data, size_t length) {
    while (length > 0) {
        // A length of 3221225472 goes in as 2147483647 and then 1073741825 bytes. Length 0 makes
        // no update and succeeds.
        const size_t part = length > INT32_MAX ? INT32_MAX : length;
        if (hash_update(hash, data, static_cast<int32_t>(part)) != 0) return false;
        data += part;
        length -= part;
    }
    return true;
}

// No early exit: the time taken says nothing about where the MACs differ.
bool sameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
    uint8_t difference = 0;
    for (size_t i = 0; i < n; ++i) difference |= static_cast<uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace

int hmac_sha1(const uint8_t* key, size_t keyLength, const uint8_t* message, size_t messageLength, uint8_t mac[20]) {
    HashHolder hash;
    if (hash_create(hash.slot(), hashIdSHA1) != 0 || !hash.get()) return pkcs12NoHashContext;
    // One buffer holds the 64-byte key block and, behind it, the 20-byte inner digest. The zero
    // fill matters: it is the padding of keys shorter than a block.
    auto* pad = static_cast<uint8_t*>(secure_alloc_zeroed(kSha1Block + kSha1Digest));
    if (!pad) return pkcs12NoMemory;
    uint8_t* inner = pad + kSha1Block;
    int rc = 0;
    // A key over 64 bytes is replaced by its digest, leaving 44 zero bytes behind it; one of
    // exactly 64 bytes is used as it is.
    if (keyLength > kSha1Block) {
        if (hash_init(hash.get()) != 0 || !hashRange(hash.get(), key, keyLength) || hash_final(hash.get(), pad) != 0)
            rc = pkcs12NoHashContext;
    } else if (keyLength > 0) {
        std::memcpy(pad, key, keyLength);
    }
    if (rc == 0) {
        for (size_t i = 0; i < kSha1Block; ++i) pad[i] ^= 0x36;
        if (hash_init(hash.get()) != 0 || !hashRange(hash.get(), pad, kSha1Block) ||
            !hashRange(hash.get(), message, messageLength) || hash_final(hash.get(), inner) != 0)
            rc = pkcs12NoHashContext;
    }
    if (rc == 0) {
        // Turns the inner pad into the outer one in place: the 0x36 already in each byte cancels
        // out and leaves key ^ 0x5C, so the key block need not be kept twice.
        for (size_t i = 0; i < kSha1Block; ++i) pad[i] ^= 0x36 ^ 0x5C;
        if (hash_init(hash.get()) != 0 || !hashRange(hash.get(), pad, kSha1Block) ||
            !hashRange(hash.get(), inner, kSha1Digest) || hash_final(hash.get(), mac) != 0)
            rc = pkcs12NoHashContext;
    }
    secure_free(pad);
    return rc;
}

int pkcs12_compute_mac(const uint8_t* auth_safe, size_t length, const uint8_t* salt, size_t salt_length,
                       uint32_t iterations, const cPassword* password, uint8_t mac[20]) {
    if (!password || !password->bmp() || password->bmpLength() <= 0) return pkcs12WrongPassword;
    // Both values are narrowed to int32_t for the key derivation below, so larger ones are refused
    // first.
    if (salt_length > INT32_MAX || iterations > INT32_MAX) return pkcs12BadStructure;
    uint8_t* key = static_cast<uint8_t*>(secure_alloc_zeroed(kSha1Digest));
    if (!key) return pkcs12NoMemory;
    int rc =
        pkcs12_derive_key(key, kSha1Digest, salt, static_cast<int32_t>(salt_length), static_cast<int32_t>(iterations),
                          password->bmp(), password->bmpLength(), kPurposeMac, hashIdSHA1);
    if (rc == 0) rc = hmac_sha1(key, kSha1Digest, auth_safe, length, mac);
    secure_free(key);
    return rc;
}

// The structure is read to its end before the password is looked at, so malformed MacData is
// reported as such even when no password was given. Only SHA-1 is accepted as the MAC's hash;
// another one gives 12.
int pkcs12_verify_mac(const uint8_t* mac_data, size_t length, const uint8_t* auth_safe, size_t auth_safe_length,
                      const cPassword* password) {
    asn1_element macData;
    size_t left = 0;
    int rc = asn1_parse_element(&macData, mac_data, length, nullptr, &left, 16);
    if (rc) return rc;
    if (left != 0) return pkcs12TrailingData;

    const uint8_t* cursor = macData.content;
    left = macData.length;
    asn1_element digestInfo;
    if ((rc = asn1_parse_element(&digestInfo, cursor, left, &cursor, &left, 16)) != 0) return rc;
    asn1_algorithm_id algorithm;
    asn1_algorithm_id_init(&algorithm);
    const uint8_t* inner = nullptr;
    size_t innerLeft = 0;
    rc = asn1_decode_algorithm_id(&algorithm, digestInfo.content, digestInfo.length, &inner, &innerLeft);
    // The hash id is taken out before the algorithm is freed, and rc is looked at only afterwards,
    // so that a failed decode is freed too.
    const uint8_t hashId = algorithm.entry ? algorithm.entry->algorithm.hash_id : kOidNoAlgorithm;
    asn1_algorithm_id_free(&algorithm);
    if (rc) return rc;
    asn1_element digest;
    if ((rc = asn1_parse_element(&digest, inner, innerLeft, nullptr, &innerLeft, 4)) != 0) return rc;
    if (innerLeft != 0) return pkcs12TrailingData;

    asn1_element salt;
    if ((rc = asn1_parse_element(&salt, cursor, left, &cursor, &left, -1)) != 0) return rc;
    if (left == 0) return pkcs12BadStructure;  // the iteration count is required here
    asn1_element iterations;
    if ((rc = asn1_decode_integer(&iterations, cursor, left, nullptr, &left)) != 0) return rc;
    if (left != 0) return pkcs12TrailingData;
    uint32_t count = 0;
    if (asn1_integer_value(&iterations, &count) != 0 || count > INT32_MAX) return pkcs12IterationsTooLong;

    if (!password || !password->bmp() || password->bmpLength() <= 0) return pkcs12WrongPassword;
    if (hashId != hashIdSHA1) return pkcs12BadStructure;
    uint8_t mac[kSha1Digest];
    if ((rc = pkcs12_compute_mac(auth_safe, auth_safe_length, salt.content, salt.length, count, password, mac)) != 0)
        return rc;
    // The length is compared first, because sameBytes reads 20 bytes of the stored digest whatever
    // its size.
    const bool match = digest.length == kSha1Digest && sameBytes(mac, digest.content, kSha1Digest);
    secure_wipe(mac, sizeof mac);
    return match ? 0 : pkcs12WrongPassword;
}
