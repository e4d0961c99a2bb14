#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/crypto/asn1/asn1.h"
#include "engine/crypto/base/secure_bytes.h"

class cPassword;

// The steps of the PFX reader, shared by its units and open to tests.

// What a PBE OID names: hash, cipher and block mode ids (0xFF when absent).
struct pkcs12_pbe_ids {
    uint8_t hash_id;
    uint8_t cipher_id;
    uint8_t mode;
};

// The contents of a PBE AlgorithmIdentifier.
struct pkcs12_pbe {
    asn1_oid oid;
    pkcs12_pbe_ids ids;
    asn1_element salt;
    uint32_t iterations;
};

// Classifies a PBE OID: below the PKCS #12 PBE branch hash, cipher and mode
// must all be named (else 15); SHA-1 names the hash alone; 13 for an OID
// outside the table, 14 for any other.
int pkcs12_pbe_algorithm(const char* oid_text, pkcs12_pbe_ids* ids);

// Reads an AlgorithmIdentifier's content (OID, then a last SEQUENCE of salt
// and iterations). The OID is classified before its parameters are read, so an
// unsupported scheme is reported as such whatever its parameters look like.
int pkcs12_pbe_params(pkcs12_pbe* pbe, const uint8_t* data, size_t length);
void pkcs12_pbe_free(pkcs12_pbe* pbe);

// Decrypts an AlgorithmIdentifier followed by the encrypted bytes (the last
// element) into out, padding removed.
int pkcs12_decrypt_content(const uint8_t* data, size_t length, const cPassword* password, cSecureBytes* out);

// The octets of a PKCS #7 ContentInfo, given its content type and what follows
// it: 0 with the OCTET STRING of data (chunks joined), 20 with the bytes after
// the contentType of encryptedData, 14 for other types.
struct pkcs7_octets {
    const uint8_t* data = nullptr;
    size_t length = 0;
    cSecureBytes joined;  // holds chunked content
};
int pkcs7_content_octets(const char* content_type, const uint8_t* data, size_t length, pkcs7_octets* out);

// The MAC of an AuthenticatedSafe under the password.
int pkcs12_compute_mac(const uint8_t* auth_safe, size_t length, const uint8_t* salt, size_t salt_length,
                       uint32_t iterations, const cPassword* password, uint8_t mac[20]);
// Checks MacData (with nothing after it) against the AuthenticatedSafe: 51 on a mismatch.
int pkcs12_verify_mac(const uint8_t* mac_data, size_t length, const uint8_t* auth_safe, size_t auth_safe_length,
                      const cPassword* password);

// One SafeBag SEQUENCE of the PKCS8ShroudedKeyBag type: its decrypted
// PrivateKeyInfo into item, its attribute SET (whole element) into attributes.
int pkcs12_shrouded_key_bag(const asn1_element* bag, const cPassword* password, cSecureBytes* item,
                            cSecureBytes* attributes);

// The first item found from top-level element index onward: a decrypted
// encryptedData content or a shrouded key. 16 when there is none.
int pkcs12_walk_pfx(const uint8_t* pfx, size_t length, size_t index, const cPassword* password, cSecureBytes* item,
                    cSecureBytes* attributes);
