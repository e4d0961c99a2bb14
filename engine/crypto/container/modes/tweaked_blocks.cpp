/*
 * Forwards to the cipher object's own tweakedBlocks, with the byte count narrowed to int32_t.
 */
#include "engine/crypto/container/modes/sector_mode_runs.h"

int tweaked_blocks(cSymAlg& cipher, const uint8_t* tweaks, const uint8_t* src, uint8_t* dst, size_t bytes,
                   bool encrypt) noexcept {
    return cipher.tweakedBlocks(tweaks, src, dst, int32_t(bytes), encrypt);
}
