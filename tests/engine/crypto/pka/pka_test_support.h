/*
 * Shared helpers for the key tests: they read DER fixtures, load them into engine keys and OpenSSL
 * keys, and build the byte strings both sides are compared on. Loaded keys come back in owning
 * pointers that are empty on failure, so a test has to check them before use.
 */
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/crypto/asn1/asn1.h"
#include "engine/crypto/asn1/oid_table.h"
#include "engine/crypto/pka/pka.h"

namespace pka_test {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector, not an error.
inline Bytes readFixture(const std::string& name) {
    std::ifstream in(std::string(TESSARINE_FIXTURES_DIR) + "/crypto/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct PkaDeleter {
    void operator()(cPKA* key) const { pka_release(key); }
};
using PkaPtr = std::unique_ptr<cPKA, PkaDeleter>;

// The parts of a SubjectPublicKeyInfo or PrivateKeyInfo that the factories take.
struct KeyInfoParts {
    uint32_t algorithm = 0;
    asn1_element params{};
    // Not owned: keep the DER buffer alive for as long as the parts are in use.
    const uint8_t* key = nullptr;
    int32_t keyLength = 0;
};

// Walks the structure by hand so that tests can alter single parts before calling a factory.
// Parsers return 0 on success, and next and remaining move on together past each element. After a
// false result the parts may be half filled.
inline bool splitKeyInfo(const Bytes& der, bool isPrivate, KeyInfoParts* parts) {
    asn1_element outer;
    if (asn1_parse_element(&outer, der.data(), der.size(), nullptr, nullptr, 0x30)) return false;
    const uint8_t* next = outer.content;
    size_t remaining = outer.length;
    // A PrivateKeyInfo begins with a version INTEGER that a SubjectPublicKeyInfo lacks.
    if (isPrivate) {
        asn1_element version;
        if (asn1_parse_element(&version, next, remaining, &next, &remaining, 0x02)) return false;
    }
    asn1_algorithm_id alg;
    asn1_algorithm_id_init(&alg);
    const int rc = asn1_decode_algorithm_id(&alg, next, remaining, &next, &remaining);
    // The table entry is read only after a successful decode.
    parts->algorithm = rc == 0 ? alg.entry->algorithm.public_key_id : 0;
    parts->params = alg.params;
    asn1_algorithm_id_free(&alg);
    if (rc) return false;
    asn1_element key;
    // The private key is wrapped in an OCTET STRING, the public one in a BIT STRING.
    if (isPrivate ? asn1_parse_element(&key, next, remaining, nullptr, nullptr, 0x04)
                  : asn1_decode_bit_string(&key, next, remaining, nullptr, nullptr))
        return false;
    parts->key = key.content;
    parts->keyLength = static_cast<int32_t>(key.length);
    return true;
}

// Through the certificate and PKCS #8 decoders, as the engine's callers load keys.
inline PkaPtr loadPrivate(const Bytes& der) {
    pkcs8_private_key_info info;
    pkcs8_private_key_info_init(&info);
    // Stays null if decoding fails, which makes the returned pointer empty.
    cPKA* key = nullptr;
    if (pkcs8_decode_private_key_info(&info, der.data(), der.size(), nullptr, nullptr) == 0)
        pka_create_private(&key, &info);
    pkcs8_private_key_info_free(&info);
    return PkaPtr(key);
}

inline PkaPtr loadPublic(const Bytes& der) {
    x509_spki spki;
    x509_spki_init(&spki);
    cPKA* key = nullptr;
    if (x509_decode_spki(&spki, der.data(), der.size(), nullptr, nullptr) == 0) pka_create_public(&key, &spki);
    // Freed on both paths and before the key is returned, so the key has to stand on its own from
    // here.
    x509_spki_free(&spki);
    return PkaPtr(key);
}

// Asks for the size first, expecting 1, then exports into a buffer of that size and cuts it to the
// length reported. Any other answer gives an empty result.
inline Bytes exportWith(cPKA* key, int (cPKA::*slot)(uint8_t*, int32_t*)) {
    int32_t size = 0;
    if ((key->*slot)(nullptr, &size) != 1) return {};
    Bytes out(static_cast<size_t>(size));
    if ((key->*slot)(out.data(), &size) != 0) return {};
    out.resize(static_cast<size_t>(size));
    return out;
}

struct EvpKeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyDeleter>;

inline EvpKey opensslPrivate(const Bytes& der) {
    // d2i functions advance the pointer they are given, so they get a copy.
    const unsigned char* p = der.data();
    return EvpKey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

inline EvpKey opensslPublic(const Bytes& der) {
    const unsigned char* p = der.data();
    return EvpKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

inline Bytes mpiOf(const bignum* n) {
    Bytes out(bignum_mpi_size(n));
    bignum_to_mpi(out.data(), out.size(), n);
    return out;
}

// Takes the parts in the order given, which matters for MPI lists because they carry no names.
inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// SHA-1 of the text, by OpenSSL.
inline Bytes sha1Of(const std::string& text) {
    Bytes digest(20);
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return digest;
}

}  // namespace pka_test
