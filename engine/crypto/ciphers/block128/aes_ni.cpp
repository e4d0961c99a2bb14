/*
 * Encrypts and decrypts independent blocks with the AES-NI round instructions. Both functions load
 * the round keys once, process groups of eight blocks, then finish the remaining ones singly with
 * the same steps. They take the round count as given, so it must already be validated, and they
 * read the same key halves as the portable code.
 */
#include <immintrin.h>

#include "engine/crypto/ciphers/block128/aes_core.h"

// AES round instructions; only reached after aes_hw_available() said yes.
// Eight blocks travel together so the round instructions overlap.

namespace {

// With 19 blocks, two groups of eight are followed by three single blocks. The unroll counts below
// match this value.
constexpr size_t kLanes = 8;

// Round key r starts at word 4 * r. The load is unaligned because an array of uint32_t does not
// promise 16-byte alignment.
__attribute__((target("aes,sse4.1"))) inline __m128i roundKey(const aes_key_half* half, int r) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(half->roundKeys + 4 * r));
}

}  // namespace

__attribute__((target("aes,sse4.1"))) void aes_ni_encrypt_blocks(const aes_key_half* enc, int rounds, const uint8_t* in,
                                                                 uint8_t* out, size_t blocks) {
    // Room for 14 rounds plus the initial key, so rounds must not exceed 14.
    __m128i k[15];
    for (int r = 0; r <= rounds; ++r) k[r] = roundKey(enc, r);
    size_t i = 0;
    for (; i + kLanes <= blocks; i += kLanes) {
        __m128i x[kLanes];
#pragma GCC unroll 8
        // All eight blocks are loaded before any is stored, so in and out may be the same buffer.
        for (size_t j = 0; j < kLanes; ++j)
            x[j] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * (i + j))), k[0]);
        for (int r = 1; r < rounds; ++r) {
#pragma GCC unroll 8
            for (size_t j = 0; j < kLanes; ++j) x[j] = _mm_aesenc_si128(x[j], k[r]);
        }
#pragma GCC unroll 8
        for (size_t j = 0; j < kLanes; ++j)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * (i + j)), _mm_aesenclast_si128(x[j], k[rounds]));
    }
    for (; i < blocks; ++i) {
        __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i)), k[0]);
        for (int r = 1; r < rounds; ++r) x = _mm_aesenc_si128(x, k[r]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), _mm_aesenclast_si128(x, k[rounds]));
    }
}

// Runs the keys from k[rounds] down to k[0]. The aesdec instruction applies InvMixColumns before
// it XORs the key, so dec must hold the transformed middle keys that aes_set_key puts in the
// decryption half.
__attribute__((target("aes,sse4.1"))) void aes_ni_decrypt_blocks(const aes_key_half* dec, int rounds, const uint8_t* in,
                                                                 uint8_t* out, size_t blocks) {
    __m128i k[15];
    for (int r = 0; r <= rounds; ++r) k[r] = roundKey(dec, r);
    size_t i = 0;
    for (; i + kLanes <= blocks; i += kLanes) {
        __m128i x[kLanes];
#pragma GCC unroll 8
        for (size_t j = 0; j < kLanes; ++j)
            x[j] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * (i + j))), k[rounds]);
        for (int r = rounds - 1; r > 0; --r) {
#pragma GCC unroll 8
            for (size_t j = 0; j < kLanes; ++j) x[j] = _mm_aesdec_si128(x[j], k[r]);
        }
#pragma GCC unroll 8
        for (size_t j = 0; j < kLanes; ++j)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * (i + j)), _mm_aesdeclast_si128(x[j], k[0]));
    }
    for (; i < blocks; ++i) {
        __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i)), k[rounds]);
        for (int r = rounds - 1; r > 0; --r) x = _mm_aesdec_si128(x, k[r]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), _mm_aesdeclast_si128(x, k[0]));
    }
}
