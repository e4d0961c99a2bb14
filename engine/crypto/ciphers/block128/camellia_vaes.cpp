// Camellia over 32 blocks at a time with AVX2 and VAES S-boxes (one 256-bit
// aesenclast for both lanes); the kernel is in camellia_sliced.h.
#include <immintrin.h>

#include <cstring>

#include "engine/crypto/base/cpu_features.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/ciphers/block128/camellia_core.h"
#include "engine/crypto/ciphers/block128/camellia_filters.h"

#define CAMELLIA_TARGET __attribute__((target("avx2,aes,vaes")))
#define CAMELLIA_WIDE 1
#define CAMELLIA_VAES 1
#define CAMELLIA_GFNI 0
#include "engine/crypto/ciphers/block128/camellia_sliced.h"

bool camellia_vaes_available() noexcept { return cpuHasVaesAvx2(); }

CAMELLIA_TARGET void camellia_vaes_crypt_blocks(const camellia_key* record, const uint8_t* tweaks, const uint8_t* in,
                                                uint8_t* out, size_t blocks, bool decrypt) {
    slicedCryptBlocks(record, tweaks, in, out, blocks, decrypt, kCamelliaWideFrom);
}
