#include <immintrin.h>

#include "engine/crypto/container/xts/aes_xts_kernels.h"

// AES-NI XTS: eight blocks in flight, tweaks doubled in registers.

#define XTS_NI_TARGET __attribute__((target("aes,sse4.1")))

namespace {

constexpr size_t kLanes = 8;
constexpr size_t kUnitBlocks = 32;

XTS_NI_TARGET inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
XTS_NI_TARGET inline void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// t * x: the top bit of each half becomes a mask (0x87 folded into the low
// half, a carry into the high one), so there is no branch.
XTS_NI_TARGET inline __m128i mulx(__m128i t) {
    const __m128i fold = _mm_set_epi32(0, 1, 0, 0x87);
    const __m128i tops = _mm_srai_epi32(_mm_shuffle_epi32(t, 0x13), 31);
    return _mm_xor_si128(_mm_add_epi64(t, t), _mm_and_si128(tops, fold));
}

template <int R, bool Enc>
XTS_NI_TARGET inline __m128i cryptOne(__m128i x, const __m128i* k) {
    if constexpr (Enc) {
        x = _mm_xor_si128(x, k[0]);
        for (int r = 1; r < R; ++r) x = _mm_aesenc_si128(x, k[r]);
        return _mm_aesenclast_si128(x, k[R]);
    } else {
        x = _mm_xor_si128(x, k[R]);
        for (int r = R - 1; r > 0; --r) x = _mm_aesdec_si128(x, k[r]);
        return _mm_aesdeclast_si128(x, k[0]);
    }
}

template <int R, bool Enc>
XTS_NI_TARGET void cryptBlocks(const __m128i* k, __m128i t, const uint8_t* src, uint8_t* dst, size_t blocks) {
    size_t i = 0;
    for (; i + kLanes <= blocks; i += kLanes) {
        __m128i tw[kLanes], x[kLanes];
#pragma GCC unroll 8
        for (size_t j = 0; j < kLanes; ++j) {
            tw[j] = t;
            t = mulx(t);
        }
#pragma GCC unroll 8
        for (size_t j = 0; j < kLanes; ++j)
            x[j] = _mm_xor_si128(_mm_xor_si128(load(src + 16 * (i + j)), tw[j]), k[Enc ? 0 : R]);
        for (int r = 1; r < R; ++r) {
            const __m128i key = k[Enc ? r : R - r];
#pragma GCC unroll 8
            for (size_t j = 0; j < kLanes; ++j) x[j] = Enc ? _mm_aesenc_si128(x[j], key) : _mm_aesdec_si128(x[j], key);
        }
#pragma GCC unroll 8
        for (size_t j = 0; j < kLanes; ++j) {
            const __m128i y = Enc ? _mm_aesenclast_si128(x[j], k[R]) : _mm_aesdeclast_si128(x[j], k[0]);
            store(dst + 16 * (i + j), _mm_xor_si128(y, tw[j]));
        }
    }
    for (; i < blocks; ++i) {
        store(dst + 16 * i, _mm_xor_si128(cryptOne<R, Enc>(_mm_xor_si128(load(src + 16 * i), t), k), t));
        t = mulx(t);
    }
}

template <int R, bool Enc>
XTS_NI_TARGET void cryptUnits(const aes_key_half* half, const uint8_t* firstTweaks, const uint8_t* src, uint8_t* dst,
                              size_t units, size_t blocks) {
    __m128i k[R + 1];
    for (int r = 0; r <= R; ++r) k[r] = load(reinterpret_cast<const uint8_t*>(half->roundKeys + 4 * r));
    for (size_t u = 0; u < units; ++u)
        cryptBlocks<R, Enc>(k, load(firstTweaks + 16 * u), src + 16 * kUnitBlocks * u, dst + 16 * kUnitBlocks * u,
                            blocks);
}

template <bool Enc>
void byRounds(const aes_key_half* half, int rounds, const uint8_t* firstTweaks, const uint8_t* src, uint8_t* dst,
              size_t units, size_t blocks) {
    switch (rounds) {
        case 10:
            return cryptUnits<10, Enc>(half, firstTweaks, src, dst, units, blocks);
        case 12:
            return cryptUnits<12, Enc>(half, firstTweaks, src, dst, units, blocks);
        default:
            return cryptUnits<14, Enc>(half, firstTweaks, src, dst, units, blocks);
    }
}

}  // namespace

void xts_ni_blocks(const aes_key_half* half, int rounds, const uint8_t* firstTweak, const uint8_t* src, uint8_t* dst,
                   size_t blocks, bool encrypt) noexcept {
    if (encrypt)
        byRounds<true>(half, rounds, firstTweak, src, dst, 1, blocks);
    else
        byRounds<false>(half, rounds, firstTweak, src, dst, 1, blocks);
}

void xts_ni_units(const aes_key_half* half, int rounds, const uint8_t* firstTweaks, const uint8_t* src, uint8_t* dst,
                  size_t units, bool encrypt) noexcept {
    if (encrypt)
        byRounds<true>(half, rounds, firstTweaks, src, dst, units, kUnitBlocks);
    else
        byRounds<false>(half, rounds, firstTweaks, src, dst, units, kUnitBlocks);
}
