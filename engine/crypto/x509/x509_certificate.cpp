/*
 * Decodes X.509 certificates into records whose elements point into the caller's DER buffer, then
 * answers lookups on them. x509_decode_certificate reads the signed part through x509_decode_tbs,
 * which calls the version, name, validity and key decoders in the order the standard lays the
 * fields out, each one advancing a shared cursor. The extensions stay undecoded until
 * x509_find_extension scans them. The buffer must therefore outlive the record and any value
 * returned from it. Decoding checks structure only and verifies no signature.
 */
#include <cstring>

#include "engine/crypto/hashes/hash_registry.h"
#include "engine/crypto/x509/x509.h"

namespace {

constexpr const char* kSubjectKeyIdentifier = "2.5.29.14";
constexpr uint32_t kKeyIdLength = 20;
constexpr uint32_t kSha1Length = 20;

// Implicitly tagged BIT STRING: the first content octet is the unused-bits count.
int takeImplicitBitString(asn1_element* out, const asn1_element& element) {
    if (element.length == 0) return 8;
    *out = element;
    // Content 03 A0 gives 3 unused bits and the single data byte A0. The empty case is refused
    // above because this octet has to exist.
    out->unused_bits = element.content[0];
    out->content += 1;
    out->length -= 1;
    return 0;
}

// The optional [0] version; leaves cursor on the next element.
int decodeVersion(x509_tbs* tbs, const uint8_t** cursor, size_t* left) {
    // Version 1 is the default and is normally left out of the encoding.
    tbs->outer.unused_bits = 1;
    asn1_element first;
    const uint8_t* after = nullptr;
    size_t afterLength = 0;
    int rc = asn1_parse_element(&first, *cursor, *left, &after, &afterLength, -1);
    if (rc) return rc;
    // Without a context tag this element is already the serial number, so the cursor is left alone
    // for the caller to read it again.
    if (!asn1_is_context(&first)) return 0;
    if (asn1_context_number(&first) != 0) return 8;
    asn1_element version;
    size_t trailing = 0;
    rc = asn1_decode_integer(&version, first.content, first.length, nullptr, &trailing);
    // The encoded value is one less than the version: A0 03 02 01 02 holds 2 and is stored as 3.
    // Values above 2 are refused.
    if (rc || trailing != 0 || version.length != 1 || version.content[0] > 2) return 8;
    tbs->outer.unused_bits = static_cast<uint8_t>(version.content[0] + 1);
    *cursor = after;
    *left = afterLength;
    return 0;
}

int decodeTrailer(x509_tbs* tbs, const uint8_t* cursor, size_t left) {
    while (left > 0) {
        asn1_element element;
        int rc = asn1_parse_element(&element, cursor, left, &cursor, &left, -1);
        if (rc) return rc;
        if (!asn1_is_context(&element)) return 8;
        switch (asn1_context_number(&element)) {
            case 1:
                rc = takeImplicitBitString(&tbs->issuer_unique_id, element);
                break;
            case 2:
                rc = takeImplicitBitString(&tbs->subject_unique_id, element);
                break;
            case 3: {
                size_t trailing = 0;
                // The [3] tag is explicit and wraps a complete SEQUENCE, hence the second parse;
                // [1] and [2] are implicit and replace the BIT STRING tag itself.
                rc = asn1_parse_element(&tbs->extensions, element.content, element.length, nullptr, &trailing, -1);
                if (rc == 0 && trailing != 0) rc = 10;
                break;
            }
            default:
                rc = 8;
        }
        if (rc) return rc;
    }
    return 0;
}

}  // namespace

void x509_spki_init(x509_spki* spki) {
    asn1_element_init(&spki->outer);
    asn1_algorithm_id_init(&spki->algorithm);
    asn1_element_init(&spki->key);
}

void x509_spki_free(x509_spki* spki) { asn1_algorithm_id_free(&spki->algorithm); }

// Must run before decoding. A decode that fails part way leaves later fields zeroed, and
// x509_certificate_free visits them all the same.
void x509_certificate_init(x509_certificate* certificate) { std::memset(certificate, 0, sizeof(*certificate)); }

// Only the algorithm identifiers and the names are released here; the remaining elements are views
// into the input.
void x509_certificate_free(x509_certificate* certificate) {
    x509_tbs& tbs = certificate->tbs;
    asn1_algorithm_id_free(&tbs.signature);
    x509_name_free(&tbs.issuer);
    x509_name_free(&tbs.subject);
    x509_spki_free(&tbs.spki);
    asn1_algorithm_id_free(&certificate->signature_algorithm);
}

int x509_decode_validity(x509_validity* validity, const uint8_t* data, size_t length, const uint8_t** next,
                         size_t* remaining) {
    asn1_element element;
    int rc = asn1_parse_element(&element, data, length, next, remaining, -1);
    if (rc) return rc;
    // Compares only the tag number in the low five bits: 0x30 & 0x1F is 16, a SEQUENCE.
    if ((element.tag & 0x1F) != 16) return 12;
    validity->element = element;
    const uint8_t* cursor = element.content;
    size_t left = element.length;
    rc = asn1_decode_time(&validity->not_before, cursor, left, &cursor, &left);
    if (rc == 0) rc = asn1_decode_time(&validity->not_after, cursor, left, &cursor, &left);
    if (rc == 0 && left != 0) rc = 10;
    return rc;
}

int x509_decode_spki(x509_spki* spki, const uint8_t* data, size_t length, const uint8_t** next, size_t* remaining) {
    int rc = asn1_parse_element(&spki->outer, data, length, next, remaining, 16);
    if (rc) return rc;
    const uint8_t* cursor = spki->outer.content;
    size_t left = spki->outer.length;
    rc = asn1_decode_algorithm_id(&spki->algorithm, cursor, left, &cursor, &left);
    if (rc == 0) rc = asn1_decode_bit_string(&spki->key, cursor, left, &cursor, &left);
    if (rc == 0 && left != 0) rc = 10;
    return rc;
}

int x509_decode_tbs(x509_tbs* tbs, const uint8_t* data, size_t length, const uint8_t** next, size_t* remaining) {
    int rc = asn1_parse_element(&tbs->outer, data, length, next, remaining, -1);
    if (rc) return rc;
    const uint8_t* cursor = tbs->outer.content;
    size_t left = tbs->outer.length;
    // These three are optional, so they are reset in case decodeTrailer never meets them.
    // x509_find_extension depends on this to report 17 for a certificate without extensions.
    asn1_element_init(&tbs->issuer_unique_id);
    asn1_element_init(&tbs->subject_unique_id);
    asn1_element_init(&tbs->extensions);
    // Has to follow the parse of the outer element, because the version is kept in that element's
    // unused_bits.
    if ((rc = decodeVersion(tbs, &cursor, &left)) != 0) return rc;
    if ((rc = asn1_decode_integer(&tbs->serial, cursor, left, &cursor, &left)) != 0) return rc;
    if ((rc = asn1_decode_algorithm_id(&tbs->signature, cursor, left, &cursor, &left)) != 0) return rc;
    if ((rc = x509_decode_name(&tbs->issuer, cursor, left, &cursor, &left)) != 0) return rc;
    if ((rc = x509_decode_validity(&tbs->validity, cursor, left, &cursor, &left)) != 0) return rc;
    if ((rc = x509_decode_name(&tbs->subject, cursor, left, &cursor, &left)) != 0) return rc;
    if ((rc = x509_decode_spki(&tbs->spki, cursor, left, &cursor, &left)) != 0) return rc;
    return decodeTrailer(tbs, cursor, left);
}

int x509_decode_certificate(x509_certificate* certificate, const uint8_t* data, size_t length, const uint8_t** next,
                            size_t* remaining) {
    int rc = asn1_parse_element(&certificate->outer, data, length, next, remaining, -1);
    if (rc) return rc;
    const uint8_t* cursor = certificate->outer.content;
    size_t left = certificate->outer.length;
    if ((rc = x509_decode_tbs(&certificate->tbs, cursor, left, &cursor, &left)) != 0) return rc;
    if ((rc = asn1_decode_algorithm_id(&certificate->signature_algorithm, cursor, left, &cursor, &left)) != 0)
        return rc;
    if ((rc = asn1_decode_bit_string(&certificate->signature_value, cursor, left, &cursor, &left)) != 0) return rc;
    return left == 0 ? 0 : 10;
}

// The first extension with a matching OID wins. The outputs are written only on success, and value
// points into the certificate's buffer.
int x509_find_extension(const asn1_element* extensions, const char* oid, int* critical, const uint8_t** value,
                        uint32_t* value_length) {
    if (!extensions->content || extensions->length == 0) return 17;
    const uint8_t* cursor = extensions->content;
    size_t left = extensions->length;
    while (left > 0) {
        asn1_element extension;
        int rc = asn1_parse_element(&extension, cursor, left, &cursor, &left, 16);
        if (rc) return rc;
        asn1_oid id;
        asn1_pair_init(&id);
        const uint8_t* inner = nullptr;
        size_t innerLeft = 0;
        // An OID that cannot be decoded counts as no match, so that extension is passed over
        // instead of failing the search.
        const bool matches = asn1_decode_oid(&id, extension.content, extension.length, &inner, &innerLeft) == 0 &&
                             std::strcmp(id.text, oid) == 0;
        asn1_element_free(&id);
        if (!matches) continue;
        asn1_element element;
        rc = asn1_parse_element(&element, inner, innerLeft, &inner, &innerLeft, -1);
        if (rc) return rc;
        int isCritical = 0;
        // The critical flag is a BOOLEAN that is omitted when false. If it is present, the value
        // is the element after it, so element is parsed again.
        if (element.tag == 0x01) {
            isCritical = element.length > 0 && element.content[0] != 0;
            rc = asn1_parse_element(&element, inner, innerLeft, &inner, &innerLeft, -1);
            if (rc) return rc;
        }
        if (element.tag != 0x04) return 12;
        if (critical) *critical = isCritical;
        *value = element.content;
        *value_length = element.length;
        return 0;
    }
    return 17;
}

int x509_subject_key_id(const x509_certificate* certificate, const uint8_t** key_id, uint32_t* length) {
    const uint8_t* value = nullptr;
    uint32_t valueLength = 0;
    int rc = x509_find_extension(&certificate->tbs.extensions, kSubjectKeyIdentifier, nullptr, &value, &valueLength);
    if (rc) return rc;
    // The value is normally an OCTET STRING of its own: 04 14 and 20 bytes, 22 in all, of which
    // the first two are dropped. A bare 20-byte value is accepted as well, and any other length
    // gives 8.
    if (valueLength == kKeyIdLength + 2 && value[0] == 0x04 && value[1] == kKeyIdLength) {
        value += 2;
        valueLength = kKeyIdLength;
    }
    if (valueLength != kKeyIdLength) return 8;
    *key_id = value;
    *length = valueLength;
    return 0;
}

int x509_spki_sha1(const x509_certificate* certificate, uint8_t* digest, uint32_t* capacity) {
    // A null digest works as a size query whatever the capacity says.
    if (*capacity < kSha1Length || !digest) {
        *capacity = kSha1Length;
        return 1;
    }
    const asn1_element& spki = certificate->tbs.spki.outer;
    // A null start means that no public key was decoded into this record.
    if (!spki.start) return 12;
    // The hash covers the tag, length and algorithm as well as the key, so it differs from an
    // identifier computed over the key bits alone.
    return hash_compute(hashIdSHA1, digest, spki.start, spki.total) == hashOk ? 0 : 7;
}
