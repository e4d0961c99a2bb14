#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/crypto/asn1/asn1.h"

class cPassword;
class cSecureBytes;

// Reading PKCS #12 (PFX) files with a password. Result codes beyond those of
// the DER toolkit, the certificate decoders and the cipher and hash objects,
// which pass through.
enum Pkcs12Result : int {
    pkcs12NoHashContext = -1,
    pkcs12IterationsTooLong = 1,
    pkcs12NoMemory = 7,
    pkcs12WrongBag = 8,       // wrong bag type, or attribute data missing
    pkcs12BadVersion = 9,     // PFX version not 3, EncryptedData version not 0
    pkcs12TrailingData = 10,  // data left where none may follow
    pkcs12BadChunk = 11,      // unexpected inner element in a chunked OCTET STRING
    pkcs12BadStructure = 12,  // wrong structure, or padding bytes that disagree
    pkcs12UnknownOid = 13,
    pkcs12Unsupported = 14,    // content type, bag type or algorithm family
    pkcs12IncompletePbe = 15,  // a PBE entry without hash, cipher or mode
    pkcs12NotFound = 16,       // no further item
    pkcs12EncryptedData = 20,  // (internal) the ContentInfo is encryptedData
    pkcs12UnknownHash = 22,
    pkcs12CipherUnsupported = 28,
    pkcs12WrongPassword = 51,  // wrong or missing password: bad padding length or MAC mismatch
};

// Takes the private key out of a PFX: the whole PrivateKeyInfo goes to
// privateKey, the attribute SET of its bag to keyAttributes, and the first
// X.509 certificate of a CertBag to certificate. Every output may be null; 0
// only when each output asked for was found, 16 when one was not.
int pkcs12_extract_key(const uint8_t* pfx, size_t length, cSecureBytes* keyAttributes, cPassword* password,
                       cSecureBytes* privateKey, cSecureBytes* certificate);

// The first value of the localKeyId attribute (1.2.840.113549.1.9.21) in an
// attribute SET; value is zeroed when there is none (0 either way), 8 when the
// SET has a length but no data.
int pkcs9_local_key_id(const asn1_element* attributes, asn1_element* value);

// RFC 2104 HMAC-SHA-1; -1 when no hash object can be made.
int hmac_sha1(const uint8_t* key, size_t keyLength, const uint8_t* message, size_t messageLength, uint8_t mac[20]);
