#include <immintrin.h>

#include "engine/crypto/hashes/sha1.h"

// SHA-1 on the SHA extensions. Each group of four rounds takes one message
// vector; vectors 4 to 19 come from the four before them.
namespace {

using Vec = __m128i;

__attribute__((target("sha,sse4.1"))) inline Vec loadMessage(const uint8_t* p) {
    const Vec byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const Vec*>(p)), byteSwap);
}

// Rounds 4g to 4g+3 with round function F; w holds vectors g-3 .. g in a ring.
template <int F>
__attribute__((target("sha,sse4.1"))) inline void fourRounds(int g, Vec w[4], Vec& abcd, Vec& e, Vec& previous) {
    if (g >= 4) {
        Vec& slot = w[g & 3];
        slot =
            _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(slot, w[(g + 1) & 3]), w[(g + 2) & 3]), w[(g + 3) & 3]);
    }
    Vec rounds = g == 0 ? _mm_add_epi32(e, w[0]) : _mm_sha1nexte_epu32(previous, w[g & 3]);
    previous = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, rounds, F);
}

}  // namespace

__attribute__((target("sha,sse4.1"))) void sha1_transform_shani(uint32_t h[5], const uint8_t* blocks,
                                                                size_t blockCount) {
    Vec abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const Vec*>(h)), 0x1b);
    Vec e = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
    for (; blockCount; --blockCount, blocks += 64) {
        const Vec abcdSaved = abcd, eSaved = e;
        Vec w[4] = {loadMessage(blocks), loadMessage(blocks + 16), loadMessage(blocks + 32), loadMessage(blocks + 48)};
        Vec previous = abcd;
        // Unrolled whole, so that the ring of message vectors stays in registers.
#pragma GCC unroll 5
        for (int g = 0; g < 5; ++g) fourRounds<0>(g, w, abcd, e, previous);
#pragma GCC unroll 5
        for (int g = 5; g < 10; ++g) fourRounds<1>(g, w, abcd, e, previous);
#pragma GCC unroll 5
        for (int g = 10; g < 15; ++g) fourRounds<2>(g, w, abcd, e, previous);
#pragma GCC unroll 5
        for (int g = 15; g < 20; ++g) fourRounds<3>(g, w, abcd, e, previous);
        e = _mm_sha1nexte_epu32(previous, eSaved);
        abcd = _mm_add_epi32(abcd, abcdSaved);
    }
    _mm_storeu_si128(reinterpret_cast<Vec*>(h), _mm_shuffle_epi32(abcd, 0x1b));
    h[4] = static_cast<uint32_t>(_mm_extract_epi32(e, 3));
}
