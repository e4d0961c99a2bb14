#include <algorithm>

#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/ciphers/sym_alg_block128.h"
#include "engine/crypto/container/cipher_types.h"
#include "engine/crypto/container/modes/gf_doubling.h"
#include "engine/crypto/container/modes/sector_mode_runs.h"
#include "engine/crypto/container/xts/aes_xts.h"

namespace {

// Units whose tweaks are made, and whose blocks go to the cipher, per call: the
// tweak cipher enciphers all their start values at once, and a cipher with a
// multi-block core gets long runs of independent blocks.
constexpr size_t kBatchUnits = 16;
constexpr size_t kUnitBlocks = kSectorBytes / 16;

// The tweaks of the units from unit on that cover bytes, their start values
// enciphered together.
int batchTweaks(cSymAlg& tweak, uint64_t unit, size_t bytes, uint8_t* starts, uint8_t* tweaks) {
    const size_t units = (bytes + kSectorBytes - 1) / kSectorBytes;
    for (size_t u = 0; u < units; ++u) {
        store_le64(starts + 16 * u, unit + u);
        store_le64(starts + 16 * u + 8, 0);
    }
    if (const int code = tweak.encryptBlock(starts, starts, int32_t(16 * units))) return code;
    const size_t blocks = bytes / 16;
    for (size_t u = 0; u < units; ++u) {
        uint64_t lo = load_le64(starts + 16 * u), hi = load_le64(starts + 16 * u + 8);
        const size_t end = std::min(blocks, (u + 1) * kUnitBlocks);
        for (size_t j = u * kUnitBlocks; j < end; ++j) {
            store_le64(tweaks + 16 * j, lo);
            store_le64(tweaks + 16 * j + 8, hi);
            gf128_double(lo, hi);
        }
    }
    return kSymAlgOk;
}

}  // namespace

int xts_crypt_run(cSymAlg& data, cSymAlg& tweak, uint64_t sector, const uint8_t* src, uint8_t* dst, size_t length,
                  bool encrypt) noexcept {
    // AES runs its own fused code over the two schedules.
    const auto* aesData = dynamic_cast<const cAlgRIJN*>(&data);
    const auto* aesTweak = dynamic_cast<const cAlgRIJN*>(&tweak);
    if (aesData && aesTweak) {
        xts_aes_crypt(xts_aes_best_path(), *aesData->schedule(), aesTweak->schedule()->enc, sector, src, dst, length,
                      encrypt);
        return kSymAlgOk;
    }
    uint8_t tweaks[kBatchUnits * kSectorBytes];
    uint8_t starts[kBatchUnits * 16];
    int code = kSymAlgOk;
    for (size_t done = 0; done < length && code == kSymAlgOk;) {
        const size_t chunk = std::min(length - done, sizeof tweaks);
        code = batchTweaks(tweak, sector, chunk, starts, tweaks);
        if (code == kSymAlgOk) code = tweaked_blocks(data, tweaks, src + done, dst + done, chunk, encrypt);
        done += chunk;
        sector += kBatchUnits;
    }
    secure_wipe(tweaks, std::min(length, sizeof tweaks));
    secure_wipe(starts, sizeof starts);
    return code;
}
