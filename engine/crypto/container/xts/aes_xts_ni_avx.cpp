/*
 * Compiles the shared kernel body under the AVX target; the unnamed namespace keeps these
 * functions apart from the same names built for SSE.
 */
#include <immintrin.h>

#include "engine/crypto/container/xts/aes_xts_kernels.h"

// The same kernels in the AVX encoding (three operands, no register copies).
#define XTS_NI_TARGET __attribute__((target("aes,avx")))

namespace {
#include "engine/crypto/container/xts/aes_xts_ni_body.h"
}  // namespace

// The block count need not be a multiple of eight: 20 blocks go as two groups of eight, then four
// singly.
void xts_ni_avx_blocks(const aes_key_half* half, int rounds, const uint8_t* firstTweak, const uint8_t* src,
                       uint8_t* dst, size_t blocks, bool encrypt) noexcept {
    if (encrypt)
        byRounds<true>(half, rounds, firstTweak, src, dst, 1, blocks);
    else
        byRounds<false>(half, rounds, firstTweak, src, dst, 1, blocks);
}

// Passing full units of kUnitBlocks is what lets cryptUnits choose eightUnits.
void xts_ni_avx_units(const aes_key_half* half, int rounds, const uint8_t* firstTweaks, const uint8_t* src,
                      uint8_t* dst, size_t units, bool encrypt) noexcept {
    if (encrypt)
        byRounds<true>(half, rounds, firstTweaks, src, dst, units, kUnitBlocks);
    else
        byRounds<false>(half, rounds, firstTweaks, src, dst, units, kUnitBlocks);
}
