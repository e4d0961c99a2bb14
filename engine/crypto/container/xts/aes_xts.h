#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/crypto/ciphers/block128/aes_core.h"

// XTS-AES over 512-byte data units (no ciphertext stealing): unit u of a run
// has the tweak value sector + u. Every path gives the same bytes. kAesNi is
// the SSE encoding for processors without AVX; kAesNiAvx the AVX encoding for
// those with AVX but without VAES.
enum class XtsAesPath { kPortable, kAesNi, kAesNiAvx, kVaes256, kVaes512 };

bool xts_aes_path_available(XtsAesPath path) noexcept;
// The fastest path this processor allows (the portable one when
// TESSARINE_CRYPTO_PORTABLE=1).
XtsAesPath xts_aes_best_path() noexcept;
// A short name of the path, for benchmarks and test traces.
const char* xts_aes_path_name(XtsAesPath path) noexcept;

// length: a multiple of 16. src and dst may be the same buffer. The path must
// be available.
void xts_aes_crypt(XtsAesPath path, const aes_key& data, const aes_key_half& tweakEnc, uint64_t sector,
                   const uint8_t* src, uint8_t* dst, size_t length, bool encrypt) noexcept;
