/*
 * Turns an algorithm id and raw key material into a cPKA object. familyOf picks the key family, a
 * reader from the record code parses the numbers, and adopt hands the finished record to a new
 * object. The overloads that take a decoded SubjectPublicKeyInfo or PrivateKeyInfo extract the id,
 * parameters and key area and forward to the others. *out is cleared at the start and set again
 * only by adopt, so it stays null on failure.
 */
#include <new>

#include "engine/crypto/asn1/oid_table.h"
#include "engine/crypto/pka/pka.h"

namespace {

enum class Family { rsa, dsa, elgamal, none };

// The three RSA ids lead to the same object types; adopt stores the exact id on the object, so the
// distinction is not lost. Ids that match no case end as 33 in the callers.
Family familyOf(uint32_t algorithm) {
    switch (algorithm) {
        case pkaRsa:
        case pkaRsaEncryptOnly:
        case pkaRsaSignOnly:
            return Family::rsa;
        case pkaDsa:
            return Family::dsa;
        case pkaElgamalEncryptOnly:
        case pkaElgamal:
            return Family::elgamal;
        default:
            return Family::none;
    }
}

// Wraps a record in its object; the record is released when no object can be made.
template <typename Object, typename Record>
int adopt(cPKA** out, Record* record, void (*release)(Record*), uint32_t algorithm) {
    auto* object = new (std::nothrow) Object(record);
    if (!object) {
        // The record came from secure memory and holds key numbers, so it must go through its own
        // release function. After success this function no longer frees it.
        release(record);
        return 31;
    }
    object->algorithm = algorithm;
    *out = object;
    return 0;
}

uint32_t publicKeyIdOf(const asn1_algorithm_id& algorithm) {
    // An algorithm without a table entry has no id to read and is passed on as 0.
    return algorithm.entry ? algorithm.entry->algorithm.public_key_id : 0;
}

// A length that does not fit becomes -1, which areaLength then turns into 0. The reader thus sees
// an empty area and not a truncated length.
int32_t contentLength(const asn1_element& element) {
    return element.length > INT32_MAX ? -1 : static_cast<int32_t>(element.length);
}

// Negative lengths must not reach size_t unchanged: -1 would become the largest possible size.
size_t areaLength(int32_t length) { return length > 0 ? static_cast<size_t>(length) : 0; }

}  // namespace

int pka_create_public_from_mpis(cPKA** out, uint32_t algorithm, const uint8_t* data, int32_t length) {
    *out = nullptr;
    const size_t size = areaLength(length);
    switch (familyOf(algorithm)) {
        case Family::rsa: {
            rsa_public_key* record = nullptr;
            const int rc = rsa_public_from_mpis(&record, data, size);
            // The reader's code 2 means no memory and becomes 31; its other failures are reported
            // as 29.
            if (rc) return rc == 2 ? 31 : 29;
            return adopt<cPublicRSA>(out, record, rsa_public_key_free, algorithm);
        }
        case Family::dsa: {
            dsa_key* record = dsa_public_from_mpis(data, size);
            // The DSA and ElGamal MPI readers return null both for bad numbers and for failed
            // allocation, so 29 covers the two cases here.
            return record ? adopt<cPublicDSA>(out, record, dsa_key_free, algorithm) : 29;
        }
        case Family::elgamal: {
            elgamal_key* record = elgamal_public_from_mpis(data, size);
            return record ? adopt<cPublicElgamal>(out, record, elgamal_key_free, algorithm) : 29;
        }
        case Family::none:
            break;
    }
    return 33;
}

int pka_create_private_from_mpis(cPKA** out, uint32_t algorithm, const uint8_t* publicMpis, int32_t publicLength,
                                 const uint8_t* secretMpis, int32_t secretLength) {
    *out = nullptr;
    const size_t publicSize = areaLength(publicLength);
    const size_t secretSize = areaLength(secretLength);
    switch (familyOf(algorithm)) {
        case Family::rsa: {
            rsa_private_key* record = nullptr;
            // The public and secret MPIs are two separate areas, each read from its own start.
            const int rc = rsa_private_from_mpis(&record, publicMpis, publicSize, secretMpis, secretSize);
            if (rc) return rc == 2 ? 31 : 29;
            return adopt<cPrivateRSA>(out, record, rsa_private_key_free, algorithm);
        }
        case Family::dsa: {
            dsa_key* record = dsa_private_from_mpis(publicMpis, publicSize, secretMpis, secretSize);
            return record ? adopt<cPrivateDSA>(out, record, dsa_key_free, algorithm) : 29;
        }
        case Family::elgamal: {
            elgamal_key* record = elgamal_private_from_mpis(publicMpis, publicSize, secretMpis, secretSize);
            return record ? adopt<cPrivateElgamal>(out, record, elgamal_key_free, algorithm) : 29;
        }
        case Family::none:
            break;
    }
    return 33;
}

int pka_create_public(cPKA** out, uint32_t algorithm, const asn1_element* params, const uint8_t* key,
                      int32_t keyLength) {
    *out = nullptr;
    const size_t size = areaLength(keyLength);
    switch (familyOf(algorithm)) {
        case Family::rsa: {
            rsa_public_key* record = nullptr;
            // RSA and DSA failures all become 12 here, including the reader's no-memory code 2.
            // ElGamal below returns the reader's code as it is, for example 11 for parameters that
            // are not a SEQUENCE.
            if (rsa_public_from_der(&record, key, size)) return 12;
            return adopt<cPublicRSA>(out, record, rsa_public_key_free, algorithm);
        }
        case Family::dsa: {
            dsa_key* record = nullptr;
            if (dsa_public_from_der(&record, params, key, size)) return 12;
            return adopt<cPublicDSA>(out, record, dsa_key_free, algorithm);
        }
        case Family::elgamal: {
            elgamal_key* record = nullptr;
            const int rc = elgamal_public_from_der(&record, params, key, size);
            if (rc) return rc;
            return adopt<cPublicElgamal>(out, record, elgamal_key_free, algorithm);
        }
        case Family::none:
            break;
    }
    return 33;
}

int pka_create_private(cPKA** out, uint32_t algorithm, const asn1_element* params, const uint8_t* key,
                       int32_t keyLength) {
    *out = nullptr;
    const size_t size = areaLength(keyLength);
    switch (familyOf(algorithm)) {
        case Family::rsa: {
            rsa_private_key* record = nullptr;
            // The id is passed along because the reader accepts only 1 to 3; its refusal, like its
            // other failures, comes back as 12.
            if (rsa_private_from_pkcs8(&record, algorithm, key, size)) return 12;
            return adopt<cPrivateRSA>(out, record, rsa_private_key_free, algorithm);
        }
        case Family::dsa: {
            dsa_key* record = nullptr;
            // Unlike RSA, the code passes through, so a caller can tell absent DSA parameters (16)
            // from malformed numbers (12).
            const int rc = dsa_private_from_pkcs8(&record, algorithm, params, key, size);
            if (rc) return rc;
            return adopt<cPrivateDSA>(out, record, dsa_key_free, algorithm);
        }
        case Family::elgamal: {
            elgamal_key* record = nullptr;
            const int rc = elgamal_private_from_pkcs8(&record, params, key, size);
            if (rc) return rc;
            return adopt<cPrivateElgamal>(out, record, elgamal_key_free, algorithm);
        }
        case Family::none:
            break;
    }
    return 33;
}

int pka_create_public(cPKA** out, const x509_spki* spki) {
    *out = nullptr;
    if (!spki) return 30;
    // The parameters are passed by address, so spki must stay alive until the call returns.
    return pka_create_public(out, publicKeyIdOf(spki->algorithm), &spki->algorithm.params, spki->key.content,
                             contentLength(spki->key));
}

int pka_create_private(cPKA** out, const pkcs8_private_key_info* info) {
    *out = nullptr;
    if (!info) return 30;
    return pka_create_private(out, publicKeyIdOf(info->algorithm), &info->algorithm.params, info->private_key.content,
                              contentLength(info->private_key));
}
