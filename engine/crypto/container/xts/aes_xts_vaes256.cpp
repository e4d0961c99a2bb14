/*
 * Enciphers or deciphers whole 512-byte units, one after another. Direction and round count become
 * template arguments on the way from xts_vaes256_units through byRounds to cryptUnits, which
 * widens the key schedule once per call. Within a unit, mulx makes the second tweak and mulx2
 * steps the pair from there on.
 */
#include <immintrin.h>

#include "engine/crypto/container/xts/aes_xts_kernels.h"

// VAES on 256-bit registers: half a data unit (eight registers of two blocks)
// in flight at a time. Tweaks advance two places at once (times x^2) with a
// carry-less multiply folding the bits that fall out.

#define XTS_VAES256_TARGET __attribute__((target("aes,sse4.1,avx2,vaes,vpclmulqdq")))

namespace {

constexpr size_t kRegs = 8;
constexpr size_t kUnitBytes = 512;
constexpr size_t kHalfBytes = 256;

XTS_VAES256_TARGET inline __m128i mulx(__m128i t) {
    const __m128i fold = _mm_set_epi32(0, 1, 0, 0x87);
    // The shuffle brings dword 3 to place 0 and dword 1 to place 2, and the shift spreads their
    // top bits into masks. Bit 127 thus selects 0x87 for the low half, and bit 63 the 1 carried
    // into the high half, which the 64-bit add loses.
    const __m128i tops = _mm_srai_epi32(_mm_shuffle_epi32(t, 0x13), 31);
    return _mm_xor_si128(_mm_add_epi64(t, t), _mm_and_si128(tops, fold));
}

XTS_VAES256_TARGET inline __m256i mulx2(__m256i t) {
    const __m256i poly = _mm256_set1_epi64x(0x87);
    // The two bits that the shift by 2 pushes out of each 64-bit half.
    const __m256i tops = _mm256_srli_epi64(t, 62);
    // Selector 0x01 multiplies the high half's lost bits by 0x87. If both were set, 3 times 0x87
    // without carries is 0x87 ^ 0x10E = 0x189, which fits in the low half.
    const __m256i folded = _mm256_clmulepi64_epi128(tops, poly, 0x01);
    // The low half's lost bits move up into the bottom of the high half.
    const __m256i carried = _mm256_bslli_epi128(tops, 8);
    return _mm256_xor_si256(_mm256_xor_si256(_mm256_slli_epi64(t, 2), carried), folded);
}

XTS_VAES256_TARGET inline __m256i load(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

template <int R, bool Enc>
XTS_VAES256_TARGET void cryptUnits(const aes_key_half* half, const uint8_t* firstTweaks, const uint8_t* src,
                                   uint8_t* dst, size_t units) {
    __m256i k[R + 1];
    // Each round key is copied to both lanes, as a register holds two blocks.
    for (int r = 0; r <= R; ++r)
        k[r] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(half->roundKeys + 4 * r)));
    for (size_t u = 0; u < units; ++u) {
        const __m128i t0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(firstTweaks + 16 * u));
        // The low lane has the tweak of block 0 and the high lane that of block 1, so one mulx2
        // gives blocks 2 and 3.
        __m256i next = _mm256_inserti128_si256(_mm256_castsi128_si256(t0), mulx(t0), 1);
        for (size_t h = 0; h < 2; ++h) {
            const uint8_t* in = src + kUnitBytes * u + kHalfBytes * h;
            uint8_t* out = dst + kUnitBytes * u + kHalfBytes * h;
            __m256i tw[kRegs], x[kRegs];
#pragma GCC unroll 8
            for (size_t j = 0; j < kRegs; ++j) {
                // The tweaks are kept because they are needed again after the last round. next
                // carries over between halves: eight steps of two blocks leave it at block 16 for
                // h = 1.
                tw[j] = next;
                next = mulx2(next);
            }
#pragma GCC unroll 8
            for (size_t j = 0; j < kRegs; ++j)
                x[j] = _mm256_xor_si256(_mm256_xor_si256(load(in + 32 * j), tw[j]), k[Enc ? 0 : R]);
            for (int r = 1; r < R; ++r) {
                // Decryption walks its schedule from k[R] down to k[0].
                const __m256i key = k[Enc ? r : R - r];
#pragma GCC unroll 8
                for (size_t j = 0; j < kRegs; ++j)
                    x[j] = Enc ? _mm256_aesenc_epi128(x[j], key) : _mm256_aesdec_epi128(x[j], key);
            }
#pragma GCC unroll 8
            // Stores begin after all 256 bytes of this half are loaded, so src and dst may be the
            // same buffer.
            for (size_t j = 0; j < kRegs; ++j) {
                const __m256i y = Enc ? _mm256_aesenclast_epi128(x[j], k[R]) : _mm256_aesdeclast_epi128(x[j], k[0]);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j), _mm256_xor_si256(y, tw[j]));
            }
        }
    }
}

template <bool Enc>
void byRounds(const aes_key_half* half, int rounds, const uint8_t* firstTweaks, const uint8_t* src, uint8_t* dst,
              size_t units) {
    // Any count other than 10 or 12 runs as 14 rounds.
    switch (rounds) {
        case 10:
            return cryptUnits<10, Enc>(half, firstTweaks, src, dst, units);
        case 12:
            return cryptUnits<12, Enc>(half, firstTweaks, src, dst, units);
        default:
            return cryptUnits<14, Enc>(half, firstTweaks, src, dst, units);
    }
}

}  // namespace

void xts_vaes256_units(const aes_key_half* half, int rounds, const uint8_t* firstTweaks, const uint8_t* src,
                       uint8_t* dst, size_t units, bool encrypt) noexcept {
    if (encrypt)
        byRounds<true>(half, rounds, firstTweaks, src, dst, units);
    else
        byRounds<false>(half, rounds, firstTweaks, src, dst, units);
}
