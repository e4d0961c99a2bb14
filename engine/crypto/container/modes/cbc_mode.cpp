#include <cstring>

#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/ciphers/sym_alg_block128.h"
#include "engine/crypto/container/cipher_types.h"
#include "engine/crypto/container/modes/aes_cbc_sectors.h"
#include "engine/crypto/container/modes/gf_doubling.h"
#include "engine/crypto/container/modes/sector_mode_runs.h"

namespace {

constexpr uint64_t kLaneRepeat = 0x0001000100010001ull;

// IVs of this many sectors are made at a time for AES (1 KiB on the stack).
constexpr size_t kBatchSectors = 64;

bool lanesEqual(uint64_t v) { return (v & 0xFFFF) * kLaneRepeat == v; }

void sectorIv(const uint8_t* table, uint64_t v, uint8_t* iv) {
    const uint64_t ivWord = v ^ load_le64(table + 8 * (v % 64));
    store_le64(iv, ivWord);
    store_le64(iv + 8, ivWord);
}

uint64_t nextSector(uint64_t v, bool laneForm) { return laneForm ? ((v + 1) & 0xFFFF) * kLaneRepeat : v + 1; }

// AES runs its own kernels over batches of sectors.
void aesRun(const aes_key& key, const uint8_t* table, uint64_t sector, const uint8_t* src, uint8_t* dst, size_t length,
            bool encrypt) {
    const bool laneForm = lanesEqual(sector);
    const CbcAesPath path = cbc_aes_best_path();
    uint8_t ivs[16 * kBatchSectors];
    uint64_t v = sector;
    for (size_t done = 0; done < length;) {
        const size_t bytes =
            length - done < kBatchSectors * kSectorBytes ? length - done : kBatchSectors * kSectorBytes;
        const size_t sectors = (bytes + kSectorBytes - 1) / kSectorBytes;
        for (size_t s = 0; s < sectors; ++s, v = nextSector(v, laneForm)) sectorIv(table, v, ivs + 16 * s);
        cbc_aes_sectors(path, key, table, ivs, src + done, dst + done, bytes, encrypt);
        done += bytes;
    }
    secure_wipe(ivs, sizeof ivs);
}

}  // namespace

// Each 512-byte chunk is whitened with the sector table and chained from an IV
// made of its sector value; legacy values (one 16-bit value in all four lanes)
// keep that form from sector to sector.
int cbc_crypt_run(cSymAlg& cipher, const uint8_t* table, uint64_t sector, const uint8_t* src, uint8_t* dst,
                  size_t length, bool encrypt) noexcept {
    const auto* aes = dynamic_cast<const cAlgRIJN*>(&cipher);
    if (aes && cipher.chainsPlainCbc()) {
        aesRun(*aes->schedule(), table, sector, src, dst, length, encrypt);
        return 0;
    }
    const bool laneForm = lanesEqual(sector);
    uint64_t v = sector;
    uint8_t iv[16];
    int code = 0;
    for (size_t done = 0; done < length && code == 0;) {
        const size_t chunk = length - done < kSectorBytes ? length - done : kSectorBytes;
        sectorIv(table, v, iv);
        if (encrypt) {
            whiten(dst + done, src + done, table, chunk);
            code = cipher.encryptChained(iv, dst + done, dst + done, int32_t(chunk));
        } else {
            code = cipher.decryptChained(iv, src + done, dst + done, int32_t(chunk));
            whiten(dst + done, dst + done, table, chunk);
        }
        done += chunk;
        v = nextSector(v, laneForm);
    }
    secure_wipe(iv, sizeof iv);
    return code;
}
