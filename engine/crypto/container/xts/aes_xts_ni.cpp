/*
 * Builds the shared AES-NI kernels in the SSE encoding and turns the run-time direction into a
 * template argument, once per call.
 */
#include <immintrin.h>

#include "engine/crypto/container/xts/aes_xts_kernels.h"

// The SSE encoding, for every processor with AES-NI.
#define XTS_NI_TARGET __attribute__((target("aes,sse4.1")))

namespace {
#include "engine/crypto/container/xts/aes_xts_ni_body.h"
}  // namespace

// With a single unit the eight-lane kernel is never entered, and oneUnit does all the work.
void xts_ni_blocks(const aes_key_half* half, int rounds, const uint8_t* firstTweak, const uint8_t* src, uint8_t* dst,
                   size_t blocks, bool encrypt) noexcept {
    if (encrypt)
        byRounds<true>(half, rounds, firstTweak, src, dst, 1, blocks);
    else
        byRounds<false>(half, rounds, firstTweak, src, dst, 1, blocks);
}

// Of 19 units, 16 go through eightUnits in two groups and three through oneUnit.
void xts_ni_units(const aes_key_half* half, int rounds, const uint8_t* firstTweaks, const uint8_t* src, uint8_t* dst,
                  size_t units, bool encrypt) noexcept {
    if (encrypt)
        byRounds<true>(half, rounds, firstTweaks, src, dst, units, kUnitBlocks);
    else
        byRounds<false>(half, rounds, firstTweaks, src, dst, units, kUnitBlocks);
}
