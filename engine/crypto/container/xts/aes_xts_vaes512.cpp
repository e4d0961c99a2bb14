// GCC 12 reports the deliberately undefined pass-through operand inside its
// own AVX-512 intrinsics as uninitialised.
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include "engine/crypto/container/xts/aes_xts_kernels.h"

// VAES on 512-bit registers: a data unit is eight registers of four blocks,
// all in flight together. Tweaks advance four places at once (times x^4)
// with a carry-less multiply folding the bits that fall out.

#define XTS_VAES512_TARGET __attribute__((target("aes,sse4.1,avx2,vaes,vpclmulqdq,avx512f,avx512bw,avx512vl")))

namespace {

constexpr size_t kRegs = 8;
constexpr size_t kUnitBytes = 512;

// Multiplies the tweak by x: adding t to itself shifts each 64-bit half left by one, and the
// shuffle brings the two bits that fall out to where they re-enter. Bit 63 comes back as bit 64,
// and bit 127 comes back as 0x87 in the low byte.
XTS_VAES512_TARGET inline __m128i mulx(__m128i t) {
    const __m128i fold = _mm_set_epi32(0, 1, 0, 0x87);
    const __m128i tops = _mm_srai_epi32(_mm_shuffle_epi32(t, 0x13), 31);
    return _mm_xor_si128(_mm_add_epi64(t, t), _mm_and_si128(tops, fold));
}

XTS_VAES512_TARGET inline __m512i mulx4(__m512i t) {
    const __m512i poly = _mm512_set1_epi64(0x87);
    const __m512i tops = _mm512_srli_epi64(t, 60);
    // Selector 0x01 takes the high half's top four bits, so a lone bit 124 (tops value 1) folds to
    // 0x87, and a value of 3 folds to 0x87 ^ 0x10e = 0x189.
    const __m512i folded = _mm512_clmulepi64_epi128(tops, poly, 0x01);
    const __m512i carried = _mm512_bslli_epi128(tops, 8);
    return _mm512_ternarylogic_epi64(_mm512_slli_epi64(t, 4), carried, folded, 0x96);
}

template <int R, bool Enc>
XTS_VAES512_TARGET void cryptUnits(const aes_key_half* half, const uint8_t* firstTweaks, const uint8_t* src,
                                   uint8_t* dst, size_t units) {
    __m512i k[R + 1];
    for (int r = 0; r <= R; ++r)
        k[r] = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(half->roundKeys + 4 * r)));
    // Decryption walks the keys from R down to 0. AESDEC works on middle round keys that have been
    // through InvMixColumns, and the keys are used here as loaded, so a half meant for decryption
    // must arrive in that form.
    const __m512i first = k[Enc ? 0 : R];
    for (size_t u = 0; u < units; ++u) {
        const uint8_t* in = src + kUnitBytes * u;
        uint8_t* out = dst + kUnitBytes * u;
        const __m128i t0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(firstTweaks + 16 * u));
        const __m128i t1 = mulx(t0), t2 = mulx(t1), t3 = mulx(t2);
        __m512i tw[kRegs], x[kRegs];
        tw[0] =
            _mm512_inserti32x4(_mm512_inserti32x4(_mm512_inserti32x4(_mm512_castsi128_si512(t0), t1, 1), t2, 2), t3, 3);
#pragma GCC unroll 8
        // Register j holds the tweaks of blocks 4j to 4j+3, so tw[7] ends at t0 times x^31, for
        // the last of the unit's 32 blocks.
        for (size_t j = 1; j < kRegs; ++j) tw[j] = mulx4(tw[j - 1]);
#pragma GCC unroll 8
        for (size_t j = 0; j < kRegs; ++j)
            x[j] = _mm512_ternarylogic_epi64(_mm512_loadu_si512(in + 64 * j), tw[j], first, 0x96);
        for (int r = 1; r < R; ++r) {
            const __m512i key = k[Enc ? r : R - r];
#pragma GCC unroll 8
            for (size_t j = 0; j < kRegs; ++j)
                x[j] = Enc ? _mm512_aesenc_epi128(x[j], key) : _mm512_aesdec_epi128(x[j], key);
        }
#pragma GCC unroll 8
        // The unit was loaded in full before this loop stores anything, so src and dst may be the
        // same buffer.
        for (size_t j = 0; j < kRegs; ++j) {
            const __m512i y = Enc ? _mm512_aesenclast_epi128(x[j], k[R]) : _mm512_aesdeclast_epi128(x[j], k[0]);
            _mm512_storeu_si512(out + 64 * j, _mm512_xor_si512(y, tw[j]));
        }
    }
}

template <bool Enc>
void byRounds(const aes_key_half* half, int rounds, const uint8_t* firstTweaks, const uint8_t* src, uint8_t* dst,
              size_t units) {
    switch (rounds) {
        case 10:
            return cryptUnits<10, Enc>(half, firstTweaks, src, dst, units);
        case 12:
            return cryptUnits<12, Enc>(half, firstTweaks, src, dst, units);
        // Any count other than 10 or 12 runs fourteen rounds and reads fifteen round keys, so the
        // half must hold that many.
        default:
            return cryptUnits<14, Enc>(half, firstTweaks, src, dst, units);
    }
}

}  // namespace

// firstTweaks supplies one 16-byte starting tweak for each 512-byte unit, used as it stands; zero
// units write nothing.
void xts_vaes512_units(const aes_key_half* half, int rounds, const uint8_t* firstTweaks, const uint8_t* src,
                       uint8_t* dst, size_t units, bool encrypt) noexcept {
    if (encrypt)
        byRounds<true>(half, rounds, firstTweaks, src, dst, units);
    else
        byRounds<false>(half, rounds, firstTweaks, src, dst, units);
}
