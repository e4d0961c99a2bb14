/*
 * Builds RSA, DSA and ElGamal records from OpenPGP MPIs or DER, derives public records from
 * private ones, and releases them. A reader allocates a zeroed record, fills its numbers, checks
 * them, and either hands the record to the caller or frees it whole. Both RSA private readers
 * finish in rsa_complete, which makes the numbers consistent. The PKCS#8 readers for DSA and
 * ElGamal compute y, because that format carries only x. A returned record belongs to the caller
 * and must go back through the free function of its type.
 */
#include "engine/crypto/pka/pka_records.h"

#include <initializer_list>
#include <new>
#include <utility>

#include "engine/crypto/base/secure_memory.h"

namespace {

// The numbers start out zeroed, so a record can be freed after a partial read and fields that are
// not read stay 0. The block comes from secure memory and must not be released with delete.
template <typename Record>
Record* newRecord() {
    void* block = secure_alloc_zeroed(sizeof(Record));
    return block ? new (block) Record{} : nullptr;
}

void freeNumbers(std::initializer_list<bignum*> numbers) {
    for (bignum* n : numbers) bignum_free(n);
}

// One position runs through all the numbers, so their order in the list is the order in the data.
// Bytes after the last MPI are not treated as an error.
bool readMpis(const uint8_t* data, size_t length, std::initializer_list<bignum*> numbers) {
    if (!data) return false;
    size_t position = 0;
    for (bignum* n : numbers)
        if (!bignum_read_mpi(n, data, length, &position)) return false;
    return true;
}

// Each DER INTEGER in turn; with exact, the last one must end the area.
bool readDerIntegers(const uint8_t* data, size_t length, std::initializer_list<bignum*> numbers, bool exact) {
    if (!data) return false;
    size_t position = 0;
    for (bignum* n : numbers)
        if (!bignum_from_der_integer(n, data, length, &position)) return false;
    return !exact || position == length;
}

bool isZero(const bignum* n) { return bignum_compare_word(n, 0) == 0; }

bool rsaSizeFits(const bignum* n) {
    const int32_t bits = bignum_bit_length(n);
    // The upper bound also protects the int16_t bits field: 16384 fits, while 32768 would not.
    return bits > 0 && bits <= kPkaMaxKeyBits;
}

bool groupFits(const bignum* p) {
    const int32_t bits = bignum_bit_length(p);
    // p must be at least 2, since it is the modulus when y is computed.
    return bits > 1 && bits <= kPkaMaxKeyBits;
}

// Bytes after the SEQUENCE are counted, not refused; a caller that passes null for after accepts
// them.
int sequenceContent(const uint8_t* data, size_t length, asn1_element* sequence, size_t* after) {
    size_t remaining = 0;
    int rc = asn1_parse_element(sequence, data, length, nullptr, &remaining, 0x30);
    if (rc) return rc;
    if (after) *after = remaining;
    return 0;
}

}  // namespace

void rsa_public_key_free(rsa_public_key* key) {
    if (!key) return;
    // The numbers lie inside the block, so they must be released before it. A bignum added to a
    // record has to be added to this list too.
    freeNumbers({&key->n, &key->e});
    secure_free(key);
}

void rsa_private_key_free(rsa_private_key* key) {
    if (!key) return;
    freeNumbers({&key->n, &key->e, &key->d, &key->p, &key->q, &key->dp, &key->dq, &key->qinv});
    secure_free(key);
}

void dsa_key_free(dsa_key* key) {
    if (!key) return;
    freeNumbers({&key->p, &key->g, &key->q, &key->y, &key->x});
    secure_free(key);
}

void elgamal_key_free(elgamal_key* key) {
    if (!key) return;
    freeNumbers({&key->p, &key->g, &key->y, &key->q, &key->x});
    secure_free(key);
}

int rsa_public_from_mpis(rsa_public_key** out, const uint8_t* data, size_t length) {
    *out = nullptr;
    auto* key = newRecord<rsa_public_key>();
    if (!key) return 2;
    // The size check has to pass before the bit length is narrowed to 16 bits below.
    if (!readMpis(data, length, {&key->n, &key->e}) || !rsaSizeFits(&key->n) || isZero(&key->e)) {
        rsa_public_key_free(key);
        return 4;
    }
    key->bits = static_cast<int16_t>(bignum_bit_length(&key->n));
    *out = key;
    return 0;
}

int rsa_private_from_mpis(rsa_private_key** out, const uint8_t* publicMpis, size_t publicLength,
                          const uint8_t* secretMpis, size_t secretLength) {
    *out = nullptr;
    auto* key = newRecord<rsa_private_key>();
    if (!key) return 2;
    // A zero e is not tested here because rsa_complete refuses it. u is read into qinv and becomes
    // correct once the primes are swapped there.
    if (!readMpis(publicMpis, publicLength, {&key->n, &key->e}) ||
        !readMpis(secretMpis, secretLength, {&key->d, &key->p, &key->q, &key->qinv}) || !rsaSizeFits(&key->n)) {
        rsa_private_key_free(key);
        return 4;
    }
    const int rc = rsa_complete(key);
    if (rc) {
        rsa_private_key_free(key);
        return rc;
    }
    *out = key;
    return 0;
}

// Works in place, so after a failure the primes may already be swapped or d replaced. The readers
// therefore free the record when this returns an error.
int rsa_complete(rsa_private_key* key) {
    // With a prime of 1, p - 1 or q - 1 would be 0 and unusable as a modulus; an e of 0 has no
    // inverse.
    if (bignum_compare_word(&key->p, 1) <= 0 || bignum_compare_word(&key->q, 1) <= 0 || isZero(&key->e)) return 3;
    // From here on p is the larger prime. A qinv that belonged to the old order fails the test
    // further down and is computed again.
    if (bignum_compare(&key->p, &key->q) < 0) std::swap(key->p, key->q);

    bignum pm1, qm1, phi, lambda, t;
    // All five are initialised before the first break, so the common release at the end is valid
    // from every exit.
    for (bignum* n : {&pm1, &qm1, &phi, &lambda, &t}) bignum_init(n);
    int rc = 3;
    do {
        if (bignum_mul(&t, &key->p, &key->q) || bignum_compare(&t, &key->n) != 0) break;
        if (bignum_sub_word(&pm1, &key->p, 1) || bignum_sub_word(&qm1, &key->q, 1) || bignum_mul(&phi, &pm1, &qm1))
            break;
        // Any d with d·e = 1 mod lcm(p - 1, q - 1) is a valid exponent and is kept as given.
        if (bignum_gcd(&t, &pm1, &qm1) || bignum_divmod(&lambda, nullptr, &phi, &t)) break;
        // With p = 11, q = 5, e = 3, phi is 40 and lambda 20. d = 7 gives 21 mod 20 = 1 and is
        // kept, although 21 mod 40 is not 1. An unsuitable d is replaced by the inverse modulo
        // phi, here 27.
        if (bignum_mod_mul(&t, &key->d, &key->e, &lambda) || bignum_compare_word(&t, 1) != 0)
            if (bignum_mod_inverse(&key->d, &key->e, &phi)) break;
        // For p = 11 and q = 5 the right value is 9, as 45 mod 11 = 1.
        if (bignum_mod_mul(&t, &key->qinv, &key->q, &key->p) || bignum_compare_word(&t, 1) != 0)
            if (bignum_mod_inverse(&key->qinv, &key->q, &key->p)) break;
        // Must follow the repair of d. Values read from the file are overwritten, so they cannot
        // disagree with d: for d = 7, dp is 7 mod 10 = 7 and dq is 7 mod 4 = 3.
        if (bignum_mod(&key->dp, &key->d, &pm1) || bignum_mod(&key->dq, &key->d, &qm1)) break;
        key->bits = static_cast<int16_t>(bignum_bit_length(&key->n));
        rc = 0;
    } while (false);
    freeNumbers({&pm1, &qm1, &phi, &lambda, &t});
    return rc;
}

dsa_key* dsa_public_from_mpis(const uint8_t* data, size_t length) {
    auto* key = newRecord<dsa_key>();
    if (!key) return nullptr;
    key->kind = kDsaPublicKind;
    // The MPI order p, q, g, y differs from the field order in the struct, where g comes before q.
    if (!readMpis(data, length, {&key->p, &key->q, &key->g, &key->y}) || !groupFits(&key->p) || isZero(&key->q)) {
        dsa_key_free(key);
        return nullptr;
    }
    return key;
}

dsa_key* dsa_private_from_mpis(const uint8_t* publicMpis, size_t publicLength, const uint8_t* secretMpis,
                               size_t secretLength) {
    dsa_key* key = dsa_public_from_mpis(publicMpis, publicLength);
    if (!key) return nullptr;
    // The public reader has marked the record as public; the kind must change, as exports and
    // derivation choose by it.
    key->kind = kDsaPrivateKind;
    if (!readMpis(secretMpis, secretLength, {&key->x})) {
        dsa_key_free(key);
        return nullptr;
    }
    return key;
}

elgamal_key* elgamal_public_from_mpis(const uint8_t* data, size_t length) {
    auto* key = newRecord<elgamal_key>();
    if (!key) return nullptr;
    key->kind = kElgamalPublicKind;
    // This form has no q, so q keeps its initial 0.
    if (!readMpis(data, length, {&key->p, &key->g, &key->y}) || !groupFits(&key->p)) {
        elgamal_key_free(key);
        return nullptr;
    }
    return key;
}

elgamal_key* elgamal_private_from_mpis(const uint8_t* publicMpis, size_t publicLength, const uint8_t* secretMpis,
                                       size_t secretLength) {
    elgamal_key* key = elgamal_public_from_mpis(publicMpis, publicLength);
    if (!key) return nullptr;
    key->kind = kElgamalPrivateKind;
    // y comes from the public area and is not compared with g^x mod p.
    if (!readMpis(secretMpis, secretLength, {&key->x})) {
        elgamal_key_free(key);
        return nullptr;
    }
    return key;
}

int rsa_public_from_der(rsa_public_key** out, const uint8_t* key, size_t keyLength) {
    *out = nullptr;
    asn1_element sequence;
    int rc = sequenceContent(key, keyLength, &sequence, nullptr);
    if (rc) return rc;
    auto* record = newRecord<rsa_public_key>();
    if (!record) return 2;
    // The two INTEGERs must fill the SEQUENCE exactly, though bytes after the SEQUENCE itself are
    // accepted.
    if (!readDerIntegers(sequence.content, sequence.length, {&record->n, &record->e}, true) ||
        !rsaSizeFits(&record->n) || isZero(&record->e)) {
        rsa_public_key_free(record);
        return 4;
    }
    record->bits = static_cast<int16_t>(bignum_bit_length(&record->n));
    *out = record;
    return 0;
}

int rsa_private_from_pkcs8(rsa_private_key** out, uint32_t algorithmId, const uint8_t* key, size_t keyLength) {
    *out = nullptr;
    if (algorithmId < 1 || algorithmId > 3) return 4;
    asn1_element sequence;
    size_t after = 0;
    int rc = sequenceContent(key, keyLength, &sequence, &after);
    if (rc) return rc;
    // Stricter than the public reader: the SEQUENCE must end where the key area ends.
    if (after != 0) return 10;

    asn1_element version;
    const uint8_t* next = nullptr;
    size_t remaining = 0;
    if (asn1_parse_element(&version, sequence.content, sequence.length, &next, &remaining, 0x02)) return 4;
    // Version 0 is the two-prime form of the RSA private key, the one the record has fields for.
    if (asn1_integer_compare(&version, 0) != 0) return 9;

    auto* record = newRecord<rsa_private_key>();
    if (!record) return 2;
    // Reading resumes right behind the version element. dp and dq must be present and well formed
    // even though rsa_complete derives them again.
    if (!readDerIntegers(
            next, remaining,
            {&record->n, &record->e, &record->d, &record->p, &record->q, &record->dp, &record->dq, &record->qinv},
            true) ||
        !rsaSizeFits(&record->n)) {
        rsa_private_key_free(record);
        return 4;
    }
    rc = rsa_complete(record);
    if (rc) {
        rsa_private_key_free(record);
        return rc;
    }
    *out = record;
    return 0;
}

namespace {

// DSA and X9.42 parameters: NULL (inherited) 16 where refused, anything but a SEQUENCE 11.
int parameterSequence(const asn1_element* params, bool nullRefused) {
    if (!params) return 11;
    // The flag changes the code, not the outcome: a NULL element is refused either way, with 16
    // for DSA and 11 for ElGamal.
    if (nullRefused && params->tag == 0x05) return 16;
    return params->tag == 0x30 ? 0 : 11;
}

// The key area is a single INTEGER in both forms, so last points to y for a public key and to x
// for a private one.
int readDsaParts(dsa_key* record, const asn1_element* params, const uint8_t* key, size_t keyLength, bignum* last) {
    int rc = parameterSequence(params, true);
    if (rc) return rc;
    if (!readDerIntegers(params->content, params->length, {&record->p, &record->q, &record->g}, true) ||
        !readDerIntegers(key, keyLength, {last}, true) || !groupFits(&record->p) || isZero(&record->q))
        return 12;
    return 0;
}

int readElgamalParts(elgamal_key* record, const asn1_element* params, const uint8_t* key, size_t keyLength,
                     bignum* last) {
    int rc = parameterSequence(params, false);
    if (rc) return rc;
    size_t position = 0;
    if (!bignum_from_der_integer(&record->p, params->content, params->length, &position) ||
        !bignum_from_der_integer(&record->g, params->content, params->length, &position))
        return 12;
    // q is optional and stays 0 when the parameters end after g. Fields behind q are left unread,
    // which is why no exact end is demanded here.
    if (position < params->length && !bignum_from_der_integer(&record->q, params->content, params->length, &position))
        return 12;
    if (!readDerIntegers(key, keyLength, {last}, true) || !groupFits(&record->p)) return 12;
    return 0;
}

}  // namespace

int dsa_public_from_der(dsa_key** out, const asn1_element* params, const uint8_t* key, size_t keyLength) {
    *out = nullptr;
    auto* record = newRecord<dsa_key>();
    if (!record) return 2;
    record->kind = kDsaPublicKind;
    const int rc = readDsaParts(record, params, key, keyLength, &record->y);
    if (rc) {
        dsa_key_free(record);
        return rc;
    }
    *out = record;
    return 0;
}

int dsa_private_from_pkcs8(dsa_key** out, uint32_t algorithmId, const asn1_element* params, const uint8_t* key,
                           size_t keyLength) {
    *out = nullptr;
    if (algorithmId != 17) return 8;
    auto* record = newRecord<dsa_key>();
    if (!record) return 2;
    record->kind = kDsaPrivateKind;
    int rc = readDsaParts(record, params, key, keyLength, &record->x);
    // Runs only after the parts were accepted, so p is at least 2. With p = 23, g = 2 and x = 5, y
    // is 32 mod 23 = 9.
    if (!rc && bignum_modexp(&record->y, &record->g, &record->x, &record->p, 0)) rc = 12;
    if (rc) {
        dsa_key_free(record);
        return rc;
    }
    *out = record;
    return 0;
}

int elgamal_public_from_der(elgamal_key** out, const asn1_element* params, const uint8_t* key, size_t keyLength) {
    *out = nullptr;
    auto* record = newRecord<elgamal_key>();
    if (!record) return 2;
    record->kind = kElgamalPublicKind;
    const int rc = readElgamalParts(record, params, key, keyLength, &record->y);
    if (rc) {
        elgamal_key_free(record);
        return rc;
    }
    *out = record;
    return 0;
}

int elgamal_private_from_pkcs8(elgamal_key** out, const asn1_element* params, const uint8_t* key, size_t keyLength) {
    *out = nullptr;
    auto* record = newRecord<elgamal_key>();
    if (!record) return 2;
    record->kind = kElgamalPrivateKind;
    int rc = readElgamalParts(record, params, key, keyLength, &record->x);
    // y is filled in so that elgamal_derive_public can simply copy it.
    if (!rc && bignum_modexp(&record->y, &record->g, &record->x, &record->p, 0)) rc = 12;
    if (rc) {
        elgamal_key_free(record);
        return rc;
    }
    *out = record;
    return 0;
}

int rsa_derive_public(rsa_public_key** out, const rsa_private_key* key) {
    *out = nullptr;
    auto* record = newRecord<rsa_public_key>();
    if (!record) return 2;
    // Only n and e are copied, so the new record shares no numbers with the private one and either
    // may be freed first.
    if (bignum_copy(&record->n, &key->n) || bignum_copy(&record->e, &key->e)) {
        rsa_public_key_free(record);
        return 2;
    }
    record->bits = key->bits;
    *out = record;
    return 0;
}

int dsa_derive_public(dsa_key** out, dsa_key* key) {
    *out = nullptr;
    if (!key || key->kind != kDsaPrivateKind) return 8;
    // A missing y is computed into the caller's own record, which is why key is not const; later
    // calls then find it there.
    if (isZero(&key->y) && bignum_modexp(&key->y, &key->g, &key->x, &key->p, 0)) return 8;
    auto* record = newRecord<dsa_key>();
    if (!record) return 2;
    record->kind = kDsaPublicKind;
    // x is left out and stays 0 in the public record.
    if (bignum_copy(&record->p, &key->p) || bignum_copy(&record->g, &key->g) || bignum_copy(&record->q, &key->q) ||
        bignum_copy(&record->y, &key->y)) {
        dsa_key_free(record);
        return 2;
    }
    *out = record;
    return 0;
}

// Returns null for a wrong kind as well as for failed memory. Unlike the DSA version it copies y
// as it stands, even when it is 0.
elgamal_key* elgamal_derive_public(const elgamal_key* key) {
    if (!key || key->kind != kElgamalPrivateKind) return nullptr;
    auto* record = newRecord<elgamal_key>();
    if (!record) return nullptr;
    record->kind = kElgamalPublicKind;
    if (bignum_copy(&record->p, &key->p) || bignum_copy(&record->g, &key->g) || bignum_copy(&record->y, &key->y) ||
        bignum_copy(&record->q, &key->q)) {
        elgamal_key_free(record);
        return nullptr;
    }
    return record;
}
