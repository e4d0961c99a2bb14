#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/ciphers/sym_alg_block128.h"
#include "engine/crypto/container/cipher_types.h"
#include "engine/crypto/container/modes/gf_doubling.h"
#include "engine/crypto/container/modes/sector_mode_runs.h"
#include "engine/crypto/container/xts/aes_xts.h"

namespace {

// Units whose tweaks are made together, so that the tweak cipher and the data
// cipher each see many independent blocks in one call.
constexpr size_t kBatchUnits = 16;
constexpr size_t kUnitBlocks = kSectorBytes / 16;

// The tweaks of the blocks of up to kBatchUnits units from the first unit's
// number: the units' numbers enciphered in one call, then doubled along each unit.
int batchTweaks(cSymAlg& tweak, uint64_t unit, uint8_t* tweaks, size_t blocks) {
    uint8_t starts[16 * kBatchUnits];
    const size_t units = (blocks + kUnitBlocks - 1) / kUnitBlocks;
    for (size_t u = 0; u < units; ++u) {
        store_le64(starts + 16 * u, unit + u);
        store_le64(starts + 16 * u + 8, 0);
    }
    const int code = tweak.encryptBlock(starts, starts, int32_t(16 * units));
    for (size_t u = 0; u < units; ++u) {
        uint64_t lo = load_le64(starts + 16 * u), hi = load_le64(starts + 16 * u + 8);
        const size_t first = u * kUnitBlocks;
        const size_t end = blocks - first < kUnitBlocks ? blocks : first + kUnitBlocks;
        for (size_t j = first; j < end; ++j) {
            store_le64(tweaks + 16 * j, lo);
            store_le64(tweaks + 16 * j + 8, hi);
            gf128_double(lo, hi);
        }
        lo = hi = 0;
    }
    secure_wipe(starts, 16 * units);
    return code;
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
    int code = kSymAlgOk;
    size_t used = 0;
    for (size_t done = 0; done < length && code == kSymAlgOk; sector += kBatchUnits) {
        const size_t chunk = length - done < sizeof tweaks ? length - done : sizeof tweaks;
        code = batchTweaks(tweak, sector, tweaks, chunk / 16);
        if (code == kSymAlgOk) data.tweakedBlocks(tweaks, src + done, dst + done, chunk / 16, !encrypt);
        used = used > chunk ? used : chunk;
        done += chunk;
    }
    secure_wipe(tweaks, used);
    return code;
}
