/*
 * Makes the tweaks of a run piece by piece on the stack from the prebuilt tables and passes each
 * piece with them to tweaked_blocks, stopping at the first failure.
 */
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/container/cipher_types.h"
#include "engine/crypto/container/modes/lrw_tables.h"
#include "engine/crypto/container/modes/sector_mode_runs.h"

// The index of a block is its byte position: sector * 512 + offset.
int lrw_crypt_run(cSymAlg& cipher, size_t b, const uint8_t* tables, uint64_t sector, const uint8_t* src, uint8_t* dst,
                  size_t length, bool encrypt) noexcept {
    uint8_t tweaks[kSectorBytes];
    // The index runs on across pieces: sector 3 with 16-byte blocks starts at 1536, then 1552,
    // 1568.
    uint64_t index = sector << 9;
    int code = kSymAlgOk;
    for (size_t done = 0; done < length && code == kSymAlgOk;) {
        const size_t chunk = length - done < kSectorBytes ? length - done : kSectorBytes;
        for (size_t j = 0; j < chunk; j += b, index += b) lrw_tweak(tables, b, index, tweaks + j);
        code = tweaked_blocks(cipher, tweaks, src + done, dst + done, chunk, encrypt);
        done += chunk;
    }
    secure_wipe(tweaks, sizeof tweaks);
    return code;
}
