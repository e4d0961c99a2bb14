/*
 * Decodes a PKCS #8 PrivateKeyInfo into views over the caller's buffer, which must outlive the
 * record.
 */
#include <cstring>

#include "engine/crypto/x509/x509.h"

// Zeroing first lets the free function run on a record whose decoding stopped early.
void pkcs8_private_key_info_init(pkcs8_private_key_info* info) { std::memset(info, 0, sizeof(*info)); }

void pkcs8_private_key_info_free(pkcs8_private_key_info* info) { asn1_algorithm_id_free(&info->algorithm); }

int pkcs8_decode_private_key_info(pkcs8_private_key_info* info, const uint8_t* data, size_t length,
                                  const uint8_t** next, size_t* remaining) {
    int rc = asn1_parse_element(&info->outer, data, length, next, remaining, 16);
    if (rc) return rc;
    const uint8_t* cursor = info->outer.content;
    size_t left = info->outer.length;
    // Cleared up front because the return for a key without attributes comes before they are
    // looked at; the export layout reads a zero total as absent.
    asn1_element_init(&info->attributes);
    if ((rc = asn1_decode_integer(&info->version, cursor, left, &cursor, &left)) != 0) return rc;
    if ((rc = asn1_decode_algorithm_id(&info->algorithm, cursor, left, &cursor, &left)) != 0) return rc;
    if ((rc = asn1_parse_element(&info->private_key, cursor, left, &cursor, &left, -1)) != 0) return rc;
    if (info->private_key.tag != 0x04) return 12;
    if (left == 0) return 0;
    asn1_element attributes;
    if ((rc = asn1_parse_element(&attributes, cursor, left, &cursor, &left, -1)) != 0) return rc;
    if (left != 0) return 10;
    if (!asn1_is_context(&attributes) || asn1_context_number(&attributes) != 0) return 12;
    // Stored only after the [0] tag is confirmed, so a rejected element never appears in the
    // record.
    info->attributes = attributes;
    return 0;
}
