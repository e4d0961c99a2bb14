/*
 * Writes and opens key slots that hold a volume's data block encrypted to an RSA key. Writing cuts
 * the block into chunks, pads and encrypts each one, then masks the whole run with the public
 * key's export. Opening uses the fingerprint stored in the slot to get a private key from the
 * ring, derives the public half to undo the mask, and decrypts and joins the chunks. Rings load
 * their keys on demand and share one process-wide fingerprint cache. Both directions rely on the
 * same block count, mask and padding, so they have to change together.
 */
#include "engine/container/header/public_key_slot.h"

#include <cstring>
#include <vector>

#include "base/memory/wipe_secret.h"
#include "engine/container/header/tvc_format.h"
#include "engine/contracts/ichannel.h"
#include "engine/crypto/asn1/oid_table.h"
#include "engine/crypto/base/password.h"
#include "engine/crypto/base/secure_bytes.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/hashes/hash_registry.h"
#include "engine/crypto/pgp/pgp_keys.h"
#include "engine/crypto/pgp/pgp_packet.h"
#include "engine/crypto/pgp/pgp_secret_key.h"
#include "engine/crypto/pka/pka.h"
#include "engine/crypto/pka/pkcs1.h"
#include "engine/crypto/pkcs12/pkcs12.h"
#include "engine/crypto/x509/x509.h"

namespace qkghost {

namespace {

constexpr size_t kMaxKeySourceBytes = 1 << 20;
// A pair takes 40 bytes and the limit is tested before a pair is added, so the list reaches at
// most 26215 pairs (1048600 bytes); the next add empties it first.
constexpr size_t kCacheLimitBytes = 0xFFFFF;
constexpr uint8_t kPgpPublicKeyTag = 6;
constexpr uint8_t kPgpPublicSubkeyTag = 14;
constexpr uint8_t kPgpSecretKeyTag = 5;
constexpr uint8_t kPgpSecretSubkeyTag = 7;

// Slots depend on RSA block sizes and PKCS #1 padding, so the loaders below turn away keys of
// other algorithms.
bool isRsa(const cPKA* key) {
    const uint32_t id = pka_algorithm_id(key);
    return id == pkaRsa || id == pkaRsaEncryptOnly || id == pkaRsaSignOnly;
}

// The key's public export: SubjectPublicKeyInfo DER.
bool publicExport(cPKA* key, std::vector<uint8_t>* out) {
    // Without a buffer the export answers 1 and the size needed; with one it answers 0. The vector
    // is then cut to the size really written, because the mask repeats at the vector's length and
    // spare bytes would change it.
    int32_t size = 0;
    if (key->exportKeyDer(nullptr, &size) != 1 || size <= 0) return false;
    out->resize(size_t(size));
    return key->exportKeyDer(out->data(), &size) == 0 && size_t(size) <= out->size() &&
           (out->resize(size_t(size)), true);
}

// XOR undoes itself, so the same call masks and unmasks. The index runs on across block borders:
// with a 294-byte export, byte 300 is XORed with exported[6] ^ 0x2C. The export must not be empty,
// as its size is the divisor.
void applyMask(uint8_t* area, size_t length, const std::vector<uint8_t>& exported) {
    for (size_t j = 0; j < length; ++j) area[j] ^= uint8_t(exported[j % exported.size()] ^ (j & 0xFF));
}

// Rounds 90 / (keyBytes - 10) up: a 256-byte key gives 335 / 246 = 1 block, a 64-byte key 143 / 54
// = 2. Callers refuse keyBytes <= 11 beforehand, since 10 would divide by zero.
size_t blockCount(int32_t keyBytes) { return (kDataBlockBytes + size_t(keyBytes) - 11) / size_t(keyBytes - 10); }

// A private RSA key from a PKCS #8 PrivateKeyInfo.
bool loadPrivateKeyInfo(cPKA** out, const uint8_t* bytes, size_t length) {
    pkcs8_private_key_info info;
    pkcs8_private_key_info_init(&info);
    size_t remaining = 0;
    bool ok = pkcs8_decode_private_key_info(&info, bytes, length, nullptr, &remaining) == 0 && info.algorithm.entry &&
              pka_create_private(out, info.algorithm.entry->algorithm.public_key_id, &info.algorithm.params,
                                 info.private_key.content, int32_t(info.private_key.length)) == 0;
    // The key is built from content that info refers to, so info is freed only after the create
    // call.
    pkcs8_private_key_info_free(&info);
    if (ok && !isRsa(*out)) {
        pka_release(*out);
        *out = nullptr;
        ok = false;
    }
    return ok;
}

// The first RSA secret key or subkey of an OpenPGP key that the password text unlocks.
bool loadPgpSecretKey(cPKA** out, const uint8_t* bytes, size_t length, const char* passwordText) {
    int32_t offset = 0;
    uint8_t tag = 0;
    const uint8_t* body = nullptr;
    int32_t bodyLength = 0;
    while (pgp_next_packet_in_sequence(&tag, &body, &bodyLength, bytes, int32_t(length), &offset) == 0) {
        if (tag != kPgpSecretKeyTag && tag != kPgpSecretSubkeyTag) continue;
        cPKA* key = nullptr;
        if (pgp_unlock_secret_key(&key, body, bodyLength, passwordText) == 0 && isRsa(key)) {
            *out = key;
            return true;
        }
        // Reached when the packet stayed locked or held a key that is not RSA; the key is given up
        // before the next packet is tried.
        pka_release(key);
    }
    return false;
}

// A private RSA key from a PKCS #12 file or an OpenPGP secret key, both
// opened with the password text, or from a bare PKCS #8 PrivateKeyInfo.
bool loadPrivateKey(cPKA** out, const uint8_t* bytes, size_t length, const char* passwordText) {
    cPassword password(passwordText);
    cSecureBytes privateKey;
    // Once the bytes open as PKCS #12 the answer is final: an unusable key inside does not lead on
    // to the other formats.
    if (pkcs12_extract_key(bytes, length, nullptr, &password, &privateKey, nullptr) == 0)
        return loadPrivateKeyInfo(out, privateKey.data(), size_t(privateKey.length()));
    return loadPrivateKeyInfo(out, bytes, length) || loadPgpSecretKey(out, bytes, length, passwordText);
}

// Process-wide pairs of (source id, public-key fingerprint): a source is
// parsed again only when its id is not in here. Its creation is guarded by
// the language; use is serialised by the engine's lock.
struct FingerprintCache {
    // Flat 40-byte records: the SHA-1 of the source's bytes, then the fingerprint. The id follows
    // the content, so an edited key file counts as a new source.
    std::vector<uint8_t> pairs;

    bool find(const uint8_t* id, uint8_t* fingerprint) const {
        for (size_t at = 0; at + 40 <= pairs.size(); at += 40)
            if (std::memcmp(pairs.data() + at, id, 20) == 0) {
                std::memcpy(fingerprint, pairs.data() + at + 20, 20);
                return true;
            }
        return false;
    }
    void add(const uint8_t* id, const uint8_t* fingerprint) {
        if (pairs.size() > kCacheLimitBytes) pairs.clear();
        pairs.insert(pairs.end(), id, id + 20);
        pairs.insert(pairs.end(), fingerprint, fingerprint + 20);
    }
};

FingerprintCache& fingerprintCache() {
    static FingerprintCache cache;
    return cache;
}

}  // namespace

PkaHolder::~PkaHolder() { pka_release(key); }

bool readChannelBytes(iChannel* channel, uint8_t** bytes, size_t* length) {
    *bytes = nullptr;
    *length = 0;
    if (!channel) return false;
    const bool opened = channel->open(1);
    const int64_t size = channel->getSize();
    // Empty and oversized channels are refused before anything is allocated. The 1 MiB cap also
    // keeps the length within the int32_t casts made by the parsers' callers.
    bool ok = size > 0 && uint64_t(size) <= kMaxKeySourceBytes;
    if (ok) {
        *bytes = static_cast<uint8_t*>(secure_alloc(size_t(size)));
        ok = *bytes && channel->readBytesAt(*bytes, uint64_t(size), 0) == size;
    }
    if (opened) channel->close();
    // On success the caller owns the block and returns it with secure_free; on failure nothing is
    // left to free.
    if (!ok) {
        secure_free(*bytes);
        *bytes = nullptr;
        return false;
    }
    *length = size_t(size);
    return true;
}

// Answers 0 with a key the caller owns, 15 when the certificate's algorithm has no table entry, 30
// when no RSA key is found, or else the code from pka_create_public. OpenPGP is tried only if the
// bytes do not decode as a certificate.
int loadPublicKey(cPKA** out, const uint8_t* bytes, size_t length) {
    *out = nullptr;
    x509_certificate certificate;
    x509_certificate_init(&certificate);
    size_t remaining = 0;
    if (x509_decode_certificate(&certificate, bytes, length, nullptr, &remaining) == 0) {
        const x509_spki& spki = certificate.tbs.spki;
        const int rc = spki.algorithm.entry
                           ? pka_create_public(out, spki.algorithm.entry->algorithm.public_key_id,
                                               &spki.algorithm.params, spki.key.content, int32_t(spki.key.length))
                           : 15;
        // spki refers into the certificate, so this has to follow the creation of the key.
        x509_certificate_free(&certificate);
        if (rc == 0 && !isRsa(*out)) {
            pka_release(*out);
            *out = nullptr;
            return 30;
        }
        return rc;
    }
    x509_certificate_free(&certificate);
    int32_t offset = 0;
    uint8_t tag = 0;
    const uint8_t* body = nullptr;
    int32_t bodyLength = 0;
    while (pgp_next_packet_in_sequence(&tag, &body, &bodyLength, bytes, int32_t(length), &offset) == 0) {
        if (tag != kPgpPublicKeyTag && tag != kPgpPublicSubkeyTag) continue;
        cPKA* key = nullptr;
        if (pgp_load_public_key(&key, body, bodyLength) == 0 && isRsa(key)) {
            *out = key;
            return 0;
        }
        pka_release(key);
    }
    return 30;
}

bool publicKeyFingerprint(cPKA* key, uint8_t* fingerprint) {
    // Goes in as the room available and comes out as the digest's length, which must be exactly
    // 20.
    int32_t length = kFingerprintBytes;
    return pka_key_fingerprint(key, fingerprint, &length, hashIdSHA1) == 0 && length == int32_t(kFingerprintBytes);
}

// A 256-byte key needs 28 + 1 * 256 = 284 bytes, a 64-byte key 28 + 2 * 64 = 156. The answer 0
// means that the key is too small for a slot.
size_t publicKeySlotBytes(cPKA* key) {
    const int32_t keyBytes = key->getKeyBytes();
    if (keyBytes <= 11) return 0;
    return kPublicSlotHeaderBytes + blockCount(keyBytes) * size_t(keyBytes);
}

// After a failure the area may already hold the fingerprint and some unmasked blocks, so the
// caller must not store it.
bool writePublicKeySlot(const uint8_t* dataBlock, cPKA* key, uint8_t* area) {
    const int32_t keyBytes = key->getKeyBytes();
    std::vector<uint8_t> exported;
    if (keyBytes <= 11 || !publicExport(key, &exported) || exported.empty() || !publicKeyFingerprint(key, area + 8))
        return false;
    const size_t blocks = blockCount(keyBytes);
    const size_t chunk = size_t(keyBytes) - 10;
    std::vector<uint8_t> padded(static_cast<size_t>(keyBytes));
    std::vector<uint8_t> encoded(size_t(keyBytes) + 8);
    bool ok = true;
    for (size_t i = 0; ok && i < blocks; ++i) {
        const size_t from = i * chunk;
        // The last chunk stops at the end of the data block: a 64-byte key takes bytes 0 to 53,
        // then 54 to 89.
        const size_t to = from + chunk < kDataBlockBytes ? from + chunk : kDataBlockBytes;
        int32_t encodedLength = int32_t(encoded.size());
        ok = pkcs1_v15_pad(1, padded.data(), keyBytes, dataBlock + from, int32_t(to - from)) == 0 &&
             key->encryptEncoded(encoded.data(), &encodedLength, padded.data(), keyBytes) == 0 &&
             encodedLength >= keyBytes;
        // The encoded result may carry a prefix before the ciphertext. Keeping just its last
        // keyBytes bytes puts block i at the fixed offset i * keyBytes, where opening looks for
        // it.
        if (ok)
            std::memcpy(area + kPublicSlotHeaderBytes + i * size_t(keyBytes), encoded.data() + encodedLength - keyBytes,
                        size_t(keyBytes));
    }
    // The padded buffer held data-block bytes in clear, so it is wiped whether or not the loop
    // succeeded.
    tessarine::wipeInPlace(padded);
    if (ok) applyMask(area + kPublicSlotHeaderBytes, blocks * size_t(keyBytes), exported);
    return ok;
}

// Keeps the pointer only, so the password record must outlive the ring.
PrivateKeyRing::PrivateKeyRing(const TVPasswordRecord* password) : password_(password) {}

PrivateKeyRing::~PrivateKeyRing() {
    for (Source& source : sources_) {
        pka_release(source.key);
        secure_free(source.bytes);
    }
}

// The ring keeps ownership of the key it returns; the pointer is valid until the ring is
// destroyed.
cPKA* PrivateKeyRing::find(const uint8_t* fingerprint) {
    if (!password_ || password_->privateKeyCount == 0) return nullptr;
    // Sized once, so that sources_[i] stays paired with privateKeys[i]. The record's key count
    // must not grow afterwards.
    if (sources_.empty()) sources_.resize(password_->privateKeyCount);
    FingerprintCache& cache = fingerprintCache();
    for (uint32_t i = 0; i < password_->privateKeyCount; ++i) {
        Source& source = sources_[i];
        if (source.state == Source::unread) {
            // Marked unusable in advance, so that each early continue leaves the source out of
            // later searches.
            source.state = Source::unusable;
            if (!readChannelBytes(password_->privateKeys[i], &source.bytes, &source.length) ||
                sha1_digest(source.bytes, int32_t(source.length), source.id) != 0)
                continue;
            source.state = Source::read;
            source.known = cache.find(source.id, source.fingerprint);
        }
        if (source.state == Source::read) {
            // A mismatch known from the cache leaves the state at read, so a later slot with
            // another fingerprint can still load this source.
            if (source.known && std::memcmp(source.fingerprint, fingerprint, kFingerprintBytes) != 0) continue;
            int32_t length = kFingerprintBytes;
            source.state = Source::unusable;
            if (!loadPrivateKey(&source.key, source.bytes, source.length, password_->text) ||
                pka_public_key_fingerprint(source.key, source.fingerprint, &length) != 0)
                continue;
            source.state = Source::loaded;
            cache.add(source.id, source.fingerprint);
        }
        // The fingerprint compared here was computed from the loaded key and has replaced any
        // cached one. A key that does not match stays loaded for later slots.
        if (source.state == Source::loaded && std::memcmp(source.fingerprint, fingerprint, kFingerprintBytes) == 0)
            return source.key;
    }
    return nullptr;
}

size_t openPublicKeySlot(const uint8_t* content, size_t length, PrivateKeyRing& ring, uint8_t* dataBlock) {
    if (length < kPublicSlotHeaderBytes) return 0;
    cPKA* privateKey = ring.find(content + 8);
    if (!privateKey) return 0;
    const int32_t keyBytes = privateKey->getKeyBytes();
    if (keyBytes <= 11) return 0;
    const size_t blocks = blockCount(keyBytes);
    const size_t used = kPublicSlotHeaderBytes + blocks * size_t(keyBytes);
    // The content may be longer than the slot needs; the return value tells how much of it was
    // used.
    if (used > length) return 0;
    PkaHolder publicKey;
    std::vector<uint8_t> exported;
    // The mask was made from the public export, which the private key has to reproduce before
    // anything can be decrypted.
    if (pka_derive_public(&publicKey.key, privateKey) != 0 || !publicExport(publicKey.key, &exported) ||
        exported.empty())
        return 0;
    std::vector<uint8_t> ciphertext(content + kPublicSlotHeaderBytes, content + used);
    applyMask(ciphertext.data(), ciphertext.size(), exported);

    // decryptEncoded takes the block as a DER OCTET STRING.
    std::vector<uint8_t> wrapped{0x04};
    // The length takes the shortest DER form: 64 bytes give 04 40, 128 give 04 81 80, and 256 give
    // 04 82 01 00.
    if (keyBytes < 0x80) {
        wrapped.push_back(uint8_t(keyBytes));
    } else if (keyBytes < 0x100) {
        wrapped.insert(wrapped.end(), {0x81, uint8_t(keyBytes)});
    } else {
        wrapped.insert(wrapped.end(), {0x82, uint8_t(keyBytes >> 8), uint8_t(keyBytes)});
    }
    // The DER header is written once; the loop replaces only the bytes behind it.
    const size_t headerBytes = wrapped.size();
    wrapped.resize(headerBytes + size_t(keyBytes));
    auto* plain = static_cast<uint8_t*>(secure_alloc(size_t(keyBytes)));
    if (!plain) return 0;
    uint8_t joined[kDataBlockBytes];
    size_t joinedLength = 0;
    bool ok = true;
    for (size_t i = 0; ok && i < blocks; ++i) {
        std::memcpy(wrapped.data() + headerBytes, ciphertext.data() + i * size_t(keyBytes), size_t(keyBytes));
        int32_t plainLength = keyBytes;
        const uint8_t* data = nullptr;
        int32_t dataLength = 0;
        ok = privateKey->decryptEncoded(plain, &plainLength, wrapped.data(), int32_t(wrapped.size())) == 0 &&
             pkcs1_v15_unpad(1, plain, keyBytes, &data, &dataLength) == 0 &&
             joinedLength + size_t(dataLength) <= kDataBlockBytes;
        if (ok) {
            std::memcpy(joined + joinedLength, data, size_t(dataLength));
            joinedLength += size_t(dataLength);
        }
    }
    secure_free(plain);
    // The joined chunks must make exactly 90 bytes with a first byte from 1 to 90. The caller's
    // buffer is written only then, so a failed attempt leaves it as it was.
    ok = ok && joinedLength == kDataBlockBytes && joined[0] >= 1 && joined[0] <= kDataBlockBytes;
    if (ok) std::memcpy(dataBlock, joined, kDataBlockBytes);
    secure_wipe(joined, sizeof joined);
    tessarine::wipeInPlace(ciphertext);
    return ok ? used : 0;
}

}  // namespace qkghost
