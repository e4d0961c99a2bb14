/*
 * Parses secret-key packet bodies and turns them into private-key objects. pgp_parse_secret_key
 * only sets pointers into the body, which must therefore outlive the parts. pgp_unlock_secret_key
 * builds on it: it derives the cipher key from the passphrase when the data is enciphered, and has
 * openV4 or openV3 decipher and check the secret MPIs before a key object is made from them. The
 * deciphered MPIs live in a secure buffer that is freed with its scope on each exit.
 */
#include "engine/crypto/pgp/pgp_secret_key.h"

#include <cstring>

#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/ciphers/symalg_registry.h"
#include "engine/crypto/hashes/hash_registry.h"
#include "engine/crypto/pgp/pgp_keys.h"

namespace {

// The 16-bit check value: the sum of the bytes modulo 65536, taken over the plain MPIs with their
// bit counts.
uint16_t octetSum(const uint8_t* data, int32_t length) {
    uint32_t sum = 0;
    for (int32_t i = 0; i < length; ++i) sum += data[i];
    return static_cast<uint16_t>(sum);
}

bool isSupportedS2kType(uint8_t type) { return type == 0 || type == 1 || type == 3; }

// A secure buffer that is wiped and freed with its scope.
struct secure_bytes {
    uint8_t* data;
    // data is null when the allocation fails, so users test it first; a size of 0 or less still
    // asks for one byte.
    explicit secure_bytes(int32_t n) : data(static_cast<uint8_t*>(secure_alloc(static_cast<size_t>(n > 0 ? n : 1)))) {}
    ~secure_bytes() { secure_free(data); }
    secure_bytes(const secure_bytes&) = delete;
    secure_bytes& operator=(const secure_bytes&) = delete;
};

// Releases the cipher on each return of pgp_unlock_secret_key; alg stays null for a key stored in
// the clear.
struct cipher_holder {
    cSymAlg* alg = nullptr;
    ~cipher_holder() { symalg_release(alg); }
};

// Keys the cipher of the secret data from the passphrase and starts its CFB
// stream at the packet's IV.
int openCipher(const pgp_secret_key_parts& parts, const char* passphrase, cSymAlg** out) {
    const int32_t keyLength = pgp_cipher_key_length(parts.cipher);
    if (keyLength <= 0) return pgpUnsupported;
    if (!passphrase) return pgpBadPassphrase;
    secure_bytes key(keyLength);
    if (!key.data) return pgpNoObject;
    // Equals the length the record's cipher asks for, since the parser stored the same id in
    // parts.s2k.cipher; pgp_string_to_key therefore does not find it too small.
    int32_t length = keyLength;
    int rc = pgp_string_to_key(key.data, &length, reinterpret_cast<const uint8_t*>(passphrase),
                               static_cast<int32_t>(std::strlen(passphrase)), &parts.s2k);
    if (rc) return rc;
    cSymAlg* alg = nullptr;
    rc = symalg_create(&alg, parts.cipher, key.data, keyLength);
    if (rc) return rc;
    rc = alg->cfbInit(parts.iv);
    if (rc) {
        symalg_release(alg);
        return rc;
    }
    *out = alg;
    return pgpOk;
}

// Version 4: the secret data is one CFB stream ending in its check value.
int openV4(const pgp_secret_key_parts& parts, cSymAlg* cipher, int count, uint8_t* plain, int32_t* mpiLength) {
    if (cipher) {
        if (cipher->cfbDecrypt(plain, parts.secret, parts.secretLength)) return pgpBadPassphrase;
    } else {
        std::memcpy(plain, parts.secret, static_cast<size_t>(parts.secretLength));
    }
    // Damage in clear data cannot come from a wrong passphrase.
    const int bad = cipher ? pgpBadPassphrase : pgpMalformedKey;
    // Usage 254 ends in a 20-byte SHA-1, the others in a 2-byte sum: 660 secret bytes under 254
    // are 640 of data with the digest at offset 640.
    const int32_t checkLength = parts.usage == 254 ? 20 : 2;
    const int32_t dataLength = parts.secretLength - checkLength;
    if (dataLength < 0) return bad;
    const int32_t area = pgp_mpi_area_length(plain, dataLength, count);
    if (area < 0) return bad;
    // The check runs over all dataLength bytes, though only the area the MPIs fill is passed on.
    const uint8_t* check = plain + dataLength;
    if (parts.usage == 254) {
        uint8_t digest[20];
        if (sha1_digest(plain, dataLength, digest)) return pgpNoObject;
        const bool same = std::memcmp(digest, check, 20) == 0;
        secure_wipe(digest, sizeof(digest));
        if (!same) return bad;
    } else if (octetSum(plain, dataLength) != ((check[0] << 8) | check[1])) {
        return bad;
    }
    *mpiLength = area;
    return pgpOk;
}

// Versions 2 and 3: bit counts are stored in the clear, each MPI's bytes are
// enciphered with the stream resynchronised at their start; the checksum is clear.
int openV3(const pgp_secret_key_parts& parts, cSymAlg* cipher, int count, uint8_t* plain, int32_t* mpiLength) {
    const uint8_t* secret = parts.secret;
    const int32_t length = parts.secretLength;
    int32_t position = 0;
    for (int i = 0; i < count; ++i) {
        if (length - position < 2) return pgpBadPassphrase;
        const int32_t bits = (secret[position] << 8) | secret[position + 1];
        // Rounds up to whole bytes: 1021 bits take 128.
        const int32_t bytes = (bits + 7) / 8;
        if (bits == 0 || length - position - 2 < bytes) return pgpBadPassphrase;
        // The counts are copied so that plain keeps the offsets of secret and the check value
        // covers them.
        plain[position] = secret[position];
        plain[position + 1] = secret[position + 1];
        position += 2;
        if (cipher) {
            if (cipher->cfbResync() || cipher->cfbDecrypt(plain + position, secret + position, bytes))
                return pgpBadPassphrase;
        } else {
            std::memcpy(plain + position, secret + position, static_cast<size_t>(bytes));
        }
        position += bytes;
    }
    if (length - position < 2) return pgpMalformedKey;
    const uint16_t stored = static_cast<uint16_t>((secret[position] << 8) | secret[position + 1]);
    if (stored != octetSum(plain, position)) {
        // Some keys carry a SHA-1 of the MPIs instead: its first two bytes
        // stand in the clear, the rest continues the stream.
        if (length - position < 20) return pgpBadPassphrase;
        uint8_t check[20], digest[20];
        check[0] = secret[position];
        check[1] = secret[position + 1];
        if (cipher) {
            if (cipher->cfbDecrypt(check + 2, secret + position + 2, 18)) return pgpBadPassphrase;
        } else {
            std::memcpy(check + 2, secret + position + 2, 18);
        }
        if (sha1_digest(plain, position, digest)) return pgpNoObject;
        const bool same = std::memcmp(check, digest, 20) == 0;
        secure_wipe(check, sizeof(check));
        secure_wipe(digest, sizeof(digest));
        if (!same) return pgpBadPassphrase;
    }
    *mpiLength = position;
    return pgpOk;
}

// Octets 1 to 4, high byte first; pgp_parse_secret_key has already refused bodies too short for
// them.
uint32_t creationTimeOf(const uint8_t* body) {
    return (uint32_t{body[1]} << 24) | (uint32_t{body[2]} << 16) | (uint32_t{body[3]} << 8) | body[4];
}

}  // namespace

int pgp_parse_secret_key(pgp_secret_key_parts* parts, const uint8_t* body, int32_t length) {
    *parts = {};
    if (!body || length < 1) return pgpTruncated;
    const uint8_t version = body[0];
    // Version 5 bodies lay out their fields differently.
    if (version >= 5) return pgpBadVersion;
    // Version, four time octets and the algorithm make 6; versions below 4 put two octets of
    // validity days before the algorithm, which makes 8.
    const int32_t mpiStart = version >= 4 ? 6 : 8;
    if (length < mpiStart + 2) return pgpTruncated;
    const uint8_t algorithm = body[mpiStart - 1];
    if (version < 4 && (algorithm < 1 || algorithm > 3)) return pgpUnsupported;
    const int count = pgp_public_mpi_count(algorithm);
    if (count == 0) return pgpUnsupported;
    if (length == mpiStart + 2) return pgpMalformedKey;
    const int32_t area = pgp_mpi_area_length(body + mpiStart, length - mpiStart, count);
    if (area < 0) return pgpMalformedKey;
    parts->version = version;
    parts->algorithm = algorithm;
    parts->publicMpis = body + mpiStart;
    parts->publicLength = area;

    int32_t position = mpiStart + area;
    // A public-key body ends with its MPIs, so it is refused here for want of a usage octet.
    if (position >= length) return pgpMalformedKey;
    parts->usage = body[position++];
    if (parts->usage == 254 || parts->usage == 255) {
        if (position >= length) return pgpMalformedKey;
        parts->cipher = body[position++];
        const int s2kLength = pgp_parse_s2k(&parts->s2k, body + position, length - position);
        // With two octets present the type was stored, so an unsupported one gives pgpBadS2k; a
        // known type that runs past the end gives pgpMalformedKey.
        if (s2kLength == 0)
            return position + 2 <= length && !isSupportedS2kType(parts->s2k.type) ? pgpBadS2k : pgpMalformedKey;
        position += s2kLength;
    } else if (parts->usage != 0) {
        // Any other non-zero usage octet is itself the cipher id, and the key comes from a simple,
        // unsalted MD5 string-to-key.
        parts->cipher = parts->usage;
        parts->s2k = {0, hashIdMD5, 0, {}, 0};
    }
    // Has to follow both branches: pgp_parse_s2k leaves this field alone and the assignment above
    // sets it to 0. Without it pgp_string_to_key would not take the key length from the cipher.
    parts->s2k.cipher = parts->cipher;
    if (parts->usage != 0) {
        const int32_t block = symalg_id_block_size(parts->cipher);
        if (block <= 0) return pgpUnsupported;
        if (length - position < block) return pgpMalformedKey;
        parts->iv = body + position;
        position += block;
    }
    parts->secret = body + position;
    parts->secretLength = length - position;
    // The shortest check value is 2 bytes, so at least one byte must stand before it.
    if (parts->secretLength < 3) return pgpMalformedKey;
    return pgpOk;
}

// The caller owns the key object and releases it with pka_release; *out stays null on failure.
int pgp_unlock_secret_key(cPKA** out, const uint8_t* body, int32_t length, const char* passphrase) {
    *out = nullptr;
    pgp_secret_key_parts parts;
    int rc = pgp_parse_secret_key(&parts, body, length);
    if (rc) return rc;
    const int count = pgp_secret_mpi_count(parts.algorithm);
    if (count == 0) return pgpUnsupported;

    cipher_holder cipher;
    if (parts.usage != 0) {
        rc = openCipher(parts, passphrase, &cipher.alg);
        if (rc) return rc;
    }
    secure_bytes plain(parts.secretLength);
    if (!plain.data) return pgpNoObject;
    int32_t mpiLength = 0;
    rc = parts.version >= 4 ? openV4(parts, cipher.alg, count, plain.data, &mpiLength)
                            : openV3(parts, cipher.alg, count, plain.data, &mpiLength);
    if (rc) return rc;

    cPKA* key = nullptr;
    rc = pka_create_private_from_mpis(&key, parts.algorithm, parts.publicMpis, parts.publicLength, plain.data,
                                      mpiLength);
    if (rc == 33) return pgpUnsupported;
    // Numbers that passed a 16-bit check yet make no key were deciphered with a wrong passphrase.
    if (rc || !key) return cipher.alg ? pgpBadPassphrase : pgpNoObject;
    key->creationTime = creationTimeOf(body);
    // Versions below 4 hold the days in octets 5 and 6; version 4 has no such field and gets 0.
    key->validityDays = parts.version < 4 ? static_cast<uint16_t>((body[5] << 8) | body[6]) : 0;
    *out = key;
    return pgpOk;
}
