/*
 * Writes the DER headers of a PrivateKeyInfo or SubjectPublicKeyInfo into a buffer, leaving the
 * contents for the caller to fill. The outer SEQUENCE goes first because its content area is the
 * parent in which the children are placed one after another.
 */
#include "engine/crypto/x509/x509.h"

namespace {

// Lays out an AlgorithmIdentifier's OID and optional parameters inside its SEQUENCE.
bool layoutAlgorithm(asn1_algorithm_id* algorithm, uint8_t* parent, size_t parentLength, size_t* position) {
    if (!asn1_encode(&algorithm->outer, parent, parentLength, position)) return false;
    size_t inner = 0;
    if (!asn1_encode(&algorithm->oid.element, algorithm->outer.content, algorithm->outer.length, &inner)) return false;
    // A total of zero marks absent parameters, which take no space.
    if (algorithm->params.total &&
        !asn1_encode(&algorithm->params, algorithm->outer.content, algorithm->outer.length, &inner))
        return false;
    // An rsaEncryption identifier has an 11-byte OID element and a 2-byte NULL, so its SEQUENCE
    // must have been sized with length 13.
    return inner == algorithm->outer.length;
}

}  // namespace

size_t pkcs8_layout_private_key_info(pkcs8_private_key_info* info, uint8_t* buffer, size_t buffer_length) {
    if (!asn1_encode(&info->outer, buffer, buffer_length, nullptr)) return 0;
    uint8_t* content = info->outer.content;
    const size_t length = info->outer.length;
    size_t position = 0;
    if (!asn1_encode(&info->version, content, length, &position)) return 0;
    if (!layoutAlgorithm(&info->algorithm, content, length, &position)) return 0;
    if (!asn1_encode(&info->private_key, content, length, &position)) return 0;
    if (info->attributes.total && !asn1_encode(&info->attributes, content, length, &position)) return 0;
    return position == length ? info->outer.total : 0;
}

size_t x509_layout_spki(x509_spki* spki, uint8_t* buffer, size_t buffer_length) {
    if (!asn1_encode(&spki->outer, buffer, buffer_length, nullptr)) return 0;
    uint8_t* content = spki->outer.content;
    const size_t length = spki->outer.length;
    size_t position = 0;
    if (!layoutAlgorithm(&spki->algorithm, content, length, &position)) return 0;
    // A BIT STRING needs its own encoder because an unused-bits octet precedes the data.
    if (!asn1_encode_bit_string(&spki->key, content, length, &position)) return 0;
    return position == length ? spki->outer.total : 0;
}
