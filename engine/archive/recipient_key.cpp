/*
 * Turns recipient key data into a public key object and, for OpenPGP data, its key id.
 * loadRecipientKey picks the decoder by type, and the result lands in a record that releases the
 * key itself.
 */
#include "engine/archive/recipient_key.h"

#include "engine/archive/tva_result.h"
#include "engine/crypto/asn1/oid_table.h"
#include "engine/crypto/pgp/pgp_keys.h"
#include "engine/crypto/pgp/pgp_packet.h"
#include "engine/crypto/x509/x509.h"

namespace {

// The public-key packet body inside OpenPGP key data: the first packet of
// tag 6, or the data itself when it is no packet sequence.
void publicKeyBody(const uint8_t* data, int32_t length, const uint8_t** body, int32_t* bodyLength) {
    int32_t offset = 0;
    uint8_t tag = 0;
    const uint8_t* candidate = nullptr;
    int32_t candidateLength = 0;
    // Packets of other tags are skipped. A parse error ends the loop, and the whole input is then
    // taken as a bare key body. The result points into data, which must outlive it.
    while (offset < length &&
           pgp_next_packet_in_sequence(&tag, &candidate, &candidateLength, data, length, &offset) == pgpOk) {
        if (tag == pgpTagPublicKey) {
            *body = candidate;
            *bodyLength = candidateLength;
            return;
        }
    }
    *body = data;
    *bodyLength = length;
}

// An X.509 certificate's public key; its key id stays zero.
int loadCertificateKey(RecipientKey& recipient, const uint8_t* data, int32_t length) {
    x509_certificate certificate;
    x509_certificate_init(&certificate);
    int rc = x509_decode_certificate(&certificate, data, static_cast<size_t>(length), nullptr, nullptr);
    if (rc == 0) {
        const x509_spki& spki = certificate.tbs.spki;
        // A key algorithm the table does not list has no entry, hence the null test before the id
        // is read.
        uint32_t algorithm = spki.algorithm.entry ? spki.algorithm.entry->algorithm.public_key_id : kOidNoAlgorithm;
        rc = pka_create_public(&recipient.key, algorithm, &spki.algorithm.params, spki.key.content,
                               static_cast<int32_t>(spki.key.length));
    }
    // Runs after a failed decode too, so no path leaves the certificate's parts behind.
    x509_certificate_free(&certificate);
    return rc;
}

int loadOpenPgpKey(RecipientKey& recipient, const uint8_t* data, int32_t length) {
    const uint8_t* body = nullptr;
    int32_t bodyLength = 0;
    publicKeyBody(data, length, &body, &bodyLength);
    if (int rc = pgp_load_public_key(&recipient.key, body, bodyLength)) return rc;
    // The id must come from the same body the key was loaded from.
    return pgp_public_key_id(body, bodyLength, recipient.keyId);
}

}  // namespace

int loadRecipientKey(RecipientKey& recipient, const uint8_t* data, int32_t length, uint32_t type) {
    switch (type) {
        case 0:
            // Any certificate failure leads to the OpenPGP attempt, whose error is the one
            // returned. The key is released and nulled first so that the second loader starts with
            // an empty record.
            if (loadCertificateKey(recipient, data, length) == 0) return 0;
            pka_release(recipient.key);
            recipient.key = nullptr;
            return loadOpenPgpKey(recipient, data, length);
        case 1:
            return loadCertificateKey(recipient, data, length);
        case 2:
            return loadOpenPgpKey(recipient, data, length);
        default:
            return TVA_BAD_STATE;
    }
}
