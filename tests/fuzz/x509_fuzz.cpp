// X.509 certificates: the decoder, then everything the engine asks of a
// decoded certificate (extensions, key identifiers, the public key).
#include <cstddef>
#include <cstdint>

#include "engine/crypto/asn1/oid_table.h"
#include "engine/crypto/pka/pka.h"
#include "engine/crypto/x509/x509.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    x509_certificate certificate;
    x509_certificate_init(&certificate);
    if (x509_decode_certificate(&certificate, data, size, nullptr, nullptr) == 0) {
        const uint8_t* keyId = nullptr;
        uint32_t keyIdLength = 0;
        // The results of these queries are ignored: the target only needs them to return, and the
        // outputs start out as null and zero.
        x509_subject_key_id(&certificate, &keyId, &keyIdLength);
        int critical = 0;
        const uint8_t* value = nullptr;
        uint32_t valueLength = 0;
        x509_find_extension(&certificate.tbs.extensions, "2.5.29.19", &critical, &value, &valueLength);
        uint8_t digest[20];
        // Passed by pointer along with the buffer; a SHA-1 digest fills exactly these 20 bytes.
        uint32_t capacity = sizeof digest;
        x509_spki_sha1(&certificate, digest, &capacity);

        const x509_spki& spki = certificate.tbs.spki;
        // The algorithm id can only be read through a non-null entry, and an entry that names no
        // public-key algorithm has no key to build.
        if (spki.algorithm.entry && spki.algorithm.entry->algorithm.public_key_id != kOidNoAlgorithm) {
            cPKA* key = nullptr;
            if (pka_create_public(&key, spki.algorithm.entry->algorithm.public_key_id, &spki.algorithm.params,
                                  spki.key.content, static_cast<int32_t>(spki.key.length)) == 0)
                pka_release(key);
        }
    }
    // Runs for a failed decode too, so the certificate must be initialised before decoding. The
    // spki reference above points into it and ends with its block.
    x509_certificate_free(&certificate);
    return 0;
}
