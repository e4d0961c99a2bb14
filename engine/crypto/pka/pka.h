#pragma once

#include <cstdint>

#include "engine/crypto/pka/pka_records.h"
#include "engine/crypto/x509/x509.h"

// Public-key objects by OpenPGP algorithm id: 1, 2, 3 RSA; 16, 20 ElGamal; 17 DSA.
// Result codes: 0 success, 1 output capacity too small (needed size stored),
// 3 number or encoding unreadable or unwritable, 4 no key record or one of the
// wrong kind, 6 RSA public operation refused (small exponent, short input),
// 8 DER failure, 12 record not made from a decoded certificate or PKCS #8 key,
// 29 input length wrong / key MPIs unreadable, 30 not supported or operation
// failed, 31 no memory, 32 signature does not verify or signing failed,
// 33 algorithm id not in the factory table, 35 random bytes unavailable.
enum PkaAlgorithm : uint32_t {
    pkaRsa = 1,
    pkaRsaEncryptOnly = 2,
    pkaRsaSignOnly = 3,
    pkaElgamalEncryptOnly = 16,
    pkaDsa = 17,
    pkaElgamal = 20,
};

class cPKA {
public:
    cPKA() = default;
    cPKA(const cPKA&) = delete;
    cPKA& operator=(const cPKA&) = delete;

    virtual int32_t getKeyBytes() { return 0; }
    virtual int32_t getBlockBytes() { return getKeyBytes(); }
    virtual int encrypt(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen);
    virtual int encryptEncoded(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen);
    virtual int verify(const uint8_t* sig, int32_t sigLen, const uint8_t* digest, int32_t digestLen);
    virtual int verifyEncoded(const uint8_t* sig, int32_t sigLen, const uint8_t* digest, int32_t digestLen);
    virtual int decrypt(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen);
    virtual int decryptEncoded(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen);
    virtual int sign(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen);
    virtual int signEncoded(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen);
    virtual ~cPKA() = default;
    virtual int exportKey(uint8_t* out, int32_t* outLen);
    virtual int exportKeyDer(uint8_t* out, int32_t* outLen);
    virtual int exportSshKey(uint8_t* out, int32_t* outLen);
    virtual int derivePublicKey(cPKA** out);
    virtual int publicDecryptEncoded(const uint8_t* in, int32_t inLen, uint8_t* out, int32_t* outLen);
    virtual int publicRecover(const uint8_t* in, int32_t inLen, uint8_t* out, int32_t* outLen);

    uint32_t algorithm = 0;
    uint32_t creationTime = 0;
    uint16_t validityDays = 0;
    void* key = nullptr;
    int32_t keyBytes = 0;
};

class cPublicRSA final : public cPKA {
public:
    explicit cPublicRSA(rsa_public_key* record);
    ~cPublicRSA() override;
    int32_t getKeyBytes() override { return keyBytes; }
    int encrypt(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen) override;
    int encryptEncoded(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen) override;
    int verify(const uint8_t* sig, int32_t sigLen, const uint8_t* digest, int32_t digestLen) override;
    int verifyEncoded(const uint8_t* sig, int32_t sigLen, const uint8_t* digest, int32_t digestLen) override;
    int exportKey(uint8_t* out, int32_t* outLen) override;
    int exportKeyDer(uint8_t* out, int32_t* outLen) override;
    int exportSshKey(uint8_t* out, int32_t* outLen) override;
    int publicDecryptEncoded(const uint8_t* in, int32_t inLen, uint8_t* out, int32_t* outLen) override;
    int publicRecover(const uint8_t* in, int32_t inLen, uint8_t* out, int32_t* outLen) override;

private:
    rsa_public_key* record() const { return static_cast<rsa_public_key*>(key); }
};

class cPrivateRSA final : public cPKA {
public:
    explicit cPrivateRSA(rsa_private_key* record);
    ~cPrivateRSA() override;
    int32_t getKeyBytes() override { return keyBytes; }
    int encryptEncoded(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen) override;
    int decrypt(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen) override;
    int decryptEncoded(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen) override;
    int sign(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen) override;
    int signEncoded(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen) override;
    int exportKey(uint8_t* out, int32_t* outLen) override;
    int exportKeyDer(uint8_t* out, int32_t* outLen) override;
    int derivePublicKey(cPKA** out) override;

private:
    rsa_private_key* record() const { return static_cast<rsa_private_key*>(key); }
};

class cPublicDSA final : public cPKA {
public:
    explicit cPublicDSA(dsa_key* record);
    ~cPublicDSA() override;
    int32_t getKeyBytes() override { return keyBytes; }
    int32_t getBlockBytes() override { return 20; }
    int verify(const uint8_t* sig, int32_t sigLen, const uint8_t* digest, int32_t digestLen) override;
    int verifyEncoded(const uint8_t* sig, int32_t sigLen, const uint8_t* digest, int32_t digestLen) override;
    int exportKeyDer(uint8_t* out, int32_t* outLen) override;
};

class cPrivateDSA final : public cPKA {
public:
    explicit cPrivateDSA(dsa_key* record);
    ~cPrivateDSA() override;
    int32_t getKeyBytes() override { return keyBytes; }
    int32_t getBlockBytes() override { return 20; }
    int sign(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen) override;
    int signEncoded(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen) override;
    int exportKeyDer(uint8_t* out, int32_t* outLen) override;
    int derivePublicKey(cPKA** out) override;
};

class cPublicElgamal final : public cPKA {
public:
    explicit cPublicElgamal(elgamal_key* record);
    ~cPublicElgamal() override;
    int32_t getKeyBytes() override { return keyBytes; }
    int encrypt(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen) override;
    int encryptEncoded(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen) override;
    int verify(const uint8_t* sig, int32_t sigLen, const uint8_t* digest, int32_t digestLen) override;
    int verifyEncoded(const uint8_t* sig, int32_t sigLen, const uint8_t* digest, int32_t digestLen) override;
    int exportKeyDer(uint8_t* out, int32_t* outLen) override;
};

class cPrivateElgamal final : public cPKA {
public:
    explicit cPrivateElgamal(elgamal_key* record);
    ~cPrivateElgamal() override;
    int32_t getKeyBytes() override { return keyBytes; }
    int decrypt(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen) override;
    int sign(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen) override;
    int exportKeyDer(uint8_t* out, int32_t* outLen) override;
    int derivePublicKey(cPKA** out) override;
};

// Factories: the object goes to out (null on every failure).
int pka_create_public_from_mpis(cPKA** out, uint32_t algorithm, const uint8_t* data, int32_t length);
// Unlike a bare factory table lookup, unreadable MPIs give 29, never 0 with no object.
int pka_create_private_from_mpis(cPKA** out, uint32_t algorithm, const uint8_t* publicMpis, int32_t publicLength,
                                 const uint8_t* secretMpis, int32_t secretLength);
// From the parts of a decoded SubjectPublicKeyInfo or PrivateKeyInfo: the
// algorithm id the OID table gives, the parameters element and the key content.
int pka_create_public(cPKA** out, uint32_t algorithm, const asn1_element* params, const uint8_t* key,
                      int32_t keyLength);
int pka_create_private(cPKA** out, uint32_t algorithm, const asn1_element* params, const uint8_t* key,
                       int32_t keyLength);
// From a decoded certificate key or PKCS #8 record: the algorithm id is the
// one the OID table gives the key's algorithm (33 when it names none).
int pka_create_public(cPKA** out, const x509_spki* spki);
int pka_create_private(cPKA** out, const pkcs8_private_key_info* info);

void pka_release(cPKA* key);
int32_t pka_block_bytes(cPKA* key);
uint32_t pka_algorithm_id(const cPKA* key);
int pka_decrypt(cPKA* key, uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen);
int pka_derive_public(cPKA** holder, cPKA* privateKey);
int pka_key_fingerprint(cPKA* key, uint8_t* digest, int32_t* digestLen, int32_t hashId);
int pka_public_key_fingerprint(cPKA* privateKey, uint8_t* digest, int32_t* digestLen);
