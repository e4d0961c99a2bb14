// The AES-NI XTS kernels, compiled once per instruction encoding: the file
// that includes this defines XTS_NI_TARGET (the target attribute) first and
// includes it inside its own unnamed namespace, after <immintrin.h> and
// aes_xts_kernels.h.
//
// Eight units run side by side: block i of each is in flight together, so
// every lane's tweak advances by one doubling per block, independent of the
// others and of the rounds. The tweaks are folded into the first and last
// round keys, which takes both whitening XORs off the chain of rounds.

constexpr size_t kLanes = 8;
constexpr size_t kUnitBlocks = 32;
constexpr size_t kUnitBytes = 16 * kUnitBlocks;

XTS_NI_TARGET inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
XTS_NI_TARGET inline void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// t * x without a branch: the top bit of each half becomes a mask.
XTS_NI_TARGET inline __m128i mulx(__m128i t) {
    const __m128i fold = _mm_set_epi32(0, 1, 0, 0x87);
    const __m128i tops = _mm_srai_epi32(_mm_shuffle_epi32(t, 0x13), 31);
    return _mm_xor_si128(_mm_add_epi64(t, t), _mm_and_si128(tops, fold));
}

template <int R, bool Enc>
XTS_NI_TARGET inline __m128i aesRound(__m128i x, __m128i key) {
    return Enc ? _mm_aesenc_si128(x, key) : _mm_aesdec_si128(x, key);
}

template <int R, bool Enc>
XTS_NI_TARGET inline __m128i lastRound(__m128i x, __m128i key) {
    return Enc ? _mm_aesenclast_si128(x, key) : _mm_aesdeclast_si128(x, key);
}

// Keeps the compiler from moving work across it, so the tweak arithmetic
// stays spread between the rounds and the rounds keep the AES units busy.
#define XTS_NI_ORDER() asm volatile("")

// Eight whole units side by side. While the rounds of block i run, the tweaks
// of block i + 1 are made, one lane after each of the last eight middle rounds
// (measured faster than the first eight), into memory: the rounds hold the
// registers.
template <int R, bool Enc>
XTS_NI_TARGET void eightUnits(const __m128i* k, const uint8_t* firstTweaks, const uint8_t* src, uint8_t* dst) {
    constexpr int kTweakRound = R - int(kLanes);
    const __m128i* first = k + (Enc ? 0 : R);
    const __m128i* last = k + (Enc ? R : 0);
    // tw: the next block's tweak; pre: it XOR the first round key; post: this
    // block's tweak XOR the last round key.
    __m128i tw[kLanes], pre[kLanes], post[kLanes], x[kLanes];
#pragma GCC unroll 8
    for (size_t j = 0; j < kLanes; ++j) {
        tw[j] = load(firstTweaks + 16 * j);
        x[j] = _mm_xor_si128(load(src + kUnitBytes * j), _mm_xor_si128(tw[j], *first));
    }
    for (size_t i = 0; i < kUnitBlocks; ++i) {
#pragma GCC unroll 13
        for (int r = 1; r < R; ++r) {
            const __m128i key = k[Enc ? r : R - r];
#pragma GCC unroll 8
            for (size_t j = 0; j < kLanes; ++j) x[j] = aesRound<R, Enc>(x[j], key);
            if (r >= kTweakRound) {
                const size_t j = size_t(r - kTweakRound);
                post[j] = _mm_xor_si128(tw[j], *last);
                tw[j] = mulx(tw[j]);
                pre[j] = _mm_xor_si128(tw[j], *first);
            }
            XTS_NI_ORDER();
        }
        const size_t at = 16 * i;
#pragma GCC unroll 8
        for (size_t j = 0; j < kLanes; ++j) store(dst + kUnitBytes * j + at, lastRound<R, Enc>(x[j], post[j]));
        if (i + 1 == kUnitBlocks) break;
#pragma GCC unroll 8
        for (size_t j = 0; j < kLanes; ++j) x[j] = _mm_xor_si128(load(src + kUnitBytes * j + at + 16), pre[j]);
        XTS_NI_ORDER();
    }
}

// One unit of up to 32 blocks, eight of its blocks in flight.
template <int R, bool Enc>
XTS_NI_TARGET void oneUnit(const __m128i* k, __m128i t, const uint8_t* src, uint8_t* dst, size_t blocks) {
    const __m128i first = k[Enc ? 0 : R], last = k[Enc ? R : 0];
    size_t i = 0;
    for (; i + kLanes <= blocks; i += kLanes) {
        __m128i tw[kLanes], x[kLanes];
#pragma GCC unroll 8
        for (size_t j = 0; j < kLanes; ++j) {
            tw[j] = t;
            t = mulx(t);
        }
#pragma GCC unroll 8
        for (size_t j = 0; j < kLanes; ++j) x[j] = _mm_xor_si128(load(src + 16 * (i + j)), _mm_xor_si128(tw[j], first));
        for (int r = 1; r < R; ++r) {
            const __m128i key = k[Enc ? r : R - r];
#pragma GCC unroll 8
            for (size_t j = 0; j < kLanes; ++j) x[j] = aesRound<R, Enc>(x[j], key);
        }
#pragma GCC unroll 8
        for (size_t j = 0; j < kLanes; ++j)
            store(dst + 16 * (i + j), lastRound<R, Enc>(x[j], _mm_xor_si128(tw[j], last)));
    }
    for (; i < blocks; ++i) {
        __m128i x = _mm_xor_si128(load(src + 16 * i), _mm_xor_si128(t, first));
        for (int r = 1; r < R; ++r) x = aesRound<R, Enc>(x, k[Enc ? r : R - r]);
        store(dst + 16 * i, lastRound<R, Enc>(x, _mm_xor_si128(t, last)));
        t = mulx(t);
    }
}

template <int R, bool Enc>
XTS_NI_TARGET void cryptUnits(const aes_key_half* half, const uint8_t* firstTweaks, const uint8_t* src, uint8_t* dst,
                              size_t units, size_t blocks) {
    __m128i k[R + 1];
    for (int r = 0; r <= R; ++r) k[r] = load(reinterpret_cast<const uint8_t*>(half->roundKeys + 4 * r));
    size_t u = 0;
    if (blocks == kUnitBlocks)
        for (; u + kLanes <= units; u += kLanes)
            eightUnits<R, Enc>(k, firstTweaks + 16 * u, src + kUnitBytes * u, dst + kUnitBytes * u);
    for (; u < units; ++u)
        oneUnit<R, Enc>(k, load(firstTweaks + 16 * u), src + kUnitBytes * u, dst + kUnitBytes * u, blocks);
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
