// Camellia over 32 blocks at a time with AVX2 and GFNI S-boxes (two affine
// instructions each); the kernel is in camellia_sliced.h.
#include <immintrin.h>

#include <cstring>

#include "engine/crypto/base/cpu_features.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/ciphers/block128/camellia_core.h"
#include "engine/crypto/ciphers/block128/camellia_filters.h"

#define CAMELLIA_TARGET __attribute__((target("avx2,gfni")))
#define CAMELLIA_WIDE 1
#define CAMELLIA_VAES 0
#define CAMELLIA_GFNI 1
#include "engine/crypto/ciphers/block128/camellia_sliced.h"

bool camellia_gfni_available() noexcept { return cpuHasGfniAvx2(); }

CAMELLIA_TARGET void camellia_gfni_crypt_blocks(const camellia_key* record, const uint8_t* tweaks, const uint8_t* in,
                                                uint8_t* out, size_t blocks, bool decrypt) {
    slicedCryptBlocks(record, tweaks, in, out, blocks, decrypt, kCamelliaWideFrom);
}
