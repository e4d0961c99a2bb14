#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/crypto/ciphers/block128/aes_core.h"

// AES-CBC over the containers' sectors: sector s of a run (512 bytes, the last
// one may be shorter) chains from the IV at ivs + 16 s, and each of its blocks
// is whitened with the table's 16 bytes at the same place (XORed before
// encryption, after decryption). Every path gives the same bytes. kAesNi is
// the SSE encoding for processors without AVX.
enum class CbcAesPath { kPortable, kAesNi, kAesNiAvx };

bool cbc_aes_path_available(CbcAesPath path) noexcept;
// The fastest path this processor allows (the portable one when
// TESSARINE_CRYPTO_PORTABLE=1).
CbcAesPath cbc_aes_best_path() noexcept;
// A short name of the path, for benchmarks and test traces.
const char* cbc_aes_path_name(CbcAesPath path) noexcept;

// length: a multiple of 16; ivs holds one IV per sector of the run. src and
// dst may be the same buffer. The path must be available.
void cbc_aes_sectors(CbcAesPath path, const aes_key& key, const uint8_t* table, const uint8_t* ivs, const uint8_t* src,
                     uint8_t* dst, size_t length, bool encrypt) noexcept;
