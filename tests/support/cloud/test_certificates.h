#pragma once

// A certificate authority and a leaf for 127.0.0.1 and localhost, made fresh
// for one test server (P-256, valid for a day).

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace tessarine::testing {

struct TestCertificates {
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> leafKey{nullptr, EVP_PKEY_free};
    std::unique_ptr<X509, void (*)(X509*)> leaf{nullptr, X509_free};
    std::string authorityPEM;  // what a client trusts
};

TestCertificates makeTestCertificates();

}  // namespace tessarine::testing
