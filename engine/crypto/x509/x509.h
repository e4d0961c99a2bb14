#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/crypto/asn1/asn1.h"

// X.509 certificates and PKCS #8 PrivateKeyInfo, decoded over the caller's
// buffer. Result codes beyond the DER toolkit's: 1 output too small (needed
// size stored), 7 out of memory or a Name OID without text, 8 bad context tag,
// version or key identifier, 12 wrong structure, 17 extension not present.

// One attribute of a Name; strings are heap copies (value zero-terminated).
struct x509_name_node {
    x509_name_node* next;
    char* oid;
    char* value;
    uint8_t tag;
};

struct x509_name {
    asn1_element element;
    x509_name_node* nodes;  // last RDN first
};

struct x509_validity {
    asn1_element element;
    asn1_time not_before;
    asn1_time not_after;
};

struct x509_spki {
    asn1_element outer;
    asn1_algorithm_id algorithm;
    asn1_element key;  // BIT STRING
};

struct x509_tbs {
    asn1_element outer;  // version 1, 2 or 3 in unused_bits
    asn1_element serial;
    asn1_algorithm_id signature;
    x509_name issuer;
    x509_validity validity;
    x509_name subject;
    x509_spki spki;
    asn1_element issuer_unique_id;
    asn1_element subject_unique_id;
    asn1_element extensions;  // the Extensions SEQUENCE, undecoded
};

struct x509_certificate {
    asn1_element outer;
    x509_tbs tbs;
    asn1_algorithm_id signature_algorithm;
    asn1_element signature_value;
};

struct pkcs8_private_key_info {
    asn1_element outer;
    asn1_element version;
    asn1_algorithm_id algorithm;
    asn1_element private_key;
    asn1_element attributes;  // [0], zeroed when absent
};

void asn1_list_free(x509_name_node** list);
void x509_name_init(x509_name* name);
void x509_name_free(x509_name* name);
void x509_spki_init(x509_spki* spki);
void x509_spki_free(x509_spki* spki);
void x509_certificate_init(x509_certificate* certificate);
void x509_certificate_free(x509_certificate* certificate);
void pkcs8_private_key_info_init(pkcs8_private_key_info* info);
void pkcs8_private_key_info_free(pkcs8_private_key_info* info);

int x509_decode_validity(x509_validity* validity, const uint8_t* data, size_t length, const uint8_t** next,
                         size_t* remaining);
int x509_decode_name(x509_name* name, const uint8_t* data, size_t length, const uint8_t** next, size_t* remaining);
int x509_decode_spki(x509_spki* spki, const uint8_t* data, size_t length, const uint8_t** next, size_t* remaining);
int x509_decode_tbs(x509_tbs* tbs, const uint8_t* data, size_t length, const uint8_t** next, size_t* remaining);
int x509_decode_certificate(x509_certificate* certificate, const uint8_t* data, size_t length, const uint8_t** next,
                            size_t* remaining);
int pkcs8_decode_private_key_info(pkcs8_private_key_info* info, const uint8_t* data, size_t length,
                                  const uint8_t** next, size_t* remaining);

// The value (OCTET STRING content) of the extension with the dotted OID.
int x509_find_extension(const asn1_element* extensions, const char* oid, int* critical, const uint8_t** value,
                        uint32_t* value_length);
// The 20-byte subject key identifier (2.5.29.14).
int x509_subject_key_id(const x509_certificate* certificate, const uint8_t** key_id, uint32_t* length);

// SHA-1 of the whole DER SubjectPublicKeyInfo into digest; with a capacity
// below 20 the needed size is stored and 1 returned.
int x509_spki_sha1(const x509_certificate* certificate, uint8_t* digest, uint32_t* capacity);

// Header layouts for export: the record's elements are sized beforehand, the
// buffer is exactly the outer total; contents are filled afterwards. Return the
// outer total, or 0 when the buffer or the children do not fit exactly.
size_t pkcs8_layout_private_key_info(pkcs8_private_key_info* info, uint8_t* buffer, size_t buffer_length);
size_t x509_layout_spki(x509_spki* spki, uint8_t* buffer, size_t buffer_length);
