/*
 * Compresses 64-byte blocks with the processor's SHA instructions: h is rearranged into two
 * registers once, each block is folded into them, and the order of h is restored only after the
 * last block. Callers have to check for processor support first, as sha256_transform does.
 */
#include <immintrin.h>

#include "engine/crypto/hashes/sha256.h"

// SHA-256 on the SHA extensions. The state is kept as the register pair
// (ABEF, CDGH) that the round instruction works on; each group of four rounds
// takes one message vector, vectors 4 to 15 come from the four before them.
namespace {

using Vec = __m128i;

__attribute__((target("sha,sse4.1"))) inline Vec loadMessage(const uint8_t* p) {
    // Reverses the bytes within each 32-bit word, since message words are big-endian, and keeps
    // the four words in order.
    const Vec byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const Vec*>(p)), byteSwap);
}

}  // namespace

__attribute__((target("sha,sse4.1"))) void sha256_transform_shani(uint32_t h[8], const uint8_t* blocks,
                                                                  size_t blockCount) {
    Vec dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const Vec*>(h)), 0xb1);
    Vec efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const Vec*>(h + 4)), 0x1b);
    Vec abef = _mm_alignr_epi8(dcba, efgh, 8);
    Vec cdgh = _mm_blend_epi16(efgh, dcba, 0xf0);
    const Vec* constants = reinterpret_cast<const Vec*>(sha256_round_constants);

    for (; blockCount; --blockCount, blocks += 64) {
        const Vec abefSaved = abef, cdghSaved = cdgh;
        Vec w[4] = {loadMessage(blocks), loadMessage(blocks + 16), loadMessage(blocks + 32), loadMessage(blocks + 48)};
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            Vec& slot = w[g & 3];
            if (g >= 4) {
                // For g = 4, slot holds words 0 to 3 and the byte shift across two vectors yields
                // words 9 to 12, the w[i - 7] terms; the step after it adds sigma1.
                Vec t = _mm_add_epi32(_mm_sha256msg1_epu32(slot, w[(g + 1) & 3]),
                                      _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
                slot = _mm_sha256msg2_epu32(t, w[(g + 3) & 3]);
            }
            Vec message = _mm_add_epi32(slot, _mm_loadu_si128(constants + g));
            // After two rounds the old ABEF is the new CDGH, so the result goes into cdgh and the
            // names trade roles. The second call, fed the upper two message words, trades them
            // back.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(message, 0x0e));
        }
        abef = _mm_add_epi32(abef, abefSaved);
        cdgh = _mm_add_epi32(cdgh, cdghSaved);
    }
    Vec feba = _mm_shuffle_epi32(abef, 0x1b);
    Vec dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    _mm_storeu_si128(reinterpret_cast<Vec*>(h), _mm_blend_epi16(feba, dchg, 0xf0));
    _mm_storeu_si128(reinterpret_cast<Vec*>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}
