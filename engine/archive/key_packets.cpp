/*
 * Builds the OpenPGP packets that carry an archive's session key, one form locked by a password
 * and one by a recipient's public key. prepareKeyBlock is the entry: it derives the session key
 * from the caller's material, hands it back, and puts one packet into an emptied key block. Both
 * packet makers assemble a body first and let appendPacket frame it. Sizes come from a first call
 * without an output buffer, so the second call must get the same arguments.
 */
#include <cstring>

#include "engine/archive/recipient_key.h"
#include "engine/archive/tva_key.h"
#include "engine/archive/tva_result.h"
#include "engine/crypto/asn1/oid_table.h"
#include "engine/crypto/base/byte_order.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/ciphers/random_fill.h"
#include "engine/crypto/ciphers/symalg_registry.h"
#include "engine/crypto/pgp/pgp_keys.h"
#include "engine/crypto/pgp/pgp_packet.h"
#include "engine/crypto/pgp/pgp_s2k.h"
#include "engine/crypto/pgp/pgp_session_key.h"
#include "engine/crypto/pgp/pgp_skesk.h"
#include "engine/crypto/x509/x509.h"

namespace {

// Appends a new-format packet of the tag around the body.
int appendPacket(cSecureBytes& buffer, uint8_t tag, const uint8_t* body, int32_t bodyLength) {
    // The call without a buffer is expected to answer pgpTooSmall and set total; another code is
    // an error and leaves the buffer untouched.
    int32_t total = 0;
    int rc = pgp_write_packet_header(nullptr, &total, tag, body, bodyLength, 0, 0);
    if (rc != pgpTooSmall) return rc;
    uint8_t* at = buffer.appendSpace(nullptr, total);
    if (!at) return TVA_NO_MEMORY;
    return pgp_write_packet_header(at, &total, tag, body, bodyLength, 0, 0);
}

// Appends bytes as an MPI, leading zero bits dropped.
int appendMpi(cSecureBytes& out, const uint8_t* value, int32_t length) {
    // {0x00, 0x01, 0xFF} becomes {0x01, 0xFF} with 8 + 1 = 9 bits, so the head is 00 09. A value
    // of zeros alone gives the head 00 00 and no bytes.
    while (length > 0 && value[0] == 0) {
        ++value;
        --length;
    }
    uint32_t bits = length > 0 ? static_cast<uint32_t>(length - 1) * 8 + (32 - __builtin_clz(value[0])) : 0;
    uint8_t head[2] = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    if (out.append(head, 2) != 2 || (length > 0 && out.append(value, length) != length)) return TVA_NO_MEMORY;
    return TVA_OK;
}

}  // namespace

// The salt belongs to the key object, so password packets built from the same object share it
// unless the field is changed.
cTVAKey::cTVAKey() { random_fill(salt, sizeof salt); }

int makePasswordEncryptedSessionKeyPacket(cSecureBytes& buffer, const uint8_t* sessionKey, int32_t length,
                                          const cTVAKey& key) {
    int32_t bodyLength = 0;
    int rc = pgp_build_skesk(nullptr, &bodyLength, key.sessionAlgorithm, sessionKey, length, key.packetAlgorithm,
                             key.password.text(), key.s2kHash, key.salt, static_cast<int32_t>(key.countRequest));
    if (rc != pgpTooSmall) return rc;
    cSecureBytes body;
    if (!body.allocate(bodyLength)) return TVA_NO_MEMORY;
    rc = pgp_build_skesk(body.data(), &bodyLength, key.sessionAlgorithm, sessionKey, length, key.packetAlgorithm,
                         key.password.text(), key.s2kHash, key.salt, static_cast<int32_t>(key.countRequest));
    if (rc) return rc;
    return appendPacket(buffer, pgpTagSkesk, body.data(), bodyLength);
}

int makePublicKeyEncryptedSessionKeyPacket(cSecureBytes& buffer, uint8_t sessionAlgorithm, const uint8_t* sessionKey,
                                           int32_t length, const uint8_t* recipient, int32_t recipientLength,
                                           uint32_t recipientType, std::vector<uint8_t>* fingerprint) {
    RecipientKey loaded;
    if (int rc = loadRecipientKey(loaded, recipient, recipientLength, recipientType)) return rc;
    uint32_t algorithm = pka_algorithm_id(loaded.key);
    // Only RSA and Elgamal are accepted, since the MPI count below is known for these alone.
    if (algorithm != pkaRsa && algorithm != pkaRsaEncryptOnly && algorithm != pkaElgamalEncryptOnly &&
        algorithm != pkaElgamal)
        return pgpUnsupported;
    uint8_t digest[20];
    int32_t digestLength = sizeof digest;
    if (int rc = pka_key_fingerprint(loaded.key, digest, &digestLength, 0)) return rc;
    // Filled before the encryption, so the caller may find a fingerprint here even when a later
    // step fails.
    if (fingerprint) fingerprint->assign(digest, digest + digestLength);

    int32_t blockLength = loaded.key->getKeyBytes();
    cSecureBytes block, encrypted, body;
    if (blockLength <= 0 || !block.allocate(blockLength)) return TVA_NO_MEMORY;
    if (int rc = pgp_encode_session_key(block.data(), blockLength, sessionAlgorithm, sessionKey, length)) return rc;
    int32_t encryptedLength = 0;
    // The return code is ignored because the length alone decides: zero or less ends in
    // TVA_NO_MEMORY below.
    loaded.key->encrypt(nullptr, &encryptedLength, block.data(), blockLength);  // size query
    if (encryptedLength <= 0 || !encrypted.allocate(encryptedLength)) return TVA_NO_MEMORY;
    if (int rc = loaded.key->encrypt(encrypted.data(), &encryptedLength, block.data(), blockLength)) return rc;
    // An RSA ciphertext is one integer, an Elgamal ciphertext a pair. Bytes behind these integers
    // are not copied into the packet.
    int count = algorithm == pkaRsa || algorithm == pkaRsaEncryptOnly ? 1 : 2;
    int32_t mpis = pgp_mpi_area_length(encrypted.data(), encryptedLength, count);
    if (mpis < 0) return pgpMalformedKey;

    // Version 3, then eight bytes of key id and one of algorithm, ten in all. A certificate's key
    // id is zero, so the fingerprint appended below is what tells such recipients apart.
    uint8_t head[10] = {3};
    std::memcpy(head + 1, loaded.keyId, 8);
    head[9] = static_cast<uint8_t>(algorithm);
    if (body.append(head, sizeof head) != sizeof head || body.append(encrypted.data(), mpis) != mpis)
        return TVA_NO_MEMORY;
    // The extra MPI loses leading zero bytes of the fingerprint; parsePublicKeyPacket pads them
    // back to 20 bytes.
    if (int rc = appendMpi(body, digest, digestLength)) return rc;
    return appendPacket(buffer, pgpTagPkesk, body.data(), body.length());
}

int prepareKeyBlock(const cTVAKey& key, const uint8_t* material, int32_t length, cSecureBytes& keyBlock,
                    cSecureBytes& sessionKey) {
    int32_t keyLength = symalg_key_length(key.sessionAlgorithm, nullptr);
    if (keyLength <= 0) return 28;
    cSecureBytes derived;
    if (!derived.allocate(keyLength)) return TVA_NO_MEMORY;
    if (int rc = pgp_s2k_derive(derived.data(), keyLength, material, length, key.s2kHash)) return rc;
    // Assigned before the packet is built, so sessionKey is already replaced if the packet maker
    // fails.
    if (!sessionKey.assign(derived.data(), keyLength)) return TVA_NO_MEMORY;
    keyBlock.clear();
    // Kind 1 takes the password form; every other kind is treated as a recipient key.
    if (key.kind == 1) return makePasswordEncryptedSessionKeyPacket(keyBlock, derived.data(), keyLength, key);
    return makePublicKeyEncryptedSessionKeyPacket(
        keyBlock, key.sessionAlgorithm, derived.data(), keyLength, key.recipientKey.data(),
        static_cast<int32_t>(key.recipientKey.size()), key.recipientType, nullptr);
}
