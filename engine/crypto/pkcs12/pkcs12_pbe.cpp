/*
 * Decrypts password-protected PKCS #12 content in one pass over DER bytes that the caller keeps
 * alive. pkcs12_decrypt_content reads an AlgorithmIdentifier, which pkcs12_pbe_params turns into
 * hash, cipher and mode ids, a salt and an iteration count. The password and salt then give a key
 * and an IV, runCipher decrypts into the caller's buffer, and removePadding trims it. The ids must
 * be resolved first, because the cipher fixes how many key and IV bytes are derived. Once
 * decryption has started, a failure leaves the output cleared.
 */
#include <climits>
#include <cstring>

#include "engine/crypto/asn1/oid_table.h"
#include "engine/crypto/base/password.h"
#include "engine/crypto/ciphers/symalg_registry.h"
#include "engine/crypto/kdf/pkcs12_kdf.h"
#include "engine/crypto/pkcs12/pkcs12.h"
#include "engine/crypto/pkcs12/pkcs12_internal.h"

namespace {

constexpr int kSha1ForPkcs12 = 255;
// The purpose goes into the derivation, so the same password, salt and count yield different bytes
// for key and IV.
constexpr int kPurposeKey = 1;
constexpr int kPurposeIv = 2;

// Owns a cipher object for the length of one decryption.
class CipherHolder {
public:
    ~CipherHolder() { symalg_release(alg_); }
    cSymAlg** slot() { return &alg_; }
    cSymAlg* get() const { return alg_; }

private:
    cSymAlg* alg_ = nullptr;
};

// The chain mode must be set before decryptChained, which serves both CBC and CFB. ECB takes no
// IV, so the derived one goes unused there.
int runCipher(cSymAlg* alg, uint8_t mode, const uint8_t* iv, const uint8_t* in, uint8_t* out, int32_t length) {
    switch (mode) {
        case kOidModeCbc:
            alg->setChainMode(kChainPlainCbc);
            return alg->decryptChained(iv, in, out, length);
        case kOidModeCfb:
            alg->setChainMode(kChainRestartingCfb);
            return alg->decryptChained(iv, in, out, length);
        case kOidModeEcb:
            return alg->decryptBlock(in, out, length);
        default:
            return pkcs12CipherUnsupported;
    }
}

// PKCS #7 padding: a last byte outside 1..block means the key was wrong.
int removePadding(cSecureBytes* out, int32_t blockBytes) {
    const int32_t length = out->length();
    if (length == 0) return pkcs12WrongPassword;
    const uint8_t pad = out->data()[length - 1];
    // With 16 bytes of output and a last byte of 4, bytes 12 to 15 must all be 4 and 12 bytes
    // remain. A full block of padding, 16 bytes of value 16, leaves an empty result. The test
    // against length keeps the loop from starting before the buffer.
    if (pad == 0 || pad > blockBytes || pad > length) return pkcs12WrongPassword;
    for (int32_t i = length - pad; i < length; ++i)
        if (out->data()[i] != pad) return pkcs12BadStructure;
    out->resize(length - pad);
    return 0;
}

}  // namespace

// The ids are written before the OID is judged, so read them only after a zero result. A plain
// SHA-1 OID passes without the completeness test, so callers that need a cipher must check for
// one.
int pkcs12_pbe_algorithm(const char* oid_text, pkcs12_pbe_ids* ids) {
    const oid_entry* entry = oid_table_lookup(oid_text);
    if (!entry) return pkcs12UnknownOid;
    static const char* const kPkcs12Pbe[] = {"pkcs", "12", "pbe", nullptr};
    static const char* const kSha1[] = {"secSIG", "SHA1", nullptr};
    ids->hash_id = entry->algorithm.hash_id;
    ids->cipher_id = entry->algorithm.cipher_id;
    ids->mode = entry->algorithm.block_mode;
    if (oid_path_matches(oid_text, kPkcs12Pbe, 3) == 0) {
        if (ids->hash_id == kOidNoAlgorithm || ids->cipher_id == kOidNoAlgorithm || ids->mode == kOidNoAlgorithm)
            return pkcs12IncompletePbe;
        return 0;
    }
    if (oid_path_matches(oid_text, kSha1, 0) == 0) return 0;
    return pkcs12Unsupported;
}

// Frees the OID record only. The ids, the salt and the count stay usable, which
// pkcs12_decrypt_content relies on.
void pkcs12_pbe_free(pkcs12_pbe* pbe) { asn1_element_free(&pbe->oid); }

int pkcs12_pbe_params(pkcs12_pbe* pbe, const uint8_t* data, size_t length) {
    const uint8_t* rest = nullptr;
    size_t left = 0;
    int rc = asn1_decode_oid(&pbe->oid, data, length, &rest, &left);
    if (rc) return rc;
    if ((rc = pkcs12_pbe_algorithm(pbe->oid.text, &pbe->ids)) != 0) return rc;
    asn1_element params;
    if ((rc = asn1_parse_element(&params, rest, left, nullptr, &left, 16)) != 0) return rc;
    if (left != 0) return pkcs12TrailingData;
    rest = params.content;
    left = params.length;
    if ((rc = asn1_parse_element(&pbe->salt, rest, left, &rest, &left, 4)) != 0) return rc;
    asn1_element iterations;
    if ((rc = asn1_decode_integer(&iterations, rest, left, nullptr, &left)) != 0) return rc;
    if (left != 0) return pkcs12TrailingData;
    // The derivation counts in 32 signed bits; a larger count is as unreadable
    // as a longer INTEGER, and would only serve to stall the reader.
    if (asn1_integer_value(&iterations, &pbe->iterations) != 0 || pbe->iterations > INT32_MAX)
        return pkcs12IterationsTooLong;
    return 0;
}

int pkcs12_decrypt_content(const uint8_t* data, size_t length, const cPassword* password, cSecureBytes* out) {
    asn1_element algorithm;
    const uint8_t* rest = nullptr;
    size_t left = 0;
    int rc = asn1_parse_element(&algorithm, data, length, &rest, &left, 16);
    if (rc) return rc;
    pkcs12_pbe pbe;
    std::memset(&pbe, 0, sizeof pbe);
    rc = pkcs12_pbe_params(&pbe, algorithm.content, algorithm.length);
    // Freed before the result is looked at, so success and failure both release the OID text.
    pkcs12_pbe_free(&pbe);
    if (rc) return rc;

    // The two RC4 entries name ids the registry does not hold and end here.
    const int32_t keyBytes = symalg_key_length(pbe.ids.cipher_id, nullptr);
    const int32_t blockBytes = symalg_id_block_size(pbe.ids.cipher_id);
    if (keyBytes <= 0 || blockBytes <= 0) return pkcs12CipherUnsupported;
    // Tested after the algorithm, so an unsupported cipher is reported as such even when no
    // password was given.
    if (!password) return pkcs12WrongPassword;
    if (!password->bmp() || password->bmpLength() <= 0) return pkcs12NoMemory;
    // Guards the narrowing cast of the salt length below.
    if (pbe.salt.length > INT32_MAX) return pkcs12BadStructure;

    // The entry's own hash is not used: keys and IVs always come from SHA-1.
    cSecureBytes key;
    cSecureBytes iv;
    if (!key.allocate(keyBytes) || !iv.allocate(blockBytes)) return pkcs12NoMemory;
    const auto saltLength = static_cast<int32_t>(pbe.salt.length);
    const auto iterations = static_cast<int32_t>(pbe.iterations);
    rc = pkcs12_derive_key(key.data(), keyBytes, pbe.salt.content, saltLength, iterations, password->bmp(),
                           password->bmpLength(), kPurposeKey, kSha1ForPkcs12);
    if (rc) return rc;
    rc = pkcs12_derive_key(iv.data(), blockBytes, pbe.salt.content, saltLength, iterations, password->bmp(),
                           password->bmpLength(), kPurposeIv, kSha1ForPkcs12);
    if (rc) return rc;

    asn1_element encrypted;
    // Any tag is accepted, since the ciphertext is an OCTET STRING in a shrouded key but an
    // implicit [0] in EncryptedData.
    if ((rc = asn1_parse_element(&encrypted, rest, left, nullptr, &left, -1)) != 0) return rc;
    if (left != 0) return pkcs12BadStructure;
    if (encrypted.length > INT32_MAX) return pkcs12NoMemory;
    const auto encryptedLength = static_cast<int32_t>(encrypted.length);
    out->clear();
    if (encryptedLength == 0) return pkcs12WrongPassword;  // not even a padding byte
    if (!out->allocate(encryptedLength)) return pkcs12NoMemory;

    CipherHolder cipher;
    if ((rc = symalg_create(cipher.slot(), pbe.ids.cipher_id, key.data(), keyBytes)) != 0) return rc;
    if ((rc = runCipher(cipher.get(), pbe.ids.mode, iv.data(), encrypted.content, out->data(), encryptedLength)) != 0) {
        out->clear();
        return rc;
    }
    if ((rc = removePadding(out, blockBytes)) != 0) out->clear();
    return rc;
}
