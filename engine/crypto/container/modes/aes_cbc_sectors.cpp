/*
 * Runs whitened AES-CBC over a run of sectors with one of three implementations. cbc_aes_sectors
 * splits the run into whole sectors and a shorter rest. The portable path sends each piece through
 * oneSector, while the AES-NI paths give all whole sectors to a multi-sector kernel and use
 * oneSector for the rest alone. Since every sector starts from its own IV, the split does not
 * affect the result.
 */
#include "engine/crypto/container/modes/aes_cbc_sectors.h"

#include <cstring>

#include "engine/crypto/base/cpu_features.h"
#include "engine/crypto/ciphers/block128/aes_cbc_ni.h"
#include "engine/crypto/container/cipher_types.h"
#include "engine/crypto/container/modes/sector_mode_runs.h"

namespace {

// One sector (or a shorter last one) through a single-chain implementation.
template <typename Encrypt, typename Decrypt>
void oneSector(const uint8_t* table, const uint8_t* iv, const uint8_t* src, uint8_t* dst, size_t bytes, bool encrypt,
               Encrypt encryptChain, Decrypt decryptChain) {
    // Encryption whitens into dst and then chains in place there, so a separate src is never
    // written. Decryption has to undo the steps in reverse order, chain first. Kernels count
    // blocks, so 512 bytes become 32.
    if (encrypt) {
        whiten(dst, src, table, bytes);
        encryptChain(iv, dst, dst, bytes / 16);
    } else {
        decryptChain(iv, src, dst, bytes / 16);
        whiten(dst, dst, table, bytes);
    }
}

}  // namespace

bool cbc_aes_path_available(CbcAesPath path) noexcept {
    switch (path) {
        case CbcAesPath::kPortable:
            return true;
        case CbcAesPath::kAesNi:
            return cpuHasAesNi();
        // This path needs both features, as its kernels combine AES instructions with AVX
        // encoding.
        case CbcAesPath::kAesNiAvx:
            return cpuHasAesNi() && cpuHasAvx();
    }
    // Reached only by a value outside the enum.
    return false;
}

CbcAesPath cbc_aes_best_path() noexcept {
    // Worked out on the first call and kept. AVX is tested first because a processor with both
    // features would also match the plain AES-NI case.
    static const CbcAesPath best = cpuHasAesNi() && cpuHasAvx() ? CbcAesPath::kAesNiAvx
                                   : cpuHasAesNi()              ? CbcAesPath::kAesNi
                                                                : CbcAesPath::kPortable;
    return best;
}

void cbc_aes_sectors(CbcAesPath path, const aes_key& key, const uint8_t* table, const uint8_t* ivs, const uint8_t* src,
                     uint8_t* dst, size_t length, bool encrypt) noexcept {
    // Each direction has its own half of the key schedule, and the round count is read from the
    // half in use.
    const aes_key_half* half = encrypt ? &key.enc : &key.dec;
    const int rounds = aes_rounds(half);
    // A length of 1200 gives 2 whole sectors and a rest of 176 bytes, or 11 blocks; the rest takes
    // its IV from ivs + 32 and its data from offset 1024. When the rest is 0, the last pointers
    // stand just past the run and are not used.
    const size_t whole = length / kSectorBytes;
    const size_t rest = length % kSectorBytes;
    const uint8_t* lastIv = ivs + 16 * whole;
    const uint8_t* lastSrc = src + kSectorBytes * whole;
    uint8_t* lastDst = dst + kSectorBytes * whole;
    switch (path) {
        case CbcAesPath::kPortable: {
            // The lambdas bind key half and round count, so oneSector can call any implementation
            // with just IV, buffers and block count.
            auto enc = [&](const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t blocks) {
                aes_portable_cbc_encrypt(half, rounds, iv, in, out, blocks);
            };
            auto dec = [&](const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t blocks) {
                aes_portable_cbc_decrypt(half, rounds, iv, in, out, blocks);
            };
            for (size_t s = 0; s < whole; ++s)
                oneSector(table, ivs + 16 * s, src + kSectorBytes * s, dst + kSectorBytes * s, kSectorBytes, encrypt,
                          enc, dec);
            if (rest) oneSector(table, lastIv, lastSrc, lastDst, rest, encrypt, enc, dec);
            break;
        }
        case CbcAesPath::kAesNi: {
            // The multi-sector kernel receives the table and does the whitening itself; the
            // single-chain functions below do not, which is why the rest goes through oneSector. A
            // run shorter than one sector skips this call.
            if (whole) aes_ni_cbc_sectors(half, rounds, ivs, table, src, dst, whole, encrypt);
            auto enc = [&](const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t blocks) {
                aes_ni_cbc_encrypt(half, rounds, iv, in, out, blocks);
            };
            auto dec = [&](const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t blocks) {
                aes_ni_cbc_decrypt(half, rounds, iv, in, out, blocks);
            };
            if (rest) oneSector(table, lastIv, lastSrc, lastDst, rest, encrypt, enc, dec);
            break;
        }
        case CbcAesPath::kAesNiAvx: {
            // Same split as the AES-NI case; both calls must stay on the AVX kernels, the only
            // ones this path's name stands for.
            if (whole) aes_ni_avx_cbc_sectors(half, rounds, ivs, table, src, dst, whole, encrypt);
            auto enc = [&](const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t blocks) {
                aes_ni_avx_cbc_encrypt(half, rounds, iv, in, out, blocks);
            };
            auto dec = [&](const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t blocks) {
                aes_ni_avx_cbc_decrypt(half, rounds, iv, in, out, blocks);
            };
            if (rest) oneSector(table, lastIv, lastSrc, lastDst, rest, encrypt, enc, dec);
            break;
        }
    }
}

// The names are string literals, so callers may keep the pointer and must not free it.
const char* cbc_aes_path_name(CbcAesPath path) noexcept {
    switch (path) {
        case CbcAesPath::kPortable:
            return "portable";
        case CbcAesPath::kAesNi:
            return "AES-NI";
        case CbcAesPath::kAesNiAvx:
            return "AES-NI AVX";
    }
    return "?";
}
