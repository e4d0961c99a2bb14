/*
 * Collects a private key, its attributes and a certificate from a PFX by asking pkcs12_walk_pfx
 * for one decrypted item after another until it reports that none is left. Each item is first
 * tried as a PrivateKeyInfo and otherwise searched for a certificate as a list of SafeBags. A
 * separate lookup finds the localKeyId value in an attribute SET. Both the bag search and that
 * lookup identify objects by comparing decoded OIDs with null-terminated name paths.
 */
#include "engine/crypto/asn1/oid_table.h"
#include "engine/crypto/base/password.h"
#include "engine/crypto/pkcs12/pkcs12.h"
#include "engine/crypto/pkcs12/pkcs12_internal.h"
#include "engine/crypto/x509/x509.h"

namespace {

// Every item costs a walk over the whole file; real files hold two or three.
constexpr size_t kMaxItems = 256;

const char* const kCertBag[] = {"pkcs", "12", "bagType", "CertBag", nullptr};
const char* const kX509Certificate[] = {"pkcs", "9", "certTypes", "x509Certificate", nullptr};
const char* const kLocalKeyId[] = {"pkcs", "9", "localKeyId", nullptr};

// On a match, rest and left describe what follows the OID, which is where callers go on parsing.
// The decoded OID is freed whether it matched or not.
bool oidIs(const uint8_t* data, size_t length, const char* const* names, const uint8_t** rest, size_t* left) {
    asn1_oid oid;
    asn1_pair_init(&oid);
    const bool match =
        asn1_decode_oid(&oid, data, length, rest, left) == 0 && oid_path_matches(oid.text, names, 0) == 0;
    asn1_element_free(&oid);
    return match;
}

// The DER certificate of a CertBag SafeBag: SEQUENCE { CertBag, [0] SEQUENCE {
// x509Certificate, [0] OCTET STRING } }.
bool certificateOfBag(const asn1_element& bag, asn1_element* certificate) {
    const uint8_t* cursor = nullptr;
    size_t left = 0;
    if (!oidIs(bag.content, bag.length, kCertBag, &cursor, &left)) return false;
    asn1_element value;
    asn1_element certBag;
    // The -1 lets any tag through the parser, so the context tag [0], 0xA0, is checked by hand.
    if (asn1_parse_element(&value, cursor, left, nullptr, nullptr, -1) != 0 || value.tag != 0xA0) return false;
    if (asn1_parse_element(&certBag, value.content, value.length, nullptr, nullptr, 16) != 0) return false;
    if (!oidIs(certBag.content, certBag.length, kX509Certificate, &cursor, &left)) return false;
    asn1_element wrapper;
    if (asn1_parse_element(&wrapper, cursor, left, nullptr, nullptr, -1) != 0 || wrapper.tag != 0xA0) return false;
    return asn1_parse_element(certificate, wrapper.content, wrapper.length, nullptr, nullptr, -1) == 0 &&
           certificate->tag == 0x04;
}

// The first X.509 certificate among the SafeBags of a decrypted SafeContents.
bool findCertificate(const cSecureBytes& item, cSecureBytes* certificate) {
    asn1_element sequence;
    if (asn1_parse_element(&sequence, item.data(), static_cast<size_t>(item.length()), nullptr, nullptr, 16) != 0)
        return false;
    const uint8_t* cursor = sequence.content;
    size_t left = sequence.length;
    while (left > 0) {
        asn1_element bag;
        // Parsing moves cursor and left past the bag, which is what brings the loop to its end; a
        // malformed bag ends the search.
        if (asn1_parse_element(&bag, cursor, left, &cursor, &left, 16) != 0) return false;
        asn1_element der;
        // Bags of other kinds are passed over, but the first X.509 bag decides: if it is empty or
        // cannot be copied, later ones are not tried.
        if (certificateOfBag(bag, &der))
            return der.length > 0 && certificate->assign(der.content, static_cast<int32_t>(der.length)) != nullptr;
    }
    return false;
}

// Copies the element with its tag and length octets, unlike the certificate above, whose OCTET
// STRING wrapper is left off.
bool copyElement(const asn1_element& element, cSecureBytes* out) {
    return out->assign(element.start, static_cast<int32_t>(element.total)) != nullptr;
}

}  // namespace

int pkcs12_extract_key(const uint8_t* pfx, size_t length, cSecureBytes* keyAttributes, cPassword* password,
                       cSecureBytes* privateKey, cSecureBytes* certificate) {
    if (password) password->bmpPassword();  // a failure leaves the form empty, reported where it is needed
    bool keyFound = false;
    bool certificateFound = false;
    int rc = pkcs12NotFound;
    for (size_t index = 0;; ++index) {
        if (index == kMaxItems) return pkcs12BadStructure;
        cSecureBytes item;
        cSecureBytes attributes;
        // The walk returns the first item at or after index, so an element without an item makes
        // the next item come up twice: if element 0 has none, indexes 0 and 1 both give the item
        // of element 1. Handling an item again must therefore stay harmless.
        rc = pkcs12_walk_pfx(pfx, length, index, password, &item, &attributes);
        if (rc) break;
        if (attributes.length() > 0 && keyAttributes) {
            asn1_element set;
            if (asn1_parse_element(&set, attributes.data(), static_cast<size_t>(attributes.length()), nullptr, nullptr,
                                   -1) == 0 &&
                !copyElement(set, keyAttributes))
                return pkcs12NoMemory;
        }
        pkcs8_private_key_info info;
        pkcs8_private_key_info_init(&info);
        // Whether the item decodes is the test for a key; nothing else tells the two kinds of item
        // apart here.
        const bool isKey =
            item.length() > 0 && pkcs8_decode_private_key_info(&info, item.data(), static_cast<size_t>(item.length()),
                                                               nullptr, nullptr) == 0;
        if (isKey) {
            // The failure is kept in rc instead of returned at once, so that info is freed first.
            if (privateKey && !copyElement(info.outer, privateKey)) rc = pkcs12NoMemory;
            keyFound = true;
        } else if (certificate && !certificateFound && item.length() > 0) {
            certificateFound = findCertificate(item, certificate);
        }
        pkcs8_private_key_info_free(&info);
        if (rc) return rc;
    }
    // Running out of items is the normal end. Another code, such as a wrong password, is returned
    // even if outputs were already filled by earlier items.
    if (rc != pkcs12NotFound) return rc;
    const bool keyDone = keyFound || !privateKey;
    const bool certificateDone = certificateFound || !certificate;
    return keyDone && certificateDone ? 0 : pkcs12NotFound;
}

int pkcs9_local_key_id(const asn1_element* attributes, asn1_element* value) {
    asn1_element_init(value);
    if (attributes->length > 0 && !attributes->content) return pkcs12WrongBag;
    const uint8_t* cursor = attributes->content;
    size_t left = attributes->length;
    while (left > 0) {
        asn1_element attribute;
        int rc = asn1_parse_element(&attribute, cursor, left, &cursor, &left, -1);
        if (rc) return rc;
        if (attribute.tag != 0x30) continue;
        const uint8_t* rest = nullptr;
        size_t restLength = 0;
        if (!oidIs(attribute.content, attribute.length, kLocalKeyId, &rest, &restLength)) continue;
        asn1_element values;
        if ((rc = asn1_parse_element(&values, rest, restLength, nullptr, nullptr, -1)) != 0) return rc;
        if (values.tag != 0x31) return pkcs12BadStructure;
        // An attribute with an empty value SET counts as absent: value stays zeroed and the result
        // is 0.
        if (values.length == 0) return 0;
        return asn1_parse_element(value, values.content, values.length, nullptr, nullptr, -1);
    }
    return 0;
}
