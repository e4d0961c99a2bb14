#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/archive/eye_catch_block.h"
#include "engine/contracts/user_query.h"
#include "engine/crypto/base/password.h"
#include "engine/crypto/base/secure_bytes.h"
#include "engine/crypto/ciphers/sym_alg.h"

// What a session-key packet is made from.
struct cTVAKey {
    cTVAKey();  // salt from the random source

    uint8_t kind = 1;  // 1: password packet; else public-key packet
    uint8_t sessionAlgorithm = 10;
    cPassword password;
    uint8_t s2kHash = 0x80;
    uint8_t packetAlgorithm = 10;
    uint8_t salt[8] = {};
    uint32_t countRequest = 1;
    uint32_t recipientType = 0;  // 0 detect, 1 X.509 certificate, 2 OpenPGP public key
    std::vector<uint8_t> recipientKey;
};

// Recipient key data forms a user query can deliver.
enum TVAKeyForm : int { tvaKeyPkcs12 = 1, tvaKeyOpenPgp = 2 };

// Derives the session key from the key material (simple S2K with the key's
// hash) and builds the one-packet main key block.
int prepareKeyBlock(const cTVAKey& key, const uint8_t* material, int32_t length, cSecureBytes& keyBlock,
                    cSecureBytes& sessionKey);
// Appends a whole password packet (tag 3) to the buffer.
int makePasswordEncryptedSessionKeyPacket(cSecureBytes& buffer, const uint8_t* sessionKey, int32_t length,
                                          const cTVAKey& key);
// Appends a whole public-key packet (tag 1) for a recipient key (an X.509
// certificate or an OpenPGP public key, by type), with the recipient's
// fingerprint behind the encrypted key.
int makePublicKeyEncryptedSessionKeyPacket(cSecureBytes& buffer, uint8_t sessionAlgorithm, const uint8_t* sessionKey,
                                           int32_t length, const uint8_t* recipient, int32_t recipientLength,
                                           uint32_t recipientType, std::vector<uint8_t>* fingerprint);

// Walks the packets of a key block until one yields a session key that
// passes the signature's key check (when a signature is given). The cipher,
// algorithm and key (when asked) are handed out on success.
int extractSessionKey(iUserQuery* query, cSymAlg** cipher, const uint8_t* block, int32_t length, const char* password,
                      EYE_CATCH_BLOCK* signature, uint8_t* algorithm, cSecureBytes* sessionKey,
                      bool refusePublicKeyPackets, bool interactive, int32_t* packetOffset, int32_t* packetLength);
int decryptPasswordPacket(cSymAlg** cipher, const uint8_t* body, int32_t length, const char* password,
                          uint8_t* algorithm, cSecureBytes& sessionKey, bool tryAll);
// The key id of a public-key packet body and its trailing identifier (none
// when the rest of the body is not exactly one more integer); false when the
// body does not parse. The identifier is a 20-byte fingerprint written as an
// integer, so leading zero bytes it lost on the way are restored.
bool parsePublicKeyPacket(const uint8_t* body, int32_t length, std::optional<std::vector<uint8_t>>* identifier,
                          const uint8_t** keyId);
int extractPublicKeyEncryptedSessionKey(iUserQuery* query, cSymAlg** cipher, const uint8_t* body, int32_t length,
                                        const char* keyPassword, uint8_t* algorithm, cSecureBytes& sessionKey,
                                        bool interactive);

// Removes the password packet the password opens (judged by the signature's
// key check when a signature is given); an emptied block clears flag bit 0 of
// the signature and renews its key check.
int removePasswordPacket(EYE_CATCH_BLOCK* signature, cSecureBytes& keyBlock, const char* password);
// Finds (and with remove, cuts out) the public-key packet whose trailing
// identifier equals the given one; a packet without one matches only an
// empty identifier.
bool findPublicKeyPacket(cSecureBytes& keyBlock, const uint8_t* identifier, int32_t length, bool remove);
