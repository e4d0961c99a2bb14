#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/crypto/ciphers/block128/aes_core.h"

// AES-NI CBC in the AVX encoding (three operands, no register copies); the
// SSE ones (aes_ni_cbc_encrypt, aes_ni_cbc_decrypt) are in aes_core.h. Only
// reached when the processor has AES-NI and AVX.
void aes_ni_avx_cbc_encrypt(const aes_key_half* enc, int rounds, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                            size_t blocks);
void aes_ni_avx_cbc_decrypt(const aes_key_half* dec, int rounds, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                            size_t blocks);

// Whole 512-byte CBC chains one after another: chain s runs from the IV at
// ivs + 16 s, every block whitened with the 16 bytes of whitening at its place
// in the chain (XORed before encryption, after decryption). Encryption runs up
// to eight chains side by side. half is the encryption or decryption schedule;
// in and out may be one buffer.
void aes_ni_cbc_sectors(const aes_key_half* half, int rounds, const uint8_t* ivs, const uint8_t* whitening,
                        const uint8_t* in, uint8_t* out, size_t sectors, bool encrypt);
void aes_ni_avx_cbc_sectors(const aes_key_half* half, int rounds, const uint8_t* ivs, const uint8_t* whitening,
                            const uint8_t* in, uint8_t* out, size_t sectors, bool encrypt);
