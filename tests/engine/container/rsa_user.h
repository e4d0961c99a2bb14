/*
 * Generates one key pair in its constructor and keeps four encodings of it for tests: a DER
 * certificate, a DER PKCS #8 key, a password-protected PKCS #12 bundle and a SHA-1 hash of the
 * public key. The OpenSSL objects live only while the constructor runs; the vectors are copies
 * that outlive them.
 */
#pragma once

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdint>
#include <vector>

// A fresh 1024-bit RSA key with its self-signed certificate, made by OpenSSL.
struct RsaUser {
    std::vector<uint8_t> certificate;
    std::vector<uint8_t> privateKey;  // PKCS #8
    std::vector<uint8_t> pkcs12;      // key and certificate under the password "pk"
    // SHA-1 over the DER SubjectPublicKeyInfo, 20 bytes, not over the whole certificate.
    std::vector<uint8_t> fingerprint;

    RsaUser() {
        EVP_PKEY* key = EVP_RSA_gen(1024);
        X509* x = X509_new();
        // X.509 versions count from zero, so 2 means v3.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_set_pubkey(x, key);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("user"), -1, -1, 0);
        X509_set_issuer_name(x, name);
        X509_sign(x, key, EVP_sha256());
        unsigned char* out = nullptr;
        int n = i2d_X509(x, &out);
        certificate.assign(out, out + n);
        OPENSSL_free(out);
        PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
        // The i2d functions allocate only when the pointer is null and otherwise write through it,
        // so the freed pointer must be cleared before each call.
        out = nullptr;
        n = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
        privateKey.assign(out, out + n);
        OPENSSL_free(out);
        out = nullptr;
        n = i2d_PUBKEY(key, &out);
        fingerprint.resize(20);
        SHA1(out, size_t(n), fingerprint.data());
        OPENSSL_free(out);
        PKCS12* pfx = PKCS12_create("pk", "user", key, x, nullptr, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                    NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 2048, 2048, 0);
        PKCS12_set_mac(pfx, "pk", -1, nullptr, 0, 2048, EVP_sha1());
        out = nullptr;
        n = i2d_PKCS12(pfx, &out);
        pkcs12.assign(out, out + n);
        OPENSSL_free(out);
        PKCS12_free(pfx);
        PKCS8_PRIV_KEY_INFO_free(info);
        X509_free(x);
        EVP_PKEY_free(key);
    }
};
