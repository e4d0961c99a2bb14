#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/container/cipher_types.h"
#include "engine/crypto/container/modes/sector_mode_runs.h"

void tweaked_blocks(const cBlockTransform& cipher, const uint8_t* tweaks, const uint8_t* src, uint8_t* dst,
                    size_t bytes, bool encrypt) noexcept {
    uint8_t work[kSectorBytes];
    const size_t blocks = bytes / cipher.blockBytes();
    for (size_t i = 0; i < bytes; ++i) work[i] = src[i] ^ tweaks[i];
    if (encrypt)
        cipher.encryptBlocks(work, work, blocks);
    else
        cipher.decryptBlocks(work, work, blocks);
    for (size_t i = 0; i < bytes; ++i) dst[i] = work[i] ^ tweaks[i];
    secure_wipe(work, bytes);
}
