// Camellia over 16 blocks at a time with AES-NI S-boxes in 128-bit registers,
// for processors without AVX2; the kernel is in camellia_sliced.h.
#include <immintrin.h>

#include <cstring>

#include "engine/crypto/base/cpu_features.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/ciphers/block128/camellia_core.h"
#include "engine/crypto/ciphers/block128/camellia_filters.h"

#define CAMELLIA_TARGET __attribute__((target("sse4.1,aes")))
#define CAMELLIA_WIDE 0
#define CAMELLIA_VAES 0
#define CAMELLIA_GFNI 0
#include "engine/crypto/ciphers/block128/camellia_sliced.h"

bool camellia_aesni_available() noexcept { return cpuHasAesNi(); }

CAMELLIA_TARGET void camellia_aesni_crypt_blocks(const camellia_key* record, const uint8_t* tweaks, const uint8_t* in,
                                                 uint8_t* out, size_t blocks, bool decrypt) {
    slicedCryptBlocks(record, tweaks, in, out, blocks, decrypt, kCamelliaAesNiFrom);
}
