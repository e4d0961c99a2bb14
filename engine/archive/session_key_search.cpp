/*
 * Finds the session key in a key block by trying its packets in order. extractSessionKey walks the
 * block and sends password packets to decryptPasswordPacket and public-key packets to
 * extractPublicKeyEncryptedSessionKey; both give back a cipher, its algorithm id and the key
 * bytes. With a signature at hand, the key check decides whether a candidate is right. The error
 * codes steer the walk: some mean "try the next packet", the rest end it. removePasswordPacket
 * uses the same walk to locate a packet to cut out, while findPublicKeyPacket matches identifiers
 * without decrypting.
 */
#include <cstring>

#include "engine/archive/key_check.h"
#include "engine/archive/tva_key.h"
#include "engine/archive/tva_result.h"
#include "engine/crypto/base/password.h"
#include "engine/crypto/ciphers/symalg_registry.h"
#include "engine/crypto/pgp/pgp_keys.h"
#include "engine/crypto/pgp/pgp_packet.h"
#include "engine/crypto/pgp/pgp_session_key.h"
#include "engine/crypto/pgp/pgp_skesk.h"
#include "engine/crypto/pka/pka.h"
#include "engine/crypto/pkcs12/pkcs12.h"
#include "engine/crypto/x509/x509.h"

namespace {

// No cipher takes a longer key; a packet that claims one is not ours.
constexpr int32_t kMaxSessionKey = 64;

using SkeskReader = int (*)(uint8_t*, uint8_t*, int32_t*, const uint8_t*, int32_t, const char*);

// Runs one of the two readers into a fixed buffer. A key too long for it counts as a wrong
// password, so the search can go on to the next packet.
int readSkesk(SkeskReader reader, const uint8_t* body, int32_t length, const char* password, uint8_t* algorithm,
              cSecureBytes& key) {
    uint8_t buffer[kMaxSessionKey];
    int32_t capacity = sizeof buffer;
    int rc = reader(algorithm, buffer, &capacity, body, length, password);
    if (rc == pgpTooSmall) rc = pgpBadPassphrase;
    if (rc == pgpOk && (capacity <= 0 || !key.assign(buffer, capacity))) rc = capacity <= 0 ? 51 : TVA_NO_MEMORY;
    std::memset(buffer, 0, sizeof buffer);
    return rc;
}

// Whether a key of this length may be tried with the algorithm.
bool keyLengthFits(uint8_t algorithm, int32_t keyLength) {
    // Only the upper limit is tested: with a maximum of 32, a key of 16 passes and one of 40 does
    // not. If either length is reported as 0, there is nothing to test against and the key passes.
    int32_t maximum = 0;
    int32_t byDefault = symalg_key_length(algorithm, &maximum);
    return byDefault == 0 || maximum == 0 || maximum >= keyLength;
}

int makeCipher(cSymAlg** cipher, uint8_t algorithm, const cSecureBytes& key, bool checkLength) {
    // Reported as a wrong password rather than a cipher error, which lets the caller retry or move
    // on.
    if (checkLength && !keyLengthFits(algorithm, key.length())) return pgpBadPassphrase;
    return symalg_create(cipher, algorithm, key.data(), key.length());
}

// Tries the fallback algorithms with the same key bytes until one passes the key check.
int tryFallbackAlgorithms(cSymAlg** cipher, uint8_t* algorithm, const cSecureBytes& key, EYE_CATCH_BLOCK& signature,
                          bool passwordPacket) {
    // The key bytes stay as they are and only the algorithm changes. On success the caller's old
    // cipher is released and replaced, with the id updated to match; on failure both are left
    // alone, and the caller still has to release the cipher.
    int32_t count = 0;
    const uint8_t* ids = nullptr;
    symalg_list(&count, &ids);
    for (int32_t i = 0; i < count; ++i) {
        if (ids[i] == 0) continue;
        if (passwordPacket && !keyLengthFits(ids[i], key.length())) continue;
        cSymAlg* candidate = nullptr;
        // A cipher that refuses the key is no error here, just one algorithm less to try.
        if (symalg_create(&candidate, ids[i], key.data(), key.length()) != 0) continue;
        if (computeKeyCheck(candidate, signature, true) == 0) {
            symalg_release(*cipher);
            *cipher = candidate;
            *algorithm = ids[i];
            return pgpOk;
        }
        symalg_release(candidate);
    }
    return pgpBadPassphrase;
}

// The private key inside a PKCS #12 file that the key password opens.
int loadPkcs12PrivateKey(cPKA** key, const cSecureBytes& pfx, const char* keyPassword) {
    // Two layers are opened: the password yields the PKCS #8 bytes, and these are decoded into the
    // key object. The decoded info is freed on success and on failure.
    cPassword password(keyPassword);
    cSecureBytes keyInfo;
    int rc = pkcs12_extract_key(pfx.data(), static_cast<size_t>(pfx.length()), nullptr, &password, &keyInfo, nullptr);
    if (rc) return rc;
    pkcs8_private_key_info info;
    pkcs8_private_key_info_init(&info);
    size_t remaining = 0;
    rc = pkcs8_decode_private_key_info(&info, keyInfo.data(), static_cast<size_t>(keyInfo.length()), nullptr,
                                       &remaining);
    if (rc == 0) rc = pka_create_private(key, &info);
    pkcs8_private_key_info_free(&info);
    return rc;
}

// The session key of a public-key packet body, decrypted with the private key
// of a PKCS #12 file.
int decryptWithPkcs12(uint8_t* algorithm, uint8_t* sessionKey, int32_t* capacity, const uint8_t* body, int32_t length,
                      const cSecureBytes& pfx, const char* keyPassword) {
    const uint8_t* keyId = nullptr;
    const uint8_t* mpis = nullptr;
    int32_t mpiLength = 0;
    uint8_t packetAlgorithm = 0;
    int rc = pgp_parse_pkesk_packet(&keyId, &packetAlgorithm, &mpis, &mpiLength, body, length);
    if (rc) return rc;
    cPKA* key = nullptr;
    if ((rc = loadPkcs12PrivateKey(&key, pfx, keyPassword)) != 0) return rc;
    cSecureBytes block;
    int32_t blockLength = key->getKeyBytes();
    if (blockLength <= 0 || !block.allocate(blockLength)) {
        pka_release(key);
        return TVA_NO_MEMORY;
    }
    // Every decryption failure becomes pgpPrivateOpFailed, a code on which extractSessionKey stops
    // instead of trying further packets.
    rc = pka_decrypt(key, block.data(), &blockLength, mpis, mpiLength) ? pgpPrivateOpFailed : pgpOk;
    pka_release(key);
    const uint8_t* found = nullptr;
    int32_t foundLength = 0;
    // found points into block, so the key is copied out before block is destroyed on return.
    if (rc == pgpOk) rc = pgp_decode_session_key(&found, &foundLength, algorithm, block.data(), blockLength);
    // An oversized key is a bad block, which lets the search continue.
    if (rc == pgpOk && foundLength > *capacity) rc = pgpBadBlock;
    if (rc == pgpOk) {
        std::memcpy(sessionKey, found, static_cast<size_t>(foundLength));
        *capacity = foundLength;
    }
    return rc;
}

}  // namespace

// The trailing identifier of a public-key packet body: the bytes of one more
// MPI behind the algorithm's integers; none when the rest is not exactly one.
bool parsePublicKeyPacket(const uint8_t* body, int32_t length, std::optional<std::vector<uint8_t>>* identifier,
                          const uint8_t** keyId) {
    constexpr size_t kFingerprintLength = 20;
    const uint8_t* mpis = nullptr;
    int32_t mpiLength = 0;
    uint8_t algorithm = 0;
    identifier->reset();
    if (pgp_parse_pkesk_packet(keyId, &algorithm, &mpis, &mpiLength, body, length) != pgpOk) return false;
    const uint8_t* rest = mpis + mpiLength;
    int32_t restLength = static_cast<int32_t>(body + length - rest);
    // A rest of 22 bytes is a 2-byte bit count and 20 identifier bytes. If the fingerprint began
    // with one zero byte, the MPI holds 19, the rest is 21, and one zero is put back in front. An
    // MPI without value bytes gives a present but empty identifier, which is not padded.
    if (restLength >= 2 && pgp_mpi_area_length(rest, restLength, 1) == restLength) {
        size_t bytes = static_cast<size_t>(restLength - 2);
        size_t padding = bytes > 0 && bytes < kFingerprintLength ? kFingerprintLength - bytes : 0;
        std::vector<uint8_t>& id = identifier->emplace(padding, uint8_t{0});
        id.insert(id.end(), rest + 2, rest + restLength);
    }
    return true;
}

// Decodes the packet with the password, first by the standard reader and then, if the outcome
// looks wrong, by the compat reader. tryAll widens the retry to a plain wrong-password result and
// adds the key length test; extractSessionKey passes false. The outputs sessionKey and algorithm
// are written only on success.
int decryptPasswordPacket(cSymAlg** cipher, const uint8_t* body, int32_t length, const char* password,
                          uint8_t* algorithm, cSecureBytes& sessionKey, bool tryAll) {
    *cipher = nullptr;
    uint8_t found = 0;
    cSecureBytes key;
    int rc = readSkesk(pgp_skesk_session_key, body, length, password, &found, key);
    if (rc == pgpOk && found == 0) rc = pgpBadPassphrase;
    if (rc == pgpOk) rc = makeCipher(cipher, found, key, tryAll);
    // A wrong password decodes to random bytes: an unknown cipher or a key the
    // cipher refuses means this packet is not for this password.
    auto refused = [](int code) { return code == kSymAlgUnknownId || code == kSymAlgSizeQueryFailed; };
    if (refused(rc) || (tryAll && rc == pgpBadPassphrase)) {
        rc = readSkesk(pgp_skesk_session_key_compat, body, length, password, &found, key);
        if (rc == pgpOk) rc = makeCipher(cipher, found, key, tryAll);
        // Both readers have now failed to give a usable cipher. Left as they are, these codes
        // could end the whole search at this packet; as a wrong password they let it go on.
        if (refused(rc)) rc = pgpBadPassphrase;
    }
    if (rc != pgpOk) return rc;
    if (!sessionKey.assign(key.data(), key.length())) {
        symalg_release(*cipher);
        *cipher = nullptr;
        return TVA_NO_MEMORY;
    }
    *algorithm = found;
    return pgpOk;
}

// Looks up the recipient's private key through query, decrypts the packet with it and makes the
// cipher. On failure no cipher is handed out, and algorithm stays untouched.
int extractPublicKeyEncryptedSessionKey(iUserQuery* query, cSymAlg** cipher, const uint8_t* body, int32_t length,
                                        const char* keyPassword, uint8_t* algorithm, cSecureBytes& sessionKey,
                                        bool interactive) {
    *cipher = nullptr;
    const uint8_t* keyId = nullptr;
    std::optional<std::vector<uint8_t>> fingerprint;
    if (!parsePublicKeyPacket(body, length, &fingerprint, &keyId)) return pgpBadBlock;
    // Tested before the lookup, so the user is not asked for a private key that could not be
    // opened without its password.
    if (!keyPassword || !*keyPassword) return pgpBadPassphrase;
    if (!query) return TVA_BAD_STATE;

    static const uint8_t zeroId[8] = {};
    const uint8_t* identifier = keyId;
    int32_t identifierLength = 8;
    // A zero key id names nobody, as in packets made for a certificate, so the fingerprint serves
    // as the name when asking for the key and storing it. Without a fingerprint the request
    // carries a null identifier of length 0.
    if (std::memcmp(keyId, zeroId, 8) == 0) {
        identifier = fingerprint ? fingerprint->data() : nullptr;
        identifierLength = fingerprint ? static_cast<int32_t>(fingerprint->size()) : 0;
    }
    cSecureBytes keyData;
    int form = 0;
    bool requested = false;
    std::string holder;
    // The stored keys are searched by key id first, then by fingerprint; only when both miss, and
    // only in interactive mode, is the user asked.
    if (!query->findKey(keyId, 8, true, keyData, form, holder) &&
        !(fingerprint && query->findKey(fingerprint->data(), static_cast<int32_t>(fingerprint->size()), true, keyData,
                                        form, holder))) {
        if (!interactive || !query->requestPrivateKey(identifier, identifierLength, keyData, form))
            return pgpKeyNotFound;
        requested = true;
    }
    if (form != tvaKeyOpenPgp && form != tvaKeyPkcs12) return pgpBadBlock;

    uint8_t buffer[kMaxSessionKey];
    int32_t capacity = sizeof buffer;
    uint8_t found = 0;
    int rc = form == tvaKeyPkcs12 ? decryptWithPkcs12(&found, buffer, &capacity, body, length, keyData, keyPassword)
                                  : pgp_pkesk_decrypt(&found, buffer, &capacity, body, length, keyData.data(),
                                                      keyData.length(), keyPassword);
    // A session key too long for the buffer spoils this packet alone, so the code is turned into
    // one the search passes over.
    if (rc == pgpTooSmall) rc = pgpBadBlock;
    cSecureBytes key;
    if (rc == pgpOk && !key.assign(buffer, capacity)) rc = TVA_NO_MEMORY;
    std::memset(buffer, 0, sizeof buffer);
    if (rc == pgpOk) rc = makeCipher(cipher, found, key, false);
    if (rc == pgpOk && !sessionKey.assign(key.data(), key.length())) rc = TVA_NO_MEMORY;
    if (rc != pgpOk) {
        symalg_release(*cipher);
        *cipher = nullptr;
        return rc;
    }
    *algorithm = found;
    // A key the user supplied is stored only now, after it has opened the packet, so a wrong one
    // is not kept.
    if (requested) query->storeKey(identifier, identifierLength, keyData.data(), keyData.length(), form, true);
    return pgpOk;
}

int extractSessionKey(iUserQuery* query, cSymAlg** cipher, const uint8_t* block, int32_t length, const char* password,
                      EYE_CATCH_BLOCK* signature, uint8_t* algorithm, cSecureBytes* sessionKey,
                      bool refusePublicKeyPackets, bool interactive, int32_t* packetOffset, int32_t* packetLength) {
    *cipher = nullptr;
    // The answer for an empty block. Otherwise the code of the last packet tried is returned if
    // none fits.
    int rc = pgpKeyNotFound;
    int32_t offset = 0;
    while (offset < length) {
        uint8_t tag = 0, partial = 0;
        int32_t headerLength = 0, bodyLength = 0;
        // Partial lengths and bodies that run past the block end the walk at once, because the
        // start of the next packet would be unknown.
        if (pgp_read_packet_header(&tag, &headerLength, &bodyLength, &partial, block + offset, length - offset) !=
                pgpOk ||
            partial || bodyLength < 0 || bodyLength > length - offset - headerLength)
            return 41;
        const uint8_t* body = block + offset + headerLength;
        cSecureBytes key;
        uint8_t found = 0;
        bool passwordPacket = tag == pgpTagSkesk;
        if (passwordPacket) {
            rc = decryptPasswordPacket(cipher, body, bodyLength, password, &found, key, false);
        } else if (tag == pgpTagPkesk) {
            rc = refusePublicKeyPackets ? pgpKeyNotFound
                                        : extractPublicKeyEncryptedSessionKey(query, cipher, body, bodyLength, password,
                                                                              &found, key, interactive);
        } else {
            // A foreign tag ends the walk, although the same code coming from a password or
            // public-key packet would only skip that packet.
            return pgpBadBlock;
        }
        // Without a signature the first packet that decodes wins, even if a wrong password
        // happened to decode it to some key. The fallback algorithms are tried only when the
        // caller wants the session key back.
        if (rc == pgpOk && signature) {
            rc = computeKeyCheck(*cipher, *signature, true);
            if ((rc == pgpBadPassphrase || rc == kSymAlgSizeQueryFailed) && sessionKey)
                rc = tryFallbackAlgorithms(cipher, &found, key, *signature, passwordPacket);
        }
        // With a key check at hand, a key that cannot make a cipher or the check
        // is a wrong key, like one that fails it.
        if (signature && rc == kSymAlgSizeQueryFailed) rc = pgpBadPassphrase;
        // Set for each packet tried, so the two values mean the matching packet only when the
        // result is pgpOk.
        if (packetOffset) *packetOffset = offset;
        if (packetLength) *packetLength = headerLength + bodyLength;
        if (rc == pgpOk) {
            if (sessionKey && !sessionKey->assign(key.data(), key.length())) rc = TVA_NO_MEMORY;
            if (algorithm) *algorithm = found;
            if (rc == pgpOk) return rc;
        }
        symalg_release(*cipher);
        *cipher = nullptr;
        // These four codes mean the packet is not for this password or recipient. Others, such as
        // TVA_NO_MEMORY, would not be cured by another packet and are returned.
        if (rc != pgpBadBlock && rc != pgpBadS2k && rc != pgpBadPassphrase && rc != pgpKeyNotFound) return rc;
        offset += headerLength + bodyLength;
    }
    return rc;
}

int removePasswordPacket(EYE_CATCH_BLOCK* signature, cSecureBytes& keyBlock, const char* password) {
    if (keyBlock.length() == 0) return TVA_NOT_FOUND;
    // With a signature, only a packet whose key passes its key check is the
    // password's: another password can decode any packet to some key.
    cSymAlg* cipher = nullptr;
    cSecureBytes key;
    int32_t offset = 0, packetLength = 0;
    // Public-key packets are refused, which is why a null query is enough here. key is passed so
    // that the fallback algorithms can be tried too.
    int rc = extractSessionKey(nullptr, &cipher, keyBlock.data(), keyBlock.length(), password, signature, nullptr, &key,
                               true, false, &offset, &packetLength);
    // The cause is dropped: a wrong password and a damaged block both give TVA_NOT_FOUND. No
    // cipher needs releasing here, since the search has already done so.
    if (rc != pgpOk) return TVA_NOT_FOUND;
    uint8_t* data = keyBlock.data();
    // With 130 bytes, offset 50 and packet length 30, the last 50 bytes move from 80 down to 50
    // and the block shrinks to 100. The regions can overlap, hence memmove.
    int32_t rest = keyBlock.length() - offset - packetLength;
    std::memmove(data + offset, data + offset + packetLength, static_cast<size_t>(rest));
    keyBlock.resize(keyBlock.length() - packetLength);
    // Once the last packet is gone, flag bit 0 is cleared before the key check is computed, and
    // the cipher has to live until that is done.
    if (signature && keyBlock.length() == 0) {
        signature->setFlags(signature->flags() & ~1u);
        rc = computeKeyCheck(cipher, *signature, false);
    }
    symalg_release(cipher);
    return rc;
}

// Looks for a public-key packet whose trailing identifier equals the given one; length 0 asks for
// a packet without identifier bytes. With remove set, the first match is cut out.
bool findPublicKeyPacket(cSecureBytes& keyBlock, const uint8_t* identifier, int32_t length, bool remove) {
    int32_t offset = 0;
    const uint8_t* data = keyBlock.data();
    while (offset < keyBlock.length()) {
        uint8_t tag = 0;
        const uint8_t* body = nullptr;
        int32_t bodyLength = 0;
        // pgp_next_packet moves offset past the packet, so its start is saved for the removal.
        int32_t start = offset;
        if (pgp_next_packet(&tag, &body, &bodyLength, data, keyBlock.length(), &offset) != pgpOk) return false;
        if (tag != pgpTagPkesk) continue;
        std::optional<std::vector<uint8_t>> id;
        const uint8_t* keyId = nullptr;
        parsePublicKeyPacket(body, bodyLength, &id, &keyId);
        bool matches = id ? id->size() == static_cast<size_t>(length) &&
                                (length == 0 || std::memcmp(id->data(), identifier, id->size()) == 0)
                          : length == 0;
        if (!matches) continue;
        if (remove) {
            uint8_t* bytes = keyBlock.data();
            std::memmove(bytes + start, bytes + offset, static_cast<size_t>(keyBlock.length() - offset));
            keyBlock.resize(keyBlock.length() - (offset - start));
        }
        // Returning at once matters after a removal, as offset no longer fits the shortened block.
        // Further packets with the same identifier stay.
        return true;
    }
    return false;
}
