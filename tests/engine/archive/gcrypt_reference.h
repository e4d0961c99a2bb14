#pragma once

#include <gcrypt.h>

#include <cstdint>
#include <vector>

namespace archive_test {

// Twofish-256 through libgcrypt, as an independent reference.
inline std::vector<uint8_t> twofish(const std::vector<uint8_t>& key, int mode, const std::vector<uint8_t>& iv,
                                    std::vector<uint8_t> data, bool decrypt) {
    gcry_check_version(nullptr);
    gcry_cipher_hd_t handle = nullptr;
    gcry_cipher_open(&handle, GCRY_CIPHER_TWOFISH, mode, 0);
    gcry_cipher_setkey(handle, key.data(), key.size());
    gcry_cipher_setiv(handle, iv.data(), iv.size());
    if (decrypt)
        gcry_cipher_decrypt(handle, data.data(), data.size(), nullptr, 0);
    else
        gcry_cipher_encrypt(handle, data.data(), data.size(), nullptr, 0);
    gcry_cipher_close(handle);
    return data;
}

// The archive's CBC form: block number k little-endian in the first four IV bytes.
inline std::vector<uint8_t> decryptArchiveCbc(const std::vector<uint8_t>& key, uint32_t k,
                                              const std::vector<uint8_t>& data) {
    std::vector<uint8_t> iv(16, 0);
    for (int i = 0; i < 4; ++i) iv[i] = static_cast<uint8_t>(k >> (8 * i));
    return twofish(key, GCRY_CIPHER_MODE_CBC, iv, data, true);
}

}  // namespace archive_test
