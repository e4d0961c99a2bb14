#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/container/block/aes_transform.h"
#include "engine/crypto/container/cipher_types.h"
#include "engine/crypto/container/modes/gf_doubling.h"
#include "engine/crypto/container/modes/sector_mode_runs.h"
#include "engine/crypto/container/xts/aes_xts.h"

namespace {

// The 32 tweaks of a data unit (fewer for a short last unit), from its number.
void unitTweaks(const cBlockTransform& tweak, uint64_t unit, uint8_t* tweaks, size_t blocks) {
    uint8_t t[16];
    store_le64(t, unit);
    store_le64(t + 8, 0);
    tweak.encryptBlocks(t, t, 1);
    uint64_t lo = load_le64(t), hi = load_le64(t + 8);
    for (size_t j = 0; j < blocks; ++j) {
        store_le64(tweaks + 16 * j, lo);
        store_le64(tweaks + 16 * j + 8, hi);
        gf128_double(lo, hi);
    }
    secure_wipe(t, sizeof t);
}

}  // namespace

void xts_crypt_run(const cBlockTransform& data, const cBlockTransform& tweak, uint64_t sector, const uint8_t* src,
                   uint8_t* dst, size_t length, bool encrypt) noexcept {
    const auto* aesData = dynamic_cast<const cAesTransform*>(&data);
    const auto* aesTweak = dynamic_cast<const cAesTransform*>(&tweak);
    if (aesData && aesTweak) {
        xts_aes_crypt(xts_aes_best_path(), aesData->key(), aesTweak->key().enc, sector, src, dst, length, encrypt);
        return;
    }
    uint8_t tweaks[kSectorBytes];
    for (size_t done = 0; done < length; ++sector) {
        const size_t chunk = length - done < kSectorBytes ? length - done : kSectorBytes;
        unitTweaks(tweak, sector, tweaks, chunk / 16);
        tweaked_blocks(data, tweaks, src + done, dst + done, chunk, encrypt);
        done += chunk;
    }
    secure_wipe(tweaks, sizeof tweaks);
}
