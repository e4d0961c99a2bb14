#pragma once

#include <gcrypt.h>

#include <string>
#include <vector>

namespace pgp_test {

// libgcrypt as an independent OpenPGP implementation of S2K and CFB.
inline bool gcryptReady() { return gcry_check_version(nullptr) != nullptr; }

// type 0, 1 or 3 (RFC 4880 section 3.7); count in bytes for type 3.
inline std::vector<uint8_t> gcryptS2k(int type, int hashAlgo, const std::string& password, const uint8_t* salt,
                                      unsigned long count, size_t keyLength) {
    const int mode = type == 0 ? GCRY_KDF_SIMPLE_S2K : type == 1 ? GCRY_KDF_SALTED_S2K : GCRY_KDF_ITERSALTED_S2K;
    std::vector<uint8_t> key(keyLength);
    if (gcry_kdf_derive(password.data(), password.size(), mode, hashAlgo, salt, type == 0 ? 0 : 8, count, keyLength,
                        key.data()))
        return {};
    return key;
}

// OpenPGP CFB (full-block feedback) encryption; with resyncBefore, the stream
// is resynchronised before each listed offset as version 3 secret keys need.
inline std::vector<uint8_t> gcryptCfbEncrypt(int cipherAlgo, const std::vector<uint8_t>& key, const uint8_t* iv,
                                             const std::vector<uint8_t>& plain,
                                             const std::vector<size_t>& resyncBefore = {}) {
    gcry_cipher_hd_t handle = nullptr;
    if (gcry_cipher_open(&handle, cipherAlgo, GCRY_CIPHER_MODE_CFB, GCRY_CIPHER_ENABLE_SYNC)) return {};
    const size_t blockLength = gcry_cipher_get_algo_blklen(cipherAlgo);
    std::vector<uint8_t> zero(blockLength, 0), out(plain.size());
    bool ok = !gcry_cipher_setkey(handle, key.data(), key.size()) &&
              !gcry_cipher_setiv(handle, iv ? iv : zero.data(), blockLength);
    size_t done = 0;
    for (size_t i = 0; ok && i <= resyncBefore.size(); ++i) {
        const size_t end = i < resyncBefore.size() ? resyncBefore[i] : plain.size();
        if (end > done)
            ok = !gcry_cipher_encrypt(handle, out.data() + done, end - done, plain.data() + done, end - done);
        done = end;
        if (ok && i < resyncBefore.size()) ok = !gcry_cipher_sync(handle);
    }
    gcry_cipher_close(handle);
    return ok ? out : std::vector<uint8_t>{};
}

}  // namespace pgp_test
