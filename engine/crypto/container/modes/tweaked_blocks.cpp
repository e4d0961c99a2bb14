#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/container/cipher_types.h"
#include "engine/crypto/container/modes/sector_mode_runs.h"

int tweaked_blocks(cSymAlg& cipher, const uint8_t* tweaks, const uint8_t* src, uint8_t* dst, size_t bytes,
                   bool encrypt) noexcept {
    uint8_t work[kSectorBytes];
    for (size_t i = 0; i < bytes; ++i) work[i] = src[i] ^ tweaks[i];
    const int code =
        encrypt ? cipher.encryptBlock(work, work, int32_t(bytes)) : cipher.decryptBlock(work, work, int32_t(bytes));
    if (code == kSymAlgOk)
        for (size_t i = 0; i < bytes; ++i) dst[i] = work[i] ^ tweaks[i];
    secure_wipe(work, bytes);
    return code;
}
