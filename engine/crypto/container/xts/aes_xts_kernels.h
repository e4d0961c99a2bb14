#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/crypto/ciphers/block128/aes_core.h"

// XTS kernels behind xts_aes_crypt. firstTweaks holds the enciphered first
// tweak of each unit (16 bytes per unit). The unit kernels take whole
// 512-byte units; the block kernels take one unit of any number of blocks up
// to 32. half is the encryption or the decryption schedule.
void xts_portable_blocks(const aes_key_half* half, int rounds, const uint8_t* firstTweak, const uint8_t* src,
                         uint8_t* dst, size_t blocks, bool encrypt) noexcept;
void xts_ni_blocks(const aes_key_half* half, int rounds, const uint8_t* firstTweak, const uint8_t* src, uint8_t* dst,
                   size_t blocks, bool encrypt) noexcept;
void xts_ni_units(const aes_key_half* half, int rounds, const uint8_t* firstTweaks, const uint8_t* src, uint8_t* dst,
                  size_t units, bool encrypt) noexcept;
void xts_ni_avx_blocks(const aes_key_half* half, int rounds, const uint8_t* firstTweak, const uint8_t* src,
                       uint8_t* dst, size_t blocks, bool encrypt) noexcept;
void xts_ni_avx_units(const aes_key_half* half, int rounds, const uint8_t* firstTweaks, const uint8_t* src,
                      uint8_t* dst, size_t units, bool encrypt) noexcept;
void xts_vaes256_units(const aes_key_half* half, int rounds, const uint8_t* firstTweaks, const uint8_t* src,
                       uint8_t* dst, size_t units, bool encrypt) noexcept;
void xts_vaes512_units(const aes_key_half* half, int rounds, const uint8_t* firstTweaks, const uint8_t* src,
                       uint8_t* dst, size_t units, bool encrypt) noexcept;
