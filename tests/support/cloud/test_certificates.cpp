/*
 * Makes a throwaway certificate authority and a server certificate signed by it, in memory with
 * OpenSSL. The authority comes first, because its certificate names the leaf's issuer and its key
 * signs the leaf. The caller gets the leaf, its key and the authority's PEM text, while the
 * authority's key is freed on return.
 */
#include "tests/support/cloud/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace tessarine::testing {
namespace {

using KeyPointer = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;
using CertificatePointer = std::unique_ptr<X509, void (*)(X509*)>;

void require(bool done, const char* step) {
    if (!done) throw std::runtime_error(std::string("test certificate: ") + step);
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    require(extension && X509_add_ext(certificate, extension, -1) == 1, "extension");
    // X509_add_ext() stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(extension);
}

// A null issuer makes a self-signed authority, so issuerKey must then be the certificate's own
// key.
CertificatePointer makeCertificate(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                                   long serial) {
    CertificatePointer certificate(X509_new(), X509_free);
    // The field counts from zero: 2 means version 3, which extensions require.
    require(certificate && X509_set_version(certificate.get(), 2) == 1, "version");
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    // Valid from an hour ago, so a slightly slow clock still accepts it, until a day from now.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // Must precede the extensions: the "hash" key identifier is computed from this key.
    require(X509_set_pubkey(certificate.get(), key) == 1, "public key");
    X509* signer = issuer ? issuer : certificate.get();
    require(X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer)) == 1, "issuer");
    if (issuer) {
        addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(certificate.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        addExtension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
    } else {
        addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    }
    // Signed last, since the signature covers the fields and extensions set above.
    require(X509_sign(certificate.get(), issuerKey, EVP_sha256()) > 0, "signature");
    return certificate;
}

}  // namespace

TestCertificates makeTestCertificates() {
    KeyPointer authorityKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    require(authorityKey != nullptr, "authority key");
    const CertificatePointer authority =
        makeCertificate("Tessarine test authority", authorityKey.get(), nullptr, authorityKey.get(), 1);
    TestCertificates made;
    made.leafKey.reset(EVP_EC_gen("P-256"));
    require(made.leafKey != nullptr, "leaf key");
    made.leaf = makeCertificate("127.0.0.1", made.leafKey.get(), authority.get(), authorityKey.get(), 2);
    BIO* out = BIO_new(BIO_s_mem());
    require(out && PEM_write_bio_X509(out, authority.get()) == 1, "PEM");
    char* data = nullptr;
    // The bytes belong to the BIO and have no terminating zero, so they are copied by length
    // before it is freed.
    const long length = BIO_get_mem_data(out, &data);
    made.authorityPEM.assign(data, size_t(length));
    BIO_free(out);
    return made;
}

}  // namespace tessarine::testing
