#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/crypto/asn1/asn1.h"
#include "engine/crypto/bignum/bignum.h"

// The numbers of one RSA, DSA or ElGamal key. Records live in secure memory
// and every number is wiped on release.
//
// Record creation codes: 2 no memory, 3 RSA completion failed (also n ≠ p·q),
// 4 malformed RSA key or wrong algorithm, 8 wrong DSA algorithm id, 9 RSA
// private key version not 0, 10 data after the RSA private key SEQUENCE,
// 11 parameters not a SEQUENCE, 12 malformed DSA or ElGamal numbers, 16 DSA
// parameters absent (NULL), and the DER parser's own codes.

struct rsa_public_key {
    int16_t bits;
    bignum n, e;
};

struct rsa_private_key {
    int16_t bits;
    bignum n, e, d;
    bignum p, q;  // p is the larger prime
    bignum dp, dq, qinv;
};

inline constexpr uint32_t kDsaPublicKind = 0x44534150;       // 'DSAP'
inline constexpr uint32_t kDsaPrivateKind = 0x44534153;      // 'DSAS'
inline constexpr uint32_t kElgamalPublicKind = 0x456c4750;   // 'ElGP'
inline constexpr uint32_t kElgamalPrivateKind = 0x456c4753;  // 'ElGS'

struct dsa_key {
    uint32_t kind;
    bignum p, g, q, y, x;
};

struct elgamal_key {
    uint32_t kind;
    bignum p, g, y, q, x;  // q is 0 unless a certificate gave one
};

// Keys wider than this are refused: bit lengths are kept in 16 bits.
inline constexpr int32_t kPkaMaxKeyBits = 16384;

// From OpenPGP MPI areas (public MPIs, then secret MPIs).
int rsa_public_from_mpis(rsa_public_key** out, const uint8_t* data, size_t length);
int rsa_private_from_mpis(rsa_private_key** out, const uint8_t* publicMpis, size_t publicLength,
                          const uint8_t* secretMpis, size_t secretLength);
dsa_key* dsa_public_from_mpis(const uint8_t* data, size_t length);
dsa_key* dsa_private_from_mpis(const uint8_t* publicMpis, size_t publicLength, const uint8_t* secretMpis,
                               size_t secretLength);
elgamal_key* elgamal_public_from_mpis(const uint8_t* data, size_t length);
elgamal_key* elgamal_private_from_mpis(const uint8_t* publicMpis, size_t publicLength, const uint8_t* secretMpis,
                                       size_t secretLength);

// From the parts of a decoded SubjectPublicKeyInfo (key = subjectPublicKey
// content after its unused-bits octet) or PrivateKeyInfo (key = privateKey
// OCTET STRING content). params is the AlgorithmIdentifier's parameters element.
int rsa_public_from_der(rsa_public_key** out, const uint8_t* key, size_t keyLength);
int rsa_private_from_pkcs8(rsa_private_key** out, uint32_t algorithmId, const uint8_t* key, size_t keyLength);
int dsa_public_from_der(dsa_key** out, const asn1_element* params, const uint8_t* key, size_t keyLength);
int dsa_private_from_pkcs8(dsa_key** out, uint32_t algorithmId, const asn1_element* params, const uint8_t* key,
                           size_t keyLength);
int elgamal_public_from_der(elgamal_key** out, const asn1_element* params, const uint8_t* key, size_t keyLength);
int elgamal_private_from_pkcs8(elgamal_key** out, const asn1_element* params, const uint8_t* key, size_t keyLength);

// Orders the primes, repairs d and qinv, and derives dp and dq. A record whose
// n is not p·q is refused (3): it would otherwise become a different key.
int rsa_complete(rsa_private_key* key);

// Public records of private ones (2 no memory; 8 when the DSA record is not private).
int rsa_derive_public(rsa_public_key** out, const rsa_private_key* key);
int dsa_derive_public(dsa_key** out, dsa_key* key);
elgamal_key* elgamal_derive_public(const elgamal_key* key);

void rsa_public_key_free(rsa_public_key* key);
void rsa_private_key_free(rsa_private_key* key);
void dsa_key_free(dsa_key* key);
void elgamal_key_free(elgamal_key* key);

// Exports: capacity convention (the full size always goes to outLen; 1 when
// the old capacity was smaller). Writing failures: 3 for RSA, 8 otherwise.
int rsa_public_export_mpis(const rsa_public_key* key, uint8_t* out, int32_t* outLen);
int rsa_private_export_mpis(const rsa_private_key* key, uint8_t* out, int32_t* outLen);
int rsa_public_export_der(const rsa_public_key* key, uint8_t* out, int32_t* outLen);
int rsa_private_export_der(const rsa_private_key* key, uint8_t* out, int32_t* outLen);
int dsa_export_der(const dsa_key* key, uint8_t* out, int32_t* outLen);
int elgamal_export_der(const elgamal_key* key, uint8_t* out, int32_t* outLen);
int rsa_public_export_ssh(const rsa_public_key* key, uint8_t* out, int32_t* outLen);
