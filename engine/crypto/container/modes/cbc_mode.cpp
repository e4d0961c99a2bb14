#include <cstring>

#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/container/cipher_types.h"
#include "engine/crypto/container/modes/gf_doubling.h"
#include "engine/crypto/container/modes/sector_mode_runs.h"

namespace {

constexpr uint64_t kLaneRepeat = 0x0001000100010001ull;

bool lanesEqual(uint64_t v) { return (v & 0xFFFF) * kLaneRepeat == v; }

// dst = src ^ table over bytes, a multiple of 8 (the block sizes are 8 and 16).
void whiten(uint8_t* dst, const uint8_t* src, const uint8_t* table, size_t bytes) {
    for (size_t i = 0; i < bytes; i += 8) {
        uint64_t word, mask;
        std::memcpy(&word, src + i, 8);
        std::memcpy(&mask, table + i, 8);
        word ^= mask;
        std::memcpy(dst + i, &word, 8);
    }
}

}  // namespace

// Each 512-byte chunk is whitened with the sector table and chained from an IV
// made of its sector value; legacy values (one 16-bit value in all four lanes)
// keep that form from sector to sector.
int cbc_crypt_run(cSymAlg& cipher, const uint8_t* table, uint64_t sector, const uint8_t* src, uint8_t* dst,
                  size_t length, bool encrypt) noexcept {
    const bool laneForm = lanesEqual(sector);
    uint64_t v = sector;
    uint8_t iv[16];
    int code = 0;
    for (size_t done = 0; done < length && code == 0;) {
        const size_t chunk = length - done < kSectorBytes ? length - done : kSectorBytes;
        const uint64_t ivWord = v ^ load_le64(table + 8 * (v % 64));
        store_le64(iv, ivWord);
        store_le64(iv + 8, ivWord);
        if (encrypt) {
            whiten(dst + done, src + done, table, chunk);
            code = cipher.encryptChained(iv, dst + done, dst + done, int32_t(chunk));
        } else {
            code = cipher.decryptChained(iv, src + done, dst + done, int32_t(chunk));
            whiten(dst + done, dst + done, table, chunk);
        }
        done += chunk;
        v = laneForm ? ((v + 1) & 0xFFFF) * kLaneRepeat : v + 1;
    }
    secure_wipe(iv, sizeof iv);
    return code;
}
