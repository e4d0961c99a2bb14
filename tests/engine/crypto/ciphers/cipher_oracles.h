#pragma once

#include <gcrypt.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes hexBytes(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string toHex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += {digits[p[i] >> 4], digits[p[i] & 15]};
    return s;
}
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }

inline Bytes randomBytesFor(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

// OpenSSL with the named cipher (ECB, CBC, CFB...), without padding. DES,
// CAST5, Blowfish and RC2 live in the legacy provider. rc2Bits sets RC2's
// effective key length.
inline Bytes opensslCrypt(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt,
                          int rc2Bits = 0) {
    // Unloaded at exit, so the leak checker sees nothing left behind.
    struct Providers {
        OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
        ~Providers() {
            if (legacy) OSSL_PROVIDER_unload(legacy);
            if (standard) OSSL_PROVIDER_unload(standard);
        }
    };
    static const Providers providers;
    if (!providers.legacy || !providers.standard) throw std::runtime_error("OpenSSL providers missing");
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (!cipher) throw std::runtime_error(std::string("OpenSSL lacks ") + name);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int len = 0, tail = 0;
    bool ok = EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_key_length(ctx, int(key.size())) == 1 &&
              (rc2Bits == 0 || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, rc2Bits, nullptr) == 1) &&
              EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), -1, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &len, in.data(), int(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + len, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    if (!ok) throw std::runtime_error(std::string("OpenSSL failed with ") + name);
    out.resize(size_t(len + tail));
    return out;
}

// libgcrypt in ECB mode; sbox names a GOST substitution table by OID.
inline Bytes gcryptEcb(int algo, const Bytes& key, const Bytes& in, bool encrypt, const char* sbox = nullptr) {
    static const bool ready = [] {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    (void)ready;
    gcry_cipher_hd_t h;
    if (gcry_cipher_open(&h, algo, GCRY_CIPHER_MODE_ECB, 0)) throw std::runtime_error("gcrypt open");
    Bytes out(in.size());
    bool ok = gcry_cipher_setkey(h, key.data(), key.size()) == 0;
    if (ok && sbox) ok = gcry_cipher_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>(sbox), 0) == 0;
    if (ok)
        ok = (encrypt ? gcry_cipher_encrypt(h, out.data(), out.size(), in.data(), in.size())
                      : gcry_cipher_decrypt(h, out.data(), out.size(), in.data(), in.size())) == 0;
    gcry_cipher_close(h);
    if (!ok) throw std::runtime_error("gcrypt failed");
    return out;
}
