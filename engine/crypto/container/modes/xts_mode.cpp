#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/ciphers/sym_alg_block128.h"
#include "engine/crypto/container/cipher_types.h"
#include "engine/crypto/container/modes/gf_doubling.h"
#include "engine/crypto/container/modes/sector_mode_runs.h"
#include "engine/crypto/container/xts/aes_xts.h"

namespace {

// The 32 tweaks of a data unit (fewer for a short last unit), from its number.
int unitTweaks(cSymAlg& tweak, uint64_t unit, uint8_t* tweaks, size_t blocks) {
    uint8_t t[16];
    store_le64(t, unit);
    store_le64(t + 8, 0);
    const int code = tweak.encryptBlock(t, t, sizeof t);
    uint64_t lo = load_le64(t), hi = load_le64(t + 8);
    for (size_t j = 0; j < blocks; ++j) {
        store_le64(tweaks + 16 * j, lo);
        store_le64(tweaks + 16 * j + 8, hi);
        gf128_double(lo, hi);
    }
    secure_wipe(t, sizeof t);
    lo = hi = 0;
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
    uint8_t tweaks[kSectorBytes];
    int code = kSymAlgOk;
    for (size_t done = 0; done < length && code == kSymAlgOk; ++sector) {
        const size_t chunk = length - done < kSectorBytes ? length - done : kSectorBytes;
        code = unitTweaks(tweak, sector, tweaks, chunk / 16);
        if (code == kSymAlgOk) code = tweaked_blocks(data, tweaks, src + done, dst + done, chunk, encrypt);
        done += chunk;
    }
    secure_wipe(tweaks, sizeof tweaks);
    return code;
}
