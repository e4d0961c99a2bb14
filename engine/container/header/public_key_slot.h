#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/container/getters/pwd_get.h"

class cPKA;
class iChannel;

// Key slots that hold the data block under an RSA public key: 8 bytes left
// as they are, the 20-byte key fingerprint, then the PKCS #1 v1.5 blocks,
// masked with the key's public export.
namespace qkghost {

constexpr size_t kFingerprintBytes = 20;
constexpr size_t kPublicSlotHeaderBytes = 28;

// Owns a key object.
struct PkaHolder {
    cPKA* key = nullptr;
    PkaHolder() = default;
    ~PkaHolder();
    PkaHolder(const PkaHolder&) = delete;
    PkaHolder& operator=(const PkaHolder&) = delete;
    PkaHolder(PkaHolder&& other) noexcept : key(other.key) { other.key = nullptr; }
};

// The whole content of a channel (at most 1 MiB) in a secure block; false
// when it cannot be read.
bool readChannelBytes(iChannel* channel, uint8_t** bytes, size_t* length);

// A public key from an X.509 certificate (DER) or an OpenPGP public key.
int loadPublicKey(cPKA** out, const uint8_t* bytes, size_t length);
// SHA-1 of the key's public export (its SubjectPublicKeyInfo).
bool publicKeyFingerprint(cPKA* key, uint8_t* fingerprint);

// Content size the slot needs for the key.
size_t publicKeySlotBytes(cPKA* key);
// Writes the slot into area (its size at least publicKeySlotBytes); false on failure.
bool writePublicKeySlot(const uint8_t* dataBlock, cPKA* key, uint8_t* area);

// The private keys of a password record (PKCS #12 files opened with the
// password text, or PKCS #8 keys), each source read and parsed at most once
// per attempt. A process-wide cache of (source, fingerprint) pairs spares
// parsing a source whose key is known not to be the one asked for.
class PrivateKeyRing {
public:
    explicit PrivateKeyRing(const TVPasswordRecord* password);
    ~PrivateKeyRing();
    PrivateKeyRing(const PrivateKeyRing&) = delete;
    PrivateKeyRing& operator=(const PrivateKeyRing&) = delete;

    // The private key whose public key has this fingerprint, or none.
    cPKA* find(const uint8_t* fingerprint);

private:
    struct Source {
        enum State { unread, read, loaded, unusable } state = unread;
        uint8_t* bytes = nullptr;  // secure block
        size_t length = 0;
        bool known = false;  // fingerprint taken from the cache
        uint8_t id[20] = {};
        uint8_t fingerprint[kFingerprintBytes] = {};
        cPKA* key = nullptr;
    };
    const TVPasswordRecord* password_;
    std::vector<Source> sources_;
};

// Opens a public-key slot with the ring's private keys: the content bytes
// used, 0 when none of them opens it. The data block goes to dataBlock.
size_t openPublicKeySlot(const uint8_t* content, size_t length, PrivateKeyRing& ring, uint8_t* dataBlock);

}  // namespace qkghost
