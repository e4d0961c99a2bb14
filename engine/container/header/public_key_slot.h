#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/container/getters/pwd_get.h"

class cPKA;
class iChannel;

// Key slots that hold the data block under an RSA public key: 8 bytes left
// as they are, the 20-byte key fingerprint, then the PKCS #1 v1.5 blocks,
// masked with the key's public export.
namespace qkghost {

constexpr size_t kFingerprintBytes = 20;
constexpr size_t kPublicSlotHeaderBytes = 28;

// The whole content of a channel (at most 1 MiB); false when it cannot be read.
bool readChannelBytes(iChannel* channel, uint8_t** bytes, size_t* length);

// A public key from an X.509 certificate (DER) or an OpenPGP public key.
int loadPublicKey(cPKA** out, const uint8_t* bytes, size_t length);
// SHA-1 of the key's public export (its SubjectPublicKeyInfo).
bool publicKeyFingerprint(cPKA* key, uint8_t* fingerprint);

// Content size the slot needs for the key.
size_t publicKeySlotBytes(cPKA* key);
// Writes the slot into area (its size at least publicKeySlotBytes); false on failure.
bool writePublicKeySlot(const uint8_t* dataBlock, cPKA* key, uint8_t* area);

// Opens a public-key slot with the record's private keys: the content bytes
// used, 0 when none of them opens it. The data block goes to dataBlock.
size_t openPublicKeySlot(const uint8_t* content, size_t length, const TVPasswordRecord* password, uint8_t* dataBlock);

}  // namespace qkghost
