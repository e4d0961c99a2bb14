/*
 * Interprets the bodies of OpenPGP key packets: how many MPIs an algorithm has, how many bytes
 * they take, and from these the fingerprint, the key id and the public-key object. The MPI count
 * comes first, since pgp_mpi_area_length needs it to find where the public part ends. Secret-key
 * bodies begin with the same public fields, so the same functions serve both kinds, and bytes
 * after the public MPIs are ignored.
 */
#include "engine/crypto/pgp/pgp_keys.h"

#include <cstring>

#include "engine/crypto/hashes/hash_registry.h"

int pgp_public_mpi_count(uint8_t algorithm) {
    // RSA has n and e; ElGamal has p, g and y; DSA has p, q, g and y. Callers take 0 as
    // unsupported.
    switch (algorithm) {
        case 1:
        case 2:
        case 3:
            return 2;
        case 16:
        case 20:
            return 3;
        case 17:
            return 4;
        default:
            return 0;
    }
}

int pgp_secret_mpi_count(uint8_t algorithm) {
    // RSA has d, p, q and u; ElGamal and DSA have just x.
    switch (algorithm) {
        case 1:
        case 2:
        case 3:
            return 4;
        case 16:
        case 17:
        case 20:
            return 1;
        default:
            return 0;
    }
}

int32_t pgp_mpi_area_length(const uint8_t* data, int32_t length, int count) {
    int64_t position = 0;
    for (int i = 0; i < count; ++i) {
        if (position + 2 > length) return -1;
        // The two-octet prefix counts bits, so the value takes that many rounded up to bytes: 17
        // bits need 3 bytes, 5 with the prefix.
        const int64_t bits = (int64_t{data[position]} << 8) | data[position + 1];
        position += 2 + (bits + 7) / 8;
        if (position > length) return -1;
    }
    return static_cast<int32_t>(position);
}

const char* pka_algorithm_name(uint32_t id) {
    switch (id) {
        case 1:
            return "RSA";
        case 2:
            return "RSA Encrypt-Only";
        case 3:
            return "RSA Sign-Only";
        case 16:
            return "Elgamal (Encrypt-Only)";
        case 17:
            return "DSA";
        case 20:
            return "ElGamal";
        default:
            return nullptr;
    }
}

int pgp_v4_fingerprint(const uint8_t* creationTime, uint8_t algorithm, const uint8_t* mpis, int32_t mpisLength,
                       uint8_t* digest) {
    if (mpisLength < 0 || mpisLength + 6 > 0xFFFF) return pgpMalformedKey;
    cHashAlg* hash = nullptr;
    const int created = hash_create(&hash, hashIdSHA1);
    if (created == hashUnknownId) return pgpUnsupported;
    if (created || !hash) return pgpNoObject;
    // The 6 bytes are the version, four of creation time and the algorithm. For 263 bytes of MPIs
    // the size is 269, stored as 0x01 0x0D; it must fit these two octets.
    const int32_t size = mpisLength + 6;
    const uint8_t prefix[9] = {0x99,
                               static_cast<uint8_t>(size >> 8),
                               static_cast<uint8_t>(size),
                               4,
                               creationTime[0],
                               creationTime[1],
                               creationTime[2],
                               creationTime[3],
                               algorithm};
    int rc = hash_update(hash, prefix, sizeof(prefix));
    if (!rc) rc = hash_update(hash, mpis, mpisLength);
    if (!rc) rc = hash_final(hash, digest);
    hash_release(hash);
    return rc ? pgpNoObject : pgpOk;
}

// keyId is written only on success, so callers must check the result before using it.
int pgp_public_key_id(const uint8_t* body, int32_t length, uint8_t* keyId) {
    if (!body || length < 1) return pgpTruncated;
    const uint8_t version = body[0];
    if (version >= 5) return pgpBadVersion;
    if (version == 4) {
        if (length < 6) return pgpTruncated;
        const int count = pgp_public_mpi_count(body[5]);
        if (count == 0) return pgpUnsupported;
        if (length - 6 < 3) return pgpTruncated;
        const int32_t area = pgp_mpi_area_length(body + 6, length - 6, count);
        if (area < 0) return pgpTruncated;
        uint8_t digest[20];
        const int rc = pgp_v4_fingerprint(body + 1, body[5], body + 6, area, digest);
        if (rc) return rc;
        // The version 4 key id is the last 8 of the 20 fingerprint bytes.
        std::memcpy(keyId, digest + 12, 8);
        return pgpOk;
    }
    if (length < 8) return pgpTruncated;
    // Versions 2 and 3: the low 64 bits of n.
    const int32_t nLength = length >= 10 ? pgp_mpi_area_length(body + 8, length - 8, 1) : -1;
    // nLength includes the two prefix octets, so 10 means n has at least 8 bytes. For a 1024-bit n
    // it is 130, and the id is read from body + 130 up to the end of n at body + 138.
    if (nLength >= 2 + 8) {
        std::memcpy(keyId, body + 8 + nLength - 8, 8);
    } else {
        std::memcpy(keyId, body, 8);
    }
    return pgpOk;
}

// On success the caller gets the new key object; on failure *out stays null.
int pgp_load_public_key(cPKA** out, const uint8_t* body, int32_t length) {
    *out = nullptr;
    if (!body || length < 1) return pgpTruncated;
    const uint8_t version = body[0];
    if (version >= 5) return pgpBadVersion;
    // Versions before 4 have two more octets, the validity in days, ahead of the algorithm. The
    // algorithm is the last octet before the MPIs in both layouts, at 5 or 7.
    const int32_t mpiStart = version >= 4 ? 6 : 8;
    if (length < mpiStart + 2) return pgpTruncated;
    const uint8_t algorithm = body[mpiStart - 1];
    if (version < 4 && (algorithm < 1 || algorithm > 3)) return pgpUnsupported;
    const int count = pgp_public_mpi_count(algorithm);
    if (count == 0) return pgpUnsupported;
    const int32_t area = pgp_mpi_area_length(body + mpiStart, length - mpiStart, count);
    if (area < 0) return pgpMalformedKey;
    cPKA* key = nullptr;
    const int rc = pka_create_public_from_mpis(&key, algorithm, body + mpiStart, area);
    if (rc == 33) return pgpUnsupported;
    if (rc || !key) return pgpNoObject;
    key->creationTime = (uint32_t{body[1]} << 24) | (uint32_t{body[2]} << 16) | (uint32_t{body[3]} << 8) | body[4];
    key->validityDays = version < 4 ? static_cast<uint16_t>((body[5] << 8) | body[6]) : 0;
    *out = key;
    return pgpOk;
}
