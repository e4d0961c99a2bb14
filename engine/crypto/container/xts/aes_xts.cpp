/*
 * Runs XTS-AES over a buffer by the path the caller names. xts_aes_crypt numbers the 512-byte
 * units, enciphers up to sixteen first tweaks together, gives the whole units to that path's
 * kernel and a short last unit to a block kernel. The portable kernel is here too, as are the
 * processor checks that tell which paths can run.
 */
#include "engine/crypto/container/xts/aes_xts.h"

#include "engine/crypto/base/cpu_features.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/container/modes/gf_doubling.h"
#include "engine/crypto/container/xts/aes_xts_kernels.h"

namespace {

constexpr size_t kUnitBlocks = 32;
constexpr size_t kUnitBytes = 16 * kUnitBlocks;
// First tweaks are enciphered this many units at a time, so their AES rounds
// overlap instead of stalling each unit.
constexpr size_t kBatchUnits = 16;

}  // namespace

// At most 32 blocks, since both stack buffers hold one unit. firstTweak is already enciphered; the
// tweak of each later block is the one before it doubled.
void xts_portable_blocks(const aes_key_half* half, int rounds, const uint8_t* firstTweak, const uint8_t* src,
                         uint8_t* dst, size_t blocks, bool encrypt) noexcept {
    uint8_t work[kUnitBytes];
    uint64_t lo = load_le64(firstTweak), hi = load_le64(firstTweak + 8);
    uint8_t tweaks[kUnitBytes];
    for (size_t j = 0; j < blocks; ++j) {
        store_le64(tweaks + 16 * j, lo);
        store_le64(tweaks + 16 * j + 8, hi);
        gf128_double(lo, hi);
    }
    const size_t bytes = 16 * blocks;
    // The whole input is read into work before dst is written, so src and dst may be the same
    // buffer.
    for (size_t i = 0; i < bytes; ++i) work[i] = src[i] ^ tweaks[i];
    if (encrypt)
        aes_portable_encrypt_blocks(half, rounds, work, work, blocks);
    else
        aes_portable_decrypt_blocks(half, rounds, work, work, blocks);
    for (size_t i = 0; i < bytes; ++i) dst[i] = work[i] ^ tweaks[i];
    // Only the bytes this call filled are wiped; a short unit leaves the rest of the buffers
    // untouched.
    secure_wipe(work, bytes);
    secure_wipe(tweaks, bytes);
}

bool xts_aes_path_available(XtsAesPath path) noexcept {
    switch (path) {
        case XtsAesPath::kPortable:
            return true;
        case XtsAesPath::kAesNi:
            return cpuHasAesNi();
        case XtsAesPath::kAesNiAvx:
            return cpuHasAesNi() && cpuHasAvx();
        case XtsAesPath::kVaes256:
            return cpuHasVaesAvx2();
        case XtsAesPath::kVaes512:
            return cpuHasVaesAvx512();
    }
    // Reached only by a value that is none of the enumerators.
    return false;
}

XtsAesPath xts_aes_best_path() noexcept {
    // Tested from the widest kernel down, so the first match wins. The static is initialized once,
    // even with several threads calling, and later calls reuse the answer.
    static const XtsAesPath best = cpuHasVaesAvx512()             ? XtsAesPath::kVaes512
                                   : cpuHasVaesAvx2()             ? XtsAesPath::kVaes256
                                   : cpuHasAesNi() && cpuHasAvx() ? XtsAesPath::kAesNiAvx
                                   : cpuHasAesNi()                ? XtsAesPath::kAesNi
                                                                  : XtsAesPath::kPortable;
    return best;
}

void xts_aes_crypt(XtsAesPath path, const aes_key& data, const aes_key_half& tweakEnc, uint64_t sector,
                   const uint8_t* src, uint8_t* dst, size_t length, bool encrypt) noexcept {
    // Only the data schedule follows the direction. Tweaks are enciphered for decryption as well,
    // which is why the tweak key comes as an encryption half alone.
    const aes_key_half* half = encrypt ? &data.enc : &data.dec;
    const int rounds = aes_rounds(half);
    const int tweakRounds = aes_rounds(&tweakEnc);
    const bool portable = path == XtsAesPath::kPortable;
    const size_t blocks = length / 16;
    // Rounded up so that a short last unit counts: 520 blocks make 551 / 32 = 17 units, the last
    // with 8 blocks.
    const size_t units = (blocks + kUnitBlocks - 1) / kUnitBlocks;
    uint8_t tweaks[16 * kBatchUnits];
    for (size_t first = 0; first < units; first += kBatchUnits) {
        const size_t batch = units - first < kBatchUnits ? units - first : kBatchUnits;
        for (size_t u = 0; u < batch; ++u) {
            // The start value is the unit number as a 16-byte little-endian integer. With sector
            // 100, the second batch (first = 16) begins at 116.
            store_le64(tweaks + 16 * u, sector + first + u);
            store_le64(tweaks + 16 * u + 8, 0);
        }
        // Every path but the portable one enciphers its tweaks with AES-NI, the VAES paths
        // included.
        if (portable)
            aes_portable_encrypt_blocks(&tweakEnc, tweakRounds, tweaks, tweaks, batch);
        else
            aes_ni_encrypt_blocks(&tweakEnc, tweakRounds, tweaks, tweaks, batch);
        // Blocks left, capped at a full batch. For 520 blocks the first batch takes 512 and the
        // second the remaining 8, so there whole is 0 and rest is 8.
        const size_t batchBlocks =
            blocks - first * kUnitBlocks < batch * kUnitBlocks ? blocks - first * kUnitBlocks : batch * kUnitBlocks;
        const size_t whole = batchBlocks / kUnitBlocks;
        const uint8_t* in = src + first * kUnitBytes;
        uint8_t* out = dst + first * kUnitBytes;
        switch (path) {
            case XtsAesPath::kPortable:
                for (size_t u = 0; u < whole; ++u)
                    xts_portable_blocks(half, rounds, tweaks + 16 * u, in + kUnitBytes * u, out + kUnitBytes * u,
                                        kUnitBlocks, encrypt);
                break;
            case XtsAesPath::kAesNi:
                xts_ni_units(half, rounds, tweaks, in, out, whole, encrypt);
                break;
            case XtsAesPath::kAesNiAvx:
                xts_ni_avx_units(half, rounds, tweaks, in, out, whole, encrypt);
                break;
            case XtsAesPath::kVaes256:
                xts_vaes256_units(half, rounds, tweaks, in, out, whole, encrypt);
                break;
            case XtsAesPath::kVaes512:
                xts_vaes512_units(half, rounds, tweaks, in, out, whole, encrypt);
                break;
        }
        // Only the last batch can have a rest, because the batches before it are full. The short
        // unit follows the whole ones, so its tweak is at index whole. The VAES paths have no
        // block kernel and use the SSE one here.
        if (const size_t rest = batchBlocks % kUnitBlocks) {
            const uint8_t* t = tweaks + 16 * whole;
            if (portable)
                xts_portable_blocks(half, rounds, t, in + kUnitBytes * whole, out + kUnitBytes * whole, rest, encrypt);
            else if (path == XtsAesPath::kAesNiAvx)
                xts_ni_avx_blocks(half, rounds, t, in + kUnitBytes * whole, out + kUnitBytes * whole, rest, encrypt);
            else
                xts_ni_blocks(half, rounds, t, in + kUnitBytes * whole, out + kUnitBytes * whole, rest, encrypt);
        }
    }
    secure_wipe(tweaks, sizeof tweaks);
}

const char* xts_aes_path_name(XtsAesPath path) noexcept {
    switch (path) {
        case XtsAesPath::kPortable:
            return "portable";
        case XtsAesPath::kAesNi:
            return "AES-NI";
        case XtsAesPath::kAesNiAvx:
            return "AES-NI AVX";
        case XtsAesPath::kVaes256:
            return "VAES-256";
        case XtsAesPath::kVaes512:
            return "VAES-512";
    }
    return "?";
}
