/*
 * Maps dotted OID text to constant entries held in a tree of arrays. The root table holds long arc
 * prefixes, and a branch entry points to a child array whose arcs continue where its own stops.
 * oid_table_lookup and oid_path_matches both walk down from the root through matchArc, passing on
 * the text left after each matched arc; the first returns the entry reached, the second compares
 * names on the way. Child counts are written by hand in the parent row and must change with the
 * array.
 */
#include "engine/crypto/asn1/oid_table.h"

#include <cstring>

namespace {

// One table serves the "collective" arc below fourteen X.500 attribute types.
const oid_entry kCollective[] = {
    {nullptr, 0, "1", "(c)", "collective", {0xFF, 0xFF, 0xFF, 0xFF}},
};

// Reached from the root arc 1.2.840.10040.4, so 1.2.840.10040.4.3 leaves "3" to match here. Arc 2
// has no row, and looking it up gives null.
const oid_entry kTop_1_2_840_10040_4[] = {
    {nullptr, 0, "1", "id-dsa", "DSA signature key", {0xFF, 0xFF, 0x11, 0xFF}},
    {nullptr, 0, "3", "id-dsa-with-sha1", "DSA signature algorithm", {0x02, 0xFF, 0x11, 0xFF}},
};

// Arc "1" stands before "10" to "14" without catching them, because matchArc wants a dot or the
// end after an arc. For 1.2.840.113549.1.1.11 the first row is passed over, since another 1
// follows, and the scan goes on to sha256WithRSAEncryption.
const oid_entry kTop_1_2_840_113549_1_1[] = {
    {nullptr, 0, "1", "rsaEncryption", nullptr, {0xFF, 0xFF, 0x01, 0xFF}},
    {nullptr, 0, "2", "md2WithRSAEncryption", nullptr, {0x05, 0xFF, 0x01, 0xFF}},
    {nullptr, 0, "3", "md4WithRSAEncryption", nullptr, {0x07, 0xFF, 0x01, 0xFF}},
    {nullptr, 0, "4", "md5WithRSAEncryption", nullptr, {0x01, 0xFF, 0x01, 0xFF}},
    {nullptr, 0, "5", "sha1WithRSAEncryption", nullptr, {0x02, 0xFF, 0x01, 0xFF}},
    {nullptr, 0, "6", "rsaOAEPEncryptionSET", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "7", "id-RSAES-OAEP", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "8", "id-mgf1", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "9", "id-pSpecified", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "10", "id-RSASSA-PSS", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "11", "sha256WithRSAEncryption", nullptr, {0x08, 0xFF, 0x01, 0xFF}},
    {nullptr, 0, "12", "sha384WithRSAEncryption", nullptr, {0x09, 0xFF, 0x01, 0xFF}},
    {nullptr, 0, "13", "sha512WithRSAEncryption", nullptr, {0x0A, 0xFF, 0x01, 0xFF}},
    {nullptr, 0, "14", "sha224WithRSAEncryption", nullptr, {0x0B, 0xFF, 0x01, 0xFF}},
};

// The name hmacSHA1 also occurs below 1.2.840.113549.2. The two are told apart by their path: here
// it is pkcs, 2, hmacSHA1, there digestAlgorithms, hmacSHA1.
const oid_entry kTop_1_2_840_113549_1_2[] = {
    {nullptr, 0, "7", "hmacSHA1", "HMAC-SHA-1 pseudorandom function", {0x02, 0xFF, 0xFF, 0xFF}},
};

// Arcs are text, not numbers, so gaps cost nothing: a missing arc such as 2 falls through the scan
// and the lookup returns null.
const oid_entry kTop_1_2_840_113549_1_5[] = {
    {nullptr, 0, "1", "pbeWithMD2AndDES-CBC", nullptr, {0x05, 0x06, 0xFF, 0x00}},
    {nullptr, 0, "3", "pbeWithMD5AndDES-CBC", nullptr, {0x01, 0x06, 0xFF, 0x00}},
    {nullptr, 0, "10", "pbeWithSHA1AndDES-CBC", nullptr, {0x02, 0x06, 0xFF, 0x00}},
    {nullptr, 0, "12", "pbkdf2", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "13", "pbes2", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
};

// The parent row's short name is the digit "7", so the path to signedData is spelled pkcs, 7,
// signedData. These rows are leaves, and an OID that goes on below one of them is not found.
const oid_entry kTop_1_2_840_113549_1_7[] = {
    {nullptr, 0, "1", "data", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "2", "signedData", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "3", "envelopedData", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "7", "signedAndEnvelopedData", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "5", "digestedData", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "6", "encryptedData", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
};

// Four entries deep: 1.2.840.113549.1.9.22.1 is cut into 1.2.840.113549.1, then 9, 22 and 1. The
// array stands before its parent because the parent's initializer names it.
const oid_entry kTop_1_2_840_113549_1_9_22[] = {
    {nullptr, 0, "1", "x509Certificate", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "2", "sdsiCertificate", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
};

// A single row still needs its array and a child count of 1 in the parent; with a count of 0 the
// scan would not look at it.
const oid_entry kTop_1_2_840_113549_1_9_23[] = {
    {nullptr, 0, "1", "x509CRL", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
};

// The parent's short name is "at", which makes the path to randomNonce pkcs, 9, at, randomNonce.
const oid_entry kTop_1_2_840_113549_1_9_25[] = {
    {nullptr, 0, "1", "pkcs15Token", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "2", "encryptedPrivateKeyInfo", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "3", "randomNonce", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "4", "sequenceNumber", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "5", "pkcs7PDU", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
};

// Mixes leaves with three branches, whose counts 2, 1 and 5 are the sizes of the arrays above. For
// "22.1" the row "2" is passed over because another 2 follows, then "22" matches at the dot and
// "1" is left for its children. Names are compared byte for byte, spelling and spaces included, so
// editing one changes which paths oid_path_matches accepts.
const oid_entry kTop_1_2_840_113549_1_9[] = {
    {nullptr, 0, "1", "E-mail", "email address", {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "2", "unstructured name", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "3", "content type", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "4", "message digest", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "5", "signing time", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "6", "counter signature", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "7", "challenge rassword", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "8", "unstructured address", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "9", "extCertAttributes", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "10", "issuerAndSerialNumber", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "11", "passwordCheck", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "12", "publicKey", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "13", "signingDescription", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "14", "extensionRequest", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "15", "smimeCapabilities", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "20", "friendlyName", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "21", "localKeyId", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {kTop_1_2_840_113549_1_9_22, 2, "22", "certTypes", "pkcs9 certTypes branch", {0xFF, 0xFF, 0xFF, 0xFF}},
    {kTop_1_2_840_113549_1_9_23, 1, "23", "CRL Types", "pkcs9 CRL types branch", {0xFF, 0xFF, 0xFF, 0xFF}},
    {kTop_1_2_840_113549_1_9_25, 5, "25", "at", "pkcs9 attributes branch", {0xFF, 0xFF, 0xFF, 0xFF}},
};

// Reached through the row "1" of the PKCS #12 table, whose short name is pbe. The OID
// 1.2.840.113549.1.12.1.3 therefore has the path pkcs, 12, pbe, pbeWithSHAAnd3-KeyTripleDES-CBC.
const oid_entry kTop_1_2_840_113549_1_12_1[] = {
    {nullptr, 0, "1", "pbeWithSHAAnd128BitRC4", nullptr, {0x02, 0xFD, 0xFF, 0x00}},
    {nullptr, 0, "2", "pbeWithSHAAnd40BitRC4", nullptr, {0x02, 0xFE, 0xFF, 0x00}},
    {nullptr, 0, "3", "pbeWithSHAAnd3-KeyTripleDES-CBC", nullptr, {0x02, 0x02, 0xFF, 0x00}},
    {nullptr, 0, "4", "pbeWithSHAAnd2-KeyTripleDES-CBC", nullptr, {0x02, 0x06, 0xFF, 0x00}},
    {nullptr, 0, "5", "pbeWithSHAAnd128BitRC2-CBC", nullptr, {0x02, 0x65, 0xFF, 0x00}},
    {nullptr, 0, "6", "pbeWithSHAAnd40BitRC2-CBC", nullptr, {0x02, 0x64, 0xFF, 0x00}},
};

// The parent arc "10.1" spans two components, so one path name covers both:
// 1.2.840.113549.1.12.10.1.3 is pkcs, 12, bagType, CertBag.
const oid_entry kTop_1_2_840_113549_1_12_10_1[] = {
    {nullptr, 0, "1", "KeyBag", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "2", "PKCS8ShroudedKeyBag", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "3", "CertBag", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "4", "CRLBag", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "5", "SecretBag", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "6", "SafeContents", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
};

// With "10.1.2" left to match, the row "1" fails because a 0 follows it, and "10.1" then matches
// and leaves "2". The arc 10 alone has no entry. Adding a row "10" ahead of "10.1" would hide the
// bag types, since the walk takes the first match and never goes back.
const oid_entry kTop_1_2_840_113549_1_12[] = {
    {kTop_1_2_840_113549_1_12_1, 6, "1", "pbe", "pkcs12 - Password based encrypted", {0xFF, 0xFF, 0xFF, 0xFF}},
    {kTop_1_2_840_113549_1_12_10_1, 6, "10.1", "bagType", "pkcs12 - Bag types", {0xFF, 0xFF, 0xFF, 0xFF}},
};

// The branch rows use their own arc digits as short names, and paths must use those digits, not
// the pkcs#n long names. The rows "3.1" and "3.7" attach two leaves without a node for 3, so
// 1.2.840.113549.1.3 by itself is not found and dhKeyAgreement comes directly after pkcs in a
// path.
const oid_entry kTop_1_2_840_113549_1[] = {
    {kTop_1_2_840_113549_1_1, 14, "1", "1", "pkcs#1", {0xFF, 0xFF, 0xFF, 0xFF}},
    {kTop_1_2_840_113549_1_2, 1, "2", "2", "pkcs#2", {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "3.1", "dhKeyAgreement", "pkcs#3-dhKeyAgreement", {0xFF, 0xFF, 0x14, 0xFF}},
    {nullptr, 0, "3.7", "DES-EDE3-CBC", "pkcs#3-DES-EDE3-CBC", {0xFF, 0x02, 0xFF, 0x00}},
    {kTop_1_2_840_113549_1_5, 5, "5", "5", "pkcs#5", {0xFF, 0xFF, 0xFF, 0xFF}},
    {kTop_1_2_840_113549_1_7, 6, "7", "7", "pkcs#7", {0xFF, 0xFF, 0xFF, 0xFF}},
    {kTop_1_2_840_113549_1_9, 20, "9", "9", "pkcs#9", {0xFF, 0xFF, 0xFF, 0xFF}},
    {kTop_1_2_840_113549_1_12, 2, "12", "12", "pkcs#12", {0xFF, 0xFF, 0xFF, 0xFF}},
};

// A sibling of the PKCS branch at the root, not a child of it, so paths start with
// digestAlgorithms. An arc without a row, such as 3 or 6, makes asn1_decode_algorithm_id return
// 15.
const oid_entry kTop_1_2_840_113549_2[] = {
    {nullptr, 0, "2", "digestAlgorithm-md2", nullptr, {0x05, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "4", "digestAlgorithm-md4", nullptr, {0x07, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "5", "digestAlgorithm-md5", nullptr, {0x01, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "7", "hmacSHA1", "HMAC-SHA-1 pseudorandom function", {0x02, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "8", "hmacSHA224", "HMAC-SHA-224 message authentication scheme", {0x0B, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "9", "hmacSHA256", "HMAC-SHA-256 message authentication scheme", {0x08, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "10", "hmacSHA384", "HMAC-SHA-384 message authentication scheme", {0x09, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "11", "hmacSHA512", "HMAC-SHA-512 message authentication scheme", {0x0A, 0xFF, 0xFF, 0xFF}},
};

const oid_entry kTop_2_5_4[] = {
    {nullptr, 0, "0", "objectClass", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "1", "aliasedEntryName", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "2", "knowldgeinformation", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "3", "CN", "commonName", {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "4", "S", "surname", {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "5", "SN", "serialNumber", {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "6", "C", "countryName", {0xFF, 0xFF, 0xFF, 0xFF}},
    {kCollective, 1, "7", "L", "localityName", {0xFF, 0xFF, 0xFF, 0xFF}},
    {kCollective, 1, "8", "ST", "stateOrProvinceName", {0xFF, 0xFF, 0xFF, 0xFF}},
    {kCollective, 1, "9", "STREET", "streetAddress", {0xFF, 0xFF, 0xFF, 0xFF}},
    {kCollective, 1, "10", "O", "organizationName", {0xFF, 0xFF, 0xFF, 0xFF}},
    {kCollective, 1, "11", "OU", "organizationalUnitName", {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "12", "T", "title", {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "13", "D", "description", {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "14", "searchGuide", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "15", "businessCategory", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {kCollective, 1, "16", "PA", "postalAddress", {0xFF, 0xFF, 0xFF, 0xFF}},
    {kCollective, 1, "17", "postalCode", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {kCollective, 1, "18", "POBOX", "postOfficeBox", {0xFF, 0xFF, 0xFF, 0xFF}},
    {kCollective, 1, "19", "physicalDeliveryOfficeName", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {kCollective, 1, "20", "TN", "telephoneNumber", {0xFF, 0xFF, 0xFF, 0xFF}},
    {kCollective, 1, "21", "telexNumber", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {kCollective, 1, "22", "teletexTerminalIdentifier", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {kCollective, 1, "23", "FAX", "facsimileTelephoneNumber", {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "24", "x121Address", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {kCollective, 1, "25", "ISDN", "internationalISDNNumber", {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "26", "registeredAddress", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "27", "destinationIndicator", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "28", "preferredDeliveryMethod", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "29", "presentationAddress", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "30", "supportedApplicationContext", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "31", "member", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "32", "owner", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "33", "roleOccupant", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "34", "seeAlso", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "35", "userPassword", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "36", "userCertificate", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "37", "cACertificate", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "38", "authorityRevocationList", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "39", "certificateRevocationList", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "40", "crossCertificatePair", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "41", "N", "name", {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "42", "G", "givenName", {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "43", "I", "initials", {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "44", "GQ", "generationQualifier", {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "45", "UI", "uniqueIdentifier", {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "46", "DQ", "dnQualifier", {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "47", "enhancedSearchGuide", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "48", "protocolInformation", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "49", "distinguishedName", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "50", "uniqueMember", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "51", "houseIdentifier", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "52", "supportedAlgorithms", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "53", "deltaRevocationList", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "58", "ute Certificate (id-at-attributeCertificate)", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "65", "Pseudonim", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
};

// Hangs directly from the root by its full prefix. The arcs above it have no entries of their own,
// so 1.3.6.1.5.5.7 alone gives null.
const oid_entry kTop_1_3_6_1_5_5_7_9[] = {
    {nullptr, 0, "1", "dateOfBirth", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "2", "placeOfBirth", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "3", "gender", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "4", "countryOfCitizenship", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "5", "countryOfResidence", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
};

// Shares the prefix up to 1.3.6.1.5.5.7 with the table above, but the root lists the two as
// separate rows that differ in the last component. serverAuth is reached as pkix-kp, serverAuth.
const oid_entry kTop_1_3_6_1_5_5_7_3[] = {
    {nullptr, 0, "1", "serverAuth", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "2", "clientAuth", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "3", "codeSigning", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "4", "emailProtection", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "8", "timeStamping", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
};

const oid_entry kTop_2_5_29[] = {
    {nullptr, 0, "9", "subjectDirectoryAttributes", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "14", "subjectKeyIdentifier", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "15", "keyUsage", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "16", "privateKeyUsagePeriod", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "17", "subjectAltName", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "18", "issuerAltName", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "19", "basicConstraints", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "20", "cRLNumber", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "21", "reasonCode", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "23", "instructionCode", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "24", "invalidityDate", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "27", "deltaCRLIndicator", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "28", "issuingDistributionPoint", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "29", "certificateIssuer", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "30", "nameConstraints", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "31", "cRLDistributionPoints", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "32", "certificatePolicies", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "33", "policyMappings", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "36", "policyConstraints", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "35", "authorityKeyIdentifier", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "37", "extKeyUsage", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "1", "AUTHORITY_KEY_IDENTIFIER", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "2", "KEY_ATTRIBUTES", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "4", "KEY_USAGE_RESTRICTION", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "7", "SUBJECT_ALT_NAME", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "8", "ISSUER_ALT_NAME", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "10", "BASIC_CONSTRAINTS", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "5", "POLICY_MAPPINGS", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
};

// Several rows have similar names, and the comparison is case-sensitive and exact: sha and SHA1
// are different entries with arcs 18 and 26. For arc 26 the row "2" is tried first and rejected
// because a 6 follows.
const oid_entry kTop_1_3_14_3_2[] = {
    {nullptr, 0, "2", "md4WithRSA", nullptr, {0x07, 0xFF, 0x01, 0xFF}},
    {nullptr, 0, "3", "md5WithRSA", nullptr, {0x01, 0xFF, 0x01, 0xFF}},
    {nullptr, 0, "4", "md4WithRSAEncryption", nullptr, {0x07, 0xFF, 0x01, 0xFF}},
    {nullptr, 0, "6", "desECB", nullptr, {0xFF, 0x06, 0xFF, 0x02}},
    {nullptr, 0, "7", "desCBC", nullptr, {0xFF, 0x06, 0xFF, 0x00}},
    {nullptr, 0, "8", "desOFB", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "9", "desCFB", nullptr, {0xFF, 0x06, 0xFF, 0x01}},
    {nullptr, 0, "10", "desMAC", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "11", "rsaSignature", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "12", "dsa", nullptr, {0xFF, 0xFF, 0x11, 0xFF}},
    {nullptr, 0, "13", "dsaWithSHA", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "14", "mdc2WithRSASignature", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "15", "shaWithRSASignature", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "16", "dhWithCommonModulus", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "17", "desEDE", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "18", "sha", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "19", "mdc-2", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "20", "dsaCommon", nullptr, {0xFF, 0xFF, 0x11, 0xFF}},
    {nullptr, 0, "21", "dsaCommonWithSHA", nullptr, {0x02, 0xFF, 0x11, 0xFF}},
    {nullptr, 0, "22", "rsaKeyTransport", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "23", "keyed-hash-seal", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "24", "md2WithRSASignature", nullptr, {0x05, 0xFF, 0x01, 0xFF}},
    {nullptr, 0, "25", "md5WithRSASignature", nullptr, {0x01, 0xFF, 0x01, 0xFF}},
    {nullptr, 0, "26", "SHA1", "SHA-1 hash algorithm", {0x02, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "27", "dsa With SHA1", nullptr, {0x02, 0xFF, 0x11, 0xFF}},
    {nullptr, 0, "28", "dsa With SHA1 with Common Parameters", nullptr, {0x02, 0xFF, 0x11, 0xFF}},
    {nullptr, 0, "29", "SHA1 with RSA signature", nullptr, {0x02, 0xFF, 0x01, 0xFF}},
};

// Child of the row "1" in the next table, so 2.16.840.1.113730.1.13 ends at arc 13 here. The row
// "1" does not catch it because a 3 follows.
const oid_entry kTop_2_16_840_1_113730_1[] = {
    {nullptr, 0, "1", "CertType", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "2", "Base URL", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "3", "Revocation URL", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "4", "CA Revocation URL", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "7", "Renewal URL", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "8", "Netscape CA policy URL", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "12", "SSL server name", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "13", "Netscape certificate comment", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
};

// Arcs are matched from the start of the remaining text: "4.1" fits 2.16.840.1.113730.4.1, while
// 2.16.840.1.113730.1.4 goes through the row "1" to its child "4". The arc 4 alone has no entry.
const oid_entry kTop_2_16_840_1_113730[] = {
    {nullptr, 0, "4.1", "nsSGC", "Netscape Server Gated Crypto", {0xFF, 0xFF, 0xFF, 0xFF}},
    {kTop_2_16_840_1_113730_1,
     8,
     "1",
     "NetscapeCertExt",
     "Netscape extensions within X.509 version 3 certificates",
     {0xFF, 0xFF, 0xFF, 0xFF}},
};

// All arcs here have several components, and the steps between have no entries: 10.3.3 is found
// but 10.3 is not. They are leaves, so 10.1.5 matches "10.1" and then fails in an empty child
// list.
const oid_entry kTop_1_3_6_1_4_1_311[] = {
    {nullptr, 0, "10.3.3", "msSGC", "Microsoft Server Gated Crypto", {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "10.1", "CTL", "Microsoft PKCS #7 ContentType Object Identifiers", {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "2.1.14", "CERT_EXTENSIONS", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "10.2", "NEXT_UPDATE_LOCATION", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
};

// One flat table for two sub-branches, with both components in each arc. For
// 2.16.840.1.101.3.4.1.42 the text left is "1.42"; the row "1.4" agrees on three characters but is
// followed by a 2, so the scan goes on to aes256-CBC. A path has two names, such as
// nistAlgorithms, aes256-CBC.
const oid_entry kTop_2_16_840_1_101_3_4[] = {
    {nullptr, 0, "1.1", "aes128-ECB", nullptr, {0xFF, 0x07, 0xFF, 0x02}},
    {nullptr, 0, "1.2", "aes128-CBC", nullptr, {0xFF, 0x07, 0xFF, 0x00}},
    {nullptr, 0, "1.3", "aes128-OFB", nullptr, {0xFF, 0x07, 0xFF, 0x03}},
    {nullptr, 0, "1.4", "aes128-CFB", nullptr, {0xFF, 0x07, 0xFF, 0x01}},
    {nullptr, 0, "1.21", "aes192-ECB", nullptr, {0xFF, 0x08, 0xFF, 0x02}},
    {nullptr, 0, "1.22", "aes192-CBC", nullptr, {0xFF, 0x08, 0xFF, 0x00}},
    {nullptr, 0, "1.23", "aes192-OFB", nullptr, {0xFF, 0x08, 0xFF, 0x03}},
    {nullptr, 0, "1.24", "aes192-CFB", nullptr, {0xFF, 0x08, 0xFF, 0x01}},
    {nullptr, 0, "1.41", "aes256-ECB", nullptr, {0xFF, 0x09, 0xFF, 0x02}},
    {nullptr, 0, "1.42", "aes256-CBC", nullptr, {0xFF, 0x09, 0xFF, 0x00}},
    {nullptr, 0, "1.43", "aes256-OFB", nullptr, {0xFF, 0x09, 0xFF, 0x03}},
    {nullptr, 0, "1.44", "aes256-CFB", nullptr, {0xFF, 0x09, 0xFF, 0x01}},
    {nullptr, 0, "2.1", "SHA-256", nullptr, {0x08, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "2.2", "SHA-384", nullptr, {0x09, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "2.3", "SHA-512", nullptr, {0x0A, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, "2.4", "SHA-224", nullptr, {0x0B, 0xFF, 0xFF, 0xFF}},
};

const oid_entry kTop_1_2_392_200011_61_1_1_1[] = {
    {nullptr, 0, "2", "camellia128-cbc", nullptr, {0xFF, 0x0B, 0xFF, 0x00}},
    {nullptr, 0, "3", "camellia192-cbc", nullptr, {0xFF, 0x0C, 0xFF, 0x00}},
    {nullptr, 0, "4", "camellia256-cbc", nullptr, {0xFF, 0x0D, 0xFF, 0x00}},
};

// The root of the tree; its arcs are complete prefixes counted from the first component. The first
// three rows are leaves with full OIDs, the others branches. No arc here is another one followed
// by a dot, so row order does not affect the result. A new row that breaks this would make the
// earlier of the two win.
const oid_entry kTop[] = {
    {nullptr,
     0,
     "1.2.840.10045.2.1",
     "ecPublicKey",
     "Elliptic curve public key cryptography",
     {0xFF, 0xFF, 0x16, 0xFF}},
    {nullptr, 0, "1.2.840.10046.2.1", "dhpublicnumber", "X9.42 Diffie-Hellman", {0xFF, 0xFF, 0x14, 0xFF}},
    {nullptr, 0, "2.5.8.1.1", "id-ea-rsa", "X.509 defined RSA encryption algorithm", {0xFF, 0xFF, 0x01, 0xFF}},
    {kTop_1_2_840_10040_4,
     2,
     "1.2.840.10040.4",
     "x9algorithm",
     "IETF PKIX X9.57 x9algorithm",
     {0xFF, 0xFF, 0xFF, 0xFF}},
    {kTop_1_2_840_113549_1, 8, "1.2.840.113549.1", "pkcs", "Public Key Cryptosystems", {0xFF, 0xFF, 0xFF, 0xFF}},
    {kTop_1_2_840_113549_2, 8, "1.2.840.113549.2", "digestAlgorithms", "Digest algorithms", {0xFF, 0xFF, 0xFF, 0xFF}},
    {kTop_2_5_4, 56, "2.5.4", "id-at", "X.500 attribute types", {0xFF, 0xFF, 0xFF, 0xFF}},
    {kTop_1_3_6_1_5_5_7_9, 5, "1.3.6.1.5.5.7.9", "ietf-at", "IETF PKIX Attribute branch", {0xFF, 0xFF, 0xFF, 0xFF}},
    {kTop_1_3_6_1_5_5_7_3, 5, "1.3.6.1.5.5.7.3", "pkix-kp", "IETF PKIX Key purpouses", {0xFF, 0xFF, 0xFF, 0xFF}},
    {kTop_2_5_29, 28, "2.5.29", "id-ce", "Object identifier for ISO certificate extensions", {0xFF, 0xFF, 0xFF, 0xFF}},
    {kTop_1_3_14_3_2, 27, "1.3.14.3.2", "secSIG", "OIW Security Special Interest Group", {0xFF, 0xFF, 0xFF, 0xFF}},
    {kTop_2_16_840_1_113730,
     2,
     "2.16.840.1.113730",
     "Netscape",
     "Netscape Communications Corp",
     {0xFF, 0xFF, 0xFF, 0xFF}},
    {kTop_1_3_6_1_4_1_311, 4, "1.3.6.1.4.1.311", "Microsoft", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
    {kTop_2_16_840_1_101_3_4,
     16,
     "2.16.840.1.101.3.4",
     "nistAlgorithms",
     "Algorithms proposed by NIST",
     {0xFF, 0xFF, 0xFF, 0xFF}},
    {kTop_1_2_392_200011_61_1_1_1,
     3,
     "1.2.392.200011.61.1.1.1",
     "japanSAE",
     "Symmetric Encryption Algorithm by Japan Information Processing Development Center",
     {0xFF, 0xFF, 0xFF, 0xFF}},
};
// Taken from the array, so a new root row is counted without further change, unlike the child
// counts.
constexpr size_t kTopCount = sizeof(kTop) / sizeof(kTop[0]);

// The entry of table whose arc text starts text and is followed by a dot or the end.
const oid_entry* matchArc(const oid_entry* table, size_t count, const char* text, const char** rest) {
    for (size_t i = 0; i < count; ++i) {
        const size_t arcLength = std::strlen(table[i].arc);
        // Compares exactly the arc's length. Text shorter than the arc differs at its terminator,
        // so the read of the next character stays within the string.
        if (std::strncmp(table[i].arc, text, arcLength) != 0) continue;
        const char after = text[arcLength];
        // Rejects an arc that ends in the middle of a number, such as "1" against "10".
        if (after != '\0' && after != '.') continue;
        *rest = after == '.' ? text + arcLength + 1 : nullptr;
        // The caller tells the two endings apart by rest: null when the text ended here, otherwise
        // the text behind the dot. That text is empty after a trailing dot, matches no arc and
        // ends the walk as not found.
        return &table[i];
    }
    return nullptr;
}

}  // namespace

// Falls back to the long name, and gives null when an entry has neither, which oid_path_matches
// checks for.
const char* oid_entry_name(const oid_entry* entry) { return entry->short_name ? entry->short_name : entry->long_name; }

// Gives callers the root array for a walk of their own through children and child_count. The array
// is constant and must not be freed.
const oid_entry* oid_table_top(size_t* count) {
    *count = kTopCount;
    return kTop;
}

// Returns the entry for the complete OID, or null when some part of it has no row. A known prefix
// is not enough: 1.2.840.113549.1.7.9 passes pkcs and 7 but has no row for 9. Branches count as
// entries too, so 2.5.4 returns id-at.
const oid_entry* oid_table_lookup(const char* dotted_text) {
    if (!dotted_text) return nullptr;
    const oid_entry* table = kTop;
    size_t count = kTopCount;
    const char* text = dotted_text;
    // Ends because each round uses up at least one arc of the text.
    for (;;) {
        const char* rest = nullptr;
        const oid_entry* entry = matchArc(table, count, text, &rest);
        if (!entry) return nullptr;
        // Nothing is left of the text, so this entry stands for the whole OID.
        if (!rest) return entry;
        // A leaf hands on a null table with count 0. The scan then does not run, and the next
        // round returns null.
        table = entry->children;
        count = entry->child_count;
        text = rest;
    }
}

// Checks that the entry names along an OID equal the given ones, from the root down. With a count
// the names may cover just the start: pkcs, 7 with count 2 accepts 1.2.840.113549.1.7.2. With
// count 0 the list must end in a null pointer and cover the whole path. Returns 0 on a match, 13
// on a mismatch or unknown OID, and 8 for null arguments or a name list that ends too early.
int oid_path_matches(const char* dotted_text, const char* const* names, size_t count) {
    if (!dotted_text || !names) return 8;
    const oid_entry* table = kTop;
    size_t tableCount = kTopCount;
    const char* text = dotted_text;
    size_t matched = 0;
    for (;;) {
        const char* rest = nullptr;
        const oid_entry* entry = matchArc(table, tableCount, text, &rest);
        if (!entry) return 13;
        const char* name = oid_entry_name(entry);
        // With count 0 this is the terminator, reached while the OID still goes on. It is tested
        // before strcmp, which needs a real string.
        if (!names[matched]) return 8;
        if (!name || std::strcmp(name, names[matched]) != 0) return 13;
        ++matched;
        // Success as soon as the requested names have matched; arcs further down are not looked up
        // and may be unknown to the table. Returning here also keeps matched below count when the
        // next name is read.
        if (count != 0 && matched == count) return 0;
        // The OID has ended. With a count there are still names to match, so this is a mismatch.
        // Without one, the next name must be the null terminator: pkcs, 7, null fits
        // 1.2.840.113549.1.7, but pkcs, 7, signedData, null gives 13 for it.
        if (!rest) return count == 0 && !names[matched] ? 0 : 13;
        // One step down for both sides: the next name is compared with a child whose arc starts
        // the remaining text.
        table = entry->children;
        tableCount = entry->child_count;
        text = rest;
    }
}
